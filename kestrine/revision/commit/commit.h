// Committing a working copy's staged state.
//
// `set_revision_metadata` fills the commit keys of a revision metadata blob
// ("branch", "timestamp", "message", the identity keys, "p4-changelist") and
// then the caller's extra typed entries, in list order; a later key of the
// same name replaces an earlier one. Extra entries come as three parallel
// lists that must be of equal length: unequal lists are refused before the
// blob is touched.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock/clock.h"
#include "kestrine/api/records.h"
#include "kestrine/base/fragment_write_counts.h"
#include "kestrine/base/types.h"
#include "kestrine/config/records.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/keys/instance_keys.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::fs {
class FilesystemProvider;
}

namespace kestrine::revision::commit {

using error_set::LibraryErrorKind;
template <class T>
using CommitResult = std::expected<T, LibraryErrorKind>;

inline constexpr std::string_view COMMIT_LOG_TARGET = "kestrine_revision::commit";
inline constexpr std::string_view P4_CHANGELIST_VARIABLE = "KESTRINE_P4_CHANGELIST";

// The commit's argument record.
struct CommitRequest {
  std::string message;
  std::optional<std::string> link;
  std::optional<std::string> layer;
  std::map<std::string, std::string> link_messages;
  std::map<std::string, std::string> layer_messages;
};

// The counters of one commit, shared by all its steps and tasks.
struct CommitCounters {
  std::atomic<std::uint64_t> directory_count{0};
  std::atomic<std::uint64_t> directory_total{0};
  std::atomic<std::uint64_t> file_count{0};
  std::atomic<std::uint64_t> file_total{0};
  std::atomic<std::uint64_t> file_modify_count{0};
  std::atomic<std::uint64_t> bytes_total{0};
  std::atomic<bool> discovery_complete{false};
  std::atomic<std::uint64_t> directory_delete_count{0};
  std::atomic<std::uint64_t> file_delete_count{0};
  std::atomic<std::uint64_t> bytes_transferred{0};
  std::atomic<std::uint64_t> added{0};
  std::atomic<std::uint64_t> moved{0};
  std::atomic<std::uint64_t> copied{0};
  std::atomic<std::uint64_t> modified{0};  // every other change
  std::atomic<std::uint64_t> file_bytes{0};
  std::atomic<std::uint64_t> files_read{0};
  bool statistics = false;
};

// Captured once when a commit starts from the running call's settings.
// Progress events go out every `interval` (never less than 10 ms) of `clock`.
struct CommitProgress {
  std::chrono::milliseconds interval{100};
  const vellumo::common::Clock* clock = &vellumo::common::system_clock();
  std::shared_ptr<CommitCounters> counters;
  bool statistics = false;
  bool detailed_statistics = false;
};

// The event interval of a call: 0 gives 100 ms, 1 to 10 give 10 ms, a larger
// value that many milliseconds.
std::chrono::milliseconds commit_event_interval(std::uint64_t setting);
// From the running call's `stats` and `event_interval_ms` (defaults outside a call).
CommitProgress capture_commit_progress();

// The progress counts of a commit's counters.
api::KestrineRevisionCommitCountData count_snapshot(const CommitCounters& counters);
// The file statistics of a commit's counters.
api::KestrineCommitFileStatsData commit_file_stats(const CommitCounters& counters);

// Held for the whole commit: when statistics are on, releasing it sends one
// `revisionCommitStats` event with the commit's file statistics and the
// fragment writes counted by `writes` since the guard was made.
class CommitStatsGuard {
 public:
  CommitStatsGuard(const CommitProgress& progress, std::shared_ptr<base::LiveFragmentWriteCounts> writes);
  ~CommitStatsGuard();
  CommitStatsGuard(const CommitStatsGuard&) = delete;
  CommitStatsGuard& operator=(const CommitStatsGuard&) = delete;
  // The record the release sends (none with statistics off).
  std::optional<api::KestrineRevisionCommitStatsEventData> stats_record() const;

 private:
  std::optional<CommitProgress> progress_;
  std::shared_ptr<base::LiveFragmentWriteCounts> writes_;
  base::FragmentWriteCounts baseline_{};
};

// What the checks before a commit settle.
struct CommitPlan {
  base::Address current;         // the current anchor: state and branch
  base::Hash staged;             // the staged state (the current one when only layers changed)
  base::Hash head;               // the branch head (zero when it could not be read)
  bool layers_changed = false;
  std::vector<config::Layer> layers;  // the layer configuration (empty when it could not be read)
};

// A layer has staged changes when its staged state is set and differs from
// its current one.
bool layer_has_staged_changes(const config::Layer& layer);

// The checks of a commit of the working copy (not of one link or one layer)
// before anything is written, in order: the layer configuration is read (a
// failure counts as no layers); the current anchor must load; without
// `force`, a missing or unchanged staged anchor (and no layer with staged
// changes) fails NothingStaged, and a non-zero branch head other than the
// current state fails BranchAdvanced.
boost::asio::awaitable<CommitResult<CommitPlan>> plan_commit(const repository::RepositoryContext& context,
                                                             bool force);

// Settles the parents of the staged state against the current revision's
// address: a staged state made from the current revision is left alone; with
// `force` its parent becomes the current revision and its other parent and
// metadata are cleared; a merge whose other parent is the current revision
// and a cherry-pick keep theirs; anything else is the Internal error "Staged
// state has stale parent".
CommitResult<void> settle_commit_parents(state::RevisionState& staged, const base::Hash& current, bool force);

// A linked repository's branch head that follows a commit of the working
// copy holding the link: the nested revision the commit pins. It moves only
// once the holding commit's journal is durable, with the holding head, so
// that a crash leaves no nested head that no pin names.
struct LinkHeadMove {
  base::AddressContext repository;  // the linked repository
  base::AddressContext branch;
  base::Hash previous_head;         // the head the move expects (zero: none)
  base::Hash revision;              // the nested revision the link pins
  friend bool operator==(const LinkHeadMove&, const LinkHeadMove&) = default;
};
// The head moves the link commits of one staged commit gather (any task may add).
class LinkHeadMoves {
 public:
  void add(LinkHeadMove move) {
    std::lock_guard hold(lock_);
    moves_.push_back(std::move(move));
  }
  std::vector<LinkHeadMove> take() {
    std::lock_guard hold(lock_);
    return std::exchange(moves_, {});
  }

 private:
  std::mutex lock_;
  std::vector<LinkHeadMove> moves_;
};

// What follows the new revision beside the head and the current anchor.
struct CommitFollowUp {
  base::Hash staged_before;  // the staged anchor committed (zero: as loaded)
  base::Hash staged_after;   // the new staged anchor (zero: nothing staged)
  bool clear_merge_carry = false;
  std::vector<LinkHeadMove> link_heads;  // moved under the same journal
};

// Makes a just written revision current in one durable step
// (`make_commit_current`): moves the branch head from `previous_head` to
// `new_revision` by compare-and-swap ("Failed to store current branch
// latest"), points the current anchor at it ("Failed to serialize current
// revision anchor"), sets the staged anchor to the follow-up's (clears it for
// none; a failure to clear is dropped), records the branch's last sync point
// when the revision merged the previously current one, clears the merge carry
// when the follow-up took it, and sends `revisionCommitRevision`. A dry run
// writes nothing and only sends the event.
boost::asio::awaitable<CommitResult<void>> store_commit_heads(const repository::RepositoryContext& context,
                                                              const state::RevisionState& current,
                                                              const state::RevisionState& committed,
                                                              base::Hash previous_head, base::Hash new_revision,
                                                              base::AddressContext branch, bool dry_run,
                                                              CommitFollowUp follow_up = {});
// What making a committed revision current writes, next to what it
// replaces. It is stored as a journal record, and the stores synced, before
// any of the records it names is written.
inline constexpr std::size_t COMMIT_JOURNAL_SIZE = 224;
// A journal naming linked heads too: the 224 bytes (version 2), a count word
// and a zero word, then 96 bytes per head (repository, branch, previous head,
// revision). At most this many heads follow one commit (the record stays
// one block of the store).
inline constexpr std::size_t MAX_JOURNAL_LINK_HEADS = 2048;
inline constexpr std::size_t COMMIT_JOURNAL_LINK_HEAD_SIZE = 96;
inline constexpr std::size_t COMMIT_JOURNAL_MAX_SIZE =
    COMMIT_JOURNAL_SIZE + 8 + MAX_JOURNAL_LINK_HEADS * COMMIT_JOURNAL_LINK_HEAD_SIZE;
struct CommitJournal {
  base::AddressContext branch;
  base::Hash previous_head;   // the head the move expects (zero: none)
  base::Hash revision;        // the new revision: head and current anchor
  base::Hash current_before;  // the current anchor it replaces
  base::Hash staged_before;   // the staged anchor the commit was made from
  base::Hash staged_after;    // the staged anchor afterwards (zero: nothing staged)
  base::Hash last_sync;       // stored as the branch's last sync point when set
  bool store_last_sync = false;
  bool clear_merge_carry = false;  // the merge carry was taken by this commit
  std::vector<LinkHeadMove> link_heads;  // linked heads that follow the revision
  friend bool operator==(const CommitJournal&, const CommitJournal&) = default;
};
// The working copy's journal key (one per instance, as its anchors).
keys::StoreKey commit_journal_key(const base::InstanceId& instance);
// The 224-byte record: "KCJR", version 1, the branch, the six hashes in the
// order above, a flags word (1: last sync, 2: clear the carry) and a zero
// word; with linked heads, version 2 and the heads after it.
std::vector<std::uint8_t> encode_commit_journal(const CommitJournal& journal);
// None for a record of another size, magic, version, unknown flags, or one
// that moves nothing (a zero revision, or the current one); of version 2,
// also for no heads, more than MAX_JOURNAL_LINK_HEADS, a size that is not
// theirs, a zero word set, or a head that moves nothing.
std::optional<CommitJournal> parse_commit_journal(std::span<const std::uint8_t> record);
// Moves each linked head from its previous head to its revision, by
// compare-and-swap; a head already there is written again (its status and
// history with it). A head that stands elsewhere (another instance moved the
// branch since) is left there with a warning. "Failed to store current
// branch latest" when a linked repository cannot be opened or written.
boost::asio::awaitable<CommitResult<void>> move_link_heads(const repository::RepositoryContext& context,
                                                           const std::vector<LinkHeadMove>& moves);
// Stores the journal record, points the working copy's journal key at it and
// syncs the stores.
boost::asio::awaitable<CommitResult<void>> write_commit_journal(const repository::RepositoryContext& context,
                                                                const CommitJournal& journal);
// The journal the key names; none when the key is clear, or names a record
// that cannot be read or parsed (logged).
boost::asio::awaitable<CommitResult<std::optional<CommitJournal>>> load_commit_journal(
    const repository::RepositoryContext& context);
// Makes the journal's revision current as one durable step: the journal is
// written and synced, the head moved by compare-and-swap ("Failed to store
// current branch latest"; the journal is then cleared and nothing else
// written), the current anchor ("Failed to serialize current revision
// anchor") and the staged anchor follow, the last sync point and the carry
// key are written, the stores synced again and the journal cleared.
boost::asio::awaitable<CommitResult<void>> make_commit_current(const repository::RepositoryContext& context,
                                                               const CommitJournal& journal);
// Finishes what a crash interrupted: with a journal whose records have
// partly reached the disk (the head, or an anchor, shows the new revision
// while the anchors stand on the journal's values before or after), the
// remaining records are written; with one none of whose records moved, or
// whose anchors have moved elsewhere since, nothing is. In either case the
// stores are synced and the journal cleared. True when it rolled a commit
// forward. Without write access nothing is read or written.
boost::asio::awaitable<CommitResult<bool>> recover_interrupted_commit(const repository::RepositoryContext& context);

// The event record of a committed revision.
api::KestrineRevisionCommitRevisionEventData commit_revision_record(const repository::RepositoryContext& context,
                                                                   const state::RevisionState& committed,
                                                                   base::Hash new_revision,
                                                                   base::AddressContext branch);
// The running call's `dry_run` setting (off outside a call).
bool dry_run_setting();
// The running call's `force` setting (off outside a call).
bool force_setting();

// The merge dirty-tracking carry: the paths a merge left dirty, kept for the
// commit whose parents are the merge's.
inline constexpr std::string_view MERGE_CARRY_KEY = "merge-dirty-tracking";
inline constexpr std::string_view MERGE_CARRY_LOG_TARGET = "kestrine_revision::merge_carry";
inline constexpr std::size_t MERGE_CARRY_HEADER_SIZE = 80;
struct MergeCarry {
  base::Hash first_parent;
  base::Hash second_parent;
  std::vector<paths::RepoPath> paths;
};
// The carry in a stored blob, or none when the blob is malformed: shorter
// than its header, another magic or version, an entry running past the end
// or not UTF-8. An entry that is not a repository path is left out.
std::optional<MergeCarry> parse_merge_carry(std::span<const std::uint8_t> blob);
// Whether the carry's parents are `parent` and `other`, in either order.
bool carry_matches(const MergeCarry& carry, const base::Hash& parent, const base::Hash& other);

// Extra metadata entries: entry i is keys[i], values[i] (as text) and
// types[i] (a metadata value type code, 1 to 6).
struct ExtraMetadata {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<std::uint32_t> types;
};

// InvalidArguments when the three lists differ in length.
CommitResult<void> check_extra_metadata(const ExtraMetadata& extra);

// The stored bytes of an extra entry's value text for its type code:
// Internal "Unsupported metadata type" for a code outside 1 to 6, an
// InvalidArguments error for a text that does not parse as its type.
CommitResult<std::vector<std::uint8_t>> metadata_value_bytes(std::string_view text, std::uint32_t type);

// What the commit keys are filled from, gathered by the caller.
struct MetadataInputs {
  std::string message;
  base::AddressContext branch;
  std::uint64_t timestamp_ms = 0;
  std::string identity;           // empty: no identity keys
  std::string p4_changelist;      // empty: no changelist key
  std::optional<ExtraMetadata> extra;
};

// Fills `blob` with the commit keys and the extra entries; the blob is only
// returned when every step succeeded.
CommitResult<metadata::MetadataBlob> set_revision_metadata(metadata::MetadataBlob blob, const MetadataInputs& inputs);

// The commit metadata of `staged`: its own metadata (a merge may have put
// keys there) or an empty blob, filled by `set_revision_metadata` with the
// time now, the running call's identity and the changelist from the
// environment. Without an identity, a repository that uses a remote refuses
// the commit with MissingIdentity; one without a remote goes on without the
// identity keys.
boost::asio::awaitable<CommitResult<metadata::MetadataBlob>> write_revision_metadata(
    const repository::RepositoryContext& context, const state::RevisionState& staged, std::string message,
    base::AddressContext branch, ExtraMetadata extra);

// The changelist text from the environment: empty when unset or not UTF-8.
std::string p4_changelist_from_environment();

// ---------------------------------------------------------------------------
// The commit operation.

// Commits the working copy's staged state as a new revision of its branch:
// the checks of `plan_commit`, the revision metadata, the staged commit, the
// branch head and anchors following the new revision, the recorded file
// times, one `metadata` event per metadata entry, the dirty marks and merge
// carry set again on the new staged state, and then every layer with staged
// changes (`commit_staged_layers`). Returns the new revision's state address;
// when only layers had staged changes the working copy itself is not
// committed and the result is its staged (that is, current) state. A request
// naming a layer commits that layer alone (`commit_single_layer`) and
// returns the layer's new revision. Settings (`force`, `dry_run`, `stats`,
// the event interval, identity) come from the running call. Staged link
// nodes commit their nested repositories first, deepest first, each nested
// message taken from `link_messages` by link path. A request naming a link
// commits that link's repository alone and carries the new pin up to the
// working copy's staged state (its own revision is not made), returning the
// nested repository's new revision. When nothing is staged the error is NothingStaged
// ("Nothing staged for commit"). A merge that commits on its own calls this
// too.
boost::asio::awaitable<CommitResult<base::Hash>> commit(std::shared_ptr<repository::RepositoryContext> context,
                                                        CommitRequest request);
// The same with extra metadata entries (three parallel lists, checked before
// anything is written).
boost::asio::awaitable<CommitResult<base::Hash>> commit_with_metadata(
    std::shared_ptr<repository::RepositoryContext> context, CommitRequest request, ExtraMetadata extra);

// ---------------------------------------------------------------------------
// The staged commit of one repository.

// The bounds of a staged commit's pipeline: the files found and not yet
// taken by the feeder, the file commits started and not yet collected (one
// more is started before the feeder waits), and the folder walks that run as
// tasks of their own (further folders are walked by the task that meets them).
inline constexpr std::size_t NODE_CHANNEL_CAPACITY = 200000;
inline constexpr std::size_t MAX_PENDING_NODE_TASKS = 10000;
inline constexpr std::size_t WALK_PERMITS = 10000;
inline constexpr std::chrono::milliseconds MIN_PROGRESS_INTERVAL{10};

struct StagedCommitInputs {
  std::shared_ptr<repository::RepositoryContext> context;
  CommitProgress progress;
  state::RevisionStateHandle current;
  state::RevisionStateHandle staged;
  metadata::MetadataBlob metadata;
  base::AddressContext branch;
  // Where the walk of the staged tree starts, and the working-tree path of
  // that node: the root for the working copy, a layer's target path for the
  // node at the layer's source path.
  std::uint32_t start_node = 0;
  paths::RepoPath subtree;
  // Counts the fragments the commit writes (may be null).
  std::shared_ptr<base::LiveFragmentWriteCounts> writes;
  // The working files are read through it; none: the working tree's own.
  std::shared_ptr<fs::FilesystemProvider> provider;
  // The commit messages of nested repositories, by link path as stored (none: none given).
  std::shared_ptr<const std::map<std::string, std::string>> link_messages;
  // Gathers the linked heads the commit's link nodes move, for the caller to
  // move with its own head; none: each moves as its link is committed.
  std::shared_ptr<LinkHeadMoves> link_heads;
};

// A staged commit's result: the new state's address and the modification
// times of the files whose content it read, for the post-commit step. A
// failed commit drops its times with it.
struct CommitOutcome {
  base::Hash address;
  std::shared_ptr<repository::FileTimeQueue> written;
};

// Commits `staged` in place as a new revision: parents, the removal of
// dirty-only nodes, every staged file's content stored from the working tree,
// deletions, the merkle rehash, the delta block, the metadata payload, the
// identical-tree refusal (NothingStaged), history weaving and numbering, the
// state payload and the wait for every background fragment write.
//
// The staged tree is walked by one task (folders as tasks of their own while
// WALK_PERMITS last) that hands every staged file over a channel of
// NODE_CHANNEL_CAPACITY items to a feeder task; the feeder commits the files
// as concurrent tasks, at most MAX_PENDING_NODE_TASKS + 1 unfinished, and its
// first failure, once the started tasks have ended, fails the commit. A file
// the working copy's view leaves out is not read: it keeps its stored
// content. `revisionCommitBegin` is sent first, `revisionCommitProgress` at
// once and then every progress interval, and once more when the walk is
// over, and `revisionCommitEnd` when every node is committed. Heads and
// anchors are left alone.
boost::asio::awaitable<CommitResult<CommitOutcome>> commit_staged(const StagedCommitInputs& inputs);

// Takes the nodes that only carry dirty marks out of the state (an addition
// never staged is removed, a dirty mark on a staged or stored node cleared).
// Runs over an explicit stack, never by recursion.
boost::asio::awaitable<CommitResult<void>> discard_patched_dirty_nodes(state::RevisionState& state);

// The history fields of every node the parent revisions changed, and the
// revision number (one more than the larger parent number).
boost::asio::awaitable<CommitResult<void>> weave_history(state::RevisionStateHandle staged, bool dry_run);

// ---------------------------------------------------------------------------
// Layer commits.

// What a commit call carries from its start to its layer commits.
struct CommitDriverState {
  std::shared_ptr<repository::RepositoryContext> context;
  CommitRequest request;
  ExtraMetadata extra;
  CommitProgress progress;
  std::shared_ptr<base::LiveFragmentWriteCounts> writes;
  bool force = false;
  bool dry_run = false;
  // Filled by the working copy's commit for the layer pass after it.
  std::vector<config::Layer> layers;  // the layer configuration read at the start
  base::AddressContext branch;        // the current anchor's branch
  metadata::MetadataBlob metadata;    // the working copy revision's metadata
};

// Where a layer's commit starts: the node at the layer's source path in its
// staged state (the root without a source path), and the layer's target
// path, which is where that node's tree is in the working tree.
struct LayerCommitStart {
  std::uint32_t start_node = 0;
  paths::RepoPath target;
};
// "Invalid layer target path" for a target that is not a relative path;
// Internal "Invalid subpath" for a source path not in the state; Internal
// "Not supported" for a source path below a link (another repository); a
// source path naming a link node itself fails NotSupported naming it.
boost::asio::awaitable<CommitResult<LayerCommitStart>> check_layer_target_path(std::string_view source_path,
                                                                              std::string_view target_path,
                                                                              state::RevisionStateHandle layer_state);

// Commits the layer whose target path is `layer_path` alone: its message is
// the request's layer message for it (else the request's message); NotALayer
// when no layer has that target path; NothingStaged when its staged state is
// zero or (without `force`) its current one; BranchAdvanced when (without
// `force`) the layer repository's head of the working copy's branch is set
// and is not the layer's current state. The layer's head of that branch and
// its configuration entry follow the new revision (not in a dry run); a
// `revisionCommitRevision` event names the layer repository. Returns the
// layer's new revision.
boost::asio::awaitable<CommitResult<base::Hash>> commit_single_layer(CommitDriverState& driver,
                                                                     std::string layer_path);

// After the working copy's commit: each layer of `driver.layers` with staged
// changes (every one with a staged state under `force`) is committed in
// configuration order with the working copy revision's metadata (its
// "message" replaced by the request's layer message for it, if any). A layer
// whose staged tree equals its current one is logged and its staged state
// cleared (kept in a dry run). The layer's head is not checked first. A
// failure leaves the layers committed before it in place.
boost::asio::awaitable<CommitResult<void>> commit_staged_layers(CommitDriverState& driver);

// The mutable-store key the merge carry's address is stored under: one per
// repository store (the store call takes the repository id as its context),
// written by the merge and read and cleared by the commit.
keys::StoreKey merge_carry_key();
// A carry read for a commit: its paths when its parents are the commit's,
// and whether it was consumed (a readable carry is, whatever its parents;
// its key is then cleared with the commit's records).
struct MergeCarryRead {
  std::vector<paths::RepoPath> paths;
  bool consumed = false;
};
// The carry under its key, read and not cleared. "Write token required to
// delete merge carry" for a readable carry without write access.
boost::asio::awaitable<CommitResult<MergeCarryRead>> read_merge_carry(const repository::RepositoryContext& context,
                                                                       const base::Hash& parent,
                                                                       const base::Hash& other);
// The merge carry's paths when its key names a readable carry whose parents
// are the commit's (the key is then cleared); none otherwise.
boost::asio::awaitable<CommitResult<std::vector<paths::RepoPath>>> take_merge_carry(
    const repository::RepositoryContext& context, const base::Hash& parent, const base::Hash& other);

// The 12-byte change record layout of a revision's delta block.
inline constexpr std::size_t DELTA_RECORD_SIZE = 12;
// The 72-byte child record a directory's content hash is made of.
inline constexpr std::size_t MERKLE_ENTRY_SIZE = 72;
std::array<std::uint8_t, MERKLE_ENTRY_SIZE> merkle_entry(const node::Node& child);

}  // namespace kestrine::revision::commit
