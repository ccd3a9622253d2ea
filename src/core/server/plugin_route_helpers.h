// Helpers the plug-in routes share with the Blender routes' conventions: their JSON answers (the
// preflight is the shared pipeline's), the refused-origin warning, the plug-in identifier from the path and the tool-name
// syntax, two ready-made plug-in call failures and a once-per-key warning.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/blender/records/blender_records.h"
#include "src/core/server/http_message.h"

namespace vellumo::core::server {

inline constexpr std::size_t kPluginWarningKeys = 256;

struct PluginCallFailure {
  std::string message;
  std::string plugin_id;
  std::string code;
  unsigned status = 400;
};

Response plugins_route_json_response(unsigned status, const blender::records::BlenderResponse& response,
                                     const std::optional<std::string>& origin);
// Reports the first refusal of a run (whatever the origin) and logs every refusal.
void warn_plugins_cors_denied();
// The one segment after "/v1/plugins/", or none.
std::optional<std::string> plugin_id_from_path(std::string_view path);
// 1 to 48 characters: a lower-case ASCII letter, then lower-case letters, digits or "_".
bool is_valid_tool_name(std::string_view name);
std::expected<std::string, PluginCallFailure> handler_path_text(std::string_view bytes, std::string_view plugin_id);
PluginCallFailure required_secret_missing(std::string_view plugin_id, std::string_view secret_name);
// Reports "code" or "code:detail" once per run, for at most 256 keys.
void warn_plugin_bridge_once(std::string_view code, std::optional<std::string_view> detail);

namespace detail {
void reset_plugin_warnings();
}

}  // namespace vellumo::core::server
