// Hands the outcome of work done on another thread (a pool job, a ring
// completion) to the coroutine that awaits it, without ever touching an
// execution context that may have gone away.
//
// The awaiting side owns the slot: it is registered with a service of the
// awaiting executor's execution context, and when that context shuts down
// (its destructor, after its threads have stopped) every slot still waiting is
// detached and its waiting handler destroyed. The working side hands its
// outcome in under the slot's lock: while the slot is attached the context is
// alive, so the post into it is safe; once the slot is detached, the outcome
// is dropped. No work guard outlives the context: the tracked executor that
// keeps the context's `run` going while the work is out lives in the slot
// and leaves with the handler.
//
// The wait is cancellable through the awaiting coroutine's cancellation slot:
// a terminal or partial cancellation completes it at once with
// `operation_aborted`; the work runs on and its outcome is dropped.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace kestrine::io {

namespace detail {

class SlotBase {
 public:
  virtual ~SlotBase() = default;
  // Called by the registry when the awaiting context shuts down: lets go of
  // the waiting handler; the outcome, if it ever comes, is dropped.
  virtual void detach() = 0;
};

// The slots whose awaiting side runs on one execution context.
class SlotRegistry final : public boost::asio::detail::execution_context_service_base<SlotRegistry> {
 public:
  explicit SlotRegistry(boost::asio::execution_context& context);
  ~SlotRegistry() override;
  // False once the context has shut down.
  bool add(const std::shared_ptr<SlotBase>& slot);
  void remove(SlotBase* slot);
  std::size_t size();

 private:
  void shutdown() override;
  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_map<SlotBase*, std::shared_ptr<SlotBase>> slots_;
};

}  // namespace detail

// One hand-off of a value of type V from a working thread to an awaiting
// coroutine.
template <typename V>
class CompletionSlot final : public detail::SlotBase, public std::enable_shared_from_this<CompletionSlot<V>> {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::optional<V>)>;

  // Awaiting side: takes the handler and registers with its context. False
  // when that context has already shut down (the handler is then dropped).
  bool attach(Handler handler, boost::asio::any_io_executor work, detail::SlotRegistry& registry) {
    {
      std::lock_guard lock(mutex_);
      handler_.emplace(std::move(handler));
      work_ = std::move(work);
      registry_ = &registry;
    }
    if (registry.add(this->shared_from_this())) return true;
    detach();
    return false;
  }

  // Working side: hands the outcome over. False when nobody waits for it any
  // more (cancelled, context gone, or already completed); the value is dropped.
  bool complete(V value) { return finish(boost::system::error_code(), std::optional<V>(std::move(value))); }

  // Working side: the work will never produce an outcome.
  bool abandon() { return finish(boost::asio::error::operation_aborted, std::nullopt); }

  // Awaiting side, from the coroutine's cancellation slot.
  void cancel(boost::asio::cancellation_type type) {
    if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial)) ==
        boost::asio::cancellation_type::none) {
      return;
    }
    finish(boost::asio::error::operation_aborted, std::nullopt);
  }

  void detach() override {
    std::optional<Handler> handler;
    boost::asio::any_io_executor work;
    {
      std::lock_guard lock(mutex_);
      handler.swap(handler_);
      work = std::move(work_);
      work_ = {};
      registry_ = nullptr;
    }
    // Destroyed here, outside the lock: the handler owns the waiting coroutine.
  }

 private:
  bool finish(boost::system::error_code error, std::optional<V> value) {
    std::lock_guard lock(mutex_);
    if (!handler_) return false;
    Handler handler = std::move(*handler_);
    handler_.reset();
    boost::asio::any_io_executor work = std::move(work_);
    work_ = {};
    {
      auto target = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
      // Posted under the lock: the registry detaches this slot under the same
      // lock before the context goes, so the context is alive here. The tracked
      // executor travels with the handler and is let go on the context's side.
      // (The awaiting coroutine clears its cancellation slot when it resumes.)
      boost::asio::post(target, [handler = std::move(handler), work = std::move(work), error,
                                 value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      });
      // The copy of the awaiting side's executor (a strand reaches into its
      // context) goes here, while this slot is still registered: the context
      // cannot end before it is gone. Once the slot has left the registry,
      // the resumed coroutine's owner may end the context at any moment.
    }
    if (registry_ != nullptr) registry_->remove(this);
    registry_ = nullptr;
    return true;
  }

  std::mutex mutex_;
  std::optional<Handler> handler_;
  boost::asio::any_io_executor work_;
  detail::SlotRegistry* registry_ = nullptr;
};

// The working side's end of a slot: completes it once; when dropped unused,
// the awaiting side is told the work was abandoned.
template <typename V>
class SlotSender {
 public:
  SlotSender() = default;
  explicit SlotSender(std::shared_ptr<CompletionSlot<V>> slot) : slot_(std::move(slot)) {}
  SlotSender(SlotSender&&) noexcept = default;
  SlotSender& operator=(SlotSender&& other) noexcept {
    if (this != &other) {
      drop();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  SlotSender(const SlotSender&) = delete;
  SlotSender& operator=(const SlotSender&) = delete;
  ~SlotSender() { drop(); }

  // False when the outcome was dropped (nobody waits for it).
  bool send(V value) {
    auto slot = std::move(slot_);
    return slot && slot->complete(std::move(value));
  }

 private:
  void drop() {
    if (auto slot = std::move(slot_)) slot->abandon();
  }
  std::shared_ptr<CompletionSlot<V>> slot_;
};

// Awaits a value that `start` arranges to be sent from elsewhere: `start`
// receives the sender and must hand it to the working side (or send at once).
// Throws boost::system::system_error(operation_aborted) when the wait is
// cancelled or the sender is dropped without a value.
template <typename V, typename Start>
boost::asio::awaitable<V> await_handoff(Start start) {
  using Slot = CompletionSlot<V>;
  // A named object: g++ 12 destroys a capturing lambda that is a temporary of
  // a co_await expression twice.
  auto initiation = [&start](auto handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    auto& registry = boost::asio::use_service<detail::SlotRegistry>(context);
    auto cancellation = boost::asio::get_associated_cancellation_slot(handler);
    auto slot = std::make_shared<Slot>();
    auto work = boost::asio::any_io_executor(
        boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked));
    if (!slot->attach(typename Slot::Handler(std::move(handler)), std::move(work), registry)) return;
    if (cancellation.is_connected()) {
      cancellation.assign([weak = std::weak_ptr<Slot>(slot)](boost::asio::cancellation_type type) {
        if (auto s = weak.lock()) s->cancel(type);
      });
    }
    std::move(start)(SlotSender<V>(std::move(slot)));
  };
  auto value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                    void(boost::system::error_code, std::optional<V>)>(
      std::move(initiation), boost::asio::use_awaitable);
  co_return std::move(*value);
}

}  // namespace kestrine::io
