#include "platform/process/child_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/async/race.h"
#include "common/async/runtime.h"

namespace vellumo::platform::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFakeAgent = FAKE_AGENT_PATH;

// How long a test waits for something another process does before it gives up (a bound, not
// an expectation of speed).
constexpr int kPatienceMs = 10'000;

bool readable_within(int fd, int ms) {
  pollfd ready{fd, POLLIN, 0};
  int result;
  do {
    result = ::poll(&ready, 1, ms);
  } while (result < 0 && errno == EINTR);
  return result == 1;
}

// A pidfd for a process that is not our child, to see when it ends.
UniqueFd watch_pid(std::uint32_t pid) { return UniqueFd(::pidfd_open(static_cast<pid_t>(pid), 0)); }

class ChildProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/child-process-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  static ChildSpec fake(std::vector<std::string> steps) {
    ChildSpec spec;
    spec.program = kFakeAgent;
    spec.args = std::move(steps);
    return spec;
  }

  // The pid a fake agent wrote into `file`, once it has.
  static std::uint32_t wait_for_pid_file(const fs::path& file) {
    for (int waited = 0; waited < kPatienceMs; waited += 10) {
      std::ifstream in(file);
      std::uint32_t pid = 0;
      if (in >> pid && pid != 0) return pid;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no pid in " << file;
    return 0;
  }

  // Everything the pipe gives until its end, chunk by chunk.
  std::vector<std::vector<std::uint8_t>> read_to_end(UniqueFd fd) {
    auto read_all = [](UniqueFd pipe) -> asio::awaitable<std::vector<std::vector<std::uint8_t>>> {
      PipeReader reader(co_await asio::this_coro::executor, std::move(pipe));
      std::vector<std::vector<std::uint8_t>> chunks;
      for (;;) {
        auto chunk = co_await reader.read_chunk();
        if (!chunk || chunk->empty()) break;
        chunks.push_back(std::move(*chunk));
      }
      co_return chunks;
    };
    return runtime_.block_on(read_all(std::move(fd)));
  }

  std::string read_text(UniqueFd fd) {
    std::string text;
    for (const auto& chunk : read_to_end(std::move(fd))) text.append(chunk.begin(), chunk.end());
    return text;
  }

  common::async::Runtime runtime_{2};
  fs::path folder_;
};

TEST_F(ChildProcessTest, StdoutArrivesInChunksOfAtMost64KiB) {
  auto spec = fake({"write", "100000"});
  spec.stdout_mode = StdioMode::pipe;
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error().text;
  const auto chunks = read_to_end(std::move(child->stdout_pipe));
  std::size_t total = 0;
  for (const auto& chunk : chunks) {
    EXPECT_LE(chunk.size(), kPipeReadMaxBytes);
    EXPECT_FALSE(chunk.empty());
    total += chunk.size();
  }
  EXPECT_GE(chunks.size(), 2u);
  EXPECT_EQ(total, 100000u);
  EXPECT_EQ(child->process.wait(), (ExitStatus{0, std::nullopt}));
}

TEST_F(ChildProcessTest, StdinReachesTheChild) {
  auto spec = fake({"echo"});
  spec.stdin_mode = StdioMode::pipe;
  spec.stdout_mode = StdioMode::pipe;
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error().text;
  auto write = [](UniqueFd fd) -> asio::awaitable<std::expected<void, std::error_code>> {
    PipeWriter writer(co_await asio::this_coro::executor, std::move(fd));
    const std::string text = "hello child";
    co_return co_await writer.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  EXPECT_TRUE(runtime_.block_on(write(std::move(child->stdin_pipe))));  // the writer closes at its end
  EXPECT_EQ(read_text(std::move(child->stdout_pipe)), "hello child");
  EXPECT_EQ(child->process.wait(), (ExitStatus{0, std::nullopt}));
}

TEST_F(ChildProcessTest, WritingToAClosedStdinIsAnError) {
  auto spec = fake({"exit", "0"});
  spec.stdin_mode = StdioMode::pipe;
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error().text;
  child->process.wait();
  auto write = [](UniqueFd fd) -> asio::awaitable<std::expected<void, std::error_code>> {
    PipeWriter writer(co_await asio::this_coro::executor, std::move(fd));
    const std::uint8_t byte = 'x';
    co_return co_await writer.write_all(std::span(&byte, 1));
  };
  const auto written = runtime_.block_on(write(std::move(child->stdin_pipe)));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().value(), EPIPE);
}

TEST_F(ChildProcessTest, ExitStatusTellsACodeFromASignal) {
  struct Case {
    std::vector<std::string> steps;
    ExitStatus expected;
  };
  const std::vector<Case> cases = {
      {{"exit", "3"}, {3, std::nullopt}},
      {{"exit", "0"}, {0, std::nullopt}},
      {{"signal", "15"}, {std::nullopt, 15}},
      {{"signal", "9"}, {std::nullopt, 9}},
  };
  for (const auto& c : cases) {
    auto child = spawn_child(fake(c.steps));
    ASSERT_TRUE(child) << child.error().text;
    auto waited = [&]() -> asio::awaitable<ExitStatus> { co_return co_await child->process.async_wait(); };
    EXPECT_EQ(runtime_.block_on(waited()), c.expected) << c.steps[0] << " " << c.steps[1];
    EXPECT_EQ(child->process.try_wait(), c.expected);
  }
}

TEST_F(ChildProcessTest, TheChildGetsExactlyTheEnvironmentGiven) {
  ::setenv("CHILD_PROCESS_TEST_OURS", "ours", 1);
  auto spec = fake({"env", "ONLY", "env", "CHILD_PROCESS_TEST_OURS"});
  spec.env = Environment{{"ONLY", "given"}};
  spec.stdout_mode = StdioMode::pipe;
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(read_text(std::move(child->stdout_pipe)), "ONLY=given\nCHILD_PROCESS_TEST_OURS unset\n");

  auto inherited = fake({"env", "CHILD_PROCESS_TEST_OURS"});
  inherited.stdout_mode = StdioMode::pipe;
  auto second = spawn_child(inherited);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(read_text(std::move(second->stdout_pipe)), "CHILD_PROCESS_TEST_OURS=ours\n");
  ::unsetenv("CHILD_PROCESS_TEST_OURS");
}

// A sanitized build's children keep the sanitizers' options through a cleared environment, so
// that their reports reach the run that started the test; a caller's own entry stays as given. A
// plain build passes nothing of the kind.
TEST_F(ChildProcessTest, AClearedEnvironmentKeepsTheSanitizerOptionsOfASanitizedBuildOnly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool sanitized = true;
#else
  constexpr bool sanitized = false;
#endif
  const std::vector<std::string> names = {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"};
  // Each is set here as the run sets it, or to an option every sanitizer takes.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  std::vector<std::string> steps;
  for (const std::string& name : names) {
    const char* value = std::getenv(name.c_str());
    saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    if (value == nullptr) ::setenv(name.c_str(), "verbosity=0", 1);
    steps.insert(steps.end(), {"env", name});
  }
  auto spec = fake(steps);
  spec.env = Environment{{"UBSAN_OPTIONS", "verbosity=0:print_stacktrace=1"}};
  spec.stdout_mode = StdioMode::pipe;
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error().text;
  std::string expected;
  for (const std::string& name : names) {
    if (name == "UBSAN_OPTIONS") {
      expected += name + "=verbosity=0:print_stacktrace=1\n";
    } else if (sanitized) {
      expected += name + "=" + std::getenv(name.c_str()) + "\n";
    } else {
      expected += name + " unset\n";
    }
  }
  EXPECT_EQ(read_text(std::move(child->stdout_pipe)), expected);
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

TEST_F(ChildProcessTest, ABareNameIsLookedUpInTheChildsPath) {
  fs::create_directory(folder_ / "bin");
  fs::copy_file(kFakeAgent, folder_ / "bin" / "fake-agent-copy");
  ChildSpec spec;
  spec.program = "fake-agent-copy";
  spec.args = {"exit", "4"};
  spec.env = Environment{{"PATH", "/no/such/folder::" + (folder_ / "bin").string()}};
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(child->process.wait(), (ExitStatus{4, std::nullopt}));

  spec.env = Environment{{"PATH", "/no/such/folder"}};
  auto missing = spawn_child(spec);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SpawnErrorKind::SpawnFailed);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST_F(ChildProcessTest, AnExecFailureCarriesTheSystemsText) {
  const auto not_executable = folder_ / "plain-file";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    ChildSpec spec;
    int os_error;
    std::string text;
  };
  ChildSpec missing;
  missing.program = (folder_ / "no-such-program").string();
  ChildSpec plain;
  plain.program = not_executable.string();
  ChildSpec bad_folder = fake({"exit", "0"});
  bad_folder.cwd = (folder_ / "no-such-folder").string();
  ChildSpec nul_in_argument = fake({std::string("a\0b", 3)});
  const std::vector<Case> cases = {
      {missing, ENOENT, "No such file or directory (os error 2)"},
      {plain, EACCES, "Permission denied (os error 13)"},
      {bad_folder, ENOENT, "No such file or directory (os error 2)"},
      {nul_in_argument, EINVAL, "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    auto child = spawn_child(c.spec);
    ASSERT_FALSE(child) << c.spec.program;
    EXPECT_EQ(child.error().kind, SpawnErrorKind::SpawnFailed);
    EXPECT_EQ(child.error().os_error, c.os_error);
    EXPECT_EQ(child.error().text, c.text);
  }
}

TEST_F(ChildProcessTest, AFailedContainmentIsAJobAssignmentFailure) {
  auto spec = fake({"sleep", "60"});
  spec.containment_fault = EPERM;
  auto child = spawn_child(spec);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, SpawnErrorKind::JobAssignFailed);
  EXPECT_EQ(child.error().text, "Operation not permitted (os error 1)");
}

// The children of this process not reaped yet (zombies too), from every thread's list.
std::vector<std::uint32_t> our_children() {
  std::vector<std::uint32_t> children;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    std::uint32_t pid = 0;
    while (in >> pid) children.push_back(pid);
  }
  std::sort(children.begin(), children.end());
  return children;
}

// A child that neither execs nor reports (as one waiting for ever on a lock it inherited from
// the fork) is killed and reaped once its start limit has passed, and the start says so, on a
// clock driven by hand as on the system's.
TEST_F(ChildProcessTest, AChildThatNeitherExecsNorReportsIsKilledAtItsStartLimit) {
  if (!fs::exists(fs::path("/proc/self/task") / std::to_string(::gettid()) / "children")) {
    GTEST_SKIP() << "this kernel lists no children in /proc";
  }
  struct Case {
    const char* clock;
    bool manual;
  };
  for (const Case& each : {Case{"manual", true}, Case{"system", false}}) {
    SCOPED_TRACE(each.clock);
    const auto before = our_children();
    common::ManualClock manual;
    auto spec = fake({"exit", "0"});
    spec.start_stall_fault = true;
    spec.start_limit = each.manual ? std::chrono::nanoseconds(5s) : std::chrono::nanoseconds(300ms);
    if (each.manual) spec.start_clock = &manual;
    const auto started = std::chrono::steady_clock::now();
    auto answer = std::async(std::launch::async, [&spec] { return spawn_child(spec); });
    if (each.manual) {
      ASSERT_TRUE(manual.wait_for_waiters(1));
      manual.advance(4s);
      EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout) << "answered before its limit";
      manual.advance(1s);
    }
    ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
    const auto result = answer.get();
    if (!each.manual) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    }
    ASSERT_FALSE(result) << "a stalled child was answered as running";
    EXPECT_EQ(result.error().kind, SpawnErrorKind::SpawnFailed);
    EXPECT_EQ(result.error().os_error, ETIMEDOUT);
    EXPECT_EQ(result.error().text, std::string("the child neither ran its program nor reported why within ") +
                                       (each.manual ? "5 s" : "300 ms") + ", and was killed");
    // Children of earlier tests may have been reaped meanwhile; no new one may be left.
    auto new_children = [&before] {
      std::vector<std::uint32_t> added;
      const auto after = our_children();
      std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
      return added;
    };
    auto left = new_children();
    for (int waited = 0; !left.empty() && waited < kPatienceMs; waited += 10) {
      std::this_thread::sleep_for(10ms);
      left = new_children();
    }
    EXPECT_TRUE(left.empty()) << "the stalled child was left running or unreaped";
    std::printf("%s clock: the stalled start answered \"%s\"\n", each.clock, result.error().text.c_str());
  }

  // The spawner is free again: the next child runs.
  auto next = spawn_child(fake({"exit", "4"}));
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->process.wait(), (ExitStatus{4, std::nullopt}));
}

TEST_F(ChildProcessTest, TheChildRunsInAGroupOfItsOwnWithDefaultSignals) {
  // Ignored and blocked here; the child must still end on SIGTERM.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGTERM, &ignore, &previous);
  auto child = spawn_child(fake({"sleep", "60"}));
  ::sigaction(SIGTERM, &previous, nullptr);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(::getpgid(static_cast<pid_t>(child->process.pid())), static_cast<pid_t>(child->process.pid()));
  EXPECT_EQ(::getsid(static_cast<pid_t>(child->process.pid())), ::getsid(0));
  ::kill(static_cast<pid_t>(child->process.pid()), SIGTERM);  // our own child, not reaped: safe here
  auto waited = [&]() -> asio::awaitable<std::expected<ExitStatus, common::async::AsyncError>> {
    co_return co_await common::async::with_timeout(common::system_clock(), std::chrono::milliseconds(kPatienceMs),
                                                   child->process.async_wait());
  };
  const auto status = runtime_.block_on(waited());
  ASSERT_TRUE(status) << "SIGTERM did not end the child";
  EXPECT_EQ(*status, (ExitStatus{std::nullopt, SIGTERM}));
}

TEST_F(ChildProcessTest, TerminateAfterTheExitSignalsNothing) {
  auto child = spawn_child(fake({"exit", "0"}));
  ASSERT_TRUE(child) << child.error().text;
  const auto pid = child->process.pid();
  EXPECT_EQ(child->process.wait(), (ExitStatus{0, std::nullopt}));
  EXPECT_FALSE(child->process.terminate());
  // While the handle lives the pid stays ours (a zombie), so no other process can take it.
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));
  child->process.close_job();
  EXPECT_FALSE(child->process.terminate());
}

TEST_F(ChildProcessTest, TerminateEndsARunningChild) {
  auto child = spawn_child(fake({"sleep", "60"}));
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_TRUE(child->process.terminate());
  EXPECT_EQ(child->process.wait(), (ExitStatus{std::nullopt, SIGKILL}));
}

// A grandchild that keeps the inherited stdout: the child's exit is seen at once, and what
// closing the job ends depends on the containment.
TEST_F(ChildProcessTest, AGrandchildHoldingThePipe) {
  for (const auto containment : {Containment::group, Containment::breakaway}) {
    const auto pid_file = folder_ / (containment == Containment::group ? "group" : "breakaway");
    auto spec = fake({"grandchild", "60", pid_file.string(), "exit", "0"});
    spec.stdout_mode = StdioMode::pipe;
    spec.containment = containment;
    auto child = spawn_child(spec);
    ASSERT_TRUE(child) << child.error().text;
    EXPECT_EQ(child->process.wait(), (ExitStatus{0, std::nullopt}));
    const auto grandchild = wait_for_pid_file(pid_file);
    UniqueFd grandchild_fd = watch_pid(grandchild);
    ASSERT_TRUE(grandchild_fd.valid());

    child->process.close_job();
    if (containment == Containment::group) {
      EXPECT_TRUE(readable_within(grandchild_fd.get(), kPatienceMs)) << "the group kill missed the grandchild";
      EXPECT_EQ(read_text(std::move(child->stdout_pipe)), "grandchild=" + std::to_string(grandchild) + "\n");
    } else {
      EXPECT_FALSE(readable_within(grandchild_fd.get(), 300)) << "a breakaway job ended a descendant";
      ::pidfd_send_signal(grandchild_fd.get(), SIGKILL, nullptr, 0);
    }
  }
}

TEST_F(ChildProcessTest, AParentKilledBySigkillLeavesNoChild) {
  const auto pid_file = folder_ / "contained";
  auto parent = spawn_child(fake({"spawn-contained", pid_file.string(), kFakeAgent, "sleep", "60"}));
  ASSERT_TRUE(parent) << parent.error().text;
  const auto child = wait_for_pid_file(pid_file);
  UniqueFd child_fd = watch_pid(child);
  ASSERT_TRUE(child_fd.valid());
  EXPECT_FALSE(readable_within(child_fd.get(), 0));
  EXPECT_TRUE(parent->process.terminate());
  EXPECT_EQ(parent->process.wait(), (ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_TRUE(readable_within(child_fd.get(), kPatienceMs)) << "the child outlived its killed parent";
}

TEST_F(ChildProcessTest, ADetachedChildOutlivesItsParent) {
  const auto pid_file = folder_ / "detached";
  auto parent = spawn_child(fake({"spawn-detached", pid_file.string(), kFakeAgent, "sleep", "60"}));
  ASSERT_TRUE(parent) << parent.error().text;
  const auto child = wait_for_pid_file(pid_file);
  UniqueFd child_fd = watch_pid(child);
  ASSERT_TRUE(child_fd.valid());
  EXPECT_TRUE(parent->process.terminate());
  EXPECT_EQ(parent->process.wait(), (ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_FALSE(readable_within(child_fd.get(), 300)) << "the detached child died with its parent";
  EXPECT_EQ(::getpgid(static_cast<pid_t>(child)), static_cast<pid_t>(child));
  ::pidfd_send_signal(child_fd.get(), SIGKILL, nullptr, 0);
}

TEST_F(ChildProcessTest, ADetachedStartIsReapedAndReportsExecFailures) {
  auto started = start_detached(fake({"exit", "0"}));
  ASSERT_TRUE(started) << started.error().text;
  bool reaped = false;
  for (int waited = 0; waited < kPatienceMs && !reaped; waited += 10) {
    reaped = !fs::exists("/proc/" + std::to_string(*started));
    if (!reaped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reaped) << "the detached child was left a zombie";

  ChildSpec missing;
  missing.program = (folder_ / "no-such-program").string();
  auto failed = start_detached(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "No such file or directory (os error 2)");
}

TEST_F(ChildProcessTest, ABoundedRunPastItsLimitLeavesNothingOfItsGroup) {
  common::ManualClock clock;
  const auto pid_file = folder_ / "run";
  auto run = runtime_.spawn_future(
      run_child(fake({"grandchild", "60", pid_file.string(), "sleep", "60"}), clock, std::chrono::seconds(5)));
  const auto grandchild = wait_for_pid_file(pid_file);
  UniqueFd grandchild_fd = watch_pid(grandchild);
  ASSERT_TRUE(grandchild_fd.valid());
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(4));
  EXPECT_FALSE(readable_within(grandchild_fd.get(), 0));
  clock.advance(std::chrono::seconds(1));
  const auto outcome = run.get();
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_EQ(outcome->status, (ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_TRUE(readable_within(grandchild_fd.get(), kPatienceMs)) << "the grandchild outlived the run";
}

TEST_F(ChildProcessTest, ABoundedRunThatEndsInTimeAnswersItsStatus) {
  common::ManualClock clock;
  const auto outcome = runtime_.block_on(run_child(fake({"exit", "3"}), clock, std::chrono::seconds(5)));
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_EQ(outcome->status, (ExitStatus{3, std::nullopt}));

  auto piped = fake({"exit", "0"});
  piped.stdout_mode = StdioMode::pipe;
  const auto refused = runtime_.block_on(run_child(piped, clock, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error, EINVAL);
}

TEST_F(ChildProcessTest, SignalVerifiedProcessRefusesAnotherIdentity) {
  auto child = spawn_child(fake({"sleep", "60"}));
  ASSERT_TRUE(child) << child.error().text;
  const auto pid = child->process.pid();
  auto identity = probe_identity(pid);
  ASSERT_TRUE(identity);

  auto later_start = *identity;
  later_start.start_time += 1;
  later_start.start_ticks = 0;
  auto other_exe = *identity;
  other_exe.exe = "/usr/bin/other";
  auto no_exe = *identity;
  no_exe.exe.reset();
  for (const auto& changed : {later_start, other_exe, no_exe}) {
    const auto refused = signal_verified_process(changed, SIGKILL);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().refusal, SignalRefusal::identity_changed);
  }
  EXPECT_FALSE(child->process.try_wait()) << "a refused identity was signalled";

  EXPECT_TRUE(signal_verified_process(*identity, SIGTERM));
  EXPECT_EQ(child->process.wait(), (ExitStatus{std::nullopt, SIGTERM}));
  child->process.close_job();

  ProcessIdentity nobody;
  nobody.pid = 0;
  const auto gone = signal_verified_process(nobody, SIGKILL);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().refusal, SignalRefusal::gone);
}

TEST(FindProgramInPath, SkipsEmptyEntriesAndFilesThatCannotRun) {
  EXPECT_EQ(find_program_in_path("sh", "::/bin"), "/bin/sh");
  EXPECT_EQ(find_program_in_path("sh", "/bin/"), "/bin/sh");
  EXPECT_EQ(find_program_in_path("no-such-program-here", "/bin:/usr/bin"), std::unexpected(ENOENT));
  EXPECT_EQ(find_program_in_path("passwd", "/etc"), std::unexpected(EACCES));
}

// The program raises its own descriptor limit; a child it starts gets the limit the program
// started with, as one started from the session would (a select() loop cannot take more).
TEST_F(ChildProcessTest, AChildGetsTheDescriptorLimitTheProgramStartedWith) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 600) GTEST_SKIP() << "the hard limit leaves no room below it";
  rlimit lowered = before;
  lowered.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raise_descriptor_limit_for_this_process();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, before.rlim_max) << "the program's own soft limit was not raised to its hard limit";

  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "ulimit -n"};
  spec.stdout_mode = StdioMode::pipe;
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error().text;
  const std::string printed = read_text(std::move(child->stdout_pipe));
  EXPECT_EQ(child->process.wait(), (ExitStatus{0, std::nullopt}));
  EXPECT_EQ(printed, "512\n") << "the child kept the raised limit";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// After a restart the raised limit is all the new image sees: the first start's comes in the
// environment, as "<pid>:<start ticks>:<limit>". It is the children's limit only when it names
// this very process (an exec keeps pid and start) and the limit is one this process may have (a
// decimal in 1..hard); anything else leaves the limit the image started with. The variable
// never reaches a child. Every limit text is tried under every owner.
TEST_F(ChildProcessTest, TheLimitARestartHandsOverIsTheChildrensLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 600) GTEST_SKIP() << "the hard limit leaves no room below it";
  const std::string variable(kStartedDescriptorLimitVariable);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto ticks = process_start_ticks(pid);
  ASSERT_TRUE(ticks);
  const std::string self = std::to_string(pid) + ":" + std::to_string(*ticks) + ":";
  struct Owner {
    std::string name;
    std::string prefix;
    bool ours;
  };
  const std::vector<Owner> owners = {
      {"this process", self, true},
      {"no owner", "", false},
      {"another pid", std::to_string(pid + 1) + ":" + std::to_string(*ticks) + ":", false},
      {"another start", std::to_string(pid) + ":" + std::to_string(*ticks + 1) + ":", false},
      {"the pid alone", std::to_string(pid) + ":", false},
      {"a blank in it", std::to_string(pid) + ": " + std::to_string(*ticks) + ":", false},
      {"a sign in it", "+" + self, false},
  };
  const std::vector<std::string> limits = {"300", "64", std::to_string(before.rlim_max), std::to_string(before.rlim_max + 1),
                                           "0", "", "-1", " 300", "300 ", "3x0", "300:1", "99999999999999999999999999", "abc"};
  int taken_count = 0;
  for (const auto& owner : owners) {
    for (const auto& limit : limits) {
      const std::string text = owner.prefix + limit;
      // The model: this process's own prefix, then a decimal of digits only, in 1..hard.
      const bool digits = !limit.empty() && limit.find_first_not_of("0123456789") == std::string::npos;
      const bool taken =
          owner.ours && digits && limit.size() < 20 && std::stoull(limit) >= 1 && std::stoull(limit) <= before.rlim_max;
      const std::string expected = taken ? limit : "512";
      taken_count += taken ? 1 : 0;
      rlimit lowered = before;
      lowered.rlim_cur = 512;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
      ::setenv(variable.c_str(), text.c_str(), 1);
      raise_descriptor_limit_for_this_process();
      EXPECT_EQ(std::getenv(variable.c_str()), nullptr) << "[" << text << "] stayed in the environment";
      ChildSpec spec;
      spec.program = "/bin/sh";
      spec.args = {"-c", "ulimit -n; echo \"${" + variable + "-unset}\""};
      spec.stdout_mode = StdioMode::pipe;
      auto child = spawn_child(spec);
      ASSERT_TRUE(child) << child.error().text;
      const std::string printed = read_text(std::move(child->stdout_pipe));
      EXPECT_EQ(child->process.wait(), (ExitStatus{0, std::nullopt}));
      std::printf("%-14s [%s]: expected %s, the child got %s", owner.name.c_str(), limit.c_str(), expected.c_str(),
                  printed.substr(0, printed.find('\n') + 1).c_str());
      EXPECT_EQ(printed, expected + "\nunset\n") << "[" << text << "]";
      // What the next image would be handed: this process's own limit, tied to it.
      hand_descriptor_limit_to_the_next_image();
      EXPECT_EQ(std::string(std::getenv(variable.c_str()) ? std::getenv(variable.c_str()) : ""), self + expected);
      ::unsetenv(variable.c_str());
    }
  }
  EXPECT_EQ(taken_count, 3) << "the model takes the three limits in range under this process's own prefix";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// A first start (no restart before it) whose environment already names a started-with limit: the
// user's own export, or an environment copied from a running program's (its /proc environ keeps
// what its restart was handed). Nothing of this process handed it over, so the children get the
// limit this process started with; a small value would leave them no descriptor to load their
// libraries with.
TEST_F(ChildProcessTest, AStartedWithLimitInTheEnvironmentOfAFirstStartIsNotTheChildrensLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 600) GTEST_SKIP() << "the hard limit leaves no room below it";
  const std::string variable(kStartedDescriptorLimitVariable);
  for (const std::string text : {"3", "16"}) {
    rlimit lowered = before;
    lowered.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    ::setenv(variable.c_str(), text.c_str(), 1);  // in the environment the program was started with
    raise_descriptor_limit_for_this_process();
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "ulimit -n"};
    spec.stdout_mode = StdioMode::pipe;
    spec.stderr_mode = StdioMode::pipe;
    auto child = spawn_child(spec);
    ASSERT_TRUE(child) << child.error().text;
    const std::string printed = read_text(std::move(child->stdout_pipe));
    const std::string complained = read_text(std::move(child->stderr_pipe));
    const ExitStatus status = child->process.wait();
    std::printf("variable [%s] at a first start: the child printed [%s], said [%s], exit %d\n", text.c_str(),
                printed.c_str(), complained.c_str(), status.code.value_or(-1));
    EXPECT_EQ(status, (ExitStatus{0, std::nullopt})) << "[" << text << "] " << complained;
    EXPECT_EQ(printed, "512\n") << "[" << text << "]";
    ::unsetenv(variable.c_str());
  }
  // The later tests' children get 512 again, as after the other tests of the limit.
  rlimit lowered = before;
  lowered.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raise_descriptor_limit_for_this_process();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// The children an earlier image left (ended, or still running) are reaped once they end; none
// stays a zombie.
TEST_F(ChildProcessTest, ChildrenLeftByAnEarlierImageAreReapedWhenTheyEnd) {
  std::vector<pid_t> left;
  for (int delay_ms : {0, 0, 200}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
      ::_exit(3);
    }
    left.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(reap_children_of_an_earlier_image(), left.size());
  for (const pid_t pid : left) {
    // Reaped by the spawner: this process has no such child any more.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), -1) << pid;
    EXPECT_EQ(errno, ECHILD) << pid;
  }
}

// Children started one after another while other threads allocate, lock, start and join
// threads of their own, and fork through the C library (whose atfork handlers an instrumented
// build's run-time uses to hold its locks across the fork): every start answers, and every child
// runs its program. A child forked while another thread held a lock of the run-time must not
// wait for that lock in the child for ever (nor hold its spawner in the wait for its report).
TEST_F(ChildProcessTest, ChildrenStartedWhileOtherThreadsAllocateAndLockAllRunTheirProgram) {
  constexpr int kWorkers = 6;
  constexpr int kStarts = 150;
  std::atomic<bool> stop{false};
  std::mutex shared;
  // Locks made on one thread and destroyed on another, so that the run-time's bookkeeping of
  // locks is taken from and given back to its shared pools all the time.
  std::vector<std::unique_ptr<std::mutex>> handed_over;
  std::vector<std::thread> workers;
  for (int worker = 0; worker < kWorkers; ++worker) {
    workers.emplace_back([&, worker] {
      std::size_t size = 16 + static_cast<std::size_t>(worker) * 977;
      for (std::uint64_t round = 0; !stop.load(std::memory_order_relaxed); ++round) {
        std::vector<char> block(size, 'x');
        size = size * 7 % 70'000 + 16;
        std::vector<std::unique_ptr<std::mutex>> to_destroy;
        if (worker % 2 == 0) {
          auto made = std::make_unique<std::mutex>();
          made->lock();
          made->unlock();
          std::lock_guard lock(shared);
          if (handed_over.size() < 4096) handed_over.push_back(std::move(made));
        } else {
          std::lock_guard lock(shared);
          to_destroy.swap(handed_over);
        }
        to_destroy.clear();
        if (worker == 1 || round % 64 == 0) std::thread([] { std::vector<int> small(100); }).join();
        if (worker == 0) {
          const pid_t pid = ::fork();
          if (pid == 0) ::_exit(0);
          if (pid > 0) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
          }
        }
      }
    });
  }

  // A start that never answers ends the program here with what it was doing, instead of
  // leaving the suite to its time-out.
  std::atomic<int> current{-1};
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    auto last = current.load();
    auto since = std::chrono::steady_clock::now();
    while (!finished.load()) {
      std::this_thread::sleep_for(100ms);
      if (current.load() != last) {
        last = current.load();
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > 120s) {
        std::fprintf(stderr, "start %d of %d has not answered in 120 s\n", last, kStarts);
        std::_Exit(3);
      }
    }
  });

  // Every tenth start names a program that is not there: its child reports the failed exec and
  // exits without running anything.
  const std::string missing = (folder_ / "no-such-program").string();
  int ran = 0;
  int refused = 0;
  for (int start = 0; start < kStarts; ++start) {
    current.store(start);
    if (start % 10 == 9) {
      ChildSpec spec;
      spec.program = missing;
      const auto failed = spawn_child(spec);
      EXPECT_FALSE(failed) << "start " << start;
      if (!failed && failed.error().text == "No such file or directory (os error 2)") ++refused;
      continue;
    }
    auto child = spawn_child(fake({"exit", "0"}));
    if (!child) {
      ADD_FAILURE() << "start " << start << ": " << child.error().text;
      continue;
    }
    const auto status = child->process.wait();
    EXPECT_EQ(status, (ExitStatus{0, std::nullopt})) << "start " << start;
    if (status == ExitStatus{0, std::nullopt}) ++ran;
  }
  finished.store(true);
  watchdog.join();
  stop.store(true);
  for (auto& worker : workers) worker.join();
  std::printf("%d children ran their program and %d starts of a missing one were refused, of %d, beside %d busy threads\n",
              ran, refused, kStarts, kWorkers);
  EXPECT_EQ(ran, kStarts - kStarts / 10);
  EXPECT_EQ(refused, kStarts / 10);
}

}  // namespace
}  // namespace vellumo::platform::process
