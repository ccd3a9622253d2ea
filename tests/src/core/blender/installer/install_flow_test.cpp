// The install flow end to end over the fake Blender: locating, the version gate, the first
// install, the recovery through Blender's repositories and its budget on the manual clock.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/runtime.h"
#include "src/core/blender/installer/blender_installer.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::blender::installer {
namespace {

using nlohmann::json;

// A file that cannot be opened gives an empty string, not an error, so a missing file shows up as
// a failed comparison with the expected text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test owns a private folder tree and drives one copied fake program. The path of control is:
// the test edits steering_, install() writes it next to the fake as JSON and runs the flow, the
// fake logs its runs, and commands() and run_argv() read that log back. Every folder and callback
// the flow uses is set in services(), so nothing depends on a Blender installed on the machine.
class InstallFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/install-flow-XXXXXX";
    // mkdtemp replaces the six X characters inside pattern itself, so the real folder name can
    // only be read from pattern after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
    // These must exist before the two copies below, because copy_file does not create parent
    // folders. The doubled "resources" is intended: resource_folder is root_/resources, and the
    // archive is looked up under a further "resources/blender-extension" inside it.
    for (const char* folder : {"bin", "home", "config", "data", "tmp", "sys", "resources/resources/blender-extension"}) {
      fs::create_directories(root_ / folder);
    }
    fs::copy_file(FAKE_BLENDER_PATH, blender());
    fs::copy_file(BUNDLED_ARCHIVE_PATH, root_ / "resources/resources/blender-extension/vellumo.zip");
    // The defaults describe the plain good case: a version above the 4.2 minimum, one local
    // repository in its default folder, and an install-file run that unpacks the extension. A test
    // replaces whole keys, so assigning a new "install_file" object also drops "unpack" unless it
    // is given again.
    steering_ = {{"version_output", "Blender 4.2.3\n"},
                 {"repos", json::array({{{"module", "user_default"},
                                         {"name", "User Default"},
                                         {"directory", default_repo().string()},
                                         {"source", "USER"}}})},
                 {"install_file", {{"unpack", true}}}};
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path blender() const { return root_ / "bin/blender"; }
  fs::path config_root() const { return root_ / "config/blender"; }
  fs::path default_repo() const { return config_root() / "4.2/extensions/user_default"; }

  // The callbacks capture this and clock and scanner are plain pointers to members, so the
  // returned services must not be used after the fixture is gone. Each call builds a new object,
  // while the clock, the cache and the events are shared between calls.
  std::shared_ptr<const InstallServices> services() {
    auto services = std::make_shared<InstallServices>();
    // Reads stored_ on each call. With it false, and with the empty folders and the empty scan set
    // below, the locator has no Blender left to find.
    services->stored_blender_path = [this]() -> std::optional<std::string> {
      if (!stored_) return std::nullopt;
      return blender().string();
    };
    services->locator.environment.system_prefix = root_ / "sys";
    services->locator.environment.home = root_ / "home";
    services->locator.environment.xdg_data_home = root_ / "home/.local/share";
    services->locator.environment.xdg_config_home = root_ / "config";
    services->locator.scan_strict = []() -> asio::awaitable<std::optional<std::vector<process::RunningBlender>>> {
      co_return std::vector<process::RunningBlender>{};
    };
    // The cache belongs to the fixture, so a second install in one test can reuse the version
    // found by the first and log no further "--version" run.
    services->locator.probe = [this](fs::path path) { return process::probe_version_brief(std::move(path), clock_, cache_); };
    services->resource_folder = root_ / "resources";
    services->app_data_folder = root_ / "data";
    services->emit = [this](std::string_view name, const records::Json& payload) -> std::expected<void, std::string> {
      // The lock covers emits made while the runtime is working; the tests read events_ without
      // it, after install() has returned.
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), payload.dump());
      return {};
    };
    services->clock = &clock_;
    services->scanner = &scanner_;
    services->temp_folder = root_ / "tmp";
    // No real time passes here. The pause is recorded and the manual clock jumps by it plus
    // extra_settle_, which lets a test use up as much of the recovery budget as it wants in this
    // single step.
    services->settle_wait = [this](std::chrono::nanoseconds pause) -> asio::awaitable<void> {
      settle_pauses_.push_back(pause);
      clock_.advance(pause + extra_settle_);
      co_return;
    };
    return services;
  }

  std::string install() {
    // The temporary stream is closed at the end of this statement, so the steering file is
    // complete on disk before the flow can start the fake.
    std::ofstream(root_ / "bin/fake_blender.json") << steering_.dump();
    const auto status = runtime_.block_on(install_blender_extension(services()));
    return core::records::to_json(status).dump();
  }

  // The commands of the fake's runs: "--version", "repo-list", "install-file", ...
  std::vector<std::string> commands() const {
    // The log is read afresh on each call, and a log that does not exist gives an empty list,
    // which is how a test shows that nothing was started.
    std::vector<std::string> out;
    std::ifstream in(root_ / "bin/fake_blender.log");
    for (std::string line; std::getline(in, line);) {
      const json run = json::parse(line, nullptr, false);  // a line being written is skipped
      if (run.is_discarded() || !run.contains("argv")) continue;
      const auto& argv = run["argv"];
      // An extension run carries its subcommand as the third argument, so seven arguments with
      // "install-file" at index 2 give "install-file". A shorter run such as "--version" is named
      // by its first argument.
      out.push_back(argv.size() > 2 ? argv[2].get<std::string>() : argv[0].get<std::string>());
    }
    return out;
  }
  // The index counts log lines from zero, so it matches a position in commands() as long as no
  // line was skipped there. It is meant for runs already known to be logged: an empty line makes
  // json::parse throw.
  json run_argv(std::size_t index) const {
    std::ifstream in(root_ / "bin/fake_blender.log");
    std::string line;
    for (std::size_t i = 0; i <= index; ++i) std::getline(in, line);
    return json::parse(line)["argv"];
  }

  fs::path root_;
  json steering_;
  bool stored_ = true;
  common::ManualClock clock_;
  process::VersionProbeCache cache_;
  // The process rows seen by scanner_; empty means that no Blender is running.
  std::optional<std::vector<process::ProcessRow>> table_ = std::vector<process::ProcessRow>{};
  // The lambda reads table_ at each scan, so a test may fill it after the fixture is built. The
  // second callback answers 4.2 for whatever path it is asked about, so any row a scan probes
  // counts as the version the fake reports by default.
  process::BlenderScanner scanner_{[this] { return table_; },
                                   [](fs::path) -> asio::awaitable<process::VersionBrief> {
                                     co_return process::VersionBrief{false, {}, 4, 2};
                                   },
                                   clock_, 1};
  std::vector<std::chrono::nanoseconds> settle_pauses_;
  // Time added on top of the requested settle pause, in effect the part of the budget a test wants
  // gone before the retry.
  std::chrono::nanoseconds extra_settle_{0};
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  logging::ScopedRecordingSink reports_;
  // Declared last and therefore destroyed first, while the clock, the mutex and the lists that its
  // coroutines may touch still exist.
  common::async::Runtime runtime_{2};
};

// Compared as text, so the key order counts too. The version is the one in the bundled manifest,
// and both have to change together.
constexpr std::string_view kInstalled = R"({"status":"installed","version":"0.2.7"})";

// The first install names user_default directly, without asking for repo-list first; the listing
// is only needed once an install has left nothing behind.
TEST_F(InstallFlowTest, FirstInstallLandsAndTheStartupScriptIsWritten) {
  EXPECT_EQ(install(), kInstalled);
  EXPECT_EQ(commands(), (std::vector<std::string>{"--version", "install-file"}));
  const json argv = run_argv(1);
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[3], "-r");
  EXPECT_EQ(argv[4], "user_default");
  EXPECT_EQ(argv[5], "--enable");
  const fs::path handed = argv[6].get<std::string>();
  // The archive handed over is tmp/vellumo-blender-XXXXXX/vellumo.zip, so two steps up lead to the
  // temp folder given in the services.
  EXPECT_EQ(handed.parent_path().parent_path(), root_ / "tmp");
  EXPECT_TRUE(handed.parent_path().filename().string().starts_with("vellumo-blender-"));
  EXPECT_FALSE(fs::exists(handed.parent_path())) << "the staged copy outlived the install";
  EXPECT_EQ(read_file(config_root() / "4.2/scripts/startup/vellumo_startup.py"), startup_script_text());
  // std::nullopt means that the inspection found no problem, not that it found no extension.
  EXPECT_EQ(inspect_installed_extension(default_repo() / "vellumo", "0.2.7"), std::nullopt);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0], (std::pair<std::string, std::string>{"blender-install-status", R"({"status":"pending"})"}));
  EXPECT_EQ(events_[1].second, kInstalled);
  // The target used was the default one, which is never written to the targets file.
  EXPECT_FALSE(fs::exists(root_ / "data/blender-extension-targets.json"));
  EXPECT_FALSE(restart_required_state().pending);
}

// The copy is inspected before anything is installed, and a copy without problems ends the work
// early. The startup script is still written, since it lives outside the extension folder and may
// be missing on its own.
TEST_F(InstallFlowTest, ASoundCopyInPlaceSkipsInstallFile) {
  fs::create_directories(default_repo());
  fs::copy(fs::path(SHIPPED_EXTENSION_DIR), default_repo() / "vellumo", fs::copy_options::recursive);
  EXPECT_EQ(install(), kInstalled);
  EXPECT_EQ(commands(), (std::vector<std::string>{"--version"}));
  EXPECT_EQ(read_file(config_root() / "4.2/scripts/startup/vellumo_startup.py"), startup_script_text());
}

TEST_F(InstallFlowTest, AnOlderCopyIsRepairedByInstallingAgain) {
  fs::create_directories(default_repo());
  fs::copy(fs::path(SHIPPED_EXTENSION_DIR), default_repo() / "vellumo", fs::copy_options::recursive);
  // Opening the stream truncates the shipped manifest, so the copy differs from a sound one only
  // in its version, 0.2.6 against 0.2.7, and that alone must cause a new install.
  std::ofstream(default_repo() / "vellumo/blender_manifest.toml") << "version = \"0.2.6\"\n";
  EXPECT_EQ(install(), kInstalled);
  EXPECT_EQ(commands(), (std::vector<std::string>{"--version", "install-file"}));
  EXPECT_EQ(inspect_installed_extension(default_repo() / "vellumo", "0.2.7"), std::nullopt);
}

TEST_F(InstallFlowTest, ATooOldBlenderIsRefusedBeforeInstallFile) {
  // 4.1 is one minor version below the limit of 4.2. The patch number is read but does not appear
  // in the message, so "4.1.1" is reported as 4.1.
  steering_["version_output"] = "Blender 4.1.1\n";
  EXPECT_EQ(install(),
            R"({"status":"failed","reason":"Blender 4.1 found but 4.2+ is required to install the extension; please update Blender.","code":"blender_too_old"})");
  EXPECT_EQ(commands(), (std::vector<std::string>{"--version"}));
}

TEST_F(InstallFlowTest, NoBlenderFound) {
  stored_ = false;
  EXPECT_EQ(install(),
            R"({"status":"failed","reason":"Vellumo could not find Blender in the usual install folders.","code":"blender_not_found"})");
  const auto reports = reports_.events();
  ASSERT_EQ(reports.size(), 1u);
  // The report's failure name differs from the status code above ("blender_not_detected" against
  // "blender_not_found"), so the two cannot be used for each other.
  EXPECT_EQ(reports[0].failure, "blender_not_detected");
  EXPECT_EQ(reports[0].level, logging::ReportLevel::warning);
}

TEST_F(InstallFlowTest, AMalformedShippedManifestStopsBeforeAnything) {
  // services() hands out a pointer to const, but the object itself was created non-const, so
  // casting the const away and changing it before the install is well defined.
  auto held = std::const_pointer_cast<InstallServices>(services());
  held->manifest_text = "version = 1\n";
  const auto status = runtime_.block_on(install_blender_extension(held));
  EXPECT_EQ(core::records::to_json(status).dump(),
            R"({"status":"failed","reason":"bundled manifest missing or malformed","code":"install_failed"})");
  // The fake would have logged even a "--version" run, so a missing log proves that the manifest
  // is checked before Blender is asked anything.
  EXPECT_FALSE(fs::exists(root_ / "bin/fake_blender.log"));
}

TEST_F(InstallFlowTest, ANonZeroExitWithNothingOnDiskFails) {
  // Without "unpack" the fake leaves nothing in the repository, so the exit code decides the
  // result and the error output becomes part of the reason.
  steering_["install_file"] = {{"exit_code", 1}, {"error_output", "ERROR boom\n"}};
  EXPECT_EQ(install(),
            R"({"status":"failed","reason":"Extension install failed (exit exit code: 1): ERROR boom","code":"install_failed"})");
  const auto reports = reports_.events();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().failure, "nonzero_exit");
}

TEST_F(InstallFlowTest, ARunningBlenderOfTheSameVersionNeedsARestart) {
  // The running program has a different path from the fake, but the scanner's probe gives it
  // version 4.2, the version being installed for. The match is by version, not by path.
  table_ = std::vector<process::ProcessRow>{{4242, 77, "/opt/blender-4.2/blender"}};
  // The restart state outlives the fixture, so the test compares generations before and after
  // instead of expecting a fixed number.
  const auto before = restart_required_state();
  EXPECT_EQ(install(), kInstalled);
  const auto after = restart_required_state();
  EXPECT_TRUE(after.pending);
  EXPECT_EQ(after.major, 4u);
  EXPECT_EQ(after.minor, 2u);
  EXPECT_GT(after.generation, before.generation);
  // Clears the state for later tests in the same process;
  // FirstInstallLandsAndTheStartupScriptIsWritten expects nothing to be pending.
  clear_restart_required(after.generation);
}

TEST_F(InstallFlowTest, NothingWrittenIsRecoveredThroughTheListedRepository) {
  // The first install-file run writes nothing and the second one unpacks. The flow has to notice
  // the missing files, list the repositories, wait once for 3 seconds and install again.
  steering_["install_file"] = {{"unpack", true}, {"unpack_on_attempt", 2}};
  EXPECT_EQ(install(), kInstalled);
  EXPECT_EQ(commands(), (std::vector<std::string>{"--version", "install-file", "repo-list", "install-file"}));
  EXPECT_EQ(settle_pauses_, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(3)}));
  // The user_default repository in its default folder is not remembered.
  EXPECT_FALSE(fs::exists(root_ / "data/blender-extension-targets.json"));
  const auto reports = reports_.events();
  ASSERT_FALSE(reports.empty());
  // The first miss is reported even though the install ends well, so a report alone does not mean
  // that the install failed.
  EXPECT_EQ(reports[0].failure, "install_verify_missing_first_attempt");
}

TEST_F(InstallFlowTest, WithoutALocalRepositoryOneIsAddedAndRemembered) {
  const fs::path added = root_ / "repos/vellumo_local";
  // An entry with a "url" is a remote repository and cannot take a local install, so the listing
  // offers nothing to choose and repo-add has to follow.
  steering_["repos"] = json::array({{{"module", "blender_org"}, {"directory", (root_ / "remote").string()}, {"url", "https://x"}}});
  steering_["repo_add"] = {{"module", "vellumo_local"}, {"name", "Local"}, {"directory", added.string()}, {"source", "USER"}};
  steering_["install_file"] = {{"unpack", true}, {"unpack_on_attempt", 2}};
  EXPECT_EQ(install(), kInstalled);
  EXPECT_EQ(commands(),
            (std::vector<std::string>{"--version", "install-file", "repo-list", "repo-add", "repo-list", "install-file"}));
  // Run 5 is the retry. It must name the repository that the second repo-list showed and the first
  // did not, not user_default again.
  EXPECT_EQ(run_argv(5)[4], "vellumo_local");
  EXPECT_EQ(stored_install_target(root_ / "data/blender-extension-targets.json", {4, 2}),
            (InstallTarget{"vellumo_local", added.string()}));
  // The next install finds the copy through the remembered target and starts nothing (the
  // version is cached).
  fs::remove(root_ / "bin/fake_blender.log");
  EXPECT_EQ(install(), kInstalled);
  EXPECT_TRUE(commands().empty());
}

// There is no "repo_add" steering, so the listings before and after repo-add are the same and no
// new repository can be picked. The flow stops there without a second install-file.
TEST_F(InstallFlowTest, NoNewRepositoryAfterRepoAddIsRepoUnavailable) {
  steering_["repos"] = json::array({{{"module", "blender_org"}, {"directory", (root_ / "remote").string()}, {"url", "https://x"}}});
  steering_["install_file"] = json::object();
  const std::string status = install();
  EXPECT_EQ(json::parse(status)["code"], "repo_unavailable");
  EXPECT_EQ(json::parse(status)["reason"], std::string(kRepoUnavailableReason));
  EXPECT_EQ(commands(), (std::vector<std::string>{"--version", "install-file", "repo-list", "repo-add", "repo-list"}));
  std::vector<std::string> failures;
  for (const auto& report : reports_.events()) failures.push_back(report.failure);
  // The order is fixed: the first miss, then the reason the recovery failed, then the final
  // result. The check below relies on repo_add_failed being at index 1.
  EXPECT_EQ(failures, (std::vector<std::string>{"install_verify_missing_first_attempt", "repo_add_failed",
                                                "install_verify_missing"}));
  EXPECT_EQ(reports_.events()[1].extras.at("recovery_failure"),
            "repo-add failed: no new local repository was listed after repo-add");
}

TEST_F(InstallFlowTest, StillMissingAfterTheRetryIsVerifyMissing) {
  // Both install-file runs write nothing, while the default repository is listed, so the recovery
  // reaches its retry and then gives up after that one.
  steering_["install_file"] = json::object();
  const std::string status = install();
  EXPECT_EQ(json::parse(status)["code"], "install_verify_missing");
  EXPECT_EQ(json::parse(status)["reason"], std::string(kVerifyMissingReason));
  EXPECT_EQ(commands(), (std::vector<std::string>{"--version", "install-file", "repo-list", "install-file"}));
  const auto reports = reports_.events();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].extras.at("temp_dir_present"), "false");
}

TEST_F(InstallFlowTest, TheRecoveryBudgetEndsItBeforeTheRetry) {
  steering_["install_file"] = json::object();
  // The single settle step moves the clock by 3 + 150 = 153 seconds, past the budget of 150, so
  // the retry must not start and only three runs are logged.
  extra_settle_ = kRecoveryBudget;  // the settle wait outlasts what is left of the budget
  const std::string status = install();
  EXPECT_EQ(json::parse(status)["code"], "install_verify_missing");
  EXPECT_EQ(commands(), (std::vector<std::string>{"--version", "install-file", "repo-list"}));
  const auto reports = reports_.events();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].extras.at("recovery_failure"), "recovery budget of 150s exhausted");
  EXPECT_EQ(reports[1].tags.at("install_stage"), "retry_install");
}

TEST_F(InstallFlowTest, TheRetryGetsWhatIsLeftOfTheBudgetAndAHungRetryIsEnded) {
  steering_["install_file"] = {{"hang_from_attempt", 2}};
  // With a budget of 150 seconds this is 150 - 10 - 3 = 137. The settle step then advances 3 + 137
  // = 140 seconds and leaves 10 for the retry.
  extra_settle_ = kRecoveryBudget - std::chrono::seconds(10) - kRecoverySettleWait;  // 10 s left after the pause
  // install() would block until the flow ends, but this test has to move the clock while the retry
  // hangs, so it writes the steering file itself and starts the flow as a future.
  std::ofstream(root_ / "bin/fake_blender.json") << steering_.dump();
  auto pending = runtime_.spawn_future(install_blender_extension(services()));
  // Once the retry has started, the runs before it have ended: the one waiter left is the hung
  // retry's time-out, which is what was left of the budget.
  for (int i = 0; i < 10000 && commands().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Tells a started retry apart from a polling loop that ran out of rounds; without the fourth
  // run, the clock steps below would prove nothing.
  ASSERT_EQ(commands().size(), 4u);
  // The clock may only be moved once the time-out is waiting on it. Time advanced earlier would
  // not count towards that wait, and pending.get() could then block for good.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(std::chrono::seconds(10));
  const std::string status = core::records::to_json(pending.get()).dump();
  EXPECT_EQ(json::parse(status)["code"], "install_verify_missing");
  EXPECT_EQ(commands(), (std::vector<std::string>{"--version", "install-file", "repo-list", "install-file"}));
  const auto reports = reports_.events();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].extras.at("recovery_failure"), "retry install-file failed: Extension install timed out after 10s");
  // The time-out must end the process too, not just the wait: no row of the real process table may
  // still show the fake's path.
  auto rows = process::read_process_table();
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) EXPECT_NE(row.exe, blender().string()) << row.pid;
}

TEST_F(InstallFlowTest, AStagedCopyBlenderCannotOpenIsRetriedFromTheShippedArchive) {
  // Only the first attempt fails to open its archive. This case has its own way back: it retries
  // at once from another path and needs no repo-list.
  steering_["install_file"] = {{"unpack", true}, {"unreadable_until_attempt", 2}};
  EXPECT_EQ(install(), kInstalled);
  EXPECT_EQ(commands(), (std::vector<std::string>{"--version", "install-file", "install-file"}));
  EXPECT_EQ(run_argv(2)[6], (root_ / "resources/resources/blender-extension/vellumo.zip").string());
}

TEST_F(InstallFlowTest, AnArchiveBlenderNeverOpensEndsInTheArchiveRecheck) {
  // 9 lies beyond the two attempts the flow makes, so the staged copy and the shipped archive are
  // both refused.
  steering_["install_file"] = {{"unreadable_until_attempt", 9}};
  EXPECT_EQ(install(),
            R"({"status":"failed","reason":"Blender could not open the bundled extension archive.","code":"source_zip_unreadable"})");
  EXPECT_EQ(commands(), (std::vector<std::string>{"--version", "install-file", "install-file"}));
  const auto reports = reports_.events();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().failure, "source_zip_unreadable");
  EXPECT_EQ(reports.back().tags.at("failure_stage"), "install_file");
  // The archive is still on disk when it is checked again, which tells "Blender could not open it"
  // apart from "it is gone".
  EXPECT_EQ(reports.back().tags.at("zip_exists_at_check"), "true");
}

// Text without a version does not stop the install. With no version there is no default target
// folder to inspect, so a zero exit counts as installed although the fake unpacked nothing here.
TEST_F(InstallFlowTest, AnUnknownVersionInstallsWithoutATarget) {
  steering_["version_output"] = "not blender\n";
  steering_["install_file"] = {{"output", "done\n"}};
  EXPECT_EQ(install(), kInstalled);
  EXPECT_EQ(run_argv(1)[4], "user_default");
}

}  // namespace
}  // namespace vellumo::core::blender::installer
