/*
 * Keeps a scope's flag, waiters, child links and actions in one shared state guarded by its mutex.
 * Cancelling sets the flag and empties the lists under the lock, then runs the actions and cancels
 * the children with it released. Registrations test the flag under that lock, so one made too late
 * for the cancellation to collect takes effect at once.
 */
#include "common/async/cancel_scope.h"

#include <vector>

namespace vellumo::common::async {

struct CancelScope::State : detail::WaitState {
  detail::WaitQueue waiters;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::function<void()>> actions;  // run once, when cancelled
};

CancelScope::CancelScope() : state_(std::make_shared<State>()) {}

CancelScope CancelScope::child() const {
  auto child_state = std::make_shared<State>();
  bool cancel_now = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) {
      cancel_now = true;
    } else {
      // Forget children that are gone, so a long-lived scope does not grow without bound.
      std::erase_if(state_->children, [](const std::weak_ptr<State>& c) { return c.expired(); });
      state_->children.push_back(child_state);
    }
  }
  CancelScope child(child_state);
  if (cancel_now) child.cancel();
  return child;
}

void CancelScope::cancel() {
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::function<void()>> actions;
  {
    // Declared before the lock so that it is destroyed after it: waiters are resumed with the
    // mutex free.
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    // A repeated call returns here, perhaps while the first is still running actions.
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->waiters.wake_all(wakeups);
    children.swap(state_->children);
    actions.swap(state_->actions);
  }
  for (auto& action : actions) action();
  for (auto& weak : children) {
    if (auto child = weak.lock()) CancelScope(child).cancel();
  }
}

void CancelScope::on_cancel(std::function<void()> action) const {
  if (!action) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      state_->actions.push_back(std::move(action));
      return;
    }
  }
  action();
}

bool CancelScope::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

asio::awaitable<void> CancelScope::cancelled() const {
  auto state = state_;
  auto node = std::make_shared<detail::WaitNode>();
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled) co_return;
    // A cancel landing between this push and the suspension marks the node woken, and `suspend`
    // then resumes at once.
    state->waiters.push(node);
  }
  co_await detail::suspend(*state, node);
}

}  // namespace vellumo::common::async
