/*
 * Exercises opening and restarting Blender at three depths: the restart flow over recorded fakes,
 * signals sent to real child processes, and scene saving against a fake extension server. The base
 * fixture owns a temporary root, a one-thread runtime and a manual clock, and the other fixtures
 * build on them. A restart runs from locating Blender through the process scan, the save or the
 * confirmation question, the quit and the wait, to the relaunch; an outcome that ends early must
 * leave the later recorders empty. The fakes read fixture fields when called, so a test sets those
 * fields first and clears recorders between two runs.
 */
#include "src/core/blender/restart/blender_restart.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <signal.h>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "platform/process/child_process.h"
#include "platform/process/process_identity.h"
#include "src/core/logging/blender_launch/blender_launch.h"
#include "src/core/logging/handled_report.h"
#include "tests/fakes/blender_extension/fake_blender_extension.h"

namespace vellumo::core::blender::restart {
namespace {

namespace fs = std::filesystem;

class OpenBlenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty TMPDIR is treated like an unset one; otherwise the pattern would begin at the
    // filesystem root.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/open-blender-XXXXXX";
    // mkdtemp replaces the X characters inside the buffer, so `pattern` holds the real folder name
    // only after this call and root_ is assigned afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Keeps the search inside root_: the system and home folders point below it, the scan reports no
  // running process, and the probe answers with a default version. A Blender installed on the
  // machine running the tests therefore does not decide the result.
  locator::LocatorServices services() {
    locator::LocatorServices services;
    services.environment.system_prefix = root_ / "system";
    services.environment.home = root_ / "home";
    services.scan_strict = []() -> asio::awaitable<std::optional<std::vector<process::RunningBlender>>> {
      co_return std::vector<process::RunningBlender>{};
    };
    services.probe = [](fs::path) -> asio::awaitable<process::VersionBrief> { co_return process::VersionBrief{}; };
    return services;
  }

  fs::path root_;
  common::async::Runtime runtime_{1};
  common::ManualClock clock_;
  // Declared after clock_ because its initializer uses it, and members are built in declaration
  // order. Its process list is empty, so it never sees real processes.
  process::BlenderScanner scanner_{
      [] { return std::vector<process::ProcessRow>{}; },
      [](fs::path) -> asio::awaitable<process::VersionBrief> { co_return process::VersionBrief{}; }, clock_, 1};
};

TEST_F(OpenBlenderTest, NothingFoundGivesTheNotFoundText) {
  bool launched = false;
  // The stored path does not exist and nothing was created below the search folders, so both ways
  // of finding Blender fail and the launch callback must stay uncalled.
  auto opened = runtime_.block_on(open_blender((root_ / "gone/blender").string(), services(), [&](const fs::path&) {
    launched = true;
    return std::expected<void, std::string>{};
  }));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Vellumo could not find Blender in the usual install folders.");
  EXPECT_FALSE(launched);
}

TEST_F(OpenBlenderTest, StartsTheFoundBlenderDetached) {
  // Only this copy exists; the stored path passed below does not. Success therefore proves that
  // the search took over, and the space in the folder name shows that the path is not split on its
  // way to the launch.
  const fs::path folder = root_ / "system/opt/Blender 4.2";
  fs::create_directories(folder);
  fs::copy_file(FAKE_BLENDER_PATH, folder / "blender");
  std::ofstream(folder / "fake_blender.json") << "{}";
  auto opened =
      runtime_.block_on(open_blender((root_ / "gone/blender").string(), services(), [this](const fs::path& path) {
        return logging::launch_blender_with(path, std::nullopt, scanner_);
      }));
  ASSERT_TRUE(opened) << opened.error();
  // The started Blender writes its run record; wait for it (bounded).
  const fs::path log = folder / "fake_blender.log";
  // A detached child gives the test nothing to wait on, so its log is polled, 500 times 10 ms or
  // about five seconds at most. The size check matters because the file can exist before its first
  // record has been written.
  for (int attempt = 0; attempt < 500 && (!fs::exists(log) || fs::file_size(log) == 0); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // The launch was given no scene, so the child must have received no arguments.
  EXPECT_NE(line.find("\"argv\":[]"), std::string::npos) << line;
}

TEST_F(OpenBlenderTest, ALaunchFailureCarriesTheSystemText) {
  const fs::path not_executable = root_ / "blender";
  // A file made by ofstream has no execute bit, so starting it fails with EACCES, which is error
  // 13 on Linux.
  std::ofstream(not_executable) << "";
  auto launched = logging::launch_blender_with(not_executable, std::nullopt, scanner_);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "Failed to launch Blender: Permission denied (os error 13)");
}

// ---- The restart over fake services ------------------------------------------------------------

using checkpoints::bridge::BlenderFileInfo;
using records::RestartLaunched;
using records::RestartNeedsConfirmation;
using records::RestartRestarted;
using records::RestartStillRunning;

// Replaces each outside effect of a restart with a lambda that answers from a field or records the
// call. No process is started or signalled here, so the tests can use invented pids.
class RestartTest : public OpenBlenderTest {
 protected:
  void SetUp() override {
    OpenBlenderTest::SetUp();
    target_ = root_ / "opt/blender-4.2/blender";
    fs::create_directories(target_.parent_path());
    // Gives the located Blender a real file, which the symlink test needs in order to resolve two
    // paths to the same place.
    std::ofstream(target_) << "";
    clock_.set_auto_advance(true);
  }

  // Hides the base fixture's services(), which returns a different type. The lambdas capture
  // `this`, so the returned object must not outlive the fixture. A new set is built for each
  // restart(), but the recorded state lives in the fixture and carries over between calls.
  RestartServices services() {
    RestartServices services;
    services.find_blender =
        [this](std::optional<std::string> stored) -> asio::awaitable<std::optional<BlenderInstall>> {
      stored_seen_ = stored;
      if (!found_) co_return std::nullopt;
      co_return BlenderInstall{target_, MajorMinor{4, 2}};
    };
    services.scan_strict = [this]() -> asio::awaitable<std::optional<std::vector<RunningBlender>>> {
      co_return running_;
    };
    // A pid counts as alive until it has been handed to request_quit, so a quit takes effect at
    // the next liveness check. With ignores_quit_ set, it stays alive whatever was asked.
    services.pid_is_alive = [this](std::uint32_t pid) {
      ++liveness_checks_;
      if (ignores_quit_) return PidLiveness::Alive;
      const bool asked = std::find(quit_pids_.begin(), quit_pids_.end(), pid) != quit_pids_.end();
      return asked ? PidLiveness::NotRunning : PidLiveness::Alive;
    };
    // Each call is kept as one entry with its forced flag, so tests can tell one quit of two
    // processes from two quits. The flat quit_pids_ list feeds the liveness answer above.
    // Returning all pids means that each of them was signalled.
    services.request_quit = [this](const std::vector<RunningBlender>& processes, bool forced) {
      std::vector<std::uint32_t> pids;
      for (const auto& entry : processes) pids.push_back(entry.pid);
      quits_.push_back({pids, forced});
      quit_pids_.insert(quit_pids_.end(), pids.begin(), pids.end());
      return pids;
    };
    services.launch = [this](const fs::path& executable,
                             const std::optional<fs::path>& scene) -> std::expected<void, std::string> {
      // Recorded before the error is returned, so a failed launch still counts as an attempt.
      launches_.push_back({executable, scene});
      if (launch_error_) return std::unexpected(*launch_error_);
      return {};
    };
    services.find_recent_scene = [this](std::optional<MajorMinor> version, const fs::path&) {
      recent_version_ = version;
      return recent_;
    };
    // Moves the manual clock instead of sleeping, so a fifteen-second wait passes at once and its
    // length can still be measured.
    services.pause = [this](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
      clock_.advance(duration);
      co_return;
    };
    services.clock = &clock_;
    services.scene.bridge_endpoint = []() -> asio::awaitable<std::pair<std::string, std::uint16_t>> {
      co_return std::pair{std::string("127.0.0.1"), std::uint16_t{9875}};
    };
    services.scene.listener_refused = [this](std::string, std::uint16_t) -> asio::awaitable<bool> {
      co_return refused_;
    };
    services.scene.get_info = [this]() -> asio::awaitable<std::expected<BlenderFileInfo, std::string>> {
      // Both saves and this query raise the same counter, so zero means that the bridge was not
      // asked anything. The refused-listener check is not counted.
      ++bridge_calls_;
      co_return info_;
    };
    services.scene.save = [this]() -> asio::awaitable<std::expected<void, std::string>> {
      ++bridge_calls_;
      saves_.push_back("save_mainfile");
      co_return std::expected<void, std::string>{};
    };
    services.scene.save_as = [this](std::string path) -> asio::awaitable<std::expected<void, std::string>> {
      ++bridge_calls_;
      saves_.push_back(path);
      // The file is really written because the relaunch passes a scene on only if it exists;
      // without it the untitled case would start Blender bare.
      std::ofstream(path) << "blend";
      co_return std::expected<void, std::string>{};
    };
    services.scene.untitled_scene_path = [this] { return std::optional<fs::path>(root_ / "Untitled Scene.blend"); };
    return services;
  }

  std::expected<RestartOutcome, RestartBlenderError> restart(bool confirmed) {
    return runtime_.block_on(restart_blender_with_save(std::string("/stored/blender"), confirmed, services()));
  }

  // Start ticks are 0 because the fake quit and liveness functions look only at the pid.
  static RunningBlender at(const fs::path& path, std::uint32_t pid) {
    return RunningBlender{path.string(), MajorMinor{4, 2}, pid, 0};
  }

  fs::path target_;
  bool found_ = true;
  // Two different answers: nullopt means that the scan could not be done, an empty list means that
  // it ran and found nothing.
  std::optional<std::vector<RunningBlender>> running_ = std::vector<RunningBlender>{};
  bool refused_ = false;
  bool ignores_quit_ = false;
  // An error by default, so a test that leaves this field alone gets a failed save.
  std::expected<BlenderFileInfo, std::string> info_ = std::unexpected(std::string("Cannot reach Blender"));
  std::optional<fs::path> recent_;
  std::optional<std::string> launch_error_;
  std::optional<std::string> stored_seen_;
  std::optional<MajorMinor> recent_version_;
  std::vector<std::pair<std::vector<std::uint32_t>, bool>> quits_;
  std::vector<std::uint32_t> quit_pids_;
  std::vector<std::pair<fs::path, std::optional<fs::path>>> launches_;
  std::vector<std::string> saves_;
  int bridge_calls_ = 0;
  int liveness_checks_ = 0;
};

// A failed scan ends the restart even when confirmed, because without a process list nobody can
// tell whether a Blender is still open.
TEST_F(RestartTest, NotFoundAndScanUnavailableStopBeforeAnything) {
  found_ = false;
  auto outcome = restart(false);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, records::RestartErrorCode::blender_not_found);
  EXPECT_EQ(outcome.error().message, "Vellumo could not find Blender in the usual install folders.");
  EXPECT_EQ(stored_seen_, "/stored/blender");

  found_ = true;
  running_ = std::nullopt;
  outcome = restart(true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, records::RestartErrorCode::scan_unavailable);
  EXPECT_EQ(outcome.error().message, "Could not check whether Blender is running on this computer.");
  EXPECT_TRUE(launches_.empty());
  EXPECT_EQ(bridge_calls_, 0);
}

TEST_F(RestartTest, NothingRunningLaunchesWithoutSceneOrSave) {
  // With no process running, confirmation makes no difference: there is nothing to save, ask about
  // or quit.
  for (const bool confirmed : {false, true}) {
    launches_.clear();
    auto outcome = restart(confirmed);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<RestartLaunched>(*outcome));
    ASSERT_EQ(launches_.size(), 1u);
    EXPECT_EQ(launches_[0].first, target_);
    EXPECT_FALSE(launches_[0].second);
  }
  EXPECT_EQ(bridge_calls_, 0);
  // The text from the launcher must reach the user unchanged, under its own error code.
  launch_error_ = "Failed to launch Blender: Permission denied (os error 13)";
  auto failed = restart(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, records::RestartErrorCode::launch_failed);
  EXPECT_EQ(failed.error().message, *launch_error_);
}

TEST_F(RestartTest, ASavedSceneClosesEveryBlenderPolitelyAndReopensIt) {
  const fs::path scene = root_ / "scene.blend";
  // The scene has to exist on disk, or the relaunch would leave it out.
  std::ofstream(scene) << "blend";
  // Pid 11 runs from another path than the located Blender. Without force it is asked to quit as
  // well, so both pids appear in the single polite quit.
  running_ = std::vector{at(target_, 10), at(root_ / "other/blender", 11)};
  info_ = BlenderFileInfo{std::nullopt, scene.string(), std::nullopt, true, true};
  auto outcome = restart(false);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(std::holds_alternative<RestartRestarted>(*outcome));
  EXPECT_EQ(std::get<RestartRestarted>(*outcome).scene_path, scene.string());
  EXPECT_TRUE(std::get<RestartRestarted>(*outcome).saved);
  ASSERT_EQ(quits_.size(), 1u);
  EXPECT_EQ(quits_[0].first, (std::vector<std::uint32_t>{10, 11}));
  EXPECT_FALSE(quits_[0].second);
  EXPECT_TRUE(saves_.empty());  // already saved: nothing written
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].second, scene);
}

TEST_F(RestartTest, ADirtySceneIsSavedAndAnUntitledOneGoesToTheManagedPath) {
  const fs::path scene = root_ / "dirty.blend";
  std::ofstream(scene) << "blend";
  running_ = std::vector{at(target_, 10)};
  // Differs from the saved case only in the last field, and that alone triggers the save in place.
  info_ = BlenderFileInfo{std::nullopt, scene.string(), std::nullopt, true, false};
  auto outcome = restart(false);
  ASSERT_TRUE(outcome && std::holds_alternative<RestartRestarted>(*outcome));
  EXPECT_EQ(saves_, std::vector<std::string>{"save_mainfile"});

  saves_.clear();
  launches_.clear();
  // Pid 10 was quit in the first run. If it stayed in this list, the fake would report it as gone
  // before the second run had asked it to close.
  quit_pids_.clear();
  info_ = BlenderFileInfo{};  // untitled, is_saved absent
  outcome = restart(false);
  ASSERT_TRUE(outcome && std::holds_alternative<RestartRestarted>(*outcome));
  const fs::path managed = root_ / "Untitled Scene.blend";
  EXPECT_EQ(saves_, std::vector<std::string>{managed.string()});
  EXPECT_EQ(std::get<RestartRestarted>(*outcome).scene_path, managed.string());
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].second, managed);
}

TEST_F(RestartTest, AnUnsavedSceneWithoutConfirmationAsksAndClosesNothing) {
  // Never created on disk: the path comes from the recent-file lookup and is only shown in the
  // question, so it is reported as it stands.
  const fs::path recent = root_ / "recent.blend";
  running_ = std::vector{at(target_, 10), at(target_, 12)};
  recent_ = recent;
  refused_ = true;
  auto outcome = restart(false);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(std::holds_alternative<RestartNeedsConfirmation>(*outcome));
  EXPECT_EQ(std::get<RestartNeedsConfirmation>(*outcome).scene_path, recent.string());
  EXPECT_EQ(bridge_calls_, 0);  // the refused listener skips the save
  EXPECT_EQ(recent_version_, (MajorMinor{4, 2}));

  // Now the listener accepts, but get_info still holds its default error. The save fails instead
  // of being skipped, and both cases end in the same question, this time without a path because no
  // recent scene is known.
  refused_ = false;
  recent_.reset();
  outcome = restart(false);  // the bridge answers an error: the save failed
  ASSERT_TRUE(outcome && std::holds_alternative<RestartNeedsConfirmation>(*outcome));
  EXPECT_FALSE(std::get<RestartNeedsConfirmation>(*outcome).scene_path);
  // Neither list was cleared, so these checks cover both runs: asking must not close or start
  // anything.
  EXPECT_TRUE(quits_.empty());
  EXPECT_TRUE(launches_.empty());
}

TEST_F(RestartTest, ConfirmedForcesOnlyTheLocatedBlenderAndLeavesOthers) {
  const fs::path link = root_ / "link-to-blender";
  // Pid 22 runs through this link. Its path text differs from target_, so only resolving the link
  // shows that it is the located Blender.
  fs::create_symlink(target_, link);
  const fs::path other = root_ / "opt/blender-4.1/blender";
  fs::create_directories(other.parent_path());
  std::ofstream(other) << "";
  // Force is limited to the match: 21 and 22 are killed, while 20, a different install, does not
  // appear in the quit at all.
  running_ = std::vector{at(other, 20), at(target_, 21), at(link, 22)};
  auto outcome = restart(true);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(std::holds_alternative<RestartRestarted>(*outcome));
  EXPECT_FALSE(std::get<RestartRestarted>(*outcome).saved);
  EXPECT_EQ(bridge_calls_, 0);  // confirmed: no save attempt
  ASSERT_EQ(quits_.size(), 1u);
  EXPECT_EQ(quits_[0].first, (std::vector<std::uint32_t>{21, 22}));  // same file by realpath
  EXPECT_TRUE(quits_[0].second);
  EXPECT_EQ(launches_.size(), 1u);
}

TEST_F(RestartTest, ConfirmedWithNoMatchReportsAndClosesEveryBlenderPolitely) {
  // Must exist before the restart so that it receives the report made during it.
  logging::ScopedRecordingSink reports;
  // Neither path is the located Blender, so the forced set is empty. The restart then falls back
  // to a polite quit of both pids and still counts as restarted, but it leaves a warning with the
  // count of 2.
  running_ = std::vector{at(root_ / "a/blender", 30), at(root_ / "Blender/blender", 31)};
  auto outcome = restart(true);
  ASSERT_TRUE(outcome && std::holds_alternative<RestartRestarted>(*outcome));
  ASSERT_EQ(quits_.size(), 1u);
  EXPECT_EQ(quits_[0].first, (std::vector<std::uint32_t>{30, 31}));
  EXPECT_FALSE(quits_[0].second);
  const auto events = reports.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "blender restart: forced quit found no matching process");
  EXPECT_EQ(events[0].level, logging::ReportLevel::warning);
  EXPECT_EQ(events[0].tags.at("target_is_store"), "false");
  EXPECT_EQ(events[0].tags.at("running_count"), "2");
  EXPECT_EQ(events[0].tags.at("running_store_count"), "0");
}

TEST_F(RestartTest, AProcessThatIgnoresTheQuitLeavesBlenderClosedAfterFifteenSeconds) {
  running_ = std::vector{at(target_, 40)};
  ignores_quit_ = true;
  info_ = BlenderFileInfo{std::nullopt, (root_ / "s.blend").string(), std::nullopt, true, true};
  // Read from the manual clock, so the difference below is the sum of the waits, not the running
  // time of the test.
  const auto started = clock_.monotonic_now();
  auto outcome = restart(false);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<RestartStillRunning>(*outcome));
  EXPECT_TRUE(launches_.empty());
  EXPECT_GE(clock_.monotonic_now() - started, std::chrono::seconds(15));
  // The upper bound leaves 300 ms for the last pause, which may carry the clock past the
  // fifteen-second limit.
  EXPECT_LT(clock_.monotonic_now() - started, std::chrono::milliseconds(15'300));
}

TEST_F(RestartTest, AMissingSceneAtRelaunchStartsBlenderBareButReportsThePath) {
  running_ = std::vector{at(target_, 50)};
  const fs::path gone = root_ / "gone.blend";
  // Reported as saved, so no save call creates the file. The scene is thus still absent at the
  // relaunch, which passes no scene, while the outcome keeps the path for the message.
  info_ = BlenderFileInfo{std::nullopt, gone.string(), std::nullopt, true, true};
  auto outcome = restart(false);
  ASSERT_TRUE(outcome && std::holds_alternative<RestartRestarted>(*outcome));
  EXPECT_EQ(std::get<RestartRestarted>(*outcome).scene_path, gone.string());
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_FALSE(launches_[0].second);
}

TEST_F(RestartTest, RecentFilesTakeOnlyTheFirstNonEmptyLine) {
  const fs::path config = root_ / "config";
  const fs::path live = root_ / "live.blend";
  std::ofstream(live) << "blend";
  fs::create_directories(config / "4.1/config");
  fs::create_directories(config / "4.3/config");
  // The blank first line is skipped and the spaces around the path are trimmed.
  std::ofstream(config / "4.1/config/recent-files.txt") << "\n  " << live.string() << "  \n";
  // The first entry points at a deleted file and the second at a live one. The lookup must stop at
  // the first and find nothing, not move on to an older scene.
  std::ofstream(config / "4.3/config/recent-files.txt") << (root_ / "deleted.blend").string() << "\n" << live.string();
  // The running version's folder first; else the newest.
  EXPECT_EQ(find_recent_scene(MajorMinor{4, 1}, config, std::nullopt), live);
  // There is no 4.2 folder, so the newest one, 4.3, is used, and its first entry no longer exists.
  // The 4.1 folder is not tried after that.
  EXPECT_FALSE(find_recent_scene(MajorMinor{4, 2}, config, std::nullopt));  // 4.3: a deleted first entry
  EXPECT_FALSE(find_recent_scene(std::nullopt, config, std::string("")));   // empty means unset
  fs::create_directories(root_ / "user-config");
  std::ofstream(root_ / "user-config/recent-files.txt") << live.string();
  // The version asked for is 4.3, whose own folder gives nothing, so the result can only come from
  // the override. There the list lies directly in the folder, without a version level.
  EXPECT_EQ(find_recent_scene(MajorMinor{4, 3}, config, (root_ / "user-config").string()), live);
}

TEST(FileNameForLog, NamesOnlyTheLastComponent) {
  EXPECT_EQ(file_name_for_log(std::nullopt), "<none>");
  EXPECT_EQ(file_name_for_log(fs::path("/home/u/Scenes/a.blend")), "a.blend");
  // The root path has no last component, so it gets a placeholder different from the one for no
  // path.
  EXPECT_EQ(file_name_for_log(fs::path("/")), "<unnamed>");
}

TEST(PartitionRunningBlenders, NotForcedLeavesEveryPidToThePoliteQuit) {
  const std::vector<RunningBlender> running = {{"/opt/b/blender", std::nullopt, 1, 0},
                                               {"/OPT/B/blender", std::nullopt, 2, 0}};
  // Pid 1 matches the target exactly, yet it lands in the second list, because matching matters
  // only for a forced quit.
  auto [targets, others] = partition_running_blenders(running, "/opt/b/blender", false);
  EXPECT_TRUE(targets.empty());
  EXPECT_EQ(others, (std::vector<std::uint32_t>{1, 2}));
  std::tie(targets, others) = partition_running_blenders(running, "/opt/b/blender", true);
  EXPECT_EQ(targets, std::vector<std::uint32_t>{1});  // exact path: case is not folded
  EXPECT_EQ(others, std::vector<std::uint32_t>{2});
  // Flatpak: the exported launcher matches any Flatpak copy.
  std::tie(targets, others) = partition_running_blenders({{"/app/blender/blender", std::nullopt, 3, 0}},
                                                         "/var/lib/flatpak/exports/bin/org.blender.Blender", true);
  // The two paths share no folder: a running Flatpak app sees itself under /app, while the located
  // file is the launcher outside the sandbox. Comparing paths alone would find no match.
  EXPECT_EQ(targets, std::vector<std::uint32_t>{3});
}

// ---- Quitting real processes ---------------------------------------------------------------------

class QuitTest : public OpenBlenderTest {
 protected:
  // Starts a copy of the fake in its own folder, so each process has its own executable path,
  // settings and log. It returns only once SIGTERM is handled or the wait runs out; a signal sent
  // earlier would kill the process by default and leave no record to check.
  std::uint32_t start_fake(const std::string& folder_name) {
    const fs::path folder = root_ / folder_name;
    fs::create_directories(folder);
    fs::copy_file(FAKE_BLENDER_PATH, folder / "blender");
    std::ofstream(folder / "fake_blender.json") << R"({"hang": true})";
    platform::process::ChildSpec spec;
    spec.program = (folder / "blender").string();
    auto started = platform::process::start_detached(spec);
    EXPECT_TRUE(started);
    // Wait (bounded) until the fake runs and catches SIGTERM (it records the signal then).
    for (int attempt = 0; attempt < 500 && !catches_sigterm(*started); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return *started;
  }
  static bool catches_sigterm(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("SigCgt:")) continue;
      // SigCgt is a hexadecimal mask of caught signals, with signal n at bit n - 1. SIGTERM is 15,
      // so bit 14 is tested: a mask of 4000 gives 1 after the shift. The label takes seven
      // characters, and stoull skips the tab after it.
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      return (caught >> (SIGTERM - 1)) & 1u;
    }
    // Reached when the process has ended and its status file cannot be read.
    return false;
  }
  // Builds the record that a real scan would give, with the start ticks read from the live process
  // so that request_quit recognises it.
  RunningBlender scanned(std::uint32_t pid) {
    auto identity = platform::process::probe_identity(pid);
    EXPECT_TRUE(identity && identity->exe);
    return RunningBlender{identity->exe.value_or(""), std::nullopt, pid, identity->start_ticks};
  }
  bool exits_within_seconds(std::uint32_t pid, int seconds) {
    // One hundred polls of 10 ms make up each second; a pid without start ticks counts as gone.
    for (int attempt = 0; attempt < seconds * 100; ++attempt) {
      if (!platform::process::running_process_start_ticks(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // A log that does not exist reads as an empty string, so a search for a signal record then finds
  // nothing.
  std::string log_of(const std::string& folder_name) {
    std::ifstream in(root_ / folder_name / "fake_blender.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(QuitTest, PoliteQuitReachesTheScannedProcessAndAReusedPidIsUntouched) {
  const std::uint32_t polite = start_fake("polite");
  const std::uint32_t reused = start_fake("reused");
  RunningBlender stale = scanned(reused);
  stale.start_ticks += 1;  // the scan saw another process under this pid
  // A process is identified by pid and start ticks together. The stale record is off by one tick,
  // so it is passed over and only the polite pid comes back.
  const auto signalled = request_quit({scanned(polite), stale}, false);
  EXPECT_EQ(signalled, std::vector<std::uint32_t>{polite});
  EXPECT_TRUE(exits_within_seconds(polite, 5));
  EXPECT_NE(log_of("polite").find("\"signal\":\"SIGTERM\""), std::string::npos);
  // The process now under the reused pid still runs and got nothing.
  EXPECT_TRUE(platform::process::running_process_start_ticks(reused));
  EXPECT_EQ(log_of("reused").find("signal"), std::string::npos);
  // Forced: SIGKILL, which the fake cannot catch.
  EXPECT_EQ(request_quit({scanned(reused)}, true), std::vector<std::uint32_t>{reused});
  // The same pid is accepted now that its ticks are right. This kill also ends the process that
  // ignored record left running, before its folder is removed.
  EXPECT_TRUE(exits_within_seconds(reused, 5));
  EXPECT_EQ(log_of("reused").find("signal"), std::string::npos);
}

// ---- Saving through the bridge -------------------------------------------------------------------

class BridgeSaveTest : public OpenBlenderTest {
 protected:
  using Fake = tests::fakes::FakeBlenderExtension;
  // The server starts first because the connection settings take its port.
  void SetUp() override {
    OpenBlenderTest::SetUp();
    fake_.start();
    BlenderConnection settings = BlenderConnection::default_settings();
    settings.port = fake_.port();
    connection_ = std::make_shared<SharedBlenderConnection>(false, settings);
  }
  void TearDown() override {
    fake_.stop();
    // Checked with EXPECT so that the base tear-down still runs and removes the folder after a
    // failure.
    EXPECT_TRUE(fake_.violations().empty());
    OpenBlenderTest::TearDown();
  }
  SceneSaveResult save(bool confirmed) {
    // The calls go over the real connection to the fake server; only the path for untitled scenes
    // is replaced, to keep the written file inside root_.
    SceneBridge bridge = SceneBridge::over(*connection_);
    bridge.untitled_scene_path = [this] { return std::optional<fs::path>(root_ / "Untitled Scene.blend"); };
    return runtime_.block_on(save_scene_for_restart(bridge, confirmed));
  }
  Fake fake_;
  std::shared_ptr<SharedBlenderConnection> connection_;
};

TEST_F(BridgeSaveTest, AnUntitledSceneIsSavedAsTheManagedFile) {
  fake_.set_handler("get_blender_info", [](const Fake::Json&) {
    // A path of spaces alone counts as untitled, so the save goes to the managed file.
    return Fake::Action::reply({{"status", "success"}, {"result", {{"blend_filepath", "  "}, {"is_saved", false}}}});
  });
  fake_.set_handler("save_as_mainfile", [](const Fake::Json& command) {
    std::ofstream(command["params"]["filepath"].get<std::string>()) << "blend";
    return Fake::Action::reply({{"status", "success"}, {"result", Fake::Json::object()}});
  });
  const auto result = save(false);
  EXPECT_TRUE(result.saved);
  EXPECT_EQ(result.scene_path, root_ / "Untitled Scene.blend");
  EXPECT_EQ(fake_.count("get_blender_info"), 1);
  EXPECT_EQ(fake_.count("save_as_mainfile"), 1);
}

TEST_F(BridgeSaveTest, ADirtySceneIsSavedInPlaceAndAFailureLeavesItUnsaved) {
  fake_.set_handler("get_blender_info", [](const Fake::Json&) {
    // The reply has a path but no is_saved field, and an absent value is treated as unsaved
    // changes, so a save in place is requested.
    return Fake::Action::reply({{"status", "success"}, {"result", {{"blend_filepath", "/s/a.blend"}}}});
  });
  fake_.set_handler("save_mainfile", [](const Fake::Json&) {
    return Fake::Action::reply({{"status", "error"}, {"message", "disk full"}});
  });
  const auto failed = save(false);
  EXPECT_FALSE(failed.saved);
  EXPECT_FALSE(failed.scene_path);
  // No skip reason here: the save was tried and failed, which callers can tell apart from one that
  // was never attempted.
  EXPECT_FALSE(failed.skip_reason);
  EXPECT_EQ(fake_.count("save_mainfile"), 1);
  // Confirmed: no request at all.
  const auto skipped = save(true);
  EXPECT_EQ(skipped.skip_reason, "confirmed");
  // Still the one query from the first save, so the confirmed call sent nothing.
  EXPECT_EQ(fake_.count("get_blender_info"), 1);
}

TEST_F(BridgeSaveTest, ARefusedListenerSkipsTheSave) {
  // With the server stopped nothing listens on its port, so the connection is refused and the save
  // is skipped before any request.
  fake_.stop();
  const auto result = save(false);
  EXPECT_EQ(result.skip_reason, "listener_refused");
  EXPECT_FALSE(result.saved);
  fake_.start();  // for the tear-down's checks
}

}  // namespace
}  // namespace vellumo::core::blender::restart
