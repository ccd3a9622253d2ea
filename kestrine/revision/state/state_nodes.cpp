// Node access: reading records, finding children and paths, building a node's
// path, adding, renaming and removing nodes, file metadata entries and link
// entries.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "kestrine/base/log.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/revision/state/state_errors.h"

namespace kestrine::revision::state {

using base::LogLevel;
using node::CachedBlockItem;
using node::Node;
using node::NO_NODE;
using node::node_block_index;
using node::node_slot_index;

namespace {

// Both values end a child, sibling or parent chain, so a record whose child is 0 counts as having
// no children. Node 0 can therefore not be listed as anyone's child.
bool ends_chain(std::uint32_t id) { return id == 0 || id == NO_NODE; }

// The path's components; the empty path (the start node itself) has none.
std::vector<std::string_view> path_components(const paths::RepoPath& path) {
  if (path.empty()) return {};
  return paths::split_path_components(path.text());
}

// The default argument is evaluated where the function is called, so the error's trace points at
// the caller's line and not at this helper.
error_set::LibraryErrorKind node_not_found(std::source_location site = std::source_location::current()) {
  return error_set::LibraryErrorKind::make(error_set::NodeNotFound{}, site);
}

// Both tests are needed. A block whose slots have all been used once but with one given back has a
// free count of 1 and can still serve an adder.
bool block_full(const node::NodeBlock& block) {
  return block.free_count() == 0 && block.used() == node::SLOTS_PER_BLOCK;
}

}  // namespace

// The steps of node allocation that change the chain of blocks with free
// slots or add blocks; each runs under the node allocation semaphore.
class NodeAllocation {
 public:
  // A slot of the block, marking the block (and the header) on its first dirtying.
  static std::uint32_t grab(RevisionState& state, const std::shared_ptr<CachedBlockItem>& item, std::uint32_t index) {
    // add_child_node calls this both with and without the semaphore. What keeps two adders from
    // getting the same slot is the block's write guard. NO_NODE means that the block had no slot
    // left, and then nothing is marked.
    std::uint32_t id;
    // Starts as true so that a failed grab, which leaves the block as it was, does not register it
    // as dirty below.
    bool was_dirty = true;
    {
      node::NodeBlockWriteGuard guard(*item->entry);
      id = node::allocate_node_slot(guard, index);
      if (id != NO_NODE) was_dirty = guard.set_modified();
    }
    // Only the change from unmodified to modified registers the block, so one block is not
    // recorded again for every slot taken. This runs after the guard is released.
    if (!was_dirty) {
      state.record_dirty_node_block(item, index);
      state.mark_modified();
    }
    return id;
  }

  // Takes a full block off the head of the free chain. If block 4 is the head and its next is 9,
  // the head becomes 9 and block 4 points at NO_NODE.
  static void unlink_full_block(RevisionState& state, std::uint32_t index,
                                const std::shared_ptr<CachedBlockItem>& item) {
    bool was_dirty = true;
    {
      // The state lock is taken before the block's guard here, in push_free_block, in
      // last_block_with_space and in allocate_block_with_slot. Taking them the other way round
      // anywhere could deadlock.
      std::unique_lock lock(state.state_lock_);
      // The caller waited for the semaphore after its failed grab. Meanwhile another adder may
      // have moved the head or a slot may have been given back, so both facts are tested again
      // under the locks.
      if (!state.tree_ || state.tree_->free_block_head != index) return;
      node::NodeBlockWriteGuard guard(*item->entry);
      if (!block_full(guard.block())) return;
      // The next block has to be read before the link is overwritten below, or the rest of the
      // chain would be lost.
      state.tree_->free_block_head = guard.block().next_free_block();
      state.tree_->flags |= TREE_MODIFIED;
      guard.block().set_header_u32(node::HEADER_NEXT_FREE_BLOCK, NO_NODE);
      was_dirty = guard.set_modified();
    }
    if (!was_dirty) state.record_dirty_node_block(item, index);
    // Called even when the block was already dirty, because the tree's head has changed too.
    state.mark_modified();
  }

  // Puts a block in front of the free chain. With head 3 and index 7, block 7 points at 3 and the
  // head becomes 7.
  static void push_free_block(RevisionState& state, std::uint32_t index, const std::shared_ptr<CachedBlockItem>& item) {
    bool was_dirty = true;
    {
      std::unique_lock lock(state.state_lock_);
      // A block that is already the head must not be pushed again: its next link would point at
      // itself and the chain would have no end.
      if (!state.tree_ || state.tree_->free_block_head == index) return;
      node::NodeBlockWriteGuard guard(*item->entry);
      guard.block().set_header_u32(node::HEADER_NEXT_FREE_BLOCK, state.tree_->free_block_head);
      state.tree_->free_block_head = index;
      state.tree_->flags |= TREE_MODIFIED;
      was_dirty = guard.set_modified();
    }
    if (!was_dirty) state.record_dirty_node_block(item, index);
    state.mark_modified();
  }

  // The highest-index block when it is cached and not full.
  static std::pair<std::uint32_t, std::shared_ptr<CachedBlockItem>> last_block_with_space(RevisionState& state) {
    std::shared_lock lock(state.state_lock_);
    // Blocks known from the stored tree count even when the cache has not grown to them. With 2
    // cache places and a stored count of 5, the last index is 4, not 1.
    const std::uint32_t count = std::max<std::uint32_t>(static_cast<std::uint32_t>(state.weak_blocks_.size()),
                                                        state.tree_ ? state.tree_->node_block_count : 0);
    if (count == 0) return {NO_NODE, nullptr};
    const std::uint32_t index = count - 1;
    // A null item covers every case in which this block can't be used, whether not cached, dropped
    // from memory or full. Nothing is loaded from the store here; the caller makes a new block
    // instead.
    if (index >= state.weak_blocks_.size()) return {index, nullptr};
    auto item = state.weak_blocks_[index].lock();
    if (!item) return {index, nullptr};
    node::NodeBlockReadGuard guard(*item->entry);
    if (block_full(guard.block())) return {index, nullptr};
    return {index, item};
  }

  // A new block after the last one, made the head of the free-block chain
  // with its first slot already taken for the caller. Adders on other
  // threads take slots from the chain's head without the semaphore: a block
  // published empty could be filled before its maker took a slot.
  static StateResult<std::uint32_t> allocate_block_with_slot(RevisionState& state) {
    std::shared_ptr<CachedBlockItem> item;
    std::uint32_t index;
    std::uint32_t id;
    {
      std::unique_lock lock(state.state_lock_);
      // The block count, not only the cache's length: blocks of the stored
      // tree that were never loaded keep their indices.
      index = std::max<std::uint32_t>(static_cast<std::uint32_t>(state.weak_blocks_.size()),
                                      state.tree_ ? state.tree_->node_block_count : 0);
      // Tested before anything is changed, so a refusal leaves the cache, the tree and the chain
      // as they were.
      if (index >= MAX_NODE_BLOCKS) {
        return std::unexpected(error_set::LibraryErrorKind::make(
            error_set::Oversized{fmt::format("tree block count limit reached: {}", index)}));
      }
      item = node::wrap_node_block(node::new_node_block(index, base::buffer_allocator()));
      // A block made in memory has no stored names to fetch, so its names count as loaded from the
      // start.
      item->names_loaded.store(true, std::memory_order_release);
      // May grow by more than one place. The places in between stay empty and stand for stored
      // blocks that have not been loaded.
      state.weak_blocks_.resize(index + 1);
      state.weak_blocks_[index] = item;
      {
        node::NodeBlockWriteGuard guard(*item->entry);
        id = node::allocate_node_slot(guard, index);
        if (state.tree_) {
          // The old head is saved in the new block before the head is replaced, so blocks already
          // in the chain stay reachable.
          guard.block().set_header_u32(node::HEADER_NEXT_FREE_BLOCK, state.tree_->free_block_head);
          state.tree_->free_block_head = index;
          state.tree_->node_block_count = index + 1;
          state.tree_->flags |= TREE_MODIFIED;
        }
        // The return value is not needed: the block is new, so it is put on the modified list
        // directly below while the state lock is still held.
        guard.set_modified();
      }
      state.modified_blocks_.push_back({item, index});
      // A node list that has been loaded must stay as long as the block count, since it is indexed
      // by block.
      if (state.node_list_loaded_) state.node_list_.resize(index + 1);
    }
    state.mark_modified();
    return id;
  }

  // Gives a slot back (under the allocation semaphore).
  static boost::asio::awaitable<void> give_back(RevisionState& state, std::uint32_t id) {
    // The node must not be linked in a chain any more, because the slot can be handed out again as
    // soon as it is free. If the block can't be loaded, the slot stays taken and the caller is not
    // told.
    auto item = co_await state.load_node_block(node_block_index(id));
    if (!item) {
      base::kestrine_log(LogLevel::Error, STATE_LOG_TARGET, "Node {} slot lost: its block could not be read back", id);
      co_return;
    }
    // The semaphore is acquired here, so a caller that still held a permit could end up waiting
    // for itself. In add_child_node the permits end with the allocation loop's scopes.
    auto permit = co_await state.node_allocation.acquire();
    bool was_dirty;
    {
      node::NodeBlockWriteGuard guard(*(*item)->entry);
      node::free_node_slot(guard, node_block_index(id), node_slot_index(id));
      was_dirty = guard.set_modified();
    }
    if (!was_dirty) state.record_dirty_node_block(*item, node_block_index(id));
  }
};

// ---------------------------------------------------------------------------
// Reading.

boost::asio::awaitable<StateResult<Node>> get_node(RevisionState& state, std::uint32_t id) {
  // Tested before the id is split into block and slot, which would be meaningless for NO_NODE. The
  // record returned is a copy, so it stays usable but does not follow later changes.
  if (id == NO_NODE) co_return std::unexpected(internal_error("Invalid node"));
  auto item = co_await state.load_node_block(node_block_index(id));
  if (!item) co_return std::unexpected(std::move(item.error()));
  co_return node::read_node(*(*item)->entry, node_slot_index(id));
}

// Compares hashes only, so no names need to be loaded. The first match in the chain wins. Under a
// file or a link the answer is NodeNotFound, the same as for a missing name.
boost::asio::awaitable<StateResult<std::uint32_t>> find_child_by_hash(RevisionState& state, std::uint32_t directory,
                                                                     std::uint64_t name_hash) {
  node::BlockCursor cursor;
  auto dir = co_await node::read_node_at(cursor, state, directory);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  if ((dir->flags & (node::flags::File | node::flags::Link)) != 0) co_return std::unexpected(node_not_found());
  node::LoopCheck loop = node::LoopCheck::for_directory(directory);
  // The loop has no end condition of its own: it leaves through a match, through the end of the
  // chain, which is NodeNotFound, or through a failed read or link check.
  for (std::uint32_t id = dir->child;;) {
    if (ends_chain(id)) co_return std::unexpected(node_not_found());
    Node child;
    if (cursor.item && cursor.block_index == node_block_index(id)) {
      // The common case, the chain staying in the held block, needs no suspension.
      child = node::read_node(*cursor.item->entry, node_slot_index(id));
    } else {
      auto loaded = co_await node::read_node_at(cursor, state, id);
      if (!loaded) co_return std::unexpected(std::move(loaded.error()));
      child = *loaded;
    }
    // Checked before the hash is compared, so a record with a bad link is not returned even when
    // its hash matches.
    if (auto checked = node::check_child_link(child, id, directory, loop); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
    if (child.name_hash == name_hash) co_return id;
    id = child.sibling;
  }
}

// Stays inside one state. A component below a link gives NodeNotFound, because find_child_by_hash
// does not descend into links; resolve_path is the one that crosses them. The empty path returns
// the start node without reading it.
boost::asio::awaitable<StateResult<std::uint32_t>> lookup_node(RevisionState& state, std::uint32_t start,
                                                              const paths::RepoPath& path) {
  std::uint32_t current = start;
  for (std::string_view component : path_components(path)) {
    auto found = co_await find_child_by_hash(state, current, fsutil::folded_name_hash(component));
    if (!found) co_return std::unexpected(std::move(found.error()));
    current = *found;
  }
  co_return current;
}

// Walks one component at a time and, at a link in the middle of the path, goes on in the linked
// state. For "a/link/b", "a" and "link" are found in the given state and "b" in the linked one.
boost::asio::awaitable<StateResult<ResolvedNode>> resolve_path(RevisionStateHandle state,
                                                               std::shared_ptr<repository::RepositoryContext> context,
                                                               std::uint32_t start, const paths::RepoPath& path) {
  const std::vector<std::string_view> components = path_components(path);
  std::uint32_t current = start;
  // Every link crossed consumes a component, so the loop ends.
  for (std::size_t at = 0; at < components.size(); ++at) {
    auto found = co_await find_child_by_hash(*state, current, fsutil::folded_name_hash(components[at]));
    if (!found) co_return std::unexpected(std::move(found.error()));
    current = *found;
    // A link that is the last component is not crossed: the result is the link node itself, in the
    // state that holds it.
    if (at + 1 == components.size()) break;
    auto record = co_await get_node(*state, current);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if ((record->flags & node::flags::Link) == 0) continue;
    auto repo = context->repository();
    auto linked_context = co_await repo->context(record->address.context);
    if (!linked_context) co_return std::unexpected(std::move(linked_context.error()));
    auto linked_state = co_await (*linked_context)->read_state_data(record->address.hash);
    if (!linked_state) co_return std::unexpected(std::move(linked_state.error()));
    // The context hands out a more general state type, and only a revision state has the node
    // blocks this walk needs.
    auto revision_state = std::dynamic_pointer_cast<RevisionState>(*linked_state);
    if (!revision_state) co_return std::unexpected(internal_error("linked state is not a revision state"));
    // State and context are replaced together, since later ids and links are read against both.
    // The record is a copy, so its child can still be used after the old state is let go.
    state = std::move(revision_state);
    context = std::move(*linked_context);
    // A link's child is an id in the linked state, the node from which the walk continues there.
    // Read against the old state it would name some unrelated node.
    current = record->child;
  }
  // A node id means something only inside its own state, so the context and state in which the
  // walk ended are returned with it.
  co_return ResolvedNode{current, context->id(), state->state_address()};
}

boost::asio::awaitable<StateResult<std::string>> node_name_by_id(RevisionState& state, std::uint32_t id) {
  // Names are loaded separately from the node records, so load_node_block would not be enough
  // here.
  auto item = co_await state.load_block_names(node_block_index(id));
  if (!item) co_return std::unexpected(add_context(std::move(item.error()), "Node name"));
  auto name = node::node_name_locked(*(*item)->entry, node_slot_index(id));
  if (!name) co_return std::unexpected(add_context(std::move(name.error()), "Node name"));
  co_return std::move(*name);
}

// Collects ids upward from the node and joins their names downward, leaving out the stop node.
// With parents 9 to 4 to 1 and stop 1, the ids are 9 and 4 and the path is the name of 4, then the
// name of 9. A node equal to the stop gives the empty path.
boost::asio::awaitable<StateResult<std::optional<paths::RepoPath>>> build_node_path(RevisionState& state,
                                                                                   std::uint32_t node_id,
                                                                                   std::uint32_t stop) {
  // No path is longer than the state has slots; a longer walk is a cycle.
  auto slots = co_await state.node_slot_limit();
  if (!slots) co_return std::unexpected(std::move(slots.error()));
  const std::uint64_t limit = *slots;
  std::vector<std::uint32_t> ids;
  node::BlockCursor cursor;
  // The stop is tested before the end of the chain, so 0 or NO_NODE may be given as the stop to
  // walk all the way up.
  for (std::uint32_t id = node_id; id != stop;) {
    // The top was reached without meeting the stop, so the node does not lie below it. That is an
    // empty optional, not an error.
    if (ends_chain(id)) co_return std::optional<paths::RepoPath>{};
    if (ids.size() >= limit) {
      co_return std::unexpected(error_set::LibraryErrorKind::make(error_set::InvalidNodeHierarchy{node_id, stop, id}));
    }
    ids.push_back(id);
    auto record = co_await node::read_node_at(cursor, state, id);
    if (!record) co_return std::unexpected(std::move(record.error()));
    id = record->parent;
  }
  paths::RepoPathBuf buffers = paths::new_path_buffers(256);
  // The ids were gathered from the node upward, so they are read backward to put the outermost
  // name first.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    auto name = co_await node_name_by_id(state, *it);
    if (!name) co_return std::unexpected(std::move(name.error()));
    paths::push_path_component(buffers, *name);
  }
  co_return paths::path_from_buffers(std::move(buffers));
}

boost::asio::awaitable<StateResult<std::vector<std::uint32_t>>> list_child_ids(RevisionState& state,
                                                                              std::uint32_t directory) {
  node::BlockCursor cursor;
  auto dir = co_await node::read_node_at(cursor, state, directory);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  std::vector<std::uint32_t> ids;
  // A file or a link has an empty list here, where find_child_by_hash reports an error. A link's
  // child belongs to another state and must not be followed in this one; the overload that takes a
  // context crosses the link.
  if ((dir->flags & (node::flags::File | node::flags::Link)) != 0) co_return ids;
  node::LoopCheck loop = node::LoopCheck::for_directory(directory);
  for (std::uint32_t id = dir->child; !ends_chain(id);) {
    auto child = co_await node::read_node_at(cursor, state, id);
    // A read or link failure drops the ids already gathered, so a caller does not mistake part of
    // a directory for the whole.
    if (!child) co_return std::unexpected(std::move(child.error()));
    if (auto checked = node::check_child_link(*child, id, directory, loop); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
    ids.push_back(id);
    id = child->sibling;
  }
  co_return ids;
}

namespace {

// Follows links from the node until it reaches one that is not a link, then builds one item per
// child through `append`. The ids in the result belong to the last state reached, which may not be
// the state passed in.
template <class Item, class Append>
boost::asio::awaitable<StateResult<std::vector<Item>>> linked_children(
    RevisionStateHandle state, std::shared_ptr<repository::RepositoryContext> context, std::uint32_t node_id,
    Append append) {
  // Each link crossed opens one linked state; a chain of links is bounded by
  // the states it passes, and a link back to a state already passed is refused.
  std::vector<std::pair<base::AddressContext, base::Hash>> passed;
  for (;;) {
    auto record = co_await get_node(*state, node_id);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if ((record->flags & node::flags::Link) != 0) {
      const std::pair key{record->address.context, record->address.hash};
      // The list holds the targets of the links crossed, not the starting state. If A links to B
      // and B back to A, the walk records B, then A, and is refused when it meets the link to B
      // again.
      if (std::find(passed.begin(), passed.end(), key) != passed.end()) {
        co_return std::unexpected(internal_error("link cycle between repository states"));
      }
      passed.push_back(key);
      auto repo = context->repository();
      auto linked_context = co_await repo->context(record->address.context);
      if (!linked_context) co_return std::unexpected(std::move(linked_context.error()));
      auto linked = co_await (*linked_context)->read_state_data(record->address.hash);
      if (!linked) co_return std::unexpected(std::move(linked.error()));
      auto linked_state = std::dynamic_pointer_cast<RevisionState>(*linked);
      if (!linked_state) co_return std::unexpected(internal_error("linked state is not a revision state"));
      state = std::move(linked_state);
      context = std::move(*linked_context);
      // The next round reads this id in the linked state, so it has to change together with the
      // state and context above.
      node_id = record->child;
      continue;
    }
    std::vector<Item> items;
    // A file gives an empty list and not an error, also when it was reached through a link.
    if ((record->flags & node::flags::File) != 0) co_return items;
    node::BlockCursor cursor;
    node::LoopCheck loop = node::LoopCheck::for_directory(node_id);
    for (std::uint32_t id = record->child; !ends_chain(id);) {
      Node child;
      // The cursor is made after the last link was crossed, so the block it holds is from the
      // current state. While the chain stays in that block no load is awaited.
      if (cursor.item && cursor.block_index == node_block_index(id)) {
        child = node::read_node(*cursor.item->entry, node_slot_index(id));
      } else {
        auto loaded = co_await node::read_node_at(cursor, *state, id);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        child = *loaded;
      }
      if (auto checked = node::check_child_link(child, id, node_id, loop); !checked) {
        co_return std::unexpected(std::move(checked.error()));
      }
      items.push_back(append(id, child));
      id = child.sibling;
    }
    co_return items;
  }
}

// Looks at direct children only and stops at the first that has the bit. The children are listed
// first, so a broken chain is an error even if an early child would have matched.
boost::asio::awaitable<StateResult<bool>> has_child_with(RevisionState& state, std::uint32_t node_id,
                                                         std::uint16_t bit) {
  auto ids = co_await list_child_ids(state, node_id);
  if (!ids) co_return std::unexpected(add_context(std::move(ids.error()), "Node not found"));
  for (std::uint32_t id : *ids) {
    auto record = co_await get_node(state, id);
    if (!record) co_return std::unexpected(add_context(std::move(record.error()), "Node not found"));
    if ((record->flags & bit) != 0) co_return true;
  }
  co_return false;
}

}  // namespace

// When the node is a link, the ids returned are ids in the linked state and must not be looked up
// in the state that was passed in.
boost::asio::awaitable<StateResult<std::vector<std::uint32_t>>> list_child_ids(
    RevisionStateHandle state, std::shared_ptr<repository::RepositoryContext> context, std::uint32_t node_id) {
  auto step = linked_children<std::uint32_t>(std::move(state), std::move(context), node_id,
                                             [](std::uint32_t id, const Node&) { return id; });
  co_return co_await std::move(step);
}

// Pairs each id with the hash from its record, so a caller can compare names without loading them.
// Links are crossed as in the overload above.
boost::asio::awaitable<StateResult<std::vector<ChildNameHash>>> list_child_name_hashes(
    RevisionStateHandle state, std::shared_ptr<repository::RepositoryContext> context, std::uint32_t node_id) {
  auto step = linked_children<ChildNameHash>(
      std::move(state), std::move(context), node_id,
      [](std::uint32_t id, const Node& record) { return ChildNameHash{id, record.name_hash}; });
  co_return co_await std::move(step);
}

namespace {

// Reads child `id` of `parent` from its loaded block, checks its link and moves
// `next` on to its sibling. A child whose stored name can be no path
// component ("..", "a/b", NUL, a backslash, "." or nothing) or cannot be read
// at all fails the read: no writer stores such a name, so the state is
// corrupt or hostile, and skipping the child would let a realize or stage
// treat what it holds as absent.
StateResult<NamedChildCursor::Child> read_guarded_child(const node::NodeBlockReadGuard& guard, std::uint32_t id,
                                                        std::uint32_t parent, node::LoopCheck& loop,
                                                        std::uint32_t& next) {
  // The record and the name are read under the caller's one guard, so they belong together even if
  // another thread renames the node.
  const Node record = node::node_slot(guard, node_slot_index(id));
  if (auto checked = node::check_child_link(record, id, parent, loop); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The cursor moves on before the name is checked. After a bad name it already stands on the
  // sibling, while after a failed link check it has not moved.
  next = record.sibling;
  auto name = node::node_name_guarded(guard, node_slot_index(id));
  if (auto checked = node::check_stored_name(id, name); !checked) return std::unexpected(std::move(checked.error()));
  return NamedChildCursor::Child{id, record, std::move(*name)};
}

// Takes the guard for a single child. There is no suspension point in here, so the lock is not
// held across an await.
StateResult<NamedChildCursor::Child> read_loaded_child(const node::BlockCursor& block, std::uint32_t id,
                                                       std::uint32_t parent, node::LoopCheck& loop,
                                                       std::uint32_t& next) {
  node::NodeBlockReadGuard guard(*block.item->entry);
  return read_guarded_child(guard, id, parent, loop, next);
}

}  // namespace

// The directory's flags are not looked at, so the caller must not pass a link: its child id
// belongs to another state. NO_NODE or a directory without children gives a cursor that yields
// nothing.
boost::asio::awaitable<StateResult<NamedChildCursor>> NamedChildCursor::open(RevisionStateHandle state,
                                                                             std::uint32_t directory) {
  NamedChildCursor cursor;
  cursor.state_ = state;
  cursor.parent_ = directory;
  cursor.loop_ = node::LoopCheck::for_directory(directory);
  if (directory == NO_NODE) co_return cursor;
  auto record = co_await get_node(*state, directory);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (ends_chain(record->child)) co_return cursor;
  // The first child's block is loaded with its names now, so a load failure shows on opening and
  // the first read needs no further load.
  auto block = co_await state->load_block_names(node_block_index(record->child));
  if (!block) co_return std::unexpected(std::move(block.error()));
  cursor.block_ = node::BlockCursor{*block, node_block_index(record->child)};
  cursor.next_ = record->child;
  co_return cursor;
}

// Yields one child with its name. At the end of the chain it returns an empty optional, and keeps
// doing so if called again.
boost::asio::awaitable<StateResult<std::optional<NamedChildCursor::Child>>> NamedChildCursor::next() {
  while (!ends_chain(next_)) {
    const std::uint32_t id = next_;
    // The held block is replaced only when the chain leaves it, so neighbours in one block share a
    // single load.
    if (!block_.item || block_.block_index != node_block_index(id)) {
      auto block = co_await state_->load_block_names(node_block_index(id));
      if (!block) co_return std::unexpected(std::move(block.error()));
      block_ = node::BlockCursor{*block, node_block_index(id)};
    }
    auto child = read_loaded_child(block_, id, parent_, loop_, next_);
    if (!child) co_return std::unexpected(std::move(child.error()));
    co_return std::optional<Child>(std::move(*child));
  }
  co_return std::optional<Child>{};
}

// Appends the run of children that lie in one block. For a chain in blocks 2, 2, 5 the first call
// adds two children and the second adds one. A call that adds nothing means the end. On an error,
// children already appended stay in `out`.
boost::asio::awaitable<StateResult<void>> NamedChildCursor::next_in_block(std::vector<Child>& out) {
  const std::size_t before = out.size();
  while (!ends_chain(next_)) {
    const std::uint32_t id = next_;
    if (!block_.item || block_.block_index != node_block_index(id)) {
      // The chain moves on to another block: what this run found goes back first.
      if (out.size() != before) break;
      // The load is awaited before the read guard below is taken, so no lock is held while the
      // coroutine is suspended.
      auto load = state_->load_block_names(node_block_index(id));
      auto block = co_await std::move(load);
      if (!block) co_return std::unexpected(std::move(block.error()));
      block_ = node::BlockCursor{*block, node_block_index(id)};
    }
    // The children of the run that this block holds are read under one
    // read guard of the block, not two each.
    node::NodeBlockReadGuard guard(*block_.item->entry);
    // The first child is known to be in the held block, so the test comes after the body. When the
    // run ends at another block, the outer loop sees that `out` has grown and stops.
    do {
      // The same variable is passed as the id and as the place for the next id. This works because
      // the id is taken by value, so moving on does not change the id being read.
      auto child = read_guarded_child(guard, next_, parent_, loop_, next_);
      if (!child) co_return std::unexpected(std::move(child.error()));
      out.push_back(std::move(*child));
    } while (!ends_chain(next_) && node_block_index(next_) == block_.block_index);
  }
  co_return StateResult<void>{};
}

// Works like NamedChildCursor but loads only the node records, for readers that don't need names.
// The directory must likewise not be a link.
boost::asio::awaitable<StateResult<ChildCursor>> ChildCursor::open(RevisionStateHandle state, std::uint32_t directory) {
  ChildCursor cursor;
  cursor.state_ = state;
  // The parent is left at its default, and next() returns an empty optional without touching a
  // block.
  if (directory == NO_NODE) {
    cursor.loop_ = node::LoopCheck::for_directory(NO_NODE);
    co_return cursor;
  }
  cursor.parent_ = directory;
  cursor.loop_ = node::LoopCheck::for_directory(directory);
  auto record = co_await get_node(*state, directory);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (ends_chain(record->child)) co_return cursor;
  auto block = co_await state->load_node_block(node_block_index(record->child));
  if (!block) co_return std::unexpected(std::move(block.error()));
  cursor.block_ = node::BlockCursor{*block, node_block_index(record->child)};
  cursor.next_ = record->child;
  co_return cursor;
}

boost::asio::awaitable<StateResult<std::optional<ChildCursor::Child>>> ChildCursor::next() {
  if (ends_chain(next_)) co_return std::optional<Child>{};
  const std::uint32_t id = next_;
  // The held block is passed by reference, so a load made here serves the following calls as well.
  auto record = co_await read_node_cached(block_, *state_, id);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (auto checked = node::check_child_link(*record, id, parent_, loop_); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // Either end value is stored as NO_NODE, so a finished cursor has one form: a sibling of 0 and
  // one of NO_NODE leave it the same.
  next_ = ends_chain(record->sibling) ? NO_NODE : record->sibling;
  co_return Child{id, *record};
}

// The caller owns the cache and must use it with one state only, since just the block index is
// compared: block 3 of another state would be taken for this one.
boost::asio::awaitable<StateResult<Node>> read_node_cached(node::BlockCursor& cache, RevisionState& state,
                                                          std::uint32_t id) {
  if (id == NO_NODE) co_return std::unexpected(internal_error("Invalid node"));
  if (!cache.item || cache.block_index != node_block_index(id)) {
    auto block = co_await state.load_node_block(node_block_index(id));
    if (!block) co_return std::unexpected(std::move(block.error()));
    // Replaced only after the load succeeded, so a failed read leaves the old block in place for
    // the next call.
    cache = node::BlockCursor{*block, node_block_index(id)};
  }
  co_return node::read_node(*cache.item->entry, node_slot_index(id));
}

// Turns a repository path into one relative to the view's root and resolves that from the view's
// start node. Errors are not passed on: a path outside the root gives NO_NODE without a walk, and
// a failed walk gives a default result.
boost::asio::awaitable<ResolvedNode> resolve_path_in_subtree(const SubtreeView& view, const paths::RepoPath& path) {
  std::optional<std::string_view> rest;
  if (view.root.empty()) {
    rest = path.text();
  } else {
    rest = paths::strip_path_prefix(path, view.root);
  }
  if (!rest) co_return ResolvedNode{NO_NODE, {}, {}};
  // Must be a named local. resolve_path takes the path by reference and its body first runs when
  // awaited in a later statement; a temporary made in the call would be gone by then.
  auto repo_path = paths::path_from_str(*rest);
  auto resolve_path_awaitable = resolve_path(view.state, view.context, view.start, std::move(repo_path));
  auto resolved = co_await std::move(resolve_path_awaitable);
  if (!resolved) co_return ResolvedNode{};
  co_return *resolved;
}

// Builds a text for messages and puts failures into it instead of returning them. A chain of 5 and
// 9 reads "5 -> 9"; if the record of 9 can't be read, "5 -> 9 -> <unreadable>".
boost::asio::awaitable<std::string> child_chain_text(RevisionState& state, std::uint32_t directory) {
  auto dir = co_await get_node(state, directory);
  if (!dir) co_return std::string("<parent block unreadable>");
  std::uint32_t at = dir->child;
  if (ends_chain(at)) co_return std::string("<empty>");
  std::string text;
  for (std::size_t count = 0; !ends_chain(at); ++count) {
    // The links are not checked here, so this bound is also what ends the walk on a chain that
    // runs in a circle. At most 64 ids are written.
    if (count == 64) {
      text += " -> \u2026(truncated)";
      break;
    }
    if (count > 0) text += " -> ";
    text += std::to_string(at);
    auto record = co_await get_node(state, at);
    if (!record) {
      text += " -> <unreadable>";
      break;
    }
    at = record->sibling;
  }
  co_return text;
}

// Looking at direct children is enough to notice deeper changes marked through mark_dirty_upward,
// because it gives Dirty to the ancestors as well.
boost::asio::awaitable<StateResult<bool>> has_dirty_child(RevisionState& state, std::uint32_t node_id) {
  co_return co_await has_child_with(state, node_id, node::flags::Dirty);
}

boost::asio::awaitable<StateResult<bool>> has_staged_child(RevisionState& state, std::uint32_t node_id) {
  co_return co_await has_child_with(state, node_id, node::flags::Staged);
}

// ---------------------------------------------------------------------------
// Changing.

boost::asio::awaitable<StateResult<std::uint32_t>> add_child_node(RevisionState& state, std::uint32_t parent,
                                                                 std::string_view name, Node record) {
  // The free-block head and the block count used below live in the tree, so it has to be loaded
  // before the first look at them.
  if (auto tree = co_await state.read_tree(); !tree) co_return std::unexpected(std::move(tree.error()));
  auto parent_block = co_await state.load_node_block(node_block_index(parent));
  if (!parent_block) co_return std::unexpected(std::move(parent_block.error()));
  // A discarded node's slot may be handed out again, and children hung on it would then turn up
  // under an unrelated node.
  if ((node::read_node(*(*parent_block)->entry, node_slot_index(parent)).flags & node::flags::Discarded) != 0) {
    co_return std::unexpected(internal_error("cannot add a child to a discarded node"));
  }

  // Three sources are tried in order: the head of the free chain, the last block if it is cached
  // with space, and a new block. Each pass reads the head afresh, because other adders may change
  // it.
  std::uint32_t id = NO_NODE;
  while (id == NO_NODE) {
    const std::uint32_t head = state.free_block_head();
    const std::uint32_t count = state.block_count();
    // This also covers an empty chain, as NO_NODE does not name a block below the count.
    if (head < count) {
      auto block = co_await state.load_node_block(head);
      if (!block) co_return std::unexpected(std::move(block.error()));
      id = NodeAllocation::grab(state, *block, head);
      if (id != NO_NODE) break;
      auto permit = co_await acquire_node_allocation(state);
      if (!permit) co_return std::unexpected(std::move(permit.error()));
      // The head gave no slot, so it is taken off the chain and the search starts over with the
      // next one. Without this the loop would keep trying the same full block.
      NodeAllocation::unlink_full_block(state, head, *block);
      continue;
    }
    auto permit = co_await acquire_node_allocation(state);
    if (!permit) co_return std::unexpected(std::move(permit.error()));
    // While this adder waited, another may have put a block on the chain. Trying that block first
    // avoids adding a block for every waiting adder.
    if (state.free_block_head() != head) continue;
    if (auto [last, block] = NodeAllocation::last_block_with_space(state); block) {
      id = NodeAllocation::grab(state, block, last);
      if (id != NO_NODE) {
        // With the block on the chain, the next adders find it as the head and can take slots
        // without the semaphore.
        NodeAllocation::push_free_block(state, last, block);
        break;
      }
    }
    auto made = NodeAllocation::allocate_block_with_slot(state);
    if (!made) co_return std::unexpected(std::move(made.error()));
    id = *made;
    if (id == NO_NODE) {
      co_return std::unexpected(internal_error("grab_node_unused returned INVALID on a freshly-allocated block"));
    }
  }

  const std::uint32_t block_index = node_block_index(id);
  const std::uint32_t slot = node_slot_index(id);
  // The name goes into the block's own name storage, so the names already there must be loaded
  // before one is added.
  auto block = co_await state.load_block_names(block_index);
  // A failure is kept until the write guard is gone, because give_back takes a write guard on the
  // same block and would block on itself.
  std::optional<error_set::LibraryErrorKind> failure;
  if (!block) {
    failure = add_context(std::move(block.error()), "Storing new node name");
  } else {
    bool was_dirty;
    {
      node::NodeBlockWriteGuard guard(*(*block)->entry);
      auto place = node::store_node_name(guard, name, 0, 0);
      if (!place) {
        failure = add_context(std::move(place.error()), "Storing new node name");
      } else {
        Node& slot_record = node::node_slot_mut(guard, slot);
        // The caller's record is copied whole, then parent, sibling and the place of the name are
        // overwritten. The name hash is not computed here: it must already be the folded hash of
        // `name`, or find_child_by_hash will not find the node.
        slot_record = record;
        slot_record.parent = parent;
        slot_record.sibling = 0;
        slot_record.name_offset = place->offset;
        slot_record.name_length = place->length;
      }
      was_dirty = guard.set_modified();
    }
    if (!was_dirty) state.record_dirty_node_block(*block, block_index);
  }
  if (failure) {
    // The node is not linked to the parent yet, so giving back the slot is all there is to undo.
    co_await NodeAllocation::give_back(state, id);
    co_return std::unexpected(std::move(*failure));
  }

  // Linked at the head of the parent's chain; the parent's child is replaced
  // only when it is still what was read.
  for (;;) {
    // With chain 5, 3 and new node 8, the sibling of 8 becomes 5 and the parent's child becomes 8,
    // giving 8, 5, 3. The sibling is set first, so a reader who meets the new node can go on to
    // the older ones.
    const std::uint32_t first = node::read_node(*(*parent_block)->entry, node_slot_index(parent)).child;
    {
      // This guard ends before the parent's is taken. Parent and child may share a block, and
      // holding both guards would then lock the same block twice.
      node::NodeBlockWriteGuard guard(*(*block)->entry);
      node::node_slot_mut(guard, slot).sibling = first;
    }
    bool linked = false;
    bool was_dirty = true;
    {
      node::NodeBlockWriteGuard guard(*(*parent_block)->entry);
      Node& parent_record = node::node_slot_mut(guard, node_slot_index(parent));
      // If another adder linked node 9 in between, the child is now 9 and not 5. Writing anyway
      // would drop 9 from the chain, so the loop reads the child again and retries.
      if (parent_record.child == first) {
        parent_record.child = id;
        linked = true;
        was_dirty = guard.set_modified();
      }
    }
    if (!linked) continue;
    if (!was_dirty) state.record_dirty_node_block(*parent_block, node_block_index(parent));
    break;
  }
  state.mark_modified();

  // The slot may have belonged to a removed node, whose metadata entry would otherwise pass to the
  // new one. With no metadata block there is nothing to clear.
  auto metadata = co_await state.load_file_metadata_block(block_index, false);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  if (*metadata) {
    bool was_dirty = true;
    {
      node::FileMetadataBlockEntry::WriteGuard guard(**metadata);
      node::NodeFileMetadata& entry = node::file_metadata_slot_mut(guard, slot);
      // Written only if one of the first 32 bytes is set, so adding a node does not mark an
      // already cleared metadata block as modified.
      if (std::any_of(entry.begin(), entry.begin() + 32, [](std::uint8_t b) { return b != 0; })) {
        std::fill(entry.begin(), entry.begin() + 32, 0);
        was_dirty = guard.set_modified();
      }
    }
    if (!was_dirty) state.record_dirty_metadata_block(*metadata, block_index);
  }
  co_return id;
}

boost::asio::awaitable<StateResult<void>> update_node_content(RevisionState& state, std::uint32_t id,
                                                             std::uint64_t size, const base::Address& address) {
  auto item = co_await state.load_node_block(node_block_index(id));
  if (!item) co_return std::unexpected(std::move(item.error()));
  bool was_dirty;
  {
    node::NodeBlockWriteGuard guard(*(*item)->entry);
    Node& record = node::node_slot_mut(guard, node_slot_index(id));
    // Tested under the write guard, so the node can't be given back between the test and the
    // write.
    if ((record.flags & node::flags::Discarded) != 0) co_return std::unexpected(node_not_found());
    // Size and address change under one guard, so a reader holding the block's guard does not see
    // the new size with the old address. The node's flags are left alone; marking it as changed is
    // a separate step.
    record.size = size;
    record.address = address;
    was_dirty = guard.set_modified();
  }
  if (!was_dirty) state.record_dirty_node_block(*item, node_block_index(id));
  state.mark_modified();
  co_return StateResult<void>{};
}

boost::asio::awaitable<StateResult<void>> rename_node(RevisionState& state, std::uint32_t id, std::string_view name) {
  auto item = co_await state.load_block_names(node_block_index(id));
  if (!item) co_return std::unexpected(std::move(item.error()));
  bool was_dirty;
  {
    node::NodeBlockWriteGuard guard(*(*item)->entry);
    Node& record = node::node_slot_mut(guard, node_slot_index(id));
    if ((record.flags & node::flags::Discarded) != 0) co_return std::unexpected(node_not_found());
    // The old name's place is passed along, where add_child_node passes zeros because a new node
    // has none. If storing fails, the record keeps its old name and the block is not marked
    // modified.
    auto place = node::store_node_name(guard, name, record.name_offset, record.name_length);
    if (!place) co_return std::unexpected(add_context(std::move(place.error()), "Storing new node name"));
    record.name_offset = place->offset;
    record.name_length = place->length;
    // Must change in step with the name: lookups compare only this hash and would otherwise still
    // find the node under its old name.
    record.name_hash = fsutil::folded_name_hash(name);
    was_dirty = guard.set_modified();
  }
  if (!was_dirty) state.record_dirty_node_block(*item, node_block_index(id));
  state.mark_modified();
  co_return StateResult<void>{};
}

boost::asio::awaitable<StateResult<void>> remove_node(RevisionState& state, std::uint32_t id) {
  // Refuses ids that do not stand for a real node before any block is loaded.
  if (!node::is_real_node(id)) co_return std::unexpected(internal_error("Invalid node"));
  auto record = co_await get_node(state, id);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if ((record->flags & node::flags::Discarded) != 0) co_return std::unexpected(node_not_found());
  // Children would be left without a parent, so the caller has to remove them first. A link passes
  // although its child is set, because that id names a node in another state.
  if ((record->flags & (node::flags::File | node::flags::Link)) == 0 && !ends_chain(record->child)) {
    co_return std::unexpected(internal_error("cannot remove a directory that has children"));
  }
  // Unlinked from the parent's chain: the parent's child or the previous sibling.
  const std::uint32_t parent = record->parent;
  auto parent_record = co_await get_node(state, parent);
  if (!parent_record) co_return std::unexpected(std::move(parent_record.error()));
  // Stays NO_NODE when the node is the first in the chain. That decides below whether the parent's
  // child or a sibling link is changed.
  std::uint32_t previous = NO_NODE;
  node::BlockCursor cursor;
  node::LoopCheck loop = node::LoopCheck::for_directory(parent);
  // The chain has links in one direction only, so it is walked from its start to find the node
  // before. In 8, 5, 3, removing 5 stops with previous 8 and gives 8 the sibling 3; removing 8
  // makes 5 the parent's child.
  for (std::uint32_t at = parent_record->child; at != id;) {
    // The parent's chain does not hold the node although its record names that parent. Nothing has
    // been changed at this point.
    if (ends_chain(at)) co_return std::unexpected(node_not_found());
    auto sibling = co_await node::read_node_at(cursor, state, at);
    if (!sibling) co_return std::unexpected(std::move(sibling.error()));
    if (auto checked = node::check_child_link(*sibling, at, parent, loop); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
    previous = at;
    at = sibling->sibling;
  }
  const std::uint32_t holder = previous == NO_NODE ? parent : previous;
  auto holder_block = co_await state.load_node_block(node_block_index(holder));
  if (!holder_block) co_return std::unexpected(std::move(holder_block.error()));
  bool was_dirty;
  {
    node::NodeBlockWriteGuard guard(*(*holder_block)->entry);
    Node& holder_record = node::node_slot_mut(guard, node_slot_index(holder));
    (previous == NO_NODE ? holder_record.child : holder_record.sibling) = record->sibling;
    was_dirty = guard.set_modified();
  }
  if (!was_dirty) state.record_dirty_node_block(*holder_block, node_block_index(holder));
  // Only after the unlinking: a slot given back while still in the chain could be reused and show
  // up under the wrong parent.
  co_await NodeAllocation::give_back(state, id);
  state.mark_modified();
  co_return StateResult<void>{};
}

// ---------------------------------------------------------------------------
// File metadata entries.

boost::asio::awaitable<StateResult<node::NodeFileMetadata>> file_metadata(RevisionState& state, std::uint32_t id) {
  // Asks for the block without requiring one. When there is none, the node gets an empty entry, so
  // a caller can't tell that from an entry holding only zeros.
  auto block = co_await state.load_file_metadata_block(node_block_index(id), false);
  if (!block) co_return std::unexpected(std::move(block.error()));
  if (!*block) co_return node::NodeFileMetadata{};
  co_return node::read_file_metadata_entry(**block, node_slot_index(id));
}

boost::asio::awaitable<StateResult<void>> set_file_metadata(RevisionState& state, std::uint32_t id,
                                                           const node::NodeFileMetadata& entry) {
  // Here the flag is true because a block to write into is needed even if the state had none for
  // these nodes.
  auto block = co_await state.load_file_metadata_block(node_block_index(id), true);
  if (!block) co_return std::unexpected(std::move(block.error()));
  bool was_dirty;
  {
    node::FileMetadataBlockEntry::WriteGuard guard(**block);
    // The whole entry is replaced, so a caller who wants to keep part of it must read it with
    // file_metadata first.
    node::file_metadata_slot_mut(guard, node_slot_index(id)) = entry;
    was_dirty = guard.set_modified();
  }
  if (!was_dirty) state.record_dirty_metadata_block(*block, node_block_index(id));
  state.mark_modified();
  co_return StateResult<void>{};
}

// ---------------------------------------------------------------------------
// Link entries.

boost::asio::awaitable<StateResult<std::optional<LinkEntry>>> find_link_entry(RevisionState& state,
                                                                              const base::AddressContext& id,
                                                                              std::uint32_t local_node) {
  auto entries = co_await state.link_list(false);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  for (const LinkEntry& entry : *entries) {
    // Both parts must match, since entries with the same id may stand at different local nodes. No
    // match is an empty optional here, while edit_link_entry reports LinkNotFound.
    if (entry.id == id && entry.local_node == local_node) co_return entry;
  }
  co_return std::optional<LinkEntry>{};
}

boost::asio::awaitable<StateResult<void>> upsert_link_entry(RevisionState& state, const LinkEntry& entry) {
  auto entries = co_await state.link_list(true);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  // Uses the same two-part key as find_link_entry, so a second call with that key replaces the
  // entry instead of adding another.
  auto same = std::find_if(entries->begin(), entries->end(), [&](const LinkEntry& e) {
    return e.id == entry.id && e.local_node == entry.local_node;
  });
  if (same != entries->end()) {
    *same = entry;
  } else {
    entries->push_back(entry);
  }
  // The list is handed back whole; until then the change exists only in this function's list.
  state.replace_link_list(std::move(*entries));
  co_return StateResult<void>{};
}

namespace {

// Finds (id, local node) in the installed list and applies `edit` to it under
// the state lock; LinkNotFound when it is absent.
template <class Edit>
boost::asio::awaitable<StateResult<LinkEntry>> edit_link_entry(RevisionState& state, const base::AddressContext& id,
                                                               std::uint32_t local_node, Edit edit) {
  auto entries = co_await state.link_list(true);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  auto found = std::find_if(entries->begin(), entries->end(),
                            [&](const LinkEntry& e) { return e.id == id && e.local_node == local_node; });
  if (found == entries->end()) co_return std::unexpected(error_set::LibraryErrorKind::make(error_set::LinkNotFound{}));
  // Copied before the edit runs, because erasing would leave `found` invalid. Both callers thus
  // get the entry as it was before the change.
  const LinkEntry before = *found;
  // An edit that returns false leaves the installed list as it is, and the entry is still
  // returned.
  if (!edit(*entries, found)) co_return before;
  state.install_link_list(std::move(*entries));
  co_return before;
}

}  // namespace

boost::asio::awaitable<StateResult<LinkEntry>> remove_link_entry(RevisionState& state, const base::AddressContext& id,
                                                                std::uint32_t local_node) {
  base::kestrine_log(LogLevel::Info, STATE_LOG_TARGET, "Remove link with ID {}, local node {}", base::fmt_context(id),
                     local_node);
  // Returns the removed entry, so the caller can still see what the link pointed at. The link's
  // node in the tree is not touched here.
  auto step = edit_link_entry(state, id, local_node,
                              [](std::vector<LinkEntry>& entries, std::vector<LinkEntry>::iterator found) {
                                entries.erase(found);
                                return true;
                              });
  co_return co_await std::move(step);
}

boost::asio::awaitable<StateResult<void>> update_link_entry(RevisionState& state, const base::AddressContext& id,
                                                           std::uint32_t local_node, const base::Hash& signature,
                                                           const base::AddressContext& branch) {
  base::kestrine_log(LogLevel::Info, STATE_LOG_TARGET, "Update link with ID {}, local node {}, new signature {}, new branch {}",
                     base::fmt_context(id), local_node, base::fmt_hash(signature), base::fmt_context(branch));
  // The references captured here stay valid because the edit is awaited before this function
  // returns. Only signature and branch change, so the entry keeps its key.
  auto update_found = [&](std::vector<LinkEntry>&, std::vector<LinkEntry>::iterator found) {
    found->signature = signature;
    found->branch = branch;
    return true;
  };
  auto step = edit_link_entry(state, id, local_node, std::move(update_found));
  auto edited = co_await std::move(step);
  if (!edited) co_return std::unexpected(std::move(edited.error()));
  co_return StateResult<void>{};
}

// ---------------------------------------------------------------------------
// Change marks.

namespace {

// One walk up the parent chain; `change` gives a node's new flags from its
// flags and the request, `next` the request for the parent.
template <class Change>
boost::asio::awaitable<StateResult<void>> walk_upward(RevisionState& state, std::uint32_t node_id,
                                                      std::uint16_t request, bool force, Change change,
                                                      std::uint16_t next) {
  // A parent cycle cannot make the walk endless: no chain is longer than the slots.
  auto slots = co_await state.node_slot_limit();
  if (!slots) co_return std::unexpected(std::move(slots.error()));
  // One step above the slot count, so a chain through all slots still passes. With 256 slots the
  // limit is 257, and a walk that reaches step 258 is reported as a broken hierarchy.
  const std::uint64_t limit = *slots + 1;
  bool first = true;
  // Ends at 0 or NO_NODE before a block is loaded for them, so node 0 itself is not marked.
  for (std::uint64_t steps = 0; !ends_chain(node_id); ++steps) {
    if (steps > limit) {
      co_return std::unexpected(
          error_set::LibraryErrorKind::make(error_set::InvalidNodeHierarchy{node_id, 0, node_id}));
    }
    auto item = co_await state.load_node_block(node_block_index(node_id));
    if (!item) co_return std::unexpected(std::move(item.error()));
    std::uint32_t parent;
    bool was_dirty;
    {
      node::NodeBlockWriteGuard guard(*(*item)->entry);
      Node& record = node::node_slot_mut(guard, node_slot_index(node_id));
      // Stops at the first node that already has all requested bits, relying on its ancestors
      // having been marked with it. Request 3 on flags 1 still lacks bit 2 and goes on; on flags 3
      // it stops. `force` skips this test for the first node only, so its flags can be rewritten.
      if (!(first && force) && (request & ~record.flags) == 0) break;
      record.flags = change(record.flags, request);
      // Read under the guard, because the block's record must not be used once the guard is
      // released.
      parent = record.parent;
      was_dirty = guard.set_modified();
    }
    if (!was_dirty) {
      state.record_dirty_node_block(*item, node_block_index(node_id));
      state.mark_modified();
    }
    node_id = parent;
    // The full request is for the first node only. Its ancestors get just the general mark.
    request = next;
    first = false;
  }
  co_return StateResult<void>{};
}

}  // namespace

// If 9 lies under 4 and 4 under 1, marking 9 also gives 4 and 1 the Dirty flag. If 4 already has
// it, the walk ends there.
boost::asio::awaitable<StateResult<void>> mark_dirty_upward(RevisionState& state, std::uint32_t node_id,
                                                           std::uint16_t flags, bool force) {
  auto step = walk_upward(
      state, node_id, flags, force,
      [](std::uint16_t f, std::uint16_t request) {
        // The mask clears bits 3 and 5 to 9 of the old flags, so earlier values there are replaced
        // and not added to. From the request only DirtyBits get through; a caller can't set other
        // flags this way.
        return static_cast<std::uint16_t>((f & 0xFC17) | (request & node::flags::DirtyBits));
      },
      node::flags::Dirty);
  co_return co_await std::move(step);
}

// The same walk for staging: the node gets the requested flags plus Staged, and each ancestor
// reached is asked for Staged only.
boost::asio::awaitable<StateResult<void>> update_node_flags(RevisionState& state, std::uint32_t node_id,
                                                           std::uint16_t flags, bool force) {
  auto step = walk_upward(
      state, node_id, flags, force,
      [](std::uint16_t f, std::uint16_t request) {
        // The mask below drops the old bits 5 to 14, so a merge mark already on the node is first
        // copied into the request. It is kept only when all its bits are set.
        if (node::has_all(f, node::flags::StagedMerge)) request |= node::flags::StagedMerge;
        if (node::has_all(f, node::flags::StagedMergeConflict)) request |= node::flags::StagedMergeConflict;
        // Bits 0 to 3 and 15 come from the old flags and bits 5 to 14 from the request. Old flags
        // 0x8003 with request 0x0020 give 0x8023, plus Staged.
        return static_cast<std::uint16_t>((f & 0x800F) | (request & 0x7FE0) | node::flags::Staged);
      },
      node::flags::Staged);
  co_return co_await std::move(step);
}

// The permit is the caller's hold on node allocation and ends when the object does, so it has to
// be kept in a named local for as long as the chain is being changed.
boost::asio::awaitable<StateResult<vellumo::common::async::SemaphorePermit>> acquire_node_allocation(
    RevisionState& state) {
  auto permit = co_await state.node_allocation.acquire();
  // Acquiring fails when the semaphore is closed. That becomes an internal error, so the caller
  // stops before it touches the chain.
  if (!permit) {
    co_return std::unexpected(internal_error(
        fmt::format("node allocation semaphore is closed: {}", vellumo::common::async::to_text(permit.error()))));
  }
  co_return std::move(*permit);
}

}  // namespace kestrine::revision::state
