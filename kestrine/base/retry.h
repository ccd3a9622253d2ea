// Retry back-off: a policy that counts attempts and doubles its delay up to a
// ceiling, the asynchronous wait step between attempts, and the jitter that
// randomises each wait.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "common/clock/clock.h"

namespace kestrine::base {

struct RetryPolicy {
  std::uint64_t delay_ms = 50;
  std::uint64_t max_delay_ms = 1000;
  std::uint64_t attempt = 0;
  std::uint64_t max_attempts = 60;
  float jitter_factor = 0.5f;
};

inline constexpr std::uint64_t DEFAULT_RETRY_DELAY_MS = 50;
inline constexpr std::uint64_t DEFAULT_RETRY_MAX_DELAY_MS = 1000;
inline constexpr std::uint64_t DEFAULT_RETRY_MAX_ATTEMPTS = 60;
inline constexpr float DEFAULT_RETRY_JITTER_FACTOR = 0.5f;
// The largest deviation of one wait from its base delay, in milliseconds.
inline constexpr std::uint64_t RETRY_JITTER_CAP_MS = 100;

// delay 50 ms, ceiling 1000 ms, attempt 0, 60 waits allowed, jitter 0.5.
RetryPolicy default_retry_policy();

// The jittered wait: the delay moved by (2r - 1) times the smaller of
// delay * factor and 100 ms, truncated towards zero, saturating at 0 and 2^64-1.
std::uint64_t retry_jitter(std::uint64_t delay_ms, float factor, float random);

// One draw of the calling thread's generator: 24 uniform bits scaled into [0, 1).
float retry_random_unit();

// The wait for a number of milliseconds, saturating at the longest wait a
// duration can hold (a huge delay waits "for ever", never zero).
std::chrono::nanoseconds retry_wait_duration(std::uint64_t wait_ms);

// Completes with false at once when the policy's attempts are used up;
// otherwise sleeps the jittered delay on `clock` (monotonic time), doubles the
// delay (up to the ceiling), counts the attempt and completes with true. A
// cancelled sleep leaves the policy unchanged.
boost::asio::awaitable<bool> retry_wait(RetryPolicy& policy,
                                        const vellumo::common::Clock& clock = vellumo::common::system_clock());

// The same with the random value given (for callers that draw it themselves).
boost::asio::awaitable<bool> retry_wait_with(RetryPolicy& policy, float random,
                                             const vellumo::common::Clock& clock = vellumo::common::system_clock());

}  // namespace kestrine::base
