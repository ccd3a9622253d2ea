#include "common/async/task_set.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <map>

#include "common/async/race.h"

namespace vellumo::common::async {

struct TaskSet::State : detail::WaitState {
  struct Entry {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  detail::WaitQueue joiners;
  std::map<std::uint64_t, Entry> running;
  std::uint64_t next_id = 0;
  std::exception_ptr first_error;
};

TaskSet::TaskSet(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() { cancel_all(); }

void TaskSet::spawn(asio::awaitable<void> task) {
  auto strand = asio::make_strand(executor_);
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->running.emplace(id, State::Entry{strand, signal});
  }
  auto done = asio::bind_cancellation_slot(signal->slot(), [state = state_, id, signal](std::exception_ptr error) {
    detail::Wakeups wakeups;
    std::lock_guard lock(state->mutex);
    state->running.erase(id);
    if (error && !state->first_error && !detail::is_aborted(error)) state->first_error = error;
    if (state->running.empty()) state->joiners.wake_all(wakeups);
  });
  // Started from the strand's queue, never on the spawner's stack: a task that spawns the next
  // one before its first wait (a walk down a chain of folders) would otherwise nest one whole
  // task in the other, as deep as the chain.
  asio::post(strand, [strand, task = std::move(task), done = std::move(done)]() mutable {
    asio::co_spawn(strand, std::move(task), std::move(done));
  });
}

void TaskSet::cancel_all() {
  std::map<std::uint64_t, State::Entry> running;
  {
    std::lock_guard lock(state_->mutex);
    running = state_->running;
  }
  for (auto& [id, entry] : running) {
    // Emitted on the task's strand, where it also completes: a task that already ended is skipped.
    asio::post(entry.strand, [state = state_, id = id, signal = entry.signal] {
      {
        std::lock_guard lock(state->mutex);
        if (state->running.count(id) == 0) return;
      }
      signal->emit(asio::cancellation_type::all);
    });
  }
}

asio::awaitable<void> TaskSet::join() {
  while (true) {
    auto node = std::make_shared<detail::WaitNode>();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->running.empty()) co_return;
      state_->joiners.push(node);
    }
    co_await detail::suspend(*state_, node);
  }
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

std::exception_ptr TaskSet::first_error() const {
  std::lock_guard lock(state_->mutex);
  return state_->first_error;
}

}  // namespace vellumo::common::async
