// The implementation of `within_limit_on` (see connection.h).
#pragma once

#include <boost/system/system_error.hpp>

#include <mutex>

#include "common/async/race.h"
#include "src/core/blender/connection/deadline_watch.h"

namespace vellumo::core::blender {

// Awaits a socket operation and gives its value, or nothing when the limit ran out first. A manual
// clock goes through the timeout race; any other clock registers the wait with the watch shared by
// the socket's context. The ticket and the shared state tie the two sides together, and finish
// removes the ticket before it reads, under the mutex, whether the limit had expired.
template <typename T>
asio::awaitable<std::optional<T>> within_limit_on(const common::Clock& clock, std::chrono::nanoseconds limit,
                                                  asio::ip::tcp::socket& socket, asio::awaitable<T> operation) {
  if (clock.as_manual() != nullptr) {
    auto outcome = co_await common::async::with_timeout(clock, limit, std::move(operation));
    if (!outcome) co_return std::nullopt;
    co_return std::move(*outcome);
  }
  // The context's one watch cancels the socket at the limit; no timer is set per wait.
  auto state = std::make_shared<detail::LimitState>();
  state->socket = &socket;
  auto& watch = detail::DeadlineWatch::of(socket.get_executor());
  const auto ticket = watch.add(socket.get_executor(), std::chrono::steady_clock::now() + limit, state);
  auto finish = [&] {
    watch.remove(ticket, *state);
    std::lock_guard lock(state->mutex);
    state->done = true;
    return state->expired;
  };
  try {
    T value = co_await std::move(operation);
    finish();
    co_return std::optional<T>(std::move(value));
  } catch (const boost::system::system_error& error) {
    const bool expired = finish();
    // Both tests are needed: an abort without expiry came from some other cancel, and a different
    // error is the operation's own failure even past the limit.
    if (expired && error.code() == asio::error::operation_aborted) co_return std::nullopt;
    throw;
  } catch (...) {
    finish();
    throw;
  }
}

}  // namespace vellumo::core::blender
