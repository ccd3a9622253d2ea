// The merges of a sync merge that go through links.
#pragma once

#include <expected>
#include <source_location>
#include <string_view>

#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/merge/merge.h"

namespace kestrine::revision::merge::detail {

// A failed result as the merge's error, `message` added as its context at
// the call site.
template <class T, class E>
std::unexpected<LibraryErrorKind> failure(std::expected<T, E>&& result, std::string_view message,
                                          std::source_location site = std::source_location::current()) {
  return std::unexpected(error_set::with_context<LibraryErrorKind>(std::move(result), message, site).error());
}

// Why a link was not merged, as `branchMergeLinkSkipped` tells it.
inline constexpr std::uint8_t LINK_SKIPPED_AUTO_FOLLOW_DISABLED = 0;
inline constexpr std::uint8_t LINK_SKIPPED_INACCESSIBLE = 1;
inline constexpr std::uint8_t LINK_SKIPPED_PIN_MATCHES_SOURCE = 2;
inline constexpr std::uint8_t LINK_SKIPPED_NO_CONTENT_DIVERGENCE = 3;

// The filesystem of a merge that only stages: its providers refuse every
// call that would reach a working file.
fs::SourceHandle no_working_files_source();

// Stages the conflict pairs of a merge that only stages, as the conflict
// realize stages them: the folders above them, each pair's local node (the
// incoming one when the local side deleted it) flagged as an open conflict,
// or, for a pair its trial merge found clean, with the merged text stored as
// its content and flagged resolved; the staged state's header records open
// conflicts of `kind`.
boost::asio::awaitable<MergeResult<void>> stage_open_conflicts(ContextHandle context, state::RevisionStateHandle staged,
                                                               realize::ConflictList conflicts,
                                                               std::shared_ptr<realize::SyncProgressCounters> progress,
                                                               MergeKind kind);

// Working files under a link's folder that differ from what the link pins
// stop its move. Besides the user's own edits, they are what a run stopped
// after it wrote the conflicts of a link's merge leaves (the staged state
// taking the new pin is stored only after them): a LocalModifications
// failure gets the message that says how to go on either way; any other
// failure is returned as it is.
std::unexpected<LibraryErrorKind> files_in_the_way(std::unexpected<LibraryErrorKind> failed, std::string_view link_text,
                                                   std::source_location site = std::source_location::current());

// The link's folder as the working copy's writes check it: every name safe,
// no link at it or above it ("Failed to merge link at {}").
boost::asio::awaitable<MergeResult<void>> check_link_folder(const repository::RepositoryContext& context,
                                                            const paths::RepoPath& link_path);

// A path of the linked repository as this working copy shows it: below the
// link's source path, placed under the link's folder; none when the link
// does not show it or a name on the way is no safe path component.
std::optional<paths::RepoPath> map_link_path(const paths::RepoPath& path, const paths::RepoPath& source,
                                             const paths::RepoPath& link_path);

// The conflicts a linked repository's merge left open, carried over under
// the link's folder and realized on this working copy (side files, merged
// text); a conflict the link does not show is logged and left out. Each
// realized one is announced with `branchMergeConflictFile`; their paths.
boost::asio::awaitable<MergeResult<std::vector<std::string>>> realize_link_conflicts(ContextHandle context,
                                                                                    paths::RepoPath link_path,
                                                                                    paths::RepoPath source,
                                                                                    const MergeStartOutcome& merged);

// The single-link mode of a sync merge over the anchored states.
boost::asio::awaitable<MergeResult<base::Hash>> merge_single_link(ContextHandle context, base::AddressContext branch,
                                                                  SyncMergeArguments arguments,
                                                                  anchor::AnchoredStates states);

// What the working copy's anchors named when a link's merge began: the
// current state and the staged one (none: nothing staged).
struct AnchorsAtStart {
  base::Hash current;
  std::optional<base::Hash> staged;
};
AnchorsAtStart anchors_at_start(const anchor::AnchoredStates& states);
// Fails when another instance moved either anchor since (InvalidArguments
// "Link {} was re-pinned by another instance during its merge" when the
// link's pin is what changed, "The working copy changed during the merge of
// link {}" otherwise); nothing of the merge is written after it.
boost::asio::awaitable<MergeResult<void>> check_anchors_unmoved(const repository::RepositoryContext& context,
                                                                const AnchorsAtStart& start, std::uint32_t link_node,
                                                                base::AddressContext link, base::Hash pinned,
                                                                std::string_view link_path);

// A link that a linked repository holds, reached from the working copy:
// the walk to its holder (every link crossed, the holder's state the one the
// crossed links show) and the link's path in that holder.
struct NestedLinkWalk {
  links::LinkWalk walk;
  paths::RepoPath holder_path;
};
boost::asio::awaitable<MergeResult<NestedLinkWalk>> walk_to_nested_link(ContextHandle context,
                                                                        state::RevisionStateHandle base_state,
                                                                        const links::LinkAtPath& link,
                                                                        paths::RepoPath link_path);

// The new pin of such a link staged: restaged in its holder's state with
// the one-record link merge state (the holder's node identifiers), the files
// it shows written under the working copy's folder `link_path`, and the
// holders re-pinned deepest first up to `base_state`.
struct NestedLinkPin {
  ContextHandle context;                 // the working copy's repository
  state::RevisionStateHandle base_state;  // its staged state, taking the outermost pin
  state::RevisionStateHandle current;     // its current state
  paths::RepoPath link_path;              // the link's path from the working copy's root
  links::LinkAtPath link;
  NestedLinkWalk walk;
  base::Hash pinned;
  base::Hash new_pin;
};
boost::asio::awaitable<MergeResult<void>> stage_nested_link_pin(NestedLinkPin pin);

// The with-links mode of a sync merge over the anchored states.
boost::asio::awaitable<MergeResult<base::Hash>> merge_with_links(ContextHandle context, base::AddressContext branch,
                                                                 SyncMergeArguments arguments,
                                                                 anchor::AnchoredStates states);

// `branchMergeLinkSkipped` for the link at `path`, in the running call.
void emit_link_skipped(std::string_view path, const base::AddressContext& repository, std::uint8_t reason);
// Whether the running call asks for a dry run.
bool call_dry_run();

}  // namespace kestrine::revision::merge::detail
