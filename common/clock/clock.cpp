/*
 * Reads the kernel's clocks through one helper and implements a hand-driven clock whose state sits
 * behind one mutex and one condition variable. Blocked sleepers wait on that condition variable,
 * while callbacks wait in a map ordered by deadline. Advancing moves the times, notifies the
 * sleepers, then runs due callbacks on the advancing thread. New sleepers and registrations signal
 * the same variable, which lets another thread wait until enough of them are pending.
 */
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
  // `tv_nsec` must stay below one billion, so the deadline is split: 12.5 s becomes 12 and
  // 500000000.
  ts.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
  ts.tv_nsec = static_cast<long>((deadline - std::chrono::seconds(ts.tv_sec)).count());
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

const Clock& system_clock() noexcept {
  // Never destroyed: threads that outlive main (the leaked runtimes' workers)
  // still read it while the process's static objects are being destroyed.
  static const SystemClock* const clock = new SystemClock();
  return *clock;
}

// Kept apart from the clock object so that a canceller can reach it through a weak pointer.
// `mutex` guards the other fields.
struct ManualClock::WakeCanceller::State {
  State(WallTime wall, MonotonicTime monotonic, BootTime boot) : wall(wall), monotonic(monotonic), boot(boot) {}

  bool cancel_wake(WakeId id) {
    std::lock_guard lock(mutex);
    // The map is ordered by deadline, not id, so finding an id takes a linear scan.
    for (auto it = wakes.begin(); it != wakes.end(); ++it) {
      if (it->second.first == id) {
        wakes.erase(it);
        changed.notify_all();
        return true;
      }
    }
    return false;
  }

  // Runs due wakes one at a time, outside the lock, in deadline order; a wake may register more.
  void fire_due(std::unique_lock<std::mutex>& lock) {
    // Looks at the front and the time afresh on each pass, because both may have changed while the
    // lock was released.
    while (!wakes.empty() && wakes.begin()->first <= monotonic) {
      // Taken out before it runs, so that neither a second advancing thread nor a repeated pass
      // can run it again, and cancelling it from now on returns false.
      auto node = wakes.extract(wakes.begin());
      auto wake = std::move(node.mapped().second);
      changed.notify_all();
      // The callback may call this clock, which would deadlock on the non-recursive mutex if it
      // were still held.
      lock.unlock();
      if (wake) wake();
      lock.lock();
    }
  }

  std::mutex mutex;
  std::condition_variable changed;
  WallTime wall;
  MonotonicTime monotonic;
  BootTime boot;
  bool auto_advance = false;
  std::size_t blocked_sleepers = 0;
  std::vector<std::chrono::nanoseconds> sleeps;
  WakeId next_id = 1;
  // Several wakes may share a deadline; equal keys keep insertion order, so those run in the order
  // they were registered.
  std::multimap<MonotonicTime, std::pair<WakeId, std::function<void()>>> wakes;
};

ManualClock::ManualClock()
    : ManualClock(WallTime(std::chrono::seconds(1767225600)), MonotonicTime(std::chrono::seconds(1000)),
                  BootTime(std::chrono::seconds(1000))) {}

ManualClock::ManualClock(WallTime wall, MonotonicTime monotonic, BootTime boot)
    : state_(std::make_shared<State>(wall, monotonic, boot)) {}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

MonotonicTime ManualClock::monotonic_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->monotonic;
}

BootTime ManualClock::boot_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->boot;
}

void ManualClock::sleep_for(std::chrono::nanoseconds duration) const {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  // Recorded before the early return, so zero and negative durations are listed too.
  s.sleeps.push_back(duration);
  if (duration <= std::chrono::nanoseconds::zero()) return;
  if (s.auto_advance) {
    // `advance` locks the same mutex. It also runs due wakes, here on the sleeping thread.
    lock.unlock();
    const_cast<ManualClock*>(this)->advance(duration);
    return;
  }
  const auto deadline = s.monotonic + duration;
  ++s.blocked_sleepers;
  s.changed.notify_all();
  // Notifications also come from unrelated changes, hence the re-check. A 5 s sleep begun at 1000
  // s stays blocked after an advance of 3 s and ends after 2 s more.
  s.changed.wait(lock, [&] { return s.monotonic >= deadline; });
  --s.blocked_sleepers;
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  // A zero or negative duration leaves the times alone, but wakes already due are still run below.
  if (duration > std::chrono::nanoseconds::zero()) {
    s.wall += std::chrono::duration_cast<WallTime::duration>(duration);
    s.monotonic += duration;
    s.boot += duration;
  }
  s.changed.notify_all();
  s.fire_due(lock);
}

// Monotonic time stays put, so no wake can become due and none is run; notified sleepers re-check
// their deadline and go on waiting.
void ManualClock::suspend(std::chrono::nanoseconds duration) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (duration <= std::chrono::nanoseconds::zero()) return;
  s.wall += std::chrono::duration_cast<WallTime::duration>(duration);
  s.boot += duration;
  s.changed.notify_all();
}

void ManualClock::set_wall(WallTime wall) {
  std::lock_guard lock(state_->mutex);
  state_->wall = wall;
  state_->changed.notify_all();
}

void ManualClock::set_auto_advance(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->auto_advance = on;
}

std::vector<std::chrono::nanoseconds> ManualClock::sleeps() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleeps;
}

ManualClock::WakeId ManualClock::call_at(MonotonicTime deadline, std::function<void()> wake) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  const WakeId id = s.next_id++;
  s.wakes.emplace(deadline, std::make_pair(id, std::move(wake)));
  s.changed.notify_all();
  // Runs any due wake, not just the new one, so by the time the id is returned its registration
  // may already be gone.
  s.fire_due(lock);
  return id;
}

bool ManualClock::cancel_wake(WakeId id) { return state_->cancel_wake(id); }

bool ManualClock::WakeCanceller::operator()() const {
  // Holding the shared pointer keeps the state alive through the call, even if the clock is
  // destroyed meanwhile.
  auto state = state_.lock();
  return state && state->cancel_wake(id_);
}

ManualClock::WakeCanceller ManualClock::canceller(WakeId id) const { return WakeCanceller(state_, id); }

std::size_t ManualClock::waiting_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->wakes.size() + state_->blocked_sleepers;
}

bool ManualClock::wait_for_waiters(std::size_t count, std::chrono::milliseconds real_limit) const {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  // False means the limit passed with too few waiters; a `count` of 0 succeeds at once.
  return s.changed.wait_for(lock, real_limit, [&] { return s.wakes.size() + s.blocked_sleepers >= count; });
}

}  // namespace vellumo::common
