#include "src/core/plugins/studio/roblox_studio.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace vellumo::core::plugins::studio {
namespace {

namespace fs = std::filesystem;

// Records what it was asked to run and answers a fixed exit code.
class FakeRunner final : public ProcessRunner {
 public:
  explicit FakeRunner(std::expected<std::uint32_t, StudioError> answer) : answer_(std::move(answer)) {}
  std::expected<std::uint32_t, StudioError> run(const fs::path& program, const std::vector<std::string>& args) override {
    programs.push_back(program);
    arguments.push_back(args);
    return answer_;
  }
  std::vector<fs::path> programs;
  std::vector<std::vector<std::string>> arguments;

 private:
  std::expected<std::uint32_t, StudioError> answer_;
};

class StudioFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vellumo-studio-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(versions());
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path versions() const { return studio_versions_folder(root_); }
  // A version folder whose Studio executable was last written at `age` before now.
  fs::path add_version(const std::string& name, std::chrono::seconds age, bool as_folder = false) {
    const fs::path exe = versions() / name / std::string(kStudioExecutableName);
    fs::create_directories(exe.parent_path());
    if (as_folder) {
      fs::create_directories(exe);
    } else {
      std::ofstream(exe) << "studio";
    }
    fs::last_write_time(exe, fs::file_time_type::clock::now() - age);
    return exe;
  }
  fs::path root_;
};

TEST(StudioTexts, ExitStatus) {
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(3221225477u), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_error(kLaunchLabel, 1).text, "launch Roblox Studio exited with status exit code: 1");
}

TEST_F(StudioFolders, NewestExecutableWins) {
  add_version("version-old", std::chrono::hours(2));
  const fs::path newer = add_version("version-new", std::chrono::hours(1));
  fs::create_directories(versions() / "version-empty");
  EXPECT_EQ(newest_studio_executable(versions()), newer);
  FakeRunner runner(0u);
  ASSERT_TRUE(launch_newest_studio(runner, root_));
  ASSERT_EQ(runner.programs.size(), 1u);
  EXPECT_EQ(runner.programs[0], newer);
  EXPECT_TRUE(runner.arguments[0].empty());
}

TEST_F(StudioFolders, EqualTimesTakeTheLaterListed) {
  const auto a = add_version("a", std::chrono::hours(1));
  const auto b = add_version("b", std::chrono::hours(1));
  fs::last_write_time(b, fs::last_write_time(a));
  fs::path later;
  for (const auto& entry : fs::directory_iterator(versions())) later = entry.path() / std::string(kStudioExecutableName);
  EXPECT_EQ(newest_studio_executable(versions()), later);
}

TEST_F(StudioFolders, FolderNamedLikeTheExecutableCounts) {
  const auto folder = add_version("v", std::chrono::hours(1), true);
  EXPECT_EQ(newest_studio_executable(versions()), folder);
}

TEST_F(StudioFolders, NotFound) {
  FakeRunner runner(0u);
  for (const std::optional<fs::path>& base : {std::optional<fs::path>(), std::optional<fs::path>(root_ / "missing"),
                                              std::optional<fs::path>(root_)}) {
    const auto result = launch_newest_studio(runner, base);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, StudioError::Kind::not_found);
    EXPECT_EQ(result.error().text, "Roblox Studio executable not found");
  }
  EXPECT_TRUE(runner.programs.empty());
}

TEST_F(StudioFolders, GivenPathIsStartedAsIs) {
  FakeRunner runner(3221225477u);
  const auto result = launch_roblox_studio(runner, fs::path("/no/such/RobloxStudioBeta.exe"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "launch Roblox Studio exited with status exit code: 0xc0000005");
  ASSERT_EQ(runner.programs.size(), 1u);
  EXPECT_EQ(runner.programs[0], fs::path("/no/such/RobloxStudioBeta.exe"));
}

TEST_F(StudioFolders, LooksUnderTheStateFolder) {
  const auto exe = add_version("version-1", std::chrono::hours(1));
  ::setenv("XDG_STATE_HOME", root_.c_str(), 1);
  FakeRunner runner(0u);
  EXPECT_TRUE(launch_roblox_studio(runner, std::nullopt));
  ::unsetenv("XDG_STATE_HOME");
  ASSERT_EQ(runner.programs.size(), 1u);
  EXPECT_EQ(runner.programs[0], exe);
}

TEST(StudioRunner, RealProcesses) {
  auto runner = system_process_runner();
  EXPECT_EQ(runner->run("/bin/sh", {"-c", "exit 3"}), 3u);
  EXPECT_EQ(runner->run("/bin/true", {}), 0u);
  auto missing = runner->run("/no/such/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StudioError::Kind::not_found);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  const auto launched = run_studio(*runner, "/no/such/RobloxStudioBeta.exe");
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().os_code, 2);
}

}  // namespace
}  // namespace vellumo::core::plugins::studio
