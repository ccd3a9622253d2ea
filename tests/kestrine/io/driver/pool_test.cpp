#include "kestrine/io/driver/pool.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

#include <pthread.h>

#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::io {
namespace {

// Whatever a job touches lives in shared state that the job holds too: the
// test may end (and its locals go) while a worker is still returning from
// `set_value`.
TEST(IoPool, OneThreadRunsJobsInSubmissionOrder) {
  auto pool = IoPool::create(1);
  struct Shared {
    std::mutex m;
    std::vector<int> order;
    std::promise<void> done;
  };
  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < 50; ++i) {
    pool->submit([shared, i] {
      std::lock_guard g(shared->m);
      shared->order.push_back(i);
      if (i == 49) shared->done.set_value();
    });
  }
  shared->done.get_future().wait();
  std::lock_guard g(shared->m);
  ASSERT_EQ(shared->order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(shared->order[i], i);
  EXPECT_LE(pool->live(), 1u);
}

// Every worker names itself before it takes its first job, so a job always
// runs on a thread that carries the pool's name.
TEST(IoPool, EveryJobRunsOnAThreadThatCarriesThePoolsName) {
  auto pool = IoPool::create(4);
  struct Shared {
    std::mutex m;
    std::vector<std::string> names;
    std::latch release{1};
    std::latch finished{8};
  };
  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < 8; ++i) {
    pool->submit([shared] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard g(shared->m);
        shared->names.emplace_back(name);
      }
      shared->release.wait();  // holds its worker, so that several are started
      shared->finished.count_down();
    });
  }
  shared->release.count_down();
  shared->finished.wait();
  std::lock_guard g(shared->m);
  ASSERT_EQ(shared->names.size(), 8u);
  for (const std::string& name : shared->names) EXPECT_EQ(name.rfind("kestrine-io-", 0), 0u) << name;
}

TEST(IoPool, NeverStartsMoreThanMaxThreads) {
  auto pool = IoPool::create(3);
  struct Shared {
    std::latch release{1};
    std::atomic<int> running{0}, peak{0};
    std::latch finished{10};
  };
  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < 10; ++i) {
    pool->submit([shared] {
      int now = ++shared->running;
      int p = shared->peak.load();
      while (now > p && !shared->peak.compare_exchange_weak(p, now)) {
      }
      shared->release.wait();
      --shared->running;
      shared->finished.count_down();
    });
  }
  EXPECT_LE(pool->live(), 3u);
  shared->release.count_down();
  shared->finished.wait();
  EXPECT_LE(shared->peak.load(), 3);
}

// Leaves exactly one worker of the pool idle.
void warm_one_worker(IoPool& pool) {
  auto ran = std::make_shared<std::promise<void>>();
  pool.submit([ran] { ran->set_value(); });
  ran->get_future().wait();
  while (pool.idle() != 1) std::this_thread::yield();
}

// Two jobs submitted while exactly one worker is idle: the second finds the
// idle worker already claimed and starts a thread of its own, so the first job
// can wait for the second (which deadlocked when the woken worker still
// counted as free for every later job).
TEST(IoPool, JobThatWaitsForASecondJobCompletes) {
  auto pool = IoPool::create(2);
  warm_one_worker(*pool);
  struct Shared {
    std::latch second_ran{1};
    std::promise<bool> first_saw_second;
  };
  auto shared = std::make_shared<Shared>();
  auto outcome = shared->first_saw_second.get_future();
  pool->submit([shared] {
    // Bounded so that a broken pool fails the test instead of hanging it.
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
      seen = shared->second_ran.try_wait();
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    shared->first_saw_second.set_value(seen);
  });
  pool->submit([shared] { shared->second_ran.count_down(); });
  EXPECT_TRUE(outcome.get());
  EXPECT_EQ(pool->live(), 2u);
}

// Two long jobs with one idle worker and room for another run side by side:
// each one, while running, sees the other running too.
TEST(IoPool, TwoJobsWithOneIdleWorkerOverlap) {
  auto pool = IoPool::create(4);
  warm_one_worker(*pool);
  struct Shared {
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::latch done{2};
  };
  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < 2; ++i) {
    pool->submit([shared] {
      int now = ++shared->running;
      int p = shared->peak.load();
      while (now > p && !shared->peak.compare_exchange_weak(p, now)) {
      }
      // Waits (boundedly) for the other job to be running at the same time.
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

TEST(IoPool, FailedStartWithNoWorkerRunsOldestJobOnSubmitter) {
  auto pool = IoPool::create(2, kIoWorkerIdleTimeout, [](std::move_only_function<void()>) { return false; });
  std::thread::id ran_on;
  pool->submit([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(pool->live(), 0u);
}

TEST(IoPool, IdleWorkersRetire) {
  auto pool = IoPool::create(2, std::chrono::milliseconds(1));
  auto ran = std::make_shared<std::promise<void>>();
  pool->submit([ran] { ran->set_value(); });
  ran->get_future().wait();
  // The worker ends by itself once its idle wait finds no work.
  while (pool->live() != 0) std::this_thread::yield();
  auto again = std::make_shared<std::promise<void>>();
  pool->submit([again] { again->set_value(); });
  again->get_future().wait();
}

TEST(IoPool, JobFailureReachesTheWaitingCoroutine) {
  auto pool = IoPool::create(2);
  auto task = [pool]() -> boost::asio::awaitable<int> {
    auto blocking = run_on_pool<int>(pool, []() -> int { throw std::runtime_error("job failed"); });
    co_return co_await std::move(blocking);
  };
  EXPECT_THROW(run_coro(task()), std::runtime_error);
  // The pool goes on serving.
  auto ok = [pool]() -> boost::asio::awaitable<int> {
    auto blocking = run_on_pool<int>(pool, [] { return 7; });
    co_return co_await std::move(blocking);
  };
  EXPECT_EQ(run_coro(ok()), 7);
}

struct Gate {
  std::latch open{1};
  std::atomic<bool> job_ended{false};
};

boost::asio::awaitable<int> wait_for_gated_job(std::shared_ptr<IoPool> pool, std::shared_ptr<Gate> gate) {
  auto job = [gate] {
    gate->open.wait();
    gate->job_ended = true;
    return 5;
  };
  auto blocking = run_on_pool<int>(pool, std::move(job));
  co_return co_await std::move(blocking);
}

// A cancelled wait completes at once with operation_aborted while the job is
// still blocked; the job then runs on and its result is dropped.
TEST(IoPool, CancelledWaitEndsAtOnceAndTheJobRunsOn) {
  auto pool = IoPool::create(2);
  auto gate = std::make_shared<Gate>();
  boost::asio::io_context ctx;
  boost::asio::cancellation_signal signal;
  std::optional<boost::system::error_code> outcome;
  boost::asio::co_spawn(ctx, wait_for_gated_job(pool, gate),
                        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, int) {
                          try {
                            if (e) std::rethrow_exception(e);
                            outcome = boost::system::error_code();
                          } catch (const boost::system::system_error& failure) {
                            outcome = failure.code();
                          }
                        }));
  ctx.poll();  // the coroutine now waits for its job
  EXPECT_FALSE(outcome);
  signal.emit(boost::asio::cancellation_type::terminal);
  ctx.run();  // returns once the wait has ended: the slot no longer keeps the context busy
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, boost::asio::error::operation_aborted);
  EXPECT_FALSE(gate->job_ended);
  gate->open.count_down();
  while (!gate->job_ended) std::this_thread::yield();
}

// The awaiting context is destroyed while its job is out (and, every other
// round, while the job is handing its result back): the result is dropped,
// nothing is posted to the destroyed context.
TEST(IoPool, ContextDestroyedWhileItsJobRuns) {
  auto pool = IoPool::create(4);
  std::vector<std::shared_ptr<Gate>> gates;
  for (int round = 0; round < 200; ++round) {
    auto gate = std::make_shared<Gate>();
    gates.push_back(gate);
    {
      boost::asio::io_context ctx;
      boost::asio::co_spawn(ctx, wait_for_gated_job(pool, gate), boost::asio::detached);
      ctx.poll();
      if (round % 2 == 1) gate->open.count_down();
    }
    if (round % 2 == 0) gate->open.count_down();
  }
  for (auto& gate : gates) {
    while (!gate->job_ended) std::this_thread::yield();
  }
}

}  // namespace
}  // namespace kestrine::io
