// Races on the multi-threaded runtime: the loser of every race must see its cancellation, however
// the two operations' threads interleave. A lost cancellation leaves the loser waiting forever,
// so each loop runs under a watchdog that fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "common/async/async.h"
#include "common/async/both.h"

namespace vellumo::common::async {
namespace {

using namespace std::chrono_literals;

constexpr int kRaces = 100'000;
constexpr int kLoops = 16;
// The loops finish in a few seconds when sound; a stretch this long without a single finished
// race means a loser is stuck (a loaded machine or a sanitizer slows them, but never to a stop).
constexpr auto kNoProgressLimit = 30s;

// Completes after one trip through the scheduler, so that it finishes on some thread of the pool
// while the other operation is still starting on another.
asio::awaitable<int> quick(int value) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return value;
}

// Ends only when cancelled. It starts waiting after a trip through the scheduler, so the winner's
// cancellation can arrive on another thread while it is entering its wait.
asio::awaitable<int> never(Notify notify) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await notify.wait();
  co_return -1;
}

asio::awaitable<void> never_signalled(Notify notify) { auto never_awaitable = never(notify); co_await std::move(never_awaitable); }

// Completes without waiting: started on a strand of its own, it finishes on another thread of the
// pool while the race that started it may still be launching the other operation.
asio::awaitable<int> at_once(int value) { co_return value; }

// Cancels its own scope from inside the operation, then goes on to wait: the scope's cancellation
// wins on another thread while this coroutine enters its wait.
asio::awaitable<int> cancel_then_wait(CancelScope scope, Notify notify) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  scope.cancel();
  co_await notify.wait();
  co_return -1;
}

asio::awaitable<void> race_of_two_waits(Notify notify) { auto never_awaitable = never(notify); auto never_awaitable_2 = never(notify); co_await race(std::move(never_awaitable), std::move(never_awaitable_2)); }

// Waits for a pair of its own, the way a probe that asks two things at once runs as one half of
// an outer pair: the inner pair's launch writes into this coroutine's slot, which the outer pair
// gave it.
asio::awaitable<int> inner_pair(int value) {
  auto inner = both(at_once(value), quick(value));
  auto [first, second] = co_await std::move(inner);
  co_return first + second;
}

asio::awaitable<int> fail_soon() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("failed");
}

enum class Form {
  race,
  race_loser_first,
  both_at_once,
  with_timeout,
  timeout_wins,
  biased_race,
  cancel_scope,
  scope_cancelled,
  caller_cancelled,
  both_values,
  both_nested,
  both_failure,
};

const char* name_of(Form form) {
  switch (form) {
    case Form::race: return "race";
    case Form::race_loser_first: return "race (loser first)";
    case Form::both_at_once: return "race (both finish at once)";
    case Form::with_timeout: return "with_timeout";
    case Form::timeout_wins: return "with_timeout (time-out wins)";
    case Form::biased_race: return "biased_race";
    case Form::cancel_scope: return "CancelScope::run";
    case Form::scope_cancelled: return "CancelScope::run (scope cancelled)";
    case Form::caller_cancelled: return "race (caller cancelled)";
    case Form::both_values: return "both";
    case Form::both_nested: return "both (a pair inside a pair)";
    case Form::both_failure: return "both (one fails)";
  }
  return "?";
}

// One race of the given form; true when it ended the expected way.
asio::awaitable<bool> race_once(Form form, int i) {
  Notify idle;  // never notified
  switch (form) {
    case Form::race: {
      auto never_awaitable = never(idle);
      auto outcome = co_await race(quick(i), std::move(never_awaitable));
      co_return outcome.winner == 0 && outcome.first == i && !outcome.second;
    }
    case Form::race_loser_first: {
      auto never_awaitable = never(idle);
      auto outcome = co_await race(std::move(never_awaitable), quick(i));
      co_return outcome.winner == 1 && outcome.second == i && !outcome.first;
    }
    case Form::both_at_once: {
      // Either may win; the winner's value is there, and a loser's value only as itself.
      auto outcome = co_await race(at_once(i), at_once(-i));
      const bool winner_there = outcome.winner == 0 ? outcome.first == i : outcome.second == -i;
      co_return winner_there && (!outcome.first || *outcome.first == i) && (!outcome.second || *outcome.second == -i);
    }
    case Form::with_timeout: {
      auto result = co_await with_timeout(system_clock(), 1h, quick(i));
      co_return result.has_value() && *result == i;
    }
    case Form::timeout_wins: {
      auto never_awaitable = never(idle);
      auto result = co_await with_timeout(system_clock(), 0ns, std::move(never_awaitable));
      co_return !result.has_value() && result.error() == AsyncError::timed_out;
    }
    case Form::biased_race: {
      auto race = biased_race([] { return false; }, never_signalled(idle), quick(i));
      auto outcome = co_await std::move(race);
      co_return !outcome.signalled && outcome.value == i;
    }
    case Form::cancel_scope: {
      CancelScope scope;
      auto run_awaitable = scope.run(quick(i));
      auto result = co_await std::move(run_awaitable);
      co_return result.has_value() && *result == i;
    }
    case Form::scope_cancelled: {
      CancelScope scope;
      auto run_awaitable = scope.run(cancel_then_wait(scope, idle));
      auto result = co_await std::move(run_awaitable);
      co_return !result.has_value() && result.error() == AsyncError::cancelled;
    }
    case Form::caller_cancelled: {
      // Neither operation ends by itself: the caller's cancellation must reach both.
      TaskSet tasks(co_await asio::this_coro::executor);
      tasks.spawn(race_of_two_waits(idle));
      tasks.cancel_all();
      co_await tasks.join();
      co_return tasks.first_error() == nullptr;
    }
    case Form::both_values: {
      auto joined = both(at_once(i), quick(-i));
      auto [first, second] = co_await std::move(joined);
      co_return first == i && second == -i;
    }
    case Form::both_nested: {
      auto joined = both(quick(i), inner_pair(i));
      auto [first, sum] = co_await std::move(joined);
      co_return first == i && sum == 2 * i;
    }
    case Form::both_failure: {
      // The other one ends only by its cancellation.
      bool failed = false;
      try {
        auto joined = both(never(idle), fail_soon());
        co_await std::move(joined);
      } catch (const std::runtime_error&) {
        failed = true;
      }
      co_return failed;
    }
  }
  co_return false;
}

asio::awaitable<void> race_loop(Form form, int count, std::shared_ptr<std::atomic<int>> done,
                                std::shared_ptr<std::atomic<int>> wrong) {
  for (int i = 0; i < count; ++i) {
    auto race_once_awaitable = race_once(form, i);
    if (!co_await std::move(race_once_awaitable)) ++*wrong;
    ++*done;
  }
}

class RaceStressTest : public ::testing::TestWithParam<Form> {};

TEST_P(RaceStressTest, LoserAlwaysSeesItsCancellation) {
  const Form form = GetParam();
  auto done = std::make_shared<std::atomic<int>>(0);
  auto wrong = std::make_shared<std::atomic<int>>(0);
  auto runtime = std::make_unique<Runtime>(4, "race-stress");
  std::vector<std::future<void>> loops;
  for (int l = 0; l < kLoops; ++l) {
    loops.push_back(runtime->spawn_future(race_loop(form, kRaces / kLoops, done, wrong)));
  }
  for (auto& loop : loops) {
    int seen = done->load();
    auto last_progress = std::chrono::steady_clock::now();
    while (loop.wait_for(1s) != std::future_status::ready) {
      const int now = done->load();
      if (now != seen) {
        seen = now;
        last_progress = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_progress > kNoProgressLimit) {
        // The runtime cannot be shut down cleanly with a task stuck in a wait: end here.
        std::fprintf(stderr, "%s: stuck after %d of %d races (a loser missed its cancellation)\n", name_of(form),
                     now, kRaces);
        std::fflush(stderr);
        std::abort();
      }
    }
    loop.get();
  }
  EXPECT_EQ(done->load(), kRaces);
  EXPECT_EQ(wrong->load(), 0);
}

INSTANTIATE_TEST_SUITE_P(AllForms, RaceStressTest,
                         ::testing::Values(Form::race, Form::race_loser_first, Form::both_at_once, Form::with_timeout, Form::timeout_wins,
                                           Form::biased_race, Form::cancel_scope, Form::scope_cancelled,
                                           Form::caller_cancelled, Form::both_values, Form::both_nested,
                                           Form::both_failure),
                         [](const ::testing::TestParamInfo<Form>& info) {
                           switch (info.param) {
                             case Form::race: return "Race";
                             case Form::race_loser_first: return "RaceLoserFirst";
                             case Form::both_at_once: return "BothFinishAtOnce";
                             case Form::with_timeout: return "WithTimeout";
                             case Form::timeout_wins: return "TimeoutWins";
                             case Form::biased_race: return "BiasedRace";
                             case Form::cancel_scope: return "CancelScopeRun";
                             case Form::scope_cancelled: return "CancelScopeCancelled";
                             case Form::caller_cancelled: return "CallerCancelled";
                             case Form::both_values: return "Both";
                             case Form::both_nested: return "BothNested";
                             case Form::both_failure: return "BothOneFails";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace vellumo::common::async
