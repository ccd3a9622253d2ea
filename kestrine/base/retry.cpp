/*
 * Computes and performs the waits between attempts. A wait step jitters the current delay, turns
 * it into a deadline, sleeps, and only then advances the caller's policy. The conversions saturate
 * instead of overflowing, so extreme delays or factors still give a defined wait.
 */
#include "kestrine/base/retry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "common/async/timer.h"

namespace kestrine::base {

namespace {
// The limit of waits, fixed once for the process.
std::uint64_t retry_attempt_limit() {
  static const std::uint64_t limit = DEFAULT_RETRY_MAX_ATTEMPTS;
  return limit;
}

std::uint64_t float_to_u64_saturating(float value) {
  if (std::isnan(value) || value <= 0.0f) {
    return 0;
  }
  // The largest float below 2^64.
  if (value > 18446742974197923840.0f) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(value);
}

std::int64_t float_to_i64_saturating(float value) {
  if (std::isnan(value)) {
    return 0;
  }
  if (value > 9223371487098961920.0f) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (value < -9223372036854775808.0f) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(value);
}
}  // namespace

RetryPolicy default_retry_policy() {
  return RetryPolicy{DEFAULT_RETRY_DELAY_MS, DEFAULT_RETRY_MAX_DELAY_MS, 0, retry_attempt_limit(),
                     DEFAULT_RETRY_JITTER_FACTOR};
}

std::uint64_t retry_jitter(std::uint64_t delay_ms, float factor, float random) {
  const float d = static_cast<float>(delay_ms);
  const std::uint64_t s = float_to_u64_saturating(d * factor);
  // With factor 0.5, a delay of 50 gives a span of 25 and waits from 25 to 75; a delay of 1000
  // gives 500, cut to 100, so waits run from 900 to 1100 and may pass the policy's ceiling.
  const std::uint64_t span = std::min<std::uint64_t>(s, RETRY_JITTER_CAP_MS);
  float r = random;
  // A NaN draw skips the clamp and later converts to offset 0, leaving the delay unmoved.
  if (!std::isnan(r)) {
    r = std::clamp(r, 0.0f, 1.0f);
  }
  const float offset_f = (2.0f * r - 1.0f) * static_cast<float>(span);
  const std::int64_t offset = float_to_i64_saturating(offset_f);
  if (offset < 0) {
    // Adding one before negating keeps even the smallest int64 representable: -25 becomes 24, then
    // 25.
    const std::uint64_t down = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    return delay_ms >= down ? delay_ms - down : 0;
  }
  const std::uint64_t up = static_cast<std::uint64_t>(offset);
  if (delay_ms > std::numeric_limits<std::uint64_t>::max() - up) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return delay_ms + up;
}

float retry_random_unit() {
  thread_local std::mt19937 generator{std::random_device{}()};
  const std::uint32_t word = static_cast<std::uint32_t>(generator());
  // A float holds 24 significant bits, so the kept bits convert exactly and the largest result,
  // 16777215/16777216, stays below 1.
  return static_cast<float>(word >> 8) * (1.0f / 16777216.0f);
}

std::chrono::nanoseconds retry_wait_duration(std::uint64_t wait_ms) {
  constexpr auto kLongest = std::chrono::nanoseconds::max();
  constexpr std::uint64_t kLongestMs = static_cast<std::uint64_t>(kLongest.count() / 1'000'000);
  if (wait_ms >= kLongestMs) return kLongest;
  return std::chrono::milliseconds(static_cast<std::int64_t>(wait_ms));
}

// The coroutine keeps references to the policy and clock across the sleep, so both must outlive
// it.
boost::asio::awaitable<bool> retry_wait_with(RetryPolicy& policy, float random, const vellumo::common::Clock& clock) {
  if (policy.attempt >= policy.max_attempts) {
    co_return false;
  }
  const std::uint64_t wait_ms = retry_jitter(policy.delay_ms, policy.jitter_factor, random);
  const auto wait = retry_wait_duration(wait_ms);
  // The deadline saturates too: "now" plus the longest wait is the end of time.
  const auto now = clock.monotonic_now();
  // Comparing with the time left avoids computing a sum that could overflow.
  const auto deadline = wait >= vellumo::common::MonotonicTime::max() - now ? vellumo::common::MonotonicTime::max()
                                                                           : now + wait;
  // A cancelled sleep propagates (as the operation_aborted error) and leaves
  // the policy untouched.
  co_await vellumo::common::async::sleep_until(clock, deadline);
  // Comparing with half the ceiling keeps the doubling from overflowing. The defaults run 50, 100,
  // 200, 400, 800, then 1000, since 800 exceeds 500.
  policy.delay_ms = policy.delay_ms > policy.max_delay_ms / 2
                       ? policy.max_delay_ms
                       : std::min(policy.max_delay_ms, policy.delay_ms * 2);
  policy.attempt += 1;
  co_return true;
}

boost::asio::awaitable<bool> retry_wait(RetryPolicy& policy, const vellumo::common::Clock& clock) {
  // Checked before drawing, so a used-up policy does not advance the thread's generator.
  if (policy.attempt >= policy.max_attempts) {
    co_return false;
  }
  co_return co_await retry_wait_with(policy, retry_random_unit(), clock);
}

}  // namespace kestrine::base
