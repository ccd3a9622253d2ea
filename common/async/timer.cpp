#include "common/async/timer.h"

namespace vellumo::common::async {

asio::awaitable<void> sleep_until(const Clock& clock, MonotonicTime deadline) {
  // A queue nobody wakes: the wait ends at the deadline or by cancellation.
  struct SleepState : detail::WaitState {
    detail::WaitQueue queue;
  };
  auto state = std::make_shared<SleepState>();
  auto node = std::make_shared<detail::WaitNode>();
  {
    std::lock_guard lock(state->mutex);
    state->queue.push(node);
  }
  co_await detail::suspend_until(*state, node, clock, deadline);
}

asio::awaitable<void> sleep_for(const Clock& clock, std::chrono::nanoseconds duration) {
  co_await sleep_until(clock, clock.monotonic_now() + duration);
}

}  // namespace vellumo::common::async
