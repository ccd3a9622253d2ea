/*
 * Drives the installer modes in process: a test passes arguments to
 * `handle_install_lineage_arguments` with its own variables, executable path and clock, then
 * inspects the files left in a temporary folder. A stage writes an attempt below `staging`, a
 * commit turns an attempt into the `committed` folder, and a failure leaves a marker named by its
 * code in `pending-diagnostics`. A true result only says that the arguments were handled, so
 * success is judged by those files. The receipt tests add a package with a download mark beside it
 * and follow the receipt from the mark into the committed folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "installer/lineage/lineage.h"
#include "installer/lineage/modes.h"

namespace vellumo::installer::lineage {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// The same identifier in two forms: the arguments need upper case within braces here, while the
// folder names below `staging` use lower case without braces.
constexpr const char* kCode = "{0A1B2C3D-0000-4000-8000-00000000ABCD}";
constexpr const char* kId = "0a1b2c3d-0000-4000-8000-00000000abcd";

// Pads the number to twelve digits, so 3 ends the name in `-000000000003`. Each number therefore
// gives a distinct, well-formed attempt name.
std::string fmt_attempt(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "attempt-orphan-00000000-0000-4000-8000-%012d", i);
  return name;
}

class InstallerModes : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lineage-modes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    // With `LOCALAPPDATA` unset the state folder decides the lineage root, so `root_` is computed
    // from the same folder. The two must stay in step, or the tests would look in the wrong place.
    variables_["XDG_STATE_HOME"] = (home_ / "state").string();
    variables_["XDG_DATA_HOME"] = (home_ / "share").string();
    variables_["HOME"] = home_.string();
    root_ = install_lineage_root(home_ / "state");
  }
  void TearDown() override { fs::remove_all(home_); }

  // The callbacks refer to the fixture and read `variables_` and `now_` when called, so a test can
  // change either between runs. They must not outlive the fixture.
  EntryEnvironment environment(std::optional<fs::path> exe = fs::path("/opt/vellumo/vellumo")) {
    EntryEnvironment out;
    out.variable = [this](const char* name) -> const char* {
      const auto found = variables_.find(name);
      return found == variables_.end() ? nullptr : found->second.c_str();
    };
    out.executable = std::move(exe);
    out.clock = [this] { return now_; };
    return out;
  }
  // True covers failed commits and stages too; false means an ordinary application start. The
  // default executable has an ordinary name, so only the arguments decide unless a test passes
  // another path.
  bool run(std::vector<std::string> arguments, std::optional<fs::path> exe = fs::path("/opt/vellumo/vellumo")) {
    return handle_install_lineage_arguments(arguments, environment(std::move(exe)));
  }
  // The error code overload turns a missing folder into an empty list where the other would throw.
  // Directory order is unspecified, hence the sort.
  std::vector<std::string> pending() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root_ / "pending-diagnostics", error)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  bool committed() const { return fs::is_regular_file(root_ / "committed" / "ever_installed_v1"); }
  // Backdates an entry relative to `now_`, the same time the modes get from the clock. Call it
  // after filling a folder, since adding an entry renews the folder's modification time.
  void age(const fs::path& path, std::chrono::hours hours) {
    const auto when = Clock::to_time_t(now_ - hours);
    const struct utimbuf times{when, when};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }

  fs::path home_;
  fs::path root_;
  std::map<std::string, std::string> variables_;
  Clock::time_point now_ = Clock::now();
};

TEST_F(InstallerModes, StageThenCommitMsiCommitsTheAttempt) {
  // The package path does not exist, which costs the attempt its receipt but does not stop the
  // stage.
  EXPECT_TRUE(run({"--install-lineage-stage-msi", kCode, "/nowhere/pkg.msi", "1.4.0"}));
  EXPECT_TRUE(fs::is_regular_file(root_ / "staging" / (std::string("attempt-msi-") + kId) / "ever_installed_v1"));
  // The block folder must be gone once a stage completes; one left behind makes the commit refuse
  // the attempt.
  EXPECT_FALSE(fs::exists(root_ / "staging" / (std::string("attempt-msi-block-") + kId)));
  // Staging again moves the first attempt aside as an orphan.
  EXPECT_TRUE(run({"--install-lineage-stage-msi", kCode, "/nowhere/pkg.msi", "1.4.0"}));
  int orphans = 0;
  for (const auto& entry : fs::directory_iterator(root_ / "staging")) {
    if (entry.path().filename().string().starts_with("attempt-orphan-")) ++orphans;
  }
  EXPECT_EQ(orphans, 1);
  EXPECT_TRUE(run({"--install-lineage-commit-msi", kCode}));
  EXPECT_TRUE(committed());
  EXPECT_TRUE(pending().empty());
  // A committed lineage is final: a later commit succeeds without change.
  EXPECT_TRUE(run({"--install-lineage-commit-msi", kCode}));
  EXPECT_TRUE(pending().empty());
}

TEST_F(InstallerModes, FailuresBecomePendingDiagnostics) {
  struct Case {
    std::vector<std::string> arguments;
    const char* code;
  };
  // A wrong number of arguments gives the arity code, and a product code without braces gives the
  // invalid arguments code. A well-formed commit with nothing staged gives
  // `msi_commit_no_attempt`.
  const Case cases[] = {
      {{"--install-lineage-commit-nsis", "extra"}, "nsis_commit_invalid_arity"},
      {{"--install-lineage-commit-msi"}, "msi_commit_invalid_arity"},
      {{"--install-lineage-commit-msi", kCode}, "msi_commit_no_attempt"},
      {{"--install-lineage-commit-msi", "0A1B2C3D-0000-4000-8000-00000000ABCD"}, "msi_commit_invalid_arguments"},
      {{"--install-lineage-stage-msi", "0A1B2C3D-0000-4000-8000-00000000ABCD", "/p.msi", "1"},
       "msi_stage_invalid_arguments"},
  };
  for (const Case& c : cases) {
    // Clearing the root leaves each case with its own marker only. The last case's marker outlives
    // the loop, which is why two are expected at the end.
    fs::remove_all(root_);
    EXPECT_TRUE(run(c.arguments)) << c.code;
    EXPECT_EQ(pending(), std::vector<std::string>{c.code});
    EXPECT_FALSE(committed()) << c.code;
  }
  // A second recording of the same code leaves one empty file.
  EXPECT_TRUE(run({"--install-lineage-commit-msi", kCode}));
  EXPECT_TRUE(run({"--install-lineage-commit-msi", kCode}));
  EXPECT_EQ(pending().size(), 2u);  // the earlier case's code and this one
}

TEST_F(InstallerModes, AnInterruptedStageBlocksTheCommit) {
  // Imitates a stage that stopped before removing its block folder. The attempt beside it is well
  // formed, so the block alone is what stops the commit.
  fs::create_directories(root_ / "staging" / (std::string("attempt-msi-block-") + kId));
  ASSERT_TRUE(write_attempt_markers(root_ / "staging" / (std::string("attempt-msi-") + kId), std::nullopt));
  EXPECT_TRUE(run({"--install-lineage-commit-msi", kCode}));
  EXPECT_FALSE(committed());
  EXPECT_EQ(pending(), std::vector<std::string>{"msi_commit_no_attempt"});
}

TEST_F(InstallerModes, OrdinaryStartsAreNotHandledButAnInstallerHostIs) {
  EXPECT_FALSE(run({}));
  EXPECT_FALSE(run({"--some-flag"}));
  EXPECT_FALSE(run({"extra", "--install-lineage-commit-nsis"}));  // only the first argument counts
  EXPECT_FALSE(fs::exists(root_));
  // The same unknown flag was an ordinary start above. An executable named like `MSI1A2B.tmp`
  // counts as an installer host, so the run is handled and recorded.
  EXPECT_TRUE(run({"--some-flag"}, fs::path("/tmp/MSI1A2B.tmp")));
  EXPECT_EQ(pending(), std::vector<std::string>{"installer_host_unknown_mode"});
}

TEST_F(InstallerModes, AServiceProfileWritesNothing) {
  // `XDG_STATE_HOME` still names a usable folder, so finding nothing there shows that the mode
  // does not fall back to it from a service profile.
  variables_["LOCALAPPDATA"] = "C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local";
  EXPECT_TRUE(run({"--install-lineage-commit-nsis"}));
  EXPECT_FALSE(fs::exists(home_ / "state"));
  EXPECT_FALSE(fs::exists(fs::path(variables_["LOCALAPPDATA"])));
}

TEST_F(InstallerModes, NsisCommitDefersToAYoungMsiAttemptAndSweepsOldOnes) {
  const fs::path attempt = root_ / "staging" / (std::string("attempt-msi-") + kId);
  fs::create_directories(attempt);
  // The attempt folder is empty, so its name and age are what count. At 23 hours it still holds
  // back the nsis commit; at 25 hours it is stale, gets swept and no longer stands in the way.
  age(attempt, std::chrono::hours(23));
  EXPECT_TRUE(run({"--install-lineage-commit-nsis"}));
  EXPECT_FALSE(committed());
  EXPECT_EQ(pending(), std::vector<std::string>{"nsis_commit_no_attempt"});
  age(attempt, std::chrono::hours(25));
  EXPECT_TRUE(run({"--install-lineage-commit-nsis"}));
  EXPECT_TRUE(committed());
  EXPECT_FALSE(fs::exists(attempt));  // swept: stale
  EXPECT_FALSE(fs::exists(root_ / "committed" / "installer_receipt_handoff_v1"));
}

TEST_F(InstallerModes, ASweepRemovesAtMostSixteen) {
  for (int i = 0; i < 20; ++i) {
    const fs::path folder = root_ / "staging" / fmt_attempt(i);
    fs::create_directories(folder);
    age(folder, std::chrono::hours(30));
  }
  // One sweep stops at 16 of the 20 stale folders and leaves 4 for the next. A sweep that fails
  // becomes 0 here and so fails the comparison.
  EXPECT_EQ(sweep_stale_attempts(root_, now_).value_or(0), 16u);
  EXPECT_EQ(sweep_stale_attempts(root_, now_).value_or(0), 4u);
}

TEST_F(InstallerModes, MalformedAttemptsAndLineagesAreRefused) {
  const fs::path attempt = root_ / "staging" / "attempt-x";
  ASSERT_TRUE(fs::create_directories(root_ / "staging"));
  // A receipt of 1024 bytes is the longest allowed, so the attempt is valid until the steps below
  // spoil it.
  ASSERT_TRUE(write_attempt_markers(attempt, std::string(1024, 'r')));
  {
    std::ofstream(attempt / "stray") << "x";
    EXPECT_EQ(commit_attempt(root_, attempt).error(), LineageFailure::MalformedState);
    // Removing the stray file makes the attempt well formed again, so the next refusal is due to
    // the receipt alone.
    fs::remove(attempt / "stray");
  }
  // The tab makes the receipt 1025 bytes long and is not printable, so it breaks both the length
  // and the character rule.
  std::ofstream(attempt / "installer_receipt_handoff_v1", std::ios::app) << "\t";
  EXPECT_EQ(commit_attempt(root_, attempt).error(), LineageFailure::MalformedState);
  fs::remove_all(attempt);
  fs::create_directories(root_ / "committed");  // no marker inside
  EXPECT_EQ(read_commit_state(root_).error(), LineageFailure::MalformedState);
  // A damaged committed folder is reported, not repaired or overwritten by a new commit.
  EXPECT_TRUE(run({"--install-lineage-commit-nsis"}));
  EXPECT_EQ(pending(), std::vector<std::string>{"nsis_commit_malformed_state"});
}

class InstallerReceipt : public InstallerModes {
 protected:
  // Puts the mark in a neighbouring file named like the NTFS stream `:Zone.Identifier`, which is
  // an ordinary file name on Linux. Binary mode keeps line ends and zero bytes as given.
  fs::path package(const std::string& mark, const std::string& name = "Vellumo_1.4.0_x64_en-US.msi") {
    const fs::path folder = home_ / "Downloads";
    fs::create_directories(folder);
    std::ofstream(folder / name) << "msi";
    std::ofstream(folder / (name + ":Zone.Identifier"), std::ios::binary) << mark;
    return folder / name;
  }
  std::optional<std::string> receipt(const fs::path& pkg, std::string_view version = "1.4.0") {
    return derive_installer_receipt(home_ / "share", pkg, version, "C:\\Windows\\Installer");
  }
};

std::string mark_with(const std::string& url) { return "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=" + url + "\r\n"; }

TEST_F(InstallerReceipt, TheAddressOfAFirstInstallGivesTheReceipt) {
  const std::string base = "https://download.vellumo.com/windows/1.4.0/Vellumo_1.4.0_x64_en-US.msi";
  // A receipt needs https, the expected host with no port or 443, no user part, and `at` as the
  // sole parameter with no fragment. `%2B` decodes to a plus sign, while a bare plus and the
  // cut-off escape `%4` are refused.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {base + "?at=q7Lm2", "q7Lm2"},
      {"https://download.vellumo.com:443/windows/1.4.0/Vellumo_1.4.0_x64_en-US.msi?at=q7Lm2", "q7Lm2"},
      {base + "?at=a%2Bb", "a+b"},
      {base + "?at=a+b", std::nullopt},
      {base + "?at=x&src=y", std::nullopt},
      {base + "?at=x%4", std::nullopt},
      {base + "?at=x#f", std::nullopt},
      {"https://download.vellumo.com:8443/windows/1.4.0/Vellumo_1.4.0_x64_en-US.msi?at=q", std::nullopt},
      {"https://u@download.vellumo.com/windows/1.4.0/Vellumo_1.4.0_x64_en-US.msi?at=q", std::nullopt},
      {"http://download.vellumo.com/windows/1.4.0/Vellumo_1.4.0_x64_en-US.msi?at=q", std::nullopt},
      {" " + base + "?at=q", std::nullopt},
      {base, std::nullopt},
  };
  for (const auto& [url, expected] : cases) {
    fs::remove_all(home_ / "Downloads");
    EXPECT_EQ(receipt(package(mark_with(url))), expected) << url;
  }
  // Two address lines, a wrong name or version, an oversized mark: none.
  fs::remove_all(home_ / "Downloads");
  // The two addresses are identical, yet the mark is refused: the count matters, not whether they
  // disagree.
  EXPECT_EQ(receipt(package(mark_with(base + "?at=q") + "HostUrl=" + base + "?at=q\r\n")), std::nullopt);
  fs::remove_all(home_ / "Downloads");
  EXPECT_EQ(receipt(package(mark_with(base + "?at=q"), "Vellumo_1.4.0_x64_en-US (1).msi")), std::nullopt);
  fs::remove_all(home_ / "Downloads");
  EXPECT_EQ(receipt(package(mark_with(base + "?at=q")), "1.4.0 beta"), std::nullopt);
  fs::remove_all(home_ / "Downloads");
  // The mark begins with a valid address, so it is the size of more than 70,000 bytes that rules
  // it out; the reader does not settle for the front part.
  EXPECT_EQ(receipt(package(mark_with(base + "?at=q") + std::string(70'000, 'x'))), std::nullopt);
}

TEST_F(InstallerReceipt, Utf16MarksAndPriorInstalls) {
  const std::string text = mark_with("https://download.vellumo.com/windows/1.4.0/Vellumo_1.4.0_x64_en-US.msi?at=q7Lm2");
  // These two bytes mark little-endian UTF-16, so each ASCII character is followed by a zero byte.
  std::string utf16 = "\xFF\xFE";
  for (const char c : text) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  EXPECT_EQ(receipt(package(utf16)), "q7Lm2");
  fs::remove_all(home_ / "Downloads");
  // Dropping one byte leaves half a code unit at the end. The whole mark is refused, although the
  // address itself is still complete.
  EXPECT_EQ(receipt(package(utf16.substr(0, utf16.size() - 1))), std::nullopt);
  fs::remove_all(home_ / "Downloads");
  const fs::path pkg = package(text);
  // This address gives a receipt elsewhere, so the store file is what changes the answer: data
  // from an earlier install means this is not a first install.
  fs::create_directories(home_ / "share" / "Tovra" / "data");
  std::ofstream(home_ / "share" / "Tovra" / "data" / "store.json") << "{}";
  EXPECT_EQ(receipt(pkg), std::nullopt);
}

TEST_F(InstallerReceipt, AStagedReceiptIsCommitted) {
  const fs::path pkg =
      package(mark_with("https://download.vellumo.com/windows/1.4.0/Vellumo_1.4.0_x64_en-US.msi?at=r1"));
  // Only the stage is given the package path, so the receipt has to travel inside the attempt for
  // the commit to store it.
  EXPECT_TRUE(run({"--install-lineage-stage-msi", kCode, pkg.string(), "1.4.0"}));
  EXPECT_TRUE(run({"--install-lineage-commit-msi", kCode}));
  std::ifstream in(root_ / "committed" / "installer_receipt_handoff_v1");
  std::string stored;
  std::getline(in, stored);
  EXPECT_EQ(stored, "r1");
}

}  // namespace
}  // namespace vellumo::installer::lineage

namespace vellumo::installer::lineage {
namespace {

TEST_F(InstallerModes, AWrittenPendingMarkerIsSetAsideNotReported) {
  ASSERT_EQ(record_pending_diagnostic(root_, "msi_stage_io_failure"), RecordOutcome::Written);
  // The code is known and the entry is a plain file, so the single byte of content is what
  // disqualifies it: a marker must be empty.
  std::ofstream(root_ / "pending-diagnostics" / "msi_stage_io_failure") << "x";
  auto drained = drain_pending_diagnostics(root_);
  ASSERT_TRUE(drained.has_value());
  EXPECT_TRUE(drained->codes.empty());
  EXPECT_TRUE(drained->quarantined);
  // One entry in total means the marker was renamed, with nothing left under its old name.
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_TRUE(pending()[0].starts_with("msi_stage_io_failure.invalid-"));
}

}  // namespace
}  // namespace vellumo::installer::lineage
