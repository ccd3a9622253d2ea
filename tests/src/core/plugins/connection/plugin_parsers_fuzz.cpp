// Fuzz entry: the plugin texts that come from outside — a catalogue, a stored connection, token
// and userinfo replies, and a manifest's declarations as the store and the capability report read them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/plugins/capability/plugin_capability.h"
#include "src/core/plugins/connection/plugin_connection.h"
#include "src/core/plugins/registry/plugin_registry.h"
#include "src/core/plugins/store/plugin_mcp_servers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace plugins = vellumo::core::plugins;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const plugins::UrlParts release{"https", "release.example", 443, false, false};
  (void)plugins::parse_catalog(text, release);
  (void)plugins::parse_stored_connection(text);
  (void)plugins::parse_token_response(200, text, plugins::TokenGrantKind::refresh);
  (void)plugins::parse_userinfo_response(200, text);
  (void)plugins::parse_url(text);
  (void)plugins::capability::read_capability_manifest(text);
  if (auto manifest = vellumo::core::records::parse_strict(text)) {
    (void)plugins::parse_secret_declaration(*manifest);
    (void)plugins::parse_connection_declaration(*manifest);
    (void)plugins::parse_blender_extension(*manifest);
    (void)plugins::manifest_mcp_provider(*manifest);
  }
  return 0;
}
