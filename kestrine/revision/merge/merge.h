// Merging a diverged revision of a branch into the working copy.
//
// `merge_start` picks the revision to merge (the newer of the branch's local
// and remote latest; two diverged lines are refused), runs the branch diff
// against the working copy's current revision through its diff base and
// hands the result to `merge_branch`, which checks the working files, writes
// the non-conflicting changes and then the conflicts (merged text, or the
// "~mine", "~theirs" and "~base" side files), records both parents and the
// revision metadata in the staged state and stores the staged anchor. The
// merge never commits by itself: `auto_commit_merge` runs the commit step a
// caller hands in.
//
// Around it: `check_no_merge_in_progress` (a staged state with operation
// flags means a merge, cherry-pick or revert is under way) and
// `store_merge_carry`, which keeps the working copy's dirty paths for the
// commit that has the merge's parents.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/error-set/sets.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/revision/stream/stream.h"

namespace kestrine::revision::merge {

using error_set::LibraryErrorKind;
template <class T>
using MergeResult = std::expected<T, LibraryErrorKind>;
using realize::ConflictPair;
using realize::MergeKind;
using ContextHandle = std::shared_ptr<repository::RepositoryContext>;

inline constexpr std::string_view BRANCH_LOG_TARGET = "kestrine_revision::branch";
inline constexpr std::string_view MERGE_LOG_TARGET = "kestrine_revision::branch::merge";
inline constexpr std::string_view MERGE_CARRY_LOG_TARGET = "kestrine_revision::merge_carry";
inline constexpr std::size_t BRANCH_DIFF_CHANNEL_CAPACITY = 256;
inline constexpr std::size_t MAX_OUTSTANDING_MERGE_TASKS = 1000;

inline constexpr std::string_view MERGE_IN_PROGRESS = "A merge is already in progress";
inline constexpr std::string_view MERGE_WITH_STAGED_STATE = "Cannot merge with staged state";
inline constexpr std::string_view MERGE_WITH_ITSELF = "Cannot merge a branch with itself";
inline constexpr std::string_view DIFF3_CHANNEL_CLOSED = "diff3 channel closed";

// The path a change is about: a deletion's first side, else its second side.
const paths::RepoPath& position_path(const stream::NodeChange& change);

// ---------------------------------------------------------------------------
// Branch diff entries and the conflict-pair step.

// One entry of a branch diff: a change, or a path both sides changed.
using DiffEntry = std::variant<stream::NodeChange, ConflictPair>;

// Where the conflict-pair step passes entries on; false: the receiver is gone.
class DiffSink {
 public:
  virtual ~DiffSink() = default;
  virtual boost::asio::awaitable<bool> send(DiffEntry entry) = 0;
};

// Whether the pair's three versions (base, theirs, mine) merge as text
// without a conflict block. Each version is written to a private scratch
// file (the per-user temporary folder, created exclusively, mode 0600) that
// is removed before the call returns; a version that is no regular file, a
// version that is not text in full or a failed merge leaves the conflict.
// Fails only when a node block cannot be read.
boost::asio::awaitable<MergeResult<bool>> trial_merge_is_clean(const ConflictPair& pair);

// Passes one entry on. A conflict pair whose trial merge is clean is still
// passed on as the pair, its local change marked `ConflictAutomerged`: the
// conflict realize then writes the merged text over the working file (a
// single local change in its place would drop the incoming edits).
boost::asio::awaitable<MergeResult<void>> diff3_step(DiffEntry entry, bool auto_resolve, DiffSink& sink);

// ---------------------------------------------------------------------------
// Branch diff.

struct BranchDiff {
  std::vector<stream::NodeChange> changes;  // from the current revision's side to the merged side
  std::vector<ConflictPair> conflicts;
  base::Hash base;
  base::Hash source;
  base::Hash target;
};

// The three-way state diff of base, source and target, sending its entries
// to the sink as it finds them.
struct ThreeWayDiffRequest {
  ContextHandle context;
  base::Hash base, source, target;
  // The filter of the target side's diff (empty: the context's own).
  repository::FilterShare filter;
};
using ThreeWayDiff = std::function<boost::asio::awaitable<MergeResult<void>>(ThreeWayDiffRequest, DiffSink&)>;
// The library's three-way diff (`revdiff::diff_revisions` over the three
// states, the source side under the request's context, the target side under
// the request's filter), its entries passed to the sink as they come; a sink
// that is gone ends the diff.
ThreeWayDiff revision_three_way_diff();

// The diff base of two revisions (the common ancestor the comparison uses).
using DiffBaseStep = std::function<boost::asio::awaitable<MergeResult<base::Hash>>(
    const repository::RepositoryContext&, base::AddressContext source_branch, base::Hash source_revision,
    base::AddressContext target_branch, base::Hash target_revision)>;
DiffBaseStep history_diff_base();

struct BranchDiffRequest {
  ContextHandle context;
  base::AddressContext source_branch;
  base::Hash source_revision;
  base::AddressContext target_branch;
  base::Hash target_revision;
  // Handed on unchanged to the three-way diff.
  repository::FilterShare filter;
  bool auto_resolve = true;
  ThreeWayDiff diff = revision_three_way_diff();
  DiffBaseStep diff_base = history_diff_base();
};
// Refuses a zero base; every entry goes through `diff3_step`.
boost::asio::awaitable<MergeResult<BranchDiff>> branch_diff(BranchDiffRequest request);

// ---------------------------------------------------------------------------
// Merge driver.

// Records a caller's own data in a staged state before it is stored.
using StagedRecordStep = std::function<boost::asio::awaitable<MergeResult<void>>(state::RevisionState&)>;

struct MergeBranchRequest {
  BranchDiff diff;
  ContextHandle context;
  // The working copy's filesystem (default: the context's working tree).
  fs::SourceHandle filesystem;
  base::AddressContext target_branch;
  bool same_branch = false;
  MergeKind kind = MergeKind::Merge;
  // Revision metadata keys the merged side passes on (none: every key that
  // describes no single revision).
  std::optional<std::vector<std::string>> metadata_keys;
  std::shared_ptr<filter::PathFilter> filter;
  const vellumo::common::Clock* clock = &vellumo::common::system_clock();
  // The merged side is staged and recorded only: no working file is read or
  // written, whatever the filesystem. A merge inside a linked repository runs
  // so: its files are those the link's folder of the holding working copy
  // shows, and the link merge writes them there. A conflict is staged open
  // with the local side's node; a pair whose text merges cleanly is staged
  // with the merged text.
  bool stage_only = false;
  // Written into the merge's in-progress record and into its staged state,
  // each before it is stored: what the caller's own resumption needs (the
  // with-links mode's merged links), durable in the same step as the merge.
  StagedRecordStep record_with_merge;
};

struct MergeBranchOutcome {
  realize::ConflictList conflicts;
  state::RevisionStateHandle staged;
  std::shared_ptr<realize::SyncProgressCounters> progress;
  base::Hash staged_address;
};

// Before the revision metadata, each merged change's file takes the source's
// file metadata (`carry_merge_metadata`, one task per change, every task
// waited for, the first failure reported). Incoming link nodes whose source
// paths overlap within one linked repository are refused before anything is
// written (InvalidArguments "incoming source path {} overlaps incoming
// source path {} in the same repository").
//
// Only the changes the working-file check keeps are written (a cherry-pick
// keeps local edits and drops their changes; a merge or revert refuses them
// with LocalModifications). A failure before the staged anchor is stored
// leaves that anchor untouched; files already written stay.
boost::asio::awaitable<MergeResult<MergeBranchOutcome>> merge_branch(MergeBranchRequest request);

// The file-metadata reference of a file the merge took from the source: the
// first 32 bytes of the entry of the node at `path` in `source`, written over
// those of the node at `path` in `staged` (the rest of the entry stays; the
// block is listed as modified once). A path either state has no node at is
// skipped with the debug line "Merge metadata skipped due to missing
// 'source' node for {}" (or 'staged'). Links are not followed.
boost::asio::awaitable<MergeResult<void>> carry_merge_metadata(state::RevisionState& source, state::RevisionState& staged,
                                                               const paths::RepoPath& path);

// Makes the subtree at the graft entry's path in `staged` equal to the
// adopted subtree of the entry's second side, node by node, diffed under
// `unfiltered`: new nodes are added (parents first) with the source's content
// and the flags File, Link, ExternalNameDeprecated and Discarded only; nodes
// on both sides take the source's mode, size and content and are staged as
// merged; nodes only in the staged subtree are discarded (children first);
// each touched node takes the source's file metadata entry; the graft
// directory is staged. Returns the number of nodes touched. A path the staged
// state does not hold is "Invalid graft path".
boost::asio::awaitable<MergeResult<std::uint32_t>> graft_subtree(stream::NodeChange entry, ContextHandle unfiltered,
                                                                 state::RevisionStateHandle staged);

// ---------------------------------------------------------------------------
// Merge start.

// The branch's latest revision on the remote revision service. The default
// asks the context's remote; a repository without one (NoRemote) and an
// unknown branch (BranchNotFound) both mean "no remote latest".
using RemoteLatestStep = std::function<boost::asio::awaitable<MergeResult<base::Hash>>(
    const repository::RepositoryContext&, base::AddressContext branch)>;
RemoteLatestStep remote_branch_latest();

struct MergeStartRequest {
  base::Hash current_revision;
  base::AddressContext source_branch;
  base::AddressContext target_branch;
  ContextHandle context;
  fs::SourceHandle filesystem;
  std::optional<std::vector<std::string>> metadata_keys;
  ThreeWayDiff diff = revision_three_way_diff();
  DiffBaseStep diff_base = history_diff_base();
  RemoteLatestStep remote_latest = remote_branch_latest();
  const vellumo::common::Clock* clock = &vellumo::common::system_clock();
  // The revision to merge when the caller has already chosen it (a sync's
  // remote target); none: located from the branch's local and remote latest.
  std::optional<base::Hash> merge_revision;
  // Handed on to the merge driver (MergeBranchRequest::stage_only).
  bool stage_only = false;
  // Handed on to the merge driver (MergeBranchRequest::record_with_merge).
  StagedRecordStep record_with_merge;
  // A revision already merged (the diff base is the revision to merge: the
  // current revision holds it, or a merge of it) brings nothing in: the
  // outcome says so and the driver is not run, so that nothing is written or
  // recorded. Off: such a merge is staged as any other (the link merges,
  // which tell a link with nothing to merge apart themselves).
  bool stop_when_nothing_to_merge = false;
  // A staged anchor holding a merge in progress or staged nodes refuses the
  // merge ("A merge is already in progress", "Cannot merge with staged
  // state") before anything is read or written. Off only for callers that
  // checked the working copy themselves (a sync's merge, which carries the
  // dirty paths first) or merge over a record of their own (a link merge
  // resumed from its checkpoint, a linked repository's staged merge).
  bool refuse_over_staged_state = true;
};

struct MergeStartOutcome {
  // Nothing to bring in (`stop_when_nothing_to_merge`): no staged state, the
  // signature is the current revision, the diff base and source the merged one.
  bool nothing_to_merge = false;
  state::RevisionStateHandle staged;
  base::Hash signature;
  base::Hash diff_base;
  base::Hash diff_source;
  bool has_conflicts = false;
  // Only with conflicts: the three diff states and the conflict pairs.
  state::RevisionStateHandle base_state, source_state, target_state;
  realize::ConflictList conflicts;
};

// The revision of the source branch that is merged: the newer of its local
// and remote latest; "no revision found" (in "locating divergent source
// revision") when neither contains the other.
boost::asio::awaitable<MergeResult<base::Hash>> locate_divergent_revision(const repository::RepositoryContext& context,
                                                                         base::AddressContext source_branch,
                                                                         std::optional<base::Hash> local_latest,
                                                                         std::optional<base::Hash> remote_latest);

boost::asio::awaitable<MergeResult<MergeStartOutcome>> merge_start(MergeStartRequest request);

// ---------------------------------------------------------------------------
// Merge state and carry.

// Internal "A merge is already in progress" when the staged anchor names a
// state with operation flags (merge, cherry-pick or revert). A commit a
// crash interrupted is rolled forward first.
boost::asio::awaitable<MergeResult<void>> check_no_merge_in_progress(const repository::RepositoryContext& context);

inline constexpr std::string_view NO_MERGE_IN_PROGRESS = "No merge in progress";
// The steps of an abort, in order. Each is on disk before the next begins,
// so that an abort killed anywhere is either still a merge in progress (and
// can be aborted again or finished) or an abort that stands.
enum class AbortStep {
  RestoredFiles,  // the working files are back at the current revision's content
  StagedReplaced, // the staged anchor names the current revision with the carried marks (or nothing)
  CarryCleared,   // the carry key is cleared
  SideFileRecordCleared,  // the record of the merge's side files is removed (its record of writes not yet)
};
// Called after each step; false stops the abort there as a kill would: what
// it has stored so far is written out unsynced (as the delayed flush may
// have done) and the abort ends with Internal "Abort stopped". Tests walk
// the kills with it.
using AbortStepHook = std::function<bool(AbortStep)>;

// Abandons the merge the staged anchor records, finished or cut short by a
// crash: every path it marked before writing, and every path its staged
// state holds otherwise than the current revision, goes back to the current
// revision's content (a file the current revision lacks is removed; folders
// and conflict side files stay). A merge cut short had nothing to mark where
// it adds a file the current revision lacks: each such file of the merged
// revision that the working copy holds as that revision has it is removed,
// and then the folders of that revision the current one lacks, once empty. Then, in one record, the staged anchor
// becomes the current revision with the carried dirty marks set again (or
// is cleared when there are none), synced before the carry key is cleared
// and synced in turn. The number of paths restored; Internal "No merge in
// progress" without such a staged state.
boost::asio::awaitable<MergeResult<std::size_t>> abort_merge(ContextHandle context, AbortStepHook after_step = {});

// The carry blob: "MDTB", version 1, both parents, the path count, then each
// path as a u32 length and its UTF-8 text.
std::vector<std::uint8_t> encode_merge_carry(const base::Hash& parent, const base::Hash& other_parent,
                                             std::span<const paths::RepoPath> paths);
// Before a merge: "Cannot merge with staged state" when the staged state has
// staged changes (its root, or a child of the root, marked staged); else the staged state's dirty paths (if any) stored as the carry
// under the carry key the commit reads (`commit::merge_carry_key`). Without a
// staged state nothing happens.
// "Cannot merge with staged state" when `staged` has staged changes (its
// root, or a child of the root, marked staged); none: nothing to refuse.
boost::asio::awaitable<MergeResult<void>> check_nothing_staged(const state::RevisionStateHandle& staged);

boost::asio::awaitable<MergeResult<void>> store_merge_carry(const repository::RepositoryContext& context,
                                                            const base::Hash& parent, const base::Hash& other_parent,
                                                            state::RevisionStateHandle staged);

// The commit that makes a merge a revision, handed in by the caller: the
// message, the staged state's parents taken as the revision's parents.
using CommitStep = std::function<boost::asio::awaitable<MergeResult<base::Hash>>(std::string message)>;
// The commit step's new revision; its failure in "auto-committing merge".
boost::asio::awaitable<MergeResult<base::Hash>> auto_commit_merge(const CommitStep& commit, std::string message);
// The library's commit of the context's staged state with the message.
CommitStep library_commit_step(ContextHandle context);

// The first path of a staged state still in conflict (a node flagged as a
// merge conflict and not resolved), none when there is none; a commit refuses
// to go on while one is left.
boost::asio::awaitable<MergeResult<std::optional<paths::RepoPath>>> first_unresolved_conflict(
    state::RevisionState& staged);

// ---------------------------------------------------------------------------
// Sync merge.

// The durable steps of a merge inside a linked repository, for the tests
// that stop a run between them as a kill would.
enum class LinkMergeStep {
  Merged,        // the linked repository's merge is staged there
  Checkpointed,  // the with-links mode's checkpoint records the link
  // The with-links mode's merge of the working copy's own repository is
  // staged (its staged anchor written, not yet synced); the path is empty.
  RepositoryMerged,
  // The single-link mode's files for the new pin, and those of its open
  // conflicts, are written under the link's folder; the working copy's
  // staged state is not stored yet.
  FilesWritten,
};
// Called after each step with the link's path; false stops the run there
// with Internal "Link merge stopped".
using LinkMergeStepHook = std::function<bool(LinkMergeStep, std::string_view link_path)>;

// What a sync merge is asked to do; the revision sync passes the defaults (an
// empty message, no inherited revision metadata, the commit not held back).
struct SyncMergeArguments {
  std::string message;
  std::optional<std::vector<std::string>> key_filter = std::vector<std::string>{};
  bool suppress_commit = false;
  // The revision of `branch` to merge; none: the branch's newer latest.
  std::optional<base::Hash> merge_revision;
  // The single-link mode: only the link at this path is merged, inside its
  // own repository (none: the plain mode).
  std::optional<std::string> link;
  // The with-links mode (without `link`): every link that can take part is
  // merged inside its own repository, resumably, then the repository itself.
  bool with_links = false;
  LinkMergeStepHook after_link_step;
};

// Merges `branch` into the working copy (the plain mode: the repository
// itself): the merge carry and the in-progress check, the merge entry, then,
// with no conflicts, outside a dry run and unless held back, the automatic
// commit. The commit's revision, or the merged staged state's address; a
// branch already merged brings nothing in: nothing is written or recorded,
// and the answer is the current revision. The
// link pins of the result are compared with the merged branch's first: a pin
// both sides moved fails the merge ("Link pin conflict at ..."), and nothing
// is committed. With `arguments.link` only that link is merged: a link whose
// repository cannot be reached or does not know the branch, or whose content
// does not diverge from the branch's, is skipped with a
// `branchMergeLinkSkipped` event (reasons 1 and 3) and the working copy's
// state is the answer; a link with automatic following off is refused.
// Otherwise the link's repository merges the branch into the link's pin,
// staging only; the files that differ between the old and the new pin are
// verified and written under the link's folder (a folder that is a link, or
// a name that is no safe path component, is refused before anything is
// written), its open conflicts realized there and announced with
// `branchMergeConflictFile` at the paths the user sees, and the working
// copy's staged state takes the new pin and a link merge state of the one
// link (with the merge marks when conflicts are left), committed unless
// conflicts are left or the commit is held back. A link held by a linked
// repository is merged inside its own repository the same way, its new pin
// staged in its holder and every holder re-pinned up to the working copy.
//
// With `arguments.with_links` every link of the current state is merged so,
// one after the other: a link whose automatic following is off, whose
// repository cannot be reached, whose pin is the branch's head already or
// whose content does not diverge is skipped with `branchMergeLinkSkipped`
// (reasons 0 to 3). After each link's merge a checkpoint (the current state
// with the merge marks, the link's new pin and the list of merged links) is
// stored as the staged anchor and synced, so that a run cut short resumes
// after the last merged link. When some link's merge leaves conflicts they
// are realized under the links' folders and the checkpoint's state, the new
// pins staged, is anchored; otherwise the repository itself is merged, the
// merged links' pins are written into the result, the pins only the merged
// branch moved are carried over (a pin both sides moved fails the merge
// before anything of this step is written), and the result is committed
// unless conflicts are left or the commit is held back. A staged state with
// merge marks but no merged links is "Cannot merge with staged state".
boost::asio::awaitable<MergeResult<base::Hash>> sync_merge(ContextHandle context, base::AddressContext branch,
                                                           SyncMergeArguments arguments);

}  // namespace kestrine::revision::merge
