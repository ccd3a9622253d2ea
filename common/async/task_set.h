// A set of tasks owned together: spawn into it, cancel them all, wait until all have ended.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>

#include "common/async/detail/wait_queue.h"

namespace vellumo::common::async {

/// Thread-safe. Each task runs on a strand of its own over the set's executor, so it can be
/// cancelled safely from any thread. Destroying the set cancels the tasks still running (it does
/// not wait for them; `join` does).
class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor executor);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(asio::awaitable<void> task);
  /// Cancels every task now running (their current waits end with operation_aborted).
  void cancel_all();
  /// Waits until no task is running.
  asio::awaitable<void> join();

  std::size_t size() const;
  /// The first failure of a task other than its cancellation, or null.
  std::exception_ptr first_error() const;

 private:
  struct State;
  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace vellumo::common::async
