#include "src/core/server/http_server.h"

#include "common/text/ascii.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include <memory>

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

std::error_code errno_code() { return common::os_error_code(errno); }

// --- HTTP/1.1 -------------------------------------------------------------------------------

// One timer per connection that closes the socket once its deadline has passed. Moving the
// deadline is a plain store; the timer wakes at most once per limit, so a busy keep-alive
// connection pays no timer operation per request.
class ConnectionDeadline : public std::enable_shared_from_this<ConnectionDeadline> {
 public:
  explicit ConnectionDeadline(beast::tcp_stream& stream) : stream_(&stream), timer_(stream.get_executor()) {}

  void start() { asio::co_spawn(timer_.get_executor(), shared_from_this()->watch(), asio::detached); }
  void arm(std::chrono::steady_clock::duration limit) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    if (deadline_ < waiting_until_) timer_.cancel();  // the watcher waits for a later time
  }
  void disarm() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  void finish() {
    stream_ = nullptr;
    timer_.cancel();
  }

 private:
  asio::awaitable<void> watch() {
    auto self = shared_from_this();
    while (stream_) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline_) {
        beast::error_code ignored;
        stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_->socket().close(ignored);
        co_return;
      }
      waiting_until_ = deadline_;
      timer_.expires_at(deadline_);
      beast::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
      waiting_until_ = std::chrono::steady_clock::time_point::max();
    }
  }

  beast::tcp_stream* stream_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point waiting_until_ = std::chrono::steady_clock::time_point::max();
};

// The body of one HTTP/1.1 request, read from the connection as the route asks for it.
class Http1Body final : public BodySource {
 public:
  Http1Body(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
            bool expects_continue, ConnectionDeadline& deadline)
      : stream_(stream), buffer_(buffer), parser_(parser), expects_continue_(expects_continue), deadline_(deadline) {}

  asio::awaitable<std::expected<std::optional<std::string>, BodyChunkError>> next_chunk() override {
    if (expects_continue_) {
      expects_continue_ = false;
      if (!parser_.is_done()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        beast::error_code ec;
        deadline_.arm(kAnswerWriteLimit);
        co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(use_awaitable, ec));
        deadline_.disarm();
        if (ec) co_return std::unexpected(BodyChunkError{ec.message()});
      }
    }
    while (!parser_.is_done()) {
      char chunk[16384];
      parser_.get().body().data = chunk;
      parser_.get().body().size = sizeof chunk;
      parser_.get().body().more = true;
      beast::error_code ec;
      deadline_.arm(kBodyChunkLimit);
      co_await http::async_read_some(stream_, buffer_, parser_, asio::redirect_error(use_awaitable, ec));
      deadline_.disarm();
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return std::unexpected(BodyChunkError{ec.message()});
      std::size_t n = sizeof chunk - parser_.get().body().size;
      if (n > 0) co_return std::optional<std::string>{std::string(chunk, n)};
    }
    co_return std::optional<std::string>{};
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  bool expects_continue_;
  ConnectionDeadline& deadline_;
};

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

asio::awaitable<void> serve_http1_requests(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                           const ServerContext& context, bool admitted, ConnectionDeadline& deadline) {
  bool first = true;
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
      co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return;
      if (idle && (buffer.size() != before || parser.got_some())) {
        idle = false;
        deadline.arm(kRequestHeadLimit);
      }
    }
    deadline.disarm();

    const auto& head = parser.get();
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
        if (common::text::iequals(field.name_string(), "expect") && common::text::iequals(field.value(), "100-continue")) expects_continue = true;
      }
      request.body = std::make_shared<Http1Body>(stream, buffer, parser, expects_continue, deadline);
      response = co_await dispatch_safely(request, context);
    }

    http::response<http::string_body> answer;
    answer.version(11);
    answer.result(response.status);
    for (const auto& [name, value] : response.headers.fields()) answer.insert(name, value);
    answer.body() = std::move(response.body);
    // A body left unread (refused before reading) cannot be skipped safely: close after answering.
    bool keep_alive = admitted && parser.keep_alive() && parser.is_done();
    answer.keep_alive(keep_alive);
    answer.prepare_payload();
    deadline.arm(kAnswerWriteLimit);
    co_await http::async_write(stream, answer, asio::redirect_error(use_awaitable, ec));
    if (ec || !keep_alive) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}


asio::awaitable<void> serve_http1(beast::tcp_stream& stream, beast::flat_buffer& buffer, const ServerContext& context,
                                  bool admitted) {
  auto deadline = std::make_shared<ConnectionDeadline>(stream);
  deadline->start();
  struct Finish {
    ConnectionDeadline& deadline;
    ~Finish() { deadline.finish(); }
  } finish{*deadline};
  co_await serve_http1_requests(stream, buffer, context, admitted, *deadline);
}
// --- HTTP/2 ---------------------------------------------------------------------------------

class Http2Connection;

struct Http2Stream {
  std::int32_t id = 0;
  std::string method, path, authority;
  Headers headers;
  // Request body as it arrives; consumed (and credited back to the peer) as the route reads it.
  std::deque<std::string> chunks;
  bool body_ended = false;
  bool closed = false;
  bool handler_done = false;
  std::unique_ptr<asio::steady_timer> body_ready;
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
  Http2Connection(beast::tcp_stream stream, ServerContext context, bool admitted)
      : stream_(std::move(stream)),
        context_(std::move(context)),
        admitted_(admitted),
        wake_(stream_.get_executor()),
        idle_timer_(stream_.get_executor()) {}

  ~Http2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(beast::flat_buffer& initial) {
    if (!start_session()) co_return;
    auto self = shared_from_this();
    asio::co_spawn(stream_.get_executor(), self->write_loop(), asio::detached);
    asio::co_spawn(stream_.get_executor(), self->idle_watch(), asio::detached);
    std::string bytes = beast::buffers_to_string(initial.data());
    initial.consume(initial.size());
    if (!receive(bytes)) {
      close();
      co_return;
    }
    std::array<char, 16384> buffer;
    for (;;) {
      beast::error_code ec;
      stream_.expires_never();
      std::size_t n = co_await stream_.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      last_activity_ = std::chrono::steady_clock::now();
      if (!receive(std::string_view(buffer.data(), n))) break;
    }
    close();
  }

  void credit(std::int32_t stream_id, std::size_t bytes) {
    if (closed_ || bytes == 0) return;
    nghttp2_session_consume(session_, stream_id, bytes);
    wake();
  }

  bool is_closed() const { return closed_; }

 private:
  bool start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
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
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kRequestHeaderLimit)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    last_activity_ = std::chrono::steady_clock::now();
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
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    wake_.cancel();
    idle_timer_.cancel();
    for (auto& [id, stream] : streams_) {
      stream->closed = true;
      if (stream->body_ready) stream->body_ready->cancel();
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
          stream_.expires_after(kAnswerWriteLimit);
          co_await asio::async_write(stream_, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
          stream_.expires_never();
          out.clear();
          if (ec) {
            close();
            co_return;
          }
          if (n == 0) break;
        }
      }
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
        close();
        co_return;
      }
      if (wake_pending_) continue;
      wake_.expires_at(asio::steady_timer::time_point::max());
      beast::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  // Closes a connection that has no stream in progress and has been idle for the idle limit.
  asio::awaitable<void> idle_watch() {
    auto self = shared_from_this();
    while (!closed_) {
      auto deadline = last_activity_ + kKeepAliveIdleLimit;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        if (active_streams_ == 0) {
          close();
          co_return;
        }
        deadline = now + kKeepAliveIdleLimit;
      }
      idle_timer_.expires_at(deadline);
      beast::error_code ec;
      co_await idle_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  std::shared_ptr<Http2Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void start_stream(const std::shared_ptr<Http2Stream>& stream) {
    ++active_streams_;
    auto self = shared_from_this();
    asio::co_spawn(stream_.get_executor(), self->serve_stream(stream), asio::detached);
  }

  asio::awaitable<void> serve_stream(std::shared_ptr<Http2Stream> stream) {
    auto self = shared_from_this();
    Response response;
    if (!admitted_) {
      response.status = 403;
    } else {
      Request request;
      request.method = stream->method;
      request.target = stream->path;
      if (!stream->authority.empty()) request.headers.add("host", stream->authority);
      for (const auto& [name, value] : stream->headers.fields()) request.headers.add(name, value);
      request.body = std::make_shared<Http2Body>(self, stream);
      response = co_await dispatch_safely(request, context_);
    }
    stream->handler_done = true;
    --active_streams_;
    last_activity_ = std::chrono::steady_clock::now();
    if (closed_ || stream->closed) co_return;
    // Whatever the route left unread is credited back and dropped from now on.
    std::size_t unread = 0;
    for (const auto& chunk : stream->chunks) unread += chunk.size();
    stream->chunks.clear();
    if (unread) nghttp2_session_consume(session_, stream->id, unread);
    submit(stream, std::move(response));
    wake();
  }

  void submit(const std::shared_ptr<Http2Stream>& stream, Response response) {
    std::vector<std::string> storage;
    storage.reserve(2 + response.headers.fields().size() * 2);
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
    storage.reserve(4 + response.headers.fields().size() * 2);
    add(":status", std::to_string(response.status));
    for (const auto& [name, value] : response.headers.fields()) {
      // Connection-specific fields have no place in HTTP/2.
      if (name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
          name == "proxy-connection" || name == "content-length")
        continue;
      add(name, value);
    }
    add("content-length", std::to_string(response.body.size()));
    stream->answer_body = std::move(response.body);
    stream->answer_offset = 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = &read_answer;
    nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), &provider);
    if (!stream->body_ended) {
      // The route answered before the request body ended: stop the upload.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    }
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
    auto stream = std::make_shared<Http2Stream>();
    stream->id = frame->hd.stream_id;
    stream->body_ready = std::make_unique<asio::steady_timer>(self->stream_.get_executor());
    self->streams_[stream->id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto stream = self->find(frame->hd.stream_id);
    if (!stream || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") stream->method = std::move(v);
    else if (n == ":path") stream->path = std::move(v);
    else if (n == ":authority") stream->authority = std::move(v);
    else if (!n.empty() && n[0] != ':') stream->headers.add(std::move(n), std::move(v));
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
      stream->body_ready->cancel();
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto stream = self->find(stream_id);
    if (!stream || stream->handler_done) {
      nghttp2_session_consume(session, stream_id, len);
      return 0;
    }
    stream->chunks.emplace_back(reinterpret_cast<const char*>(data), len);
    stream->body_ready->cancel();
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    it->second->closed = true;
    it->second->body_ready->cancel();
    self->streams_.erase(it);
    return 0;
  }

  static constexpr std::int32_t kStreamWindow = 1 << 20;
  static constexpr std::int32_t kConnectionWindow = 16 << 20;

  beast::tcp_stream stream_;
  ServerContext context_;
  bool admitted_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  asio::steady_timer wake_;
  bool wake_pending_ = false;
  asio::steady_timer idle_timer_;
  std::chrono::steady_clock::time_point last_activity_;
  std::size_t active_streams_ = 0;
  bool closed_ = false;

  friend class Http2Body;
};

asio::awaitable<std::expected<std::optional<std::string>, BodyChunkError>> Http2Body::next_chunk() {
  for (;;) {
    if (!stream_->chunks.empty()) {
      std::string chunk = std::move(stream_->chunks.front());
      stream_->chunks.pop_front();
      connection_->credit(stream_->id, chunk.size());
      co_return std::optional<std::string>{std::move(chunk)};
    }
    if (stream_->body_ended) co_return std::optional<std::string>{};
    if (stream_->closed || connection_->is_closed())
      co_return std::unexpected(BodyChunkError{"stream closed before the body ended"});
    stream_->body_ready->expires_after(kBodyChunkLimit);
    beast::error_code ec;
    co_await stream_->body_ready->async_wait(asio::redirect_error(use_awaitable, ec));
    if (!ec && stream_->chunks.empty() && !stream_->body_ended)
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

  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // Read until the HTTP/2 preface matches or a byte differs.
  bool is_http2 = false;
  for (;;) {
    auto data = beast::buffers_to_string(buffer.data());
    std::size_t n = std::min(data.size(), kHttp2Preface.size());
    if (data.compare(0, n, kHttp2Preface.substr(0, n)) != 0) break;
    if (n == kHttp2Preface.size()) {
      is_http2 = true;
      break;
    }
    beast::error_code ec;
    stream.expires_after(kRequestHeadLimit);
    std::size_t got = co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;  // closed without a request: nothing to serve
    buffer.commit(got);
  }
  stream.expires_never();
  if (is_http2) {
    auto connection = std::make_shared<Http2Connection>(std::move(stream), std::move(context), admitted);
    co_await connection->run(buffer);
  } else {
    co_await serve_http1(stream, buffer, context, admitted);
  }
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
  spdlog::info("[blender-server] listening on http://{}", address_text);
  auto shared_options = std::make_shared<ServerOptions>(std::move(options));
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
        asio::steady_timer pause(listener.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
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

void start_local_server(const asio::any_io_executor& executor, BoundListener listener, ServerContext context,
                        ServerOptions options) {
  std::string address_text = listener_address_text(listener.fd);
  int fd = listener.fd;
  asio::co_spawn(
      executor,
      [executor, fd, address_text = std::move(address_text), context = std::move(context),
       options = std::move(options)]() mutable -> asio::awaitable<void> {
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
        co_await run_local_server(std::move(acceptor), std::move(address_text), std::move(context), std::move(options));
      },
      asio::detached);
}

}  // namespace vellumo::core::server
