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

#include "src/core/server/connection_lanes.h"
#include "src/core/server/dispatcher.h"
#include "src/core/server/http_message.h"
#include "src/core/server/model_relay/relay_entry.h"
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

// How many clients the application's relay shares: each drives its transfers on a strand of its
// own, so that concurrent requests are not serialised on one.
inline constexpr std::size_t kSharedUpstreamClients = 4;
// Requests a shared client takes at a time before the next client is given new ones.
inline constexpr long kRequestsPerSharedClient = 4;

// A `make_client` that hands requests clients living on `executor`, kept for the process, so
// connections to the services are reused across requests instead of opened per request.
std::function<std::shared_ptr<utils::http_client::HttpClient>(asio::any_io_executor)> shared_upstream_client(
    asio::any_io_executor executor, std::size_t clients = kSharedUpstreamClients);

// A `make_client` for a server whose connections are served on `lanes`: a request of a
// connection on a lane gets that lane's client, which runs on the lane's strand itself (its
// exchange with the services never leaves the connection's strand), and the lane's connections
// to the services are reused by every request of the lane. A request from anywhere else gets a
// client of `shared_upstream_client(fallback)`.
std::function<std::shared_ptr<utils::http_client::HttpClient>(asio::any_io_executor)> lane_upstream_client(
    std::shared_ptr<const ConnectionLanes> lanes, asio::any_io_executor fallback);

// One relayed request, from the entry checks to the answer (a streamed one for responses).
asio::awaitable<Response> relay_model_request(Request& request, const RelaySettings& settings);

// The route table's handler for the relay's paths.
WholeRequestHandler model_relay_handler(RelaySettings settings);

// The handlers the application serves: the relay installed over `base`.
std::shared_ptr<const RouteHandlers> route_handlers_with_relay(const RouteHandlers& base, RelaySettings settings);

}  // namespace vellumo::core::server::model_relay
