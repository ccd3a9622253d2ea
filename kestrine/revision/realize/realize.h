// Realize: writing a list of changes between two revision states onto the
// working directory through the filesystem provider, staging what it wrote
// into an optional staged state, and reporting progress.
//
// `realize_changes` carries out every deletion first (children before their
// parents, one path at a time), then streams the other changes from a
// discovery task through a channel of 200,000 items to a dispatch task that
// realizes them one after the other (`realize_change`) and runs their file
// writes as concurrent tasks, at most 10,000 unfinished (the small files of
// consecutive changes into one folder written by one task). A reporter sends
// `revisionSyncProgress` every 100 ms on the run's clock, and once at each
// phase end. `verify_changes` compares every change with the working files
// first, at most 1,000 comparisons unfinished, so that local modifications
// are neither overwritten nor lost.
//
// An added link node (a nested repository) is filled with the linked
// repository's pinned tree and entered into the staged state's link registry
// (realize_links.h); a deleted one goes with its files and its entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/cancel_scope.h"
#include "common/async/channel.h"
#include "common/clock/clock.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/filter/path_filter.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/side_files.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/stream/stream.h"

namespace kestrine::api {
struct KestrineRevisionSyncProgressEventData;
}

namespace kestrine::revision::realize {

using error_set::LibraryErrorKind;
template <class T>
using RealizeResult = std::expected<T, LibraryErrorKind>;

inline constexpr std::string_view REALIZE_LOG_TARGET = "kestrine_revision::fs::realize";
inline constexpr std::size_t CHANGE_CHANNEL_CAPACITY = 200000;
inline constexpr std::size_t MAX_OUTSTANDING_FILE_TASKS = 10000;
inline constexpr std::size_t MAX_OUTSTANDING_CHECK_TASKS = 1000;
inline constexpr std::chrono::milliseconds PROGRESS_PERIOD{100};
inline constexpr std::string_view RECURSION_TASK_FAILED = "Recursion task failed";
// A realize that writes this many files or more from the store gets the store
// readied beside it (ImmutableStore::warm_up): the local store's index is
// spread over 256 groups by hash, so that many reads touch most of them, and
// the warm-up loads them a few dozen to a job instead of one job for each
// group's first read (as a history walk of kWarmWalkLength revisions does).
inline constexpr std::size_t WARM_STORE_FILE_WRITES = 512;
// Whether `changes` write WARM_STORE_FILE_WRITES files or more.
bool warms_store(const std::vector<stream::NodeChange>& changes);

using SyncProgressCounters = fs::SyncProgressCounters;

// ---------------------------------------------------------------------------
// Progress.

struct SyncProgressSnapshot {
  std::uint64_t file_update = 0, file_update_total = 0, file_delete = 0, file_delete_total = 0;
  std::uint64_t file_automerge = 0, file_conflict = 0, bytes_update = 0, bytes_update_total = 0;
  bool discovery_complete = false;
  friend bool operator==(const SyncProgressSnapshot&, const SyncProgressSnapshot&) = default;
};
SyncProgressSnapshot snapshot_sync_progress(const SyncProgressCounters& counters);
// One revisionSyncProgress event on the running call's relay (none outside a call).
void emit_sync_progress(const SyncProgressCounters& counters);

// Sends a progress event at once and then every 100 ms of `clock` until it
// is aborted (the destructor aborts it). `stop` aborts it and waits until its
// task has ended, so that no event follows the owner's last one.
class ProgressReporter {
 public:
  ProgressReporter(std::shared_ptr<SyncProgressCounters> counters, const vellumo::common::Clock& clock);
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;
  void abort();
  boost::asio::awaitable<void> stop();

 private:
  vellumo::common::async::CancelScope scope_;
  std::shared_ptr<vellumo::common::async::Channel<bool>> ended_;
  bool stopped_ = false;
};

// Whether `path` is the working tree or lies below it, by whole components;
// false for a context without a working tree. Scratch files are never
// written where this says true.
bool path_is_inside_working_tree(const repository::RepositoryContext& context, const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Realize.

struct RealizeSettings {
  stage::ContextHandle context;  // the repository the staged state belongs to
  fs::ProviderHandle provider;
  stage::StateHandle staged;  // none: nothing is staged
  // Paths its second list matches are staged but not written (none: all written).
  std::shared_ptr<filter::PathFilter> filter;
  std::shared_ptr<SyncProgressCounters> progress = std::make_shared<SyncProgressCounters>();
  bool skip_working_files = false;
  bool mark_merged = false;
  // The repositories the staged state is nested in, outermost first, its own
  // last (empty: it is the outermost); an added link into one of them fails.
  std::vector<base::AddressContext> link_chain;
  const vellumo::common::Clock* clock = &vellumo::common::system_clock();
  // The linked repositories the run stages into: a change below a link is
  // staged in its repository's state, which the run keeps here. None: the
  // run keeps a table of its own and, before it ends, writes the linked
  // states it changed and re-pins their links up to `staged`; a caller that
  // gives its table does that itself.
  stage::ChangedHandle changed;
  // The caller started the immutable store's warm-up itself (a read ahead):
  // the run does not start another.
  bool store_warmed = false;
};

using ChangeList = std::shared_ptr<const std::vector<stream::NodeChange>>;

// The path a change is about: the old path of a deletion, else the new one.
const paths::RepoPath& change_path(const stream::NodeChange& change);

// The node of a change's `from` side, read from the state that holds it.
boost::asio::awaitable<RealizeResult<node::Node>> change_from_node(const stream::NodeChange& change);
// Whether the node a change is about (its `to` side when that has a node,
// else its `from` side) is a directory.
boost::asio::awaitable<RealizeResult<bool>> change_is_directory(const stream::NodeChange& change);
// The `to` side's content hash when it is not zero and differs from the
// `from` side's; none otherwise.
std::optional<base::Hash> new_address_if_changed(const stream::NodeChange& change);

boost::asio::awaitable<RealizeResult<void>> realize_changes(RealizeSettings settings, ChangeList changes);

// One change that is not a deletion; a file write is spawned into `tasks`.
boost::asio::awaitable<RealizeResult<void>> realize_change(node::Node target, stream::NodeChange change,
                                                           stage::RecursionTasks& tasks,
                                                           const RealizeSettings& settings);

// Small files (fs::small_file_fits) of consecutive changes into one folder,
// gathered so that one task and one job of the I/O pool write them all
// (fs::sync_small_files_recording_mtime): a few hand-offs between threads for
// the lot instead of several per file, and the folder's entries made one
// after the other instead of by many threads racing for the folder's lock.
// Files of different folders are still written in parallel.
inline constexpr std::size_t MAX_BATCH_FILES = 64;
inline constexpr std::uint64_t MAX_BATCH_BYTES = 1 << 20;  // content held in memory by one batch
struct FileWriteBatch {
  std::shared_ptr<repository::RepositoryContext> context;
  std::string folder;
  std::vector<fs::FilesystemProvider::SmallFile> files;
  std::uint64_t bytes = 0;
};
// Deletions of files remove at most this many files of one folder in one job
// of the I/O pool, and the jobs of this many folders at once.
inline constexpr std::size_t MAX_REMOVED_TOGETHER = 256;
inline constexpr std::size_t FOLDERS_REMOVED_AT_ONCE = 8;
// Spawns the batch's writes into `tasks` (nothing for an empty batch) and empties it.
void flush_file_batch(FileWriteBatch& batch, stage::RecursionTasks& tasks, const RealizeSettings& settings);
// realize_change with a small file's write added to `batch` (the batch
// flushed first when the file belongs elsewhere or the batch is full) when
// the provider folds file writes; any other write is spawned on its own.
// With a `stager` (over the settings' context, staged state and changed
// repositories) the change is staged through it, so that the changes of one
// folder find their folder once.
boost::asio::awaitable<RealizeResult<void>> realize_change(node::Node target, stream::NodeChange change,
                                                           stage::RecursionTasks& tasks,
                                                           const RealizeSettings& settings, FileWriteBatch* batch,
                                                           stage::FolderStager* stager = nullptr);

// Moves the staged node at `from` to `to` in place: same id, content and
// children; renamed when the last component changed.
boost::asio::awaitable<RealizeResult<void>> relink_moved_node(stage::StateHandle staged, const paths::RepoPath& from,
                                                              const paths::RepoPath& to, bool mark_merged);
// The same by node: `n` goes below the folder `np` of the same state as `to_name`.
boost::asio::awaitable<RealizeResult<void>> relink_node(stage::StateHandle staged, std::uint32_t n, std::uint32_t np,
                                                        std::string_view to_name, bool mark_merged);

// ---------------------------------------------------------------------------
// Conflicts of a merge, cherry-pick or revert.

// The suffixes of the side files beside a conflict (side_files.h).
using fs::SIDE_FILE_BASE;
using fs::SIDE_FILE_MINE;
using fs::SIDE_FILE_THEIRS;

// The operation a conflict belongs to; its value is stored in the staged
// state's header flags when a conflict stays open.
enum class MergeKind : std::uint8_t { Merge = 1, CherryPick = 2, Revert = 3 };

// One path both sides changed: the incoming change ("theirs"), then the
// local change ("mine") of the same path.
struct ConflictPair {
  stream::NodeChange incoming;
  stream::NodeChange local;
};
using ConflictList = std::shared_ptr<const std::vector<ConflictPair>>;


struct MergedPathsRequest {
  stage::ContextHandle context;
  fs::ProviderHandle provider;
  stage::StateHandle base;
  stage::StateHandle incoming;
  stage::StateHandle local;
  stage::StateHandle staged;  // none: nothing is staged
  ConflictList conflicts;
  // A local change its second list matches is resolved to the incoming side
  // without side files.
  std::shared_ptr<filter::PathFilter> filter;
  std::shared_ptr<SyncProgressCounters> progress = std::make_shared<SyncProgressCounters>();
  std::uint8_t kind = static_cast<std::uint8_t>(MergeKind::Merge);
  bool discard_side_files = false;
  // The side-file names the merge's conflicts took (side_files.h).
  std::shared_ptr<fs::SideFileNames> side_names = std::make_shared<fs::SideFileNames>();
  // The merge whose side files they are; none: the one the provider's
  // record of writes names.
  fs::SideFileMerge side_file_merge;
  const vellumo::common::Clock* clock = &vellumo::common::system_clock();
};

// Resolves one conflict: a file changed on both sides gets "~theirs",
// "~base" and (text only) "~mine" side files beside it, each under the first
// name of the side-file rule where nothing stands (side_files.h), and a
// three-way text merge over it; a clean merge removes the side files again. Overlapping paths and a
// node moved to two places are recorded in the staged state.
boost::asio::awaitable<RealizeResult<void>> realize_conflicts(const MergedPathsRequest& request, ConflictPair pair);

// Stages the parent folders of every conflict, then resolves the conflicts
// as concurrent tasks, at most 1,000 unfinished; the first failure stops new
// tasks and is the result once the started ones have ended.
boost::asio::awaitable<RealizeResult<void>> realize_merged_paths(MergedPathsRequest request);

// ---------------------------------------------------------------------------
// Verification against the working directory.

struct VerifyOptions {
  bool forward_changes = false;  // keep local modifications: drop the change
  bool compare_content = false;  // never settle a file by its recorded time
  // A change whose file already holds its outcome is kept, marked
  // `change_flags::Done`, so that a realize into a staged state records it
  // as it records a written one (otherwise it is dropped).
  bool keep_done = false;
};
struct VerifyCounters {
  std::atomic<std::uint64_t> checked{0};
  std::atomic<std::uint64_t> unchanged{0};
  std::atomic<std::uint64_t> modified{0};
};
struct VerifyRequest {
  ChangeList changes;
  stage::ContextHandle context;
  fs::ProviderHandle provider;
  stage::StateHandle current;  // the working copy's current revision state
  VerifyOptions options;
  std::shared_ptr<VerifyCounters> counters = std::make_shared<VerifyCounters>();
  // The context's recorded times, read into one table in the background
  // (`start_restore_read_ahead`): a comparison that consults a recorded time
  // waits for a read under way, then looks the time up there; a group the
  // table does not cover, and every time when there is no table, is asked of
  // the store. The answers are the same either way.
  std::shared_ptr<const file_times::RecordedTimesSlot> recorded_times = nullptr;
  // A reading of the file-system clock (milliseconds since 1970): a recorded
  // time settles a file, and a file's time is recorded, only when older than
  // it, as in the commit's scan. 0: read at the start of verify_changes.
  std::uint64_t record_before = 0;
};
// The changes to realize, sorted by path (with `keep_done`, the ones already
// done among them, marked); LocalModifications when a local modification
// stands in the way.
boost::asio::awaitable<RealizeResult<std::vector<stream::NodeChange>>> verify_changes(VerifyRequest request);
// Where a merge leaves a conflict, the working tree at and below each of
// `paths` must be what the current revision holds there: an entry it does
// not hold (a link included), a file of it changed since (its bytes or its
// executable bit) or an entry of another kind stands where the merge writes
// the conflict and where its decision is taken. LocalModifications naming
// the first found.
boost::asio::awaitable<RealizeResult<void>> verify_conflict_paths(VerifyRequest request,
                                                                  std::vector<paths::RepoPath> paths);

// What a restore of many files reads from the repository's stores anyway,
// started before the difference between the states is computed, so that it
// loads while the difference and the verify run: the recorded times, into
// one table the verify looks them up in (`VerifyRequest::recorded_times`),
// and the immutable store's warm-up, which `realize_changes` otherwise starts
// itself once it knows it writes many files (`RealizeSettings::store_warmed`).
// Nothing is started for a current state of fewer than READ_AHEAD_MIN_BLOCKS
// node blocks: a small tree touches a few of the stores' buckets, not all of
// them. Neither read fails: what one missed is read where it is needed.
// Once the difference is known, a restore of fewer than
// RECORDED_TIMES_MIN_CHANGES changes stops the table's read
// (`keep_recorded_times_for`): its look-ups touch fewer of the store's groups
// than the whole table does.
inline constexpr std::uint32_t READ_AHEAD_MIN_BLOCKS = 8;
inline constexpr std::size_t RECORDED_TIMES_LOADS_IN_FLIGHT = 16;
inline constexpr std::size_t RECORDED_TIMES_MIN_CHANGES = 256;
struct RestoreReadAhead {
  std::shared_ptr<file_times::RecordedTimesSlot> recorded_times;  // none: not read ahead
  bool store_warmed = false;                                      // the warm-up was started
  std::shared_ptr<std::atomic<bool>> recorded_times_stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<vellumo::common::async::OneShotReceiver<bool>> running;
  // With fewer than RECORDED_TIMES_MIN_CHANGES changes, stops the table's
  // read and drops the table (`recorded_times` none).
  void keep_recorded_times_for(std::size_t changes);
  // Returns once every read started has ended; the caller waits before it
  // lets the repository's stores go.
  boost::asio::awaitable<void> wait();
};
// `read_times` false: no table (a run that verifies nothing); `warm_store`
// false: no warm-up (a run that writes no files).
boost::asio::awaitable<RestoreReadAhead> start_restore_read_ahead(stage::ContextHandle context,
                                                                  stage::StateHandle current, bool read_times,
                                                                  bool warm_store);

}  // namespace kestrine::revision::realize
