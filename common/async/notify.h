// Notify: wake one waiting task or all of them, with no value attached.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "common/async/detail/wait_queue.h"
#include "common/clock/clock.h"

namespace vellumo::common::async {

/// A handle; copies share the same notifier. Thread-safe.
class Notify {
 public:
  Notify();

  /// Wakes the longest-waiting task; when none waits, the next `wait` returns at once (at most
  /// one such stored notification).
  void notify_one();
  /// Wakes every task waiting now; stores nothing for later waits.
  void notify_all();

  asio::awaitable<void> wait();
  /// False when `limit` passed on `clock` first.
  asio::awaitable<bool> wait_for(const Clock& clock, std::chrono::nanoseconds limit);

  std::size_t waiter_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vellumo::common::async
