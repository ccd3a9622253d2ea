#include "kestrine/revision/scan/scan_tasks.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"

namespace kestrine::revision::scan {

namespace async = vellumo::common::async;

void ScanCounts::add(const ScanCountValues& other) {
  for (std::size_t i = 0; i < changes_.size(); ++i) changes_[i].fetch_add(other.changes[i], std::memory_order_relaxed);
  hash_checks_.fetch_add(other.hash_checks, std::memory_order_relaxed);
  mtime_matches_.fetch_add(other.mtime_matches, std::memory_order_relaxed);
}

void ScanCounts::count(file_times::FileCompareVerdict verdict) {
  using file_times::FileCompareVerdict;
  switch (verdict) {
    case FileCompareVerdict::UnchangedByTime:
      mtime_matches_.fetch_add(1, std::memory_order_relaxed);
      break;
    case FileCompareVerdict::SameContent:
    case FileCompareVerdict::Inconclusive:
    case FileCompareVerdict::ContentDiffers:
      hash_checks_.fetch_add(1, std::memory_order_relaxed);
      break;
    case FileCompareVerdict::SizeDiffers:
      break;
  }
}

ScanCountValues ScanCounts::values() const {
  ScanCountValues values;
  for (std::size_t i = 0; i < changes_.size(); ++i) values.changes[i] = changes_[i].load(std::memory_order_relaxed);
  values.hash_checks = hash_checks_.load(std::memory_order_relaxed);
  values.mtime_matches = mtime_matches_.load(std::memory_order_relaxed);
  return values;
}

async::Semaphore& scan_permit_pool() {
  static async::Semaphore* pool = new async::Semaphore(SCAN_TASK_PERMITS);  // lives as long as the process
  return *pool;
}

// Sends the task's outcome once; a task frame that goes without sending one
// reports an abnormal end.
class ScanTaskReport {
 public:
  explicit ScanTaskReport(std::shared_ptr<async::Channel<ScanTaskSet::Outcome>> finished)
      : finished_(std::move(finished)) {}
  ScanTaskReport(const ScanTaskReport&) = delete;
  ScanTaskReport& operator=(const ScanTaskReport&) = delete;
  ~ScanTaskReport() {
    if (finished_) (void)finished_->try_send(ScanTaskSet::Outcome{std::nullopt, "the scan task was cancelled"});
  }
  void send(ScanTaskSet::Outcome outcome) {
    (void)finished_->try_send(std::move(outcome));
    finished_.reset();
  }

 private:
  std::shared_ptr<async::Channel<ScanTaskSet::Outcome>> finished_;
};

namespace {

LibraryErrorKind task_failure(std::string what) {
  return LibraryErrorKind(
      error_set::traced_error_with_context(error_set::StringError(std::move(what)), "Task failure"));
}

// A worker of one directory's task set: runs the queued scans one after the
// other until the queue is closed and empty, and sends their counters added
// up. Every queued scan runs, as every spawned task did; the first failure
// (a scan body that threw is a "Task failure") waits in the queue for the
// directory's next fold.
boost::asio::awaitable<void> run_scan_worker(std::shared_ptr<async::Channel<ScanTaskSet::Outcome>> finished,
                                             std::shared_ptr<async::SemaphorePermit> permit,
                                             std::shared_ptr<ScanTaskSet::WorkerQueue> queue) {
  ScanTaskReport report(std::move(finished));
  // A task spawned from a runtime thread starts on that thread, inline, up
  // to its first wait; queued, it goes to an idle thread while the spawning
  // scan goes on.
  auto queued = boost::asio::post(boost::asio::use_awaitable);
  co_await std::move(queued);
  ScanCounts counts;
  while (true) {
    auto receiving = queue->scans.receive();
    auto next = co_await std::move(receiving);
    if (!next) break;
    std::optional<LibraryErrorKind> failure;
    try {
      auto op = (*next)();
      auto result = co_await std::move(op);
      if (result) {
        counts.add(*result);
      } else {
        failure.emplace(std::move(result.error()));
      }
    } catch (const std::exception& error) {
      failure.emplace(task_failure(error.what()));
    } catch (...) {
      failure.emplace(task_failure("the scan task ended abnormally"));
    }
    if (!failure) continue;
    std::lock_guard hold(queue->lock);
    if (!queue->failed.load(std::memory_order_relaxed)) {
      queue->failure = std::move(failure);
      queue->failed.store(true, std::memory_order_release);
    }
  }
  permit.reset();  // the permit goes back before the parent hears of the end
  report.send(ScanTaskSet::Outcome{counts.values(), std::string()});
}

// The failure a queued scan met, once (none when none failed or it was taken).
std::optional<LibraryErrorKind> take_queued_failure(ScanTaskSet::WorkerQueue& queue) {
  if (!queue.failed.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard hold(queue.lock);
  return std::exchange(queue.failure, std::nullopt);
}

}  // namespace

ScanResult<void> collect_scan_task_result(ScanTaskSet::Outcome outcome, ScanCounts& sink) {
  if (!outcome.result) return std::unexpected(task_failure(std::move(outcome.failure)));
  if (!*outcome.result) return std::unexpected(std::move(outcome.result->error()));
  sink.add(**outcome.result);
  return {};
}

ScanResult<void> drain_finished_scan_tasks(ScanTaskSet& tasks, ScanCounts& sink) {
  if (auto failure = take_queued_failure(*tasks.queue_)) return std::unexpected(std::move(*failure));
  while (tasks.running_ > 0) {
    auto next = tasks.finished_->try_receive();
    if (!next) break;
    --tasks.running_;
    auto folded = collect_scan_task_result(std::move(*next), sink);
    if (!folded) return folded;
  }
  return {};
}

boost::asio::awaitable<ScanResult<void>> spawn_or_run_scan(ScanTaskSet& tasks, SharedScanContext& shared,
                                                           ScanCounts& sink, DirectoryScan scan) {
  // Each task started costs its starter a wake-up of an idle thread, which
  // on a busy host often runs first on the starter's own core: a directory
  // of a thousand subdirectories spent most of its scan there. A few workers
  // take the subdirectories in turn instead: four per processor, so that
  // workers waiting for files' contents leave others running.
  static const std::size_t max_workers =
      SCAN_WORKERS_PER_PROCESSOR * static_cast<std::size_t>(std::max<std::uint64_t>(1, base::processor_count()));
  if (tasks.workers_ < max_workers && (tasks.workers_ == 0 || tasks.queue_->scans.size() > 0)) {
    if (auto permit = scan_permit_pool().try_acquire(1)) {
      shared.spawned_tasks.fetch_add(1, std::memory_order_relaxed);
      ++tasks.running_;
      ++tasks.workers_;
      base::current_runtime_handle().spawn(
          run_scan_worker(tasks.finished_, std::make_shared<async::SemaphorePermit>(std::move(*permit)), tasks.queue_),
          base::current_task_context());
    }
  }
  if (tasks.workers_ > 0) {
    (void)tasks.queue_->scans.try_send(std::move(scan));
  } else {
    // The inline run recurses through the directories below; each level's
    // frame lives on the heap, as every coroutine frame does.
    auto op = scan();
    auto inline_result = co_await std::move(op);
    if (!inline_result) co_return std::unexpected(std::move(inline_result.error()));
    sink.add(*inline_result);
  }
  co_return drain_finished_scan_tasks(tasks, sink);
}

boost::asio::awaitable<ScanResult<void>> join_scan_tasks(ScanTaskSet& tasks, ScanCounts& sink) {
  tasks.queue_->scans.close();
  ScanResult<void> combined;
  while (tasks.running_ > 0) {
    auto next = co_await tasks.finished_->receive();
    --tasks.running_;
    if (!next) {
      if (combined) combined = std::unexpected(task_failure("the task set was closed"));
      continue;
    }
    auto folded = collect_scan_task_result(std::move(*next), sink);
    if (!folded && combined) combined = std::move(folded);
  }
  if (auto failure = take_queued_failure(*tasks.queue_); failure && combined) combined = std::unexpected(std::move(*failure));
  co_return combined;
}

}  // namespace kestrine::revision::scan
