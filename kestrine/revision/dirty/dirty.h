// Dirty tracking: recording in a staged revision state which working-copy
// paths differ from it, without staging their content. An existing file is
// marked dirty-modified, a new file or folder gets a node marked dirty-added
// (missing parent folders are created on the way), a vanished path is marked
// dirty-deleted with everything below it, and a path that was only
// dirty-added and is gone again is taken out of the tree. Every mark also
// marks the node's ancestors dirty.
//
// `mark_dirty_paths_in_state` runs the marks for a list of paths over one
// state pair and stores the staged state when anything was marked; the
// anchors it is then recorded under belong to the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/filter/path_filter.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::dirty {

using error_set::LibraryErrorKind;
template <class T>
using DirtyResult = std::expected<T, LibraryErrorKind>;

inline constexpr std::string_view DIRTY_LOG_TARGET = "kestrine_revision::file::dirty";

struct DirtyCounts {
  std::atomic<std::uint64_t> modified{0};
  std::atomic<std::uint64_t> added{0};
  std::atomic<std::uint64_t> deleted{0};
};

struct DirtyContext {
  std::shared_ptr<repository::RepositoryContext> context;
  state::RevisionStateHandle base;
  state::RevisionStateHandle staged;
  std::shared_ptr<DirtyCounts> counts = std::make_shared<DirtyCounts>();
  // Target paths of the repository's layers (their own pass marks them).
  std::shared_ptr<const std::vector<std::string>> layer_targets;
  // The file-system calls (tests make them fail).
  std::shared_ptr<fs::WorkingFileCalls> calls = fs::os_working_file_calls();
};

enum class EntryMetadata : std::uint8_t { NotQueried, QueryFailed, FoundFile, FoundDirectory };

struct MarkDirtyRequest {
  EntryMetadata metadata = EntryMetadata::NotQueried;
  filter::FilterVerdict verdict;
  std::shared_ptr<DirtyContext> dirty;
  paths::RepoPath path;
  std::filesystem::path os_path;
  std::uint32_t base_node = node::NO_NODE;
  std::uint32_t staged_node = node::NO_NODE;
  std::optional<std::string> parent_path;  // relative to root_node's tree
  std::uint32_t root_node = 0;
};

// Marks one path (and, for a folder, what is below it). The walk over
// folders runs on an explicit stack, never by recursion.
boost::asio::awaitable<DirtyResult<void>> mark_dirty_path(MarkDirtyRequest request);

// The path's nodes in the base and the staged state, below the start nodes
// (NO_NODE for a state that lacks it). Never fails.
boost::asio::awaitable<std::pair<std::uint32_t, std::uint32_t>> resolve_dirty_path_nodes(
    const DirtyContext& dirty, const paths::RepoPath& path, std::uint32_t start_base, std::uint32_t start_staged);

// Marks every path over the state pair; when anything was marked, gives the
// staged state the staged header (revision 0, the base as parent) and
// stores it. The staged state's address afterwards.
boost::asio::awaitable<DirtyResult<base::Hash>> mark_dirty_paths_in_state(
    const std::vector<paths::RepoPath>& paths, std::shared_ptr<repository::RepositoryContext> context,
    state::RevisionStateHandle base, state::RevisionStateHandle staged,
    std::shared_ptr<const std::vector<std::string>> layer_targets = nullptr,
    std::shared_ptr<fs::WorkingFileCalls> calls = nullptr, std::shared_ptr<DirtyCounts> counts = nullptr);

// ---------------------------------------------------------------------------
// Carrying marks into new staged states of a repository and its layers.

struct DirtyLayer {
  std::string target_path;  // where the layer shows in the working copy
  std::string source_path;  // the subtree of the layer repository it shows
  base::AddressContext repository;
  base::Hash current;
  base::Hash staged;
};

struct LayerStates {
  std::shared_ptr<repository::RepositoryContext> context;
  state::RevisionStateHandle base;
  state::RevisionStateHandle staged;
};

// Where the states are recorded: the anchors of the repository and the
// layer configuration. The anchor and layer code implements it.
class DirtyRecords {
 public:
  virtual ~DirtyRecords();
  // The current state, and the staged one when a staged anchor names another
  // state (none otherwise).
  virtual boost::asio::awaitable<DirtyResult<std::pair<state::RevisionStateHandle, state::RevisionStateHandle>>>
  read_states() = 0;
  virtual boost::asio::awaitable<DirtyResult<void>> store_staged_anchor(const base::Hash& address) = 0;
  virtual boost::asio::awaitable<DirtyResult<std::vector<DirtyLayer>>> list_layers() = 0;
  virtual boost::asio::awaitable<DirtyResult<LayerStates>> load_layer_states(const DirtyLayer& layer) = 0;
  virtual boost::asio::awaitable<DirtyResult<void>> store_layer_staged_state(const DirtyLayer& layer,
                                                                            const base::Hash& address) = 0;
};

// The records of a working copy: its anchors in the mutable store and the
// layers of its layer file (a layer's states are read through the
// repository's handle for the layer repository).
std::unique_ptr<DirtyRecords> working_copy_records(std::shared_ptr<repository::RepositoryContext> context);

// Records whose base is the given revision and whose staged state is only
// remembered (`staged()`, zero when the marks made none), for the caller to
// record in one step with whatever else it replaces. Layers keep the working
// copy's own records.
class RememberedStagedRecords final : public DirtyRecords {
 public:
  RememberedStagedRecords(std::shared_ptr<repository::RepositoryContext> context, base::Hash revision);

  boost::asio::awaitable<DirtyResult<std::pair<state::RevisionStateHandle, state::RevisionStateHandle>>>
  read_states() override;
  boost::asio::awaitable<DirtyResult<void>> store_staged_anchor(const base::Hash& address) override;
  boost::asio::awaitable<DirtyResult<std::vector<DirtyLayer>>> list_layers() override;
  boost::asio::awaitable<DirtyResult<LayerStates>> load_layer_states(const DirtyLayer& layer) override;
  boost::asio::awaitable<DirtyResult<void>> store_layer_staged_state(const DirtyLayer& layer,
                                                                    const base::Hash& address) override;

  const base::Hash& staged() const { return staged_; }

 private:
  std::shared_ptr<repository::RepositoryContext> context_;
  base::Hash revision_;
  base::Hash staged_;
  std::unique_ptr<DirtyRecords> layers_;
};

// Marks the paths in the repository's staged state and its layers' staged
// states, stores the states that changed and records them (the staged
// anchor; a layer's staged entry, not in a dry run). The staged state's
// address afterwards.
boost::asio::awaitable<DirtyResult<base::Hash>> apply_dirty_paths(const std::vector<paths::RepoPath>& paths,
                                                                  std::shared_ptr<repository::RepositoryContext> context,
                                                                  DirtyRecords& records,
                                                                  std::shared_ptr<fs::WorkingFileCalls> calls = nullptr);

// ---------------------------------------------------------------------------
// Carrying a staged state's marks onto a new base.

// The dirty paths of the state at `staged` (the root's children first asked
// whether any is dirty) marked again over the state at `base` and stored: the
// new staged state's address, or none when no mark is left (nothing dirty, or
// the marks give the base back). The base's own state is not changed. A
// failure of the marking or the store is "Failed to apply dirty paths during
// staged rebase".
boost::asio::awaitable<DirtyResult<std::optional<base::Hash>>> rebase_staged_state(
    base::Hash staged, base::Hash base, std::shared_ptr<repository::RepositoryContext> context);

// After the working copy moved to `new_current`: the staged anchor follows it.
// No staged anchor (or one that cannot be read, or one equal to
// `new_current`) changes nothing. Otherwise the anchor is cleared first and,
// when marks are left over the new state, names the rebased staged state
// ("Failed to serialize staged anchor" when that store fails).
boost::asio::awaitable<DirtyResult<void>> rebase_staged_anchor(std::shared_ptr<repository::RepositoryContext> context,
                                                               base::Hash new_current);

// The two halves of `rebase_staged_anchor`, for a caller that moves the
// current anchor between them. Before the move: the staged anchor (made over
// the revision the copy stands on now) is cleared and the clearing flushed,
// so that no crash leaves it naming a state over a revision the current
// anchor no longer names; the cleared anchor's state is given back (none:
// nothing to carry, as for `rebase_staged_anchor`). After the move: that
// state's marks carried onto `new_current` and anchored.
boost::asio::awaitable<DirtyResult<std::optional<base::Hash>>> detach_staged_anchor(
    std::shared_ptr<repository::RepositoryContext> context, base::Hash new_current);
boost::asio::awaitable<DirtyResult<void>> reattach_staged_anchor(std::shared_ptr<repository::RepositoryContext> context,
                                                                 std::optional<base::Hash> detached,
                                                                 base::Hash new_current);

}  // namespace kestrine::revision::dirty
