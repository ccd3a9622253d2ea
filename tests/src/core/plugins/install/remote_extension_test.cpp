#include "src/core/plugins/install/remote_extension.h"

#include <gtest/gtest.h>

#include "tests/common/async/async_test_support.h"

namespace vellumo::core::plugins {
namespace {

namespace process = blender::process;
using common::async::testing::run_to_end;

struct Fake {
  std::optional<blender::locator::BlenderInstall> install{blender::locator::BlenderInstall{"/opt/blender/blender", process::MajorMinor{4, 2}}};
  std::optional<process::MajorMinor> probed;
  std::expected<process::CapturedRun, process::CapturedRunError> outcome =
      process::CapturedRun{platform::process::ExitStatus{0, std::nullopt}, "done\n", ""};
  std::vector<std::vector<std::string>> runs;
  blender::installer::SetupCoordinator gate;
  int queued_runs = 0;

  RemoteExtensionServices services() {
    RemoteExtensionServices s;
    s.find_blender = [this]() -> asio::awaitable<std::optional<blender::locator::BlenderInstall>> { co_return install; };
    s.probe_version = [this](std::filesystem::path) -> asio::awaitable<std::optional<process::MajorMinor>> { co_return probed; };
    s.run = [this](platform::process::ChildSpec spec, std::chrono::nanoseconds limit)
        -> asio::awaitable<std::expected<process::CapturedRun, process::CapturedRunError>> {
      EXPECT_EQ(limit, std::chrono::seconds(300));
      runs.push_back(spec.args);
      // A setup request that arrives while the gate is held runs after the install.
      gate.begin_setup(blender::installer::SetupRequest{});
      co_return outcome;
    };
    s.gate = &gate;
    s.run_queued_setup = [this](blender::installer::SetupRequest) -> asio::awaitable<void> {
      ++queued_runs;
      co_return;
    };
    return s;
  }
  ExtensionStepResult install_extension(BlenderExtensionRef ref = {"blender_org", "node_tools"}) {
    return run_to_end(install_remote_extension(services(), std::move(ref), "demo"));
  }
};

TEST(RemoteExtension, InstallsWithBlendersCommandLineAndRunsQueuedSetups) {
  Fake fake;
  auto result = fake.install_extension();
  EXPECT_FALSE(result.failed) << result.text;
  ASSERT_EQ(fake.runs.size(), 1u);
  EXPECT_EQ(fake.runs[0], (std::vector<std::string>{"--online-mode", "--command", "extension", "install", "-s", "-e",
                                                    "blender_org.node_tools"}));
  EXPECT_EQ(fake.queued_runs, 1);
  EXPECT_FALSE(fake.gate.in_flight());
}

TEST(RemoteExtension, RefusalsTable) {
  struct Case {
    const char* name;
    std::function<void(Fake&)> arrange;
    BlenderExtensionRef extension;
    std::string text;
    bool ran;
  };
  const std::vector<Case> cases = {
      {"no blender", [](Fake& f) { f.install.reset(); }, {"repo", "ext"},
       "Vellumo could not find Blender in the usual install folders.", false},
      {"busy", [](Fake& f) { f.gate.begin_setup(std::nullopt)->disarm(); }, {"repo", "ext"},
       "Another Blender extension install is already in progress; retry after it finishes.", false},
      {"hyphen", [](Fake&) {}, {"my-repo", "ext"}, "remote extension repo and id are invalid", false},
      {"too old", [](Fake& f) { f.install->version.reset(); f.probed = process::MajorMinor{4, 1}; }, {"repo", "ext"},
       "Blender 4.1 found but 4.2+ is required to install the extension; please update Blender.", false},
      {"timeout", [](Fake& f) { f.outcome = std::unexpected(process::CapturedRunError{process::CapturedRunError::Kind::timed_out, ""}); },
       {"repo", "ext"}, "Remote extension install timed out after 300s", true},
      {"spawn", [](Fake& f) { f.outcome = std::unexpected(process::CapturedRunError{process::CapturedRunError::Kind::spawn_failed, "No such file or directory (os error 2)"}); },
       {"repo", "ext"}, "Failed to spawn Blender: No such file or directory (os error 2)", true},
      {"exit 1", [](Fake& f) { f.outcome = process::CapturedRun{platform::process::ExitStatus{1, std::nullopt}, "1\n2\n3\n4\n5\n6\n7\n", "Online access required\n"}; },
       {"repo", "ext"}, "Extension install failed (exit exit code: 1): 3\n4\n5\n6\n7\nOnline access required", true},
  };
  for (const auto& c : cases) {
    Fake fake;
    c.arrange(fake);
    auto result = fake.install_extension(c.extension);
    EXPECT_TRUE(result.failed) << c.name;
    EXPECT_EQ(result.text, c.text) << c.name;
    EXPECT_EQ(fake.runs.size(), c.ran ? 1u : 0u) << c.name;
  }
}

TEST(RemoteExtension, Helpers) {
  EXPECT_TRUE(is_module_identifier("_a1"));
  EXPECT_TRUE(is_module_identifier(std::string(64, 'a')));
  EXPECT_FALSE(is_module_identifier(std::string(65, 'a')));
  EXPECT_FALSE(is_module_identifier("1a"));
  EXPECT_FALSE(is_module_identifier("a.b"));
  EXPECT_FALSE(is_module_identifier(""));
  EXPECT_EQ(exit_status_text({-1073741819, std::nullopt}), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text({std::nullopt, 9}), "signal: 9");
  EXPECT_EQ(output_excerpt(std::string(500, 'x')), std::string(400, 'x'));
}

}  // namespace
}  // namespace vellumo::core::plugins
