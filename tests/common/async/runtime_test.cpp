// The runtime, blocking work, and the primitives under several threads at once.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "common/async/async.h"

namespace vellumo::common::async {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> add(int a, int b) { co_return a + b; }

asio::awaitable<int> fail() {
  throw std::runtime_error("failed inside");
  co_return 0;
}

TEST(RuntimeTest, BlockOnAndFutures) {
  Runtime runtime(2, "test-rt");
  EXPECT_EQ(runtime.block_on(add(2, 3)), 5);
  EXPECT_THROW(runtime.block_on(fail()), std::runtime_error);
  EXPECT_FALSE(runtime.on_runtime_thread());
  EXPECT_FALSE(current_executor().has_value());
}

asio::awaitable<bool> inside_runtime(Runtime* runtime) { co_return runtime->on_runtime_thread() && current_executor().has_value(); }

TEST(RuntimeTest, ThreadsKnowTheirRuntime) {
  Runtime runtime(2);
  EXPECT_TRUE(runtime.block_on(inside_runtime(&runtime)));
}

asio::awaitable<std::thread::id> blocking_thread_id() {
  auto blocking = run_blocking([] { return std::this_thread::get_id(); });
  co_return co_await std::move(blocking);
}

asio::awaitable<void> blocking_failure() {
  auto blocking = run_blocking([] { throw std::logic_error("blocking failed"); });
  co_await std::move(blocking);
}

TEST(RuntimeTest, BlockingWorkRunsOnItsOwnThread) {
  Runtime runtime(1);
  const auto id = runtime.block_on(blocking_thread_id());
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_THROW(runtime.block_on(blocking_failure()), std::logic_error);
}

asio::awaitable<int> many_blocking_jobs(int count) {
  // Jobs that block until all have started: only possible when none waits behind another.
  auto started = std::make_shared<std::atomic<int>>(0);
  TaskSet tasks(co_await asio::this_coro::executor);
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < count; ++i) {
    tasks.spawn([](std::shared_ptr<std::atomic<int>> started, std::shared_ptr<std::atomic<int>> done,
                   int count) -> asio::awaitable<void> {
      // Named: g++ 12 destroys a capturing lambda twice when it is a temporary in a co_await.
      auto job = [started, count] {
        ++*started;
        while (started->load() < count) std::this_thread::yield();
      };
      auto blocking = run_blocking(std::move(job));
      co_await std::move(blocking);
      ++*done;
    }(started, done, count));
  }
  co_await tasks.join();
  co_return done->load();
}

TEST(RuntimeTest, BlockingJobsDoNotQueueBehindEachOther) {
  Runtime runtime(2);
  EXPECT_EQ(runtime.block_on(many_blocking_jobs(8)), 8);
}

asio::awaitable<long> produce_and_consume(int producers, int per_producer) {
  auto executor = co_await asio::this_coro::executor;
  Channel<int> channel(4);
  TaskSet senders(executor);
  for (int p = 0; p < producers; ++p) {
    senders.spawn([](Channel<int> channel, int p, int n) -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) {
        auto send_awaitable = channel.send(p * n + i);
        auto sent = co_await std::move(send_awaitable);
        if (!sent) throw std::runtime_error("send failed");
      }
    }(channel, p, per_producer));
  }
  auto total = std::make_shared<std::atomic<long>>(0);
  TaskSet receivers(executor);
  for (int r = 0; r < 3; ++r) {
    receivers.spawn([](Channel<int> channel, std::shared_ptr<std::atomic<long>> total) -> asio::awaitable<void> {
      while (true) {
        auto value = co_await channel.receive();
        if (!value) co_return;
        *total += *value;
      }
    }(channel, total));
  }
  co_await senders.join();
  channel.close();
  co_await receivers.join();
  if (senders.first_error()) std::rethrow_exception(senders.first_error());
  co_return total->load();
}

TEST(RuntimeStressTest, ChannelDeliversEveryValueExactlyOnce) {
  Runtime runtime(4);
  const int producers = 6, per = 500, n = producers * per;
  EXPECT_EQ(runtime.block_on(produce_and_consume(producers, per)), static_cast<long>(n) * (n - 1) / 2);
}

asio::awaitable<int> bounded_concurrency(int workers, std::size_t permits) {
  auto executor = co_await asio::this_coro::executor;
  Semaphore semaphore(permits);
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto peak = std::make_shared<std::atomic<int>>(0);
  TaskSet tasks(executor);
  for (int i = 0; i < workers; ++i) {
    tasks.spawn([](Semaphore semaphore, std::shared_ptr<std::atomic<int>> inside,
                   std::shared_ptr<std::atomic<int>> peak) -> asio::awaitable<void> {
      for (int round = 0; round < 20; ++round) {
        auto permit = co_await semaphore.acquire(1);
        const int now = ++*inside;
        int seen = peak->load();
        while (now > seen && !peak->compare_exchange_weak(seen, now)) {
        }
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        --*inside;
      }
    }(semaphore, inside, peak));
  }
  co_await tasks.join();
  if (tasks.first_error()) std::rethrow_exception(tasks.first_error());
  co_return peak->load();
}

TEST(RuntimeStressTest, SemaphoreNeverAdmitsMoreThanItsPermits) {
  Runtime runtime(4);
  const int peak = runtime.block_on(bounded_concurrency(32, 3));
  EXPECT_LE(peak, 3);
  EXPECT_GE(peak, 1);
}

asio::awaitable<int> cancel_while_waking(int rounds) {
  // Waiters are woken and cancelled at the same time from different threads; every round must
  // end (no waiter left hanging) and the notify must not be lost when the waiter was cancelled.
  auto executor = co_await asio::this_coro::executor;
  int completed = 0;
  for (int i = 0; i < rounds; ++i) {
    Notify notify;
    TaskSet tasks(executor);
    tasks.spawn([](Notify notify) -> asio::awaitable<void> { co_await notify.wait(); }(notify));
    std::thread waker([notify]() mutable { notify.notify_one(); });
    tasks.cancel_all();
    co_await tasks.join();
    waker.join();
    ++completed;
  }
  co_return completed;
}

TEST(RuntimeStressTest, WakeRacingCancellationAlwaysEnds) {
  Runtime runtime(4);
  EXPECT_EQ(runtime.block_on(cancel_while_waking(300)), 300);
}

asio::awaitable<int> mutex_counter(int tasks_count, int increments) {
  auto executor = co_await asio::this_coro::executor;
  auto mutex = std::make_shared<AsyncMutex>();
  auto counter = std::make_shared<int>(0);
  TaskSet tasks(executor);
  for (int t = 0; t < tasks_count; ++t) {
    tasks.spawn([](std::shared_ptr<AsyncMutex> mutex, std::shared_ptr<int> counter, int n) -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) {
        auto guard = co_await mutex->lock();
        const int before = *counter;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        *counter = before + 1;
      }
    }(mutex, counter, increments));
  }
  co_await tasks.join();
  co_return *counter;
}

TEST(RuntimeStressTest, AsyncMutexExcludes) {
  Runtime runtime(4);
  EXPECT_EQ(runtime.block_on(mutex_counter(8, 100)), 800);
}

asio::awaitable<std::expected<int, AsyncError>> wait_on_manual_clock(ManualClock* clock, Watch<int> watch) {
  auto rx = watch.subscribe();
  auto waiting = rx.wait_until_for(*clock, 30s, [](int v) { return v == 3; });
  co_return co_await std::move(waiting);
}

TEST(RuntimeStressTest, ManualClockTimesOutWaitsOnRuntimeThreads) {
  Runtime runtime(2);
  ManualClock clock;
  Watch<int> watch(0);
  auto future = runtime.spawn_future(wait_on_manual_clock(&clock, watch));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  watch.set(1);
  clock.advance(30s);
  auto result = future.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AsyncError::timed_out);
}

asio::awaitable<void> wait_for_blocking_job(BlockingPool* pool, std::shared_ptr<std::promise<void>> started,
                                            std::shared_future<void> release) {
  auto job = [started, release] {
    started->set_value();
    release.wait();
    return 7;
  };
  auto blocking = run_blocking(*pool, std::move(job));
  co_await std::move(blocking);
}

TEST(RuntimeTest, BlockingJobEndingAfterItsRuntimeIsDestroyedTouchesNothingOfIt) {
  BlockingPool pool("outlive-test", 1);
  auto started = std::make_shared<std::promise<void>>();
  auto job_started = started->get_future();
  std::promise<void> release;
  // On the heap, so that a post into the destroyed context is a use after free a sanitizer sees.
  auto runtime = std::make_unique<Runtime>(2);
  runtime->spawn(wait_for_blocking_job(&pool, started, release.get_future().share()));
  job_started.wait();
  runtime.reset();  // the task waiting for the job is abandoned with its runtime
  release.set_value();
  // The pool's only thread runs this once the first job has delivered its result.
  std::promise<void> after;
  pool.submit([&after] { after.set_value(); });
  after.get_future().wait();
}

// A frame-local whose destructor counts: it runs only when its coroutine frame is destroyed.
struct CountsItsEnd {
  std::shared_ptr<std::atomic<int>> ended;
  ~CountsItsEnd() {
    if (ended) ended->fetch_add(1);
  }
};

asio::awaitable<void> wait_on_own_notify() {
  // The primitive lives only in the waiting frame: nothing outside can ever wake it.
  Notify notify;
  co_await notify.wait();
}

asio::awaitable<void> never_ends(int kind, ManualClock* manual, Notify* shared, std::shared_ptr<std::atomic<int>> ended,
                                 std::shared_ptr<std::atomic<int>> started) {
  CountsItsEnd guard{std::move(ended)};
  started->fetch_add(1);
  switch (kind) {
    case 0: co_await sleep_for(*manual, std::chrono::hours(1)); break;
    case 1: co_await sleep_for(system_clock(), std::chrono::hours(1)); break;
    case 2: co_await shared->wait(); break;
    case 3: co_await wait_on_own_notify(); break;
  }
}

// Waits that nothing ends (a manual clock never advanced, a long real sleep, a notify nobody
// signals, one only its own frame can reach) do not outlive their runtime: its end destroys
// the suspended frames and everything they hold.
TEST(RuntimeTest, SuspendedFramesAreDestroyedWithTheirRuntime) {
  ManualClock manual;
  Notify shared;
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  constexpr int kKinds = 4;
  {
    Runtime runtime(2);
    for (int kind = 0; kind < kKinds; ++kind) runtime.spawn(never_ends(kind, &manual, &shared, ended, started));
    auto pending = runtime.spawn_future(never_ends(2, &manual, &shared, ended, started));
    while (started->load() != kKinds + 1) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(manual.wait_for_waiters(1));
    std::this_thread::sleep_for(20ms);  // let every task reach its wait
    EXPECT_EQ(ended->load(), 0);
  }
  EXPECT_EQ(ended->load(), kKinds + 1);
  // The manual clock no longer calls into the ended waits.
  manual.advance(std::chrono::hours(2));
  shared.notify_one();
}

// Every thread of the runtime runs the context inside the wrapper, so per-thread registrations
// held by the wrapper cover all work the runtime does.
thread_local bool t_inside_wrapper = false;

TEST(RuntimeTest, ThreadWrapperSurroundsEveryThreadsRun) {
  std::atomic<int> wrapped{0};
  {
    Runtime runtime(3, "wrap-rt", [&](const asio::any_io_executor&, const std::function<void()>& body) {
      ++wrapped;
      t_inside_wrapper = true;
      body();
      t_inside_wrapper = false;
    });
    auto inside = runtime.block_on([]() -> asio::awaitable<bool> { co_return t_inside_wrapper; }());
    EXPECT_TRUE(inside);
  }
  EXPECT_EQ(wrapped.load(), 3);
}


// --- Serving lanes -----------------------------------------------------------------------------

struct LaneVisit {
  std::set<std::thread::id> threads;  // every thread the task resumed on
  bool counted_as_runtime = true;     // `on_runtime_thread` and the shared `current_executor` at each step
};

// Resumes after every kind of wait a connection's work makes (a real timer, a manual clock, a
// wake from a thread outside the runtime, a blocking job) and notes the thread each time.
asio::awaitable<LaneVisit> visit_waits(Runtime* runtime, ManualClock* manual, Notify* outside) {
  LaneVisit visit;
  auto note = [&] {
    visit.threads.insert(std::this_thread::get_id());
    visit.counted_as_runtime = visit.counted_as_runtime && runtime->on_runtime_thread() && current_executor() &&
                               *current_executor() == runtime->executor();
  };
  note();
  co_await sleep_for(system_clock(), 1ms);
  note();
  co_await sleep_for(*manual, 1s);
  note();
  co_await outside->wait();
  note();
  auto job = [] { return 1; };
  auto blocking = run_blocking(std::move(job));
  co_await std::move(blocking);
  note();
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  note();
  co_return visit;
}

asio::awaitable<int> block_on_inside(Runtime* runtime) { co_return runtime->block_on(add(1, 2)); }

// What starts on a lane resumes on that lane's one thread after every wait, whoever ended it;
// each lane has a thread of its own, none of them one of the shared threads.
TEST(RuntimeLanesTest, WorkOnALaneStaysOnItsThread) {
  constexpr std::size_t kLanes = 3;
  Runtime runtime(2, "lanes-rt", {}, kLanes);
  ASSERT_EQ(runtime.lane_count(), kLanes);
  ManualClock manual;
  std::vector<Notify> outside(kLanes);
  std::vector<std::future<LaneVisit>> visits;
  for (std::size_t i = 0; i < kLanes; ++i) {
    visits.push_back(asio::co_spawn(runtime.lane(i), visit_waits(&runtime, &manual, &outside[i]), asio::use_future));
  }
  ASSERT_TRUE(manual.wait_for_waiters(kLanes));
  manual.advance(2s);
  // The wakes come from this thread, outside the runtime; a wake before the wait is kept.
  for (auto& notify : outside) notify.notify_one();
  std::set<std::thread::id> lane_threads;
  for (auto& visit : visits) {
    const LaneVisit seen = visit.get();
    EXPECT_EQ(seen.threads.size(), 1u);
    EXPECT_TRUE(seen.counted_as_runtime);
    lane_threads.insert(seen.threads.begin(), seen.threads.end());
  }
  EXPECT_EQ(lane_threads.size(), kLanes);
  auto shared_thread = runtime.block_on([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  EXPECT_EQ(lane_threads.count(shared_thread), 0u);
  EXPECT_THROW(asio::co_spawn(runtime.lane(0), block_on_inside(&runtime), asio::use_future).get(), std::logic_error);
}

// A frame suspended on one context that holds a timer of another: shared → lane and lane →
// shared. The frames end with the runtime, whichever context each waits on.
asio::awaitable<void> hold_timer_of(asio::io_context* other, std::shared_ptr<std::atomic<int>> ended,
                                    std::shared_ptr<std::atomic<int>> started) {
  CountsItsEnd guard{std::move(ended)};
  asio::steady_timer foreign(*other);
  foreign.expires_after(std::chrono::hours(1));
  started->fetch_add(1);
  Notify never;
  co_await never.wait();
}

asio::awaitable<void> wait_on_timer_of(asio::io_context* other, std::shared_ptr<std::atomic<int>> ended,
                                       std::shared_ptr<std::atomic<int>> started) {
  CountsItsEnd guard{std::move(ended)};
  asio::steady_timer foreign(*other);
  foreign.expires_after(std::chrono::hours(1));
  started->fetch_add(1);
  co_await foreign.async_wait(asio::use_awaitable);
}

TEST(RuntimeLanesTest, SuspendedFramesOnEveryContextAreDestroyedWithTheRuntime) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  ManualClock manual;
  int spawned = 0;
  {
    // On the heap, so that a frame touching a destroyed context is a use after free a sanitizer sees.
    auto runtime = std::make_unique<Runtime>(2, "lanes-end", Runtime::ThreadWrapper{}, 2);
    for (std::size_t i = 0; i < runtime->lane_count(); ++i) {
      asio::co_spawn(runtime->context(), hold_timer_of(&runtime->lane(i), ended, started), asio::detached);
      asio::co_spawn(runtime->context(), wait_on_timer_of(&runtime->lane(i), ended, started), asio::detached);
      asio::co_spawn(runtime->lane(i), hold_timer_of(&runtime->context(), ended, started), asio::detached);
      asio::co_spawn(runtime->lane(i), wait_on_timer_of(&runtime->context(), ended, started), asio::detached);
      asio::co_spawn(runtime->lane(i), never_ends(0, &manual, nullptr, ended, started), asio::detached);
      spawned += 5;
    }
    while (started->load() != spawned) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // let every task reach its wait
    EXPECT_EQ(ended->load(), 0);
  }
  EXPECT_EQ(ended->load(), spawned);
  manual.advance(std::chrono::hours(2));
}

TEST(RuntimeLanesTest, ThreadWrapperSurroundsEveryLanesRun) {
  std::atomic<int> wrapped{0};
  std::atomic<int> given_shared{0};
  {
    Runtime* self = nullptr;
    std::promise<void> made;
    auto ready = made.get_future().share();
    Runtime runtime(1, "wrap-lanes", [&](const asio::any_io_executor& executor, const std::function<void()>& body) {
      ready.wait();
      ++wrapped;
      if (executor == self->executor()) ++given_shared;
      t_inside_wrapper = true;
      body();
      t_inside_wrapper = false;
    }, 2);
    self = &runtime;
    made.set_value();
    for (std::size_t i = 0; i < runtime.lane_count(); ++i) {
      auto inside = asio::co_spawn(runtime.lane(i), []() -> asio::awaitable<bool> { co_return t_inside_wrapper; }(),
                                   asio::use_future);
      EXPECT_TRUE(inside.get());
    }
  }
  EXPECT_EQ(wrapped.load(), 3);
  EXPECT_EQ(given_shared.load(), 3);
}

}  // namespace
}  // namespace vellumo::common::async
