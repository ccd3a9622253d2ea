// The installers' failures left as pending-diagnostic markers reach the error-report sink at the
// next start, one handled report per code, in the fixed order; an entry that is no plain marker
// is set aside and reported as quarantined. The markers are gone afterwards.
#include "tests/fakes/error_report_sink/fake_error_report_sink.h"
#include "tests/src/app/e2e/e2e_harness.h"

namespace {

using vellumo::tests::fakes::FakeErrorReportSink;

TEST_F(VellumoEndToEnd, PendingLineageDiagnosticsReachTheErrorReportSink) {
  const fs::path pending = root_ / "state" / "Vellumo" / "install-lineage-v1" / "pending-diagnostics";
  fs::create_directories(pending);
  // Written in another order than the fixed one.
  for (const char* code : {"nsis_commit_io_failure", "installer_host_missing_mode"}) std::ofstream(pending / code);
  fs::create_directory(pending / "msi_stage_io_failure");  // not a plain marker
  FakeErrorReportSink sink;
  auto env = automation_environment();
  env["VELLUMO_SENTRY_DSN"] = sink.dsn();
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";

  const std::vector<std::string> expected{"pending_diagnostic_quarantined", "installer_host_missing_mode",
                                          "nsis_commit_io_failure"};
  std::vector<std::string> seen;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    seen.clear();
    for (const auto& envelope : sink.envelopes()) {
      const json& tags = envelope.event.value("tags", json::object());
      if (tags.value("area", "") != "desktop_install_lineage") continue;
      EXPECT_EQ(envelope.event["level"], "error");
      EXPECT_EQ(tags.value("handled", ""), "true");
      seen.push_back(tags.value("failure", ""));
    }
    if (seen.size() >= expected.size()) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(sink.violations().empty());
  EXPECT_FALSE(fs::exists(pending / "installer_host_missing_mode"));
  EXPECT_FALSE(fs::exists(pending / "nsis_commit_io_failure"));
  EXPECT_FALSE(fs::exists(pending / "msi_stage_io_failure"));  // renamed aside
}

}  // namespace
