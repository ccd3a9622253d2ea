// Cloning a revision's file tree into a directory of the working copy: every
// directory of the state is created (or found), every file written (an
// identical file already there is kept, a different one refused unless
// `force` replaces it), and a link to another repository cloned below its
// directory when that repository can be reached (left out quietly when it
// cannot). At most 100 file writes run at once; directory steps get tasks of
// their own up to 10,000 in flight and are walked in place beyond that, on an
// explicit stack: no depth of tree costs native stack, nor a chain of waits. A dry run creates,
// writes and deletes nothing.
//
// Names read from a state are outside input: an empty name, ".", "..", or a
// name holding '/' or NUL fails the clone with "Failed to deserialize node
// name" before anything is made for it; every write goes through the
// provider's checked join, which follows no link on the way.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.h"
#include "common/async/task_set.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::clone {

using error_set::LibraryErrorKind;
template <class T>
using CloneResult = std::expected<T, LibraryErrorKind>;

inline constexpr std::string_view CLONE_LOG_TARGET = "kestrine_revision::repository::clone";
inline constexpr std::size_t FILE_PERMITS = 100;
inline constexpr std::uint64_t DIRECTORY_TASK_LIMIT = 10'000;
inline constexpr std::string_view BAD_NODE_NAME = "Failed to deserialize node name";

// Read by nothing in the clone; its maker builds it with the defaults.
struct CloneSettings {};

// A file's modification time as the clone left it (0 when what stands there
// is not a file), for the working copy's file-time records.
struct FileMtimeRecord {
  std::string path;
  std::uint64_t mtime = 0;
};

// The clone's record channel: unbounded, many writers, kept in push order.
class RecordChannel {
 public:
  void push(FileMtimeRecord record);
  std::vector<FileMtimeRecord> drain();

 private:
  std::mutex mutex_;
  std::vector<FileMtimeRecord> records_;
};

// Limits and progress of one clone, nested links included.
struct CloneCounters {
  vellumo::common::async::Semaphore file_inflight{FILE_PERMITS};
  std::atomic<std::uint64_t> files_started{0};
  std::atomic<std::uint64_t> files_in_flight{0};
  std::atomic<std::uint64_t> files_complete{0};
  std::atomic<std::uint64_t> files_retained{0};
  std::atomic<std::uint64_t> files_replaced{0};
  std::atomic<std::uint64_t> bytes_transferred{0};
  std::atomic<std::uint64_t> directories_in_flight{0};
  // The most file tasks seen running at once.
  std::atomic<std::uint64_t> files_in_flight_peak{0};

  // Whether the parent directory with this path hash is known to exist.
  bool directory_known(std::uint64_t hash);
  void add_directory(std::uint64_t hash);
  // Directories this clone made where nothing stood: no file can be there
  // before the clone writes it, so none is looked for.
  bool directory_fresh(std::uint64_t hash);
  void add_fresh_directory(std::uint64_t hash);

 private:
  std::mutex directories_mutex_;
  std::unordered_set<std::uint64_t> directories_;
  std::unordered_set<std::uint64_t> fresh_directories_;
};

// The first failure of a clone; later ones are dropped. Once it holds one,
// no walk reads further children.
class CloneFailure {
 public:
  void offer(LibraryErrorKind error);
  bool holds() const;
  std::optional<LibraryErrorKind> take();

 private:
  mutable std::mutex mutex_;
  std::optional<LibraryErrorKind> error_;
};

// What every task of one clone shares. Every task of the clone (file writes,
// links, directory walks) runs in its one task set, which the clone waits
// for once: no walk waits for the walks below it.
struct CloneContext {
  std::shared_ptr<repository::RepositoryContext> repository;
  state::RevisionStateHandle state;
  fs::ProviderHandle provider;
  std::shared_ptr<const CloneSettings> settings;
  std::shared_ptr<CloneCounters> counters;
  std::shared_ptr<RecordChannel> records;
  std::shared_ptr<vellumo::common::async::TaskSet> tasks;
  std::shared_ptr<CloneFailure> failure;
  bool dry_run = false;
  bool force = false;
  // Directory steps in flight beyond which subdirectories are walked in place.
  std::uint64_t directory_task_limit = DIRECTORY_TASK_LIMIT;
  // The repositories the walk is nested in, outermost (the clone's root
  // repository) first: a link into one of them, or one more than
  // MAX_CLONE_LINK_HOPS deep, fails the clone.
  std::shared_ptr<const std::vector<base::AddressContext>> link_chain;
};

// Links a clone crosses at most, counted from the outermost repository.
inline constexpr std::size_t MAX_CLONE_LINK_HOPS = 8;

struct CloneRequest {
  std::shared_ptr<repository::RepositoryContext> repository;
  state::RevisionStateHandle state;
  // Rooted at the working tree the clone writes into.
  fs::ProviderHandle provider;
  // The directory (below the provider's root) that receives the tree; it is
  // made when missing (the root itself: "").
  paths::RepoPath target;
  // The directory node of the state whose children are cloned.
  std::uint32_t node = 0;
  // None: the running call's `dry_run` and `force`.
  std::optional<bool> dry_run;
  std::optional<bool> force;
  std::uint64_t directory_task_limit = DIRECTORY_TASK_LIMIT;
  // The repositories the cloned state is already nested in, outermost first,
  // the cloned state's own repository last (empty: the clone's repository
  // is the outermost one).
  std::vector<base::AddressContext> link_chain;
};

struct CloneSummary {
  std::uint64_t files_complete = 0;
  std::uint64_t files_retained = 0;
  std::uint64_t files_replaced = 0;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t files_in_flight_peak = 0;
  // Records handed to the repository's file-time queue.
  std::uint64_t records = 0;
};

// Whether a name read from a state may be joined onto the working copy.
bool acceptable_node_name(std::string_view name);

// Clones the tree, waits for every task of it, and hands the modification-time
// records to the repository's file-time queue. The first failure is the
// answer (the tasks already started are waited for).
boost::asio::awaitable<CloneResult<CloneSummary>> clone_revision(CloneRequest request);

}  // namespace kestrine::revision::clone
