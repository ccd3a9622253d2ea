/*
 * Builds lines of history in batches by following parent addresses through stored states, and
 * answers questions about those lines. history_line makes the first batch and extend_history_line
 * appends the next from the line's last entry. walk_branch_history and find_where_lines_meet
 * alternate searching and growing until a match, the end of the line or the depth cap.
 * find_revision_by_number keeps no line: it reads one state at a time and compares numbers. The
 * line walks treat an unreadable state as the end of what is known, whereas the search by number
 * returns the read error.
 */
#include "kestrine/revision/history/history.h"

#include <algorithm>
#include <set>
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
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/state/state.h"

namespace kestrine::revision::history {
namespace {

using base::LogLevel;

std::string hex(const base::Hash& hash) { return base::fmt_hex(hash.bytes); }
std::string position(const RevisionPosition& p) { return hex(p.address) + " -> " + std::to_string(p.number); }

// Searches only the entries from index `from` on, so a grown line is not scanned again from its
// start. `from` must not exceed the line's size; when equal, the range is empty and the answer is
// false.
bool contains_from(const HistoryLine& line, std::size_t from, const base::Hash& address) {
  return std::find(line.begin() + static_cast<std::ptrdiff_t>(from), line.end(), address) != line.end();
}

// The executor for coroutines started with co_spawn. When the calling task has a context, the
// runtime's executor is wrapped with it, so the spawned work does not start on the bare executor.
boost::asio::any_io_executor spawn_executor() {
  boost::asio::any_io_executor executor = base::current_runtime_handle().executor();
  if (auto context = base::current_task_context()) return base::with_task_context(executor, std::move(*context));
  return executor;
}

}  // namespace

boost::asio::awaitable<void> prepare_history_walk(const repository::RepositoryContext& context, std::uint64_t length) {
  if (length < kWarmWalkLength) co_return;
  const auto handle = context.revision_store();
  // With no store there is nothing to warm, and the walk goes ahead regardless.
  if (!handle.store) co_return;
  co_await handle.store->warm_up();
}

boost::asio::awaitable<HistoryResult<void>> walk_while_store_warms(const repository::RepositoryContext& context,
                                                                  std::uint64_t length,
                                                                  boost::asio::awaitable<HistoryResult<void>> walk) {
  // A short walk is awaited directly, without spawning anything or starting a warm-up.
  if (length < kWarmWalkLength) co_return co_await std::move(walk);
  const auto executor = spawn_executor();
  // Deferred operations do not start here: both begin when the group is launched, which happens at
  // the co_await below.
  auto warming = boost::asio::co_spawn(executor, prepare_history_walk(context, length), boost::asio::deferred);
  auto walking = boost::asio::co_spawn(executor, std::move(walk), boost::asio::deferred);
  auto group = boost::asio::experimental::make_parallel_group(std::move(warming), std::move(walking));
  // Waiting for all, not for the first to finish, matters because both coroutines hold a reference
  // to `context`, which must outlive them.
  auto both = vellumo::common::async::wait_group(std::move(group), boost::asio::experimental::wait_for_all(),
                                                boost::asio::use_awaitable);
  auto [order, warm_failure, walk_failure, walked] = co_await std::move(both);
  (void)order;
  (void)warm_failure;  // the warm-up never fails; a read that needs what it missed loads it itself
  // This has to come before the result is used. When the walk throws, co_spawn delivers a
  // default-constructed result next to the exception, and a default HistoryResult<void> means
  // success.
  if (walk_failure) std::rethrow_exception(walk_failure);
  co_return walked;
}

boost::asio::awaitable<HistoryLine> find_in_remote_cache(const repository::RepositoryContext& context,
                                                         base::Hash address) {
  HistoryLine batch;
  batch.reserve(kLocalWalkLimit);
  base::Hash current = address;
  // An address joins the batch only after its state was read, so on a break `current` is the first
  // state not held locally and is not yet in the batch. A zero address skips the loop and gives an
  // empty batch.
  while (!base::is_zero_hash(current) && batch.size() < kLocalWalkLimit) {
    auto state = co_await state::read_state_data(context, current);
    if (!state) break;
    batch.push_back(current);
    current = (*state)->header().parent;
  }
  // The walk reached the first revision or filled its 100 entries, so the remote is not asked.
  if (base::is_zero_hash(current) || batch.size() == kLocalWalkLimit) co_return batch;
  // The state `current` is not held locally: the remote lists the rest. A
  // remote that cannot be asked leaves what the local walk found (the next
  // search, from `current`, then gives nothing); without a remote the batch
  // is empty and callers walk locally.
  auto fetched = co_await fetch_remote_state_history(context, current);
  if (!fetched) {
    if (fetched.error() == RemoteHistoryMiss::NoRemote) co_return HistoryLine{};
    co_return batch;
  }
  // The remote's records follow on without counting against the 100: 30 local revisions and 200
  // records give a batch of 230.
  for (const RemoteRevisionRecord& record : *fetched) batch.push_back(record.address);
  co_return batch;
}

boost::asio::awaitable<void> store_remote_states(const repository::RepositoryContext& context,
                                                 const std::vector<RemoteRevisionRecord>& records) {
  const auto handle = context.revision_store();
  const auto options = context.make_write_options();
  for (const auto& record : records) {
    // The length is compared before hashing, so bytes of any other size are passed over without
    // computing an address.
    if (record.state.size() != sizeof(state::StateHeader)) continue;
    // The write below is not given the address the record claims, so this is where the bytes and
    // that address are tied together. A mismatch skips one record and the loop goes on.
    if (immutable::payload_address(record.state).hash != record.address) continue;
    (void)co_await immutable::write_immutable_block(handle, record.state, options);
  }
}

boost::asio::awaitable<HistoryLine> history_line(const repository::RepositoryContext& context, base::Hash address) {
  HistoryLine line = co_await find_in_remote_cache(context, address);
  if (!line.empty()) {
    // Makes room for the batches that extend_history_line may append later.
    line.reserve(kMaxHistoryDepth);
    co_return line;
  }
  base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Found no revision from {}, walking locally", hex(address));
  // The address is entered before its state is read, so a locally walked line holds at least the
  // starting revision. In the same way an unreadable parent is still listed, as the last entry.
  line.push_back(address);
  auto state = co_await state::read_state_data(context, address);
  while (state && line.size() < kLocalWalkLimit) {
    const base::Hash parent = (*state)->header().parent;
    // The zero parent of a first revision marks the end and must not become an entry itself.
    if (base::is_zero_hash(parent)) break;
    line.push_back(parent);
    state = co_await state::read_state_data(context, parent);
  }
  co_return line;
}

boost::asio::awaitable<bool> extend_history_line(const repository::RepositoryContext& context, HistoryLine& line,
                                                 std::uint64_t stop_number) {
  if (line.empty()) co_return true;
  HistoryLine more = co_await find_in_remote_cache(context, line.back());
  if (more.empty()) co_return true;
  auto first = more.begin();
  // A batch normally begins with the address it was asked for, which the line already holds.
  // Skipping it avoids a duplicate: a full batch of 100 takes a line of 100 to 199. If nothing
  // remains after the skip, the line has ended.
  if (*first == line.back()) ++first;
  if (first == more.end()) co_return true;
  line.insert(line.end(), first, more.end());
  auto state = co_await state::read_state_data(context, line.back());
  // Without the last state its number is unknown, so the line counts as ended. The entries just
  // appended stay in place for the caller to search.
  if (!state) co_return true;
  co_return (*state)->header().revision <= stop_number;
}

// Only `to.number` steers the walk; `from.number` is merely logged. Example with all states local:
// from 250 back to 120, the first batch covers 250 to 151 and the next adds 150 to 52. As 52 is
// not above 120, the line is reported ended and one last search of the added part decides.
boost::asio::awaitable<LineWalk> walk_branch_history(const repository::RepositoryContext& context,
                                                     RevisionPosition from, RevisionPosition to) {
  base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Follow {} back to {}", position(from), position(to));
  if (from.address == to.address) co_return LineWalk::OnLine;
  HistoryLine line = co_await history_line(context, from.address);
  std::size_t searched = 0;
  auto on_line = [&] {
    base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Revision {} is on the line from {}", position(to),
                       hex(from.address));
    return LineWalk::OnLine;
  };
  for (;;) {
    // Searching comes before the depth test, so the newest batch is examined before the walk gives
    // up with DepthReached.
    if (contains_from(line, searched, to.address)) co_return on_line();
    searched = line.size();
    if (line.size() >= kMaxHistoryDepth) {
      base::kestrine_log(LogLevel::Warn, BRANCH_LOG_TARGET, "Reached maximum history depth of {} following {} back to {}",
                         kMaxHistoryDepth, hex(from.address), hex(to.address));
      co_return LineWalk::DepthReached;
    }
    if (!co_await extend_history_line(context, line, to.number)) continue;
    // The batch that ended the line has not been searched yet, and the revision sought may be in
    // it.
    if (contains_from(line, searched, to.address)) co_return on_line();
    base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Line from {} passed revision number {} without reaching {}",
                       hex(from.address), to.number, hex(to.address));
    co_return LineWalk::NotOnLine;
  }
}

boost::asio::awaitable<std::optional<base::Hash>> find_where_lines_meet(const repository::RepositoryContext& context,
                                                                        base::Hash a, base::Hash b) {
  base::kestrine_log(LogLevel::Debug, BRANCH_LOG_TARGET, "Follow {} and {} back until the lines meet", hex(a), hex(b));
  const auto executor = spawn_executor();
  auto walk_a = boost::asio::co_spawn(executor, history_line(context, a), boost::asio::deferred);
  auto walk_b = boost::asio::co_spawn(executor, history_line(context, b), boost::asio::deferred);
  auto group = boost::asio::experimental::make_parallel_group(std::move(walk_a), std::move(walk_b));
  auto both = vellumo::common::async::wait_group(std::move(group), boost::asio::experimental::wait_for_all(),
                                                boost::asio::use_awaitable);
  auto [order, a_failure, line_a, b_failure, line_b] = co_await std::move(both);
  (void)order;
  // A walk that did not finish counts as a line that knows nothing.
  if (a_failure) line_a.clear();
  if (b_failure) line_b.clear();
  // Sets give quick membership tests, while the vectors keep the order of the lines. Both must be
  // grown together below.
  std::set<base::Hash> set_a(line_a.begin(), line_a.end()), set_b(line_b.begin(), line_b.end());
  std::size_t at_a = 0, at_b = 0;
  bool ended_a = false, ended_b = false;
  for (;;) {
    for (std::size_t i = at_a; i < line_a.size(); ++i) {
      if (set_b.contains(line_a[i])) co_return line_a[i];
    }
    for (std::size_t i = at_b; i < line_b.size(); ++i) {
      if (set_a.contains(line_b[i])) co_return line_b[i];
    }
    at_a = line_a.size();
    at_b = line_b.size();
    // Tested after the scans, so the final batches have been compared before the answer is none.
    if (ended_a && ended_b) co_return std::nullopt;
    // Each line stops growing on its own, when it has ended or reached the cap, while the other
    // may continue. A short line can thus still be met by a much longer one.
    const bool grow_a = !ended_a && line_a.size() < kMaxHistoryDepth;
    const bool grow_b = !ended_b && line_b.size() < kMaxHistoryDepth;
    if (!grow_a && !grow_b) co_return std::nullopt;
    if (grow_a) {
      // With a stop number of 0, the line ends only at a revision numbered 0 or when nothing more
      // is known.
      ended_a = co_await extend_history_line(context, line_a, 0);
      // `at_a` still holds the size before the growth, so just the appended entries are inserted;
      // if none were, the range is empty.
      set_a.insert(line_a.begin() + static_cast<std::ptrdiff_t>(at_a), line_a.end());
    }
    if (grow_b) {
      ended_b = co_await extend_history_line(context, line_b, 0);
      set_b.insert(line_b.begin() + static_cast<std::ptrdiff_t>(at_b), line_b.end());
    }
  }
}

boost::asio::awaitable<std::optional<LostRevision>> pass_lost_revision(const repository::RepositoryContext& context,
                                                                       base::AddressContext branch,
                                                                       base::Hash address,
                                                                       std::optional<std::uint64_t> child_number) {
  // The lost revision must be numbered one below its child, and nothing lies below 0.
  if (child_number && *child_number == 0) co_return std::nullopt;
  auto placing = branch::place_unreadable_head(context, branch, address);
  const std::optional<branch::PlacedHead> placed = co_await std::move(placing);
  if (!placed) co_return std::nullopt;
  LostRevision lost;
  lost.number = placed->number;
  if (placed->before) lost.before = *placed->before;
  // A child numbered 8 accepts only a placement at 7; a placement at 6 gives none. Without a child
  // number the placement is taken as it is.
  if (child_number && *child_number != lost.number + 1) co_return std::nullopt;
  co_return lost;
}

boost::asio::awaitable<HistoryResult<base::Hash>> find_revision_by_number(
    const repository::RepositoryContext& context, base::AddressContext branch, base::Hash start,
    std::uint64_t number, FindOptions options) {
  base::kestrine_log(LogLevel::Debug, FIND_LOG_TARGET, "Find revision {}", number);
  base::Hash address = start;
  if (base::is_zero_hash(address)) {
    // Without a remote the branch's latest revision is its local head.
    auto head = co_await branch::load_branch_head(context, branch);
    if (!head) {
      co_return error_set::with_context<LibraryErrorKind, base::Hash>(std::move(head), "loading branch latest");
    }
    address = *head;
  }
  base::kestrine_log(LogLevel::Debug, FIND_LOG_TARGET, "Find start revision {}", hex(address));
  std::uint64_t count = 0;
  // `count` is captured by reference, so the message reports the value at the time of the failure.
  auto not_found = [&] {
    base::kestrine_log(LogLevel::Debug, FIND_LOG_TARGET, "Found NO matching revision after {} iterations", count);
    return std::unexpected(LibraryErrorKind(error_set::traced_error("no revision found")));
  };
  for (;;) {
    // Tested before counting, so a line that runs out exactly at the limit reports "no revision
    // found" and not the limit.
    if (base::is_zero_hash(address)) co_return not_found();
    ++count;
    // The start counts as the first step. With a limit of 3, the start and two parents are
    // examined, and a fourth revision fails before its state is read. A limit of 0 fails at once.
    if (options.step_limit && count > *options.step_limit) {
      co_return std::unexpected(LibraryErrorKind(error_set::traced_error("search limit reached")));
    }
    auto state = co_await state::read_state_data(context, address);
    if (!state) {
      co_return error_set::with_context<LibraryErrorKind, base::Hash>(
          HistoryResult<base::Hash>(std::unexpected(std::move(state.error()))), "deserializing state");
    }
    const auto header = (*state)->header();
    // Done once, at the start. Requiring a larger number also keeps the unsigned subtraction from
    // wrapping.
    if (count == 1 && header.revision > number) {
      // The numbers count down one per first parent: the distance to the
      // number says how long the walk is, and a long one readies the store.
      const std::uint64_t distance = header.revision - number;
      // From 500 back to 400 the distance is 100, enough to warm the store; a step limit of 50
      // lowers it to 50, below the threshold of 64.
      const std::uint64_t steps = options.step_limit ? std::min(distance, *options.step_limit) : distance;
      co_await prepare_history_walk(context, steps);
    }
    if (header.revision == number) {
      base::kestrine_log(LogLevel::Debug, FIND_LOG_TARGET, "Revision number {} match search number {} for revision {}",
                         header.revision, number, hex(address));
      base::kestrine_log(LogLevel::Debug, FIND_LOG_TARGET, "Found matching revision {} after {} iterations",
                         hex(address), count);
      co_return address;
    }
    // Numbers fall on the way back, so no earlier revision can match. Searching for 12 from
    // revision 10 stops here on the first step.
    if (header.revision < number) {
      base::kestrine_log(LogLevel::Debug, FIND_LOG_TARGET, "Revision number {} less than search number {} for revision {}",
                         header.revision, number, hex(address));
      base::kestrine_log(LogLevel::Debug, FIND_LOG_TARGET, "Revision {} does not match, abort search", hex(address));
      co_return not_found();
    }
    address = header.parent;
  }
}

}  // namespace kestrine::revision::history
