/*
 * Picks the revision against which two branch revisions are compared. It first settles on a
 * candidate: on one branch, the place where the two history lines meet; on different branches, a
 * point on a branch that their stacks share. The candidate then bounds a second search, in which
 * both sides walk back through first parents and merge parents at the same time. These walks
 * report only through one shared search object behind a mutex, which is read once both have
 * finished. The highest-numbered revision seen by both sides replaces the candidate. An unreadable
 * history without such a meeting, or a zero result, ends in an error.
 */
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/group_wait.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/history/history.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::history {
namespace {

using base::LogLevel;

std::string hex(const base::Hash& hash) { return base::fmt_hex(hash.bytes); }
std::string hex(const base::AddressContext& id) { return base::fmt_hex(id.bytes); }
std::string position(const base::Hash& address, std::uint64_t number) {
  return hex(address) + " -> " + std::to_string(number);
}

std::string stack_text(const BranchStack& stack) {
  std::string out = "[";
  for (const auto& p : stack) {
    // The bracket is already in the text, so a length above 1 means an entry came before and a
    // comma is due.
    if (out.size() > 1) out += ", ";
    out += hex(p.branch) + "@" + hex(p.revision);
  }
  return out + "]";
}

// Keeps the order of the entries, which matters later: the first entry serves as a fallback, and
// the first match decides the common branch.
BranchStack stack_of(const metadata::MetadataBlob& blob) {
  BranchStack stack;
  for (const auto& p : branch::branch_stack(blob)) stack.push_back({p.branch, p.revision});
  return stack;
}

// Spawned coroutines do not run inside the caller's own chain, so the caller's task context, if
// there is one, is attached to the executor they run on.
boost::asio::any_io_executor spawn_executor() {
  boost::asio::any_io_executor executor = base::current_runtime_handle().executor();
  if (auto context = base::current_task_context()) return base::with_task_context(executor, std::move(*context));
  return executor;
}

// A revision that cannot be read is logged and counted as number 0. As a bound for a walk, 0 is
// the lowest there is, so a failed read widens the search and does not cut it short.
boost::asio::awaitable<std::uint64_t> number_or_zero(const repository::RepositoryContext& context,
                                                     const base::Hash& address, std::string_view warning) {
  auto state = co_await state::read_state_data(context, address);
  if (!state) {
    // The format text is known only at run time and so is not checked by the compiler. It receives
    // the address first and the error text second.
    base::kestrine_log(LogLevel::Warn, BRANCH_LOG_TARGET, fmt::runtime(warning), hex(address),
                       state.error().display());
    co_return 0;
  }
  co_return (*state)->header().revision;
}

// The values serve as indexes into the pair of flags kept for each revision, and 1 minus one side
// gives the other, so they must stay 0 and 1.
enum class Side { Source = 0, Target = 1 };

// Shared by every walk of one search; short critical sections under one lock.
struct CommonAncestorSearch {
  // The base address and number are set before any walk starts and do not change afterwards. The
  // fields below the lock are written by several walks and need it.
  base::Hash base_address;
  std::uint64_t base_number = 0;
  std::mutex lock;
  // One entry for each revision reached, with a flag for each side. Both flags set means that both
  // sides have reached it.
  std::map<base::Hash, std::array<bool, 2>> visited;
  // The highest-numbered meeting so far. It also raises the bound for walks that are still
  // running.
  std::optional<std::pair<base::Hash, std::uint64_t>> found;
  // Only the first read failure is kept. It is judged at the end, when it is known whether a
  // meeting was found.
  std::optional<LibraryErrorKind> first_error;
};

// Follows first parents in its own loop and leaves each merge parent to a further walk for the
// same side. It waits for those before it returns, so awaiting the topmost walk covers all of
// them. The context is a plain pointer and must outlive the whole tree of walks, while the search
// is kept alive by each walk's own share.
boost::asio::awaitable<void> walk_merge_history(base::Hash address, const repository::RepositoryContext* context,
                                                std::shared_ptr<CommonAncestorSearch> search, Side side) {
  using Spawned = decltype(boost::asio::co_spawn(std::declval<boost::asio::any_io_executor>(),
                                                 std::declval<boost::asio::awaitable<void>>(), boost::asio::deferred));
  // Deferred operations do not run when they are created. The walks collected here start only when
  // the group at the end launches them, after this walk's own line is done.
  std::vector<Spawned> spawned;
  const auto executor = spawn_executor();
  const auto me = static_cast<std::size_t>(side);
  while (!base::is_zero_hash(address)) {
    auto state = co_await state::read_state_data(*context, address);
    if (!state) {
      base::kestrine_log(LogLevel::Warn, BRANCH_LOG_TARGET, "Could not deserialize state for {} - aborting walk: {}",
                         hex(address), state.error().display());
      // A failed read ends only this line. Other walks go on, and those already collected here are
      // still run below.
      std::lock_guard guard(search->lock);
      if (!search->first_error) search->first_error = std::move(state.error());
      break;
    }
    const auto header = (*state)->header();
    // Held to the end of this pass, but never across a co_await: the read above comes before it,
    // and the next pass begins after its release. A coroutine may resume on another thread, and a
    // mutex must be unlocked by the thread that locked it.
    std::lock_guard guard(search->lock);
    // Leaves an existing entry as it is, so the flag set by the other side survives and shows the
    // meeting.
    auto [it, inserted] = search->visited.try_emplace(address, std::array<bool, 2>{false, false});
    bool meeting = false;
    // Another walk of this side has been here already and has taken over everything below, so
    // going on would only repeat its work.
    if (!inserted && it->second[me]) break;
    if (!inserted) meeting = it->second[1 - me];
    // The flag is set before the bound is tested, so the base itself can still be recorded as a
    // meeting. If the source goes 9, 6 and the target 8, 6, the first to reach 6 marks it and the
    // second finds the mark.
    it->second[me] = true;
    if (meeting) {
      // Walks finish in no fixed order, so a later meeting wins only with a higher number: after
      // one at 6, one at 8 replaces it and one at 4 does not.
      if (!search->found || header.revision > search->found->second) search->found = {address, header.revision};
      break;
    }
    // The higher of the base and the best meeting. With a base at 3 and a meeting at 6, a walk
    // that arrives at 6 or lower stops, as it relies on parents having lower numbers.
    const std::uint64_t bound = search->found ? std::max(search->found->second, search->base_number)
                                              : search->base_number;
    // The address test stops the walk at the base even when its number was set to 0 after a failed
    // read.
    if (header.revision <= bound || address == search->base_address) break;
    if (!base::is_zero_hash(header.other_parent)) {
      // Creating the operation under the lock is harmless, since it takes the lock itself only
      // once it runs.
      spawned.push_back(boost::asio::co_spawn(
          executor, walk_merge_history(header.other_parent, context, search, side), boost::asio::deferred));
    }
    // A revision without a parent has a zero hash here, which ends the loop.
    address = header.parent;
  }
  if (!spawned.empty()) {
    auto group = boost::asio::experimental::make_parallel_group(std::move(spawned));
    // Waits for all of them without cancelling the rest when one ends, because any of them may
    // still find a higher meeting. They hand back their findings through the search.
    auto all = vellumo::common::async::wait_group(std::move(group), boost::asio::experimental::wait_for_all(),
                                                boost::asio::use_awaitable);
    (void)co_await std::move(all);
  }
}

// A side's branch stack: the local metadata, else the remote's, else empty.
boost::asio::awaitable<BranchStack> load_side_stack(const repository::RepositoryContext& context,
                                                    base::AddressContext branch, std::string_view side) {
  auto local = co_await branch::get_branch_metadata(context, branch);
  if (local) {
    BranchStack stack = stack_of(*local);
    base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Loaded local metadata for {} branch {}, found stack {}",
                       side, hex(branch), stack_text(stack));
    co_return stack;
  }
  // The remote is asked only if a connection is already in use. Having no metadata is not an
  // error: an empty stack can still lead to a match when the other side's stack names this branch.
  if (!context.remote_connection_if_used()) {
    base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET,
                       "No local {} branch metadata available and have no remote", side);
    co_return BranchStack{};
  }
  auto remote = co_await branch::read_branch_metadata_record(context, branch);
  if (!remote) {
    base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "No local or remote {} branch metadata available", side);
    co_return BranchStack{};
  }
  BranchStack stack = stack_of(*remote);
  base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Loaded remote metadata for {} branch {}, found stack {}",
                     side, hex(branch), stack_text(stack));
  co_return stack;
}

// The default argument is evaluated at the call, so the error carries the place that raised it and
// not this helper.
LibraryErrorKind no_common_ancestor(std::string message, std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(error_set::traced_error_owned(std::move(message), site));
}

}  // namespace

// Returns the point where each side touches the shared branch. A side that is itself on that
// branch contributes its own revision. For a source that left main at m5 and a target on main at
// m9, the result is m5, m9 and main.
std::optional<CommonBranchPoint> find_common_branch_point(base::AddressContext source_branch,
                                                          base::Hash source_revision, const BranchStack& source_stack,
                                                          base::AddressContext target_branch,
                                                          base::Hash target_revision, const BranchStack& target_stack) {
  for (const auto& p : source_stack) {
    if (p.branch == target_branch) return CommonBranchPoint{p.revision, target_revision, target_branch};
  }
  // Target entries are tried in stack order and the first match wins. With a source stack of B@b4,
  // main@m2 and a target stack of main@m7, B does not match, main does, and the points are m2 and
  // m7.
  for (const auto& t : target_stack) {
    if (t.branch == source_branch) return CommonBranchPoint{source_revision, t.revision, source_branch};
    for (const auto& s : source_stack) {
      if (s.branch == t.branch) return CommonBranchPoint{s.revision, t.revision, t.branch};
    }
  }
  return std::nullopt;
}

// Reduces the two points on the shared branch to one revision. The older point is the answer if it
// lies on the newer one's line; failing that, the place where their lines meet; failing that, the
// older point again, with a warning. The optional is empty only when the stacks share no branch.
boost::asio::awaitable<HistoryResult<std::optional<base::Hash>>> find_branch_point_ancestor(
    const repository::RepositoryContext& context, base::AddressContext source_branch, base::Hash source_revision,
    const BranchStack& source_stack, base::AddressContext target_branch, base::Hash target_revision,
    const BranchStack& target_stack) {
  base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET,
                     "Find common ancestor from branch points of source branch {} revision {} and target branch {} "
                     "revision {}",
                     hex(source_branch), hex(source_revision), hex(target_branch), hex(target_revision));
  auto common = find_common_branch_point(source_branch, source_revision, source_stack, target_branch,
                                         target_revision, target_stack);
  if (!common) co_return std::optional<base::Hash>{};
  // The same address on both sides settles the matter without reading any state.
  if (common->source_point == common->target_point) {
    base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET,
                       "Found common branch {} in the branch stacks, both sides at branch point {}",
                       hex(common->branch), hex(common->source_point));
    co_return std::optional<base::Hash>(common->source_point);
  }
  constexpr std::string_view warning = "Could not read revision {} to bound a history search: {}";
  const std::uint64_t source_number = co_await number_or_zero(context, common->source_point, warning);
  const std::uint64_t target_number = co_await number_or_zero(context, common->target_point, warning);
  base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET,
                     "Found common branch {} in the branch stacks, source branch point {} and target branch point {}",
                     hex(common->branch), position(common->source_point, source_number),
                     position(common->target_point, target_number));
  RevisionPosition newer{common->source_point, source_number}, older{common->target_point, target_number};
  // With the source at 5 and the target at 9 the two are swapped, so that the walk runs from 9
  // down towards 5.
  if (target_number > source_number) std::swap(newer, older);
  // Different addresses with equal numbers cannot lie one behind the other on a line, so the first
  // walk is skipped. This also covers the case where both numbers are 0 because neither revision
  // could be read.
  bool meet = source_number == target_number;
  if (!meet) {
    switch (co_await walk_branch_history(context, newer, older)) {
      case LineWalk::OnLine:
        co_return std::optional<base::Hash>(older.address);
      case LineWalk::NotOnLine:
        // The older point is off the newer one's line, yet both lines may share something further
        // back.
        meet = true;
        break;
      case LineWalk::DepthReached:
        base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET,
                           "Skipping the search for where the lines meet, the budget is spent");
        break;
    }
  }
  if (meet) {
    if (auto met = co_await find_where_lines_meet(context, newer.address, older.address)) {
      base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Branch point lines meet at {}", hex(*met));
      co_return std::optional<base::Hash>(*met);
    }
  }
  base::kestrine_log(LogLevel::Warn, BRANCH_LOG_TARGET,
                     "Found no revision shared by branch point {} and branch point {} on common branch {}, using {} "
                     "as the common ancestor",
                     position(newer.address, newer.number), position(older.address, older.number),
                     hex(common->branch), position(older.address, older.number));
  co_return std::optional<base::Hash>(older.address);
}

// An error from the stacks ends the call before any merge is followed; otherwise the candidate is
// checked against the merge history of both sides.
boost::asio::awaitable<HistoryResult<base::Hash>> find_diff_base(const repository::RepositoryContext& context,
                                                                base::AddressContext source_branch,
                                                                base::Hash source_revision,
                                                                base::AddressContext target_branch,
                                                                base::Hash target_revision) {
  base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET,
                     "Resolve diff base between source branch {} revision {} and target branch {} revision {}",
                     hex(source_branch), hex(source_revision), hex(target_branch), hex(target_revision));
  base::Hash candidate;
  if (source_branch == target_branch) {
    // The revision of the first stack entry, used only if the two lines do not meet. Without local
    // metadata or with an empty stack, the candidate becomes a zero hash.
    std::optional<base::Hash> fallback;
    if (auto local = co_await branch::get_branch_metadata(context, source_branch)) {
      BranchStack stack = stack_of(*local);
      base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Loaded local metadata for source branch {}, found stack {}",
                         hex(source_branch), stack_text(stack));
      if (!stack.empty()) fallback = stack.front().revision;
    }
    auto met = co_await find_where_lines_meet(context, source_revision, target_revision);
    candidate = met ? *met : fallback.value_or(base::Hash{});
    base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "History lines give common ancestor {}", hex(candidate));
  } else {
    BranchStack source_stack = co_await load_side_stack(context, source_branch, "source");
    BranchStack target_stack = co_await load_side_stack(context, target_branch, "target");
    auto found = co_await find_branch_point_ancestor(context, source_branch, source_revision, source_stack,
                                                     target_branch, target_revision, target_stack);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // Without a shared branch there is no candidate to bound the walks, so the merge search is not
    // tried.
    if (!*found) {
      co_return std::unexpected(no_common_ancestor(fmt::format(
          "source branch {} and target branch {} have no common branch in their branch stacks", hex(source_branch),
          hex(target_branch))));
    }
    candidate = **found;
    base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Branch points give common ancestor {}", hex(candidate));
  }

  const std::uint64_t base_number = co_await number_or_zero(
      context, candidate, "Could not read base revision {} to bound the common ancestor search: {}");
  base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET,
                     "Find common ancestor from merges of source branch {} revision {} and target branch {} revision "
                     "{}, above base revision {}",
                     hex(source_branch), hex(source_revision), hex(target_branch), hex(target_revision),
                     position(candidate, base_number));

  // Each walk holds its own share. The base fields must be filled in before the walks are
  // launched, since every pass reads them.
  auto search = std::make_shared<CommonAncestorSearch>();
  search->base_address = candidate;
  search->base_number = base_number;
  // The lambda refers to locals of this function and its coroutines use those references while
  // they run. Both must therefore have finished before this function goes on, which the wait on
  // the group sees to.
  auto side_walk = [&](base::AddressContext branch, base::Hash revision, Side side) -> boost::asio::awaitable<void> {
    base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Walking backwards on {} branch {} from {}",
                       side == Side::Source ? "source" : "target", hex(branch), hex(revision));
    auto walk_merge_history_awaitable = walk_merge_history(revision, &context, search, side);
    co_await std::move(walk_merge_history_awaitable);
  };
  const auto executor = spawn_executor();
  // Nothing runs yet: both sides begin when the group is launched, so they advance together and
  // each can see the other's marks and bound.
  auto source_walk =
      boost::asio::co_spawn(executor, side_walk(source_branch, source_revision, Side::Source), boost::asio::deferred);
  auto target_walk =
      boost::asio::co_spawn(executor, side_walk(target_branch, target_revision, Side::Target), boost::asio::deferred);
  auto group = boost::asio::experimental::make_parallel_group(std::move(source_walk), std::move(target_walk));
  auto both = vellumo::common::async::wait_group(std::move(group), boost::asio::experimental::wait_for_all(),
                                                boost::asio::use_awaitable);
  (void)co_await std::move(both);

  std::optional<std::pair<base::Hash, std::uint64_t>> found;
  std::optional<LibraryErrorKind> error;
  {
    std::lock_guard guard(search->lock);
    found = search->found;
    error = std::move(search->first_error);
    // Moving out of an optional leaves it holding a moved-from value, so it is cleared explicitly.
    search->first_error.reset();
  }
  base::Hash result = candidate;
  // A meeting is used even if some history was unreadable, but the log says that the answer may
  // not be the newest.
  if (found && error) {
    base::kestrine_log(LogLevel::Warn, BRANCH_LOG_TARGET,
                       "Revision {} found as common ancestor, but part of the history could not be read, so a newer "
                       "common ancestor may exist: {}",
                       position(found->first, found->second), error->display());
    result = found->first;
  } else if (found) {
    base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Revision {} found as common ancestor",
                       position(found->first, found->second));
    result = found->first;
  } else if (error) {
    // With no meeting and a failed read, the candidate is not returned: the part that could not be
    // read may have held a common revision.
    co_return error_set::with_context<LibraryErrorKind, base::Hash>(
        HistoryResult<base::Hash>(std::unexpected(std::move(*error))),
        "Failed to read revision history while searching for a common ancestor");
  } else {
    base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET,
                       "Walk found no common ancestor newer than revision {}, keeping it as base",
                       position(candidate, base_number));
  }
  base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET,
                     "Resolved diff base {} for source branch {} revision {} and target branch {} revision {}",
                     hex(result), hex(source_branch), hex(source_revision), hex(target_branch), hex(target_revision));
  // Reached with a zero hash when the candidate was zero and the walks found no meeting, so there
  // is nothing to compare against.
  if (base::is_zero_hash(result)) {
    base::kestrine_log(LogLevel::Warn, BRANCH_LOG_TARGET,
                       "Found no common ancestor between branch {} revision {} and branch {} revision {}",
                       hex(source_branch), hex(source_revision), hex(target_branch), hex(target_revision));
    co_return std::unexpected(no_common_ancestor(std::string()));
  }
  co_return result;
}

}  // namespace kestrine::revision::history
