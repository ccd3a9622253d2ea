// The implementation of `within_limit_on` (see connection.h).
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>

#include "common/async/race.h"

namespace vellumo::core::blender {

namespace detail {
// Shared by the timer's handler and the waiting coroutine: the socket is cancelled only while
// the coroutine still waits, so the handler never touches a socket that is gone.
struct LimitState {
  std::mutex mutex;
  bool done = false;
  bool expired = false;
};
}  // namespace detail

template <typename T>
asio::awaitable<std::optional<T>> within_limit_on(const common::Clock& clock, std::chrono::nanoseconds limit,
                                                  asio::ip::tcp::socket& socket, asio::awaitable<T> operation) {
  if (clock.as_manual() != nullptr) {
    auto outcome = co_await common::async::with_timeout(clock, limit, std::move(operation));
    if (!outcome) co_return std::nullopt;
    co_return std::move(*outcome);
  }
  auto state = std::make_shared<detail::LimitState>();
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(limit);
  timer.async_wait([state, &socket](const boost::system::error_code& error) {
    if (error) return;
    std::lock_guard lock(state->mutex);
    if (state->done) return;
    state->expired = true;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  auto finish = [&] {
    std::lock_guard lock(state->mutex);
    state->done = true;
    timer.cancel();
    return state->expired;
  };
  try {
    T value = co_await std::move(operation);
    finish();
    co_return std::optional<T>(std::move(value));
  } catch (const boost::system::system_error& error) {
    const bool expired = finish();
    if (expired && error.code() == asio::error::operation_aborted) co_return std::nullopt;
    throw;
  } catch (...) {
    finish();
    throw;
  }
}

}  // namespace vellumo::core::blender
