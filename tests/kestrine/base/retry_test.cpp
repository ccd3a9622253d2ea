#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "kestrine/base/retry.h"

namespace kestrine::base {
namespace {

TEST(RetryJitter, Table) {
  struct Case {
    std::uint64_t delay;
    float factor;
    float r;
    std::uint64_t expected;
  };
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
  RetryPolicy fast{0, 0, 0, 3, 0.5f};
  int granted = 0;
  bool last = true;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while ((last = co_await retry_wait(fast))) ++granted;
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
  auto waiting = [](RetryPolicy* p) -> boost::asio::awaitable<void> { co_await retry_wait(*p); };
  boost::asio::co_spawn(io, waiting(&slow),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr e) { failed = e != nullptr; }));
  boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  io.run();
  EXPECT_TRUE(failed);
  EXPECT_EQ(slow.attempt, 0u);
  EXPECT_EQ(slow.delay_ms, 60'000u);
}

TEST(RetryRandom, UnitRange) {
  for (int i = 0; i < 1000; ++i) {
    float r = retry_random_unit();
    EXPECT_GE(r, 0.0f);
    EXPECT_LT(r, 1.0f);
  }
}

}  // namespace
}  // namespace kestrine::base
