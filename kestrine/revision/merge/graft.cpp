// Grafting an adopted out-of-view subtree into the staged state of a merge:
// node by node, without the working copy.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/diff/diff.h"
#include "kestrine/revision/merge/merge.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::merge {
namespace {

using node::Node;
using stream::NodeChange;
using stream::NodeChangeAction;

// The node flags a copied node keeps: File, Link, ExternalNameDeprecated, Discarded.
constexpr std::uint16_t kCopiedFlags = 0x8007;

// The error-set helper works on a result and not on a bare error, so the error is wrapped in a
// failed expected, given its message and taken out again. The default argument is evaluated at the
// call, so the trace names the caller's line and not this template's.
template <class E>
LibraryErrorKind failed(E error, std::string_view message, std::source_location site = std::source_location::current()) {
  return error_set::with_context<LibraryErrorKind>(std::expected<void, E>(std::unexpected(std::move(error))), message,
                                                   site)
      .error();
}

// The error in the library's kind, this call site added to its trace.
template <class E>
LibraryErrorKind lifted(E error, std::source_location site = std::source_location::current()) {
  return error_set::convert_error_with_location<LibraryErrorKind>(std::move(error), error_set::Location::at(site));
}

LibraryErrorKind internal(std::string message, std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(error_set::traced_error_owned(std::move(message), site));
}

// A text without a slash is returned whole: "a/b/c" gives "c" and "c" gives "c". The result is a
// view into the argument, so the path it came from must outlive it.
std::string_view last_component(std::string_view text) {
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// Drops the last component: "dir/sub/file" gives "dir/sub", while a path without a slash gives the
// empty path.
paths::RepoPath parent_of(const paths::RepoPath& path) {
  const std::string_view text = path.text();
  const auto slash = text.rfind('/');
  return paths::path_from_str(slash == std::string_view::npos ? std::string_view{} : text.substr(0, slash));
}

// The node at `path` of the staged state; NO_NODE when the path names none.
boost::asio::awaitable<MergeResult<std::uint32_t>> staged_node_at(const state::RevisionStateHandle& staged,
                                                                  const ContextHandle& context,
                                                                  const paths::RepoPath& path) {
  auto resolve_path_awaitable = state::resolve_path(staged, context, 0, path);
  auto resolved = co_await std::move(resolve_path_awaitable);
  if (!resolved) {
    // Absence is turned into a value here, so callers can tell a missing node from a state that
    // could not be read. An adopted path that is missing gets a new node, while a missing graft
    // path, parent or node to discard is an error.
    if (resolved.error().holds<error_set::NodeNotFound>()) co_return node::NO_NODE;
    co_return std::unexpected(lifted(std::move(resolved.error())));
  }
  co_return resolved->node;
}

// Removes a node with everything below it, children before their parents;
// link nodes are removed as leaves. The walk is bounded by the state's slots.
boost::asio::awaitable<MergeResult<void>> discard_node_tree(state::RevisionState& staged, std::uint32_t top) {
  auto limit = co_await staged.node_slot_limit();
  if (!limit) co_return std::unexpected(lifted(std::move(limit.error())));
  std::vector<std::uint32_t> order;  // parents before children
  std::vector<std::uint32_t> pending{top};
  // Depth first with an explicit stack. If node 5 holds 6 and 7, and 6 holds 8, the order becomes
  // 5, 7, 6, 8, and the removal below runs 8, 6, 7, 5.
  while (!pending.empty()) {
    const std::uint32_t id = pending.back();
    pending.pop_back();
    // A well-formed tree visits a node once and so cannot need more entries than the state has
    // slots. Without this bound a cycle among the child links would grow `order` forever.
    if (order.size() >= *limit) co_return std::unexpected(internal("Node tree has a cycle"));
    order.push_back(id);
    auto record = co_await state::get_node(staged, id);
    if (!record) co_return std::unexpected(lifted(std::move(record.error())));
    if ((record->flags & (node::flags::File | node::flags::Link)) != 0) continue;
    auto children = co_await state::list_child_ids(staged, id);
    if (!children) co_return std::unexpected(lifted(std::move(children.error())));
    pending.insert(pending.end(), children->begin(), children->end());
  }
  // Removal starts only after the whole subtree has been read, so a read failure or a cycle is
  // reported before a node is removed. A node also goes only once its children are gone, because
  // the walk needed the child links intact.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto removed = co_await state::remove_node(staged, *it);
    if (!removed) co_return std::unexpected(lifted(std::move(removed.error())));
  }
  co_return MergeResult<void>{};
}

// Copies the 128-byte file metadata entry of the source node onto the staged node.
boost::asio::awaitable<MergeResult<void>> copy_file_metadata(state::RevisionState& source, std::uint32_t source_id,
                                                             state::RevisionState& staged, std::uint32_t staged_id) {
  auto entry = co_await state::file_metadata(source, source_id);
  if (!entry) co_return std::unexpected(failed(std::move(entry.error()), "deserializing grafted source metadata block"));
  auto set = co_await state::set_file_metadata(staged, staged_id, *entry);
  if (!set) co_return std::unexpected(failed(std::move(set.error()), "deserializing grafted staged metadata block"));
  co_return MergeResult<void>{};
}

// Overwrites the staged node's mode, size and content with the source node's
// (flags, name and links stay) and stages it as merged.
boost::asio::awaitable<MergeResult<void>> overwrite_node(state::RevisionState& staged, std::uint32_t id,
                                                         const Node& source) {
  // A node id carries two coordinates: the block to load here and the slot inside that block, used
  // under the guard below.
  const std::uint32_t index = node::node_block_index(id);
  auto block = co_await staged.load_node_block(index);
  if (!block) co_return std::unexpected(failed(std::move(block.error()), "loading graft overwrite block"));
  bool was_modified = false;
  {
    // The inner braces end the guard before update_node_flags is awaited, so it is not held while
    // the coroutine may be suspended, and the flag update can reach the same block.
    node::NodeBlockWriteGuard guard(*(*block)->entry);
    Node& live = node::node_slot_mut(guard, node::node_slot_index(id));
    live.mode = source.mode;
    live.size = source.size;
    live.address = source.address;
    was_modified = guard.set_modified();
  }
  // set_modified tells whether the block was already marked, so a block is recorded as dirty only
  // on its first change. Overwriting two nodes of one block records it once.
  if (!was_modified) staged.record_dirty_node_block(*block, index);
  staged.mark_modified();
  auto flagged = co_await state::update_node_flags(staged, id, node::flags::StagedMerge, true);
  if (!flagged) co_return std::unexpected(failed(std::move(flagged.error()), "staging grafted node"));
  co_return MergeResult<void>{};
}

}  // namespace

// Makes the staged subtree at the entry's path match the adopted one. The differences are
// collected first, then additions and overwrites run from the top down, then deletions from the
// bottom up. The path must already exist in the staged state. A failure part way returns the error
// and does not undo the steps already made on `staged`.
boost::asio::awaitable<MergeResult<std::uint32_t>> graft_subtree(NodeChange entry, ContextHandle unfiltered,
                                                                 state::RevisionStateHandle staged) {
  const paths::RepoPath path = position_path(entry);
  auto graft_node = co_await staged_node_at(staged, unfiltered, path);
  if (!graft_node) co_return std::unexpected(failed(std::move(graft_node.error()), "resolving graft path"));
  if (*graft_node == node::NO_NODE) co_return std::unexpected(internal("Invalid graft path"));
  // The cast gives null both for an empty handle and for a state of another type, so one test
  // covers the two cases. The node id is checked as well, since it is the root of the adopted side
  // of the diff.
  auto source = std::dynamic_pointer_cast<state::RevisionState>(entry.to.mapping.state);
  if (!source || !node::is_real_node(entry.to.mapping.node)) {
    co_return std::unexpected(internal("Invalid graft source"));
  }

  // The staged subtree against the adopted one, under the unfiltered context.
  auto lookup_node_side_awaitable = diff::lookup_node_side(unfiltered, staged, path, *graft_node);
  auto from = co_await std::move(lookup_node_side_awaitable);
  auto lookup_node_side_awaitable_2 = diff::lookup_node_side(unfiltered, source, path, entry.to.mapping.node);
  auto to = co_await std::move(lookup_node_side_awaitable_2);
  auto diffed_stream = diff::diff_state_stream(std::move(from), std::move(to), path, unfiltered, 0);
  auto collect = diffed_stream.collect();
  // The stream is drained completely before the first edit. The loops below change the very state
  // that the diff reads as its old side.
  auto collected = co_await std::move(collect);
  if (!collected) co_return std::unexpected(failed(std::move(collected.error()), "diffing the adopted subtree"));
  std::vector<NodeChange> records = std::move(*collected);
  // A path is a prefix of whatever lies below it and so sorts first: "dir" comes before "dir/a".
  // The additions rely on this to find their parents, and the deletions walk the same order
  // backwards.
  std::stable_sort(records.begin(), records.end(), [](const NodeChange& a, const NodeChange& b) {
    return position_path(a).text() < position_path(b).text();
  });

  // Counts records and not nodes: a deletion adds one however many nodes discard_node_tree removes
  // for it.
  std::uint32_t touched = 0;
  for (const NodeChange& record : records) {
    if (record.action == NodeChangeAction::Delete) continue;
    const paths::RepoPath& at = position_path(record);
    auto source_node = co_await state::get_node(*source, record.to.mapping.node);
    if (!source_node) co_return std::unexpected(failed(std::move(source_node.error()), "resolving adopted node"));
    // The staged state, not the record's action, decides between adding and overwriting, so every
    // action other than Delete takes the same route.
    auto present = co_await staged_node_at(staged, unfiltered, at);
    if (!present) co_return std::unexpected(failed(std::move(present.error()), "resolving adopted node"));
    std::uint32_t staged_id = *present;
    if (staged_id == node::NO_NODE) {
      // A new directory's own record sorts before those of its contents, so for "dir/sub/file" the
      // parent "dir/sub" has been added by an earlier pass if it was missing.
      auto parent2 = parent_of(at);
      auto parent = co_await staged_node_at(staged, unfiltered, std::move(parent2));
      if (!parent) co_return std::unexpected(failed(std::move(parent.error()), "resolving adopted node parent"));
      if (*parent == node::NO_NODE) co_return std::unexpected(internal("Invalid adopted node parent"));
      Node added;
      // The mask drops the source's other flags, such as its staging marks: 0x8013 & 0x8007 leaves
      // 0x8003. Fields not set here keep the defaults of a fresh Node, because node ids of the
      // source state mean nothing in the staged one.
      added.flags = static_cast<std::uint16_t>(source_node->flags & kCopiedFlags);
      added.mode = source_node->mode;
      added.name_hash = source_node->name_hash;
      added.size = source_node->size;
      added.address = source_node->address;
      auto made = co_await state::add_child_node(*staged, *parent, last_component(at.text()), added);
      if (!made) co_return std::unexpected(failed(std::move(made.error()), "adding adopted node"));
      staged_id = *made;
    } else {
      auto written = co_await overwrite_node(*staged, staged_id, *source_node);
      if (!written) co_return std::unexpected(std::move(written.error()));
    }
    ++touched;
    // Runs for added and overwritten nodes alike; `staged_id` holds whichever node now stands at
    // the path.
    auto copied = co_await copy_file_metadata(*source, record.to.mapping.node, *staged, staged_id);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
  }
  // Children are discarded before their parents.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->action != NodeChangeAction::Delete) continue;
    // Looked up again by path, since earlier steps have changed the tree. Were "dir" handled
    // before "dir/a", its discard would take "dir/a" along and that record would end in the error
    // below.
    auto present = co_await staged_node_at(staged, unfiltered, position_path(*it));
    if (!present) co_return std::unexpected(failed(std::move(present.error()), "discarding adopted node"));
    if (*present == node::NO_NODE) {
      co_return std::unexpected(failed(internal(fmt::format("Node not found: {}", position_path(*it).text())),
                                       "discarding adopted node"));
    }
    auto discarded = co_await discard_node_tree(*staged, *present);
    if (!discarded) co_return std::unexpected(failed(std::move(discarded.error()), "discarding adopted node"));
    ++touched;
  }
  // The graft directory is marked even when the diff was empty and the returned count is 0.
  auto marked = co_await state::update_node_flags(*staged, *graft_node, node::flags::Staged, true);
  if (!marked) co_return std::unexpected(failed(std::move(marked.error()), "marking grafted directory"));
  co_return touched;
}

}  // namespace kestrine::revision::merge
