// The service client's socket work runs as jobs on the library's blocking
// pool; these are the shared rules for waiting on one.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/race.h"
#include "common/async/timer.h"
#include "common/clock/clock.h"
#include "kestrine/base/runtime/runtime.h"

namespace kestrine::api::service {

// An abort is the caller's cancellation when the caller's state says so;
// otherwise it is a job the runtime dropped, a task that cannot be joined.
inline bool is_callers_cancellation(const boost::system::system_error& error,
                                    const boost::asio::cancellation_state& state) {
  return error.code() == boost::asio::error::operation_aborted &&
         state.cancelled() != boost::asio::cancellation_type::none;
}

// What a job raced against the idle limit came to: its result, the limit
// passing first, or the text of the failure to join it.
template <class Result>
struct LimitedJob {
  std::optional<Result> result;
  bool idle = false;
  std::string join_failure;
};

// Runs `job` on `runtime`'s blocking pool against `idle_limit` on `clock`.
// The caller's own cancellation is passed on as it came.
template <class Result, class Job>
boost::asio::awaitable<LimitedJob<Result>> run_within_idle_limit(const base::RuntimeHandle& runtime, Job job,
                                                                 const vellumo::common::Clock& clock,
                                                                 std::chrono::nanoseconds idle_limit,
                                                                 const boost::asio::cancellation_state& cancellation) {
  LimitedJob<Result> out;
  try {
    auto blocking = runtime.spawn_blocking(std::move(job));
    auto silence = vellumo::common::async::sleep_for(clock, idle_limit);
    auto raced = vellumo::common::async::race(std::move(blocking), std::move(silence));
    auto outcome = co_await std::move(raced);
    if (outcome.first) {
      out.result.emplace(std::move(*outcome.first));
    } else {
      out.idle = true;
    }
  } catch (const boost::system::system_error& error) {
    if (is_callers_cancellation(error, cancellation)) throw;
    out.join_failure = error.what();
  } catch (const std::exception& error) {
    out.join_failure = error.what();
  }
  co_return out;
}

}  // namespace kestrine::api::service
