// The state diff: what differs between two revision states below a pair of
// nodes, reported as `NodeChange` records on a diff stream. It compares what
// the states record about each node (content address, mode, flags, name) and
// never reads file contents. Each directory level is one pass over the two
// child lists sorted by folded name hash; every changed directory pair below
// it is walked by a task of its own, so independent subtrees are diffed in
// parallel while the bounded stream paces every task at its next send.
//
// Added, deleted and type-changed directories are handed over as one change;
// the stream's hand-over expands them into their contents.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/filter/path_filter.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/revision/stream/stream.h"

namespace kestrine::revision::diff {

using stream::StreamResult;

// The paths of a target state's links, gathered once per diff; a level whose
// to path is one of them lists a linked state's root.
using LinkPaths = std::shared_ptr<const std::vector<std::string>>;

// Where a pair being walked stands: its path on each side and the path-rule
// verdict reached for each.
struct WalkPosition {
  paths::RepoPath from_path;
  paths::RepoPath to_path;
  filter::FilterVerdict from_verdict;
  filter::FilterVerdict to_verdict;
};

// The source of a graft: a changed directory whose to path this state holds
// clean, with the from directory's content and inside the source's rules, is
// reported as one `Graft` instead of being walked.
struct GraftContext {
  std::shared_ptr<repository::RepositoryContext> repository;
  state::RevisionStateHandle state;
  // The source's path rules; none admits every path.
  std::shared_ptr<filter::PathFilter> rules;
  mutable std::mutex rules_lock;  // the filter caches verdicts
};

// Diffs the states of `from` and `to` below their nodes. `root` is the path
// of the pair on both sides; `rules` is the repository whose path rules judge
// the root (a root they exclude gives success and no change). `pass_value`
// is handed on to every level unchanged. Completes once every change has been
// handed to the stream and every task it started has finished; the first
// error wins ("Task failure" for a task that ended abnormally).
// A level whose pair holds a file, or whose to side lists a linked state's
// root (its to path is in `link_paths`), starts its verdicts afresh: each
// side's path is judged from scratch by that side's own repository rules.
boost::asio::awaitable<StreamResult<void>> diff_state_tasks(stream::NodeChangeState from, stream::NodeChangeState to,
                                                            paths::RepoPath root,
                                                            std::shared_ptr<repository::RepositoryContext> rules,
                                                            stream::DiffSender sender, std::uint32_t pass_value,
                                                            std::uint8_t rule_options,
                                                            std::shared_ptr<const GraftContext> graft = nullptr,
                                                            LinkPaths link_paths = nullptr);

// One level below the root: the pair was admitted by its parent's walk, so
// its own path is not judged again.
boost::asio::awaitable<StreamResult<void>> diff_subtree(stream::NodeChangeState from, stream::NodeChangeState to,
                                                        WalkPosition position, std::uint32_t pass_value,
                                                        stream::DiffSender sender, std::uint8_t rule_options,
                                                        std::shared_ptr<const GraftContext> graft = nullptr,
                                                        LinkPaths link_paths = nullptr);

// A stream whose producer diffs the two sides below `root` (the whole pair
// when `root` is empty).
stream::DiffStream diff_state_stream(stream::NodeChangeState from, stream::NodeChangeState to, paths::RepoPath root,
                                     std::shared_ptr<repository::RepositoryContext> rules, std::uint8_t rule_options,
                                     LinkPaths link_paths = nullptr);

// Pairs each deletion with an addition of the same content identity (the
// last 16 bytes of the side's address; a link or an all-zero identity has
// none) into one `Move` at the addition's place, carrying the deletion's from
// side; `Modify` is set when the content hashes or bit 0 of the modes differ.
// The earliest pending candidate is taken; paired deletions are removed and
// the other changes keep their order.
void pair_moves(std::vector<stream::NodeChange>& changes);

// Orders a change list by each change's key path: the from path of a
// `Delete`, else the to path, its stored text compared byte by byte (a
// prefix first). Gives the probe's place relative to the target.
std::strong_ordering compare_change_path(const stream::NodeChange& target, const stream::NodeChange& probe);

// The change of `path` in a list sorted by `compare_change_path` (binary
// search), or none.
const stream::NodeChange* find_change_by_path(std::span<const stream::NodeChange> changes,
                                              const paths::RepoPath& path);

// Runs the diff to its end, pairs moves and sorts the changes stably by the
// stored path text (the from path of a `Delete`, else the to path).
boost::asio::awaitable<StreamResult<std::vector<stream::NodeChange>>> diff_sides_sorted(
    stream::NodeChangeState from, stream::NodeChangeState to, paths::RepoPath root,
    std::shared_ptr<repository::RepositoryContext> rules, std::uint8_t rule_options);

// Every change from one state of a repository to another, both read from their roots, as
// `diff_sides_sorted` gives them (moves paired, sorted by path, no rules).
boost::asio::awaitable<StreamResult<std::vector<stream::NodeChange>>> diff_states_sorted(
    std::shared_ptr<repository::RepositoryContext> context, state::RevisionStateHandle from_state,
    state::RevisionStateHandle to_state);

// A side naming node `id` of a state at `path`, with the node's address,
// flags and mode (zero when the node cannot be read). Never fails.
boost::asio::awaitable<stream::NodeChangeState> lookup_node_side(
    std::shared_ptr<repository::RepositoryContext> context, state::RevisionStateHandle state, paths::RepoPath path,
    std::uint32_t id);

// One state of a path-scoped diff.
struct DiffedState {
  std::shared_ptr<repository::RepositoryContext> context;
  state::RevisionStateHandle state;
};

// Diffs two states whole (no path: both roots, no node read first) or below
// `path`. A path leading through a link continues in the linked repository's
// state, read through the side's repository; a path that cannot be resolved on
// a side gives an empty side (node 0xFFFFFFFF). A linked state that cannot be
// read is the error, before anything is sent.
boost::asio::awaitable<StreamResult<void>> diff_state_paths(DiffedState source, DiffedState target,
                                                            std::optional<paths::RepoPath> path,
                                                            stream::DiffSender sender, std::uint8_t rule_options);

// A diff stream over `diff_state_paths`.
stream::DiffStream diff_paths_stream(DiffedState source, DiffedState target, std::optional<paths::RepoPath> path,
                                     std::uint8_t rule_options);

// A started diff: its stream and the paths of the target state's links, built
// once before the diff task starts.
struct StartedDiff {
  stream::DiffStream stream;
  LinkPaths link_paths;
};

// Gathers the link paths of `to`'s state (the first path that cannot be built
// is the error, and no task is started), then starts the diff of the two
// sides below `root` with them. With `force` and a recording filter mode (0 or 1) the
// rule options become 0.
boost::asio::awaitable<StreamResult<StartedDiff>> start_state_diff(
    stream::NodeChangeState from, stream::NodeChangeState to, paths::RepoPath root,
    std::shared_ptr<repository::RepositoryContext> rules, std::uint8_t rule_options, std::uint8_t filter_mode,
    bool force);

}  // namespace kestrine::revision::diff
