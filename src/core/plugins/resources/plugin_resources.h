// The plugins that come with the application: their folders under "resources/plugins" of the
// resource folder (VELLUMO_RESOURCE_DIR, else the executable's folder), and the sorted list of
// the MCP server records that the plugin-tree validation yields.
#pragma once

#include <algorithm>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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

/// The records `validate` yields for `plugins_folder`, stably sorted by `order_key`. Records
/// with the same `identity` are duplicates: the first of them in that order is kept, and every
/// later one is left out and handed to `on_duplicate`.
template <class Record, class OrderKey, class Identity>
std::vector<Record> list_plugin_mcp_server_records(
    const std::filesystem::path& plugins_folder,
    const std::function<std::vector<Record>(const std::filesystem::path&)>& validate, OrderKey order_key,
    Identity identity, const std::function<void(const Record&)>& on_duplicate = {}) {
  std::vector<Record> records = validate(plugins_folder);
  std::stable_sort(records.begin(), records.end(),
                   [&](const Record& a, const Record& b) { return order_key(a) < order_key(b); });
  std::vector<Record> kept;
  std::set<std::decay_t<std::invoke_result_t<Identity&, const Record&>>> seen;
  for (Record& record : records) {
    if (seen.insert(identity(std::as_const(record))).second) {
      kept.push_back(std::move(record));
    } else if (on_duplicate) {
      on_duplicate(record);
    }
  }
  return kept;
}

}  // namespace vellumo::core::plugins
