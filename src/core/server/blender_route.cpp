#include "src/core/server/blender_route.h"

#include <spdlog/spdlog.h>

#include <unordered_set>

#include "common/async/semaphore.h"
#include "src/core/blender/bridge/managed_requests.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/records/records.h"
#include "src/core/server/viewport_screenshot.h"

namespace vellumo::core::server {

namespace {

namespace layer = ::vellumo::core::records;
using blender::records::BlenderCommand;
using blender::records::BlenderResponse;

struct DeniedOrigins {
  std::mutex mutex;
  std::unordered_set<std::string> seen;
  std::deque<std::string> order;
};

DeniedOrigins& denied_origins() {
  static DeniedOrigins origins;
  return origins;
}

// The first `limit` characters (code points) of a text.
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0, at = 0;
  while (at < text.size() && count < limit) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    std::size_t width = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    at += width;
    ++count;
  }
  return std::string(text.substr(0, std::min(at, text.size())));
}

Response error_answer(unsigned status, std::string_view message, const std::optional<std::string>& origin) {
  return blender_route_json_response(status, BlenderResponse::failure(message), origin);
}

}  // namespace

void VariationRecipeLog::append(blender::records::Value command) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(command));
  while (entries_.size() > kVariationRecipeLogLimit) entries_.pop_front();
}

std::deque<blender::records::Value> VariationRecipeLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<blender::records::Value> VariationRecipeLog::take() {
  std::deque<blender::records::Value> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(entries_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

void record_executed_code(VariationRecipeLog& log, const BlenderCommand& command) {
  if (command.type != "execute_code") return;
  blender::records::Value value = blender::records::Value::object();
  value["type"] = command.type;
  value["params"] = command.params;
  log.append(std::move(value));
}

Response blender_route_json_response(unsigned status, const BlenderResponse& response,
                                     const std::optional<std::string>& origin) {
  std::string body;
  try {
    body = layer::to_compact(response);
  } catch (const std::exception&) {
    body = R"({"status":"error","message":"Failed to serialize response"})";
  }
  Response answer = json_response(status, std::move(body));
  if (origin) answer.headers.add("access-control-allow-origin", *origin);
  return answer;
}

Response blender_managed_json_response(const blender::Json& value, const std::optional<std::string>& origin) {
  std::string body;
  try {
    body = layer::write_compact(value);
  } catch (const std::exception&) {
    body = R"({"status":"error","message":"Failed to serialize response"})";
  }
  Response answer = json_response(200, std::move(body));
  if (origin) answer.headers.add("access-control-allow-origin", *origin);
  return answer;
}

void warn_blender_cors_denied(std::string_view origin) {
  // Redacted whole (a page's origin is the page's own text), then cut.
  std::string text = first_characters(logging::redact_secrets(origin), kDeniedOriginTextLimit);
  auto& origins = denied_origins();
  {
    std::lock_guard lock(origins.mutex);
    if (!origins.seen.insert(text).second) return;
    origins.order.push_back(text);
    while (origins.order.size() > kDeniedOriginMemory) {
      origins.seen.erase(origins.order.front());
      origins.order.pop_front();
    }
  }
  spdlog::warn("[blender] denied CORS origin for /v1/blender: {}", text);
  logging::report_handled_warning("blender_bridge", "cors_origin_denied", text);
}

asio::awaitable<Response> handle_blender_request(const BlenderRouteState& state, PipelineInput input) {
  auto parsed = layer::read_text<BlenderCommand>(input.body);
  if (!parsed) co_return error_answer(400, "Invalid command JSON: " + parsed.error().text(), input.allowed_origin);
  if (parsed->type == "plugin_call")
    co_return error_answer(400, "plugin_call must use POST /v1/plugins/<id>", input.allowed_origin);
  BlenderCommand command = fill_screenshot_filepath(std::move(*parsed));
  bool admitted = false;
  const blender::AdmittedHook on_admitted = [&](const BlenderCommand& executed) {
    admitted = true;
    if (state.bridge_activity_flag) state.bridge_activity_flag->exchange(true);
    if (state.variation_recipe_log) record_executed_code(*state.variation_recipe_log, executed);
  };
  auto execute_blender_command_awaitable = blender::execute_blender_command(*state.connection, command, on_admitted);
  BlenderResponse response = co_await std::move(execute_blender_command_awaitable);
  // Busy answers and the gate's refusals are sent unchanged.
  if (admitted) response = embed_viewport_screenshot(command, std::move(response));
  co_return blender_route_json_response(200, response, input.allowed_origin);
}

asio::awaitable<Response> handle_blender_managed_route(const BlenderRouteState& state, PipelineInput input) {
  auto request = layer::read_text<blender::records::ManagedAction>(input.body);
  if (!request) co_return error_answer(400, "Invalid managed operation", input.allowed_origin);
  auto& connection = *state.connection;
  auto guard = co_await connection.lock.lock_for(connection.clock, blender::kConnectionLockWait);
  if (!guard) {
    spdlog::warn("[blender-managed] managed_operation_busy (connection mutex timeout)");
    co_return blender_managed_json_response(blender::managed_response_json("managed_operation_busy"),
                                            input.allowed_origin);
  }
  if (auto command = blender::managed_submit_command(connection, *request)) {
    if (state.bridge_activity_flag) state.bridge_activity_flag->exchange(true);
    if (state.variation_recipe_log) record_executed_code(*state.variation_recipe_log, *command);
  }
  auto answer = co_await blender::handle_blender_managed_request(connection, *request);
  co_return blender_managed_json_response(answer, input.allowed_origin);
}

std::shared_ptr<const RouteHandlers> route_handlers_with_blender(const RouteHandlers& base, BlenderRouteState state) {
  auto handlers = std::make_shared<RouteHandlers>(base);
  auto shared = std::make_shared<const BlenderRouteState>(std::move(state));
  handlers->blender = [shared](const Request&, PipelineInput input) {
    return handle_blender_request(*shared, std::move(input));
  };
  handlers->blender_managed = [shared](const Request&, PipelineInput input) {
    return handle_blender_managed_route(*shared, std::move(input));
  };
  handlers->blender_origin_denied = [](std::string_view origin) { warn_blender_cors_denied(origin); };
  return handlers;
}

namespace detail {
void reset_denied_origins() {
  auto& origins = denied_origins();
  std::lock_guard lock(origins.mutex);
  origins.seen.clear();
  origins.order.clear();
}
}  // namespace detail

}  // namespace vellumo::core::server
