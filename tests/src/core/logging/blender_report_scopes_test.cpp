/*
 * Sends reports into a recording sink and checks which tags each event carries. Three kinds of tag
 * are told apart: those bound to one report's scope, those present only when a fact is known, and
 * a permanent one that stays until it is removed. The source zip test also computes its tags
 * directly from real files in a temporary folder.
 */
#include "src/core/logging/blender_report_scopes.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

namespace vellumo::core::logging {
namespace {

namespace fs = std::filesystem;

TEST(BlenderReportScopes, ForcedQuitReportCarriesItsTagsOnlyInsideItsScope) {
  ScopedRecordingSink sink;
  report_forced_quit_no_match(true, 3, 1);
  // Reported after the first call has returned, so a tag that outlived its scope would appear on
  // this event.
  report_handled_warning("blender_restart", "later");
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "blender restart: forced quit found no matching process");
  EXPECT_EQ(events[0].level, ReportLevel::warning);
  EXPECT_EQ(events[0].tags.at("target_is_store"), "true");
  EXPECT_EQ(events[0].tags.at("running_count"), "3");
  EXPECT_EQ(events[0].tags.at("running_store_count"), "1");
  EXPECT_FALSE(events[1].tags.contains("running_count"));
}

TEST(BlenderReportScopes, ZipStagingKindIsTaggedOnlyWhenKnown) {
  ScopedRecordingSink sink;
  report_zip_staging_failed(common::OsErrorKind::permission_denied, "Destination(PermissionDenied)");
  // With no kind the tag is left out altogether, not set to an empty or placeholder value.
  report_zip_staging_failed(std::nullopt, "Verification");
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].tags.at("zip_staging_error_kind"), "PermissionDenied");
  EXPECT_EQ(events[0].failure, "zip_staging_failed");
  EXPECT_EQ(events[0].extras.at("detail"), "Destination(PermissionDenied)");
  EXPECT_FALSE(events[1].tags.contains("zip_staging_error_kind"));
}

TEST(BlenderReportScopes, SourceZipFacts) {
  // An empty TMPDIR counts as unset; otherwise the pattern would point at the root folder.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zip-facts-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so root can be built only after this
  // call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
  const fs::path root = pattern;
  // Seven bytes, hence the size "7" below. The stream is a temporary that closes at the end of the
  // statement, so the content is on disk before it is read.
  std::ofstream(root / "vellumo.zip") << "PK12345";
  auto tags = source_zip_facts_tags(root / "vellumo.zip", std::nullopt, "source_read");
  EXPECT_EQ(tags.at("zip_exists_at_check"), "true");
  EXPECT_EQ(tags.at("zip_size"), "7");
  EXPECT_EQ(tags.at("zip_readable_after_failure"), "true");
  EXPECT_EQ(tags.at("zip_staged_readable_recheck"), "not_staged");
  EXPECT_EQ(tags.at("failure_stage"), "source_read");
  // A staged path that cannot be read gives "false", while no staged path at all gives
  // "not_staged" above.
  tags = source_zip_facts_tags(root / "missing.zip", root / "missing-staged.zip", "source_read");
  EXPECT_EQ(tags.at("zip_exists_at_check"), "false");
  // When the size cannot be taken, the tag holds the system's error text instead; error 2 is
  // ENOENT.
  EXPECT_NE(tags.at("zip_size").find("(os error 2)"), std::string::npos) << tags.at("zip_size");
  EXPECT_EQ(tags.at("zip_readable_after_failure"), "false");
  EXPECT_EQ(tags.at("zip_staged_readable_recheck"), "false");

  ScopedRecordingSink sink;
  // The same existing file is passed as source and as staged copy, so the recheck answers "true".
  report_source_zip_unreadable(root / "vellumo.zip", root / "vellumo.zip", "source_read");
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].failure, "source_zip_unreadable");
  EXPECT_EQ(sink.events()[0].tags.at("zip_staged_readable_recheck"), "true");
  fs::remove_all(root);
}

TEST(BlenderReportScopes, InstallSourceTagStaysOnLaterFlaggedReportsOnly) {
  ScopedRecordingSink sink;
  // Both calls set the same tag; the value expected below is the one for true, the later call.
  set_blender_install_source_tag(false);
  set_blender_install_source_tag(true);  // a later resolution replaces it
  report_handled_warning("area", "flagged");
  // The permanent tag is set at this point too, but an unflagged report does not carry it.
  report_handled_warning_unflagged("area", "unflagged", std::nullopt);
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].tags.at("blender_install_source"), "running_process_store_alias");
  EXPECT_FALSE(events[1].tags.contains("blender_install_source"));
  // A permanent tag outlasts the reports, so removing it also keeps it out of tests that run later
  // in this process.
  remove_permanent_report_tag("blender_install_source");
  report_handled_warning("area", "after");
  EXPECT_FALSE(sink.events().back().tags.contains("blender_install_source"));
}

}  // namespace
}  // namespace vellumo::core::logging
