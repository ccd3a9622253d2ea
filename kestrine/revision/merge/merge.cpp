#include "kestrine/revision/merge/merge.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/async/semaphore.h"
#include "common/async/task_set.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/keys/instance_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/branch/remote_service.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/diff/diff.h"
#include "kestrine/revision/dirty/dirty.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/history/history.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/fs/scratch.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/revision/merge/case_spelling.h"
#include "kestrine/revision/merge/link_merge.h"
#include "kestrine/revision/merge/text_merge.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::merge {

using base::LogLevel;
using node::Node;
using stream::NodeChange;
using stream::NodeChangeAction;
namespace stdfs = std::filesystem;

namespace {

template <class T, class E>
MergeResult<T> context_of(std::expected<T, E> result, std::string_view message,
                          std::source_location site = std::source_location::current()) {
  return error_set::with_context<LibraryErrorKind>(std::move(result), message, site);
}

// The error in the library's kind with `message` added as its context.
template <class E>
LibraryErrorKind failed(E error, std::string_view message, std::source_location site = std::source_location::current()) {
  return error_set::with_context<LibraryErrorKind>(std::expected<void, E>(std::unexpected(std::move(error))), message,
                                                   site)
      .error();
}

LibraryErrorKind internal(std::string message, std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(error_set::traced_error_owned(std::move(message), site));
}

bool has_node(std::uint32_t id) { return id != 0 && id != node::NO_NODE; }

// The part of a node's file-metadata entry that names the file's metadata.
constexpr std::size_t FILE_METADATA_REFERENCE_SIZE = 32;

std::string hash_text(const base::Hash& hash) { return base::fmt_hash(hash); }
std::string id_text(const base::AddressContext& id) { return base::fmt_context(id); }

api::ExecutionContext* running_call() {
  auto context = api::ExecutionContext::try_current();
  return context ? context.get() : nullptr;
}

template <class R>
void emit(const R& data) {
  auto context = api::ExecutionContext::try_current();
  if (context && context->relay()) context->relay()->send(api::make_event(data));
}

bool dry_run() {
  auto context = api::ExecutionContext::try_current();
  return context && context->globals().dry_run != 0;
}

bool offline() {
  auto context = api::ExecutionContext::try_current();
  return context && context->globals().offline != 0;
}

// Removes the scratch files it was given when it goes.
class ScratchFiles {
 public:
  ~ScratchFiles() {
    std::error_code ignored;
    for (const stdfs::path& path : paths_) stdfs::remove(path, ignored);
  }
  void add(stdfs::path path) { paths_.push_back(std::move(path)); }

 private:
  std::vector<stdfs::path> paths_;
};

enum class Written { Yes, NotAFile, Failed };

// One version of a pair in its scratch file (already made, empty).
boost::asio::awaitable<MergeResult<Written>> write_version(const stream::NodeChangeState& side, const stdfs::path& path) {
  if (!has_node(side.mapping.node)) co_return Written::Yes;  // an empty file stands for no node
  if (!side.mapping.state) co_return std::unexpected(internal("Failed to deserialize revisions state"));
  node::BlockCursor cursor;
  auto record = co_await node::read_node_at(cursor, *side.mapping.state, side.mapping.node);
  if (!record) co_return std::unexpected(failed(std::move(record.error()), "Failed to deserialize revisions state"));
  if ((record->flags & node::flags::File) == 0 || (record->flags & node::flags::Link) != 0) co_return Written::NotAFile;
  if (record->address.hash == base::Hash{}) co_return Written::Yes;
  if (!side.mapping.repository) co_return Written::Failed;
  const repository::RepositoryContext& context = *side.mapping.repository;
  fs::ScratchCounters counters;
  auto op = fs::write_scratch_file(context, path, *record, counters);
  auto written = co_await std::move(op);
  if (!written) {
    base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Failed to auto resolve file: {}", written.error().debug());
    co_return Written::Failed;
  }
  co_return Written::Yes;
}

}  // namespace

const paths::RepoPath& position_path(const NodeChange& change) { return realize::change_path(change); }

// ---------------------------------------------------------------------------
// The conflict-pair step.

boost::asio::awaitable<MergeResult<bool>> trial_merge_is_clean(const ConflictPair& pair) {
  const NodeChange& theirs = pair.incoming;
  const NodeChange& mine = pair.local;
  if (position_path(theirs).text() != position_path(mine).text()) co_return false;
  ScratchFiles scratch;
  std::array<stdfs::path, 3> files;  // theirs, base, mine
  const std::array<std::string_view, 3> labels = {"theirs", "base", "mine"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto made = fsutil::temporary_file_path(labels[i]);
    if (!made) {
      base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Failed to auto resolve file: {}", made.error().to_string());
      co_return false;
    }
    files[i] = std::move(*made);
    scratch.add(files[i]);
  }
  const std::array<const stream::NodeChangeState*, 3> sides = {&theirs.to, &theirs.from, &mine.to};
  for (std::size_t i = 0; i < 3; ++i) {
    auto written = co_await write_version(*sides[i], files[i]);
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (*written != Written::Yes) co_return false;
  }
  const std::string theirs_name = files[0].filename().string();
  const std::string base_name = files[1].filename().string();
  const std::string mine_name = files[2].filename().string();
  TextMergeRequest request;
  request.base = files[1].string();
  request.mine = files[2].string();
  request.theirs = files[0].string();
  // The merge refuses any version that is not text to its last byte: the conflict remains.
  auto op = merge_text_files(std::move(request));
  auto merged = co_await std::move(op);
  if (!merged) {
    base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET,
                       "Auto resolve failed for base {}, mine {}, theirs {} - conflict remains: {}", base_name,
                       mine_name, theirs_name, merged.error().debug());
    co_return false;
  }
  if (*merged) {
    base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET,
                       "Auto resolved with conflict markers for base {}, mine {}, theirs {} - conflict remains",
                       base_name, mine_name, theirs_name);
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<MergeResult<void>> diff3_step(DiffEntry entry, bool auto_resolve, DiffSink& sink) {
  if (auto* pair = std::get_if<ConflictPair>(&entry); pair && auto_resolve) {
    auto clean = co_await trial_merge_is_clean(*pair);
    if (!clean) co_return std::unexpected(std::move(clean.error()));
    if (*clean) pair->local.flags |= stream::change_flags::ConflictAutomerged;
  }
  auto op = sink.send(std::move(entry));
  const bool sent = co_await std::move(op);
  if (!sent) co_return std::unexpected(internal(std::string(DIFF3_CHANNEL_CLOSED)));
  co_return MergeResult<void>{};
}

// ---------------------------------------------------------------------------
// Branch diff.

DiffBaseStep history_diff_base() {
  return [](const repository::RepositoryContext& context, base::AddressContext source_branch, base::Hash source_revision,
            base::AddressContext target_branch,
            base::Hash target_revision) -> boost::asio::awaitable<MergeResult<base::Hash>> {
    co_return co_await history::find_diff_base(context, source_branch, source_revision, target_branch, target_revision);
  };
}

namespace {

class CollectingSink final : public DiffSink {
 public:
  explicit CollectingSink(BranchDiff& diff) : diff_(diff) {}
  boost::asio::awaitable<bool> send(DiffEntry entry) override {
    if (auto* change = std::get_if<NodeChange>(&entry)) {
      diff_.changes.push_back(std::move(*change));
    } else {
      diff_.conflicts.push_back(std::move(std::get<ConflictPair>(entry)));
    }
    co_return true;
  }

 private:
  BranchDiff& diff_;
};

// Runs every entry through the conflict-pair step; its first failure stops the diff.
class StepSink final : public DiffSink {
 public:
  StepSink(bool auto_resolve, DiffSink& next) : auto_resolve_(auto_resolve), next_(next) {}
  boost::asio::awaitable<bool> send(DiffEntry entry) override {
    if (failure_) co_return false;
    auto op = diff3_step(std::move(entry), auto_resolve_, next_);
    auto stepped = co_await std::move(op);
    if (!stepped) {
      failure_ = std::move(stepped.error());
      co_return false;
    }
    co_return true;
  }
  std::optional<LibraryErrorKind>& failure() { return failure_; }

 private:
  bool auto_resolve_;
  DiffSink& next_;
  std::optional<LibraryErrorKind> failure_;
};

}  // namespace

boost::asio::awaitable<MergeResult<BranchDiff>> branch_diff(BranchDiffRequest r) {
  base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Branch diff branch {} revision {} -> branch {} revision {}",
                     id_text(r.source_branch), hash_text(r.source_revision), id_text(r.target_branch),
                     hash_text(r.target_revision));
  auto base_op = r.diff_base(*r.context, r.source_branch, r.source_revision, r.target_branch, r.target_revision);
  auto found = co_await std::move(base_op);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (*found == base::Hash{}) {
    base::kestrine_log(LogLevel::Error, BRANCH_LOG_TARGET,
                       "Resolved a zero base revision for branch {} revision {} and branch {} revision {}",
                       id_text(r.source_branch), hash_text(r.source_revision), id_text(r.target_branch),
                       hash_text(r.target_revision));
    co_return std::unexpected(internal(""));
  }
  base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Revision diff base {} source {} target {}", hash_text(*found),
                     hash_text(r.source_revision), hash_text(r.target_revision));
  if (!r.diff) co_return std::unexpected(internal("no three-way diff"));
  BranchDiff diff;
  diff.base = *found;
  diff.source = r.source_revision;
  diff.target = r.target_revision;
  CollectingSink collect(diff);
  StepSink step(r.auto_resolve, collect);
  auto op = r.diff(ThreeWayDiffRequest{r.context, diff.base, diff.source, diff.target, r.filter}, step);
  auto ran = co_await std::move(op);
  if (step.failure()) co_return std::unexpected(std::move(*step.failure()));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return diff;
}

boost::asio::awaitable<MergeResult<void>> carry_merge_metadata(state::RevisionState& source, state::RevisionState& staged,
                                                               const paths::RepoPath& path) {
  auto in_source = co_await state::lookup_node(source, 0, path);
  if (!in_source || !has_node(*in_source)) {
    base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "Merge metadata skipped due to missing 'source' node for {}",
                       path.text());
    co_return MergeResult<void>{};
  }
  auto source_block = co_await source.load_file_metadata_block(node::node_block_index(*in_source), false);
  if (!source_block) co_return std::unexpected(failed(std::move(source_block.error()), "deserializing metadata block"));
  std::array<std::uint8_t, FILE_METADATA_REFERENCE_SIZE> reference{};
  if (*source_block) {
    const node::NodeFileMetadata entry = node::read_file_metadata_entry(**source_block, node::node_slot_index(*in_source));
    std::copy_n(entry.begin(), reference.size(), reference.begin());
  }
  auto in_staged = co_await state::lookup_node(staged, 0, path);
  if (!in_staged || !has_node(*in_staged)) {
    base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "Merge metadata skipped due to missing 'staged' node for {}",
                       path.text());
    co_return MergeResult<void>{};
  }
  const std::uint32_t index = node::node_block_index(*in_staged);
  // A block never stored reads as zeros: a zero reference leaves it unmade.
  const bool zero = std::all_of(reference.begin(), reference.end(), [](std::uint8_t b) { return b == 0; });
  auto staged_block = co_await staged.load_file_metadata_block(index, !zero);
  if (!staged_block) {
    co_return std::unexpected(failed(std::move(staged_block.error()), "deserializing staged metadata block"));
  }
  if (!*staged_block) co_return MergeResult<void>{};
  bool was_dirty = true;
  {
    node::FileMetadataBlockEntry::WriteGuard guard(**staged_block);
    node::NodeFileMetadata& entry = node::file_metadata_slot_mut(guard, node::node_slot_index(*in_staged));
    if (!std::equal(reference.begin(), reference.end(), entry.begin())) {
      std::copy(reference.begin(), reference.end(), entry.begin());
      was_dirty = guard.set_modified();
    }
  }
  // The dirty mark, taken under the block's lock, decides which task lists the block.
  if (!was_dirty) {
    staged.record_dirty_metadata_block(*staged_block, index);
    staged.mark_modified();
  }
  co_return MergeResult<void>{};
}


// ---------------------------------------------------------------------------
// Merge driver.

namespace {

bool belongs_to(const NodeChange& change, const base::AddressContext& repository) {
  return !change.to.mapping.repository || change.to.mapping.repository->id() == repository;
}

boost::asio::any_io_executor task_executor() {
  boost::asio::any_io_executor executor = base::current_runtime_handle().executor();
  if (auto context = base::current_task_context()) return base::with_task_context(executor, std::move(*context));
  return executor;
}

// What the carry tasks of one merge report: the first failure in the order they end.
struct CarryOutcome {
  std::mutex lock;
  std::optional<LibraryErrorKind> first;
  void fail(LibraryErrorKind error) {
    std::lock_guard hold(lock);
    if (!first) first = std::move(error);
  }
};

boost::asio::awaitable<void> carry_task(state::RevisionStateHandle source, state::RevisionStateHandle staged,
                                        paths::RepoPath path, std::shared_ptr<CarryOutcome> outcome) {
  try {
    auto op = carry_merge_metadata(*source, *staged, path);
    auto carried = co_await std::move(op);
    if (!carried) outcome->fail(std::move(carried.error()));
  } catch (...) {
    outcome->fail(internal("task failure"));  // ended abnormally or cancelled
  }
}

// One carry task per merged change, all spawned before any is awaited; every
// task is waited for and the first failure (in the order they end) reported.
boost::asio::awaitable<MergeResult<void>> carry_merge_metadata_all(const std::vector<NodeChange>& changes,
                                                                   const state::RevisionStateHandle& source,
                                                                   const state::RevisionStateHandle& staged) {
  if (changes.empty()) co_return MergeResult<void>{};
  auto outcome = std::make_shared<CarryOutcome>();
  {
    vellumo::common::async::TaskSet tasks(task_executor());
    for (const NodeChange& change : changes) tasks.spawn(carry_task(source, staged, position_path(change), outcome));
    auto join = tasks.join();
    co_await std::move(join);
  }
  if (outcome->first) co_return std::unexpected(std::move(*outcome->first));
  co_return MergeResult<void>{};
}

// The merged files' metadata carried from the source (when `changes` is
// given), then the source revision's metadata less what describes it alone,
// as the staged state's.
boost::asio::awaitable<MergeResult<void>> inherit_revision_metadata(const repository::RepositoryContext& context,
                                                                    const state::RevisionStateHandle& source,
                                                                    const state::RevisionStateHandle& staged_handle,
                                                                    const std::vector<NodeChange>* changes,
                                                                    const std::optional<std::vector<std::string>>& keys) {
  if (changes) {
    auto carried = co_await carry_merge_metadata_all(*changes, source, staged_handle);
    if (!carried) co_return carried;
  }
  state::RevisionState& staged = *staged_handle;
  const base::Hash address = source->metadata_address();
  if ((keys && keys->empty()) || address == base::Hash{}) {
    staged.set_metadata_address(base::Hash{});
    co_return MergeResult<void>{};
  }
  auto loaded = co_await branch::load_metadata(context, address);
  if (!loaded) co_return std::unexpected(failed(std::move(loaded.error()), "deserializing source revision metadata"));
  metadata::MetadataKeyFilter filter;
  if (keys) {
    filter.all = false;
    filter.keys = *keys;
  }
  if (metadata::retain_metadata(*loaded, filter) == 0) {
    staged.set_metadata_address(address);
    co_return MergeResult<void>{};
  }
  auto stored = co_await branch::store_metadata(context, *loaded);
  if (!stored) co_return std::unexpected(failed(std::move(stored.error()), "serializing inherited revision metadata"));
  staged.set_metadata_address(*stored);
  co_return MergeResult<void>{};
}

// `changes`: the merged changes whose files' metadata the staged state
// takes from the source (none: no file's).
boost::asio::awaitable<MergeResult<void>> write_merge_metadata(const MergeBranchRequest& r,
                                                               const state::RevisionStateHandle& source,
                                                               const state::RevisionStateHandle& staged_handle,
                                                               const std::vector<NodeChange>* changes,
                                                               const base::Hash& second) {
  const repository::RepositoryContext& context = *r.context;
  auto inherit = inherit_revision_metadata(context, source, staged_handle, changes, r.metadata_keys);
  auto inherited = co_await std::move(inherit);
  if (!inherited) co_return inherited;
  state::RevisionState& staged = *staged_handle;
  metadata::MetadataBlob blob = metadata::new_metadata();
  if (staged.metadata_address() != base::Hash{}) {
    auto loaded = co_await branch::load_metadata(context, staged.metadata_address());
    if (!loaded) co_return std::unexpected(failed(std::move(loaded.error()), "deserializing metadata"));
    blob = std::move(*loaded);
    if (blob.empty()) blob = metadata::new_metadata();
  }
  switch (r.kind) {
    case MergeKind::Merge: {
      auto set = metadata::metadata_set_branch(blob, r.target_branch);
      if (!set) co_return std::unexpected(failed(std::move(set.error()), "setting metadata branch"));
      api::ExecutionContext* call = running_call();
      const std::string identity = call ? call->user_identity() : std::string();
      if (!identity.empty()) {
        auto by = metadata::metadata_set_bytes(blob, "merged-by", identity);
        if (!by) co_return std::unexpected(failed(std::move(by.error()), "setting merged-by metadata"));
      }
      break;
    }
    case MergeKind::CherryPick: {
      auto set = metadata::metadata_set_hash(blob, "cherry-picked-from", second);
      if (!set) co_return std::unexpected(failed(std::move(set.error()), "setting cherry-picked-from metadata"));
      break;
    }
    case MergeKind::Revert: {
      auto set = metadata::metadata_set_hash(blob, "reverted-from", r.diff.base);
      if (!set) co_return std::unexpected(failed(std::move(set.error()), "setting reverted-from metadata"));
      break;
    }
  }
  auto stored = co_await branch::store_metadata(context, blob);
  if (!stored) co_return std::unexpected(failed(std::move(stored.error()), "serializing metadata"));
  staged.set_metadata_address(*stored);
  if (r.kind == MergeKind::CherryPick) staged.set_cherry_pick_flag();
  if (r.kind == MergeKind::Revert) staged.set_revert_flag();
  co_return MergeResult<void>{};
}

struct DriverStates {
  state::RevisionStateHandle source, target, base, staged;
};

// A change that makes a folder a file or a file a folder is written as the
// deletion of what stood there and the addition of the new kind, so that the
// folder (emptied by this side) or the file goes before the new one is made
// in its place, as the realize removes deletions first.
void split_kind_changes(std::vector<NodeChange>& changes) {
  std::vector<NodeChange> out;
  out.reserve(changes.size());
  for (NodeChange& change : changes) {
    const bool kinds_differ = change.action != NodeChangeAction::Delete && has_node(change.from.mapping.node) &&
                              has_node(change.to.mapping.node) &&
                              ((change.from.flags ^ change.to.flags) & node::flags::File) != 0 &&
                              ((change.from.flags | change.to.flags) & node::flags::Link) == 0;
    if (!kinds_differ) {
      out.push_back(std::move(change));
      continue;
    }
    NodeChange removal = change;
    removal.action = NodeChangeAction::Delete;
    removal.to = stream::absent_change_state(change.to, change.from.mapping.path);
    NodeChange addition = std::move(change);
    addition.action = NodeChangeAction::Add;
    addition.from = stream::absent_change_state(addition.from, addition.to.mapping.path);
    out.push_back(std::move(removal));
    out.push_back(std::move(addition));
  }
  changes = std::move(out);
}

// One path strictly inside the other, by whole components.
bool strictly_nested(std::string_view a, std::string_view b) {
  auto inside = [](std::string_view outer, std::string_view inner) {
    return !outer.empty() && inner.size() > outer.size() && inner.substr(0, outer.size()) == outer &&
           inner[outer.size()] == '/';
  };
  return inside(a, b) || inside(b, a);
}

// Whether the change takes away what stood below its path: a deletion, or
// a file made where a folder may have been.
boost::asio::awaitable<MergeResult<bool>> replaces_subtree(const NodeChange& change) {
  if (change.action == NodeChangeAction::Delete || !has_node(change.to.mapping.node)) {
    // The deletion of a file a folder took the place of leaves that folder standing.
    co_return !(has_node(change.to.mapping.node) && (change.to.flags & (node::flags::File | node::flags::Link)) == 0);
  }
  auto directory = co_await realize::change_is_directory(change);
  if (!directory) co_return std::unexpected(failed(std::move(directory.error()), "reading merged node"));
  co_return !*directory;
}

// The deletion of a folder, by the other side, that this side added to
// (`added`: the paths of its additions inside it), narrowed to what this
// side's tree still holds of the deleted folder: each node below it there is
// deleted by a change of its own, from the common revision's node (it is the
// common version: this side changed none of it, or the change would have met
// the deletion as a conflict), except the additions and the folders holding
// them, which stay. The walk goes through the tree with a list, no recursion.
boost::asio::awaitable<MergeResult<void>> narrow_folder_deletion(const NodeChange& deletion,
                                                                 const DriverStates& states,
                                                                 const std::vector<std::string>& added,
                                                                 std::vector<NodeChange>& out) {
  state::RevisionState& from_state = *states.base;
  const state::RevisionStateHandle& target = states.target;
  auto holds_addition = [&](std::string_view path) {
    return std::any_of(added.begin(), added.end(), [&](const std::string& a) { return strictly_nested(path, a); });
  };
  auto is_addition = [&](std::string_view path) { return std::find(added.begin(), added.end(), path) != added.end(); };
  std::vector<std::pair<std::uint32_t, std::string>> pending{{deletion.from.mapping.node,
                                                              std::string(deletion.from.mapping.path.text())}};
  const std::uint64_t limit = static_cast<std::uint64_t>(from_state.block_count() + 1) * 512;
  std::uint64_t visited = 0;
  while (!pending.empty()) {
    auto [folder_id, folder_path] = std::move(pending.back());
    pending.pop_back();
    auto folder = co_await state::get_node(from_state, folder_id);
    if (!folder) co_return std::unexpected(failed(std::move(folder.error()), "Node not found"));
    for (std::uint32_t id = folder->child; has_node(id);) {
      if (++visited > limit) co_return std::unexpected(internal("Node tree has a cycle"));
      auto record = co_await state::get_node(from_state, id);
      if (!record) co_return std::unexpected(failed(std::move(record.error()), "Node not found"));
      const std::uint32_t next = record->sibling;
      if ((record->flags & node::flags::Discarded) != 0) {
        id = next;
        continue;
      }
      auto name = co_await state::node_name_by_id(from_state, id);
      if (!name) co_return std::unexpected(failed(std::move(name.error()), "Node not found"));
      const std::string path = folder_path + "/" + *name;
      const paths::RepoPath repo_path = paths::path_from_str(path);
      auto held = co_await state::lookup_node(*target, 0, repo_path);
      const bool still_held = held && node::is_real_node(*held);
      if (!still_held || is_addition(path)) {
        // Gone from this side already, or made anew by it.
      } else if (holds_addition(path) && (record->flags & node::flags::File) == 0) {
        pending.emplace_back(id, path);
      } else {
        NodeChange gone;
        gone.action = NodeChangeAction::Delete;
        gone.flags = deletion.flags;
        gone.from.mapping.repository = deletion.from.mapping.repository;
        gone.from.mapping.state = deletion.from.mapping.state;
        gone.from.mapping.path = repo_path;
        gone.from.mapping.node = id;
        gone.from.flags = record->flags;
        gone.from.address = record->address;
        gone.from.mode = record->mode;
        gone.to = stream::absent_change_state(deletion.to, repo_path);
        base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "Deletion of {} kept in the folder this side added to",
                           path);
        out.push_back(std::move(gone));
      }
      id = next;
    }
  }
  co_return MergeResult<void>{};
}

// The changes of the other side that meet a change of this side at another
// path, one inside the other, where the outer one takes the folder away (a
// folder deleted or replaced by a file while something inside it changed,
// a file replaced by a folder whose contents the other side changed the
// file under): such a change is no change of its own to write, but the
// conflict of the two, paired here (the three-way diff pairs equal paths
// only). A change at or below the path of a pair the diff made is part of
// that conflict and is not written either. Each change of this side pairs once.
// `locals`: the changes from the base to the current revision.
boost::asio::awaitable<MergeResult<void>> pair_nested_changes(const DriverStates& states,
                                                              const std::vector<NodeChange>* locals,
                                                              std::vector<NodeChange>& changes,
                                                              std::vector<ConflictPair>& conflicts) {
  if (changes.empty()) co_return MergeResult<void>{};
  std::vector<bool> local_paired(locals->size(), false);
  for (const ConflictPair& pair : conflicts) {
    for (std::size_t l = 0; l < locals->size(); ++l) {
      if (position_path((*locals)[l]).text() == position_path(pair.local).text()) local_paired[l] = true;
    }
  }
  // The files each side deleted, by file id: an addition of one of them is
  // its move, a change of the file rather than a new one.
  auto deleted_ids = [](const std::vector<NodeChange>& side) {
    std::set<base::AddressContext> out;
    for (const NodeChange& c : side) {
      if (c.action == NodeChangeAction::Delete && c.from.address.context != base::AddressContext{}) {
        out.insert(c.from.address.context);
      }
    }
    return out;
  };
  const std::set<base::AddressContext> incoming_deleted = deleted_ids(changes);
  const std::set<base::AddressContext> local_deleted = deleted_ids(*locals);
  std::vector<NodeChange> kept;
  std::vector<ConflictPair> made;
  for (NodeChange& change : changes) {
    const std::string_view at = position_path(change).text();
    bool held = false;
    for (const ConflictPair& pair : conflicts) {
      // The other half of a change at a pair's path (a file deleted there and
      // a folder added) belongs to that conflict as well.
      held = held || at == position_path(pair.local).text() || strictly_nested(at, position_path(pair.incoming).text()) ||
             strictly_nested(at, position_path(pair.local).text());
    }
    // The other half of a kind change a pair was made of, or a change inside it, is that conflict's too.
    for (const ConflictPair& pair : made) {
      held = held || at == position_path(pair.incoming).text() || strictly_nested(at, position_path(pair.incoming).text());
    }
    if (held) {
      base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "Change of {} held back with its conflict", at);
      continue;
    }
    std::optional<std::size_t> partner;
    std::vector<std::string> added_inside;  // this side's additions inside the change's folder
    for (std::size_t l = 0; l < locals->size() && !partner; ++l) {
      const NodeChange& local = (*locals)[l];
      if (local_paired[l] || !strictly_nested(at, position_path(local).text())) continue;
      // Both deleting what they hold there agree, and so does a deletion
      // inside what the other side took away or replaced.
      if (!has_node(change.to.mapping.node) && !has_node(local.to.mapping.node)) continue;
      const bool inner_is_incoming = at.size() > position_path(local).text().size();
      const NodeChange& inner = inner_is_incoming ? change : local;
      const NodeChange& outer = inner_is_incoming ? local : change;
      if (!has_node(inner.to.mapping.node)) continue;
      // A file only added inside a folder the other side deleted is no
      // change of what that side removed: it is added, the folder with it.
      // Inside a folder the other side made a file it has no place: the two
      // meet as a conflict.
      if (inner.action == NodeChangeAction::Add && !has_node(outer.to.mapping.node) &&
          !(inner_is_incoming ? incoming_deleted : local_deleted).count(inner.to.address.context)) {
        if (!inner_is_incoming) added_inside.push_back(std::string(position_path(local).text()));
        continue;
      }
      auto replacing = co_await replaces_subtree(outer);
      if (!replacing) co_return std::unexpected(std::move(replacing.error()));
      if (*replacing) partner = l;
    }
    if (!partner) {
      if (!added_inside.empty() && !has_node(change.to.mapping.node)) {
        // A folder the other side deleted that this side added to: only what
        // this side still holds of it goes, the additions and their folders stay.
        auto narrowing = narrow_folder_deletion(change, states, added_inside, kept);
        auto narrowed = co_await std::move(narrowing);
        if (!narrowed) co_return std::unexpected(std::move(narrowed.error()));
        continue;
      }
      kept.push_back(std::move(change));
      continue;
    }
    // This side's change that stays in the tree stands for it: the one with a node, when there are two.
    for (std::size_t l = *partner + 1; l < locals->size(); ++l) {
      if (!local_paired[l] && position_path((*locals)[l]).text() == position_path((*locals)[*partner]).text() &&
          has_node((*locals)[l].to.mapping.node)) {
        local_paired[*partner] = true;
        partner = l;
      }
    }
    local_paired[*partner] = true;
    base::kestrine_log(LogLevel::Info, MERGE_LOG_TARGET, "Merge conflict of {} and {} inside it", at,
                       position_path((*locals)[*partner]).text());
    made.push_back(ConflictPair{std::move(change), (*locals)[*partner]});
  }
  // A narrowed deletion goes in its place by path, as the changes came.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const NodeChange& a, const NodeChange& b) { return position_path(a).text() < position_path(b).text(); });
  changes = std::move(kept);
  for (ConflictPair& pair : made) conflicts.push_back(std::move(pair));
  std::stable_sort(conflicts.begin(), conflicts.end(), [](const ConflictPair& a, const ConflictPair& b) {
    return position_path(a.local).text() < position_path(b.local).text();
  });
  co_return MergeResult<void>{};
}

boost::asio::awaitable<void> graft_task(NodeChange entry, ContextHandle unfiltered, state::RevisionStateHandle staged,
                                        vellumo::common::async::SemaphorePermit permit,
                                        std::shared_ptr<repository::JoinedTask<std::uint32_t>> slot) {
  try {
    auto op = graft_subtree(std::move(entry), std::move(unfiltered), std::move(staged));
    *slot = co_await std::move(op);
  } catch (...) {
    slot->reset();  // ended abnormally
  }
  permit.release();
}

// One graft task per out-of-view subtree, at most a thousand unfinished at a
// time, all under one unfiltered copy of the context; every task is waited
// for and the first failure (in list order) is reported.
boost::asio::awaitable<MergeResult<void>> graft_subtrees(const std::vector<NodeChange>& grafts,
                                                         const ContextHandle& context,
                                                         const state::RevisionStateHandle& staged) {
  if (grafts.empty()) co_return MergeResult<void>{};
  const ContextHandle unfiltered = repository::unfiltered_context(context);
  vellumo::common::async::Semaphore permits(MAX_OUTSTANDING_MERGE_TASKS);
  std::vector<std::shared_ptr<repository::JoinedTask<std::uint32_t>>> slots;
  slots.reserve(grafts.size());
  {
    vellumo::common::async::TaskSet tasks(task_executor());
    for (const NodeChange& entry : grafts) {
      auto acquire = permits.acquire();
      auto permit = co_await std::move(acquire);
      // A slot stays empty (abnormal) unless its task writes it.
      slots.push_back(std::make_shared<repository::JoinedTask<std::uint32_t>>());
      if (!permit) break;
      tasks.spawn(graft_task(entry, unfiltered, staged, std::move(*permit), slots.back()));
    }
    auto join = tasks.join();
    co_await std::move(join);
  }
  std::optional<LibraryErrorKind> first;
  std::uint64_t touched = 0;
  for (auto& slot : slots) {
    auto result = repository::graft_task_error(std::move(*slot));
    if (result) {
      touched += *result;
    } else if (!first) {
      first = std::move(result.error());
    }
  }
  if (first) co_return std::unexpected(std::move(*first));
  base::kestrine_log(LogLevel::Info, MERGE_LOG_TARGET, "Grafted {} out-of-view subtrees, {} nodes touched", grafts.size(),
                     touched);
  co_return MergeResult<void>{};
}

constexpr std::string_view INCOMING_LINKS_CONTEXT = "checking incoming link source paths";

// Every link node the merge brings in, refused when it shows a source path
// that overlaps the source path of an earlier one into the same repository
// (identical paths pass: two links may show one folder).
boost::asio::awaitable<MergeResult<void>> check_incoming_links(const MergeBranchRequest& r,
                                                               const std::vector<NodeChange>& changes) {
  struct Incoming {
    base::AddressContext repository;
    paths::RepoPath source;
  };
  std::vector<Incoming> seen;
  for (const NodeChange& change : changes) {
    if (change.action == NodeChangeAction::Delete || !has_node(change.to.mapping.node)) continue;
    if (!change.to.mapping.state) continue;
    node::BlockCursor cursor;
    auto record = co_await node::read_node_at(cursor, *change.to.mapping.state, change.to.mapping.node);
    if (!record) co_return std::unexpected(failed(std::move(record.error()), INCOMING_LINKS_CONTEXT));
    if ((record->flags & node::flags::Link) == 0) continue;
    const ContextHandle holder = change.to.mapping.repository ? change.to.mapping.repository : r.context;
    const std::shared_ptr<repository::Repository> repository = holder->repository();
    auto opening = repository->context(record->address.context);
    auto linked = co_await std::move(opening);
    if (!linked) co_return std::unexpected(failed(std::move(linked.error()), INCOMING_LINKS_CONTEXT));
    auto resolving = links::resolve_link_source_path(*linked, *record);
    auto source = co_await std::move(resolving);
    if (!source) co_return std::unexpected(failed(std::move(source.error()), INCOMING_LINKS_CONTEXT));
    const base::AddressContext target = record->address.context;
    for (const Incoming& earlier : seen) {
      if (earlier.repository != target || !links::source_paths_overlap(source->text(), earlier.source.text())) continue;
      MergeResult<void> refused = std::unexpected(LibraryErrorKind::make(error_set::InvalidArguments{
          fmt::format("incoming source path {} overlaps incoming source path {} in the same repository", source->text(),
                      earlier.source.text())}));
      co_return std::unexpected(failed(std::move(refused.error()), INCOMING_LINKS_CONTEXT));
    }
    seen.push_back(Incoming{target, std::move(*source)});
  }
  co_return MergeResult<void>{};
}

// The outermost folder above `p` that this side or the other holds as a
// file (or a link): a conflict inside a folder one side replaced is decided
// there, where the file may take the folder's place. None when both hold
// every folder above as one, or nothing there.
boost::asio::awaitable<MergeResult<std::optional<paths::RepoPath>>> replaced_folder_above(const DriverStates& states,
                                                                                          const paths::RepoPath& p) {
  std::vector<std::string_view> above;
  for (std::string_view parent = paths::parent_text_or_empty(p.text()); !parent.empty();
       parent = paths::parent_text_or_empty(parent)) {
    above.push_back(parent);
  }
  for (auto it = above.rbegin(); it != above.rend(); ++it) {
    const paths::RepoPath folder = paths::path_from_str(*it);
    for (const state::RevisionStateHandle* side : {&states.source, &states.target}) {
      if (!*side) continue;
      auto found = co_await state::lookup_node(**side, 0, folder);
      if (!found || !node::is_real_node(*found)) continue;
      auto record = co_await state::get_node(**side, *found);
      if (!record) co_return std::unexpected(failed(std::move(record.error()), "loading the node above a conflict"));
      if ((record->flags & (node::flags::File | node::flags::Link)) != 0) {
        co_return std::optional<paths::RepoPath>(folder);
      }
    }
  }
  co_return std::optional<paths::RepoPath>();
}

// Verification, then the changes it kept and the conflicts, inside one
// filesystem operation. Before the first write the merge records itself and
// gives the provider the record its writes are noted in.
using BeforeWriting = std::function<boost::asio::awaitable<MergeResult<void>>(fs::FilesystemProvider&)>;

boost::asio::awaitable<fs::FsResult<bool>> write_working_copy(const MergeBranchRequest& r, const DriverStates& states,
                                                              const std::vector<NodeChange>& grafts,
                                                              std::shared_ptr<const std::vector<NodeChange>> changes,
                                                              realize::ConflictList conflicts,
                                                              std::shared_ptr<realize::SyncProgressCounters> progress,
                                                              fs::ProviderHandle provider,
                                                              const BeforeWriting& before_writing) {
  // A merge that only stages has no working files to compare.
  MergeResult<std::vector<NodeChange>> kept{std::vector<NodeChange>{}};
  if (r.stage_only) {
    kept = *changes;
  } else {
    realize::VerifyOptions options;
    options.forward_changes = r.kind == MergeKind::CherryPick;
    // Every check runs whatever an earlier one found, so that a refusal
    // names every obstacle at once; the first failure is the one given.
    std::optional<LibraryErrorKind> refusal;
    realize::VerifyRequest verify{changes, r.context, provider, states.target, options};
    auto verify_changes_awaitable = realize::verify_changes(verify);
    kept = co_await std::move(verify_changes_awaitable);
    if (!kept) refusal = std::move(kept.error());
    auto locals = std::make_shared<std::vector<NodeChange>>();
    for (const ConflictPair& pair : *conflicts) locals->push_back(pair.local);
    realize::VerifyRequest verify_conflicts{locals, r.context, provider, states.target, options};
    auto verify_changes_awaitable_2 = realize::verify_changes(verify_conflicts);
    auto checked = co_await std::move(verify_changes_awaitable_2);
    if (!checked && !refusal) refusal = std::move(checked.error());
    // Where a conflict is left, nothing of the user's may stand: the merge
    // writes the conflict there, and its decision takes the path as it stands.
    // (A cherry-pick keeps local edits: its conflicts are left beside them.)
    std::vector<paths::RepoPath> conflict_paths;
    if (r.kind != MergeKind::CherryPick) {
      for (const ConflictPair& pair : *conflicts) {
        for (const NodeChange* side : {&pair.local, &pair.incoming}) {
          const paths::RepoPath& at = realize::change_path(*side);
          if (at.empty()) continue;
          conflict_paths.push_back(at);
          auto replaced = co_await replaced_folder_above(states, at);
          if (!replaced) co_return std::unexpected(std::move(replaced.error()));
          if (*replaced) conflict_paths.push_back(std::move(**replaced));
        }
      }
    }
    realize::VerifyRequest verify_paths{locals, r.context, provider, states.target, options};
    auto verify_conflict_paths_awaitable = realize::verify_conflict_paths(verify_paths, std::move(conflict_paths));
    auto clear = co_await std::move(verify_conflict_paths_awaitable);
    if (!clear && !refusal) refusal = std::move(clear.error());
    if (refusal) co_return std::unexpected(failed(std::move(*refusal), "verifying filesystem for change"));
    base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "File system verification complete");
  }

  auto grafted = co_await graft_subtrees(grafts, r.context, states.staged);
  if (!grafted) co_return std::unexpected(std::move(grafted.error()));
  auto checking = check_incoming_links(r, *changes);
  auto checked_links = co_await std::move(checking);
  if (!checked_links) co_return std::unexpected(std::move(checked_links.error()));
  auto recorded = co_await before_writing(*provider);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));

  realize::RealizeSettings settings;
  settings.context = r.context;
  settings.provider = provider;
  settings.staged = states.staged;
  settings.filter = r.filter;
  settings.progress = progress;
  settings.mark_merged = true;
  settings.clock = r.clock;
  settings.skip_working_files = r.stage_only;
  auto kept_changes = std::make_shared<const std::vector<NodeChange>>(std::move(*kept));
  auto realize_changes_awaitable = realize::realize_changes(settings, std::move(kept_changes));
  auto realized = co_await std::move(realize_changes_awaitable);
  if (!realized) co_return std::unexpected(failed(std::move(realized.error()), "realizing non-conflict changes"));
  base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "Realized non-conflict changes");

  if (r.stage_only) {
    auto staging = detail::stage_open_conflicts(r.context, states.staged, conflicts, progress, r.kind);
    auto staged_conflicts = co_await std::move(staging);
    if (!staged_conflicts) co_return std::unexpected(failed(std::move(staged_conflicts.error()), "staging conflict changes"));
    co_return true;
  }
  realize::MergedPathsRequest merged;
  merged.context = r.context;
  merged.provider = provider;
  merged.base = states.base;
  merged.incoming = states.source;
  merged.local = states.target;
  merged.staged = states.staged;
  merged.conflicts = conflicts;
  merged.filter = r.filter;
  merged.progress = progress;
  merged.kind = static_cast<std::uint8_t>(r.kind);
  merged.clock = r.clock;
  auto realize_merged_paths_awaitable = realize::realize_merged_paths(std::move(merged));
  auto resolved = co_await std::move(realize_merged_paths_awaitable);
  if (!resolved) co_return std::unexpected(failed(std::move(resolved.error()), "realizing conflict changes"));
  base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "Realized conflict changes");
  co_return true;
}

// The record of the files a merge writes (write_record.h), in the dot folder.
MergeResult<std::filesystem::path> merge_write_record_path(const repository::RepositoryContext& context) {
  auto dot = context.dot_kestrine_path();
  if (!dot) return std::unexpected(failed(std::move(dot.error()), "Failed to find the record of the merge's writes"));
  return *dot / std::string(fs::MERGE_WRITE_RECORD_NAME);
}

boost::asio::awaitable<MergeResult<fs::WriteRecordHandle>> begin_merge_write_record(
    const repository::RepositoryContext& context, const base::Hash& parent, const base::Hash& other_parent) {
  auto path = merge_write_record_path(context);
  if (!path) co_return std::unexpected(std::move(path.error()));
  const fs::WriteRecordHeader header{fs::MERGE_WRITES, parent, other_parent};
  const bool sync_notes = context.make_read_options().flush_file;
  auto beginning = fs::WriteRecord::begin(std::move(*path), header, sync_notes);
  auto begun = co_await std::move(beginning);
  if (!begun) {
    co_return std::unexpected(LibraryErrorKind(error_set::foreign_into_internal(
        begun.error(), "Failed to start the record of the merge's writes", std::source_location::current())));
  }
  co_return std::move(*begun);
}

// What the merge records before it writes the working copy.
struct PendingMerge {
  const MergeBranchRequest& request;
  const DriverStates& states;
  std::shared_ptr<const std::vector<NodeChange>> changes;
  realize::ConflictList conflicts;
  base::Hash first;
  base::Hash second;
};

// Every working path the merge may write: both sides of each change and of
// each conflict pair.
std::vector<paths::RepoPath> paths_to_write(const PendingMerge& pending) {
  std::vector<paths::RepoPath> out;
  std::set<std::string> seen;
  auto add = [&](const paths::RepoPath& path) {
    if (!path.text().empty() && seen.insert(std::string(path.text())).second) out.push_back(path);
  };
  for (const NodeChange& change : *pending.changes) {
    add(change.from.mapping.path);
    add(change.to.mapping.path);
  }
  for (const ConflictPair& pair : *pending.conflicts) {
    add(pair.local.from.mapping.path);
    add(pair.local.to.mapping.path);
    add(pair.incoming.to.mapping.path);
  }
  return out;
}

// The merge in progress as a staged state of its own: the current revision
// with the merge's parents and metadata and a dirty mark on every path it is
// about to write, stored as the staged anchor and synced. A crash before the
// merge's own staged state replaces it leaves a merge that a stage and a
// commit finish with both parents, or that dropping the staged anchor and
// restoring the marked paths aborts.
// `anchored` is set once the record is the staged anchor (synced or not):
// from then on a failure leaves a merge in progress to take back.
boost::asio::awaitable<MergeResult<void>> record_merge_in_progress(const PendingMerge& pending, bool& anchored) {
  const MergeBranchRequest& r = pending.request;
  const repository::RepositoryContext& context = *r.context;
  auto marked_state = co_await state::read_state_data(context, r.diff.target);
  if (!marked_state) co_return std::unexpected(failed(std::move(marked_state.error()), "recording merge in progress"));
  state::RevisionStateHandle in_progress = std::move(*marked_state);
  // A merge that only stages writes no working file: nothing to mark, and
  // the working tree at its paths is not its own (a linked repository's
  // files live under its link's folder, and a link it holds is no folder).
  std::vector<paths::RepoPath> marks;
  if (!r.stage_only) {
    marks = paths_to_write(pending);
    auto mark = dirty::mark_dirty_paths_in_state(marks, r.context, pending.states.target, in_progress);
    auto marked = co_await std::move(mark);
    if (!marked) co_return std::unexpected(failed(std::move(marked.error()), "recording merge in progress"));
  }
  in_progress->set_revision_number(0);
  in_progress->set_parent(pending.first, 0);
  in_progress->set_other_parent(r.kind == MergeKind::Merge ? pending.second : base::Hash{});
  // The working files are not written yet: their metadata follows with the merge's own staged state.
  auto describe = write_merge_metadata(r, pending.states.source, in_progress, nullptr, pending.second);
  auto described = co_await std::move(describe);
  if (!described) co_return std::unexpected(std::move(described.error()));
  if (r.record_with_merge) {
    auto recording = r.record_with_merge(*in_progress);
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return std::unexpected(failed(std::move(recorded.error()), "recording merge in progress"));
  }
  auto serialize_state_awaitable = state::serialize_state(in_progress);
  auto serialized = co_await std::move(serialize_state_awaitable);
  if (!serialized) co_return std::unexpected(failed(std::move(serialized.error()), "recording merge in progress"));
  anchored = true;  // a failed store may have written it all the same
  auto stored = co_await anchor::store_staged_anchor(context, *serialized);
  if (!stored) co_return std::unexpected(failed(std::move(stored.error()), "storing staged anchor"));
  auto flushed = co_await repository::flush_stores(context);
  if (!flushed) co_return std::unexpected(failed(std::move(flushed.error()), "recording merge in progress"));
  base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "Recorded merge in progress as staged state {} ({} paths)",
                     base::fmt_hash(*serialized), marks.size());
  co_return MergeResult<void>{};
}

}  // namespace

boost::asio::awaitable<MergeResult<MergeBranchOutcome>> merge_branch(MergeBranchRequest r) {
  if (r.kind != MergeKind::Merge && r.kind != MergeKind::CherryPick && r.kind != MergeKind::Revert) {
    co_return std::unexpected(internal("Invalid merge type"));
  }
  base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "Branch diff found {} changes and {} conflicts",
                     r.diff.changes.size(), r.diff.conflicts.size());
  std::vector<NodeChange> changes = std::move(r.diff.changes);
  std::vector<ConflictPair> conflicts = std::move(r.diff.conflicts);
  std::stable_sort(changes.begin(), changes.end(), [](const NodeChange& a, const NodeChange& b) {
    return position_path(a).text() < position_path(b).text();
  });
  std::stable_sort(conflicts.begin(), conflicts.end(), [](const ConflictPair& a, const ConflictPair& b) {
    return position_path(a.local).text() < position_path(b.local).text();
  });
  // Changes of other repositories are not this working copy's to write.
  const base::AddressContext own = r.context->id();
  std::erase_if(changes, [&](const NodeChange& c) { return !belongs_to(c, own); });
  std::erase_if(conflicts, [&](const ConflictPair& p) { return !belongs_to(p.incoming, own) || !belongs_to(p.local, own); });
  // Adopted out-of-view subtrees are grafted into the staged state, not realized.
  std::vector<NodeChange> grafts;
  for (NodeChange& change : changes) {
    if (change.action == NodeChangeAction::Graft) grafts.push_back(std::move(change));
  }
  std::erase_if(changes, [](const NodeChange& c) { return c.action == NodeChangeAction::Graft; });

  DriverStates states;
  const repository::RepositoryContext& context = *r.context;
  auto source = co_await state::read_state_data(context, r.diff.source);
  if (!source) co_return std::unexpected(failed(std::move(source.error()), "deserializing diff source state"));
  auto target = co_await state::read_state_data(context, r.diff.target);
  if (!target) co_return std::unexpected(failed(std::move(target.error()), "deserializing diff target state"));
  auto base_state = co_await state::read_state_data(context, r.diff.base);
  if (!base_state) co_return std::unexpected(failed(std::move(base_state.error()), "deserializing diff base state"));
  auto staged = co_await state::read_state_data(context, r.diff.target);
  if (!staged) co_return std::unexpected(failed(std::move(staged.error()), "deserializing target state for staging"));
  states = DriverStates{*source, *target, *base_state, *staged};
  if (!r.stage_only && !changes.empty()) {
    auto diffing = diff::diff_states_sorted(r.context, states.base, states.target);
    auto locals = co_await std::move(diffing);
    if (!locals) co_return std::unexpected(failed(std::move(locals.error()), "diffing the local side of the merge"));
    // Names spelled otherwise on the two sides first: what follows pairs by spelling.
    auto spelling = detail::follow_local_spelling(*states.base, *states.target, *locals, changes, conflicts);
    auto spelled = co_await std::move(spelling);
    if (!spelled) co_return std::unexpected(std::move(spelled.error()));
    auto pairing = pair_nested_changes(states, &*locals, changes, conflicts);
    auto paired = co_await std::move(pairing);
    if (!paired) co_return std::unexpected(std::move(paired.error()));
    split_kind_changes(changes);
  }

  auto progress = std::make_shared<realize::SyncProgressCounters>();
  auto shared_changes = std::make_shared<const std::vector<NodeChange>>(std::move(changes));
  auto shared_conflicts = std::make_shared<const std::vector<ConflictPair>>(std::move(conflicts));
  const bool dry = dry_run();

  // Parents: a divergent revision of the same branch follows the source.
  const bool same = r.same_branch;
  const base::Hash first = same ? r.diff.source : r.diff.target;
  const base::Hash second = same ? r.diff.target : r.diff.source;

  // Once the working files check out, and before the first is written, the
  // merge is recorded as in progress: a crash while writing leaves a merge
  // that can be finished or aborted, never merged files with no merge.
  bool recorded = false;
  BeforeWriting before_writing = [&](fs::FilesystemProvider& provider) -> boost::asio::awaitable<MergeResult<void>> {
    if (dry) co_return MergeResult<void>{};
    // Each file it writes is noted with its identity before it is in place,
    // so that a take-back touches only the merge's own writes.
    if (!r.stage_only) {
      const base::Hash other = r.kind == MergeKind::Merge ? second : base::Hash{};
      // A record of side files of this scope standing while no merge is in
      // progress is one a stopped abort or commit left: its notes are of
      // files that are the user's now, never this merge's to go on with.
      // Read only: the staged state, where one is staged, names no merge.
      bool none_in_progress = false;
      auto staged_anchor = co_await anchor::load_staged_anchor(context);
      if (staged_anchor) {
        if (!*staged_anchor || **staged_anchor == base::Hash{}) {
          none_in_progress = true;
        } else {
          auto staged = co_await state::read_state_data(context, **staged_anchor);
          none_in_progress = staged && ((*staged)->header().flags & (state::HEADER_MERGE | state::HEADER_CHERRY_PICK |
                                                                       state::HEADER_REVERT)) == 0;
        }
      }
      if (none_in_progress) {
        auto clearing = fs::clear_side_file_record(context, fs::SideFileMerge{first, other});
        auto cleared = co_await std::move(clearing);
        if (!cleared) {
          co_return std::unexpected(LibraryErrorKind(error_set::foreign_into_internal(
              cleared.error(), "Failed to remove the record of side files of a merge that is over",
              std::source_location::current())));
        }
      }
      auto beginning = begin_merge_write_record(context, first, other);
      auto begun = co_await std::move(beginning);
      if (!begun) co_return std::unexpected(std::move(begun.error()));
      provider.set_write_record(std::move(*begun));
    }
    PendingMerge pending{r, states, shared_changes, shared_conflicts, first, second};
    bool anchored = false;
    auto record = co_await record_merge_in_progress(pending, anchored);
    // A record that failed once it was anchored is taken back as well.
    recorded = record.has_value() || anchored;
    co_return record;
  };
  fs::SourceHandle filesystem = r.stage_only ? detail::no_working_files_source()
                                             : (r.filesystem ? r.filesystem : fs::filesystem_source_of(context));
  auto write_with = [&](fs::ProviderHandle provider) -> boost::asio::awaitable<fs::FsResult<bool>> {
    auto write_working_copy_awaitable = write_working_copy(r, states, grafts, shared_changes, shared_conflicts,
                                                           progress, provider, before_writing);
    co_return co_await std::move(write_working_copy_awaitable);
  };
  // A merge that failed once it had recorded itself is taken back, so that
  // the working copy and the repository stand as before it, with no merge
  // in progress (a merge whose caller records its own resumption in it is
  // left for that caller to resume): a failure while it wrote the working
  // copy, or while it stored its own staged state afterwards.
  auto taken_back = [&](LibraryErrorKind error) -> boost::asio::awaitable<LibraryErrorKind> {
    if (!recorded || r.stage_only || r.record_with_merge || dry) co_return error;
    base::kestrine_log(LogLevel::Warn, MERGE_LOG_TARGET, "The merge failed once it had recorded itself: {}",
                       error.display());
    auto aborting = abort_merge(r.context);
    auto aborted = co_await std::move(aborting);
    if (!aborted) {
      // The merge stays recorded, to be finished or aborted; the failure
      // says both what failed and that it could not be taken back.
      co_return failed(std::move(error), fmt::format("the failed merge stays recorded, taking it back failed: {}",
                                                     aborted.error().display()));
    }
    co_return error;
  };
  std::optional<std::filesystem::path> dot = r.context->dot_kestrine_folder();
  auto writing = fs::with_filesystem_operation<bool>(filesystem, std::move(write_with), std::move(dot));
  auto written = co_await std::move(writing);
  if (!written) {
    auto taking = taken_back(std::move(written.error()));
    co_return std::unexpected(co_await std::move(taking));
  }
  realize::emit_sync_progress(*progress);
  states.staged->set_parent(first, 0);
  states.staged->set_other_parent(r.kind == MergeKind::Merge ? second : base::Hash{});

  auto describe = write_merge_metadata(r, states.source, states.staged, shared_changes.get(), second);
  auto described = co_await std::move(describe);
  if (!described) {
    auto taking = taken_back(std::move(described.error()));
    co_return std::unexpected(co_await std::move(taking));
  }
  if (r.record_with_merge) {
    auto recording = r.record_with_merge(*states.staged);
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return std::unexpected(failed(std::move(recorded.error()), "serializing staged state"));
  }

  auto serialize_state_awaitable = state::serialize_state(states.staged);
  auto serialized = co_await std::move(serialize_state_awaitable);
  if (!serialized) {
    auto taking = taken_back(failed(std::move(serialized.error()), "serializing staged state"));
    co_return std::unexpected(co_await std::move(taking));
  }
  if (!dry) {
    auto anchored = co_await anchor::store_staged_anchor(context, *serialized);
    if (!anchored) {
      auto taking = taken_back(failed(std::move(anchored.error()), "storing staged anchor"));
      co_return std::unexpected(co_await std::move(taking));
    }
  }
  co_return MergeBranchOutcome{shared_conflicts, states.staged, progress, *serialized};
}

// ---------------------------------------------------------------------------
// Merge start.

RemoteLatestStep remote_branch_latest() {
  return [](const repository::RepositoryContext& context,
            base::AddressContext branch) -> boost::asio::awaitable<MergeResult<base::Hash>> {
    auto connection = co_await remote::service_connection(context);
    if (!connection) {
      // No remote configured: no remote latest (merge_start passes NoRemote over).
      if (remote::is_no_remote(connection.error())) {
        co_return std::unexpected(LibraryErrorKind::make(error_set::NoRemote{}));
      }
      co_return std::unexpected(failed(std::move(connection.error()), "acquiring remote"));
    }
    auto latest = co_await branch::query_remote_branch(context, branch);
    // An unknown branch stays BranchNotFound under the context: no remote latest.
    if (!latest) co_return std::unexpected(failed(std::move(latest.error()), "loading remote branch latest"));
    co_return *latest;
  };
}

namespace {

// Walks the first-parent line back from `start` for a revision that is, or
// merged, `wanted`; the line is left once its numbers drop below the wanted one.
boost::asio::awaitable<MergeResult<bool>> line_contains(const repository::RepositoryContext& context, base::Hash start,
                                                        const state::RevisionState& wanted, std::string_view found_text,
                                                        std::string_view missing_text) {
  const base::Hash wanted_address = wanted.state_address();
  const std::uint64_t wanted_number = wanted.header().revision;
  base::Hash current = start;
  std::uint64_t iterations = 0;
  while (current != base::Hash{}) {
    ++iterations;
    auto read = co_await state::read_state_data(context, current);
    if (!read) co_return std::unexpected(failed(std::move(read.error()), "deserializing state"));
    const state::StateHeader header = (*read)->header();
    if (current == wanted_address || header.other_parent == wanted_address) {
      base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "{}", found_text);
      base::kestrine_log(LogLevel::Debug, "kestrine_revision::find", "Found matching revision {} after {} iterations",
                         hash_text(current), iterations);
      co_return true;
    }
    // Numbers fall along the line, so the walk ends.
    if (header.revision < wanted_number || header.revision == 0 || header.parent == current) break;
    current = header.parent;
  }
  base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "{}", missing_text);
  base::kestrine_log(LogLevel::Debug, "kestrine_revision::find", "Found NO matching revision after {} iterations",
                     iterations);
  co_return false;
}

}  // namespace

boost::asio::awaitable<MergeResult<base::Hash>> locate_divergent_revision(const repository::RepositoryContext& context,
                                                                         base::AddressContext source_branch,
                                                                         std::optional<base::Hash> local_latest,
                                                                         std::optional<base::Hash> remote_latest) {
  if (!local_latest && !remote_latest) {
    auto described = co_await branch::load_mutable_value(context, "branch-metadata", source_branch);
    co_return std::unexpected(internal(described ? "Unable to load latest revision" : "Branch not found"));
  }
  if (local_latest && !remote_latest) co_return *local_latest;
  // Every line holds the empty start, so a branch with no local head takes the remote's.
  if (!local_latest) co_return *remote_latest;
  if (*local_latest == *remote_latest) co_return *local_latest;
  auto local = co_await state::read_state_data(context, *local_latest);
  if (!local) co_return std::unexpected(failed(std::move(local.error()), "deserializing local latest state"));
  auto remote = co_await state::read_state_data(context, *remote_latest);
  if (!remote) co_return std::unexpected(failed(std::move(remote.error()), "deserializing remote latest state"));
  auto remote_has_local =
      co_await line_contains(context, *remote_latest, **local, "Local LATEST found when iterating remote branch revisions",
                             "Local LATEST is not found when iterating remote branch revisions");
  if (remote_has_local && *remote_has_local) co_return *remote_latest;
  auto local_has_remote =
      co_await line_contains(context, *local_latest, **remote, "Remote LATEST found when iterating local branch revisions",
                             "Remote LATEST is not found when iterating local branch revisions");
  if (!local_has_remote) co_return std::unexpected(failed(std::move(local_has_remote.error()), "locating divergent source revision"));
  if (!*local_has_remote) {
    co_return std::unexpected(failed(internal("no revision found"), "locating divergent source revision"));
  }
  co_return *local_latest;
}

boost::asio::awaitable<MergeResult<MergeStartOutcome>> merge_start(MergeStartRequest r) {
  const repository::RepositoryContext& context = *r.context;
  if (r.refuse_over_staged_state) {
    // A merge stopped part-way keeps its record (its other parent, its
    // conflicts, what it wrote) until a commit finishes it or it is taken
    // back; staged work is the user's. Neither is merged over.
    auto free = co_await check_no_merge_in_progress(context);
    if (!free) co_return std::unexpected(std::move(free.error()));
    auto staged_anchor = co_await anchor::load_staged_anchor(context);
    if (!staged_anchor) co_return std::unexpected(failed(std::move(staged_anchor.error()), "loading staged anchor"));
    if (*staged_anchor && **staged_anchor != base::Hash{}) {
      auto staged = co_await state::read_state_data(context, **staged_anchor);
      if (!staged) co_return std::unexpected(failed(std::move(staged.error()), "deserializing staged state"));
      auto unstaged = co_await check_nothing_staged(*staged);
      if (!unstaged) co_return std::unexpected(std::move(unstaged.error()));
    }
  }
  std::optional<base::Hash> local_latest;
  if (auto head = co_await branch::load_branch_head(context, r.source_branch); head && *head != base::Hash{}) {
    local_latest = *head;
  }
  base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "Local latest {}",
                     local_latest ? hash_text(*local_latest) : std::string("None"));
  std::optional<base::Hash> remote_latest;
  if (!offline() && !r.merge_revision) {
    auto op = r.remote_latest(context, r.source_branch);
    auto remote = co_await std::move(op);
    if (remote) {
      if (*remote != base::Hash{}) remote_latest = *remote;
    } else if (!remote.error().holds<error_set::BranchNotFound>() && !remote.error().holds<error_set::NoRemote>()) {
      // A repository without a remote has no remote latest; anything else ends the merge.
      co_return std::unexpected(std::move(remote.error()));
    }
  }
  base::kestrine_log(LogLevel::Debug, MERGE_LOG_TARGET, "Remote latest {}",
                     remote_latest ? hash_text(*remote_latest) : std::string("None"));
  MergeResult<base::Hash> located = r.merge_revision ? MergeResult<base::Hash>(*r.merge_revision) : MergeResult<base::Hash>(base::Hash{});
  if (!r.merge_revision) located = co_await locate_divergent_revision(context, r.source_branch, local_latest, remote_latest);
  if (!located) co_return std::unexpected(std::move(located.error()));
  const base::Hash merge_revision = *located;

  auto merged_state = co_await state::read_state_data(context, merge_revision);
  if (!merged_state) {
    co_return std::unexpected(failed(std::move(merged_state.error()), "deserializing merge revision state"));
  }
  {
    // The incoming revision is often only on the remote: its structure comes
    // over in one go before the diff walks it.
    auto caching = state::cache_state_payloads_if_remote(*merged_state, r.context);
    co_await std::move(caching);
  }
  base::kestrine_log(LogLevel::Info, MERGE_LOG_TARGET, "Starting merge of branch {} revision {}", id_text(r.source_branch),
                     hash_text(merge_revision));
  api::KestrineBranchMergeStartBeginEventData begin{};
  begin.branch = r.source_branch;
  begin.revision = merge_revision;
  begin.revisionNumber = (*merged_state)->header().revision;
  emit(begin);
  if (r.source_branch == r.target_branch && merge_revision == r.current_revision) {
    co_return std::unexpected(internal(std::string(MERGE_WITH_ITSELF)));
  }

  // The incoming side is diffed with nothing excluded; the working copy's own
  // filter goes beside it for the local side.
  BranchDiffRequest diff_request;
  diff_request.context = repository::unfiltered_context(r.context);
  diff_request.filter = r.context->filter_share();
  diff_request.source_branch = r.source_branch;
  diff_request.source_revision = merge_revision;
  diff_request.target_branch = r.target_branch;
  diff_request.target_revision = r.current_revision;
  diff_request.diff = r.diff;
  diff_request.diff_base = r.diff_base;
  auto branch_diff_awaitable = branch_diff(std::move(diff_request));
  auto diffed = co_await std::move(branch_diff_awaitable);
  if (!diffed) co_return std::unexpected(failed(std::move(diffed.error()), "running diff3 for merge"));
  if (r.stop_when_nothing_to_merge && diffed->base == merge_revision) {
    base::kestrine_log(LogLevel::Info, MERGE_LOG_TARGET, "Nothing to merge: revision {} of branch {} is merged already",
                       hash_text(merge_revision), id_text(r.source_branch));
    MergeStartOutcome nothing;
    nothing.nothing_to_merge = true;
    nothing.signature = r.current_revision;
    nothing.diff_base = diffed->base;
    nothing.diff_source = diffed->source;
    co_return nothing;
  }

  MergeBranchRequest driver;
  driver.diff = std::move(*diffed);
  driver.context = r.context;
  driver.filesystem = r.filesystem;
  driver.target_branch = r.target_branch;
  driver.same_branch = r.source_branch == r.target_branch;
  driver.kind = MergeKind::Merge;
  driver.metadata_keys = r.metadata_keys;
  driver.clock = r.clock;
  driver.stage_only = r.stage_only;
  driver.record_with_merge = r.record_with_merge;
  const base::Hash diff_base = driver.diff.base, diff_source = driver.diff.source, diff_target = driver.diff.target;
  auto merge_branch_awaitable = merge_branch(std::move(driver));
  auto merged = co_await std::move(merge_branch_awaitable);
  if (!merged) co_return std::unexpected(std::move(merged.error()));

  MergeStartOutcome outcome;
  outcome.staged = merged->staged;
  outcome.signature = merged->staged_address;
  outcome.diff_base = diff_base;
  outcome.diff_source = diff_source;
  outcome.has_conflicts = (merged->staged->header().flags & 0x02) != 0;
  api::KestrineBranchMergeStartEndEventData end{};
  const realize::SyncProgressSnapshot s = realize::snapshot_sync_progress(*merged->progress);
  end.stats.fileUpdate = s.file_update;
  end.stats.fileUpdateTotal = s.file_update_total;
  end.stats.fileDelete = s.file_delete;
  end.stats.fileDeleteTotal = s.file_delete_total;
  end.stats.fileAutomerge = s.file_automerge;
  end.stats.fileConflict = s.file_conflict;
  end.stats.bytesUpdate = s.bytes_update;
  end.stats.bytesUpdateTotal = s.bytes_update_total;
  end.stats.discoveryComplete = s.discovery_complete;
  end.signature = merged->staged_address;
  end.hasConflicts = outcome.has_conflicts ? 1 : 0;
  emit(end);
  if (outcome.has_conflicts) {
    std::set<std::string> announced;
    for (const ConflictPair& pair : *merged->conflicts) {
      // Where the conflict is staged: this side's path when the two are one
      // inside the other (the equal path included), else the other side's.
      // One name in two spellings is staged at this side's, when it has one.
      const bool one_name = paths::lowercase(position_path(pair.incoming).text()) ==
                                paths::lowercase(position_path(pair.local).text()) &&
                            has_node(pair.local.to.mapping.node);
      const paths::RepoPath& path =
          one_name || strictly_nested(position_path(pair.incoming).text(), position_path(pair.local).text())
              ? position_path(pair.local)
              : position_path(pair.incoming);
      auto id = co_await state::lookup_node(*merged->staged, 0, path);
      paths::RepoPath named = path;
      // A path inside a folder this side made a file has its conflict on that file.
      for (std::string_view parent = paths::parent_text_or_empty(path.text()); (!id || !has_node(*id)) && !parent.empty();
           parent = paths::parent_text_or_empty(parent)) {
        named = paths::path_from_str(parent);
        id = co_await state::lookup_node(*merged->staged, 0, named);
      }
      if (!id || !has_node(*id)) named = path;
      bool open = true;
      if (id && has_node(*id)) {
        auto record = co_await state::get_node(*merged->staged, *id);
        open = !record || (node::has_all(record->flags, node::flags::StagedMergeConflict) &&
                           !node::has_all(record->flags, node::flags::StagedMergeResolved));
      }
      // A merge that only stages leaves the announcement to its caller, who
      // knows the paths the user sees.
      if (open && !r.stage_only && announced.insert(std::string(named.text())).second) {
        api::KestrineBranchMergeConflictFileEventData file{};
        file.path = base::KestrineString::make(named.text());
        emit(file);
      }
    }
    auto b = co_await state::read_state_data(context, diff_base);
    if (!b) co_return std::unexpected(failed(std::move(b.error()), "deserializing diff base state"));
    auto s2 = co_await state::read_state_data(context, diff_source);
    if (!s2) co_return std::unexpected(failed(std::move(s2.error()), "deserializing diff source state"));
    auto t = co_await state::read_state_data(context, diff_target);
    if (!t) co_return std::unexpected(failed(std::move(t.error()), "deserializing diff target state"));
    outcome.base_state = *b;
    outcome.source_state = *s2;
    outcome.target_state = *t;
    outcome.conflicts = merged->conflicts;
  }
  co_return outcome;
}

// ---------------------------------------------------------------------------
// Merge state and carry.

namespace {

// The abort's end when its hook stops it after `step`: what it stored so far
// written out unsynced, as the delayed flush may have done before a kill.
boost::asio::awaitable<std::optional<LibraryErrorKind>> stop_after(const repository::RepositoryContext& context,
                                                                   const AbortStepHook& hook, AbortStep step) {
  if (!hook || hook(step)) co_return std::nullopt;
  (void)co_await repository::flush_stores(context, false);
  co_return internal("Abort stopped");
}

}  // namespace

boost::asio::awaitable<MergeResult<void>> check_no_merge_in_progress(const repository::RepositoryContext& context) {
  // A commit a crash interrupted is finished first: its staged state is not a merge's.
  auto recovered = co_await commit::recover_interrupted_commit(context);
  if (!recovered) co_return std::unexpected(failed(std::move(recovered.error()), "Failed to recover interrupted commit"));
  auto staged = co_await anchor::load_staged_anchor(context);
  if (!staged || !*staged || **staged == base::Hash{}) co_return MergeResult<void>{};
  auto read = co_await state::read_state_data(context, **staged);
  if (!read) co_return MergeResult<void>{};
  if (((*read)->header().flags & (0x04 | 0x08 | 0x10)) != 0) {
    co_return std::unexpected(internal(std::string(MERGE_IN_PROGRESS)));
  }
  co_return MergeResult<void>{};
}

boost::asio::awaitable<MergeResult<std::size_t>> abort_merge(ContextHandle context, AbortStepHook after_step) {
  auto staged_anchor = co_await anchor::load_staged_anchor(*context);
  if (!staged_anchor) co_return std::unexpected(failed(std::move(staged_anchor.error()), "loading staged anchor"));
  if (!*staged_anchor || **staged_anchor == base::Hash{}) co_return std::unexpected(internal(std::string(NO_MERGE_IN_PROGRESS)));
  auto read = co_await state::read_state_data(*context, **staged_anchor);
  if (!read) co_return std::unexpected(failed(std::move(read.error()), "deserializing staged state"));
  state::RevisionStateHandle merged = std::move(*read);
  const state::StateHeader header = merged->header();
  if ((header.flags & (state::HEADER_MERGE | state::HEADER_CHERRY_PICK | state::HEADER_REVERT)) == 0) {
    co_return std::unexpected(internal(std::string(NO_MERGE_IN_PROGRESS)));
  }
  auto current_anchor = co_await anchor::load_current_anchor(*context);
  if (!current_anchor) {
    co_return std::unexpected(failed(std::move(current_anchor.error()), "Failed to deserialize current revision anchor"));
  }
  auto current_read = co_await state::read_state_data(*context, current_anchor->hash);
  if (!current_read) co_return std::unexpected(failed(std::move(current_read.error()), "deserializing current state"));
  state::RevisionStateHandle current = std::move(*current_read);

  // The merge's writes go back to what the current revision holds, by the
  // record it noted them in before each was made: a file still the one the
  // merge wrote gets the current content (or goes, where the current
  // revision has none), what it removed comes back where nothing stands, a
  // folder it made goes once empty. A file that is not the merge's write (an
  // untracked file of the user's, one edited or written again since) is left
  // as it is, whatever it holds.
  auto tree = context->working_tree_path();
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  auto record_path = merge_write_record_path(*context);
  if (!record_path) co_return std::unexpected(std::move(record_path.error()));
  std::size_t restored = 0;
  {
    auto loading = fs::load_write_record(*record_path);
    auto loaded = co_await std::move(loading);
    const fs::WriteRecordHeader expected{fs::MERGE_WRITES, header.parent, header.other_parent};
    if (loaded && *loaded && (*loaded)->header == expected) {
      // The take-back's own writes are no merge's: its provider notes nothing
      // but the temporaries they make, on the record being taken back.
      const fs::ProviderHandle provider = fs::FilesystemProvider::make_os(*tree);
      auto going = fs::WriteRecord::begin(*record_path, expected, true, true);
      auto going_on = co_await std::move(going);
      if (going_on) provider->set_temporary_record(std::move(*going_on));
      auto taking = fs::take_back_recorded_writes(*context, *provider, **loaded, current);
      auto taken = co_await std::move(taking);
      if (!taken) co_return std::unexpected(failed(std::move(taken.error()), "taking back the merge's writes"));
      restored = taken->taken_back;
    } else {
      const std::string why = !loaded ? loaded.error().to_string() : "none names it";
      base::kestrine_log(LogLevel::Warn, MERGE_LOG_TARGET,
                         "No record of the writes of the merge of {} can be read ({}): the working files are left as "
                         "they are",
                         base::fmt_hash(header.other_parent), why);
    }
  }

  auto stopped_at_files = co_await stop_after(*context, after_step, AbortStep::RestoredFiles);
  if (stopped_at_files) co_return std::unexpected(std::move(*stopped_at_files));

  // Nothing staged any more but the marks the merge carried for its commit:
  // they are set on the current revision and the state they make replaces
  // the merge's as the staged anchor, one record. The carry is read, not
  // taken: were it cleared first, a kill before the anchor is on disk would
  // leave the merge in progress without its marks.
  auto carry = co_await commit::read_merge_carry(*context, header.parent, header.other_parent);
  if (!carry) co_return std::unexpected(failed(std::move(carry.error()), "Failed reading merge dirty-tracking carry"));
  base::Hash after_abort{};
  if (!carry->paths.empty()) {
    dirty::RememberedStagedRecords records(context, current_anchor->hash);
    auto mark = dirty::apply_dirty_paths(carry->paths, context, records);
    auto remarked = co_await std::move(mark);
    if (!remarked) co_return std::unexpected(failed(std::move(remarked.error()), "Failed to apply merge dirty-tracking carry"));
    after_abort = records.staged();
  }
  if (after_abort == base::Hash{} || after_abort == current_anchor->hash) {
    auto cleared = co_await anchor::clear_staged_anchor(*context);
    if (!cleared) co_return std::unexpected(failed(std::move(cleared.error()), "clearing staged anchor"));
  } else {
    auto stored = co_await anchor::store_staged_anchor(*context, after_abort);
    if (!stored) co_return std::unexpected(failed(std::move(stored.error()), "storing staged anchor"));
  }
  auto flushed = co_await repository::flush_stores(*context);
  if (!flushed) co_return std::unexpected(failed(std::move(flushed.error()), "aborting merge"));
  auto stopped_at_staged = co_await stop_after(*context, after_step, AbortStep::StagedReplaced);
  if (stopped_at_staged) co_return std::unexpected(std::move(*stopped_at_staged));

  // A carry left behind by a kill here would name parents no later commit
  // has, and be dropped by the commit that reads it; clearing it now keeps
  // it from outliving the merge.
  if (carry->consumed) {
    auto store = context->mutable_store();
    const keys::StoreKey key = commit::merge_carry_key();
    const storage::MutableValue zero{};
    auto clear = store->store(context->id(), key.hash, zero, key.kind);
    auto cleared = co_await std::move(clear);
    if (!cleared) co_return std::unexpected(failed(std::move(cleared.error()), "Failed to clear merge dirty-tracking key"));
    auto synced = co_await repository::flush_stores(*context);
    if (!synced) co_return std::unexpected(failed(std::move(synced.error()), "aborting merge"));
  }
  auto stopped_at_carry = co_await stop_after(*context, after_step, AbortStep::CarryCleared);
  if (stopped_at_carry) co_return std::unexpected(std::move(*stopped_at_carry));
  // The merge is over: nothing at its side files' names is the library's now.
  // The record of side files goes first: a stop before the record of writes
  // goes leaves that record, which the next merge replaces as it begins,
  // never notes of side files that a later merge of the same scope would go
  // on with and take the user's files for its own.
  const fs::SideFileMerge merge_sides{header.parent, header.other_parent};
  auto clearing_sides = fs::clear_side_file_record(*context, merge_sides);
  (void)co_await std::move(clearing_sides);
  auto stopped_at_sides = co_await stop_after(*context, after_step, AbortStep::SideFileRecordCleared);
  if (stopped_at_sides) co_return std::unexpected(std::move(*stopped_at_sides));
  auto clear_write_record_awaitable = fs::clear_write_record(*record_path);
  (void)co_await std::move(clear_write_record_awaitable);
  base::kestrine_log(LogLevel::Info, MERGE_LOG_TARGET, "Aborted merge of {}, {} paths restored",
                     base::fmt_hash(header.other_parent), restored);
  co_return restored;
}

std::vector<std::uint8_t> encode_merge_carry(const base::Hash& parent, const base::Hash& other_parent,
                                             std::span<const paths::RepoPath> paths) {
  std::vector<std::uint8_t> blob(80, 0);
  auto put_u32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) blob[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  std::memcpy(blob.data(), "MDTB", 4);
  put_u32(4, 1);
  std::memcpy(blob.data() + 8, parent.bytes.data(), 32);
  std::memcpy(blob.data() + 40, other_parent.bytes.data(), 32);
  put_u32(72, static_cast<std::uint32_t>(paths.size()));
  for (const paths::RepoPath& path : paths) {
    const std::string_view text = path.text();
    const std::size_t at = blob.size();
    blob.resize(at + 4 + text.size());
    put_u32(at, static_cast<std::uint32_t>(text.size()));
    std::memcpy(blob.data() + at + 4, text.data(), text.size());
  }
  return blob;
}

namespace {

// Visits every live node below the root, parents before their children,
// without recursion; the walk is bounded by the state's slot count.
using NodeVisit = std::function<void(const Node&, const std::string&)>;
boost::asio::awaitable<MergeResult<void>> walk_tree(state::RevisionState& st, const NodeVisit& visit) {
  auto root = co_await state::get_node(st, 0);
  if (!root) co_return std::unexpected(failed(std::move(root.error()), "Node not found"));
  const std::uint64_t limit = static_cast<std::uint64_t>(st.block_count() + 1) * 512;
  std::uint64_t visited = 0;
  std::vector<std::pair<std::uint32_t, std::string>> pending;  // first child, parent path
  if (root->child != 0) pending.emplace_back(root->child, std::string());
  while (!pending.empty()) {
    auto [id, parent] = std::move(pending.back());
    pending.pop_back();
    while (id != 0 && id != node::NO_NODE) {
      if (++visited > limit) co_return std::unexpected(internal("Node tree has a cycle"));
      auto record = co_await state::get_node(st, id);
      if (!record) co_return std::unexpected(failed(std::move(record.error()), "Node not found"));
      auto name = co_await state::node_name_by_id(st, id);
      if (!name) co_return std::unexpected(failed(std::move(name.error()), "Node not found"));
      if ((record->flags & node::flags::Discarded) == 0) {
        std::string path = parent.empty() ? *name : parent + "/" + *name;
        visit(*record, path);
        if (record->child != 0 && (record->flags & node::flags::Link) == 0) pending.emplace_back(record->child, path);
      }
      id = record->sibling;
    }
  }
  co_return MergeResult<void>{};
}

}  // namespace

boost::asio::awaitable<MergeResult<std::optional<paths::RepoPath>>> first_unresolved_conflict(
    state::RevisionState& staged) {
  std::optional<paths::RepoPath> open;
  const NodeVisit visit = [&](const Node& record, const std::string& path) {
    if (!open && node::has_all(record.flags, node::flags::StagedMergeConflict) &&
        !node::has_all(record.flags, node::flags::StagedMergeResolved)) {
      open = paths::path_from_str(path);
    }
  };
  auto walked = co_await walk_tree(staged, visit);
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  co_return open;
}

namespace {

boost::asio::awaitable<MergeResult<void>> store_carry_blob(const repository::RepositoryContext& context,
                                                           const base::Hash& parent, const base::Hash& other_parent,
                                                           const std::vector<paths::RepoPath>& dirty) {
  const std::vector<std::uint8_t> blob = encode_merge_carry(parent, other_parent, dirty);
  const immutable::StoreHandle handle = context.revision_store();
  const immutable::WriteOptions options = context.make_write_options();
  auto write = immutable::write_immutable_content(handle, options,
                                                  io::SharedBytes::copy_of(std::span<const std::uint8_t>(blob)), {});
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(failed(std::move(written.error()), "Failed to write merge dirty-tracking blob"));
  auto store = context.mutable_store();
  if (!context.has_write_access() || !store) {
    co_return std::unexpected(internal("Write token required to store merge carry"));
  }
  storage::MutableValue value{};
  std::copy(written->hash.bytes.begin(), written->hash.bytes.end(), value.begin());
  const keys::StoreKey key = commit::merge_carry_key();
  auto stored = co_await store->store(context.id(), key.hash, value, key.kind);
  if (!stored) co_return std::unexpected(failed(std::move(stored.error()), "Failed to store merge dirty-tracking key"));
  base::kestrine_log(LogLevel::Debug, MERGE_CARRY_LOG_TARGET, "Stored merge dirty-tracking carry: {} paths, parents {} / {}",
                     dirty.size(), hash_text(parent), hash_text(other_parent));
  co_return MergeResult<void>{};
}

}  // namespace

boost::asio::awaitable<MergeResult<void>> check_nothing_staged(const state::RevisionStateHandle& staged) {
  if (!staged) co_return MergeResult<void>{};
  auto root = co_await state::get_node(*staged, 0);
  if (!root) {
    co_return std::unexpected(failed(failed(std::move(root.error()), "Node not found"), "checking staged nodes"));
  }
  // Staging marks the changed nodes and their folders but never the root
  // itself: a staged child of the root says as much as a staged root.
  bool staged_changes = (root->flags & node::flags::Staged) != 0;
  if (!staged_changes) {
    auto child = co_await state::has_staged_child(*staged, 0);
    if (!child) {
      co_return std::unexpected(failed(failed(std::move(child.error()), "Node not found"), "checking staged nodes"));
    }
    staged_changes = *child;
  }
  if (staged_changes) co_return std::unexpected(internal(std::string(MERGE_WITH_STAGED_STATE)));
  co_return MergeResult<void>{};
}

boost::asio::awaitable<MergeResult<void>> store_merge_carry(const repository::RepositoryContext& context,
                                                            const base::Hash& parent, const base::Hash& other_parent,
                                                            state::RevisionStateHandle staged) {
  if (!staged) co_return MergeResult<void>{};
  auto unstaged = co_await check_nothing_staged(staged);
  if (!unstaged) co_return std::unexpected(std::move(unstaged.error()));
  // The walk consults the repository's filter, whose verdict cache is all it changes.
  auto& filtering = const_cast<repository::RepositoryContext&>(context);
  auto collect_dirty_paths_awaitable = state::collect_dirty_paths(staged, filtering);
  auto dirty = co_await std::move(collect_dirty_paths_awaitable);
  if (!dirty) co_return std::unexpected(failed(std::move(dirty.error()), "collecting dirty paths from staged state"));
  if (dirty->empty()) co_return MergeResult<void>{};
  auto stored = co_await store_carry_blob(context, parent, other_parent, *dirty);
  co_return context_of<void>(std::move(stored), "storing merge dirty-tracking carry");
}

boost::asio::awaitable<MergeResult<base::Hash>> auto_commit_merge(const CommitStep& commit, std::string message) {
  auto op = commit(std::move(message));
  auto committed = co_await std::move(op);
  co_return context_of<base::Hash>(std::move(committed), "auto-committing merge");
}

}  // namespace kestrine::revision::merge
