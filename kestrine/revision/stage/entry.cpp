/*
 * Stages one named entry of a folder into a revision state and hands back a reference to its node.
 * The entry passes the name and path rules, is looked up among the parent's children by name hash,
 * and is then added as a new node or compared with the one found. An existing node is read into a
 * local copy, examined there, and written back field by field. Block changes are made under a
 * write guard that ends before the state's dirty list or the node's flags are touched. Counters,
 * the optional change set and file events are updated once the node's flags are set.
 */
#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/stage/stage_errors.h"

namespace kestrine::revision::stage {

using base::LogLevel;
using node::Node;

namespace {

using detail::context_of;
using detail::internal;

// The size test has to come first: size() is unsigned, so subtracting a longer suffix would wrap.
// For "ab" and "~base", 2 >= 5 fails and the result is false before any substr.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Marks the block modified after its write lock was released (the state's
// lock is never taken under a block's).
void note_block_modified(state::RevisionState& state, const std::shared_ptr<node::CachedBlockItem>& item,
                         std::uint32_t index, bool was_modified) {
  // Only the step from unmodified to modified records the block, so one that was already modified
  // is not listed again. The state itself is marked on each call.
  if (!was_modified) state.record_dirty_node_block(item, index);
  state.mark_modified();
}

}  // namespace

// Expects a single name, not a path. The two folder names must match whole, the others by their
// ending, and letter case counts: "a.txt~base" is held back, ".kestrine2" is not.
bool never_staged(std::string_view name) {
  return name == ".quorvil" || name == ".kestrine" || ends_with(name, ".~kestrinetemp") || ends_with(name, "~base") ||
         ends_with(name, "~theirs");
}

// True means that each name was seen in the directory with exactly this spelling. Listing the
// folder matters here: on a file system that ignores letter case, probing for "Readme" would also
// succeed when only "README" is there. False also covers the cases with no answer: too many names,
// no system path for the directory, or a folder that cannot be opened.
boost::asio::awaitable<bool> filesystem_names_all_exist(const fs::FilesystemProvider& provider,
                                                        const paths::RepoPath& directory,
                                                        const std::vector<std::string>& names) {
  if (names.empty()) co_return true;
  // Each name owns one bit of a 64-bit mask, which sets the limit.
  if (names.size() > 64) {
    base::kestrine_log(LogLevel::Error, STAGE_LOG_TARGET, "filesystem_names_all_exist takes at most {} names", 64);
    co_return false;
  }
  auto folder = provider.os_path(directory);
  if (!folder) co_return false;
  auto read_dir_awaitable = provider.calls().read_dir(*folder);
  auto reader = co_await std::move(read_dir_awaitable);
  if (!reader) co_return false;
  // Shifting a 64-bit value by 64 is undefined, so the full mask is written out for 64 names. For
  // two names it is (1 << 2) - 1 = 3, one bit for each.
  const std::uint64_t all = names.size() == 64 ? ~0ULL : (1ULL << names.size()) - 1;
  std::uint64_t seen = 0;
  // Reading ends as soon as all bits are set, so a large folder is not always listed to its end.
  while (seen != all) {
    auto item = co_await reader->next_entry();
    if (!item) break;
    if (!*item) continue;
    // The scan goes on after a match, so a name given twice gets both its bits from one entry and
    // the mask can still fill up.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if ((*item)->name == names[i]) seen |= 1ULL << i;
    }
  }
  co_return seen == all;
}

// Ends in one of three ways: an error, an empty StagedEntry for an entry that is left out, or a
// node reference with the filter verdict for it. The request is taken by value so that it lives in
// the coroutine's frame across each suspension. `changed` may be null; state, context and counters
// are used without a check and must be set.
boost::asio::awaitable<StageResult<StagedEntry>> stage_entry(StageEntryRequest r) {
  state::RevisionState& st = *r.state;
  const base::AddressContext repository = r.context->id();
  // 1. The root itself.
  if (r.parent_path.empty() && (r.name.empty() || r.name == ".")) {
    // The root has no entry of its own to look up, so the parent node and its verdict are returned
    // as they came, with nothing staged or counted.
    co_return StagedEntry{NodeRef{r.parent_node, repository, st.state_address()}, r.parent_verdict};
  }
  // 2. The library's own entries and conflict side files, never in a revision. Nothing is
  //    removed by its name: a temporary a stopped write left is its operation's to take back,
  //    by the identity it noted, and anything else under such a name is the user's.
  paths::RepoPath full = paths::path_join_frozen(r.parent_path, r.name);
  // Tested before the force setting is read, so force does not bring these names in.
  if (never_staged(r.name)) co_return StagedEntry{};
  // Anything that is not a directory, FileKind::None included, is handled as a file from here on.
  const bool directory_entry = r.kind.kind == fs::FileKind::Directory;
  // 3. Path rules.
  const bool force = force_setting();
  // With force on, the rules are not asked and this default verdict is what the caller gets back.
  filter::FilterVerdict verdict;
  if (!force) {
    filter::MatchResult matched = r.context->match_path_rules(r.parent_verdict, full, directory_entry, 3);
    if (matched.excluded()) co_return StagedEntry{};
    verdict = matched.verdict;
  }
  // The hash is taken from the folded name, so "Readme" can find a node stored as "README". That
  // is why step 8.2 compares the real spellings afterwards.
  const std::uint64_t hash = fsutil::folded_name_hash(r.name);
  const std::uint16_t node_flags = r.options.node_flags;
  // Called after a node's new flags have been set, so an entry found unchanged does not mark the
  // repository as changed.
  auto note_repository = [&] {
    if (r.changed) r.changed->mark_changed(repository);
  };

  // 5. The node.
  std::optional<std::uint32_t> existing;
  // A hint other than Known or Unknown skips the search and leads straight to a new node, so the
  // caller must already know that the parent has no such child.
  if (r.hint == NodeHint::Known) {
    existing = r.known_node;
  } else if (r.hint == NodeHint::Unknown) {
    auto found = co_await state::find_child_by_hash(st, r.parent_node, hash);
    // Only NodeNotFound may pass as "no such child". If another failure did, step 7 would add a
    // second node beside one that could not be read.
    if (found) {
      existing = *found;
    } else if (!found.error().holds<error_set::NodeNotFound>()) {
      co_return context_of<StagedEntry>(std::unexpected(std::move(found.error())), "Failed to find subnode");
    }
  }
  // 6. Kind check.
  if (existing) {
    auto item = co_await st.load_node_block(node::node_block_index(*existing));
    if (!item) {
      co_return context_of<StagedEntry>(std::unexpected(std::move(item.error())), "Failed deserializing state node block");
    }
    const Node record = node::read_node(*(*item)->entry, node::node_slot_index(*existing));
    // Link is tested first, because a node with neither Link nor File counts as a directory. A
    // link or directory node clashes with a file entry, and a file node with a directory entry: a
    // node with File set whose path is now a folder gives a clash through the last term.
    const bool link = (record.flags & node::flags::Link) != 0;
    const bool directory_node = !link && (record.flags & node::flags::File) == 0;
    const bool clash = (link && !directory_entry) || (directory_node && !directory_entry) ||
                       (!link && !directory_node && directory_entry);
    if (clash) {
      base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET,
                         "Directory/file different, stage delete of node {} and recreate new node", *existing);
      auto mark_node_deleted_awaitable = mark_node_deleted(r.context, r.state, full, *existing, node_flags, r.counters,
                                                           r.changed);
      auto deleted = co_await std::move(mark_node_deleted_awaitable);
      if (!deleted) co_return std::unexpected(std::move(deleted.error()));
      // Clearing the id sends control into step 7, so the replacement is created in this same
      // call.
      existing.reset();
    } else if (link) {
      // A link's folder: the link node stays as it is; what lies below it
      // is staged in the linked repository.
      co_return StagedEntry{NodeRef{*existing, repository, st.state_address()}, verdict};
    }
  }

  // 7. A new node.
  if (!existing) {
    // A directory keeps the defaults of Node apart from its hash; the fields below are filled for
    // files only.
    Node record;
    record.name_hash = hash;
    if (!directory_entry) {
      record.flags = node::flags::File;
      // There is no earlier mode to build on, so the rule starts from 0. Step 8.4 passes the
      // node's present mode instead.
      record.mode = fs::apply_flag_rule(r.kind, 0);
      record.size = r.kind.kind == fs::FileKind::None ? 0 : r.kind.size;
      // The file keeps the id the caller supplies; without one it gets a fresh one here.
      record.address.context = r.options.file_id ? *r.options.file_id : base::new_time_ordered_id();
    }
    auto added = co_await state::add_child_node(st, r.parent_node, r.name, record);
    if (!added) {
      co_return context_of<StagedEntry>(std::unexpected(std::move(added.error())), "Failed to add a node to revision tree");
    }
    // Flags go on after the node is added, since its id is known only then. StagedAdd is joined to
    // whatever node flags the request carries.
    auto staged = co_await state::update_node_flags(st, *added, node_flags | node::flags::StagedAdd, true);
    if (!staged) co_return context_of<StagedEntry>(std::unexpected(std::move(staged.error())), "Failed to mark node as staged");
    auto mark_staged_node_dirty_awaitable = mark_staged_node_dirty(r.state, *added, node::flags::DirtyAdd, node_flags);
    auto dirty = co_await std::move(mark_staged_node_dirty_awaitable);
    if (!dirty) co_return std::unexpected(std::move(dirty.error()));
    note_repository();
    if (directory_entry) {
      // Relaxed order is enough for these totals, as no other data is published through them.
      r.counters->directories_visited.fetch_add(1, std::memory_order_relaxed);
      record_stage_count(*r.counters, FileAction::Add, true);
    } else {
      r.counters->files_visited.fetch_add(1, std::memory_order_relaxed);
      record_stage_count(*r.counters, FileAction::Add, false);
      // Only files raise an event; a directory shows up in the counters alone.
      emit_file_stage_event(std::nullopt, full.text(), FileAction::Add);
    }
    co_return StagedEntry{NodeRef{*added, repository, st.state_address()}, verdict};
  }

  // 8. An existing node.
  const std::uint32_t id = *existing;
  const NodeRef reference{id, repository, st.state_address()};
  const std::uint32_t block_index = node::node_block_index(id);
  const std::uint32_t slot = node::node_slot_index(id);
  auto item = co_await st.load_node_block(block_index);
  if (!item) {
    co_return context_of<StagedEntry>(std::unexpected(std::move(item.error())), "Failed deserializing state node block");
  }
  // A copy, not a view: changes to `working` reach the state only where they are written to the
  // live node under a guard. `item` is kept because step 9 writes to the same block.
  Node working = node::read_node(*(*item)->entry, slot);
  std::optional<FileAction> action;
  std::optional<std::string> from_path;
  // The name the file bears on disk. CaseChange::Keep alters it, and both the comparison and the
  // reported path use it.
  std::string current_name = r.name;

  // 8.1 Revival of a staged deletion.
  if (node::has_all(working.flags, node::flags::StagedDelete)) {
    bool was;
    {
      // The inner braces end the guard before note_block_modified runs and before the next
      // co_await, so the block is not held locked across a suspension.
      node::NodeBlockWriteGuard guard(*(*item)->entry);
      Node& live = node::node_slot_mut(guard, slot);
      // Both masks clear the bits 0x7C10 and keep 0x8007. A node with a Dirty bit also keeps
      // 0x03E8, which is the difference between 0x83EF and 0x8007.
      live.flags &= (live.flags & node::flags::Dirty) != 0 ? 0x83EF : 0x8007;
      was = guard.set_modified();
    }
    note_block_modified(st, *item, block_index, was);
    auto staged = co_await state::update_node_flags(st, id, node_flags | node::flags::StagedModify, true);
    if (!staged) co_return context_of<StagedEntry>(std::unexpected(std::move(staged.error())), "Failed to mark node as staged");
    auto mark_staged_node_dirty_awaitable = mark_staged_node_dirty(r.state, id, node::flags::DirtyModify, node_flags);
    auto dirty = co_await std::move(mark_staged_node_dirty_awaitable);
    if (!dirty) co_return std::unexpected(std::move(dirty.error()));
    note_repository();
    // Reported as an addition although the flag set above is StagedModify. Step 9 leaves an action
    // that is already set alone; a case rename below replaces it with Move.
    action = FileAction::Add;
  }

  // 8.2 The name.
  auto stored_name = co_await state::node_name_by_id(st, id);
  if (!stored_name) {
    co_return context_of<StagedEntry>(std::unexpected(std::move(stored_name.error())), "Failed to resolve node name");
  }
  if (*stored_name != r.name) {
    // Names on this system tell letter case apart: a node whose name differs
    // from the file's only in case stands for a file renamed that way, and
    // staging it stages the rename (what `Rename` asks for). The other modes
    // keep their meaning when asked for by name.
    const CaseChange case_change =
        r.options.case_change == CaseChange::Error ? CaseChange::Rename : r.options.case_change;
    // Logs as well as building the error, so it is called only where the entry is really refused.
    auto mismatch = [&]() {
      base::kestrine_log(LogLevel::Error, STAGE_LOG_TARGET,
                         "Node name {} does not match file system name {} in path {} - use case rename if you want "
                         "to rename the repository to match the file system, or case keep if you want to update the "
                         "file system to match the repository",
                         *stored_name, r.name, r.parent_path.text());
      return internal(std::string(CASE_MISMATCH_TEXT));
    };
    // Both spellings standing side by side: renaming one onto the other would
    // replace a file or merge two folders.
    bool both_on_disk = false;
    if (case_change != CaseChange::Error) {
      std::vector<std::string> spellings;
      spellings.push_back(*stored_name);
      spellings.push_back(r.name);
      both_on_disk = co_await filesystem_names_all_exist(*r.provider, r.parent_path, spellings);
    }
    switch (case_change) {
      case CaseChange::Error:
        co_return std::unexpected(mismatch());
      // The node wins: with "README" stored and "Readme" on disk, the file is renamed to "README"
      // and the node's name stays.
      case CaseChange::Keep: {
        if (both_on_disk) co_return std::unexpected(mismatch());
        base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET,
                           "Case mismatch handling, keep node and update file system to match {}", *stored_name);
        paths::RepoPath from = full;
        paths::RepoPath to = paths::path_join_frozen(r.parent_path, *stored_name);
        auto renamed = co_await r.provider->rename_path(from, to);
        if (!renamed) {
          co_return std::unexpected(internal(fmt::format("Unable to rename file system path {} to {}: {}", from.text(),
                                                         to.text(), renamed.error().display())));
        }
        // The old spelling may no longer exist on disk, so the comparison in step 8.4 has to open
        // the new one.
        current_name = *stored_name;
        break;
      }
      // The file system wins: with "Readme" stored and "README" on disk, the node takes the name
      // "README" and the move is reported from the old path.
      case CaseChange::Rename: {
        if (both_on_disk) co_return std::unexpected(mismatch());
        base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET, "Case mismatch handling, staging a move of node from {} to {}",
                           *stored_name, r.name);
        paths::RepoPath old_path = paths::path_join_frozen(r.parent_path, *stored_name);
        working.name_hash = hash;
        from_path = std::string(old_path.text());
        action = FileAction::Move;
        auto names = co_await st.load_block_names(block_index);
        if (!names) {
          co_return context_of<StagedEntry>(std::unexpected(std::move(names.error())), "storing node name on stage move");
        }
        bool was;
        {
          node::NodeBlockWriteGuard guard(*(*names)->entry);
          Node& live = node::node_slot_mut(guard, slot);
          auto place = node::store_node_name(guard, r.name, live.name_offset, live.name_length);
          if (!place) {
            co_return context_of<StagedEntry>(std::unexpected(std::move(place.error())), "storing node name on stage move");
          }
          // The name may be stored at another place than before, so offset and length are taken
          // from the result, for the live node and the copy alike.
          live.name_offset = working.name_offset = place->offset;
          live.name_length = working.name_length = place->length;
          live.name_hash = hash;
          was = guard.set_modified();
        }
        note_block_modified(st, *names, block_index, was);
        // `working.flags` is not updated with StagedMove, so a node that was unstaged before the
        // rename still goes through the examination, and an edit made along with the rename is
        // found.
        auto staged = co_await state::update_node_flags(st, id, node_flags | node::flags::StagedMove, true);
        if (!staged) {
          co_return context_of<StagedEntry>(std::unexpected(std::move(staged.error())), "Failed to mark node as staged");
        }
        note_repository();
        break;
      }
    }
  }

  // 8.3 Already staged.
  const bool merged_resolved = node::has_all(working.flags, 0x0C00) && (working.flags & 0x1000) == 0;
  // A merge request has the node examined and written back even if it is already staged or turns
  // out unchanged.
  const bool merge_request = node::has_all(node_flags, node::flags::StagedMerge);
  bool write_back = false;
  bool added = false;
  // This and cleared_file_bit remember which change was made to the copy, so that step 9 can
  // repeat just that change on the live node.
  bool refreshed = false;
  bool cleared_file_bit = false;
  // A node already staged is left as it is unless force, a merge request or merged_resolved asks
  // for more. The last needs both bits of 0x0C00 and not 0x1000: flags 0x0C00 qualify, 0x1C00 do
  // not.
  const bool skip_examination =
      (working.flags & node::flags::Staged) != 0 && !force && !merge_request && !merged_resolved;
  if (!skip_examination) {
    // 8.4 Examination.
    added = node::has_all(working.flags, node::flags::DirtyAdd);
    const bool file_node = (working.flags & node::flags::File) != 0;
    auto refresh = [&] {
      working.flags |= node::flags::File;
      // A file holds no children, so the link to a first child must go with the change of content.
      working.child = 0;
      working.mode = fs::apply_flag_rule(r.kind, working.mode);
      working.size = r.kind.kind == fs::FileKind::None ? 0 : r.kind.size;
      refreshed = true;
    };
    if (directory_entry) {
      if ((working.flags & node::flags::File) != 0 || working.mode != 0) {
        working.flags &= static_cast<std::uint16_t>(~node::flags::File);
        // A directory node's mode is held at 0; a nonzero one counts as a change.
        working.mode = 0;
        cleared_file_bit = true;
        write_back = true;
      } else if (added) {
        write_back = true;
      }
    } else if (file_node) {
      fs::ProviderComparer comparer(r.provider, r.context->revision_store());
      file_times::FileCompareRequest request;
      request.observed_mtime = r.kind.kind == fs::FileKind::None ? 0 : r.kind.modified;
      request.observed_size = r.kind.kind == fs::FileKind::None ? 0 : r.kind.size;
      request.context = r.context;
      // The request points at the local copy and the local comparer. Both stay in the coroutine's
      // frame, so they outlive the awaited comparison.
      request.node = &working;
      request.path = paths::path_join_frozen(r.parent_path, current_name);
      request.file_system = &comparer;
      // Recorded times are consulted only for a node that is not staged yet.
      request.use_recorded_time = (working.flags & node::flags::Staged) == 0;
      // The table of recorded times is read beside the first folders; a file
      // it could settle waits for it rather than asking the store.
      if (r.options.recorded_times && request.use_recorded_time && request.observed_size == working.size &&
          r.options.recorded_times->reading_for(repository)) {
        co_await r.options.recorded_times->wait_for_read();
      }
      // Fetched after the wait above, since the table may still have been filling before it.
      if (r.options.recorded_times) request.recorded_times = r.options.recorded_times->for_repository(repository);
      // Most files are settled by their size or recorded time alone, with no
      // suspension and no record of hashes; the others are compared.
      file_times::FileTimeResult<file_times::FileCompareVerdict> status;
      // Declared outside the branch because the request holds only a raw pointer to it; this
      // shared pointer keeps the hashes alive while the comparison is suspended.
      std::shared_ptr<fs::FileHashCache> hashes;
      if (auto settled = file_times::settle_without_waiting(request)) {
        status = *settled;
      } else {
        // Shared with the operation's other comparisons of the file.
        hashes = r.provider->file_hashes(request.path, request.observed_size, request.observed_mtime);
        request.hashes = hashes.get();
        auto comparing = file_times::compare_file_to_node(request);
        status = co_await std::move(comparing);
      }
      if (!status) {
        co_return context_of<StagedEntry>(std::unexpected(std::move(status.error())),
                                          "Failed to determine if file is modified");
      }
      // A file that could not be read is not known to be unchanged: staging
      // it as unchanged would lose the edit.
      if (*status == file_times::FileCompareVerdict::Inconclusive) {
        co_return context_of<StagedEntry>(
            std::unexpected(internal(fmt::format("Failed to read {} to compare it with its node", request.path.text()))),
            "Failed to determine if file is modified");
      }
      // Inconclusive has been returned by now, so it cannot be taken for a change here, whatever
      // its number.
      if (static_cast<std::uint8_t>(*status) >= 3) {
        refresh();
        write_back = true;
      } else if (const std::uint16_t mode = fs::apply_flag_rule(r.kind, working.mode); mode != working.mode) {
        // Only the execute bit changed.
        working.mode = mode;
        write_back = true;
      } else if (added) {
        write_back = true;
      }
    } else {
      base::kestrine_log(LogLevel::Debug, STAGE_LOG_TARGET, "Stage node type change to file for node {}", id);
      refresh();
      write_back = true;
    }
    // 8.5 Unchanged.
    if (!write_back && (force || merge_request || merged_resolved)) write_back = true;
  }

  // 9. Write-back: only the fields examined here change, so that children
  // linked meanwhile by concurrent stagers stay linked.
  if (write_back) {
    bool was;
    {
      node::NodeBlockWriteGuard guard(*(*item)->entry);
      Node& live = node::node_slot_mut(guard, slot);
      live.mode = working.mode;
      live.size = working.size;
      // The child link is cleared only after a refresh. Copying it from `working` would bring back
      // the value read before the awaits.
      if (refreshed) {
        live.flags |= node::flags::File;
        live.child = 0;
      }
      if (cleared_file_bit) live.flags &= static_cast<std::uint16_t>(~node::flags::File);
      was = guard.set_modified();
    }
    note_block_modified(st, *item, block_index, was);
    auto staged = co_await state::update_node_flags(
        st, id, node_flags | (added ? node::flags::StagedAdd : node::flags::StagedModify), true);
    if (!staged) co_return context_of<StagedEntry>(std::unexpected(std::move(staged.error())), "Failed to mark node as staged");
    // The dirty mark follows the same choice as the staged one: add with add, modify with modify.
    auto mark_staged_node_dirty_awaitable = mark_staged_node_dirty(r.state, id,
                                                                   added ? node::flags::DirtyAdd : node::flags::DirtyModify,
                                                                   node_flags);
    auto dirty = co_await std::move(mark_staged_node_dirty_awaitable);
    if (!dirty) co_return std::unexpected(std::move(dirty.error()));
    note_repository();
    // An action set earlier stands, so a file both renamed and edited is reported once, as a Move.
    if (!action) action = added ? FileAction::Add : FileAction::Keep;
  }

  // 10. Report.
  const bool directory_node = (working.flags & 0x3) == 0;
  (directory_node ? r.counters->directories_visited : r.counters->files_visited).fetch_add(1, std::memory_order_relaxed);
  // Without an action, as for an unchanged node or one already staged, only the visited counter
  // above goes up.
  if (action) {
    record_stage_count(*r.counters, *action, directory_node);
    if (!directory_node) {
      // Built from current_name, so after CaseChange::Keep the event shows the name the file was
      // given on disk.
      paths::RepoPath shown = paths::path_join_frozen(r.parent_path, current_name);
      emit_file_stage_event(from_path ? std::optional<std::string_view>(*from_path) : std::nullopt, shown.text(),
                            *action);
    }
  }
  co_return StagedEntry{reference, verdict};
}

}  // namespace kestrine::revision::stage
