/*
 * Turns a list of changed repository paths into dirty flags on the staged state, then serializes
 * that state. `apply_dirty_paths` splits the paths between the repository and its layers, marks
 * the repository's share first and then each layer that was given paths, and stores the
 * repository's new staged address last. Marking works from a stack of requests: `mark_dirty_path`
 * compares one path's entry on disk with its base and staged nodes, and a folder queues its
 * children as further requests. Base and staged may be the same object, so addresses needed later
 * are read before marking. Errors end the work at once; flags already set in memory are not rolled
 * back.
 */
#include <set>

#include <fmt/format.h>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/dirty/dirty.h"
#include "kestrine/revision/dirty/dirty_links.h"
#include "kestrine/revision/scan/node_marks.h"
#include "kestrine/revision/stage/stage.h"

namespace kestrine::revision::dirty {

using base::LogLevel;
using node::Node;
namespace stdfs = std::filesystem;

namespace {

constexpr std::uint32_t NONE = node::NO_NODE;

// `site` is a default argument, so it is evaluated where `context_of` is called; it is passed on
// explicitly so that the recorded place is the caller's line and not this one. `T` must be spelled
// out wherever a bare `std::unexpected` is passed, since it cannot be deduced from one.
template <class T>
DirtyResult<T> context_of(DirtyResult<T> result, std::string_view message,
                          std::source_location site = std::source_location::current()) {
  return error_set::with_context<LibraryErrorKind>(std::move(result), message, site);
}

// NotADirectory counts as missing too: when folder `a` has been replaced by a file, a look-up of
// `a/b` can fail this way although `b` is simply gone.
bool is_missing(const io::IoError& error) {
  return error.kind() == io::IoErrorKind::NotFound || error.kind() == io::IoErrorKind::NotADirectory;
}

// A NONE parent answers NONE without a look-up, so a path walk that has once left the tree stays
// at NONE for the remaining components, and callers need no check between steps.
boost::asio::awaitable<std::uint32_t> child_by_hash(state::RevisionState& state, std::uint32_t parent,
                                                    std::uint64_t hash) {
  if (parent == NONE) co_return NONE;
  auto found = co_await state::find_child_by_hash(state, parent, hash);
  co_return found ? *found : NONE;
}

// Marks `node` and its subtree dirty-deleted (children the path rules exclude
// keep their flags), on an explicit stack.
boost::asio::awaitable<DirtyResult<void>> dirty_delete_walk(const DirtyContext& dirty, std::uint32_t top,
                                                            paths::RepoPath top_path, filter::FilterVerdict verdict) {
  state::RevisionState& staged = *dirty.staged;
  // Under force no path rule is asked, so the whole subtree is marked and the verdicts carried
  // along stay at their default.
  const bool force = stage::force_setting();
  struct Item {
    std::uint32_t node;
    paths::RepoPath path;
    filter::FilterVerdict verdict;
  };
  std::vector<Item> stack{{top, std::move(top_path), verdict}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    auto record = co_await state::get_node(staged, item.node);
    if (!record) {
      co_return context_of<void>(std::unexpected(std::move(record.error())), "Failed deserializing state node block");
    }
    // A node already marked is skipped with everything below it, so naming both a folder and a
    // file inside it does not count the file twice.
    if (node::has_all(record->flags, node::flags::DirtyDelete)) continue;
    dirty.counts->deleted.fetch_add(1, std::memory_order_relaxed);
    auto marked = co_await state::mark_dirty_upward(staged, item.node, node::flags::DirtyDelete, true);
    if (!marked) co_return context_of<void>(std::move(marked), "Failed to mark node as dirty delete");
    // Both low flag bits zero means a directory; any other value has no children to walk here.
    if ((record->flags & 0x3) != 0) continue;
    node::LoopCheck loop = node::LoopCheck::for_directory(item.node);
    std::uint32_t child = record->child;
    // Both 0 and NONE end the child list. Node 0 is the root, where path resolution starts, so it
    // cannot be somebody's child.
    while (child != 0 && child != NONE) {
      auto child_record = co_await state::get_node(staged, child);
      if (!child_record) {
        co_return context_of<void>(std::unexpected(std::move(child_record.error())),
                                   "Failed deserializing state node block");
      }
      auto name = co_await state::node_name_by_id(staged, child);
      if (!name) co_return context_of<void>(std::unexpected(std::move(name.error())), "Failed to get child name");
      paths::RepoPath child_path = paths::path_join_frozen(item.path, *name);
      const bool directory = (child_record->flags & 0x3) == 0;
      filter::FilterVerdict child_verdict;
      bool excluded = false;
      if (!force) {
        filter::MatchResult matched = dirty.context->match_path_rules(item.verdict, child_path, directory, 3);
        excluded = matched.excluded();
        child_verdict = matched.verdict;
      }
      if (!excluded) stack.push_back(Item{child, std::move(child_path), child_verdict});
      // The link is checked before `sibling` is followed, with one `LoopCheck` per directory, so a
      // damaged child chain ends the walk with an error. Nodes marked up to then keep their flag.
      auto linked = node::check_child_link(*child_record, child, item.node, loop);
      if (!linked) co_return context_of<void>(std::move(linked), "Invalid node hierarchy in dirty delete walk");
      child = child_record->sibling;
    }
  }
  co_return DirtyResult<void>{};
}

// Takes a pending-add node out of the staged tree again.
boost::asio::awaitable<DirtyResult<void>> revert_dirty_add(const DirtyContext& dirty, std::uint32_t s) {
  state::RevisionState& staged = *dirty.staged;
  auto record = co_await state::get_node(staged, s);
  if (!record) co_return context_of<void>(std::unexpected(std::move(record.error())), "Failed to get staged node");
  // A node that is not a pending add is left as it is, and that counts as success. The recursion
  // below relies on this: children that carry other flags are passed over.
  if (!node::has_all(record->flags, node::flags::DirtyAdd)) co_return DirtyResult<void>{};
  // Masks the live flags of one node with `keep`. The inner scope releases the write guard before
  // the state is told about the block, and `was` holds whether the block had already been
  // modified, so it is recorded only on its first change.
  auto clear = [&](std::uint32_t id, std::uint16_t keep, std::string_view context) -> boost::asio::awaitable<DirtyResult<void>> {
    auto item = co_await staged.load_node_block(node::node_block_index(id));
    if (!item) co_return context_of<void>(std::unexpected(std::move(item.error())), context);
    bool was;
    {
      node::NodeBlockWriteGuard guard(*(*item)->entry);
      Node& live = node::node_slot_mut(guard, node::node_slot_index(id));
      live.flags &= keep;
      was = guard.set_modified();
    }
    if (!was) staged.record_dirty_node_block(*item, node::node_block_index(id));
    staged.mark_modified();
    co_return DirtyResult<void>{};
  };
  // 0x8007 keeps bits 0 to 2 and bit 15 and clears bits 3 to 14: flags of 0x8019 become 0x8001.
  // The type bits survive, and the folder test below uses the record read earlier in any case.
  auto cleared = co_await clear(s, 0x8007, "Failed to get block");
  if (!cleared) co_return cleared;
  // A folder's pending children go with it.
  if ((record->flags & 0x3) == 0) {
    // The child ids are gathered into a list before the first child is removed, so the removals do
    // not disturb the iteration. The children go before the folder itself, while their parent
    // still exists.
    auto children = co_await state::list_child_ids(staged, s);
    if (children) {
      for (std::uint32_t child : *children) (void)co_await revert_dirty_add(dirty, child);
    }
  }
  auto removed = co_await state::remove_node(staged, s);
  if (!removed) co_return context_of<void>(std::move(removed), "Failed to discard reverted dirty add node");
  // The parent id comes from the record read at the start, because `s` is out of the tree by now.
  // The removal has to come first, or the check for dirty children could still find the reverted
  // node.
  const std::uint32_t p = record->parent;
  if (p != NONE) {
    auto still_dirty = co_await state::has_dirty_child(staged, p);
    if (!still_dirty) co_return context_of<void>(std::unexpected(std::move(still_dirty.error())), "Failed to check dirty children");
    // The parent loses its marks only when no other dirty child needs them, and the root keeps its
    // flags regardless.
    if (!*still_dirty && p != 0) {
      auto parent = co_await state::get_node(staged, p);
      if (!parent) co_return context_of<void>(std::unexpected(std::move(parent.error())), "Failed to get parent block");
      // A staged parent loses bit 3 alone, any other parent bits 3 to 9. Flags of 0x0208 become
      // 0x0200 under 0xFFF7 and 0 under 0xFC07.
      const std::uint16_t keep = (parent->flags & node::flags::Staged) != 0 ? 0xFFF7 : 0xFC07;
      auto done = co_await clear(p, keep, "Failed to get parent block");
      if (!done) co_return done;
    }
  }
  // A reverted add is counted as deleted, and so is each pending child reverted with it. This
  // keeps the total above zero, which is what makes the caller serialize the state.
  dirty.counts->deleted.fetch_add(1, std::memory_order_relaxed);
  co_return DirtyResult<void>{};
}

}  // namespace

// Follows the path in both states at once, one component at a time, from the given start nodes.
// Each side can end at NONE independently of the other; an empty path gives the start nodes back.
boost::asio::awaitable<std::pair<std::uint32_t, std::uint32_t>> resolve_dirty_path_nodes(
    const DirtyContext& dirty, const paths::RepoPath& path, std::uint32_t start_base, std::uint32_t start_staged) {
  std::uint32_t b = start_base;
  std::uint32_t s = start_staged;
  paths::RepoPath cursor = path;
  const bool same_state = dirty.base == dirty.staged;
  while (!cursor.empty()) {
    std::string_view component = cursor.next_component();
    if (component.empty()) continue;
    const std::uint64_t hash = fsutil::folded_name_hash(component);
    const std::uint32_t previous_b = b;
    b = co_await child_by_hash(*dirty.base, b, hash);
    // While both sides stand on the same node of the same state, one look-up serves for both. The
    // old `b` has to be compared, since `b` itself has already moved to the child.
    if (same_state && previous_b == s) {
      s = b;
    } else {
      s = co_await child_by_hash(*dirty.staged, s, hash);
    }
  }
  co_return std::pair{b, s};
}

// Handles requests until the stack is empty, so deep trees do not deepen the call chain. The case
// is chosen in a fixed order: layer path, pending add, vanished path, file, known folder, new
// folder. A pending add must be recognised before a vanished path, because a node that was merely
// pending is taken out again and not marked as deleted.
boost::asio::awaitable<DirtyResult<void>> mark_dirty_path(MarkDirtyRequest first) {
  std::vector<MarkDirtyRequest> stack;
  stack.push_back(std::move(first));
  while (!stack.empty()) {
    // Moved out of the stack and not referenced: `walk_children` pushes onto the same vector while
    // it still reads `r`, and a reallocation would leave a reference dangling.
    MarkDirtyRequest r = std::move(stack.back());
    stack.pop_back();
    const DirtyContext& dirty = *r.dirty;
    state::RevisionState& staged = *dirty.staged;
    const std::uint32_t s = r.staged_node;
    const std::uint32_t b = r.base_node;
    const std::uint32_t n = s != NONE ? s : b;
    // 1. Paths of a layer are marked by the layer's own pass.
    if (dirty.layer_targets) {
      bool in_layer = false;
      for (const std::string& target : *dirty.layer_targets) {
        if (paths::path_is_ancestor_or_equal(target, r.path.text())) in_layer = true;
      }
      if (in_layer) continue;
    }
    // 2. The working copy. Only a path that is not there is missing: a
    // failed look-up is an error, never a deletion.
    bool exists = false;
    bool directory = false;
    // Children found by a directory listing arrive as FoundFile or FoundDirectory and need no
    // second look-up. Paths named by the caller, and staged children absent from a listing, arrive
    // as NotQueried and are looked up here.
    switch (r.metadata) {
      case EntryMetadata::NotQueried: {
        auto symlink_metadata_awaitable = dirty.calls->symlink_metadata(r.os_path);
        auto info = co_await std::move(symlink_metadata_awaitable);
        if (info) {
          const fs::FileInfo kind = fs::classify_dir_entry(*info);
          // An entry classified as None is treated like one that is not there, so a node recorded
          // at this path goes on to be marked as deleted.
          exists = kind.kind != fs::FileKind::None;
          directory = kind.kind == fs::FileKind::Directory;
        } else if (!is_missing(info.error())) {
          co_return std::unexpected(fs::filesystem_provider_error(info.error()));
        }
        break;
      }
      case EntryMetadata::QueryFailed:
        break;
      case EntryMetadata::FoundFile:
        exists = true;
        break;
      case EntryMetadata::FoundDirectory:
        exists = directory = true;
        break;
    }
    // Only queues requests and marks nothing itself, so the staged tree does not change while its
    // children are being listed. `base_dir` may be NONE, which gives the queued children no base
    // node.
    auto walk_children = [&](std::uint32_t base_dir, std::uint32_t staged_dir) -> boost::asio::awaitable<DirtyResult<void>> {
      // The entries on disk, then the staged children gone from disk.
      std::set<std::uint64_t> on_disk;
      auto read_dir_awaitable = dirty.calls->read_dir(r.os_path);
      auto reader = co_await std::move(read_dir_awaitable);
      if (!reader) co_return std::unexpected(fs::filesystem_provider_error(reader.error()));
      const bool force = stage::force_setting();
      while (true) {
        auto item = co_await reader->next_entry();
        if (!item) break;
        io::DirItem checked = dirty.calls->listing_item(r.os_path, std::move(*item));
        if (!checked) {
          co_return context_of<void>(std::unexpected(fs::filesystem_provider_error(checked.error())),
                                     "Failed to read directory entry");
        }
        // Entries skipped here and just below do not enter `on_disk`. If the staged folder has a
        // child of that name, the second pass queues it as NotQueried and its own look-up decides
        // what became of it.
        if (checked->is_link || !checked->info) continue;
        const fs::FileInfo kind = fs::classify_dir_entry(*checked->info);
        if (kind.kind == fs::FileKind::None) continue;
        const std::uint64_t hash = fsutil::folded_name_hash(checked->name);
        // Recorded before the path rules are asked. An excluded entry is still on disk; were it
        // left out, the second pass would queue its staged node although the rules exclude it.
        on_disk.insert(hash);
        paths::RepoPath child_path = paths::path_join_frozen(r.path, checked->name);
        const bool child_dir = kind.kind == fs::FileKind::Directory;
        filter::FilterVerdict verdict;
        if (!force) {
          filter::MatchResult matched = dirty.context->match_path_rules(r.verdict, child_path, child_dir, 3);
          if (matched.excluded()) continue;
          verdict = matched.verdict;
        }
        MarkDirtyRequest child;
        child.metadata = child_dir ? EntryMetadata::FoundDirectory : EntryMetadata::FoundFile;
        child.verdict = verdict;
        child.dirty = r.dirty;
        child.path = std::move(child_path);
        child.os_path = r.os_path / checked->name;
        child.base_node = co_await child_by_hash(*dirty.base, base_dir, hash);
        child.staged_node = co_await child_by_hash(staged, staged_dir, hash);
        // The parent path grows separately from `path` because in a layer the two have different
        // starting points. With target `libs/x` and relative path `a/b`, `path` is `libs/x/a/b`
        // and `parent_path` is `a`; a child `c` then gets the parent path `a/b`.
        child.parent_path = r.parent_path ? paths::join_texts_with_slash(*r.parent_path, paths::path_file_name(r.path))
                                          : std::string(paths::path_file_name(r.path));
        child.root_node = r.root_node;
        stack.push_back(std::move(child));
      }
      if (staged_dir == NONE) co_return DirtyResult<void>{};
      auto open_awaitable = state::NamedChildCursor::open(dirty.staged, staged_dir);
      auto cursor = co_await std::move(open_awaitable);
      if (!cursor) co_return context_of<void>(std::unexpected(std::move(cursor.error())), "Failed to get directory children");
      while (true) {
        auto next = co_await cursor->next();
        if (!next) co_return context_of<void>(std::unexpected(std::move(next.error())), "Failed to get child name");
        if (!*next) break;
        // The comparison is by folded name hash, the same key the look-ups use, so a name on disk
        // that differs from the staged one only in ways the folding removes still counts as
        // present.
        if (on_disk.count((*next)->record.name_hash) != 0) continue;
        MarkDirtyRequest child;
        child.metadata = EntryMetadata::NotQueried;
        child.verdict = r.verdict;
        child.dirty = r.dirty;
        child.path = paths::path_join_frozen(r.path, (*next)->name);
        child.os_path = r.os_path / (*next)->name;
        child.base_node = co_await child_by_hash(*dirty.base, base_dir, (*next)->record.name_hash);
        child.staged_node = (*next)->id;
        child.root_node = r.root_node;
        stack.push_back(std::move(child));
      }
      co_return DirtyResult<void>{};
    };

    // 3. A pending add.
    bool pending_add = false;
    if (s != NONE) {
      auto record = co_await state::get_node(staged, s);
      pending_add = record && node::has_all(record->flags, node::flags::DirtyAdd);
      // A link's folder is the linked repository's tree: the link node holds
      // where that tree starts, never children of this state, so it is
      // marked as a whole and never walked here.
      if (record && (record->flags & node::flags::Link) != 0) directory = false;
    } else if (b != NONE) {
      auto record = co_await state::get_node(*dirty.base, b);
      if (record && (record->flags & node::flags::Link) != 0) directory = false;
    }
    // A pending add that still exists needs no new mark. A folder is walked again for entries that
    // appeared or vanished since it was added; a file is left as it is.
    if (pending_add) {
      if (!exists) {
        auto reverted = co_await revert_dirty_add(dirty, s);
        if (!reverted) co_return reverted;
      } else if (directory) {
        auto walked = co_await walk_children(b, s);
        if (!walked) co_return walked;
      }
      continue;
    }
    // 4. A vanished path.
    if (!exists) {
      // With a node in neither state there is nothing to delete, for example when a temporary file
      // came and went before it was ever recorded.
      if (b == NONE && s == NONE) continue;
      if (n != NONE) {
        auto dirty_delete_walk_awaitable = dirty_delete_walk(dirty, n, r.path, r.verdict);
        auto deleted = co_await std::move(dirty_delete_walk_awaitable);
        if (!deleted) co_return deleted;
      }
      continue;
    }
    // 5. An existing path.
    if (!directory) {
      // A file known to the base is marked as modified without comparing contents, so naming an
      // unchanged file marks it as well. Naming it twice in one call counts it twice.
      if (b != NONE) {
        auto marked = co_await state::mark_dirty_upward(staged, n, node::flags::DirtyModify, true);
        if (!marked) co_return context_of<void>(std::move(marked), "Failed to mark node as dirty");
        dirty.counts->modified.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (s != NONE) continue;  // already a staged addition
      // 9. A new file.
      auto parent_op = scan::dirty_add_parent_directories(staged, r.parent_path, r.root_node);
      auto parent = co_await std::move(parent_op);
      if (!parent) co_return std::unexpected(std::move(parent.error()));
      const std::string name(paths::path_file_name(r.path));
      Node record;
      // Only the type and the name hash are filled in. `DirtyAdd` is set after the node has been
      // linked into the tree, since the marking also has to reach its parents.
      record.flags = node::flags::File;
      record.name_hash = fsutil::folded_name_hash(name);
      auto added = co_await state::add_child_node(staged, *parent, name, record);
      if (!added) co_return context_of<void>(std::unexpected(std::move(added.error())), "Failed to add dirty node");
      auto marked = co_await state::mark_dirty_upward(staged, *added, node::flags::DirtyAdd, true);
      if (!marked) co_return context_of<void>(std::move(marked), "Failed to mark dirty add and propagate to parents");
      dirty.counts->added.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // A known folder gets no mark of its own here; whatever its entries turn out to be marks it
    // from below.
    if (s != NONE) {
      auto walked = co_await walk_children(b, s);
      if (!walked) co_return walked;
      continue;
    }
    if (b != NONE) continue;
    // 10. A new folder, then what it holds.
    auto parent_op = scan::dirty_add_parent_directories(staged, r.parent_path, r.root_node);
    auto parent = co_await std::move(parent_op);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    const std::string name(paths::path_file_name(r.path));
    // No type flag is set, because the walks read a node whose two low flag bits are zero as a
    // directory.
    Node record;
    record.name_hash = fsutil::folded_name_hash(name);
    auto added = co_await state::add_child_node(staged, *parent, name, record);
    if (!added) co_return context_of<void>(std::unexpected(std::move(added.error())), "Failed to add dirty directory node");
    auto marked = co_await state::mark_dirty_upward(staged, *added, node::flags::DirtyAdd, true);
    if (!marked) {
      co_return context_of<void>(std::move(marked), "Failed to mark dirty add directory and propagate to parents");
    }
    dirty.counts->added.fetch_add(1, std::memory_order_relaxed);
    // The folder must be in the tree before this walk, as its children look for their parent
    // there. With NONE as the base folder each child starts without a base node, so new files and
    // folders inside come out as additions in turn.
    auto walked = co_await walk_children(NONE, *added);
    if (!walked) co_return walked;
  }
  co_return DirtyResult<void>{};
}

boost::asio::awaitable<DirtyResult<base::Hash>> mark_dirty_paths_in_state(
    const std::vector<paths::RepoPath>& paths, std::shared_ptr<repository::RepositoryContext> context,
    state::RevisionStateHandle base, state::RevisionStateHandle staged,
    std::shared_ptr<const std::vector<std::string>> layer_targets, std::shared_ptr<fs::WorkingFileCalls> calls,
    std::shared_ptr<DirtyCounts> counts) {
  // Read before any marking, because `base` and `staged` can be the same object and this address
  // becomes the parent of the serialized state.
  const base::Hash base_address = base->state_address();
  auto tree = context->working_tree_path();
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  auto dirty = std::make_shared<DirtyContext>();
  dirty->context = context;
  dirty->base = base;
  dirty->staged = staged;
  if (counts) dirty->counts = counts;
  dirty->layer_targets = std::move(layer_targets);
  if (calls) dirty->calls = std::move(calls);
  const bool force = stage::force_setting();
  // A path below a link marks the link (dirty_links.h).
  std::optional<detail::LinkedDirtyMarks> linked;
  {
    auto listing = staged->link_list(false);
    auto registry = co_await std::move(listing);
    // The helper for linked repositories is set up only when the staged state lists links, so the
    // loop below skips that step entirely for a state without them.
    if (registry && !registry->empty()) linked.emplace(context, dirty);
  }
  for (const paths::RepoPath& path : paths) {
    filter::FilterVerdict verdict;
    if (!force) {
      // The rules walked from the root down to the path.
      bool excluded = false;
      paths::RepoPath cursor = path;
      paths::RepoPathBuf walked = paths::new_path_buffers();
      // Each prefix is judged with the verdict of the one before it: for `a/b/c` the rules see
      // `a`, then `a/b`, then `a/b/c`. An exclusion at `a` ends the walk, and the path is skipped
      // without an error.
      while (!cursor.empty()) {
        std::string_view component = cursor.next_component();
        if (component.empty()) continue;
        paths::push_path_component(walked, component);
        filter::MatchResult matched = context->match_path_rules(verdict, paths::path_from_buffers(walked), true, 3);
        if (matched.excluded()) {
          excluded = true;
          break;
        }
        verdict = matched.verdict;
      }
      if (excluded) continue;
    }
    if (linked) {
      auto marking = linked->mark_if_linked(path);
      auto below_link = co_await std::move(marking);
      if (!below_link) co_return std::unexpected(std::move(below_link.error()));
      if (*below_link) continue;
    }
    // Resolved inside the loop because earlier paths may have added nodes. After a new folder `d`
    // holding `f` has been handled, a later `d/f` finds its pending node here and is not added a
    // second time.
    auto [b, s] = co_await resolve_dirty_path_nodes(*dirty, path, 0, 0);
    MarkDirtyRequest request;
    request.metadata = EntryMetadata::NotQueried;
    request.verdict = verdict;
    request.dirty = dirty;
    request.path = path;
    request.os_path = paths::absolute_os_path(*tree, path);
    request.base_node = b;
    request.staged_node = s;
    if (auto parent = paths::parent_text(path.text())) request.parent_path = std::string(*parent);
    request.root_node = 0;
    auto mark_dirty_path_awaitable = mark_dirty_path(std::move(request));
    auto marked = co_await std::move(mark_dirty_path_awaitable);
    if (!marked) co_return std::unexpected(std::move(marked.error()));
  }
  // When the caller hands in counters, the totals include whatever these already held.
  const std::uint64_t modified = dirty->counts->modified.load();
  const std::uint64_t added = dirty->counts->added.load();
  const std::uint64_t deleted = dirty->counts->deleted.load();
  const std::uint64_t total = modified + added + deleted;
  base::kestrine_log(LogLevel::Debug, DIRTY_LOG_TARGET, "Dirtied {} paths: {} modified, {} added, {} deleted", total,
                     modified, added, deleted);
  // Nothing was marked, so the state is not serialized and the caller gets back the address it
  // already had.
  if (total == 0) co_return staged->state_address();
  // Equal addresses mean that staging starts from the base itself, so the second parent and the
  // metadata address are reset. A staged state that already differed keeps both. The comparison is
  // made before the parent is changed.
  const bool same = staged->state_address() == base_address;
  staged->set_parent(base_address, 0);
  if (same) {
    staged->set_other_parent(base::Hash{});
    staged->set_metadata_address(base::Hash{});
  }
  auto serialize_state_awaitable = state::serialize_state(staged);
  auto address = co_await std::move(serialize_state_awaitable);
  if (!address) {
    co_return context_of<base::Hash>(std::unexpected(std::move(address.error())),
                                     "Failed to serialize staged revision state");
  }
  co_return *address;
}

}  // namespace kestrine::revision::dirty

namespace kestrine::revision::dirty {

DirtyRecords::~DirtyRecords() = default;

namespace {
// Without a current execution context this is not a dry run.
bool dry_run_setting() {
  auto context = api::ExecutionContext::try_current();
  return context && context->globals().dry_run != 0;
}
}  // namespace

boost::asio::awaitable<DirtyResult<base::Hash>> apply_dirty_paths(const std::vector<paths::RepoPath>& paths,
                                                                  std::shared_ptr<repository::RepositoryContext> context,
                                                                  DirtyRecords& records,
                                                                  std::shared_ptr<fs::WorkingFileCalls> calls) {
  auto states = co_await records.read_states();
  if (!states) {
    co_return context_of<base::Hash>(std::unexpected(std::move(states.error())), "Failed to deserialize revision state");
  }
  state::RevisionStateHandle base = states->first;
  // Without a staged state both handles name the same object, and the marks are written straight
  // into the state that was read as the base.
  state::RevisionStateHandle staged = states->second ? states->second : states->first;
  const base::Hash current_address = base->state_address();
  const base::Hash staged_address = staged->state_address();
  auto layers = co_await records.list_layers();
  if (!layers) co_return context_of<base::Hash>(std::unexpected(std::move(layers.error())), "Failed to list layers");
  // The paths of each layer, relative to its target; the rest are the repository's.
  std::vector<paths::RepoPath> main_paths;
  // `groups[i]` belongs to `(*layers)[i]`. An empty text in a group stands for the layer's target
  // folder itself.
  std::vector<std::vector<std::string>> groups(layers->size());
  for (const paths::RepoPath& path : paths) {
    bool placed = false;
    for (std::size_t i = 0; i < layers->size() && !placed; ++i) {
      const std::string& target = (*layers)[i].target_path;
      if (paths::path_is_ancestor_or_equal(target, path.text())) {
        // For target `libs/x` and path `libs/x/a/b` this leaves `/a/b`, and the loop below trims
        // it to `a/b`. The offset is clamped because `substr` throws when it starts past the end.
        std::string_view rest = path.text().substr(std::min(path.text().size(), target.size()));
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        groups[i].emplace_back(rest);
        placed = true;
      }
    }
    if (!placed) main_paths.push_back(path);
  }
  // The main pass needs the targets as well: walking a folder such as `libs` would otherwise mark
  // the contents of `libs/x` in the repository's own state.
  std::shared_ptr<const std::vector<std::string>> layer_targets;
  if (!layers->empty()) {
    auto targets = std::make_shared<std::vector<std::string>>();
    for (const DirtyLayer& layer : *layers) targets->push_back(layer.target_path);
    layer_targets = std::move(targets);
  }
  auto mark_dirty_paths_in_state_awaitable = mark_dirty_paths_in_state(main_paths, context, base, staged, layer_targets,
                                                                       calls);
  auto new_address = co_await std::move(mark_dirty_paths_in_state_awaitable);
  if (!new_address) co_return new_address;
  const bool force = stage::force_setting();
  for (std::size_t i = 0; i < layers->size(); ++i) {
    if (groups[i].empty()) continue;
    const DirtyLayer& layer = (*layers)[i];
    auto tree = context->working_tree_path();
    if (!tree) co_return std::unexpected(std::move(tree.error()));
    auto target = paths::repo_path_from_relative(layer.target_path);
    if (!target) {
      co_return std::unexpected(LibraryErrorKind(
          error_set::traced_error_owned(fmt::format("Invalid layer target path {}", layer.target_path))));
    }
    auto source = paths::repo_path_from_relative(layer.source_path);
    if (!source) {
      co_return std::unexpected(LibraryErrorKind(
          error_set::traced_error_owned(fmt::format("Invalid layer source path {}", layer.source_path))));
    }
    auto loaded = co_await records.load_layer_states(layer);
    if (!loaded) {
      co_return context_of<base::Hash>(std::unexpected(std::move(loaded.error())), "Failed to deserialize layer state");
    }
    const base::Hash layer_base_address = loaded->base->state_address();
    // `layer_targets` is not set for a layer: its requests carry full paths below the target, and
    // the check against layer targets would skip every one of them.
    auto dirty = std::make_shared<DirtyContext>();
    dirty->context = loaded->context;
    dirty->base = loaded->base;
    dirty->staged = loaded->staged;
    if (calls) dirty->calls = calls;
    // A layer shows its `source_path` folder at `target_path`. With source `src` and target
    // `libs/x`, the path `libs/x/a` is read from disk there but looked up as `src/a` in the
    // layer's state.
    auto [bs, ss] = co_await resolve_dirty_path_nodes(*dirty, *source, 0, 0);
    const stdfs::path layer_folder = paths::absolute_os_path(*tree, *target);
    for (const std::string& relative : groups[i]) {
      paths::RepoPath p = paths::path_from_str(relative);
      paths::RepoPath full = paths::path_from_buffers(paths::join_path_texts(target->text(), relative));
      if (!force && loaded->context->match_path_rules({}, full, true, 3).excluded()) continue;
      auto [b, s] = co_await resolve_dirty_path_nodes(*dirty, p, bs, ss);
      MarkDirtyRequest request;
      request.dirty = dirty;
      request.path = full;
      request.os_path = paths::absolute_os_path(layer_folder, p);
      request.base_node = b;
      request.staged_node = s;
      if (auto parent = paths::parent_text(relative)) request.parent_path = std::string(*parent);
      // Parents of new nodes are sought from the source folder's node, because `parent_path` is
      // relative to it and not to the root of the layer's state.
      request.root_node = ss;
      auto mark_dirty_path_awaitable = mark_dirty_path(std::move(request));
      auto marked = co_await std::move(mark_dirty_path_awaitable);
      if (!marked) co_return std::unexpected(std::move(marked.error()));
    }
    // Checked before the parents are set, so a layer whose paths were all excluded or needed no
    // mark is neither serialized nor stored.
    if (!loaded->staged->is_modified()) {
      base::kestrine_log(LogLevel::Debug, DIRTY_LOG_TARGET, "No dirty markers for layer at {}", layer.target_path);
      continue;
    }
    const bool same = loaded->staged->state_address() == layer_base_address;
    loaded->staged->set_parent(layer_base_address, 0);
    if (same) {
      loaded->staged->set_other_parent(base::Hash{});
      loaded->staged->set_metadata_address(base::Hash{});
    }
    auto serialize_state_awaitable = state::serialize_state(loaded->staged);
    auto layer_new = co_await std::move(serialize_state_awaitable);
    if (!layer_new) {
      co_return context_of<base::Hash>(std::unexpected(std::move(layer_new.error())),
                                       "Failed to serialize layer staged revision state");
    }
    // The layer's record is written only when the address has changed, and not in a dry run; the
    // layer's state has been serialized by then either way.
    if (!(*layer_new == layer.current) && !dry_run_setting()) {
      auto stored = co_await records.store_layer_staged_state(layer, *layer_new);
      if (!stored) {
        co_return context_of<base::Hash>(std::unexpected(std::move(stored.error())), "Failed to store layer staged state");
      }
    }
    const std::uint64_t total = dirty->counts->modified + dirty->counts->added + dirty->counts->deleted;
    base::kestrine_log(LogLevel::Debug, DIRTY_LOG_TARGET, "Dirtied {} paths in layer at {}, staged {}", total,
                       layer.target_path, base::fmt_hash(*layer_new));
  }
  // Stored last, so an error in a layer returns before the repository's staged anchor moves, while
  // layers handled earlier keep what they stored. No write is needed when the address equals the
  // base or the previous staged state, as it does when nothing was marked.
  if (!(*new_address == current_address) && !(*new_address == staged_address)) {
    auto stored = co_await records.store_staged_anchor(*new_address);
    if (!stored) {
      co_return context_of<base::Hash>(std::unexpected(std::move(stored.error())), "Failed to serialize staged anchor");
    }
  }
  co_return *new_address;
}

}  // namespace kestrine::revision::dirty
