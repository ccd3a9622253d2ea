// The staged commit of one repository: the staged file contents stored from
// the working tree, deletions taken out of the tree, the merkle rehash, the
// delta block, the metadata payload, history weaving, numbering and the state
// payload. The staged tree is walked by tasks that hand its files to a feeder
// of concurrent file commits; within one task every walk over the tree runs
// on an explicit stack.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "common/async/cancel_scope.h"
#include "common/async/channel.h"
#include "common/async/semaphore.h"
#include "common/async/timer.h"
#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/filter/path_filter.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/commit/commit_errors.h"
#include "kestrine/revision/commit/conflict_markers.h"
#include "kestrine/revision/commit/link_commit.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/fs/folder_walk.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/side_files.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/storage/file_writing.h"
#include "kestrine/storage/fragment_engine.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/write_limits.h"

namespace kestrine::revision::commit {
namespace {

namespace async = vellumo::common::async;
using base::LogLevel;
using node::Node;
using state::RevisionState;
using state::RevisionStateHandle;
using BlockItem = std::shared_ptr<node::CachedBlockItem>;

constexpr std::string_view STATE_BLOCK_CONTEXT = "Failed deserializing state block";
constexpr std::string_view DISCARD_CONTEXT = "Failed discarding node staged for delete";
constexpr std::string_view RECURSION_TASK_FAILED = "Recursion task failed";

using detail::failed;
using detail::internal;

std::unexpected<LibraryErrorKind> io_failed(const io::IoError& error, std::string_view message,
                                            std::source_location site = std::source_location::current()) {
  return failed(CommitResult<void>(std::unexpected(fs::filesystem_provider_error(error, site))), message, site);
}


bool is_directory(const Node& node) { return (node.flags & 3) == 0; }
bool is_file(const Node& node) { return (node.flags & node::flags::File) != 0; }

void send_event(const auto& record) {
  auto call = api::ExecutionContext::try_current();
  if (call && call->relay()) call->relay()->send(api::make_event(record));
}

boost::asio::awaitable<CommitResult<BlockItem>> load_block(RevisionState& state, std::uint32_t id) {
  auto block = co_await state.load_node_block(node::node_block_index(id));
  if (!block) co_return failed(std::move(block), STATE_BLOCK_CONTEXT);
  co_return std::move(*block);
}

boost::asio::awaitable<CommitResult<Node>> load_node(RevisionState& state, std::uint32_t id) {
  auto block = co_await load_block(state, id);
  if (!block) co_return std::unexpected(std::move(block.error()));
  co_return node::read_node(*(*block)->entry, node::node_slot_index(id));
}

// Changes one node under its block's write lock and lists the block as
// modified; the state is marked modified too unless `mark_state` is off.
template <class Edit>
void edit_node(RevisionState& state, const BlockItem& block, std::uint32_t id, Edit&& edit, bool mark_state = true) {
  bool was_modified = false;
  {
    auto guard = node::block_write_lock(*block->entry);
    edit(guard, node::node_slot_mut(guard, node::node_slot_index(id)));
    was_modified = guard.set_modified();
  }
  if (!was_modified) state.record_dirty_node_block(block, node::node_block_index(id));
  if (mark_state) state.mark_modified();
}

void count_deleted(CommitCounters& counters, const Node& node) {
  if (is_file(node)) {
    ++counters.file_count;
    ++counters.file_delete_count;
  } else {
    ++counters.directory_count;
    ++counters.directory_delete_count;
  }
}

// The delta records of one commit, in the order nodes were committed; any
// task may append.
class DeltaBuffer {
 public:
  void append(std::uint32_t id, std::uint16_t flags) {
    const node::CommitChangeRecord record = node::make_commit_change_record(id, flags);
    std::lock_guard hold(lock_);
    bytes_.insert(bytes_.end(), record.begin(), record.end());
  }
  std::vector<std::uint8_t> take() {
    std::lock_guard hold(lock_);
    return std::exchange(bytes_, {});
  }
  // Appends the records of `other`, taking them out of it.
  void absorb(DeltaBuffer& other) {
    std::vector<std::uint8_t> taken = other.take();
    std::lock_guard hold(lock_);
    bytes_.insert(bytes_.end(), taken.begin(), taken.end());
  }
  // Whether at least one whole record was appended.
  bool holds_record() const {
    std::lock_guard hold(lock_);
    return bytes_.size() >= DELTA_RECORD_SIZE;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::uint8_t> bytes_;
};

// Takes `id` out of its parent's child chain, appends its delta record and
// counts it when `delta` is given, and frees its slot.
boost::asio::awaitable<CommitResult<void>> unlink_and_free_node(RevisionState& state, std::uint32_t id,
                                                                DeltaBuffer* delta, CommitCounters* counters) {
  auto block = co_await load_block(state, id);
  if (!block) co_return std::unexpected(std::move(block.error()));
  const Node node = node::read_node(*(*block)->entry, node::node_slot_index(id));
  auto parent_block = co_await load_block(state, node.parent);
  if (!parent_block) co_return std::unexpected(std::move(parent_block.error()));
  const Node parent = node::read_node(*(*parent_block)->entry, node::node_slot_index(node.parent));
  bool found = false;
  if (parent.child == id) {
    edit_node(state, *parent_block, node.parent, [&](auto&, Node& p) { p.child = node.sibling; });
    found = true;
  } else {
    // The chain is outside data: bounded by the loop check of the node cursor.
    node::LoopCheck loop = node::LoopCheck::for_directory(node.parent);
    std::uint32_t at = parent.child;
    while (node::is_real_node(at) && !found) {
      auto at_block = co_await load_block(state, at);
      if (!at_block) co_return std::unexpected(std::move(at_block.error()));
      const Node current = node::read_node(*(*at_block)->entry, node::node_slot_index(at));
      if (current.sibling == id) {
        edit_node(state, *at_block, at, [&](auto&, Node& n) { n.sibling = node.sibling; });
        found = true;
        break;
      }
      if (node::loop_check_step(loop, at)) break;
      at = current.sibling;
    }
  }
  if (!found) {
    const std::string chain = co_await state::child_chain_text(state, node.parent);
    co_return internal(fmt::format(
        "Discard hierarchy broken: node {} (parent={}, sibling_in_node={}, flags={:#x}) not in parent.child chain "
        "(observed: {})",
        id, node.parent, node.sibling, node.flags, chain));
  }
  if (delta) delta->append(id, node.flags);
  if (counters) count_deleted(*counters, node);
  edit_node(state, *block, id, [&](const node::NodeBlockWriteGuard& guard, Node&) {
    node::free_node_slot(guard, node::node_block_index(id), node::node_slot_index(id));
  });
  co_return CommitResult<void>{};
}

// Every node below `directory` (children before their parent), without the directory itself.
boost::asio::awaitable<CommitResult<std::vector<std::uint32_t>>> subtree_post_order(RevisionStateHandle state,
                                                                                   std::uint32_t directory) {
  struct Frame {
    std::uint32_t id;
    bool expanded;
  };
  std::vector<std::uint32_t> out;
  std::vector<Frame> stack{{directory, false}};
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    if (frame.expanded) {
      if (frame.id != directory) out.push_back(frame.id);
      continue;
    }
    stack.push_back({frame.id, true});
    auto node = co_await load_node(*state, frame.id);
    if (!node) co_return std::unexpected(std::move(node.error()));
    if (!is_directory(*node)) continue;
    auto open_awaitable = state::ChildCursor::open(state, frame.id);
    auto cursor = co_await std::move(open_awaitable);
    if (!cursor) co_return failed(std::move(cursor), STATE_BLOCK_CONTEXT);
    while (true) {
      auto child = co_await cursor->next();
      if (!child) co_return failed(std::move(child), STATE_BLOCK_CONTEXT);
      if (!*child) break;
      stack.push_back({(*child)->id, false});
    }
  }
  co_return out;
}

// One staged file for the feeder: its path and node.
struct NodeItem {
  paths::RepoPath path;
  std::uint32_t id = 0;
};
using NodeChannel = async::Channel<NodeItem>;

// The working set of one staged commit, shared by the walk, the feeder and
// every task they start.
struct CommitPipeline {
  RevisionStateHandle state;
  std::shared_ptr<repository::RepositoryContext> context;
  immutable::StoreHandle store;
  std::shared_ptr<fs::FilesystemProvider> provider;  // none without a working tree
  // The folders the commit's file reads walked, kept open for the next file
  // in the same folder; none without a provider.
  std::shared_ptr<fs::FolderWalk> folders;
  std::shared_ptr<CommitCounters> counters;
  std::shared_ptr<repository::FileTimeQueue> written;
  bool dry_run = false;
  DeltaBuffer delta;
  std::mutex lists_lock;
  std::vector<std::uint32_t> staged_deletes;     // below directories staged for delete
  std::vector<std::uint32_t> patched_deletions;  // the deleted children the walk met
  std::shared_ptr<NodeChannel> channel = std::make_shared<NodeChannel>(NODE_CHANNEL_CAPACITY);
  async::Semaphore walk_permits{WALK_PERMITS};
  // Handed to the commit of each staged link node the walk meets.
  metadata::MetadataBlob metadata;
  std::shared_ptr<const detail::LinkMessages> link_messages;
  CommitProgress progress;
  std::shared_ptr<base::LiveFragmentWriteCounts> writes;
  base::AddressContext branch;
  std::vector<base::AddressContext> link_chain;  // empty: the working copy's own commit
  // A nested tree's part outside the folder its link shows: its files keep
  // what the merge stored, the folder `passed_over` is another walk's.
  bool outside_working_tree = false;
  std::uint32_t passed_over = node::NO_NODE;
  paths::RepoPath link_path;
  std::shared_ptr<LinkHeadMoves> link_heads;  // the linked heads gathered for the caller
  // The side files the merge being committed wrote, found by its records
  // (those naming the staged state's two parents: the merge's own).
  std::shared_ptr<fs::LazyWrittenSideFiles> side_files = std::make_shared<fs::LazyWrittenSideFiles>();
};
using PipelineHandle = std::shared_ptr<CommitPipeline>;

// The merge a staged state is: the revisions its records of writes name.
fs::SideFileMerge merge_of(const RevisionState& staged) {
  const state::StateHeader header = staged.header();
  return fs::SideFileMerge{header.parent, header.other_parent};
}

// Lists every node below a directory staged for delete (children before
// their parent) with its delta record, for the discard that frees them.
boost::asio::awaitable<CommitResult<void>> discard_staged_delete(PipelineHandle pipeline, std::uint32_t directory) {
  auto subtree_post_order_awaitable = subtree_post_order(pipeline->state, directory);
  auto below = co_await std::move(subtree_post_order_awaitable);
  if (!below) co_return failed(std::move(below), DISCARD_CONTEXT);
  for (std::uint32_t id : *below) {
    auto node = co_await load_node(*pipeline->state, id);
    if (!node) co_return failed(std::move(node), DISCARD_CONTEXT);
    pipeline->delta.append(id, node->flags);
    {
      std::lock_guard hold(pipeline->lists_lock);
      pipeline->staged_deletes.push_back(id);
    }
    ++(is_file(*node) ? pipeline->counters->file_total : pipeline->counters->directory_total);
  }
  co_return CommitResult<void>{};
}

boost::asio::awaitable<CommitResult<void>> walk_staged_tree(PipelineHandle pipeline, paths::RepoPath path,
                                                            std::uint32_t directory);

// The commit of one staged link node met by the walk, as a task of its own.
boost::asio::awaitable<CommitResult<void>> commit_link_node_task(PipelineHandle pipeline, std::uint32_t id,
                                                                 paths::RepoPath path) {
  detail::LinkNodeCommit link;
  link.context = pipeline->context;
  link.state = pipeline->state;
  link.link_node = id;
  link.link_path = std::move(path);
  link.append_delta = [pipeline](std::uint32_t node, std::uint16_t flags) { pipeline->delta.append(node, flags); };
  link.metadata = pipeline->metadata;
  link.link_messages = pipeline->link_messages;
  link.progress = pipeline->progress;
  link.progress.counters = pipeline->counters;
  link.writes = pipeline->writes;
  link.provider = pipeline->provider;
  link.branch = pipeline->branch;
  link.link_chain = pipeline->link_chain;
  link.outside_working_tree = pipeline->outside_working_tree;
  link.link_heads = pipeline->link_heads;
  auto op = detail::commit_link_node(std::move(link));
  co_return co_await std::move(op);
}

// The side files a merge wrote beside a conflicting file, removed once the
// conflict is decided: those its record of writes notes at a name of the
// side-file rule for the path, under any spelling of its name (the decision
// may stage it under the other), while each still is the very file the merge
// placed (best effort: one that will not go stays behind). Anything else at
// such a name is the user's and stays as it is.
boost::asio::awaitable<void> remove_side_files(repository::RepositoryContext& context,
                                               fs::LazyWrittenSideFiles& side_files,
                                               const fs::FilesystemProvider& provider, const paths::RepoPath& path) {
  auto loading = side_files.get(context);
  const std::shared_ptr<const fs::WrittenSideFiles> written = co_await std::move(loading);
  auto removing = written->remove_of(provider, path);
  co_await std::move(removing);
}

// The first node below a folder staged for deletion that holds a conflict
// nobody decided, none when there is none: deleting the folder decides none
// of them. The walk runs on an explicit stack, bounded by the state's slots.
boost::asio::awaitable<CommitResult<std::optional<paths::RepoPath>>> open_conflict_below(const RevisionStateHandle& state,
                                                                                        std::uint32_t directory,
                                                                                        const paths::RepoPath& path) {
  const std::uint64_t limit = (std::uint64_t{state->block_count()} + 1) * node::SLOTS_PER_BLOCK;
  std::uint64_t visited = 0;
  std::vector<std::pair<std::uint32_t, paths::RepoPath>> folders{{directory, path}};
  while (!folders.empty()) {
    auto [id, at] = std::move(folders.back());
    folders.pop_back();
    auto open_awaitable = state::NamedChildCursor::open(state, id);
    auto cursor = co_await std::move(open_awaitable);
    if (!cursor) co_return failed(std::move(cursor), STATE_BLOCK_CONTEXT);
    while (true) {
      auto next = co_await cursor->next();
      if (!next) co_return failed(std::move(next), STATE_BLOCK_CONTEXT);
      if (!*next) break;
      const auto& child = **next;
      if (++visited > limit) co_return internal("Node tree has a cycle");
      paths::RepoPath child_path = paths::path_join_frozen(at, child.name);
      if (node::has_open_conflict(child.record.flags)) co_return child_path;
      if (is_directory(child.record)) folders.emplace_back(child.id, std::move(child_path));
    }
  }
  co_return std::nullopt;
}

// Walks the children of one directory: staged files go to the feeder,
// deletions to the lists (a deleted directory's subtree to a discard task),
// subdirectories to a walk task of their own while permits last, else onto
// `pending` for the calling walk. Answers whether the directory counts as
// walked (it sent a file or dispatched a deleted directory).
boost::asio::awaitable<CommitResult<bool>> walk_directory_children(
    const PipelineHandle& pipeline, std::uint32_t directory, const paths::RepoPath& path, stage::RecursionTasks& tasks,
    std::vector<std::pair<std::uint32_t, paths::RepoPath>>& pending) {
  CommitCounters& counters = *pipeline->counters;
  auto self = co_await load_node(*pipeline->state, directory);
  if (!self) co_return std::unexpected(std::move(self.error()));
  if ((self->flags & node::flags::Staged) != 0) pipeline->delta.append(directory, self->flags);
  auto open_awaitable = state::NamedChildCursor::open(pipeline->state, directory);
  auto cursor = co_await std::move(open_awaitable);
  if (!cursor) co_return failed(std::move(cursor), STATE_BLOCK_CONTEXT);
  bool counted = false;
  while (true) {
    auto next = co_await cursor->next();
    if (!next) co_return failed(std::move(next), STATE_BLOCK_CONTEXT);
    if (!*next) break;
    const auto& child = **next;
    if ((child.record.flags & node::flags::Staged) == 0 || child.id == pipeline->passed_over) continue;
    paths::RepoPath child_path = paths::path_join_frozen(path, child.name);
    if (node::has_all(child.record.flags, node::flags::StagedDelete)) {
      // A file the merge left in conflict that is no longer in the working
      // tree (this side had deleted it, or it was removed since) is no
      // decision: the conflict stays open until it is staged as resolved.
      if (node::has_open_conflict(child.record.flags)) {
        co_return std::unexpected(LibraryErrorKind::make(error_set::Conflict{std::string(child_path.text())}));
      }
      if (node::has_all(child.record.flags, node::flags::StagedMergeResolved) && pipeline->provider &&
          !pipeline->dry_run) {
        // Decided as a deletion: the side files the merge wrote beside it go, as a resolved edit's do.
        auto removing = remove_side_files(*pipeline->context, *pipeline->side_files, *pipeline->provider, child_path);
        co_await std::move(removing);
      }
      if (is_directory(child.record)) {
        auto looking = open_conflict_below(pipeline->state, child.id, child_path);
        auto open = co_await std::move(looking);
        if (!open) co_return std::unexpected(std::move(open.error()));
        if (*open) co_return std::unexpected(LibraryErrorKind::make(error_set::Conflict{std::string((*open)->text())}));
        tasks.spawn(discard_staged_delete(pipeline, child.id));
        counted = true;
      }
      {
        std::lock_guard hold(pipeline->lists_lock);
        pipeline->patched_deletions.push_back(child.id);
      }
      ++(is_file(child.record) ? counters.file_total : counters.directory_total);
      continue;
    }
    if (is_directory(child.record)) {
      // A folder the merge left in conflict (a file on one side, a folder on
      // the other) stays so until it is staged as decided.
      if (node::has_open_conflict(child.record.flags)) {
        co_return std::unexpected(LibraryErrorKind::make(error_set::Conflict{std::string(child_path.text())}));
      }
      if (node::has_all(child.record.flags, node::flags::StagedMergeResolved) && pipeline->provider &&
          !pipeline->dry_run) {
        // Decided as a folder: the side files the merge wrote beside it go.
        auto removing = remove_side_files(*pipeline->context, *pipeline->side_files, *pipeline->provider, child_path);
        co_await std::move(removing);
      }
      if (auto permit = pipeline->walk_permits.try_acquire()) {
        tasks.spawn(walk_staged_tree(pipeline, std::move(child_path), child.id), std::move(*permit));
      } else {
        pending.emplace_back(child.id, std::move(child_path));
      }
      continue;
    }
    if ((child.record.flags & node::flags::Link) != 0) {
      base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Before committing link node, parent node {} address {}",
                         directory, base::fmt_address(self->address));
      tasks.spawn(commit_link_node_task(pipeline, child.id, std::move(child_path)));
      continue;
    }
    ++counters.file_total;
    counters.bytes_total += child.record.size;
    // Built apart from the await: the item must be destroyed exactly once.
    auto send = pipeline->channel->send(NodeItem{std::move(child_path), child.id});
    auto sent = co_await std::move(send);
    if (!sent) co_return internal(RECURSION_TASK_FAILED);  // the feeder is gone
    counted = true;
  }
  co_return counted;
}

// Walks the staged subtree of `directory`: the folders this task meets
// without a free permit are walked here, from an explicit stack. The tasks
// it started are awaited whatever happens; the iteration's own error comes
// first, then the error of the task that ended last, then a task that ended
// abnormally. The walked folders are counted only on success.
boost::asio::awaitable<CommitResult<void>> walk_staged_tree(PipelineHandle pipeline, paths::RepoPath path,
                                                            std::uint32_t directory) {
  stage::RecursionTasks tasks;
  std::optional<LibraryErrorKind> iteration_error;
  std::uint64_t walked = 0;
  std::vector<std::pair<std::uint32_t, paths::RepoPath>> pending{{directory, std::move(path)}};
  while (!pending.empty()) {
    auto [id, at] = std::move(pending.back());
    pending.pop_back();
    auto op = walk_directory_children(pipeline, id, at, tasks, pending);
    auto counted = co_await std::move(op);
    if (!counted) {
      iteration_error = std::move(counted.error());
      break;
    }
    if (*counted) ++walked;
  }
  CommitResult<void> task_error;
  std::optional<stage::RecursionTasks::Outcome> join_failure;
  while (tasks.running() > 0) {
    auto outcome = co_await tasks.take();
    if (!outcome.result) {
      join_failure = std::move(outcome);
    } else if (!*outcome.result) {
      task_error = std::move(*outcome.result);
    }
  }
  if (iteration_error) co_return std::unexpected(std::move(*iteration_error));
  if (!task_error) co_return task_error;
  if (join_failure) co_return stage::joined_result(std::move(*join_failure), RECURSION_TASK_FAILED);
  pipeline->counters->directory_count += walked;
  pipeline->counters->directory_total += walked;
  co_return CommitResult<void>{};
}

// The walk from the commit's start node. A start node that is a link (a
// layer showing a link of its repository) is no folder to walk: its commit
// is the link node's own, when it is staged.
boost::asio::awaitable<CommitResult<void>> walk_from_start(PipelineHandle pipeline, paths::RepoPath path,
                                                           std::uint32_t start) {
  if (start != 0) {
    auto record = co_await load_node(*pipeline->state, start);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if ((record->flags & node::flags::Link) != 0) {
      if ((record->flags & node::flags::Staged) == 0) co_return CommitResult<void>{};
      auto link_op = commit_link_node_task(pipeline, start, std::move(path));
      co_return co_await std::move(link_op);
    }
  }
  auto op = walk_staged_tree(pipeline, std::move(path), start);
  co_return co_await std::move(op);
}

// The walk of the whole commit: when it is over, successfully or not, no
// more files come, discovery is complete and one progress event tells so.
boost::asio::awaitable<CommitResult<void>> run_commit_walk(PipelineHandle pipeline, paths::RepoPath path,
                                                           std::uint32_t start) {
  auto op = walk_from_start(pipeline, std::move(path), start);
  auto result = co_await std::move(op);
  pipeline->channel->close();  // the feeder takes what was sent, then ends
  pipeline->counters->discovery_complete = true;
  api::KestrineRevisionCommitProgressEventData progress;
  progress.count = count_snapshot(*pipeline->counters);
  send_event(progress);
  co_return result;
}

// Sends `revisionCommitProgress` at once and then every interval of the
// clock until stopped; `stop` waits until its task has ended, so that no
// progress follows the commit's end event.
class CommitProgressTicker {
 public:
  CommitProgressTicker(std::shared_ptr<CommitCounters> counters, const CommitProgress& progress)
      : ended_(std::make_shared<async::Channel<bool>>(1)) {
    const auto interval = std::max(progress.interval, MIN_PROGRESS_INTERVAL);
    const vellumo::common::Clock* clock = progress.clock ? progress.clock : &vellumo::common::system_clock();
    base::current_runtime_handle().spawn(tick(std::move(counters), interval, clock, scope_, ended_),
                                         base::current_task_context());
  }
  ~CommitProgressTicker() { scope_.cancel(); }
  CommitProgressTicker(const CommitProgressTicker&) = delete;
  CommitProgressTicker& operator=(const CommitProgressTicker&) = delete;

  boost::asio::awaitable<void> stop() {
    scope_.cancel();
    if (stopped_) co_return;
    stopped_ = true;
    (void)co_await ended_->receive();
  }

 private:
  // Tells the owner that the task has ended, however it ends.
  struct EndedSignal {
    std::shared_ptr<async::Channel<bool>> ended;
    ~EndedSignal() { (void)ended->try_send(true); }
  };
  static boost::asio::awaitable<void> tick(std::shared_ptr<CommitCounters> counters,
                                           std::chrono::milliseconds interval, const vellumo::common::Clock* clock,
                                           async::CancelScope scope, std::shared_ptr<async::Channel<bool>> ended) {
    EndedSignal signal{std::move(ended)};
    auto next = clock->monotonic_now();
    while (!scope.is_cancelled()) {
      api::KestrineRevisionCommitProgressEventData progress;
      progress.count = count_snapshot(*counters);
      send_event(progress);
      next += interval;
      auto run_awaitable = scope.run(async::sleep_until(*clock, next));
      auto slept = co_await std::move(run_awaitable);
      if (!slept) break;
    }
  }

  async::CancelScope scope_;
  std::shared_ptr<async::Channel<bool>> ended_;
  bool stopped_ = false;
};

// What one file commit works with, borrowed from the commit's working set.
struct FileCommit {
  RevisionState& state;
  repository::RepositoryContext& context;
  const fs::FilesystemProvider& provider;
  const fs::FolderWalk& folders;
  const immutable::StoreHandle& store;
  DeltaBuffer& delta;
  CommitCounters& counters;
  repository::FileTimeQueue& written;
  fs::LazyWrittenSideFiles& side_files;
  bool dry_run = false;
};

// The mode a stored file gets from its working file: the executable bit it
// had, for a regular file only.
std::uint16_t regular_file_mode(const io::FileInfo& info, std::uint16_t stored_mode) {
  return info.is_file() ? static_cast<std::uint16_t>(stored_mode & 1) : 0;
}

void count_file_change(CommitCounters& counters, std::uint16_t flags, std::uint64_t size) {
  if (!counters.statistics) return;
  if (node::has_all(flags, node::flags::StagedAdd)) {
    ++counters.added;
  } else if (node::has_all(flags, node::flags::StagedMove)) {
    ++counters.moved;
  } else if (node::has_all(flags, node::flags::StagedCopy)) {
    ++counters.copied;
  } else {
    ++counters.modified;
  }
  counters.file_bytes += size;
}

// Stores one staged file's content from the working tree and clears its marks.
boost::asio::awaitable<CommitResult<void>> commit_file_node(FileCommit& job, std::uint32_t id,
                                                            const paths::RepoPath& path) {
  auto block = co_await load_block(job.state, id);
  if (!block) co_return std::unexpected(std::move(block.error()));
  const Node stored = node::read_node(*(*block)->entry, node::node_slot_index(id));
  // One look at the file: the folders above it walked (from the kept
  // folder when an earlier file of the commit walked it), its metadata, and
  // a small regular file's whole content, from the very file looked at.
  const bool filtered_out = job.context.path_filtered_out(path, false, filter::kConsultView);
  const bool conflicted = node::has_all(stored.flags, node::flags::StagedMergeConflict);
  const std::uint64_t content_limit = filtered_out || conflicted ? 0 : fs::WALKED_READ_LIMIT;
  auto walking = fs::walk_to_file(job.provider, job.folders, path, content_limit);
  auto walked = co_await std::move(walking);
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  const std::filesystem::path* os_path = &walked->path;

  if (conflicted) {
    const auto conflict = [&] {
      return std::unexpected(LibraryErrorKind::make(error_set::Conflict{std::string(path.text())}));
    };
    if (!node::has_all(stored.flags, node::flags::StagedMergeResolved)) co_return conflict();
    auto scan = file_has_conflict_markers(*os_path);
    auto markers = co_await std::move(scan);
    if (!markers) co_return io_failed(markers.error(), fmt::format("Failed reading file {}", path.text()));
    if (*markers) co_return conflict();
    if (!job.dry_run) {
      auto removing = remove_side_files(job.context, job.side_files, job.provider, path);
      co_await std::move(removing);
    }
  }

  // A file the working copy's view leaves out is not in the working tree:
  // it keeps what is stored.
  base::Address new_address = stored.address;
  std::uint64_t size = stored.size;
  std::uint16_t new_mode = stored.mode;
  std::optional<std::uint64_t> mtime;  // set when the content was read
  if (!filtered_out) {
    base::Address address = stored.address;
    if (address.context == base::AddressContext{}) address.context = base::new_time_ordered_id();
    if (!walked->info) {
      co_return io_failed(*walked->failure, fmt::format("Failed to get metadata for file {}", os_path->string()));
    }
    const io::FileInfo* info = &*walked->info;
    // Only a regular file is read: a folder or a device found where the file
    // was staged is refused rather than read.
    if (info->is_link() || info->is_dir() || info->is_special()) {
      co_return std::unexpected(LibraryErrorKind::make(
          error_set::NotSupported{fmt::format("commit of a non-regular file {}", path.text())}));
    }
    storage::StoreContext target{job.store.store, job.store.partition, nullptr, job.store.tracker, job.store.counts};
    // One note of damage met for every file of the commit: a file stored after the piece a read
    // put on record was mended still checks its own pieces.
    target.damage_seen = job.store.damage_seen;
    if (job.store.taken_as_stored) target.taken_as_stored = job.store.taken_as_stored;
    immutable::WriteOptions options = job.context.make_write_options();
    if (options.remote_write) target.remote = job.store.remote;
    std::expected<storage::StoredFragmentResult, error_set::StorageError> stored_file;
    if (walked->content) {
      // Read already: stored as write_file_content stores a file of one fragment.
      auto size_permit = co_await storage::acquire_size_permits(walked->content->size());
      std::optional<storage::SemaphorePermit> held;
      if (size_permit) held = std::move(*size_permit);
      io::SharedBytes bytes = std::move(*walked->content);
      auto write = storage::write_buffer(std::move(target), options, std::move(bytes), address.context, std::move(held));
      stored_file = co_await std::move(write);
    } else {
      auto write = storage::write_file_content(std::move(target), options, *os_path, address.context);
      stored_file = co_await std::move(write);
    }
    if (!stored_file) {
      co_return failed(std::move(stored_file), fmt::format("Failed writing file {} to immutable store", path.text()));
    }
    size = stored_file->size_content;
    new_address = base::Address{size == 0 ? base::Hash{} : stored_file->address.hash, address.context};
    if (job.counters.statistics) ++job.counters.files_read;
    job.counters.bytes_transferred += size;
    new_mode = regular_file_mode(*info, stored.mode);
    mtime = fsutil::file_time_to_unix_ms(info->last_write_time);
  }

  const bool changed = (stored.mode & 1) != (new_mode & 1) || size != stored.size ||
                       new_address.hash != stored.address.hash ||
                       node::has_all(stored.flags, node::flags::StagedMerge) ||
                       node::has_all(stored.flags, node::flags::StagedCopy) ||
                       node::has_all(stored.flags, node::flags::StagedAdd) ||
                       node::has_all(stored.flags, node::flags::StagedMove);
  if (changed) {
    ++job.counters.file_modify_count;
    count_file_change(job.counters, stored.flags, size);
    job.delta.append(id, stored.flags);
    edit_node(job.state, *block, id, [&](auto&, Node& n) {
      n.address = new_address;
      n.size = size;
      n.mode = new_mode;
      n.child = 0;
      n.flags &= 0x8007;
    });
  } else if ((stored.flags & node::flags::Staged) != 0) {
    edit_node(job.state, *block, id, [&](auto&, Node& n) { n.flags &= 0x8007; });
  }
  if (mtime) {
    job.written.push(
        repository::FileTimeRecord{repository::mutable_key_file_mtime(job.context.id(), path.text()), *mtime});
  }
  ++job.counters.file_count;
  co_return CommitResult<void>{};
}

boost::asio::awaitable<CommitResult<void>> commit_stored_file_node(const PipelineHandle& pipeline, const NodeItem& item);

// Commits one staged file of the walk.
boost::asio::awaitable<CommitResult<void>> commit_node_task(PipelineHandle pipeline, NodeItem item) {
  if (pipeline->outside_working_tree) {
    auto stored = commit_stored_file_node(pipeline, item);
    co_return co_await std::move(stored);
  }
  if (!pipeline->provider) {
    auto tree = pipeline->context->working_tree_path();
    co_return std::unexpected(std::move(tree.error()));
  }
  FileCommit job{*pipeline->state, *pipeline->context, *pipeline->provider, *pipeline->folders, pipeline->store,
                 pipeline->delta, *pipeline->counters, *pipeline->written, *pipeline->side_files, pipeline->dry_run};
  auto op = commit_file_node(job, item.id, item.path);
  co_return co_await std::move(op);
}

// Takes the walk's files from the channel and commits each in a task of its
// own, with at most MAX_PENDING_NODE_TASKS + 1 unfinished: past that it waits
// for one to end before it takes the next file. The first failure stops it
// taking files; the started tasks are awaited, then the channel is closed
// (a walk still sending learns that nobody takes its files) and the first
// failure is the result.
boost::asio::awaitable<CommitResult<void>> feed_node_commit_tasks(PipelineHandle pipeline) {
  stage::RecursionTasks tasks;
  CommitResult<void> slot;
  auto fold = [&](stage::RecursionTasks::Outcome outcome) {
    stage::merge_first_error(slot, stage::joined_result(std::move(outcome), RECURSION_TASK_FAILED));
  };
  while (true) {
    auto item = co_await pipeline->channel->receive();
    if (!item) break;
    tasks.spawn(commit_node_task(pipeline, std::move(*item)));
    while (auto finished = tasks.try_take()) fold(std::move(*finished));
    while (tasks.running() > MAX_PENDING_NODE_TASKS) {
      auto outcome = co_await tasks.take();
      fold(std::move(outcome));
    }
    if (!slot) break;
  }
  while (tasks.running() > 0) {
    auto outcome = co_await tasks.take();
    fold(std::move(outcome));
  }
  pipeline->channel->close();
  co_return slot;
}

// The directories of the staged tree that a rehash visits, parents before children.
boost::asio::awaitable<CommitResult<std::vector<std::uint32_t>>> staged_directories(RevisionStateHandle state) {
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const std::uint32_t id = stack.back();
    stack.pop_back();
    order.push_back(id);
    auto open_awaitable = state::ChildCursor::open(state, id);
    auto cursor = co_await std::move(open_awaitable);
    if (!cursor) co_return failed(std::move(cursor), STATE_BLOCK_CONTEXT);
    while (true) {
      auto child = co_await cursor->next();
      if (!child) co_return failed(std::move(child), STATE_BLOCK_CONTEXT);
      if (!*child) break;
      const Node& record = (*child)->record;
      if (is_directory(record) && (record.flags & node::flags::Staged) != 0 &&
          !node::has_all(record.flags, node::flags::StagedDelete)) {
        stack.push_back((*child)->id);
      }
    }
  }
  co_return order;
}

// Rehashes one directory from its children's records.
boost::asio::awaitable<CommitResult<void>> rehash_directory(RevisionStateHandle state, std::uint32_t id) {
  auto open_awaitable = state::ChildCursor::open(state, id);
  auto cursor = co_await std::move(open_awaitable);
  if (!cursor) co_return failed(std::move(cursor), STATE_BLOCK_CONTEXT);
  struct Entry {
    std::uint64_t name_hash;
    std::array<std::uint8_t, MERKLE_ENTRY_SIZE> bytes;
  };
  std::vector<Entry> entries;
  std::uint64_t size = 0;
  while (true) {
    auto next = co_await cursor->next();
    if (!next) co_return failed(std::move(next), STATE_BLOCK_CONTEXT);
    if (!*next) break;
    const Node& child = (*next)->record;
    const std::uint32_t child_id = (*next)->id;
    if (node::has_all(child.flags, node::flags::StagedDelete)) {
      auto path_text = co_await state::node_path_text(*state, child_id, 0);
      const std::string path = path_text ? *path_text : std::string();
      base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET, "Encountered deleted node {} when rehashing directory node {}: {}",
                         child_id, id, path);
      co_return internal("Deleted node remains after nodes were committed");
    }
    if ((child.flags & node::flags::Dirty) != 0) {
      base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Node {} dirty flags not cleared 0x{:x} address {}", child_id,
                         child.flags, base::fmt_address(child.address));
      co_return internal("Dirty node remain after nodes were committed");
    }
    if (!is_directory(child) && (child.flags & node::flags::Staged) != 0) {
      base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Node {} staged flags not cleared 0x{:x} address {}", child_id,
                         child.flags, base::fmt_address(child.address));
      co_return internal("Staged node remain after nodes were committed");
    }
    if (is_file(child) && child.address.hash == base::Hash{} && child.size != 0) {
      co_return internal("Node with zero hash remain after nodes were committed");
    }
    entries.push_back(Entry{child.name_hash, merkle_entry(child)});
    size += child.size;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.name_hash < b.name_hash; });
  std::vector<std::uint8_t> input;
  input.reserve(entries.size() * MERKLE_ENTRY_SIZE);
  for (const Entry& entry : entries) input.insert(input.end(), entry.bytes.begin(), entry.bytes.end());
  const base::Hash hash = storage::payload_hash(input);
  auto block = co_await load_block(*state, id);
  if (!block) co_return std::unexpected(std::move(block.error()));
  edit_node(*state, *block, id, [&](auto&, Node& n) {
    n.address.hash = hash;
    n.size = size;
    n.flags &= 0x800F;
  });
  co_return CommitResult<void>{};
}

// Moves node 0's size and hash into the tree record.
boost::asio::awaitable<CommitResult<void>> update_tree_root_hash(RevisionState& state) {
  if (state.block_count() == 0) co_return CommitResult<void>{};
  auto block = co_await load_block(state, 0);
  if (!block) co_return failed(std::move(block), "Failed to update tree root hash");
  std::uint64_t size = 0;
  base::Hash hash;
  edit_node(state, *block, 0, [&](auto&, Node& root) {
    size = std::exchange(root.size, 0);
    hash = std::exchange(root.address.hash, base::Hash{});
  }, false);
  auto set = co_await state.set_tree_root(size, hash);
  if (!set) co_return failed(std::move(set), "Failed to update tree root hash");
  co_return CommitResult<void>{};
}

boost::asio::awaitable<CommitResult<void>> write_delta_block(RevisionState& state, const immutable::StoreHandle& store,
                                                             const repository::RepositoryContext& context,
                                                             DeltaBuffer& delta) {
  std::vector<std::uint8_t> bytes = delta.take();
  const auto count = static_cast<std::uint32_t>(bytes.size() / DELTA_RECORD_SIZE);
  base::Hash hash;
  if (!bytes.empty()) {
    immutable::WriteOptions options = immutable::state_write_options(context.make_write_options());
    io::SharedBytes payload = io::SharedBytes::copy_of(std::span<const std::uint8_t>(bytes));
    const base::AddressContext no_context{};
    auto op = immutable::write_immutable_content(store, options, std::move(payload), no_context);
    auto written = co_await std::move(op);
    if (!written) co_return failed(std::move(written), "Failed writing delta block to immutable store");
    hash = written->hash;
  }
  auto set = co_await state.set_delta_block(hash, count);
  if (!set) co_return failed(std::move(set), "Failed setting delta block in state");
  if (count != 0) base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Generated delta block with {} nodes", count);
  co_return CommitResult<void>{};
}

boost::asio::awaitable<CommitResult<void>> commit_pipeline_deletions(const PipelineHandle& pipeline);

// A walk of the staged tree beside the feeder that commits the files it
// sends, then the deletions. The feeder fails only by a file's commit, and
// then stops taking files: a walk still sending fails for that reason alone,
// so the file's failure is the one the commit answers.
boost::asio::awaitable<CommitResult<void>> walk_beside_feeder(PipelineHandle pipeline,
                                                              boost::asio::awaitable<CommitResult<void>> walking) {
  stage::RecursionTasks walk;
  stage::RecursionTasks feeder;
  walk.spawn(std::move(walking));
  feeder.spawn(feed_node_commit_tasks(pipeline));
  auto walked = co_await walk.take();
  auto fed = co_await feeder.take();
  if (!fed.result) co_return stage::joined_result(std::move(fed), RECURSION_TASK_FAILED);
  if (!*fed.result) co_return std::move(*fed.result);
  if (!walked.result) co_return stage::joined_result(std::move(walked), RECURSION_TASK_FAILED);
  if (!*walked.result) co_return std::move(*walked.result);
  auto deletions = commit_pipeline_deletions(pipeline);
  co_return co_await std::move(deletions);
}

// The walk and the feeder side by side, then the deletions; the end event
// follows the last progress event.
boost::asio::awaitable<CommitResult<void>> commit_pipeline_nodes(const PipelineHandle& pipeline,
                                                                 const StagedCommitInputs& inputs,
                                                                 CommitProgressTicker& ticker) {
  CommitCounters& counters = *pipeline->counters;
  auto walking = run_commit_walk(pipeline, inputs.subtree, inputs.start_node);
  auto committing = walk_beside_feeder(pipeline, std::move(walking));
  auto deleted = co_await std::move(committing);
  if (!deleted) co_return deleted;
  co_await ticker.stop();
  api::KestrineRevisionCommitEndEventData end;
  end.count = count_snapshot(counters);
  send_event(end);
  co_return CommitResult<void>{};
}

// The nodes below directories staged for delete are freed, then the deleted
// children the walk met are taken out of their chains.
boost::asio::awaitable<CommitResult<void>> commit_pipeline_deletions(const PipelineHandle& pipeline) {
  RevisionState& state = *pipeline->state;
  CommitCounters& counters = *pipeline->counters;
  std::vector<std::uint32_t> staged_deletes;
  std::vector<std::uint32_t> patched_deletions;
  {
    std::lock_guard hold(pipeline->lists_lock);
    staged_deletes = pipeline->staged_deletes;
    patched_deletions = pipeline->patched_deletions;
  }
  for (std::uint32_t id : staged_deletes) {
    auto block = co_await load_block(state, id);
    if (!block) co_return failed(std::move(block), DISCARD_CONTEXT);
    count_deleted(counters, node::read_node(*(*block)->entry, node::node_slot_index(id)));
    edit_node(state, *block, id, [&](const node::NodeBlockWriteGuard& guard, Node&) {
      node::free_node_slot(guard, node::node_block_index(id), node::node_slot_index(id));
    });
  }
  if (!patched_deletions.empty()) {
    base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Committing patched deletions of {} nodes",
                       patched_deletions.size());
  }
  for (std::uint32_t id : patched_deletions) {
    auto removed = co_await unlink_and_free_node(state, id, &pipeline->delta, &counters);
    if (!removed) co_return failed(std::move(removed), DISCARD_CONTEXT);
  }
  co_return CommitResult<void>{};
}

// The staged directories rehashed from the deepest up, and the root moved into the tree record.
boost::asio::awaitable<CommitResult<void>> rehash_staged_tree(RevisionStateHandle staged) {
  auto staged_directories_awaitable = staged_directories(staged);
  auto directories = co_await std::move(staged_directories_awaitable);
  if (!directories) co_return std::unexpected(std::move(directories.error()));
  for (auto it = directories->rbegin(); it != directories->rend(); ++it) {
    auto rehash_directory_awaitable = rehash_directory(staged, *it);
    auto rehashed = co_await std::move(rehash_directory_awaitable);
    if (!rehashed) co_return std::unexpected(std::move(rehashed.error()));
  }
  co_return co_await update_tree_root_hash(*staged);
}

// The walk of a nested repository's tree: no discovery mark, no progress event.
boost::asio::awaitable<CommitResult<void>> run_nested_walk(PipelineHandle pipeline, paths::RepoPath path,
                                                           std::uint32_t start) {
  auto op = walk_staged_tree(pipeline, std::move(path), start);
  auto result = co_await std::move(op);
  pipeline->channel->close();
  co_return result;
}

boost::asio::awaitable<CommitResult<void>> rehash_and_write_deltas(const StagedCommitInputs& inputs,
                                                                   const immutable::StoreHandle& store,
                                                                   std::shared_ptr<repository::FileTimeQueue> written) {
  auto pipeline = std::make_shared<CommitPipeline>();
  pipeline->state = inputs.staged;
  pipeline->side_files = std::make_shared<fs::LazyWrittenSideFiles>(merge_of(*inputs.staged));
  pipeline->context = inputs.context;
  pipeline->store = store;
  pipeline->counters = inputs.progress.counters;
  pipeline->written = std::move(written);
  pipeline->dry_run = dry_run_setting();
  pipeline->provider = inputs.provider;
  if (!pipeline->provider) {
    if (auto tree = inputs.context->working_tree_path()) pipeline->provider = fs::FilesystemProvider::make_os(*tree);
  }
  if (pipeline->provider) pipeline->folders = std::make_shared<fs::FolderWalk>(pipeline->provider->root());
  pipeline->metadata = inputs.metadata;
  pipeline->link_messages = inputs.link_messages;
  pipeline->link_heads = inputs.link_heads;
  pipeline->progress = inputs.progress;
  pipeline->writes = inputs.writes;
  pipeline->branch = inputs.branch;

  base::kestrine_log(LogLevel::Info, COMMIT_LOG_TARGET, "Fragmenting files and updating tree hashes");
  send_event(api::KestrineRevisionCommitBeginEventData{});
  CommitProgressTicker ticker(pipeline->counters, inputs.progress);
  auto op = commit_pipeline_nodes(pipeline, inputs, ticker);
  auto committed = co_await std::move(op);
  co_await ticker.stop();  // on every way out
  if (!committed) co_return committed;

  auto rehash = rehash_staged_tree(inputs.staged);
  auto rehashed = co_await std::move(rehash);
  if (!rehashed) co_return rehashed;
  base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Rehashed merkle tree");
  co_return co_await write_delta_block(*inputs.staged, store, *inputs.context, pipeline->delta);
}

// One staged file of a nested tree outside the folder its link shows: no
// working file is its own, so it keeps the content the merge staged. One the
// merge did not stage, or whose conflict is still open, cannot be committed.
boost::asio::awaitable<CommitResult<void>> commit_stored_file_node(const PipelineHandle& pipeline, const NodeItem& item) {
  auto block = co_await load_block(*pipeline->state, item.id);
  if (!block) co_return std::unexpected(std::move(block.error()));
  const Node stored = node::read_node(*(*block)->entry, node::node_slot_index(item.id));
  if (node::has_all(stored.flags, node::flags::StagedMergeConflict) &&
      !node::has_all(stored.flags, node::flags::StagedMergeResolved)) {
    CommitResult<void> open = std::unexpected(LibraryErrorKind::make(error_set::Conflict{std::string(item.path.text())}));
    co_return failed(std::move(open), fmt::format("Conflict at {} is outside what the link at {} shows",
                                                  item.path.text(), pipeline->link_path.text()));
  }
  if (!node::has_all(stored.flags, node::flags::StagedMerge) ||
      (stored.address.hash == base::Hash{} && stored.size != 0)) {
    co_return std::unexpected(LibraryErrorKind::make(error_set::NotSupported{
        fmt::format("Staged file {} is outside what the link at {} shows and has no working file", item.path.text(),
                    pipeline->link_path.text())}));
  }
  CommitCounters& counters = *pipeline->counters;
  ++counters.file_modify_count;
  count_file_change(counters, stored.flags, stored.size);
  pipeline->delta.append(item.id, stored.flags);
  edit_node(*pipeline->state, *block, item.id, [](auto&, Node& n) {
    n.child = 0;
    n.flags &= 0x8007;
  });
  ++counters.file_count;
  co_return CommitResult<void>{};
}

// The walk of a nested tree beside its feeder, then its deletions.
boost::asio::awaitable<CommitResult<void>> run_nested_pipeline(PipelineHandle pipeline, paths::RepoPath path,
                                                               std::uint32_t start) {
  auto walking = run_nested_walk(pipeline, std::move(path), start);
  auto committing = walk_beside_feeder(pipeline, std::move(walking));
  co_return co_await std::move(committing);
}

// Whether the state's delta block records a move.
boost::asio::awaitable<CommitResult<bool>> delta_holds_move(RevisionState& staged) {
  auto block = co_await state::read_delta_block(staged);
  if (!block) co_return failed(std::move(block), "Failed reading the delta block of the staged state");
  constexpr std::uint16_t ACTION_MOVE = 3;
  for (std::size_t at = 0; at + DELTA_RECORD_SIZE <= block->size(); at += DELTA_RECORD_SIZE) {
    std::uint16_t action = 0;
    std::memcpy(&action, block->data() + at + 8, 2);
    if (action == ACTION_MOVE) co_return true;
  }
  co_return false;
}

// Metadata, the identical-tree refusal, weaving and numbering, and the state payload.
// The metadata and the state are written for the commit (`store`): its end check reads back what
// they took as stored too, as it does for the files.
boost::asio::awaitable<CommitResult<base::Hash>> finish_staged(const StagedCommitInputs& inputs,
                                                               immutable::StoreHandle store, bool force,
                                                               bool dry_run) {
  RevisionState& staged = *inputs.staged;
  const base::Hash current_address = inputs.current->state_address();
  state::StateStorage metadata_storage = state::state_storage(*inputs.context);
  metadata_storage.handle = immutable::writing_for(std::move(metadata_storage.handle), store);
  auto metadata_address = co_await state::write_metadata(metadata_storage, inputs.metadata);
  if (!metadata_address) co_return failed(std::move(metadata_address), "Failed to write commit metadata");
  staged.set_metadata_address(*metadata_address);
  auto staged_tree = co_await staged.read_tree();
  if (!staged_tree) co_return failed(std::move(staged_tree), "Failed to read revision tree data");
  auto current_tree = co_await inputs.current->read_tree();
  if (!current_tree) co_return failed(std::move(current_tree), "Failed to read revision tree data");
  const bool merging = (staged.header().flags & 0x1C) != 0;
  bool identical = !merging && state::tree_root_hash(*staged_tree) == state::tree_root_hash(*current_tree);
  if (identical) {
    // The tree's hashes take names without their letter case: a rename that
    // changes only the case of a name leaves them as they were, and is a
    // change all the same.
    auto renamed = co_await delta_holds_move(staged);
    if (!renamed) co_return std::unexpected(std::move(renamed.error()));
    identical = !*renamed;
  }
  if (identical) {
    if (!force) {
      base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET,
                         "Staged tree {} in revision {} is identical to current tree {} in revision {}",
                         base::fmt_hash(state::tree_root_hash(*staged_tree)), base::fmt_hash(staged.state_address()),
                         base::fmt_hash(state::tree_root_hash(*current_tree)), base::fmt_hash(current_address));
      co_return std::unexpected(LibraryErrorKind::make(error_set::NothingStaged{}));
    }
    base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Force commit of identical merkle tree");
  }
  auto weave_history_awaitable = weave_history(inputs.staged, dry_run);
  auto woven = co_await std::move(weave_history_awaitable);
  if (!woven) co_return std::unexpected(std::move(woven.error()));
  staged.clear_merge_flags();
  if (staged.link_merge_state_address() != base::Hash{}) {
    staged.set_link_merge_state_address(base::Hash{});
    staged.mark_modified();
  }
  auto serialize_state_awaitable = state::serialize_state(inputs.staged, std::move(store));
  auto address = co_await std::move(serialize_state_awaitable);
  if (!address) co_return failed(std::move(address), "Failed to serialize revision state");
  co_return *address;
}

}  // namespace

std::array<std::uint8_t, MERKLE_ENTRY_SIZE> merkle_entry(const node::Node& child) {
  std::array<std::uint8_t, MERKLE_ENTRY_SIZE> out{};
  const std::uint32_t mode = child.mode;
  std::memcpy(out.data(), &child.name_hash, 8);
  std::memcpy(out.data() + 8, &mode, 4);
  std::memcpy(out.data() + 12, child.address.hash.bytes.data(), 32);
  std::memcpy(out.data() + 44, child.address.context.bytes.data(), 16);
  std::memcpy(out.data() + 64, &child.size, 8);
  return out;
}

api::KestrineRevisionCommitCountData count_snapshot(const CommitCounters& counters) {
  api::KestrineRevisionCommitCountData data;
  data.directoryCount = counters.directory_count.load();
  data.directoryTotal = counters.directory_total.load();
  data.fileCount = counters.file_count.load();
  data.fileTotal = counters.file_total.load();
  data.directoryDeleteCount = counters.directory_delete_count.load();
  data.fileModifyCount = counters.file_modify_count.load();
  data.fileDeleteCount = counters.file_delete_count.load();
  data.bytesTransferred = counters.bytes_transferred.load();
  data.bytesTotal = counters.bytes_total.load();
  data.discoveryComplete = counters.discovery_complete.load();
  return data;
}

boost::asio::awaitable<CommitResult<void>> discard_patched_dirty_nodes(RevisionState& state) {
  // Each frame is a dirty node whose dirty children are handled first; a
  // frame's answer says whether its parent takes it out of the tree.
  struct Frame {
    std::uint32_t id = 0;
    bool expanded = false;
    std::vector<std::uint32_t> dirty_children;
    std::size_t next = 0;
    std::vector<std::uint32_t> remove;
  };
  std::vector<Frame> stack(1);
  bool answer = false;
  bool answered = false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (answered) {
      if (answer) frame.remove.push_back(frame.dirty_children[frame.next - 1]);
      answered = false;
    }
    if (!frame.expanded) {
      frame.expanded = true;
      auto node = co_await load_node(state, frame.id);
      if (!node) co_return std::unexpected(std::move(node.error()));
      if (is_directory(*node)) {
        node::LoopCheck loop = node::LoopCheck::for_directory(frame.id);
        std::uint32_t at = node->child;
        while (node::is_real_node(at) && !node::loop_check_step(loop, at)) {
          auto child = co_await load_node(state, at);
          if (!child) co_return std::unexpected(std::move(child.error()));
          if ((child->flags & node::flags::Dirty) != 0) frame.dirty_children.push_back(at);
          at = child->sibling;
        }
      }
    }
    Frame& current = stack.back();
    if (current.next < current.dirty_children.size()) {
      const std::uint32_t child = current.dirty_children[current.next++];
      stack.emplace_back().id = child;
      continue;
    }
    for (std::uint32_t id : current.remove) {
      auto removed = co_await unlink_and_free_node(state, id, nullptr, nullptr);
      if (!removed) co_return std::unexpected(std::move(removed.error()));
    }
    const std::uint32_t id = current.id;
    stack.pop_back();
    auto block = co_await load_block(state, id);
    if (!block) co_return failed(std::move(block), "Failed patch-discarding dirty node");
    const Node node = node::read_node(*(*block)->entry, node::node_slot_index(id));
    if (id != 0 && (node.flags & 0x58) == 0x48) {
      answer = true;
    } else {
      if ((node.flags & node::flags::Dirty) != 0) {
        edit_node(state, *block, id, [&](auto&, Node& n) {
          n.flags = (n.flags & node::flags::Staged) != 0 ? (n.flags & 0xFFF7) : (n.flags & 0xFC07);
        }, false);
      }
      answer = (node.flags & node::flags::Staged) == 0 && is_directory(node) && id != 0 &&
               !node::is_real_node(node.child);
    }
    answered = true;
  }
  co_return CommitResult<void>{};
}

boost::asio::awaitable<CommitResult<CommitOutcome>> commit_staged(const StagedCommitInputs& inputs) {
  RevisionState& staged = *inputs.staged;
  const bool force = force_setting();
  const bool dry_run = dry_run_setting();
  const base::Hash current_address = inputs.current->state_address();
  if (auto settled = settle_commit_parents(staged, current_address, force); !settled) {
    co_return std::unexpected(std::move(settled.error()));
  }
  auto discarded = co_await discard_patched_dirty_nodes(staged);
  if (!discarded) co_return std::unexpected(std::move(discarded.error()));

  auto tracker = immutable::new_write_tracker();
  auto written = std::make_shared<repository::FileTimeQueue>();
  CommitResult<void> rehashed;
  // Kept to the commit's end: its note and the pieces its files took as stored are read there.
  immutable::StoreHandle store = inputs.context->revision_store();
  store.tracker = tracker;
  store.counts = inputs.writes;
  store.taken_as_stored = std::make_shared<storage::PiecesTakenAsStored>();
  {
    auto op = rehash_and_write_deltas(inputs, store, written);
    rehashed = co_await std::move(op);
  }
  if (!rehashed) {
    // The uploads started so far are awaited before the failure is reported; one that failed is
    // the answer (see below).
    auto wait = tracker->await_all();
    immutable::ImmutableResult<void> uploads = co_await std::move(wait);
    if (!uploads) co_return failed(std::move(uploads), "Background fragment upload task failed during commit");
    co_return std::unexpected(std::move(rehashed.error()));
  }

  auto finish = finish_staged(inputs, store, force, dry_run);
  CommitResult<base::Hash> serialized = co_await std::move(finish);

  // Whatever the serialisation gave, every background write is awaited
  // before the commit ends (the tracker's own tasks hold it until they end).
  auto wait = tracker->await_all();
  immutable::ImmutableResult<void> uploads = co_await std::move(wait);
  // A write that failed is the answer whatever the serialisation gave: a read of what it wrote
  // (the delta block, read back to tell a rename) fails after it as if the content were lost
  // from the store, where the write's own failure names the file the store could not use.
  if (!uploads) co_return failed(std::move(uploads), "Background fragment upload task failed during commit");
  if (!serialized) co_return std::unexpected(std::move(serialized.error()));
  // Damage met or mended while a later content was in flight may lie on a piece an earlier one took
  // as stored: the commit answers for every file's content, its metadata and its state.
  if (!dry_run) {
    auto confirming = immutable::confirm_taken_as_stored(store);
    immutable::ImmutableResult<void> confirmed = co_await std::move(confirming);
    if (!confirmed) co_return failed(std::move(confirmed), "Failed writing the committed files to immutable store");
  }
  co_return CommitOutcome{*serialized, std::move(written)};
}

}  // namespace kestrine::revision::commit

namespace kestrine::revision::commit::detail {

boost::asio::awaitable<CommitResult<bool>> commit_nested_tree(const NestedTreeCommit& inputs) {
  auto make_pipeline = [&inputs](bool outside) {
    auto made = std::make_shared<CommitPipeline>();
    made->state = inputs.state;
    made->side_files = std::make_shared<fs::LazyWrittenSideFiles>(merge_of(*inputs.state));
    made->context = inputs.context;
    made->store = inputs.context->revision_store();
    made->store.tracker = inputs.tracker;
    made->store.counts = inputs.writes;
    if (inputs.damage_seen) made->store.damage_seen = inputs.damage_seen;
    made->store.taken_as_stored = inputs.taken_as_stored;
    made->counters = inputs.progress.counters ? inputs.progress.counters : std::make_shared<CommitCounters>();
    made->written = inputs.written ? inputs.written : std::make_shared<repository::FileTimeQueue>();
    made->dry_run = dry_run_setting();
    // Never the working tree for what lies outside it: its paths are not the tree's.
    made->provider = outside ? no_working_files_provider() : inputs.provider;
    if (!outside && made->provider) made->folders = std::make_shared<fs::FolderWalk>(made->provider->root());
    made->metadata = inputs.metadata;
    made->link_messages = inputs.link_messages;
    made->progress = inputs.progress;
    made->writes = inputs.writes;
    made->branch = inputs.branch;
    made->link_chain = inputs.link_chain;
    made->outside_working_tree = outside;
    made->link_path = inputs.link_path;
    made->link_heads = inputs.link_heads;
    return made;
  };
  const bool whole_outside = inputs.outside_working_tree;
  PipelineHandle pipeline = make_pipeline(whole_outside);
  if (!whole_outside && inputs.source_node != 0) {
    // What lies outside the source node first, by the nested repository's
    // own paths: a change there that cannot be committed stops the commit
    // before any working file is stored.
    PipelineHandle outside = make_pipeline(true);
    outside->passed_over = inputs.source_node;
    auto outside_op = run_nested_pipeline(outside, paths::RepoPath{}, 0);
    auto outside_done = co_await std::move(outside_op);
    if (!outside_done) co_return std::unexpected(std::move(outside_done.error()));
    pipeline->delta.absorb(outside->delta);
  }
  const paths::RepoPath start_path = whole_outside ? paths::RepoPath{} : inputs.link_path;
  const std::uint32_t start = whole_outside ? 0 : inputs.source_node;
  auto op = run_nested_pipeline(pipeline, start_path, start);
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!pipeline->delta.holds_record()) co_return false;

  auto rehash = rehash_staged_tree(inputs.state);
  auto rehashed = co_await std::move(rehash);
  if (!rehashed) co_return std::unexpected(std::move(rehashed.error()));
  auto delta = write_delta_block(*inputs.state, pipeline->store, *inputs.context, pipeline->delta);
  auto written = co_await std::move(delta);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return true;
}

}  // namespace kestrine::revision::commit::detail
