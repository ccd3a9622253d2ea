#include "common/clock/clock.h"

#include <time.h>

#include <thread>

namespace vellumo::common {
namespace {

std::chrono::nanoseconds read_clock(clockid_t id) noexcept {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

MonotonicClock::time_point MonotonicClock::now() noexcept {
  return time_point(read_clock(CLOCK_MONOTONIC));
}

BootClock::time_point BootClock::now() noexcept { return time_point(read_clock(CLOCK_BOOTTIME)); }

WallTime SystemClock::wall_now() const { return std::chrono::system_clock::now(); }
MonotonicTime SystemClock::monotonic_now() const { return MonotonicClock::now(); }
BootTime SystemClock::boot_now() const { return BootClock::now(); }

void SystemClock::sleep_for(std::chrono::nanoseconds duration) const {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  // Sleep against the monotonic clock, resuming after signals until the deadline.
  const auto deadline = read_clock(CLOCK_MONOTONIC) + duration;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
  ts.tv_nsec = static_cast<long>((deadline - std::chrono::seconds(ts.tv_sec)).count());
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

const Clock& system_clock() noexcept {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock()
    : ManualClock(WallTime(std::chrono::seconds(1767225600)), MonotonicTime(std::chrono::seconds(1000)),
                  BootTime(std::chrono::seconds(1000))) {}

ManualClock::ManualClock(WallTime wall, MonotonicTime monotonic, BootTime boot)
    : wall_(wall), monotonic_(monotonic), boot_(boot) {}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

MonotonicTime ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

BootTime ManualClock::boot_now() const {
  std::lock_guard lock(mutex_);
  return boot_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds duration) const {
  std::unique_lock lock(mutex_);
  sleeps_.push_back(duration);
  if (duration <= std::chrono::nanoseconds::zero()) return;
  if (auto_advance_) {
    lock.unlock();
    const_cast<ManualClock*>(this)->advance(duration);
    return;
  }
  const auto deadline = monotonic_ + duration;
  ++blocked_sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return monotonic_ >= deadline; });
  --blocked_sleepers_;
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
  std::unique_lock lock(mutex_);
  if (duration > std::chrono::nanoseconds::zero()) {
    wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
    monotonic_ += duration;
    boot_ += duration;
  }
  changed_.notify_all();
  fire_due(lock);
}

void ManualClock::suspend(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  if (duration <= std::chrono::nanoseconds::zero()) return;
  wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
  boot_ += duration;
  changed_.notify_all();
}

void ManualClock::set_wall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
  changed_.notify_all();
}

void ManualClock::set_auto_advance(bool on) {
  std::lock_guard lock(mutex_);
  auto_advance_ = on;
}

std::vector<std::chrono::nanoseconds> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

ManualClock::WakeId ManualClock::call_at(MonotonicTime deadline, std::function<void()> wake) {
  std::unique_lock lock(mutex_);
  const WakeId id = next_id_++;
  wakes_.emplace(deadline, std::make_pair(id, std::move(wake)));
  changed_.notify_all();
  fire_due(lock);
  return id;
}

bool ManualClock::cancel_wake(WakeId id) {
  std::lock_guard lock(mutex_);
  for (auto it = wakes_.begin(); it != wakes_.end(); ++it) {
    if (it->second.first == id) {
      wakes_.erase(it);
      changed_.notify_all();
      return true;
    }
  }
  return false;
}

std::size_t ManualClock::waiting_count() const {
  std::lock_guard lock(mutex_);
  return wakes_.size() + blocked_sleepers_;
}

bool ManualClock::wait_for_waiters(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_limit, [&] { return wakes_.size() + blocked_sleepers_ >= count; });
}

void ManualClock::fire_due(std::unique_lock<std::mutex>& lock) {
  // Run due wakes one at a time, outside the lock, in deadline order; a wake may register more.
  while (!wakes_.empty() && wakes_.begin()->first <= monotonic_) {
    auto node = wakes_.extract(wakes_.begin());
    auto wake = std::move(node.mapped().second);
    changed_.notify_all();
    lock.unlock();
    if (wake) wake();
    lock.lock();
  }
}

}  // namespace vellumo::common
