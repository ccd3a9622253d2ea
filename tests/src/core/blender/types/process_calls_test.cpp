/*
 * Exercises the rules that turn facts about running Blender processes into a diagnosis, a busy
 * level, a log line or a launch-in-progress answer. Most checks pass plain values in and compare
 * the result, with time coming from a manual clock or from numbers in the facts. Two things
 * outlive a single call: the record that limits owner warnings, which the caller owns, and the
 * installed process services, which are set through a free function. Tests that install services
 * therefore put the empty set back before they end.
 */
#include "src/core/blender/types/process_calls.h"

#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace vellumo::core::blender {
namespace {

using D = records::BlenderDiagnosis;

// Path and process id are fixed, so the version is the sole difference between entries.
RunningBlender running(std::optional<MajorMinor> version) { return RunningBlender{"/opt/blender/blender", version, 42}; }

TEST(HighestRunningVersion, PicksTheHighestKnownVersionNumerically) {
  struct Case {
    std::vector<RunningBlender> entries;
    std::optional<std::string> expected;
  };
  // Major and minor compare as numbers: as text "9.9" would beat "10.0" and "4.9" would beat
  // "4.10". Entries without a version give no answer, just like an empty list.
  const std::vector<Case> cases = {
      {{running(MajorMinor{3, 6}), running(MajorMinor{4, 1}), running(MajorMinor{4, 0})}, "4.1"},
      {{running(MajorMinor{4, 1}), running(MajorMinor{4, 2})}, "4.2"},
      {{running(MajorMinor{9, 9}), running(MajorMinor{10, 0})}, "10.0"},
      {{running(MajorMinor{4, 10}), running(MajorMinor{4, 9})}, "4.10"},
      {{running(std::nullopt)}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(highest_running_version(c.entries), c.expected);
}

TEST(DiagnosisFromProcesses, FirstMatchingRuleDecides) {
  using List = std::optional<std::vector<RunningBlender>>;
  struct Case {
    List running;
    BusyLevel level;
    D expected;
  };
  // The busy level is looked at first: Busy or BusyHeld wins even over an absent or empty list.
  // When not busy, an absent list gives unknown and an empty one not_running. After that a single
  // version of 4.2 or later, or one that could not be read, gives extension_not_enabled, so 4.1
  // beside 4.2 is not incompatible, while 3.6 beside 4.1 is.
  const std::vector<Case> cases = {
      {List{{running(MajorMinor{4, 2})}}, BusyLevel::Busy, D::busy_status_unavailable},
      {std::nullopt, BusyLevel::BusyHeld, D::busy_status_unavailable},
      {List{std::vector<RunningBlender>{}}, BusyLevel::Busy, D::busy_status_unavailable},
      {std::nullopt, BusyLevel::NotBusy, D::unknown},
      {List{std::vector<RunningBlender>{}}, BusyLevel::NotBusy, D::not_running},
      {List{{running(MajorMinor{4, 1}), running(MajorMinor{4, 2})}}, BusyLevel::NotBusy, D::extension_not_enabled},
      {List{{running(std::nullopt)}}, BusyLevel::NotBusy, D::extension_not_enabled},
      {List{{running(MajorMinor{5, 0})}}, BusyLevel::NotBusy, D::extension_not_enabled},
      {List{{running(MajorMinor{4, 1})}}, BusyLevel::NotBusy, D::incompatible_blender_running},
      {List{{running(MajorMinor{3, 6}), running(MajorMinor{4, 1})}}, BusyLevel::NotBusy,
       D::incompatible_blender_running},
  };
  for (const Case& c : cases) EXPECT_EQ(diagnosis_from_processes(c.running, c.level), c.expected);
}

TEST(SupportedVersion, FourTwoOrLaterAndKnown) {
  EXPECT_FALSE(is_supported_version(std::nullopt));
  EXPECT_FALSE(is_supported_version(MajorMinor{4, 1}));
  // The major number decides before the minor: 99 does not lift 3 over 4.2.
  EXPECT_FALSE(is_supported_version(MajorMinor{3, 99}));
  EXPECT_TRUE(is_supported_version(MajorMinor{4, 2}));
  EXPECT_TRUE(is_supported_version(MajorMinor{5, 0}));
}

// Counts the warning records logged while it lives.
class WarningCounter {
 public:
  // Swaps the process-wide default logger for one that writes into stream_. The old logger has to
  // be saved before the swap, or the destructor would have nothing to restore. The sink keeps a
  // reference to stream_, which is why stream_ is declared first and so destroyed last.
  WarningCounter() {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("owner-warnings", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~WarningCounter() { spdlog::set_default_logger(previous_); }
  // Counts occurrences of the text in everything captured so far, not since the previous call, so
  // expected numbers add up over a test. The search resumes one character after each hit.
  std::size_t count(std::string_view needle) const {
    const std::string text = stream_.str();
    std::size_t found = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
    return found;
  }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST(BusyLevel, OwnerAndLivenessDecide) {
  common::ManualClock clock;
  OwnerLivenessWarnings warnings;
  WarningCounter log;
  EXPECT_EQ(busy_level(std::nullopt, PidLiveness::Unknown, clock, warnings), BusyLevel::NotBusy);
  // Owner 0 is treated like no owner at all: the unknown liveness is neither held as busy nor
  // logged.
  EXPECT_EQ(busy_level(0, PidLiveness::Unknown, clock, warnings), BusyLevel::NotBusy);
  EXPECT_EQ(log.count("liveness unanswerable"), 0u);
  EXPECT_EQ(busy_level(7, PidLiveness::Alive, clock, warnings), BusyLevel::Busy);
  EXPECT_EQ(busy_level(7, PidLiveness::NotRunning, clock, warnings), BusyLevel::NotBusy);
  // When liveness cannot be told, the owner is kept as busy rather than dropped, and this is the
  // one outcome that logs.
  EXPECT_EQ(busy_level(7, PidLiveness::Unknown, clock, warnings), BusyLevel::BusyHeld);
  EXPECT_EQ(log.count("[blender-status] owner pid 7 liveness unanswerable; holding busy_status_unavailable"), 1u);
  // An id negative as a signed number is shown as such.
  EXPECT_EQ(busy_level(0xFFFFFFFBu, PidLiveness::Unknown, clock, warnings), BusyLevel::BusyHeld);
  // 0xFFFFFFFB is 4294967291, and taking away 2^32 gives -5. The clock has not moved since the
  // warning for owner 7, so this also shows that a different owner is not held back by it.
  EXPECT_EQ(log.count("owner pid -5 liveness unanswerable"), 1u);
}

TEST(BusyLevel, OneWarningPerOwnerWithinSixtySeconds) {
  common::ManualClock clock;
  OwnerLivenessWarnings warnings;
  WarningCounter log;
  // The returned level is ignored on purpose; these calls are made for their log output.
  const auto warn = [&](std::uint32_t owner) { busy_level(owner, PidLiveness::Unknown, clock, warnings); };
  warn(100);
  clock.advance(std::chrono::seconds(30));
  warn(100);
  // 30 s plus 29.9 s is 59.9 s, still inside the window, so the third call stays silent.
  clock.advance(std::chrono::milliseconds(29'900));
  warn(100);
  // The space after the number keeps a longer id such as 1000 from matching.
  EXPECT_EQ(log.count("owner pid 100 "), 1u);
  clock.advance(std::chrono::milliseconds(100));  // 60 s after the first
  warn(100);
  // The window runs from the warning that was logged, not from the last silent call, otherwise the
  // calls at 30 s and 59.9 s would have pushed it back. Exactly 60 s is already enough.
  EXPECT_EQ(log.count("owner pid 100 "), 2u);
  // Another owner replaces the record, so owners warned in turn are warned every time.
  warn(200);
  warn(100);
  EXPECT_EQ(log.count("owner pid 200 "), 1u);
  EXPECT_EQ(log.count("owner pid 100 "), 3u);
}

TEST(StatusTransitionLine, FillsTheFixedTextAndCleansThePortOwner) {
  // A missing previous diagnosis reads "initial" and each missing optional reads "none", so the
  // line keeps the same fields in the same order.
  EXPECT_EQ(status_transition_line(std::nullopt, D::not_running, 0, false, std::nullopt, std::nullopt, std::nullopt),
            "blender_status transition: initial -> not_running after 0s (detected=false version=none "
            "running_version=none port_owner=none)");
  // The newline, the spaces and the colon each become "_", which keeps a port owner's name from
  // starting a forged line in the log. The cleaned name is 33 characters long, so the cut to 32
  // also drops the final "x".
  EXPECT_EQ(status_transition_line(D::not_running, D::port_conflict, 12, true, "4.2", "4.2",
                                   "evil\nblender_status transition: x"),
            "blender_status transition: not_running -> port_conflict after 12s (detected=true version=4.2 "
            "running_version=4.2 port_owner=evil_blender_status_transition__)");
  // 40 characters cut to 32; a non-ASCII character is one "_"; nothing left → "unknown".
  const auto long_line =
      status_transition_line(D::unknown, D::connected, 1, true, std::nullopt, std::nullopt, std::string(40, 'a'));
  // The closing bracket in the search text matters: without it a name left at 40 characters would
  // match as well.
  EXPECT_NE(long_line.find("port_owner=" + std::string(32, 'a') + ")"), std::string::npos);
  EXPECT_NE(status_transition_line(D::unknown, D::connected, 1, true, std::nullopt, std::nullopt, "n\xC3\xA9o")
                .find("port_owner=n_o)"),
            std::string::npos);
  // An owner that is present but empty reads "unknown", unlike an absent one, which reads "none".
  EXPECT_NE(status_transition_line(D::unknown, D::connected, 1, true, std::nullopt, std::nullopt, "")
                .find("port_owner=unknown)"),
            std::string::npos);
}

TEST(BridgeProcessServices, StandInsAnswerUnknownAndNothingUntilInstalled) {
  set_bridge_process_services({});
  EXPECT_EQ(pid_is_alive(7), PidLiveness::Unknown);
  EXPECT_FALSE(restart_required_state().pending);
  // With no services installed this must simply return; there is no result to check.
  clear_restart_required(1);

  BridgeProcessServices services;
  services.pid_is_alive = [](std::uint32_t pid) { return pid == 7 ? PidLiveness::Alive : PidLiveness::NotRunning; };
  set_bridge_process_services(services);
  EXPECT_EQ(pid_is_alive(7), PidLiveness::Alive);
  EXPECT_EQ(pid_is_alive(8), PidLiveness::NotRunning);
  // Removes the lambda again, since the installed services would otherwise stay in force for
  // whatever runs next in this process.
  set_bridge_process_services({});
}

// A launch in progress, from the gathered facts alone: now is 1000 s after boot, the kernel
// counts 100 ticks a second, our user is 1000 and a start counts as a launch for 120 s.
TEST(LaunchInProgress, YoungLaunchesOfOursAndYoungBlendersOfOurUserOnly) {
  using std::chrono::seconds;
  constexpr std::uint32_t kOurs = 1000;
  constexpr std::uint32_t kOther = 1001;
  auto at = [](std::int64_t secs) { return common::BootTime(seconds(secs)); };
  // A Blender of `uid` started at `secs` after boot (in ticks).
  auto blender = [](std::optional<std::uint32_t> uid, std::uint64_t ticks) {
    // Version 4.2 is supported, so rows built with this helper depend on user and start time
    // alone.
    return RunningBlender{"/opt/blender/blender", MajorMinor{4, 2}, 42, ticks, uid};
  };
  // Our Blender of `version` (none: the probe could not tell) with process id `pid`.
  auto versioned = [](std::optional<MajorMinor> version, std::uint64_t ticks, std::uint32_t pid = 42) {
    return RunningBlender{"/usr/bin/blender", version, pid, ticks, kOurs};
  };
  using Scan = std::optional<std::vector<RunningBlender>>;
  struct Case {
    const char* name;
    Scan running;
    std::vector<SelfLaunch> launches;
    bool expected;
    std::uint64_t ticks_per_second = 100;
  };
  // Ticks divided by the rate give the start: 95000 / 100 is 950 s, an age of 50 s. The window's
  // end is exclusive, so 88000 (120 s) fails and 88001 (119.99 s) passes. A start of 0 means
  // unknown, and one later than now counts as young. Our own launches count by their own time and
  // liveness even without a scan, unless the scan finds the same pid with an unsupported version:
  // pid 7 probed as 3.4 cancels launch 7, pid 9 does not.
  const std::vector<Case> cases = {
      {"nothing runs", Scan{std::vector<RunningBlender>{}}, {}, false},
      {"the scan could not tell, no launch of ours", std::nullopt, {}, false},
      {"our Blender started 50 s ago", Scan{{blender(kOurs, 95000)}}, {}, true},
      {"our Blender started 200 s ago", Scan{{blender(kOurs, 80000)}}, {}, false},
      {"our Blender started exactly the window ago", Scan{{blender(kOurs, 88000)}}, {}, false},
      {"our Blender started 119.99 s ago", Scan{{blender(kOurs, 88001)}}, {}, true},
      {"another user's Blender started 50 s ago", Scan{{blender(kOther, 95000)}}, {}, false},
      {"a Blender whose owner is unknown", Scan{{blender(std::nullopt, 95000)}}, {}, false},
      {"a Blender whose start is unknown", Scan{{blender(kOurs, 0)}}, {}, false},
      {"our Blender started later than now", Scan{{blender(kOurs, 110000)}}, {}, true},
      {"a start no clock can reach", Scan{{blender(kOurs, std::uint64_t{1} << 63)}}, {}, true},
      {"an old Blender beside a young one", Scan{{blender(kOurs, 100), blender(kOurs, 99000)}}, {}, true},
      {"our Blender 3.4 started 50 s ago", Scan{{versioned(MajorMinor{3, 4}, 95000)}}, {}, false},
      {"our Blender 4.1 started 1 s ago", Scan{{versioned(MajorMinor{4, 1}, 99900)}}, {}, false},
      {"our Blender of an unknown version started 50 s ago", Scan{{versioned(std::nullopt, 95000)}}, {}, true},
      {"our Blender 5.0 started 50 s ago", Scan{{versioned(MajorMinor{5, 0}, 95000)}}, {}, true},
      {"a young Blender 3.4 beside a young 4.2", Scan{{versioned(MajorMinor{3, 4}, 99000), blender(kOurs, 99000)}}, {},
       true},
      {"our launch 10 s ago that the scan probed as 3.4", Scan{{versioned(MajorMinor{3, 4}, 99000, 7)}},
       {SelfLaunch{7, at(990), PidLiveness::Alive}}, false},
      {"our launch 10 s ago beside another pid probed as 3.4", Scan{{versioned(MajorMinor{3, 4}, 99000, 9)}},
       {SelfLaunch{7, at(990), PidLiveness::Alive}}, true},
      {"no tick rate", Scan{{blender(kOurs, 95000)}}, {}, false, 0},
      {"a tick rate no kernel has", Scan{{blender(kOurs, 95000)}}, {}, false, 10'000'000},
      {"our launch 10 s ago, still running", Scan{std::vector<RunningBlender>{}},
       {SelfLaunch{7, at(990), PidLiveness::Alive}}, true},
      {"our launch 10 s ago, liveness unknown, scan unreadable", std::nullopt,
       {SelfLaunch{7, at(990), PidLiveness::Unknown}}, true},
      {"our launch 10 s ago, ended", Scan{std::vector<RunningBlender>{}},
       {SelfLaunch{7, at(990), PidLiveness::NotRunning}}, false},
      {"our launch 200 s ago, still running", Scan{std::vector<RunningBlender>{}},
       {SelfLaunch{7, at(800), PidLiveness::Alive}}, false},
      {"an old launch of ours beside a young one", Scan{std::vector<RunningBlender>{}},
       {SelfLaunch{7, at(100), PidLiveness::Alive}, SelfLaunch{8, at(999), PidLiveness::Alive}}, true},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, as the expectation itself would show just two
    // booleans.
    SCOPED_TRACE(c.name);
    LaunchFacts facts;
    facts.running = c.running;
    facts.self_launched = c.launches;
    facts.own_uid = kOurs;
    facts.now = at(1000);
    facts.ticks_per_second = c.ticks_per_second;
    facts.window = seconds(120);
    EXPECT_EQ(launch_in_progress(facts), c.expected);
  }
}

TEST(BridgeProcessServices, NoLaunchIsInProgressUntilTheProcessSideSaysSo) {
  common::async::Runtime runtime(1);
  set_bridge_process_services({});
  // With no service installed the question still completes, and the answer is false.
  EXPECT_FALSE(runtime.block_on(blender_launch_in_progress(std::chrono::seconds(120))));
  auto asked = std::make_shared<std::int64_t>(0);
  BridgeProcessServices services;
  // A coroutine lambda reads its captures through the closure object, so the installed service has
  // to stay alive until block_on returns; it is replaced only after that.
  services.launch_in_progress = [asked](std::chrono::seconds window) -> boost::asio::awaitable<bool> {
    *asked = window.count();
    co_return true;
  };
  set_bridge_process_services(services);
  EXPECT_TRUE(runtime.block_on(blender_launch_in_progress(std::chrono::seconds(33))));
  // The caller's window reaches the service unchanged.
  EXPECT_EQ(*asked, 33);
  set_bridge_process_services({});
  runtime.shutdown();
}

}  // namespace
}  // namespace vellumo::core::blender
