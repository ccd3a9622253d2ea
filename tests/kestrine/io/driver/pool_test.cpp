#include "kestrine/io/driver/pool.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::io {
namespace {

TEST(IoPool, OneThreadRunsJobsInSubmissionOrder) {
  auto pool = IoPool::create(1);
  std::mutex m;
  std::vector<int> order;
  std::promise<void> done;
  for (int i = 0; i < 50; ++i) {
    pool->submit([&, i] {
      std::lock_guard g(m);
      order.push_back(i);
      if (i == 49) done.set_value();
    });
  }
  done.get_future().wait();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_LE(pool->live(), 1u);
}

TEST(IoPool, NeverStartsMoreThanMaxThreads) {
  auto pool = IoPool::create(3);
  std::latch release(1);
  std::atomic<int> running{0}, peak{0};
  std::vector<std::promise<void>> finished(10);
  for (int i = 0; i < 10; ++i) {
    pool->submit([&, i] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      release.wait();
      --running;
      finished[i].set_value();
    });
  }
  EXPECT_LE(pool->live(), 3u);
  release.count_down();
  for (auto& f : finished) f.get_future().wait();
  EXPECT_LE(peak.load(), 3);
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
  std::promise<void> ran;
  pool->submit([&] { ran.set_value(); });
  ran.get_future().wait();
  // The worker ends by itself once its idle wait finds no work.
  while (pool->live() != 0) std::this_thread::yield();
  std::promise<void> again;
  pool->submit([&] { again.set_value(); });
  again.get_future().wait();
}

TEST(IoPool, JobFailureReachesTheWaitingCoroutine) {
  auto pool = IoPool::create(2);
  auto task = [pool]() -> boost::asio::awaitable<int> {
    co_return co_await run_on_pool<int>(pool, []() -> int { throw std::runtime_error("job failed"); });
  };
  EXPECT_THROW(run_coro(task()), std::runtime_error);
  // The pool goes on serving.
  auto ok = [pool]() -> boost::asio::awaitable<int> { co_return co_await run_on_pool<int>(pool, [] { return 7; }); };
  EXPECT_EQ(run_coro(ok()), 7);
}

}  // namespace
}  // namespace kestrine::io
