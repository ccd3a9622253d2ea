// The request dispatcher of the local server: the fixed route table, the answers the dispatcher
// gives itself (health, prompt readiness, Not Found) and the shared pipeline of the browser-facing
// routes (origin allow-list, preflight, method rule, body limit). A plain function of a request
// and the server context: no socket, thread or timer of its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/server/http_message.h"

namespace vellumo::platform::webview {
class Application;
}

namespace vellumo::core::server {

// The route families that run the shared pipeline; each has its own JSON failure shape.
enum class PipelineRoute {
  kMediaImage,
  kMediaVideo,  // "/v1/media/video" and "/v1/media/video/status"
  kBlenderManaged,
  kBlender,
  kPluginsManaged,
  kPlugins,
  kCheckpointsSnapshot,
  kCheckpointsVariation,
  kCheckpointsHistory,
  kCheckpointsBisect,
  kCheckpointsRestore,
};

// Body limits of the route table, in bytes.
inline constexpr std::size_t kMediaBodyLimit = 16384;
inline constexpr std::size_t kBlenderManagedBodyLimit = 8392704;  // 8 MiB and 4 KiB
inline constexpr std::size_t kBlenderBodyLimit = 4194304;
inline constexpr std::size_t kPluginsManagedBodyLimit = 8392704;
inline constexpr std::size_t kPluginsBodyLimit = 4194304;
inline constexpr std::size_t kCheckpointsBodyLimit = 262144;

std::size_t body_limit_of(PipelineRoute route);

// What a pipeline route's handler receives once the shared steps have passed.
struct PipelineInput {
  std::optional<std::string> allowed_origin;  // repeated in access-control-allow-origin
  std::string body;
};

// A pipeline route's own work; it runs after origin, preflight, method and body checks.
using PipelineHandler = std::function<asio::awaitable<Response>(const Request&, PipelineInput)>;
// A route that takes the whole request (its own checks, its own body reading).
using WholeRequestHandler = std::function<asio::awaitable<Response>(Request&)>;
// A route family's record of a refused foreign origin (log line, once-per-origin report).
using OriginDenialRecorder = std::function<void(std::string_view origin)>;

// The handlers behind the route table. A handler left empty answers 501 "not_implemented" in its
// family's shape; the components that own each route install theirs.
struct RouteHandlers {
  PipelineHandler media_image, media_video, media_video_status;
  PipelineHandler blender_managed, blender;
  PipelineHandler plugins_managed, plugins;
  PipelineHandler checkpoints_snapshot, checkpoints_variation, checkpoints_history, checkpoints_bisect,
      checkpoints_restore;
  WholeRequestHandler mcp, prompt, vudod_otel_traces, model_relay;
  OriginDenialRecorder media_origin_denied, blender_origin_denied, plugins_origin_denied;
};

class RelayAuth;
class VariationRecipeLog;

// The shared handles every request receives; cheap to copy (a clone per request).
struct ServerContext {
  // Absent until the application is set up: the prompt route answers 503 meanwhile.
  platform::webview::Application* application = nullptr;
  // The relay-key authority the accounts opened with the secret store; null when the store did
  // not open.
  std::shared_ptr<RelayAuth> relay_auth;
  std::shared_ptr<const RouteHandlers> handlers = std::make_shared<RouteHandlers>();
  // Written only by the Blender routes: set before a command is executed directly or a managed
  // submission is first delivered; the newest 256 "execute_code" commands.
  std::shared_ptr<std::atomic<bool>> bridge_activity_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<VariationRecipeLog> variation_recipe_log;
};

// Which row of the route table takes a request (first match wins, in the table's order).
enum class RouteKind {
  kMediaImage,
  kMediaVideo,
  kMediaVideoStatus,
  kHealth,
  kMcp,
  kPrompt,
  kBlenderManaged,
  kBlender,
  kPluginsManaged,
  kPlugins,
  kCheckpointsSnapshot,
  kCheckpointsVariation,
  kCheckpointsHistory,
  kCheckpointsBisect,
  kCheckpointsRestore,
  kVudodOtelTraces,
  kModelRelay,
  kNotFound,
};

struct RouteMatch {
  RouteKind kind = RouteKind::kNotFound;
};

// A POST to exactly "/v1/prompt" (the query aside): the request the prompt route answers.
bool is_prompt_request(const Request& request);

// Matches method and path (without the query) against the route table; the prompt route is not in
// it (the dispatcher asks `is_prompt_request` first).
RouteMatch match_route(std::string_view method, std::string_view path, const Headers& headers);

// The request dispatcher: one call per request; never fails (every failure is a response).
asio::awaitable<Response> handle_request(Request& request, ServerContext context);

// The origin allow-list: the front end's development origins and the two origins under which the
// embedded front end is served. Exact, case-sensitive comparison.
bool cors_allowed_origin(std::string_view origin);

// The preflight answer: empty body, `access-control-allow-methods` "POST, OPTIONS",
// `access-control-allow-headers` "content-type", and the origin when one is given.
Response preflight_response(unsigned status, const std::optional<std::string>& origin);

// The fixed health answer.
Response health_response();

// Warns once per distinct "METHOD path" text (cut to 120 bytes) about a request no route took.
// The set of remembered texts is bounded (oldest forgotten first).
void report_unmatched_route(std::string_view method, std::string_view path);

inline constexpr std::size_t kUnmatchedRouteTextLimit = 120;
inline constexpr std::size_t kUnmatchedRouteMemory = 256;

// A WebSocket upgrade: `upgrade` is "websocket" and one `connection` token is "upgrade"
// (both ignoring case).
bool is_websocket_upgrade(const Headers& headers);

namespace detail {
// Forgets every remembered unmatched route (tests only).
void reset_unmatched_routes();
}  // namespace detail

}  // namespace vellumo::core::server
