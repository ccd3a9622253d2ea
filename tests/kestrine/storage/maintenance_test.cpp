/*
 * Drives the store maintenance code against a scripted in-memory store, then checks which calls
 * reached the store and which log records came out. The one-pass tests run the coroutine to its
 * end on a context of their own. The trigger and background-loop tests use a registered runtime
 * whose work moves on when the test drains it. Where delays matter a manual clock supplies the
 * time, so the order is: drain to let the task reach its wait, advance the clock, drain again.
 */
#include "kestrine/storage/maintenance.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"

namespace kestrine::storage {
namespace {

using StepResult = std::expected<std::optional<std::uint64_t>, error_set::StorageError>;

// A store that records what maintenance asks of it and answers from a script.
class ScriptedStore : public MaintainedStore {
 public:
  std::optional<std::uint64_t> resume_point;
  std::deque<StepResult> steps;  // an empty script answers "finished"
  bool eviction_fails = false;
  std::vector<std::optional<std::uint64_t>> step_points;
  std::vector<std::uint64_t> evictions;
  int resume_reads = 0;

  boost::asio::awaitable<std::expected<void, error_set::StorageError>> evict(std::uint64_t capacity, bool,
                                                                             MaintenanceObserver) override {
    evictions.push_back(capacity);
    if (eviction_fails) co_return std::unexpected(error_set::traced_error_in<error_set::StorageError>("disk gone"));
    co_return std::expected<void, error_set::StorageError>{};
  }
  boost::asio::awaitable<std::optional<std::uint64_t>> compaction_resume_point() override {
    ++resume_reads;
    co_return resume_point;
  }
  // The resume point is recorded before the answer is chosen, so a step that fails still counts in
  // step_points.
  boost::asio::awaitable<StepResult> compact_step(std::uint64_t, std::optional<std::uint64_t> resume, bool,
                                                  MaintenanceObserver) override {
    step_points.push_back(resume);
    // This is a success holding an empty optional, meaning finished; a failure is the unexpected
    // side of StepResult.
    if (steps.empty()) co_return std::optional<std::uint64_t>{};
    // Copied out first, because pop_front destroys the element that front refers to.
    StepResult next = steps.front();
    steps.pop_front();
    co_return next;
  }
};

StepResult more_at(std::uint64_t point) { return std::optional<std::uint64_t>(point); }
StepResult failed_step() { return std::unexpected(error_set::traced_error_in<error_set::StorageError>("bad pack")); }

// Collects the records of the maintenance target.
class LogCapture {
 public:
  LogCapture() {
    base::set_minimum_log_level(0);
    base::set_host_log_callback(&LogCapture::record, this);
  }
  // The callback holds a raw pointer to this object, so it is taken out before the mutex and the
  // lines are destroyed.
  ~LogCapture() { base::set_host_log_callback(nullptr, nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Static, since the callback is a plain function pointer; the object comes back through self.
  // Each record is kept as its level, a space and the message, as in "3 Store compactor done".
  static void record(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                     std::size_t message_len, void* self) {
    // The tests compare the whole list of lines, so a record of another target would break them.
    if (std::string_view(target, target_len) != MAINTENANCE_LOG_TARGET) return;
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard lock(capture->mutex_);
    capture->lines_.push_back(std::to_string(level) + " " + std::string(message, message_len));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Returns once the context has no work left. The task's own outcome is dropped by detached, so
// tests look at the store and the log instead.
void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context context;
  boost::asio::co_spawn(context, std::move(task), boost::asio::detached);
  context.run();
}

// A context that has run out of work stays stopped until restart, and poll would then run nothing.
// Since poll does not block, a task waiting on the manual clock simply stays suspended.
void drain(boost::asio::io_context& context) {
  context.restart();
  context.poll();
}

using Lines = std::vector<std::string>;

TEST(MaintenancePass, NoLimitsOnlyReadsTheResumePoint) {
  LogCapture logs;
  auto store = std::make_shared<ScriptedStore>();
  run(run_store_maintenance(store, 0, 0, false, nullptr));
  EXPECT_EQ(store->resume_reads, 1);
  EXPECT_TRUE(store->step_points.empty());
  EXPECT_TRUE(store->evictions.empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(MaintenancePass, CompactsStepByStepThenEvicts) {
  LogCapture logs;
  auto store = std::make_shared<ScriptedStore>();
  store->resume_point = 3;
  store->steps = {more_at(7), more_at(9)};
  // The second limit, the eviction capacity, is 0, which is why no evictor record is expected
  // below.
  run(run_store_maintenance(store, 1000, 0, false, nullptr));
  // The stored point 3 starts the first step and each answer feeds the next: 3 gives 7, 7 gives 9,
  // and the call with 9 finds the script empty and so finishes.
  EXPECT_EQ(store->step_points, (std::vector<std::optional<std::uint64_t>>{3, 7, 9}));
  EXPECT_EQ(logs.lines(), (Lines{"3 Store compactor completed a step, now at 7",
                                 "3 Store compactor completed a step, now at 9", "3 Store compactor finished",
                                 "3 Store compactor done"}));
}

TEST(MaintenancePass, AFailedStepEndsCompactionButNotEviction) {
  LogCapture logs;
  auto store = std::make_shared<ScriptedStore>();
  store->steps = {more_at(4), failed_step()};
  store->eviction_fails = true;
  run(run_store_maintenance(store, 1000, 5, false, nullptr));
  EXPECT_EQ(store->evictions, (std::vector<std::uint64_t>{5}));
  // After a failure the "done" record still comes, but "finished" does not. Progress is logged at
  // level 3 and failures at 5.
  EXPECT_EQ(logs.lines(),
            (Lines{"3 Store compactor completed a step, now at 4", "5 Store compactor failed: bad pack",
                   "3 Store compactor done", "5 Store evictor failed: disk gone", "3 Store evictor done"}));
}

TEST(MaintenancePass, InfoRecordsAreSkippedBelowTheFilter) {
  LogCapture logs;
  // Must follow the capture, whose constructor sets the level to 0. At 4 the level 3 "done" record
  // is dropped and the level 5 failure stays.
  base::set_minimum_log_level(4);
  auto store = std::make_shared<ScriptedStore>();
  store->steps = {failed_step()};
  run(run_store_maintenance(store, 1000, 0, false, nullptr));
  base::set_minimum_log_level(0);
  EXPECT_EQ(logs.lines(), (Lines{"5 Store compactor failed: bad pack"}));
}

// Runs spawned tasks on a private context that the test drives.
struct TestRuntime {
  // Member order matters: the handle is built from this context and the registration from the
  // handle, and they are destroyed in reverse.
  boost::asio::io_context context;
  base::RuntimeHandle handle = base::RuntimeHandle::from_executor(context.get_executor(), "test");
  base::RuntimeThreadRegistration registration{handle};
};

TEST(MaintenanceTrigger, StartsOneEvictionPassOnceTheLimitIsPassed) {
  LogCapture logs;
  TestRuntime runtime;
  auto store = std::make_shared<ScriptedStore>();
  MaintenanceTrigger trigger;
  trigger.attach_store(store);
  trigger.set_limits(0, 100);
  trigger.count_loaded_entries(95);
  // 95 + 5 = 100 only reaches the limit; a pass starts when the count goes above it.
  trigger.count_loaded_entries(5);
  drain(runtime.context);
  EXPECT_FALSE(trigger.capacity_run_started());
  trigger.count_loaded_entries(1);
  // The count is already 101, so this adds to the total, giving 151, without starting a second
  // pass.
  trigger.count_loaded_entries(50);
  drain(runtime.context);
  EXPECT_TRUE(trigger.capacity_run_started());
  EXPECT_EQ(store->evictions, (std::vector<std::uint64_t>{100}));
  EXPECT_EQ(trigger.loaded_entries(), 151u);
}

TEST(MaintenanceTrigger, ByteLimitStartsCompaction) {
  TestRuntime runtime;
  auto store = std::make_shared<ScriptedStore>();
  MaintenanceTrigger trigger;
  trigger.attach_store(store);
  trigger.count_stored_bytes(500);  // counted before the limits arrive
  trigger.set_limits(1000, 0);
  // 500 + 501 = 1001 passes the limit of 1000. The 501 alone would not, so this also shows that
  // the earlier bytes were kept.
  trigger.count_stored_bytes(501);
  drain(runtime.context);
  EXPECT_EQ(store->step_points.size(), 1u);
  EXPECT_TRUE(store->evictions.empty());
}

TEST(MaintenanceTrigger, WithoutAStoreNothingStartsAndTheMarkStays) {
  TestRuntime runtime;
  MaintenanceTrigger trigger;
  {
    auto gone = std::make_shared<ScriptedStore>();
    trigger.attach_store(gone);
  }
  auto later = std::make_shared<ScriptedStore>();
  trigger.attach_store(later);  // the first reference stays
  trigger.set_limits(0, 1);
  trigger.count_loaded_entries(2);
  drain(runtime.context);
  // The mark tells that the limit was passed and a start was tried, not that an eviction took
  // place.
  EXPECT_TRUE(trigger.capacity_run_started());
  EXPECT_TRUE(later->evictions.empty());
}

TEST(MaintenanceSchedule, FollowsTheSettings) {
  config::StoreConfig settings;
  settings.max_capacity = 500000;
  auto schedule = maintenance_schedule(settings);
  ASSERT_TRUE(schedule.evictor);
  // 500000 lies below the minimum and is raised to it, 1048576 in the evictor's log record further
  // down.
  EXPECT_EQ(schedule.evictor->capacity, MINIMUM_EVICTION_CAPACITY);
  EXPECT_EQ(schedule.evictor->delay, std::chrono::seconds(10));
  EXPECT_FALSE(schedule.compactor);
  settings.max_capacity = 0;
  settings.max_size = 10;
  // A delay of 0 is kept as no wait, unlike a limit of 0, which turns its task off.
  settings.compaction_delay = 0;
  schedule = maintenance_schedule(settings);
  EXPECT_FALSE(schedule.evictor);
  ASSERT_TRUE(schedule.compactor);
  EXPECT_EQ(schedule.compactor->delay, std::chrono::seconds(0));
  EXPECT_EQ(maintenance_schedule(config::StoreConfig{}).compactor.has_value(), false);
}

TEST(StoreEvictor, RunsAfterEachDelayUntilTheStoreIsGone) {
  LogCapture logs;
  vellumo::common::ManualClock clock;
  TestRuntime runtime;
  auto store = std::make_shared<ScriptedStore>();
  store->eviction_fails = true;
  config::StoreConfig settings;
  settings.max_capacity = 500000;
  start_store_maintenance(store, settings, clock);
  // Lets the evictor reach its wait before the clock moves, so that the 9 seconds count towards
  // its delay of 10.
  drain(runtime.context);
  clock.advance(std::chrono::seconds(9));
  drain(runtime.context);
  EXPECT_TRUE(store->evictions.empty());
  clock.advance(std::chrono::seconds(1));
  drain(runtime.context);
  EXPECT_EQ(store->evictions, (std::vector<std::uint64_t>{MINIMUM_EVICTION_CAPACITY}));
  clock.advance(std::chrono::seconds(10));
  drain(runtime.context);
  // The first eviction failed, yet the loop waited another 10 seconds and tried again.
  EXPECT_EQ(store->evictions.size(), 2u);
  // Drops the last owner while the evictor sleeps; it finds the store gone on waking and exits.
  // This works only if the sleeping task does not own the store.
  store.reset();
  clock.advance(std::chrono::seconds(10));
  drain(runtime.context);
  // The background loops log one level lower than a single pass: 2 for progress and 4 for
  // failures.
  EXPECT_EQ(logs.lines(), (Lines{"2 Store evictor enforcing max capacity of 1048576",
                                 "4 Store evictor failed: disk gone", "4 Store evictor failed: disk gone",
                                 "2 Store evictor exiting"}));
}

TEST(StoreCompactor, ResumesAtOnceAndEndsAtAFailure) {
  LogCapture logs;
  vellumo::common::ManualClock clock;
  TestRuntime runtime;
  auto store = std::make_shared<ScriptedStore>();
  store->resume_point = 12;
  store->steps = {more_at(13), std::optional<std::uint64_t>{}, failed_step()};
  config::StoreConfig settings;
  settings.max_size = 4096;
  start_store_maintenance(store, settings, clock);
  // No clock advance is needed here: with a stored resume point the first steps run without
  // waiting out a delay.
  drain(runtime.context);
  // Two steps at once, then the finished compaction waits a day.
  EXPECT_EQ(store->step_points, (std::vector<std::optional<std::uint64_t>>{12, 13}));
  store->resume_point.reset();
  // 86399 seconds is one short of a day, so the third step must still be waiting.
  clock.advance(std::chrono::seconds(86399));
  drain(runtime.context);
  EXPECT_EQ(store->step_points.size(), 2u);
  clock.advance(std::chrono::seconds(1));
  drain(runtime.context);
  EXPECT_EQ(store->step_points.size(), 3u);
  // A failed step ends the compactor, unlike the evictor. The script is empty by now, so a further
  // step would have been answered and counted.
  clock.advance(std::chrono::seconds(86400));
  drain(runtime.context);
  EXPECT_EQ(store->step_points.size(), 3u);
  // The store is still alive here, so the exit record comes from the failure and not from a lost
  // store.
  EXPECT_EQ(logs.lines(),
            (Lines{"2 Store compactor enforcing max size of 4096", "2 Store compactor completed a step, now at 13",
                   "2 Store compactor finished", "4 Store compactor failed: bad pack", "2 Store compactor exiting"}));
}

}  // namespace
}  // namespace kestrine::storage
