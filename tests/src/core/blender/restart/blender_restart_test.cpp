#include "src/core/blender/restart/blender_restart.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "src/core/logging/blender_launch/blender_launch.h"

namespace vellumo::core::blender::restart {
namespace {

namespace fs = std::filesystem;

class OpenBlenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/open-blender-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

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
  process::BlenderScanner scanner_{[] { return std::vector<process::ProcessRow>{}; },
                                   [](fs::path) -> asio::awaitable<process::VersionBrief> { co_return process::VersionBrief{}; }, clock_,
                                   1};
};

TEST_F(OpenBlenderTest, NothingFoundGivesTheNotFoundText) {
  bool launched = false;
  auto opened = runtime_.block_on(open_blender((root_ / "gone/blender").string(), services(), [&](const fs::path&) {
    launched = true;
    return std::expected<void, std::string>{};
  }));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Vellumo could not find Blender in the usual install folders.");
  EXPECT_FALSE(launched);
}

TEST_F(OpenBlenderTest, StartsTheFoundBlenderDetached) {
  const fs::path folder = root_ / "system/opt/Blender 4.2";
  fs::create_directories(folder);
  fs::copy_file(FAKE_BLENDER_PATH, folder / "blender");
  std::ofstream(folder / "fake_blender.json") << "{}";
  auto opened = runtime_.block_on(open_blender((root_ / "gone/blender").string(), services(), [this](const fs::path& path) {
    return logging::launch_blender_with(path, std::nullopt, scanner_);
  }));
  ASSERT_TRUE(opened) << opened.error();
  // The started Blender writes its run record; wait for it (bounded).
  const fs::path log = folder / "fake_blender.log";
  for (int attempt = 0; attempt < 500 && (!fs::exists(log) || fs::file_size(log) == 0); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("\"argv\":[]"), std::string::npos) << line;
}

TEST_F(OpenBlenderTest, ALaunchFailureCarriesTheSystemText) {
  const fs::path not_executable = root_ / "blender";
  std::ofstream(not_executable) << "";
  auto launched = logging::launch_blender_with(not_executable, std::nullopt, scanner_);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "Failed to launch Blender: Permission denied (os error 13)");
}

}  // namespace
}  // namespace vellumo::core::blender::restart
