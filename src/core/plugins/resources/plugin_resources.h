// The plugins that come with the application: their folders under "resources/plugins" of the
// resource folder (VELLUMO_RESOURCE_DIR, else the executable's folder), and the sorted list of
// the MCP server records that the plugin-tree validation yields.
#pragma once

#include <algorithm>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumo::core::plugins {

inline constexpr std::size_t kMaxPluginIdLength = 32;
inline constexpr std::string_view kInvalidPluginIdText = "invalid plugin id";
inline constexpr std::string_view kBundledResourceUnavailableText = "bundled plugin resource is unavailable";

/// 1 to 32 characters: a lower-case letter a-z, then lower-case letters or digits.
bool is_valid_plugin_id(std::string_view id) noexcept;

/// The folder `resources/plugins/<id>` below `resource_folder`: "invalid plugin id" for an id
/// that breaks the rule (before any file access); "bundled plugin resource is unavailable" when
/// the path cannot be inspected, is a link, or is not a folder.
std::expected<std::filesystem::path, std::string> resolve_shipped_plugin_resource(
    const std::filesystem::path& resource_folder, std::string_view plugin_id);

/// The same below the application's resource folder.
std::expected<std::filesystem::path, std::string> resolve_shipped_plugin_resource(std::string_view plugin_id);

/// The records `validate` yields for `plugins_folder`, sorted (stably) by their own order and
/// without a record equal to the one before it.
template <class Record>
std::vector<Record> list_plugin_mcp_server_records(
    const std::filesystem::path& plugins_folder,
    const std::function<std::vector<Record>(const std::filesystem::path&)>& validate) {
  std::vector<Record> records = validate(plugins_folder);
  std::stable_sort(records.begin(), records.end());
  records.erase(std::unique(records.begin(), records.end()), records.end());
  return records;
}

}  // namespace vellumo::core::plugins
