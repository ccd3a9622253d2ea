// Running two operations at once and waiting for both of them.
//
// Asio's `awaitable_operators` (`a && b`, `a || b`) spawn both operations on the caller's
// executor and wait with a plain `parallel_group::async_wait`. On the runtime's pool both can
// finish on other threads before that launch has returned, and the caller then resumes while the
// launch still writes into its cancellation slot (see group_wait.h). `both` starts each operation
// on a strand of its own, as `race` does, and waits through `wait_group`. For "the first one
// wins", use `race`.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

#include "common/async/group_wait.h"
#include "common/async/race.h"

namespace vellumo::common::async {

/// Both values of `both`; `std::monostate` stands for void.
template <typename A, typename B>
using BothValues = std::pair<RaceValue<A>, RaceValue<B>>;

/// Runs both operations at once and returns both values. When one fails, the other is cancelled
/// and the failure of the one that ended first is rethrown (an abort when this coroutine was
/// cancelled).
template <typename A, typename B>
asio::awaitable<BothValues<A, B>> both(asio::awaitable<A> first, asio::awaitable<B> second) {
  auto executor = co_await asio::this_coro::executor;
  // Named first: a class temporary built inside the co_await operand is destroyed twice by g++ 12.
  auto first_op = detail::spawn_for_race(executor, std::move(first));
  auto second_op = detail::spawn_for_race(executor, std::move(second));
  auto group = asio::experimental::make_parallel_group(std::move(first_op), std::move(second_op));
  auto wait = wait_group(std::move(group), asio::experimental::wait_for_one_error(), asio::deferred);
  auto [order, error_a, value_a, error_b, value_b] = co_await std::move(wait);
  const std::exception_ptr earlier = order[0] == 0 ? error_a : error_b;
  const std::exception_ptr later = order[0] == 0 ? error_b : error_a;
  if (earlier) std::rethrow_exception(earlier);
  if (later) std::rethrow_exception(later);
  BothValues<A, B> values{std::move(*value_a), std::move(*value_b)};
  co_return values;
}

}  // namespace vellumo::common::async
