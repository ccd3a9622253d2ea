#include "src/core/checkpoints/kestrine/exec/executor.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/async/runtime.h"

namespace vellumo::core::checkpoints::kestrine::exec {

namespace {

thread_local bool t_inside_job = false;

struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void(asio::io_context&)>> jobs;
};

std::atomic<int> g_started{0};

bool on_executor_thread() noexcept {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return false;
  return std::string_view(name) == kExecutorThreadName;
}

void run_one(std::function<void(asio::io_context&)>& job, asio::io_context& io) {
  io.restart();
  common::async::set_current_executor(io.get_executor());
  {
    InsideJobScope inside;
    try {
      job(io);
      io.run();
    } catch (...) {
      // A handler that escaped the job's own catching; the job's reply is then abandoned and its
      // caller is told the executor stopped.
    }
  }
  common::async::set_current_executor(std::nullopt);
}

// One context for the thread's whole life (it never ends): a library worker that resumed a job's
// coroutine may still be inside its last post to the context when the job's run returns, so a
// context made per job could be destroyed under that post.
void executor_thread_main(Queue& queue) {
  common::async::set_thread_name(std::string(kExecutorThreadName));
  asio::io_context io(1);
  for (;;) {
    std::function<void(asio::io_context&)> job;
    {
      std::unique_lock lock(queue.mutex);
      queue.ready.wait(lock, [&] { return !queue.jobs.empty(); });
      job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
    }
    run_one(job, io);
  }
}

// The process-wide queue; its thread is started exactly once, on first use. A failed start
// leaves it unstarted so that the next use tries again.
Queue& executor_queue() {
  static Queue* queue = new Queue();  // never destroyed: the thread may outlive static destruction
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      std::thread thread(executor_thread_main, std::ref(*queue));
      thread.detach();
      g_started.fetch_add(1);
    } catch (const std::system_error& error) {
      throw ExecutorFault(std::string(kSpawnFailure) + ": " + error.what());
    }
  });
  return *queue;
}

}  // namespace

bool inside_job() noexcept { return t_inside_job; }

InsideJobScope::InsideJobScope() noexcept : previous_(t_inside_job) { t_inside_job = true; }
InsideJobScope::~InsideJobScope() { t_inside_job = previous_; }

int executor_threads_started() noexcept { return g_started.load(); }

namespace detail {

void check_not_inside_job() {
  if (t_inside_job || on_executor_thread()) throw ExecutorFault(std::string(kReentryMessage));
}

void submit(std::function<void(asio::io_context&)> job) {
  Queue& queue = executor_queue();
  {
    std::lock_guard lock(queue.mutex);
    queue.jobs.push_back(std::move(job));
  }
  queue.ready.notify_one();
}

}  // namespace detail

}  // namespace vellumo::core::checkpoints::kestrine::exec
