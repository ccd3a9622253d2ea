// A repository laid out on the local disk: its repository context over the
// local stores, and the creation of a new repository's layout (the dot
// directory with `id`, `instance` and `config.toml`, the stores, the
// instance registration, the default branch and the current anchor's
// branch).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/config/records.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/filter/path_filter.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/repository/write_token.h"

namespace kestrine::revision::local_repository {

using error_set::RepositoryError;
template <class T>
using LocalResult = std::expected<T, RepositoryError>;

inline constexpr std::string_view DOT_DIRECTORY = ".kestrine";
inline constexpr std::string_view ID_FILE = "id";
inline constexpr std::string_view CONFIG_FILE = "config.toml";
inline constexpr std::string_view SHARED_STORE_LOG_TARGET = "kestrine_revision::shared_store";

// What a local repository is made of; shared by its contexts.
struct LocalStores {
  std::shared_ptr<storage::ImmutableStore> immutable;
  std::shared_ptr<storage::MutableStore> mutable_store;
};

struct LocalRepositoryParts {
  std::filesystem::path root;       // the working tree
  std::filesystem::path dot;        // its dot directory
  base::AddressContext id;
  base::InstanceId instance;
  LocalStores stores;
  bool write_access = true;
  repository::WriteTokenHold write_token;  // held for the context's life; none for a reader
  config::RepositoryConfig config;
  // The exclusive lock the open took (none for `NoDisk` and for a create).
  std::shared_ptr<repository::ExclusiveAccess> exclusive_access;
  // The remote connection cell of the context the open built (none: no remote).
  std::shared_ptr<repository::RemoteConnectionCell> remote;
  // Maintenance of the immutable store; none when it is off.
  std::optional<repository::MaintenanceSettings> maintenance;
  repository::RepositoryAccess access = repository::RepositoryAccess::Write;
  // What the context's reads and writes are built with.
  repository::StoreSettings store_settings;
};

// The store settings of a repository opened with `config` by the running
// call: fetched content kept locally when the call's `cache` setting is on or
// the working copy is a mounted file system; direct writes from the
// configuration's `file` table.
repository::StoreSettings repository_store_settings(const config::RepositoryConfig& config);

// The repository context of a local repository. The remote slot holds the
// transport's NoRemote error: a local repository has no remote.
class LocalRepositoryContext final : public repository::RepositoryContext,
                                     public std::enable_shared_from_this<LocalRepositoryContext> {
 public:
  // The cell: the given one, else a new one in `NoRemote`.
  LocalRepositoryContext(std::shared_ptr<const LocalRepositoryParts> parts, base::AddressContext id,
                         std::shared_ptr<repository::RemoteConnectionCell> remote = nullptr);
  // The same, with the working-copy filter (and its lock) another context of
  // the same working tree loaded already, instead of reading its files again.
  LocalRepositoryContext(std::shared_ptr<const LocalRepositoryParts> parts, base::AddressContext id,
                         std::shared_ptr<repository::RemoteConnectionCell> remote, repository::FilterShare filter);

  base::AddressContext id() const override { return id_; }
  base::InstanceId instance_id() const override { return parts_->instance; }
  bool has_write_access() const override { return parts_->write_access; }
  std::pair<base::AddressContext, base::AddressContext> identities() const override { return {id_, id_}; }
  filter::MatchResult match_path_rules(const filter::FilterVerdict& parent, const paths::RepoPath& path, bool is_dir,
                                       std::uint8_t options) override;
  filter::MatchResult match_entry_rules(const filter::FilterVerdict& parent, const paths::RepoPath& folder,
                                        std::string_view name, bool is_dir, std::uint8_t options) override;
  filter::FilterVerdict filter_matches(const paths::RepoPath& path) override;
  bool path_filtered_out(const paths::RepoPath& path, bool is_dir, std::uint8_t lists) override;
  boost::asio::awaitable<repository::RepositoryResult<repository::StateHandle>> read_state_data(
      base::Hash address) override;
  std::shared_ptr<repository::Repository> repository() const override;
  std::shared_ptr<storage::ImmutableStore> immutable_store() const override { return parts_->stores.immutable; }
  base::AddressContext partition() const override { return id_; }
  std::shared_ptr<storage::MutableStore> mutable_store() const override { return parts_->stores.mutable_store; }
  std::shared_ptr<const filter::PathFilter> working_copy_filter() const override { return filter_; }
  repository::FilterShare filter_share() const override { return {filter_, filter_lock_}; }
  std::optional<std::filesystem::path> working_tree_folder() const override { return parts_->root; }
  std::optional<std::filesystem::path> dot_kestrine_folder() const override { return parts_->dot; }
  std::shared_ptr<repository::RemoteConnectionCell> remote_cell() const override { return remote_; }
  std::optional<std::string> remote_url() const override { return parts_->config.remote_url; }
  repository::StoreSettings store_settings() const override { return parts_->store_settings; }
  std::shared_ptr<repository::ExclusiveAccess> exclusive_access() const override { return parts_->exclusive_access; }
  base::AddressContext root_repository_id() const override { return parts_->id; }

  const config::RepositoryConfig& config() const { return parts_->config; }
  const repository::WriteTokenHold& write_token() const { return parts_->write_token; }
  const std::optional<repository::MaintenanceSettings>& maintenance() const { return parts_->maintenance; }
  repository::RepositoryAccess access() const { return parts_->access; }
  const LocalStores& stores() const { return parts_->stores; }
  // The remote slot: the connection, or why there is none.
  const error_set::TransportError& remote_error() const { return remote_error_; }

 private:
  std::shared_ptr<const LocalRepositoryParts> parts_;
  base::AddressContext id_;
  // The filter caches its verdicts: one caller at a time.
  std::shared_ptr<filter::PathFilter> filter_;
  std::shared_ptr<std::mutex> filter_lock_ = std::make_shared<std::mutex>();
  error_set::TransportError remote_error_;
  std::shared_ptr<repository::RemoteConnectionCell> remote_;
};

std::shared_ptr<LocalRepositoryContext> new_repository_context(LocalRepositoryParts parts);
// The same, sharing `filter` (from a context of the same root and dot directory).
std::shared_ptr<LocalRepositoryContext> new_repository_context(LocalRepositoryParts parts,
                                                               repository::FilterShare filter);

// In-memory stores stay registered under their dot directory for the life of
// the process, so that a later open of the same repository finds them;
// registering again replaces (and releases) the earlier pair.
void register_open_stores(const std::filesystem::path& dot, LocalStores stores);
std::optional<LocalStores> find_open_stores(const std::filesystem::path& dot);
// Drops the pair registered under the dot directory (a create that failed).
void forget_open_stores(const std::filesystem::path& dot);

// The creates of one working tree, serialized across processes: the lock on
// the working tree's folder itself (made when missing), waited for.
using CreationHold = std::shared_ptr<void>;
boost::asio::awaitable<LocalResult<CreationHold>> lock_repository_creation(const std::filesystem::path& working_tree);

// Whether the dot directory holds a finished repository: a create writes the
// identity file last, so a folder without it is one a stopped create left.
bool repository_is_sealed(const std::filesystem::path& dot);

// The identity file is written last, but it is not the only sign of a
// finished repository: branch heads in the stores say that revisions were
// made. A dot directory without the identity file whose own stores hold a
// branch head is a repository that lost the file, never a stopped create: it
// is neither laid out again nor opened as if it were missing.
inline constexpr std::string_view LOST_IDENTITY_TEXT = "lost its identity file";
// "the repository in {dot} lost its identity file {dot}/id; its stores hold revisions".
std::string lost_identity_message(const std::filesystem::path& dot);
// Whether the store holds a non-zero branch head of any repository.
boost::asio::awaitable<LocalResult<bool>> store_holds_branch_head(storage::MutableStore& store);
// Whether the dot directory's own mutable store (not a shared one) holds a
// branch head; false when it has no mutable store.
boost::asio::awaitable<LocalResult<bool>> dot_stores_hold_revisions(const std::filesystem::path& dot);

// A create over `dot` is refused, before it writes anything, when the dot
// directory's own stores hold revisions: `RepositoryAlreadyExists` when the
// identity file is whole, else `RepositoryDamaged` naming the identity file
// (its display holds `LOST_IDENTITY_TEXT`).
boost::asio::awaitable<LocalResult<void>> refuse_create_over_revisions(const std::filesystem::path& dot);

// The files of the dot directory whose writers keep no record of their
// temporaries (the identity file and the instance file): each written
// through "<name>.tmp", or where something stands there a free name beside
// it ("<name>.tmp.<16 hexadecimal digits>"), renamed over the file through
// its placing name (io::psync::placing_path_of) and, when a failed write
// takes it back, set aside under its removal name first.
std::span<const std::string_view> unrecorded_dot_files();
// Whether the dot directory's entry `name` has one of the forms a write of
// the dot directory's file `file` gives its temporary.
bool is_leftover_temporary_of(std::string_view name, std::string_view file);

// What a writer killed before its end left in the dot directory `dot`: a
// regular file at a temporary name of one of `unrecorded_dot_files` (only
// the library writes in the dot directory, so one there is the library's
// own), with `dot_files`; and with every call the temporaries a file
// write's record notes, each removed only while it still is the very file
// made (revision::fs::take_back_file_write_blocking), and the record. For
// the holder of the lock that keeps every writer of these files out: the
// repository's lock (sealed) or the creation lock (not yet sealed). A
// removal that fails is logged and the rest goes on: a leftover only takes
// room. The number of entries removed.
std::size_t clear_leftover_temporaries_blocking(const std::filesystem::path& dot, bool dot_files);
boost::asio::awaitable<std::size_t> clear_leftover_temporaries(std::filesystem::path dot, bool dot_files);

// Writes the identity file (under a temporary name, synced, renamed, folder
// synced): the mark that the create has finished.
boost::asio::awaitable<LocalResult<void>> seal_local_repository(const std::filesystem::path& dot,
                                                                const base::AddressContext& id);

struct CreateLocalRepository {
  std::filesystem::path path;
  config::RepositoryConfig config;
  base::AddressContext id;
  base::AddressContext default_branch;
  std::string default_branch_name = "main";
  repository::WriteTokenHold write_token;
  // None: taken from the running call's settings (`in_memory`).
  std::optional<bool> in_memory;
  // The caller's hold of `lock_repository_creation` (none: the create takes
  // it for its own run).
  CreationHold creation;
  // False: the caller writes more into the repository and seals it itself
  // (`seal_local_repository`), still holding `creation`.
  bool seal = true;
};

// Lays the repository out (over what is in the dot directory: a stopped
// create's leftovers, or a repository whose stores hold the default branch)
// and gives its context, under the creation lock; the identity file is
// written last, once everything else is on disk. Whether a finished
// repository may be laid out again is the caller's to check under the same
// lock (`repository_is_sealed`); stores of the dot directory that hold
// revisions are refused here whatever the caller checked
// (`refuse_create_over_revisions`), before anything is written: the dot
// directory's instance file is written only after that check. Nothing is rolled back here
// (`create_repository` removes a half-made dot directory). A shared store or
// a virtual file system working copy is refused.
boost::asio::awaitable<LocalResult<std::shared_ptr<LocalRepositoryContext>>> create_local_repository(
    CreateLocalRepository request);

}  // namespace kestrine::revision::local_repository

namespace kestrine::revision::local_repository {

// The dot directory of a working tree: ".quorvil" when an entry of that name
// is there, else ".kestrine" (whether or not it exists).
std::filesystem::path repository_dot_dir(const std::filesystem::path& working_tree);

// Maintenance of an open: off without write access, with `no_gc` or
// `dry_run`; else the store table, or the defaults when there is none.
std::optional<repository::MaintenanceSettings> store_maintenance_settings(bool write_access, bool no_gc_or_dry_run,
                                                                         const std::optional<config::StoreConfig>& table);

// A repository URL split into the remote (scheme "://" host [":" port]; empty
// for a local-only text without "://") and the repository name. Without
// "://" and not local-only the text is read with "kestrines://" in front.
struct RepositoryUrl {
  std::string remote;
  std::string name;
  friend bool operator==(const RepositoryUrl&, const RepositoryUrl&) = default;
};
std::expected<RepositoryUrl, error_set::LibraryErrorKind> parse_repository_url(std::string_view text, bool local_only);

// Shared stores. A remote's folder name: its remote key with the characters
// a file name cannot hold made '_'.
std::string remote_url_dir_name(std::string_view remote);
// Below the global data folder: "shared_store"/<name>, else <name>, else the
// address with its scheme kept; the first when none exists.
std::expected<std::filesystem::path, error_set::LibraryErrorKind> default_shared_store_path(std::string_view remote);
// The store folder of a root: "shared_store", else "global_store", else
// SharedStoreNotFound naming root/"shared_store".
std::expected<std::filesystem::path, error_set::LibraryErrorKind> find_shared_store_dir(const std::filesystem::path& root);
// The root of the remote's shared store: the configured folder joined with
// the remote's folder name, else the global default store of the remote, else
// `default_shared_store_path`; "no remote url" without a remote.
boost::asio::awaitable<std::expected<std::filesystem::path, error_set::LibraryErrorKind>> resolve_shared_store_path(
    config::SharedStoreToUseConfig choice, std::optional<std::string> remote);
// Whether the two remotes have the same remote key ("No shared store remote
// URL" / "No repository remote URL" when one is absent).
std::expected<bool, error_set::LibraryErrorKind> same_remote_url(const std::optional<std::string>& store_remote,
                                                                 const std::optional<std::string>& repository_remote);
// The store folder of the repository's shared store, none when it uses none.
boost::asio::awaitable<std::expected<std::optional<std::filesystem::path>, error_set::LibraryErrorKind>>
shared_store_for_repository(config::RepositoryConfig repository_config);

}  // namespace kestrine::revision::local_repository
