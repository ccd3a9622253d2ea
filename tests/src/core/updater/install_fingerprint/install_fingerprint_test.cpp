// The install fingerprint's path kinds and name classes, from given paths and variables.
#include "src/core/updater/install_fingerprint.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vellumo::core::updater {
namespace {

struct Case {
  std::optional<std::string> executable;
  std::map<std::string, std::string> variables;
  InstallFingerprint expected;
};

TEST(InstallFingerprint, KindsFollowTheRootsInTheirOrder) {
  const std::map<std::string, std::string> usual{
      {"HOME", "/home/user1"}, {"XDG_STATE_HOME", "/home/user1/.local/state/"}, {"TMPDIR", "/var/tmp/user1"}};
  const std::vector<Case> cases{
      {"/usr/bin/vellumo", usual, {"program_files", "canonical", "unknown"}},
      {"/opt/Vellumo/vellumo", usual, {"program_files", "canonical", "unknown"}},
      // The local data folder comes before the user's home that holds it.
      {"/home/user1/.local/state/Vellumo/vellumo", usual, {"local_appdata", "canonical", "unknown"}},
      {"/home/user1/.local/state/Other/vellumo", usual, {"user_profile", "canonical", "unknown"}},
      {"/home/user1/Applications/Vellumo.AppImage", usual, {"user_profile", "noncanonical", "unknown"}},
      {"/var/tmp/user1/x/vellumo", usual, {"temp", "canonical", "unknown"}},
      {"/tmp/vellumo", usual, {"temp", "canonical", "unknown"}},
      // A root continued without a separator holds nothing: /optical is not below /opt.
      {"/optical/vellumo", usual, {"other", "canonical", "unknown"}},
      // Letter case counts on this file system, in the roots and in the name.
      {"/home/User1/vellumo", usual, {"other", "canonical", "unknown"}},
      {"/usr/bin/Vellumo", usual, {"program_files", "noncanonical", "unknown"}},
      // Without XDG_STATE_HOME the default below HOME applies; an empty variable adds nothing.
      {"/home/user1/.local/state/Vellumo/vellumo", {{"HOME", "/home/user1"}, {"TMPDIR", ""}},
       {"local_appdata", "canonical", "unknown"}},
      {"/srv/vellumo", {}, {"other", "canonical", "unknown"}},
      {"/srv/", {}, {"other", "unknown", "unknown"}},
      {"/srv/\xff", {}, {"other", "unknown", "unknown"}},
      {std::nullopt, usual, {"unknown", "unknown", "unknown"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.executable.value_or("(none)"));
    const auto environment = [&row](const char* name) -> const char* {
      const auto found = row.variables.find(name);
      return found == row.variables.end() ? nullptr : found->second.c_str();
    };
    const InstallFingerprint fingerprint = compute_install_fingerprint(row.executable, environment);
    EXPECT_EQ(fingerprint.exe_kind, row.expected.exe_kind);
    EXPECT_EQ(fingerprint.exe_name_class, row.expected.exe_name_class);
    EXPECT_EQ(fingerprint.install_registration, row.expected.install_registration);
  }
}

TEST(InstallFingerprint, TheRunningProgramsTextsAreComputedOnce) {
  const InstallFingerprint& first = install_fingerprint();
  EXPECT_EQ(&first, &install_fingerprint());
  EXPECT_EQ(first.exe_name_class, "noncanonical");  // this test program's own name
}

}  // namespace
}  // namespace vellumo::core::updater
