/*
 * Checks the retry policy: the jitter arithmetic, the doubling of delays up to a ceiling, the
 * attempt limit, and what a cancelled or enormous wait does. Coroutines run on a local io_context,
 * and a hand-advanced clock stands in for real time where the length of a wait matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/clock/clock.h"
#include "kestrine/base/retry.h"

namespace kestrine::base {
namespace {

// The shift runs from minus to plus a span as r goes from 0 to 1. The span is delay times factor,
// held to 100 for the delay of 1000. Fractions of the shift are dropped: 15 with r = 0 moves by 7,
// not 7.5, and gives 8. An r outside the range is clamped, NaN leaves the delay alone, and the
// largest delay saturates.
TEST(RetryJitter, Table) {
  struct Case {
    std::uint64_t delay;
    float factor;
    float r;
    std::uint64_t expected;
  };
  // The largest float below 1, which must give 74 and not round up to 75.
  const float just_below_one = 1.0f - 1.0f / 16777216.0f;
  const Case cases[] = {
      {50, 0.5f, 0.0f, 25},    {50, 0.5f, 0.5f, 50},     {50, 0.5f, 1.0f, 75},
      {50, 0.5f, just_below_one, 74},
      {1000, 0.5f, 0.0f, 900}, {1000, 0.5f, 1.0f, 1100},
      {0, 0.5f, 1.0f, 0},      {0, 0.5f, 0.0f, 0},
      {70, 0.0f, 1.0f, 70},    {70, 0.0f, 0.0f, 70},
      {50, 0.5f, 2.0f, 75},    {50, 0.5f, -1.0f, 25},
      {15, 0.5f, 0.0f, 8},
      {50, 0.5f, std::numeric_limits<float>::quiet_NaN(), 50},
      {std::numeric_limits<std::uint64_t>::max(), 0.5f, 1.0f,
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_jitter(c.delay, c.factor, c.r), c.expected)
        << c.delay << " " << c.factor << " " << c.r;
  }
}

TEST(RetryPolicyTest, DefaultsAndExhaustion) {
  RetryPolicy p = default_retry_policy();
  EXPECT_EQ(p.delay_ms, 50u);
  EXPECT_EQ(p.max_delay_ms, 1000u);
  EXPECT_EQ(p.max_attempts, 60u);
  EXPECT_FLOAT_EQ(p.jitter_factor, 0.5f);

  // Zero delays keep the test instant; the doubling and counting still run.
  boost::asio::io_context io;
  // Fields in order: delay, maximum delay, attempts so far, maximum attempts, jitter factor. The
  // fourth call returns false and leaves the attempt count at 3.
  RetryPolicy fast{0, 0, 0, 3, 0.5f};
  int granted = 0;
  bool last = true;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          last = co_await retry_wait(fast);
          if (!last) break;
          ++granted;
        }
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(granted, 3);
  EXPECT_FALSE(last);
  EXPECT_EQ(fast.attempt, 3u);
}

TEST(RetryPolicyTest, CancelledWaitLeavesThePolicyUnchanged) {
  boost::asio::io_context io;
  RetryPolicy slow = default_retry_policy();
  slow.delay_ms = 60'000;
  boost::asio::cancellation_signal cancel;
  bool failed = false;
  // The policy comes in as a parameter, which the coroutine frame keeps, instead of a capture,
  // which would live in the lambda.
  auto waiting = [](RetryPolicy* p) -> boost::asio::awaitable<void> { co_await retry_wait(*p); };
  boost::asio::co_spawn(io, waiting(&slow),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr e) { failed = e != nullptr; }));
  // Queued behind the spawn, so the coroutine is already waiting when the signal is emitted.
  boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  io.run();
  EXPECT_TRUE(failed);
  // The attempt and the delay advance only after a completed wait.
  EXPECT_EQ(slow.attempt, 0u);
  EXPECT_EQ(slow.delay_ms, 60'000u);
}

TEST(RetryPolicyTest, WaitsDoubleUpToTheCeilingOnTheClock) {
  using namespace std::chrono_literals;
  vellumo::common::ManualClock clock;
  boost::asio::io_context io;
  RetryPolicy policy{100, 1000, 0, 6, 0.5f};
  int granted = 0;
  bool last = true;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // r = 0.5 moves no wait: each lasts exactly the policy's delay.
        for (;;) {
          last = co_await retry_wait_with(policy, 0.5f, clock);
          if (!last) break;
          ++granted;
        }
      },
      boost::asio::detached);
  // An io_context that ran out of work stays stopped, so it needs a restart before each poll.
  auto settle = [&] {
    io.restart();
    io.poll();
  };
  settle();
  int expected_granted = 0;
  // Each wait is tested from both sides: for 100 ms the clock moves 99 without a wake-up, then 1
  // more wakes it. After 800 the doubled 1600 is held to 1000.
  for (auto wait : {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms}) {
    clock.advance(wait - 1ms);
    settle();
    ASSERT_EQ(granted, expected_granted) << "woke before " << wait.count() << " ms";
    clock.advance(1ms);
    settle();
    ASSERT_EQ(granted, ++expected_granted) << "still asleep after " << wait.count() << " ms";
  }
  EXPECT_FALSE(last);
  EXPECT_EQ(policy.attempt, 6u);
  EXPECT_EQ(policy.delay_ms, 1000u);
}

TEST(RetryPolicyTest, HugeDelaySaturatesInsteadOfWrapping) {
  using namespace std::chrono_literals;
  EXPECT_EQ(retry_wait_duration(1500), 1500ms);
  EXPECT_EQ(retry_wait_duration(std::numeric_limits<std::uint64_t>::max()), std::chrono::nanoseconds::max());
  // 2^62 milliseconds would overflow a 64-bit nanosecond count, so the result is the maximum.
  EXPECT_EQ(retry_wait_duration(std::uint64_t{1} << 62), std::chrono::nanoseconds::max());

  vellumo::common::ManualClock clock;
  boost::asio::io_context io;
  RetryPolicy policy{std::uint64_t{1} << 62, std::numeric_limits<std::uint64_t>::max(), 0, 5, 0.5f};
  bool woke = false;
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { woke = co_await retry_wait_with(policy, 1.0f, clock); },
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  io.poll();
  // Two hundred years later it still waits (a wrapped duration woke at once).
  clock.advance(std::chrono::hours(24 * 365 * 200));
  io.restart();
  io.poll();
  EXPECT_FALSE(woke);
  EXPECT_EQ(policy.attempt, 0u);
  // Ends the coroutine while the locals it refers to still exist. The wait throws, so `woke` is
  // never assigned.
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_FALSE(woke);
}

// Zero may be drawn but one may not.
TEST(RetryRandom, UnitRange) {
  for (int i = 0; i < 1000; ++i) {
    float r = retry_random_unit();
    EXPECT_GE(r, 0.0f);
    EXPECT_LT(r, 1.0f);
  }
}

}  // namespace
}  // namespace kestrine::base
