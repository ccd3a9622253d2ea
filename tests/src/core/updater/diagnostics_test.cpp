#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/clock/clock.h"
#include "src/core/logging/handled_report.h"
#include "src/core/updater/diagnostics.h"

namespace vellumo::core::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class UpdaterDiagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(::testing::TempDir()) / ("updater-diag-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    clock_.set_wall(common::WallTime(std::chrono::seconds(1'766'000'000)));
    context_.data_folder = folder_ / "data";  // created by the first save
    context_.app_version = "2.1.25";
    context_.clock = &clock_;
  }
  void TearDown() override { fs::remove_all(folder_); }
  json stored() const {
    std::ifstream in(folder_ / "data" / "updater-diagnostics.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_ / "data")) {
      if (entry.path().filename() != "updater-diagnostics.json") names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fs::path folder_;
  common::ManualClock clock_;
  DiagnosticsContext context_;
};

TEST_F(UpdaterDiagnostics, FirstAttemptCreatesTheStore) {
  AttemptArguments arguments;
  arguments.target_version = "2.2.0";
  arguments.update_url = "https://releases.example.com/v/2.2.0/Vellumo_2.2.0.TAR?sig=1";
  arguments.blender_installed = std::vector<std::string>{" 4.1 ", "4.1", "", "4.3"};
  auto answer = record_updater_install_attempt(context_, arguments);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->diagnosis_guess, "target_not_registered_after_attempt");
  EXPECT_EQ(answer->registry_candidate_count, 0u);
  const json attempt = stored().at("lastAttempt");
  EXPECT_EQ(attempt.at("attemptId"), *answer->attempt_id);
  EXPECT_EQ(attempt.at("currentVersion"), "2.1.25");
  EXPECT_EQ(attempt.at("stage"), "install_attempt_started");
  EXPECT_EQ(attempt.at("startedAt"), "2025-12-17T19:33:20+00:00");
  EXPECT_EQ(attempt.at("launchChecks"), 0);
  EXPECT_TRUE(attempt.at("totalBytes").is_null());
  EXPECT_EQ(attempt.at("updateUrl"),
            json({{"host", "releases.example.com"}, {"pathTail", "Vellumo_2.2.0.TAR"}, {"artifactKind", "tar"}}));
  EXPECT_EQ(attempt.at("blender").at("installed"), json({"4.1", "4.3"}));
  EXPECT_EQ(attempt.at("blender").at("hasUnsupportedInstalled"), true);
  EXPECT_EQ(attempt.at("blender").at("hasMultipleInstalledVersions"), true);
  EXPECT_TRUE(leftovers().empty());
}

// Stages that overlap are serialised: every one of them is read, changed and written whole, so
// the last writer never drops what another stage recorded.
TEST_F(UpdaterDiagnostics, ConcurrentStagesAreAllRecorded) {
  AttemptArguments arguments;
  arguments.target_version = "2.2.0";
  ASSERT_TRUE(record_updater_install_attempt(context_, arguments).has_value());
  std::thread total([&] {
    for (std::uint64_t i = 1; i <= 50; ++i) {
      records::UpdaterStageInput input{"downloading", "", std::nullopt, i, std::nullopt};
      ASSERT_TRUE(record_updater_install_stage(context_, input).has_value());
    }
  });
  std::thread downloaded([&] {
    for (std::uint64_t i = 1; i <= 50; ++i) {
      records::UpdaterStageInput input{"downloading", "", i * 10, std::nullopt, std::nullopt};
      ASSERT_TRUE(record_updater_install_stage(context_, input).has_value());
    }
  });
  total.join();
  downloaded.join();
  const json attempt = stored().at("lastAttempt");
  EXPECT_EQ(attempt.at("totalBytes"), 50);
  EXPECT_EQ(attempt.at("downloadedBytes"), 500);
  EXPECT_EQ(attempt.at("targetVersion"), "2.2.0");  // a blank target keeps the stored one
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdaterDiagnostics, FailedStageIsClassifiedAndReported) {
  logging::ScopedRecordingSink sink;
  records::UpdaterStageInput downloading{"downloading", "2.2.0", std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(record_updater_install_stage(context_, downloading).has_value());  // starts an attempt
  EXPECT_TRUE(sink.events().empty());
  records::UpdaterStageInput failed{"Download Failed!", "", std::nullopt, std::nullopt, "Request timed out"};
  ASSERT_TRUE(record_updater_install_stage(context_, failed).has_value());
  const json attempt = stored().at("lastAttempt");
  EXPECT_EQ(attempt.at("stage"), "download_failed");
  EXPECT_EQ(attempt.at("failureKind"), "download_failed");
  EXPECT_EQ(attempt.at("failureHash12"), hash12("Request timed out"));
  EXPECT_EQ(attempt.at("forceUpdate"), false);
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].failure, "download_or_install_failed");
}

TEST_F(UpdaterDiagnostics, LaunchCheckReportsAMismatchOncePerVersion) {
  logging::ScopedRecordingSink sink;
  AttemptArguments arguments;
  arguments.target_version = "2.2.0";
  ASSERT_TRUE(record_updater_install_attempt(context_, arguments).has_value());
  check_pending_update_at_launch(context_, "2.1.25");
  check_pending_update_at_launch(context_, "2.1.25");
  json attempt = stored().at("lastAttempt");
  EXPECT_EQ(attempt.at("stage"), "post_relaunch_version_mismatch");
  EXPECT_EQ(attempt.at("mismatchReportedCurrentVersion"), "2.1.25");
  EXPECT_EQ(attempt.at("launchChecks"), 2);
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].failure, "post_relaunch_version_mismatch");

  check_pending_update_at_launch(context_, "2.2.0");
  check_pending_update_at_launch(context_, "2.2.0");
  attempt = stored().at("lastAttempt");
  EXPECT_EQ(attempt.at("stage"), "post_relaunch_target_reached");
  EXPECT_EQ(attempt.at("launchChecks"), 4);
  EXPECT_EQ(sink.events().size(), 1u);
}

TEST_F(UpdaterDiagnostics, OldAttemptIsNotReportedAndAStoreWithoutAttemptIsLeftAlone) {
  logging::ScopedRecordingSink sink;
  AttemptArguments arguments;
  arguments.target_version = "2.2.0";
  ASSERT_TRUE(record_updater_install_attempt(context_, arguments).has_value());
  clock_.advance(std::chrono::hours(24 * 8));
  check_pending_update_at_launch(context_, "2.1.25");
  EXPECT_EQ(stored().at("lastAttempt").at("stage"), "install_attempt_started");
  EXPECT_EQ(stored().at("lastAttempt").at("launchChecks"), 1);
  EXPECT_TRUE(sink.events().empty());

  const std::string broken = R"({"lastAttempt":{"attemptId":"x"}})";
  std::ofstream(folder_ / "data" / "updater-diagnostics.json") << broken;
  check_pending_update_at_launch(context_, "2.1.25");
  std::ifstream in(folder_ / "data" / "updater-diagnostics.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), broken);
}

TEST(UpdaterDiagnosticText, FailureKindsAndStages) {
  const std::pair<const char*, const char*> kinds[] = {
      {"User cancelled the installation", "authorization_or_user_cancelled"},
      {"bad SIGNATURE", "signature_verification_failed"},
      {"MSI exited with code 1603", "installer_failed"},
      {"Request timed out", "download_failed"},
      {"", "unknown"}};
  for (const auto& [error, kind] : kinds) EXPECT_EQ(classify_update_failure(error), kind) << error;
  const std::pair<std::string, std::string> stages[] = {
      {"Download Failed!", "download_failed"}, {"!!!", ""}, {"a-B 9", "a-b_9"}, {std::string(80, 'x'), std::string(64, 'x')},
      // One "_" per character, however many bytes it takes.
      {"caf\xC3\xA9 \xE2\x82\xAC-2", "caf___-2"}};
  for (const auto& [stage, stored] : stages) EXPECT_EQ(sanitize_stage(stage), stored) << stage;
  EXPECT_FALSE(update_url_snapshot("not a url").has_value());
  // Read by our URL reader: any slashes after the scheme; a password holding "/" makes no host of the user name.
  const struct {
    std::string url;
    std::optional<records::UpdateUrlSnapshot> snapshot;
  } urls[] = {
      {"http:alice:pw@Releases.example/v/Vellumo.AppImage?sig=s",
       records::UpdateUrlSnapshot{"releases.example", "Vellumo.AppImage", "appimage"}},
      {"https:\\\\h\\v\\a.TAR.GZ//#f", records::UpdateUrlSnapshot{"h", "a.TAR.GZ", "gz"}},
      {"https://h", records::UpdateUrlSnapshot{"h", std::nullopt, std::nullopt}},
      {"http://carol:pa/ss@releases.example/v/a.tar", std::nullopt},
  };
  for (const auto& c : urls) EXPECT_EQ(update_url_snapshot(c.url), c.snapshot) << c.url;
  EXPECT_EQ(hash12("abc"), "ba7816bf8f01");
  EXPECT_TRUE(version_is_older("4.9", "4.10"));
  EXPECT_FALSE(version_is_older("v1.2", "1.2.0.0"));
  EXPECT_TRUE(version_is_older("beta", "0.0.0.1"));
}

TEST(UpdaterDiagnosticText, PathKindsNameTheUsersFolders) {
  const auto environment = [](const char* name) -> const char* {
    const std::string_view key = name;
    if (key == "HOME") return "/home/user1";
    if (key == "XDG_DATA_HOME") return "/home/user1/.local/share";
    if (key == "TMPDIR") return "/tmp";
    return nullptr;
  };
  struct Case {
    const char* path;
    const char* kind;
    const char* redacted;
  };
  const Case cases[] = {
      {"/home/user1/.local/share/vellumo/Vellumo", "roaming_appdata", "$XDG_DATA_HOME/vellumo/Vellumo"},
      {"/home/user1/bin/vellumo", "user_profile", "$HOME/bin/vellumo"},
      {"/opt/vellumo/vellumo", "program_files", "/opt/vellumo/vellumo"},
      {"/tmp/x/vellumo", "temp", "$TMPDIR/x/vellumo"},
  };
  for (const Case& c : cases) {
    const auto snapshot = path_snapshot(c.path, environment);
    EXPECT_EQ(snapshot.kind, c.kind) << c.path;
    EXPECT_EQ(snapshot.redacted, c.redacted) << c.path;
    EXPECT_EQ(snapshot.hash12, hash12(c.path));
  }
  const auto other = path_snapshot("/home/user10/vellumo", environment);
  EXPECT_EQ(other.kind, "other_absolute");
  EXPECT_EQ(other.redacted, "<vellumo:" + hash12("/home/user10/vellumo") + ">");
  EXPECT_EQ(path_snapshot("vellumo", environment).kind, "relative_or_command");
}

}  // namespace
}  // namespace vellumo::core::updater
