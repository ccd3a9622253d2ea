/*
 * Keeps the permit count, the closed flag and the queue of waiters in one shared state, guarded by
 * its mutex. An acquire takes its permits at once when nobody is queued and enough are free;
 * otherwise it queues a node and suspends. Permits given back go through the state's release,
 * which hands them to queued nodes before the woken coroutines resume. The async mutex is the same
 * path with a single permit.
 */
#include "common/async/semaphore.h"

namespace vellumo::common::async {
namespace detail {

struct SemaphoreState : WaitState {
  explicit SemaphoreState(std::size_t permits) : available(permits) {}

  WaitQueue waiters;
  std::size_t available;
  bool closed = false;

  // Grants permits to the waiters at the front, in order, while they fit.
  void grant(Wakeups& wakeups) {
    // With 3 permits free and waiters wanting 2, 2 and 1, the first is granted and 1 is left; the
    // second does not fit, so the loop stops and the third waits too.
    while (!waiters.empty() && waiters.front().want <= available) {
      WaitNode& node = waiters.front();
      available -= node.want;
      node.granted = true;
      WaitQueue::wake(node, wakeups);
    }
  }

  void release(std::size_t count) {
    // Declared before the lock, so it is destroyed after the mutex has been released.
    Wakeups wakeups;
    std::lock_guard lock(mutex);
    available += count;
    grant(wakeups);
  }

 protected:
  void on_waiter_left(WaitNode&, Wakeups& wakeups) override {
    // The waiter that left may have held back smaller requests behind it.
    if (!closed) grant(wakeups);
  }
};

}  // namespace detail

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // The permits held so far go back first, since overwriting the state and count would lose
    // them.
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() noexcept {
  if (state_ && count_ != 0) state_->release(count_);
  // Clearing both fields makes a second release, or the destructor after it, do nothing.
  count_ = 0;
  state_.reset();
}

void SemaphorePermit::forget() noexcept {
  count_ = 0;
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

asio::awaitable<std::expected<SemaphorePermit, AsyncError>> Semaphore::acquire(std::size_t count) {
  auto node = std::make_shared<detail::WaitNode>();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) co_return std::unexpected(AsyncError::closed);
    // The empty-queue test stops a newcomer from overtaking: with 1 permit free and a waiter
    // wanting 2, a request for 1 still queues.
    if (state_->waiters.empty() && state_->available >= count) {
      state_->available -= count;
      co_return SemaphorePermit(state_, count);
    }
    node->want = count;
    // Queued under the same lock as the check above, so no release can slip in between unnoticed.
    state_->waiters.push(node);
  }
  co_await detail::suspend(*state_, node);
  // Woken either with the permits granted or by close().
  if (!node->granted) co_return std::unexpected(AsyncError::closed);
  // The grant already subtracted these permits; this only wraps them for return.
  co_return SemaphorePermit(state_, count);
}

asio::awaitable<std::expected<SemaphorePermit, AsyncError>> Semaphore::acquire_for(const Clock& clock,
                                                                                    std::chrono::nanoseconds limit,
                                                                                    std::size_t count) {
  // Taken once, before the lock, so the limit covers the whole call.
  const auto deadline = clock.monotonic_now() + limit;
  std::shared_ptr<detail::WaitNode> node;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) co_return std::unexpected(AsyncError::closed);
    if (state_->waiters.empty() && state_->available >= count) {
      state_->available -= count;
      co_return SemaphorePermit(state_, count);
    }
    // Only a caller that waits needs its node.
    node = std::make_shared<detail::WaitNode>();
    node->want = count;
    state_->waiters.push(node);
  }
  const bool woken = co_await detail::suspend_until(*state_, node, clock, deadline);
  if (!woken) co_return std::unexpected(AsyncError::timed_out);
  if (!node->granted) co_return std::unexpected(AsyncError::closed);
  co_return SemaphorePermit(state_, count);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t count) {
  std::lock_guard lock(state_->mutex);
  // A closed semaphore gives the same empty result as a lack of permits.
  if (state_->closed || !state_->waiters.empty() || state_->available < count) return std::nullopt;
  state_->available -= count;
  return SemaphorePermit(state_, count);
}

void Semaphore::add_permits(std::size_t count) { state_->release(count); }

void Semaphore::close() {
  detail::Wakeups wakeups;
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  // These nodes keep `granted` false, which is how their coroutines tell closing from a grant.
  state_->waiters.wake_all(wakeups);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t Semaphore::waiter_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

asio::awaitable<MutexGuard> AsyncMutex::lock() {
  auto guard = co_await semaphore_.acquire(1);
  // The mutex's semaphore is never closed.
  co_return std::move(*guard);
}

asio::awaitable<std::expected<MutexGuard, AsyncError>> AsyncMutex::lock_for(const Clock& clock,
                                                                            std::chrono::nanoseconds limit) {
  co_return co_await semaphore_.acquire_for(clock, limit, 1);
}

}  // namespace vellumo::common::async
