// The one installation pipeline of plugins: a source folder (a folder the user names, an unpacked
// catalogue bundle, a plugin shipped with the application) is copied into a private staging
// folder of the store, its signature checked, its Blender extension installed when it names one,
// and the staging folder renamed into place with the previous version kept as a backup until the
// new one stands. Without a usable publisher key nothing installs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/plugins/install/plugin_signature.h"
#include "src/core/plugins/store/plugin_store.h"

namespace vellumo::core::plugins {

namespace asio = boost::asio;

// Bounds of a source folder: it is outside input.
inline constexpr std::size_t kMaxSourceEntries = 1024;
inline constexpr std::size_t kMaxSourceDepth = 16;
inline constexpr std::uintmax_t kMaxSourceBytes = 256ull * 1024 * 1024;
inline constexpr std::string_view kSourceTooLarge = "plugin source is too large";

struct StagedPlugin {
  std::string id;
  std::filesystem::path staging;
  std::optional<BlenderExtensionRef> blender_extension;
};

// Checks the source and its manifest, creates the store root and a staging folder
// ".<id>.install-<uuid>" in it, and copies the source there.
std::expected<StagedPlugin, std::string> stage_plugin_source(const std::filesystem::path& store_root,
                                                             const std::filesystem::path& source);

// Copies the canonical folder `source_root` into `staging_root` (which exists): folders and
// regular files only, nothing that is or passes through a link, every target created new.
std::expected<void, std::string> copy_plugin_tree(const std::filesystem::path& source_root,
                                                  const std::filesystem::path& staging_root);

// Moves `staging` to `<store_root>/<id>`. A folder already there is swapped with the staging
// folder in one step (RENAME_EXCHANGE), so the store never lacks the plugin; where the file
// system cannot swap, it is first renamed to a private backup ".<id>.backup-<uuid>" and put back
// when the move fails. What was replaced is then removed (a failure there only warns).
std::expected<void, std::string> publish_staged_plugin(const std::filesystem::path& store_root, std::string_view id,
                                                       const std::filesystem::path& staging);

// Puts the store back in order after a run that ended half-way through a publish: a private
// backup whose plugin folder is missing is restored to it, any other backup and every staging
// folder ".<id>.install-<uuid>" is removed. Called when the store opens at start.
void recover_plugin_store(const std::filesystem::path& store_root);

// Removes a staging or unpack folder with its content; a failure only warns.
void remove_staging_folder(const std::filesystem::path& folder);

// Removes `<store_root>/<id>` (nothing there is success).
std::expected<void, std::string> remove_installed_plugin(const std::filesystem::path& store_root, std::string_view id);

// The command uninstall_plugin.
std::expected<void, std::string> uninstall_plugin(const DataFolderSource& data_folder, std::string_view id);

// The outcome of installing a plugin's Blender extension: on failure `text` is the message the
// installation answers; on success it is informative only.
struct ExtensionStepResult {
  bool failed = false;
  std::string text;
};
using ExtensionInstaller =
    std::function<asio::awaitable<ExtensionStepResult>(BlenderExtensionRef extension, std::string plugin_id)>;

// What the pipeline needs from the application.
struct PluginInstallContext {
  DataFolderSource data_folder;
  // Installs a declared Blender extension; unset: every such plugin fails with the text of a
  // missing Blender.
  ExtensionInstaller install_extension;
  // The publisher key text (the configured one when unset).
  std::function<std::string()> publisher_key;
};

inline constexpr std::string_view kBlenderNotFound = "Vellumo could not find Blender in the usual install folders.";

// The pipeline: the installed plugin's id, or the message of the first failing step.
asio::awaitable<std::expected<std::string, std::string>> install_plugin_from_source(PluginInstallContext context,
                                                                                   std::filesystem::path source);

// Reinstalls, one at a time, every installed plugin whose shipped copy under
// `<resource_folder>/resources/plugins` carries another version. Everything is logged.
asio::awaitable<void> refresh_bundled_plugins(PluginInstallContext context, std::filesystem::path resource_folder);

}  // namespace vellumo::core::plugins
