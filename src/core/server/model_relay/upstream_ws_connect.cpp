#include "src/core/server/model_relay/upstream_ws_connect.h"

#include <boost/asio/as_tuple.hpp>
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

#include <variant>

#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include "common/async/channel.h"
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
    auto raced = co_await common::async::race(connector->open(request),
                                              common::async::sleep_until(clock, attempt_deadline));
    if (!raced.first) {
      // The attempt ran out of time.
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

constexpr std::size_t kReceiveQueue = 64;

// One open connection. A reader task keeps one read outstanding for the life of the stream and
// hands every message over a channel; control frames arrive through the control callback and
// join the same channel in arrival order.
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
      asio::co_spawn(self->strand_, self->read_loop(), asio::detached);
    });
  }

  ~BeastUpstreamWebSocket() override { items_.close(); }

  asio::awaitable<UpstreamWsItem> receive() override {
    auto item = co_await items_.receive();
    if (!item) co_return std::unexpected(make_error_code(asio::error::operation_aborted));
    co_return std::move(*item);
  }

  asio::awaitable<boost::system::error_code> send(WsMessage message) override {
    co_return co_await asio::co_spawn(strand_, write(this->shared_from_this(), std::move(message)), asio::use_awaitable);
  }

  void abort() override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self] {
      beast::error_code ignored;
      beast::get_lowest_layer(*self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*self->stream_).close();
    });
  }

 private:
  static asio::awaitable<boost::system::error_code> write(std::shared_ptr<BeastUpstreamWebSocket> self,
                                                          WsMessage message) {
    auto [error, ignored] = co_await self->send_on_strand(std::move(message));
    co_return error;
  }

  asio::awaitable<std::tuple<beast::error_code, std::size_t>> send_on_strand(WsMessage message) {
    auto token = asio::as_tuple(asio::use_awaitable);
    switch (message.kind) {
      case WsMessage::Kind::text:
      case WsMessage::Kind::binary: {
        stream_->text(message.kind == WsMessage::Kind::text);
        co_return co_await stream_->async_write(asio::buffer(message.payload), token);
      }
      case WsMessage::Kind::ping: {
        auto [error] = co_await stream_->async_ping(websocket::ping_data(message.payload.substr(0, 125)), token);
        co_return std::tuple(error, std::size_t{0});
      }
      case WsMessage::Kind::pong: {
        auto [error] = co_await stream_->async_pong(websocket::ping_data(message.payload.substr(0, 125)), token);
        co_return std::tuple(error, std::size_t{0});
      }
      case WsMessage::Kind::close: {
        websocket::close_reason reason;
        if (message.close) reason = websocket::close_reason(static_cast<websocket::close_code>(message.close->code), message.close->reason.substr(0, 123));
        auto [error] = co_await stream_->async_close(reason, token);
        co_return std::tuple(error, std::size_t{0});
      }
    }
    co_return std::tuple(beast::error_code{}, std::size_t{0});
  }

  asio::awaitable<void> read_loop() {
    auto self = this->shared_from_this();
    for (;;) {
      beast::flat_buffer buffer;
      auto [error, size] = co_await stream_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (error == websocket::error::closed) {
        WsMessage close;
        close.kind = WsMessage::Kind::close;
        const websocket::close_reason& reason = stream_->reason();
        if (reason.code != websocket::close_code::none) {
          close.close = CloseFrame{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str())};
        }
        (void)co_await items_.send(UpstreamWsItem(std::move(close)));
        (void)co_await items_.send(UpstreamWsItem(std::unexpected(error)));
        items_.close();
        co_return;
      }
      if (error) {
        (void)co_await items_.send(UpstreamWsItem(std::unexpected(error)));
        items_.close();
        co_return;
      }
      WsMessage message;
      message.kind = stream_->got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary;
      message.payload = beast::buffers_to_string(buffer.data());
      if (!co_await items_.send(UpstreamWsItem(std::move(message)))) co_return;
    }
  }

  std::unique_ptr<Stream> stream_;
  asio::strand<asio::any_io_executor> strand_;
  common::async::Channel<UpstreamWsItem> items_;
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

HandshakeError error_of(const beast::error_code& code, const websocket::response_type& answer, bool answered) {
  HandshakeError error;
  error.code = code;
  error.text = code.message();
  if (answered && answer.result_int() != 0 && answer.result_int() != 101) error.response = response_of(answer);
  return error;
}

class BeastUpstreamConnector final : public UpstreamWsConnector {
 public:
  explicit BeastUpstreamConnector(std::shared_ptr<asio::ssl::context> tls) : tls_(std::move(tls)) {}

  asio::awaitable<std::expected<ConnectedUpstream, HandshakeError>> open(UpstreamWsRequest request) override {
    auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    auto token = asio::as_tuple(asio::use_awaitable);
    tcp::resolver resolver(strand);
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(request.host, request.port, token);
    if (resolve_error) co_return std::unexpected(HandshakeError{std::nullopt, resolve_error, resolve_error.message()});

    const std::string host_header =
        request.host.find(':') != std::string::npos ? "[" + request.host + "]:" + request.port : request.host + ":" + request.port;
    websocket::response_type answer;
    if (!request.tls) {
      auto stream = std::make_unique<PlainStream>(strand);
      auto [connect_error, endpoint] = co_await beast::get_lowest_layer(*stream).async_connect(endpoints, token);
      if (connect_error) co_return std::unexpected(HandshakeError{std::nullopt, connect_error, connect_error.message()});
      apply_limits(*stream, request);
      auto [handshake_error] = co_await stream->async_handshake(answer, host_header, request.target, token);
      if (handshake_error) co_return std::unexpected(error_of(handshake_error, answer, true));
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
    auto [connect_error, endpoint] = co_await beast::get_lowest_layer(*stream).async_connect(endpoints, token);
    if (connect_error) co_return std::unexpected(HandshakeError{std::nullopt, connect_error, connect_error.message()});
    auto [tls_error] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, token);
    if (tls_error) co_return std::unexpected(HandshakeError{std::nullopt, tls_error, tls_error.message()});
    apply_limits(*stream, request);
    auto [handshake_error] = co_await stream->async_handshake(answer, host_header, request.target, token);
    if (handshake_error) co_return std::unexpected(error_of(handshake_error, answer, true));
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

std::shared_ptr<UpstreamWsConnector> beast_upstream_connector(std::shared_ptr<asio::ssl::context> tls) {
  return std::make_shared<BeastUpstreamConnector>(std::move(tls));
}

asio::awaitable<UpstreamConnectOutcome> start_upstream_connect(UpstreamWsRequest request,
                                                               std::optional<std::string> turn_id) {
  static const std::shared_ptr<UpstreamWsConnector> connector = beast_upstream_connector();
  co_return co_await connect_upstream_websocket(std::move(request), std::move(turn_id), ConnectParameters{}, connector);
}

}  // namespace vellumo::core::server::model_relay
