// Waiting for a parallel group of operations that run on executors of their own.
//
// Asio's `parallel_group::async_wait` launches the operations and only then installs its
// cancellation handler in the waiting coroutine's cancellation slot. When the operations run on
// other threads (each on a strand, or on a pool), they can all finish before that launch has
// returned; the group's completion then resumes the waiting coroutine on another thread while the
// launching thread still writes into the coroutine's slot, and the coroutine's next wait frees
// what the launch is writing to. `wait_group` hands the group's completion to the waiter only
// once the launch has returned, and keeps the waiter's slot out of the group's reach: the
// waiter's cancellation is forwarded into a signal of the wait's own.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vellumo::common::async {
namespace asio = boost::asio;

namespace detail {

template <typename Handler, typename... Args>
struct GroupGate {
  using Results = std::tuple<std::decay_t<Args>...>;

  std::mutex mutex;
  bool launched = false;                              // the group's launch has returned
  asio::cancellation_type pending_cancel = asio::cancellation_type::none;  // asked before that
  std::optional<Results> results;                     // the group finished before that
  std::optional<Handler> handler;                     // the waiter, until it is resumed
  std::recursive_mutex emit_mutex;                    // one emission at a time into `signal`
  asio::cancellation_signal signal;                   // the group's own cancellation slot

  void emit(asio::cancellation_type type) {
    std::lock_guard hold(emit_mutex);
    signal.emit(type);
  }

  // The waiter's cancellation: held back until the group's handler is in `signal`'s slot.
  void cancel(asio::cancellation_type type) {
    {
      std::lock_guard hold(mutex);
      if (!launched) {
        pending_cancel = pending_cancel | type;
        return;
      }
    }
    emit(type);
  }
};

template <typename Handler, typename Results>
auto resume_with(Handler handler, Results results) {
  return [handler = std::move(handler), results = std::move(results)]() mutable {
    std::apply(std::move(handler), std::move(results));
  };
}

struct InitiateGroupWait {
  template <typename Handler, typename Group, typename Condition>
  void operator()(Handler&& handler, Group group, Condition condition) const {
    launch(std::forward<Handler>(handler), std::move(group), std::move(condition),
           static_cast<std::add_pointer_t<typename Group::signature>>(nullptr));
  }

  template <typename Handler, typename Group, typename Condition, typename... Args>
  static void launch(Handler&& handler_in, Group group, Condition condition, void (*)(Args...)) {
    using H = std::decay_t<Handler>;
    using Gate = GroupGate<H, Args...>;
    auto gate = std::make_shared<Gate>();
    auto executor = asio::get_associated_executor(handler_in);
    auto slot = asio::get_associated_cancellation_slot(handler_in);
    gate->handler.emplace(std::forward<Handler>(handler_in));
    if (slot.is_connected()) {
      // Weak: the slot lives in the waiter, which the gate keeps until it resumes it.
      slot.assign([weak = std::weak_ptr<Gate>(gate)](asio::cancellation_type type) {
        if (auto held = weak.lock()) held->cancel(type);
      });
    }
    auto on_done = [gate, executor](Args... args) {
      std::unique_lock lock(gate->mutex);
      if (!gate->launched) {
        gate->results.emplace(std::move(args)...);
        return;
      }
      H waiter = std::move(*gate->handler);
      gate->handler.reset();
      lock.unlock();
      asio::dispatch(executor, resume_with(std::move(waiter), typename Gate::Results(std::move(args)...)));
    };
    std::move(group).async_wait(std::move(condition), asio::bind_cancellation_slot(gate->signal.slot(), std::move(on_done)));

    std::optional<typename Gate::Results> ready;
    std::optional<H> waiter;
    asio::cancellation_type cancel = asio::cancellation_type::none;
    {
      std::lock_guard hold(gate->mutex);
      gate->launched = true;
      if (gate->results) {
        ready.emplace(std::move(*gate->results));
        waiter.emplace(std::move(*gate->handler));
        gate->handler.reset();
      }
      cancel = gate->pending_cancel;
    }
    if (ready) {
      // Never inside the launch: the waiter resumes from its executor's queue.
      asio::post(executor, resume_with(std::move(*waiter), std::move(*ready)));
    } else if (cancel != asio::cancellation_type::none) {
      gate->emit(cancel);
    }
  }
};

}  // namespace detail

/// `group.async_wait(condition, token)`, safe when the group's operations run on other threads
/// than the waiter (see the top of this file). Same completion signature and cancellation.
template <typename Group, typename Condition, typename CompletionToken>
auto wait_group(Group group, Condition condition, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, typename Group::signature>(
      detail::InitiateGroupWait{}, token, std::move(group), std::move(condition));
}

}  // namespace vellumo::common::async
