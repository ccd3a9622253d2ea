#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/stage/link_steps.h"
#include "kestrine/revision/stage/stage.h"

namespace kestrine::revision::stage {

using base::LogLevel;
using node::Node;

struct PathVerdict {
  filter::FilterVerdict verdict;
  bool excluded = false;
};
PathVerdict walk_path_rules(repository::RepositoryContext& context, const paths::RepoPath& path, std::uint8_t lists);

namespace {

template <class T>
StageResult<T> context_of(StageResult<T> result, std::string_view message,
                          std::source_location site = std::source_location::current()) {
  return error_set::with_context<LibraryErrorKind>(std::move(result), message, site);
}

void count(StageCounters& counters, std::uint16_t flags, FileAction action) {
  if ((flags & node::flags::Link) != 0) {
    (action == FileAction::Add ? counters.link_add : counters.link_keep).fetch_add(1, std::memory_order_relaxed);
  } else {
    record_stage_count(counters, action, (flags & node::flags::File) == 0);
  }
}

// Writes `from`'s mode, size and address over the node `id` where its block
// lies loaded, and marks it staged with the staged bits of `requested`.
boost::asio::awaitable<StageResult<void>> rewrite_node_in_place(state::RevisionState& state,
                                                                const std::shared_ptr<node::CachedBlockItem>& item,
                                                                std::uint32_t id, const Node& from,
                                                                std::uint16_t requested) {
  bool was;
  {
    node::NodeBlockWriteGuard guard(*item->entry);
    Node& live = node::node_slot_mut(guard, node::node_slot_index(id));
    live.mode = from.mode;
    live.size = from.size;
    live.address = from.address;
    was = guard.set_modified();
  }
  if (!was) state.record_dirty_node_block(item, node::node_block_index(id));
  state.mark_modified();
  auto staged = co_await state::update_node_flags(state, id, requested & node::flags::StagedBits, false);
  if (!staged) co_return context_of<void>(std::unexpected(std::move(staged.error())), "Failed to mark node as staged");
  co_return StageResult<void>{};
}

}  // namespace

boost::asio::awaitable<StageResult<NodeRef>> stage_path_from_node(Node template_node, paths::RepoPath path,
                                                                  ContextHandle context, StateHandle state,
                                                                  CountersHandle counters, ChangedHandle changed,
                                                                  std::uint16_t rule_selector) {
  Node working = template_node;
  working.sibling = 0;
  if ((working.flags & node::flags::Link) == 0) working.child = 0;
  base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET,
                     "Staging single path from node: {} : Node {{ flags: {}, mode: {}, size: {} }}", path.text(),
                     working.flags, working.mode, working.size);
  if (!force_setting() && walk_path_rules(*context, path, static_cast<std::uint8_t>(rule_selector)).excluded) {
    co_return empty_node_ref();
  }
  // The parent.
  paths::RepoPath parent = paths::path_parent(path);
  auto resolve_path_awaitable = state::resolve_path(state, context, 0, parent);
  auto resolved = co_await std::move(resolve_path_awaitable);
  // A parent the run has just added inside a linked repository lies only in
  // that repository's state as the run shares it, not at the link's pin.
  const bool only_in_run = !resolved && changed && resolved.error().holds<error_set::NodeNotFound>();
  // A parent the revision does not hold is the caller's wrong path; a
  // look-up that failed otherwise is told as it failed.
  const bool no_parent = (resolved && resolved->node == node::NO_NODE) ||
                         (!resolved && !only_in_run && resolved.error().holds<error_set::NodeNotFound>());
  if (no_parent) {
    co_return std::unexpected(LibraryErrorKind::make(
        error_set::InvalidPath{fmt::format("{} (its folder {} is not in the revision)", path.text(), parent.text())}));
  }
  if (!resolved && !only_in_run) {
    co_return error_set::with_context_fmt<LibraryErrorKind>(StageResult<NodeRef>(std::unexpected(std::move(resolved.error()))),
                                                            "Failed to look up the folder {}", parent.text());
  }
  std::uint32_t parent_node = resolved ? resolved->node : node::NO_NODE;
  bool across_links = only_in_run || resolved->repository != context->id();
  if (!across_links) {
    // A parent that is a link node itself: its children live in the linked repository.
    auto parent_record = co_await state::get_node(*state, parent_node);
    if (!parent_record) co_return context_of<NodeRef>(std::unexpected(std::move(parent_record.error())), "Invalid path");
    across_links = (parent_record->flags & node::flags::Link) != 0;
    // A file holds no children: a path below one names nothing the tree can hold.
    if (!across_links && (parent_record->flags & node::flags::File) != 0) {
      co_return std::unexpected(LibraryErrorKind::make(
          error_set::InvalidPath{fmt::format("{} (below {}, which is a file)", path.text(), parent.text())}));
    }
  }
  if (across_links) {
    // The parent lies inside a linked repository: the path is staged in that
    // repository's state, which the run shares through `changed`; carrying
    // it up to the root is the caller's (`links::update_staged_links`).
    if (!changed) co_return std::unexpected(LibraryErrorKind::make(error_set::NotSupported{std::string(path.text())}));
    auto crossing = detail::enter_linked_parent(changed, context, state, path);
    auto crossed = co_await std::move(crossing);
    if (!crossed) co_return std::unexpected(std::move(crossed.error()));
    context = std::move(crossed->context);
    state = std::move(crossed->state);
    parent_node = crossed->parent;
  }
  const std::string name(paths::path_file_name(path));
  working.name_hash = fsutil::folded_name_hash(name);
  const std::uint16_t requested = template_node.flags;
  auto note_repository = [&] {
    if (changed) changed->mark_changed(context->id());
  };

  auto found = co_await state::find_child_by_hash(*state, parent_node, working.name_hash);
  if (!found && !found.error().holds<error_set::NodeNotFound>()) {
    co_return context_of<NodeRef>(std::unexpected(std::move(found.error())), "Failed to find subnode");
  }
  if (found) {
    const std::uint32_t id = *found;
    auto item = co_await state->load_node_block(node::node_block_index(id));
    if (!item) {
      co_return context_of<NodeRef>(std::unexpected(std::move(item.error())), "Failed deserializing state node block");
    }
    const Node existing = node::read_node(*(*item)->entry, node::node_slot_index(id));
    base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET, "Found previous node {} flags 0x{:x}", id, existing.flags);
    if ((existing.flags & 0x3) != (requested & 0x3)) {
      base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET,
                         "Directory/file/link different, stage delete of existing node and recreate new node");
      auto mark_node_deleted_awaitable = mark_node_deleted(context, state, path, id,
                                                           requested & node::flags::StagedBits, counters, changed);
      auto deleted = co_await std::move(mark_node_deleted_awaitable);
      if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    } else {
      auto rewriting = rewrite_node_in_place(*state, *item, id, working, requested);
      auto rewritten = co_await std::move(rewriting);
      if (!rewritten) co_return std::unexpected(std::move(rewritten.error()));
      note_repository();
      count(*counters, requested, FileAction::Keep);
      co_return NodeRef{id, context->id(), state->state_address()};
    }
  }
  auto added = co_await state::add_child_node(*state, parent_node, name, working);
  if (!added) {
    co_return context_of<NodeRef>(std::unexpected(std::move(added.error())), "Failed to add a node to revision tree");
  }
  const std::uint16_t flags =
      node::has_all(requested, node::flags::StagedMove) ? requested : static_cast<std::uint16_t>(requested | node::flags::StagedAdd);
  auto staged = co_await state::update_node_flags(*state, *added, flags, true);
  if (!staged) co_return context_of<NodeRef>(std::unexpected(std::move(staged.error())), "Failed to mark node as staged");
  note_repository();
  count(*counters, requested, FileAction::Add);
  co_return NodeRef{*added, context->id(), state->state_address()};
}

// ---------------------------------------------------------------------------
// Runs of paths in one folder.

FolderStager::FolderStager(ContextHandle context, StateHandle state, CountersHandle counters, ChangedHandle changed)
    : context_(std::move(context)), state_(std::move(state)), counters_(std::move(counters)), changed_(std::move(changed)) {}

boost::asio::awaitable<StageResult<NodeRef>> FolderStager::stage(Node template_node, paths::RepoPath path) {
  const std::string parent(paths::parent_text_or_empty(path.text()));
  const std::string name(paths::path_file_name(path));
  const bool link = (template_node.flags & node::flags::Link) != 0;
  if (!link && !name.empty() && context_) {
    if (!folder_ || folder_->path != parent) {
      folder_.reset();
      auto keeping = keep_folder(parent);
      (void)co_await std::move(keeping);
    }
    if (folder_) {
      auto staging = stage_in_kept_folder(template_node, name);
      auto staged = co_await std::move(staging);
      if (staged) co_return std::move(*staged);
    }
  }
  // The call may add or remove children anywhere below the folder it stages
  // into; in the kept folder itself it leaves the node it staged first of its
  // name in the chain (updated where it was, or added at the head).
  const bool inside_kept = !link && !name.empty() && context_ && folder_ && folder_->path == parent;
  const std::uint64_t name_hash = fsutil::folded_name_hash(name);
  auto op = stage_path_from_node(template_node, std::move(path), context_, state_, counters_, changed_, 0);
  auto staged = co_await std::move(op);
  if (inside_kept && staged && staged->repository == context_->id() && node::is_real_node(staged->node)) {
    folder_->first_by_hash[name_hash] = staged->node;
  } else {
    folder_.reset();
  }
  co_return staged;
}

// Keeps the folder at `path` when stage_path_from_node would stage its
// children in this state itself: it resolves in this repository to a folder.
boost::asio::awaitable<bool> FolderStager::keep_folder(std::string_view path) {
  const paths::RepoPath folder_path = paths::path_from_str(path);
  auto resolving = state::resolve_path(state_, context_, 0, folder_path);
  auto resolved = co_await std::move(resolving);
  if (!resolved || resolved->node == node::NO_NODE || resolved->repository != context_->id()) co_return false;
  auto record = co_await state::get_node(*state_, resolved->node);
  if (!record || (record->flags & (node::flags::File | node::flags::Link)) != 0) co_return false;
  auto listing = state::list_child_name_hashes(state_, context_, resolved->node);
  auto children = co_await std::move(listing);
  if (!children) co_return false;
  KeptFolder kept;
  kept.path = std::string(path);
  kept.node = resolved->node;
  kept.first_by_hash.reserve(children->size());
  // In chain order: the first child of a name hash is the one a search finds.
  for (const state::ChildNameHash& child : *children) kept.first_by_hash.emplace(child.name_hash, child.id);
  folder_ = std::move(kept);
  co_return true;
}

// The steps of stage_path_from_node once its folder is known, for a node of
// the record's kind or none of its name.
boost::asio::awaitable<std::optional<StageResult<NodeRef>>> FolderStager::stage_in_kept_folder(
    const Node& template_node, std::string_view name) {
  const std::uint64_t name_hash = fsutil::folded_name_hash(name);
  const std::uint16_t requested = template_node.flags;
  const auto found = folder_->first_by_hash.find(name_hash);
  if (found == folder_->first_by_hash.end()) {
    Node working = template_node;
    working.sibling = 0;
    working.child = 0;
    working.name_hash = name_hash;
    auto adding = state::add_child_node(*state_, folder_->node, name, working);
    auto added = co_await std::move(adding);
    if (!added) {
      folder_.reset();
      co_return context_of<NodeRef>(std::unexpected(std::move(added.error())), "Failed to add a node to revision tree");
    }
    folder_->first_by_hash.emplace(name_hash, *added);
    const std::uint16_t flags = node::has_all(requested, node::flags::StagedMove)
                                    ? requested
                                    : static_cast<std::uint16_t>(requested | node::flags::StagedAdd);
    auto staged = co_await state::update_node_flags(*state_, *added, flags, true);
    if (!staged) co_return context_of<NodeRef>(std::unexpected(std::move(staged.error())), "Failed to mark node as staged");
    if (changed_) changed_->mark_changed(context_->id());
    count(*counters_, requested, FileAction::Add);
    co_return NodeRef{*added, context_->id(), state_->state_address()};
  }
  const std::uint32_t id = found->second;
  auto item = co_await state_->load_node_block(node::node_block_index(id));
  if (!item) {
    co_return context_of<NodeRef>(std::unexpected(std::move(item.error())), "Failed deserializing state node block");
  }
  const Node existing = node::read_node(*(*item)->entry, node::node_slot_index(id));
  // Another kind: the old node is staged as deleted beside a new one.
  if ((existing.flags & 0x3) != (requested & 0x3)) co_return std::nullopt;
  auto rewriting = rewrite_node_in_place(*state_, *item, id, template_node, requested);
  auto rewritten = co_await std::move(rewriting);
  if (!rewritten) co_return StageResult<NodeRef>(std::unexpected(std::move(rewritten.error())));
  if (changed_) changed_->mark_changed(context_->id());
  count(*counters_, requested, FileAction::Keep);
  co_return NodeRef{id, context_->id(), state_->state_address()};
}

}  // namespace kestrine::revision::stage
