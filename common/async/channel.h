// Channels: a bounded queue of values between tasks (many senders, many receivers), and a
// single slot whose pending value a newer one replaces.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/async/detail/wait_queue.h"
#include "common/async/errors.h"
#include "common/clock/clock.h"

namespace vellumo::common::async {

namespace detail {
template <typename T>
struct ChannelState : WaitState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}
  WaitQueue receivers;
  WaitQueue senders;
  std::deque<T> items;
  std::size_t capacity;
  bool closed = false;
};
}  // namespace detail

/// A bounded channel. A handle; copies share the same channel. Thread-safe. Values are received
/// in the order they were sent; a closed channel still delivers what it holds, then `closed`.
template <typename T>
class Channel {
 public:
  /// `capacity` must be at least 1.
  explicit Channel(std::size_t capacity) : state_(std::make_shared<detail::ChannelState<T>>(capacity)) {
    if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  }

  /// Waits while the channel is full; `closed` (value dropped) once it is closed.
  asio::awaitable<std::expected<void, AsyncError>> send(T value) {
    while (true) {
      // The wait node is made only when there is a wait: a ready value costs no allocation.
      std::shared_ptr<detail::WaitNode> node;
      {
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        if (state_->closed) co_return std::unexpected(AsyncError::closed);
        if (state_->items.size() < state_->capacity) {
          push_locked(std::move(value), wakeups);
          co_return std::expected<void, AsyncError>{};
        }
        node = std::make_shared<detail::WaitNode>();
        state_->senders.push(node);
      }
      co_await detail::suspend(*state_, node);
    }
  }

  /// As `send`, failing with `timed_out` (value dropped) when `limit` passes on `clock` first.
  asio::awaitable<std::expected<void, AsyncError>> send_for(const Clock& clock, std::chrono::nanoseconds limit,
                                                            T value) {
    const auto deadline = clock.monotonic_now() + limit;
    while (true) {
      std::shared_ptr<detail::WaitNode> node;
      {
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        if (state_->closed) co_return std::unexpected(AsyncError::closed);
        if (state_->items.size() < state_->capacity) {
          push_locked(std::move(value), wakeups);
          co_return std::expected<void, AsyncError>{};
        }
        node = std::make_shared<detail::WaitNode>();
        state_->senders.push(node);
      }
      if (!co_await detail::suspend_until(*state_, node, clock, deadline)) {
        co_return std::unexpected(AsyncError::timed_out);
      }
    }
  }

  /// Sends without waiting: `closed`, or `timed_out` standing for "full" (value dropped).
  std::expected<void, AsyncError> try_send(T value) {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::unexpected(AsyncError::closed);
    if (state_->items.size() >= state_->capacity) return std::unexpected(AsyncError::timed_out);
    push_locked(std::move(value), wakeups);
    return {};
  }

  /// The next value; `closed` once the channel is closed and empty.
  asio::awaitable<std::expected<T, AsyncError>> receive() {
    while (true) {
      std::shared_ptr<detail::WaitNode> node;
      {
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        if (auto value = pop_locked(wakeups)) co_return std::move(*value);
        if (state_->closed) co_return std::unexpected(AsyncError::closed);
        node = std::make_shared<detail::WaitNode>();
        state_->receivers.push(node);
      }
      co_await detail::suspend(*state_, node);
    }
  }

  /// As `receive`, failing with `timed_out` when `limit` passes on `clock` first.
  asio::awaitable<std::expected<T, AsyncError>> receive_for(const Clock& clock, std::chrono::nanoseconds limit) {
    const auto deadline = clock.monotonic_now() + limit;
    while (true) {
      std::shared_ptr<detail::WaitNode> node;
      {
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        if (auto value = pop_locked(wakeups)) co_return std::move(*value);
        if (state_->closed) co_return std::unexpected(AsyncError::closed);
        node = std::make_shared<detail::WaitNode>();
        state_->receivers.push(node);
      }
      if (!co_await detail::suspend_until(*state_, node, clock, deadline)) {
        co_return std::unexpected(AsyncError::timed_out);
      }
    }
  }

  /// The next value if one is there; nullopt otherwise (check `is_closed` for the end).
  std::optional<T> try_receive() {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    return pop_locked(wakeups);
  }

  /// Refuses further sends; receivers drain what is left, then see `closed`.
  void close() {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->receivers.wake_all(wakeups);
    state_->senders.wake_all(wakeups);
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  std::size_t capacity() const { return state_->capacity; }

 private:
  void push_locked(T value, detail::Wakeups& wakeups) {
    state_->items.push_back(std::move(value));
    state_->receivers.wake_one(wakeups);
  }
  std::optional<T> pop_locked(detail::Wakeups& wakeups) {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->senders.wake_one(wakeups);
    // A receiver woken for an item another receiver took must not strand the next item.
    if (!state_->items.empty()) state_->receivers.wake_one(wakeups);
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

namespace detail {
template <typename T>
struct SlotState : WaitState {
  WaitQueue waiters;
  std::optional<T> value;
  bool closed = false;
};
}  // namespace detail

/// A single-slot mailbox: `put` never waits and replaces a value not yet taken, `take` waits for
/// one. For "the latest request" hand-overs where older pending ones no longer matter.
template <typename T>
class Slot {
 public:
  Slot() : state_(std::make_shared<detail::SlotState<T>>()) {}

  /// Stores `value`; returns the value it replaced, if one was still waiting. After `close` the
  /// value is refused and returned.
  std::optional<T> put(T value) {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::optional<T>(std::move(value));
    std::optional<T> previous = std::move(state_->value);
    state_->value.emplace(std::move(value));
    state_->waiters.wake_one(wakeups);
    return previous;
  }

  /// Waits for a value; `closed` once closed and empty.
  asio::awaitable<std::expected<T, AsyncError>> take() {
    while (true) {
      std::shared_ptr<detail::WaitNode> node;
      {
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        if (auto value = take_locked(wakeups)) co_return std::move(*value);
        if (state_->closed) co_return std::unexpected(AsyncError::closed);
        node = std::make_shared<detail::WaitNode>();
        state_->waiters.push(node);
      }
      co_await detail::suspend(*state_, node);
    }
  }

  std::optional<T> try_take() {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    return take_locked(wakeups);
  }

  void close() {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->waiters.wake_all(wakeups);
  }

 private:
  std::optional<T> take_locked(detail::Wakeups&) {
    std::optional<T> value = std::move(state_->value);
    state_->value.reset();
    return value;
  }
  std::shared_ptr<detail::SlotState<T>> state_;
};

}  // namespace vellumo::common::async
