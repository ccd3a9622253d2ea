// Cleartext HTTP/2 on the local server (prior knowledge), on libnghttp2: every stream on its own
// task, request bodies under flow control, the connection closed when idle.
#include <nghttp2/nghttp2.h>

#include <boost/asio/write.hpp>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "src/core/server/connection.h"
#include "src/core/server/http_server.h"

namespace vellumo::core::server::detail {
namespace {

bool is_http2_connection_field(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
         name == "proxy-connection" || name == "content-length";
}

class Http2Connection;

struct Http2Stream {
  Http2Stream(const asio::any_io_executor& executor, const common::Clock& clock)
      : body_ready(executor, clock), answer_room(executor) {}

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
  // Cancelled when the stream closes (reset by the client, or the connection ended) while its
  // route runs; `cut` then cuts the route short.
  common::async::CancelScope gone;
  asio::cancellation_signal cut;
  bool routing = false;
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
  // A streamed answer: `answer_body` holds the chunk being sent; the pump takes the next one from
  // the producer once it is out (woken through `answer_room`), and `answer_done` marks the end.
  std::shared_ptr<StreamedBody> streamed;
  bool answer_done = false;
  asio::steady_timer answer_room;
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
  Http2Connection(Socket socket, ServerContext context, bool admitted, const common::Clock& clock,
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
      cut_route(*stream);
      end_streamed(*stream);
    }
  }

  // The stream is gone while its route runs: the route is cut short.
  static void cut_route(Http2Stream& stream) {
    if (!stream.routing) return;
    stream.routing = false;
    stream.gone.cancel();
    stream.cut.emit(asio::cancellation_type::terminal);
  }

  // The client's side of a streamed answer is gone: the producer's waits end.
  static void end_streamed(Http2Stream& stream) {
    if (!stream.streamed) return;
    stream.streamed->mark_gone();
    stream.answer_room.cancel();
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
    } else if (stream->closed || closed_) {
      // Gone before its route started: nothing runs for it.
    } else {
      Request request;
      request.method = std::move(stream->method);
      request.target = std::move(stream->path);
      request.headers = std::move(stream->headers);
      request.body = std::make_shared<Http2Body>(self, stream);
      request.gone = stream->gone;
      stream->routing = true;
      std::optional<Response> answered = co_await dispatch_cancellable(request, context_, stream->cut);
      stream->routing = false;
      if (answered) {
        response = std::move(*answered);
      } else {
        // The stream is gone: nothing is sent for it.
        stream->closed = true;
      }
    }
    stream->handler_done = true;
    if (response.take_over) {
      // Only an HTTP/1.1 connection can be taken over.
      response = Response{};
      response.status = 400;
    }
    if (response.stream && (closed_ || stream->closed || head_request || is_bodiless_status(response.status))) {
      response.stream->mark_gone();
      response.stream.reset();
    }
    // A streamed answer keeps the connection busy (not idle) until its body has ended.
    const bool streaming = response.stream != nullptr;
    if (!streaming && --active_streams_ == 0) idle_->arm(kKeepAliveIdleLimit);
    if (closed_) co_return;
    release_body(*stream);
    if (stream->closed) co_return;
    submit(stream, std::move(response), head_request);
    wake();
    if (streaming) {
      auto pump_streamed_awaitable = pump_streamed(stream);
      co_await std::move(pump_streamed_awaitable);
      if (--active_streams_ == 0 && !closed_) idle_->arm(kKeepAliveIdleLimit);
    }
  }

  // Feeds a streamed answer to its stream one chunk at a time: the next chunk is taken from the
  // producer only when the one before has gone into DATA frames, which the stream's and the
  // connection's flow-control windows pace. An aborted body resets the stream.
  asio::awaitable<void> pump_streamed(std::shared_ptr<Http2Stream> stream) {
    auto self = shared_from_this();
    for (;;) {
      StreamedBody::Item item = co_await stream->streamed->next();
      if (closed_ || stream->closed) {
        stream->streamed->mark_gone();
        co_return;
      }
      switch (item.event) {
        case StreamedBody::Event::gone: co_return;
        case StreamedBody::Event::aborted:
          stream->streamed->mark_gone();
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
          wake();
          co_return;
        case StreamedBody::Event::end:
          stream->answer_done = true;
          nghttp2_session_resume_data(session_, stream->id);
          wake();
          co_return;
        case StreamedBody::Event::chunk:
          stream->answer_body = std::move(item.chunk);
          stream->answer_offset = 0;
          nghttp2_session_resume_data(session_, stream->id);
          wake();
          while (stream->answer_offset < stream->answer_body.size() && !stream->closed && !closed_) {
            stream->answer_room.expires_at(asio::steady_timer::time_point::max());
            beast::error_code ec;
            co_await stream->answer_room.async_wait(asio::redirect_error(use_awaitable, ec));
          }
          break;
      }
    }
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
    if (!bodiless && !response.stream) add("content-length", std::to_string(response.body.size()));
    // An answer sent before the request body ended resets the stream once its last frame is out.
    stream->reset_after_answer = !stream->body_ended;
    if (response.stream) {
      stream->streamed = std::move(response.stream);
      stream->answer_body.clear();
      stream->answer_offset = 0;
      nghttp2_data_provider provider{};
      provider.source.ptr = stream.get();
      provider.read_callback = &read_streamed_answer;
      nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), &provider);
      return;
    }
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

  // Sends what is left of the chunk in hand; with none, the stream waits (deferred) for the
  // pump, which is told there is room for the next chunk.
  static ssize_t read_streamed_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                      std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Http2Stream*>(source->ptr);
    std::size_t remaining = stream->answer_body.size() - stream->answer_offset;
    if (remaining == 0) {
      if (stream->answer_done) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      stream->answer_room.cancel();
      return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = std::min(length, remaining);
    std::memcpy(buf, stream->answer_body.data() + stream->answer_offset, n);
    stream->answer_offset += n;
    if (stream->answer_offset == stream->answer_body.size()) {
      stream->answer_body.clear();
      stream->answer_offset = 0;
      stream->answer_room.cancel();
    }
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
          while (!stream->closed && !stream->body_ended && !self->closed_ && self->clock_.monotonic_now() < deadline) {
            auto wait_until_awaitable = stream->body_ready.wait_until(deadline);
            co_await std::move(wait_until_awaitable);
          }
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
    cut_route(*it->second);
    end_streamed(*it->second);
    self->streams_.erase(it);
    return 0;
  }

  Socket socket_;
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
    auto wait_until_awaitable = stream_->body_ready.wait_until(deadline);
    co_await std::move(wait_until_awaitable);
    if (stream_->chunks.empty() && !stream_->body_ended && !stream_->closed && !connection_->is_closed() &&
        connection_->clock().monotonic_now() >= deadline)
      co_return std::unexpected(BodyChunkError{"timed out waiting for the request body"});
  }
}

}  // namespace

asio::awaitable<void> serve_http2(Socket socket, beast::flat_buffer& initial, ServerContext context,
                                  bool admitted, const common::Clock& clock,
                                  std::shared_ptr<ConnectionDeadline> deadline) {
  auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(context), admitted, clock,
                                                      std::move(deadline));
  auto run_awaitable = connection->run(initial);
  co_await std::move(run_awaitable);
}

}  // namespace vellumo::core::server::detail
