// Runs a task as one library call, the way the operation entries do: the call's global settings,
// its events relayed to a callback on a loop of their own and drained before the result returns.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::revision::testing {

template <class T>
T run_in_call(const api::KestrineGlobalArgs& globals, api::KestrineEventCallback callback, void* user_data,
              boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  {
    auto relay = api::EventRelay::create(callback, user_data, io.get_executor());
    auto call = api::make_call_context(globals, relay, "", false);
    base::TaskContextScope scope(call);
    result.emplace(run_coro(std::move(task)));
    relay->close();
  }
  io.run();
  return std::move(*result);
}

}  // namespace kestrine::revision::testing
