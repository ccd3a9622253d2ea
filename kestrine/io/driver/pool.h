// The I/O worker pool: dedicated threads "kestrine-io-{n}", started on demand up
// to a maximum and retired after 10 seconds without work. Blocking file calls
// run here as jobs, never on a thread of the asynchronous task runtime; the task
// that waits for a job is resumed on its own executor when the job has run.
// Jobs that end in a flush to the device run on a second pool of the same kind,
// "kestrine-sync-{n}" (`sync_pool`, `run_blocking_sync`).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "kestrine/io/driver/completion_slot.h"

namespace kestrine::io {

inline constexpr std::chrono::seconds kIoWorkerIdleTimeout{10};

class IoPool : public std::enable_shared_from_this<IoPool> {
 public:
  using Job = std::move_only_function<void()>;
  // Starts one thread running the body; false when the thread cannot be started.
  using ThreadStarter = std::function<bool(std::move_only_function<void()> body)>;

  static std::shared_ptr<IoPool> create(unsigned max_threads,
                                        std::chrono::nanoseconds idle_timeout = kIoWorkerIdleTimeout,
                                        ThreadStarter starter = {});
  // A pool whose threads are named "<prefix><n>" (at most 15 bytes kept).
  static std::shared_ptr<IoPool> create_named(unsigned max_threads, std::string prefix,
                                              std::chrono::nanoseconds idle_timeout = kIoWorkerIdleTimeout);

  // Queues a job; never fails and never waits for it. When no worker can be
  // started and none is left, the oldest queued job runs on the calling thread.
  void submit(Job job);

  unsigned max_threads() const { return max_threads_; }
  unsigned live() const;
  unsigned idle() const;

  IoPool(unsigned max_threads, std::chrono::nanoseconds idle_timeout, ThreadStarter starter);

 private:
  void worker();
  void start_worker();
  void worker_start_failed();

  mutable std::mutex lock_;
  std::deque<Job> queue_;
  unsigned idle_ = 0;
  unsigned live_ = 0;
  std::condition_variable work_;
  const unsigned max_threads_;
  const std::chrono::nanoseconds idle_timeout_;
  ThreadStarter starter_;
};

// The process-wide pool, created on first use with io_pool_size() threads at most.
std::shared_ptr<IoPool> io_pool();

// The most threads the sync pool starts.
inline constexpr unsigned kSyncPoolThreads = 64;

// The process-wide pool for jobs that end in an fsync of a file or a folder
// (a synced replace, a file's or a folder's flush), created on first use with
// kSyncPoolThreads threads at most. Such a job spends nearly all its time
// waiting for the device, and the file system's journal takes every flush that
// is waiting when it commits: a store's synced flush issues one or two per
// index group, and the more of them are waiting together, the fewer commits
// they cost. On their own threads they neither hold the I/O pool's workers
// nor queue behind its reads.
std::shared_ptr<IoPool> sync_pool();

// Runs a blocking job on a pool and resumes the awaiting coroutine with its
// result, through a completion slot (completion_slot.h), once the job itself (with what it
// captured) is destroyed: the waiting side may
// be cancelled or its context destroyed while the job runs. An exception
// thrown by the job is raised again in the awaiting coroutine. Abandoning the
// wait never withdraws the job: it still runs and its result is dropped.
template <typename T, typename Fn>
boost::asio::awaitable<T> run_on_pool(std::shared_ptr<IoPool> pool, Fn job) {
  struct Outcome {
    std::exception_ptr failure;
    std::optional<T> result;
  };
  auto start = [&pool, &job](SlotSender<Outcome> sender) {
    pool->submit([job = std::optional<Fn>(std::move(job)), sender = std::move(sender)]() mutable {
      Outcome outcome;
      try {
        outcome.result.emplace((*job)());
      } catch (...) {
        outcome.failure = std::current_exception();
      }
      // What the job holds (a buffer it read into, a file) is let go before its waiter goes on,
      // which may let go of the same things and expect them gone.
      job.reset();
      sender.send(std::move(outcome));
    });
  };
  auto handoff = await_handoff<Outcome>(std::move(start));
  Outcome out = co_await std::move(handoff);
  if (out.failure) std::rethrow_exception(out.failure);
  co_return std::move(*out.result);
}

// `job` is taken by value: name the awaitable in a statement of its own and await the named one,
// `auto blocking = run_blocking<T>(std::move(job)); co_await std::move(blocking);` (written inside
// the co_await operand, the parameter is a temporary of the await, which g++ 12 miscompiles).
template <typename T, typename Fn>
boost::asio::awaitable<T> run_blocking(Fn job) {
  return run_on_pool<T>(io_pool(), std::move(job));
}

// `run_blocking` for a job that ends in a flush to the device: on the sync pool.
template <typename T, typename Fn>
boost::asio::awaitable<T> run_blocking_sync(Fn job) {
  return run_on_pool<T>(sync_pool(), std::move(job));
}

}  // namespace kestrine::io
