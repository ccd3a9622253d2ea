#include "src/core/server/model_relay/upstream_ws_connect.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <variant>

#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include "common/async/channel.h"
#include "common/async/notify.h"
#include "common/async/close_on_exec_socket.h"
#include "common/async/race.h"
#include "common/async/timer.h"
#include "src/core/server/model_relay/relay_log_fields.h"

namespace vellumo::core::server::model_relay {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::int64_t whole_ms(std::chrono::nanoseconds elapsed) {
  return elapsed.count() <= 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

using StoredFailure = std::pair<HandshakeError, std::string_view>;

}  // namespace

std::optional<std::string_view> handshake_failure_label(const HandshakeError& error) {
  if (error.response) {
    switch (error.response->status) {
      case 502:
        return "502";
      case 503:
        return "503";
      case 504:
        return "504";
      default:
        return std::nullopt;
    }
  }
  if (error.code == asio::error::connection_refused) return "connection_refused";
  if (error.code == asio::error::connection_reset) return "connection_reset";
  return std::nullopt;
}

asio::awaitable<UpstreamConnectOutcome> connect_upstream_websocket(UpstreamWsRequest request,
                                                                   std::optional<std::string> turn_id,
                                                                   ConnectParameters parameters,
                                                                   std::shared_ptr<UpstreamWsConnector> connector,
                                                                   const common::Clock& clock) {
  const common::MonotonicTime start = clock.monotonic_now();
  const common::MonotonicTime deadline = start + parameters.budget;
  std::uint64_t attempts = 0;
  std::optional<StoredFailure> stored;
  const std::string turn_text = text_or_dash(turn_id);

  auto exhausted = [&]() {
    spdlog::warn(
        "[agent-messages-ws] api_handshake_exhausted after_ms={} attempts={} last_status={} diagnostic_schema={} "
        "turn_id={}",
        whole_ms(clock.monotonic_now() - start), attempts, stored->second, kTransportDiagnosticSchema, turn_text);
    UpstreamConnectOutcome outcome;
    outcome.kind = UpstreamConnectOutcome::Kind::failed;
    outcome.error = std::move(stored->first);
    return outcome;
  };

  for (;;) {
    if (clock.monotonic_now() >= deadline && stored) co_return exhausted();
    attempts += 1;
    const common::MonotonicTime attempt_deadline = std::min(clock.monotonic_now() + parameters.attempt_limit, deadline);
    auto open_awaitable = connector->open(request);
    auto raced = co_await common::async::race(std::move(open_awaitable),
                                              common::async::sleep_until(clock, attempt_deadline));
    // The attempt ran out of time: the timer won, and the cut attempt either produced nothing or
    // only the failure its cancellation caused (a connection made at that moment is kept).
    const bool out_of_time = raced.winner == 1 && (!raced.first || !*raced.first);
    if (out_of_time) {
      if (stored && clock.monotonic_now() >= deadline) co_return exhausted();
      UpstreamConnectOutcome outcome;
      outcome.kind = UpstreamConnectOutcome::Kind::timed_out;
      co_return outcome;
    }
    auto attempt = std::move(*raced.first);
    if (attempt) {
      if (attempts > 1 && spdlog::should_log(spdlog::level::info)) {
        spdlog::info(
            "[agent-messages-ws] api_handshake_recovered after_ms={} attempts={} diagnostic_schema={} turn_id={}",
            whole_ms(clock.monotonic_now() - start), attempts, kTransportDiagnosticSchema, turn_text);
      }
      UpstreamConnectOutcome outcome;
      outcome.kind = UpstreamConnectOutcome::Kind::connected;
      outcome.connected = std::move(*attempt);
      co_return outcome;
    }
    auto label = handshake_failure_label(attempt.error());
    if (!label) {
      UpstreamConnectOutcome outcome;
      outcome.kind = UpstreamConnectOutcome::Kind::failed;
      outcome.error = std::move(attempt.error());
      co_return outcome;
    }
    stored = StoredFailure{std::move(attempt.error()), *label};

    const common::MonotonicTime now = clock.monotonic_now();
    const std::chrono::nanoseconds remaining = now < deadline ? deadline - now : std::chrono::nanoseconds(0);
    const std::chrono::nanoseconds delay = parameters.retry_delays[std::min<std::uint64_t>(attempts - 1, 3)];
    const std::chrono::nanoseconds wait = std::min(delay, remaining);
    if (wait < remaining && spdlog::should_log(spdlog::level::info)) {
      spdlog::info(
          "[agent-messages-ws] api_handshake_retry attempt={} status={} wait_ms={} diagnostic_schema={} turn_id={}",
          attempts + 1, *label, whole_ms(wait), kTransportDiagnosticSchema, turn_text);
    }
    co_await common::async::sleep_for(clock, wait);
  }
}

// --- The Beast connection ------------------------------------------------------------------

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Room for the control frames that arrive while a message is being read; data messages are
// held back by the reader itself (one at a time), not by this queue.
constexpr std::size_t kReceiveQueue = 16;

// One open connection. A reader task reads one message at a time and hands it over a channel;
// it reads the next only once the consumer asks for it again (`receive`), so a direction holds
// at most one message the other side has not written yet and a slow consumer slows the peer
// down through TCP rather than filling our memory. Control frames arrive through the control
// callback and join the same channel in arrival order. A send whose awaiting is cancelled ends
// the connection: a message cut in the middle leaves the stream unusable, and closing the
// socket is what makes a write blocked on a peer that stopped reading return.
template <typename Stream>
class BeastUpstreamWebSocket final : public UpstreamWebSocket,
                                     public std::enable_shared_from_this<BeastUpstreamWebSocket<Stream>> {
 public:
  BeastUpstreamWebSocket(std::unique_ptr<Stream> stream, asio::strand<asio::any_io_executor> strand)
      : stream_(std::move(stream)), strand_(std::move(strand)), items_(kReceiveQueue) {}

  void start() {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self] {
      self->stream_->control_callback([weak = std::weak_ptr(self)](websocket::frame_type kind, beast::string_view payload) {
        auto me = weak.lock();
        if (!me) return;
        WsMessage message;
        if (kind == websocket::frame_type::ping) message.kind = WsMessage::Kind::ping;
        else if (kind == websocket::frame_type::pong) message.kind = WsMessage::Kind::pong;
        else return;  // the close is delivered when the read ends
        message.payload = std::string(payload);
        (void)me->items_.try_send(UpstreamWsItem(std::move(message)));
      });
      asio::co_spawn(self->strand_, read_loop(std::weak_ptr(self), self->wanted_, self->items_), asio::detached);
    });
  }

  ~BeastUpstreamWebSocket() override {
    items_.close();
    wanted_.notify_one();  // a reader waiting for the next ask ends
  }

  asio::awaitable<UpstreamWsItem> receive() override {
    // Ask for the next message unless an earlier ask (whose wait was cancelled) still stands.
    if (!asked_.exchange(true)) wanted_.notify_one();
    auto item = co_await items_.receive();
    if (!item) co_return std::unexpected(make_error_code(asio::error::operation_aborted));
    co_return std::move(*item);
  }

  asio::awaitable<boost::system::error_code> send(WsMessage message) override {
    auto self = this->shared_from_this();
    auto sent = std::make_shared<const WsMessage>(std::move(message));
    boost::system::error_code result;
    auto token = asio::redirect_error(asio::use_awaitable, result);
    // Named, not a temporary of the await: g++ 12 destroys such temporaries twice.
    auto initiation = [self, sent](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr(self)](asio::cancellation_type) {
          if (auto me = weak.lock()) me->abort();
        });
      }
      self->start_write(sent, std::move(handler));
    };
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token);
    auto state = co_await asio::this_coro::cancellation_state;
    state.slot().clear();
    co_return result;
  }

  void abort() override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self] {
      beast::error_code ignored;
      beast::get_lowest_layer(*self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*self->stream_).close();
    });
    wanted_.notify_one();  // a reader waiting for the next ask sees the closed socket
  }

 private:
  // One send on the stream's strand; `handler` gets its error.
  template <typename Handler>
  void start_write(std::shared_ptr<const WsMessage> sent, Handler handler) {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self, sent, handler = std::move(handler)]() mutable {
      auto done = [sent, handler = std::move(handler)](beast::error_code error, std::size_t = 0) mutable {
        std::move(handler)(error);
      };
      Stream& stream = *self->stream_;
      const std::string_view payload = sent->payload;
      switch (sent->kind) {
        case WsMessage::Kind::text:
        case WsMessage::Kind::binary:
          stream.text(sent->kind == WsMessage::Kind::text);
          stream.async_write(asio::buffer(payload.data(), payload.size()), std::move(done));
          return;
        case WsMessage::Kind::ping:
          stream.async_ping(websocket::ping_data(payload.data(), std::min<std::size_t>(payload.size(), 125)),
                            std::move(done));
          return;
        case WsMessage::Kind::pong:
          stream.async_pong(websocket::ping_data(payload.data(), std::min<std::size_t>(payload.size(), 125)),
                            std::move(done));
          return;
        case WsMessage::Kind::close: {
          websocket::close_reason reason;
          if (sent->close) {
            reason.code = static_cast<websocket::close_code>(sent->close->code);
            reason.reason.assign(sent->close->reason.data(), std::min<std::size_t>(sent->close->reason.size(), 123));
          }
          stream.async_close(reason, std::move(done));
          return;
        }
      }
    });
  }

  // Holds the connection only while a read is outstanding: between messages it waits for the
  // consumer's ask with a weak reference, so a connection dropped without `abort` still ends.
  static asio::awaitable<void> read_loop(std::weak_ptr<BeastUpstreamWebSocket> weak, common::async::Notify wanted,
                                         common::async::Channel<UpstreamWsItem> items) {
    for (;;) {
      co_await wanted.wait();
      auto self = weak.lock();
      if (!self || items.is_closed()) {
        items.close();
        co_return;
      }
      // The message is read straight into the string handed on: no second copy of it is made.
      std::string payload;
      auto buffer = asio::dynamic_buffer(payload, kWsMessageLimit);
      beast::error_code error;
      co_await self->stream_->async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
      std::optional<UpstreamWsItem> closing;
      UpstreamWsItem item = std::unexpected(error);
      if (error == websocket::error::closed) {
        WsMessage close;
        close.kind = WsMessage::Kind::close;
        const websocket::close_reason& reason = self->stream_->reason();
        if (reason.code != websocket::close_code::none) {
          close.close = CloseFrame{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str())};
        }
        closing.emplace(std::move(close));
      }
      if (!error) {
        WsMessage message;
        message.kind = self->stream_->got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary;
        message.payload = std::move(payload);
        item = UpstreamWsItem(std::move(message));
        // The ask is used up before the message is handed on, so that the consumer's next
        // `receive` (possibly before this task resumes) asks again.
        self->asked_.store(false);
      }
      self.reset();
      bool delivered = true;
      if (closing) {
        auto sending = items.send(std::move(*closing));
        auto sent = co_await std::move(sending);
        delivered = sent.has_value();
      }
      if (delivered) {
        auto sending = items.send(std::move(item));
        auto sent = co_await std::move(sending);
        delivered = sent.has_value();
      }
      if (error || !delivered) {
        items.close();
        co_return;
      }
    }
  }

  std::unique_ptr<Stream> stream_;
  asio::strand<asio::any_io_executor> strand_;
  common::async::Channel<UpstreamWsItem> items_;
  common::async::Notify wanted_;
  std::atomic<bool> asked_{false};
};

template <typename Stream>
void apply_limits(Stream& stream, const UpstreamWsRequest& request) {
  stream.read_message_max(kWsMessageLimit);
  stream.write_buffer_bytes(kWsWriteBuffer);
  stream.auto_fragment(false);
  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.handshake_timeout = websocket::stream_base::none();  // bounded by the attempt's time-out
  timeouts.idle_timeout = websocket::stream_base::none();       // liveness is the pump's
  stream.set_option(timeouts);
  stream.set_option(websocket::stream_base::decorator([headers = request.headers](websocket::request_type& head) {
    for (const auto& [name, value] : headers) head.set(name, value);
  }));
}

HandshakeResponse response_of(const websocket::response_type& answer) {
  HandshakeResponse response;
  response.status = answer.result_int();
  for (const auto& field : answer) response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  response.body = answer.body();
  return response;
}

// A failed handshake carries the services' answer only when one was read: Beast presets the
// response it fills (to 500), so a connection reset or closed before any answer must not read
// as one. Only a declined upgrade has read a whole answer other than 101.
HandshakeError error_of(const beast::error_code& code, const websocket::response_type& answer) {
  HandshakeError error;
  error.code = code;
  error.text = code.message();
  const bool answered = code == websocket::error::upgrade_declined;
  if (answered && answer.result_int() != 0 && answer.result_int() != 101) error.response = response_of(answer);
  return error;
}

class BeastUpstreamConnector final : public UpstreamWsConnector {
 public:
  explicit BeastUpstreamConnector(std::shared_ptr<asio::ssl::context> tls) : tls_(std::move(tls)) {}

  asio::awaitable<std::expected<ConnectedUpstream, HandshakeError>> open(UpstreamWsRequest request) override {
    auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    beast::error_code resolve_error;
    tcp::resolver resolver(strand);
    auto endpoints = co_await resolver.async_resolve(request.host, request.port,
                                                     asio::redirect_error(asio::use_awaitable, resolve_error));
    if (resolve_error) co_return std::unexpected(HandshakeError{std::nullopt, resolve_error, resolve_error.message()});

    const std::string host_header =
        request.host.find(':') != std::string::npos ? "[" + request.host + "]:" + request.port : request.host + ":" + request.port;
    websocket::response_type answer;
    if (!request.tls) {
      auto stream = std::make_unique<PlainStream>(strand);
      auto [connect_error, reached] = co_await common::async::connect_any_close_on_exec(
          beast::get_lowest_layer(*stream).socket(), endpoints);
      (void)reached;
      if (connect_error) co_return std::unexpected(HandshakeError{std::nullopt, connect_error, connect_error.message()});
      apply_limits(*stream, request);
      beast::error_code handshake_error;
      co_await stream->async_handshake(answer, host_header, request.target,
                                       asio::redirect_error(asio::use_awaitable, handshake_error));
      if (handshake_error) co_return std::unexpected(error_of(handshake_error, answer));
      auto socket = std::make_shared<BeastUpstreamWebSocket<PlainStream>>(std::move(stream), strand);
      socket->start();
      co_return ConnectedUpstream{socket, response_of(answer)};
    }

    auto context = tls_ ? tls_ : default_tls_context();
    auto stream = std::make_unique<TlsStream>(strand, *context);
    auto& tls_stream = stream->next_layer();
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), request.host.c_str())) {
      beast::error_code error(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      co_return std::unexpected(HandshakeError{std::nullopt, error, error.message()});
    }
    tls_stream.set_verify_mode(asio::ssl::verify_peer);
    tls_stream.set_verify_callback(asio::ssl::host_name_verification(request.host));
    auto [connect_error, reached] = co_await common::async::connect_any_close_on_exec(
        beast::get_lowest_layer(*stream).socket(), endpoints);
    (void)reached;
    if (connect_error) co_return std::unexpected(HandshakeError{std::nullopt, connect_error, connect_error.message()});
    beast::error_code tls_error;
    co_await tls_stream.async_handshake(asio::ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, tls_error));
    if (tls_error) co_return std::unexpected(HandshakeError{std::nullopt, tls_error, tls_error.message()});
    apply_limits(*stream, request);
    beast::error_code handshake_error;
    co_await stream->async_handshake(answer, host_header, request.target,
                                     asio::redirect_error(asio::use_awaitable, handshake_error));
    if (handshake_error) co_return std::unexpected(error_of(handshake_error, answer));
    auto socket = std::make_shared<BeastUpstreamWebSocket<TlsStream>>(std::move(stream), strand);
    socket->start();
    co_return ConnectedUpstream{socket, response_of(answer)};
  }

 private:
  static std::shared_ptr<asio::ssl::context> default_tls_context() {
    static const std::shared_ptr<asio::ssl::context> context = [] {
      auto made = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      made->set_default_verify_paths();
      made->set_verify_mode(asio::ssl::verify_peer);
      return made;
    }();
    return context;
  }

  std::shared_ptr<asio::ssl::context> tls_;
};

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<UpstreamWebSocket>, boost::system::error_code>> accept_agent_websocket(
    TakenConnection taken) {
  // The connection leaves the server's strand for a strand of its own, so that the agent's leg is
  // the same Beast stream type as the services' and every operation on it runs on one strand.
  auto strand = asio::make_strand(asio::any_io_executor(taken.socket.get_executor()));
  beast::error_code error;
  const auto protocol = taken.socket.local_endpoint(error).protocol();
  if (error) co_return std::unexpected(error);
  tcp::socket socket(strand, protocol, taken.socket.release(error));
  if (error) co_return std::unexpected(error);
  auto stream = std::make_unique<PlainStream>(std::move(socket));
  stream->read_message_max(kWsMessageLimit);
  stream->write_buffer_bytes(kWsWriteBuffer);
  stream->auto_fragment(false);
  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = websocket::stream_base::none();  // the session decides when the agent's leg is done
  stream->set_option(timeouts);
  co_await asio::dispatch(strand, asio::use_awaitable);
  co_await stream->async_accept(asio::buffer(taken.pending), asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return std::unexpected(error);
  auto agent = std::make_shared<BeastUpstreamWebSocket<PlainStream>>(std::move(stream), strand);
  agent->start();
  co_return agent;
}

std::shared_ptr<UpstreamWsConnector> beast_upstream_connector(std::shared_ptr<asio::ssl::context> tls) {
  return std::make_shared<BeastUpstreamConnector>(std::move(tls));
}

asio::awaitable<UpstreamConnectOutcome> start_upstream_connect(UpstreamWsRequest request,
                                                               std::optional<std::string> turn_id,
                                                               std::shared_ptr<UpstreamWsConnector> connector,
                                                               const common::Clock& clock) {
  if (!connector) connector = beast_upstream_connector();
  const ConnectParameters parameters;
  auto connecting =
      connect_upstream_websocket(std::move(request), std::move(turn_id), parameters, std::move(connector), clock);
  co_return co_await std::move(connecting);
}

}  // namespace vellumo::core::server::model_relay
