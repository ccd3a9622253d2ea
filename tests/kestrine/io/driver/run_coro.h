#pragma once

#include "tests/common/async/async_test_support.h"

// Runs one coroutine to its end on the calling thread's context and returns its value.
template <typename T>
T run_coro(boost::asio::awaitable<T> task) {
  return ::vellumo::common::async::testing::run_to_end(std::move(task));
}
