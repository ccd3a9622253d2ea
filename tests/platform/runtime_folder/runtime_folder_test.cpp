/*
 * Checks where the private runtime folder is placed and when it is refused. The tests build their
 * own run-user and tmp folders under a fresh root and pass them in with a uid, so the user's real
 * runtime folder is not involved. An unsuitable run-user folder leads to the tmp one, while an
 * unsuitable folder already at the tmp name is an error.
 */
#include "platform/runtime_folder/runtime_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace vellumo::platform::runtime_folder {
namespace {

namespace fs = std::filesystem;

class RuntimeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array. run_user_ is
    // only named here, not created; a test that wants it makes it.
    char folder_template[] = "/tmp/vellumo-runtime-XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    root_ = folder_template;
    run_user_ = root_ / "run-user";
    tmp_ = root_ / "tmp";
    fs::create_directory(tmp_);
  }
  void TearDown() override { fs::remove_all(root_); }
  mode_t mode_of(const fs::path& path) {
    // lstat looks at a link itself. If it fails, the zeroed struct yields mode 0, which cannot
    // pass for 0700.
    struct stat facts {};
    ::lstat(path.c_str(), &facts);
    return facts.st_mode & 0777;
  }
  fs::path root_, run_user_, tmp_;
};

TEST_F(RuntimeFolderTest, PrefersAPrivateRunUserFolder) {
  fs::create_directory(run_user_);
  ::chmod(run_user_.c_str(), 0700);
  auto folder = runtime_folder_in(run_user_, tmp_, ::getuid());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, run_user_ / "vellumo");
  EXPECT_EQ(mode_of(*folder), 0700u);
  EXPECT_TRUE(runtime_folder_in(run_user_, tmp_, ::getuid()));  // existing and private: reused
}

TEST_F(RuntimeFolderTest, FallsBackToTmpWhenRunUserIsMissingOrShared) {
  auto expected = tmp_ / ("vellumo-" + std::to_string(::getuid()));
  auto missing = runtime_folder_in(run_user_, tmp_, ::getuid());
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, expected);
  // The tmp folder made by the first call exists by now, so the second call has to accept it
  // again.
  fs::create_directory(run_user_);
  ::chmod(run_user_.c_str(), 0755);
  auto shared = runtime_folder_in(run_user_, tmp_, ::getuid());
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, expected);
  EXPECT_EQ(mode_of(expected), 0700u);
}

TEST_F(RuntimeFolderTest, RefusesALooseOrForeignOrLinkedFolder) {
  auto folder = tmp_ / ("vellumo-" + std::to_string(::getuid()));
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  EXPECT_FALSE(runtime_folder_in(run_user_, tmp_, ::getuid()));
  ::chmod(folder.c_str(), 0700);
  // Folders made by this process belong to its own uid, so to uid + 1 they are foreign whatever
  // their mode.
  EXPECT_FALSE(runtime_folder_in(run_user_, tmp_, ::getuid() + 1)) << "owned by someone else";
  fs::remove(folder);
  // The link's target is private and ours, so a check that followed the link would accept it.
  fs::create_directory(root_ / "elsewhere");
  ::chmod((root_ / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(root_ / "elsewhere", folder);
  EXPECT_FALSE(runtime_folder_in(run_user_, tmp_, ::getuid())) << "a link is never followed";
}

// The session's folder comes from XDG_RUNTIME_DIR when that names a private folder of ours;
// a relative, missing or shared one falls back to the uid rule.
TEST_F(RuntimeFolderTest, TheSessionFolderHonoursXdgRuntimeDir) {
  const fs::path session = root_ / "session";
  fs::create_directory(session);
  ::chmod(session.c_str(), 0700);
  const fs::path shared = root_ / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0755);
  const fs::path fallback = tmp_ / ("vellumo-" + std::to_string(::getuid()));
  // The cases hold raw pointers, so these strings must outlive the loop.
  const std::string relative = "session";
  const std::string missing = (root_ / "missing").string();
  struct Case {
    const char* variable;
    fs::path expected;
  } cases[] = {
      {session.c_str(), session / "vellumo"},
      {nullptr, fallback},
      {"", fallback},
      {relative.c_str(), fallback},
      {missing.c_str(), fallback},
      {shared.c_str(), fallback},
  };
  for (const auto& c : cases) {
    auto folder = session_runtime_folder_in(c.variable, run_user_, tmp_, ::getuid());
    ASSERT_TRUE(folder) << folder.error();
    // Streaming a null char pointer is undefined, hence the substitute text for the unset case.
    EXPECT_EQ(*folder, c.expected) << (c.variable ? c.variable : "<unset>");
  }
  EXPECT_EQ(mode_of(session / "vellumo"), 0700u);
}

}  // namespace
}  // namespace vellumo::platform::runtime_folder
