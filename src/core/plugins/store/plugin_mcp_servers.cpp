#include "src/core/plugins/store/plugin_mcp_servers.h"

#include <filesystem>

namespace vellumo::core::plugins {
using records::Json;
using plugins::records::ResolvedMcpServer;

std::expected<ResolvedMcpServer, McpResolveFailure> resolve_plugin_mcp_server(std::string_view provider,
                                                                              std::string_view plugin_id) {
  (void)plugin_id;
  if (provider != kRobloxStudioProvider) return std::unexpected(McpResolveFailure::unknown_provider);
  // Roblox Studio's launcher exists only on Windows and macOS.
  return std::unexpected(McpResolveFailure::unsupported_os);
}

std::optional<std::string> manifest_mcp_provider(const Json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto server = manifest.find("mcpServer");
  if (server == manifest.end() || !server->is_object()) return std::nullopt;
  auto provider = server->find("provider");
  if (provider == server->end() || !provider->is_string()) return std::nullopt;
  return provider->get<std::string>();
}

bool has_provider_extension_conflict(const Json& manifest) {
  if (!manifest_mcp_provider(manifest)) return false;
  auto extension = parse_blender_extension(manifest);
  return extension && !extension->repo.empty() && !extension->id.empty();
}

std::vector<ResolvedMcpServer> resolve_listed_mcp_servers(const std::vector<std::string>& manifests) {
  std::vector<ResolvedMcpServer> servers;
  for (const auto& text : manifests) {
    auto manifest = core::records::parse_strict(text);
    if (!manifest || !manifest->is_object()) continue;
    auto id = manifest->find("id");
    if (id == manifest->end() || !id->is_string() || !is_valid_plugin_id(id->get<std::string>())) continue;
    if (has_provider_extension_conflict(*manifest)) continue;
    auto provider = manifest_mcp_provider(*manifest);
    if (!provider) continue;
    auto resolved = resolve_plugin_mcp_server(*provider, id->get<std::string>());
    if (resolved) servers.push_back(std::move(*resolved));
  }
  return servers;
}

std::vector<ResolvedMcpServer> list_resolved_mcp_servers(const std::filesystem::path& root) {
  const std::function<std::vector<ResolvedMcpServer>(const std::filesystem::path&)> resolve_installed =
      [](const std::filesystem::path& folder) { return resolve_listed_mcp_servers(list_installed_manifests(folder)); };
  const std::function<void(const ResolvedMcpServer&)> warn_duplicate = [](const ResolvedMcpServer& server) {
    if (is_valid_plugin_id(server.plugin_id)) {
      warn_plugin_store_once("mcp_server_id_duplicate", server.plugin_id);
    } else {
      warn_plugin_store_once("mcp_server_id_duplicate");
    }
  };
  return list_plugin_mcp_server_records<ResolvedMcpServer>(
      root, resolve_installed, [](const ResolvedMcpServer& server) -> const std::string& { return server.plugin_id; },
      [](const ResolvedMcpServer& server) -> const std::string& { return server.server_id; }, warn_duplicate);
}

Json list_plugin_mcp_servers(const DataFolderSource& data_folder, const std::function<void()>& apply_studio_switch) {
  Json answer = Json::array();
  auto root = open_plugin_store(data_folder);
  if (!root) {
    warn_plugin_store_once("root_unavailable");
    return answer;
  }
  if (apply_studio_switch) apply_studio_switch();
  for (const auto& server : list_resolved_mcp_servers(*root))
    answer.push_back(core::records::to_json(server));
  return answer;
}

}  // namespace vellumo::core::plugins
