// A node's dependencies read from its file metadata, and the dependency set
// that narrows a sync to root files and what they depend on.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/revision/dependency/dependency.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/revision/stream/stream.h"

namespace kestrine::revision::realize {
struct RestoreReadAhead;
}

namespace kestrine::revision::dependency {

template <class T>
using DependencyResult = std::expected<T, error_set::LibraryErrorKind>;

inline constexpr std::string_view DEPENDENCY_KEY = "dependencies";
inline constexpr std::string_view REALIZE_LOG_TARGET = "kestrine_revision::fs::realize";
// A dependency blob kept apart from the metadata is read up to this size.
inline constexpr std::uint64_t MAX_DEPENDENCY_BLOB_SIZE = 16 * 1024 * 1024;

// The dependencies `node` declares under `key` in its file metadata: inline
// raw bytes, or the address of a blob in the immutable store. A node without
// metadata, or whose metadata lacks the key, has none.
boost::asio::awaitable<DependencyResult<std::vector<DependencyEntry>>> read_node_dependencies(
    state::RevisionStateHandle state, std::uint32_t node, std::string_view key);

// What a traversal step reached: each depended-on node with its depth.
struct ReachedNode {
  std::uint32_t node = 0;
  std::uint32_t depth = 0;
  friend bool operator==(const ReachedNode&, const ReachedNode&) = default;
};

// One node's matching dependencies at `depth` + 1, announcing each as a
// `dependencyResolveItem` when `emit` is set and both paths can be built.
boost::asio::awaitable<DependencyResult<std::vector<ReachedNode>>> traverse_node_dependencies(
    state::RevisionStateHandle state, std::uint32_t node, std::uint32_t depth, std::vector<std::string> tag_filter,
    std::string key, bool emit);

struct DependencyRequest {
  std::vector<std::string> root_files;
  std::vector<std::string> tags;
  bool recursive = false;
  std::uint32_t depth_limit = 0;  // 0: unlimited
};

// The root files' nodes in `target` and every node they depend on (directly,
// or when recursive through other nodes down to the depth limit; a node is
// added when reached, expanded only below the limit). A root missing from the
// state is NodeNotFound carrying its path; the first failure of any traversal
// is the result. Sends `dependencyResolveBegin`, the items, and on success
// `dependencyResolveEnd`.
boost::asio::awaitable<DependencyResult<std::unordered_set<std::uint32_t>>> resolve_dependency_set(
    state::RevisionStateHandle target, const DependencyRequest& request);

// The node a change is about: its new side's, or its old side's for a deletion.
std::uint32_t change_node(const stream::NodeChange& change);

// Keeps, in order, the changes whose node is in `resolved`; logs how many of
// how many were kept.
void keep_resolved_changes(std::vector<stream::NodeChange>& changes,
                           const std::unordered_set<std::uint32_t>& resolved);

// Reverses the list and turns every change around (sides swapped, additions
// and deletions exchanged).
void reverse_and_invert_changes(std::vector<stream::NodeChange>& changes);

// The changes that lead from `current` to `target` (both states of `context`),
// sorted by path; with root files only those of the root files' dependency
// set ("Failed to calculate delta changes between states", "Failed to resolve
// dependency set").
boost::asio::awaitable<DependencyResult<std::vector<stream::NodeChange>>> target_changes(
    std::shared_ptr<repository::RepositoryContext> context, state::RevisionStateHandle current,
    state::RevisionStateHandle target, const DependencyRequest& request, std::uint8_t rule_options = 0);

// Only the changes whose node is in the dependency set of the request's root
// files; every change when it names none.
boost::asio::awaitable<DependencyResult<void>> narrow_to_dependency_set(state::RevisionStateHandle target,
                                                                       const DependencyRequest& request,
                                                                       std::vector<stream::NodeChange>& changes);

struct RealizeTargetRequest {
  std::shared_ptr<repository::RepositoryContext> context;
  fs::ProviderHandle provider;  // the working copy the changes are written into
  state::RevisionStateHandle source;  // the working copy's current state
  state::RevisionStateHandle target;
  DependencyRequest dependencies;  // root files (none: every change), tags, recursion, depth
  // The changes lead from the working directory (instead of the source state) to the target.
  bool from_file_system = false;
  std::uint8_t rule_options = 0;  // handed to the state diff
  // Only what the source state holds is replaced (taking back the files a
  // realize that stopped part-way wrote): every change is verified, even in a
  // forced call, each file's content read, and a file that holds neither
  // side's content is kept as a local modification instead of failing.
  bool replace_only_source_files = false;
  std::shared_ptr<fs::SyncProgressCounters> progress = std::make_shared<fs::SyncProgressCounters>();
  // The read ahead of the stores (realize::start_restore_read_ahead over
  // `source`), when the caller started it before its own steps ahead of the
  // realize (the record it makes durable first): the realize takes it for
  // its own, and has waited for it when it returns, whatever its outcome.
  // None: the realize starts it itself, unless the changes lead from the
  // working directory.
  std::shared_ptr<realize::RestoreReadAhead> read_ahead;
};

// Brings the working copy to the target state: the changes from the source
// state (or from the working directory) to the target, narrowed to the root
// files' dependency set, verified against the working directory unless the
// call is forced, the list is empty or it came from the working directory
// (only the changes the check keeps are written), then realized (nothing
// written in a dry run).
boost::asio::awaitable<DependencyResult<void>> realize_target(RealizeTargetRequest request);

}  // namespace kestrine::revision::dependency
