// Injectable clocks: wall time, monotonic time (stops while the machine is suspended) and boot
// time (counts suspend). Every time-out, back-off and sweep takes a `Clock&` so that tests drive
// it with a `ManualClock` instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vellumo::common {

/// CLOCK_MONOTONIC: does not jump, stops while the machine is suspended.
struct MonotonicClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<MonotonicClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

/// CLOCK_BOOTTIME: like the monotonic clock but keeps counting while suspended.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using WallTime = std::chrono::system_clock::time_point;
using MonotonicTime = MonotonicClock::time_point;
using BootTime = BootClock::time_point;

class ManualClock;

/// The clock interface every component takes.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual WallTime wall_now() const = 0;
  virtual MonotonicTime monotonic_now() const = 0;
  virtual BootTime boot_now() const = 0;

  /// Blocks the calling thread for `duration` of monotonic time (a manual clock blocks until it
  /// has been advanced far enough, or advances itself when it is set to do so).
  virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;

  /// A clock driven by hand returns itself, so that asynchronous timers wait on it instead of
  /// on the system's timers. The system clock returns nullptr.
  virtual ManualClock* as_manual() const noexcept { return nullptr; }
};

/// The real clocks of the system.
class SystemClock final : public Clock {
 public:
  WallTime wall_now() const override;
  MonotonicTime monotonic_now() const override;
  BootTime boot_now() const override;
  void sleep_for(std::chrono::nanoseconds duration) const override;
};

/// The process-wide system clock.
const Clock& system_clock() noexcept;

/// A clock that moves only when told to. Thread-safe. Advancing it wakes the blocking sleepers and
/// the asynchronous timers whose deadline has been reached.
class ManualClock final : public Clock {
 public:
  using WakeId = std::uint64_t;

  /// Starts at the given times (defaults: wall 2026-01-01T00:00:00Z, monotonic and boot 1000 s).
  ManualClock();
  ManualClock(WallTime wall, MonotonicTime monotonic, BootTime boot);
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  WallTime wall_now() const override;
  MonotonicTime monotonic_now() const override;
  BootTime boot_now() const override;
  void sleep_for(std::chrono::nanoseconds duration) const override;
  ManualClock* as_manual() const noexcept override { return const_cast<ManualClock*>(this); }

  /// Moves all three clocks forward by `duration` and wakes whatever became due.
  void advance(std::chrono::nanoseconds duration);
  /// Moves wall and boot time forward but not monotonic time, as a suspend of the machine does.
  void suspend(std::chrono::nanoseconds duration);
  /// Sets the wall time alone (a user or NTP changing the time); monotonic timers are not affected.
  void set_wall(WallTime wall);

  /// When on, `sleep_for` advances the clock by the requested duration at once instead of
  /// blocking (for single-threaded code that sleeps, such as a retry loop). Off by default.
  void set_auto_advance(bool on);
  /// Durations passed to `sleep_for` so far, in order.
  std::vector<std::chrono::nanoseconds> sleeps() const;

  /// Registers `wake` to run (once, on the thread that advances the clock, outside any lock of
  /// this clock) when monotonic time reaches `deadline`. A deadline already reached runs `wake`
  /// before this returns. The returned id can be passed to `cancel_wake`.
  WakeId call_at(MonotonicTime deadline, std::function<void()> wake);
  /// Removes a registration; returns false when it already ran or was removed.
  bool cancel_wake(WakeId id);

  /// Removes one registration when called. Unlike a pointer to the clock it may outlive the clock
  /// (it then does nothing), so a waiter woken after its clock is gone can still call it.
  class WakeCanceller {
   public:
    WakeCanceller() = default;
    /// Same as `cancel_wake`; false also when the clock no longer exists.
    bool operator()() const;

   private:
    friend class ManualClock;
    struct State;
    WakeCanceller(std::weak_ptr<State> state, WakeId id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    WakeId id_ = 0;
  };
  WakeCanceller canceller(WakeId id) const;

  /// Number of pending asynchronous registrations plus blocked sleepers.
  std::size_t waiting_count() const;
  /// Blocks (in real time, at most `real_limit`) until at least `count` waiters are pending.
  /// Tests use it to advance only once the code under test has started waiting.
  bool wait_for_waiters(std::size_t count,
                        std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

 private:
  using State = WakeCanceller::State;
  // Shared, so that a `WakeCanceller` can tell whether the clock still exists.
  std::shared_ptr<State> state_;
};

}  // namespace vellumo::common
