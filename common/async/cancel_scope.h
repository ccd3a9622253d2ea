// Cancellation by scope. An operation run inside a scope is cancelled when the scope is: the
// wait it is in ends with operation_aborted, and so do the waits of everything it awaits in
// turn. Scopes form a tree: cancelling one cancels its children, never its parent.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/async/detail/wait_queue.h"
#include "common/async/errors.h"
#include "common/async/race.h"

namespace vellumo::common::async {

/// A handle; copies share the same scope. Thread-safe: any thread may cancel.
class CancelScope {
 public:
  CancelScope();

  /// A new scope cancelled together with this one (at once, when this one already is).
  CancelScope child() const;

  void cancel();
  bool is_cancelled() const;

  /// Completes once the scope is cancelled.
  asio::awaitable<void> cancelled() const;

  /// Calls `action` once the scope is cancelled, on the thread that cancels it (at once, on this
  /// thread, when it already is), outside the scope's lock. No task and no wait: for a plain
  /// reaction (ending a transfer) where a task waiting on `cancelled()` would cost a spawn and a
  /// wake. The action stays with the scope until it is cancelled or gone, so a scope that lives
  /// long takes only a bounded number of them.
  void on_cancel(std::function<void()> action) const;

  /// Runs `op` until it finishes or the scope is cancelled: its value, or `cancelled` (`op` is
  /// not started at all when the scope is already cancelled). A value `op` produced is returned
  /// even when the cancellation came at the same moment.
  template <typename T>
  asio::awaitable<std::expected<T, AsyncError>> run(asio::awaitable<T> op) const {
    if (is_cancelled()) co_return std::unexpected(AsyncError::cancelled);
    auto outcome = co_await race(std::move(op), cancelled());
    if (outcome.first) {
      if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, AsyncError>{};
      } else {
        co_return std::move(*outcome.first);
      }
    }
    co_return std::unexpected(AsyncError::cancelled);
  }

  /// "Check the scope first": see `biased_race`.
  template <typename T>
  asio::awaitable<BiasedOutcome<T>> unless_cancelled(asio::awaitable<T> op) const {
    const CancelScope self = *this;
    auto is_cancelled = [self] { return self.is_cancelled(); };
    auto signal = cancelled();
    auto race = biased_race(std::move(is_cancelled), std::move(signal), std::move(op));
    co_return co_await std::move(race);
  }

 private:
  struct State;
  explicit CancelScope(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

/// Cancels its scope when it goes out of scope (a task's lifetime bound to its owner).
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelScope scope) : scope_(std::move(scope)) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { scope_.cancel(); }
  const CancelScope& scope() const { return scope_; }

 private:
  CancelScope scope_;
};

}  // namespace vellumo::common::async
