// What keeps a local immutable store within its limits: the trigger whose
// counters the bucket loading and the packfile writes feed (it starts one
// maintenance pass of a kind when its counter passes the limit), the pass
// itself (compaction steps to their end, then eviction), and the periodic
// evictor and compactor tasks. The eviction and compaction bodies are the
// store's own; everything here reaches them through `MaintainedStore` and
// holds the store only weakly between passes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/clock/clock.h"
#include "kestrine/config/records.h"
#include "kestrine/error-set/sets.h"

namespace kestrine::api {
class MaintenanceProgressRelay;
}

namespace kestrine::storage {

inline constexpr std::string_view MAINTENANCE_LOG_TARGET = "kestrine_storage::maintenance";

// Passed through to the store's eviction and compaction, which report their progress to it.
using MaintenanceObserver = std::shared_ptr<api::MaintenanceProgressRelay>;

// The store operations that maintenance drives.
class MaintainedStore {
 public:
  virtual ~MaintainedStore() = default;
  // One eviction pass towards `capacity` entries.
  virtual boost::asio::awaitable<std::expected<void, error_set::StorageError>> evict(std::uint64_t capacity, bool flag,
                                                                                    MaintenanceObserver observer) = 0;
  // Where an earlier compaction stopped, if it did.
  virtual boost::asio::awaitable<std::optional<std::uint64_t>> compaction_resume_point() = 0;
  // One compaction step towards `size` bytes: the point where the next step
  // resumes, or none when compaction is finished.
  virtual boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, error_set::StorageError>> compact_step(
      std::uint64_t size, std::optional<std::uint64_t> resume, bool flag, MaintenanceObserver observer) = 0;
};

// One per store, shared by its bucket loading and its packfile writes.
class MaintenanceTrigger {
 public:
  explicit MaintenanceTrigger(bool flag = false) : flag_(flag) {}

  // 0 means no limit. The repository layer sets them after the store's open.
  void set_limits(std::uint64_t size_limit, std::uint64_t capacity_limit);
  // Keeps the first store attached; a later call changes nothing.
  void attach_store(const std::shared_ptr<MaintainedStore>& store);

  // Counting: when a counter first passes its limit, one pass of that kind
  // starts on the caller's runtime (never a second one of the same kind).
  void count_loaded_entries(std::uint64_t n);
  void count_stored_bytes(std::uint64_t n);

  std::uint64_t stored_bytes() const { return stored_bytes_.load(std::memory_order_relaxed); }
  std::uint64_t loaded_entries() const { return loaded_entries_.load(std::memory_order_relaxed); }
  bool size_run_started() const { return size_run_started_.load(); }
  bool capacity_run_started() const { return capacity_run_started_.load(); }

 private:
  void start_pass(bool compaction);

  std::atomic<std::uint64_t> stored_bytes_{0};
  std::atomic<std::uint64_t> loaded_entries_{0};
  std::atomic<std::uint64_t> size_limit_{0};
  std::atomic<std::uint64_t> capacity_limit_{0};
  std::mutex store_mutex_;
  std::weak_ptr<MaintainedStore> store_;
  bool store_attached_ = false;
  const bool flag_;
  std::atomic<bool> size_run_started_{false};
  std::atomic<bool> capacity_run_started_{false};
};

// One maintenance pass: reads the resume point; with a size limit runs
// compaction steps until compaction is finished or a step fails; then, with a
// capacity limit, one eviction. Failures are logged, never returned.
boost::asio::awaitable<void> run_store_maintenance(std::shared_ptr<MaintainedStore> store, std::uint64_t size_limit,
                                                   std::uint64_t capacity_limit, bool flag,
                                                   MaintenanceObserver observer);

// The periodic tasks a store's configuration asks for.
inline constexpr std::uint64_t MINIMUM_EVICTION_CAPACITY = 1048576;
inline constexpr std::chrono::seconds DEFAULT_EVICTION_DELAY{10};
inline constexpr std::chrono::seconds DEFAULT_COMPACTION_DELAY{86400};

struct MaintenanceSchedule {
  struct Evictor {
    std::uint64_t capacity = 0;  // at least MINIMUM_EVICTION_CAPACITY
    std::chrono::seconds delay{0};
  };
  struct Compactor {
    std::uint64_t size = 0;
    std::chrono::seconds delay{0};
  };
  std::optional<Evictor> evictor;      // when max_capacity is set and not 0
  std::optional<Compactor> compactor;  // when max_size is set and not 0
};
MaintenanceSchedule maintenance_schedule(const config::StoreConfig& settings);

// Starts the evictor and the compactor the settings ask for, as detached tasks
// on the caller's runtime (inside the caller's task context). Each holds the
// store weakly and ends in the first cycle that finds it gone. `clock` must
// outlive the tasks.
void start_store_maintenance(const std::shared_ptr<MaintainedStore>& store, const config::StoreConfig& settings,
                             const vellumo::common::Clock& clock = vellumo::common::system_clock());

// The evictor: waits the delay, then one eviction pass; a failed pass is logged
// and the next cycle follows.
boost::asio::awaitable<void> store_evictor(std::weak_ptr<MaintainedStore> store, MaintenanceSchedule::Evictor schedule,
                                           const vellumo::common::Clock& clock);
// The compactor: steps follow each other at once while there is more to do;
// a finished compaction waits the delay; a failed step ends the task.
boost::asio::awaitable<void> store_compactor(std::weak_ptr<MaintainedStore> store,
                                             MaintenanceSchedule::Compactor schedule,
                                             const vellumo::common::Clock& clock);

}  // namespace kestrine::storage
