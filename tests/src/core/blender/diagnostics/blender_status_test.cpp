/*
 * Tests how the running Blenders, the owner of a port and our own launches are turned into a
 * diagnosis. The fixture answers the services from plain members: a test sets them, calls status,
 * then reads the diagnosis and how often a service was asked. The install probe searches a scratch
 * directory tree, and the launch facts come from a real scanner fed with hand-made process rows
 * and a manual clock. block_on runs each coroutine to its end, so the answers are complete when
 * the expectations look at them.
 */
#include "src/core/blender/diagnostics/blender_status.h"
#include "src/core/blender/types/process_calls.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "common/async/runtime.h"

namespace vellumo::core::blender::diagnostics {
namespace {

namespace fs = std::filesystem;
using process::MajorMinor;
using process::VersionBrief;
using Running = std::optional<std::vector<RunningBlender>>;

// The pid is part of the path, so rows with different pids never share an executable: pid 2 gives
// /opt/b2/blender.
RunningBlender blender(std::uint32_t pid, std::optional<MajorMinor> version) {
  return RunningBlender{"/opt/b" + std::to_string(pid) + "/blender", version, pid};
}

// The counters and asked_ add up over all status calls of one test, because nothing resets them
// between calls; the framework builds a new fixture for each test.
class StatusTest : public ::testing::Test {
 protected:
  StatusServices services() {
    StatusServices services;
    // The lambdas read the members when they are called, not when services() runs, and hold this,
    // so they must not outlive the fixture.
    services.scan_lenient = [this]() -> asio::awaitable<Running> { co_return running_; };
    services.probe = [this](fs::path) -> asio::awaitable<VersionBrief> {
      ++probes_;
      co_return probe_answer_;
    };
    services.liveness = [this](std::int64_t pid) {
      ++liveness_checks_;
      // Kept as the signed 64-bit value that arrives here, so a test can check how the unsigned
      // owner id was converted.
      asked_.push_back(pid);
      return owner_answer_;
    };
    return services;
  }
  BlenderProcessStatus status(std::optional<std::uint32_t> owner) {
    return runtime_.block_on(blender_process_status(owner, services()));
  }
  common::async::Runtime runtime_{1};
  // An empty list means a scan that found nothing, nullopt a scan without an answer. The two lead
  // to different diagnoses: not_running for the first, unknown for the second when no live owner
  // is known.
  Running running_ = std::vector<RunningBlender>{};
  // The leading true goes with an error and no version; tests that want a version pass false with
  // a major and a minor.
  VersionBrief probe_answer_{true, process::VersionProbeError::timeout, 0, 0};
  PidLiveness owner_answer_ = PidLiveness::NotRunning;
  int probes_ = 0;
  int liveness_checks_ = 0;
  std::vector<std::int64_t> asked_;
};

TEST_F(StatusTest, ProbesUnversionedEntriesOnlyWithoutASupportedBlender) {
  // The 4.2 entry is supported and settles the diagnosis, so the entry without a version costs no
  // probe.
  running_ = std::vector{blender(1, std::nullopt), blender(2, MajorMinor{4, 2})};
  auto answer = status(std::nullopt);
  EXPECT_EQ(probes_, 0);
  EXPECT_EQ(answer.diagnosis, BlenderDiagnosis::extension_not_enabled);
  EXPECT_EQ(answer.running_version, "4.2");
  EXPECT_EQ(liveness_checks_, 0);

  // 4.1 is too old, so now the unversioned entry is probed, once. Its answer of 3.6 is too old as
  // well, and 4.1 stays the reported version.
  running_ = std::vector{blender(1, std::nullopt), blender(2, MajorMinor{4, 1})};
  probe_answer_ = VersionBrief{false, {}, 3, 6};
  answer = status(std::nullopt);
  EXPECT_EQ(probes_, 1);
  EXPECT_EQ(answer.diagnosis, BlenderDiagnosis::incompatible_blender_running);
  EXPECT_EQ(answer.running_version, "4.1");
  EXPECT_FALSE(answer.port_owner);
}

TEST_F(StatusTest, ABusyOwnerDecidesWhileItRuns) {
  // Without a scan list only the owner's liveness is left to decide.
  running_ = std::nullopt;
  owner_answer_ = PidLiveness::Alive;
  EXPECT_EQ(status(4242).diagnosis, BlenderDiagnosis::busy_status_unavailable);
  // Unknown counts like Alive: an owner that cannot be ruled out still holds the port.
  owner_answer_ = PidLiveness::Unknown;
  EXPECT_EQ(status(4242).diagnosis, BlenderDiagnosis::busy_status_unavailable);
  owner_answer_ = PidLiveness::NotRunning;
  EXPECT_EQ(status(4242).diagnosis, BlenderDiagnosis::unknown);
  EXPECT_EQ(liveness_checks_, 3);
}

TEST_F(StatusTest, NoOwnerOrOwnerZeroAsksNoLiveness) {
  // Alive would give a busy diagnosis if it were asked for, so not_running shows that owner 0 is
  // treated like no owner.
  owner_answer_ = PidLiveness::Alive;
  EXPECT_EQ(status(std::nullopt).diagnosis, BlenderDiagnosis::not_running);
  EXPECT_EQ(status(0).diagnosis, BlenderDiagnosis::not_running);
  EXPECT_EQ(liveness_checks_, 0);
}

TEST_F(StatusTest, AnOwnerIdNegativeAsSignedIsAskedAsSuchAndHoldsBusy) {
  owner_answer_ = PidLiveness::Unknown;  // the probe refuses ids below 1
  // 0xFFFFFFFB is 4294967291; read as a signed 32-bit number it is 4294967291 - 4294967296 = -5.
  EXPECT_EQ(status(0xFFFFFFFBu).diagnosis, BlenderDiagnosis::busy_status_unavailable);
  EXPECT_EQ(asked_, std::vector<std::int64_t>{-5});
}

TEST(InstallProbe, FoundVersionAndLateDiscovery) {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp writes the real name over the X characters, so the pattern must be a writable string
  // and is the directory's path afterwards.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/blender-status-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
  const fs::path root = pattern;
  locator::LocatorServices services;
  services.environment.system_prefix = root;
  services.environment.home = root / "home";
  services.scan_strict = []() -> asio::awaitable<Running> { co_return std::vector<RunningBlender>{}; };
  services.probe = [](fs::path) -> asio::awaitable<VersionBrief> { co_return VersionBrief{}; };
  common::async::Runtime runtime{1};

  auto answer = runtime.block_on(blender_install_probe(std::nullopt, services));
  EXPECT_FALSE(answer.found);
  EXPECT_FALSE(answer.compatible);

  const fs::path executable = root / "opt/Blender 4.1/blender";
  fs::create_directories(executable.parent_path());
  // The file is empty, so the version 4.1 can only come from the name of its folder.
  std::ofstream(executable) << "";
  std::vector<fs::path> admitted;
  // The callback receives the path of the executable that was found, and the comparison below also
  // proves it was called just once.
  answer = runtime.block_on(
      blender_install_probe(std::nullopt, services, [&admitted](const fs::path& path) { admitted.push_back(path); }));
  EXPECT_TRUE(answer.found);
  EXPECT_EQ(answer.version, "4.1");
  EXPECT_EQ(answer.compatible, false);
  EXPECT_EQ(admitted, std::vector<fs::path>{executable});
  fs::remove_all(root);
}

// The facts of a launch come from the scan's rows (their owners and start ticks), the launches of
// ours with when they began on the scanner's clock and whether they still run, and our own user:
// a Blender of ours just opened counts, one of another user never does, and our launch stops
// counting when the window has passed on the clock.
TEST(LaunchFacts, GatheredFromTheScanTheLaunchesAndTheClock) {
  common::async::Runtime runtime(1);
  common::ManualClock clock;  // boot time 1000 s
  const auto ours = static_cast<std::uint32_t>(::geteuid());
  // Start times in the rows are clock ticks since boot, so seconds are multiplied by this rate: at
  // 100 ticks a second, 990 s is 99000.
  const long tick_rate = ::sysconf(_SC_CLK_TCK);
  ASSERT_GT(tick_rate, 0);
  const auto ticks_per_second = static_cast<std::uint64_t>(tick_rate);
  std::vector<process::ProcessRow> rows = {
      {501, 2, "/opt/other/blender", 990 * ticks_per_second, ours + 1},  // another user's, just opened
      {502, 2, "/opt/old/blender", 10 * ticks_per_second, ours},          // ours, long open
  };
  process::BlenderScanner scanner([&rows] { return std::optional(rows); },
                                  [](fs::path) -> asio::awaitable<VersionBrief> { co_return VersionBrief{false, {}, 4, 2}; },
                                  clock, 1);
  auto gather = [&](std::chrono::seconds window) { return runtime.block_on(gather_launch_facts(scanner, window)); };

  // At 1000 s, row 501 is 10 s old but belongs to another user, and row 502 is ours but 990 s old,
  // so neither counts within 120 s.
  auto facts = gather(std::chrono::seconds(120));
  ASSERT_TRUE(facts.running);
  ASSERT_EQ(facts.running->size(), 2u);
  EXPECT_EQ((*facts.running)[0].uid, ours + 1);
  EXPECT_EQ((*facts.running)[0].start_ticks, 990 * ticks_per_second);
  EXPECT_EQ(facts.own_uid, ours);
  EXPECT_EQ(facts.now, clock.boot_now());
  EXPECT_EQ(facts.ticks_per_second, ticks_per_second);
  EXPECT_FALSE(launch_in_progress(facts)) << "another user's young Blender and an old one of ours";

  // A launch of ours (this process stands in for it: it runs), and one that has ended.
  scanner.register_self_launched_blender(static_cast<std::uint32_t>(::getpid()), "/opt/ours/blender");
  facts = gather(std::chrono::seconds(120));
  ASSERT_EQ(facts.self_launched.size(), 1u);
  EXPECT_EQ(facts.self_launched[0].started, clock.boot_now());
  EXPECT_EQ(facts.self_launched[0].liveness, PidLiveness::Alive);
  EXPECT_TRUE(launch_in_progress(facts));
  // The launch is now 121 s old: outside a window of 120 s, inside one of 300 s. Row 502 is far
  // older than both.
  clock.advance(std::chrono::seconds(121));
  EXPECT_FALSE(launch_in_progress(gather(std::chrono::seconds(120)))) << "the window has passed";
  EXPECT_TRUE(launch_in_progress(gather(std::chrono::seconds(300)))) << "a longer window";
  // The runtime was declared first and would be destroyed last, so it is stopped here while the
  // scanner, the rows and the clock still exist.
  runtime.shutdown();
}

}  // namespace
}  // namespace vellumo::core::blender::diagnostics
