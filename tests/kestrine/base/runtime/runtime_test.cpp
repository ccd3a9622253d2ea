#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/timer.h"
#include "common/clock/clock.h"
#include "kestrine/base/runtime/runtime.h"

namespace kestrine::base {
namespace {

namespace asio = boost::asio;

TEST(ThreadBudget, PositiveCountParsing) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"8", 8},
      {"+8", 8},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {"-4", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++8", std::nullopt},
      {" 8", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_positive_count(c.text), c.expected) << "'" << c.text << "'";
  }
}

TEST(ThreadBudget, Defaults) {
  EXPECT_EQ(default_thread_counts(1, std::nullopt, 1), (ThreadBudget{2, 3, 2, 2}));
  EXPECT_EQ(default_thread_counts(2, std::nullopt, 4), (ThreadBudget{2, 3, 2, 4}));
  EXPECT_EQ(default_thread_counts(16, std::nullopt, 16), (ThreadBudget{16, 3, 2, 16}));
  EXPECT_EQ(default_thread_counts(16, 5, 16), (ThreadBudget{16, 3, 5, 16}));
  EXPECT_GE(processor_count(), 1u);
}

TEST(ThreadBudget, ScalingTable) {
  struct Case {
    ThreadBudget in;
    std::optional<std::uint64_t> cap;
    ThreadBudget expected;
  };
  const ThreadBudget sixteen{16, 3, 2, 16};
  const Case cases[] = {
      {sixteen, std::nullopt, sixteen},
      {sixteen, 8, {2, 2, 2, 2}},
      {sixteen, 16, {6, 2, 2, 6}},
      {sixteen, 20, {8, 2, 2, 8}},
      {sixteen, 36, {15, 3, 3, 15}},
      {sixteen, 37, sixteen},
      {sixteen, 100, sixteen},
      {{12, 3, 2, 12}, 13, {5, 2, 2, 4}},
      {{4, 3, 2, 4}, 6, {2, 2, 2, 2}},
      {{16, 3, 5, 16}, 20, scale_thread_counts_to({16, 3, 5, 16}, 20)},
  };
  for (const auto& c : cases) {
    ThreadBudget got = scale_thread_counts_to(c.in, c.cap);
    EXPECT_EQ(got, c.expected) << (c.cap ? *c.cap : 0) << " -> " << got.workers << ","
                               << got.blocking << "," << got.net << "," << got.io;
  }
  // The network entry is scaled like any other.
  ThreadBudget net = scale_thread_counts_to({16, 3, 5, 16}, 20);
  EXPECT_LE(net.workers + net.blocking + net.net + net.io, 20u);
}

TEST(ThreadBudget, BlockingPoolIsOneFewerAtLeastOne) {
  EXPECT_EQ(blocking_pool_size(2), 1u);
  EXPECT_EQ(blocking_pool_size(3), 2u);
  EXPECT_EQ(blocking_pool_size(1), 1u);
  EXPECT_EQ(blocking_pool_size(0), 1u);
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Runtimes, ThreadsAreNamedFromTheCounter) {
  std::atomic<std::uint64_t> counter{0};
  RuntimeOptions options{"test-net", "kestrine-net-", 2, 1, std::chrono::milliseconds(200), &counter};
  Runtime runtime(options);
  std::set<std::string> names;
  std::mutex m;
  // Two tasks that wait for each other run on both workers.
  std::promise<void> both;
  std::atomic<int> arrived{0};
  auto shared = both.get_future().share();
  for (int i = 0; i < 2; ++i) {
    asio::post(runtime.handle().executor(), [&, shared] {
      {
        std::lock_guard lock(m);
        names.insert(thread_name());
      }
      if (++arrived == 2) both.set_value();
      shared.wait();
    });
  }
  shared.wait();
  std::lock_guard lock(m);
  EXPECT_EQ(names, (std::set<std::string>{"kestrine-net-0", "kestrine-net-1"}));
}

struct TestContext : TaskContextValue {
  explicit TestContext(int v) : value(v) {}
  int value;
};

TEST(Runtimes, ContextFollowsTasksAndBlockingJobs) {
  Runtime runtime({"ctx", "kestrine-t-", 2, 2, std::chrono::milliseconds(200), nullptr});
  auto handle = runtime.handle();
  auto context = std::make_shared<TestContext>(42);
  std::promise<std::tuple<int, int, int, bool>> result;
  auto body = [](RuntimeHandle handle,
                 std::promise<std::tuple<int, int, int, bool>>* result) -> asio::awaitable<void> {
        int before = task_context_as<TestContext>() ? task_context_as<TestContext>()->value : -1;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        int after = task_context_as<TestContext>() ? task_context_as<TestContext>()->value : -1;
        auto blocking = handle.spawn_blocking([] {
          auto c = task_context_as<TestContext>();
          return c ? c->value : -1;
        });
        int in_blocking = co_await std::move(blocking);
        bool same_runtime = current_runtime_handle() == handle;
        result->set_value({before, after, in_blocking, same_runtime});
  };
  handle.spawn(body(handle, &result), context);
  auto [before, after, in_blocking, same_runtime] = result.get_future().get();
  EXPECT_EQ(before, 42);
  EXPECT_EQ(after, 42);
  EXPECT_EQ(in_blocking, 42);
  EXPECT_TRUE(same_runtime);
  EXPECT_FALSE(current_task_context().has_value());
}

TEST(Runtimes, NoContextOutsideAnyScope) {
  EXPECT_FALSE(current_task_context().has_value());
  {
    TaskContextScope scope(std::make_shared<TestContext>(1));
    EXPECT_EQ(task_context_as<TestContext>()->value, 1);
    {
      TaskContextScope inner(std::make_shared<TestContext>(2));
      EXPECT_EQ(task_context_as<TestContext>()->value, 2);
    }
    EXPECT_EQ(task_context_as<TestContext>()->value, 1);
  }
  EXPECT_FALSE(current_task_context().has_value());
}

TEST(Runtimes, ApplicationRuntimeThreadsAreRecognised) {
  asio::io_context app;
  auto app_handle = RuntimeHandle::from_executor(app.get_executor(), "application");
  bool same = false;
  std::thread thread([&] {
    RuntimeThreadRegistration registration(app_handle);
    asio::post(app, [&] { same = current_runtime_handle() == app_handle; });
    app.run();
  });
  thread.join();
  EXPECT_TRUE(same);
}

TEST(Runtimes, SpawnedTaskReportsFinished) {
  Runtime runtime({"fin", "kestrine-f-", 1, 1, std::chrono::milliseconds(200), nullptr});
  std::promise<void> go;
  auto gate = go.get_future().share();
  auto waiter = [](std::shared_future<void> g) -> asio::awaitable<void> {
    g.wait();
    co_return;
  };
  TaskHandle task = runtime.handle().spawn(waiter(gate));
  EXPECT_FALSE(task.is_finished());
  go.set_value();
  runtime.handle().block_on([]() -> asio::awaitable<int> { co_return 1; }());
  EXPECT_TRUE(task.is_finished());
}


// Leaves exactly one thread of the runtime's blocking pool idle.
void warm_one_blocking_thread(Runtime& runtime) {
  auto ran = std::make_shared<std::promise<void>>();
  runtime.handle().submit_blocking([ran] { ran->set_value(); });
  ran->get_future().wait();
  while (runtime.blocking_idle() != 1) std::this_thread::yield();
}

// With the default pool of two and one thread idle, a job that waits for a
// second job completes: the second job starts the other thread instead of
// queueing behind the first on the thread that was woken for it.
// Workers start as work waits for them. `blockers` handlers are posted at
// once from outside and each holds its worker until every one of them runs
// (a backlog larger than the workers); or the two first workers are held
// before one more handler is posted, which then waits with nothing more
// queued behind it (only the watchdog can see it); either way every handler
// runs, and no more workers start than the limit.
struct GrowthCase {
  const char* name;
  std::uint64_t limit;
  int blockers;
  bool late_one;  // one more handler posted once the first workers are all held
};

class RuntimeGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(RuntimeGrowth, WorkersStartAsWorkWaitsUpToTheLimit) {
  const GrowthCase c = GetParam();
  Runtime runtime({"grow", "kestrine-g-", c.limit, 1, std::chrono::milliseconds(1000), nullptr});
  EXPECT_EQ(runtime.worker_limit(), c.limit);
  EXPECT_EQ(runtime.worker_count(), std::min<std::uint64_t>(c.limit, 2));
  const int total = c.blockers + (c.late_one ? 1 : 0);
  std::latch began(c.blockers);
  std::latch all_ran(total);
  std::atomic<bool> give_up{false};
  auto hold = [&] {
    began.count_down();
    all_ran.count_down();
    // Bounded: a runtime that never grows fails the test instead of hanging it.
    for (int i = 0; i < 20000 && !all_ran.try_wait() && !give_up.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  for (int i = 0; i < c.blockers; ++i) asio::post(runtime.handle().executor(), hold);
  if (c.late_one) {
    began.wait();
    asio::post(runtime.handle().executor(), [&] { all_ran.count_down(); });
  }
  bool ran = false;
  for (int i = 0; i < 10000 && !ran; ++i) {
    ran = all_ran.try_wait();
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  give_up.store(true);
  EXPECT_TRUE(ran) << c.name << ": " << runtime.worker_count() << " workers";
  EXPECT_GE(runtime.worker_count(), std::min<std::uint64_t>(c.limit, static_cast<std::uint64_t>(total)));
  EXPECT_LE(runtime.worker_count(), c.limit);
}

INSTANTIATE_TEST_SUITE_P(Cases, RuntimeGrowth,
                         ::testing::Values(GrowthCase{"backlog", 8, 8, false},
                                           GrowthCase{"backlog_at_the_limit", 3, 3, false},
                                           GrowthCase{"held_then_one_more", 4, 2, true},
                                           GrowthCase{"one_worker", 1, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockingPool, JobThatWaitsForASecondJobCompletes) {
  Runtime runtime({"pair", "kestrine-p-", 1, blocking_pool_size(DEFAULT_BLOCKING_BUDGET),
                   std::chrono::milliseconds(10000), nullptr});
  ASSERT_EQ(runtime.blocking_limit(), 2u);
  warm_one_blocking_thread(runtime);
  struct Shared {
    std::latch second_ran{1};
    std::promise<bool> first_saw_second;
  };
  auto shared = std::make_shared<Shared>();
  auto outcome = shared->first_saw_second.get_future();
  runtime.handle().submit_blocking([shared] {
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
      seen = shared->second_ran.try_wait();
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    shared->first_saw_second.set_value(seen);
  });
  runtime.handle().submit_blocking([shared] { shared->second_ran.count_down(); });
  EXPECT_TRUE(outcome.get());
}

// Two long jobs with one idle thread run side by side (each sees the other
// running), rather than one after the other.
TEST(BlockingPool, TwoJobsWithOneIdleThreadOverlap) {
  Runtime runtime({"overlap", "kestrine-o-", 1, 4, std::chrono::milliseconds(10000), nullptr});
  warm_one_blocking_thread(runtime);
  struct Shared {
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::latch done{2};
  };
  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < 2; ++i) {
    runtime.handle().submit_blocking([shared] {
      int now = ++shared->running;
      int p = shared->peak.load();
      while (now > p && !shared->peak.compare_exchange_weak(p, now)) {
      }
      for (int k = 0; k < 2000 && shared->peak.load() < 2; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      --shared->running;
      shared->done.count_down();
    });
  }
  shared->done.wait();
  EXPECT_EQ(shared->peak.load(), 2);
}

// A runtime destroyed while a task waits for a blocking job: the job ends
// later and its result is dropped; nothing is posted into the destroyed
// context. Every other round the job ends while the runtime is going away.
TEST(Runtimes, DestroyedWithBlockingJobsInFlight) {
  struct Gate {
    std::latch entered{1};
    std::latch open{1};
    std::atomic<bool> ended{false};
  };
  std::vector<std::shared_ptr<Gate>> gates;
  for (int round = 0; round < 200; ++round) {
    auto gate = std::make_shared<Gate>();
    gates.push_back(gate);
    auto runtime = std::make_unique<Runtime>(
        RuntimeOptions{"teardown", "kestrine-d-", 1, 1, std::chrono::milliseconds(50), nullptr});
    auto task = [](RuntimeHandle handle, std::shared_ptr<Gate> gate) -> asio::awaitable<void> {
      auto job = [gate] {
        gate->entered.count_down();
        gate->open.wait();
        gate->ended = true;
        return 1;
      };
      // Resumed only when the job ends before the runtime's threads stop.
      auto blocking = handle.spawn_blocking(std::move(job));
      co_await std::move(blocking);
    };
    auto handle = runtime->handle();
    handle.spawn(task(handle, gate));
    gate->entered.wait();
    if (round % 2 == 1) {
      std::thread destroy([&runtime] { runtime.reset(); });
      gate->open.count_down();
      destroy.join();
    } else {
      runtime.reset();
      gate->open.count_down();
    }
    // A stopped runtime takes no more work.
    EXPECT_FALSE(handle.running());
    EXPECT_TRUE(handle.spawn([]() -> asio::awaitable<void> { co_return; }()).is_finished());
    EXPECT_THROW(handle.block_on([]() -> asio::awaitable<int> { co_return 1; }()), std::runtime_error);
  }
  for (auto& gate : gates) {
    while (!gate->ended) std::this_thread::yield();
  }
}

// Blocking threads are detached: one started for a job just before its runtime
// ends may begin after the runtime is gone. It still names itself from its
// pool's counter and runs its job (AddressSanitizer saw the old counter, which
// lived with the runtime, read after it was freed).
TEST(Runtimes, ABlockingThreadStartedAsItsRuntimeEndsRunsItsJob) {
  struct Seen {
    std::mutex lock;
    std::set<std::string> names;
    std::atomic<int> ran{0};
  };
  auto seen = std::make_shared<Seen>();
  constexpr int kRounds = 50;
  constexpr int kJobs = 4;
  for (int round = 0; round < kRounds; ++round) {
    auto runtime = std::make_unique<Runtime>(
        RuntimeOptions{"late", "kestrine-l-", 1, kJobs, std::chrono::milliseconds(20), nullptr});
    for (int job = 0; job < kJobs; ++job) {
      runtime->handle().submit_blocking([seen] {
        {
          std::lock_guard hold(seen->lock);
          seen->names.insert(thread_name());
        }
        seen->ran.fetch_add(1);
      });
    }
    runtime.reset();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen->ran.load() != kRounds * kJobs && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(seen->ran.load(), kRounds * kJobs);
  std::lock_guard hold(seen->lock);
  for (const auto& name : seen->names) EXPECT_EQ(name.rfind("kestrine-l-", 0), 0u) << name;
}

// Where the calling thread's stack is now (a plain function's local: a
// coroutine's own locals live in its frame on the heap).
[[gnu::noinline]] std::uintptr_t stack_position() {
  volatile char probe = 0;
  return reinterpret_cast<std::uintptr_t>(&probe);
}

// A chain of tasks, each spawning the next from the runtime's thread, keeps
// that thread's stack where it was: a spawned task starts from the queue, not
// inside its spawner (a walk down a folder chain thousands deep spawns so).
TEST(Runtimes, TasksSpawningTasksDoNotGrowTheStack) {
  Runtime runtime({"chain", "kestrine-s-", 1, 1, std::chrono::milliseconds(200), nullptr});
  struct Chain {
    RuntimeHandle handle;
    std::vector<std::uintptr_t> positions;
    std::promise<void> done;
  };
  constexpr int kLevels = 2000;
  auto chain = std::make_shared<Chain>(Chain{runtime.handle(), {}, {}});
  struct Level {
    static asio::awaitable<void> run(std::shared_ptr<Chain> chain, int left) {
      chain->positions.push_back(stack_position());
      if (left == 0) {
        chain->done.set_value();
        co_return;
      }
      chain->handle.spawn(run(chain, left - 1));
    }
  };
  auto finished = chain->done.get_future();
  runtime.handle().spawn(Level::run(chain, kLevels));
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(chain->positions.size(), static_cast<std::size_t>(kLevels + 1));
  const auto [lowest, highest] = std::minmax_element(chain->positions.begin(), chain->positions.end());
  EXPECT_LT(*highest - *lowest, 64u * 1024u) << "the stack grew with the chain";
}

// A cancelled wait for a blocking job ends at once with operation_aborted.
TEST(Runtimes, CancelledBlockingWaitEndsAtOnce) {
  Runtime runtime({"cancel", "kestrine-c-", 1, 1, std::chrono::milliseconds(200), nullptr});
  auto open = std::make_shared<std::latch>(1);
  asio::cancellation_signal signal;
  std::promise<boost::system::error_code> outcome;
  auto task = [](RuntimeHandle handle, std::shared_ptr<std::latch> open) -> asio::awaitable<void> {
    auto job = [open] { open->wait(); };
    auto blocking = handle.spawn_blocking(std::move(job));
    co_await std::move(blocking);
  };
  auto handle = runtime.handle();
  asio::post(handle.executor(), [&] {
    asio::co_spawn(handle.executor(), task(handle, open),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                     try {
                       if (e) std::rethrow_exception(e);
                       outcome.set_value({});
                     } catch (const boost::system::system_error& failure) {
                       outcome.set_value(failure.code());
                     }
                   }));
    // Emitted on the runtime's thread once the task waits for its job.
    asio::post(handle.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  });
  EXPECT_EQ(outcome.get_future().get(), asio::error::operation_aborted);
  open->count_down();
}

TEST(ThreadBudget, CeilingCutsEveryEntry) {
  auto in = ThreadBudget{1000, 3, 100000, 16};
  auto reading = clamp_thread_counts(in);
  EXPECT_EQ(reading.budget, (ThreadBudget{RUNTIME_THREAD_CEILING, 3, RUNTIME_THREAD_CEILING, 16}));
  ASSERT_EQ(reading.warnings.size(), 2u);
  EXPECT_EQ(reading.warnings[1], "KESTRINE_NET_THREADS of 100000 exceeds the 256-thread ceiling; using 256");
  EXPECT_TRUE(clamp_thread_counts({8, 3, 2, 16}).warnings.empty());

  const char* before = std::getenv("KESTRINE_NET_THREADS");
  std::string saved = before ? before : "";
  ::setenv("KESTRINE_NET_THREADS", "100000", 1);
  EXPECT_EQ(runtime_thread_counts().net, RUNTIME_THREAD_CEILING);
  if (before) {
    ::setenv("KESTRINE_NET_THREADS", saved.c_str(), 1);
  } else {
    ::unsetenv("KESTRINE_NET_THREADS");
  }
}

// A task still suspended when its runtime ends is destroyed with it, also
// when what it waits on lives as long as the task itself (a clock the frame
// holds, that nobody advances): the runtime's end cancels the wait, and the
// frame goes with the stopped context instead of leaking.
TEST(Runtimes, SuspendedTasksAreDestroyedWhenTheirRuntimeEnds) {
  struct Marker {
    std::shared_ptr<std::atomic<int>> destroyed;
    ~Marker() {
      if (destroyed) destroyed->fetch_add(1);
    }
  };
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<vellumo::common::ManualClock> clock_seen;
  constexpr int kTasks = 3;
  {
    Runtime runtime({"ending", "kestrine-e-", 2, 1, std::chrono::milliseconds(200), nullptr});
    auto clock = std::make_shared<vellumo::common::ManualClock>();
    clock_seen = clock;
    auto sleeper = [](std::shared_ptr<vellumo::common::ManualClock> held,
                      std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<void> {
      Marker marker{std::move(count)};
      co_await vellumo::common::async::sleep_for(*held, std::chrono::hours(1));
    };
    for (int i = 0; i < kTasks; ++i) runtime.handle().spawn(sleeper(clock, destroyed));
    ASSERT_TRUE(clock->wait_for_waiters(kTasks));
    EXPECT_EQ(destroyed->load(), 0);
  }
  EXPECT_EQ(destroyed->load(), kTasks);
  EXPECT_TRUE(clock_seen.expired()) << "the frames let go of what they held";
}

}  // namespace
}  // namespace kestrine::base

namespace kestrine::base {
namespace {

// The end of a runtime cancels its tasks only once no worker resumes any of
// them: a task running when its runtime begins to end never sees its
// cancellation arrive from another thread while it runs (the slot is the
// resuming thread's; another thread's emission would race it).
TEST(Runtimes, EndingRuntimeCancelsNoTaskWhileItRuns) {
  std::atomic<bool> cancelled_while_running{false};
  std::atomic<bool> finished{false};
  std::latch started(1);
  {
    Runtime runtime({"ending-run", "kestrine-r-", 2, 1, std::chrono::milliseconds(200), nullptr});
    RuntimeHandle handle = runtime.handle();
    auto busy = [](RuntimeHandle handle, std::latch& started, std::atomic<bool>& seen,
                   std::atomic<bool>& finished) -> asio::awaitable<void> {
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      started.count_down();
      while (handle.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The runtime is ending; this task holds its worker a while longer.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
      while (std::chrono::steady_clock::now() < until) {
        if (state.cancelled() != asio::cancellation_type::none) seen.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      finished.store(true);
    };
    handle.spawn(busy(handle, started, cancelled_while_running, finished));
    started.wait();
  }
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(cancelled_while_running.load()) << "a cancellation arrived from another thread while the task ran";
}

}  // namespace
}  // namespace kestrine::base

namespace kestrine::base {
namespace {

// What a library torn down at exit stands for: made before the network runtime
// is built, so its end comes after the runtime's own exit handler.
struct TornDownAtExit {
  std::atomic<bool> gone{false};
  ~TornDownAtExit() {
    gone.store(true);
    // A task still running on the runtime has time to see it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
};

asio::awaitable<void> busy_until_torn_down(const TornDownAtExit* library, std::atomic<bool>* running) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    running->store(true);
    if (library->gone.load()) {
      std::fprintf(stderr, "a network task ran after the libraries were torn down\n");
      std::_Exit(3);
    }
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// A network task that never ends (a reconnection in the background) does not go
// on while the process tears down the libraries it uses.
TEST(Runtimes, TheNetworkRuntimeStopsItsTasksBeforeTheProcessTearsDownItsLibraries) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static TornDownAtExit library;
        static std::atomic<bool> running{false};
        net_runtime_handle().spawn(busy_until_torn_down(&library, &running));
        while (!running.load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrine::base
