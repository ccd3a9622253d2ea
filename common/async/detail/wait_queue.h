// The one suspension mechanism under every primitive of the toolkit: queues of waiting
// coroutines guarded by the primitive's mutex. A waiter leaves its queue exactly once, either
// woken by the primitive, timed out, or cancelled through its coroutine's cancellation slot;
// whichever takes it out under the mutex decides the outcome, so a wake racing a cancellation
// or a time-out never loses what the wake handed over.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock/clock.h"

namespace vellumo::common::async {
namespace asio = boost::asio;
}

namespace vellumo::common::async::detail {

using WakeHandler = asio::any_completion_handler<void(boost::system::error_code)>;
class WaitQueue;

/// Whether an execution context still exists, shared with everything that may post into it from
/// outside (a waker on another thread, a blocking job ending after its runtime). The context's
/// destruction marks it gone and waits for the posts under way; later posts are not made.
struct ContextLiveness;

struct WaitNode {
  enum class Outcome { waiting, woken, cancelled, timed_out };

  /// Free for the primitive: permits wanted, and whether they were granted.
  std::size_t want = 0;
  bool granted = false;

  Outcome outcome = Outcome::waiting;
  WaitQueue* queue = nullptr;
  std::list<std::shared_ptr<WaitNode>>::iterator position;
  std::optional<WakeHandler> handler;
  asio::any_io_executor executor;  // tracks work while the waiter is suspended
  std::shared_ptr<ContextLiveness> liveness;  // of the context `executor` belongs to
  std::function<void()> stop_timer;
};

/// A suspended waiter's resumption, taken out of its node to be delivered once the primitive's
/// mutex is released.
struct PendingWake {
  WakeHandler handler;
  asio::any_io_executor executor;
  std::shared_ptr<ContextLiveness> liveness;
  boost::system::error_code error;
  std::function<void()> stop_timer;
};

/// Handlers collected under a primitive's mutex and resumed once it is released: declare the
/// `Wakeups` before the lock, so that it is destroyed after the lock.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups();
  /// Called with the mutex held, once `node` has its final outcome: takes its handler (when its
  /// coroutine has already suspended) to be resumed later.
  void add(WaitNode& node);

 private:
  std::vector<PendingWake> pending_;
};

/// A FIFO of waiters; guarded by the mutex of the `WaitState` that owns it.
class WaitQueue {
 public:
  void push(const std::shared_ptr<WaitNode>& node);
  /// Takes `node` out as woken; its coroutine resumes normally.
  static void wake(WaitNode& node, Wakeups& wakeups);
  /// Wakes the first waiter; false when there is none.
  bool wake_one(Wakeups& wakeups);
  void wake_all(Wakeups& wakeups);
  std::size_t size() const noexcept { return nodes_.size(); }
  bool empty() const noexcept { return nodes_.empty(); }
  WaitNode& front() { return *nodes_.front(); }

 private:
  friend struct WaitNodeAccess;
  void erase(WaitNode& node);
  std::list<std::shared_ptr<WaitNode>> nodes_;
};

/// Base of every primitive's shared state.
class WaitState : public std::enable_shared_from_this<WaitState> {
 public:
  virtual ~WaitState();

  std::mutex mutex;

  /// Takes `node` out (cancelled or timed out); called with `mutex` held by the wait machinery.
  void leave(WaitNode& node, WaitNode::Outcome outcome, Wakeups& wakeups);

 protected:
  /// Called with `mutex` held after a waiter left without being woken; a primitive whose first
  /// waiter held the others back (a FIFO semaphore) wakes the next ones here.
  virtual void on_waiter_left(WaitNode&, Wakeups&) {}
};

/// Suspends the calling coroutine until `node` (pushed on a queue of `state` under its mutex,
/// which has since been released) is woken. Throws boost::system::system_error(operation_aborted)
/// when the coroutine is cancelled first (the node then leaves its queue).
///
/// Both arguments must outlive the wait (pass the primitive's state and a named local node).
/// Note for callers: g++ 12 may destroy a temporary with a destructor that is created inside a
/// co_await expression twice; keep such values in named variables.
asio::awaitable<void> suspend(WaitState& state, const std::shared_ptr<WaitNode>& node);

/// As `suspend`, but gives up when `clock`'s monotonic time reaches `deadline`: returns true when
/// woken, false when timed out.
asio::awaitable<bool> suspend_until(WaitState& state, const std::shared_ptr<WaitNode>& node, const Clock& clock,
                                    MonotonicTime deadline);

}  // namespace vellumo::common::async::detail
