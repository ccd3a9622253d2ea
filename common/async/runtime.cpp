#include "common/async/runtime.h"

#include <pthread.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "common/async/race.h"

namespace vellumo::common::async {
namespace {

thread_local std::optional<asio::any_io_executor> t_current_executor;
thread_local const Runtime* t_current_runtime = nullptr;

constexpr auto kBlockingIdleLimit = std::chrono::seconds(30);

}  // namespace

void set_thread_name(const std::string& name) noexcept {
  const std::string cut = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::optional<asio::any_io_executor> current_executor() noexcept { return t_current_executor; }

void set_current_executor(std::optional<asio::any_io_executor> executor) noexcept {
  t_current_executor = std::move(executor);
}

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads;
  std::string thread_name;
  bool stopping = false;
};

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->thread_name = std::move(thread_name);
}

BlockingPool::~BlockingPool() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->work_ready.notify_all();
}

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  // An idle thread takes the job unless the jobs already queued claim every idle thread.
  if (state_->jobs.size() <= state_->idle || state_->threads >= state_->max_threads) {
    state_->work_ready.notify_one();
    return;
  }
  ++state_->threads;
  lock.unlock();
  std::thread([state = state_] {
    set_thread_name(state->thread_name);
    std::unique_lock lock(state->mutex);
    while (true) {
      if (!state->jobs.empty()) {
        auto job = std::move(state->jobs.front());
        state->jobs.pop_front();
        lock.unlock();
        try {
          job();
        } catch (const std::exception& e) {
          spdlog::error("[async] blocking job failed: {}", e.what());
        } catch (...) {
          spdlog::error("[async] blocking job failed");
        }
        job = nullptr;
        lock.lock();
        continue;
      }
      if (state->stopping) break;
      ++state->idle;
      const bool woken = state->work_ready.wait_for(lock, kBlockingIdleLimit,
                                                    [&] { return !state->jobs.empty() || state->stopping; });
      --state->idle;
      if (!woken) break;
    }
    --state->threads;
  }).detach();
}

BlockingPool& blocking_pool() {
  // Never destroyed: detached threads may still use it while the process ends.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

Runtime::Runtime(std::size_t threads, std::string name, ThreadWrapper wrap) : Runtime(threads, std::move(name), std::move(wrap), 0) {}

Runtime::Runtime(std::size_t threads, std::string name, ThreadWrapper wrap, std::size_t lanes)
    : work_(asio::make_work_guard(context_)) {
  if (threads == 0) threads = 1;
  lanes_.reserve(lanes);
  lane_work_.reserve(lanes);
  for (std::size_t i = 0; i < lanes; ++i) {
    lanes_.push_back(std::make_unique<Context>());
    lane_work_.push_back(asio::make_work_guard(*lanes_.back()));
  }
  threads_.reserve(threads + lanes);
  for (std::size_t i = 0; i < threads; ++i) start_thread(name + "-" + std::to_string(i), context_, wrap);
  for (std::size_t i = 0; i < lanes; ++i) start_thread(name + "-l" + std::to_string(i), *lanes_[i], wrap);
}

void Runtime::start_thread(std::string thread_name, asio::io_context& context, const ThreadWrapper& wrap) {
  threads_.emplace_back([this, thread_name = std::move(thread_name), &context, wrap] {
    set_thread_name(thread_name);
    // A lane's thread too counts as the runtime's: what it starts elsewhere goes to the shared
    // context, and it must not block on the runtime either.
    set_current_executor(context_.get_executor());
    t_current_runtime = this;
    const std::function<void()> body = [&context] { context.run(); };
    if (wrap) {
      wrap(context_.get_executor(), body);
    } else {
      body();
    }
    t_current_runtime = nullptr;
    set_current_executor(std::nullopt);
  });
}

Runtime::~Runtime() {
  shutdown();
  // Every context's suspended handlers (coroutine frames) are destroyed before any context is: a
  // frame on a lane may hold a timer or socket of the shared context, and the other way round.
  for (auto it = lanes_.rbegin(); it != lanes_.rend(); ++it) (*it)->shutdown();
  context_.shutdown();
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(context_, std::move(task), [](std::exception_ptr error) {
    if (!error || detail::is_aborted(error)) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      spdlog::error("[async] task failed: {}", e.what());
    } catch (...) {
      spdlog::error("[async] task failed");
    }
  });
}

void Runtime::shutdown() {
  work_.reset();
  lane_work_.clear();
  context_.stop();
  for (auto& lane : lanes_) lane->stop();
  for (auto& thread : threads_) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  threads_.clear();
  // A thread outside the runtime may still post into the context (a blocking job delivering its
  // result, now or long after): the context's destruction waits for posts under way and stops
  // later ones (see detail::deliver).
}

bool Runtime::on_runtime_thread() const noexcept { return t_current_runtime == this; }

}  // namespace vellumo::common::async
