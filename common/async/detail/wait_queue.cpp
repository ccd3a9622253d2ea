#include "common/async/detail/wait_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <thread>
#include <unordered_map>

namespace vellumo::common::async::detail {

struct ContextLiveness {
  std::atomic<bool> alive{true};
  std::atomic<std::size_t> posting{0};

  // The waiters suspended in the context, so that its end can destroy their coroutines (a frame
  // waiting on a queue nobody wakes, a manual clock, a peer that never answers would otherwise
  // outlive the context, unreachable). Guarded by `mutex`, taken inside a primitive's mutex.
  struct Suspended {
    std::weak_ptr<WaitState> state;
    std::weak_ptr<WaitNode> node;
  };
  std::mutex mutex;
  std::unordered_map<const WaitNode*, Suspended> suspended;
  // While the context ends: resumptions that could not be delivered into it, destroyed by the
  // ending instead of being kept.
  bool ending = false;
  std::vector<PendingWake> undelivered;
};

namespace {

void destroy_suspended(ContextLiveness& liveness);

boost::system::error_code error_for(WaitNode::Outcome outcome) {
  switch (outcome) {
    case WaitNode::Outcome::cancelled: return asio::error::operation_aborted;
    case WaitNode::Outcome::timed_out: return asio::error::timed_out;
    default: return {};
  }
}

// Lives in every execution context a waiter has suspended in. Its shutdown comes before the
// context's scheduler shuts down (services end in the reverse order of their creation, and the
// scheduler is the context's first): from then on nothing from outside is posted into the
// context, and the posts already under way are waited for.
class LivenessService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit LivenessService(asio::execution_context& context)
      : asio::execution_context::service(context), liveness_(std::make_shared<ContextLiveness>()) {}

  const std::shared_ptr<ContextLiveness>& liveness() const noexcept { return liveness_; }

 private:
  void shutdown() override {
    liveness_->alive.store(false);
    while (liveness_->posting.load() != 0) std::this_thread::yield();
    destroy_suspended(*liveness_);
  }

  std::shared_ptr<ContextLiveness> liveness_;
};

asio::execution_context::id LivenessService::id;

std::shared_ptr<ContextLiveness> liveness_of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context_as<asio::execution_context&>);
  // Most waits on a thread suspend in the same context: skip the service look-up (a lock) then.
  thread_local asio::execution_context* cached_context = nullptr;
  thread_local std::shared_ptr<ContextLiveness> cached;
  if (cached_context != &context || !cached || !cached->alive.load()) {
    cached = asio::use_service<LivenessService>(context).liveness();
    cached_context = &context;
  }
  return cached;
}

// A post into a context from any thread: while it exists the context's end waits for it.
class PostGuard {
 public:
  explicit PostGuard(ContextLiveness& liveness) : liveness_(liveness) { liveness_.posting.fetch_add(1); }
  ~PostGuard() { liveness_.posting.fetch_sub(1); }
  PostGuard(const PostGuard&) = delete;
  PostGuard& operator=(const PostGuard&) = delete;
  /// False once the context has begun to end: nothing may be posted into it then.
  bool context_alive() const { return liveness_.alive.load(); }

 private:
  ContextLiveness& liveness_;
};

// A resumption whose context is gone can be neither delivered nor destroyed: its handler (the
// suspended coroutine) and its work tracking both reach into the context when destroyed. Kept
// reachable until the process ends.
void keep_forever(PendingWake&& pending) {
  static std::mutex mutex;
  static auto* kept = new std::vector<PendingWake*>();
  auto* held = new PendingWake(std::move(pending));
  std::lock_guard lock(mutex);
  kept->push_back(held);
}

// Stops the waiter's timer and resumes it through its own executor, never inline on the waking
// thread; false (nothing touched) when the waiter's context is gone.
bool deliver(PendingWake& pending) {
  PostGuard guard(*pending.liveness);
  if (!guard.context_alive()) return false;
  if (pending.stop_timer) {
    // Called and let go under the guard: it holds an executor of the same context.
    auto stop = std::move(pending.stop_timer);
    stop();
  }
  // The work-tracking executor travels with the handler and is let go on the context's own
  // thread: released here, after the post, it could outlive a context that the resumed
  // coroutine let its owner destroy.
  auto target = asio::prefer(pending.executor, asio::execution::outstanding_work.untracked);
  asio::post(target, [handler = std::move(pending.handler), work = std::move(pending.executor),
                      error = pending.error]() mutable { std::move(handler)(error); });
  return true;
}

void resume(PendingWake&& pending) {
  if (deliver(pending)) return;
  {
    std::lock_guard lock(pending.liveness->mutex);
    if (pending.liveness->ending) {
      pending.liveness->undelivered.push_back(std::move(pending));
      return;
    }
  }
  keep_forever(std::move(pending));
}

void add_suspended(WaitState& state, const std::shared_ptr<WaitNode>& node) {
  std::lock_guard lock(node->liveness->mutex);
  node->liveness->suspended.insert_or_assign(node.get(), ContextLiveness::Suspended{state.weak_from_this(), node});
}

void remove_suspended(WaitNode& node) {
  std::lock_guard lock(node.liveness->mutex);
  node.liveness->suspended.erase(&node);
}

// The context is ending (its threads are gone, nothing is posted into it from outside any more):
// every waiter still suspended in it leaves its queue as cancelled and its handler is let go. An
// awaitable's handler hands its coroutine stack to the context's queue when destroyed, and the
// context destroys that queue when its scheduler shuts down, after this service: so the frames
// and all they hold go with the context. Waiters that a leaving waiter's primitive wakes in turn
// are taken the same way.
void destroy_suspended(ContextLiveness& liveness) {
  {
    std::lock_guard lock(liveness.mutex);
    liveness.ending = true;
  }
  for (;;) {
    std::unordered_map<const WaitNode*, ContextLiveness::Suspended> suspended;
    std::vector<PendingWake> undelivered;
    {
      std::lock_guard lock(liveness.mutex);
      suspended.swap(liveness.suspended);
      undelivered.swap(liveness.undelivered);
    }
    if (suspended.empty() && undelivered.empty()) break;
    undelivered.clear();
    for (auto& [key, entry] : suspended) {
      auto state = entry.state.lock();
      auto node = entry.node.lock();
      if (!state || !node) continue;
      Wakeups wakeups;  // destroyed after the lock: its undeliverable wakes come back here
      std::lock_guard lock(state->mutex);
      state->leave(*node, WaitNode::Outcome::cancelled, wakeups);
    }
  }
  std::lock_guard lock(liveness.mutex);
  liveness.ending = false;
}

void leave_from_outside(const std::weak_ptr<WaitState>& weak_state, const std::shared_ptr<WaitNode>& node,
                        WaitNode::Outcome outcome) {
  auto state = weak_state.lock();
  if (!state) return;
  Wakeups wakeups;
  std::lock_guard lock(state->mutex);
  if (node->outcome != WaitNode::Outcome::waiting) return;
  state->leave(*node, outcome, wakeups);
}

// Starts the timer that makes `node` time out at `deadline`; returns how to stop it.
std::function<void()> start_timer(const std::weak_ptr<WaitState>& weak_state, const std::shared_ptr<WaitNode>& node,
                                   const Clock& clock, MonotonicTime deadline, const asio::any_io_executor& executor) {
  if (ManualClock* manual = clock.as_manual()) {
    const auto id = manual->call_at(deadline, [weak_state, weak_node = std::weak_ptr<WaitNode>(node)] {
      if (auto node = weak_node.lock()) leave_from_outside(weak_state, node, WaitNode::Outcome::timed_out);
    });
    // The waiter may be woken after the clock is gone: no pointer to the clock is kept.
    return [cancel = manual->canceller(id)] { cancel(); };
  }
  // The system's monotonic clock is what std::chrono::steady_clock reads on Linux.
  auto timer = std::make_shared<asio::steady_timer>(executor);
  const auto remaining = deadline - clock.monotonic_now();
  timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(remaining));
  timer->async_wait([timer, weak_state, weak_node = std::weak_ptr<WaitNode>(node)](boost::system::error_code error) {
    if (error) return;
    if (auto node = weak_node.lock()) leave_from_outside(weak_state, node, WaitNode::Outcome::timed_out);
  });
  // The timer is cancelled (and let go) on its own context, whichever thread woke the waiter.
  // Called only while that context is known to exist (see `deliver`).
  return [weak_timer = std::weak_ptr<asio::steady_timer>(timer),
          target = asio::prefer(executor, asio::execution::outstanding_work.untracked)] {
    asio::post(target, [weak_timer] {
      if (auto timer = weak_timer.lock()) timer->cancel();
    });
  };
}

struct InitiateWait {
  std::shared_ptr<WaitState> state;
  std::shared_ptr<WaitNode> node;
  const Clock* clock;
  MonotonicTime deadline;

  template <typename Handler>
  void operator()(Handler&& handler) {
    asio::any_io_executor executor =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    // Wrapping the handler installs its own cancellation state on the caller's slot; our
    // cancellation handler goes on the wrapper's slot, which that state forwards to.
    WakeHandler wrapped(std::forward<Handler>(handler));
    auto slot = wrapped.get_cancellation_slot();
    const std::weak_ptr<WaitState> weak_state = state;
    auto liveness = liveness_of(executor);

    std::function<void()> stop_timer;
    bool due_now = false;
    if (clock != nullptr) {
      due_now = clock->monotonic_now() >= deadline;
      if (!due_now) stop_timer = start_timer(weak_state, node, *clock, deadline, executor);
    }

    Wakeups wakeups;
    std::unique_lock lock(state->mutex);
    if (node->outcome == WaitNode::Outcome::waiting && due_now) {
      state->leave(*node, WaitNode::Outcome::timed_out, wakeups);
    }
    if (node->outcome != WaitNode::Outcome::waiting) {
      // Woken (or timed out) between enqueue and suspension: resume at once.
      const auto error = error_for(node->outcome);
      lock.unlock();
      resume(PendingWake{std::move(wrapped), std::move(executor), std::move(liveness), error, std::move(stop_timer)});
      return;
    }
    if (slot.is_connected()) {
      slot.assign([weak_state, weak_node = std::weak_ptr<WaitNode>(node)](asio::cancellation_type) {
        if (auto node = weak_node.lock()) leave_from_outside(weak_state, node, WaitNode::Outcome::cancelled);
      });
    }
    node->executor = executor;
    node->liveness = std::move(liveness);
    node->stop_timer = std::move(stop_timer);
    node->handler.emplace(std::move(wrapped));
    add_suspended(*state, node);
  }
};

}  // namespace

Wakeups::~Wakeups() {
  for (auto& pending : pending_) resume(std::move(pending));
}

void Wakeups::add(WaitNode& node) {
  if (!node.handler) return;  // not suspended yet: it will see its outcome when it does
  remove_suspended(node);
  pending_.push_back(PendingWake{std::move(*node.handler), std::move(node.executor), std::move(node.liveness),
                                 error_for(node.outcome), std::move(node.stop_timer)});
  node.handler.reset();
  node.executor = {};
  node.liveness.reset();
  node.stop_timer = nullptr;
}

WaitState::~WaitState() = default;

void WaitQueue::push(const std::shared_ptr<WaitNode>& node) {
  node->outcome = WaitNode::Outcome::waiting;
  node->granted = false;
  node->position = nodes_.insert(nodes_.end(), node);
  node->queue = this;
}

void WaitQueue::erase(WaitNode& node) {
  if (node.queue != this) return;
  node.queue = nullptr;
  nodes_.erase(node.position);  // may drop the queue's reference; the waiter holds its own
}

struct WaitNodeAccess {
  static void erase(WaitNode& node) {
    if (node.queue != nullptr) node.queue->erase(node);
  }
};

void WaitQueue::wake(WaitNode& node, Wakeups& wakeups) {
  if (node.outcome != WaitNode::Outcome::waiting) return;
  node.outcome = WaitNode::Outcome::woken;
  WaitNodeAccess::erase(node);
  wakeups.add(node);
}

bool WaitQueue::wake_one(Wakeups& wakeups) {
  if (nodes_.empty()) return false;
  auto node = nodes_.front();
  wake(*node, wakeups);
  return true;
}

void WaitQueue::wake_all(Wakeups& wakeups) {
  while (!nodes_.empty()) {
    auto node = nodes_.front();
    wake(*node, wakeups);
  }
}

void WaitState::leave(WaitNode& node, WaitNode::Outcome outcome, Wakeups& wakeups) {
  if (node.outcome != WaitNode::Outcome::waiting) return;
  node.outcome = outcome;
  WaitNodeAccess::erase(node);
  wakeups.add(node);
  on_waiter_left(node, wakeups);
}

asio::awaitable<void> suspend(WaitState& state_ref, const std::shared_ptr<WaitNode>& node_ref) {
  std::shared_ptr<WaitState> state = state_ref.shared_from_this();
  std::shared_ptr<WaitNode> node = node_ref;
  // Named, not a temporary inside the co_await expression: g++ 12 destroys such temporaries
  // twice.
  auto token = asio::as_tuple(asio::use_awaitable);
  InitiateWait initiation{state, node, nullptr, {}};
  auto [error] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      std::move(initiation), token);
  if (error) throw boost::system::system_error(error);
}

asio::awaitable<bool> suspend_until(WaitState& state_ref, const std::shared_ptr<WaitNode>& node_ref, const Clock& clock,
                                    MonotonicTime deadline) {
  std::shared_ptr<WaitState> state = state_ref.shared_from_this();
  std::shared_ptr<WaitNode> node = node_ref;
  auto token = asio::as_tuple(asio::use_awaitable);
  InitiateWait initiation{state, node, &clock, deadline};
  auto [error] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      std::move(initiation), token);
  if (error == asio::error::timed_out) co_return false;
  if (error) throw boost::system::system_error(error);
  co_return true;
}

}  // namespace vellumo::common::async::detail
