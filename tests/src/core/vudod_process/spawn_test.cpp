/*
 * Starts the fake agent as a real child process and checks what reaches the channel, the handle
 * and the registry. AgentStdioTest calls the process starter directly with a list of steps, while
 * SpawnTest goes through the whole spawn command with a TestHost that can be told to fail. In
 * both, output arrives from the runtime's threads in a ChannelRecorder, and the tests wait on its
 * records before they compare. The registry, runtime and report sink come from RegistryTest, so
 * processes still held in slots must be ended before that fixture is torn down.
 */
#include "src/core/vudod_process/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/async/runtime.h"
#include "tests/src/core/vudod_process/registry_test_support.h"

namespace vellumo::core::vudod_process::testing {
namespace {

namespace proc = platform::process;
namespace fs = std::filesystem;

// Success becomes an empty string, so one comparison with the expected reason also fails,
// readably, when the call succeeded.
std::string error_text(const std::expected<void, std::string>& outcome) { return outcome ? "" : outcome.error(); }
using core::records::Json;

// Every record the channel received, in order. The records live as long as the sink: the exit
// waiter may still send `Terminated` after a test has stopped looking, and it must not reach
// a recorder that is gone.
class ChannelRecorder {
 public:
  // The callback holds its own reference to the shared state and never `this`, which is how a late
  // record can outlive the recorder.
  std::shared_ptr<StdioSink> sink() {
    return std::make_shared<StdioSink>([state = state_](const Json& record) {
      std::lock_guard lock(state->mutex);
      state->records.push_back(record);
      state->changed.notify_all();
    });
  }
  // Waits (bounded) for the `Terminated` record.
  std::vector<Json> until_terminated() {
    // Looks only at the last record, since `Terminated` is expected to close the stream. After 20
    // seconds it returns whatever has come, which may be an empty list or one without the ending.
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, 20s, [&] {
      return !state_->records.empty() && state_->records.back()["event"] == "Terminated";
    });
    return state_->records;
  }
  // Stdout payloads are arrays of byte values, so "hi\n" arrives as 104, 105, 10. Joining the
  // records in order lets a search find text that was split between two chunks.
  std::string stdout_text() {
    std::lock_guard lock(state_->mutex);
    std::string text;
    for (const auto& record : state_->records) {
      if (record["event"] != "Stdout") continue;
      for (const auto& byte : record["payload"]) text.push_back(static_cast<char>(byte.get<int>()));
    }
    return text;
  }
  // Polls up to 2000 times with 5 ms between tries, so it gives up after about 10 seconds.
  bool wait_for_stdout(const std::string& needle) {
    for (int i = 0; i < 2000; ++i) {
      if (stdout_text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> records;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class AgentStdioTest : public RegistryTest {
 protected:
  // Writing to a pipe whose reader has gone raises SIGPIPE, which would end the test program.
  // Ignored, it turns into a write error that the stdin test can look at. SpawnTest inherits this.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  // A failed start is recorded and returned as null, so callers assert on the handle before using
  // it. The streamed message is evaluated only when the expectation fails, so error() is not read
  // on success.
  std::shared_ptr<AgentProcessHandle> start(std::vector<std::string> steps, ChannelRecorder& channel) {
    auto handle = run(spawn_vudod_process(SpawnSpec{FAKE_AGENT_PATH, std::move(steps), {}}, channel.sink(),
                                          runtime.executor(), common::system_clock()));
    EXPECT_TRUE(handle) << handle.error().text;
    return handle ? *handle : nullptr;
  }
};

// 100000 bytes do not fit in one chunk of at most 65536, so at least two Stdout records must come:
// 65536 and 34464 if the reads are as full as they can be. Reads may be shorter, so only the lower
// bound is fixed.
TEST_F(AgentStdioTest, LargeOutputComesInBoundedChunksCountedForStdoutOnlyAndTerminatedLast) {
  ChannelRecorder channel;
  auto handle = start({"stderr", "oops", "write", "100000", "exit", "3"}, channel);
  ASSERT_TRUE(handle);
  const auto records = channel.until_terminated();
  ASSERT_FALSE(records.empty());
  std::size_t stdout_records = 0, stdout_bytes = 0, stderr_records = 0;
  // Leaves out the last record, which is checked on its own below. Everything before it has to be
  // output, so an early or second `Terminated` fails here.
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    if (records[i]["event"] == "Stdout") {
      ++stdout_records;
      EXPECT_LE(records[i]["payload"].size(), 65536u);
      stdout_bytes += records[i]["payload"].size();
    } else {
      EXPECT_EQ(records[i]["event"], "Stderr");
      ++stderr_records;
    }
  }
  EXPECT_GE(stdout_records, 2u);
  EXPECT_EQ(stdout_bytes, 100000u);
  EXPECT_GE(stderr_records, 1u);
  // The stderr record is not part of the handle's count.
  EXPECT_EQ(handle->output_count(), stdout_records);
  EXPECT_EQ(records.back().dump(), R"({"event":"Terminated","payload":{"code":3,"signal":null}})");
  // Subscribing after the process has ended still yields the ending.
  const auto exit = handle->subscribe_exit().get();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 3);
}

// The agent exits at once, but its grandchild inherits the pipe and keeps it open. Readers that
// waited for end of file would hold `Terminated` back for as long as the grandchild lives.
TEST_F(AgentStdioTest, AGrandchildHoldingThePipeDoesNotHoldBackTerminated) {
  ChannelRecorder channel;
  const char* base = std::getenv("TMPDIR");
  std::string folder = std::string(base != nullptr ? base : "/tmp") + "/agent-stdio-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `folder` holds
  // the real name afterwards.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const fs::path pid_file = fs::path(folder) / "grandchild";
  auto handle = start({"grandchild", "60", pid_file.string(), "exit", "0"}, channel);
  ASSERT_TRUE(handle);
  const auto records = channel.until_terminated();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().dump(), R"({"event":"Terminated","payload":{"code":0,"signal":null}})");
  // Stays 0 when the pid file is missing or holds no number, which the assertion below catches
  // before the pid is used.
  std::uint32_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_NE(grandchild, 0u);
  // The descriptor stays tied to this one process, so the kill below cannot hit another process
  // that later gets the same pid.
  proc::UniqueFd pidfd(::pidfd_open(static_cast<pid_t>(grandchild), 0));
  // The grandchild still runs (it kept the pipe open), so the readers were aborted.
  EXPECT_TRUE(pidfd.valid());
  // Nothing else in the test ends the grandchild, so it is killed here.
  if (pidfd.valid()) ::pidfd_send_signal(pidfd.get(), SIGKILL, nullptr, 0);
  fs::remove_all(folder);
}

// The write that hits the closed pipe reports "stdin_write_failed", and the next one reports
// "stdin_closed". The two reasons tell a fresh failure from an input already given up.
TEST_F(AgentStdioTest, AFailedWriteClosesStandardInputForGood) {
  ChannelRecorder channel;
  auto handle = start({"serve"}, channel);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(run(handle->write_stdin({'s', 'a', 'y', ' ', 'h', 'i', '\n'})));
  ASSERT_TRUE(channel.wait_for_stdout("hi\n"));
  ASSERT_TRUE(run(handle->write_stdin({'c', 'l', 'o', 's', 'e', '-', 's', 't', 'd', 'i', 'n', '\n'})));
  // The agent closes its end; a write may still land in the pipe until it has.
  std::expected<void, std::string> written;
  // Runs until a write fails, for about 10 seconds at most. If none fails, `written` still holds
  // success and the comparison below sees an empty string.
  for (int i = 0; i < 2000 && written; ++i) {
    written = run(handle->write_stdin({'x', '\n'}));
    if (written) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(error_text(written), "stdin_write_failed");
  EXPECT_EQ(error_text(run(handle->write_stdin({'x'}))), "stdin_closed");
  // The agent lives on without its standard input, so the test has to end it, and the record then
  // shows signal 9.
  handle->terminate();
  EXPECT_EQ(channel.until_terminated().back()["payload"]["signal"], 9);
}

// --- The spawn command ------------------------------------------------------------------------

class TestHost : public AgentHost {
 public:
  TestHost(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  std::optional<std::string> resolve_agent_program() override {
    if (missing_program) return std::nullopt;
    return std::string(FAKE_AGENT_PATH);
  }
  // The count goes up before the start is tried, so failed starts count as well. Tests use it to
  // tell a refusal before the start from one after it.
  asio::awaitable<std::expected<std::shared_ptr<AgentProcessHandle>, proc::SpawnError>> spawn_process(
      SpawnSpec spec, std::shared_ptr<StdioSink> sink) override {
    ++spawns;
    auto spawn_vudod_process_awaitable = spawn_vudod_process(std::move(spec), std::move(sink), executor_,
                                                             common::system_clock(), containment_fault);
    auto handle = co_await std::move(spawn_vudod_process_awaitable);
    co_return handle;
  }
  // A set `listener_failure` comes back as the error: "bad_home" shows up in the command's reason
  // as "listener_failed:bad_home". Otherwise the result is just a non-null object, with no
  // listener behind it.
  std::expected<std::shared_ptr<void>, std::string> start_token_listener(const std::string&, std::uint32_t,
                                                                         const std::string&) override {
    if (listener_failure) return std::unexpected(*listener_failure);
    return std::make_shared<int>(1);
  }
  asio::awaitable<std::optional<PidfileEntry>> probe_identity(std::uint32_t pid) override {
    // The qualified name is needed: inside this class a plain probe_identity would find the member
    // function and not the free one.
    auto probe = [pid] { return vudod_process::probe_identity(pid); };
    auto blocking = common::async::run_blocking(std::move(probe));
    auto identity = co_await std::move(blocking);
    co_return identity;
  }
  // Names the same account and number as the fixture's `session`, so the launch counts as current
  // until a test reports another one.
  std::expected<std::pair<SessionIdentity, std::string>, std::string> current_launch() override {
    if (launch_failure) return std::unexpected(*launch_failure);
    return std::pair{SessionIdentity{kAlice, 1}, std::string("7.launch")};
  }

  asio::any_io_executor executor_;
  // 0 means no fault. Another value, such as EPERM, is handed to the process starter and makes
  // containment fail.
  int containment_fault = 0;
  bool missing_program = false;
  std::optional<std::string> listener_failure;
  std::optional<std::string> launch_failure;
  int spawns = 0;
};

class SpawnTest : public AgentStdioTest {
 protected:
  void SetUp() override {
    AgentStdioTest::SetUp();
    host = std::make_shared<TestHost>(runtime.executor());
    // The agent would find our own PATH otherwise; it must see the caller's.
    ::setenv("VELLUMO_TEST_NOT_ALLOWED", "leak", 1);
  }
  // Slots here can hold real child processes. They are ended while the registry still lists them,
  // before the base class drops the registry and stops the runtime.
  void TearDown() override {
    registry->inspect([](const RegistryState& state) {
      for (const auto& [key, slot] : state.slots) slot.handle->terminate();
      return 0;
    });
    AgentStdioTest::TearDown();
  }
  records::VudodProcessSpawnResult spawn_agent(std::vector<std::pair<std::string, std::string>> env,
                                               ChannelRecorder& channel, bool token_command = false) {
    return run(vudod_process_spawn(registry, host, SpawnArguments{std::move(env), channel.sink(), token_command, {}}));
  }
  // VUDOD_HOME must stay the first entry, because the refusal cases edit env[0] and erase begin().
  // The lower-case turn id is the caller's own value for a variable that the spawn sets itself.
  std::vector<std::pair<std::string, std::string>> good_env() {
    return {{"VUDOD_HOME", "/tmp/vudod-home"}, {"PATH", "/opt/agent/bin"}, {"vellumo_vudod_turn_id", "mine"}};
  }

 public:
  // Public because the test bodies' callbacks reach it through a SpawnTest&. A class derived from
  // SpawnTest may not use a protected member that way.
  std::shared_ptr<TestHost> host;
};

TEST_F(SpawnTest, TheAgentSeesItsKeyTheCallersPathAndNothingElseOfOurs) {
  ChannelRecorder channel;
  auto result = spawn_agent(good_env(), channel);
  ASSERT_TRUE(result.ok) << result.reason.value_or("");
  ASSERT_TRUE(result.process_key && result.pid);
  // The prefix "~rp." takes 4 of the 36 characters, which leaves 32 for the rest of the key.
  EXPECT_EQ(result.process_key->size(), 36u);
  EXPECT_EQ(result.process_key->rfind("~rp.", 0), 0u);
  EXPECT_EQ(result.launch, "7.launch");
  EXPECT_EQ(state_of(*result.process_key), SlotState::Spawned);
  // The three questions cover a variable that the spawn overrides, one passed on from the caller
  // and one that must be left out.
  const std::string lines = "env VELLUMO_VUDOD_TURN_ID\nenv PATH\nenv VELLUMO_TEST_NOT_ALLOWED\n";
  ASSERT_TRUE(run(registry->write(*result.process_key, std::vector<std::uint8_t>(lines.begin(), lines.end()))));
  ASSERT_TRUE(channel.wait_for_stdout("VELLUMO_TEST_NOT_ALLOWED"));
  const std::string seen = channel.stdout_text();
  // The caller's "mine" has given way to the process key, although its name was written in lower
  // case.
  EXPECT_NE(seen.find("VELLUMO_VUDOD_TURN_ID=" + *result.process_key + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("PATH=/opt/agent/bin\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("VELLUMO_TEST_NOT_ALLOWED unset"), std::string::npos) << seen;
  // The process ending by itself removes its slot.
  ASSERT_TRUE(run(registry->write(*result.process_key, {'e', 'x', 'i', 't', ' ', '0', '\n'})));
  // The slot is removed by a task on the runtime after the exit, so the test waits for it.
  EXPECT_TRUE(eventually([&] { return !present(*result.process_key); }));
  EXPECT_EQ(channel.until_terminated().back().dump(), R"({"event":"Terminated","payload":{"code":0,"signal":null}})");
}

// Each case changes one thing in an otherwise good spawn and names the reason expected. Whatever
// the stage of the refusal, the result carries no key, pid or launch, and the registry holds no
// slot.
TEST_F(SpawnTest, RefusalsLeaveNoProcessAndNullFields) {
  struct Case {
    const char* name;
    std::function<void(SpawnTest&, std::vector<std::pair<std::string, std::string>>&)> arrange;
    const char* reason;
  };
  // "Path" clashes with "PATH" because names are compared without regard to case. The NUL case
  // passes the length 3, since a plain literal would be cut at the NUL. In "superseded" the
  // registry hears of kBob while the host still launches for kAlice.
  const Case cases[] = {
      {"flag_off", [](SpawnTest& t, auto&) { t.make_registry(std::nullopt); }, "flag_off"},
      {"launch", [](SpawnTest& t, auto&) { t.host->launch_failure = "no_session"; }, "no_session"},
      {"too_many", [](SpawnTest&, auto& env) {
         // Together with the three entries of good_env() this makes 259 variables.
         for (int i = 0; i < 256; ++i) env.emplace_back("V" + std::to_string(i), "x");
       }, "invalid_env"},
      {"case_duplicate", [](SpawnTest&, auto& env) { env.emplace_back("Path", "/x"); }, "invalid_env"},
      {"dash", [](SpawnTest&, auto& env) { env.emplace_back("A-B", "x"); }, "invalid_env"},
      {"digit_first", [](SpawnTest&, auto& env) { env.emplace_back("1A", "x"); }, "invalid_env"},
      {"nul", [](SpawnTest&, auto& env) { env.emplace_back("A", std::string("x\0y", 3)); }, "invalid_env"},
      {"long_value", [](SpawnTest&, auto& env) { env.emplace_back("A", std::string(65537, 'v')); }, "invalid_env"},
      {"home_case", [](SpawnTest&, auto& env) { env[0].first = "Vudod_Home"; }, "invalid_vudod_home"},
      {"home_missing", [](SpawnTest&, auto& env) { env.erase(env.begin()); }, "missing_vudod_home"},
      {"home_relative", [](SpawnTest&, auto& env) { env[0].second = "home/v"; }, "invalid_vudod_home"},
      {"home_dotdot", [](SpawnTest&, auto& env) { env[0].second = "/home/../etc"; }, "invalid_vudod_home"},
      {"binary", [](SpawnTest& t, auto&) { t.host->missing_program = true; }, "vudod_binary_missing"},
      {"listener", [](SpawnTest& t, auto&) { t.host->listener_failure = "bad_home"; }, "listener_failed:bad_home"},
      {"superseded", [](SpawnTest& t, auto&) { t.registry->session_report(kBob, 1); }, "launch_superseded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new registry and host, so a failure set for one does not carry over.
    // `arrange` runs after this and may replace the registry again, as "flag_off" does.
    make_registry(true);
    host = std::make_shared<TestHost>(runtime.executor());
    auto env = good_env();
    c.arrange(*this, env);
    ChannelRecorder channel;
    auto result = spawn_agent(env, channel, true);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.process_key, std::nullopt);
    EXPECT_EQ(result.pid, std::nullopt);
    EXPECT_EQ(result.launch, std::nullopt);
    EXPECT_EQ(registry->slot_count(), 0u);
    // A process started and then refused still ends on the channel.
    if (host->spawns > 0) {
      // A refusal before any start sends no records, so waiting then would use up the 20 seconds
      // and leave no last record to read.
      EXPECT_EQ(channel.until_terminated().back()["event"], "Terminated");
    }
  }
}

// One failed containment is remembered by the registry: the second spawn gets the same reason
// although its fault is gone, and `spawns` stays at 1 because no process is started for it.
TEST_F(SpawnTest, AFailedContainmentSwitchesRetentionOffForTheRun) {
  host->containment_fault = EPERM;
  ChannelRecorder channel;
  EXPECT_EQ(spawn_agent(good_env(), channel).reason, "job_assign_failed");
  EXPECT_EQ(sink->count("retained_process_job_assign_failed"), 1u);
  host->containment_fault = 0;
  EXPECT_EQ(spawn_agent(good_env(), channel).reason, "job_assign_failed");
  EXPECT_EQ(host->spawns, 1);
}

// Either spawn may win, so the checks do not name the winner: exactly one result is ok, and the
// reason is read from the other. If `ra` is ok, `rb` must say "slot_busy".
TEST_F(SpawnTest, TwoSpawnsTogetherStartOneProcess) {
  ChannelRecorder first, second;
  auto a = runtime.spawn_future(vudod_process_spawn(registry, host, SpawnArguments{good_env(), first.sink(), false, {}}));
  auto b = runtime.spawn_future(vudod_process_spawn(registry, host, SpawnArguments{good_env(), second.sink(), false, {}}));
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_NE(ra.ok, rb.ok);
  EXPECT_EQ((ra.ok ? rb : ra).reason, "slot_busy");
  EXPECT_EQ(registry->slot_count(), 1u);
  // A live process that is not Idle keeps the next spawn out.
  ChannelRecorder third;
  EXPECT_EQ(spawn_agent(good_env(), third).reason, "slot_busy");
}

// `spawn_in_progress` has to be cleared on the way out of a refusal as well as after a success, so
// it is checked after both.
TEST_F(SpawnTest, ASpawnRefusedAfterItsEvictionsReleasesTheSlotForTheNext) {
  ChannelRecorder refused_channel;
  EXPECT_EQ(spawn_agent({{"PATH", "/bin"}}, refused_channel).reason, "missing_vudod_home");
  EXPECT_FALSE(registry->inspect([](const RegistryState& state) { return state.spawn_in_progress; }));
  ChannelRecorder channel;
  EXPECT_TRUE(spawn_agent(good_env(), channel).ok);
  EXPECT_FALSE(registry->inspect([](const RegistryState& state) { return state.spawn_in_progress; }));
}

// Unlike a Spawned process, an Idle one gives way. The idle slot holds a fake handle that exits
// when terminated, so the eviction can finish, and the count shows that it was ended exactly once.
TEST_F(SpawnTest, AnIdleProcessIsEvictedByTheNextSpawn) {
  auto idle = spawn("idle-one");
  retain("idle-one", "thread-a");
  ChannelRecorder channel;
  EXPECT_TRUE(spawn_agent(good_env(), channel).ok);
  EXPECT_FALSE(present("idle-one"));
  EXPECT_EQ(idle->terminate_calls, 1);
}

// Needs no registry or runtime, hence no fixture. The refusal repeats the kind just as the caller
// wrote it, which is why both spellings are tried.
TEST(LocalAccess, ProbeAndSettings) {
  EXPECT_FALSE(probe_local_access(std::nullopt));
  EXPECT_EQ(error_text(open_permission_settings("Firewall")), "unsupported permission kind 'Firewall' on linux");
  EXPECT_EQ(error_text(open_permission_settings("firewall")), "unsupported permission kind 'firewall' on linux");
}

}  // namespace
}  // namespace vellumo::core::vudod_process::testing
