// Racing two operations. Unlike a plain "first wins", nothing is lost: when the loser had
// already produced its value by the time it was cancelled, that value is returned as well.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/async/detail/wait_queue.h"
#include "common/async/errors.h"
#include "common/async/group_wait.h"
#include "common/async/timer.h"

namespace vellumo::common::async {

/// The value type of an operation in a race: `std::monostate` stands for void.
template <typename T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename A, typename B>
struct RaceOutcome {
  /// 0 when the first operation finished first, 1 when the second did.
  std::size_t winner = 0;
  std::optional<RaceValue<A>> first;
  std::optional<RaceValue<B>> second;
};

namespace detail {

template <typename T>
asio::awaitable<std::optional<RaceValue<T>>> wrap_for_race(asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

inline bool is_aborted(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Starts `op` on a strand of its own and ties the race's handler to that strand. Cancellation
// then reaches the operation only on its strand: a winner finishing on one thread of the pool (or
// the caller being cancelled) can never signal the loser while the loser, on another thread, is
// entering or leaving a wait, which would lose the signal and leave the loser waiting forever.
template <typename Operation, typename Strand>
struct OnStrand {
  using executor_type = Strand;
  executor_type get_executor() const noexcept { return strand; }

  template <typename Handler>
  auto operator()(Handler&& handler) && {
    return std::move(operation)(std::forward<Handler>(handler));
  }

  Operation operation;
  Strand strand;
};

template <typename T>
auto spawn_for_race(const asio::any_io_executor& executor, asio::awaitable<T> op) {
  auto strand = asio::make_strand(executor);
  auto operation = asio::co_spawn(strand, wrap_for_race(std::move(op)), asio::deferred);
  return OnStrand<decltype(operation), decltype(strand)>{std::move(operation), std::move(strand)};
}

}  // namespace detail

/// Runs both operations; when one finishes the other is cancelled, and both are waited for.
/// The winner's failure is rethrown (also an abort, which means this coroutine was cancelled);
/// a loser that failed only because it was cancelled is simply absent; a loser's other failure is
/// rethrown when the winner produced nothing else to lose.
template <typename A, typename B>
asio::awaitable<RaceOutcome<A, B>> race(asio::awaitable<A> first, asio::awaitable<B> second) {
  auto executor = co_await asio::this_coro::executor;
  // The operations, their group and its wait are named first: a class temporary built inside
  // the co_await operand is destroyed twice by g++ 12 (here: the strands and the branches'
  // coroutine frames).
  auto first_op = detail::spawn_for_race(executor, std::move(first));
  auto second_op = detail::spawn_for_race(executor, std::move(second));
  auto group = asio::experimental::make_parallel_group(std::move(first_op), std::move(second_op));
  // Through `wait_group`: both operations run on strands of their own and may both have finished
  // before the group's launch returns.
  auto wait = wait_group(std::move(group), asio::experimental::wait_for_one(), asio::deferred);
  auto [order, error_a, value_a, error_b, value_b] = co_await std::move(wait);
  RaceOutcome<A, B> outcome;
  outcome.winner = order[0];
  const std::exception_ptr& winner_error = outcome.winner == 0 ? error_a : error_b;
  const std::exception_ptr& loser_error = outcome.winner == 0 ? error_b : error_a;
  if (winner_error) std::rethrow_exception(winner_error);
  if (!error_a) outcome.first = std::move(value_a);
  if (!error_b) outcome.second = std::move(value_b);
  if (loser_error && !detail::is_aborted(loser_error)) std::rethrow_exception(loser_error);
  co_return outcome;
}

/// Runs `op` with a time limit on `clock`. The operation's value wins whenever it exists, even
/// when the limit passed at the same moment. Meant for waits that can be abandoned: a cancelled
/// operation must leave nothing half done.
template <typename T>
asio::awaitable<std::expected<T, AsyncError>> with_timeout(const Clock& clock, std::chrono::nanoseconds limit,
                                                           asio::awaitable<T> op) {
  auto outcome = co_await race(std::move(op), sleep_for(clock, limit));
  if (outcome.first) {
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, AsyncError>{};
    } else {
      co_return std::move(*outcome.first);
    }
  }
  co_return std::unexpected(AsyncError::timed_out);
}

template <typename T>
struct BiasedOutcome {
  /// The signal was seen (before the operation started, or while it ran).
  bool signalled = false;
  /// The operation's value, whenever it produced one (also when the signal came too).
  std::optional<RaceValue<T>> value;
};

/// "Check this signal first": when `is_signalled()` already holds, `op` is not started at all;
/// otherwise `op` races `signal_wait` and whatever value `op` produced is returned. Typical loop
/// (the awaitable named first: `is_signalled` is taken by value):
/// `auto racing = biased_race(stopped, stop.wait(), rx.receive()); auto r = co_await std::move(racing);
/// if (r.value) handle(*r.value); if (r.signalled) break;`
template <typename T, typename IsSignalled>
asio::awaitable<BiasedOutcome<T>> biased_race(IsSignalled is_signalled, asio::awaitable<void> signal_wait,
                                              asio::awaitable<T> op) {
  BiasedOutcome<T> result;
  if (is_signalled()) {
    result.signalled = true;
    co_return result;
  }
  auto outcome = co_await race(std::move(signal_wait), std::move(op));
  result.signalled = outcome.first.has_value() || is_signalled();
  result.value = std::move(outcome.second);
  co_return result;
}

}  // namespace vellumo::common::async
