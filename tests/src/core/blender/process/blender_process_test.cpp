/*
 * Exercises how Blender processes are probed for their version, found in the process table and
 * checked for being alive. Probes run real child processes, mostly a fake executable whose answers
 * come from a JSON file beside it, and their coroutines are driven to completion on a small
 * runtime. Time windows are tested with a manual clock, so that the caches for scans and liveness
 * expire at exact moments without waiting. The scanner gets its process table and version probe as
 * functions, while a few tests read the real process table and open real sockets to confirm the
 * system side.
 */
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/runtime.h"
#include "common/clock/clock.h"
#include "src/core/blender/process/blender_process.h"

namespace vellumo::core::blender::process {
namespace {

namespace fs = std::filesystem;

// Throws instead of using a gtest assertion, because it runs as a member initialiser and returns a
// value, where ASSERT macros cannot be used.
fs::path make_temp_folder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/blender-process-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(std::strerror(errno));
  return pattern;
}

// A fake "blender" executable in a folder of its own, steered by the JSON beside it.
class FakeBlender {
 public:
  // The executable is copied so that each fake has its own path and finds its own steering file.
  // Writing fake_blender.json again later changes the answers of the next run.
  explicit FakeBlender(const fs::path& folder, const nlohmann::json& steering) : folder_(folder) {
    fs::create_directories(folder_);
    fs::copy_file(FAKE_BLENDER_PATH, path(), fs::copy_options::overwrite_existing);
    std::ofstream(folder_ / "fake_blender.json") << steering.dump();
  }
  fs::path path() const { return folder_ / "blender"; }
  // The count is the number of lines in the log beside the executable. A log that does not exist
  // yet cannot be read and gives 0.
  std::size_t runs() const {
    std::ifstream in(folder_ / "fake_blender.log");
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

 private:
  fs::path folder_;
};

class BlenderProcessTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_ = make_temp_folder();
  common::async::Runtime runtime_{2};
};

TEST(ParseVersionOutput, ReadsTheFirstVersionLine) {
  struct Case {
    std::string output;
    std::optional<BlenderVersion> expected;
  };
  // The first line with a full major.minor wins: "Blender 4" has no minor and is passed over, so
  // the next line gives 4.10.2, with minor 10 as a number. Text after the digits is dropped, so
  // "4.2a" yields "4.2". The word is case-sensitive, and a major of 99999999999 does not fit in 32
  // bits.
  const std::vector<Case> cases = {
      {"Blender 4.2.3 LTS\n", BlenderVersion{"4.2.3", 4, 2}},
      {"Blender v4.1.0\n", BlenderVersion{"4.1.0", 4, 1}},
      {"Blender 5.0\n", BlenderVersion{"5.0", 5, 0}},
      {"Read prefs\nBlender 4.3.1\nBlender 3.6\n", BlenderVersion{"4.3.1", 4, 3}},
      {"Blender 4.2a\n", BlenderVersion{"4.2", 4, 2}},
      {"Blender 4.2.0-alpha\n", BlenderVersion{"4.2.0", 4, 2}},
      {"   Blender    4.3.1\r\n", BlenderVersion{"4.3.1", 4, 3}},
      {"Blender 4\n", std::nullopt},
      {"Blender .2\n", std::nullopt},
      {"blender 4.2\n", std::nullopt},
      {"Blender\n", std::nullopt},
      {"Blender 99999999999.1\n", std::nullopt},
      {"Blender 4\nBlender 4.10.2\n", BlenderVersion{"4.10.2", 4, 10}},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version_output(c.output), c.expected) << c.output;
}

// Major and minor are compared as a pair: 5.0 passes although its minor is below 2, and 3.9 fails
// although its minor is above 2. An unknown version counts as unsupported.
TEST(SupportedVersion, FourTwoOrLater) {
  EXPECT_TRUE(is_supported_version(MajorMinor{4, 2}));
  EXPECT_TRUE(is_supported_version(MajorMinor{5, 0}));
  EXPECT_FALSE(is_supported_version(MajorMinor{4, 1}));
  EXPECT_FALSE(is_supported_version(MajorMinor{3, 9}));
  EXPECT_FALSE(is_supported_version(std::nullopt));
}

TEST_F(BlenderProcessTest, VersionProbeOutcomes) {
  struct Case {
    nlohmann::json steering;
    std::optional<VersionProbeError> error;
  };
  // The second case prints a perfectly readable version but exits with 1, which shows that the
  // exit code outranks the output.
  const std::vector<Case> cases = {
      {{{"version_output", "Blender 4.2.3 LTS\n"}}, std::nullopt},
      {{{"version_output", "Blender 4.2.3\n"}, {"exit_code", 1}}, VersionProbeError::nonzero_exit},
      {{{"version_output", "no version here\n"}}, VersionProbeError::parse_error},
  };
  int index = 0;
  for (const Case& c : cases) {
    // Each case gets a numbered folder, so no steering file or log carries over from the case
    // before.
    FakeBlender fake(folder_ / std::to_string(index++), c.steering);
    auto probed = runtime_.block_on(run_version_probe(fake.path(), std::chrono::seconds(2), common::system_clock()));
    if (c.error) {
      ASSERT_FALSE(probed) << c.steering.dump();
      EXPECT_EQ(probed.error(), *c.error);
    } else {
      ASSERT_TRUE(probed) << version_probe_error_word(probed.error());
      EXPECT_EQ(*probed, (BlenderVersion{"4.2.3", 4, 2}));
    }
  }
}

TEST_F(BlenderProcessTest, AHangingProbeTimesOutAndItsProcessIsGone) {
  // The fake prints nothing and does not exit, so the timeout is what ends this probe.
  FakeBlender fake(folder_, {{"version_output", ""}, {"hang", true}});
  common::ManualClock clock;
  auto probe = runtime_.spawn_future(run_version_probe(fake.path(), std::chrono::seconds(2), clock));
  // The clock may move only after the probe has started waiting on it. Advanced earlier, the two
  // seconds would be over before the deadline was set, and the probe would then wait for time that
  // never comes.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(2));
  auto probed = probe.get();
  ASSERT_FALSE(probed);
  EXPECT_EQ(version_probe_error_word(probed.error()), "timeout");
  // The probe killed and reaped its child: no process runs the fake's file any more.
  auto rows = read_process_table();
  ASSERT_TRUE(rows);
  for (const ProcessRow& row : *rows) EXPECT_NE(row.exe, fake.path().string()) << row.pid;
}

// A Blender that leaves a descendant in a session of its own holding its output: the probe ends
// with its direct child and reads the version it printed.
TEST_F(BlenderProcessTest, AProbeEndsWithItsChildNotWithAHeldPipe) {
  const fs::path blender = folder_ / "blender";
  const fs::path holder_pid = folder_ / "holder.pid";
  // The shell writes its own pid and then becomes sleep through exec, so the recorded pid is that
  // of the process holding the inherited output open. With setsid it leaves the probe's session
  // and process group, so a signal to that group would not reach it.
  std::ofstream(blender) << "#!/bin/sh\n"
                            "echo 'Blender 4.2.3'\n"
                            "setsid sh -c 'echo $$ > \"" << holder_pid.string() << "\"; exec sleep 30' &\n"
                            "exit 0\n";
  fs::permissions(blender, fs::perms::owner_all);
  // The 5-second limit is well below the holder's 30-second sleep, so a probe that waited for the
  // pipe to close would time out here.
  auto probed = runtime_.block_on(run_version_probe(blender, std::chrono::seconds(5), common::system_clock()));
  std::ifstream pid_file(holder_pid);
  pid_t holder = 0;
  // The holder is killed before the assertions, since a failed ASSERT returns at once and would
  // leave it running.
  if (pid_file >> holder && holder > 0) ::kill(holder, SIGKILL);
  ASSERT_TRUE(holder > 0) << "the holder started";
  ASSERT_TRUE(probed) << version_probe_error_word(probed.error());
  EXPECT_EQ(*probed, (BlenderVersion{"4.2.3", 4, 2}));
}

// A child whose output runs past the cap with a URL's password across it, at every byte of the
// password (and either side), on both streams: the captured text keeps the whole line before it as
// written and no piece of 5 bytes of the password, whatever the reads.
TEST_F(BlenderProcessTest, ACapturedRunsCapLeavesNoPieceOfTheSecretItHalves) {
  const std::string password = "Zq3sEy4Dv1Ll4Xd0";
  const std::string url = "https://svc:" + password + "@db.example/prod";
  const std::string first_line = "starting up\n";
  const std::size_t password_at = url.find(password);
  std::size_t clean = 0;
  std::size_t rows = 0;
  // The password has 16 bytes, so shift runs from -1 to 17, giving 19 positions: one before the
  // password, one at each edge, those inside it and one past its end.
  for (long shift = -1; shift <= static_cast<long>(password.size()) + 1; ++shift) {
    // The cap falls `shift` bytes into the password.
    const std::size_t cut_in_url = password_at + static_cast<std::size_t>(shift + 1) - 1;
    // The first line, the padding, one space and the first cut_in_url bytes of the URL add up to
    // exactly kCapturedOutputMaxBytes, so the cap falls at the chosen byte.
    const std::size_t pad = kCapturedOutputMaxBytes - first_line.size() - cut_in_url - 1;
    const std::string text = first_line + std::string(pad, 'p') + " " + url + " after the url\n";
    const fs::path data = folder_ / "output.txt";
    std::ofstream(data, std::ios::binary | std::ios::trunc) << text;
    const fs::path program = folder_ / "writer";
    // The same text goes to standard output and then to standard error, so both streams pass the
    // cap at the same byte.
    std::ofstream(program, std::ios::trunc) << "#!/bin/sh\ncat '" << data.string() << "'\ncat '" << data.string()
                                            << "' >&2\n";
    fs::permissions(program, fs::perms::owner_all);
    platform::process::ChildSpec spec;
    spec.program = program.string();
    auto run = runtime_.block_on(run_captured(std::move(spec), common::system_clock(), std::chrono::seconds(20), true));
    ASSERT_TRUE(run) << run.error().text;
    ++rows;
    bool leaked = false;
    for (const std::string* captured : {&run->output, &run->error_output}) {
      EXPECT_TRUE(captured->starts_with(first_line));
      // Slides a 5-byte window over the 16 bytes, 12 windows in all. A leak of 4 bytes or fewer
      // would not be noticed.
      for (std::size_t at = 0; at + 5 <= password.size(); ++at) {
        if (captured->find(password.substr(at, 5)) != std::string::npos) {
          leaked = true;
          ADD_FAILURE() << "cut " << shift << " into the password leaves \"" << password.substr(at, 5) << "\": ..."
                        << captured->substr(captured->size() > 120 ? captured->size() - 120 : 0);
          break;
        }
      }
    }
    // Without this check the test could pass on output that was never cut, where the positions
    // would prove nothing.
    EXPECT_TRUE(run->output_cut && run->error_output_cut) << "cut " << shift;
    if (!leaked) ++clean;
  }
  std::printf("captured run's cap over a password, both streams: %zu/%zu cut positions clean\n", clean, rows);
}

TEST_F(BlenderProcessTest, SuccessesAreCachedFailuresAreNot) {
  VersionProbeCache cache;
  FakeBlender fake(folder_, {{"version_output", "Blender 4.3.0\n"}});
  auto first = runtime_.block_on(probe_blender_version(fake.path(), common::system_clock(), cache));
  ASSERT_TRUE(first);
  // The fake would now answer 5.1.0, so getting 4.3.0 again, with a single logged run, proves that
  // the second answer came from the cache.
  std::ofstream(folder_ / "fake_blender.json") << R"({"version_output": "Blender 5.1.0\n"})";
  auto second = runtime_.block_on(probe_blender_version(fake.path(), common::system_clock(), cache));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->raw, "4.3.0");
  EXPECT_EQ(fake.runs(), 1u);

  const fs::path missing = folder_ / "missing" / "blender";
  // The same missing path is asked twice, and the cache must stay empty for it, so that a Blender
  // installed there later can still be found.
  for (int i = 0; i < 2; ++i) {
    auto brief = runtime_.block_on(probe_version_brief(missing, common::system_clock(), cache));
    EXPECT_TRUE(brief.failed);
    EXPECT_EQ(brief.error, VersionProbeError::spawn_error);
  }
  EXPECT_FALSE(cache.find(missing.string()));
}

TEST(SelectBlenderRows, KeepsBlenderExecutablesAndDropsOwnChildren) {
  // The first two numbers are the pid and the parent pid. The first row also carries two further
  // values, which must arrive unchanged in the result.
  const std::vector<ProcessRow> rows = {
      {4242, 1000, "/opt/Blender Foundation/Blender 4.2/blender", 5550, 1000},
      {11, 1000, "/usr/bin/blender-launcher"},
      {12, 1000, "/usr/bin/BLENDER"},
      {13, 77, "/usr/bin/blender"},      // our probe child
      {14, 77, "/usr/bin/blender"},      // opened for the user
      {15, 1000, "/usr/bin/python3"},
  };
  // With 77 as the own pid, row 13 is dropped as a child of ours, but 14 stays because it is
  // listed as launched for the user. Row 11 fails on its file name and 12 passes despite its
  // capitals. The kept rows stay in table order.
  const auto found = select_blender_rows(rows, 77, {14});
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], (RunningBlender{"/opt/Blender Foundation/Blender 4.2/blender", std::nullopt, 4242, 5550, 1000}));
  EXPECT_EQ(found[1].pid, 12u);
  EXPECT_EQ(found[2].pid, 14u);
}

TEST(SelfLaunchedRegistry, KeepsTheLastThirtyTwo) {
  SelfLaunchedRegistry registry;
  // The 33rd pid pushes out the oldest, pid 1.
  for (std::uint32_t pid = 1; pid <= 33; ++pid) EXPECT_TRUE(registry.register_pid(pid));
  // A pid that is already registered answers false and pushes nothing out, which is why pid 2 is
  // still present below.
  EXPECT_FALSE(registry.register_pid(33));
  const auto kept = registry.snapshot();
  EXPECT_EQ(kept.size(), 32u);
  EXPECT_FALSE(kept.contains(1));
  EXPECT_TRUE(kept.contains(2));
}

// A scanner over a table the test sets; a null table is a failed scan.
struct FakeScan {
  // The clock and the table are declared before the scanner that uses them, because members are
  // initialised in order and destroyed in reverse. The table lambda holds this object's address,
  // so a FakeScan must stay where it was created.
  common::ManualClock clock;
  std::optional<std::vector<ProcessRow>> table = std::vector<ProcessRow>{};
  BlenderScanner scanner{[this] { return table; },
                         [](fs::path path) -> asio::awaitable<VersionBrief> {
                           // The version depends on the path alone: one containing "4.2" yields
                           // 4.2, and any other reports a timeout.
                           if (path.string().find("4.2") != std::string::npos) co_return VersionBrief{false, {}, 4, 2};
                           co_return VersionBrief{true, VersionProbeError::timeout, 0, 0};
                         },
                         clock, 1};
};

TEST_F(BlenderProcessTest, ScanCacheAndFallbackWindows) {
  FakeScan fake;
  fake.table = std::vector<ProcessRow>{{500, 2, "/opt/Blender 4.2/blender"}};
  // This success at time 0 is the starting point for the times below, and it is also the list that
  // the later fallback returns.
  auto first = runtime_.block_on(fake.scanner.scan_strict());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].version, (MajorMinor{4, 2}));

  // Within five seconds the cached list is served without a new scan.
  fake.table = std::nullopt;
  fake.clock.advance(std::chrono::milliseconds(4999));
  EXPECT_TRUE(runtime_.block_on(fake.scanner.scan_strict()));
  EXPECT_EQ(fake.scanner.scans_run(), 1u);

  // At 6 s a lenient scan fails and falls back to the last success.
  fake.clock.advance(std::chrono::milliseconds(1001));
  auto lenient = runtime_.block_on(fake.scanner.scan_lenient());
  EXPECT_EQ(lenient, first);
  EXPECT_EQ(fake.scanner.scans_run(), 2u);
  // At 7 s a strict call answers no list without a new scan.
  fake.clock.advance(std::chrono::seconds(1));
  // The failed scan at 6 s is itself remembered for five seconds, so no third scan runs. Unlike
  // the lenient call, a strict one does not accept the old list.
  EXPECT_FALSE(runtime_.block_on(fake.scanner.scan_strict()));
  EXPECT_EQ(fake.scanner.scans_run(), 2u);
  // At 16 s the next scan fails and the last success is too old for the fallback.
  fake.clock.advance(std::chrono::seconds(9));
  EXPECT_FALSE(runtime_.block_on(fake.scanner.scan_lenient()));
  EXPECT_EQ(fake.scanner.scans_run(), 3u);
}

TEST_F(BlenderProcessTest, AFailedFirstScanAnswersNothingForFiveSeconds) {
  FakeScan fake;
  fake.table = std::nullopt;
  EXPECT_FALSE(runtime_.block_on(fake.scanner.scan_lenient()));
  fake.table = std::vector<ProcessRow>{};
  fake.clock.advance(std::chrono::milliseconds(4900));
  // The table would be readable by now, but at 4.9 s the earlier failure still answers, as the
  // count of one scan shows.
  EXPECT_FALSE(runtime_.block_on(fake.scanner.scan_lenient()));
  EXPECT_EQ(fake.scanner.scans_run(), 1u);
  // This makes exactly 5000 ms, at which the window is already over and a new scan runs.
  fake.clock.advance(std::chrono::milliseconds(100));
  auto empty = runtime_.block_on(fake.scanner.scan_strict());
  ASSERT_TRUE(empty);
  // An empty list is a successful scan that found no Blender, which differs from the missing list
  // of a failed one.
  EXPECT_TRUE(empty->empty());
}

TEST_F(BlenderProcessTest, TheRealProcessTableShowsARunningFakeBlender) {
  FakeBlender fake(folder_, {{"hang", true}});
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string program = fake.path().string();
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the forked copy without running the test program's
    // exit handlers or flushing its buffers a second time.
    _exit(127);
  }
  bool seen = false;
  // Until its execl is done the child still shows the test program's own file, so the table is
  // read again every 10 ms, up to 200 times or about two seconds.
  for (int attempt = 0; attempt < 200 && !seen; ++attempt) {
    auto rows = read_process_table();
    ASSERT_TRUE(rows);
    // Passing 0 as the own pid keeps the child in the result. With the test's real pid it would be
    // dropped as one of our own children.
    const auto found = select_blender_rows(*rows, 0, {});
    for (const RunningBlender& running : found) seen |= running.pid == static_cast<std::uint32_t>(child);
    if (!seen) usleep(10'000);
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(pid_is_alive(child), PidLiveness::Alive);
  kill(child, SIGKILL);
  // Ended but not reaped: it runs nothing any more.
  for (int attempt = 0; attempt < 200 && pid_is_alive(child) == PidLiveness::Alive; ++attempt) usleep(10'000);
  EXPECT_EQ(pid_is_alive(child), PidLiveness::NotRunning);
  int status = 0;
  // Reaping releases the pid, after which the same answer has to come from the missing process
  // instead of its ended state.
  waitpid(child, &status, 0);
  EXPECT_EQ(pid_is_alive(child), PidLiveness::NotRunning);
}

// Loopback listening sockets sharing one port (SO_REUSEPORT), all held by this process.
class SharedPortListeners {
 public:
  explicit SharedPortListeners(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // The option has to be set on every socket before its bind, or the second bind to the same
      // port is refused.
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Port 0 on the first round lets the kernel pick a free port. Later rounds ask for the port
      // stored in port_.
      address.sin_port = htons(port_);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        // A failure ends the loop with fewer sockets than asked for, and the caller notices by
        // checking size().
        break;
      }
      socklen_t length = sizeof address;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
      fds_.push_back(fd);
    }
  }
  ~SharedPortListeners() {
    for (int fd : fds_) ::close(fd);
  }
  std::size_t size() const { return fds_.size(); }
  std::uint16_t port() const { return port_; }

 private:
  std::vector<int> fds_;
  std::uint16_t port_ = 0;
};

// Two sockets held by one process must give its name once. The expected name is that of the test
// program itself, so renaming the program breaks this test. Once the inner scope closes the
// sockets, the port has no listener and no name.
TEST(PortListenerNames, OneNamePerProgramAndNothingForAFreePort) {
  std::uint16_t port = 0;
  {
    SharedPortListeners listeners(2);
    ASSERT_EQ(listeners.size(), 2u);
    port = listeners.port();
    EXPECT_EQ(port_listener_names(port), "core_blender_process_test");
  }
  EXPECT_EQ(port_listener_names(port), std::nullopt);
}

TEST(Liveness, SignalProbeTable) {
  // The arguments are the result of sending signal 0, its errno, and whether the process has ended
  // without being reaped. EPERM means that the process exists but belongs to someone else, so it
  // counts as alive.
  EXPECT_EQ(liveness_from_signal_probe(0, 0, false), PidLiveness::Alive);
  EXPECT_EQ(liveness_from_signal_probe(0, 0, true), PidLiveness::NotRunning);
  EXPECT_EQ(liveness_from_signal_probe(-1, ESRCH, false), PidLiveness::NotRunning);
  EXPECT_EQ(liveness_from_signal_probe(-1, EPERM, false), PidLiveness::Alive);
  EXPECT_EQ(liveness_from_signal_probe(-1, EINVAL, false), PidLiveness::Unknown);
  // For kill, zero and negative numbers address process groups, so they say nothing about a single
  // process and the answer is Unknown.
  EXPECT_EQ(pid_is_alive(0), PidLiveness::Unknown);
  EXPECT_EQ(pid_is_alive(-5), PidLiveness::Unknown);
  EXPECT_EQ(pid_is_alive(getpid()), PidLiveness::Alive);
}

TEST(Liveness, CacheWindowPerPid) {
  common::ManualClock clock;
  LivenessCache cache;
  cache.store(100, PidLiveness::Alive, clock.monotonic_now());
  EXPECT_FALSE(cache.find(200, clock.monotonic_now()));
  // The entry for pid 100 is still served at 4900 ms and gone at exactly 5000 ms, while pid 200
  // was never stored.
  clock.advance(std::chrono::milliseconds(4900));
  EXPECT_EQ(cache.find(100, clock.monotonic_now()), PidLiveness::Alive);
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(cache.find(100, clock.monotonic_now()));
}

}  // namespace
}  // namespace vellumo::core::blender::process
