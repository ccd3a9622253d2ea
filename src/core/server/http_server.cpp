#include "src/core/server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <functional>
#include <memory>

#include "common/async/timer.h"
#include "common/os_error/os_error.h"
#include "src/core/logging/handled_report.h"
#include "platform/net/loopback_peer.h"

namespace vellumo::core::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The deadline watcher never sleeps longer than this, so a deadline armed later that is earlier
// than the one it sleeps for needs no wake-up (every limit armed per request is at least this).
constexpr std::chrono::seconds kDeadlineWatchStep{30};

std::error_code errno_code() { return common::os_error_code(errno); }

std::chrono::steady_clock::time_point steady_time(common::MonotonicTime time) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(time.time_since_epoch()));
}

// --- Waits on the server's clock ------------------------------------------------------------

// A wait until a time of the server's clock that another task of the same strand can cut short.
// The system clock waits on the system's monotonic timer; a manual clock wakes it when advanced.
class ClockTimer {
 public:
  ClockTimer(const asio::any_io_executor& executor, const common::Clock& clock)
      : clock_(&clock), state_(std::make_shared<State>(executor)) {}
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;
  ~ClockTimer() { forget_registration(); }

  common::MonotonicTime now() const { return clock_->monotonic_now(); }

  // Suspends until the clock reaches `deadline` or `wake()` is called.
  asio::awaitable<void> wait_until(common::MonotonicTime deadline) {
    if (now() >= deadline) co_return;
    if (auto* manual = clock_->as_manual()) {
      state_->timer.expires_at(asio::steady_timer::time_point::max());
      std::weak_ptr<State> weak = state_;
      manual_ = manual;
      registration_ = manual->call_at(deadline, [weak] {
        if (auto state = weak.lock()) asio::post(state->timer.get_executor(), [state] { state->timer.cancel(); });
      });
    } else {
      state_->timer.expires_at(steady_time(deadline));
    }
    beast::error_code ec;
    co_await state_->timer.async_wait(asio::redirect_error(use_awaitable, ec));
    forget_registration();
  }

  void wake() { state_->timer.cancel(); }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
  };
  void forget_registration() {
    if (manual_) manual_->cancel_wake(registration_);
    manual_ = nullptr;
  }

  const common::Clock* clock_;
  std::shared_ptr<State> state_;
  common::ManualClock* manual_ = nullptr;
  common::ManualClock::WakeId registration_ = 0;
};

// One deadline per connection that runs its expiry (closing the connection) once it has passed.
// Moving the deadline is a plain store; the watcher wakes at most once per watch step, so a busy
// keep-alive connection pays no timer operation per request.
class ConnectionDeadline : public std::enable_shared_from_this<ConnectionDeadline> {
 public:
  ConnectionDeadline(const asio::any_io_executor& executor, const common::Clock& clock)
      : executor_(executor), timer_(executor, clock) {}

  // Starts watching with a first limit (armed before the watcher can sleep, so that a clock
  // moved meanwhile counts against it).
  void start(std::function<void()> expiry, std::chrono::nanoseconds first_limit) {
    expiry_ = std::move(expiry);
    arm(first_limit);
    asio::co_spawn(executor_, shared_from_this()->watch(), asio::detached);
  }
  void set_expiry(std::function<void()> expiry) { expiry_ = std::move(expiry); }
  void arm(std::chrono::nanoseconds limit) {
    deadline_ = timer_.now() + limit;
    if (deadline_ < waiting_until_) timer_.wake();  // the watcher sleeps until a later time
  }
  void disarm() { deadline_ = common::MonotonicTime::max(); }
  void finish() {
    finished_ = true;
    expiry_ = nullptr;
    timer_.wake();
  }

 private:
  asio::awaitable<void> watch() {
    auto self = shared_from_this();
    while (!finished_) {
      auto now = timer_.now();
      if (now >= deadline_) {
        finished_ = true;
        auto expiry = std::move(expiry_);
        if (expiry) expiry();
        co_return;
      }
      waiting_until_ = std::min(deadline_, now + kDeadlineWatchStep);
      co_await timer_.wait_until(waiting_until_);
      waiting_until_ = common::MonotonicTime::max();
    }
  }

  asio::any_io_executor executor_;
  ClockTimer timer_;
  std::function<void()> expiry_;
  bool finished_ = false;
  common::MonotonicTime deadline_ = common::MonotonicTime::max();
  common::MonotonicTime waiting_until_ = common::MonotonicTime::max();
};

void close_socket(tcp::socket& socket) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<Response> dispatch_safely(Request& request, const ServerContext& context) {
  try {
    co_return co_await handle_request(request, context);
  } catch (const std::exception& error) {
    spdlog::warn("[blender-server] request failed: {}", error.what());
  }
  Response response;
  response.status = 500;
  co_return response;
}

// --- HTTP/1.1 -------------------------------------------------------------------------------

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

// A status that never carries a body (nor a length).
bool is_bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

bool is_http2_connection_field(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
         name == "proxy-connection" || name == "content-length";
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

// --- HTTP/2 ---------------------------------------------------------------------------------

class Http2Connection;

struct Http2Stream {
  Http2Stream(const asio::any_io_executor& executor, const common::Clock& clock) : body_ready(executor, clock) {}

  std::int32_t id = 0;
  std::string method, path;
  Headers headers;                 // the `:authority` first, as "host"
  std::size_t header_bytes = 0;    // decoded size, counted as the advertised limit counts it
  bool headers_too_large = false;  // over the limit: nothing more is stored, the answer is 431
  // Request body as it arrives; credited back to the stream's window as the route reads it.
  std::deque<std::string> chunks;
  // Bytes received and not yet given back to the connection's window: they are given back only
  // when the request has been answered, so the window caps what one connection holds.
  std::size_t held = 0;
  bool body_ended = false;
  bool closed = false;
  bool handler_done = false;
  // The answer went out before the request body ended: once its last frame is out, the rest of
  // the upload is discarded (bounded), then the stream is reset.
  bool reset_after_answer = false;
  bool discarding = false;
  bool reset_sent = false;
  std::size_t discarded = 0;
  ClockTimer body_ready;
  // The answer being sent.
  std::string answer_body;
  std::size_t answer_offset = 0;
};

class Http2Body final : public BodySource {
 public:
  Http2Body(std::shared_ptr<Http2Connection> connection, std::shared_ptr<Http2Stream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}
  asio::awaitable<std::expected<std::optional<std::string>, BodyChunkError>> next_chunk() override;

 private:
  std::shared_ptr<Http2Connection> connection_;
  std::shared_ptr<Http2Stream> stream_;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, ServerContext context, bool admitted, const common::Clock& clock,
                  std::shared_ptr<ConnectionDeadline> write_deadline)
      : socket_(std::move(socket)),
        context_(std::move(context)),
        admitted_(admitted),
        clock_(clock),
        wake_(socket_.get_executor()),
        write_deadline_(std::move(write_deadline)),
        idle_(std::make_shared<ConnectionDeadline>(socket_.get_executor(), clock)) {}

  ~Http2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(beast::flat_buffer& initial) {
    auto self = shared_from_this();
    std::weak_ptr<Http2Connection> weak = self;
    auto close_later = [weak] {
      if (auto connection = weak.lock()) connection->close();
    };
    write_deadline_->set_expiry(close_later);
    // A connection with no request in progress closes after the idle limit, whatever else it sends.
    idle_->start(close_later, kKeepAliveIdleLimit);
    if (!start_session()) {
      close();
      co_return;
    }
    asio::co_spawn(socket_.get_executor(), self->write_loop(), asio::detached);
    std::string_view first(static_cast<const char*>(initial.data().data()), initial.size());
    bool ok = receive(first);
    initial.consume(initial.size());
    if (!ok) {
      close();
      co_return;
    }
    std::array<char, 16384> buffer;
    std::size_t discarded = 0;
    for (;;) {
      beast::error_code ec;
      std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
      if (ec || closed_) break;
      if (draining_) {
        discarded += n;
        if (discarded > kEarlyAnswerDrainLimit) break;
        continue;
      }
      if (!receive(std::string_view(buffer.data(), n))) break;
    }
    close();
  }

  // The route took `bytes` of the stream's body: the stream may send that much more.
  void credit_stream(std::int32_t stream_id, std::size_t bytes) {
    if (closed_ || bytes == 0) return;
    nghttp2_session_consume_stream(session_, stream_id, bytes);
    wake();
  }

  bool is_closed() const { return closed_; }
  const common::Clock& clock() const { return clock_; }

 private:
  bool start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Request bodies are credited back only as the routes read them (flow control is our
    // back-pressure), so a route's own body limit bounds what is held in memory.
    nghttp2_option_set_no_auto_window_update(option, 1);
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kHttp2StreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kRequestHeaderLimit)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<std::int32_t>(kHttp2ConnectionBodyLimit));
    return true;
  }

  bool receive(std::string_view bytes) {
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    wake();
    return rv >= 0;
  }

  void wake() {
    wake_pending_ = true;
    wake_.cancel();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    close_socket(socket_);
    wake_.cancel();
    idle_->finish();
    write_deadline_->finish();
    for (auto& [id, stream] : streams_) {
      stream->closed = true;
      stream->body_ready.wake();
    }
  }

  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    std::string out;
    while (!closed_) {
      wake_pending_ = false;
      for (;;) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          close();
          co_return;
        }
        if (n > 0) out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (n == 0 || out.size() >= 65536) {
          if (out.empty()) break;
          beast::error_code ec;
          write_deadline_->arm(kAnswerWriteLimit);
          co_await asio::async_write(socket_, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
          write_deadline_->disarm();
          out.clear();
          if (ec || closed_) {
            close();
            co_return;
          }
          if (n == 0) break;
        }
      }
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
        end_after_goaway();
        co_return;
      }
      if (wake_pending_) continue;
      wake_.expires_at(asio::steady_timer::time_point::max());
      beast::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  // The session has said its last word: stop sending and discard what the peer still sends, for
  // a bounded time and size, so that closing does not reset the connection before the peer has
  // read the last answer.
  void end_after_goaway() {
    if (closed_ || draining_) return;
    draining_ = true;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      close();
      return;
    }
    write_deadline_->arm(kEarlyAnswerDrainTime);
  }

  std::shared_ptr<Http2Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void start_stream(const std::shared_ptr<Http2Stream>& stream) {
    if (active_streams_++ == 0) idle_->disarm();
    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), self->serve_stream(stream), asio::detached);
  }

  asio::awaitable<void> serve_stream(std::shared_ptr<Http2Stream> stream) {
    auto self = shared_from_this();
    Response response;
    const bool head_request = stream->method == "HEAD";
    if (!admitted_) {
      response.status = 403;
    } else if (stream->headers_too_large) {
      response.status = 431;
    } else {
      Request request;
      request.method = std::move(stream->method);
      request.target = std::move(stream->path);
      request.headers = std::move(stream->headers);
      request.body = std::make_shared<Http2Body>(self, stream);
      response = co_await dispatch_safely(request, context_);
    }
    stream->handler_done = true;
    if (--active_streams_ == 0) idle_->arm(kKeepAliveIdleLimit);
    if (closed_) co_return;
    release_body(*stream);
    if (stream->closed) co_return;
    submit(stream, std::move(response), head_request);
    wake();
  }

  // Gives back every byte of the stream's body to the connection's window (and what the route
  // left unread to the stream's) and drops what is still queued.
  void release_body(Http2Stream& stream) {
    std::size_t unread = 0;
    for (const auto& chunk : stream.chunks) unread += chunk.size();
    stream.chunks.clear();
    if (unread && !stream.closed) nghttp2_session_consume_stream(session_, stream.id, unread);
    if (stream.held) nghttp2_session_consume_connection(session_, stream.held);
    stream.held = 0;
  }

  void submit(const std::shared_ptr<Http2Stream>& stream, Response response, bool head_request) {
    std::vector<std::string> storage;
    storage.reserve(4 + response.headers.fields().size() * 2);
    std::vector<nghttp2_nv> nva;
    auto add = [&](std::string name, std::string value) {
      storage.push_back(std::move(name));
      storage.push_back(std::move(value));
      const std::string& n = storage[storage.size() - 2];
      const std::string& v = storage.back();
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", std::to_string(response.status));
    for (const auto& [name, value] : response.headers.fields()) {
      // Connection-specific fields have no place in HTTP/2.
      if (is_http2_connection_field(name)) continue;
      add(name, value);
    }
    const bool bodiless = is_bodiless_status(response.status);
    if (!bodiless) add("content-length", std::to_string(response.body.size()));
    // An answer sent before the request body ended resets the stream once its last frame is out.
    stream->reset_after_answer = !stream->body_ended;
    if (bodiless || head_request || response.body.empty()) {
      nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), nullptr);
      return;
    }
    stream->answer_body = std::move(response.body);
    stream->answer_offset = 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = &read_answer;
    nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), &provider);
  }

  static ssize_t read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Http2Stream*>(source->ptr);
    std::size_t remaining = stream->answer_body.size() - stream->answer_offset;
    std::size_t n = std::min(length, remaining);
    std::memcpy(buf, stream->answer_body.data() + stream->answer_offset, n);
    stream->answer_offset += n;
    if (stream->answer_offset == stream->answer_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<Http2Stream>(self->socket_.get_executor(), self->clock_);
    stream->id = frame->hd.stream_id;
    self->streams_[stream->id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    // Another user's requests are all answered 403: nothing of them is kept.
    if (!self->admitted_) return 0;
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    Http2Stream& stream = *it->second;
    if (stream.headers_too_large) return 0;
    // Counted as the advertised header list size counts: name, value and 32 bytes per field.
    stream.header_bytes += namelen + valuelen + 32;
    if (stream.header_bytes > kRequestHeaderLimit) {
      stream.headers_too_large = true;
      stream.headers = Headers{};
      stream.method.clear();
      stream.path.clear();
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") stream.method = std::move(v);
    else if (n == ":path") stream.path = std::move(v);
    else if (n == ":authority") stream.headers.add("host", std::move(v));
    else if (!n.empty() && n[0] != ':') stream.headers.add(std::string(n), std::move(v));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto stream = self->find(frame->hd.stream_id);
    if (!stream) return 0;
    bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (ends) stream->body_ended = true;
      self->start_stream(stream);
    } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && ends) {
      stream->body_ended = true;
      stream->body_ready.wake();
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
      return 0;
    // The answer's last frame is out: stop an upload the route did not read, and end another
    // user's connection after its first answer.
    auto stream = self->find(frame->hd.stream_id);
    if (stream && stream->reset_after_answer && !stream->body_ended) self->discard_upload(stream);
    if (!self->admitted_) nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
    return 0;
  }

  // The answer went out before the upload ended: what the client still sends is discarded, for
  // a bounded time and size (a client that writes its whole body before reading then still
  // reads the answer); past either bound, the stream is reset.
  void discard_upload(const std::shared_ptr<Http2Stream>& stream) {
    stream->discarding = true;
    if (stream->discarded > kEarlyAnswerDrainLimit) {
      reset_upload(*stream);
      return;
    }
    auto self = shared_from_this();
    asio::co_spawn(
        socket_.get_executor(),
        [self, stream]() -> asio::awaitable<void> {
          const auto deadline = self->clock_.monotonic_now() + kEarlyAnswerDrainTime;
          while (!stream->closed && !stream->body_ended && !self->closed_ && self->clock_.monotonic_now() < deadline)
            co_await stream->body_ready.wait_until(deadline);
          self->reset_upload(*stream);
        },
        asio::detached);
  }

  void reset_upload(Http2Stream& stream) {
    if (stream.closed || stream.body_ended || closed_ || stream.reset_sent) return;
    stream.reset_sent = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_NO_ERROR);
    wake();
  }

  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto it = self->streams_.find(stream_id);
    if (!self->admitted_ || it == self->streams_.end() || it->second->handler_done) {
      nghttp2_session_consume(session, stream_id, len);
      if (it != self->streams_.end()) {
        Http2Stream& stream = *it->second;
        stream.discarded += len;
        if (stream.discarding && stream.discarded > kEarlyAnswerDrainLimit) self->reset_upload(stream);
      }
      return 0;
    }
    Http2Stream& stream = *it->second;
    stream.chunks.emplace_back(reinterpret_cast<const char*>(data), len);
    stream.held += len;
    stream.body_ready.wake();
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    it->second->closed = true;
    it->second->body_ready.wake();
    self->streams_.erase(it);
    return 0;
  }

  tcp::socket socket_;
  ServerContext context_;
  bool admitted_;
  const common::Clock& clock_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  asio::steady_timer wake_;  // the write loop's wake-up, never a time limit
  bool wake_pending_ = false;
  std::shared_ptr<ConnectionDeadline> write_deadline_;
  std::shared_ptr<ConnectionDeadline> idle_;
  std::size_t active_streams_ = 0;
  bool draining_ = false;
  bool closed_ = false;

  friend class Http2Body;
};

asio::awaitable<std::expected<std::optional<std::string>, BodyChunkError>> Http2Body::next_chunk() {
  for (;;) {
    if (!stream_->chunks.empty()) {
      std::string chunk = std::move(stream_->chunks.front());
      stream_->chunks.pop_front();
      connection_->credit_stream(stream_->id, chunk.size());
      co_return std::optional<std::string>{std::move(chunk)};
    }
    if (stream_->body_ended) co_return std::optional<std::string>{};
    if (stream_->closed || connection_->is_closed())
      co_return std::unexpected(BodyChunkError{"stream closed before the body ended"});
    const auto deadline = connection_->clock().monotonic_now() + kBodyChunkLimit;
    co_await stream_->body_ready.wait_until(deadline);
    if (stream_->chunks.empty() && !stream_->body_ended && !stream_->closed && !connection_->is_closed() &&
        connection_->clock().monotonic_now() >= deadline)
      co_return std::unexpected(BodyChunkError{"timed out waiting for the request body"});
  }
}

// --- One connection -------------------------------------------------------------------------

asio::awaitable<void> serve_connection(tcp::socket socket, ServerContext context, const ServerOptions& options) {
  // The peer check comes first: a connection from another local user gets 403 for every request.
  std::optional<uid_t> peer = options.peer_uid ? options.peer_uid(socket.native_handle())
                                               : platform::net::loopback_peer_uid_of_socket(socket.native_handle());
  uid_t own = options.own_uid.value_or(::geteuid());
  bool admitted = peer.has_value() && *peer == own;
  const common::Clock& clock = options.clock ? *options.clock : common::system_clock();

  // Read until the HTTP/2 preface matches or a byte differs, within one deadline for the whole
  // preface.
  auto deadline = std::make_shared<ConnectionDeadline>(socket.get_executor(), clock);
  deadline->start([&socket] { close_socket(socket); }, kRequestHeadLimit);
  struct Finish {
    std::shared_ptr<ConnectionDeadline>& deadline;
    ~Finish() { deadline->finish(); }
  } finish{deadline};

  beast::flat_buffer buffer(kConnectionBufferLimit);
  bool is_http2 = false;
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::size_t n = std::min(data.size(), kHttp2Preface.size());
    if (data.substr(0, n) != kHttp2Preface.substr(0, n)) break;
    if (n == kHttp2Preface.size()) {
      is_http2 = true;
      break;
    }
    beast::error_code ec;
    std::size_t got = co_await socket.async_read_some(buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;  // closed without a request: nothing to serve
    buffer.commit(got);
  }
  if (is_http2) {
    deadline->disarm();
    auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(context), admitted, clock, deadline);
    co_await connection->run(buffer);
  } else {
    co_await serve_http1(socket, buffer, context, admitted, *deadline);
  }
}

// Accepts until the accept stream fails, serving every connection on its own task.
asio::awaitable<void> accept_connections(tcp::acceptor listener, ServerContext context, ServerOptions options) {
  auto shared_options = std::make_shared<ServerOptions>(std::move(options));
  const common::Clock& clock = shared_options->clock ? *shared_options->clock : common::system_clock();
  beast::error_code error;
  for (;;) {
    beast::error_code ec;
    // Each connection gets its own strand: its reads, writes and HTTP/2 streams never race.
    tcp::socket socket(asio::make_strand(listener.get_executor()));
    co_await listener.async_accept(socket, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      // Transient accept failures (a peer that went away, descriptor pressure) do not end serving.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system) {
        co_await common::async::sleep_for(clock, kAcceptRetryPause);
        continue;
      }
      if (ec == asio::error::operation_aborted && !listener.is_open()) break;  // the accept stream ended
      error = ec;
      break;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(
        executor,
        [socket = std::move(socket), context, shared_options]() mutable -> asio::awaitable<void> {
          try {
            co_await serve_connection(std::move(socket), std::move(context), *shared_options);
          } catch (const std::exception& failure) {
            spdlog::debug("[blender-server] connection ended: {}", failure.what());
          }
        },
        asio::detached);
  }
  if (error) {
    std::string text = common::os_error_text(error);
    spdlog::warn("[blender-server] exited with error: {}", text);
    logging::report_handled_error("local_server", "serve_loop_exited", text);
  } else {
    spdlog::info("[blender-server] shut down cleanly");
  }
}

void log_listening(const std::string& address_text) {
  spdlog::info("[blender-server] listening on http://{}", address_text);
}

}  // namespace

// --- Binding --------------------------------------------------------------------------------

std::expected<BoundListener, std::error_code> bind_loopback(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || ptr != port_text.data() + port_text.size() || port > 65535)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (v6) host = host.substr(1, host.size() - 2);

  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1)
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1)
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    length = sizeof *a;
  }
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_code());
  auto fail = [&]() -> std::unexpected<std::error_code> {
    auto error = errno_code();
    ::close(fd);
    return std::unexpected(error);
  };
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) return fail();
  if (::listen(fd, 1024) != 0) return fail();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) return fail();
  BoundListener listener;
  listener.fd = fd;
  listener.port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return listener;
}

std::expected<BoundListener, std::error_code> bind_local_server(std::string_view preferred, std::string_view fallback) {
  auto first = bind_loopback(preferred);
  if (first) return first;
  auto second = bind_loopback(fallback);
  if (!second) return std::unexpected(second.error());
  second->fallback_error = first.error();
  return second;
}

std::expected<BoundListener, std::error_code> bind_local_server() {
  return bind_local_server(kPreferredAddress, kFallbackAddress);
}

std::uint16_t preferred_port(std::string_view preferred_address) {
  auto colon = preferred_address.rfind(':');
  if (colon == std::string_view::npos) return 1337;
  std::string_view text = preferred_address.substr(colon + 1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint16_t port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size()) return 1337;
  return port;
}

std::string listener_address_text(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return std::string(kPreferredAddress);
  char text[INET6_ADDRSTRLEN] = {};
  if (bound.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&bound);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (bound.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return std::string(kPreferredAddress);
}

// --- Serving --------------------------------------------------------------------------------

asio::awaitable<void> run_local_server(tcp::acceptor listener, std::string address_text, ServerContext context,
                                       ServerOptions options) {
  log_listening(address_text);
  co_await accept_connections(std::move(listener), std::move(context), std::move(options));
}

void start_local_server(const asio::any_io_executor& executor, BoundListener listener, ServerContext context,
                        ServerOptions options) {
  std::string address_text = listener_address_text(listener.fd);
  int fd = listener.fd;
  asio::co_spawn(
      executor,
      [executor, fd, address_text = std::move(address_text), context = std::move(context),
       options = std::move(options)]() mutable -> asio::awaitable<void> {
        // The address was bound: say so even when the runtime cannot take the listener.
        log_listening(address_text);
        tcp::acceptor acceptor(executor);
        beast::error_code ec;
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        acceptor.assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) {
          ::close(fd);
          std::string text = common::os_error_text(ec);
          spdlog::warn("[blender-server] exited with error: {}", text);
          logging::report_handled_error("local_server", "serve_loop_exited", text);
          co_return;
        }
        co_await accept_connections(std::move(acceptor), std::move(context), std::move(options));
      },
      asio::detached);
}

}  // namespace vellumo::core::server
