// How the working-directory scan spreads over tasks: the subdirectories of a
// directory are queued for a few worker tasks of that directory, each holding
// one of 1,000 process-wide permits, and a subdirectory is scanned inline in
// the task that found it when no worker could start, so a scan never waits
// for room. Each task's counters come back through its directory's task set
// and add up into the scan's `ScanCounts`.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/async/channel.h"
#include "common/async/semaphore.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/revision/file_times/file_times.h"

namespace kestrine::revision::scan {

using error_set::LibraryErrorKind;
template <class T>
using ScanResult = std::expected<T, LibraryErrorKind>;

inline constexpr std::size_t SCAN_TASK_PERMITS = 1000;
// How many workers one directory's scan starts at most, per processor.
inline constexpr std::size_t SCAN_WORKERS_PER_PROCESSOR = 4;

// A plain copy of the counters, as a finished task hands them back.
struct ScanCountValues {
  std::array<std::uint64_t, 4> changes{};  // raised by the change-recording steps
  std::uint64_t hash_checks = 0;           // files whose content was compared
  std::uint64_t mtime_matches = 0;         // files settled by their recorded time
  friend bool operator==(const ScanCountValues&, const ScanCountValues&) = default;
};

// The counters of one directory task or a whole scan; only ever raised, each
// atomically, so one record can be shared by concurrent tasks.
class ScanCounts {
 public:
  void add(const ScanCountValues& other);
  void add(const ScanCounts& other) { add(other.values()); }
  // Raises the counter a comparison's verdict selects (none for SizeDiffers).
  void count(file_times::FileCompareVerdict verdict);
  void count_change(std::size_t which) { changes_[which].fetch_add(1, std::memory_order_relaxed); }
  ScanCountValues values() const;

 private:
  std::array<std::atomic<std::uint64_t>, 4> changes_{};
  std::atomic<std::uint64_t> hash_checks_{0};
  std::atomic<std::uint64_t> mtime_matches_{0};
};

// The process-wide pool of directory task permits, created on first use.
vellumo::common::async::Semaphore& scan_permit_pool();

// What the scan shares across its tasks.
struct SharedScanContext {
  std::atomic<std::uint64_t> spawned_tasks{0};
};

// The scan of one directory (the per-directory task body): its own counters,
// or an error.
using DirectoryScan = std::function<boost::asio::awaitable<ScanResult<ScanCountValues>>()>;

// The spawned directory tasks of one directory's scan.
class ScanTaskSet {
 public:
  struct Outcome {
    std::optional<ScanResult<ScanCountValues>> result;  // none: ended abnormally or cancelled
    std::string failure;
  };
  ScanTaskSet() = default;
  ScanTaskSet(const ScanTaskSet&) = delete;
  ScanTaskSet& operator=(const ScanTaskSet&) = delete;
  // A set dropped without its join still lets its workers end.
  ~ScanTaskSet() { queue_->scans.close(); }
  std::size_t running() const { return running_; }

  // The directory scans queued for the set's workers, and the first error
  // one of them met (taken by the next fold, see drain_finished_scan_tasks).
  struct WorkerQueue {
    vellumo::common::async::Channel<DirectoryScan> scans{std::numeric_limits<std::size_t>::max()};
    std::mutex lock;
    std::optional<LibraryErrorKind> failure;
    std::atomic<bool> failed{false};
  };

 private:
  friend class ScanTaskReport;
  friend boost::asio::awaitable<ScanResult<void>> spawn_or_run_scan(ScanTaskSet&, SharedScanContext&, ScanCounts&,
                                                                    DirectoryScan);
  friend ScanResult<void> drain_finished_scan_tasks(ScanTaskSet&, ScanCounts&);
  friend boost::asio::awaitable<ScanResult<void>> join_scan_tasks(ScanTaskSet&, ScanCounts&);
  std::shared_ptr<vellumo::common::async::Channel<Outcome>> finished_ =
      std::make_shared<vellumo::common::async::Channel<Outcome>>(std::numeric_limits<std::size_t>::max());
  std::size_t running_ = 0;
  std::shared_ptr<WorkerQueue> queue_ = std::make_shared<WorkerQueue>();
  std::size_t workers_ = 0;
};

// Folds one joined task into `sink`: "Task failure" for a task that ended
// abnormally, the task's own error, or its counters added.
ScanResult<void> collect_scan_task_result(ScanTaskSet::Outcome outcome, ScanCounts& sink);

// Starts the scan of one directory: queued for the workers of `tasks`, each
// a task holding a permit (at most SCAN_WORKERS_PER_PROCESSOR per processor
// and directory; another
// joins while the queue holds scans none has taken yet and a permit is
// free), else inline when the set has no worker and no permit is free (its
// counters added to `sink` before this returns). Then folds in every task
// already finished and a queued scan's failure; the first error wins.
boost::asio::awaitable<ScanResult<void>> spawn_or_run_scan(ScanTaskSet& tasks, SharedScanContext& shared,
                                                           ScanCounts& sink, DirectoryScan scan);

// Folds in the tasks already finished without waiting; the first error is
// returned and the other finished tasks stay for the final join.
ScanResult<void> drain_finished_scan_tasks(ScanTaskSet& tasks, ScanCounts& sink);

// Closes the workers' queue and waits for every task of the set; the first
// error in the order the tasks finished is returned after all of them have
// ended.
boost::asio::awaitable<ScanResult<void>> join_scan_tasks(ScanTaskSet& tasks, ScanCounts& sink);

}  // namespace kestrine::revision::scan
