// A FIFO semaphore with many permits, and the async mutex built on it. Waiters are served in
// arrival order: a waiter that asks for more permits than are free holds back those behind it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "common/async/detail/wait_queue.h"
#include "common/async/errors.h"
#include "common/clock/clock.h"

namespace vellumo::common::async {

namespace detail {
struct SemaphoreState;
}

/// Permits held; given back when destroyed (or by `release`). Move-only.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  std::size_t count() const noexcept { return count_; }
  explicit operator bool() const noexcept { return count_ != 0; }
  /// Gives the permits back now.
  void release() noexcept;
  /// Keeps the permits taken for good (they are not given back).
  void forget() noexcept;

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count) noexcept
      : state_(std::move(state)), count_(count) {}
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

/// A handle; copies share the same semaphore. Thread-safe.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  /// Waits for `count` permits (in arrival order). Fails with `closed` once the semaphore is
  /// closed.
  asio::awaitable<std::expected<SemaphorePermit, AsyncError>> acquire(std::size_t count = 1);
  /// As `acquire`, failing with `timed_out` when `limit` passes on `clock` first.
  asio::awaitable<std::expected<SemaphorePermit, AsyncError>> acquire_for(const Clock& clock,
                                                                           std::chrono::nanoseconds limit,
                                                                           std::size_t count = 1);
  /// Takes `count` permits when they are free and nobody waits before; otherwise nothing.
  std::optional<SemaphorePermit> try_acquire(std::size_t count = 1);

  /// Adds permits (wakes waiters in order).
  void add_permits(std::size_t count);
  /// Fails every waiter and every later acquire with `closed`.
  void close();

  std::size_t available() const;
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

/// Held lock of an `AsyncMutex`; unlocks when destroyed.
using MutexGuard = SemaphorePermit;

/// An async mutex (FIFO). Never hold it across a wait on a peer: take it, change the shared state,
/// let it go.
class AsyncMutex {
 public:
  AsyncMutex() : semaphore_(1) {}

  asio::awaitable<MutexGuard> lock();
  /// Fails with `timed_out` when `limit` passes on `clock` before the lock is free.
  asio::awaitable<std::expected<MutexGuard, AsyncError>> lock_for(const Clock& clock, std::chrono::nanoseconds limit);
  std::optional<MutexGuard> try_lock() { return semaphore_.try_acquire(1); }
  bool is_locked() const { return semaphore_.available() == 0; }

 private:
  Semaphore semaphore_;
};

}  // namespace vellumo::common::async
