// One-shot: a single value from one sender to one receiver. When the sender goes away without
// sending, the receiver learns it (`closed`).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "common/async/detail/wait_queue.h"
#include "common/async/errors.h"
#include "common/clock/clock.h"

namespace vellumo::common::async {

namespace detail {
template <typename T>
struct OneShotState : WaitState {
  WaitQueue waiters;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool taken = false;
};
}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  /// Delivers the value; false (value dropped) when the receiver is gone or this was used.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    detail::Wakeups wakeups;
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) return false;
    state->value.emplace(std::move(value));
    state->waiters.wake_all(wakeups);
    return true;
  }

  /// True while the receiver still exists.
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    detail::Wakeups wakeups;
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    state->waiters.wake_all(wakeups);
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  /// The value, or `closed` when the sender went away without sending (or it was taken).
  asio::awaitable<std::expected<T, AsyncError>> wait() {
    if (!state_) co_return std::unexpected(AsyncError::closed);
    while (true) {
      auto node = std::make_shared<detail::WaitNode>();
      {
        std::lock_guard lock(state_->mutex);
        if (auto ready = take_locked()) co_return std::move(*ready);
        state_->waiters.push(node);
      }
      co_await detail::suspend(*state_, node);
    }
  }

  /// As `wait`, failing with `timed_out` when `limit` passes on `clock` first.
  asio::awaitable<std::expected<T, AsyncError>> wait_for(const Clock& clock, std::chrono::nanoseconds limit) {
    if (!state_) co_return std::unexpected(AsyncError::closed);
    const auto deadline = clock.monotonic_now() + limit;
    while (true) {
      auto node = std::make_shared<detail::WaitNode>();
      {
        std::lock_guard lock(state_->mutex);
        if (auto ready = take_locked()) co_return std::move(*ready);
        state_->waiters.push(node);
      }
      if (!co_await detail::suspend_until(*state_, node, clock, deadline)) {
        std::lock_guard lock(state_->mutex);
        if (auto ready = take_locked()) co_return std::move(*ready);
        co_return std::unexpected(AsyncError::timed_out);
      }
    }
  }

  /// The value when it has arrived; `closed` when it never will; nullopt while it may still come.
  std::optional<std::expected<T, AsyncError>> try_take() {
    if (!state_) return std::expected<T, AsyncError>(std::unexpected(AsyncError::closed));
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

 private:
  std::optional<std::expected<T, AsyncError>> take_locked() {
    if (state_->value) {
      std::expected<T, AsyncError> out(std::move(*state_->value));
      state_->value.reset();
      state_->taken = true;
      return out;
    }
    if (state_->sender_gone || state_->taken) return std::expected<T, AsyncError>(std::unexpected(AsyncError::closed));
    return std::nullopt;
  }
  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    state->value.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace vellumo::common::async
