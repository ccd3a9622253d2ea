// Watch: the latest value of something, with receivers that wait until it changes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "common/async/detail/wait_queue.h"
#include "common/async/errors.h"
#include "common/clock/clock.h"

namespace vellumo::common::async {

namespace detail {
template <typename T>
struct WatchState : WaitState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  WaitQueue waiters;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
};
}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)), seen_(current_version()) {}

  /// The current value; marks it seen.
  T get() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  /// True when a value newer than the last seen one has been set.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  /// Waits until a value newer than the last seen one is set, marks it seen and returns it;
  /// `closed` once the watch is closed and nothing newer remains.
  asio::awaitable<std::expected<T, AsyncError>> changed() {
    while (true) {
      auto node = std::make_shared<detail::WaitNode>();
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return state_->value;
        }
        if (state_->closed) co_return std::unexpected(AsyncError::closed);
        state_->waiters.push(node);
      }
      co_await detail::suspend(*state_, node);
    }
  }

  /// Waits until the value satisfies `predicate` (checked on the current value first).
  template <typename Predicate>
  asio::awaitable<std::expected<T, AsyncError>> wait_until(Predicate predicate) {
    while (true) {
      auto node = std::make_shared<detail::WaitNode>();
      {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        if (predicate(static_cast<const T&>(state_->value))) co_return state_->value;
        if (state_->closed) co_return std::unexpected(AsyncError::closed);
        state_->waiters.push(node);
      }
      co_await detail::suspend(*state_, node);
    }
  }

  /// As `wait_until`, failing with `timed_out` when `limit` passes on `clock` first.
  template <typename Predicate>
  asio::awaitable<std::expected<T, AsyncError>> wait_until_for(const Clock& clock, std::chrono::nanoseconds limit,
                                                               Predicate predicate) {
    const auto deadline = clock.monotonic_now() + limit;
    while (true) {
      auto node = std::make_shared<detail::WaitNode>();
      {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        if (predicate(static_cast<const T&>(state_->value))) co_return state_->value;
        if (state_->closed) co_return std::unexpected(AsyncError::closed);
        state_->waiters.push(node);
      }
      if (!co_await detail::suspend_until(*state_, node, clock, deadline)) {
        std::lock_guard lock(state_->mutex);
        if (predicate(static_cast<const T&>(state_->value))) co_return state_->value;
        co_return std::unexpected(AsyncError::timed_out);
      }
    }
  }

 private:
  std::uint64_t current_version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

/// The owning side; copies share the same value. Thread-safe.
template <typename T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}

  /// Replaces the value and wakes the receivers.
  void set(T value) {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.wake_all(wakeups);
  }
  /// Changes the value in place; `change` returns whether it changed anything (no wake if not).
  template <typename Change>
  bool modify(Change change) {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    if (!change(state_->value)) return false;
    ++state_->version;
    state_->waiters.wake_all(wakeups);
    return true;
  }
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  /// Receivers then see `closed` once they have seen the last value.
  void close() {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->waiters.wake_all(wakeups);
  }
  /// A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace vellumo::common::async
