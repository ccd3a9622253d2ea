// The repository as the revision code sees it: a narrow interface. The open
// repository (its stores, settings, working tree and file-time queue) sits
// behind it and implements it; the revision code asks only what it needs:
// the repository's identities, its path rules, the revision states it
// stores, and the context of a linked (nested) repository.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <variant>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock/clock.h"
#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/filter/path_filter.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/repository/write_token.h"
#include "kestrine/io/file_lock.h"

namespace kestrine::api {
class ExecutionContext;
}

namespace kestrine::storage {
class ImmutableStore;
class MutableStore;
class RemoteConnection;
}  // namespace kestrine::storage

namespace kestrine::revision::repository {

using error_set::LibraryErrorKind;
template <class T>
using RepositoryResult = std::expected<T, LibraryErrorKind>;

// A shared handle on one revision state, read through its node blocks.
using StateHandle = std::shared_ptr<node::StateBlocks>;

class RepositoryContext;

// How a repository is opened: `NoDisk` works on new, empty stores in memory
// and takes no lock; `Read` and `Write` take the repository's exclusive lock
// and use its stores; only `Write` saves the configuration, moves legacy
// anchors, rolls an interrupted commit forward and runs store maintenance.
enum class RepositoryAccess : std::uint8_t { NoDisk = 0, Read = 1, Write = 2 };

// The exclusive lock on the "lock" file of one dot directory. Every context of
// this process that opened the repository shares the one handle; the file is
// unlocked when the last of them lets go.
class ExclusiveAccess {
 public:
  ExclusiveAccess(std::filesystem::path dot_directory, io::FileLockGuard lock)
      : dot_directory_(std::move(dot_directory)), lock_(std::move(lock)) {}
  const std::filesystem::path& dot_directory() const { return dot_directory_; }
  bool holds() const { return lock_.holds(); }

 private:
  std::filesystem::path dot_directory_;
  io::FileLockGuard lock_;
};

// ---------------------------------------------------------------------------
// The remote connection cell: one connect attempt per opened repository,
// shared by every caller of `connection`; once settled it never changes.

using ConnectOutcome = std::expected<std::shared_ptr<storage::RemoteConnection>, error_set::TransportError>;
// The connect attempt running in the background; every holder awaits the same outcome.
class ConnectTask;
using SharedConnect = std::shared_ptr<ConnectTask>;

struct NoRemoteState {};
struct PendingState {
  SharedConnect task;
};
struct ConnectedState {
  std::shared_ptr<storage::RemoteConnection> connection;
};
struct FailedState {
  error_set::TransportError error;
};
using RemoteConnectionState = std::variant<NoRemoteState, PendingState, ConnectedState, FailedState>;

// A connection becomes `Connected`, a "no remote" error `NoRemote` (the error
// is dropped), any other error `Failed` holding it.
RemoteConnectionState connection_cell_from_result(ConnectOutcome outcome);

class RemoteConnectionCell {
 public:
  explicit RemoteConnectionCell(RemoteConnectionState state) : state_(std::move(state)) {}
  // A copy of the state (the connect task, when pending, is shared).
  RemoteConnectionState state() const;
  // True only when the cell can be read at once and is `NoRemote`; false when busy.
  bool is_no_remote() const;
  // The storage path's handle on the remote: none for `NoRemote`, the
  // connection once connected, and otherwise one handle (made once) whose
  // calls wait for the attempt and answer its failure.
  std::shared_ptr<storage::RemoteConnection> remote_handle() const;

 private:
  friend boost::asio::awaitable<ConnectOutcome> connection(const RemoteConnectionCell& cell);
  mutable std::shared_mutex lock_;
  mutable RemoteConnectionState state_;
  mutable std::shared_ptr<storage::RemoteConnection> handle_;  // under lock_
};

// Starts `connect` as a task of its own on the runtime the caller runs in
// (inside the caller's task context): it runs on when its waiters stop waiting.
// A task that throws gives the internal transport error "connect task failed".
SharedConnect start_connect_task(std::function<boost::asio::awaitable<ConnectOutcome>()> connect);
// Waits for the attempt's outcome (a copy of it for every waiter).
boost::asio::awaitable<ConnectOutcome> join_connect_task(SharedConnect task);

// The connection of the cell's remote: a new "no remote" error for `NoRemote`,
// the connection, a copy of the stored error, or (while pending) the one
// attempt's outcome, which the first waiter to finish stores in the cell.
boost::asio::awaitable<ConnectOutcome> connection(const RemoteConnectionCell& cell);
// The same for a context; a context without a cell has no remote.
boost::asio::awaitable<ConnectOutcome> connection(const RepositoryContext& context);
bool connection_cell_is_no_remote(const RepositoryContext& context);

// How an opened repository reaches its remote: the connection settings of the
// call that opened it, and a connector the transport installs (without one,
// the one attempt fails at once and every user of the remote is told so).
struct RemoteConnectArgs {
  std::string remote_url;
  base::AddressContext repository_id;
  std::string identity;
  std::string identity_token;
  std::string access_token;
  std::uint32_t max_connections = 0;
  std::string session_name;
};
using RemoteConnector = std::function<boost::asio::awaitable<ConnectOutcome>(RemoteConnectArgs)>;
void set_remote_connector(RemoteConnector connector);
// Copies into the local store what it lacks of `addresses` (and, with
// `follow_fragment_lists`, of everything their fragment lists reach), fetched
// through the repository's remote, one level of the lists at a time. Answers
// how many addresses were missing and fetched; fails only when the remote
// cannot be reached. A fetch that fails is skipped.
boost::asio::awaitable<RepositoryResult<std::uint64_t>> cache_from_remote(std::vector<base::Address> addresses,
                                                                         std::shared_ptr<const RepositoryContext> context,
                                                                         bool follow_fragment_lists);
// A pending cell whose connect attempt runs in the background, with the
// settings of the running call (none outside a call).
std::shared_ptr<RemoteConnectionCell> start_remote_connection(std::string remote_url,
                                                              base::AddressContext repository_id);

// A working-copy filter as contexts share it: the filter and the lock its
// verdict cache is used under. An empty share (no filter) excludes nothing.
struct FilterShare {
  std::shared_ptr<filter::PathFilter> filter;
  std::shared_ptr<std::mutex> lock;
};
// A new empty filter with a lock of its own: no pattern, no cached verdict.
FilterShare empty_filter_share();

// The repository settings the store options are made from.
struct StoreSettings {
  // Writes stay local (nothing is queued for the remote).
  bool remote_writes_off = false;
  // Content fetched from the remote is kept in the local store (the call's
  // `cache` setting, or a mounted working copy).
  bool keep_fetched = false;
  // A read into a file writes the destination itself, not a temporary file
  // renamed over it (the configuration's `file.direct_write`).
  bool direct_write = false;
  friend bool operator==(const StoreSettings&, const StoreSettings&) = default;
};

// One pending modification-time record of a working file: the mutable-store
// key of (repository, path) and the time.
struct FileTimeRecord {
  base::Hash key;
  std::uint64_t time = 0;
  friend bool operator==(const FileTimeRecord&, const FileTimeRecord&) = default;
};

// The key of a path's modification-time record: BLAKE3 of the namespace
// "quorvil", the key name "file-mtime", the repository's 16-byte identifier
// and the lower-cased path.
base::Hash mutable_key_file_mtime(const base::AddressContext& repository, std::string_view path);

// The repository's queue of modification-time records waiting to be written
// to its mutable store; any task may append, the writer takes them all.
class FileTimeQueue {
 public:
  void push(FileTimeRecord record);
  std::vector<FileTimeRecord> take_all();
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::deque<FileTimeRecord> records_;
};

// The open repository that hands out contexts.
class Repository {
 public:
  virtual ~Repository();
  // The context of the repository with this identity: this one, or a linked
  // repository nested in it.
  virtual boost::asio::awaitable<RepositoryResult<std::shared_ptr<RepositoryContext>>> context(
      base::AddressContext id) = 0;
};

// The working copy's revision when its own state cannot be read (its header lost or damaged)
// while the branch's head history still tells the revision before it: a call that writes the
// working copy (a stage, a commit, a sync) reads it as a state that holds nothing, with that
// number and parent, so that a commit on top of it stores every working file in full, parented
// by the lost revision's id, and a sync compares the working files with its target directly.
struct StandInRevision {
  base::Hash address;
  base::Hash parent;
  std::uint64_t number = 0;
};

class RepositoryContext {
 public:
  virtual ~RepositoryContext();

  // The repository's 16-byte identifier.
  virtual base::AddressContext id() const = 0;
  // The 16-byte identifier of the working copy (instance) the context was
  // opened for; zero when it has none. Its anchors are kept under it.
  virtual base::InstanceId instance_id() const { return {}; }
  // Whether the repository was opened with write access; stores of anchors,
  // registrations and branch items are refused (WriteRequired) without it.
  virtual bool has_write_access() const { return false; }
  // The two identities a repository handle holds side by side; a diff uses
  // node ids across states only when they are equal.
  virtual std::pair<base::AddressContext, base::AddressContext> identities() const = 0;

  // The path rules of this repository applied to one path below a parent
  // whose verdict is `parent`; an excluded path is reported through the
  // filter's exclusion sink. Safe to call from any task.
  virtual filter::MatchResult match_path_rules(const filter::FilterVerdict& parent, const paths::RepoPath& path,
                                               bool is_dir, std::uint8_t options) = 0;
  // The same for the entry `name` of the folder `folder` (the path the two
  // join into); a repository whose rules read only the lower-cased text
  // judges it without making that path.
  virtual filter::MatchResult match_entry_rules(const filter::FilterVerdict& parent, const paths::RepoPath& folder,
                                                std::string_view name, bool is_dir, std::uint8_t options) {
    return match_path_rules(parent, paths::path_join_frozen(folder, name), is_dir, options);
  }
  // The initial verdict of `path` under this repository's rules, judged from
  // scratch (all zero when the repository has no rules).
  virtual filter::FilterVerdict filter_matches(const paths::RepoPath&) { return {}; }
  // Whether the lists `lists` (`filter::kConsultIgnore`, `filter::kConsultView`)
  // of this repository's rules leave `path` out, its folders' rules included;
  // nothing is reported. False when the repository has no rules.
  virtual bool path_filtered_out(const paths::RepoPath&, bool /*is_dir*/, std::uint8_t /*lists*/) { return false; }

  // The revision state stored at a 32-byte address (zero: a new empty state).
  virtual boost::asio::awaitable<RepositoryResult<StateHandle>> read_state_data(base::Hash address) = 0;

  // The repository behind this context (for linked repositories).
  virtual std::shared_ptr<Repository> repository() const = 0;
  // Whether the caller may see the linked repository with this identity; a
  // diff descends only into linked repositories it may see.
  virtual bool authorize_linked_repository(const base::AddressContext&) const { return false; }

  // The repository's immutable store, shared with every reader and writer of
  // its content (none for a context opened without stores).
  virtual std::shared_ptr<storage::ImmutableStore> immutable_store() const;
  // The 16-byte partition the repository's immutable content is stored under.
  virtual base::AddressContext partition() const;
  // The repository's remote connection, or none when no remote is in use.
  virtual std::shared_ptr<storage::RemoteConnection> remote_connection_if_used() const;

  // The immutable store, the partition and the remote connection together, as the revision
  // code reads and writes its payloads (the remote is written to only when a write's options
  // allow it).
  immutable::StoreHandle revision_store() const {
    return {immutable_store(), partition(), remote_connection_if_used(), nullptr, nullptr};
  }
  // The keyed store; none when the repository has none.
  virtual std::shared_ptr<storage::MutableStore> mutable_store() const { return nullptr; }
  // The settings behind `make_read_options` and `make_write_options`.
  virtual StoreSettings store_settings() const { return {}; }
  // The working-copy filter (ignore file and view); none when the repository has no working copy.
  virtual std::shared_ptr<const filter::PathFilter> working_copy_filter() const { return nullptr; }
  // A share of the filter this context judges paths by, with its lock; empty
  // when the context has none to share (its rules are then its own).
  virtual FilterShare filter_share() const { return {}; }
  // The two paths, present together when the repository has a working tree.
  virtual std::optional<std::filesystem::path> working_tree_folder() const { return std::nullopt; }
  virtual std::optional<std::filesystem::path> dot_kestrine_folder() const { return std::nullopt; }

  // The remote connection cell of this context (none: no remote). A context
  // derived for another repository id has a cell of its own.
  virtual std::shared_ptr<RemoteConnectionCell> remote_cell() const { return nullptr; }
  // The remote's URL as the repository's configuration names it (none: no remote).
  virtual std::optional<std::string> remote_url() const { return std::nullopt; }
  // The exclusive lock the open took, when it took one.
  virtual std::shared_ptr<ExclusiveAccess> exclusive_access() const { return nullptr; }
  // The repository id that was opened (a linked repository's context keeps it).
  virtual base::AddressContext root_repository_id() const { return id(); }
  // "<unset>" when the context has no working tree.
  std::string working_tree_text() const;

  // "repository context has no working-tree path" / "... no dot kestrine path".
  RepositoryResult<std::filesystem::path> working_tree_path() const;
  RepositoryResult<std::filesystem::path> dot_kestrine_path() const;
  // Reads of state payloads.
  immutable::ReadOptions make_read_options() const;
  // No fixed-size chunks, no marks, remote writes unless the settings turn them off.
  immutable::WriteOptions make_write_options() const;
  // Modification-time records waiting to be written (a copy made by
  // `with_filter` hands in those of the context it was made from).
  virtual FileTimeQueue& file_time_queue() { return *file_times_; }
  // The same queue shared, for the filesystem operations that hand theirs to it.
  virtual std::shared_ptr<FileTimeQueue> shared_file_time_queue() const { return file_times_; }
  // Appends the record of (this repository, path) at `time`.
  void queue_file_mtime_record(std::string_view path, std::uint64_t time);

  // A context equal to `context` in everything but its path rules, which
  // come from `filter` alone (an empty share: no path is excluded). The
  // stores, connection, paths, identities and settings stay those of
  // `context`, shared; `context` and its filter are not changed. A copy of a
  // copy is made from the context the first was made from.
  static std::shared_ptr<RepositoryContext> with_filter(std::shared_ptr<RepositoryContext> context,
                                                        FilterShare filter);

  // The stand-in of this call's working copy revision (none: its state reads, or nobody asked).
  virtual std::shared_ptr<const StandInRevision> stand_in_revision() const;
  virtual void set_stand_in_revision(std::shared_ptr<const StandInRevision> stand_in);

 private:
  std::shared_ptr<FileTimeQueue> file_times_ = std::make_shared<FileTimeQueue>();
  mutable std::mutex stand_in_lock_;
  std::shared_ptr<const StandInRevision> stand_in_;  // under stand_in_lock_
};

// A copy of `context` under a new, empty filter of its own: no path is
// ignored and none is out of view, the repository's dot folders, conflict
// side files and temporary files included. The diffs of a merge run under
// such a copy. No I/O, no failure.
std::shared_ptr<RepositoryContext> unfiltered_context(std::shared_ptr<RepositoryContext> context);

// The outcome of a joined task: its own result, or none when it ended
// abnormally (it threw or was cancelled).
template <class T>
using JoinedTask = std::optional<RepositoryResult<T>>;

// Folds one joined task into the first failure of its set: a task that ended
// abnormally counts as the Internal error "task failure"; an error is kept
// only while no earlier one is; a success leaves the slot alone.
template <class T>
void collect_task_result(JoinedTask<T> joined, std::optional<LibraryErrorKind>& first_error,
                         std::source_location site = std::source_location::current()) {
  if (first_error) return;
  if (!joined) {
    first_error = LibraryErrorKind(error_set::traced_error("task failure", site));
  } else if (!*joined) {
    first_error = std::move(joined->error());
  }
}

// Starts tasks inside one call's execution context, on the runtime the
// spawning thread runs in (the library's main runtime outside any).
class ContextSpawner {
 public:
  explicit ContextSpawner(std::shared_ptr<api::ExecutionContext> context) : context_(std::move(context)) {}
  void spawn(boost::asio::awaitable<void> task) const;
  const std::shared_ptr<api::ExecutionContext>& context() const { return context_; }

 private:
  std::shared_ptr<api::ExecutionContext> context_;
};
// The running task's call as a spawner; none outside any call.
std::shared_ptr<ContextSpawner> current_context_spawner();
// Spawns `task` through the running call's spawner when there is one, else on
// the calling thread's runtime with whatever task context it carries.
void spawn_in_current_context(boost::asio::awaitable<void> task);

// A joined graft task's own result, or for one that ended abnormally an
// Internal error with the context "Graft task failed".
template <class T>
RepositoryResult<T> graft_task_error(JoinedTask<T> joined, std::source_location site = std::source_location::current()) {
  if (joined) return std::move(*joined);
  return std::unexpected(
      LibraryErrorKind(error_set::traced_error_with_context(error_set::StringError("task ended abnormally"),
                                                            "Graft task failed", site)));
}

// Writes the repository's immutable and then its mutable store to stable
// storage (with `sync`, data and files are synced too); both are always asked,
// the immutable store's error wins. A failure of a background write-out of
// the same repository since the last flush is reported here when the flush
// itself succeeds. Errors carry "Failed to flush stores to disk".
boost::asio::awaitable<RepositoryResult<void>> flush_stores(const RepositoryContext& context, bool sync = true);

// What a call on a repository leaves behind when it ends, placed in the
// process-wide background task set: a write-out of the stores (the mutable
// store only when the context holds the write token; synced when the call's
// `sync_data` is set; the exclusive lock is held until it is done; a failure
// is kept for the next `flush_stores` of that repository) and, when the
// call's `store_keep_alive` is set, a task that keeps both stores open for
// `store_keep_alive_seconds` (0: 10 s) so that the next call finds them.
void finish_repository_call(const std::shared_ptr<RepositoryContext>& context);
// The same with the settings given (tests, callers outside a call).
struct FinishSettings {
  bool sync = false;
  std::optional<std::chrono::seconds> keep_alive;
};
void finish_repository_call(const std::shared_ptr<RepositoryContext>& context, FinishSettings settings);

// Waits for every write-out and keep-alive that calls of this process have
// left running (those spawned while it waits are left for a later flush), and
// answers the first failure among the write-outs it waited for, or among
// those that failed since the last flush reported one. A flush that starts
// while another waits waits for the same tasks and reports the same failure;
// abandoning a flush cancels nothing. The ended state is checked again every
// `BACKGROUND_DRAIN_RECHECK` of `clock`, so a lost wake-up only delays it.
inline constexpr std::chrono::milliseconds BACKGROUND_DRAIN_RECHECK{20};
boost::asio::awaitable<RepositoryResult<void>> drain_background_tasks(
    const vellumo::common::Clock& clock = vellumo::common::system_clock());

// The maintenance of an opened repository's immutable store: off, or the
// limits of the configuration's store table (the defaults when it has none;
// a key missing from a present table counts as 0).
struct MaintenanceSettings {
  std::uint64_t max_capacity = 0;
  std::uint64_t eviction_delay = 0;
  std::uint64_t max_size = 0;
  std::uint64_t compaction_delay = 0;
  friend bool operator==(const MaintenanceSettings&, const MaintenanceSettings&) = default;
};
inline constexpr MaintenanceSettings DEFAULT_MAINTENANCE{2'000'000, 30, 10'737'418'240ULL, 50};

// ---------------------------------------------------------------------------
// Opening and creating repositories on disk (the local repository component
// implements these; link it to call them).

// Opens the repository of the working tree `path`: the dot directory (".quorvil"
// when that exists, else ".kestrine"; one that is a link is refused), for
// `Read` and `Write` the exclusive lock shared by every open of this process
// (waited for without a time limit, ended by cancelling the call), "id" and
// "instance" (never through a link; a missing or short "id" is "Repository not
// found"), the configuration, the stores (new in memory for `NoDisk`, the
// process's in-memory stores with the call's `in_memory`, else those on disk),
// the instance id (recovered from a registration of this path, or new), the
// store maintenance of a `Write` open (started with the store; no evictor
// without a remote, whose payloads exist nowhere else), and
// with a write token the instance registration, the legacy anchors moved into
// the store and, with `Write`, an interrupted commit rolled forward. On
// failure everything acquired is released.
boost::asio::awaitable<RepositoryResult<std::shared_ptr<RepositoryContext>>> open_repository(
    WriteTokenHold write_token, std::string path, RepositoryAccess access);

// The arguments of the repository-create command.
struct CreateRepositoryArgs {
  std::string repository_url;
  std::string description;
  std::string id;                      // 32 hex digits, else a new id
  std::uint32_t vfs = 0;               // 0 none, 1 default, 2 swfs
  std::uint32_t use_shared_store = 0;  // 0 inherit, 1 enabled, 2 disabled
  std::string shared_store_path;
};

// Creates a repository in the call's `repository_path`: its name from the URL
// (offline or local: the whole text) or the folder, checked by
// `valid_repository_name`; "Repository already exist in path {}" when a dot
// directory is there, unless `force` removes it (a link is removed, never
// followed); the layout, stores and default branch "main"; the metadata record
// and the name-to-id item; a flush; the "repositoryCreate" event. A failure
// after the dot directory was made removes what this create made.
boost::asio::awaitable<RepositoryResult<base::AddressContext>> create_repository(CreateRepositoryArgs args);

// 1 to 1000 bytes of ASCII letters, digits, '_', '.', '-' and '/', split at
// '/' into parts none of which is empty or starts with '.'.
bool valid_repository_name(std::string_view name);

// The link record of a link node: a u32 tag (0xFFFFFFFF: no link), the linked
// repository's identity and the linked state's address.
struct LinkRecord {
  std::uint32_t tag = 0xFFFFFFFF;
  base::AddressContext repository;
  base::Hash state;
};
inline constexpr std::uint32_t NO_LINK = 0xFFFFFFFF;

struct LinkedState {
  std::shared_ptr<RepositoryContext> repository;
  StateHandle state;
};

// The repository and state a link record names: the given pair for "no link"
// and for a record naming the given repository and the given state's own
// address; otherwise the linked repository's context and the state read from it.
boost::asio::awaitable<RepositoryResult<LinkedState>> open_link_state(const LinkRecord& link,
                                                                       std::shared_ptr<RepositoryContext> repository,
                                                                       StateHandle state);

}  // namespace kestrine::revision::repository
