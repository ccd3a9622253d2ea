// Plugins that ask for an MCP server an outside application provides: the provider table, the
// resolution of a provider into a command line, and the listing of the resolved servers. Roblox
// Studio, the one provider, has no form on this platform, so its resolution answers unsupported OS.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/plugins/records/plugin_records.h"
#include "src/core/plugins/store/plugin_store.h"

namespace vellumo::core::plugins {

inline constexpr std::string_view kRobloxStudioProvider = "roblox_studio";

enum class McpResolveFailure { unknown_provider, unsupported_os, not_installed, too_old };

std::expected<plugins::records::ResolvedMcpServer, McpResolveFailure> resolve_plugin_mcp_server(
    std::string_view provider, std::string_view plugin_id);

// The provider: `mcpServer.provider` when `mcpServer` is an object and it is a string.
std::optional<std::string> manifest_mcp_provider(const records::Json& manifest);
// A provider and a complete `blenderExtension` (non-empty string repo and id) together.
bool has_provider_extension_conflict(const records::Json& manifest);

// The servers of the given manifests, in their order: at most one per plugin.
std::vector<plugins::records::ResolvedMcpServer> resolve_listed_mcp_servers(const std::vector<std::string>& manifests);
// The servers of the plugins installed under `root`, ordered by plugin id, the first of each
// server id kept (the others warned as mcp_server_id_duplicate).
std::vector<plugins::records::ResolvedMcpServer> list_resolved_mcp_servers(const std::filesystem::path& root);

// The command list_plugin_mcp_servers: once the store opens, Roblox Studio's MCP switch is
// applied first (`apply_studio_switch`, its outcome unused), then the servers are listed.
records::Json list_plugin_mcp_servers(const DataFolderSource& data_folder,
                                      const std::function<void()>& apply_studio_switch = {});

}  // namespace vellumo::core::plugins
