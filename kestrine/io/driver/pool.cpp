#include "kestrine/io/driver/pool.h"

#include <pthread.h>

#include <atomic>
#include <string>

#include "kestrine/io/driver/settings.h"

namespace kestrine::io {

namespace {

std::atomic<std::uint64_t> thread_number{0};

bool start_thread_named(const std::string& prefix, std::move_only_function<void()> body) {
  std::uint64_t n = thread_number.fetch_add(1);
  std::string name = prefix + std::to_string(n);
  try {
    // The thread names itself: naming another thread goes through its
    // /proc/self/task/<id>/comm, which leaves entries that the kernel walks
    // again when the process is reaped (milliseconds for a few dozen threads).
    // The kernel keeps at most 15 bytes of a thread name.
    std::thread t([body = std::move(body), name = name.substr(0, 15)]() mutable {
      pthread_setname_np(pthread_self(), name.c_str());
      body();
    });
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool start_named_thread(std::move_only_function<void()> body) { return start_thread_named("kestrine-io-", std::move(body)); }

}  // namespace

IoPool::IoPool(unsigned max_threads, std::chrono::nanoseconds idle_timeout, ThreadStarter starter)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout), starter_(std::move(starter)) {
  if (!starter_) starter_ = start_named_thread;
}

std::shared_ptr<IoPool> IoPool::create(unsigned max_threads, std::chrono::nanoseconds idle_timeout,
                                       ThreadStarter starter) {
  return std::make_shared<IoPool>(max_threads, idle_timeout, std::move(starter));
}

std::shared_ptr<IoPool> IoPool::create_named(unsigned max_threads, std::string prefix,
                                             std::chrono::nanoseconds idle_timeout) {
  ThreadStarter starter = [prefix = std::move(prefix)](std::move_only_function<void()> body) {
    return start_thread_named(prefix, std::move(body));
  };
  return create(max_threads, idle_timeout, std::move(starter));
}

unsigned IoPool::live() const {
  std::lock_guard g(lock_);
  return live_;
}

unsigned IoPool::idle() const {
  std::lock_guard g(lock_);
  return idle_;
}

void IoPool::submit(Job job) {
  std::unique_lock g(lock_);
  queue_.push_back(std::move(job));
  // Every queued job claims one idle worker. A worker that has been woken but
  // has not yet taken its job still counts as idle until it lowers the count,
  // and its job is still queued: so only a job beyond the idle workers starts
  // a thread, and no job waits behind another while a thread could be started.
  if (queue_.size() <= idle_) {
    work_.notify_one();
    return;
  }
  if (live_ < max_threads_) {
    ++live_;
    g.unlock();
    start_worker();
  }
}

void IoPool::start_worker() {
  auto self = shared_from_this();
  if (!starter_([self]() { self->worker(); })) worker_start_failed();
}

void IoPool::worker_start_failed() {
  std::unique_lock g(lock_);
  --live_;
  if (live_ > 0) return;
  if (queue_.empty()) return;
  Job job = std::move(queue_.front());
  queue_.pop_front();
  g.unlock();
  job();
}

void IoPool::worker() {
  std::unique_lock g(lock_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      g.unlock();
      job();
      job = nullptr;
      g.lock();
      continue;
    }
    ++idle_;
    auto deadline = std::chrono::steady_clock::now() + idle_timeout_;
    bool timed_out = work_.wait_until(g, deadline) == std::cv_status::timeout;
    --idle_;
    if (timed_out && queue_.empty()) {
      --live_;
      return;
    }
  }
}

// The process-wide pools are never destroyed, as the library's runtime is not: its workers
// run on through the exit and may still hand a job to a pool after the statics were destroyed.
std::shared_ptr<IoPool> io_pool() {
  static const std::shared_ptr<IoPool>* const pool = new std::shared_ptr<IoPool>(IoPool::create(io_pool_size()));
  return *pool;
}

std::shared_ptr<IoPool> sync_pool() {
  static const std::shared_ptr<IoPool>* const pool =
      new std::shared_ptr<IoPool>(IoPool::create_named(kSyncPoolThreads, "kestrine-sync-"));
  return *pool;
}

}  // namespace kestrine::io
