// HTTP/1.1 on the local server: one request at a time on a keep-alive connection, the head
// bounded in size and time, the body read as the route asks for it. Beast's grammar reads the
// head into storage the connection reuses from request to request, and the fixed answers are
// rendered once, so a request for one of them allocates nothing.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/text/ascii.h"
#include "kestrine/base/memory/sanitizer_heap.h"
#include "src/core/server/connection.h"
#include "src/core/server/http1_answer.h"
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
    // Once the answer is under way the connection's buffer and parser are no longer the body's.
    if (detached_) co_return std::unexpected(BodyChunkError{"the answer has started"});
    if (expects_continue_) {
      expects_continue_ = false;
      if (!parser_.is_done()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        beast::error_code ec = co_await write_all(socket_, kContinue, deadline_);
        deadline_.disarm();
        if (ec) co_return std::unexpected(BodyChunkError{ec.message()});
      }
    }
    // The parser writes the body straight into the chunk handed out (no copy between them), at
    // most `kChunkBytes` at a time and no more than the announced length still to come.
    std::string chunk;
    while (!parser_.is_done()) {
      beast::error_code ec;
      if (needs_input_ || buffer_.size() == 0) {
        deadline_.arm(kBodyChunkLimit);
        ec = co_await read_more(socket_, buffer_);
        deadline_.disarm();
        if (ec) {
          read_.cancel();
          co_return std::unexpected(BodyChunkError{ec.message()});
        }
      }
      std::size_t room = kChunkBytes;
      if (const auto remaining = parser_.content_length_remaining(); remaining && *remaining > 0) {
        room = static_cast<std::size_t>(std::min<std::uint64_t>(*remaining, kChunkBytes));
      }
      chunk.resize_and_overwrite(room, [&](char* data, std::size_t size) noexcept {
        std::size_t used = 0;
        try {
          parser_.set_body_target(data, size);
          needs_input_ = feed(parser_, buffer_, ec);
          used = parser_.body_used();
        } catch (const std::exception&) {
          ec = asio::error::no_memory;  // nothing of the parser's may throw here; still no abort
          used = 0;
        }
        parser_.set_body_target(nullptr, 0);
        return used;
      });
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        read_.cancel();
        co_return std::unexpected(BodyChunkError{ec.message()});
      }
      if (!chunk.empty()) co_return std::optional<std::string>{std::move(chunk)};
    }
    read_.cancel();
    co_return std::optional<std::string>{};
  }

  void detach() { detached_ = true; }

  // Calls `action` once the body has been read to its end (or its reading failed), at once when
  // it already has: from then on the body no longer reads the connection, and the connection may
  // watch its client. On the connection's strand.
  void when_read(std::function<void()> action) const {
    if (parser_.is_done()) {
      action();
      return;
    }
    read_.on_cancel(std::move(action));
  }

 private:
  std::atomic<bool> detached_{false};
  Socket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool expects_continue_;
  bool needs_input_ = false;
  ConnectionDeadline& deadline_;
  common::async::CancelScope read_;  // cancelled once the body has been read
  static constexpr std::size_t kChunkBytes = 16384;
};

// The answer on the wire: status line, the route's fields, the length (except for a status that
// has no body), `connection: close` when the connection ends, and the body unless the request
// was HEAD.
void render_http1_answer(const Response& response, bool keep_alive, bool head_request, std::string& out,
                         bool chunked = true) {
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
  if (!bodiless && response.stream) {
    if (chunked) out += "transfer-encoding: chunked\r\n";
  } else if (!bodiless) {
    out += "content-length: ";
    out += std::to_string(response.body.size());
    out += "\r\n";
  }
  if (!keep_alive) out += "connection: close\r\n";
  out += "\r\n";
  if (!head_request && !bodiless && !response.stream) out += response.body;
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

// How a streamed answer body ended on the wire.
enum class StreamEnd { complete, aborted, failed };

// Writes `buffers` whole: at once when the socket takes them, else waiting for room within the
// answer limit.
template <typename Buffers>
asio::awaitable<beast::error_code> write_buffers(Socket& socket, const Buffers& buffers, ConnectionDeadline& deadline) {
  beast::error_code ec;
  std::size_t n = socket.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    n = 0;
  }
  if (ec || n == asio::buffer_size(buffers)) co_return ec;
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(n);
  deadline.arm(kAnswerWriteLimit);
  co_await asio::async_write(socket, rest, asio::redirect_error(use_awaitable, ec));
  deadline.disarm();
  co_return ec;
}

// Writes the streamed body after `head` (the answer's head, not yet written): each chunk as it is
// taken (chunked framing unless `chunked` is false, for an HTTP/1.0 client whose body the close
// ends), then the last chunk when the producer finishes. What the producer has ready goes out
// with what precedes it: a short answer whose body is already whole leaves in one write (each
// write to a local peer costs it a wake-up). An aborted body gets no last chunk; a failed write or
// a vanished client ends the producer's waits. Waiting for the producer is bounded by the route;
// each write by the answer limit.
// `carried`: items already taken from the body, in order, written first; it also holds what is
// taken while looking for the end and not yet written.
asio::awaitable<StreamEnd> write_streamed_body(Socket& socket, StreamedBody& body, bool chunked,
                                               ConnectionDeadline& deadline, std::string_view head,
                                               std::deque<StreamedBody::Item>& carried) {
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  for (;;) {
    StreamedBody::Item item;
    if (!carried.empty()) {
      item = std::move(carried.front());
      carried.pop_front();
    } else if (auto ready = body.try_next()) {
      item = std::move(*ready);
    } else if (!head.empty()) {
      // Nothing ready yet: the head goes out alone, so that the client sees it at once.
      beast::error_code ec = co_await write_buffers(socket, asio::buffer(head.data(), head.size()), deadline);
      head = {};
      if (ec) {
        body.mark_gone();
        co_return StreamEnd::failed;
      }
      continue;
    } else {
      item = co_await body.next();
    }
    if (item.event == StreamedBody::Event::gone) co_return StreamEnd::failed;
    if (item.event == StreamedBody::Event::chunk && item.chunk.empty()) continue;  // would read as the last one
    bool ends = item.event == StreamedBody::Event::end;
    if (item.event == StreamedBody::Event::chunk) {
      // The end, when it is already there, goes with this chunk.
      std::optional<StreamedBody::Item> next;
      if (!carried.empty()) {
        next = std::move(carried.front());
        carried.pop_front();
      } else {
        next = body.try_next();
      }
      if (next && next->event == StreamedBody::Event::end) {
        ends = true;
      } else if (next) {
        carried.push_front(std::move(*next));
      }
    }
    char size_line[32];
    const int length =
        item.chunk.empty() ? 0 : std::snprintf(size_line, sizeof size_line, "%zx\r\n", item.chunk.size());
    const bool framed = chunked && !item.chunk.empty();
    std::array<asio::const_buffer, 5> buffers{
        asio::buffer(head.data(), head.size()), asio::buffer(size_line, framed ? static_cast<std::size_t>(length) : 0),
        asio::buffer(item.chunk), asio::buffer("\r\n", framed ? 2 : 0),
        asio::buffer(kLastChunk.data(), ends && chunked ? kLastChunk.size() : 0)};
    head = {};
    if (asio::buffer_size(buffers) > 0) {
      beast::error_code ec = co_await write_buffers(socket, buffers, deadline);
      if (ec) {
        body.mark_gone();
        co_return StreamEnd::failed;
      }
    }
    if (item.event == StreamedBody::Event::aborted) co_return StreamEnd::aborted;
    if (ends) co_return StreamEnd::complete;
  }
}

// Everything of a body whose producer has already ended (its chunks and how it ended), taken;
// nothing is taken while it has not (a chunk then waits, or nothing is ready yet).
std::deque<StreamedBody::Item> whole_body_if_ended(StreamedBody& body) {
  std::deque<StreamedBody::Item> taken;
  if (!body.has_ended()) return taken;
  while (auto item = body.try_next()) {
    const bool last = item->event != StreamedBody::Event::chunk;
    taken.push_back(std::move(*item));
    if (last) break;
  }
  return taken;
}

// While a streamed body is written nobody else reads the connection: this watches it, so that a
// client that goes away ends the producer's waits even when the producer has nothing to send.
// Bytes the client sends meanwhile (a pipelined request) stay in `buffer`, within its limit; a
// full buffer stops the watch. Never ends by itself: it is cancelled when the body is written.
asio::awaitable<void> watch_client(Socket& socket, beast::flat_buffer& buffer, StreamedBody& body) {
  // Stopped (the body was written first) it returns instead of throwing the cancellation: the
  // usual end of every streamed answer whose client sent its next request meanwhile.
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const auto stopped = [&state] { return state.cancelled() != asio::cancellation_type::none; };
  beast::error_code ec;
  for (;;) {
    const std::size_t room = std::min<std::size_t>(buffer.max_size() - buffer.size(), 16384);
    if (room == 0 || body.is_gone()) break;
    if (stopped()) co_return;
    // A read rather than a wait for readability: Asio tries it at once only when the socket may
    // hold bytes and otherwise queues it with no system call, where each wait re-arms the socket
    // with an epoll_ctl. The buffer is free for it: whoever reads the connection next awaits
    // this watch's end, and bytes a read took as it was being stopped are kept.
    const std::size_t n =
        co_await socket.async_read_some(buffer.prepare(room), asio::redirect_error(use_awaitable, ec));
    buffer.commit(n);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      body.mark_gone();
      break;
    }
  }
  if (stopped()) co_return;
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::redirect_error(use_awaitable, ec));
}

// While a route runs, the connection is watched once the route has read the request body: a
// client that leaves cancels the request's `gone` scope and cuts the route short. Stopped when the
// route answers first; from then on it touches neither the socket nor the buffer.
struct RouteWatch {
  asio::cancellation_signal cut;   // cancels the route
  asio::cancellation_signal stop;  // ends the watch's own waits
  bool stopped = false;
};

// Waits for the client to send or leave, as a chain of plain handlers on the connection's strand
// (no task of its own per request): bytes the client sends meanwhile stay in `buffer`, within its
// limit; a client that closes or fails cancels the request's `gone` scope and cuts the route.
void watch_client_during_route(Socket& socket, beast::flat_buffer& buffer, std::shared_ptr<RouteWatch> watch,
                               common::async::CancelScope gone) {
  if (watch->stopped) return;
  // A client this far ahead is no client that left.
  if (buffer.max_size() - buffer.size() == 0) return;
  auto slot = watch->stop.slot();
  socket.async_wait(tcp::socket::wait_read,
                    asio::bind_cancellation_slot(slot, [&socket, &buffer, watch, gone](beast::error_code ec) mutable {
                      if (watch->stopped || ec == asio::error::operation_aborted) return;
                      if (!ec) {
                        const std::size_t room = std::min<std::size_t>(buffer.max_size() - buffer.size(), 16384);
                        const std::size_t n = socket.read_some(buffer.prepare(room), ec);
                        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
                        if (!ec) {
                          buffer.commit(n);
                          watch_client_during_route(socket, buffer, std::move(watch), std::move(gone));
                          return;
                        }
                      }
                      gone.cancel();
                      watch->cut.emit(asio::cancellation_type::terminal);
                    }));
}

// Stops the watch once the route has answered (or was cut).
struct StopWatch {
  std::shared_ptr<RouteWatch> watch;
  ~StopWatch() {
    watch->stopped = true;
    watch->stop.emit(asio::cancellation_type::terminal);
  }
};

// The request head as received (method, target, version, fields), for a route taking over the
// connection.
std::string render_request_head(const RequestHead& head) {
  std::string out;
  out += head.method_text();
  out += ' ';
  out += head.target();
  out += head.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  for (const auto& field : head.fields) {
    out += head.name(field);
    out += ": ";
    out += head.value(field);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

Request make_request(const RequestHead& head, bool& expects_continue) {
  Request request;
  request.method = std::string(head.method_text());
  request.target = std::string(head.target());
  for (const auto& field : head.fields) {
    std::string_view name = head.name(field), value = head.value(field);
    request.headers.add(std::string(name), std::string(value));
    // An HTTP/1.0 client knows no interim answer: its expectation is ignored (RFC 9110, 10.1.1).
    if (head.version >= 11 && common::text::iequals(name, "expect") && common::text::iequals(value, "100-continue")) {
      expects_continue = true;
    }
  }
  return request;
}

}  // namespace

void AnswerText::render(const Response& response, bool keep_alive, bool head_request, bool chunked) {
  // The string writes into its room as it grows: opened first, closed again past the answer.
  kestrine::base::open_room(text);
  if (kestrine::base::address_sanitizer_watches_heap()) std::string().swap(text);
  render_http1_answer(response, keep_alive, head_request, text, chunked);
  kestrine::base::close_room(text);
}

asio::awaitable<void> serve_http1(Socket& socket, beast::flat_buffer& buffer, const ServerContext& context,
                                  bool admitted, ConnectionDeadline& deadline) {
  bool first = true;
  AnswerText out;  // the answer being written, its capacity kept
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
      out.render(refusal, false, false);
      ec = co_await write_all(socket, out.text, deadline);
      if (!ec) co_await end_connection(socket, buffer, deadline, true);
      co_return;
    }

    unsigned refused = admitted ? framing_refusal(head) : 0;
    if (admitted && refused == 0) refused = host_refusal(head);
    if (refused != 0) {
      // A body whose length cannot be read exactly: nothing after this head can be told apart
      // from it, so the refusal is the connection's last answer. A head without one valid Host
      // is refused the same way: what follows it is not trusted to be a request of its own.
      Response refusal;
      refusal.status = refused;
      out.render(refusal, false, false);
      ec = co_await write_all(socket, out.text, deadline);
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
        request.can_take_over = true;
        auto body = std::make_shared<Http1Body>(socket, buffer, parser, expects_continue, deadline);
        request.body = body;
        auto watch = std::make_shared<RouteWatch>();
        std::optional<Response> answered;
        {
          StopWatch stop_watch{watch};
          body->when_read([&socket, &buffer, watch, gone = request.gone] {
            watch_client_during_route(socket, buffer, watch, gone);
          });
          answered = co_await dispatch_cancellable(request, context, watch->cut);
        }
        body->detach();
        if (!answered) {
          // The client left before its answer: nothing more to serve.
          close_socket(socket);
          co_return;
        }
        response = std::move(*answered);
      }
      if (response.take_over && admitted) {
        // The route serves the connection from here on, starting with what was read of it.
        TakenConnection taken{std::move(socket), render_request_head(head)};
        taken.pending.append(static_cast<const char*>(buffer.data().data()), buffer.size());
        buffer.consume(buffer.size());
        deadline.finish();
        response.take_over(std::move(taken));
        co_return;
      }
      // A body left unread (answered before reading) cannot be skipped safely: close after answering.
      unread = !parser.is_done();
      keep_alive = admitted && parser.keep_alive() && !unread;
      const bool bodiless = is_bodiless_status(response.status);
      if (response.stream && (head_request || bodiless)) {
        response.stream->mark_gone();  // nothing of it goes out
        response.stream.reset();
      }
      if (response.stream) {
        // A streamed body: the head now, then the chunks as the producer sends them. An HTTP/1.0
        // client gets the bytes as they are and the close ends the body.
        auto stream = response.stream;
        const bool chunked = head.version != 10;
        if (!chunked) keep_alive = false;
        out.render(response, keep_alive, false, chunked);
        response = Response{};
        std::deque<StreamedBody::Item> taken = whole_body_if_ended(*stream);
        StreamEnd end = StreamEnd::failed;
        if (!taken.empty()) {
          // The producer has ended already (a short answer relayed whole): nothing is left to wait
          // for, so the client needs no watch; head and body leave in one write.
          end = co_await write_streamed_body(socket, *stream, chunked, deadline, out.text, taken);
        } else {
          using namespace asio::experimental::awaitable_operators;
          auto writing = write_streamed_body(socket, *stream, chunked, deadline, out.text, taken);
          auto watching = watch_client(socket, buffer, *stream);
          auto ended = co_await (std::move(writing) || std::move(watching));
          end = ended.index() == 0 ? std::get<0>(ended) : StreamEnd::failed;
        }
        if (end != StreamEnd::complete) {
          // An aborted body must not look complete: the connection closes without the last chunk.
          stream->mark_gone();
          close_socket(socket);
          co_return;
        }
        if (!keep_alive) {
          co_await end_connection(socket, buffer, deadline, unread);
          co_return;
        }
        continue;
      }
      out.render(response, keep_alive, head_request);
      answer = out.text;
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
