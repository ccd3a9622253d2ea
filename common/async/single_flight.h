// Single flight: many callers asking for the same work share one run of it. The first caller
// starts the work as a task of its own; everyone (the first caller too) waits for its outcome.
// A caller that stops waiting does not stop the work; a failure of the work fails every waiter.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "common/async/detail/wait_queue.h"

namespace vellumo::common::async {

/// A value set once, that any number of tasks can wait for. A handle; copies share it.
template <typename T>
class SharedOutcome {
 public:
  SharedOutcome() : state_(std::make_shared<State>()) {}

  /// Sets the value; false when the outcome was already set.
  bool set_value(T value) { return settle(std::move(value)); }
  /// Sets a failure, rethrown to every waiter; false when already set.
  bool set_exception(std::exception_ptr error) { return settle(std::move(error)); }

  bool is_set() const {
    std::lock_guard lock(state_->mutex);
    return !std::holds_alternative<std::monostate>(state_->outcome);
  }

  /// Waits for the outcome: the value (a copy), or the failure rethrown.
  asio::awaitable<T> wait() const {
    while (true) {
      auto node = std::make_shared<detail::WaitNode>();
      {
        std::lock_guard lock(state_->mutex);
        if (auto* value = std::get_if<T>(&state_->outcome)) co_return *value;
        if (auto* error = std::get_if<std::exception_ptr>(&state_->outcome)) std::rethrow_exception(*error);
        state_->waiters.push(node);
      }
      co_await detail::suspend(*state_, node);
    }
  }

 private:
  struct State : detail::WaitState {
    detail::WaitQueue waiters;
    std::variant<std::monostate, T, std::exception_ptr> outcome;
  };

  template <typename V>
  bool settle(V&& v) {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    if (!std::holds_alternative<std::monostate>(state_->outcome)) return false;
    state_->outcome = std::forward<V>(v);
    state_->waiters.wake_all(wakeups);
    return true;
  }

  std::shared_ptr<State> state_;
};

/// Keyed single flight: one run per key at a time; once a run has ended, the next call for the
/// key starts a new one. `T` must be copyable (every waiter gets a copy).
template <typename Key, typename T>
class SingleFlightGroup {
 public:
  using Work = std::function<asio::awaitable<T>()>;

  SingleFlightGroup() : state_(std::make_shared<State>()) {}

  /// Joins the run for `key`, starting it with `work` (on the caller's executor) when none is
  /// in progress.
  asio::awaitable<T> run(Key key, Work work) {
    SharedOutcome<T> outcome;
    bool start = false;
    {
      std::lock_guard lock(state_->mutex);
      auto found = state_->flights.find(key);
      if (found != state_->flights.end()) {
        outcome = found->second;
      } else {
        state_->flights.emplace(key, outcome);
        start = true;
      }
    }
    if (start) {
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(
          executor,
          [state = state_, key, outcome, work = std::move(work)]() mutable -> asio::awaitable<void> {
            std::optional<T> value;
            std::exception_ptr error;
            try {
              value.emplace(co_await work());
            } catch (...) {
              error = std::current_exception();
            }
            {
              std::lock_guard lock(state->mutex);
              state->flights.erase(key);
            }
            if (error) {
              outcome.set_exception(error);
            } else {
              outcome.set_value(std::move(*value));
            }
          },
          asio::detached);
    }
    co_return co_await outcome.wait();
  }

  bool in_flight(const Key& key) const {
    std::lock_guard lock(state_->mutex);
    return state_->flights.count(key) != 0;
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<Key, SharedOutcome<T>> flights;
  };
  std::shared_ptr<State> state_;
};

/// Single flight without a key.
template <typename T>
class SingleFlight {
 public:
  asio::awaitable<T> run(typename SingleFlightGroup<std::monostate, T>::Work work) {
    const std::monostate only_key;
    auto run_awaitable = group_.run(only_key, std::move(work));
    co_return co_await std::move(run_awaitable);
  }
  bool in_flight() const { return group_.in_flight(std::monostate{}); }

 private:
  SingleFlightGroup<std::monostate, T> group_;
};

}  // namespace vellumo::common::async
