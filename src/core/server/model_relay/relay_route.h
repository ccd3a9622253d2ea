// The model relay's entry: the local server hands it every request for "/v1/models",
// "/v1/responses" (HTTP and the WebSocket upgrade) and "/v1/responses/compact". It checks the
// agent's credential and turn, picks the upstream credential (the agent's own bearer passed
// through, or the session's scoped token for a relay key), forwards the request to the services
// API and hands the answer back; a responses answer is streamed to the agent as it arrives.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/core/server/dispatcher.h"
#include "src/core/server/http_message.h"
#include "src/core/server/model_relay/retained_sessions.h"
#include "src/core/server/model_relay/upstream_ws_connect.h"
#include "src/core/server/relay_auth.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::server::model_relay {

// The largest responses body the relay reads (128 MiB).
inline constexpr std::size_t kResponsesBodyCeiling = 134217728;
// The most of an interrupting upstream answer held before relaying.
inline constexpr std::size_t kEagerBufferBytes = 65536;
// The longest wait for the services' answer head (connecting and sending included); past it the
// request fails as unreachable. A services answer that is not streamed (a compaction) comes whole
// after its work, so the limit leaves it room.
inline constexpr std::chrono::seconds kUpstreamHeadLimit{300};
// A completed request smaller than this may clear its thread's payload wall.
inline constexpr std::size_t kPayloadWallThreshold = 13631488;

// What every relayed request shares: where the services API is, the relay-key authority (null
// when the secret store did not open), and how a request gets its HTTP client.
struct RelaySettings {
  std::string base_url;
  std::shared_ptr<RelayAuth> authority;
  // A fresh client per request unless one is installed (the application shares one: see
  // `shared_upstream_client`; tests may install their own).
  std::function<std::shared_ptr<utils::http_client::HttpClient>(asio::any_io_executor)> make_client;
  // The services' WebSocket leg (Beast unless a test installs its own) and the clock of the
  // relay's limits (the answer head's, the WebSocket side's limits and liveness; the system clock
  // when none).
  std::shared_ptr<UpstreamWsConnector> ws_connector;
  const common::Clock* clock = nullptr;
};

// A `make_client` that hands every request one client living on `executor`, so connections to
// the services are reused across requests instead of opened per request.
std::function<std::shared_ptr<utils::http_client::HttpClient>(asio::any_io_executor)> shared_upstream_client(
    asio::any_io_executor executor);

// What the entry checks established for one request.
struct RelayEntry {
  std::string path;
  bool websocket = false;
  AgentCredential credential;
  std::optional<RetainedStamp> retained;
  std::optional<std::string> turn_id;
};

// One relayed request, from the entry checks to the answer (a streamed one for responses).
asio::awaitable<Response> relay_model_request(Request& request, const RelaySettings& settings);

// The route table's handler for the relay's paths.
WholeRequestHandler model_relay_handler(RelaySettings settings);

// The handlers the application serves: the relay installed over `base`.
std::shared_ptr<const RouteHandlers> route_handlers_with_relay(const RouteHandlers& base, RelaySettings settings);

}  // namespace vellumo::core::server::model_relay
