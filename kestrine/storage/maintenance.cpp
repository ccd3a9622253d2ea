#include "kestrine/storage/maintenance.h"

#include <utility>

#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"

namespace kestrine::storage {

void MaintenanceTrigger::set_limits(std::uint64_t size_limit, std::uint64_t capacity_limit) {
  size_limit_.store(size_limit);
  capacity_limit_.store(capacity_limit);
}

void MaintenanceTrigger::attach_store(const std::shared_ptr<MaintainedStore>& store) {
  std::lock_guard lock(store_mutex_);
  if (store_attached_) return;
  store_ = store;
  store_attached_ = true;
}

void MaintenanceTrigger::count_loaded_entries(std::uint64_t n) {
  if (n == 0) return;
  // Counted whether or not a limit is set yet: the limits arrive after the open's loads.
  const std::uint64_t total = loaded_entries_.fetch_add(n, std::memory_order_relaxed) + n;
  const std::uint64_t limit = capacity_limit_.load(std::memory_order_relaxed);
  if (limit == 0 || total <= limit) return;
  bool expected = false;
  if (!capacity_run_started_.compare_exchange_strong(expected, true)) return;
  start_pass(false);
}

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
    std::lock_guard lock(store_mutex_);
    store = store_.lock();
  }
  if (!store) return;
  const std::uint64_t size_limit = compaction ? size_limit_.load() : 0;
  const std::uint64_t capacity_limit = compaction ? 0 : capacity_limit_.load();
  auto context = base::current_task_context();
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
      auto step = co_await store->compact_step(size_limit, resume, flag, observer);
      if (!step) {
        base::kestrine_log(LogLevel::Error, MAINTENANCE_LOG_TARGET, "Store compactor failed: {}",
                           step.error().display());
        break;
      }
      if (!step->has_value()) {
        base::kestrine_log(LogLevel::Info, MAINTENANCE_LOG_TARGET, "Store compactor finished");
        break;
      }
      resume = **step;
      base::kestrine_log(LogLevel::Info, MAINTENANCE_LOG_TARGET, "Store compactor completed a step, now at {}",
                         *resume);
    }
    base::kestrine_log(LogLevel::Info, MAINTENANCE_LOG_TARGET, "Store compactor done");
  }
  if (capacity_limit != 0) {
    auto evicted = co_await store->evict(capacity_limit, flag, observer);
    if (!evicted) {
      base::kestrine_log(LogLevel::Error, MAINTENANCE_LOG_TARGET, "Store evictor failed: {}",
                         evicted.error().display());
    }
    base::kestrine_log(LogLevel::Info, MAINTENANCE_LOG_TARGET, "Store evictor done");
  }
}

}  // namespace kestrine::storage
