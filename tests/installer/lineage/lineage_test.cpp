// The install lineage on the application side: which profile folders are usable, the lineage
// root, the drain of the pending diagnostics (fixed order, nothing followed, odd entries set
// aside) and its reports, and the back-fill's outcomes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "installer/lineage/lineage.h"

namespace vellumo::installer::lineage {
namespace {

namespace fs = std::filesystem;

TEST(LocalPath, UsableFolders) {
  // A drive path may carry the `\\?\` prefix, but a network path is refused with either slash and
  // behind that prefix too. Service profile folders are matched as whole components:
  // `systemprofile` is refused while `systemprofiles` passes. The last case is a lone 0xFF byte,
  // which is not valid UTF-8.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/home/u/.local/state", true},
      {"C:\\Users\\u\\AppData\\Local", true},
      {"c:/Users/u/AppData/Local", true},
      {"", false},
      {"relative/path", false},
      {"\\\\server\\share\\Local", false},
      {"//server/share", false},
      {"\\\\?\\UNC\\server\\share", false},
      {"\\\\?\\C:\\Users\\u\\AppData\\Local", true},
      {"C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local", false},
      {"/var/ServiceProfiles/x", false},
      {"/home/u/systemprofiles", true},
      {std::string("/home/\xff"), false},
  };
  for (const auto& [path, usable] : cases) EXPECT_EQ(is_usable_local_path(path), usable) << path;
}

TEST(LocalPath, LocalAppDataThenXdgStateHomeThenHome) {
  // The returned callable owns a copy of the map, so the pointers it hands out stay valid for as
  // long as the callable lives. A name that is not in the map gives null, as an unset variable
  // would.
  auto lookup = [](std::map<std::string, std::string> values) {
    return [values](const char* name) -> const char* {
      auto it = values.find(name);
      return it == values.end() ? nullptr : it->second.c_str();
    };
  };
  EXPECT_EQ(local_app_data_dir(lookup({{"LOCALAPPDATA", "/l"}, {"XDG_STATE_HOME", "/s"}})), fs::path("/l"));
  // An unusable value is passed over and does not end the search. Here the network path yields to
  // `/s`; in the next line the relative `rel` yields to `HOME`, which gets `.local/state`
  // appended.
  EXPECT_EQ(local_app_data_dir(lookup({{"LOCALAPPDATA", "\\\\server\\x"}, {"XDG_STATE_HOME", "/s"}})), fs::path("/s"));
  EXPECT_EQ(local_app_data_dir(lookup({{"XDG_STATE_HOME", "rel"}, {"HOME", "/h"}})), fs::path("/h/.local/state"));
  EXPECT_EQ(local_app_data_dir(lookup({})), std::nullopt);
  EXPECT_EQ(install_lineage_root("/l"), fs::path("/l/Vellumo/install-lineage-v1"));
}

// The reports the lineage files, as the wired sink receives them.
struct ReportRecorder {
  struct Event {
    LineageReportLevel level;
    std::string area;
    std::string code;
  };
  std::vector<Event> recorded;
  std::vector<Event> events() const { return recorded; }
  // The callable keeps a pointer to this recorder, so the recorder has to be alive whenever a
  // report can arrive. The views are copied into strings because they need not outlast the call.
  auto sink() {
    return [this](LineageReportLevel level, std::string_view area, std::string_view code) {
      recorded.push_back(Event{level, std::string(area), std::string(code)});
    };
  }
};

class LineageFolder : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lineage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    profile_ = pattern;
    pending_ = install_lineage_root(profile_) / "pending-diagnostics";
  }
  // The services are shared by the whole process and may hold callbacks that refer to a finished
  // test's locals. Installing an empty set keeps the next test from calling them.
  void TearDown() override {
    set_lineage_services({});
    fs::remove_all(profile_);
  }
  // A marker is an empty file whose name is the code. The pending folder is created on first use,
  // so a test that has not called this starts without one.
  void marker(std::string_view code) {
    fs::create_directories(pending_);
    std::ofstream(pending_ / std::string(code)) << "";
  }
  fs::path profile_;
  fs::path pending_;
};

TEST_F(LineageFolder, DrainsInTheFixedOrderAndSetsOddEntriesAside) {
  EXPECT_TRUE(drain_pending_diagnostics(install_lineage_root(profile_))->codes.empty());  // no folder
  // The creation order differs from the expected one on purpose: the nsis marker is written first
  // but must come out last, so the result cannot simply follow creation.
  marker("nsis_commit_io_failure");
  marker("installer_host_missing_mode");
  marker("msi_stage_io_failure");
  marker("unknown_code");
  // The name is a known code, so it is the entry's type alone that keeps it out of the drained
  // codes.
  fs::create_directory(pending_ / "msi_commit_no_attempt");  // not a plain marker
  std::ofstream(profile_ / "outside") << "keep";
  fs::create_symlink(profile_ / "outside", pending_ / "msi_stage_invalid_arity");  // a link: never followed
  auto drained = drain_pending_diagnostics(install_lineage_root(profile_));
  ASSERT_TRUE(drained.has_value()) << drained.error();
  EXPECT_EQ(drained->codes, (std::vector<std::string>{"installer_host_missing_mode", "msi_stage_io_failure",
                                                      "nsis_commit_io_failure"}));
  EXPECT_TRUE(drained->quarantined);
  EXPECT_FALSE(fs::exists(pending_ / "installer_host_missing_mode"));
  // `symlink_status` looks at the link itself. A plain `exists` would follow it, and would also
  // answer false for a link left behind with its target gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(pending_ / "msi_stage_invalid_arity")));
  EXPECT_TRUE(fs::exists(pending_ / "unknown_code"));
  EXPECT_TRUE(fs::exists(profile_ / "outside"));
  // The directory and the link are renamed with `.invalid-` in their names, which makes two. The
  // file with the unknown code keeps its name and is not counted.
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(pending_)) {
    if (entry.path().filename().string().find(".invalid-") != std::string::npos) ++aside;
  }
  EXPECT_EQ(aside, 2);
}

// Only the last component of the path is a link. The drain has to return an error, not an empty
// success, and the marker behind the link must survive although its name is a known code.
TEST_F(LineageFolder, ALinkedPendingFolderIsNotEntered) {
  fs::create_directories(profile_ / "elsewhere");
  std::ofstream(profile_ / "elsewhere" / "msi_stage_io_failure") << "";
  fs::create_directories(install_lineage_root(profile_));
  fs::create_directory_symlink(profile_ / "elsewhere", pending_);
  EXPECT_FALSE(drain_pending_diagnostics(install_lineage_root(profile_)).has_value());
  EXPECT_TRUE(fs::exists(profile_ / "elsewhere" / "msi_stage_io_failure"));
}

TEST_F(LineageFolder, PendingDiagnosticsAreReportedOnlyWhenReportingCaptures) {
  marker("msi_commit_no_attempt");
  marker("installer_command_panicked");
  ReportRecorder reports;
  // Captured by reference, so changing it after the services are installed affects the next drain.
  // With capturing off the drain must leave the markers in place, or the second call would have
  // nothing to report.
  bool capturing = false;
  const fs::path profile = profile_;
  set_lineage_services({.error_capture_enabled = [&] { return capturing; },
                        .backfill_install_lineage = nullptr,
                        .local_app_data_dir = [profile] { return std::optional<fs::path>(profile); },
                        .report_handled = reports.sink()});
  drain_pending_install_diagnostics();
  EXPECT_TRUE(reports.events().empty());
  EXPECT_TRUE(fs::exists(pending_ / "msi_commit_no_attempt"));  // kept for a later start
  capturing = true;
  drain_pending_install_diagnostics();
  std::vector<std::string> failures;
  for (const auto& event : reports.events()) {
    EXPECT_EQ(event.area, "desktop_install_lineage");
    EXPECT_EQ(event.level, LineageReportLevel::error);
    failures.push_back(event.code);
  }
  // The msi marker was created first, yet the installer code is reported first: the fixed drain
  // order carries through to the reports.
  EXPECT_EQ(failures, (std::vector<std::string>{"installer_command_panicked", "msi_commit_no_attempt"}));
}

TEST_F(LineageFolder, BackfillOutcomesAreLoggedOrReported) {
  // The default logger is process-wide, so the previous one is put back before the assertions and
  // before this stream goes out of scope.
  std::ostringstream lines;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines)));
  ReportRecorder reports;
  // The callback reads this variable by reference, so each assignment below sets the outcome of
  // the next run.
  std::expected<BackfillResult, BackfillFailure> answer = BackfillResult::deferred;
  set_lineage_services({.error_capture_enabled = nullptr,
                        .backfill_install_lineage = [&](const fs::path& root) {
                          EXPECT_EQ(root, install_lineage_root(profile_));
                          return answer;
                        },
                        .local_app_data_dir = nullptr,
                        .report_handled = reports.sink()});
  run_install_lineage_backfill(install_lineage_root(profile_));
  answer = BackfillResult::complete;
  run_install_lineage_backfill(install_lineage_root(profile_));
  // The flag in the failure picks the report: true gives `backfill_malformed_state` as a warning,
  // false gives `backfill_failed` as an error.
  answer = std::unexpected(BackfillFailure{true});
  run_install_lineage_backfill(install_lineage_root(profile_));
  answer = std::unexpected(BackfillFailure{false});
  run_install_lineage_backfill(install_lineage_root(profile_));
  spdlog::set_default_logger(previous);
  EXPECT_NE(lines.str().find("[install-lineage] startup_backfill=deferred"), std::string::npos);
  EXPECT_NE(lines.str().find("[install-lineage] startup_backfill=complete"), std::string::npos);
  const auto events = reports.events();
  // Four runs give two events, because deferred and complete are only logged while the two
  // failures are reported.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].code, "backfill_malformed_state");
  EXPECT_EQ(events[0].level, LineageReportLevel::warning);
  EXPECT_EQ(events[1].code, "backfill_failed");
  EXPECT_EQ(events[1].level, LineageReportLevel::error);
}

TEST_F(LineageFolder, WithoutAProfileFolderTheBackfillFails) {
  ReportRecorder reports;
  // The back-fill callback would answer complete, so the reported failure can only come from the
  // missing profile folder. The events are read right after the start call, so the failure has to
  // be reported before that call returns.
  set_lineage_services({.error_capture_enabled = nullptr,
                        .backfill_install_lineage = [](const fs::path&) {
                          return std::expected<BackfillResult, BackfillFailure>(BackfillResult::complete);
                        },
                        .local_app_data_dir = [] { return std::optional<fs::path>(); },
                        .report_handled = reports.sink()});
  start_install_lineage_backfill();
  const auto events = reports.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, "backfill_failed");
}

TEST_F(LineageFolder, WithoutAReportSinkThePendingMarkersStayForALaterRun) {
  marker("msi_commit_no_attempt");
  const fs::path profile = profile_;
  // `report_handled` is left unset while capturing is on. The drain needs both before it may take
  // markers, since a marker removed without a sink would be lost.
  set_lineage_services({.error_capture_enabled = [] { return true; },
                        .backfill_install_lineage = nullptr,
                        .local_app_data_dir = [profile] { return std::optional<fs::path>(profile); }});
  drain_pending_install_diagnostics();
  EXPECT_TRUE(fs::exists(pending_ / "msi_commit_no_attempt"));
}

}  // namespace
}  // namespace vellumo::installer::lineage
