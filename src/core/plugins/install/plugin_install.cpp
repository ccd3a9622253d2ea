/*
 * Installs, replaces, recovers and removes plug-in folders in the store. An install copies the
 * source into a private staging folder inside the store, verifies the signature of that copy, runs
 * the Blender extension step if the manifest asks for one, and only then renames the folder to the
 * plug-in's id. Staging and backup folders carry a private name that holds the id and the kind,
 * from which recover_plugin_store can tell after an interruption what to restore and what to
 * delete. Expected failures come back as a text, and whoever holds a staging folder at that point
 * removes it.
 */
#include "src/core/plugins/install/plugin_install.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cstdio>
#include <utility>
#include <vector>

#include "common/async/runtime.h"
#include "common/os_error/os_error.h"
#include "common/safe_path/safe_path.h"
#include "common/text/utf8.h"
#include "common/unique_fd/unique_fd.h"
#include "common/text/uuid.h"

namespace vellumo::core::plugins {
namespace fs = std::filesystem;
using records::Json;

namespace {


// Copies one regular file, the source opened without following a link, the target created new.
std::expected<std::uintmax_t, std::string> copy_regular_file(const fs::path& from, const fs::path& to,
                                                             std::uintmax_t allowance) {
  const std::string failed = "failed to copy plugin file";
  // O_NOFOLLOW refuses a link put in place after the caller's inspection, and O_NONBLOCK keeps the
  // open from hanging on a FIFO.
  common::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!in) return std::unexpected(failed);
  struct stat st{};
  // fstat looks at the file already open, so the type and size belong to what is read below, even
  // if the path is changed meanwhile.
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(failed);
  if (static_cast<std::uintmax_t>(st.st_size) > allowance) return std::unexpected(std::string(kSourceTooLarge));
  // Only executability is carried over: 0700 becomes 0755 and 0600 becomes 0644, before the umask.
  // Set-user-id bits and the source's exact permissions are dropped.
  const mode_t mode = (st.st_mode & 0111) != 0 ? 0755 : 0644;
  // O_EXCL makes an existing target an error, so nothing is overwritten or written through a link.
  common::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return std::unexpected(failed);
  std::vector<char> buffer(64 * 1024);
  std::uintmax_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed);
    }
    if (n == 0) break;
    copied += static_cast<std::uintmax_t>(n);
    // The file can grow after fstat, so the limit is checked again on the bytes really read,
    // before they are written.
    if (copied > allowance) return std::unexpected(std::string(kSourceTooLarge));
    std::size_t written = 0;
    // write may take only part of the buffer; the loop continues from the first byte not yet
    // written.
    while (written < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(n) - written);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(failed);
      }
      written += static_cast<std::size_t>(w);
    }
  }
  // Some file systems report a failed write only on close, so the result counts. release gives up
  // ownership first, otherwise the destructor would close the descriptor a second time.
  if (::close(out.release()) != 0) return std::unexpected(failed);
  return copied;
}

bool rename_path(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

// Swaps two existing entries in one step; errno EINVAL or ENOSYS where the file system cannot.
bool exchange_paths(const fs::path& first, const fs::path& second) {
  // Both paths must exist and lie on the same file system. A reader sees either the old pair or
  // the new one, never a missing name.
  return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0;
}

// The kind decides what recovery does: a backup may be the last copy of a plug-in, an install
// folder is an unfinished copy.
constexpr std::string_view kBackupKind = "backup";
constexpr std::string_view kInstallKind = "install";

// The id and kind of a private name ".<id>.<kind>-<uuid>"; none for any other name.
std::optional<std::pair<std::string, std::string>> parse_private_name(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return std::nullopt;
  for (const std::string_view kind : {kBackupKind, kInstallKind}) {
    const std::string marker = "." + std::string(kind) + "-";
    // Searches from the end, so an id that itself contains the marker text is kept whole. In
    // ".demo.backup-" plus 36 characters the marker is at 5 and the id is the 4 characters from 1.
    // A position below 2 would leave an empty id.
    const auto at = name.rfind(marker);
    if (at == std::string_view::npos || at < 2) continue;
    const std::string_view id = name.substr(1, at - 1);
    const std::string_view uuid = name.substr(at + marker.size());
    // Only the length of the UUID part is checked, but the id must be valid, because recovery uses
    // it as a folder name.
    if (uuid.size() != 36 || !is_valid_plugin_id(id)) continue;
    return std::pair{std::string(id), std::string(kind)};
  }
  return std::nullopt;
}

std::string private_name(std::string_view id, std::string_view kind) {
  // The random part lets several installs of one id stage side by side without sharing a folder.
  return "." + std::string(id) + "." + std::string(kind) + "-" + common::text::random_uuid_v4();
}

}  // namespace

// Walks the source with an explicit stack, so depth costs no call stack. `source_root` must be
// canonical, since resolved entries are compared with it, and `staging_root` must already exist.
// On failure the partial copy stays, and the caller removes it.
std::expected<void, std::string> copy_plugin_tree(const fs::path& source_root, const fs::path& staging_root) {
  struct Pending {
    fs::path folder;
    std::size_t depth = 0;
  };
  std::vector<Pending> pending;
  pending.push_back(Pending{source_root, 0});
  std::size_t entries = 0;
  std::uintmax_t bytes = 0;
  while (!pending.empty()) {
    const Pending current = std::move(pending.back());
    pending.pop_back();
    std::vector<fs::path> listed;
    {
      std::error_code error;
      fs::directory_iterator it(current.folder, error);
      if (error) return std::unexpected(std::string("failed to read plugin source"));
      for (; it != fs::directory_iterator(); it.increment(error)) {
        // Counts over the whole tree and before the path is stored, so a huge folder cannot fill
        // the memory first.
        if (++entries > kMaxSourceEntries) return std::unexpected(std::string("plugin source contains too many entries"));
        listed.push_back(it->path());
      }
      if (error) return std::unexpected(std::string("failed to read plugin source entry"));
    }
    // Directory order is arbitrary; sorting makes the copy order, and with it the error reported
    // first, the same on each run.
    std::sort(listed.begin(), listed.end());
    for (const fs::path& entry : listed) {
      auto kind = entry_kind(entry);
      if (!kind || *kind == EntryKind::missing) return std::unexpected(std::string("failed to inspect plugin source entry"));
      if (*kind == EntryKind::link) return std::unexpected(std::string("plugin source must not contain symlinks"));
      // The entry is not a link itself, but a folder above it could have been exchanged for one
      // since it was listed. Resolving the full path and testing it against the source root
      // catches that.
      auto resolved = canonical_path(entry);
      if (!resolved) return std::unexpected(std::string("failed to resolve plugin source entry"));
      if (!common::safe_path::is_strictly_inside(*resolved, source_root))
        return std::unexpected(std::string("plugin source entry escapes the source directory"));
      // The target is rebuilt name by name below the staging folder: with source "/s",
      // "/s/assets/a.png" becomes "assets/a.png" below staging.
      const fs::path relative = resolved->lexically_relative(source_root);
      fs::path target = staging_root;
      for (const auto& component : relative) {
        if (!common::safe_path::is_safe_name(component.native()))
          return std::unexpected(std::string("plugin source entry escapes the source directory"));
        target /= component;
      }
      if (!common::safe_path::is_strictly_inside(target, staging_root))
        return std::unexpected(std::string("plugin source entry escapes the staging directory"));
      if (*kind == EntryKind::directory) {
        // Entries of the source root are listed at depth 0, so a folder found there has depth 1.
        // Too deep a tree is reported with the same text as too large a one.
        if (current.depth + 1 > kMaxSourceDepth) return std::unexpected(std::string(kSourceTooLarge));
        if (::mkdir(target.c_str(), 0755) != 0)
          return std::unexpected(std::string("failed to create staged plugin directory"));
        // Queued only after mkdir, so the parent folder exists in staging when its entries are
        // copied.
        pending.push_back(Pending{*resolved, current.depth + 1});
        continue;
      }
      if (*kind != EntryKind::regular) return std::unexpected(std::string("plugin source contains an unsupported entry"));
      // Each file may use only what earlier ones left. copy_regular_file refuses anything above
      // its allowance, so `bytes` cannot pass the limit and the subtraction cannot wrap. With 10
      // bytes left, a file of 10 passes and one of 11 fails.
      auto copied = copy_regular_file(entry, target, kMaxSourceBytes - bytes);
      if (!copied) return std::unexpected(copied.error());
      bytes += *copied;
    }
  }
  return {};
}

// Checks the source and its manifest completely before creating anything, so a rejected source
// leaves no trace in the store. On success the caller owns the staging folder and must publish or
// remove it.
std::expected<StagedPlugin, std::string> stage_plugin_source(const fs::path& store_root, const fs::path& source) {
  if (common::safe_path::has_nul_byte(source.native()) || source.empty())
    return std::unexpected(std::string("plugin source is unavailable"));
  // Inspected before canonical_path, which would follow a link and hide that the source was one.
  auto source_kind = entry_kind(source);
  if (!source_kind || *source_kind == EntryKind::missing) return std::unexpected(std::string("plugin source is unavailable"));
  if (*source_kind != EntryKind::directory)
    return std::unexpected(std::string("plugin source must be a directory and must not be a symlink"));
  auto canonical_source = canonical_path(source);
  if (!canonical_source) return std::unexpected(std::string("plugin source is unavailable"));

  const fs::path manifest_path = *canonical_source / std::string(kManifestFileName);
  auto manifest_kind = entry_kind(manifest_path);
  if (!manifest_kind || *manifest_kind == EntryKind::missing) return std::unexpected(std::string("plugin.json is unreadable"));
  if (*manifest_kind == EntryKind::link || *manifest_kind == EntryKind::directory)
    return std::unexpected(std::string("plugin.json must be a regular file and must not be a symlink"));
  auto text = read_regular_file(manifest_path, kMaxManifestBytes);
  if (!text || !common::text::is_valid_utf8(*text)) return std::unexpected(std::string("plugin.json is unreadable"));
  auto manifest = records::parse_strict(*text);
  if (!manifest) return std::unexpected(std::string("plugin.json is not valid JSON"));
  const auto id = manifest->is_object() ? manifest->find("id") : manifest->end();
  // The object test comes first, so the iterator is dereferenced only when the id was found. The
  // id becomes part of folder names below, hence the validity check here.
  if (!manifest->is_object() || id == manifest->end() || !id->is_string() || !is_valid_plugin_id(id->get<std::string>()))
    return std::unexpected(std::string("plugin.json has an invalid id"));
  StagedPlugin staged;
  staged.id = id->get<std::string>();
  staged.blender_extension = parse_blender_extension(*manifest);

  std::error_code error;
  fs::create_directories(store_root, error);
  if (error) {
    warn_plugin_store_once("root_create_failed");
    return std::unexpected(std::string("failed to create plugin store"));
  }
  // create_directories also succeeds when the path is a link to a folder, so the kind is checked
  // separately.
  auto root_kind = entry_kind(store_root);
  if (!root_kind || *root_kind == EntryKind::missing) return std::unexpected(std::string(kPluginStoreUnavailable));
  if (*root_kind != EntryKind::directory)
    return std::unexpected(std::string("plugin store root must be a directory and must not be a symlink"));
  auto canonical_root = canonical_path(store_root);
  if (!canonical_root) return std::unexpected(std::string(kPluginStoreUnavailable));

  // Placed directly in the store root for two reasons: the final rename stays on one file system,
  // and install_plugin_from_source gets the root back as the parent path.
  staged.staging = *canonical_root / private_name(staged.id, "install");
  // Only the owner can enter the folder while its contents are unverified. mkdir fails on an
  // existing name, so a folder that is already there is never reused.
  if (::mkdir(staged.staging.c_str(), 0700) != 0) {
    warn_plugin_store_once("staging_create_failed", staged.id);
    return std::unexpected(std::string("failed to stage plugin install"));
  }
  if (auto copied = copy_plugin_tree(*canonical_source, staged.staging); !copied) {
    remove_staging_folder(staged.staging);
    return std::unexpected(copied.error());
  }
  return staged;
}

// A failure is only logged, since the caller's result is already decided. What remains still has
// its private name, so recover_plugin_store can try again.
void remove_staging_folder(const fs::path& folder) {
  std::error_code error;
  fs::remove_all(folder, error);
  if (error) {
    warn_plugin_store_once("staging_cleanup_failed");
    spdlog::warn("[plugins] failed to clean a private staging directory: {}", common::os_error_text(error));
  }
}

// Moves a staged folder to its final name. `staging` must be on the store's file system. After an
// error it may still exist, and removing it is left to the caller.
std::expected<void, std::string> publish_staged_plugin(const fs::path& store_root, std::string_view id,
                                                       const fs::path& staging) {
  if (!is_valid_plugin_id(id)) return std::unexpected(std::string(kInvalidPluginIdText));
  const fs::path destination = store_root / std::string(id);
  const fs::path backup = store_root / private_name(id, "backup");
  auto kind = entry_kind(destination);
  if (!kind) return std::unexpected(std::string("failed to inspect existing plugin destination"));
  // A link or file under the plug-in's name is refused rather than replaced; only a real folder
  // counts as an earlier version.
  const bool replacing = *kind != EntryKind::missing;
  if (replacing && *kind != EntryKind::directory)
    return std::unexpected(std::string("existing plugin destination is not a regular directory"));
  if (replacing && exchange_paths(staging, destination)) {
    // The new plugin is in place; the staging name now holds what it replaced.
    remove_staging_folder(staging);
    return {};
  }
  // errno still comes from the exchange attempt, so no call may be put between the two tests. Only
  // "not supported" leads on to the two renames below; other errors end here with the old plug-in
  // in place.
  if (replacing && errno != EINVAL && errno != ENOSYS)
    return std::unexpected(std::string("failed to publish staged plugin"));
  // From here until the next rename succeeds the plug-in has no folder under its id. If the
  // process stops in between, recover_plugin_store finds the backup and puts it back.
  if (replacing && !rename_path(destination, backup))
    return std::unexpected(std::string("failed to prepare existing plugin replacement"));
  if (!rename_path(staging, destination)) {
    bool rolled_back = true;
    if (auto now = entry_kind(destination); now && *now != EntryKind::missing)
      rolled_back = rename_path(destination, staging);
    // The backup returns only when the destination name is free; otherwise it stays under its
    // private name and the failure is logged.
    if (replacing && rolled_back) rolled_back = rename_path(backup, destination);
    if (!rolled_back) warn_plugin_store_once("replacement_rollback_failed", id);
    return std::unexpected(std::string("failed to publish staged plugin"));
  }
  if (replacing) {
    std::error_code error;
    fs::remove_all(backup, error);
    // The new version is already in place, so a backup that cannot be removed is logged and the
    // install still succeeds.
    if (error) {
      warn_plugin_store_once("backup_cleanup_failed", id);
      spdlog::warn("[plugins] installed plugin but could not remove its private backup: {}",
                   common::os_error_text(error));
    }
  }
  return {};
}

// Cleans up after interrupted installs. It must not run beside an install, because it cannot tell
// a staging folder in use from an abandoned one and would delete it.
void recover_plugin_store(const fs::path& store_root) {
  auto root_kind = entry_kind(store_root);
  if (!root_kind || *root_kind != EntryKind::directory) return;
  std::error_code error;
  std::vector<std::pair<fs::path, std::pair<std::string, std::string>>> leftovers;
  // The folder is listed completely before anything is renamed or deleted, so the changes cannot
  // disturb the iteration. If the listing fails, nothing is touched.
  for (fs::directory_iterator it(store_root, error), end; !error && it != end; it.increment(error)) {
    if (auto parsed = parse_private_name(it->path().filename().native())) leftovers.emplace_back(it->path(), *parsed);
  }
  if (error) {
    warn_plugin_store_once("recovery_scan_failed");
    return;
  }
  for (const auto& [path, parsed] : leftovers) {
    const auto& [id, kind] = parsed;
    auto own_kind = entry_kind(path);
    if (!own_kind || *own_kind != EntryKind::directory) continue;  // a link or a file is not ours
    const fs::path destination = store_root / id;
    // Looked up anew for each leftover: after one backup of an id has been restored, a second one
    // finds the destination taken and is removed as superseded.
    auto destination_kind = entry_kind(destination);
    if (kind == kBackupKind && destination_kind && *destination_kind == EntryKind::missing) {
      if (rename_path(path, destination)) {
        spdlog::warn("[plugins] restored plugin {} from the backup of an unfinished install", id);
        continue;
      }
      // The backup may be the only copy left, so it is kept for a later attempt instead of being
      // removed below.
      warn_plugin_store_once("backup_restore_failed", id);
      continue;
    }
    remove_staging_folder(path);
  }
}

// Removing a plug-in that is not there succeeds, so the call can be repeated. The id is checked
// before it is joined to the root, which keeps the recursive delete inside the store.
std::expected<void, std::string> remove_installed_plugin(const fs::path& store_root, std::string_view id) {
  if (!is_valid_plugin_id(id)) return std::unexpected(std::string(kInvalidPluginIdText));
  const fs::path folder = store_root / std::string(id);
  auto kind = entry_kind(folder);
  if (!kind) {
    warn_plugin_store_once("uninstall_inspect_failed", id);
    return std::unexpected(std::string("failed to inspect installed plugin"));
  }
  if (*kind == EntryKind::missing) return {};
  if (*kind != EntryKind::directory) return std::unexpected(std::string("installed plugin is not a regular directory"));
  std::error_code error;
  fs::remove_all(folder, error);
  if (error) {
    warn_plugin_store_once("uninstall_failed", id);
    return std::unexpected(std::string("failed to uninstall plugin"));
  }
  return {};
}

std::expected<void, std::string> uninstall_plugin(const DataFolderSource& data_folder, std::string_view id) {
  if (!is_valid_plugin_id(id)) return std::unexpected(std::string(kInvalidPluginIdText));
  auto root = open_plugin_store(data_folder);
  if (!root) {
    warn_plugin_store_once("root_unavailable");
    return std::unexpected(root.error());
  }
  return remove_installed_plugin(*root, id);
}

// Runs the steps in a fixed order: stage, verify, extension, publish. Each early return after
// staging removes the staging folder first. The result is the id from the manifest, not one given
// by the caller.
asio::awaitable<std::expected<std::string, std::string>> install_plugin_from_source(PluginInstallContext context,
                                                                                   fs::path source) {
  auto root = open_plugin_store(context.data_folder);
  if (!root) {
    warn_plugin_store_once("root_unavailable");
    co_return std::unexpected(root.error());
  }
  // The jobs run on another thread and capture copies, so they do not depend on references into
  // this frame.
  auto stage_job = [store_root = *root, source] { return stage_plugin_source(store_root, source); };
  auto blocking = common::async::run_blocking(std::move(stage_job));
  auto staged = co_await std::move(blocking);
  if (!staged) {
    warn_plugin_store_once("install_staging_failed");
    co_return std::unexpected(staged.error());
  }

  const std::string key = context.publisher_key ? context.publisher_key() : publisher_key_text();
  // Verifies the staged copy and not the source, so the files checked are the ones later
  // published, whatever happens to the source meanwhile.
  auto verify_job = [folder = staged->staging, key] { return verify_plugin_signature(folder, key); };
  auto blocking_2 = common::async::run_blocking(std::move(verify_job));
  auto verified = co_await std::move(blocking_2);
  if (!verified) {
    remove_staging_folder(staged->staging);
    warn_plugin_store_once(signature_error_code(verified.error()), staged->id);
    co_return std::unexpected(std::string(signature_error_message(verified.error())));
  }

  if (staged->blender_extension) {
    // Starts out as a failure, so a plug-in that needs an extension is refused with the "not
    // found" text when no installer was supplied.
    ExtensionStepResult step{true, std::string(kBlenderNotFound)};
    if (context.install_extension) {
      auto installing = context.install_extension(*staged->blender_extension, staged->id);
      step = co_await std::move(installing);
    }
    if (step.failed) {
      remove_staging_folder(staged->staging);
      co_return std::unexpected(std::move(step.text));
    }
  }

  auto publish_job = [store_root = staged->staging.parent_path(), id = staged->id, staging = staged->staging] {
    return publish_staged_plugin(store_root, id, staging);
  };
  auto blocking_3 = common::async::run_blocking(std::move(publish_job));
  auto published = co_await std::move(blocking_3);
  if (!published) {
    // Also harmless if the folder is already gone, as remove_all does not treat a missing path as
    // an error.
    remove_staging_folder(staged->staging);
    warn_plugin_store_once("commit_failed", staged->id);
    co_return std::unexpected(published.error());
  }
  co_return staged->id;
}

// Best effort: without a store or a folder of shipped plug-ins it ends quietly, and one plug-in's
// failure is logged without stopping the rest.
asio::awaitable<void> refresh_bundled_plugins(PluginInstallContext context, fs::path resource_folder) {
  auto root = open_plugin_store(context.data_folder);
  if (!root) co_return;
  const fs::path shipped_root = resource_folder / "resources" / "plugins";
  auto shipped_kind = entry_kind(shipped_root);
  if (!shipped_kind || *shipped_kind != EntryKind::directory) co_return;
  auto list_job = [shipped_root, store_root = *root] { return shipped_plugins_to_refresh(shipped_root, store_root); };
  auto blocking = common::async::run_blocking(std::move(list_job));
  const std::vector<std::string> ids = co_await std::move(blocking);
  for (const std::string& id : ids) {
    auto folder = resolve_shipped_plugin_resource(resource_folder, id);
    if (!folder) continue;
    // Shipped plug-ins take the same path as others, signature check included. They are installed
    // one after another, and each call gets its own copy of the context.
    auto install_plugin_from_source_awaitable = install_plugin_from_source(context, *folder);
    auto installed = co_await std::move(install_plugin_from_source_awaitable);
    if (installed) {
      spdlog::info("[plugins] refreshed bundled plugin to the shipped version (plugin_id={})", id);
    } else {
      warn_plugin_store_once("bundled_refresh_failed", id);
      spdlog::warn("[plugins] could not refresh bundled plugin (plugin_id={}): {}", id, installed.error());
    }
  }
}

}  // namespace vellumo::core::plugins
