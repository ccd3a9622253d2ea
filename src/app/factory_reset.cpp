/*
 * Deletes selected entries of the data folder and then restarts the application, with each outside
 * effect supplied as a callback. The sequence closes the windows and stops the MCP servers before
 * it touches the disk, and one check of the root decides whether deletion starts at all. A single
 * entry that cannot be removed is logged and does not stop the rest.
 */
#include "src/app/factory_reset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/os_error/os_error.h"

namespace vellumo::app {

namespace fs = std::filesystem;

namespace {

// Iterating an absolute path counts the root as a component: "/x/y" yields "/", "x" and "y", so 3
// passes, while "/x" yields 2.
constexpr std::size_t kMinResetRootComponents = 3;

// The entry's own kind, links not followed; none when it does not exist.
std::optional<mode_t> entry_kind(const fs::path& entry) {
  struct stat status {};
  // A failing lstat of whatever cause counts as absent, so an entry that cannot be examined is
  // skipped without a log line.
  if (::lstat(entry.c_str(), &status) != 0) return std::nullopt;
  return status.st_mode & S_IFMT;
}

void remove_link(const fs::path& entry) {
  if (::unlink(entry.c_str()) != 0) {
    spdlog::warn("Failed to remove {}: {}", entry.string(), common::last_os_error_text());
  }
}

}  // namespace

bool is_safe_reset_root(const fs::path& data_folder) {
  std::error_code error;
  // canonical needs an existing path, so a missing or unreadable folder is refused as well.
  const fs::path canonical = fs::canonical(data_folder, error);
  if (error) return false;
  return static_cast<std::size_t>(std::distance(canonical.begin(), canonical.end())) >= kMinResetRootComponents;
}

void remove_dir_if_present(const fs::path& data_folder, std::string_view name) {
  const fs::path entry = data_folder / name;
  const auto kind = entry_kind(entry);
  // An empty optional equals no kind, so a missing entry falls through both tests and returns
  // silently. Links are tested first because they are unlinked, not walked.
  if (kind == S_IFLNK) {
    spdlog::info("Removing directory: {}", entry.string());
    remove_link(entry);
    return;
  }
  if (kind != S_IFDIR) return;
  spdlog::info("Removing directory: {}", entry.string());
  std::error_code error;
  // remove_all removes links inside the tree as links; it never descends through them.
  fs::remove_all(entry, error);
  if (error) spdlog::warn("Failed to remove {}: {}", entry.string(), common::os_error_text(error));
}

void remove_file_if_present(const fs::path& data_folder, std::string_view name) {
  const fs::path entry = data_folder / name;
  const auto kind = entry_kind(entry);
  if (kind != S_IFREG && kind != S_IFLNK) return;
  spdlog::info("Removing file: {}", entry.string());
  if (::unlink(entry.c_str()) != 0) spdlog::warn("Failed to remove {}: {}", entry.string(), common::last_os_error_text());
}

void delete_category(const fs::path& data_folder, const ResetCategory& category) {
  spdlog::info("{}", category.log_line);
  for (std::string_view name : category.folders) {
    // The skip matters: joining an empty name gives the data folder itself, and the removal would
    // then take the whole folder.
    if (!name.empty()) remove_dir_if_present(data_folder, name);
  }
  for (std::string_view name : category.files) {
    if (!name.empty()) remove_file_if_present(data_folder, name);
  }
}

FactoryResetResult run_factory_reset(const FactoryResetSteps& steps, bool keep_app_data, bool keep_models_and_configs) {
  if (steps.close_windows) steps.close_windows();
  // Stays empty when the step is unset or fails; the deletions are then skipped, but the setting
  // and the restart still follow.
  std::optional<fs::path> data_folder;
  if (steps.data_folder) {
    if (auto folder = steps.data_folder()) data_folder = std::move(*folder);
  }
  spdlog::info("Factory reset (keep_app_data={}, keep_models_and_configs={}), data folder: \"{}\"", keep_app_data,
               keep_models_and_configs, data_folder ? data_folder->string() : std::string());
  if (steps.shutdown_mcp_servers) steps.shutdown_mcp_servers();
  if (steps.cleanup_own_mcp_lock_files) {
    if (auto cleaned = steps.cleanup_own_mcp_lock_files(); !cleaned) {
      spdlog::warn("Failed to cleanup lock files: {}", cleaned.error());
    }
  }
  std::error_code error;
  if (data_folder && fs::exists(*data_folder, error)) {
    // A refusal returns with nothing deleted, the setting unchanged and no restart, though the
    // windows and servers have already been stopped.
    if (!is_safe_reset_root(*data_folder)) {
      spdlog::error("Refusing factory reset: path is too close to filesystem root: {}", data_folder->string());
      return FactoryResetResult::refused;
    }
    // Every deletion works below the canonical folder, so a link standing for the data folder
    // is judged and walked by its target, and entries are matched by their own names.
    const fs::path root = fs::canonical(*data_folder, error);
    const fs::path& base = error ? *data_folder : root;
    delete_category(base, kCommonData);
    if (!keep_app_data) delete_category(base, kConversations);
    if (!keep_models_and_configs) delete_category(base, kModelsAndConfigs);
    // The store goes only when both groups go. With keep_app_data=true and
    // keep_models_and_configs=false, common data and models are deleted, threads and store.json
    // stay, and the folder setting is still reset below.
    if (!keep_app_data && !keep_models_and_configs) {
      if (steps.discard_store) steps.discard_store();
      delete_category(base, kCrossCategorySettings);
    }
  }
  if (!keep_models_and_configs && steps.reset_data_folder_setting) (void)steps.reset_data_folder_setting();
  if (steps.restart) steps.restart();
  return FactoryResetResult::restarted;
}

}  // namespace vellumo::app
