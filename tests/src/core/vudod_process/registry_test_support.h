// Fakes for the registry's tests: a process handle that ends when told, a recording report
// sink, a captured log and a registry wired to a manual clock.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/async/runtime.h"
#include "src/core/vudod_process/registry.h"

namespace vellumo::core::vudod_process::testing {

using namespace std::chrono_literals;

// No process is started here: the end of the "process" is a value set on `watch_`, and tests steer
// and read the rest through the public fields.
class FakeHandle final : public AgentProcessHandle {
 public:
  explicit FakeHandle(std::uint32_t pid) : pid_(pid) {}
  std::uint32_t pid() const override { return pid_; }
  // Publishes an end by signal 9 with no exit code before it returns, so subscribers can see the
  // exit as soon as the call is over. With `exits_on_terminate` false the call is only counted,
  // and the process goes on until a test calls exit_with.
  std::uint32_t terminate() override {
    ++terminate_calls;
    if (exits_on_terminate) watch_.set(TerminatedPayload{std::nullopt, 9});
    return 0;
  }
  ExitReceiver subscribe_exit() override { return watch_.subscribe(); }
  std::optional<std::uint64_t> resident_memory() override { return resident; }
  // Takes `bytes` by value so the coroutine owns them whenever it runs. Nothing is awaited while
  // the lock is held, so the guard is released on the thread that took it.
  asio::awaitable<std::expected<void, std::string>> write_stdin(std::vector<std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    written.insert(written.end(), bytes.begin(), bytes.end());
    co_return std::expected<void, std::string>();
  }
  std::uint64_t output_count() const override { return output.load(); }

  // A normal exit carries a code and no signal, the reverse of what terminate publishes:
  // exit_with(3) gives code 3 and an empty signal.
  void exit_with(std::int32_t code) { watch_.set(TerminatedPayload{code, std::nullopt}); }

  // Atomic because the registry may call terminate from a runtime thread while the test's thread
  // reads the count.
  std::atomic<int> terminate_calls{0};
  std::atomic<bool> exits_on_terminate{true};
  std::atomic<std::uint64_t> output{0};
  std::optional<std::uint64_t> resident;
  std::vector<std::uint8_t> written;

 private:
  std::uint32_t pid_;
  ExitWatch watch_{std::nullopt};
  std::mutex mutex_;
};

class RecordingSink final : public ReportSink {
 public:
  // The kind is stored as its text, so tests compare it with plain strings such as
  // "retained_process_job_assign_failed".
  void report(ReportKind kind, const std::string& message) override {
    std::lock_guard lock(mutex_);
    reports.emplace_back(std::string(report_kind_text(kind)), message);
  }
  void breadcrumb(const std::string& message) override {
    std::lock_guard lock(mutex_);
    breadcrumbs.push_back(message);
  }
  // Returns a copy made under the lock, so the caller can walk it while further reports arrive.
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard lock(mutex_);
    return reports;
  }
  std::size_t count(std::string_view kind) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(reports.begin(), reports.end(), [&](const auto& r) { return r.first == kind; }));
  }
  std::vector<std::pair<std::string, std::string>> reports;
  std::vector<std::string> breadcrumbs;

 private:
  std::mutex mutex_;
};

// Captures the default logger's lines while it lives. The registry's tasks log
// from the runtime's threads through spdlog's raw default pointer, so a capture
// logger is never destroyed once installed: it is kept, retired, for the rest of
// the run, and its lines live in its own sink.
class LogCapture {
 public:
  // The former default logger is taken before the new one is installed, so the destructor can put
  // it back. The pattern "%v" leaves just the message, so matches do not depend on the time, level
  // or logger name.
  LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<Sink>()) {
    logger_ = std::make_shared<spdlog::logger>("capture", sink_);
    logger_->set_pattern("%v");
    spdlog::set_default_logger(logger_);
  }
  // The former logger goes back first, and only then is this one retired. Each capture restores
  // the logger it found, so nested captures must end in reverse order. The static mutex guards the
  // list that all captures share.
  ~LogCapture() {
    spdlog::set_default_logger(previous_);
    static std::mutex retired_mutex;
    static std::vector<std::shared_ptr<spdlog::logger>> retired;
    std::lock_guard lock(retired_mutex);
    retired.push_back(std::move(logger_));
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() { return sink_->text(); }
  bool has(std::string_view line) { return text().find(line) != std::string::npos; }
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  std::size_t count(std::string_view part) {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    // base_sink calls this with `mutex_` already held, the same mutex text() takes, so `lines_`
    // needs no lock of its own here. Locking it again would deadlock.
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      lines_.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

   private:
    std::string lines_;
  };

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

// The two accounts differ in both fields, so a switch from one to the other is a change of account
// and of session.
inline const AccountIdentity kAlice{"sub-alice", "session-1"};
inline const AccountIdentity kBob{"sub-bob", "session-2"};

class RegistryTest : public ::testing::Test {
 public:
  // Builds a registry whose providers read the fixture's members at the time of each call, so a
  // test can change them afterwards. A second call replaces the registry, while the clock, sink
  // and maps keep their contents. The callbacks capture `this`, so they must not run after the
  // fixture is gone.
  void make_registry(std::optional<bool> env_flag) {
    RegistryProviders providers;
    providers.clock = &clock;
    providers.session_source = [this]() -> std::optional<SessionIdentity> {
      std::lock_guard lock(mutex);
      return session;
    };
    providers.payload_wall_probe = [this](std::string_view thread) {
      std::lock_guard lock(mutex);
      return walls.contains(std::string(thread));
    };
    // A path that is not in `rollouts` gives no fingerprint, so a test can take a rollout away by
    // erasing its entry.
    providers.rollout_probe = [this](const std::string& path) -> std::optional<RolloutFingerprint> {
      std::lock_guard lock(mutex);
      auto found = rollouts.find(path);
      if (found == rollouts.end()) return std::nullopt;
      return found->second;
    };
    providers.report_sink = sink;
    providers.executor = runtime.executor();
    registry = AgentProcessRegistry::create(env_flag, std::move(providers));
  }
  void SetUp() override { make_registry(true); }
  // The runtime's threads run the registry's callbacks, which lock `mutex`: they end before the
  // members they use go.
  void TearDown() override {
    registry.reset();
    runtime.shutdown();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  // Puts a slot straight into the registry around a fake handle, without the spawn command. Pids
  // count up from 4000, so the second spawn of a test gets 4001. The handle is also kept in
  // `handles`, so a test can still look at it once the registry has dropped the slot.
  std::shared_ptr<FakeHandle> spawn(const std::string& key, SessionIdentity identity = {kAlice, 1}) {
    auto handle = std::make_shared<FakeHandle>(next_pid++);
    registry->insert_slot({key, identity, handle, std::nullopt, nullptr});
    handles[key] = handle;
    return handle;
  }
  // An empty result means that the slot is gone, which is what present() builds on.
  std::optional<SlotState> state_of(const std::string& key) {
    return registry->inspect([&](const RegistryState& state) -> std::optional<SlotState> {
      auto found = state.slots.find(key);
      if (found == state.slots.end()) return std::nullopt;
      return found->second.state;
    });
  }
  // Requires a slot under `key`: at() throws when there is none.
  std::uint64_t generation_of(const std::string& key) {
    return registry->inspect([&](const RegistryState& state) { return state.slots.at(key).generation; });
  }
  bool present(const std::string& key) { return state_of(key).has_value(); }
  // Detached kills finish on the runtime; wait (bounded, in real time) until `done` holds.
  template <class Done>
  bool eventually(Done done) {
    // 5000 sleeps of 1 ms give at least 5 seconds before giving up. The manual clock plays no part
    // in this wait.
    for (int i = 0; i < 5000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  // Brings a fresh slot to Idle for `thread`.
  void retain(const std::string& key, const std::string& thread, const std::string& rollout = "/r/rollout.jsonl") {
    {
      // The inner block releases `mutex` before the registry is called. The rollout probe locks
      // the same mutex, so holding it across checkin could deadlock.
      std::lock_guard lock(mutex);
      // try_emplace keeps a fingerprint that the test has already set for this path.
      rollouts.try_emplace(rollout, RolloutFingerprint{100, 5});
    }
    // The slot goes through a whole turn: bound, unbound, then checked in. A failed ASSERT only
    // leaves this helper, so the calling test still runs on.
    ASSERT_TRUE(run(registry->bind_turn(key, "turn-" + key)).ok);
    ASSERT_TRUE(registry->unbind_turn(key).ok);
    auto result = run(registry->checkin(key, thread, {true, std::nullopt}, rollout));
    ASSERT_TRUE(result.retain) << result.reason;
  }

  common::ManualClock clock;
  common::async::Runtime runtime{2};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::mutex mutex;
  std::optional<SessionIdentity> session = SessionIdentity{kAlice, 1};
  std::set<std::string> walls;
  std::map<std::string, RolloutFingerprint> rollouts;
  std::shared_ptr<AgentProcessRegistry> registry;
  std::map<std::string, std::shared_ptr<FakeHandle>> handles;
  std::uint32_t next_pid = 4000;
};

}  // namespace vellumo::core::vudod_process::testing
