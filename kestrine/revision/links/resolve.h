// Resolving links: walking a path across nested links (at most 8 crossed, no
// repository twice), finding the link at a path, a link's source path and the
// overlap of two source paths, re-pinning a link node, carrying staged changes
// of nested repositories up to the root, moving a link to another pin on the
// working copy, and merging link pins.
//
// Everything read from a linked state is outside input: names are checked
// before a path is built from them, walks over parents are bounded by the
// state's slot count, and linked repositories are reached only by their
// 16-byte identifier through `Repository::context` of the holding context.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::links {

using error_set::LibraryErrorKind;
template <class T>
using LinkResult = std::expected<T, LibraryErrorKind>;
using ContextHandle = std::shared_ptr<repository::RepositoryContext>;

// At most this many links are crossed by one path; the next one is refused.
inline constexpr std::size_t MAX_LINK_HOPS = 8;
// The flag bit of a link entry that keeps it off its parent's branch moves.
inline constexpr std::uint32_t LINK_DISABLE_AUTO_FOLLOW = 0x1;
// The event a staging run emits for each path it ignores.
inline constexpr std::uint32_t PATH_IGNORE_EVENT = 132;

// ---------------------------------------------------------------------------
// Registry payloads.

// The entries of a stored registry payload: whole 76-byte entries, a shorter
// tail ignored (a payload of 75 bytes holds none).
std::vector<state::LinkEntry> decode_link_registry(std::span<const std::uint8_t> bytes);
// Adds an entry to a registry: "Link divergence" (Internal) when its link is
// registered with another signature; an entry equal in link, signature and
// node changes nothing; any other is appended with `reserved` 0.
LinkResult<void> add_registry_entry(std::vector<state::LinkEntry>& registry, state::LinkEntry entry);

// ---------------------------------------------------------------------------
// The path walk.

// One link crossed by a walk.
struct LinkHop {
  ContextHandle repository;        // the holding repository
  state::RevisionStateHandle state;  // the holding state that was walked
  base::AddressContext link;
  base::AddressContext branch;
  base::Hash signature;
  std::uint32_t node = 0;
};
struct LinkWalk {
  std::vector<LinkHop> hops;  // root side first, at most MAX_LINK_HOPS
  ContextHandle repository;   // the innermost repository reached
  state::RevisionStateHandle walked_state;
  state::RevisionStateHandle pinned_state;
  std::string outer_path;
  std::string inner_path;
  std::uint32_t start_node = 0;
};
// Walks `path` from `start_node` of `walk_state`, crossing link nodes (the
// last component is never entered). Fails "Maximum link nesting depth
// exceeded" on a 9th link and "Cyclic link nesting detected" on a repository
// met twice, the root included (both Internal).
boost::asio::awaitable<LinkResult<LinkWalk>> check_link_nesting(ContextHandle root, state::RevisionStateHandle walk_state,
                                                                state::RevisionStateHandle compare_state,
                                                                std::uint32_t start_node, std::string start_path,
                                                                paths::RepoPath path, base::AddressContext default_branch);

// ---------------------------------------------------------------------------
// Finding links.

struct LinkAtPath {
  ContextHandle holding;                   // the repository the path's last node lies in
  state::RevisionStateHandle holding_state;
  std::uint32_t node = 0;
  node::Node record;
  state::LinkEntry entry;
  ContextHandle linked;
};
// The link node at `path`: InvalidPath when the path names nothing, NotALink
// when its node is no link, LinkNotFound when the node has no registry entry
// (or the entry's node is not a link node of that identifier).
boost::asio::awaitable<LinkResult<LinkAtPath>> find_link_at_path(ContextHandle context, state::RevisionStateHandle state,
                                                                 paths::RepoPath path);

struct LinkNodeAt {
  std::uint32_t node = 0;
  node::Node record;
};
// The link node at `path` of this repository's state, or none (no such path,
// a node of another repository, or no link).
boost::asio::awaitable<LinkResult<std::optional<LinkNodeAt>>> find_link_node_at_path(ContextHandle context,
                                                                                     state::RevisionStateHandle state,
                                                                                     paths::RepoPath path);

// The path of `node` in `state` as a repository path ("Failed resolving link
// node", "Invalid link source path"); each component passes `is_safe_name`.
boost::asio::awaitable<LinkResult<paths::RepoPath>> link_node_source_path(state::RevisionState& state,
                                                                          std::uint32_t node);
// The source path of a link node, read from its pinned state through the
// linked repository's context.
boost::asio::awaitable<LinkResult<paths::RepoPath>> resolve_link_source_path(ContextHandle linked,
                                                                            node::Node link_node);
// Refuses (InvalidArguments) a source path strictly above or below that of
// another link of `linked` in `holding` (other than `node`); equal paths pass.
boost::asio::awaitable<LinkResult<void>> check_source_path_overlap(state::RevisionStateHandle holding,
                                                                   ContextHandle linked, paths::RepoPath candidate,
                                                                   std::uint32_t node);
// Whether two source paths strictly overlap (one empty, or one an ancestor
// of the other, compared lower-cased).
bool source_paths_overlap(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Pins.

// Re-pins a link node: its registry entry is found first (LinkNotFound
// changes nothing), then the node's hash and the entry's signature and
// branch are written.
boost::asio::awaitable<LinkResult<void>> set_link_pin(state::RevisionState& state, std::uint32_t node,
                                                      base::AddressContext link, base::Hash hash,
                                                      base::AddressContext branch);

// One crossed link of a staging run.
struct StagedLinkItem {
  state::RevisionStateHandle state;  // the nested repository's walked state
  base::AddressContext link;
  base::AddressContext holding;      // the holding repository's identifier
  std::uint32_t node = 0;
  bool changed = false;
};
// Serialises the changed nested states deepest first and re-pins their links
// up to the root's staged state.
boost::asio::awaitable<LinkResult<void>> update_staged_links(ContextHandle root, state::RevisionStateHandle staged,
                                                             state::RevisionStateHandle current,
                                                             std::vector<StagedLinkItem> items);

// Emits `pathIgnore` with the path; never fails.
void emit_path_ignored(std::string_view path);
// Emits `linkBranchCreate`: `text` as its link path, the linked repository,
// the branch made (or reused) there, the revision it starts at, and whether
// it was reused; never fails.
void emit_link_branch_create(std::string_view text, base::AddressContext link_repository, base::AddressContext branch,
                             base::Hash revision, bool reused);

// ---------------------------------------------------------------------------
// Moving a link to another pin on the working copy.

struct LinkSubtreeMove {
  paths::RepoPath link_path;
  node::Node link_node;
  base::Hash old_pin;
  base::Hash new_pin;
  base::AddressContext branch;
  ContextHandle holding;
  state::RevisionStateHandle holding_staged;
  ContextHandle linked;
  bool skip_working_copy = false;
};
// Gives the link node's identifier in the holding staged state after restaging.
// Refused before anything is written: a link the holding staged state no
// longer pins at the move's start (or end), and a holding repository whose
// stored staged anchor names neither that state nor the current one (another
// instance staged meanwhile).
boost::asio::awaitable<LinkResult<std::uint32_t>> resolve_link_subtree(LinkSubtreeMove move);
// Only the working files of a move: the changes between the subtrees the two
// pins show, verified against `holding_staged` and written below `link_path`
// through `holding`'s filesystem. For a link of a linked repository, whose
// folder is the outermost working copy's: `holding` and `link_path` are that
// working copy's, and the link node is restaged in its holder apart.
boost::asio::awaitable<LinkResult<void>> sync_link_working_files(LinkSubtreeMove move);

// ---------------------------------------------------------------------------
// Link pin merging.

struct PinChange {
  std::string path;
  std::uint32_t node_id = 0;
  node::Node node;
  base::Hash current_pin;
  base::Hash incoming_pin;
  base::AddressContext branch;
};
struct AppliedPin {
  std::string path;
  base::Hash old_pin;
  base::Hash new_pin;
};
// The incoming pins to take, in registry order; "Link pin conflict at ..."
// (Internal) when both sides moved a pin differently or both added it.
// `base` may be null.
boost::asio::awaitable<LinkResult<std::vector<PinChange>>> collect_merged_link_pins(
    ContextHandle context, state::RevisionStateHandle current, state::RevisionStateHandle incoming,
    state::RevisionStateHandle base, std::vector<std::uint32_t> owned);
boost::asio::awaitable<LinkResult<std::vector<AppliedPin>>> apply_merged_link_pins(ContextHandle holding,
                                                                                  state::RevisionStateHandle staged,
                                                                                  std::vector<PinChange> changes,
                                                                                  bool skip_working_copy);

enum class LinkBranchState : std::uint8_t { Present = 0, Missing = 1, AutoFollowDisabled = 2 };
// Whether the linked repository's remote lacks `branch`; never fails (no
// remote, or a failing query: Missing).
boost::asio::awaitable<LinkBranchState> link_branch_missing(ContextHandle linked, state::LinkEntry entry,
                                                            base::AddressContext branch);
// Whether two revisions of the linked repository diverge in content; a
// comparison that fails is logged and counts as divergence.
boost::asio::awaitable<bool> link_has_content_divergence(ContextHandle linked, base::Hash source,
                                                         base::AddressContext source_branch, base::Hash current,
                                                         base::AddressContext current_branch);

}  // namespace kestrine::revision::links
