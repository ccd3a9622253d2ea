/*
 * Computes what a source revision brings to a target revision, given their common base.
 * diff_revisions runs the base-to-source and base-to-target diffs side by side, gathers both, and
 * pairs the changes that name the same path. Pairs that need no decision are dropped, and the rest
 * are judged by history walks that report back over a channel. Source changes without a conflict
 * are sent first, then the remaining conflicts; target changes without a partner are not reported.
 * Sending starts after both diffs and all verdicts are in, so an earlier failure delivers no
 * entries.
 */
#include "kestrine/revision/revdiff/revdiff.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/async/semaphore.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/filter/pattern_list.h"
#include "kestrine/revision/diff/diff.h"
#include "kestrine/revision/history/history.h"

namespace kestrine::revision::revdiff {
namespace {

using base::LogLevel;
using stream::NodeChangeAction;
using DiffResult = std::expected<void, LibraryErrorKind>;

// Put on both changes of a pair that pair_moved_changes forms; pairs matched between source and
// target keep the flags their changes came with.
constexpr std::uint16_t kPairFlags = 6;

// The default argument is evaluated at the call, so the traced error carries the caller's
// location, not this function's.
std::unexpected<LibraryErrorKind> fail(std::string_view message,
                                       std::source_location site = std::source_location::current()) {
  return std::unexpected(LibraryErrorKind(error_set::traced_error(message, site)));
}

std::string state_mark(const state::RevisionStateHandle& state) {
  return fmt::format("{} -> {}", state->header().revision, base::fmt_hex(state->state_address().bytes));
}

// `a` goes first when compare_change_path calls it greater, so lists run from that comparison's
// greatest to its least. Equal changes give false both ways, as a sort predicate must.
bool change_less(const NodeChange& a, const NodeChange& b) {
  return diff::compare_change_path(a, b) == std::strong_ordering::greater;
}

// Stable, so changes that compare equal, such as a deletion and an addition at one path, keep the
// order they arrived in.
void sort_changes(std::vector<NodeChange>& changes) { std::stable_sort(changes.begin(), changes.end(), change_less); }

// The history check's view of one side of a conflict. The node stays empty when the side deleted
// the path or its change names no node there.
history::FileSide file_side(const base::AddressContext& branch, const state::RevisionStateHandle& state,
                            const NodeChange& change) {
  history::FileSide side{branch, state, std::nullopt};
  if (change.action != NodeChangeAction::Delete && change.to.mapping.node != node::NO_NODE) {
    side.node = change.to.mapping.node;
  }
  return side;
}

// How the histories settle a conflict.
enum class Verdict { Remains, Resolved, SourceMerged };

// At most this many history walks run at once.
constexpr std::size_t kHistoryWalks = 16;

// Walks finish in any order; `index` leads each result back to its pair in the list of judged
// conflicts.
struct WalkOutcome {
  std::size_t index = 0;
  // None when the walk ended abnormally.
  std::optional<std::expected<Verdict, LibraryErrorKind>> result;
};

// Spawned walks do not run inside the calling task, so its task context, when there is one, is
// attached to the executor they run on.
boost::asio::any_io_executor spawn_executor() {
  boost::asio::any_io_executor executor = base::current_runtime_handle().executor();
  if (auto context = base::current_task_context()) return base::with_task_context(executor, std::move(*context));
  return executor;
}

// The target merged the source's last change of the path: resolved; the
// source merged the target's: the source change stands alone; else it remains.
boost::asio::awaitable<std::expected<Verdict, LibraryErrorKind>> judge_conflict(
    const repository::RepositoryContext& context, const paths::RepoPath& path, const history::FileSide& source,
    const history::FileSide& target, const state::RevisionStateHandle& base) {
  // This direction is asked first and ends the check when it holds: if each side has merged the
  // other, the verdict is Resolved and the source change is not kept.
  auto into_target_op = history::check_change_merged(context, path, source, target, base);
  auto into_target = co_await std::move(into_target_op);
  if (!into_target) co_return std::unexpected(std::move(into_target.error()));
  if (into_target->merged) co_return Verdict::Resolved;
  // The same question with the sides swapped.
  auto into_source_op = history::check_change_merged(context, path, target, source, base);
  auto into_source = co_await std::move(into_source_op);
  if (!into_source) co_return std::unexpected(std::move(into_source.error()));
  co_return into_source->merged ? Verdict::SourceMerged : Verdict::Remains;
}

// Runs detached, so its arguments are taken by value and live in the coroutine's own frame.
// diff_revisions waits for one outcome per pair, so a refused permit and an exception from the
// walk must both still reach the send at the end.
boost::asio::awaitable<void> history_walk_task(vellumo::common::async::Semaphore permits,
                                               vellumo::common::async::Channel<WalkOutcome> done, std::size_t index,
                                               std::shared_ptr<repository::RepositoryContext> context,
                                               ConflictPair pair, history::FileSide source, history::FileSide target,
                                               state::RevisionStateHandle base) {
  WalkOutcome outcome{index, std::nullopt};
  auto permit_op = permits.acquire();
  auto permit = co_await std::move(permit_op);
  if (!permit) {
    outcome.result = fail("history-walk semaphore closed");
  } else {
    try {
      auto judge_op = judge_conflict(*context, change_path(pair.incoming), source, target, base);
      outcome.result = co_await std::move(judge_op);
    } catch (...) {
      // An empty result is the sign of an abnormal end; diff_revisions turns it into "history-walk
      // task failed".
      outcome.result.reset();
    }
  }
  auto send_op = done.send(std::move(outcome));
  co_await std::move(send_op);
}

// Node 0 counts as absent here, as NO_NODE does, so such a side is neither a folder nor a file
// below.
bool has_side_node(const stream::NodeChangeState& side) {
  return side.mapping.node != 0 && side.mapping.node != node::NO_NODE;
}

// A folder has no flag tested here: it is a present node with neither File nor Link set.
bool is_folder_side(const stream::NodeChangeState& side) {
  return has_side_node(side) && (side.flags & (node::flags::File | node::flags::Link)) == 0;
}

// Link wins over File: a node with both flags is not treated as a file.
bool is_file_side(const stream::NodeChangeState& side) {
  return has_side_node(side) && (side.flags & node::flags::Link) == 0 && (side.flags & node::flags::File) != 0;
}

// The unpaired source change of the target change's path, one of its own
// kind first: a path whose kind changed holds a deletion and an addition on
// each side, and the deletions pair with each other, the additions too (a
// deletion left single would take away what both sides made there).
std::optional<std::size_t> unpaired_match(const std::vector<NodeChange>& singles, const std::vector<bool>& paired,
                                          const NodeChange& change) {
  const NodeChange* first = diff::find_change_by_path(singles, change_path(change));
  if (first == nullptr) return std::nullopt;
  const bool deletion = change.action == NodeChangeAction::Delete;
  std::optional<std::size_t> other_kind;
  // Starts at the first match and reads on while the path stays the same, so `singles` must be
  // sorted with equal paths side by side.
  for (auto i = static_cast<std::size_t>(first - singles.data());
       i < singles.size() && change_path(singles[i]).text() == change_path(change).text(); ++i) {
    if (paired[i]) continue;
    if ((singles[i].action == NodeChangeAction::Delete) == deletion) return i;
    // Kept as a fallback. With a deletion and an addition at "a", a target addition passes over
    // the deletion and takes the addition; if that one is already paired, it gets the deletion.
    if (!other_kind) other_kind = i;
  }
  return other_kind;
}

// Both sides hold a folder at the path under one spelling: no conflict of
// its own; what each side put inside it is merged path by path.
bool both_hold_folder(const ConflictPair& pair) {
  return is_folder_side(pair.incoming.to) && is_folder_side(pair.local.to) &&
         pair.incoming.to.mapping.path.text() == pair.local.to.mapping.path.text();
}

// Both sides ended at the same thing: the same content and, for a file, the
// same executable bit (a bit only one side changed is merged, not dropped).
bool ended_alike(const ConflictPair& pair) {
  if (!(pair.incoming.to.address == pair.local.to.address)) return false;
  if (is_file_side(pair.incoming.to) && is_file_side(pair.local.to)) {
    // Just the lowest mode bit is compared: 0755 and 0644 differ in it, so the pair goes on to the
    // history check, while 0755 and 0711 agree and count as alike.
    return ((pair.incoming.to.mode ^ pair.local.to.mode) & 1) == 0;
  }
  // Unless both sides are files, equal addresses are enough.
  return true;
}

}  // namespace

// A deletion has no new place, so it goes by its old path; other changes go by their new one. A
// move is therefore filed under its destination, and code that cares about its old place must look
// at `from` as well.
const paths::RepoPath& change_path(const NodeChange& change) {
  return change.action == NodeChangeAction::Delete ? change.from.mapping.path : change.to.mapping.path;
}

// Works on the changes of one side. For each move it looks for other changes at the move's old
// path: these become a conflict pair with the move if they are deletions or if the move also
// changed the content, and are dropped otherwise. Whatever was paired or dropped leaves `changes`.
// The whole list is scanned for each move, so it need not be sorted yet.
void pair_moved_changes(std::vector<NodeChange>& changes, std::vector<ConflictPair>& pairs) {
  std::vector<bool> marked(changes.size(), false);
  std::vector<std::pair<std::size_t, std::size_t>> noted;
  for (std::size_t m = 0; m < changes.size(); ++m) {
    const NodeChange& move = changes[m];
    if (move.action != NodeChangeAction::Move || move.from.mapping.path.empty()) continue;
    for (std::size_t c = 0; c < changes.size(); ++c) {
      if (c == m || change_path(changes[c]) != move.from.mapping.path) continue;
      if (changes[c].action == NodeChangeAction::Delete || move.from.address.hash != move.to.address.hash) {
        noted.emplace_back(m, c);
      } else {
        marked[c] = true;  // a pure move overrides what else names its old place
      }
    }
  }
  // Pairing waits until every move has been scanned, since a later pure move may drop a change
  // that an earlier one noted. The marks also keep a change from entering two pairs: the first
  // noted pair takes it.
  for (const auto& [m, c] : noted) {
    if (marked[m] || marked[c]) continue;
    // Both halves come from the same list here: the move is `incoming` and the change at its old
    // path is `local`.
    ConflictPair pair{changes[m], changes[c]};
    pair.incoming.flags = kPairFlags;
    pair.local.flags = kPairFlags;
    pairs.push_back(std::move(pair));
    marked[m] = marked[c] = true;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (!marked[i]) changes[kept++] = std::move(changes[i]);
  }
  changes.erase(changes.begin() + static_cast<std::ptrdiff_t>(kept), changes.end());
}

// Builds a filter that shuts out everything and then lets the paths of `changes` back in, so an
// empty list leaves nothing included. If one path cannot be added there is no filter at all,
// because a partial one would hide changes at the missing paths.
std::optional<filter::PathFilter> build_target_filter(const std::vector<NodeChange>& changes) {
  filter::PathFilter out;
  filter::add_exclusion(out.view(), "**");
  for (const NodeChange& change : changes) {
    if (auto added = filter::add_inclusion(out.view(), change_path(change).folded_text()); !added) {
      base::kestrine_log(LogLevel::Warn, REVDIFF_LOG_TARGET, "Failed to add target filter re-inclusion: {}",
                         added.error());
      return std::nullopt;
    }
    // The old place of a move counts too; without it, a change made there would stay outside the
    // filter.
    if (change.action == NodeChangeAction::Move && !change.from.mapping.path.empty()) {
      if (auto added = filter::add_inclusion(out.view(), change.from.mapping.path.folded_text()); !added) {
        base::kestrine_log(LogLevel::Warn, REVDIFF_LOG_TARGET,
                           "Failed to add target filter re-inclusion of from path: {}", added.error());
        return std::nullopt;
      }
    }
  }
  return out;
}

boost::asio::awaitable<DiffResult> diff_revisions(std::shared_ptr<repository::RepositoryContext> context,
                                                  state::RevisionStateHandle base, state::RevisionStateHandle source,
                                                  state::RevisionStateHandle target, DiffRevisionsOptions options,
                                                  DiffSender sender) {
  base::kestrine_log(LogLevel::Debug, REVDIFF_LOG_TARGET,
                     "Calculating 3-way diff between\n  base {}\n  source {}\n  target {}", state_mark(base),
                     state_mark(source), state_mark(target));
  // Both diffs start now and run while the source side is gathered; the
  // target's stream holds back once it is full.
  auto source_stream = diff::diff_paths_stream({context, base}, {context, source}, std::nullopt, options.rule_options);
  std::shared_ptr<repository::RepositoryContext> target_context = context;
  {
    // A filter in the options goes before the context's own. It is applied to the target diff's
    // context; the source diff and the history walks use the context as it was passed in.
    repository::FilterShare share = options.target_filter;
    if (!share.filter) share = context->filter_share();
    if (share.filter) target_context = repository::RepositoryContext::with_filter(context, share);
  }
  auto target_stream =
      diff::diff_paths_stream({target_context, base}, {target_context, target}, std::nullopt, options.rule_options);

  base::kestrine_log(LogLevel::Debug, REVDIFF_LOG_TARGET, "Diff source branch revisions (streaming)");
  std::vector<NodeChange> singles;
  for (;;) {
    auto next_op = source_stream.next();
    auto next = co_await std::move(next_op);
    if (!next) break;
    singles.push_back(std::move(*next));
    // Tested after the push, so a limit of 100 lets 100 changes through and the 101st fails. The
    // count is of changes as the stream delivers them, before moves are paired. The target diff is
    // already running, so both streams are closed before returning.
    if (options.source_change_limit && singles.size() > *options.source_change_limit) {
      auto close_source = source_stream.close();
      co_await std::move(close_source);
      auto close_target = target_stream.close();
      co_await std::move(close_target);
      co_return std::unexpected(LibraryErrorKind::make(error_set::Oversized{
          fmt::format("source-side diff change count exceeds configured limit of {}", *options.source_change_limit)}));
    }
  }
  // The end of the stream does not tell success from failure; finish() gives the diff's result.
  auto source_done_op = source_stream.finish();
  auto source_done = co_await std::move(source_done_op);
  if (!source_done) {
    auto close_target = target_stream.close();
    co_await std::move(close_target);
    co_return std::unexpected(std::move(source_done.error()));
  }

  base::kestrine_log(LogLevel::Debug, REVDIFF_LOG_TARGET, "Sorting {} source changes", singles.size());
  // The order matters: pair_moved_changes looks for moves, so pair_moves goes first, and sorting
  // comes last because unpaired_match searches the sorted list after the moved pairs have left it.
  diff::pair_moves(singles);
  std::vector<ConflictPair> moved_pairs;
  pair_moved_changes(singles, moved_pairs);
  sort_changes(singles);

  base::kestrine_log(LogLevel::Debug, REVDIFF_LOG_TARGET, "Diff target branch revisions (streaming)");
  std::vector<NodeChange> target_changes;
  for (;;) {
    auto next_op = target_stream.next();
    auto next = co_await std::move(next_op);
    if (!next) break;
    target_changes.push_back(std::move(*next));
  }
  auto target_done_op = target_stream.finish();
  auto target_done = co_await std::move(target_done_op);
  if (!target_done) co_return std::unexpected(std::move(target_done.error()));
  diff::pair_moves(target_changes);
  sort_changes(target_changes);

  // Paths both sides changed become pairs; the source changes they take leave
  // the singles.
  std::vector<ConflictPair> conflicts;
  // Runs parallel to `singles`, which must keep its order and size until the pairing is done.
  std::vector<bool> paired(singles.size(), false);
  for (NodeChange& change : target_changes) {
    const auto index = unpaired_match(singles, paired, change);
    if (!index) continue;
    paired[*index] = true;
    // The source change is copied, not moved: later calls of unpaired_match still read its path in
    // `singles`. The target change is not needed again and can be moved.
    conflicts.push_back(ConflictPair{singles[*index], std::move(change)});
  }
  {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < singles.size(); ++i) {
      if (!paired[i]) singles[kept++] = std::move(singles[i]);
    }
    singles.erase(singles.begin() + static_cast<std::ptrdiff_t>(kept), singles.end());
  }

  base::kestrine_log(LogLevel::Debug, REVDIFF_LOG_TARGET, "Identify resolved conflicts through merges");
  auto source_branch_op = state::state_branch_id(*source);
  const base::AddressContext source_branch = co_await std::move(source_branch_op);
  auto target_branch_op = state::state_branch_id(*target);
  const base::AddressContext target_branch = co_await std::move(target_branch_op);
  // Conflicts both sides ended alike are none; the others are judged by
  // their histories, a few walks at a time.
  std::vector<ConflictPair> judged;
  // A pair skipped in this loop leaves no entry at all, neither a conflict nor a source change.
  for (ConflictPair& pair : conflicts) {
    if (both_hold_folder(pair)) {
      base::kestrine_log(LogLevel::Debug, REVDIFF_LOG_TARGET, "Folder on both sides, merged by what it holds: {}",
                         change_path(pair.incoming).text());
      continue;
    }
    if (ended_alike(pair)) {
      base::kestrine_log(LogLevel::Debug, REVDIFF_LOG_TARGET, "Conflict resolved: {}", change_path(pair.incoming).text());
      continue;
    }
    judged.push_back(std::move(pair));
  }
  // Each slot has three states: empty when no usable result arrived, an error from the walk, or a
  // verdict.
  std::vector<std::optional<std::expected<Verdict, LibraryErrorKind>>> verdicts(judged.size());
  if (!judged.empty()) {
    vellumo::common::async::Semaphore permits(kHistoryWalks);
    // One slot per walk, matching the single outcome each of them sends.
    vellumo::common::async::Channel<WalkOutcome> done(judged.size());
    const auto executor = spawn_executor();
    for (std::size_t i = 0; i < judged.size(); ++i) {
      boost::asio::co_spawn(executor,
                            history_walk_task(permits, done, i, context, judged[i],
                                              file_side(source_branch, source, judged[i].incoming),
                                              file_side(target_branch, target, judged[i].local), base),
                            boost::asio::detached);
    }
    for (std::size_t received = 0; received < judged.size(); ++received) {
      auto receive_op = done.receive();
      auto outcome = co_await std::move(receive_op);
      // Slots not yet filled stay empty, and the loop over the verdicts reports them as a failure.
      if (!outcome) break;
      verdicts[outcome->index] = std::move(outcome->result);
    }
  }
  std::vector<ConflictPair> remaining;
  bool singles_grew = false;
  // Results are read in the order of `judged`, so when several walks fail, the error returned does
  // not depend on which ended first.
  for (std::size_t i = 0; i < judged.size(); ++i) {
    if (!verdicts[i]) co_return fail("history-walk task failed");
    if (!*verdicts[i]) co_return std::unexpected(std::move(verdicts[i]->error()));
    const std::string text(change_path(judged[i].incoming).text());
    switch (**verdicts[i]) {
      case Verdict::Resolved:
        base::kestrine_log(LogLevel::Debug, REVDIFF_LOG_TARGET, "Conflict resolved: {}", text);
        break;
      case Verdict::SourceMerged:
        base::kestrine_log(LogLevel::Debug, REVDIFF_LOG_TARGET, "Conflict resolved, source change merged: {}", text);
        // The change left `singles` when it was paired, so it has to be put back to be sent as a
        // plain source change.
        singles.push_back(std::move(judged[i].incoming));
        singles_grew = true;
        break;
      case Verdict::Remains:
        base::kestrine_log(LogLevel::Debug, REVDIFF_LOG_TARGET, "Conflict remains: {}", text);
        remaining.push_back(std::move(judged[i]));
        break;
    }
  }
  // Changes put back stand at the end of the list; sorting again restores the path order for
  // sending.
  if (singles_grew) sort_changes(singles);
  // Pairs from pair_moved_changes were neither matched against the target nor judged by history;
  // they are reported as conflicts as they are.
  for (ConflictPair& pair : moved_pairs) remaining.push_back(std::move(pair));
  base::kestrine_log(LogLevel::Debug, REVDIFF_LOG_TARGET, "Final {} conflicts", remaining.size());

  for (NodeChange& change : singles) {
    // Index 0 of the entry holds a single change, index 1 a conflict pair.
    auto send_op = sender.send(DiffEntry(std::in_place_index<0>, std::move(change)));
    auto sent = co_await std::move(send_op);
    // Entries sent before this point stay delivered, so the result, not the entries alone, tells
    // whether the diff is complete.
    if (!sent) co_return fail("3-way diff receiver dropped");
  }
  for (ConflictPair& pair : remaining) {
    auto send_op = sender.send(DiffEntry(std::in_place_index<1>, std::move(pair)));
    auto sent = co_await std::move(send_op);
    if (!sent) co_return fail("3-way diff receiver dropped");
  }
  co_return DiffResult{};
}

}  // namespace kestrine::revision::revdiff
