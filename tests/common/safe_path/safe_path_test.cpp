/*
 * Tests the path checks from single names up to whole paths with links. Name checks, joining and
 * normalising work on the text alone, while the inside checks and canonicalize_existing also look
 * at the file system, so the fixture builds real folders and links. Joins return either a path or
 * a SafePathError, and the tests compare the exact error as well as the refusal.
 */
#include "common/safe_path/safe_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vellumo::common::safe_path {
namespace {

namespace fs = std::filesystem;

struct NameCase {
  std::string name;
  bool safe;
};

class SafeNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeNameTest, Decides) { EXPECT_EQ(is_safe_name(GetParam().name), GetParam().safe) << GetParam().name; }

// Only the exact names "." and ".." are refused, so "..x" and ".hidden" pass, as do letters beyond
// ASCII. Both kinds of slash are refused, and so are control characters, 0x7f included. The
// explicit length 3 keeps the zero byte inside "a\0b"; without it the case would test just "a".
INSTANTIATE_TEST_SUITE_P(Names, SafeNameTest,
                         ::testing::Values(NameCase{"thread-1", true}, NameCase{"ünïcode name.json", true},
                                           NameCase{"..x", true}, NameCase{".hidden", true},
                                           NameCase{"", false}, NameCase{".", false}, NameCase{"..", false},
                                           NameCase{"a/b", false}, NameCase{"a\\b", false},
                                           NameCase{std::string("a\0b", 3), false}, NameCase{"a\nb", false},
                                           NameCase{"tab\there", false}, NameCase{"del\x7f", false},
                                           NameCase{"/", false}));

class SafeJoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time in separate folders.
    root_ = fs::temp_directory_path() / ("safe_path_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, and must come before the
    // folders are created.
    fs::remove_all(root_);
    fs::create_directories(root_ / "data" / "inner");
    fs::create_directories(root_ / "other");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(SafeJoinTest, JoinNameRefusesUnsafeComponents) {
  EXPECT_EQ(join_name(root_, "x.json").value(), root_ / "x.json");
  EXPECT_EQ(join_name(root_, "..").error(), SafePathError::unsafe_name);
  // join_name takes a single component, so any slash is refused, whatever the path would resolve
  // to.
  EXPECT_EQ(join_name(root_, "a/../../b").error(), SafePathError::unsafe_name);
}

TEST_F(SafeJoinTest, JoinUnderKeepsInsideRoot) {
  EXPECT_EQ(join_under(root_, "a/b/c.txt").value(), root_ / "a" / "b" / "c.txt");
  // Empty components are dropped, which is also why an empty path gives the root itself.
  EXPECT_EQ(join_under(root_, "a//b").value(), root_ / "a" / "b");
  EXPECT_EQ(join_under(root_, "").value(), root_);
  // The ".." is refused as a component and not resolved first, so the error is unsafe_name and not
  // escapes_root.
  EXPECT_EQ(join_under(root_, "a/../../etc").error(), SafePathError::unsafe_name);
  EXPECT_EQ(join_under(root_, "/etc/passwd").error(), SafePathError::absolute_path);
  EXPECT_EQ(join_under(root_, "a\\..\\b").error(), SafePathError::unsafe_name);
  EXPECT_EQ(to_text(SafePathError::escapes_root), "path escapes its root");
}

TEST_F(SafeJoinTest, NormalizeIsLexical) {
  // "." and empty parts vanish and ".." removes the "b" before it, which leaves a, c and d without
  // the trailing slash.
  EXPECT_EQ(normalize_absolute("/a/./b/../c//d/"), fs::path("/a/c/d"));
  // At the root there is nothing left to remove, so further ".." parts have no effect.
  EXPECT_EQ(normalize_absolute("/../.."), fs::path("/"));
}

TEST_F(SafeJoinTest, InsideComparesWholeComponents) {
  const fs::path data = root_ / "data";
  EXPECT_TRUE(is_same_or_inside(data / "inner", data));
  EXPECT_TRUE(is_strictly_inside(data / "inner", data));
  EXPECT_TRUE(is_same_or_inside(data, data));
  EXPECT_FALSE(is_strictly_inside(data, data));
  EXPECT_FALSE(is_same_or_inside(root_ / "data-other", data));  // prefix of the text only
  EXPECT_FALSE(is_same_or_inside(data / ".." / "other", data));
  EXPECT_TRUE(is_same_or_inside(data / "not-yet" / "x", data));  // does not exist yet
}

TEST_F(SafeJoinTest, InsideResolvesLinksWhereTheyExist) {
  const fs::path data = root_ / "data";
  fs::create_directory_symlink(root_ / "other", data / "escape");
  // Lexically inside, but the link leads out of the folder.
  EXPECT_FALSE(is_same_or_inside(data / "escape" / "file", data));
  // The opposite case: the text lies outside data, but the link leads into it.
  fs::create_directory_symlink(data, root_ / "alias");
  EXPECT_TRUE(is_strictly_inside(root_ / "alias" / "inner", data));
}

// A ".." after a link leaves the link's target, as the kernel resolves the path: the lexical
// answer (drop the link with the "..") names a different folder.
TEST_F(SafeJoinTest, LinksAreResolvedBeforeDotDotIsRemoved) {
  const fs::path data = root_ / "data";
  fs::create_directories(data / "inner" / "deep");
  fs::create_directory_symlink(data / "inner" / "deep", root_ / "other" / "to-deep");
  // A relative target is read from the folder that holds the link, here "other", and not from the
  // working directory.
  fs::create_directory_symlink("../data/inner/deep", root_ / "other" / "relative");
  fs::create_directory_symlink(root_ / "other" / "to-deep", root_ / "chain");
  // Points at itself, so resolving it can never finish; the last case below expects an answer all
  // the same.
  fs::create_symlink(root_ / "loop", root_ / "loop");
  struct Case {
    fs::path path;
    fs::path canonical;
    bool inside_data;
  };
  // In the first row to-deep leads to data/inner/deep, ".." steps up to data/inner, and "new" is
  // added there; dropping the link by text would give other/new. A missing folder followed by ".."
  // simply cancels out, and links after it are still resolved. For the loop, the text is
  // normalised instead, which gives x directly under the root.
  const Case cases[] = {
      {root_ / "other" / "to-deep" / ".." / "new", data / "inner" / "new", true},
      {root_ / "other" / "to-deep" / ".." / ".." / "new", data / "new", true},
      {root_ / "other" / "relative" / ".." / "new", data / "inner" / "new", true},
      {root_ / "chain" / ".." / ".." / "x", data / "x", true},
      {root_ / "other" / "missing" / ".." / "to-deep" / "..", data / "inner", true},
      {root_ / "other" / "plain" / ".." / "new", root_ / "other" / "new", false},
      {root_ / "loop" / ".." / "x", root_ / "loop" / ".." / "x", false},
  };
  for (const Case& c : cases) {
    // The expected path is normalised as well, because the loop row still contains a "..".
    EXPECT_EQ(canonicalize_existing(c.path), normalize_absolute(c.canonical)) << c.path;
    EXPECT_EQ(is_same_or_inside(c.path, data), c.inside_data) << c.path;
  }
}

TEST(SafePathText, NulBytesAreFound) {
  struct Case {
    std::string text;
    bool has_nul;
  };
  // The explicit lengths count the zero byte: 10 characters, the zero and 4 more make 15. It must
  // be found in the middle, alone and at the very end.
  const Case cases[] = {
      {"/home/user/data", false},
      {"", false},
      {std::string("/home/user\0/etc", 15), true},
      {std::string("\0", 1), true},
      {std::string("/data\0", 6), true},
  };
  for (const Case& c : cases) EXPECT_EQ(has_nul_byte(c.text), c.has_nul) << c.text.size();
}

}  // namespace
}  // namespace vellumo::common::safe_path
