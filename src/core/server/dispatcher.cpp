/*
 * Turns one request into one response by choosing a route, running the checks that route needs and
 * awaiting the installed handler. handle_request picks a route kind, then two lookups map the kind
 * either to a row of the shared pipeline or to a handler that takes the whole request. The
 * pipeline settles origin, preflight, method and body size in that order, and words a refusal in
 * the JSON shape its route family uses. What lasts between requests here is the mutex-guarded
 * memory of unmatched routes, which keeps a repeated stray request from filling the log.
 */
#include "src/core/server/dispatcher.h"

#include "common/text/ascii.h"

#include <spdlog/spdlog.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "platform/webview/webview.h"

namespace vellumo::core::server {
namespace {

using Json = nlohmann::ordered_json;

// The http origin that matches the embedded front end's custom-scheme origin.
constexpr std::string_view kAppHttpOrigin = "http://vellumo.localhost";

constexpr std::string_view kHealthBody = R"({"status":"ok","service":"vellumo-local"})";
// Serves as both the code and the message of a media 501, and as the message of the other
// families' 501.
constexpr std::string_view kNotImplemented = "not_implemented";

// With its default settings dump throws on text that is not valid UTF-8, so messages that reach
// the failure builders must be valid UTF-8.
std::string dump(const Json& value) { return value.dump(); }

// An absent origin leaves the header out altogether, and a browser then keeps the answer from the
// calling page.
void add_origin(Response& response, const std::optional<std::string>& origin) {
  if (origin) response.headers.add("access-control-allow-origin", *origin);
}

// --- The failure shapes of the pipeline route families.

Response blender_error(unsigned status, std::string_view text, const std::optional<std::string>& origin) {
  // ordered_json keeps insertion order, so the keys go out as status, message, error. The same
  // text fills both message and error.
  Json body = {{"status", "error"}, {"message", text}, {"error", text}};
  auto response = json_response(status, dump(body));
  add_origin(response, origin);
  return response;
}

Response media_error(unsigned status, std::string_view code, std::string_view message,
                     const std::optional<std::string>& origin) {
  Json body = {{"status", "error"}, {"code", code}, {"message", message}};
  auto response = json_response(status, dump(body));
  add_origin(response, origin);
  return response;
}

// The checkpoint routes write their answers in ascending key order, these included.
Response checkpoint_failure(PipelineRoute route, unsigned status, std::string_view message,
                            const std::optional<std::string>& origin) {
  // Plain nlohmann::json sorts its keys, unlike the ordered alias used elsewhere here. A failed
  // snapshot therefore goes out as error, reason, skipped, although skipped is set first below.
  nlohmann::json body;
  switch (route) {
    // Snapshot is the one shape that carries the message in "error", with "reason" fixed to
    // "failed"; the other shapes carry the message in "reason".
    case PipelineRoute::kCheckpointsSnapshot:
      body = {{"skipped", true}, {"reason", "failed"}, {"error", message}};
      break;
    case PipelineRoute::kCheckpointsHistory:
      body = {{"checkpoints", Json::array()}, {"reason", message}};
      break;
    case PipelineRoute::kCheckpointsVariation:
      body = {{"skipped", true}, {"reason", message}};
      break;
    case PipelineRoute::kCheckpointsBisect:
      body = {{"answer", "cancelled"}, {"reason", message}};
      break;
    // Means the restore route, because family_failure calls this only after is_checkpoint has
    // accepted the route. A new checkpoint route without its own case would answer in the restore
    // shape.
    default:
      body = {{"restored", false}, {"reason", message}};
      break;
  }
  auto response = json_response(status, body.dump());
  add_origin(response, origin);
  return response;
}

bool is_media(PipelineRoute route) {
  return route == PipelineRoute::kMediaImage || route == PipelineRoute::kMediaVideo;
}

// Decides which failure shape family_failure uses. A checkpoint route missing from this list would
// fall through to the Blender shape there.
bool is_checkpoint(PipelineRoute route) {
  switch (route) {
    case PipelineRoute::kCheckpointsSnapshot:
    case PipelineRoute::kCheckpointsVariation:
    case PipelineRoute::kCheckpointsHistory:
    case PipelineRoute::kCheckpointsBisect:
    case PipelineRoute::kCheckpointsRestore:
      return true;
    default:
      return false;
  }
}

// The failure answer of a pipeline step (405, 413, 400) or of a placeholder (501), in the
// route family's shape.
Response family_failure(PipelineRoute route, unsigned status, std::string_view message,
                        const std::optional<std::string>& origin) {
  // The media shape drops the caller's message. An image body over the limit, for example, keeps
  // the status the body reader gave but says "Invalid image generation request." with the code
  // "invalid_request". Only 501 is told apart by its code.
  if (is_media(route)) {
    if (status == 501) return media_error(status, kNotImplemented, kNotImplemented, origin);
    // Both video routes answer a refused request with the submit route's text.
    std::string_view text =
        route == PipelineRoute::kMediaImage ? "Invalid image generation request." : "Invalid video generation request.";
    return media_error(status, "invalid_request", text, origin);
  }
  if (is_checkpoint(route)) return checkpoint_failure(route, status, message, origin);
  // Blender and plug-in routes share this shape, being what is left once media and checkpoints are
  // taken out.
  return blender_error(status, message, origin);
}

// The texts are fixed strings: "<id>" is sent literally and not replaced by the plug-in's id.
std::string_view method_refusal_text(PipelineRoute route) {
  switch (route) {
    case PipelineRoute::kBlenderManaged: return "Use POST";
    case PipelineRoute::kBlender: return "Use POST /v1/blender";
    case PipelineRoute::kPluginsManaged: return "Use POST /v1/plugins/<id>/managed";
    case PipelineRoute::kPlugins: return "Use POST /v1/plugins/<id>";
    case PipelineRoute::kCheckpointsSnapshot: return "Use POST /v1/checkpoints/snapshot";
    case PipelineRoute::kCheckpointsVariation: return "Use POST /v1/checkpoints/variation";
    case PipelineRoute::kCheckpointsHistory: return "Use POST /v1/checkpoints/history";
    case PipelineRoute::kCheckpointsBisect: return "Use POST /v1/checkpoints/bisect";
    case PipelineRoute::kCheckpointsRestore: return "Use POST /v1/checkpoints/restore";
    default: return "Use POST";
  }
}

// Returns a pointer into the handler table, so the std::function is not copied. The result can be
// null, and the function it points to can be empty; the caller has to test both.
const OriginDenialRecorder* denial_recorder_of(PipelineRoute route, const RouteHandlers& handlers) {
  if (is_media(route)) return &handlers.media_origin_denied;
  if (route == PipelineRoute::kBlender || route == PipelineRoute::kBlenderManaged) return &handlers.blender_origin_denied;
  if (route == PipelineRoute::kPlugins || route == PipelineRoute::kPluginsManaged) return &handlers.plugins_origin_denied;
  return nullptr;  // the checkpoint routes log nothing
}

// The shared pipeline of the browser-facing routes, then the route's handler.
asio::awaitable<Response> run_pipeline(Request& request, PipelineRoute route, const PipelineHandler& handler,
                                       const RouteHandlers& handlers) {
  // 1. Origin: a value that is not visible ASCII counts as absent.
  std::optional<std::string> origin;
  // Requests without an origin go on through the pipeline, as from a client that is not a browser;
  // only OPTIONS needs one. The value is copied because it is used again after the body has been
  // awaited.
  if (auto value = request.headers.find("origin"); value && is_visible_ascii(*value)) origin = std::string(*value);
  // 2. A foreign origin: recorded by the family, 403 with the preflight headers, body not read.
  if (origin && !cors_allowed_origin(*origin)) {
    // The first test covers routes without a recorder, the second a recorder that was never
    // installed. The refusal below does not depend on either.
    if (const auto* recorder = denial_recorder_of(route, handlers); recorder && *recorder) (*recorder)(*origin);
    // Passing no origin leaves access-control-allow-origin out, so the foreign page is not told it
    // may read the answer. This comes before the preflight step, so a foreign OPTIONS request is
    // refused and recorded too.
    co_return preflight_response(403, std::nullopt);
  }
  // 3. Preflight.
  if (request.method == "OPTIONS") co_return preflight_response(origin ? 204 : 403, origin);
  // 4. Method (the media routes only ever see POST here).
  if (is_not_post(request.method)) co_return family_failure(route, 405, method_refusal_text(route), origin);
  // 5. Body.
  const std::size_t limit = body_limit_of(route);
  // The read is awaited before the handler is looked at, so a route without a handler still
  // reports a body error first and answers 501 only for an acceptable body.
  auto body = co_await read_body_limited(*request.body, limit);
  if (!body) co_return family_failure(route, body.error().status, body.error().text, origin);
  // 6. The route's own work.
  if (!handler) co_return family_failure(route, 501, kNotImplemented, origin);
  // The body is moved rather than copied, since it may be several megabytes on the Blender and
  // plug-in routes. body must not be read after this line.
  PipelineInput input{origin, std::move(*body)};
  auto handling = handler(request, std::move(input));
  Response response = co_await std::move(handling);
  co_return response;
}

// Handlers that take the whole request share this one shape; it carries no origin header because
// no origin check has run for them here.
Response not_implemented_whole() { return json_response(501, R"({"error":"not_implemented"})"); }

// Hands the whole request to its route, or answers the placeholder while none is installed.
asio::awaitable<Response> hand_over(const WholeRequestHandler& handler, Request& request) {
  // The handler is awaited inside this coroutine, so both references must stay valid until it
  // ends; handle_request keeps its context for that long.
  if (!handler) co_return not_implemented_whole();
  co_return co_await handler(request);
}

Response not_found() {
  Response response;
  response.status = 404;
  response.body = "Not Found";
  return response;
}

// seen answers whether a text is known, order tells which one is oldest. Both hold the same texts,
// so they must change together under the mutex.
struct UnmatchedRoutes {
  std::mutex mutex;
  std::unordered_set<std::string> seen;
  std::deque<std::string> order;
};

UnmatchedRoutes& unmatched_routes() {
  // One set for the whole process, shared by every connection. C++ initialises a function-local
  // static once, even when several threads arrive together.
  static UnmatchedRoutes routes;
  return routes;
}

}  // namespace

std::size_t body_limit_of(PipelineRoute route) {
  switch (route) {
    case PipelineRoute::kMediaImage:
    case PipelineRoute::kMediaVideo: return kMediaBodyLimit;
    case PipelineRoute::kBlenderManaged: return kBlenderManagedBodyLimit;
    case PipelineRoute::kBlender: return kBlenderBodyLimit;
    case PipelineRoute::kPluginsManaged: return kPluginsManagedBodyLimit;
    case PipelineRoute::kPlugins: return kPluginsBodyLimit;
    // Covers the five checkpoint routes. A new route without its own case would also get this
    // limit, 262144 bytes.
    default: return kCheckpointsBodyLimit;
  }
}

bool cors_allowed_origin(std::string_view origin) {
  return origin == "http://127.0.0.1:1420" || origin == "http://localhost:1420" ||
         origin == "http://127.0.0.1:1421" || origin == "http://localhost:1421" ||
         origin == platform::webview::kAppOrigin || origin == kAppHttpOrigin;
}

// Also used for the 403 of a refused origin, where the origin argument is empty.
Response preflight_response(unsigned status, const std::optional<std::string>& origin) {
  Response response;
  response.status = status;
  response.headers.add("access-control-allow-methods", "POST, OPTIONS");
  response.headers.add("access-control-allow-headers", "content-type");
  add_origin(response, origin);
  return response;
}

Response health_response() {
  Response response;
  response.status = 200;
  response.headers.add("content-type", "application/json");
  // The wildcard lets any page read this answer. Health skips the pipeline, so the allow-list does
  // not apply to it.
  response.headers.add("access-control-allow-origin", "*");
  response.headers.add("access-control-allow-methods", "GET");
  response.body = std::string(kHealthBody);
  return response;
}

bool is_websocket_upgrade(const Headers& headers) {
  auto upgrade = headers.find("upgrade");
  if (!upgrade || !is_visible_ascii(*upgrade) || !common::text::iequals(*upgrade, "websocket")) return false;
  // Connection may appear several times and each value may be a comma-separated list, so all of
  // them are searched. In "keep-alive, Upgrade" the first token fails and the second matches once
  // its leading space is trimmed.
  for (auto connection : headers.all("connection")) {
    if (!is_visible_ascii(connection)) continue;
    std::string_view rest = connection;
    while (true) {
      auto comma = rest.find(',');
      // When no comma is left, comma is npos and substr takes the whole rest, so the last token is
      // compared before the loop ends.
      if (common::text::iequals(common::text::trim(rest.substr(0, comma), " \t"), "upgrade")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Repeats are recognised by the redacted and cut text. Two long paths that agree in their first
// 120 bytes therefore count as one, and so do two that differ only in a part that redaction
// replaces.
void report_unmatched_route(std::string_view method, std::string_view path) {
  // Redacted whole (a path may carry a query's token or another URL's user-info), then cut.
  std::string text = logging::redact_secrets(std::string(method) + " " + std::string(path.empty() ? "/" : path));
  if (text.size() > kUnmatchedRouteTextLimit) {
    // Steps back so that a UTF-8 character is not split. If a three-byte character fills bytes 119
    // to 121, byte 120 is a continuation byte, cut moves to 119 and the whole character is
    // dropped.
    std::size_t cut = kUnmatchedRouteTextLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  auto& routes = unmatched_routes();
  {
    std::lock_guard lock(routes.mutex);
    // insert reports whether the text was new, so looking it up and remembering it are one step
    // under the lock. Of two threads with the same new text, only one goes on to warn.
    if (!routes.seen.insert(text).second) return;
    routes.order.push_back(text);
    // Bounded, like the other once-per-text sets: the oldest text is forgotten first.
    while (routes.order.size() > kUnmatchedRouteMemory) {
      // The set entry goes first because front() is still needed as the key. With 256 texts held,
      // a 257th pushes out the oldest, which would be warned about again on its next request.
      routes.seen.erase(routes.order.front());
      routes.order.pop_front();
    }
  }
  // Runs after the lock is released, so slow logging does not hold up other threads that report
  // routes.
  spdlog::warn("[local-server] unmatched route: {}", text);
  logging::report_handled_warning("local_server", "unmatched_route", text);
}

namespace detail {
void reset_unmatched_routes() {
  auto& routes = unmatched_routes();
  std::lock_guard lock(routes.mutex);
  routes.seen.clear();
  routes.order.clear();
}
}  // namespace detail

bool is_prompt_request(const Request& request) { return request.method == "POST" && request.path() == "/v1/prompt"; }

RouteMatch match_route(std::string_view method, std::string_view path, const Headers& headers) {
  // OPTIONS is let through so that the pipeline can answer the preflight. Other methods on the
  // media and plug-in paths match nothing and end as 404, while a GET on "/v1/blender" still
  // reaches the pipeline's method step.
  const bool post_or_options = method == "POST" || method == "OPTIONS";
  // 1, 2: media.
  if (post_or_options && path == "/v1/media/image") return {RouteKind::kMediaImage};
  if (post_or_options && path == "/v1/media/video") return {RouteKind::kMediaVideo};
  if (post_or_options && path == "/v1/media/video/status") return {RouteKind::kMediaVideoStatus};
  // 3: health.
  if (method == "GET" && path == "/health") return {RouteKind::kHealth};
  // 4: the MCP endpoint, any method.
  if (path == "/mcp") return {RouteKind::kMcp};
  // 5: the prompt route is told by `is_prompt_request` before the table is asked.
  // 6, 7: Blender, any method.
  if (path == "/v1/blender/managed") return {RouteKind::kBlenderManaged};
  if (path == "/v1/blender") return {RouteKind::kBlender};
  // 8, 9: plug-ins.
  constexpr std::string_view kPluginsPrefix = "/v1/plugins/";
  if (post_or_options && path.starts_with(kPluginsPrefix)) {
    std::string_view rest = path.substr(kPluginsPrefix.size());
    constexpr std::string_view kManaged = "/managed";
    // The managed form needs exactly one non-empty segment before the suffix. "abc/managed"
    // qualifies; "/managed" is too short, and "a/b/managed" has a slash in its id part, so both of
    // those go to the plain plug-in route.
    if (rest.size() > kManaged.size() && rest.ends_with(kManaged) &&
        rest.substr(0, rest.size() - kManaged.size()).find('/') == std::string_view::npos)
      return {RouteKind::kPluginsManaged};
    return {RouteKind::kPlugins};
  }
  // 10-14: checkpoints, any method.
  if (path == "/v1/checkpoints/snapshot") return {RouteKind::kCheckpointsSnapshot};
  if (path == "/v1/checkpoints/variation") return {RouteKind::kCheckpointsVariation};
  if (path == "/v1/checkpoints/history") return {RouteKind::kCheckpointsHistory};
  if (path == "/v1/checkpoints/bisect") return {RouteKind::kCheckpointsBisect};
  if (path == "/v1/checkpoints/restore") return {RouteKind::kCheckpointsRestore};
  // 15: trace export.
  if (method == "POST" && path == "/v1/vudod-otel-traces") return {RouteKind::kVudodOtelTraces};
  // 16: the model relay.
  // The compact form of the responses route; no other path below "/v1/responses" is served.
  if ((method == "POST" && (path == "/v1/responses" || path == "/v1/responses/compact")) ||
      (method == "GET" && path == "/v1/responses" && is_websocket_upgrade(headers)) ||
      (method == "GET" && path == "/v1/models"))
    return {RouteKind::kModelRelay};
  // 17: nothing matched.
  return {RouteKind::kNotFound};
}

namespace {

// handler points into the RouteHandlers the row was made from, which must outlive the row. It is
// not null, but the function it points to may be empty, and that means 501.
struct PipelineRow {
  PipelineRoute route;
  const PipelineHandler* handler;
};

std::optional<PipelineRow> pipeline_row(RouteKind kind, const RouteHandlers& h) {
  switch (kind) {
    case RouteKind::kMediaImage: return PipelineRow{PipelineRoute::kMediaImage, &h.media_image};
    case RouteKind::kMediaVideo: return PipelineRow{PipelineRoute::kMediaVideo, &h.media_video};
    // Shares the submit route's PipelineRoute, and with it the body limit, denial recorder and
    // failure text; only the handler differs.
    case RouteKind::kMediaVideoStatus: return PipelineRow{PipelineRoute::kMediaVideo, &h.media_video_status};
    case RouteKind::kBlenderManaged: return PipelineRow{PipelineRoute::kBlenderManaged, &h.blender_managed};
    case RouteKind::kBlender: return PipelineRow{PipelineRoute::kBlender, &h.blender};
    case RouteKind::kPluginsManaged: return PipelineRow{PipelineRoute::kPluginsManaged, &h.plugins_managed};
    case RouteKind::kPlugins: return PipelineRow{PipelineRoute::kPlugins, &h.plugins};
    case RouteKind::kCheckpointsSnapshot: return PipelineRow{PipelineRoute::kCheckpointsSnapshot, &h.checkpoints_snapshot};
    case RouteKind::kCheckpointsVariation: return PipelineRow{PipelineRoute::kCheckpointsVariation, &h.checkpoints_variation};
    case RouteKind::kCheckpointsHistory: return PipelineRow{PipelineRoute::kCheckpointsHistory, &h.checkpoints_history};
    case RouteKind::kCheckpointsBisect: return PipelineRow{PipelineRoute::kCheckpointsBisect, &h.checkpoints_bisect};
    case RouteKind::kCheckpointsRestore: return PipelineRow{PipelineRoute::kCheckpointsRestore, &h.checkpoints_restore};
    default: return std::nullopt;
  }
}

// Null means the kind is not served this way. A pointer to an empty function means the route
// exists but has no handler yet, which hand_over answers with 501.
const WholeRequestHandler* whole_request_handler(RouteKind kind, const RouteHandlers& h) {
  switch (kind) {
    case RouteKind::kMcp: return &h.mcp;
    case RouteKind::kPrompt: return &h.prompt;
    case RouteKind::kVudodOtelTraces: return &h.vudod_otel_traces;
    case RouteKind::kModelRelay: return &h.model_relay;
    default: return nullptr;
  }
}

}  // namespace

// The context is taken by value so that the coroutine holds a share of the handler table across
// each await; the references and row pointers below point into that table. The request is only
// referenced, so the caller must keep it alive until the response is ready.
asio::awaitable<Response> handle_request(Request& request, ServerContext context) {
  const RouteHandlers& handlers = *context.handlers;
  const std::string path = request.path();
  // The prompt test has to come first because the table has no prompt row. A GET on "/v1/prompt"
  // fails that test, matches nothing in the table and ends as 404.
  const RouteMatch match =
      is_prompt_request(request) ? RouteMatch{RouteKind::kPrompt} : match_route(request.method, path, request.headers);
  // Needs neither the application nor a handler, so it answers during start-up as well.
  if (match.kind == RouteKind::kHealth) co_return health_response();
  if (match.kind == RouteKind::kPrompt && context.application == nullptr)
    co_return json_response(503, R"({"error":"app_not_ready","message":"Vellumo is still starting."})");
  if (auto row = pipeline_row(match.kind, handlers)) {
    Response response = co_await run_pipeline(request, row->route, *row->handler, handlers);
    co_return response;
  }
  if (const WholeRequestHandler* handler = whole_request_handler(match.kind, handlers)) {
    Response response = co_await hand_over(*handler, request);
    co_return response;
  }
  // Only kNotFound gets this far, as each other kind is answered above. A new RouteKind added to
  // neither lookup would also end here, as a logged 404.
  report_unmatched_route(request.method, path);
  co_return not_found();
}

}  // namespace vellumo::core::server
