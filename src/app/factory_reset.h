// The factory reset: stops the MCP servers, deletes categories of entries directly inside the
// data folder, resets the data-folder setting and restarts the application. Links are removed
// as links, never followed; a data folder whose canonical path is "/" or one folder below it is
// refused before anything is deleted.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo::app {

struct ResetCategory {
  std::string_view log_line;
  std::array<std::string_view, 4> folders;  // empty names are unused places
  std::array<std::string_view, 2> files;
};

inline constexpr ResetCategory kCommonData{"Deleting common data (extensions, logs, caches)",
                                           {"extensions", "logs", ".npx", ".uvx"}, {}};
inline constexpr ResetCategory kConversations{"Deleting conversations (threads, assistants)",
                                              {"threads", "assistants"}, {}};
inline constexpr ResetCategory kModelsAndConfigs{"Deleting models, engines, and configurations",
                                                 {"models", "llamacpp", "mlx", "openclaw"}, {"mcp_config.json"}};
// The key-value store of the data folder.
inline constexpr ResetCategory kCrossCategorySettings{"Deleting cross-category settings (store.json)", {},
                                                      {"store.json"}};

/// True when the canonical form of `data_folder` has more than two components ("/" and "/x" are
/// refused, "/x/y" accepted; a link to "/" is judged by its target).
bool is_safe_reset_root(const std::filesystem::path& data_folder);

/// Removes `data_folder`/`name` when it is a folder (with its content, never following a link
/// inside it) or a link (the link alone). A failure is logged and the reset goes on.
void remove_dir_if_present(const std::filesystem::path& data_folder, std::string_view name);
/// Removes `data_folder`/`name` when it is a regular file or a link (the link alone).
void remove_file_if_present(const std::filesystem::path& data_folder, std::string_view name);
/// Logs the category's line and removes its entries in order.
void delete_category(const std::filesystem::path& data_folder, const ResetCategory& category);

/// What the reset works with; every member may be left empty (then that step does nothing).
struct FactoryResetSteps {
  std::function<void()> close_windows;
  std::function<std::expected<std::filesystem::path, std::string>()> data_folder;
  // Filled by the MCP servers: stop them (graceful, then forced after the time-out), empty the
  // table of server entries, delete this process's lock files.
  std::function<void()> shutdown_mcp_servers;
  std::function<std::expected<void, std::string>()> cleanup_own_mcp_lock_files;
  // Makes the key-value store forget its content without writing it again (store.json is
  // deleted by the cross-category step and must not come back before the restart).
  std::function<void()> discard_store;
  // Records the default data folder in the configuration.
  std::function<std::expected<void, std::string>()> reset_data_folder_setting;
  std::function<void()> restart;
};

enum class FactoryResetResult { restarted, refused };

FactoryResetResult run_factory_reset(const FactoryResetSteps& steps, bool keep_app_data, bool keep_models_and_configs);

}  // namespace vellumo::app
