// Broadcast: every subscriber receives every value sent after it subscribed. The history is
// bounded; a subscriber that falls more than `capacity` values behind learns how many it missed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>

#include "common/async/detail/wait_queue.h"

namespace vellumo::common::async {

/// Why `BroadcastReceiver::receive` returned no value.
struct BroadcastLagged {
  std::uint64_t missed;  // values dropped for this receiver; the next receive continues after them
};
struct BroadcastClosed {};

template <typename T>
using BroadcastResult = std::variant<T, BroadcastLagged, BroadcastClosed>;

namespace detail {
template <typename T>
struct BroadcastState : WaitState {
  explicit BroadcastState(std::size_t capacity) : capacity(capacity) {}
  WaitQueue waiters;
  std::deque<T> history;        // the last `capacity` values
  std::uint64_t next_sequence = 0;  // sequence of the next value sent
  std::size_t capacity;
  std::size_t receivers = 0;
  bool closed = false;

  std::uint64_t oldest() const { return next_sequence - history.size(); }
};
}  // namespace detail

template <typename T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->next_sequence;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  /// The next value, or how many were missed, or the end (closed and all values seen).
  asio::awaitable<BroadcastResult<T>> receive() {
    while (true) {
      auto node = std::make_shared<detail::WaitNode>();
      {
        std::lock_guard lock(state_->mutex);
        if (next_ < state_->oldest()) {
          const std::uint64_t missed = state_->oldest() - next_;
          next_ = state_->oldest();
          co_return BroadcastResult<T>(std::in_place_index<1>, BroadcastLagged{missed});
        }
        if (next_ < state_->next_sequence) {
          const T& value = state_->history[static_cast<std::size_t>(next_ - state_->oldest())];
          ++next_;
          co_return BroadcastResult<T>(std::in_place_index<0>, value);
        }
        if (state_->closed) co_return BroadcastResult<T>(std::in_place_index<2>);
        state_->waiters.push(node);
      }
      co_await detail::suspend(*state_, node);
    }
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

/// The sending side; copies share the same broadcast. Thread-safe. Sending never waits.
template <typename T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
  }

  /// Sends to every current subscriber; returns how many there are (0: the value is still kept
  /// in the history but nobody will read it).
  std::size_t send(T value) {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return 0;
    state_->history.push_back(std::move(value));
    if (state_->history.size() > state_->capacity) state_->history.pop_front();
    ++state_->next_sequence;
    state_->waiters.wake_all(wakeups);
    return state_->receivers;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  void close() {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->waiters.wake_all(wakeups);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace vellumo::common::async
