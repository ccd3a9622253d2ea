// The installers' flags through the application binary itself: it ends at once with status 0,
// builds no window, and leaves the lineage or a pending diagnostic below the state folder.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs the binary with an environment built from scratch instead of the inherited one, so its
// state and data folders lie below `home`. A failed spawn or a child ended by a signal gives -1,
// which cannot be mistaken for an exit status of 0 to 255.
int run_binary(const std::vector<std::string>& arguments, const fs::path& home) {
  std::vector<std::string> variables = {"HOME=" + home.string(), "XDG_STATE_HOME=" + (home / "state").string(),
                                        "XDG_DATA_HOME=" + (home / "share").string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  // Both pointer arrays point into these strings, so pointers are taken only after the vector has
  // its final size; growing it later could move the strings. The closing null pointer marks the
  // end of each array.
  std::vector<std::string> copies = {VELLUMO_BINARY};
  copies.insert(copies.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, VELLUMO_BINARY, nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstallerFlagsThroughTheBinary, CommitAndDiagnostics) {
  std::string pattern = (fs::temp_directory_path() / "lineage-binary-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path home = pattern;
  const fs::path root = home / "state" / "Vellumo" / "install-lineage-v1";
  // Nothing has been staged yet, so the commit fails. The failure shows only in the marker file,
  // while the exit status stays 0.
  EXPECT_EQ(run_binary({"--install-lineage-commit-msi", "{0A1B2C3D-0000-4000-8000-00000000ABCD}"}, home), 0);
  EXPECT_TRUE(fs::is_regular_file(root / "pending-diagnostics" / "msi_commit_no_attempt"));
  EXPECT_EQ(run_binary({"--install-lineage-stage-msi", "{0A1B2C3D-0000-4000-8000-00000000ABCD}", "/x.msi", "1.0"}, home),
            0);
  EXPECT_EQ(run_binary({"--install-lineage-commit-msi", "{0A1B2C3D-0000-4000-8000-00000000ABCD}"}, home), 0);
  EXPECT_TRUE(fs::is_regular_file(root / "committed" / "ever_installed_v1"));
  // The extra argument is recorded even though a committed lineage already exists.
  EXPECT_EQ(run_binary({"--install-lineage-commit-nsis", "extra"}, home), 0);
  EXPECT_TRUE(fs::is_regular_file(root / "pending-diagnostics" / "nsis_commit_invalid_arity"));
  fs::remove_all(home);
}

}  // namespace
