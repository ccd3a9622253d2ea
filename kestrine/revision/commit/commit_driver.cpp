// The commit operation around the staged commit: the checks, the metadata,
// heads and anchors following the new revision, the recorded file times,
// the metadata events, the dirty marks set again, the merge carry and the layer pass after it; and
// the history weaving of a new revision.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/commit/commit_errors.h"
#include "kestrine/revision/commit/conflict_markers.h"
#include "kestrine/revision/commit/link_commit.h"
#include "kestrine/revision/commit/merge_finish.h"
#include "kestrine/revision/dirty/dirty.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/side_files.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/revision/immutable/immutable.h"

namespace kestrine::revision::commit {
namespace {

using base::LogLevel;
using state::RevisionState;
using state::RevisionStateHandle;

constexpr std::string_view WEAVE_DELTA_CONTEXT = "Failed deserializing parent state delta block when weaving history";
constexpr std::string_view WEAVE_BLOCK_CONTEXT = "Failed deserializing file metadata block";

using detail::failed;

// One 12-byte change record of a delta block.
struct DeltaEntry {
  std::uint32_t node = 0;
  std::uint16_t action = 0;
  std::uint16_t bits = 0;
};

std::vector<DeltaEntry> delta_entries(std::span<const std::uint8_t> block) {
  std::vector<DeltaEntry> out;
  out.reserve(block.size() / DELTA_RECORD_SIZE);
  for (std::size_t at = 0; at + DELTA_RECORD_SIZE <= block.size(); at += DELTA_RECORD_SIZE) {
    DeltaEntry entry;
    std::memcpy(&entry.node, block.data() + at, 4);
    std::memcpy(&entry.action, block.data() + at + 8, 2);
    std::memcpy(&entry.bits, block.data() + at + 10, 2);
    out.push_back(entry);
  }
  return out;
}

constexpr std::uint16_t ACTION_DELETE = 2;

// The history fields of a file metadata record.
void set_history_side(node::NodeFileMetadata& record, int side, const base::Hash& revision, std::uint32_t node,
                      std::uint16_t action, std::uint16_t bits) {
  std::memcpy(record.data() + 48 + 32 * side, revision.bytes.data(), 32);
  std::memcpy(record.data() + 112 + 4 * side, &node, 4);
  std::memcpy(record.data() + 120 + 2 * side, &action, 2);
  std::memcpy(record.data() + 124 + 2 * side, &bits, 2);
}

struct HistorySide {
  base::Hash revision;
  std::uint32_t node = 0;
  std::uint16_t action = 0;
  std::uint16_t bits = 0;
};

HistorySide history_side(const node::NodeFileMetadata& record, int side) {
  HistorySide out;
  std::memcpy(out.revision.bytes.data(), record.data() + 48 + 32 * side, 32);
  std::memcpy(&out.node, record.data() + 112 + 4 * side, 4);
  std::memcpy(&out.action, record.data() + 120 + 2 * side, 2);
  std::memcpy(&out.bits, record.data() + 124 + 2 * side, 2);
  return out;
}

// Changes the file metadata record of `node` in `state` under its block's write lock.
template <class Edit>
boost::asio::awaitable<CommitResult<void>> edit_file_metadata(RevisionState& state, std::uint32_t node, Edit& edit) {
  const std::uint32_t index = node::node_block_index(node);
  auto block = co_await state.load_file_metadata_block(index, true);
  if (!block) co_return failed(std::move(block), WEAVE_BLOCK_CONTEXT);
  if (!*block) co_return std::unexpected(LibraryErrorKind(error_set::traced_error(WEAVE_BLOCK_CONTEXT)));
  bool was_modified = false;
  {
    node::FileMetadataBlockEntry::WriteGuard guard(**block);
    edit(node::file_metadata_slot_mut(guard, node::node_slot_index(node)));
    was_modified = guard.set_modified();
  }
  if (!was_modified) state.record_dirty_metadata_block(*block, index);
  state.mark_modified();
  co_return CommitResult<void>{};
}

bool found(const state::StateResult<std::uint32_t>& lookup) { return lookup && node::is_real_node(*lookup); }

boost::asio::awaitable<CommitResult<RevisionStateHandle>> read_parent(RevisionState& staged, const base::Hash& parent) {
  auto read = co_await state::read_state_data(staged.storage(), parent);
  if (!read) {
    co_return failed(std::move(read),
                     fmt::format("Failed deserializing parent state {} when weaving history", base::fmt_hash(parent)));
  }
  co_return std::move(*read);
}

}  // namespace

boost::asio::awaitable<CommitResult<void>> weave_history(RevisionStateHandle staged, bool dry_run) {
  const state::StateHeader header = staged->header();
  std::int32_t stored = 0;
  std::uint64_t largest = 0;
  if (header.parent != base::Hash{}) {
    base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Weave branch history");
    auto parent = co_await read_parent(*staged, header.parent);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    largest = std::max(largest, (*parent)->header().revision);
    // A parent that stands in for a revision whose state is lost holds no tree: nothing to weave.
    // One whose delta block is lost (the rest of its state damaged with it) leaves the history
    // fields as they are: the content committed is the staged state's all the same.
    std::vector<std::uint8_t> block;
    if ((*parent)->header().tree != base::Hash{}) {
      auto read = co_await state::read_delta_block(**parent);
      if (read) {
        block = std::move(*read);
      } else {
        base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET, "{} {}: {}; the history fields stay as they are",
                           WEAVE_DELTA_CONTEXT, base::fmt_hash(header.parent), read.error().display());
      }
    }
    const auto entries = delta_entries(block);
    base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Weaving {} delta entries", entries.size());
    for (const DeltaEntry& entry : entries) {
      if (entry.action == ACTION_DELETE) continue;
      auto branch_side = [&](node::NodeFileMetadata& record) {
        set_history_side(record, 0, header.parent, entry.node, entry.action, entry.bits);
        set_history_side(record, 1, base::Hash{}, 0, 0, 0);
      };
      auto edited = co_await edit_file_metadata(*staged, entry.node, branch_side);
      if (!edited) co_return std::unexpected(std::move(edited.error()));
      ++stored;
    }
  }
  if (header.other_parent != base::Hash{}) {
    base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Weave merge history");
    auto other = co_await read_parent(*staged, header.other_parent);
    if (!other) co_return std::unexpected(std::move(other.error()));
    largest = std::max(largest, (*other)->header().revision);
    // The changes this commit merged: their history on the merged-in side.
    auto own = co_await state::read_delta_block(*staged);
    if (!own) co_return failed(std::move(own), WEAVE_DELTA_CONTEXT);
    for (const DeltaEntry& entry : delta_entries(*own)) {
      if ((entry.bits & 2) == 0 || entry.action == ACTION_DELETE) continue;
      auto path = co_await state::build_node_path(*staged, entry.node, 0);
      if (!path) co_return failed(std::move(path), "Failed constructing node path when weaving history");
      if (!*path) continue;
      auto there = co_await state::lookup_node(**other, 0, **path);
      if (!found(there)) continue;
      auto theirs = co_await state::file_metadata(**other, *there);
      if (!theirs) co_return failed(std::move(theirs), WEAVE_BLOCK_CONTEXT);
      const HistorySide side = history_side(*theirs, 0);
      const std::uint32_t other_node = *there;
      auto merged_side = [&](node::NodeFileMetadata& record) {
        const auto bits = static_cast<std::uint16_t>(history_side(record, 1).bits | side.bits | 2);
        set_history_side(record, 1, side.revision, other_node, side.action, bits);
      };
      auto edited = co_await edit_file_metadata(*staged, entry.node, merged_side);
      if (!edited) co_return std::unexpected(std::move(edited.error()));
    }
    // The other parent's own changes.
    auto block = co_await state::read_delta_block(**other);
    if (!block) co_return failed(std::move(block), WEAVE_DELTA_CONTEXT);
    const auto entries = delta_entries(*block);
    base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Weaving {} delta entries", entries.size());
    for (const DeltaEntry& entry : entries) {
      if (entry.action == ACTION_DELETE) continue;
      auto path = co_await state::build_node_path(**other, entry.node, 0);
      if (!path || !*path) continue;
      auto here = co_await state::lookup_node(*staged, 0, **path);
      if (!found(here)) {
        base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET,
                           "Ignore weaving history for path that does not exist in current state: {}", (*path)->text());
        continue;
      }
      auto other_side = [&](node::NodeFileMetadata& record) {
        set_history_side(record, 1, header.other_parent, entry.node, entry.action,
                         static_cast<std::uint16_t>(entry.bits | 2));
      };
      auto edited = co_await edit_file_metadata(*staged, *here, other_side);
      if (!edited) continue;
      ++stored;
    }
  }
  if (stored > 0 && !dry_run) {
    base::kestrine_log(LogLevel::Info, COMMIT_LOG_TARGET, "Stored history for {} nodes", stored);
  }
  staged->set_revision_number(largest + 1);
  co_return CommitResult<void>{};
}

boost::asio::awaitable<CommitResult<MergeCarryRead>> read_merge_carry(const repository::RepositoryContext& context,
                                                                       const base::Hash& parent,
                                                                       const base::Hash& other) {
  MergeCarryRead none;
  auto store = context.mutable_store();
  if (!store) co_return none;
  const keys::StoreKey key = merge_carry_key();
  auto loaded = co_await store->load(context.id(), key.hash, key.kind);
  if (!loaded || !*loaded) co_return none;
  base::Hash address;
  std::copy((*loaded)->begin(), (*loaded)->end(), address.bytes.begin());
  if (address == base::Hash{}) co_return none;
  const base::Address blob_address{address, {}};
  // The read runs when awaited: what it is handed by reference must outlive it.
  const immutable::StoreHandle handle = context.revision_store();
  const immutable::ReadOptions options = context.make_read_options();
  auto read = immutable::read_immutable_defragmented(handle, blob_address, options, std::nullopt);
  auto blob = co_await std::move(read);
  if (!blob) {
    base::kestrine_log(LogLevel::Debug, MERGE_CARRY_LOG_TARGET, "Merge dirty-tracking blob {} not readable, ignoring",
                       base::fmt_hash(address));
    co_return none;
  }
  auto carry = parse_merge_carry(*blob);
  if (!carry) co_return none;
  if (!context.has_write_access()) {
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error("Write token required to delete merge carry")));
  }
  MergeCarryRead taken;
  taken.consumed = true;
  if (!carry_matches(*carry, parent, other)) {
    base::kestrine_log(LogLevel::Debug, MERGE_CARRY_LOG_TARGET,
                       "Merge dirty-tracking carry parents {} / {} do not match commit parents {} / {} — discarding",
                       base::fmt_hash(carry->first_parent), base::fmt_hash(carry->second_parent),
                       base::fmt_hash(parent), base::fmt_hash(other));
    co_return taken;
  }
  taken.paths = std::move(carry->paths);
  co_return taken;
}

boost::asio::awaitable<CommitResult<std::vector<paths::RepoPath>>> take_merge_carry(
    const repository::RepositoryContext& context, const base::Hash& parent, const base::Hash& other) {
  auto read = co_await read_merge_carry(context, parent, other);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (read->consumed) {
    const keys::StoreKey key = merge_carry_key();
    const storage::MutableValue zero{};
    auto clear = context.mutable_store()->store(context.id(), key.hash, zero, key.kind);
    auto cleared = co_await std::move(clear);
    if (!cleared) co_return failed(std::move(cleared), "Failed to clear merge dirty-tracking key");
  }
  co_return std::move(read->paths);
}

namespace {

// ---------------------------------------------------------------------------
// The commit that finishes a merge a crash stopped.
//
// A merge records itself before it writes the first working file: the
// current revision with its parents and a dirty mark on every path it is
// about to write. A stage and a commit then finish it with both parents. The
// marks the commit does not take, on paths that hold what the new revision
// holds, have nothing left to say; set again they would leave a staged state
// with nothing staged in it. And a file whose text merge had ended cleanly
// when the crash came still has the side files the merge writes beside it
// until it is done.

// Whether the working tree at `path` holds what `state` has there: the same
// file content, a folder for a folder, nothing for nothing. A look-up that
// fails answers no.
boost::asio::awaitable<bool> holds_state_entry(const fs::FilesystemProvider& provider, const std::filesystem::path& root,
                                               const immutable::StoreHandle& store, RevisionState& state,
                                               const paths::RepoPath& path) {
  auto info = co_await provider.node_file_info(path);
  if (!info) co_return false;
  auto found = co_await state::lookup_node(state, 0, path);
  if (!found || !node::is_real_node(*found)) {
    co_return (found || found.error().holds<error_set::NodeNotFound>()) && info->kind == fs::FileKind::None;
  }
  auto node = co_await state::get_node(state, *found);
  if (!node) co_return false;
  if ((node->flags & node::flags::Link) != 0) co_return false;
  if ((node->flags & node::flags::File) == 0) co_return info->kind == fs::FileKind::Directory;
  if (info->kind != fs::FileKind::File || info->size != node->size) co_return false;
  storage::FileHashes hashes;
  auto comparing = file_times::compare_with_stored_content(root, store, path, hashes, node->address, node->size);
  auto compared = co_await std::move(comparing);
  co_return compared && *compared == file_times::ContentComparison::Same;
}

// Of the marks a finished merge leaves, those the committed revision still
// needs: a mark on a path that holds what the revision holds is dropped.
boost::asio::awaitable<std::vector<paths::RepoPath>> marks_still_needed(
    const std::shared_ptr<repository::RepositoryContext>& context, const std::vector<paths::RepoPath>& marks,
    const base::Hash& revision) {
  if (marks.empty()) co_return marks;
  auto root = context->working_tree_path();
  if (!root) co_return marks;
  auto state = co_await state::read_state_data(*context, revision);
  if (!state) co_return marks;
  const fs::ProviderHandle provider = fs::FilesystemProvider::make_os(*root);
  const immutable::StoreHandle store = context->revision_store();
  std::vector<paths::RepoPath> kept;
  for (const paths::RepoPath& path : marks) {
    const bool settled = co_await holds_state_entry(*provider, *root, store, **state, path);
    if (!settled) kept.push_back(path);
  }
  if (kept.size() != marks.size()) {
    base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "The merge this commit finished leaves {} of its {} marks",
                       kept.size(), marks.size());
  }
  co_return kept;
}

// Removes the side files of every path the merge marked whose text merge had
// ended cleanly: side files the merge's record of writes notes stand beside
// it (side_files.h: never what the user has at such a name), it holds no conflict
// markers, and it no longer holds the content it had before the merge (the
// first parent's), so that the merged text is what it holds. A file the
// crash came to before its merge keeps them, as does one with markers.
// Best effort: a failure is logged and the commit stands.
boost::asio::awaitable<void> remove_merged_side_files(const std::shared_ptr<repository::RepositoryContext>& context,
                                                      const std::vector<paths::RepoPath>& merged,
                                                      const base::Hash& first_parent, const base::Hash& other_parent) {
  if (merged.empty()) co_return;
  auto root = context->working_tree_path();
  if (!root) co_return;
  auto mine = co_await state::read_state_data(*context, first_parent);
  if (!mine) co_return;
  const fs::ProviderHandle provider = fs::FilesystemProvider::make_os(*root);
  const immutable::StoreHandle store = context->revision_store();
  auto loading = fs::WrittenSideFiles::load(*context, fs::SideFileMerge{first_parent, other_parent});
  const std::shared_ptr<const fs::WrittenSideFiles> written = co_await std::move(loading);
  std::uint64_t removed = 0;
  for (const paths::RepoPath& path : merged) {
    auto finding = written->of(*provider, path);
    const std::vector<paths::RepoPath> sides = co_await std::move(finding);
    if (sides.empty()) continue;
    auto info = co_await provider->node_file_info(path);
    if (!info || info->kind != fs::FileKind::File) continue;
    auto os = provider->os_path(path);
    if (!os) continue;
    auto scanning = file_has_conflict_markers(*os);
    auto markers = co_await std::move(scanning);
    if (!markers || *markers) continue;
    const bool unmerged = co_await holds_state_entry(*provider, *root, store, **mine, path);
    if (unmerged) continue;
    for (const paths::RepoPath& side : sides) {
      // Matched and removed in one step: a file the user saved at the name since the look stays.
      auto removing = written->remove_noted(*provider, side);
      auto gone = co_await std::move(removing);
      if (!gone) {
        base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET, "Failed to remove the side file {} of a merged file: {}",
                           side.text(), gone.error().debug());
      }
    }
    ++removed;
  }
  if (removed != 0) {
    base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Removed the side files of {} cleanly merged files", removed);
  }
}

// The dirty marks the commit did not take and the merge carry's, set on the
// committed revision: what the staged anchor becomes, and whether the carry
// was taken. The marks left by a merge this commit finishes are set again
// only where the working tree differs from the revision.
boost::asio::awaitable<CommitResult<CommitFollowUp>> follow_up_marks(
    const std::shared_ptr<repository::RepositoryContext>& context, const std::vector<paths::RepoPath>& unstaged_paths,
    const state::StateHeader& before, base::Hash staged_before, base::Hash revision) {
  CommitFollowUp follow_up;
  follow_up.staged_before = staged_before;
  dirty::RememberedStagedRecords records(context, revision);
  std::vector<paths::RepoPath> dirty_paths = unstaged_paths;
  if (before.other_parent != base::Hash{}) {
    auto needed = marks_still_needed(context, unstaged_paths, revision);
    dirty_paths = co_await std::move(needed);
  }
  if (!dirty_paths.empty()) {
    auto mark = dirty::apply_dirty_paths(dirty_paths, context, records);
    auto marked = co_await std::move(mark);
    if (!marked) co_return failed(std::move(marked), "Failed to re-apply dirty paths after commit");
  }
  auto carry = co_await read_merge_carry(*context, before.parent, before.other_parent);
  if (!carry) co_return failed(std::move(carry), "Failed reading merge dirty-tracking carry");
  follow_up.clear_merge_carry = carry->consumed;
  if (!carry->paths.empty()) {
    auto mark = dirty::apply_dirty_paths(carry->paths, context, records);
    auto marked = co_await std::move(mark);
    if (!marked) co_return failed(std::move(marked), "Failed to apply merge dirty-tracking carry");
  }
  follow_up.staged_after = records.staged();
  co_return follow_up;
}

// The records of a committed merge (`merge`): removed once the stores that
// make its revision current are synced. `file`, the record of its writes,
// where it was found to be that merge's; the record of its side files where
// it names the merge: once the merge is over, nothing at a side file's name
// is the library's any more.
boost::asio::awaitable<void> clear_merge_record_found(const repository::RepositoryContext& context,
                                                      std::optional<std::filesystem::path> file,
                                                      fs::SideFileMerge merge) {
  auto flushed = co_await repository::flush_stores(context);
  if (!flushed) {
    base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET, "The records of the merge's writes are kept: {}",
                       flushed.error().debug());
    co_return;
  }
  if (file) {
    auto clearing_writes = fs::clear_write_record(*file);
    auto cleared = co_await std::move(clearing_writes);
    if (!cleared) {
      base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET,
                         "Failed to remove the record of the committed merge's writes: {}", cleared.error().to_string());
    }
  }
  auto clearing = fs::clear_side_file_record(context, merge);
  auto cleared_sides = co_await std::move(clearing);
  if (!cleared_sides) {
    base::kestrine_log(LogLevel::Warn, COMMIT_LOG_TARGET,
                       "Failed to remove the record of the committed merge's side files: {}",
                       cleared_sides.error().to_string());
  }
}

// The record of a merge's writes (write_record.h) has nothing left to take
// back once the merge's revision is current: removed then, after the stores
// that make the revision current are synced (a record gone while the merge
// could still be in progress would leave its writes to look like the
// user's). Only the record of the merge (or cherry-pick, or revert) whose
// revision has `parent` and `other_parent` for parents; any other stays: a
// merge in progress records the current revision as its first parent.
boost::asio::awaitable<void> clear_committed_merge_record(const repository::RepositoryContext& context,
                                                          const base::Hash& parent, const base::Hash& other_parent) {
  if (parent == base::Hash{} && other_parent == base::Hash{}) co_return;
  auto dot = context.dot_kestrine_path();
  if (!dot) co_return;
  const std::filesystem::path file = *dot / std::string(fs::MERGE_WRITE_RECORD_NAME);
  auto loading = fs::load_write_record(file);
  auto loaded = co_await std::move(loading);
  const fs::WriteRecordHeader merged{fs::MERGE_WRITES, parent, other_parent};
  std::optional<std::filesystem::path> found;
  if (loaded && *loaded && (*loaded)->header == merged) found = file;
  const fs::SideFileMerge merge{parent, other_parent};
  auto naming = fs::side_file_record_names(context, merge);
  const bool sides = co_await std::move(naming);
  if (!found && !sides) co_return;
  auto clearing = clear_merge_record_found(context, found, merge);
  co_await std::move(clearing);
}

// A record of writes of the merge the current revision is, which a stop
// after its commit left behind: removed as that commit would have.
boost::asio::awaitable<void> clear_record_of_current_merge(const repository::RepositoryContext& context) {
  auto dot = context.dot_kestrine_path();
  if (!dot) co_return;
  // The load itself answers that there is no record (on the I/O pool, never
  // through a link): the common case costs one open.
  const std::filesystem::path file = *dot / std::string(fs::MERGE_WRITE_RECORD_NAME);
  auto loading = fs::load_write_record(file);
  auto loaded = co_await std::move(loading);
  const bool writes = loaded && *loaded;
  if (!writes) {
    // The record of side files goes after the record of writes: a stop
    // between the two leaves it alone.
    auto finding = fs::side_file_record_names(context, std::nullopt);
    const bool sides = co_await std::move(finding);
    if (!sides) co_return;
  }
  auto current = co_await anchor::load_current_anchor(context);
  if (!current) co_return;
  auto state = co_await state::read_state_data(context, current->hash);
  if (!state) co_return;
  const state::StateHeader header = (*state)->header();
  if (header.parent == base::Hash{} && header.other_parent == base::Hash{}) co_return;
  const fs::WriteRecordHeader merged{fs::MERGE_WRITES, header.parent, header.other_parent};
  std::optional<std::filesystem::path> found;
  if (writes && (*loaded)->header == merged) found = file;
  const fs::SideFileMerge merge{header.parent, header.other_parent};
  auto naming = fs::side_file_record_names(context, merge);
  const bool sides = co_await std::move(naming);
  if (!found && !sides) co_return;
  auto clearing = clear_merge_record_found(context, found, merge);
  co_await std::move(clearing);
}

// The commit of the working copy itself, then the layer pass.
boost::asio::awaitable<CommitResult<base::Hash>> commit_working_copy(CommitDriverState& driver) {
  const std::shared_ptr<repository::RepositoryContext>& context = driver.context;
  const bool force = driver.force;
  const bool dry_run = driver.dry_run;
  if (!dry_run) {
    // A commit a crash interrupted is finished (or dropped) before this one looks at the anchors.
    auto recovered = co_await recover_interrupted_commit(*context);
    if (!recovered) co_return failed(std::move(recovered), "Failed to recover interrupted commit");
    // A merge stopped while it wrote the working files gets the files it had still to write.
    auto finishing = finish_stopped_merge(context);
    auto finished = co_await std::move(finishing);
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    auto clearing = clear_record_of_current_merge(*context);
    co_await std::move(clearing);
  }
  auto planned = co_await plan_commit(*context, force);
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  CommitPlan plan = std::move(*planned);
  driver.layers = std::move(plan.layers);
  driver.branch = plan.current.context;

  auto staged = co_await state::read_state_data(*context, plan.staged);
  if (!staged) {
    co_return failed(std::move(staged), fmt::format("Failed to deserialize revision state {}", base::fmt_hash(plan.staged)));
  }
  auto current = co_await state::read_state_data(*context, plan.current.hash);
  if (!current) {
    co_return failed(std::move(current),
                     fmt::format("Failed to deserialize revision state {}", base::fmt_hash(plan.current.hash)));
  }
  auto write_metadata = write_revision_metadata(*context, **staged, driver.request.message, plan.current.context,
                                                driver.extra);
  auto metadata = co_await std::move(write_metadata);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  driver.metadata = *metadata;

  // The marks the commit does not take with it: a staged node's goes with the commit.
  auto collect_dirty_paths_awaitable = state::collect_dirty_paths(*staged, *context, state::DirtySelection::Unstaged);
  auto dirty = co_await std::move(collect_dirty_paths_awaitable);
  if (!dirty) co_return failed(std::move(dirty), "Failed collecting dirty paths from staged state");
  base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Collected {} dirty paths", dirty->size());
  const state::StateHeader before = (*staged)->header();
  // The paths a merge this commit finishes marked, for its side files.
  std::vector<paths::RepoPath> merge_marked;
  if (before.other_parent != base::Hash{} && !dry_run) {
    auto collect_dirty_paths_awaitable = state::collect_dirty_paths(*staged, *context, state::DirtySelection::Changed);
    auto marked = co_await std::move(collect_dirty_paths_awaitable);
    if (!marked) co_return failed(std::move(marked), "Failed collecting dirty paths from staged state");
    merge_marked = std::move(*marked);
  }
  auto discarded = co_await discard_patched_dirty_nodes(**staged);
  if (!discarded) co_return std::unexpected(std::move(discarded.error()));

  base::Hash result = plan.staged;
  if (plan.staged != plan.current.hash) {
    base::kestrine_log(LogLevel::Debug, COMMIT_LOG_TARGET, "Committing revision, current revision {}, staged revision {}",
                       base::fmt_hash(plan.current.hash), base::fmt_hash(plan.staged));
    StagedCommitInputs inputs;
    inputs.context = context;
    inputs.progress = driver.progress;
    inputs.current = *current;
    inputs.staged = *staged;
    inputs.metadata = *metadata;
    inputs.branch = plan.current.context;
    inputs.writes = driver.writes;
    inputs.link_messages = std::make_shared<const std::map<std::string, std::string>>(driver.request.link_messages);
    inputs.link_heads = std::make_shared<LinkHeadMoves>();
    auto committed = co_await commit_staged(inputs);
    if (!committed) co_return std::unexpected(std::move(committed.error()));
    result = committed->address;
    // The marks set again are part of the step that makes the revision
    // current: a crash leaves the old revision with its marks or the new one with them.
    CommitFollowUp follow_up;
    follow_up.staged_before = plan.staged;
    if (!dry_run) {
      auto marks = co_await follow_up_marks(context, *dirty, before, plan.staged, result);
      if (!marks) co_return std::unexpected(std::move(marks.error()));
      follow_up = *marks;
    }
    // The linked heads the commit's links moved follow under its journal.
    follow_up.link_heads = inputs.link_heads->take();
    auto store_commit_heads_awaitable = store_commit_heads(*context, **current, **staged, plan.head, result,
                                                           plan.current.context, dry_run, follow_up);
    auto heads = co_await std::move(store_commit_heads_awaitable);
    if (!heads) co_return std::unexpected(std::move(heads.error()));
    if (!merge_marked.empty()) {
      auto removing = remove_merged_side_files(context, merge_marked, before.parent, before.other_parent);
      co_await std::move(removing);
    }
    if (!dry_run) {
      auto clearing = clear_committed_merge_record(*context, before.parent, before.other_parent);
      co_await std::move(clearing);
    }
    // The times of the files this revision holds join the ones the scans
    // recorded; a commit that failed dropped its own.
    for (repository::FileTimeRecord& record : committed->written->take_all()) {
      context->file_time_queue().push(std::move(record));
    }
    auto flushed = file_times::flush_file_times(*context, dry_run);
    (void)co_await std::move(flushed);
    metadata::emit_metadata_events(*metadata);
  }
  if (!dry_run && plan.staged == plan.current.hash) {
    if (!dirty->empty()) {
      auto records = dirty::working_copy_records(context);
      auto mark = dirty::apply_dirty_paths(*dirty, context, *records);
      auto marked = co_await std::move(mark);
      if (!marked) co_return failed(std::move(marked), "Failed to re-apply dirty paths after commit");
    }
    auto carry = co_await take_merge_carry(*context, before.parent, before.other_parent);
    if (!carry) co_return failed(std::move(carry), "Failed reading merge dirty-tracking carry");
    if (!carry->empty()) {
      auto records = dirty::working_copy_records(context);
      auto mark = dirty::apply_dirty_paths(*carry, context, *records);
      auto marked = co_await std::move(mark);
      if (!marked) co_return failed(std::move(marked), "Failed to apply merge dirty-tracking carry");
    }
  }
  auto layers = commit_staged_layers(driver);
  auto layered = co_await std::move(layers);
  if (!layered) co_return std::unexpected(std::move(layered.error()));
  co_return result;
}

}  // namespace

boost::asio::awaitable<CommitResult<base::Hash>> commit(std::shared_ptr<repository::RepositoryContext> context,
                                                        CommitRequest request) {
  auto op = commit_with_metadata(std::move(context), std::move(request), ExtraMetadata{});
  co_return co_await std::move(op);
}

boost::asio::awaitable<CommitResult<base::Hash>> commit_with_metadata(
    std::shared_ptr<repository::RepositoryContext> context, CommitRequest request, ExtraMetadata extra) {
  // The driver's working state is large; it lives on the heap for the call.
  auto driver = std::make_unique<CommitDriverState>();
  driver->progress = capture_commit_progress();
  driver->writes = std::make_shared<base::LiveFragmentWriteCounts>();
  CommitStatsGuard stats(driver->progress, driver->writes);
  driver->context = std::move(context);
  driver->request = std::move(request);
  driver->extra = std::move(extra);
  driver->force = force_setting();
  driver->dry_run = dry_run_setting();

  if (driver->request.link) {
    auto scoped = detail::commit_link_scoped(*driver);
    co_return co_await std::move(scoped);
  }
  if (driver->request.layer) {
    std::string layer_path = *driver->request.layer;
    auto single = commit_single_layer(*driver, std::move(layer_path));
    co_return co_await std::move(single);
  }
  auto main = commit_working_copy(*driver);
  co_return co_await std::move(main);
}

}  // namespace kestrine::revision::commit
