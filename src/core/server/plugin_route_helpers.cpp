#include "src/core/server/plugin_route_helpers.h"

#include <spdlog/spdlog.h>

#include <mutex>
#include <set>

#include "common/text/utf8.h"
#include "src/core/logging/handled_report.h"
#include "src/core/server/blender_route.h"

namespace vellumo::core::server {

namespace {

struct PluginWarnings {
  std::mutex mutex;
  std::set<std::string> keys;
};

PluginWarnings& plugin_warnings() {
  static PluginWarnings warnings;
  return warnings;
}

}  // namespace

Response plugins_route_json_response(unsigned status, const blender::records::BlenderResponse& response,
                                     const std::optional<std::string>& origin) {
  return blender_route_json_response(status, response, origin);
}

void warn_plugins_cors_denied() {
  warn_plugin_bridge_once("cors_origin_denied", std::nullopt);
  spdlog::warn("[plugins-route] denied CORS origin");
}

std::optional<std::string> plugin_id_from_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/plugins/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = path.substr(kPrefix.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

bool is_valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 48 || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::expected<std::string, PluginCallFailure> handler_path_text(std::string_view bytes, std::string_view plugin_id) {
  if (common::text::is_valid_utf8(bytes)) return std::string(bytes);
  return std::unexpected(
      PluginCallFailure{"handler_path_not_utf8", std::string(plugin_id), "handler_path_not_utf8", 400});
}

PluginCallFailure required_secret_missing(std::string_view plugin_id, std::string_view secret_name) {
  return PluginCallFailure{"Required secret " + std::string(secret_name) + " is not configured", std::string(plugin_id),
                           "required_secret_missing", 400};
}

void warn_plugin_bridge_once(std::string_view code, std::optional<std::string_view> detail) {
  std::string key(code);
  if (detail) key += ":" + std::string(*detail);
  {
    auto& warnings = plugin_warnings();
    std::lock_guard lock(warnings.mutex);
    if (warnings.keys.size() >= kPluginWarningKeys) return;
    if (!warnings.keys.insert(key).second) return;
  }
  logging::report_handled_warning("plugin_bridge", code, detail);
}

namespace detail {
void reset_plugin_warnings() {
  auto& warnings = plugin_warnings();
  std::lock_guard lock(warnings.mutex);
  warnings.keys.clear();
}
}  // namespace detail

}  // namespace vellumo::core::server
