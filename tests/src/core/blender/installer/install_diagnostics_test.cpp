/*
 * Tests how the output of an install command becomes an outcome, an error code and a report. The
 * raw text is searched for success lines and known failures, shortened to a tail or an excerpt,
 * and cleared of paths before it is reported. The text functions are checked mainly with tables of
 * inputs and expected answers. The report tests record the events in memory and look at their tags
 * and extras; the id of the current install is shared state that a test has to reset.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "src/core/blender/installer/blender_installer.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::blender::installer {
namespace {

// A path counts only where a token begins, and then everything up to the closing quote or the end
// of the text is replaced.
TEST(RedactPaths, PathTokensAtBoundaries) {
  struct Case {
    std::string_view text;
    std::string_view redacted;
  };
  // An unquoted path may contain spaces, so the words after it go too. A slash inside a word
  // starts no path, nor does a drive letter that follows another letter, and \xC3\xA9 shows that
  // this holds for letters outside ASCII. An opening bracket, a quote or an equals sign does allow
  // a path to begin.
  const Case cases[] = {
      {"C:\\Users\\ann\\x.zip and more words", "<path>"},
      {"failed 'C:\\Users\\ann\\x.zip' here", "failed '<path>' here"},
      {"open \"/home/ann/v.zip\": denied", "open \"<path>\": denied"},
      {"dir=/home/ann/repo", "dir=<path>"},
      {"a/b and/c", "a/b and/c"},
      {"xC:\\dir", "xC:\\dir"},
      {"(~/blender/4.2", "(<path>"},
      {"[\\\\server\\share", "[<path>"},
      {"\xC3\xA9" "C:/dir", "\xC3\xA9" "C:/dir"},
      {"no paths here", "no paths here"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_paths(c.text), c.redacted) << c.text;
}

TEST(OutputTail, DropsStatusLinesAndKeepsTheLastTwoThousandCharacters) {
  // The two outputs are joined in the order given; lines are trimmed, and blank, progress, status
  // and [vellumo] lines are dropped.
  EXPECT_EQ(output_tail("PROGRESS 10\n  one  \n\nSTATUS Installed \"vellumo\"\n[vellumo] x\n", "two\n"), "one\ntwo");
  const std::string long_line(5000, 'x');
  // Of 5001 characters the last 2000 stay, 1999 x and the y. The leading dots are not counted.
  EXPECT_EQ(output_tail(long_line + "y", ""), "...\n" + std::string(1999, 'x') + "y");
  // A line counts with its newline, 999 + 1 = 1000, so two lines fill the limit of 2000 exactly
  // and the first is dropped whole.
  const std::string line(999, 'a');
  // Three lines of 1,000 counted characters: only the last two fit.
  EXPECT_EQ(output_tail(line + "\n" + line + "\n" + line, ""), "...\n" + line + "\n" + line);
  EXPECT_EQ(output_tail("", ""), "");
}

TEST(OutputExcerpt, LastSixLinesWithinFourHundredCharacters) {
  EXPECT_EQ(output_excerpt("1\n2\n3\n4\n5\n6\n7\n8"), "3\n4\n5\n6\n7\n8");
  const std::string long_line(1000, 'q');
  // The ellipsis is three bytes but one character, and it counts: 1 + 399 = 400.
  EXPECT_EQ(output_excerpt(long_line), "\xE2\x80\xA6" + std::string(399, 'q'));
}

TEST(ChildStatus, FromTheSuccessLines) {
  // The line may have spaces around it, and it must name our extension: a success line for another
  // id gives none.
  EXPECT_EQ(child_status_of("x\nSTATUS Installed \"vellumo\"\n"), ChildStatus::installed);
  EXPECT_EQ(child_status_of("STATUS Installed \"vellumo\"\n STATUS Reinstalled \"vellumo\" \n"), ChildStatus::reinstalled);
  EXPECT_EQ(child_status_of("STATUS Installed \"other\"\n"), ChildStatus::none);
}

TEST(CliSignature, ClassificationOfTheOutput) {
  // An unreadable archive is recognised by an error text together with this path; either alone
  // gives other.
  const fs::path staged = "/tmp/vellumo-blender-AbC123/vellumo.zip";
  struct Case {
    std::string output;
    CliSignature signature;
  };
  // The path may be quoted, have doubled separators or backslashes, or sit below another parent,
  // as long as the staged folder and file name match. When several failures appear, the missing
  // repository goes before the denied rename, and that before the extension that was not found.
  const Case cases[] = {
      {"Error: [WinError 32] The process cannot access the file: '/tmp/vellumo-blender-AbC123/vellumo.zip'",
       CliSignature::source_zip_unreadable},
      {"[Errno 2] No such file or directory: \"/tmp//vellumo-blender-AbC123\\\\vellumo.zip\"", CliSignature::source_zip_unreadable},
      {"cannot open C:\\\\x\\\\vellumo-blender-AbC123\\\\vellumo.zip", CliSignature::source_zip_unreadable},
      {"[WinError 32] being used: '/tmp/other/vellumo.zip'", CliSignature::other},
      {"/tmp/vellumo-blender-AbC123/vellumo.zip: permission denied", CliSignature::other},
      {"Failed to rename directory x\nConverting py args to operator properties: enum \"user_default\" not found in ('a')",
       CliSignature::enum_repo_missing},
      {"Failed to rename directory x\nvellumo installed but not found", CliSignature::rename_denied},
      {"vellumo installed but not found", CliSignature::expected_not_found},
      {"", CliSignature::other},
  };
  for (const Case& c : cases) EXPECT_EQ(cli_signature_of(c.output, "user_default", staged), c.signature) << c.output;
  // Without a staged path there is nothing to compare with, so the output that matched above is
  // now other.
  EXPECT_EQ(cli_signature_of(cases[0].output, "user_default", std::nullopt), CliSignature::other);
}

TEST(SummarizeInstallRun, NonZeroExitsFailUnlessTheArchiveWasUnreadable) {
  const fs::path staged = "/tmp/vellumo-blender-AbC123/vellumo.zip";
  // The exit code is 1, yet this is an outcome and not an error, so the caller still learns the
  // signature and can check the archive.
  CapturedCommand unreadable{1, std::nullopt, "", "Error: cannot open '/tmp/vellumo-blender-AbC123/vellumo.zip'\n"};
  auto outcome = summarize_install_run(unreadable, std::chrono::seconds(2), "user_default", staged);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->cli_signature, CliSignature::source_zip_unreadable);

  // Both outputs together have eight lines, and the excerpt keeps the last six: 3 to 7 and the
  // error line.
  CapturedCommand failed{3, std::nullopt, "1\n2\n3\n4\n5\n6\n7\n", "ERROR boom\n"};
  EXPECT_EQ(summarize_install_run(failed, {}, "user_default", staged).error(),
            "Extension install failed (exit exit code: 3): 3\n4\n5\n6\n7\nERROR boom");
  // A code with its top bit set is written in hexadecimal, while small ones such as 3 stay
  // decimal.
  CapturedCommand high{0x80000001u, std::nullopt, "", ""};
  EXPECT_EQ(summarize_install_run(high, {}, "m", staged).error(), "Extension install failed (exit exit code: 0x80000001): ");
  // A child ended by a signal reads as the shell shows it.
  CapturedCommand killed{137, 9, "", ""};
  // 137 is 128 plus signal 9, and 139 below is 128 plus signal 11.
  EXPECT_EQ(summarize_install_run(killed, {}, "m", staged).error(), "Extension install failed (exit exit code: 137): ");
  CapturedCommand crashed{139, 11, "", "Segmentation fault\n"};
  EXPECT_EQ(summarize_install_run(crashed, {}, "m", staged).error(),
            "Extension install failed (exit exit code: 139): Segmentation fault");

  // Exit code 0 without a success line is still an outcome, with the status none.
  CapturedCommand quiet{0, std::nullopt, "nothing said\n", ""};
  auto silent = summarize_install_run(quiet, std::chrono::milliseconds(1500), "m", staged);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->child_status, ChildStatus::none);
  // A newline is put between the two outputs, so an empty second one leaves two newlines at the
  // end.
  EXPECT_EQ(silent->output, "nothing said\n\n");
  EXPECT_EQ(silent->cli_duration, std::chrono::milliseconds(1500));
}

TEST(InstallErrorCodes, FirstMatchWins) {
  struct Case {
    std::string text;
    std::string_view code;
  };
  // The order of the checks matters for texts that fit several codes: each failed start contains
  // "Failed to spawn Blender", so wrong architecture and denied access must be tried before
  // spawn_failed.
  const Case cases[] = {
      {std::string(kStoreRefusalMessage), "store_blender_unsupported"},
      {"Extension install timed out after 60s", "timeout"},
      {"Blender 4.1 found but 4.2+ is required to install the extension; please update Blender.", "blender_too_old"},
      {"Failed to spawn Blender: Exec format error (os error 8)", "wrong_architecture"},
      {"Failed to spawn Blender: %1 is not a valid Win32 application. (os error 216)", "wrong_architecture"},
      {"Failed to spawn Blender: Permission denied (os error 13)", "spawn_access_denied"},
      {"Failed to spawn Blender: Access is denied. (os error 5)", "spawn_access_denied"},
      {"Failed to spawn Blender: No such file or directory (os error 2)", "spawn_failed"},
      {"Online access required to install", "blender_offline"},
      {"Package x not found in remote repositories", "remote_package_missing"},
      {"Error synchronizing", "remote_sync_failed"},
      {"error: unrecognized arguments: --enable", "blender_cli_contract"},
      {"Extension install failed (exit exit code: 1): x", "nonzero_exit"},
      {"what", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_install_error(c.text), c.code) << c.text;
  // The recorded code is coarser: a Blender that is too old keeps its own value, but a timeout
  // becomes install_failed.
  EXPECT_EQ(install_failure_code_of(cases[2].text), records::InstallFailureCode::blender_too_old);
  EXPECT_EQ(install_failure_code_of(cases[1].text), records::InstallFailureCode::install_failed);
}

TEST(InstallReports, AttemptReportCarriesItsFieldsAndRedactedSignalLines) {
  logging::ScopedRecordingSink recording;
  // The id stays set until it is replaced, so it is cleared before the second report, which must
  // carry no hash of it.
  set_current_install_id(std::string("install-id"));
  InstallAttemptReport report;
  report.blender_version = MajorMinor{4, 2};
  report.install_stage = "verify";
  report.repo_choice = "created_default";
  report.install_source = "detected";
  report.repo_modules = {"user_default", "other"};
  // Only the two lines that tell of a failure reach the detail, with their paths replaced; the
  // noise line is left out.
  report.output = "noise\nERROR cannot read /home/ann/x.zip\nFailed to rename directory C:\\x\n";
  report.signal_module = "user_default";
  report.recovery_failure = "still missing after retry: extension manifest missing at \"/home/ann/m.toml\": gone";
  report.cli_duration = std::chrono::milliseconds(1234);
  report.repo_probe = RepoProbe{true, false, std::nullopt};
  report.attempt = 2;
  report_install_attempt(3, "install_verify_missing", report);
  set_current_install_id(std::nullopt);
  report_install_attempt(2, "repo_list_failed", InstallAttemptReport{});
  const auto events = recording.events();
  ASSERT_EQ(events.size(), 2u);
  const auto& first = events[0];
  EXPECT_EQ(first.level, logging::ReportLevel::error);
  EXPECT_FALSE(first.keep_context);
  EXPECT_EQ(first.area, "blender_extension_install");
  EXPECT_EQ(first.failure, "install_verify_missing");
  EXPECT_EQ(first.tags.at("blender_version"), "4_2");
  EXPECT_EQ(first.tags.at("install_stage"), "verify");
  // The tag comes from report.attempt, not from the 3 passed as the first argument.
  EXPECT_EQ(first.tags.at("attempt"), "2");
  // The id itself has 10 characters, so a length of 12 shows that the tag does not hold it in
  // plain form.
  EXPECT_EQ(first.tags.at("install_id_hash").size(), 12u);
  EXPECT_EQ(first.extras.at("detail"), "ERROR cannot read <path>\nFailed to rename directory <path>");
  EXPECT_EQ(first.extras.at("cli_duration_ms"), "1234");
  EXPECT_EQ(first.extras.at("repo_dir_writable"), "missing");
  // This text is reported whole and not by selected lines, so its path must be replaced as well.
  EXPECT_NE(first.extras.at("recovery_failure").find("<path>"), std::string::npos);
  EXPECT_EQ(first.extras.at("recovery_failure").find("/home/ann"), std::string::npos);
  EXPECT_EQ(events[1].level, logging::ReportLevel::warning);
  EXPECT_EQ(events[1].tags.count("install_id_hash"), 0u);
  // Empty output leaves the detail out altogether instead of adding an empty one.
  EXPECT_EQ(events[1].extras.count("detail"), 0u);
}

TEST(InstallReports, ArchiveRecheckReportsTheArchiveFacts) {
  logging::ScopedRecordingSink recording;
  common::async::Runtime runtime{1};
  // The directory does not exist and the pointer is null, so there is neither an archive on disk
  // nor a staged copy to read again.
  StagedArchive missing{"/nonexistent/vellumo.zip", nullptr, {}, 0};
  const auto status = runtime.block_on(recheck_bundled_archive(missing, "install_file"));
  EXPECT_EQ(core::records::to_json(status).dump(),
            R"({"status":"failed","reason":"Blender could not open the bundled extension archive.","code":"source_zip_unreadable"})");
  const auto events = recording.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].failure, "source_zip_unreadable");
  EXPECT_EQ(events[0].tags.at("zip_exists_at_check"), "false");
  EXPECT_EQ(events[0].tags.at("zip_staged_readable_recheck"), "not_staged");
  EXPECT_EQ(events[0].tags.at("failure_stage"), "install_file");
  // When the size cannot be read, the tag carries the system's error in its place, here number 2
  // for a missing file.
  EXPECT_NE(events[0].tags.at("zip_size").find("(os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace vellumo::core::blender::installer
