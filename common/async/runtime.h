// The runtime: one io_context run by a small pool of threads, optional serving lanes (io_contexts
// of one thread each), and a pool of dedicated threads for blocking work (file system walks,
// process waits, library calls that block).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/detail/wait_queue.h"
#include "common/async/one_shot.h"

namespace vellumo::common::async {

/// Threads for blocking work: a job never waits behind another one for long; threads are made
/// when all are busy (up to a limit, then jobs queue) and end after a while without work.
class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 64;

  explicit BlockingPool(std::string thread_name = "vellumo-block", std::size_t max_threads = kDefaultMaxThreads);
  /// Does not wait for running jobs: their threads finish them and end.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> job);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// The process-wide pool for blocking work.
BlockingPool& blocking_pool();

/// Runs `function` on a thread of `pool` and resumes the caller with its result (or rethrows
/// its exception). When the caller is cancelled it stops waiting; the job still runs to its end
/// and its result is dropped.
///
/// Name the job, then name the awaitable in a statement of its own, then await the named one:
///   auto job = [x] { ... };
///   auto blocking = run_blocking(std::move(job));
///   auto result = co_await std::move(blocking);
/// g++ 12 miscompiles a class temporary of a co_await expression (it destroys it twice or uses
/// it after its end), and `function`, taken by value, is such a temporary when the call is
/// written inside the co_await operand, even with a named job moved in.
template <typename F>
auto run_blocking(BlockingPool& pool, F function) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto [sender, receiver] = make_one_shot<std::variant<Stored, std::exception_ptr>>();
  pool.submit([sender = std::make_shared<decltype(sender)>(std::move(sender)), function = std::move(function)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        function();
        sender->send(std::variant<Stored, std::exception_ptr>(std::in_place_index<0>));
      } else {
        sender->send(std::variant<Stored, std::exception_ptr>(std::in_place_index<0>, function()));
      }
    } catch (...) {
      sender->send(std::variant<Stored, std::exception_ptr>(std::in_place_index<1>, std::current_exception()));
    }
  });
  auto result = co_await receiver.wait();
  if (!result) throw std::runtime_error("blocking job ended without a result");
  if (result->index() == 1) std::rethrow_exception(std::get<1>(*result));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*result));
}

/// `run_blocking` on the process-wide pool.
template <typename F>
auto run_blocking(F function) -> asio::awaitable<std::invoke_result_t<F>> {
  return run_blocking(blocking_pool(), std::move(function));
}

/// One io_context and the threads that run it. Each thread registers the runtime's executor as
/// "the runtime this thread runs in" (`current_executor`).
///
/// Lanes: a runtime may also have serving lanes, each an io_context of its own run by one thread
/// of its own. Work started on a lane stays on that lane's thread from start to end, with no
/// wake-up of another thread between its steps (the local server puts each connection, and the
/// upstream exchanges its requests make, on one lane). A lane's thread registers the runtime's
/// shared executor as its `current_executor` and counts as one of the runtime's threads; a lane
/// runs one handler at a time, so nothing on it may block. The runtime's end destroys what is
/// still suspended on any of its contexts only once every one of them has stopped, so a frame on
/// one context may hold objects of another.
class Runtime {
 public:
  static constexpr std::size_t kDefaultThreads = 4;

  /// Runs `body` (the thread's whole run of the context) on each of the runtime's threads, so a
  /// caller can hold per-thread registrations (another library's runtime slot) around it.
  using ThreadWrapper = std::function<void(const asio::any_io_executor& executor, const std::function<void()>& body)>;

  /// Starts `threads` threads named `name` plus an index (cut to 15 bytes for the kernel).
  explicit Runtime(std::size_t threads = kDefaultThreads, std::string name = "vellumo-rt", ThreadWrapper wrap = {});
  /// The same with `lanes` serving lanes besides, their threads named `name` plus "-l" and an
  /// index, each run inside `wrap` too (given the shared executor).
  Runtime(std::size_t threads, std::string name, ThreadWrapper wrap, std::size_t lanes);
  /// Stops and joins (see `shutdown`).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() noexcept { return context_.get_executor(); }
  asio::io_context& context() noexcept { return context_; }

  /// The serving lanes (none unless asked for), each an io_context run by one thread.
  std::size_t lane_count() const noexcept { return lanes_.size(); }
  asio::io_context& lane(std::size_t index) { return *lanes_.at(index); }

  /// Starts `task` detached. A failure other than cancellation is logged.
  void spawn(asio::awaitable<void> task);

  /// Starts `task` and gives its outcome to a synchronous caller.
  template <typename T>
  std::future<T> spawn_future(asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(context_, std::move(task), [promise](std::exception_ptr error, auto... value) {
      if (error) {
        promise->set_exception(error);
      } else if constexpr (sizeof...(value) == 0) {
        promise->set_value();
      } else {
        promise->set_value(std::move(value)...);
      }
    });
    return future;
  }

  /// Runs `task` on the runtime and blocks the calling thread until it ends. Never call it from
  /// one of the runtime's own threads.
  template <typename T>
  T block_on(asio::awaitable<T> task) {
    if (on_runtime_thread()) throw std::logic_error("block_on called on a thread of the same runtime");
    return spawn_future(std::move(task)).get();
  }

  /// Stops the io_context and the lanes (pending waits are abandoned) and joins their threads.
  /// Idempotent.
  void shutdown();

  /// True when called on one of this runtime's threads.
  bool on_runtime_thread() const noexcept;

 private:
  // An io_context whose services can be shut down (suspended handlers destroyed) before it is
  // destroyed, so that the runtime ends all its contexts' handlers while every context exists.
  class Context : public asio::io_context {
   public:
    using asio::io_context::shutdown;
  };
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  void start_thread(std::string thread_name, asio::io_context& context, const ThreadWrapper& wrap);

  Context context_;
  std::optional<WorkGuard> work_;
  std::vector<std::unique_ptr<Context>> lanes_;
  std::vector<WorkGuard> lane_work_;
  std::vector<std::thread> threads_;
};

/// The executor of the runtime the calling thread runs in, when it runs in one.
std::optional<asio::any_io_executor> current_executor() noexcept;

/// Registers `executor` as the calling thread's runtime (for threads of other runtimes, such as
/// a library's own); pass nullopt to clear it.
void set_current_executor(std::optional<asio::any_io_executor> executor) noexcept;

/// Names the calling thread: the kernel keeps the first 15 bytes.
void set_thread_name(const std::string& name) noexcept;

}  // namespace vellumo::common::async
