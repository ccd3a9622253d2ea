/*
 * Hands folder scans to spawn_or_run_scan and join_scan_tasks on a small runtime and checks the
 * counts, errors and permits that come out. A scan is a callable that returns its own counts;
 * these are added to the caller's sink, at once for a scan run inline and by the end of the join
 * for one given to a worker. Whether a worker starts depends on a permit from a pool the tests
 * share, so a test must leave that pool full. Started work has to be joined before the sink and
 * the task set go.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/revision/scan/scan_tasks.h"

namespace kestrine::revision::scan {
namespace {

using file_times::FileCompareVerdict;

class ScanTasksTest : public ::testing::Test {
 protected:
  // Blocks until the coroutine has ended, which is why the coroutines below may refer to locals of
  // the test body.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.handle().block_on(std::move(task));
  }
  // A permit kept by one test would change whether scans of the next test spawn or run inline.
  void TearDown() override { EXPECT_EQ(scan_permit_pool().available(), SCAN_TASK_PERMITS); }
  base::Runtime runtime_{base::RuntimeOptions{"scan-test", "scan-test-", 3, 1}};
};

std::string text_of(const LibraryErrorKind& error) {
  std::string text = error.display();
  for (const auto& location : error.trace().locations) {
    if (location.context) text += " | " + *location.context;
  }
  return text;
}

DirectoryScan files(std::uint64_t hashed, std::uint64_t by_time) {
  return [hashed, by_time]() -> boost::asio::awaitable<ScanResult<ScanCountValues>> {
    ScanCounts counts;
    for (std::uint64_t i = 0; i < hashed; ++i) counts.count(FileCompareVerdict::SameContent);
    for (std::uint64_t i = 0; i < by_time; ++i) counts.count(FileCompareVerdict::UnchangedByTime);
    // This verdict adds to neither of the two counts the tests read, so files(2, 3) still gives 2
    // hash checks and 3 time matches.
    counts.count(FileCompareVerdict::SizeDiffers);
    co_return counts.values();
  };
}

TEST_F(ScanTasksTest, AllPermitsHeldScansInline) {
  // Takes the whole pool, so the scan finds no permit and has to run inside the call.
  auto held = scan_permit_pool().try_acquire(SCAN_TASK_PERMITS);
  ASSERT_TRUE(held.has_value());
  SharedScanContext shared;
  ScanCounts sink;
  ScanTaskSet tasks;
  auto result = run(spawn_or_run_scan(tasks, shared, sink, files(2, 3)));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(sink.values().hash_checks, 2u) << "added before the call returns";
  EXPECT_EQ(sink.values().mtime_matches, 3u);
  EXPECT_EQ(shared.spawned_tasks.load(), 0u);
  EXPECT_EQ(tasks.running(), 0u);
  held->release();
}

TEST_F(ScanTasksTest, FreePermitSpawnsATaskThatGivesItBack) {
  SharedScanContext shared;
  ScanCounts sink;
  ScanTaskSet tasks;
  // The coroutine reads its captures from this temporary closure. The closure lives to the end of
  // the full expression, and run() returns only after the coroutine has ended.
  auto outcome = run([&]() -> boost::asio::awaitable<ScanResult<void>> {
    auto starting = spawn_or_run_scan(tasks, shared, sink, files(1, 1));
    auto started = co_await std::move(starting);
    if (!started) co_return started;
    co_return co_await join_scan_tasks(tasks, sink);
  }());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(shared.spawned_tasks.load(), 1u);
  EXPECT_EQ(sink.values(), (ScanCountValues{{}, 1, 1}));
}

TEST_F(ScanTasksTest, AnAbortingTaskGivesTaskFailureAfterItsSiblingsEnd) {
  SharedScanContext shared;
  ScanCounts sink;
  ScanTaskSet tasks;
  std::atomic<int> siblings_done{0};
  auto sibling = [&]() -> boost::asio::awaitable<ScanResult<ScanCountValues>> {
    ScanCounts counts;
    counts.count(FileCompareVerdict::ContentDiffers);
    siblings_done.fetch_add(1);
    co_return counts.values();
  };
  // The co_return after the throw makes this a coroutine, so the exception comes when it is
  // awaited and not when it is called.
  auto aborting = []() -> boost::asio::awaitable<ScanResult<ScanCountValues>> {
    throw std::runtime_error("scan body broke");
    co_return ScanCountValues{};
  };
  auto outcome = run([&]() -> boost::asio::awaitable<ScanResult<void>> {
    std::optional<LibraryErrorKind> first;
    for (int i = 0; i < 5; ++i) {
      DirectoryScan scan = i == 2 ? DirectoryScan(aborting) : sibling;
      auto starting = spawn_or_run_scan(tasks, shared, sink, std::move(scan));
      auto started = co_await std::move(starting);
      // Keeps the first error and goes on, so the siblings after the broken scan are still handed
      // over. The error can come from here when the scan ran inline, or from the join.
      if (!started && !first) first = started.error();
    }
    auto joined = co_await join_scan_tasks(tasks, sink);
    if (first) co_return std::unexpected(*first);
    co_return joined;
  }());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(text_of(outcome.error()).find("Task failure"), std::string::npos) << text_of(outcome.error());
  EXPECT_EQ(siblings_done.load(), 4);
  // Four siblings ran to their end, each with one content comparison; the aborted scan adds
  // nothing.
  EXPECT_EQ(sink.values().hash_checks, 4u);
  EXPECT_EQ(tasks.running(), 0u);
}

TEST_F(ScanTasksTest, AnErrorOfATaskIsReturnedAndItsPermitComesBack) {
  SharedScanContext shared;
  ScanCounts sink;
  ScanTaskSet tasks;
  auto failing = []() -> boost::asio::awaitable<ScanResult<ScanCountValues>> {
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error("Unusable directory entry")));
  };
  auto outcome = run([&]() -> boost::asio::awaitable<ScanResult<void>> {
    auto starting = spawn_or_run_scan(tasks, shared, sink, failing);
    auto started = co_await std::move(starting);
    if (!started) co_return started;
    co_return co_await join_scan_tasks(tasks, sink);
  }());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(text_of(outcome.error()).find("Unusable directory entry"), std::string::npos);
}

// A tree of 100 folders of 20 files, every folder a scan that hands its
// subfolders on: the counts add up exactly, spawned or inline.
DirectoryScan folder(SharedScanContext& shared, int depth);

DirectoryScan folder(SharedScanContext& shared, int depth) {
  // The depth is copied because the callable outlives this call; the shared context is a reference
  // and must outlive the scan.
  return [&shared, depth]() -> boost::asio::awaitable<ScanResult<ScanCountValues>> {
    ScanCounts counts;
    ScanTaskSet tasks;
    for (int f = 0; f < 20; ++f) {
      // Odd numbers settle by time: 10 files each way in a folder of 20.
      counts.count(f % 2 ? FileCompareVerdict::UnchangedByTime : FileCompareVerdict::SameContent);
    }
    if (depth < 2) {
      const int children = depth == 0 ? 9 : 10;
      for (int c = 0; c < children; ++c) {
        // Subfolders add to this folder's own counts, which then go to the parent as one total.
        auto starting = spawn_or_run_scan(tasks, shared, counts, folder(shared, depth + 1));
        auto started = co_await std::move(starting);
        // Tasks already started may still add to this coroutine's locals, so they are joined
        // before it returns.
        if (!started) {
          (void)co_await join_scan_tasks(tasks, counts);
          co_return std::unexpected(started.error());
        }
      }
    }
    auto joined = co_await join_scan_tasks(tasks, counts);
    if (!joined) co_return std::unexpected(joined.error());
    co_return counts.values();
  };
}

TEST_F(ScanTasksTest, CountsOfANestedScanAreExact) {
  for (bool permits_free : {true, false}) {
    std::optional<vellumo::common::async::SemaphorePermit> held;
    if (!permits_free) held = scan_permit_pool().try_acquire(SCAN_TASK_PERMITS);
    SharedScanContext shared;
    auto root = folder(shared, 0);
    // The callable has a name because its coroutine reads the captures from it while it runs.
    auto total = run(root());
    ASSERT_TRUE(total.has_value());
    // 1 + 9 + 90 = 100 folders of 20 files, half settled by time.
    EXPECT_EQ(total->hash_checks, 1000u);
    EXPECT_EQ(total->mtime_matches, 1000u);
    if (permits_free) {
      // A folder's subfolders go to workers of its own: one at least for
      // each of the 10 folders with subfolders, one at most per subfolder.
      EXPECT_GE(shared.spawned_tasks.load(), 10u);
      EXPECT_LE(shared.spawned_tasks.load(), 99u);
    } else {
      EXPECT_EQ(shared.spawned_tasks.load(), 0u);
    }
  }
}

// The subfolders of one directory go to a bounded number of workers per
// processor, however many there are and however long each takes, and every
// one of them is scanned once.
TEST_F(ScanTasksTest, ADirectoryOfManySubfoldersStartsABoundedNumberOfWorkers) {
  SharedScanContext shared;
  ScanCounts sink;
  ScanTaskSet tasks;
  std::atomic<int> scanned{0};
  auto slow = [&]() -> boost::asio::awaitable<ScanResult<ScanCountValues>> {
    // Giving up the thread 20 times keeps each scan open while more subfolders arrive.
    for (int i = 0; i < 20; ++i) {
      auto yielded = boost::asio::post(boost::asio::use_awaitable);
      co_await std::move(yielded);
    }
    scanned.fetch_add(1);
    ScanCounts counts;
    counts.count(FileCompareVerdict::UnchangedByTime);
    co_return counts.values();
  };
  auto outcome = run([&]() -> boost::asio::awaitable<ScanResult<void>> {
    for (int i = 0; i < 2000; ++i) {
      auto starting = spawn_or_run_scan(tasks, shared, sink, slow);
      auto started = co_await std::move(starting);
      if (!started) co_return started;
    }
    co_return co_await join_scan_tasks(tasks, sink);
  }());
  ASSERT_TRUE(outcome.has_value()) << text_of(outcome.error());
  EXPECT_EQ(scanned.load(), 2000);
  EXPECT_EQ(sink.values().mtime_matches, 2000u);
  EXPECT_GE(shared.spawned_tasks.load(), 1u);
  // The limit grows with the processors and not with the 2000 subfolders; the lower bound of 1
  // covers a processor count of 0.
  EXPECT_LE(shared.spawned_tasks.load(), SCAN_WORKERS_PER_PROCESSOR * std::max<std::uint64_t>(1, base::processor_count()));
  EXPECT_EQ(tasks.running(), 0u);
}

}  // namespace
}  // namespace kestrine::revision::scan
