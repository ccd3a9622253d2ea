// The commit of nested repositories: the staged commit of a repository meets
// a staged link node, commits the nested repository's staged state as a new
// revision of that repository (through the same walk, feeder and rehash) and
// re-pins the link node on it. Links inside the nested repository are
// committed by the nested walk the same way, before its own rehash, so an
// edit several links deep is committed deepest first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/revision/commit/commit.h"
#include "kestrine/storage/fragment_store.h"
#include "kestrine/storage/known_damage.h"

namespace kestrine::storage {
class WriteTracker;
}

namespace kestrine::revision::commit::detail {

using LinkMessages = std::map<std::string, std::string>;
using DeltaSink = std::function<void(std::uint32_t id, std::uint16_t flags)>;

// The nested repository's whole staged tree, committed through the
// staged-commit pipeline: below the link's source node the paths of its items
// are those of the outermost working tree below the link path; what lies
// outside that node has no working file (see `commit_nested_tree`).
struct NestedTreeCommit {
  std::shared_ptr<repository::RepositoryContext> context;  // the nested repository
  state::RevisionStateHandle state;                         // its staged state, changed in place
  metadata::MetadataBlob metadata;                          // for the links inside it
  std::shared_ptr<const LinkMessages> link_messages;
  CommitProgress progress;                                  // the parent commit's counters
  std::shared_ptr<base::LiveFragmentWriteCounts> writes;
  std::shared_ptr<storage::WriteTracker> tracker;           // the nested commit's own uploads
  // The nested commit's note of damage met and the pieces its contents (files, metadata, state)
  // took as stored, shared by all of them and read back before its head moves; none: each content
  // keeps its own.
  storage::DamageSeen damage_seen;
  std::shared_ptr<storage::PiecesTakenAsStored> taken_as_stored;
  std::shared_ptr<fs::FilesystemProvider> provider;         // the outermost working tree
  std::shared_ptr<repository::FileTimeQueue> written;
  base::AddressContext branch;
  paths::RepoPath link_path;
  std::uint32_t source_node = 0;
  // The repositories from the working copy's down to this one, each once.
  std::vector<base::AddressContext> link_chain;
  // The whole tree lies outside the working tree (a link met outside the
  // folder its holding link shows): nothing of it is read from `provider`.
  bool outside_working_tree = false;
  // Where the heads of the repositories linked from this one are gathered
  // (none: each moves as its link is committed).
  std::shared_ptr<LinkHeadMoves> link_heads;
};

// Walks and commits the nested staged tree, takes out its deletions, and
// then, unless no change record was made (false: nothing changed, nothing
// rehashed or written), rehashes the whole tree from its root, moves the root
// into the tree record and writes the delta block. No progress event, no
// parent choice, no wait for uploads: those are the caller's.
//
// Only what lies below the source node has working files (at the link path).
// What the staged state holds outside it, a merge staged: it is walked first,
// by its own paths and through a provider that refuses every call, and keeps
// the contents the merge stored. A staged file there that would need a
// working file ("Staged file {} is outside what the link at {} shows") or an
// open conflict there ("Conflict at {} is outside what the link at {} shows")
// fails the commit before any content below the source node is stored.
boost::asio::awaitable<CommitResult<bool>> commit_nested_tree(const NestedTreeCommit& inputs);

// A provider over no working tree: each of its calls fails.
std::shared_ptr<fs::FilesystemProvider> no_working_files_provider();

// The commit of a nested repository: the tree (`commit_nested_tree`), then
// the metadata, history weaving, header and state payload, and the nested
// branch head's move from `previous_head` (not in a dry run): handed to the
// tree's `link_heads` for the holding commit's journal when it gathers them,
// else made at once by compare-and-swap ("Failed to store current branch
// latest"). None when nothing changed: "Link is unchanged, skipping rehash"
// and nothing is written.
struct LinkRepositoryCommit {
  NestedTreeCommit tree;
  base::Hash previous_head;
};
boost::asio::awaitable<CommitResult<std::optional<base::Hash>>> commit_link_repository(LinkRepositoryCommit inputs);

// What a staged commit hands to each staged link node it meets.
struct LinkNodeCommit {
  std::shared_ptr<repository::RepositoryContext> context;  // the repository holding the link
  state::RevisionStateHandle state;                         // its staged state, changed in place
  std::uint32_t link_node = 0;
  paths::RepoPath link_path;
  DeltaSink append_delta;  // the holding commit's change records
  metadata::MetadataBlob metadata;
  std::shared_ptr<const LinkMessages> link_messages;
  CommitProgress progress;
  std::shared_ptr<base::LiveFragmentWriteCounts> writes;
  std::shared_ptr<fs::FilesystemProvider> provider;
  base::AddressContext branch;
  // The repositories from the working copy's down to the one holding the
  // link; none: the holding repository is the working copy's.
  std::vector<base::AddressContext> link_chain;
  // The link lies outside the working tree: see NestedTreeCommit.
  bool outside_working_tree = false;
  // Where the nested repository's new head is gathered for the holding
  // commit to move with its own; none: it is moved at once.
  std::shared_ptr<LinkHeadMoves> link_heads;
};

// Brings one staged link node up to date: a link staged as added only loses
// its marks; any other commits the nested repository (the message of the
// link path from the link messages, else the holding commit's), waits for
// its uploads, sends `revisionCommitRevision` for a new nested revision, and
// re-pins the link node and its entry on the nested head. The chain of
// nested repositories is outside data: a repository met twice fails Internal
// "Cyclic link nesting detected", a ninth link "Maximum link nesting depth
// exceeded", before the nested repository is opened.
boost::asio::awaitable<CommitResult<void>> commit_link_node(LinkNodeCommit link);

// The commit of the nested repository at the request's link path alone: its
// staged state becomes a new revision of it, each repository between the
// working copy and that one gets a revision re-pinning the level below, and
// the working copy's staged state takes the new pin with its link node
// marked staged (its own revision is not made). NotALink, LinkPathNotFound
// and NothingStaged refuse it before anything is written. Returns the nested
// repository's new revision.
boost::asio::awaitable<CommitResult<base::Hash>> commit_link_scoped(CommitDriverState& driver);

}  // namespace kestrine::revision::commit::detail
