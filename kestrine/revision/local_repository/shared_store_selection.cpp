// Where a repository's shared store lives: the folder its configuration
// names (one root per remote below it), else the global configuration's
// default store of the remote, else the default place under the global data
// folder; checked against the repository's remote.
#include <sys/stat.h>

#include <utility>

#include "kestrine/base/paths/mount_paths.h"
#include "kestrine/config/files.h"
#include "kestrine/config/global_dirs.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/local_repository/local_repository.h"

namespace kestrine::revision::local_repository {

namespace {

using error_set::LibraryErrorKind;

// Uses lstat, which does not follow a final symbolic link, so a dangling link counts as existing.
// Every lstat failure, including a denied permission, reads as absent.
bool entry_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The default argument is evaluated where the function is called, so the error carries the
// caller's location rather than this one.
std::unexpected<LibraryErrorKind> message_error(std::string message,
                                                std::source_location site = std::source_location::current()) {
  return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(std::move(message), site)));
}

// Moves the error out of a failed result and adds `message` and the caller's location. Call it
// only after testing that the result holds no value, since error() needs that.
template <class T, class Source>
std::unexpected<LibraryErrorKind> failure(std::expected<T, Source>&& result, std::string_view message,
                                          std::source_location site = std::source_location::current()) {
  return std::unexpected(error_set::convert_error_with_location<LibraryErrorKind>(
      std::move(result.error()), error_set::Location::with_context(site, message)));
}

std::unexpected<LibraryErrorKind> shared_store_not_found(const std::filesystem::path& path) {
  return std::unexpected(LibraryErrorKind::make(error_set::SharedStoreNotFound{path.string()}));
}

}  // namespace

// Built from the store key, not the raw text, so remotes with equal keys share one folder.
// Changing this mapping would stop existing stores from being found under their names.
std::string remote_url_dir_name(std::string_view remote) {
  return base::sanitize_file_name(config::remote_store_key(remote));
}

// Tries three places in order and returns the first that exists. When none does, the
// "shared_store" candidate is returned anyway, so success does not mean that the folder is there.
std::expected<std::filesystem::path, LibraryErrorKind> default_shared_store_path(std::string_view remote) {
  auto data = config::global_data_dir();
  if (!data) return failure(std::move(data), "getting shared store path");
  const std::string name = remote_url_dir_name(remote);
  const std::filesystem::path first = *data / "shared_store" / name;
  if (entry_exists(first)) return first;
  const std::filesystem::path second = *data / name;
  if (entry_exists(second)) return second;
  std::string_view trimmed = remote;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::filesystem::path third = *data / base::sanitize_file_name(trimmed);
  if (entry_exists(third)) return third;
  return first;
}

// "shared_store" wins when both folders exist, and it is also the path named in the error when
// neither does.
std::expected<std::filesystem::path, LibraryErrorKind> find_shared_store_dir(const std::filesystem::path& root) {
  if (entry_exists(root / "shared_store")) return root / "shared_store";
  if (entry_exists(root / "global_store")) return root / "global_store";
  return shared_store_not_found(root / "shared_store");
}

// Picks the root only; whether a store is there is checked later by find_shared_store_dir. An
// explicit path is decided first, so the global configuration is not loaded for it.
boost::asio::awaitable<std::expected<std::filesystem::path, LibraryErrorKind>> resolve_shared_store_path(
    config::SharedStoreToUseConfig choice, std::optional<std::string> remote) {
  if (choice.shared_store_path) {
    auto resolved = paths::resolve_user_path(*choice.shared_store_path);
    if (!resolved) co_return failure(std::move(resolved), "resolving shared store path");
    if (!remote) co_return message_error("no remote url");
    // The configured folder can serve several remotes, so each gets its own subfolder: "/stores"
    // becomes "/stores/" plus the remote's folder name.
    co_return *resolved / remote_url_dir_name(*remote);
  }
  auto loading = config::load_global_config();
  auto global = co_await std::move(loading);
  if (!global) co_return failure(std::move(global), "loading global config");
  if (!remote) co_return message_error("no remote url");
  // Looked up by the same key that names the folders. The path found is used as it stands, with no
  // folder per remote added, unlike the explicit path above.
  auto found = global->default_shared_stores.find(std::string(config::remote_store_key(*remote)));
  if (found != global->default_shared_stores.end()) {
    auto resolved = paths::resolve_user_path(found->second.path_to_store);
    if (!resolved) {
      co_return std::unexpected(LibraryErrorKind(error_set::traced_error_with_context(
          error_set::StringError("bad path"), "getting shared store path", std::source_location::current())));
    }
    co_return *resolved;
  }
  co_return default_shared_store_path(*remote);
}

// An absent URL on either side is an error rather than a mismatch, so two absent URLs do not pass
// as equal. Keys are compared, not the raw text.
std::expected<bool, LibraryErrorKind> same_remote_url(const std::optional<std::string>& store_remote,
                                                      const std::optional<std::string>& repository_remote) {
  if (!store_remote) return message_error("No shared store remote URL");
  if (!repository_remote) return message_error("No repository remote URL");
  return config::remote_store_key(*store_remote) == config::remote_store_key(*repository_remote);
}

// An empty optional means that the repository uses no shared store; a store that is wanted but
// missing or of another remote is an error. The configuration is taken by value so that `choice`,
// a reference into it, stays valid across the awaits.
boost::asio::awaitable<std::expected<std::optional<std::filesystem::path>, LibraryErrorKind>>
shared_store_for_repository(config::RepositoryConfig repository_config) {
  const auto& choice = repository_config.shared_store_to_use;
  // An unset flag counts as off, even when a store path is configured.
  if (!choice || !choice->use_shared_store.value_or(false)) co_return std::nullopt;
  auto resolving = resolve_shared_store_path(*choice, repository_config.remote_url);
  auto root = co_await std::move(resolving);
  if (!root) co_return std::unexpected(std::move(root.error()));
  auto folder = find_shared_store_dir(*root);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto loading = config::load_config_file<config::SharedStoreConfig>(*folder / "shared_store.toml");
  auto store_config = co_await std::move(loading);
  // The file's presence is tested besides the load result, so an absent file is refused even if
  // loading gave a configuration. A failed load gives the same not-found error, without its own
  // cause.
  if (!store_config || !entry_exists(*folder / "shared_store.toml")) co_return shared_store_not_found(*folder);
  auto same = same_remote_url(store_config->remote_url, repository_config.remote_url);
  if (!same) co_return std::unexpected(std::move(same.error()));
  if (!*same) {
    co_return message_error("Loading the shared store for a repo with remote url \"" +
                            repository_config.remote_url.value_or("") + "\" but the shared store had the remote url \"" +
                            store_config->remote_url.value_or("") + "\"");
  }
  // This is the folder holding "shared_store.toml", one level below the resolved root.
  co_return *folder;
}

}  // namespace kestrine::revision::local_repository
