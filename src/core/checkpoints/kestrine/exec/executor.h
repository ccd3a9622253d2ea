// The Kestrine executor: one thread, "kestrine-exec", that runs every library call of the
// checkpoint engine, one job at a time in arrival order. A caller hands over an asynchronous
// computation and blocks until it has run to its end on a single-threaded io_context of its own;
// the computation's failure is re-raised in the caller.
//
// A job must never wait for another job: a call of `block_on` made from inside a job (the job's
// own code, or a library event callback that the job's call delivers, on whatever thread the
// library forwards it from) fails at once instead of deadlocking.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vellumo::core::checkpoints::kestrine::exec {

namespace asio = boost::asio;

inline constexpr std::string_view kExecutorThreadName = "kestrine-exec";
inline constexpr std::string_view kReentryMessage =
    "re-entrant exec::block_on on the Kestrine executor thread would deadlock; restructure the caller so the "
    "callback does not call back into block_on";
inline constexpr std::string_view kSpawnFailure = "spawn kestrine executor thread";
inline constexpr std::string_view kStoppedFailure = "kestrine executor stopped before producing a result: {}";

// A fault of the executor itself (re-entry, a thread that cannot be started): a programming or
// system fault that callers do not handle.
class ExecutorFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// True while the calling thread runs a job or delivers one of its library events.
bool inside_job() noexcept;

// Marks the calling thread as inside a job for the life of the object (nesting allowed).
class InsideJobScope {
 public:
  InsideJobScope() noexcept;
  ~InsideJobScope();
  InsideJobScope(const InsideJobScope&) = delete;
  InsideJobScope& operator=(const InsideJobScope&) = delete;

 private:
  bool previous_;
};

namespace detail {
// Runs `job` on the executor thread (started on first use, once), after every earlier job.
// `job` receives the job's io_context; it is called exactly once.
void submit(std::function<void(asio::io_context&)> job);
// Throws ExecutorFault(kReentryMessage) when called inside a job.
void check_not_inside_job();
}  // namespace detail

// Runs `task` to its end on the executor thread and returns its output (or re-raises its
// failure). Blocks the calling thread; no time-out, no cancellation.
template <class T>
T block_on(asio::awaitable<T> task) {
  detail::check_not_inside_job();
  auto reply = std::make_shared<std::promise<T>>();
  std::future<T> answer = reply->get_future();
  auto shared_task = std::make_shared<asio::awaitable<T>>(std::move(task));
  detail::submit([reply, shared_task](asio::io_context& io) {
    auto done = [reply](std::exception_ptr failure, auto... value) {
      if (failure) {
        reply->set_exception(failure);
      } else {
        if constexpr (sizeof...(value) == 0) {
          reply->set_value();
        } else {
          (reply->set_value(std::move(value)), ...);
        }
      }
    };
    asio::co_spawn(io, std::move(*shared_task), std::move(done));
  });
  try {
    return answer.get();
  } catch (const std::future_error& error) {
    if (error.code() != std::future_errc::broken_promise) throw;
    std::string text(kStoppedFailure);
    text.replace(text.find("{}"), 2, "receiving on a closed channel");
    throw ExecutorFault(text);
  }
}

// The number of executor threads started in this process (0 or 1).
int executor_threads_started() noexcept;

}  // namespace vellumo::core::checkpoints::kestrine::exec
