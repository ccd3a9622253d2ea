/*
 * Wakes go to a queued waiter first; only notify_one, finding none, leaves a flag for a later
 * wait. Both waits test that flag and queue their node under one lock, so no notification falls
 * between the two steps. They suspend after releasing it.
 */
#include "common/async/notify.h"

namespace vellumo::common::async {

struct Notify::State : detail::WaitState {
  detail::WaitQueue waiters;
  bool stored = false;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() {
  detail::Wakeups wakeups;
  std::lock_guard lock(state_->mutex);
  // Two calls with nobody waiting leave one flag: the next wait returns at once, the one after
  // suspends.
  if (!state_->waiters.wake_one(wakeups)) state_->stored = true;
}

void Notify::notify_all() {
  detail::Wakeups wakeups;
  std::lock_guard lock(state_->mutex);
  state_->waiters.wake_all(wakeups);
}

asio::awaitable<void> Notify::wait() {
  auto node = std::make_shared<detail::WaitNode>();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stored) {
      state_->stored = false;
      co_return;
    }
    state_->waiters.push(node);
  }
  co_await detail::suspend(*state_, node);
}

asio::awaitable<bool> Notify::wait_for(const Clock& clock, std::chrono::nanoseconds limit) {
  const auto deadline = clock.monotonic_now() + limit;
  auto node = std::make_shared<detail::WaitNode>();
  {
    std::lock_guard lock(state_->mutex);
    // A stored notification wins even when the limit is zero or already spent.
    if (state_->stored) {
      state_->stored = false;
      co_return true;
    }
    state_->waiters.push(node);
  }
  co_return co_await detail::suspend_until(*state_, node, clock, deadline);
}

std::size_t Notify::waiter_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace vellumo::common::async
