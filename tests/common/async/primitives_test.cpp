/*
 * Checks the basic building blocks one at a time: notifications, one-shot values, watched values,
 * broadcasts, channels and slots. Most tests start a wait on a local context, call `settle` so
 * that it is really queued, change the primitive and settle again before looking at the future.
 * Without the first `settle` the coroutine would not have begun, and the change would come before
 * the wait. Time limits run on a manual clock, so they pass only when a test advances it. The
 * counts of waiters and timers show whether a finished wait left anything behind.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <string>
#include <vector>

#include "tests/common/async/async_test_support.h"

namespace vellumo::common::async {
namespace {

using namespace std::chrono_literals;
using testing::is_ready;
using testing::run_on;
using testing::settle;
using testing::start_on;

TEST(NotifyTest, NotifyOneBeforeWaitIsStoredOnce) {
  asio::io_context io;
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // a second one is not stored twice
  // The first wait uses up the single stored notification. The second stays pending, which proves
  // that two early calls were not added up.
  auto first = start_on(io, notify.wait());
  auto second = start_on(io, notify.wait());
  settle(io);
  EXPECT_TRUE(is_ready(first));
  EXPECT_FALSE(is_ready(second));
  notify.notify_one();
  settle(io);
  EXPECT_TRUE(is_ready(second));
}

TEST(NotifyTest, NotifyAllWakesCurrentWaitersOnly) {
  asio::io_context io;
  Notify notify;
  auto a = start_on(io, notify.wait());
  auto b = start_on(io, notify.wait());
  settle(io);
  EXPECT_EQ(notify.waiter_count(), 2u);
  notify.notify_all();
  settle(io);
  EXPECT_TRUE(is_ready(a));
  EXPECT_TRUE(is_ready(b));
  auto later = start_on(io, notify.wait());
  settle(io);
  EXPECT_FALSE(is_ready(later));
  // Nothing from the earlier `notify_all` was stored, so `later` is still waiting; this call lets
  // it finish before the test ends.
  notify.notify_all();
  settle(io);
}

TEST(NotifyTest, WaitForTimesOutOnManualClock) {
  asio::io_context io;
  ManualClock clock;
  Notify notify;
  auto waited = start_on(io, notify.wait_for(clock, 100ms));
  settle(io);
  // One millisecond short of the limit, so the wait must still be pending; the next `advance`
  // reaches exactly 100 ms and ends it.
  clock.advance(99ms);
  settle(io);
  EXPECT_FALSE(is_ready(waited));
  clock.advance(1ms);
  settle(io);
  ASSERT_TRUE(is_ready(waited));
  // False means that the limit passed and true that a notification came. Either way both the
  // waiter and its timer must be gone.
  EXPECT_FALSE(waited.get());
  EXPECT_EQ(notify.waiter_count(), 0u);
  EXPECT_EQ(clock.waiting_count(), 0u);
}

TEST(NotifyTest, WakeCancelsTheTimer) {
  asio::io_context io;
  ManualClock clock;
  Notify notify;
  auto waited = start_on(io, notify.wait_for(clock, 100ms));
  settle(io);
  EXPECT_EQ(clock.waiting_count(), 1u);
  notify.notify_one();
  settle(io);
  ASSERT_TRUE(is_ready(waited));
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(clock.waiting_count(), 0u);
}

TEST(NotifyTest, WakeAfterTheClockIsGoneTouchesNothingOfIt) {
  asio::io_context io;
  // Held by pointer so that the test can destroy the clock while the wait still has a timer on it.
  auto clock = std::make_unique<ManualClock>();
  Notify notify;
  auto waited = start_on(io, notify.wait_for(*clock, 100ms));
  settle(io);
  ASSERT_EQ(clock->waiting_count(), 1u);
  clock.reset();
  // Waking stops the wait's timer: that must not reach into the destroyed clock.
  notify.notify_one();
  settle(io);
  ASSERT_TRUE(is_ready(waited));
  EXPECT_TRUE(waited.get());
}

TEST(CancellationTest, CancellingTheWaiterAbortsItsWaitAndLeavesTheQueue) {
  asio::io_context io;
  Notify notify;
  asio::cancellation_signal signal;
  bool aborted = false;
  asio::co_spawn(io, notify.wait(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error) {
                   aborted = detail::is_aborted(error);
                 }));
  settle(io);
  EXPECT_EQ(notify.waiter_count(), 1u);
  signal.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(notify.waiter_count(), 0u);
  // The notification is not swallowed by the cancelled waiter.
  notify.notify_one();
  // Starts after the notification and is ready at once: with the cancelled waiter off the queue,
  // the notification was stored for the next one.
  auto next = start_on(io, notify.wait());
  settle(io);
  EXPECT_TRUE(is_ready(next));
}

TEST(OneShotTest, DeliversTheValue) {
  asio::io_context io;
  auto [tx, rx] = make_one_shot<std::string>();
  auto got = start_on(io, rx.wait());
  settle(io);
  EXPECT_FALSE(is_ready(got));
  EXPECT_TRUE(tx.send("hello"));
  settle(io);
  auto value = got.get();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "hello");
}

TEST(OneShotTest, SenderDroppedWithoutSendingClosesTheReceiver) {
  asio::io_context io;
  auto pair = make_one_shot<int>();
  // The two halves are moved out of the pair separately, so that the sender can be destroyed in a
  // block of its own while the receiver lives on.
  auto rx = std::move(pair.second);
  auto got = start_on(io, rx.wait());
  settle(io);
  { auto dropped = std::move(pair.first); }
  settle(io);
  auto value = got.get();
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), AsyncError::closed);
}

TEST(OneShotTest, SendToDroppedReceiverFails) {
  // No context is needed, since neither `receiver_alive` nor `send` waits.
  auto pair = make_one_shot<int>();
  { auto dropped = std::move(pair.second); }
  EXPECT_FALSE(pair.first.receiver_alive());
  EXPECT_FALSE(pair.first.send(1));
}

TEST(OneShotTest, WaitForTimesOut) {
  asio::io_context io;
  ManualClock clock;
  auto [tx, rx] = make_one_shot<int>();
  auto got = start_on(io, rx.wait_for(clock, 1s));
  settle(io);
  clock.advance(1s);
  settle(io);
  auto value = got.get();
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), AsyncError::timed_out);
  // The value can still be sent and taken afterwards.
  EXPECT_TRUE(tx.send(7));
  // The time limit ended only that wait, not the one-shot itself. The result has two layers, hence
  // the two dereferences below.
  auto again = rx.try_take();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, 7);
}

TEST(WatchTest, ReceiverSeesLatestValueAndWaitsForChanges) {
  asio::io_context io;
  Watch<int> watch(1);
  auto rx = watch.subscribe();
  // The value present at subscription counts as seen, so `changed()` has to wait for a later one.
  EXPECT_FALSE(rx.has_changed());
  auto changed = start_on(io, rx.changed());
  settle(io);
  EXPECT_FALSE(is_ready(changed));
  watch.set(2);
  watch.set(3);  // only the latest is seen
  settle(io);
  auto value = changed.get();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 3);
  // Taking the 3 through `changed()` marks it as seen; the skipped 2 is not reported afterwards.
  EXPECT_FALSE(rx.has_changed());
}

TEST(WatchTest, WaitUntilChecksCurrentValueFirstAndEndsOnClose) {
  asio::io_context io;
  Watch<int> watch(5);
  auto rx = watch.subscribe();
  // Nothing sets the watch here, so the call can return only because the predicate is tried on the
  // current 5 before any waiting.
  auto now = run_on(io, rx.wait_until([](int v) { return v == 5; }));
  ASSERT_TRUE(now.has_value());
  auto later = start_on(io, rx.wait_until([](int v) { return v > 10; }));
  settle(io);
  // The 7 fails the test for more than 10, so the wait goes on; in the end it is the close that
  // finishes it.
  watch.set(7);
  settle(io);
  EXPECT_FALSE(is_ready(later));
  EXPECT_FALSE(watch.modify([](int&) { return false; }));
  watch.close();
  settle(io);
  auto value = later.get();
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), AsyncError::closed);
}

TEST(WatchTest, WaitUntilForTimesOut) {
  asio::io_context io;
  ManualClock clock;
  Watch<int> watch(0);
  auto rx = watch.subscribe();
  auto waited = start_on(io, rx.wait_until_for(clock, 5s, [](int v) { return v == 2; }));
  settle(io);
  // A change that does not satisfy the predicate must not end the wait; only the limit does.
  watch.set(1);
  settle(io);
  clock.advance(5s);
  settle(io);
  auto value = waited.get();
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), AsyncError::timed_out);
}

TEST(BroadcastTest, EverySubscriberGetsEveryValueInOrder) {
  asio::io_context io;
  Broadcast<int> broadcast(8);
  auto a = broadcast.subscribe();
  auto b = broadcast.subscribe();
  EXPECT_EQ(broadcast.send(1), 2u);
  EXPECT_EQ(broadcast.send(2), 2u);
  // One subscriber reads everything before the other starts, which works because each keeps its
  // own position. The 2 returned by `send` is the number of subscribers.
  for (auto* rx : {&a, &b}) {
    auto first = run_on(io, rx->receive());
    auto second = run_on(io, rx->receive());
    EXPECT_EQ(std::get<0>(first), 1);
    EXPECT_EQ(std::get<0>(second), 2);
  }
}

TEST(BroadcastTest, SlowReceiverLearnsHowManyItMissed) {
  asio::io_context io;
  Broadcast<int> broadcast(2);
  auto rx = broadcast.subscribe();
  for (int i = 0; i < 5; ++i) broadcast.send(i);
  auto lagged = run_on(io, rx.receive());
  // The index tells what was received: 0 a value, 1 a gap, 2 closed. Five values went into room
  // for two, so 0, 1 and 2 are lost, `missed` is 3, and reading goes on with 3 and 4.
  ASSERT_EQ(lagged.index(), 1u);
  EXPECT_EQ(std::get<1>(lagged).missed, 3u);
  EXPECT_EQ(std::get<0>(run_on(io, rx.receive())), 3);
  EXPECT_EQ(std::get<0>(run_on(io, rx.receive())), 4);
  broadcast.close();
  EXPECT_EQ(run_on(io, rx.receive()).index(), 2u);
}

TEST(BroadcastTest, LateSubscriberSeesOnlyLaterValues) {
  asio::io_context io;
  Broadcast<std::string> broadcast(4);
  broadcast.send("early");
  auto rx = broadcast.subscribe();
  auto got = start_on(io, rx.receive());
  settle(io);
  EXPECT_FALSE(is_ready(got));
  broadcast.send("late");
  settle(io);
  EXPECT_EQ(std::get<0>(got.get()), "late");
}

TEST(ChannelTest, BoundedSendWaitsForSpaceAndOrderIsKept) {
  asio::io_context io;
  Channel<int> channel(2);
  EXPECT_TRUE(channel.try_send(1).has_value());
  EXPECT_TRUE(channel.try_send(2).has_value());
  auto full = channel.try_send(3);
  ASSERT_FALSE(full.has_value());
  auto blocked = start_on(io, channel.send(3));
  settle(io);
  EXPECT_FALSE(is_ready(blocked));
  // Taking the 1 frees a place, which lets the blocked `send` put its 3 behind the 2.
  EXPECT_EQ(*run_on(io, channel.receive()), 1);
  settle(io);
  EXPECT_TRUE(is_ready(blocked));
  EXPECT_EQ(*run_on(io, channel.receive()), 2);
  EXPECT_EQ(*run_on(io, channel.receive()), 3);
}

TEST(ChannelTest, CloseDrainsThenReportsClosed) {
  asio::io_context io;
  Channel<int> channel(4);
  ASSERT_TRUE(channel.try_send(1).has_value());
  channel.close();
  EXPECT_EQ(channel.try_send(2).error(), AsyncError::closed);
  // Closing refuses new values but keeps the ones already queued; the error comes only once the
  // channel is empty.
  EXPECT_EQ(*run_on(io, channel.receive()), 1);
  EXPECT_EQ(run_on(io, channel.receive()).error(), AsyncError::closed);
}

TEST(ChannelTest, CloseWakesWaitingReceiversAndSenders) {
  asio::io_context io;
  Channel<int> channel(1);
  auto receiver = start_on(io, channel.receive());
  settle(io);
  channel.close();
  settle(io);
  EXPECT_EQ(receiver.get().error(), AsyncError::closed);

  Channel<int> full(1);
  // Fills the only place so that the next `send` has to wait; the close must then end that wait
  // with an error.
  ASSERT_TRUE(full.try_send(1).has_value());
  auto sender = start_on(io, full.send(2));
  settle(io);
  full.close();
  settle(io);
  EXPECT_EQ(sender.get().error(), AsyncError::closed);
}

TEST(ChannelTest, ReceiveForTimesOut) {
  asio::io_context io;
  ManualClock clock;
  Channel<int> channel(1);
  auto got = start_on(io, channel.receive_for(clock, 2s));
  settle(io);
  clock.advance(2s);
  settle(io);
  EXPECT_EQ(got.get().error(), AsyncError::timed_out);
}

TEST(SlotTest, NewerValueReplacesPendingOne) {
  asio::io_context io;
  Slot<int> slot;
  EXPECT_FALSE(slot.put(1).has_value());
  // `put` does not wait for space: it hands back the pending 1 that the 2 pushes out, and an empty
  // result means that nothing was replaced.
  auto replaced = slot.put(2);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(*replaced, 1);
  EXPECT_EQ(*run_on(io, slot.take()), 2);
  auto waiting = start_on(io, slot.take());
  settle(io);
  EXPECT_FALSE(is_ready(waiting));
  slot.put(3);
  settle(io);
  EXPECT_EQ(*waiting.get(), 3);
  slot.close();
  // The 3 has been taken, so the slot is empty and no older value can be pushed out. After a
  // close, then, a result from `put` does not mean a replacement.
  EXPECT_TRUE(slot.put(4).has_value());
  EXPECT_EQ(run_on(io, slot.take()).error(), AsyncError::closed);
}

}  // namespace
}  // namespace vellumo::common::async
