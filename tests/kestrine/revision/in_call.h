// Runs a task as one library call, the way the operation entries do: the call's global settings,
// its events relayed to a callback on a loop of their own and drained before the result returns.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "kestrine/api/execution_context.h"
#include "kestrine/api/record_io.h"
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

// One library call on a repository folder, online or offline, kept across the tasks it runs
// (its events go nowhere): `run` runs a task inside it.
class RepositoryCall {
 public:
  RepositoryCall(const std::filesystem::path& repository, bool offline) {
    api::KestrineGlobalArgs globals{};
    globals.repository_path = api::KestrineString::make(repository.string());
    globals.offline = offline ? 1 : 0;
    globals.correlation_id = api::KestrineString::make("test-call");
    relay_ = api::EventRelay::create(nullptr, nullptr);
    context_ = api::make_call_context(globals, relay_, "", false);
    api::release_value(globals);
  }
  ~RepositoryCall() { relay_->close(); }
  RepositoryCall(const RepositoryCall&) = delete;
  RepositoryCall& operator=(const RepositoryCall&) = delete;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    base::TaskContextScope scope(context_);
    return run_coro(std::move(task));
  }

 private:
  std::shared_ptr<api::EventRelay> relay_;
  std::shared_ptr<api::ExecutionContext> context_;
};

}  // namespace kestrine::revision::testing
