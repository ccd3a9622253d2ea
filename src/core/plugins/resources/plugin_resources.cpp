/*
 * Checks plugin ids and finds the folder of a shipped plugin, letting an id into a path only after
 * it has passed the check.
 */
#include "src/core/plugins/resources/plugin_resources.h"

#include <sys/stat.h>

#include "platform/process/resource_folder.h"

namespace vellumo::core::plugins {

bool is_valid_plugin_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > kMaxPluginIdLength) return false;
  if (id.front() < 'a' || id.front() > 'z') return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::expected<std::filesystem::path, std::string> resolve_shipped_plugin_resource(
    const std::filesystem::path& resource_folder, std::string_view plugin_id) {
  // An accepted id holds only a-z and 0-9, so without a slash or a dot it can name nothing but a
  // direct child of the plugins folder.
  if (!is_valid_plugin_id(plugin_id)) return std::unexpected(std::string(kInvalidPluginIdText));
  const std::filesystem::path path = resource_folder / "resources" / "plugins" / std::string(plugin_id);
  struct stat st{};
  // lstat does not follow a link in the last component, so a link to a folder shows its own mode
  // and fails S_ISDIR.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(std::string(kBundledResourceUnavailableText));
  }
  return path;
}

std::expected<std::filesystem::path, std::string> resolve_shipped_plugin_resource(std::string_view plugin_id) {
  return resolve_shipped_plugin_resource(platform::process::resource_folder(), plugin_id);
}

}  // namespace vellumo::core::plugins
