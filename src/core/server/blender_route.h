// The Blender routes of the local server: POST "/v1/blender" (one `BlenderCommand` in, one
// `BlenderResponse` out, through `execute_blender_command`) and POST "/v1/blender/managed" (the
// managed requests), behind the shared pipeline's origin, method and body checks.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/blender/bridge/shared_connection.h"
#include "src/core/server/dispatcher.h"

namespace vellumo::core::server {

inline constexpr std::size_t kVariationRecipeLogLimit = 256;
inline constexpr std::size_t kDeniedOriginMemory = 256;
inline constexpr std::size_t kDeniedOriginTextLimit = 120;

// The executed-code log: the newest 256 "execute_code" commands, under its own mutex.
class VariationRecipeLog {
 public:
  void append(blender::records::Value command);
  std::deque<blender::records::Value> entries() const;
  // Every entry, oldest first, leaving the log empty (one short critical section).
  std::vector<blender::records::Value> take();

 private:
  mutable std::mutex mutex_;
  std::deque<blender::records::Value> entries_;
};

// The one executed-code log of the application, as managed state: the local server's Blender
// routes fill it, the variation recording empties it.
struct VariationRecipeLogState {
  std::shared_ptr<VariationRecipeLog> log;
};

// What the Blender routes share with the server state.
struct BlenderRouteState {
  blender::SharedConnection connection;
  std::shared_ptr<std::atomic<bool>> bridge_activity_flag;
  std::shared_ptr<VariationRecipeLog> variation_recipe_log;
};

// Appends an "execute_code" command (as JSON) to the log; other commands leave it unchanged.
void record_executed_code(VariationRecipeLog& log, const blender::records::BlenderCommand& command);

// Status, "content-type: application/json", the origin when given, the response's compact JSON.
Response blender_route_json_response(unsigned status, const blender::records::BlenderResponse& response,
                                     const std::optional<std::string>& origin);
// Status 200 and a managed reply.
Response blender_managed_json_response(const blender::Json& value, const std::optional<std::string>& origin);

// Warns and reports once per refused origin (cut to 120 characters; at most 256 remembered).
void warn_blender_cors_denied(std::string_view origin);

// The route's own work after the pipeline: parse, refuse plugin_call, screenshot path, execute,
// embed the screenshot, answer 200.
asio::awaitable<Response> handle_blender_request(const BlenderRouteState& state, PipelineInput input);
// The managed route's own work after the pipeline.
asio::awaitable<Response> handle_blender_managed_route(const BlenderRouteState& state, PipelineInput input);

// `base` with the two Blender routes and their denial record installed.
std::shared_ptr<const RouteHandlers> route_handlers_with_blender(const RouteHandlers& base, BlenderRouteState state);

namespace detail {
void reset_denied_origins();
}

}  // namespace vellumo::core::server
