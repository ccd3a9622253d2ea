// Staging: bringing the staged revision state in line with what the working
// tree holds, and the node marks every stager and realize share.
//
// `stage_path` stages one requested path (the file stage operation runs it
// twice per path: once with `no_children` for the nodes along the path and
// deletions, then with the request's options for directory contents);
// `stage_directory` stages a whole directory tree as bounded concurrent tasks;
// `stage_entry` stages one listing entry under its parent; `mark_node_deleted`
// stages a deletion with its subtree; `stage_path_from_node` stages a path
// from a node record (realize, after it wrote the path).
//
// Everything changes the shared in-memory staged state only; writing it back
// and storing the staged anchor belong to the caller. Nothing is rolled back
// on a failure. A link node (a nested repository) is entered: what lies
// below it is staged in the linked repository's state, shared by every task
// of the run through the changed repositories, whose entries the caller
// carries up to the root afterwards (`links::update_staged_links`).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/channel.h"
#include "common/async/one_shot.h"
#include "common/async/semaphore.h"
#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/filter/path_filter.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::file_times {
class RecordedTimesSlot;
}  // namespace kestrine::revision::file_times

namespace kestrine::revision::stage {

using error_set::LibraryErrorKind;
template <class T>
using StageResult = std::expected<T, LibraryErrorKind>;
using ContextHandle = std::shared_ptr<repository::RepositoryContext>;
using StateHandle = state::RevisionStateHandle;

inline constexpr std::string_view STAGE_LOG_TARGET = "kestrine_revision::stage";
inline constexpr std::string_view CASE_MISMATCH_TEXT = "A name case mismatch was detected";

// ---------------------------------------------------------------------------
// Records.

enum class CaseChange : std::uint32_t { Error = 0, Keep = 1, Rename = 2 };
enum class FileAction : std::uint32_t { Keep = 0, Add = 1, Delete = 2, Move = 3, Copy = 4 };

struct StageOptions {
  CaseChange case_change = CaseChange::Error;
  std::uint16_t node_flags = 0;
  std::optional<base::AddressContext> file_id;
  bool no_children = false;
  bool scan = false;
  // The repository's recorded times read into one table while the stage runs
  // (none: each file's time is asked of the store).
  std::shared_ptr<const file_times::RecordedTimesSlot> recorded_times;
};

struct StageCounters {
  std::array<std::atomic<std::uint64_t>, 5> directory_count{};
  std::array<std::atomic<std::uint64_t>, 5> file_count{};
  std::atomic<std::uint64_t> link_keep{0};
  std::atomic<std::uint64_t> link_add{0};
  std::atomic<std::uint64_t> link_delete{0};
  std::atomic<std::uint64_t> directories_visited{0};
  std::atomic<std::uint64_t> files_visited{0};
};
using CountersHandle = std::shared_ptr<StageCounters>;

void record_stage_count(StageCounters& counters, FileAction action, bool is_directory);

// The count report of the file stage command.
struct StageCountReport {
  std::uint64_t directory_modify = 0, directory_add = 0, directory_delete = 0, directory_move = 0;
  std::uint64_t file_modify = 0, file_add = 0, file_delete = 0, file_move = 0;
  std::uint64_t total = 0;
  friend bool operator==(const StageCountReport&, const StageCountReport&) = default;
};
StageCountReport stage_count_report(const StageCounters& counters);

// A node of a revision state with the repository and state that hold it.
struct NodeRef {
  std::uint32_t node = node::NO_NODE;
  base::AddressContext repository;
  base::Hash state;
  friend bool operator==(const NodeRef&, const NodeRef&) = default;
};
// Node 0, all zero: a staged deletion, or a missing path ignored by force.
inline NodeRef zero_node_ref() { return NodeRef{0, {}, {}}; }
// Node 0xFFFFFFFF, all zero: nothing staged (excluded or never staged).
inline NodeRef empty_node_ref() { return NodeRef{}; }

struct StagedEntry {
  NodeRef ref;
  filter::FilterVerdict verdict;
};

// The repositories a staging touches, safe for concurrent use.
class ChangedRepositories {
 public:
  struct Entry {
    StateHandle state;
    base::AddressContext linked;
    base::AddressContext holder;
    std::uint32_t link_node = 0;
    bool changed = false;
  };
  void add(Entry entry);
  std::optional<Entry> find(const base::AddressContext& linked) const;
  // The entry of `entry.linked` when there is one, else `entry`, added: tasks
  // entering one linked repository at once share one state object for it.
  Entry find_or_add(Entry entry);
  void mark_changed(const base::AddressContext& repository);
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex lock_;
  std::vector<Entry> entries_;
};
using ChangedHandle = std::shared_ptr<ChangedRepositories>;

// Nodes of directories found to be nested repositories.
struct NestedRepositories {
  std::mutex lock;
  std::vector<std::uint32_t> nodes;
};
using NestedHandle = std::shared_ptr<NestedRepositories>;

// The run's force setting (path rules not consulted, missing paths pass).
bool force_setting();


// The library's own entries and conflict side files, which no revision holds.
bool never_staged(std::string_view name);

// The fileStageFile event on the running call's relay (none outside a call).
void emit_file_stage_event(std::optional<std::string_view> from_path, std::string_view path, FileAction action);

// ---------------------------------------------------------------------------
// Spawned tasks whose outcomes are collected one by one.

// The tasks of one fan-out: each runs on the current runtime with the
// running task's execution context, and reports its end through the set. A
// task that ends by an exception (or whose runtime dropped it) reports no
// result; the collector turns that into its own "task failed" error.
class RecursionTasks {
 public:
  struct Outcome {
    std::optional<StageResult<void>> result;  // none: the task ended abnormally
    std::string failure;
  };
  // Starts `task`; `permit` (if any) goes back when it ends.
  void spawn(boost::asio::awaitable<StageResult<void>> task,
             std::optional<vellumo::common::async::SemaphorePermit> permit = std::nullopt);
  std::size_t running() const { return running_; }
  // A finished task's outcome, without waiting; none when no task has finished.
  std::optional<Outcome> try_take();
  // Waits for the next task to finish (call only while `running() > 0`).
  boost::asio::awaitable<Outcome> take();

 private:
  std::shared_ptr<vellumo::common::async::Channel<Outcome>> finished_ =
      std::make_shared<vellumo::common::async::Channel<Outcome>>(std::numeric_limits<std::size_t>::max());
  std::size_t running_ = 0;
};

// The outcome as a result: an abnormal end is the Internal error `message`
// ("Recursion task failed", "Failed to join task") with the failure as source.
StageResult<void> joined_result(RecursionTasks::Outcome outcome, std::string_view message);

// Keeps the first error: `slot` takes `result` only while it holds success.
void merge_first_error(StageResult<void>& slot, StageResult<void> result);

// ---------------------------------------------------------------------------
// Node marks.

// Stages the deletion of a node and everything below it (a node already
// staged as deleted is left alone).
boost::asio::awaitable<StageResult<void>> mark_node_deleted(ContextHandle context, StateHandle state,
                                                            paths::RepoPath path, std::uint32_t node,
                                                            std::uint16_t node_flags, CountersHandle counters,
                                                            ChangedHandle changed);
// Marks a just staged node dirty, unless the change came from a merge.
boost::asio::awaitable<StageResult<void>> mark_staged_node_dirty(StateHandle state, std::uint32_t node,
                                                                 std::uint16_t dirty_bits, std::uint16_t node_flags);

// The children of one directory, indexed by folded name hash.
struct ChildrenIndex {
  struct Item {
    std::uint64_t name_hash = 0;
    std::uint32_t position = 0;
    std::uint32_t id = 0;
  };
  std::vector<std::uint32_t> ids;  // chain order; a matched position holds NO_NODE
  std::vector<Item> by_hash;
  std::optional<std::uint32_t> first;
};
ChildrenIndex build_children_index(const std::vector<state::ChildNameHash>& children);
std::optional<std::uint32_t> take_indexed_child(ChildrenIndex& index, std::uint64_t name_hash);
std::optional<std::uint32_t> peek_indexed_child(const ChildrenIndex& index, std::uint64_t name_hash);
boost::asio::awaitable<StageResult<std::optional<std::uint32_t>>> search_directory_children(
    StateHandle state, ChildrenIndex& index, std::uint64_t name_hash, std::uint32_t directory);
// True without a child, or for a child added and not yet committed.
boost::asio::awaitable<StageResult<bool>> resolve_child_node(StateHandle state, std::optional<std::uint32_t> child);

// ---------------------------------------------------------------------------
// Staging.

enum class NodeHint : std::uint8_t { Absent, Known, Unknown };

struct StageEntryRequest {
  std::string name;
  NodeHint hint = NodeHint::Unknown;
  std::uint32_t known_node = node::NO_NODE;
  filter::FilterVerdict parent_verdict;
  fs::FileInfo kind;
  fs::ProviderHandle provider;
  ContextHandle context;
  StateHandle state;
  paths::RepoPath parent_path;
  std::uint32_t parent_node = 0;
  CountersHandle counters;
  ChangedHandle changed;
  StageOptions options;
};
boost::asio::awaitable<StageResult<StagedEntry>> stage_entry(StageEntryRequest request);

// Whether every name is in the folder's listing (byte for byte); at most 64 names.
boost::asio::awaitable<bool> filesystem_names_all_exist(const fs::FilesystemProvider& provider,
                                                        const paths::RepoPath& directory,
                                                        const std::vector<std::string>& names);

// A folder's listing read ahead of its staging by a task of its own, while
// the walk of its parent still goes on (or waits for node blocks and the
// recorded times): the folder's staging takes it instead of listing the
// folder itself. Leaves the walk's count once taken, or when it goes.
struct FolderListingAhead {
  FolderListingAhead(std::string listed_path, vellumo::common::async::OneShotReceiver<fs::FsResult<fs::DirListing>> r,
                     std::shared_ptr<std::atomic<std::size_t>> c)
      : path(std::move(listed_path)), receiver(std::move(r)), count(std::move(c)) {}
  FolderListingAhead(const FolderListingAhead&) = delete;
  FolderListingAhead& operator=(const FolderListingAhead&) = delete;
  ~FolderListingAhead() { leave_count(); }
  void leave_count() {
    if (count) std::exchange(count, nullptr)->fetch_sub(1, std::memory_order_relaxed);
  }
  std::string path;  // the repository path listed
  vellumo::common::async::OneShotReceiver<fs::FsResult<fs::DirListing>> receiver;
  std::shared_ptr<std::atomic<std::size_t>> count;
};

struct StageDirectoryRequest {
  paths::RepoPath path;
  filter::FilterVerdict verdict;
  fs::ProviderHandle provider;
  ContextHandle context;
  StateHandle state;
  std::filesystem::path os_path;
  CountersHandle counters;
  std::uint64_t depth = 1;
  ChangedHandle changed;
  std::shared_ptr<const std::vector<std::string>> skip_paths;
  NestedHandle nested;
  StageOptions options;
  std::uint32_t node = 0;
  // The folder's listing as its parent's walk read it ahead (none: the
  // folder is listed when it is staged).
  std::shared_ptr<FolderListingAhead> listing;
  // The listings of one walk read ahead and not yet taken (none: the walk
  // starts its count).
  std::shared_ptr<std::atomic<std::size_t>> listings_ahead;
};
boost::asio::awaitable<StageResult<void>> stage_directory(StageDirectoryRequest request);

// The process-wide allowance of directory tasks (processor count).
vellumo::common::async::Semaphore& directory_task_permits();

struct StagePathRequest {
  ContextHandle context;
  StateHandle state;
  paths::RepoPath prefix;
  std::uint32_t root_node = 0;
  fs::ProviderHandle provider;
  paths::RepoPath path;
  CountersHandle counters;
  ChangedHandle changed;
  std::shared_ptr<const std::vector<std::string>> skip_paths;
  std::shared_ptr<const paths::PathTable> resolved_prefixes;
  NestedHandle nested;
  StageOptions options;
};
boost::asio::awaitable<StageResult<NodeRef>> stage_path(StagePathRequest request);

// Stages `path` with the content and flags of `template_node`; `rule_selector`
// picks the path-rule lists consulted (0 none).
boost::asio::awaitable<StageResult<NodeRef>> stage_path_from_node(node::Node template_node, paths::RepoPath path,
                                                                  ContextHandle context, StateHandle state,
                                                                  CountersHandle counters, ChangedHandle changed,
                                                                  std::uint16_t rule_selector);

// Stages paths from node records one after the other, each as
// stage_path_from_node (rule selector 0) would, for runs of paths that share
// their folder: a realize staging what it wrote. The folder of the last path
// is kept resolved, with the first child of each name hash in chain order, so
// that a file or folder record is staged there (the node of its name updated,
// or a new node added when there is none) without walking the path and the
// folder's chain again; anything else (a link, a node of another kind, a
// folder inside a linked repository) goes to stage_path_from_node itself. The
// kept folder is only valid while nothing else changes the state: whoever
// changes it some other way calls `forget` first. One task at a time.
class FolderStager {
 public:
  FolderStager(ContextHandle context, StateHandle state, CountersHandle counters, ChangedHandle changed);
  boost::asio::awaitable<StageResult<NodeRef>> stage(node::Node template_node, paths::RepoPath path);
  void forget() { folder_.reset(); }

 private:
  struct KeptFolder {
    std::string path;
    std::uint32_t node = 0;
    std::unordered_map<std::uint64_t, std::uint32_t> first_by_hash;
  };
  boost::asio::awaitable<bool> keep_folder(std::string_view path);
  // None: the record is for stage_path_from_node.
  boost::asio::awaitable<std::optional<StageResult<NodeRef>>> stage_in_kept_folder(const node::Node& template_node,
                                                                                   std::string_view name);

  ContextHandle context_;
  StateHandle state_;
  CountersHandle counters_;
  ChangedHandle changed_;
  std::optional<KeptFolder> folder_;
};

}  // namespace kestrine::revision::stage
