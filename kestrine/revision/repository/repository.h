// The repository as the revision code sees it: a narrow interface. The open
// repository (its stores, settings, working tree and file-time queue) sits
// behind it and implements it; the revision code asks only what it needs:
// the repository's identities, its path rules, the revision states it
// stores, and the context of a linked (nested) repository.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/filter/path_filter.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/node/node.h"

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

 private:
  std::shared_ptr<FileTimeQueue> file_times_ = std::make_shared<FileTimeQueue>();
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

// A joined graft task's own result, or for one that ended abnormally an
// Internal error with the context "Graft task failed".
template <class T>
RepositoryResult<T> graft_task_error(JoinedTask<T> joined, std::source_location site = std::source_location::current()) {
  if (joined) return std::move(*joined);
  return std::unexpected(
      LibraryErrorKind(error_set::traced_error_with_context(error_set::StringError("task ended abnormally"),
                                                            "Graft task failed", site)));
}

// Writes the repository's immutable and mutable stores to stable storage;
// "Failed to flush stores to disk" on failure.
boost::asio::awaitable<RepositoryResult<void>> flush_stores(const RepositoryContext& context);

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
