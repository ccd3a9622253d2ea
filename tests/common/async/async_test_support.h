// Helpers for driving coroutines in tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <utility>

#include "common/async/async.h"

namespace vellumo::common::async::testing {

/// Runs `task` to its end on `io` in the calling thread and returns its value.
template <typename T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

/// The calling thread's own context for `run_to_end`, kept until the thread ends: a runtime's
/// worker that resumed a task there may still be inside its last post to the context (waking it
/// after it queued the handler) when `run()` returns, so a context made per call could be
/// destroyed under that post.
inline asio::io_context& thread_context() {
  static thread_local asio::io_context io;
  return io;
}

/// Runs `task` to its end on the calling thread's context and returns its value (on a context of
/// its own when called from a handler that context runs: a nested run would take the outer run's
/// handlers).
template <typename T>
T run_to_end(asio::awaitable<T> task) {
  asio::io_context& kept = thread_context();
  if (!kept.get_executor().running_in_this_thread()) return run_on(kept, std::move(task));
  asio::io_context nested;
  return run_on(nested, std::move(task));
}

/// Starts `task` on `io` and returns its future (run the context to make progress).
template <typename T>
std::future<T> start_on(asio::io_context& io, asio::awaitable<T> task) {
  return asio::co_spawn(io, std::move(task), asio::use_future);
}

/// Runs the handlers that are ready now, without blocking.
inline void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

template <typename T>
bool is_ready(const std::future<T>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace vellumo::common::async::testing
