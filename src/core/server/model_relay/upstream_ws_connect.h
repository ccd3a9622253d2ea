// The WebSocket towards the services API: the handshake, retried inside a time budget when the
// services answer with a gateway error or the connection is refused or reset, and the open
// connection on Boost.Beast whose read stays outstanding across the pump's loop turns.
#pragma once

#include "src/core/server/taken_connection.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock/clock.h"
#include "src/core/server/model_relay/upstream_ws_request.h"
#include "src/core/server/model_relay/ws_relay_stats.h"

namespace vellumo::core::server::model_relay {

namespace asio = boost::asio;

inline constexpr std::size_t kWsMessageLimit = 134217728;  // messages and frames
inline constexpr std::size_t kWsWriteBuffer = 131072;

struct ConnectParameters {
  std::array<std::chrono::nanoseconds, 4> retry_delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                       std::chrono::seconds(4), std::chrono::seconds(8)};
  std::chrono::nanoseconds budget = std::chrono::seconds(45);
  std::chrono::nanoseconds attempt_limit = std::chrono::seconds(15);
};

// The services' answer to the upgrade.
struct HandshakeResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Why a handshake failed: an HTTP answer other than 101, or an error without one.
struct HandshakeError {
  std::optional<HandshakeResponse> response;
  boost::system::error_code code;
  std::string text;
};

// "502", "503", "504", "connection_refused", "connection_reset"; none for every other failure
// (those are not retried).
std::optional<std::string_view> handshake_failure_label(const HandshakeError& error);

// An item the open connection delivers: a message, or the error that ended the read side.
using UpstreamWsItem = std::expected<WsMessage, boost::system::error_code>;

// The open WebSocket towards the services.
class UpstreamWebSocket {
 public:
  virtual ~UpstreamWebSocket() = default;
  // The next message (pings, pongs and the close included, in arrival order), or the error that
  // ended reading. Cancelling this wait never cancels the read underneath.
  virtual asio::awaitable<UpstreamWsItem> receive() = 0;
  // Sends a text, binary, ping or pong message, or a close.
  virtual asio::awaitable<boost::system::error_code> send(WsMessage message) = 0;
  // Ends the connection without a closing handshake.
  virtual void abort() = 0;
};

struct ConnectedUpstream {
  std::shared_ptr<UpstreamWebSocket> socket;
  HandshakeResponse response;
};

// One handshake attempt; the seam through which tests replace the network.
class UpstreamWsConnector {
 public:
  virtual ~UpstreamWsConnector() = default;
  virtual asio::awaitable<std::expected<ConnectedUpstream, HandshakeError>> open(UpstreamWsRequest request) = 0;
};

struct UpstreamConnectOutcome {
  enum class Kind { connected, failed, timed_out };
  Kind kind = Kind::failed;
  std::optional<ConnectedUpstream> connected;
  std::optional<HandshakeError> error;
};

asio::awaitable<UpstreamConnectOutcome> connect_upstream_websocket(UpstreamWsRequest request,
                                                                   std::optional<std::string> turn_id,
                                                                   ConnectParameters parameters,
                                                                   std::shared_ptr<UpstreamWsConnector> connector,
                                                                   const common::Clock& clock = common::system_clock());

// The connector on Boost.Beast: plain TCP for ws://, TLS for wss:// with the peer's certificate
// and host name verified against `tls` (the system's trust roots by default).
std::shared_ptr<UpstreamWsConnector> beast_upstream_connector(std::shared_ptr<asio::ssl::context> tls = nullptr);

// The relay's connect: the fixed parameters, and the Beast connector unless one is given.
asio::awaitable<UpstreamConnectOutcome> start_upstream_connect(UpstreamWsRequest request,
                                                               std::optional<std::string> turn_id,
                                                               std::shared_ptr<UpstreamWsConnector> connector = nullptr,
                                                               const common::Clock& clock = common::system_clock());

// The agent's leg of a relayed WebSocket: accepts the upgrade held in a taken-over local-server
// connection (writing the 101) with the relay's limits, in the server role (unmasked frames from
// the agent are refused). Messages and control frames arrive as on the services' leg.
asio::awaitable<std::expected<std::shared_ptr<UpstreamWebSocket>, boost::system::error_code>> accept_agent_websocket(
    TakenConnection taken);

}  // namespace vellumo::core::server::model_relay
