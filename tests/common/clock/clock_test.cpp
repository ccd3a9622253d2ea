/*
 * Tests the real clock only through relations that hold on any machine, and the manual clock
 * through exact values. A manual clock stands still until advance or suspend moves it, and moving
 * it runs the wakes and releases the sleepers that have come due. Only the blocking sleeper test
 * uses a second thread.
 */
#include "common/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vellumo::common {
namespace {

using namespace std::chrono_literals;

TEST(SystemClockTest, ClocksMoveForwardAndBootTimeIsNotBehindMonotonic) {
  const Clock& clock = system_clock();
  const auto m1 = clock.monotonic_now();
  // Read after m1, so the time that passes between the two calls can only add to boot time in the
  // comparison below.
  const auto b1 = clock.boot_now();
  const auto m2 = clock.monotonic_now();
  EXPECT_LE(m1, m2);
  // Boot time counts suspend as well, so it is never behind monotonic time.
  EXPECT_GE(b1.time_since_epoch(), m1.time_since_epoch());
  EXPECT_GT(clock.wall_now().time_since_epoch().count(), 0);
  EXPECT_EQ(clock.as_manual(), nullptr);
}

TEST(ManualClockTest, AdvanceMovesAllClocksSuspendSkipsMonotonic) {
  ManualClock clock;
  const auto wall = clock.wall_now();
  const auto mono = clock.monotonic_now();
  const auto boot = clock.boot_now();
  clock.advance(3s);
  EXPECT_EQ(clock.wall_now() - wall, 3s);
  EXPECT_EQ(clock.monotonic_now() - mono, 3s);
  EXPECT_EQ(clock.boot_now() - boot, 3s);
  clock.suspend(10s);
  EXPECT_EQ(clock.monotonic_now() - mono, 3s);
  EXPECT_EQ(clock.boot_now() - boot, 13s);
  EXPECT_EQ(clock.wall_now() - wall, 13s);
  // Setting the wall clock back to its first value leaves monotonic time at 3s, so deadlines do
  // not shift with it.
  clock.set_wall(wall);
  EXPECT_EQ(clock.wall_now(), wall);
  EXPECT_EQ(clock.monotonic_now() - mono, 3s);
}

TEST(ManualClockTest, WakesRunInDeadlineOrderWhenDue) {
  ManualClock clock;
  std::vector<int> fired;
  const auto now = clock.monotonic_now();
  clock.call_at(now + 30ms, [&] { fired.push_back(30); });
  clock.call_at(now + 10ms, [&] { fired.push_back(10); });
  const auto cancelled = clock.call_at(now + 20ms, [&] { fired.push_back(20); });
  EXPECT_TRUE(clock.cancel_wake(cancelled));
  EXPECT_EQ(clock.waiting_count(), 2u);
  clock.advance(9ms);
  EXPECT_TRUE(fired.empty());
  // The total is now 34ms, past both remaining deadlines in a single step; they were registered as
  // 30 then 10 but must fire as 10 then 30.
  clock.advance(25ms);
  EXPECT_EQ(fired, (std::vector<int>{10, 30}));
  EXPECT_FALSE(clock.cancel_wake(cancelled));
  EXPECT_EQ(clock.waiting_count(), 0u);
}

TEST(ManualClockTest, PastDeadlineRunsAtOnceAndWakeMayRegisterAnother) {
  ManualClock clock;
  int count = 0;
  // A deadline equal to the current time is already due, so the callback runs before call_at
  // returns. It calls call_at again from inside, so the clock must allow re-entry while it runs a
  // wake.
  clock.call_at(clock.monotonic_now(), [&] {
    ++count;
    clock.call_at(clock.monotonic_now() + 5ms, [&] { ++count; });
  });
  EXPECT_EQ(count, 1);
  clock.advance(5ms);
  EXPECT_EQ(count, 2);
}

TEST(ManualClockTest, BlockingSleeperWakesWhenAdvanced) {
  ManualClock clock;
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    clock.sleep_for(100ms);
    done = true;
  });
  // Waits until the sleeper is registered. Advancing earlier could move time before its deadline
  // was set, and the join below would then never return.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(99ms);
  EXPECT_FALSE(done.load());
  clock.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{100ms}));
}

TEST(ManualClockTest, AutoAdvanceSleepsWithoutBlocking) {
  ManualClock clock;
  // Each sleep now moves the clock itself, so one thread can sleep twice and see 25ms + 50ms =
  // 75ms pass.
  clock.set_auto_advance(true);
  const auto start = clock.monotonic_now();
  clock.sleep_for(25ms);
  clock.sleep_for(50ms);
  EXPECT_EQ(clock.monotonic_now() - start, 75ms);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{25ms, 50ms}));
}

}  // namespace
}  // namespace vellumo::common
