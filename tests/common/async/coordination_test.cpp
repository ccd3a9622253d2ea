// Semaphore, mutex, races, cancel scopes, task sets and single flight.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "common/async/both.h"
#include "tests/common/async/async_test_support.h"

namespace vellumo::common::async {
namespace {

using namespace std::chrono_literals;
using testing::is_ready;
using testing::run_on;
using testing::settle;
using testing::start_on;

// The semaphore comes in by value, yet the tests watch the effect on their own object: copies
// share one state. The tag is written only after the grant, so `order` lists the grants and not
// the calls. A failed acquire returns 0 and leaves no tag.
asio::awaitable<std::size_t> acquire_count(Semaphore semaphore, std::size_t count, std::vector<std::size_t>* order,
                                           std::size_t tag) {
  auto permit = co_await semaphore.acquire(count);
  if (!permit) co_return 0;
  order->push_back(tag);
  // Keeps the permits taken for good. Without this the permit would hand them back when the
  // coroutine ends, and the arrival-order test would find 4 permits available at its end instead
  // of 0.
  permit->forget();
  co_return count;
}

TEST(SemaphoreTest, ServesWaitersInArrivalOrder) {
  asio::io_context io;
  Semaphore semaphore(0);
  std::vector<std::size_t> order;
  // Starting only queues the coroutine; it reaches its acquire when `settle` runs the context. The
  // order of these two calls is therefore the arrival order that the test is about.
  auto big = start_on(io, acquire_count(semaphore, 3, &order, 1));
  auto small = start_on(io, acquire_count(semaphore, 1, &order, 2));
  settle(io);
  // One permit is free but the first waiter wants three: the second must not overtake it.
  semaphore.add_permits(1);
  settle(io);
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(semaphore.try_acquire(1).has_value());  // waiters come first
  // With the one permit already there this makes 4: three go to the first waiter and one to the
  // second, which leaves 0.
  semaphore.add_permits(3);
  settle(io);
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(semaphore.available(), 0u);
}

TEST(SemaphoreTest, CancelledHeadWaiterLetsTheNextOnesThrough) {
  asio::io_context io;
  Semaphore semaphore(2);
  std::vector<std::size_t> order;
  asio::cancellation_signal signal;
  bool aborted = false;
  // A future offers no way to cancel, so this waiter is spawned with a completion handler bound to
  // the signal's slot. It asks for 5 of 2 permits and so blocks the head of the queue, while the
  // waiter behind it asks for 2 and would fit.
  asio::co_spawn(io, acquire_count(semaphore, 5, &order, 1),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::size_t) {
                   aborted = detail::is_aborted(e);
                 }));
  auto small = start_on(io, acquire_count(semaphore, 2, &order, 2));
  settle(io);
  EXPECT_TRUE(order.empty());
  // Coroutines started by `co_spawn` react to terminal cancellation only, unless they change their
  // cancellation state; a weaker type would be filtered out here. Once the head has gone, the 2
  // free permits must reach the next waiter with no further `add_permits`.
  signal.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(order, (std::vector<std::size_t>{2}));
}

TEST(SemaphoreTest, TimeoutAndCloseAreReported) {
  asio::io_context io;
  ManualClock clock;
  Semaphore semaphore(0);
  auto timed = start_on(io, semaphore.acquire_for(clock, 1s, 1));
  // The wait has to be in place before the clock moves, because a manual clock passes the limit
  // only through `advance`. The second `settle` then delivers the timeout to the coroutine.
  settle(io);
  clock.advance(1s);
  settle(io);
  EXPECT_EQ(timed.get().error(), AsyncError::timed_out);
  // A waiter that timed out must also leave the queue; if it stayed, it would stand at the head in
  // front of later waiters.
  EXPECT_EQ(semaphore.waiter_count(), 0u);
  auto closed = start_on(io, semaphore.acquire(1));
  settle(io);
  semaphore.close();
  settle(io);
  EXPECT_EQ(closed.get().error(), AsyncError::closed);
  // Closing ends the waits in progress and also refuses later ones: this acquire starts after the
  // close and gets the same error.
  EXPECT_EQ(run_on(io, semaphore.acquire(1)).error(), AsyncError::closed);
}

TEST(SemaphoreTest, PermitGoesBackWhenDropped) {
  asio::io_context io;
  Semaphore semaphore(2);
  {
    auto permit = run_on(io, semaphore.acquire(2));
    ASSERT_TRUE(permit.has_value());
    EXPECT_EQ(semaphore.available(), 0u);
    // Moving hands over the ownership of both permits. The emptied `permit` and `moved` are both
    // destroyed at the end of the block, but the 2 permits go back once, so the count ends at 2
    // and not at 4.
    SemaphorePermit moved = std::move(*permit);
    EXPECT_EQ(moved.count(), 2u);
  }
  EXPECT_EQ(semaphore.available(), 2u);
}

TEST(AsyncMutexTest, LockForTimesOutWhileHeldAndSucceedsWhenReleased) {
  asio::io_context io;
  ManualClock clock;
  AsyncMutex mutex;
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(mutex.is_locked());
  // The wait with a limit is queued ahead of the one without. When it times out it must step aside
  // without passing on a lock that is still held, so `patient` becomes ready only after the holder
  // releases.
  auto timed = start_on(io, mutex.lock_for(clock, 5s));
  auto patient = start_on(io, mutex.lock());
  settle(io);
  clock.advance(5s);
  settle(io);
  EXPECT_EQ(timed.get().error(), AsyncError::timed_out);
  EXPECT_FALSE(is_ready(patient));
  guard->release();
  settle(io);
  ASSERT_TRUE(is_ready(patient));
  // Keeps the returned guard alive while the next line looks at the mutex.
  auto held = patient.get();
  EXPECT_TRUE(mutex.is_locked());
}

TEST(AsyncMutexTest, GrantRacingTimeoutNeverLosesTheLock) {
  // The holder lets go at the very moment the waiter's limit passes: the waiter either holds the
  // lock or timed out, and in the second case the lock is free again.
  for (int round = 0; round < 50; ++round) {
    // Each round has its own context, clock and mutex, so no lock or timer carries over. The
    // rounds are repeated because a single one shows just one of the possible interleavings.
    asio::io_context io;
    ManualClock clock;
    AsyncMutex mutex;
    auto guard = mutex.try_lock();
    auto waiter = start_on(io, mutex.lock_for(clock, 1s));
    settle(io);
    // The clock advances on a second thread while this one releases the lock, so timeout and grant
    // really compete. The join comes before `settle` because polling runs only the handlers that
    // are ready by then.
    std::thread advance([&] { clock.advance(1s); });
    guard->release();
    advance.join();
    settle(io);
    // `result` stays in scope during the check, so a guard that was won is still held when
    // `is_locked` is read.
    auto result = waiter.get();
    if (result) {
      EXPECT_TRUE(mutex.is_locked());
    } else {
      EXPECT_FALSE(mutex.is_locked());
    }
  }
}

// Gives a test control over when an operation finishes: it waits until the test notifies its
// `Notify`, and the value tells which operation it was.
asio::awaitable<int> value_after(Notify notify, int value) {
  co_await notify.wait();
  co_return value;
}

TEST(RaceTest, FirstToFinishWinsAndTheOtherIsCancelled) {
  asio::io_context io;
  Notify a, b;
  auto raced = start_on(io, race(value_after(a, 1), value_after(b, 2)));
  settle(io);
  b.notify_one();
  settle(io);
  auto outcome = raced.get();
  // `winner` is the zero-based position among the arguments, so 1 means the second operation.
  EXPECT_EQ(outcome.winner, 1u);
  EXPECT_FALSE(outcome.first.has_value());
  EXPECT_EQ(outcome.second, 2);
  // The loser is not merely ignored: its wait has been taken off the queue of `a`. A waiter left
  // behind could use up a later notification.
  EXPECT_EQ(a.waiter_count(), 0u);
}

TEST(RaceTest, LoserValueProducedBeforeCancellationIsKept) {
  asio::io_context io;
  Notify a, b;
  auto raced = start_on(io, race(value_after(a, 1), value_after(b, 2)));
  settle(io);
  // Both complete before either resumes.
  a.notify_one();
  b.notify_one();
  settle(io);
  // Both waits were already complete when the coroutines ran again, so there was nothing left to
  // cancel. The test checks both values but not the winner.
  auto outcome = raced.get();
  EXPECT_EQ(outcome.first, 1);
  EXPECT_EQ(outcome.second, 2);
}

asio::awaitable<void> fail_now() {
  // The unreachable `co_return` below is what makes this function a coroutine. Without it the
  // exception would leave the call itself, before `race` or `spawn` had received an awaitable.
  throw std::runtime_error("boom");
  co_return;
}

TEST(RaceTest, WinnerFailureIsRethrown) {
  asio::io_context io;
  Notify never;
  // Nothing notifies `never`, so the race has to end on the failure alone and not wait for the
  // other operation to be woken.
  EXPECT_THROW(run_on(io, race(fail_now(), never.wait())), std::runtime_error);
}

TEST(BothTest, ReturnsBothValuesWhicheverFinishesFirst) {
  asio::io_context io;
  Notify a, b;
  auto joined = start_on(io, both(value_after(a, 1), value_after(b, 2)));
  settle(io);
  b.notify_one();
  settle(io);
  EXPECT_FALSE(is_ready(joined));  // the first is still running
  a.notify_one();
  settle(io);
  ASSERT_TRUE(is_ready(joined));
  // The pair follows the order of the arguments, not of completion: `b` finished first and its 2
  // still comes second.
  EXPECT_EQ(joined.get(), (std::pair<int, int>{1, 2}));
}

// Fails at a moment the test chooses, with a text that tells which of several failures came out.
asio::awaitable<int> fail_after(Notify notify, std::string what) {
  co_await notify.wait();
  throw std::runtime_error(what);
}

TEST(BothTest, AFailureCancelsTheOtherAndTheFirstFailureIsRethrown) {
  asio::io_context io;
  Notify never, a, b;
  // The second fails: the first, still waiting, is cancelled and the failure comes out.
  auto failed = start_on(io, both(never.wait(), fail_after(b, "second")));
  settle(io);
  b.notify_one();
  settle(io);
  ASSERT_TRUE(is_ready(failed));
  // Read before `get()`: by the time the joined result is ready, the other wait must already have
  // left its queue.
  EXPECT_EQ(never.waiter_count(), 0u);
  EXPECT_THROW(failed.get(), std::runtime_error);
  // Both fail: the one that failed first decides, whatever its place.
  auto both_failed = start_on(io, both(fail_after(a, "first"), fail_after(b, "second")));
  settle(io);
  // `b` is notified and settled before `a` is touched, so the second argument is the one that
  // fails first.
  b.notify_one();
  settle(io);
  a.notify_one();
  settle(io);
  ASSERT_TRUE(is_ready(both_failed));
  // The type alone would not tell the failures apart: both are `std::runtime_error`, and
  // `boost::system::system_error`, which reports a cancelled wait, derives from it too. The text
  // is therefore compared.
  try {
    both_failed.get();
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "second");
  }
}

// An operation that completes inside its own initiation, once `before` (when given) has
// completed; `seen` then records whether the group's waiter has already resumed.
auto completes_at_once(const std::atomic<bool>* resumed, bool* seen) {
  // With `deferred` this only describes the operation; the lambda runs when the group launches it.
  // It then calls its handler directly instead of posting it, so completion happens inside the
  // launch.
  return asio::async_initiate<const asio::deferred_t&, void()>(
      [resumed, seen](auto handler) {
        std::move(handler)();
        // Read after the handler has returned. Had the group resumed its waiter from within that
        // call, the flag would already be true. `resumed` may be null when `seen` is null, as for
        // the first operation of the group.
        if (seen != nullptr) *seen = resumed->load();
      },
      asio::deferred);
}

asio::awaitable<void> wait_both_at_once(std::atomic<bool>* resumed, bool* seen) {
  // The recording operation is launched second: under `wait_for_all` the last completion is the
  // one that ends the wait, so that is where an early resume would show.
  auto group = asio::experimental::make_parallel_group(completes_at_once(nullptr, nullptr),
                                                       completes_at_once(resumed, seen));
  auto wait = wait_group(std::move(group), asio::experimental::wait_for_all(), asio::deferred);
  co_await std::move(wait);
  *resumed = true;
}

TEST(WaitGroupTest, TheWaiterResumesOnlyOnceTheLaunchHasReturned) {
  // The last operation finishes inside the group's launch: the waiter must not run before the
  // launch is over (it would reuse what the launch is still writing to).
  asio::io_context io;
  std::atomic<bool> resumed{false};
  // Starts as true so that the final check can pass only if the operation ran and wrote false.
  bool seen_inside_launch = true;
  auto waited = start_on(io, wait_both_at_once(&resumed, &seen_inside_launch));
  settle(io);
  ASSERT_TRUE(is_ready(waited));
  waited.get();
  EXPECT_TRUE(resumed);
  EXPECT_FALSE(seen_inside_launch);
}

asio::awaitable<int> wait_group_of_two(Notify a, Notify b) {
  auto executor = co_await asio::this_coro::executor;
  // A deferred `co_spawn` starts nothing yet; both waits begin when the group is launched, which
  // lets the group bind its own cancellation to each of them.
  auto wait_a = asio::co_spawn(executor, a.wait(), asio::deferred);
  auto wait_b = asio::co_spawn(executor, b.wait(), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(wait_a), std::move(wait_b));
  auto wait = wait_group(std::move(group), asio::experimental::wait_for_all(), asio::deferred);
  // A parallel group yields the completion order first and then the results of each operation. The
  // errors arrive as values and are not thrown, so this coroutine can count them: 2 when both
  // waits were cancelled.
  auto [order, error_a, error_b] = co_await std::move(wait);
  (void)order;
  co_return (error_a ? 1 : 0) + (error_b ? 1 : 0);
}

TEST(WaitGroupTest, TheWaitersCancellationReachesEveryOperation) {
  asio::io_context io;
  Notify a, b;
  asio::cancellation_signal signal;
  std::optional<int> failed;
  asio::co_spawn(io, wait_group_of_two(a, b),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, int count) {
                   // `failed` is set only if the outer coroutine returned normally. Being
                   // optional, it tells a coroutine that threw or never ended apart from a count
                   // of 0.
                   if (!error) failed = count;
                 }));
  settle(io);
  EXPECT_EQ(a.waiter_count(), 1u);
  EXPECT_EQ(b.waiter_count(), 1u);
  signal.emit(asio::cancellation_type::terminal);
  settle(io);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, 2);  // both ended by the cancellation
  EXPECT_EQ(a.waiter_count(), 0u);
  EXPECT_EQ(b.waiter_count(), 0u);
}

TEST(WithTimeoutTest, ValueOrTimedOut) {
  asio::io_context io;
  ManualClock clock;
  Notify n;
  auto slow = start_on(io, with_timeout(clock, 10s, value_after(n, 5)));
  settle(io);
  clock.advance(10s);
  settle(io);
  EXPECT_EQ(slow.get().error(), AsyncError::timed_out);
  n.notify_one();  // stored for the next wait
  // The stored notification lets this wait finish without moving the clock. It also shows that the
  // wait which timed out is off the queue, and the check below that the unused timer was removed.
  auto quick = run_on(io, with_timeout(clock, 10s, value_after(n, 6)));
  EXPECT_EQ(quick.value(), 6);
  EXPECT_EQ(clock.waiting_count(), 0u);
}

TEST(SleepTest, SleepsOnTheManualClockAndIsCancellable) {
  asio::io_context io;
  ManualClock clock;
  auto slept = start_on(io, sleep_for(clock, 30s));
  settle(io);
  // 29 s is one second short of the limit, so the sleep must still be pending; the next `advance`
  // brings the total to exactly 30 s, which counts as elapsed.
  clock.advance(29s);
  settle(io);
  EXPECT_FALSE(is_ready(slept));
  clock.advance(1s);
  settle(io);
  EXPECT_TRUE(is_ready(slept));

  asio::cancellation_signal signal;
  bool aborted = false;
  // The clock does not move after this sleep starts, so only the signal can end it. Its entry in
  // the clock must go as well, hence the count of 0 at the end.
  asio::co_spawn(io, sleep_for(clock, 30s),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { aborted = detail::is_aborted(e); }));
  settle(io);
  EXPECT_EQ(clock.waiting_count(), 1u);
  signal.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(clock.waiting_count(), 0u);
}

TEST(SleepTest, SystemClockSleepOfZeroCompletes) {
  asio::io_context io;
  // These sleeps use real time. There is nothing to compare: the test passes when both calls
  // return, and a zero duration must complete like any other.
  run_on(io, sleep_for(system_clock(), 0ms));
  run_on(io, sleep_for(system_clock(), 1ms));
}

// A wait nested inside another wait: both end when the scope does.
asio::awaitable<int> inner_wait(Notify never) {
  co_await never.wait();
  co_return 1;
}

asio::awaitable<int> outer_wait(Notify never) { auto inner_wait_awaitable = inner_wait(never); co_return co_await std::move(inner_wait_awaitable); }

TEST(CancelScopeTest, CancellingEndsTheRunningOperationAndItsChildWaits) {
  asio::io_context io;
  CancelScope scope;
  Notify never;
  Channel<int> channel(1);
  auto run = start_on(io, scope.run(outer_wait(never)));
  auto receive = start_on(io, scope.run(channel.receive()));
  settle(io);
  EXPECT_EQ(never.waiter_count(), 1u);
  scope.cancel();
  settle(io);
  EXPECT_EQ(run.get().error(), AsyncError::cancelled);
  EXPECT_EQ(receive.get().error(), AsyncError::cancelled);
  // The waiter sits in the inner coroutine, so a count of 0 shows that the cancellation went
  // through the outer one down to the wait it was suspended on.
  EXPECT_EQ(never.waiter_count(), 0u);
  // Nothing is started in a cancelled scope.
  EXPECT_EQ(run_on(io, scope.run(channel.receive())).error(), AsyncError::cancelled);
}

TEST(CancelScopeTest, ChildrenFollowParentsNotTheOtherWay) {
  CancelScope parent;
  CancelScope child = parent.child();
  CancelScope grandchild = child.child();
  child.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  // Created after its sibling was cancelled and before the parent is. It is cancelled through the
  // parent, while a child made from the parent afterwards is cancelled from the start.
  CancelScope sibling = parent.child();
  parent.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancelScopeTest, CancelOnExitCancels) {
  CancelScope scope;
  { CancelOnExit guard(scope); }
  EXPECT_TRUE(scope.is_cancelled());
}

TEST(CancelScopeTest, ActionsRunOnceWhenTheScopeOrAParentIsCancelledAndAtOnceAfterwards) {
  CancelScope parent;
  CancelScope child = parent.child();
  int on_parent = 0, on_child = 0, late = 0;
  std::string order;
  parent.on_cancel([&] { ++on_parent; order += 'a'; });
  child.on_cancel([&] { ++on_child; });
  parent.on_cancel([&] { order += 'b'; });
  // An action may read the scope it was given to (the lock is not held while it runs).
  child.on_cancel([&] { EXPECT_TRUE(child.is_cancelled()); });
  EXPECT_EQ(on_parent + on_child, 0);
  // The repeated call and the later `child.cancel()` find the scopes cancelled already, so the
  // counters stay at 1. The string "ab" shows that a scope's actions run in the order they were
  // added.
  parent.cancel();
  parent.cancel();
  child.cancel();
  EXPECT_EQ(on_parent, 1);
  EXPECT_EQ(on_child, 1);
  EXPECT_EQ(order, "ab");
  // The scope is already cancelled, so the action runs inside `on_cancel` itself; `late` can be
  // checked at once, without a context.
  child.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  // A child cancelled alone leaves its parent's actions waiting.
  CancelScope other;
  int on_other = 0;
  other.on_cancel([&] { ++on_other; });
  other.child().cancel();
  EXPECT_EQ(on_other, 0);
}

TEST(CancelScopeTest, UnlessCancelledChecksTheScopeFirst) {
  asio::io_context io;
  CancelScope scope;
  Channel<int> channel(4);
  ASSERT_TRUE(channel.try_send(1).has_value());
  auto first = run_on(io, scope.unless_cancelled(channel.receive()));
  EXPECT_FALSE(first.signalled);
  ASSERT_TRUE(first.value.has_value());
  // Two layers are taken off: whether the operation ran at all, then the channel's own result.
  EXPECT_EQ(**first.value, 1);
  // A value is ready before the scope is cancelled, so both outcomes are possible at once and the
  // scope has to win. If the receive were tried first, it would take the 2 out of the channel.
  ASSERT_TRUE(channel.try_send(2).has_value());
  scope.cancel();
  auto second = run_on(io, scope.unless_cancelled(channel.receive()));
  EXPECT_TRUE(second.signalled);
  EXPECT_FALSE(second.value.has_value());
  EXPECT_EQ(channel.size(), 1u);  // the value stays in the channel
}

asio::awaitable<void> gated_task(Notify gate, std::atomic<int>* finished, std::atomic<int>* aborted) {
  try {
    co_await gate.wait();
    ++*finished;
  } catch (const boost::system::system_error&) {
    ++*aborted;
    // Rethrown so that the task set sees how the task ended; a swallowed cancellation would look
    // like a normal finish.
    throw;
  }
}

TEST(TaskSetTest, JoinWaitsForAllAndCancelAllStopsThem) {
  asio::io_context io;
  TaskSet tasks(io.get_executor());
  Notify gate;
  std::atomic<int> finished{0};
  std::atomic<int> aborted{0};
  for (int i = 0; i < 3; ++i) {
    tasks.spawn(gated_task(gate, &finished, &aborted));
  }
  settle(io);
  EXPECT_EQ(tasks.size(), 3u);
  // Lets exactly one of the three tasks through. The other two are still waiting when `cancel_all`
  // comes, which gives 1 finished and 2 aborted.
  gate.notify_one();
  settle(io);
  EXPECT_EQ(finished.load(), 1);
  auto joined = start_on(io, tasks.join());
  settle(io);
  EXPECT_FALSE(is_ready(joined));
  tasks.cancel_all();
  settle(io);
  EXPECT_TRUE(is_ready(joined));
  EXPECT_EQ(aborted.load(), 2);
  EXPECT_EQ(tasks.size(), 0u);
  EXPECT_EQ(tasks.first_error(), nullptr);  // cancellation is not a failure
}

TEST(TaskSetTest, RecordsTheFirstFailure) {
  asio::io_context io;
  TaskSet tasks(io.get_executor());
  tasks.spawn(fail_now());
  // `join` returns normally although the task threw: the failure has to be asked for with
  // `first_error`.
  run_on(io, tasks.join());
  ASSERT_NE(tasks.first_error(), nullptr);
  EXPECT_THROW(std::rethrow_exception(tasks.first_error()), std::runtime_error);
}

TEST(SingleFlightTest, ManyWaitersShareOneRun) {
  asio::io_context io;
  SingleFlightGroup<std::string, int> group;
  Notify release;
  int runs = 0;
  // The captures live in the lambda object and not in the coroutine's frame, so `work` must
  // outlive the runs made from it. It is a named local for the whole test.
  auto work = [&]() -> asio::awaitable<int> {
    ++runs;
    co_await release.wait();
    co_return 42;
  };
  auto a = start_on(io, group.run("k", work));
  auto b = start_on(io, group.run("k", work));
  auto other = start_on(io, group.run("other", work));
  settle(io);
  EXPECT_TRUE(group.in_flight("k"));
  // Two runs wait here, one for "k" and one for "other", so `notify_one` would leave one of them
  // hanging. The three callers caused 2 runs.
  release.notify_all();
  settle(io);
  EXPECT_EQ(a.get(), 42);
  EXPECT_EQ(b.get(), 42);
  EXPECT_EQ(other.get(), 42);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(group.in_flight("k"));
  // A finished run is not reused.
  release.notify_one();
  EXPECT_EQ(run_on(io, group.run("k", work)), 42);
  EXPECT_EQ(runs, 3);
}

TEST(SingleFlightTest, FailureOfTheRunFailsEveryWaiter) {
  asio::io_context io;
  SingleFlight<int> flight;
  Notify release;
  auto work = [&]() -> asio::awaitable<int> {
    co_await release.wait();
    throw std::runtime_error("leader failed");
  };
  auto a = start_on(io, flight.run(work));
  auto b = start_on(io, flight.run(work));
  settle(io);
  // One notification is enough because both callers wait on a single run; its exception must then
  // reach each of them.
  release.notify_one();
  settle(io);
  EXPECT_THROW(a.get(), std::runtime_error);
  EXPECT_THROW(b.get(), std::runtime_error);
}

TEST(SingleFlightTest, AWaiterThatLeavesDoesNotStopTheRun) {
  asio::io_context io;
  SingleFlight<int> flight;
  Notify release;
  auto work = [&]() -> asio::awaitable<int> {
    co_await release.wait();
    co_return 7;
  };
  asio::cancellation_signal signal;
  // The caller that is cancelled is the one that came first and started the run. The run must not
  // be tied to that caller's cancellation, or `stays` would never get its 7.
  asio::co_spawn(io, flight.run(work), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  auto stays = start_on(io, flight.run(work));
  settle(io);
  signal.emit(asio::cancellation_type::terminal);
  settle(io);
  release.notify_one();
  settle(io);
  EXPECT_EQ(stays.get(), 7);
}

TEST(SharedOutcomeTest, SetOnce) {
  asio::io_context io;
  SharedOutcome<std::string> outcome;
  auto waiting = start_on(io, outcome.wait());
  settle(io);
  EXPECT_TRUE(outcome.set_value("first"));
  // The return value tells whether this call decided the outcome. The refused value is dropped,
  // and a wait begun afterwards still gets "first".
  EXPECT_FALSE(outcome.set_value("second"));
  settle(io);
  EXPECT_EQ(waiting.get(), "first");
  EXPECT_EQ(run_on(io, outcome.wait()), "first");
}

}  // namespace
}  // namespace vellumo::common::async
