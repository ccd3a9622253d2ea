// Timers on an injectable clock: a real clock waits on the system's monotonic timers, a
// `ManualClock` wakes the sleeper when a test advances it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "common/async/detail/wait_queue.h"
#include "common/clock/clock.h"

namespace vellumo::common::async {

/// Suspends until `clock`'s monotonic time reaches `deadline`. Cancellable.
asio::awaitable<void> sleep_until(const Clock& clock, MonotonicTime deadline);
/// Suspends for `duration` of `clock`'s monotonic time. Cancellable.
asio::awaitable<void> sleep_for(const Clock& clock, std::chrono::nanoseconds duration);

}  // namespace vellumo::common::async
