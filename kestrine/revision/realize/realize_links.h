// Link nodes met by the change realizer: an added link's directory receives
// the linked repository's pinned tree below its source node, fetched through
// the linked repository's own context (derived from the change's, on the
// holding repository's remote); a staged link node gets its entry in the
// staged state's link registry.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/realize/realize.h"

namespace kestrine::revision::realize {

// Fills the directory `path` with the pinned tree of the link `link`. The
// remote must be reachable ("Failed to connect to link remote"); `path` and
// every folder above it must be real folders or missing (a symbolic link
// there is InvalidPath); `chain` holds the repositories the holding state is
// nested in, outermost first, the holding one last (empty: the holding
// repository is the outermost), so that a link back into one of them or one
// too deep fails ("Cyclic link nesting detected", "Maximum link nesting depth
// exceeded").
boost::asio::awaitable<RealizeResult<void>> sync_added_link(std::shared_ptr<repository::RepositoryContext> context,
                                                            node::Node link, paths::RepoPath path,
                                                            fs::ProviderHandle provider,
                                                            std::vector<base::AddressContext> chain = {});

// A link moved to another pin of its repository: the files its folder shows
// go from those of the old pin to those of the new one, the local edits
// there verified first against `shown`, the state the old side comes from.
// The link node itself is staged by the caller.
boost::asio::awaitable<RealizeResult<void>> move_link_files(std::shared_ptr<repository::RepositoryContext> context,
                                                            node::Node old_link, node::Node new_link,
                                                            paths::RepoPath path, state::RevisionStateHandle shown);

// Enters the staged link node `node` (staged as `staged_node`) into the
// staged state's registry, with the branch and flags of the incoming state's
// entry (none: the holding repository's branch, flags 0). An entry of the
// same key is left alone; another pin for the same repository is "Link
// divergence", wrapped "Failed to add link {} at {} to the link registry".
boost::asio::awaitable<RealizeResult<void>> register_staged_link(stage::StateHandle staged,
                                                                 const stream::NodeChange& change,
                                                                 node::Node staged_node, std::uint32_t node);

// Removes the registry entry of a deleted link node; a missing entry is no
// error ("Failed to remove link from the link registry" for any other).
boost::asio::awaitable<RealizeResult<void>> remove_registered_link(stage::StateHandle staged, base::AddressContext link,
                                                                   std::uint32_t node);

// ---------------------------------------------------------------------------
// Changes below a link. The run's changed-repositories table
// (`RealizeSettings::changed`) holds the state of every linked repository it
// stages into; at the run's end those states are written, deepest first, and
// the links up to the staged state re-pinned to them.

// Whether a change side lies in another repository than the run's own (the
// diff walked into a link to reach it).
bool lies_below_link(const RealizeSettings& settings, const stream::NodeChangeState& side);

// Stages the parent folder `path` of a change below a link where it lies:
// a folder of the staged state or of a linked one as `folder`; a link node
// at `path` is left as it is (it is not a folder of the holding repository).
boost::asio::awaitable<RealizeResult<void>> stage_parent_across_links(const RealizeSettings& settings, node::Node folder,
                                                                      paths::RepoPath path);

// Stages the deletion of `path`, which lies in a linked repository, in that
// repository's state of the run (a registered link there loses its entry);
// a path that state no longer holds is no error.
boost::asio::awaitable<RealizeResult<void>> stage_deletion_across_links(const RealizeSettings& settings,
                                                                        paths::RepoPath path, std::uint16_t flags,
                                                                        bool is_link, base::AddressContext link);

// Stages the move of `from` to `to` as a move (the node keeps its id) in the
// linked repository's state of the run when both lie in that one linked
// repository; false, and nothing staged, when they do not (a move across
// repositories is staged as a deletion and an addition by the caller).
boost::asio::awaitable<RealizeResult<bool>> stage_move_within_link(const RealizeSettings& settings,
                                                                   paths::RepoPath from, paths::RepoPath to);

// The state that holds a node the run staged: the staged state for the run's
// own repository, else the linked repository's state of the run.
stage::StateHandle holder_of(const RealizeSettings& settings, const base::AddressContext& repository);

// Writes the linked states the run changed and re-pins their links up to
// the staged state; nothing when the run staged nothing below a link.
boost::asio::awaitable<RealizeResult<void>> carry_staged_links(const RealizeSettings& settings);

}  // namespace kestrine::revision::realize
