// HTTP/1.1 on the local server: one request at a time on a keep-alive connection, the head
// bounded in size and time, the body read as the route asks for it.
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <string>

#include "src/core/server/connection.h"
#include "src/core/server/http_server.h"

namespace vellumo::core::server::detail {
namespace {

namespace http = beast::http;

// The body of one HTTP/1.1 request, read from the connection as the route asks for it.
class Http1Body final : public BodySource {
 public:
  Http1Body(tcp::socket& socket, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
            bool expects_continue, ConnectionDeadline& deadline)
      : socket_(socket), buffer_(buffer), parser_(parser), expects_continue_(expects_continue), deadline_(deadline) {}

  asio::awaitable<std::expected<std::optional<std::string>, BodyChunkError>> next_chunk() override {
    if (expects_continue_) {
      expects_continue_ = false;
      if (!parser_.is_done()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        beast::error_code ec;
        deadline_.arm(kAnswerWriteLimit);
        co_await asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(use_awaitable, ec));
        deadline_.disarm();
        if (ec) co_return std::unexpected(BodyChunkError{ec.message()});
      }
    }
    while (!parser_.is_done()) {
      char* chunk = chunk_.data();
      parser_.get().body().data = chunk;
      parser_.get().body().size = chunk_.size();
      parser_.get().body().more = true;
      beast::error_code ec;
      deadline_.arm(kBodyChunkLimit);
      co_await http::async_read_some(socket_, buffer_, parser_, asio::redirect_error(use_awaitable, ec));
      deadline_.disarm();
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return std::unexpected(BodyChunkError{ec.message()});
      std::size_t n = chunk_.size() - parser_.get().body().size;
      if (n > 0) co_return std::optional<std::string>{std::string(chunk, n)};
    }
    co_return std::optional<std::string>{};
  }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  bool expects_continue_;
  ConnectionDeadline& deadline_;
  std::array<char, 16384> chunk_;
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The answer on the wire: status line, the route's fields, the length (except for a status that
// has no body), `connection: close` when the connection ends, and the body unless the request
// was HEAD.
void render_http1_answer(const Response& response, bool keep_alive, bool head_request, std::string& out) {
  out.clear();
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += http::obsolete_reason(http::int_to_status(response.status));
  out += "\r\n";
  for (const auto& [name, value] : response.headers.fields()) {
    if (name == "content-length" || name == "transfer-encoding" || name == "connection") continue;
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  const bool bodiless = is_bodiless_status(response.status);
  if (!bodiless) {
    out += "content-length: ";
    out += std::to_string(response.body.size());
    out += "\r\n";
  }
  if (!keep_alive) out += "connection: close\r\n";
  out += "\r\n";
  if (!head_request && !bodiless) out += response.body;
}

bool is_http_protocol_error(const beast::error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_version).category();
  return ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Ends a connection whose answer went out: stops sending and, when the request was not read to
// its end, discards what the client still sends (bounded in time and bytes) so that closing does
// not reset the connection before the client has read the answer.
asio::awaitable<void> end_connection(tcp::socket& socket, beast::flat_buffer& buffer, ConnectionDeadline& deadline,
                                     bool unread_request) {
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!unread_request || ec) co_return;
  deadline.arm(kEarlyAnswerDrainTime);
  std::size_t discarded = buffer.size();
  buffer.consume(buffer.size());
  char scratch[16384];
  while (discarded < kEarlyAnswerDrainLimit) {
    std::size_t n = co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    discarded += n;
  }
  deadline.disarm();
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket& socket, beast::flat_buffer& buffer, const ServerContext& context,
                                  bool admitted, ConnectionDeadline& deadline) {
  bool first = true;
  std::string out;
  for (;;) {
    beast::error_code ec;
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(kRequestHeaderLimit);
    // Between keep-alive requests the idle limit applies until the next request's first bytes
    // arrive; from then on the head limit.
    bool idle = !first && buffer.size() == 0;
    first = false;
    deadline.arm(idle ? kKeepAliveIdleLimit : kRequestHeadLimit);
    while (!parser.is_header_done()) {
      std::size_t before = buffer.size();
      co_await http::async_read_some(socket, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
      if (idle && (buffer.size() != before || parser.got_some())) {
        idle = false;
        deadline.arm(kRequestHeadLimit);
      }
    }
    if (ec) {
      // A head over the limits or outside the grammar is answered; a closed connection is not.
      if (!is_http_protocol_error(ec)) co_return;
      Response refusal;
      refusal.status = ec == http::error::header_limit || ec == http::error::buffer_overflow ? 431 : 400;
      render_http1_answer(refusal, false, false, out);
      deadline.arm(kAnswerWriteLimit);
      co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
      if (!ec) co_await end_connection(socket, buffer, deadline, true);
      co_return;
    }
    deadline.disarm();

    auto& head = parser.get();
    const bool head_request = head.method() == http::verb::head;
    Response response;
    if (!admitted) {
      response.status = 403;
    } else {
      Request request;
      request.method = std::string(head.method_string());
      request.target = std::string(head.target());
      bool expects_continue = false;
      for (const auto& field : head) {
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
        if (iequals(field.name_string(), "expect") && iequals(field.value(), "100-continue")) expects_continue = true;
      }
      request.body = std::make_shared<Http1Body>(socket, buffer, parser, expects_continue, deadline);
      response = co_await dispatch_safely(request, context);
    }

    // A body left unread (answered before reading) cannot be skipped safely: close after answering.
    const bool unread = !parser.is_done();
    const bool keep_alive = admitted && parser.keep_alive() && !unread;
    render_http1_answer(response, keep_alive, head_request, out);
    deadline.arm(kAnswerWriteLimit);
    co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    if (!keep_alive) {
      co_await end_connection(socket, buffer, deadline, unread);
      co_return;
    }
  }
}

}  // namespace vellumo::core::server::detail
