// The library's task runtimes and their thread budget.
//
// The main runtime (workers plus a pool for blocking work) and the network
// runtime are built on first demand, once per process, and live until the
// process exits. One setting, KESTRINE_MAX_THREADS, caps the sum of both
// runtimes' threads and the file I/O pool's size. Every thread of every runtime
// (the application's own included, once it registers) knows its runtime, so
// `current_runtime_handle` answers "the runtime the calling thread runs in".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrine/base/task_context.h"
#include "kestrine/io/driver/completion_slot.h"

namespace kestrine::base {

// Four thread counts, always in this order.
struct ThreadBudget {
  std::uint64_t workers = 0;   // worker threads of the main runtime
  std::uint64_t blocking = 0;  // blocking budget of the main runtime (pool gets one fewer)
  std::uint64_t net = 0;       // worker threads of the network runtime
  std::uint64_t io = 0;        // threads of the file I/O pool
  friend bool operator==(const ThreadBudget&, const ThreadBudget&) = default;
};

inline constexpr std::uint64_t DEFAULT_BLOCKING_BUDGET = 3;
inline constexpr std::uint64_t DEFAULT_NET_THREADS = 2;
// Every entry keeps at least this many threads.
inline constexpr std::uint64_t THREAD_BUDGET_FLOOR = 2;
inline constexpr std::chrono::seconds BLOCKING_THREAD_KEEP_ALIVE{10};
inline constexpr std::string_view MAIN_RUNTIME_THREAD_PREFIX = "kestrine-asio-";
inline constexpr std::string_view NET_RUNTIME_THREAD_PREFIX = "kestrine-net-";
inline constexpr std::string_view RUNTIME_LOG_TARGET = "kestrine_base::runtime";
// The most threads one runtime entry (workers, blocking, network) is given; a
// larger count, from the processors or the environment, is cut to it with a
// warning.
inline constexpr std::uint64_t RUNTIME_THREAD_CEILING = 256;

// A decimal unsigned 64-bit count with an optional single leading "+"; 0,
// empty, signs, other characters and overflow are rejected (none).
std::optional<std::uint64_t> parse_positive_count(std::string_view text);
// The same, read from the environment (absent or invalid: none, silently).
std::optional<std::uint64_t> env_positive_count(const char* name);

// The larger of the available parallelism (1 when unknown) and the number of
// online processors.
std::uint64_t processor_count();

// The default budget: workers = processors (at least 2), blocking 3, net from
// KESTRINE_NET_THREADS or 2, io = the I/O pool's configured size (at least 2).
ThreadBudget runtime_thread_counts();
ThreadBudget default_thread_counts(std::uint64_t processors, std::optional<std::uint64_t> net_threads,
                                   std::uint64_t io_pool_size);

// The budget with the workers, blocking and network entries cut to
// RUNTIME_THREAD_CEILING; one warning text per entry that was cut.
struct CeilingReading {
  ThreadBudget budget;
  std::vector<std::string> warnings;
};
CeilingReading clamp_thread_counts(const ThreadBudget& budget);

// The budget after the KESTRINE_MAX_THREADS cap (read from the environment).
ThreadBudget scale_thread_counts(const ThreadBudget& budget);
// The same with the cap given (none: unchanged).
ThreadBudget scale_thread_counts_to(const ThreadBudget& budget, std::optional<std::uint64_t> max);

// The blocking pool's size for a blocking budget: one fewer, at least 1.
std::uint64_t blocking_pool_size(std::uint64_t blocking_budget);

// Whether a spawned task has finished.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<std::atomic<bool>> finished) : finished_(std::move(finished)) {}
  bool valid() const { return finished_ != nullptr; }
  bool is_finished() const { return finished_ && finished_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> finished_;
};

namespace detail {
class BlockingPool;
struct RuntimeCore;
}  // namespace detail

// A cheap, reference-counted handle to a runtime: spawn tasks on it, run
// blocking jobs on its pool, or block on a task from outside.
class RuntimeHandle {
 public:
  RuntimeHandle() = default;
  explicit RuntimeHandle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

  // Wraps an executor the library does not own (the application's runtime).
  // Blocking jobs of such a runtime go to the main runtime's blocking pool.
  static RuntimeHandle from_executor(boost::asio::any_io_executor executor, std::string name);

  bool valid() const { return core_ != nullptr; }
  const boost::asio::any_io_executor& executor() const;
  const std::string& name() const;
  friend bool operator==(const RuntimeHandle& a, const RuntimeHandle& b) { return a.core_ == b.core_; }
  // False once the runtime has begun to stop: it accepts no more work.
  bool running() const;

  // Spawns a task; with a context, the task runs inside it. The task starts
  // from the runtime's queue, also when spawned from one of its threads (never
  // inside the caller). A runtime that has stopped spawns nothing and answers a
  // finished handle.
  TaskHandle spawn(boost::asio::awaitable<void> task,
                   std::optional<TaskContext> context = std::nullopt) const;

  // Runs `job` on the blocking pool; the calling task's context goes with it.
  // A runtime that has stopped drops the job (a waiting `spawn_blocking`
  // then fails with operation_aborted).
  void submit_blocking(std::move_only_function<void()> job) const;

  // Runs a blocking function on the pool and completes with its result.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F function) const;

  // Runs a task on this runtime and waits for its result on the calling thread
  // (never call it from one of this runtime's own threads). Throws
  // std::runtime_error when the runtime has stopped.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) const {
    std::future<T> future;
    bool started = post_if_running([&] {
      future = boost::asio::co_spawn(executor(), std::move(task), boost::asio::use_future);
    });
    if (!started) throw std::runtime_error("the runtime " + name() + " has stopped");
    return future.get();
  }

 private:
  friend class Runtime;
  // Runs `start` (which hands work to the runtime's context) unless the
  // runtime has stopped; a stopping runtime waits for such calls to return
  // before it destroys its context.
  bool post_if_running(const std::function<void()>& start) const;
  std::shared_ptr<detail::RuntimeCore> core_;
};

// The main runtime's handle, building the runtime on first use.
RuntimeHandle worker_runtime_handle();
// The network runtime's handle, building it on first use.
RuntimeHandle net_runtime_handle();
// The runtime the calling thread runs in; the main runtime when none.
RuntimeHandle current_runtime_handle();

// Registers the calling thread as a thread of `runtime` for the life of the
// object (the application's runtime threads do this when they start).
class RuntimeThreadRegistration {
 public:
  explicit RuntimeThreadRegistration(RuntimeHandle runtime);
  ~RuntimeThreadRegistration();
  RuntimeThreadRegistration(const RuntimeThreadRegistration&) = delete;
  RuntimeThreadRegistration& operator=(const RuntimeThreadRegistration&) = delete;

 private:
  RuntimeHandle runtime_;
  const RuntimeHandle* previous_;
};

// A runtime of its own (the cells use this; tests build small ones). Its
// threads are named prefix + the next value of `counter`.
struct RuntimeOptions {
  std::string name;
  std::string thread_prefix;
  std::uint64_t workers = 2;
  std::uint64_t blocking_threads = 1;
  std::chrono::milliseconds keep_alive = BLOCKING_THREAD_KEEP_ALIVE;
  // Null: a counter of the runtime's own. A given one outlives every thread of
  // the runtime, blocking threads included (they are detached).
  std::atomic<std::uint64_t>* counter = nullptr;
};
class Runtime {
 public:
  explicit Runtime(const RuntimeOptions& options);
  // Stops the runtime and joins its worker threads (the process-wide runtimes
  // are never destroyed).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  RuntimeHandle handle() const { return handle_; }
  // Worker threads started so far: a few at once, the others as work waits
  // for a worker, up to the limit (`RuntimeOptions::workers`).
  std::uint64_t worker_count() const;
  std::uint64_t worker_limit() const;
  std::uint64_t blocking_limit() const;
  // Threads of the blocking pool waiting for work.
  std::uint64_t blocking_idle() const;
  // Stops the runtime without destroying it: no more work is accepted, each
  // worker finishes the handler it runs and returns; the tasks left stay
  // suspended. Waits up to `limit` for the workers and joins them; false when
  // some are still in a handler then (none is joined).
  bool stop_workers(std::chrono::milliseconds limit);
  // Ends and joins the watchdog that adds workers as work waits; the workers
  // started go on running the runtime (for a runtime never destroyed, at exit).
  void end_watchdog();

 private:
  RuntimeHandle handle_;
  void* state_ = nullptr;
};

// The budget the main runtime was built with (builds it if needed).
ThreadBudget main_runtime_budget();

// The process-wide set of background tasks nobody waits for (the write-out
// and keep-alive a call leaves behind). Under the set's lock the finished
// tasks are dropped first, then the new one is spawned on the runtime the
// calling thread runs in, inside `context` when one is given.
void spawn_background_task(boost::asio::awaitable<void> task, std::optional<TaskContext> context = std::nullopt);
// Background tasks spawned and not yet finished.
std::size_t running_background_tasks();

// -------------------------------------------------------------------------

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> RuntimeHandle::spawn_blocking(F function) const {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  struct Outcome {
    std::exception_ptr error;
    std::optional<Stored> value;
  };
  // The result comes back through a completion slot (kestrine/io/driver/
  // completion_slot.h): a cancelled wait ends at once, and a runtime whose
  // context is destroyed while the job runs is never posted to.
  auto start = [this, &function](io::SlotSender<Outcome> sender) {
    submit_blocking([function = std::move(function), sender = std::move(sender)]() mutable {
      Outcome outcome;
      try {
        if constexpr (std::is_void_v<R>) {
          function();
          outcome.value.emplace();
        } else {
          outcome.value.emplace(function());
        }
      } catch (...) {
        outcome.error = std::current_exception();
      }
      sender.send(std::move(outcome));
    });
  };
  auto handoff = io::await_handoff<Outcome>(std::move(start));
  Outcome outcome = co_await std::move(handoff);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(*outcome.value);
  }
}

}  // namespace kestrine::base
