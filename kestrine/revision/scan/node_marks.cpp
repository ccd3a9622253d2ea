/*
 * Edits the node tree held in a RevisionState: it sets and clears dirty and staged flags, adds
 * nodes for observed entries, and releases or unlinks nodes. Nodes refer to each other by id; a
 * parent holds its first child and each child holds the next sibling. Direct record edits here
 * take the block's write guard, then register the block with the state if it was not already
 * modified. The discard functions release slots without repairing the parent's chain, while
 * detach_node relinks the chain first and then frees. remove_state_nodes combines both and then
 * clears marks on ancestors that no longer have a dirty child.
 */
#include "kestrine/revision/scan/node_marks.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <source_location>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kestrine/base/time_ordered_id.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/state/state_errors.h"

namespace kestrine::revision::scan {

namespace flags = node::flags;
using node::Node;
using node::NO_NODE;

namespace {

// Both 0 and NO_NODE end a sibling chain or an upward walk. Id 0 is also where path lookups start,
// so upward walks that use this test stop before rewriting node 0.
bool ends_chain(std::uint32_t id) { return id == 0 || id == NO_NODE; }
// A directory has no flag of its own: it is a node with neither File nor Link. A record created
// with flags 0 therefore counts as a directory.
bool is_directory(const Node& n) { return (n.flags & (flags::File | flags::Link)) == 0; }

// Rewrites one node's flags under its block's write lock and records the block.
template <class Change>
boost::asio::awaitable<MarkResult<Node>> rewrite_node(state::RevisionState& state, std::uint32_t id, Change change) {
  auto item = co_await state.load_node_block(node::node_block_index(id));
  if (!item) co_return std::unexpected(std::move(item.error()));
  Node after;
  // Carried out of the guarded scope so that the write guard is released before the state's own
  // bookkeeping runs.
  bool was_modified;
  {
    node::NodeBlockWriteGuard guard(*(*item)->entry);
    Node& record = node::node_slot_mut(guard, node::node_slot_index(id));
    change(record);
    // Copied while the guard is held, so the caller gets the record exactly as this change left it
    // and can follow its links without another read.
    after = record;
    was_modified = guard.set_modified();
  }
  // A block that was already modified has been through this step, so it is registered only on the
  // change from unmodified to modified.
  if (!was_modified) {
    state.record_dirty_node_block(*item, node::node_block_index(id));
    state.mark_modified();
  }
  co_return after;
}

}  // namespace

// Applies an action in up to two stages: staged flags when the marking records, then dirty flags
// from this node upward. An id of 0 or NO_NODE is accepted as nothing to do.
boost::asio::awaitable<MarkResult<void>> mark_node_change(state::RevisionState& state, std::uint32_t id,
                                                          const MarkingParameters& marking, MarkAction action) {
  if (ends_chain(id)) co_return MarkResult<void>{};
  // The mask keeps the index in 0 to 3 for both action tables, which are read with the same index.
  const auto index = static_cast<std::size_t>(action) & 3;
  if (marking.records()) {
    const std::uint16_t pending = marking.flag_template | STAGED_ACTION_FLAGS[index];
    auto staged = co_await state::update_node_flags(state, id, pending, true);
    if (!staged) co_return staged;
    // With StagedMerge in the template the staged flags are the whole result, and no dirty flags
    // are set on the node or above it.
    if (node::has_all(marking.flag_template, flags::StagedMerge)) co_return MarkResult<void>{};
  }
  co_return co_await state::mark_dirty_upward(state, id, DIRTY_ACTION_FLAGS[index], true);
}

// Works on the one node only; ancestors keep their marks. The choice of mask depends on the flags
// stored in the block, not on a value read earlier by the caller.
boost::asio::awaitable<MarkResult<void>> clear_node_dirty_marks(state::RevisionState& state, std::uint32_t id) {
  auto step = rewrite_node(state, id, [](Node& n) {
    // A staged node loses only bit 3, while an unstaged one loses bits 3 to 9. For example, 0x01FF
    // becomes 0x01F7 under the first mask and 0x0007 under the second.
    n.flags = (n.flags & flags::Staged) != 0 ? static_cast<std::uint16_t>(n.flags & 0xFFF7)
                                             : static_cast<std::uint16_t>(n.flags & 0xFC07);
  });
  auto rewritten = co_await std::move(step);
  if (!rewritten) co_return std::unexpected(std::move(rewritten.error()));
  co_return MarkResult<void>{};
}

// Classifies a node from its flags alone, without touching the state. An empty result means the
// node is staged for delete and the caller has to rewrite it, as check_staged_state does.
std::optional<StagedKind> staged_kind_without_change(std::uint16_t node_flags, const MarkingParameters& marking,
                                                     bool recheck) {
  // Tested first, so a staged deletion takes precedence even when recheck is set or a merge
  // conflict is flagged.
  if (node::has_all(node_flags, flags::StagedDelete)) return std::nullopt;
  // Three things lead to Recheck: the caller's request, a merge template, or a conflict flag
  // without the resolved flag. A conflicted node that is also resolved falls through to the plain
  // staged test.
  const bool in_conflict = recheck || node::has_all(marking.flag_template, flags::StagedMerge) ||
                           (node::has_all(node_flags, flags::StagedMergeConflict) &&
                            !node::has_all(node_flags, flags::StagedMergeResolved));
  if (in_conflict) return StagedKind::Recheck;
  return (node_flags & flags::Staged) != 0 ? StagedKind::Staged : StagedKind::NotStaged;
}

// Withdraws a staged deletion for an entry that is to be kept, and otherwise just reports the
// kind. The decision uses the node_flags passed in; the masks are applied to the flags stored in
// the block.
boost::asio::awaitable<MarkResult<StagedKind>> check_staged_state(state::RevisionState& state, std::uint32_t id,
                                                                  std::uint16_t node_flags,
                                                                  const MarkingParameters& marking, bool recheck) {
  if (auto kind = staged_kind_without_change(node_flags, marking, recheck)) co_return *kind;
  auto step = rewrite_node(state, id, [](Node& n) {
    // A dirty node loses bit 4 and bits 10 to 14; any other node keeps only bits 0 to 2 and bit
    // 15. For example, 0x041B becomes 0x000B under the first mask and 0x0003 under the second.
    n.flags = (n.flags & flags::Dirty) != 0 ? static_cast<std::uint16_t>(n.flags & 0x83EF)
                                            : static_cast<std::uint16_t>(n.flags & 0x8007);
  });
  auto rewritten = co_await std::move(step);
  if (!rewritten) co_return std::unexpected(std::move(rewritten.error()));
  // Runs after the masks, since they would otherwise strip flags that the Modify marking has just
  // set.
  auto marked = co_await mark_node_change(state, id, marking, MarkAction::Modify);
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  co_return StagedKind::DeletionWithdrawn;
}

boost::asio::awaitable<MarkResult<void>> refresh_node_facts(state::RevisionState& state, std::uint32_t id,
                                                            const stream::ObservedEntry& observed) {
  // Points into observed, so the caller must keep the entry alive until this coroutine has
  // finished.
  const auto* file = std::get_if<stream::ObservedFile>(&observed);
  auto refresh = [file](Node& n) {
    // Entries that are not files carry no mode or size here, so values left from an earlier file
    // are reset.
    if (file == nullptr) {
      n.mode = 0;
      n.size = 0;
      return;
    }
    // An unset executable value means the observation could not tell, so the stored bit 0 is kept.
    // With a stored mode of 1, unset gives 1 and false gives 0; other mode bits are dropped in
    // each case.
    const std::uint16_t executable = file->executable ? (*file->executable ? 1 : 0) : (n.mode & 1);
    n.mode = executable;
    n.size = file->size;
  };
  auto step = rewrite_node(state, id, std::move(refresh));
  auto rewritten = co_await std::move(step);
  if (!rewritten) co_return std::unexpected(std::move(rewritten.error()));
  co_return MarkResult<void>{};
}

// Walks the path from start, reusing nodes that exist and creating those that don't, and returns
// the id of the last one. For a/b/c where only a exists, b is created under a, then c under b, and
// c's id is returned. A path with no non-empty component returns start. Directories created before
// a failure stay in the state.
boost::asio::awaitable<MarkResult<std::uint32_t>> ensure_directory_nodes(state::RevisionState& state,
                                                                         const paths::RepoPath& path,
                                                                         std::uint32_t start, DirectoryMarks marks) {
  std::uint32_t current = start;
  for (std::string_view component : paths::split_path_components(path.text())) {
    if (component.empty()) continue;
    // The hash is of the folded name, so spellings that fold alike find the same node.
    const std::uint64_t hash = fsutil::folded_name_hash(component);
    auto found = co_await state::find_child_by_hash(state, current, hash);
    if (found) {
      current = *found;
      continue;
    }
    // Only a missing child leads to creation; another lookup failure is passed on, so a read error
    // can't produce a second node for the same name.
    if (!found.error().holds<error_set::NodeNotFound>()) co_return std::unexpected(std::move(found.error()));
    Node record;
    // ScanAdd puts its mark in the new record and leaves the ancestors alone. DirtyAdd starts with
    // no flags and gets them from the upward marking below, once the node has an id.
    record.flags = marks == DirectoryMarks::ScanAdd ? flags::DirtyAdd : 0;
    record.name_hash = hash;
    auto made = co_await state::add_child_node(state, current, component, record);
    if (!made) {
      co_return std::unexpected(state::add_context(std::move(made.error()),
                                                   marks == DirectoryMarks::ScanAdd
                                                       ? "scan add: failed to create entry directory node"
                                                       : "Failed to create parent directory for dirty add"));
    }
    if (marks == DirectoryMarks::DirtyAdd) {
      auto marked = co_await state::mark_dirty_upward(state, *made, flags::Dirty, true);
      if (!marked) {
        co_return std::unexpected(
            state::add_context(std::move(marked.error()), "Failed to mark created parent directory dirty"));
      }
    }
    current = *made;
  }
  co_return current;
}

boost::asio::awaitable<MarkResult<std::uint32_t>> dirty_add_parent_directories(
    state::RevisionState& state, std::optional<std::string_view> parent_path, std::uint32_t start) {
  // No parent path means the entry sits directly under start, so there is nothing to create.
  if (!parent_path || parent_path->empty()) co_return start;
  auto repo_path = paths::path_from_str(*parent_path);
  co_return co_await ensure_directory_nodes(state, std::move(repo_path), start,
                                            DirectoryMarks::DirtyAdd);
}

// Adds one node under a parent that must already exist; missing directories are an error here, not
// created. The steps run from the node itself to its parent, and the new id is returned only if
// all of them succeed.
boost::asio::awaitable<MarkResult<std::uint32_t>> add_node_at_path(state::RevisionState& state,
                                                                   const paths::RepoPath& path,
                                                                   const stream::ObservedEntry& observed,
                                                                   const MarkingParameters& marking) {
  // Stays 0 for a path without a parent part, which places the node at the top of the tree.
  std::uint32_t parent = 0;
  if (auto parent_text = paths::parent_text(path.text()); parent_text && !parent_text->empty()) {
    auto repo_path = paths::path_from_str(*parent_text);
    auto found = co_await state::lookup_node(state, 0, std::move(repo_path));
    if (!found) {
      co_return std::unexpected(
          state::add_context(std::move(found.error()), "scan add: parent directory node missing for nested add"));
    }
    parent = *found;
  }
  const std::string_view name = paths::path_file_name(path);
  const auto* file = std::get_if<stream::ObservedFile>(&observed);
  Node record;
  record.flags = file != nullptr ? static_cast<std::uint16_t>(flags::DirtyAdd | flags::File) : flags::DirtyAdd;
  record.name_hash = fsutil::folded_name_hash(name);
  // Mode, size and address context are filled only when the marking records; otherwise a file's
  // record keeps its defaults for them.
  if (file != nullptr && marking.records()) {
    // A new node has no earlier mode to fall back on, so an unknown executable value counts as not
    // executable, unlike in refresh_node_facts.
    record.mode = file->executable.value_or(false) ? 1 : 0;
    record.size = file->size;
    // A file id supplied by the marking is kept as the context; without one a fresh id is
    // generated for this file.
    record.address.context = marking.file_id ? *marking.file_id : base::new_time_ordered_id();
  }
  auto made = co_await state::add_child_node(state, parent, name, record);
  if (!made) co_return std::unexpected(state::add_context(std::move(made.error()), "scan add: failed to add new node"));
  if (marking.records()) {
    auto marked = co_await mark_node_change(state, *made, marking, MarkAction::Add);
    if (!marked) co_return std::unexpected(std::move(marked.error()));
  }
  // The new node already carries DirtyAdd, so the upward marking starts at the parent.
  auto dirty = co_await state::mark_dirty_upward(state, parent, flags::Dirty, false);
  if (!dirty) co_return std::unexpected(std::move(dirty.error()));
  co_return *made;
}

// ---------------------------------------------------------------------------
// Removal.

namespace {

// Releases the slot without looking at links: neither the parent's chain nor the node's children
// are adjusted. Callers must have dealt with both.
boost::asio::awaitable<MarkResult<void>> free_slot(state::RevisionState& state, std::uint32_t id) {
  auto item = co_await state.load_node_block(node::node_block_index(id));
  if (!item) co_return std::unexpected(std::move(item.error()));
  bool was_modified;
  {
    node::NodeBlockWriteGuard guard(*(*item)->entry);
    node::free_node_slot(guard, node::node_block_index(id), node::node_slot_index(id));
    was_modified = guard.set_modified();
  }
  if (!was_modified) {
    state.record_dirty_node_block(*item, node::node_block_index(id));
    state.mark_modified();
  }
  co_return MarkResult<void>{};
}

// The kind of recording decides what is noted. Plain statistics count the node as both discarded
// and changed, whereas sinks collect records and ids under their own locks and count it as changed
// only. Null pointers are skipped.
void record_discarded(const DiscardRecording& recording, std::uint32_t id, std::uint16_t node_flags) {
  // Index 0 is for nodes with the File flag and index 1 for the rest.
  const std::size_t kind = (node_flags & flags::File) != 0 ? 0 : 1;
  if (const auto* statistics = std::get_if<std::shared_ptr<CommitStatistics>>(&recording)) {
    if (*statistics) {
      (*statistics)->discarded[kind].fetch_add(1, std::memory_order_relaxed);
      (*statistics)->changed[kind].fetch_add(1, std::memory_order_relaxed);
    }
  } else if (const auto* sinks = std::get_if<DiscardSinks>(&recording)) {
    if (sinks->records) {
      std::lock_guard hold(sinks->records->lock);
      sinks->records->records.push_back(DiscardedRecord{id, node_flags});
    }
    if (sinks->ids) {
      std::lock_guard hold(sinks->ids->lock);
      sinks->ids->ids.push_back(id);
    }
    if (sinks->statistics) sinks->statistics->changed[kind].fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

// Releases everything below parent but not parent itself, which is neither counted, recorded nor
// freed. If parent holds directory A containing f1, followed by file f2, the order is f1, A, f2,
// and the counts are two files and one directory. On an error, slots already freed stay freed.
boost::asio::awaitable<MarkResult<DiscardCounts>> discard_children(state::RevisionState& state, std::uint32_t parent,
                                                                   std::uint32_t first_child, bool free,
                                                                   const DiscardRecording& recording) {
  // Post-order with an explicit stack, so that a deep tree costs heap, not
  // stack: a directory is released once everything below it is.
  struct Frame {
    std::uint32_t directory;
    std::uint16_t flags;
    std::uint32_t next_child;
    // Kept per directory, so checking of one sibling chain resumes where it stopped when the walk
    // comes back from a subdirectory.
    node::LoopCheck loop;
  };
  DiscardCounts counts;
  std::vector<Frame> stack;
  stack.push_back(Frame{parent, 0, first_child, node::LoopCheck::for_directory(parent)});
  node::BlockCursor cursor;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (ends_chain(top.next_child)) {
      // Copied out because pop_back destroys the frame that top refers to.
      const std::uint32_t finished = top.directory;
      const std::uint16_t finished_flags = top.flags;
      stack.pop_back();
      if (stack.empty()) break;  // the starting directory is the caller's
      ++counts.directories;
      record_discarded(recording, finished, finished_flags);
      if (free) {
        auto freed = co_await free_slot(state, finished);
        if (!freed) co_return std::unexpected(std::move(freed.error()));
      }
      continue;
    }
    const std::uint32_t id = top.next_child;
    auto child = co_await node::read_node_at(cursor, state, id);
    if (!child) co_return std::unexpected(std::move(child.error()));
    // The link is checked before the child is counted or freed, so a chain that fails the check
    // stops the walk before that node is released.
    if (auto checked = node::check_child_link(*child, id, top.directory, top.loop); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
    // Must come before the push and the free below: push_back may move the frames and leave top
    // dangling, and the sibling link has to be taken while the slot is still in use.
    top.next_child = child->sibling;
    if (is_directory(*child)) {
      stack.push_back(Frame{id, child->flags, child->child, node::LoopCheck::for_directory(id)});
      continue;
    }
    ++counts.files;
    record_discarded(recording, id, child->flags);
    if (free) {
      auto freed = co_await free_slot(state, id);
      if (!freed) co_return std::unexpected(std::move(freed.error()));
    }
  }
  co_return counts;
}

// Releases the node and, if recursive, what lies below it first; the returned counts include the
// node itself. Without recursive, a directory's children are left untouched. The parent's chain is
// not changed either way.
boost::asio::awaitable<MarkResult<DiscardCounts>> discard_node(state::RevisionState& state, std::uint32_t id,
                                                               bool recursive, bool free,
                                                               const DiscardRecording& recording) {
  // Read before anything is freed, because the child link, flags and kind are all needed later.
  auto own = co_await state::get_node(state, id);
  if (!own) co_return std::unexpected(std::move(own.error()));
  DiscardCounts counts;
  if (recursive && is_directory(*own)) {
    auto below = co_await discard_children(state, id, own->child, free, recording);
    if (!below) co_return std::unexpected(std::move(below.error()));
    counts = *below;
  }
  record_discarded(recording, id, own->flags);
  if (free) {
    auto freed = co_await free_slot(state, id);
    if (!freed) co_return std::unexpected(std::move(freed.error()));
  }
  if (is_directory(*own)) {
    ++counts.directories;
  } else {
    ++counts.files;
  }
  co_return counts;
}

boost::asio::awaitable<MarkResult<DiscardCounts>> discard_staged_delete_node(
    state::RevisionState& state, std::uint32_t id, std::shared_ptr<CommitStatistics> statistics) {
  const DiscardRecording recording{std::move(statistics)};
  // Neither recursive nor unlinking: just this slot is freed. The error is given extra trace
  // context before it is passed on, and its kind is kept.
  auto released = co_await discard_node(state, id, false, true, recording);
  if (!released) {
    LibraryErrorKind failure = std::move(released.error());
    error_set::push_trace_location(failure.trace(), error_set::Location::with_context(
                                                        std::source_location::current(),
                                                        "Failed discarding node staged for delete"));
    co_return std::unexpected(std::move(failure));
  }
  co_return released;
}

// Unlinks one node and then frees its slot. In the chain 5, 8, 9, removing 5 sets the parent's
// child to 8, while removing 8 sets the sibling of 5 to 9. The node's own children must be
// released beforehand, as remove_state_nodes does.
boost::asio::awaitable<MarkResult<void>> detach_node(state::RevisionState& state, std::uint32_t id) {
  auto own = co_await state::get_node(state, id);
  if (!own) co_return std::unexpected(std::move(own.error()));
  const std::uint32_t parent = own->parent;
  const std::uint32_t sibling = own->sibling;
  auto parent_node = co_await state::get_node(state, parent);
  if (!parent_node) co_return std::unexpected(std::move(parent_node.error()));
  bool unlinked = false;
  if (parent_node->child == id) {
    auto skip_child = [sibling](Node& n) { n.child = sibling; };
    auto step = rewrite_node(state, parent, std::move(skip_child));
    auto rewritten = co_await std::move(step);
    if (!rewritten) co_return std::unexpected(std::move(rewritten.error()));
    unlinked = true;
  } else {
    // The chain is bounded by the slots the state can hold.
    const std::uint64_t limit = std::uint64_t{state.block_count()} * node::SLOTS_PER_BLOCK + 1;
    std::uint32_t at = parent_node->child;
    // The step limit makes the search end even if the sibling links form a loop; the node then
    // counts as not found.
    for (std::uint64_t steps = 0; !ends_chain(at) && steps <= limit; ++steps) {
      auto here = co_await state::get_node(state, at);
      if (!here) co_return std::unexpected(std::move(here.error()));
      if (here->sibling == id) {
        auto skip_sibling = [sibling](Node& n) { n.sibling = sibling; };
        auto step = rewrite_node(state, at, std::move(skip_sibling));
        auto rewritten = co_await std::move(step);
        if (!rewritten) co_return std::unexpected(std::move(rewritten.error()));
        unlinked = true;
        break;
      }
      at = here->sibling;
    }
  }
  // A node missing from its parent's chain is reported as a broken hierarchy and its slot is left
  // allocated.
  if (!unlinked) {
    const std::string chain = co_await state::child_chain_text(state, parent);
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(fmt::format(
        "Discard hierarchy broken: node {} (parent={}, sibling_in_node={}, flags={:#x}) not in parent.child chain "
        "(observed: {})",
        id, parent, sibling, own->flags, chain))));
  }
  // Freed only after unlinking, so the chain doesn't lead to a released slot.
  co_return co_await free_slot(state, id);
}

boost::asio::awaitable<MarkResult<void>> remove_state_nodes(state::RevisionState& state,
                                                            std::vector<std::uint32_t> ids) {
  // Sorting brings duplicates together for unique, so no id is handled twice.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const std::uint32_t id : ids) {
    auto n = co_await state::get_node(state, id);
    // A listed node may already have been released with a listed directory above it. Ids that fail
    // to read or carry Discarded are passed over instead of ending the whole removal.
    if (!n || (n->flags & flags::Discarded) != 0) continue;
    if (is_directory(*n)) {
      auto released = co_await discard_children(state, id, n->child, true);
      if (!released) co_return std::unexpected(std::move(released.error()));
    }
    auto detached = co_await detach_node(state, id);
    if (!detached) co_return detached;
    state.mark_modified();
    const std::uint64_t limit = std::uint64_t{state.block_count()} * node::SLOTS_PER_BLOCK + 1;
    std::uint64_t steps = 0;
    // Starts from the parent read before the node was detached, and runs after it so that the
    // removed node no longer counts as a child. For a node under 4 under 2, marks on 4 are cleared
    // if no dirty child remains; if 2 still has one, the walk stops there and higher marks stay.
    for (std::uint32_t at = n->parent; !ends_chain(at) && steps <= limit; ++steps) {
      auto dirty_child = co_await state::has_dirty_child(state, at);
      if (!dirty_child) co_return std::unexpected(std::move(dirty_child.error()));
      if (*dirty_child) break;
      auto step = rewrite_node(state, at, [](Node& a) {
        // Uses the same masks as clear_node_dirty_marks, but written out here because the
        // rewritten record is needed to reach the next parent.
        a.flags = (a.flags & flags::Staged) != 0 ? static_cast<std::uint16_t>(a.flags & 0xFFF7)
                                                 : static_cast<std::uint16_t>(a.flags & 0xFC07);
      });
      auto rewritten = co_await std::move(step);
      if (!rewritten) co_return std::unexpected(std::move(rewritten.error()));
      at = rewritten->parent;
    }
  }
  co_return MarkResult<void>{};
}

}  // namespace kestrine::revision::scan
