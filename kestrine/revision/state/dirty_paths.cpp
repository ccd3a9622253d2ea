// The walk over a state's dirty marks that lists the changed paths: what a
// commit sets again on its new staged state, what a merge carries over, and
// what a staged state brings onto a new base.
#include <utility>

#include "kestrine/api/execution_context.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/revision/state/state_errors.h"

namespace kestrine::revision::state {

namespace {

// The filter selector that consults both rule lists.
constexpr std::uint8_t BOTH_RULE_LISTS = 3;

bool is_directory(const node::Node& record) { return (record.flags & 0x3) == 0; }

// Whether the walk goes below a dirty node: a folder, unless it is marked
// deleted or moved (what lies below goes with it).
bool dirty_walk_descends(const node::Node& record) {
  return is_directory(record) && (record.flags & 0x80) == 0 && (record.flags & 0x100) == 0;
}

bool force_setting() {
  auto call = api::ExecutionContext::try_current();
  return call && call->globals().force != 0;
}

// The lengths of the current path's two forms, to go back to after a
// component (a stored name is outside data: it may hold a '/').
struct PathMark {
  std::size_t cased = 0;
  std::size_t folded = 0;
};
PathMark mark_of(const paths::RepoPathBuf& buffers) { return {buffers.cased.size(), buffers.folded.size()}; }
void back_to(paths::RepoPathBuf& buffers, const PathMark& mark) {
  buffers.cased.resize(mark.cased);
  buffers.folded.resize(mark.folded);
}

// One folder being walked: its cursor, its verdict under the filter and the
// current path as it was before opening it added its component.
struct Frame {
  ChildCursor cursor;
  filter::FilterVerdict verdict;
  PathMark before;
};

}  // namespace

boost::asio::awaitable<StateResult<void>> collect_dirty_paths(paths::RepoPathBuf& buffers, RevisionStateHandle state,
                                                              repository::RepositoryContext& context,
                                                              std::vector<paths::RepoPath>& out, std::uint32_t start,
                                                              DirtySelection selection) {
  const bool force = force_setting();
  filter::FilterVerdict start_verdict;
  if (!force) start_verdict = context.filter_matches(paths::path_from_buffers(buffers));
  if (start == node::NO_NODE) co_return std::unexpected(internal_error("Invalid node"));
  auto start_record = co_await get_node(*state, start);
  if (!start_record) co_return std::unexpected(std::move(start_record.error()));
  if (!is_directory(*start_record)) co_return StateResult<void>{};

  std::vector<Frame> stack;
  stack.reserve(32);
  auto open_awaitable = ChildCursor::open(state, start);
  auto opened = co_await std::move(open_awaitable);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  stack.push_back(Frame{std::move(*opened), start_verdict, mark_of(buffers)});
  while (!stack.empty()) {
    auto next = co_await stack.back().cursor.next();
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) {
      back_to(buffers, stack.back().before);
      stack.pop_back();
      continue;
    }
    const ChildCursor::Child& child = **next;
    const node::Node& record = child.record;
    if ((record.flags & node::flags::Dirty) == 0) continue;
    bool listed = (record.flags & node::flags::ActionBits) != 0;
    if (selection == DirtySelection::Unstaged && (record.flags & node::flags::Staged) != 0) listed = false;
    const bool descend = dirty_walk_descends(record);
    if (!listed && !descend) continue;

    auto name = co_await node_name_by_id(*state, child.id);
    if (!name) co_return std::unexpected(std::move(name.error()));
    const PathMark before = mark_of(buffers);
    if (!name->empty()) paths::push_path_component(buffers, *name);
    filter::FilterVerdict verdict;
    if (!force) {
      const filter::MatchResult matched = context.match_path_rules(
          stack.back().verdict, paths::path_from_buffers(buffers), is_directory(record), BOTH_RULE_LISTS);
      if (matched.excluded()) {
        back_to(buffers, before);
        continue;
      }
      verdict = matched.verdict;
    }
    if (listed) out.push_back(paths::path_from_buffers(buffers));
    if (!descend) {
      back_to(buffers, before);
      continue;
    }
    auto open_awaitable = ChildCursor::open(state, child.id);
    auto cursor = co_await std::move(open_awaitable);
    if (!cursor) co_return std::unexpected(std::move(cursor.error()));
    stack.push_back(Frame{std::move(*cursor), verdict, before});
  }
  co_return StateResult<void>{};
}

boost::asio::awaitable<StateResult<std::vector<paths::RepoPath>>> collect_dirty_paths(
    RevisionStateHandle state, repository::RepositoryContext& context, DirtySelection selection) {
  paths::RepoPathBuf buffers = paths::new_path_buffers();
  std::vector<paths::RepoPath> out;
  auto collect_dirty_paths_awaitable = collect_dirty_paths(buffers, std::move(state), context, out, 0, selection);
  auto walked = co_await std::move(collect_dirty_paths_awaitable);
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  co_return out;
}

}  // namespace kestrine::revision::state
