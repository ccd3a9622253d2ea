// The state edits of the working-directory scan: the marks a changed node and
// its parents receive, the staged-state check of a matched node, refreshing a
// node's facts from its file, creating the directory nodes of a path and the
// node of a newly found path, and removing the nodes of paths that vanished.
// Each edit rewrites one node under its block's write lock, puts the block on
// the state's list of modified blocks once and marks the state modified.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/revision/stream/stream.h"

namespace kestrine::revision::scan {

using error_set::LibraryErrorKind;
template <class T>
using MarkResult = std::expected<T, LibraryErrorKind>;

// Fixed for a whole scan. Modes 0 and 1 record in the state (staging) and
// report; mode 2 only reports.
struct MarkingParameters {
  std::uint16_t flag_template = 0;
  std::uint8_t mode = 2;
  // The identity new file nodes take (a fresh time-ordered one when absent).
  std::optional<base::AddressContext> file_id;
  bool records() const { return mode < 2; }
};

// Action indices of `mark_node_change`.
enum class MarkAction : std::uint8_t { Add = 0, Modify = 1, Move = 2, Delete = 3 };
inline constexpr std::array<std::uint16_t, 4> STAGED_ACTION_FLAGS = {0x50, 0x30, 0x110, 0x90};
inline constexpr std::array<std::uint16_t, 4> DIRTY_ACTION_FLAGS = {0x48, 0x28, 0x108, 0x88};

// Records a change of the node: in modes 0 and 1 its staged bits from the
// template and the action (merge bits it carries are kept) with Staged on its
// ancestors; then, unless the template records a merge, and in every other
// mode, its dirty bits with Dirty on its ancestors. Ids 0 and 0xFFFFFFFF change nothing.
boost::asio::awaitable<MarkResult<void>> mark_node_change(state::RevisionState& state, std::uint32_t id,
                                                          const MarkingParameters& marking, MarkAction action);

// A node with Staged loses only Dirty; any other node Dirty, Staged and the action bits.
boost::asio::awaitable<MarkResult<void>> clear_node_dirty_marks(state::RevisionState& state, std::uint32_t id);

// Staged kind of a matched node: 0 not staged, 1 compare it although it may
// be staged, 2 staged and not in conflict, 3 a staged deletion withdrawn (the
// node's staged bits cleared and the node marked modified).
enum class StagedKind : std::uint8_t { NotStaged = 0, Recheck = 1, Staged = 2, DeletionWithdrawn = 3 };
boost::asio::awaitable<MarkResult<StagedKind>> check_staged_state(state::RevisionState& state, std::uint32_t id,
                                                                  std::uint16_t node_flags,
                                                                  const MarkingParameters& marking, bool recheck);
// What `check_staged_state` answers without touching the state: none for a
// staged deletion (which it withdraws), the kind otherwise.
std::optional<StagedKind> staged_kind_without_change(std::uint16_t node_flags, const MarkingParameters& marking,
                                                     bool recheck);

// The node's mode (bit 0: executable; a file observed without the bit keeps
// it) and size from what the working copy shows.
boost::asio::awaitable<MarkResult<void>> refresh_node_facts(state::RevisionState& state, std::uint32_t id,
                                                            const stream::ObservedEntry& observed);

// How the directory nodes a walk creates are marked: for the scan with
// flags DirtyAdd; for a file added to the staged state with Dirty carried up
// through their parents.
enum class DirectoryMarks : std::uint8_t { ScanAdd, DirtyAdd };

// Finds or creates the directory nodes along `path` below `start` (empty
// components skipped) and returns the deepest one's id (`start` for an empty
// path). Only a look-up that finds no node creates one; any other look-up
// error is returned, so a damaged folder never gets a second node.
boost::asio::awaitable<MarkResult<std::uint32_t>> ensure_directory_nodes(
    state::RevisionState& state, const paths::RepoPath& path, std::uint32_t start = 0,
    DirectoryMarks marks = DirectoryMarks::ScanAdd);

// The parents of a file added to the staged state: `ensure_directory_nodes`
// with the dirty marks ("Failed to create parent directory for dirty add",
// "Failed to mark created parent directory dirty").
boost::asio::awaitable<MarkResult<std::uint32_t>> dirty_add_parent_directories(
    state::RevisionState& state, std::optional<std::string_view> parent_path, std::uint32_t start);

// Creates the node of a path the scan found (its parent's node must exist):
// flags DirtyAdd (with File for a file); for a file in modes 0 and 1 the
// observed size and executable bit and an address holding only the identity.
// The node is marked as added and its parents Dirty. A failed creation is
// returned ("scan add: failed to add new node").
boost::asio::awaitable<MarkResult<std::uint32_t>> add_node_at_path(state::RevisionState& state,
                                                                   const paths::RepoPath& path,
                                                                   const stream::ObservedEntry& observed,
                                                                   const MarkingParameters& marking);

// Files (with links) and directories released.
struct DiscardCounts {
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
  friend bool operator==(const DiscardCounts&, const DiscardCounts&) = default;
};

// Per-kind counters of a commit, shared by its tasks: index 0 counts files
// (nodes with the File bit), index 1 everything else.
struct CommitStatistics {
  std::array<std::atomic<std::uint64_t>, 2> discarded{};
  std::array<std::atomic<std::uint64_t>, 2> changed{};
};

// The change record of one released node: its id and its flags.
struct DiscardedRecord {
  std::uint32_t id = 0;
  std::uint16_t flags = 0;
  friend bool operator==(const DiscardedRecord&, const DiscardedRecord&) = default;
};
struct DiscardRecordBuffer {
  std::mutex lock;
  std::vector<DiscardedRecord> records;
};
struct DiscardIdList {
  std::mutex lock;
  std::vector<std::uint32_t> ids;
};
// Where a commit's second step collects what it released.
struct DiscardSinks {
  std::shared_ptr<DiscardRecordBuffer> records;
  std::shared_ptr<DiscardIdList> ids;
  std::shared_ptr<CommitStatistics> statistics;
};

// What is recorded for each released node: nothing; both counters of its
// kind in a commit's statistics; or its record, its id and the `changed`
// counter of its kind in the sinks.
using DiscardRecording = std::variant<std::monostate, std::shared_ptr<CommitStatistics>, DiscardSinks>;

// Releases the subtree below `parent` (first child `first_child`), children
// before their directory, freeing each slot when `free` is set and recording
// each released node as `recording` asks. Every child must name `parent`; the
// chain must not loop.
boost::asio::awaitable<MarkResult<DiscardCounts>> discard_children(state::RevisionState& state, std::uint32_t parent,
                                                                   std::uint32_t first_child, bool free,
                                                                   const DiscardRecording& recording = {});

// Releases `id` (its subtree first when `recursive` and it is a directory),
// counting it and recording it as `recording` asks; frees the slots when
// `free` is set. Nothing unlinks the node from its parent's chain. A failure
// below the node leaves it neither recorded nor freed.
boost::asio::awaitable<MarkResult<DiscardCounts>> discard_node(state::RevisionState& state, std::uint32_t id,
                                                               bool recursive, bool free,
                                                               const DiscardRecording& recording = {});

// Releases one node staged for delete (not its subtree), slot freed, counted
// in the commit's statistics; a failure says "Failed discarding node staged
// for delete".
boost::asio::awaitable<MarkResult<DiscardCounts>> discard_staged_delete_node(
    state::RevisionState& state, std::uint32_t id, std::shared_ptr<CommitStatistics> statistics);

// Unlinks a node from its parent's child chain and frees its slot; a node
// its parent's chain does not hold fails with "Discard hierarchy broken: …".
boost::asio::awaitable<MarkResult<void>> detach_node(state::RevisionState& state, std::uint32_t id);

// Removes the listed nodes (ascending id order, each once; free or unreadable
// ones skipped): a directory's subtree first, then the node; then clears the
// dirty marks of its ancestors that have no dirty child left (never the root).
boost::asio::awaitable<MarkResult<void>> remove_state_nodes(state::RevisionState& state,
                                                            std::vector<std::uint32_t> ids);

}  // namespace kestrine::revision::scan
