/*
 * Drives a store's compaction and eviction in two ways that share only the store's own operations.
 * One path counts loaded entries and stored bytes, and a total above its limit spawns a single
 * pass through `run_store_maintenance`. The other turns configuration into a schedule and spawns
 * looping tasks that sleep, lock their weak pointer and work. Neither path reports errors to its
 * callers: a failure ends up in the log.
 */
#include "kestrine/storage/maintenance.h"

#include <algorithm>
#include <utility>

#include "common/async/timer.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"

namespace kestrine::storage {

// Setting a limit doesn't compare it with what was already counted. A total that is over by now
// starts its pass at the next non-zero count.
void MaintenanceTrigger::set_limits(std::uint64_t size_limit, std::uint64_t capacity_limit) {
  size_limit_.store(size_limit);
  capacity_limit_.store(capacity_limit);
}

void MaintenanceTrigger::attach_store(const std::shared_ptr<MaintainedStore>& store) {
  std::lock_guard lock(store_mutex_);
  // The separate bool is needed because an expired `store_` looks the same as one that was never
  // set. With it, a store that has died still can't be replaced.
  if (store_attached_) return;
  store_ = store;
  store_attached_ = true;
}

// `fetch_add` returns the old value, so adding `n` gives the total as of this call. The limit
// itself is still allowed: with a limit of 100, reaching 100 starts nothing and reaching 101
// starts the pass.
void MaintenanceTrigger::count_loaded_entries(std::uint64_t n) {
  if (n == 0) return;
  // Counted whether or not a limit is set yet: the limits arrive after the open's loads.
  const std::uint64_t total = loaded_entries_.fetch_add(n, std::memory_order_relaxed) + n;
  const std::uint64_t limit = capacity_limit_.load(std::memory_order_relaxed);
  if (limit == 0 || total <= limit) return;
  bool expected = false;
  // Several threads can be past the limit together. The exchange lets exactly one of them go on,
  // and the flag is never cleared, so later counts stop here.
  if (!capacity_run_started_.compare_exchange_strong(expected, true)) return;
  start_pass(false);
}

// The byte counterpart of `count_loaded_entries`, with its own limit and started flag, so a
// compaction pass and an eviction pass can each start once.
void MaintenanceTrigger::count_stored_bytes(std::uint64_t n) {
  if (n == 0) return;
  const std::uint64_t total = stored_bytes_.fetch_add(n, std::memory_order_relaxed) + n;
  const std::uint64_t limit = size_limit_.load(std::memory_order_relaxed);
  if (limit == 0 || total <= limit) return;
  bool expected = false;
  if (!size_run_started_.compare_exchange_strong(expected, true)) return;
  start_pass(true);
}

void MaintenanceTrigger::start_pass(bool compaction) {
  std::shared_ptr<MaintainedStore> store;
  {
    // The mutex covers just the step from weak to strong pointer; spawning happens after it is
    // released.
    std::lock_guard lock(store_mutex_);
    store = store_.lock();
  }
  if (!store) return;
  // The limit of the other kind is passed as 0, which makes `run_store_maintenance` skip that
  // half. One coroutine thus serves both kinds.
  const std::uint64_t size_limit = compaction ? size_limit_.load() : 0;
  const std::uint64_t capacity_limit = compaction ? 0 : capacity_limit_.load();
  auto context = base::current_task_context();
  // The strong pointer moves into the coroutine, which keeps the store alive until the pass ends.
  base::current_runtime_handle().spawn(
      run_store_maintenance(std::move(store), size_limit, capacity_limit, flag_, nullptr), context);
}

boost::asio::awaitable<void> run_store_maintenance(std::shared_ptr<MaintainedStore> store, std::uint64_t size_limit,
                                                   std::uint64_t capacity_limit, bool flag,
                                                   MaintenanceObserver observer) {
  using base::LogLevel;
  std::optional<std::uint64_t> resume = co_await store->compaction_resume_point();
  if (size_limit != 0) {
    for (;;) {
      auto compact_step_awaitable = store->compact_step(size_limit, resume, flag, observer);
      auto step = co_await std::move(compact_step_awaitable);
      // Two layers are tested in turn: an `expected` without a value is a failed step, while a
      // value holding an empty optional means nothing is left to compact.
      if (!step) {
        base::kestrine_log(LogLevel::Error, MAINTENANCE_LOG_TARGET, "Store compactor failed: {}",
                           step.error().display());
        break;
      }
      if (!step->has_value()) {
        base::kestrine_log(LogLevel::Info, MAINTENANCE_LOG_TARGET, "Store compactor finished");
        break;
      }
      // Each step continues from the point the last one returned. If steps return 40, then 90,
      // then none, the calls get the stored resume point, 40 and 90.
      resume = **step;
      base::kestrine_log(LogLevel::Info, MAINTENANCE_LOG_TARGET, "Store compactor completed a step, now at {}",
                         *resume);
    }
    base::kestrine_log(LogLevel::Info, MAINTENANCE_LOG_TARGET, "Store compactor done");
  }
  // Reached after a failed compaction too, since the loop above only breaks. Eviction doesn't
  // depend on its success.
  if (capacity_limit != 0) {
    auto evict_awaitable = store->evict(capacity_limit, flag, observer);
    auto evicted = co_await std::move(evict_awaitable);
    if (!evicted) {
      base::kestrine_log(LogLevel::Error, MAINTENANCE_LOG_TARGET, "Store evictor failed: {}",
                         evicted.error().display());
    }
    base::kestrine_log(LogLevel::Info, MAINTENANCE_LOG_TARGET, "Store evictor done");
  }
}

MaintenanceSchedule maintenance_schedule(const config::StoreConfig& settings) {
  MaintenanceSchedule schedule;
  // Small capacities are raised to the minimum, so 1000 becomes 1048576, while a `max_size` of
  // 1000 is used as it is. A delay falls back to its default only when unset; an explicit 0 stays
  // 0.
  if (settings.max_capacity && *settings.max_capacity != 0) {
    schedule.evictor = MaintenanceSchedule::Evictor{
        std::max(*settings.max_capacity, MINIMUM_EVICTION_CAPACITY),
        settings.eviction_delay ? std::chrono::seconds(*settings.eviction_delay) : DEFAULT_EVICTION_DELAY};
  }
  if (settings.max_size && *settings.max_size != 0) {
    schedule.compactor = MaintenanceSchedule::Compactor{
        *settings.max_size,
        settings.compaction_delay ? std::chrono::seconds(*settings.compaction_delay) : DEFAULT_COMPACTION_DELAY};
  }
  return schedule;
}

void start_store_maintenance(const std::shared_ptr<MaintainedStore>& store, const config::StoreConfig& settings,
                             const vellumo::common::Clock& clock) {
  MaintenanceSchedule schedule = maintenance_schedule(settings);
  auto runtime = base::current_runtime_handle();
  auto context = base::current_task_context();
  if (schedule.evictor) runtime.spawn(store_evictor(store, *schedule.evictor, clock), context);
  if (schedule.compactor) runtime.spawn(store_compactor(store, *schedule.compactor, clock), context);
}

boost::asio::awaitable<void> store_evictor(std::weak_ptr<MaintainedStore> store, MaintenanceSchedule::Evictor schedule,
                                           const vellumo::common::Clock& clock) {
  using base::LogLevel;
  base::kestrine_log(LogLevel::Debug, MAINTENANCE_LOG_TARGET, "Store evictor enforcing max capacity of {}",
                     schedule.capacity);
  for (;;) {
    // Sleeping comes first, so the first eviction happens one full delay after the start. The
    // store is locked only afterwards, so the wait doesn't keep it alive.
    co_await vellumo::common::async::sleep_for(clock, schedule.delay);
    std::shared_ptr<MaintainedStore> strong = store.lock();
    if (!strong) {
      base::kestrine_log(LogLevel::Debug, MAINTENANCE_LOG_TARGET, "Store evictor exiting");
      co_return;
    }
    auto evict_awaitable = strong->evict(schedule.capacity, false, nullptr);
    auto evicted = co_await std::move(evict_awaitable);
    strong.reset();  // only weakly held while waiting
    if (!evicted) {
      base::kestrine_log(LogLevel::Warn, MAINTENANCE_LOG_TARGET, "Store evictor failed: {}",
                         evicted.error().display());
    }
  }
}

boost::asio::awaitable<void> store_compactor(std::weak_ptr<MaintainedStore> store,
                                             MaintenanceSchedule::Compactor schedule,
                                             const vellumo::common::Clock& clock) {
  using base::LogLevel;
  base::kestrine_log(LogLevel::Debug, MAINTENANCE_LOG_TARGET, "Store compactor enforcing max size of {}",
                     schedule.size);
  std::optional<std::uint64_t> point;
  // A point left by an earlier compaction makes the loop skip its first delay and resume at once.
  // The strong pointer is gone again when this statement ends.
  if (auto strong = store.lock()) point = co_await strong->compaction_resume_point();
  for (;;) {
    // `point` also serves as the loop's state: a value means a compaction is under way, none means
    // idle.
    if (!point) co_await vellumo::common::async::sleep_for(clock, schedule.delay);
    std::shared_ptr<MaintainedStore> strong = store.lock();
    if (!strong) {
      base::kestrine_log(LogLevel::Debug, MAINTENANCE_LOG_TARGET, "Store compactor exiting");
      co_return;
    }
    // Asked again after each idle wait, because a compaction may have been left partway in the
    // meantime.
    if (!point) point = co_await strong->compaction_resume_point();
    auto compact_step_awaitable = strong->compact_step(schedule.size, point, false, nullptr);
    auto step = co_await std::move(compact_step_awaitable);
    strong.reset();
    if (!step) {
      base::kestrine_log(LogLevel::Warn, MAINTENANCE_LOG_TARGET, "Store compactor failed: {}",
                         step.error().display());
      base::kestrine_log(LogLevel::Debug, MAINTENANCE_LOG_TARGET, "Store compactor exiting");
      co_return;
    }
    // A step returning 40 sends the loop straight into the next step from 40; one returning none
    // leads to the delay.
    point = *step;
    if (point) {
      base::kestrine_log(LogLevel::Debug, MAINTENANCE_LOG_TARGET, "Store compactor completed a step, now at {}",
                         *point);
    } else {
      base::kestrine_log(LogLevel::Debug, MAINTENANCE_LOG_TARGET, "Store compactor finished");
    }
  }
}

}  // namespace kestrine::storage
