// One timer per io_context for the limits of the bridge's socket waits (see deadline_watch.h).
#include "src/core/blender/connection/deadline_watch.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <vector>

namespace vellumo::core::blender::detail {

asio::execution_context::id DeadlineWatch::id;

DeadlineWatch::DeadlineWatch(asio::execution_context& context) : asio::execution_context::service(context) {}

// use_service creates the watch on the first call for a context and returns that same one
// afterwards, so all the executors of one context share its timer and entries.
DeadlineWatch& DeadlineWatch::of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  return asio::use_service<DeadlineWatch>(context);
}

DeadlineWatch::Ticket DeadlineWatch::add(const asio::any_io_executor& executor, Deadline deadline,
                                         std::shared_ptr<LimitState> state) {
  std::lock_guard lock(mutex_);
  state->in_watch = true;
  auto ticket = entries_.emplace(deadline, std::move(state));
  // After shutdown the entry is still stored, so the ticket stays valid for remove, but no timer
  // is created or set.
  if (stopped_) return ticket;
  if (!timer_) timer_.emplace(executor);
  // With the timer armed for 10 s, a deadline of 12 s leaves it alone, while one of 8 s sets it
  // again.
  if (!armed_at_ || deadline < *armed_at_) arm_locked(deadline);
  return ticket;
}

void DeadlineWatch::remove(Ticket ticket, LimitState& state) {
  std::lock_guard lock(mutex_);
  // An expired entry has already left (and its ticket with it), as have all at shutdown.
  if (!state.in_watch) return;
  state.in_watch = false;
  entries_.erase(ticket);
}

std::uint64_t DeadlineWatch::arm_count() const {
  std::lock_guard lock(mutex_);
  return arms_;
}

std::size_t DeadlineWatch::outstanding() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void DeadlineWatch::arm_locked(Deadline deadline) {
  // Setting the expiry cancels a pending wait; its handler sees an old generation and returns.
  armed_at_ = deadline;
  const std::uint64_t generation = ++generation_;
  ++arms_;
  timer_->expires_at(deadline);
  timer_->async_wait([this, generation](const boost::system::error_code& error) { on_fire(generation, error); });
}

void DeadlineWatch::on_fire(std::uint64_t generation, const boost::system::error_code& error) {
  std::vector<std::shared_ptr<LimitState>> expired;
  {
    std::lock_guard lock(mutex_);
    // A handler already queued when the timer was set again can arrive without an error, so the
    // generation is compared as well.
    if (error || generation != generation_ || stopped_) return;
    // Clearing this lets the next add arm the timer even if no entry is left to arm it here.
    armed_at_.reset();
    const auto now = std::chrono::steady_clock::now();
    while (!entries_.empty() && entries_.begin()->first <= now) {
      entries_.begin()->second->in_watch = false;
      expired.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
    if (!entries_.empty()) arm_locked(entries_.begin()->first);
  }
  // Sockets are cancelled after mutex_ is released, so this function never holds the watch's lock
  // and a state's lock together. The shared pointers in `expired` keep each state alive meanwhile.
  for (const auto& state : expired) {
    std::lock_guard lock(state->mutex);
    if (state->done || state->socket == nullptr) continue;
    state->expired = true;
    boost::system::error_code ignored;
    state->socket->cancel(ignored);
  }
}

void DeadlineWatch::shutdown() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (auto& [deadline, state] : entries_) state->in_watch = false;
  entries_.clear();
  timer_.reset();
}

}  // namespace vellumo::core::blender::detail
