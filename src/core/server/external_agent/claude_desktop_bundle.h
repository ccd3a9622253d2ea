// The Claude Desktop extension bundle "claude-desktop/vellumo.mcpb": a zip archive of the filled
// manifest, the relay script that carries MCP messages between Claude Desktop and the local
// endpoint, and the icon. It holds the token, so the file is private (mode 0600).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vellumo::core::server::external_agent {

inline constexpr std::string_view kUrlPlaceholder = "__VELLUMO_MCP_URL__";
inline constexpr std::string_view kTokenPlaceholder = "__VELLUMO_MCP_TOKEN__";

std::filesystem::path claude_desktop_bundle_path(const std::filesystem::path& data_folder);

// The built-in manifest with its two placeholders, and the relay script.
std::string_view claude_desktop_manifest_template();
std::string_view claude_desktop_relay_script();
// A 256 x 256 PNG.
std::string claude_desktop_icon_png();

// The manifest with the endpoint URL and the token in place; none when a placeholder is missing.
std::expected<std::string, std::string> filled_claude_desktop_manifest(std::string_view endpoint_url,
                                                                       std::string_view token);

// The archive's bytes: "manifest.json" and "server/index.js" deflated, "icon.png" stored.
std::expected<std::string, std::string> claude_desktop_bundle_bytes(std::string_view manifest);

// Writes the bundle atomically with mode 0600, its folder created first.
std::expected<void, std::string> write_claude_desktop_bundle(const std::filesystem::path& path,
                                                             std::string_view manifest);

}  // namespace vellumo::core::server::external_agent
