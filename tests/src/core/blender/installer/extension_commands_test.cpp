/*
 * Runs extension steps against a fake Blender and checks its arguments, its environment and the
 * three ways a step can end: a captured command, an exhausted deadline or an error text. The fake
 * is steered by a JSON file beside it and leaves a log of its runs, which the tests read back.
 * Deadlines are measured on a manual clock, so a timeout comes when a test advances it. The last
 * test checks which versions of running Blenders are reported during an install.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/runtime.h"
#include "src/core/blender/installer/blender_installer.h"

namespace vellumo::core::blender::installer {
namespace {

namespace fs = std::filesystem;
using StepAnswer = std::variant<CapturedCommand, DeadlineExhausted, std::string>;

// Each test runs its own copy of the fake, so the executable's path is unique to the test and can
// be searched for in the process table.
class ExtensionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/extension-steps-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
    fs::copy_file(FAKE_BLENDER_PATH, blender());
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path blender() const { return root_ / "blender"; }
  void steer(const nlohmann::json& steering) { std::ofstream(root_ / "fake_blender.json") << steering.dump(); }
  // The log has one JSON value per line. If the fake never ran there is no log, the first getline
  // fails and the list is empty.
  std::vector<nlohmann::json> runs() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(root_ / "fake_blender.log");
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  // The time left becomes a fixed point on the manual clock when this is called, not when the step
  // starts.
  StepRun step(ExtensionStep kind, std::chrono::nanoseconds left) {
    return StepRun{blender(), root_ / "vellumo.zip", std::move(kind), clock_.monotonic_now() + left};
  }

  fs::path root_;
  common::ManualClock clock_;
  // Declared last and so destroyed first, before the clock that its tasks may be waiting on.
  common::async::Runtime runtime_{2};
};

TEST_F(ExtensionCommandsTest, AnExhaustedDeadlineStartsNothing) {
  // With 0 s left the deadline equals the present moment, which already counts as exhausted.
  auto answer = runtime_.block_on(run_extension_step(step(ExtensionStep::repo_list(), std::chrono::seconds(0)), clock_));
  EXPECT_TRUE(std::holds_alternative<DeadlineExhausted>(answer));
  EXPECT_TRUE(runs().empty());
}

TEST_F(ExtensionCommandsTest, AHangingStepTimesOutAndLeavesNothingOfItsGroup) {
  steer({{"hang", true}});
  auto pending = runtime_.spawn_future(
      run_extension_step(step(ExtensionStep::repo_list(), std::chrono::milliseconds(1500)), clock_));
  // The clock may only move once the step waits on it; if it moved earlier, the deadline could be
  // over before the fake was started.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(std::chrono::milliseconds(1500));
  const StepAnswer answer = pending.get();
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  // The 1500 ms are shown in whole seconds, cut and not rounded: 1s.
  EXPECT_EQ(std::get<std::string>(answer), "Extension repo-list timed out after 1s");
  auto rows = process::read_process_table();
  ASSERT_TRUE(rows);
  // This is the real process table, so a process left behind by the step would show up with the
  // path of this test's copy.
  for (const auto& row : *rows) EXPECT_NE(row.exe, blender().string()) << row.pid;
}

TEST_F(ExtensionCommandsTest, InstallFileArgumentsAndAClearedEnvironment) {
  // A non-zero exit is still a captured command here; judging the exit code is left to the caller.
  steer({{"exit_code", 3}});
  ::setenv("http_proxy", "http://proxy.test:3128", 1);
  auto answer = runtime_.block_on(run_extension_step(
      step(ExtensionStep::install_file("user_default", std::nullopt), std::chrono::seconds(100)), clock_));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(std::holds_alternative<CapturedCommand>(answer));
  EXPECT_EQ(std::get<CapturedCommand>(answer).exit_code, 3u);
  const auto recorded = runs();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["argv"], nlohmann::json({"--command", "extension", "install-file", "-r", "user_default",
                                                 "--enable", (root_ / "vellumo.zip").string()}));
  bool proxy = false;
  // The child gets no PATH or LD_LIBRARY_PATH, but the proxy setting must come through. The name
  // ends at the first equals sign, since a value may contain more of them.
  for (const auto& entry : recorded[0]["env"]) {
    const std::string text = entry;
    const std::string name = text.substr(0, text.find('='));
    EXPECT_NE(name, "PATH");
    EXPECT_NE(name, "LD_LIBRARY_PATH");
    proxy |= text == "http_proxy=http://proxy.test:3128";
  }
  EXPECT_TRUE(proxy);
}

TEST_F(ExtensionCommandsTest, StepArgumentsAndStartFailures) {
  // Each element is one argument, so "User Default" needs no quoting. These two steps make no use
  // of the archive path.
  EXPECT_EQ(extension_step_arguments(ExtensionStep::repo_add(), "a.zip"),
            (std::vector<std::string>{"--command", "extension", "repo-add", "--name", "User Default", "user_default"}));
  EXPECT_EQ(extension_step_arguments(ExtensionStep::repo_list(), "a.zip"),
            (std::vector<std::string>{"--command", "extension", "repo-list"}));
  // Without an execute bit even root cannot start the file, so the start fails with error 13
  // whoever runs the test.
  fs::permissions(blender(), fs::perms::owner_read);
  auto answer = runtime_.block_on(run_extension_step(step(ExtensionStep::repo_list(), std::chrono::seconds(5)), clock_));
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  EXPECT_EQ(std::get<std::string>(answer), "Failed to spawn Blender: Permission denied (os error 13)");
}

}  // namespace
}  // namespace vellumo::core::blender::installer

namespace vellumo::core::blender::installer {
namespace {

TEST(GuiOpenDuringInstall, AnswersTheKnownVersionsOfRunningBlenders) {
  common::ManualClock clock;
  // The scanner's lambda holds a reference to this table, so assigning to it later changes what
  // the next scan sees.
  std::optional<std::vector<process::ProcessRow>> table = std::vector<process::ProcessRow>{
      {10, 1, "/opt/a/blender"}, {11, 1, "/opt/b/blender"}, {12, 1, "/opt/c/blender"}};
  process::BlenderScanner scanner(
      [&table] { return table; },
      [](std::filesystem::path path) -> asio::awaitable<process::VersionBrief> {
        if (path == "/opt/a/blender") co_return process::VersionBrief{false, {}, 4, 2};
        if (path == "/opt/c/blender") co_return process::VersionBrief{false, {}, 3, 6};
        co_return process::VersionBrief{true, process::VersionProbeError::timeout, 0, 0};
      },
      clock, 999);
  common::async::Runtime runtime{1};
  // The Blender whose probe timed out is left out, and 3.6 is listed although it is too old for
  // the extension.
  EXPECT_EQ(runtime.block_on(check_gui_open_during_install(scanner)),
            (std::vector<process::MajorMinor>{{4, 2}, {3, 6}}));
  // A process table that cannot be read gives an empty answer, not an error and not the versions
  // found 20 s earlier.
  table = std::nullopt;
  clock.advance(std::chrono::seconds(20));
  EXPECT_TRUE(runtime.block_on(check_gui_open_during_install(scanner)).empty());
}

}  // namespace
}  // namespace vellumo::core::blender::installer
