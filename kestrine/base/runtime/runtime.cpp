#include "kestrine/base/runtime/runtime.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <future>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "kestrine/base/executor_adapter.h"
#include "kestrine/base/log.h"
#include "kestrine/io/driver/settings.h"

namespace kestrine::base {

namespace {
thread_local const RuntimeHandle* t_runtime = nullptr;

void name_thread(const std::string& name) {
  // The kernel keeps 15 bytes of a thread name.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}
}  // namespace

namespace detail {

// A pool of threads for blocking jobs: started on demand up to its limit; an
// idle thread ends after the keep-alive.
class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  // With no `counter`, the pool names its threads from a counter of its own: a
  // detached thread may start after the runtime that made it is gone, so what it
  // reads lives as long as the pool it holds.
  BlockingPool(std::uint64_t limit, std::chrono::milliseconds keep_alive, std::string prefix,
               std::atomic<std::uint64_t>* counter)
      : limit_(std::max<std::uint64_t>(limit, 1)),
        keep_alive_(keep_alive),
        prefix_(std::move(prefix)),
        counter_(counter ? counter : &own_counter_) {}

  std::atomic<std::uint64_t>* counter() const { return counter_; }

  void set_runtime(std::weak_ptr<RuntimeCore> runtime) { runtime_ = std::move(runtime); }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t idle() {
    std::lock_guard lock(mutex_);
    return idle_;
  }

  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    // Every queued job claims one idle thread; a woken thread that has not yet
    // taken its job still counts as idle and its job is still queued. So a job
    // beyond the idle threads starts a thread of its own (up to the limit) and
    // never waits behind a job that an idle thread was woken for.
    if (queue_.size() <= idle_ || threads_ >= limit_) {
      wake_.notify_one();
      return;
    }
    ++threads_;
    try {
      std::thread(&BlockingPool::run, shared_from_this()).detach();
    } catch (const std::system_error&) {
      // The job waits for a thread that exists; with none, it runs here.
      --threads_;
      if (threads_ > 0) return;
      auto first = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      first();
    }
  }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::uint64_t threads_ = 0;
  std::uint64_t idle_ = 0;
  const std::uint64_t limit_;
  const std::chrono::milliseconds keep_alive_;
  const std::string prefix_;
  std::atomic<std::uint64_t> own_counter_{0};
  std::atomic<std::uint64_t>* const counter_;
  std::weak_ptr<RuntimeCore> runtime_;
};

struct RuntimeCore {
  std::string name;
  boost::asio::any_io_executor executor;
  std::shared_ptr<BlockingPool> blocking;  // null for a runtime the library does not own
  // Cleared when an owned runtime begins to stop; hand-offs into its context
  // are counted while they run, and the runtime waits for them to return.
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> starts_in_flight{0};
  // The cancellation signal of every spawned task still running: when an
  // owned runtime ends, the tasks still suspended are cancelled, so that a
  // frame waiting on something the context does not own (a test clock, a
  // channel) is handed back to the context and destroyed with it.
  std::mutex tasks_lock;
  std::uint64_t next_task = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<boost::asio::cancellation_signal>> tasks;

  std::uint64_t add_task(std::shared_ptr<boost::asio::cancellation_signal> signal) {
    std::lock_guard hold(tasks_lock);
    const std::uint64_t id = ++next_task;
    tasks.emplace(id, std::move(signal));
    return id;
  }
  void remove_task(std::uint64_t id) {
    std::shared_ptr<boost::asio::cancellation_signal> released;
    std::lock_guard hold(tasks_lock);
    auto found = tasks.find(id);
    if (found == tasks.end()) return;
    released = std::move(found->second);
    tasks.erase(found);
  }
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> running_tasks() {
    std::vector<std::shared_ptr<boost::asio::cancellation_signal>> taken;
    std::lock_guard hold(tasks_lock);
    taken.reserve(tasks.size());
    for (auto& [id, signal] : tasks) taken.push_back(signal);
    return taken;
  }
  std::size_t task_count() {
    std::lock_guard hold(tasks_lock);
    return tasks.size();
  }
};

void BlockingPool::run() {
  name_thread(prefix_ + std::to_string(counter_->fetch_add(1)));
  std::optional<RuntimeHandle> handle;
  if (auto core = runtime_.lock()) {
    handle.emplace(core);
  }
  std::optional<RuntimeThreadRegistration> registration;
  if (handle) {
    registration.emplace(*handle);
    handle.reset();
  }
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty()) {
      ++idle_;
      bool woke = wake_.wait_for(lock, keep_alive_, [&] { return !queue_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Budget.

std::optional<std::uint64_t> parse_positive_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  if (value == 0) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> env_positive_count(const char* name) {
  auto text = io::env_text(name);
  if (!text) {
    return std::nullopt;
  }
  return parse_positive_count(*text);
}

std::uint64_t processor_count() {
  std::uint64_t parallelism = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    parallelism = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(CPU_COUNT(&set)));
  } else if (unsigned hc = std::thread::hardware_concurrency(); hc > 0) {
    parallelism = hc;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  std::uint64_t active = online > 0 ? static_cast<std::uint64_t>(online) : 0;
  return std::max(parallelism, active);
}

ThreadBudget default_thread_counts(std::uint64_t processors, std::optional<std::uint64_t> net_threads,
                                   std::uint64_t io_pool_size) {
  ThreadBudget budget;
  budget.workers = processors < 3 ? THREAD_BUDGET_FLOOR : processors;
  budget.blocking = DEFAULT_BLOCKING_BUDGET;
  budget.net = net_threads.value_or(DEFAULT_NET_THREADS);
  budget.io = io_pool_size < 3 ? THREAD_BUDGET_FLOOR : io_pool_size;
  return budget;
}

ThreadBudget runtime_thread_counts() {
  auto reading = clamp_thread_counts(default_thread_counts(
      processor_count(), env_positive_count("KESTRINE_NET_THREADS"), io::io_pool_size_from_env()));
  for (const auto& warning : reading.warnings) {
    kestrine_log(LogLevel::Warn, RUNTIME_LOG_TARGET, "{}", warning);
  }
  return reading.budget;
}

CeilingReading clamp_thread_counts(const ThreadBudget& budget) {
  CeilingReading out{budget, {}};
  auto clamp = [&out](std::uint64_t& count, const char* what) {
    if (count <= RUNTIME_THREAD_CEILING) return;
    out.warnings.push_back(std::string(what) + " of " + std::to_string(count) + " exceeds the " +
                           std::to_string(RUNTIME_THREAD_CEILING) + "-thread ceiling; using " +
                           std::to_string(RUNTIME_THREAD_CEILING));
    count = RUNTIME_THREAD_CEILING;
  };
  clamp(out.budget.workers, "worker thread count");
  clamp(out.budget.blocking, "blocking thread count");
  clamp(out.budget.net, "KESTRINE_NET_THREADS");
  return out;
}

ThreadBudget scale_thread_counts_to(const ThreadBudget& budget, std::optional<std::uint64_t> max) {
  if (!max) {
    return budget;
  }
  const std::uint64_t cap = *max;
  std::uint64_t counts[4] = {budget.workers, budget.blocking, budget.net, budget.io};
  unsigned __int128 total = 0;
  for (auto c : counts) total += c;
  if (total <= cap) {
    return budget;
  }
  std::uint64_t scaled[4];
  std::uint64_t remainder[4];
  for (int i = 0; i < 4; ++i) {
    const unsigned __int128 product = static_cast<unsigned __int128>(counts[i]) * cap;
    const std::uint64_t share = static_cast<std::uint64_t>(product / total);
    remainder[i] = static_cast<std::uint64_t>(product % total);
    scaled[i] = share < 3 ? THREAD_BUDGET_FLOOR : share;
  }
  auto sum = [&] {
    unsigned __int128 s = 0;
    for (auto c : scaled) s += c;
    return s;
  };
  while (sum() > cap) {
    int pick = -1;
    for (int i = 0; i < 4; ++i) {
      if (scaled[i] > THREAD_BUDGET_FLOOR && (pick < 0 || scaled[i] >= scaled[pick])) {
        pick = i;
      }
    }
    if (pick < 0) {
      break;
    }
    --scaled[pick];
  }
  while (sum() < cap) {
    int pick = 0;
    for (int i = 1; i < 4; ++i) {
      if (remainder[i] >= remainder[pick]) {
        pick = i;
      }
    }
    if (remainder[pick] == 0) {
      break;
    }
    ++scaled[pick];
    remainder[pick] = 0;
  }
  return ThreadBudget{scaled[0], scaled[1], scaled[2], scaled[3]};
}

ThreadBudget scale_thread_counts(const ThreadBudget& budget) {
  return scale_thread_counts_to(budget, env_positive_count("KESTRINE_MAX_THREADS"));
}

std::uint64_t blocking_pool_size(std::uint64_t blocking_budget) {
  return blocking_budget > 1 ? blocking_budget - 1 : 1;
}

// ---------------------------------------------------------------------------
// Handles.

RuntimeHandle RuntimeHandle::from_executor(boost::asio::any_io_executor executor, std::string name) {
  auto core = std::make_shared<detail::RuntimeCore>();
  core->name = std::move(name);
  core->executor = std::move(executor);
  return RuntimeHandle(std::move(core));
}

const boost::asio::any_io_executor& RuntimeHandle::executor() const { return core_->executor; }
const std::string& RuntimeHandle::name() const { return core_->name; }

bool RuntimeHandle::running() const { return core_->running.load(); }

bool RuntimeHandle::post_if_running(const std::function<void()>& start) const {
  // Counted before the flag is read: a stopping runtime either sees this call
  // in flight and waits for it, or this call sees the flag.
  core_->starts_in_flight.fetch_add(1);
  struct Done {
    detail::RuntimeCore* core;
    ~Done() { core->starts_in_flight.fetch_sub(1); }
  } done{core_.get()};
  if (!core_->running.load()) return false;
  start();
  return true;
}

TaskHandle RuntimeHandle::spawn(boost::asio::awaitable<void> task,
                                std::optional<TaskContext> context) const {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  if (!running()) {
    finished->store(true);
    return TaskHandle(std::move(finished));
  }
  // The task starts from the runtime's queue, never on the spawning caller's
  // stack: spawned from one of the runtime's threads, a task would otherwise run
  // at once inside its spawner until it first waits, so a chain of tasks each
  // spawning the next (the walk down a deep folder chain) would grow one
  // thread's stack by a whole frame chain per level.
  auto wrapped = [](boost::asio::awaitable<void> inner,
                    std::shared_ptr<std::atomic<bool>> done) -> boost::asio::awaitable<void> {
    struct MarkDone {
      std::shared_ptr<std::atomic<bool>> done;
      ~MarkDone() { done->store(true, std::memory_order_release); }
    } mark{std::move(done)};
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_await std::move(inner);
  };
  auto executor = context ? with_task_context(core_->executor, std::move(*context)) : core_->executor;
  auto body = wrapped(std::move(task), finished);
  // The completion holds the signal too: it lives as long as the task may use its slot.
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  const std::uint64_t id = core_->add_task(signal);
  auto slot = signal->slot();
  bool started = post_if_running([&] {
  boost::asio::co_spawn(executor, std::move(body),
                        boost::asio::bind_cancellation_slot(slot, [core = std::weak_ptr<detail::RuntimeCore>(core_), id,
                                                                   signal](std::exception_ptr error) {
                          if (auto held = core.lock()) held->remove_task(id);
                          if (error) {
                            // A task's failure ends with the task, as a panic in a
                            // spawned task does: it is not propagated.
                            try {
                              std::rethrow_exception(error);
                            } catch (const std::exception& e) {
                              kestrine_log(LogLevel::Error, RUNTIME_LOG_TARGET,
                                           "spawned task failed: {}", e.what());
                            } catch (...) {
                              kestrine_log(LogLevel::Error, RUNTIME_LOG_TARGET,
                                           "spawned task failed");
                            }
                          }
                        }));
  });
  if (!started) {
    core_->remove_task(id);
    finished->store(true);
  }
  return TaskHandle(std::move(finished));
}

void RuntimeHandle::submit_blocking(std::move_only_function<void()> job) const {
  std::optional<TaskContext> context = current_task_context();
  std::move_only_function<void()> bound =
      context ? std::move_only_function<void()>(
                    [context = std::move(*context), job = std::move(job)]() mutable {
                      TaskContextScope scope(context);
                      job();
                    })
              : std::move(job);
  if (!running()) return;
  if (core_->blocking) {
    core_->blocking->submit(std::move(bound));
  } else {
    worker_runtime_handle().core_->blocking->submit(std::move(bound));
  }
}

RuntimeThreadRegistration::RuntimeThreadRegistration(RuntimeHandle runtime)
    : runtime_(std::move(runtime)), previous_(t_runtime) {
  t_runtime = &runtime_;
}

RuntimeThreadRegistration::~RuntimeThreadRegistration() { t_runtime = previous_; }

// ---------------------------------------------------------------------------
// Runtimes.

namespace {
// How long an ending runtime lets its cancelled tasks unwind.
constexpr std::chrono::milliseconds TASK_CANCEL_GRACE{1000};

// A runtime starts a few workers and the rest as work arrives. Every thread
// that runs the context's handlers in turn is woken in turn: with one worker
// per processor, a chain of short steps (one command's reads, each handing
// over to the next) lands each step on a thread that has slept longest, on a
// processor that has to be woken first, and runs slower than on two. So a
// worker is added only when work waits: more handlers queued than workers, or
// queued work that no worker has taken up for a while (every worker busy, or
// blocked in a handler that waits for another). The submitter checks the
// first; a watchdog thread checks the second whatever else happens, so that
// work never waits for ever while the limit allows another worker.
inline constexpr std::uint64_t INITIAL_WORKERS = 2;
// Queued work untaken this long counts as waiting.
inline constexpr std::chrono::microseconds WORKER_WAIT_BEFORE_GROWING{300};
// The watchdog looks this often while work is queued, and backs off to the
// longest period, then sleeps until work is handed in, while the runtime
// stays idle.
inline constexpr std::chrono::milliseconds WATCHDOG_SHORTEST_PERIOD{1};
inline constexpr std::chrono::milliseconds WATCHDOG_LONGEST_PERIOD{128};

// The granularity of the stamp of the last handler begun.
inline constexpr std::int64_t BEGIN_STAMP_STEP_NS = 20'000;

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct RuntimeState;
void grow_workers(RuntimeState* state, std::uint64_t wanted);
void wake_watchdog(RuntimeState* state);

// What the runtime's executor counts to decide when another worker is due.
struct WorkerDemand {
  RuntimeState* state = nullptr;
  // Handlers handed to the context and not yet begun.
  std::atomic<std::uint64_t> queued{0};
  // When a worker last began a handler (steady clock, nanoseconds).
  std::atomic<std::int64_t> last_begin{0};
  std::atomic<std::uint64_t> started{0};
  std::uint64_t limit = 1;
  // The watchdog sleeps without a period while nothing is queued; the next
  // submission wakes it.
  std::atomic<bool> watchdog_parked{false};

  bool waiting_too_long(std::int64_t now) const {
    return now - last_begin.load(std::memory_order_relaxed) >=
           std::chrono::duration_cast<std::chrono::nanoseconds>(WORKER_WAIT_BEFORE_GROWING).count();
  }
  void submitted() {
    // Ordered with the watchdog's own store and load (it parks, then looks
    // at the queue): either it sees this submission or this sees it parked.
    const std::uint64_t before = queued.fetch_add(1);
    if (watchdog_parked.load()) wake_watchdog(state);
    if (before == 0) return;
    const std::uint64_t have = started.load(std::memory_order_relaxed);
    if (have >= limit) return;
    if (before >= have || waiting_too_long(steady_now_ns())) grow_workers(state, before + 1);
  }
  void began() {
    queued.fetch_sub(1, std::memory_order_relaxed);
    // Written only when it moves by more than a small part of the wait that
    // counts, so that workers beginning handlers side by side do not take
    // the line from each other for every one.
    const std::int64_t now = steady_now_ns();
    if (now - last_begin.load(std::memory_order_relaxed) > BEGIN_STAMP_STEP_NS) {
      last_begin.store(now, std::memory_order_relaxed);
    }
  }
};

// The runtime's executor: the context's own, counting what it is handed. A
// handler the context runs at once on the calling thread (a possibly blocking
// hand-off from one of its own workers) is not counted: that worker is at it.
template <class Inner>
class CountingExecutor : public ExecutorAdapter<CountingExecutor<Inner>, Inner> {
 public:
  CountingExecutor(Inner inner, WorkerDemand* demand) : inner_(std::move(inner)), demand_(demand) {}

  const Inner& inner_executor() const noexcept { return inner_; }
  template <class Other>
  CountingExecutor<std::decay_t<Other>> rebind(Other&& inner) const {
    return CountingExecutor<std::decay_t<Other>>(std::forward<Other>(inner), demand_);
  }

  template <class Function>
  void execute(Function&& f) const {
    if (boost::asio::query(inner_, boost::asio::execution::blocking) != boost::asio::execution::blocking.never &&
        inner_.running_in_this_thread()) {
      inner_.execute(std::forward<Function>(f));
      return;
    }
    demand_->submitted();
    inner_.execute(Counted<std::decay_t<Function>>{demand_, std::forward<Function>(f)});
  }

  friend bool operator==(const CountingExecutor& a, const CountingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.demand_ == b.demand_;
  }
  friend bool operator!=(const CountingExecutor& a, const CountingExecutor& b) noexcept { return !(a == b); }

 private:
  template <class F>
  struct Counted {
    WorkerDemand* demand;
    F function;
    void operator()() {
      demand->began();
      function();
    }
  };

  Inner inner_;
  WorkerDemand* demand_;
};

struct RuntimeState {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::shared_ptr<detail::RuntimeCore> core;
  WorkerDemand demand;
  std::string name;
  std::string prefix;
  std::atomic<std::uint64_t>* counter = nullptr;
  // Guards the workers and `stopping`; a runtime that has begun to stop
  // starts no more threads.
  std::mutex grow_lock;
  std::vector<std::thread> workers;
  bool stopping = false;
  bool start_failed = false;
  // The watchdog is asked to end without the runtime stopping (at exit).
  bool watchdog_ending = false;
  std::string start_warning;
  // Workers started and not yet back from running the context.
  std::atomic<std::size_t> in_context{0};
  std::condition_variable watchdog_wake;
  std::thread watchdog;
};

// The runtime whose worker the calling thread is (null on any other thread).
thread_local const RuntimeState* t_worker_of = nullptr;

// Starts one worker; under `grow_lock`. False when no thread could be
// started: the runtime goes on with the workers it has, and the warning is
// left in `start_warning` for the caller to log once the lock is released (a
// log callback may hand work to this runtime).
bool start_worker_locked(RuntimeState* state) {
  state->in_context.fetch_add(1);
  try {
    state->workers.emplace_back([state] {
      name_thread(state->prefix + std::to_string(state->counter->fetch_add(1)));
      t_worker_of = state;
      {
        RuntimeThreadRegistration registration(RuntimeHandle(state->core));
        state->io.run();
      }
      state->in_context.fetch_sub(1);
    });
  } catch (const std::system_error& e) {
    state->in_context.fetch_sub(1);
    state->start_failed = true;
    state->start_warning = "runtime " + state->name + ": started " + std::to_string(state->workers.size()) +
                           " of " + std::to_string(state->demand.limit) + " worker threads: " + e.what();
    return false;
  }
  state->demand.started.store(state->workers.size(), std::memory_order_relaxed);
  return true;
}

void log_start_warning(std::string warning) {
  if (!warning.empty()) kestrine_log(LogLevel::Warn, RUNTIME_LOG_TARGET, "{}", warning);
}

// Starts workers until `wanted` run or the limit is reached. A caller that
// finds another one starting leaves it to that one.
void grow_workers(RuntimeState* state, std::uint64_t wanted) {
  std::string warning;
  {
    std::unique_lock lock(state->grow_lock, std::try_to_lock);
    if (!lock.owns_lock() || state->stopping || state->start_failed) return;
    const std::uint64_t target = std::min(wanted, state->demand.limit);
    while (state->workers.size() < target && start_worker_locked(state)) {
    }
    warning = std::exchange(state->start_warning, std::string());
  }
  log_start_warning(std::move(warning));
}

void wake_watchdog(RuntimeState* state) {
  std::lock_guard lock(state->grow_lock);
  state->watchdog_wake.notify_all();
}

// A watchdog that ends on its own (at the worker limit, or when no more threads start) lets its
// thread go, under `grow_lock`: nothing would join it before a stop or the exit handler, and a
// process that ends without either (a child's _exit) would leave a finished thread unjoined.
// Asked to end, it stays joinable for the one asking, which takes it out under the same lock.
void release_own_watchdog_locked(RuntimeState* state) {
  if (!state->stopping && !state->watchdog_ending && state->watchdog.joinable()) state->watchdog.detach();
}

std::thread take_watchdog_locked(RuntimeState* state) { return std::exchange(state->watchdog, std::thread()); }

void watch_workers(RuntimeState* state) {
  name_thread(state->prefix + "watch");
  std::chrono::milliseconds period = WATCHDOG_SHORTEST_PERIOD;
  std::unique_lock lock(state->grow_lock);
  while (!state->stopping && !state->watchdog_ending && !state->start_failed &&
         state->workers.size() < state->demand.limit) {
    if (period == WATCHDOG_LONGEST_PERIOD && state->demand.queued.load() == 0) {
      // Idle for a while: no periodic wake-ups until work is handed in.
      state->demand.watchdog_parked.store(true);
      state->watchdog_wake.wait(
          lock, [state] { return state->stopping || state->watchdog_ending || state->demand.queued.load() != 0; });
      state->demand.watchdog_parked.store(false);
      period = WATCHDOG_SHORTEST_PERIOD;
    } else {
      state->watchdog_wake.wait_for(lock, period);
    }
    if (state->stopping || state->watchdog_ending) break;
    // Workers started by `grow_workers` while the lock was let go in the wait count too.
    if (state->workers.size() >= state->demand.limit) break;
    if (state->demand.queued.load(std::memory_order_relaxed) == 0) {
      period = std::min(period * 2, WATCHDOG_LONGEST_PERIOD);
      continue;
    }
    period = WATCHDOG_SHORTEST_PERIOD;
    if (state->demand.waiting_too_long(steady_now_ns()) && !start_worker_locked(state)) {
      std::string warning = std::exchange(state->start_warning, std::string());
      release_own_watchdog_locked(state);
      lock.unlock();
      log_start_warning(std::move(warning));
      return;
    }
  }
  release_own_watchdog_locked(state);
}

void stop_and_delete(RuntimeState* state);
}  // namespace

Runtime::Runtime(const RuntimeOptions& options) {
  auto* state = new RuntimeState;
  auto core = std::make_shared<detail::RuntimeCore>();
  core->name = options.name;
  state->demand.state = state;
  core->executor = CountingExecutor(state->io.get_executor(), &state->demand);
  core->blocking = std::make_shared<detail::BlockingPool>(options.blocking_threads, options.keep_alive,
                                                          options.thread_prefix, options.counter);
  // The workers are joined before the pool can go; they share its counter.
  state->counter = core->blocking->counter();
  core->blocking->set_runtime(core);
  state->core = core;
  state->name = options.name;
  state->prefix = options.thread_prefix;
  handle_ = RuntimeHandle(core);
  state->demand.limit = std::clamp<std::uint64_t>(options.workers, 1, RUNTIME_THREAD_CEILING);
  // Read under the lock: the watchdog, once started, adds workers and warnings under it.
  bool started_none = false;
  std::string warning;
  {
    std::lock_guard lock(state->grow_lock);
    const std::uint64_t initial = std::min(INITIAL_WORKERS, state->demand.limit);
    while (state->workers.size() < initial && start_worker_locked(state)) {
    }
    // The runtime goes on with the threads it has; with none it cannot run.
    if (state->workers.empty()) {
      state->stopping = true;
    } else if (state->workers.size() < state->demand.limit && !state->start_failed) {
      try {
        state->watchdog = std::thread(watch_workers, state);
      } catch (const std::system_error&) {
        // Without it a worker is still added whenever more work is queued than workers run.
      }
    }
    started_none = state->workers.empty();
    warning = std::exchange(state->start_warning, std::string());
  }
  if (started_none) {
    stop_and_delete(state);
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "runtime " + options.name + ": no worker thread could be started");
  }
  log_start_warning(std::move(warning));
  state_ = state;
}

Runtime::~Runtime() { stop_and_delete(static_cast<RuntimeState*>(state_)); }

void Runtime::end_watchdog() {
  auto* state = static_cast<RuntimeState*>(state_);
  std::thread watchdog;
  {
    std::lock_guard lock(state->grow_lock);
    state->watchdog_ending = true;
    watchdog = take_watchdog_locked(state);
  }
  state->watchdog_wake.notify_all();
  if (watchdog.joinable()) watchdog.join();
}

bool Runtime::stop_workers(std::chrono::milliseconds limit) {
  auto* state = static_cast<RuntimeState*>(state_);
  state->core->running.store(false);
  while (state->core->starts_in_flight.load() != 0) std::this_thread::yield();
  std::thread watchdog;
  {
    // No worker starts from here on; the watchdog ends.
    std::lock_guard lock(state->grow_lock);
    state->stopping = true;
    watchdog = take_watchdog_locked(state);
  }
  state->watchdog_wake.notify_all();
  // It ends at once (it only waits on the lock and the wake-up): joined before any return.
  if (watchdog.joinable()) watchdog.join();
  state->io.stop();
  // A worker calling this cannot return from its own handler while it waits.
  const std::size_t own = t_worker_of == state ? 1 : 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (state->in_context.load() > own) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Every other worker has left the context and is ending: they are joined, so that no thread
  // of the runtime outlives the stop unjoined (none starts any more: `stopping`).
  for (auto& worker : state->workers) {
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }
  return true;
}

namespace {
void stop_and_delete(RuntimeState* state) {
  // No more work is accepted; hand-offs already under way finish first.
  state->core->running.store(false);
  while (state->core->starts_in_flight.load() != 0) std::this_thread::yield();
  std::thread watchdog;
  {
    std::lock_guard lock(state->grow_lock);
    state->stopping = true;
    watchdog = take_watchdog_locked(state);
  }
  state->watchdog_wake.notify_all();
  if (watchdog.joinable()) watchdog.join();
  // The workers finish the handler each one runs and are joined: from here on
  // this thread alone runs the context. A task's cancellation slot belongs to
  // whichever thread resumes the task, so a cancellation emitted from one
  // worker while another resumes the task would race the task's own use of
  // its slot; run by one thread, the emission and the tasks take turns.
  state->io.stop();
  for (auto& t : state->workers) {
    if (t.joinable()) t.join();
  }
  // The tasks still running are cancelled: a task suspended on something the
  // context does not own (a test clock, a channel) ends with its wait,
  // instead of staying alive with it forever. They are given a short while to
  // unwind; what is left goes with the context.
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> running = state->core->running_tasks();
  if (!running.empty()) {
    state->io.restart();
    RuntimeThreadRegistration registration{RuntimeHandle(state->core)};
    for (auto& signal : running) signal->emit(boost::asio::cancellation_type::terminal);
    const auto until = std::chrono::steady_clock::now() + TASK_CANCEL_GRACE;
    while (state->core->task_count() != 0 && std::chrono::steady_clock::now() < until) {
      state->io.run_one_for(std::chrono::milliseconds(1));
    }
  }
  state->guard.reset();
  state->io.stop();
  // Destroying the context detaches every completion slot still waiting on
  // it: a blocking job or transfer that ends later drops its result. The
  // signals outlive the frames destroyed with it.
  delete state;
  running.clear();
}
}  // namespace

std::uint64_t Runtime::worker_count() const {
  auto* state = static_cast<RuntimeState*>(state_);
  std::lock_guard lock(state->grow_lock);
  return state->workers.size();
}

std::uint64_t Runtime::worker_limit() const { return static_cast<RuntimeState*>(state_)->demand.limit; }

std::uint64_t Runtime::blocking_limit() const { return handle_.core_->blocking->limit(); }

std::uint64_t Runtime::blocking_idle() const { return handle_.core_->blocking->idle(); }

namespace {
std::atomic<std::uint64_t> g_main_counter{0};
std::atomic<std::uint64_t> g_net_counter{0};

struct MainCell {
  ThreadBudget budget;
  Runtime* runtime;
};

Runtime* g_main_runtime = nullptr;
pid_t g_main_runtime_pid = 0;

// The main runtime is never destroyed and runs on through the exit (the process's last
// hand-offs may need it), but its watchdog, which only adds workers, is ended and joined at
// exit (one that ended on its own has already let its thread go). A forked child has no
// watchdog thread and leaves it alone.
void end_main_watchdog_at_exit() {
  if (g_main_runtime == nullptr || ::getpid() != g_main_runtime_pid) return;
  g_main_runtime->end_watchdog();
}

MainCell build_main_runtime() {
  for (const char* retired :
       {"KESTRINE_WORKER_THREADS", "KESTRINE_BLOCKING_THREADS", "KESTRINE_COMPUTE_THREADS"}) {
    if (std::getenv(retired) != nullptr) {
      kestrine_log(LogLevel::Warn, RUNTIME_LOG_TARGET,
                   "{}: is no longer used, size the runtime with KESTRINE_MAX_THREADS", retired);
    }
  }
  ThreadBudget budget = scale_thread_counts(runtime_thread_counts());
  io::set_io_pool_size(static_cast<unsigned>(std::min<std::uint64_t>(budget.io, 1u << 30)));
  RuntimeOptions options;
  options.name = "kestrine";
  options.thread_prefix = std::string(MAIN_RUNTIME_THREAD_PREFIX);
  options.workers = budget.workers;
  options.blocking_threads = blocking_pool_size(budget.blocking);
  options.counter = &g_main_counter;
  try {
    g_main_runtime = new Runtime(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to create runtime: %s\n", e.what());
    std::abort();
  }
  g_main_runtime_pid = ::getpid();
  std::atexit(end_main_watchdog_at_exit);
  return MainCell{budget, g_main_runtime};
}

// How long the network runtime's workers get at exit to finish their handlers.
constexpr std::chrono::milliseconds NET_EXIT_GRACE{2000};

Runtime* g_net_runtime = nullptr;
pid_t g_net_runtime_pid = 0;

// The network runtime is never destroyed (its tasks may hold anything), but at
// exit it stops running them: a task still under way (a session ended in the
// background, a reconnection) would otherwise go on in TLS and resolver code
// while the process tears those libraries down. Exit handlers run in reverse
// order of registration, so this one, registered when the runtime is built,
// runs before the destructors of every library loaded before it. A forked child
// has none of the workers and leaves the runtime alone.
void stop_net_runtime_at_exit() {
  if (g_net_runtime == nullptr || ::getpid() != g_net_runtime_pid) return;
  (void)g_net_runtime->stop_workers(NET_EXIT_GRACE);
}

Runtime* build_net_runtime() {
  ThreadBudget budget = scale_thread_counts(runtime_thread_counts());
  RuntimeOptions options;
  options.name = "kestrine-net";
  options.thread_prefix = std::string(NET_RUNTIME_THREAD_PREFIX);
  options.workers = budget.net;
  options.blocking_threads = 1;
  options.counter = &g_net_counter;
  try {
    g_net_runtime = new Runtime(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to create net runtime: %s\n", e.what());
    std::abort();
  }
  g_net_runtime_pid = ::getpid();
  std::atexit(stop_net_runtime_at_exit);
  return g_net_runtime;
}

const MainCell& main_cell() {
  static const MainCell cell = build_main_runtime();
  return cell;
}
}  // namespace

ThreadBudget main_runtime_budget() { return main_cell().budget; }

RuntimeHandle worker_runtime_handle() { return main_cell().runtime->handle(); }

RuntimeHandle net_runtime_handle() {
  static Runtime* const runtime = build_net_runtime();
  return runtime->handle();
}

RuntimeHandle current_runtime_handle() {
  if (t_runtime != nullptr && t_runtime->valid()) {
    return *t_runtime;
  }
  return worker_runtime_handle();
}

namespace {

struct BackgroundTaskSet {
  std::mutex lock;
  std::vector<TaskHandle> tasks;
};

BackgroundTaskSet& background_task_set() {
  static BackgroundTaskSet* set = new BackgroundTaskSet();  // lives as long as the process
  return *set;
}

void drop_finished_locked(std::vector<TaskHandle>& tasks) {
  std::erase_if(tasks, [](const TaskHandle& task) { return task.is_finished(); });
}

}  // namespace

void spawn_background_task(boost::asio::awaitable<void> task, std::optional<TaskContext> context) {
  BackgroundTaskSet& set = background_task_set();
  std::lock_guard hold(set.lock);
  drop_finished_locked(set.tasks);
  set.tasks.push_back(current_runtime_handle().spawn(std::move(task), std::move(context)));
}

std::size_t running_background_tasks() {
  BackgroundTaskSet& set = background_task_set();
  std::lock_guard hold(set.lock);
  drop_finished_locked(set.tasks);
  return set.tasks.size();
}

}  // namespace kestrine::base
