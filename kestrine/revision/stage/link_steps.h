// The stage's steps across link nodes: entering a linked repository on the
// way down a path (its state shared through the run's changed repositories),
// and staging a deletion that lies inside a linked repository. Internal to
// the stage component, but for `enter_linked_node`, which the realize uses.
#pragma once

#include <utility>

#include "kestrine/revision/stage/stage.h"

namespace kestrine::revision::stage::detail {

struct LinkedLevel {
  ContextHandle context;
  StateHandle state;
};
// The linked repository behind the link node `link_node` (record `record`)
// of `holder`: its context through `Repository::context`, its state the one
// the run already works on, else the one the node pins.
boost::asio::awaitable<StageResult<LinkedLevel>> enter_link(ChangedHandle changed, ContextHandle holder,
                                                            node::Node record, std::uint32_t link_node);

// The innermost linked repository that holds the parent of `path` (a path
// of `holder`'s state whose parent lies across links): every link crossed
// gets its entry in the changed repositories; `parent` is the parent's node
// in the innermost state. A parent that state lacks is the caller's wrong path (InvalidPath).
struct LinkedParent {
  ContextHandle context;
  StateHandle state;
  std::uint32_t parent = 0;
};
boost::asio::awaitable<StageResult<LinkedParent>> enter_linked_parent(ChangedHandle changed, ContextHandle holder,
                                                                      StateHandle state, paths::RepoPath path);

// Stages the deletion of `path` (below the request's prefix), which the
// tree holds inside a linked repository: every link crossed on the way gets
// its entry in the changed repositories, and the node is deleted in the
// innermost linked state.
boost::asio::awaitable<StageResult<NodeRef>> stage_linked_deletion(const StagePathRequest& r, paths::RepoPath full,
                                                                   paths::RepoPath path);

}  // namespace kestrine::revision::stage::detail

namespace kestrine::revision::stage {

// The node at `path` of `holder`'s state when the path lies inside a linked
// repository, found in the innermost linked state as the run shares it
// through `changed` (every link crossed gets its entry there): the writer of
// a realized deletion or move below a link uses it. `crossed` is false when
// the path's parent lies in `holder` itself; a node that state lacks is
// NodeNotFound.
struct LinkedNode {
  ContextHandle context;
  StateHandle state;
  std::uint32_t node = node::NO_NODE;
  bool crossed = false;
};
boost::asio::awaitable<StageResult<LinkedNode>> enter_linked_node(ChangedHandle changed, ContextHandle holder,
                                                                  StateHandle state, paths::RepoPath path);

}  // namespace kestrine::revision::stage
