/*
 * Keeps the records of a stage run and writes deletion and dirty marks into the node tree.
 * mark_node_deleted walks a subtree and hands its nodes to delete_one_node, which counts them,
 * sends file events, sets the flags and marks the repository as changed. A directory's children
 * are indexed once by name hash; search_directory_children then claims them one by one and also
 * finds children linked in later. Counters are atomic and the list of changed repositories is
 * locked, so concurrent coroutines can share them; a ChildrenIndex has neither and needs a single
 * user at a time.
 */
#include <algorithm>
#include <chrono>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/stage/stage.h"

namespace kestrine::revision::stage {

using base::LogLevel;
using node::Node;

// ---------------------------------------------------------------------------
// Records.

void record_stage_count(StageCounters& counters, FileAction action, bool is_directory) {
  // The action's numeric value is the slot, so the arrays need a slot for every FileAction passed
  // here. Relaxed order is enough for a tally that orders no other memory.
  auto& slots = is_directory ? counters.directory_count : counters.file_count;
  slots[static_cast<std::size_t>(action)].fetch_add(1, std::memory_order_relaxed);
}

// Reads each counter on its own, so a report taken while staging still runs may mix earlier and
// later counts. The total is summed from the copied values and so agrees with the fields beside
// it. Deleted links are tallied in `link_delete` and do not enter this report.
StageCountReport stage_count_report(const StageCounters& counters) {
  auto d = [&](FileAction a) { return counters.directory_count[static_cast<std::size_t>(a)].load(); };
  auto f = [&](FileAction a) { return counters.file_count[static_cast<std::size_t>(a)].load(); };
  // The initializer is positional: directories first, then files, each as keep, add, delete, move,
  // with the total last. The Keep counts end up in the modify fields.
  StageCountReport report{d(FileAction::Keep), d(FileAction::Add),    d(FileAction::Delete), d(FileAction::Move),
                          f(FileAction::Keep), f(FileAction::Add),    f(FileAction::Delete), f(FileAction::Move),
                          0};
  report.total = report.directory_modify + report.directory_add + report.directory_delete + report.directory_move +
                 report.file_modify + report.file_add + report.file_delete + report.file_move;
  return report;
}

// Appends without looking for an entry of the same repository; where one may exist already,
// find_or_add is the call that keeps the list free of duplicates.
void ChangedRepositories::add(Entry entry) {
  std::lock_guard lock(lock_);
  entries_.push_back(std::move(entry));
}

// Returns a copy, so the result stays valid once the lock is released and others append. Setting
// `changed` on it does not reach the list; mark_changed does that.
std::optional<ChangedRepositories::Entry> ChangedRepositories::find(const base::AddressContext& linked) const {
  std::lock_guard lock(lock_);
  for (const Entry& entry : entries_) {
    if (entry.linked == linked) return entry;
  }
  return std::nullopt;
}

// Search and append share one lock, so two callers that bring the same repository end up with one
// entry. The later caller gets the earlier entry and its own is dropped, state included, so
// callers must go on with the state of the returned entry.
ChangedRepositories::Entry ChangedRepositories::find_or_add(Entry entry) {
  std::lock_guard lock(lock_);
  for (const Entry& present : entries_) {
    if (present.linked == entry.linked) return present;
  }
  entries_.push_back(entry);
  return entry;
}

// An id with no entry is passed over silently, so callers need not check first.
void ChangedRepositories::mark_changed(const base::AddressContext& repository) {
  std::lock_guard lock(lock_);
  for (Entry& entry : entries_) {
    if (entry.linked == repository) entry.changed = true;
  }
}

std::vector<ChangedRepositories::Entry> ChangedRepositories::entries() const {
  std::lock_guard lock(lock_);
  return entries_;
}

// Without a current execution context, force counts as off.
bool force_setting() {
  auto context = api::ExecutionContext::try_current();
  return context && context->globals().force != 0;
}

// Does nothing outside an execution context or when the context has no relay. Without `from_path`
// the event's `fromPath` keeps its zero value.
void emit_file_stage_event(std::optional<std::string_view> from_path, std::string_view path, FileAction action) {
  auto context = api::ExecutionContext::try_current();
  if (!context || !context->relay()) return;
  api::KestrineFileStageFileEventData data{};
  if (from_path) data.fromPath = base::KestrineString::make(*from_path);
  data.path = base::KestrineString::make(path);
  data.action = static_cast<api::KestrineFileAction>(action);
  context->relay()->send(api::make_event(data));  // the relay owns the texts
}

// ---------------------------------------------------------------------------
// Node marks.

namespace {

// The defaulted source location is evaluated where context_of is called, so the context names that
// place and not this helper.
template <class T>
StageResult<T> context_of(StageResult<T> result, std::string_view message,
                          std::source_location site = std::source_location::current()) {
  return error_set::with_context<LibraryErrorKind>(std::move(result), message, site);
}

// Steps 1 to 9 of a deletion for one node; says whether its children follow.
boost::asio::awaitable<StageResult<bool>> delete_one_node(const ContextHandle& context, const StateHandle& state,
                                                          const paths::RepoPath& path, std::uint32_t id,
                                                          std::uint16_t node_flags, StageCounters& counters,
                                                          const ChangedHandle& changed) {
  auto item = co_await state->load_node_block(node::node_block_index(id));
  if (!item) co_return context_of<bool>(std::unexpected(std::move(item.error())), "Failed deserializing state node block");
  const Node record = node::read_node(*(*item)->entry, node::node_slot_index(id));
  // A node already staged as deleted is not counted or announced again, and the false answer keeps
  // the walk out of its subtree.
  if (node::has_all(record.flags, node::flags::StagedDelete)) {
    // Already deleted, but over a conflict the merge left open: a stage that
    // marks it resolved decides it as a deletion.
    if (node::has_open_conflict(record.flags) && node::has_all(node_flags, node::flags::StagedMergeResolved)) {
      auto decided = co_await state::update_node_flags(*state, id, node_flags | node::flags::StagedDelete, true);
      if (!decided) co_return context_of<bool>(std::unexpected(std::move(decided.error())), "Failed to mark node as staged");
      if (changed) changed->mark_changed(context->id());
    }
    co_return false;
  }
  base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET, "Stage delete of node {}", id);
  // The link bit is tested first, so a record with both bits counts as a link. A link's child
  // index names a node in another state, which is why the answer at the end is false for links as
  // well as files.
  const bool link = (record.flags & node::flags::Link) != 0;
  const bool file = !link && (record.flags & node::flags::File) != 0;
  // Links have their own counter and stay out of the per-action counts. Files send an event;
  // folders and links do not.
  if (link) {
    counters.link_delete.fetch_add(1, std::memory_order_relaxed);
    counters.directories_visited.fetch_add(1, std::memory_order_relaxed);
  } else if (file) {
    record_stage_count(counters, FileAction::Delete, false);
    emit_file_stage_event(std::nullopt, path.text(), FileAction::Delete);
    counters.files_visited.fetch_add(1, std::memory_order_relaxed);
  } else {
    record_stage_count(counters, FileAction::Delete, true);
    counters.directories_visited.fetch_add(1, std::memory_order_relaxed);
  }
  // The staged flags are written first, then the dirty mark; the repository is marked as changed
  // once both have succeeded.
  auto staged = co_await state::update_node_flags(*state, id, node_flags | node::flags::StagedDelete, true);
  if (!staged) co_return context_of<bool>(std::unexpected(std::move(staged.error())), "Failed to mark node as staged");
  auto mark_staged_node_dirty_awaitable = mark_staged_node_dirty(state, id, node::flags::DirtyDelete, node_flags);
  auto dirty = co_await std::move(mark_staged_node_dirty_awaitable);
  if (!dirty) co_return std::unexpected(std::move(dirty.error()));
  if (changed) changed->mark_changed(context->id());
  co_return !link && !file;
}

}  // namespace

boost::asio::awaitable<StageResult<void>> mark_node_deleted(ContextHandle context, StateHandle state,
                                                            paths::RepoPath path, std::uint32_t node,
                                                            std::uint16_t node_flags, CountersHandle counters,
                                                            ChangedHandle changed) {
  // The start node is handled before any cursor is opened: for a file, a link or a node already
  // deleted there is nothing to walk.
  auto first = co_await delete_one_node(context, state, path, node, node_flags, *counters, changed);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (!*first) co_return StageResult<void>{};
  // Depth first, each child before its next sibling, on an explicit stack:
  // the tree is stored data and its depth is not ours to trust.
  struct Level {
    state::NamedChildCursor cursor;
    paths::RepoPath path;
  };
  std::vector<Level> stack;
  auto open_awaitable = state::NamedChildCursor::open(state, node);
  auto opened = co_await std::move(open_awaitable);
  if (!opened) {
    co_return context_of<void>(std::unexpected(std::move(opened.error())), "Failed to list directory node children");
  }
  stack.push_back(Level{std::move(*opened), std::move(path)});
  // The top of the stack is the folder being listed. For a folder with the children `b` (a folder
  // holding `c`) and `d`, listed in that order, the nodes are deleted as b, c, d: pushing b pauses
  // the outer cursor, and popping it resumes at d.
  while (!stack.empty()) {
    auto next = co_await stack.back().cursor.next();
    if (!next) {
      co_return context_of<void>(std::unexpected(std::move(next.error())), "Failed to list directory node children");
    }
    if (!*next) {
      stack.pop_back();
      continue;
    }
    // The child's path is joined to the path of the top level, so it must be built before the push
    // below changes which level that is.
    paths::RepoPath child_path = paths::path_join_frozen(stack.back().path, (*next)->name);
    auto deleted = co_await delete_one_node(context, state, child_path, (*next)->id, node_flags, *counters, changed);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    if (!*deleted) continue;
    auto open_awaitable = state::NamedChildCursor::open(state, (*next)->id);
    auto cursor = co_await std::move(open_awaitable);
    if (!cursor) {
      co_return context_of<void>(std::unexpected(std::move(cursor.error())), "Failed to list directory node children");
    }
    stack.push_back(Level{std::move(*cursor), std::move(child_path)});
  }
  co_return StageResult<void>{};
}

// With StagedMerge among the node flags no dirty mark is made and the call still succeeds, so
// delete_one_node can pass its flags on without testing them.
boost::asio::awaitable<StageResult<void>> mark_staged_node_dirty(StateHandle state, std::uint32_t node,
                                                                 std::uint16_t dirty_bits, std::uint16_t node_flags) {
  if (node::has_all(node_flags, node::flags::StagedMerge)) co_return StageResult<void>{};
  auto marked = co_await state::mark_dirty_upward(*state, node, dirty_bits, true);
  co_return context_of<void>(std::move(marked), "Failed to mark staged node as dirty");
}

// Keeps two views of the same children: `ids` in the given order, and `by_hash` sorted for binary
// search, each item holding its slot in `ids`. Children 10, 11, 12 with the hashes 7, 3, 7 give
// the items (3, slot 1), (7, slot 0), (7, slot 2). Position breaks ties, so equal hashes are
// handed out in the given order. `first` stays unset for an empty list.
ChildrenIndex build_children_index(const std::vector<state::ChildNameHash>& children) {
  ChildrenIndex index;
  if (!children.empty()) index.first = children.front().id;
  index.ids.reserve(children.size());
  index.by_hash.reserve(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    index.ids.push_back(children[i].id);
    index.by_hash.push_back({children[i].name_hash, static_cast<std::uint32_t>(i), children[i].id});
  }
  std::sort(index.by_hash.begin(), index.by_hash.end(), [](const auto& a, const auto& b) {
    if (a.name_hash != b.name_hash) return a.name_hash < b.name_hash;
    if (a.position != b.position) return a.position < b.position;
    return a.id < b.id;
  });
  return index;
}

namespace {
std::vector<ChildrenIndex::Item>::const_iterator lower_bound_of(const ChildrenIndex& index, std::uint64_t hash) {
  return std::lower_bound(index.by_hash.begin(), index.by_hash.end(), hash,
                          [](const ChildrenIndex::Item& item, std::uint64_t h) { return item.name_hash < h; });
}
}  // namespace

// Claims a child by blanking its slot in `ids`, so it is given out once and the slots not blanked
// are the children still unclaimed. `by_hash` is left alone, which keeps its order valid for the
// search. With the children 10 and 12 under hash 7, three calls give 10, then 12, then nothing.
std::optional<std::uint32_t> take_indexed_child(ChildrenIndex& index, std::uint64_t name_hash) {
  for (auto it = lower_bound_of(index, name_hash); it != index.by_hash.end() && it->name_hash == name_hash; ++it) {
    if (index.ids[it->position] != node::NO_NODE) {
      index.ids[it->position] = node::NO_NODE;
      return it->id;
    }
  }
  return std::nullopt;
}

// Ignores claims: the first child under the hash is returned even when its slot in `ids` is
// already blank.
std::optional<std::uint32_t> peek_indexed_child(const ChildrenIndex& index, std::uint64_t name_hash) {
  auto it = lower_bound_of(index, name_hash);
  if (it != index.by_hash.end() && it->name_hash == name_hash) return it->id;
  return std::nullopt;
}

// Tries three sources in order: an unclaimed indexed child, a child linked in front since the
// index was built, and last an indexed child already claimed, so that a repeated name still finds
// its node. `index` is held by reference and must outlive the coroutine.
boost::asio::awaitable<StageResult<std::optional<std::uint32_t>>> search_directory_children(
    StateHandle state, ChildrenIndex& index, std::uint64_t name_hash, std::uint32_t directory) {
  if (auto taken = take_indexed_child(index, name_hash)) co_return taken;
  // Children linked in front of the indexed ones since the index was built.
  auto walk = [&]() -> boost::asio::awaitable<StageResult<std::optional<std::uint32_t>>> {
    auto dir = co_await state::get_node(*state, directory);
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    if ((dir->flags & 0x3) != 0) co_return std::optional<std::uint32_t>();
    node::LoopCheck loop = node::LoopCheck::for_directory(directory);
    node::BlockCursor cursor;
    std::uint32_t current = dir->child;
    // Stops at the child that was first when the index was built, since the chain from there on is
    // indexed. With an index built from no children there is no such stop, and the chain is
    // followed to its end, 0 or NO_NODE.
    while (current != 0 && current != node::NO_NODE && !(index.first && current == *index.first)) {
      auto child = co_await node::read_node_at(cursor, *state, current);
      if (!child) co_return std::unexpected(std::move(child.error()));
      // Checked before the hash is compared or the sibling followed, so a record that fails the
      // check ends the search with an error, not with a match.
      auto linked = node::check_child_link(*child, current, directory, loop);
      if (!linked) co_return std::unexpected(std::move(linked.error()));
      if (child->name_hash == name_hash) co_return std::optional<std::uint32_t>(current);
      current = child->sibling;
    }
    co_return std::optional<std::uint32_t>();
  };
  // The lambda's coroutine reaches its captures through the closure object, so `walk` has to be a
  // named local that lives until the await is done.
  auto walk_awaitable = walk();
  auto walked = co_await std::move(walk_awaitable);
  if (!walked) co_return context_of(std::move(walked), "Failed to search the directory node children");
  if (*walked) co_return walked;
  co_return peek_indexed_child(index, name_hash);
}

// True when there is no node or the node carries DirtyAdd. stage_path takes that as the sign that
// a folder still needs the check for a nested repository.
boost::asio::awaitable<StageResult<bool>> resolve_child_node(StateHandle state, std::optional<std::uint32_t> child) {
  if (!child) co_return true;
  auto record = co_await state::get_node(*state, *child);
  if (!record) co_return context_of<bool>(std::unexpected(std::move(record.error())), "Failed to resolve the child node");
  co_return node::has_all(record->flags, node::flags::DirtyAdd);
}

}  // namespace kestrine::revision::stage
