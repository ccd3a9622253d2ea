/*
 * Runs install_remote_extension to its end against a Fake that answers every outside step from its
 * own fields: finding Blender, probing its version, running it and scanning for open ones. A test
 * first changes those fields or fills the private configuration folder, then calls
 * install_extension, which builds the callbacks and blocks until the coroutine is done. What
 * happened is then read from the result, the recorded argument lists, the gate and the count of
 * queued setups. Tests that check reports create their recording sink before the install and read
 * its events afterwards.
 */
#include "src/core/plugins/install/remote_extension.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "src/core/logging/handled_report.h"
#include "tests/common/async/async_test_support.h"

namespace vellumo::core::plugins {
namespace {

namespace process = blender::process;
using common::async::testing::run_to_end;

namespace fs = std::filesystem;

// A private Blender configuration folder, removed at the end.
struct ConfigFolder {
  ConfigFolder() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, so both give /tmp/remote-ext-XXXXXX.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/remote-ext-XXXXXX";
    // mkdtemp writes the chosen name over the X's in pattern's own buffer, so root has to be set
    // after this call.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << std::strerror(errno);
    root = pattern;
  }
  ~ConfigFolder() {
    // The overload with an error code does not throw on a file system error, which would end the
    // program if it left a destructor.
    std::error_code error;
    fs::remove_all(root, error);
  }
  // An extension as Blender unpacks it into one of the version's repositories.
  void add_extension(std::string_view version, std::string_view repo, std::string_view id) const {
    // For example root/4.2/extensions/user_default/node_tools, the layout the installer searches
    // below config_root.
    const fs::path folder = root / version / "extensions" / repo / id;
    fs::create_directories(folder);
    std::ofstream(folder / "blender_manifest.toml") << "id = \"x\"\n";
  }
  fs::path root;
};

// The defaults describe a plain success: Blender 4.2 is found, exits with 0 and no Blender is
// open. The callbacks capture this, so a Fake has to stay in place until the install has ended.
struct Fake {
  ConfigFolder config;
  // The processes the scan after the run answers; none: the scan failed.
  std::optional<std::vector<std::optional<process::MajorMinor>>> running =
      std::vector<std::optional<process::MajorMinor>>{};
  // Run by the fake Blender before it answers.
  std::function<void()> on_run;
  std::optional<blender::locator::BlenderInstall> install{blender::locator::BlenderInstall{"/opt/blender/blender", process::MajorMinor{4, 2}}};
  // Decides only when the found install carries no version, as the "too old" refusal shows.
  std::optional<process::MajorMinor> probed;
  // A run that ended is a value whatever its exit status; the error side is for a timeout or a
  // failed start.
  std::expected<process::CapturedRun, process::CapturedRunError> outcome =
      process::CapturedRun{platform::process::ExitStatus{0, std::nullopt}, "done\n", ""};
  std::vector<std::vector<std::string>> runs;
  blender::installer::SetupCoordinator gate;
  int queued_runs = 0;

  RemoteExtensionServices services() {
    RemoteExtensionServices s;
    // A coroutine lambda keeps its captures in the closure and not in the coroutine's frame, so
    // the function objects in s must live until the awaited calls end.
    s.find_blender = [this]() -> asio::awaitable<std::optional<blender::locator::BlenderInstall>> { co_return install; };
    s.probe_version = [this](std::filesystem::path) -> asio::awaitable<std::optional<process::MajorMinor>> { co_return probed; };
    s.run = [this](platform::process::ChildSpec spec, std::chrono::nanoseconds limit)
        -> asio::awaitable<std::expected<process::CapturedRun, process::CapturedRunError>> {
      // EXPECT fits here, while ASSERT would not compile, because its plain return is not allowed
      // in a coroutine.
      EXPECT_EQ(limit, std::chrono::seconds(300));
      runs.push_back(spec.args);
      // Called before the outcome is returned, so files it creates are on disk when the installer
      // looks after the run.
      if (on_run) on_run();
      // A setup request that arrives while the gate is held runs after the install.
      gate.begin_setup(blender::installer::SetupRequest{});
      co_return outcome;
    };
    s.config_root = [this](const fs::path&) -> std::optional<fs::path> { return config.root; };
    // The outer optional is empty when the scan failed; an inner one is empty for an open Blender
    // whose version is unknown.
    s.running_blenders = [this]() -> asio::awaitable<std::optional<std::vector<std::optional<process::MajorMinor>>>> {
      co_return running;
    };
    s.gate = &gate;
    s.run_queued_setup = [this](blender::installer::SetupRequest) -> asio::awaitable<void> {
      ++queued_runs;
      co_return;
    };
    return s;
  }
  // "demo" is the name that comes back in the detail of the failure reports.
  ExtensionStepResult install_extension(BlenderExtensionRef ref = {"blender_org", "node_tools"}) {
    return run_to_end(install_remote_extension(services(), std::move(ref), "demo"));
  }
};

TEST(RemoteExtension, InstallsWithBlendersCommandLineAndRunsQueuedSetups) {
  Fake fake;
  auto result = fake.install_extension();
  EXPECT_FALSE(result.failed) << result.text;
  // ASSERT stops the test here, so runs[0] is not read from an empty vector.
  ASSERT_EQ(fake.runs.size(), 1u);
  EXPECT_EQ(fake.runs[0], (std::vector<std::string>{"--online-mode", "--command", "extension", "install", "-s", "-e",
                                                    "blender_org.node_tools"}));
  // The fake run posted one setup request while the install held the gate; it was kept, run once
  // afterwards, and the gate was freed.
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
  // "busy" disarms the guard it gets, so the gate stays held once that temporary is gone. "too
  // old" clears the install's version, which leaves the probe's 4.1 to decide. In "exit 1" the
  // output has seven lines, of which the message keeps the last five, 3 to 7, followed by the
  // error output.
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
    // A new Fake per case keeps a held gate or a recorded run from reaching the next one.
    Fake fake;
    c.arrange(fake);
    auto result = fake.install_extension(c.extension);
    EXPECT_TRUE(result.failed) << c.name;
    EXPECT_EQ(result.text, c.text) << c.name;
    EXPECT_EQ(fake.runs.size(), c.ran ? 1u : 0u) << c.name;
  }
}

// The copy lies in user_default although blender_org was asked for: a matching id in another
// repository of the same version is enough.
TEST(RemoteExtension, AnExtensionAlreadyInARepositoryOfThatVersionIsNotInstalledAgain) {
  Fake fake;
  fake.config.add_extension("4.2", "user_default", "node_tools");
  auto result = fake.install_extension();
  EXPECT_FALSE(result.failed);
  EXPECT_EQ(result.text, "already installed");
  EXPECT_TRUE(fake.runs.empty());
  EXPECT_FALSE(fake.gate.in_flight());

  // Another version's copy does not count.
  Fake other;
  other.config.add_extension("4.3", "user_default", "node_tools");
  EXPECT_FALSE(other.install_extension().failed);
  EXPECT_EQ(other.runs.size(), 1u);
}

TEST(RemoteExtension, ANonzeroExitWithTheExtensionOnDiskInstallsWithAWarning) {
  Fake fake;
  fake.outcome = process::CapturedRun{platform::process::ExitStatus{1, std::nullopt}, "partial\n", ""};
  // The extension must appear during the run. If it were there earlier, the install would end as
  // "already installed" without starting Blender.
  fake.on_run = [&fake] { fake.config.add_extension("4.2", "blender_org", "node_tools"); };
  logging::ScopedRecordingSink recording;
  auto result = fake.install_extension();
  EXPECT_FALSE(result.failed) << result.text;
  EXPECT_EQ(result.text, "partial\n");
  const auto events = recording.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::ReportLevel::warning);
  EXPECT_EQ(events[0].failure, "remote_install_exit_nonzero_but_present");
  EXPECT_EQ(events[0].extras.at("detail"), "node_tools");
}

TEST(RemoteExtension, AnOpenBlenderIsReportedAfterTheRunAndAFailedScanIsNot) {
  Fake fake;
  // All three processes are counted, but the one without a version is left out of the list, hence
  // "running=3 versions=4.2, 4.3".
  fake.running = std::vector<std::optional<process::MajorMinor>>{process::MajorMinor{4, 2}, std::nullopt,
                                                                 process::MajorMinor{4, 3}};
  logging::ScopedRecordingSink recording;
  EXPECT_FALSE(fake.install_extension().failed);
  auto events = recording.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::ReportLevel::warning);
  EXPECT_EQ(events[0].failure, "blender_open_during_remote_install");
  EXPECT_EQ(events[0].extras.at("detail"), "running=3 versions=4.2, 4.3");

  Fake failed_scan;
  // An empty optional means that the scan failed, unlike the default empty vector, which means
  // that no Blender is open.
  failed_scan.running.reset();
  logging::ScopedRecordingSink quiet;
  EXPECT_FALSE(failed_scan.install_extension().failed);
  EXPECT_TRUE(quiet.events().empty());
}

TEST(RemoteExtension, FailuresAreReportedWithTheInstallersCodes) {
  struct Case {
    const char* name;
    std::function<void(Fake&)> arrange;
    BlenderExtensionRef extension;
    std::string code;
    std::string detail;
  };
  using Error = process::CapturedRunError;
  // The detail gains " exit=" only where Blender ran and returned a code itself. Failed starts are
  // told apart by their error: os error 13 gives spawn_access_denied, os error 8 gives
  // wrong_architecture.
  const std::vector<Case> cases = {
      {"hyphen", [](Fake&) {}, {"my-repo", "ext"}, "remote_identifier_invalid", "demo"},
      {"too old", [](Fake& f) { f.install->version = process::MajorMinor{3, 6}; }, {"repo", "ext"}, "blender_too_old",
       "demo"},
      {"timeout", [](Fake& f) { f.outcome = std::unexpected(Error{Error::Kind::timed_out, ""}); }, {"repo", "ext"},
       "timeout", "demo"},
      {"access denied",
       [](Fake& f) { f.outcome = std::unexpected(Error{Error::Kind::spawn_failed, "Permission denied (os error 13)"}); },
       {"repo", "ext"}, "spawn_access_denied", "demo"},
      {"wrong architecture",
       [](Fake& f) { f.outcome = std::unexpected(Error{Error::Kind::spawn_failed, "Exec format error (os error 8)"}); },
       {"repo", "ext"}, "wrong_architecture", "demo"},
      {"offline",
       [](Fake& f) {
         // The text on the error output turns this exit into blender_offline; the exit with "boom"
         // stays nonzero_exit.
         f.outcome = process::CapturedRun{platform::process::ExitStatus{1, std::nullopt}, "", "Online access required\n"};
       },
       {"repo", "ext"}, "blender_offline", "demo exit=1"},
      {"plain exit",
       [](Fake& f) { f.outcome = process::CapturedRun{platform::process::ExitStatus{2, std::nullopt}, "boom\n", ""}; },
       {"repo", "ext"}, "nonzero_exit", "demo exit=2"},
  };
  for (const auto& c : cases) {
    Fake fake;
    c.arrange(fake);
    logging::ScopedRecordingSink recording;
    auto result = fake.install_extension(c.extension);
    EXPECT_TRUE(result.failed) << c.name;
    const auto events = recording.events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, logging::ReportLevel::error) << c.name;
    EXPECT_EQ(events[0].area, "blender_extension_install") << c.name;
    EXPECT_EQ(events[0].failure, c.code) << c.name;
    EXPECT_EQ(events[0].extras.at("detail"), c.detail) << c.name;
  }
}

// The failure path has to release the gate and run what was queued just as success does, or later
// installs would be refused as busy.
TEST(RemoteExtension, QueuedSetupsRunAfterAFailedInstallAndTheGateOpens) {
  Fake fake;
  fake.outcome = std::unexpected(process::CapturedRunError{process::CapturedRunError::Kind::timed_out, ""});
  EXPECT_TRUE(fake.install_extension().failed);
  EXPECT_EQ(fake.queued_runs, 1);
  EXPECT_FALSE(fake.gate.in_flight());
}

TEST(RemoteExtension, Helpers) {
  EXPECT_TRUE(is_module_identifier("_a1"));
  // 64 characters is the longest identifier accepted.
  EXPECT_TRUE(is_module_identifier(std::string(64, 'a')));
  EXPECT_FALSE(is_module_identifier(std::string(65, 'a')));
  EXPECT_FALSE(is_module_identifier("1a"));
  EXPECT_FALSE(is_module_identifier("a.b"));
  EXPECT_FALSE(is_module_identifier(""));
  // The negative code is shown as its unsigned 32-bit pattern: 4294967296 - 1073741819 =
  // 3221225477, which is 0xc0000005.
  EXPECT_EQ(exit_status_text({-1073741819, std::nullopt}), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text({std::nullopt, 9}), "signal: 9");
  // The excerpt keeps the end of the text: the ellipsis and the last 399 characters make 400, the
  // ellipsis counting as one although it takes three bytes in UTF-8.
  EXPECT_EQ(output_excerpt(std::string(500, 'x')), "\u2026" + std::string(399, 'x'));
}

}  // namespace
}  // namespace vellumo::core::plugins
