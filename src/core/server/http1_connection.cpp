// HTTP/1.1 on the local server: one request at a time on a keep-alive connection, the head
// bounded in size and time, the body read as the route asks for it. Beast's grammar reads the
// head into storage the connection reuses from request to request, and the fixed answers are
// rendered once, so a request for one of them allocates nothing.
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/text/ascii.h"
#include "src/core/server/connection.h"
#include "src/core/server/http1_request_reader.h"
#include "src/core/server/http_server.h"

namespace vellumo::core::server::detail {
namespace {

namespace http = beast::http;

// Reads more bytes into the connection's buffer; a full buffer is `buffer_overflow`.
asio::awaitable<beast::error_code> read_more(Socket& socket, beast::flat_buffer& buffer) {
  beast::error_code ec;
  const std::size_t room = std::min<std::size_t>(buffer.max_size() - buffer.size(), 16384);
  if (room == 0) co_return http::error::buffer_overflow;
  std::size_t n = co_await socket.async_read_some(buffer.prepare(room), asio::redirect_error(use_awaitable, ec));
  buffer.commit(n);
  co_return ec;
}

// Feeds the buffered bytes to the parser; true when it wants more input.
bool feed(RequestParser& parser, beast::flat_buffer& buffer, beast::error_code& ec) {
  std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == http::error::need_more) {
    ec = {};
    return true;
  }
  return false;
}

// Writes what the socket takes at once (the usual case for a small answer); returns the count.
std::size_t write_now(Socket& socket, std::string_view bytes, beast::error_code& ec) {
  std::size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    n = 0;
  }
  return ec ? 0 : n;
}

// Writes all of `bytes`: at once when the socket takes them, else waiting for room within the
// answer limit.
asio::awaitable<beast::error_code> write_all(Socket& socket, std::string_view bytes, ConnectionDeadline& deadline) {
  beast::error_code ec;
  std::size_t n = write_now(socket, bytes, ec);
  if (ec || n == bytes.size()) co_return ec;
  bytes.remove_prefix(n);
  deadline.arm(kAnswerWriteLimit);
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

// The body of one HTTP/1.1 request, read from the connection as the route asks for it.
class Http1Body final : public BodySource {
 public:
  Http1Body(Socket& socket, beast::flat_buffer& buffer, RequestParser& parser, bool expects_continue,
            ConnectionDeadline& deadline)
      : socket_(socket), buffer_(buffer), parser_(parser), expects_continue_(expects_continue), deadline_(deadline) {}

  asio::awaitable<std::expected<std::optional<std::string>, BodyChunkError>> next_chunk() override {
    if (expects_continue_) {
      expects_continue_ = false;
      if (!parser_.is_done()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        beast::error_code ec = co_await write_all(socket_, kContinue, deadline_);
        deadline_.disarm();
        if (ec) co_return std::unexpected(BodyChunkError{ec.message()});
      }
    }
    while (!parser_.is_done()) {
      beast::error_code ec;
      if (needs_input_ || buffer_.size() == 0) {
        deadline_.arm(kBodyChunkLimit);
        ec = co_await read_more(socket_, buffer_);
        deadline_.disarm();
        if (ec) co_return std::unexpected(BodyChunkError{ec.message()});
      }
      parser_.set_body_target(chunk_.data(), chunk_.size());
      needs_input_ = feed(parser_, buffer_, ec);
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t n = parser_.body_used();
      parser_.set_body_target(nullptr, 0);
      if (ec) co_return std::unexpected(BodyChunkError{ec.message()});
      if (n > 0) co_return std::optional<std::string>{std::string(chunk_.data(), n)};
    }
    co_return std::optional<std::string>{};
  }

 private:
  Socket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool expects_continue_;
  bool needs_input_ = false;
  ConnectionDeadline& deadline_;
  std::array<char, 16384> chunk_;
};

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

// The health answer, rendered once for each connection fate.
const std::string& rendered_health(bool keep_alive) {
  static const std::string open = [] {
    std::string out;
    render_http1_answer(health_response(), true, false, out);
    return out;
  }();
  static const std::string closing = [] {
    std::string out;
    render_http1_answer(health_response(), false, false, out);
    return out;
  }();
  return keep_alive ? open : closing;
}

bool is_http_protocol_error(const beast::error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_version).category();
  return ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Ends a connection whose answer went out: stops sending and, when the request was not read to
// its end, discards what the client still sends (bounded in time and bytes) so that closing does
// not reset the connection before the client has read the answer.
asio::awaitable<void> end_connection(Socket& socket, beast::flat_buffer& buffer, ConnectionDeadline& deadline,
                                     bool unread_request) {
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!unread_request || ec) co_return;
  deadline.arm(kEarlyAnswerDrainTime);
  std::size_t discarded = buffer.size();
  buffer.consume(buffer.size());
  std::array<char, 16384> scratch;
  while (discarded < kEarlyAnswerDrainLimit) {
    std::size_t n = co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    discarded += n;
  }
  deadline.disarm();
}

Request make_request(const RequestHead& head, bool& expects_continue) {
  Request request;
  request.method = std::string(head.method_text());
  request.target = std::string(head.target());
  for (const auto& field : head.fields) {
    std::string_view name = head.name(field), value = head.value(field);
    request.headers.add(std::string(name), std::string(value));
    if (common::text::iequals(name, "expect") && common::text::iequals(value, "100-continue")) expects_continue = true;
  }
  return request;
}

}  // namespace

asio::awaitable<void> serve_http1(Socket& socket, beast::flat_buffer& buffer, const ServerContext& context,
                                  bool admitted, ConnectionDeadline& deadline) {
  bool first = true;
  std::string out;  // the answer being written, its capacity kept
  RequestHead head;
  beast::error_code ignored;
  socket.non_blocking(true, ignored);
  for (;;) {
    beast::error_code ec;
    RequestParser parser(head, kRequestHeaderLimit);
    // Between keep-alive requests the idle limit applies until the next request's first bytes
    // arrive; from then on the head limit (armed only when the head did not come whole).
    bool idle = !first && buffer.size() == 0;
    first = false;
    deadline.arm(idle ? kKeepAliveIdleLimit : kRequestHeadLimit);
    bool wants_input = buffer.size() == 0 || feed(parser, buffer, ec);
    while (!ec && wants_input) {
      const std::size_t room = std::min<std::size_t>(buffer.max_size() - buffer.size(), 16384);
      if (room == 0) {
        ec = http::error::buffer_overflow;
        break;
      }
      std::size_t n = co_await socket.async_read_some(buffer.prepare(room), asio::redirect_error(use_awaitable, ec));
      buffer.commit(n);
      if (ec) break;
      wants_input = feed(parser, buffer, ec);
      if (idle && wants_input) deadline.arm(kRequestHeadLimit);
      idle = false;
    }
    if (ec) {
      // A head over the limits or outside the grammar is answered; a closed connection is not.
      if (!is_http_protocol_error(ec)) co_return;
      Response refusal;
      refusal.status = ec == http::error::header_limit || ec == http::error::buffer_overflow ? 431 : 400;
      render_http1_answer(refusal, false, false, out);
      ec = co_await write_all(socket, out, deadline);
      if (!ec) co_await end_connection(socket, buffer, deadline, true);
      co_return;
    }

    const bool head_request = head.method == http::verb::head;
    std::string_view answer;
    bool keep_alive = false;
    bool unread = false;
    if (admitted && head.method == http::verb::get && parser.is_done() && head.path() == "/health") {
      // The fixed answer, with nothing built per request.
      keep_alive = parser.keep_alive();
      answer = rendered_health(keep_alive);
    } else {
      // The route bounds its own work.
      deadline.disarm();
      Response response;
      if (!admitted) {
        response.status = 403;
      } else {
        bool expects_continue = false;
        Request request = make_request(head, expects_continue);
        request.body = std::make_shared<Http1Body>(socket, buffer, parser, expects_continue, deadline);
        response = co_await dispatch_safely(request, context);
      }
      // A body left unread (answered before reading) cannot be skipped safely: close after answering.
      unread = !parser.is_done();
      keep_alive = admitted && parser.keep_alive() && !unread;
      render_http1_answer(response, keep_alive, head_request, out);
      answer = out;
    }
    // Written at once when the socket takes it; otherwise within the answer limit.
    std::size_t sent = write_now(socket, answer, ec);
    if (!ec && sent < answer.size()) {
      deadline.arm(kAnswerWriteLimit);
      co_await asio::async_write(socket, asio::buffer(answer.data() + sent, answer.size() - sent),
                                 asio::redirect_error(use_awaitable, ec));
    }
    if (ec) co_return;
    if (!keep_alive) {
      co_await end_connection(socket, buffer, deadline, unread);
      co_return;
    }
  }
}

}  // namespace vellumo::core::server::detail
