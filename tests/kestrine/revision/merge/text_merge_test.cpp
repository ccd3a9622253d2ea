#include "kestrine/revision/merge/text_merge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/io/driver/driver.h"

namespace kestrine::revision::merge {
namespace {

namespace stdfs = std::filesystem;

class TextMergeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/text-merge-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { stdfs::remove_all(root_); }

  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }
  std::string get(const std::string& name) {
    std::ifstream in(root_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::FsResult<bool> run(TextMergeRequest request) { return runtime_.handle().block_on(merge_text_files(request)); }
  TextMergeRequest in_root(bool write) { return {root_, "base.txt", "mine.txt", "theirs.txt", "out.txt", write}; }

  stdfs::path root_;
  base::Runtime runtime_{base::RuntimeOptions{"merge-test", "merge-test-", 3, 1}};
};

TEST_F(TextMergeFiles, CleanMergeIsWritten) {
  put("base.txt", "a\nb\nc\nd\n");
  put("mine.txt", "A\nb\nc\nd\n");
  put("theirs.txt", "a\nb\nc\nD\n");
  auto r = run(in_root(true));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(get("out.txt"), "A\nb\nc\nD\n");
}

TEST_F(TextMergeFiles, ConflictIsWrittenWithDefaultLabels) {
  put("base.txt", "a\nb\n");
  put("mine.txt", "a\nmine");
  put("theirs.txt", "a\ntheirs\n");
  put("out.txt", "old");
  auto r = run(in_root(true));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(get("out.txt"), "a\n<<<<<<< ours\nmine\n||||||| original\nb\n=======\ntheirs\n>>>>>>> theirs\n");
}

TEST_F(TextMergeFiles, NothingWrittenWhenSwitchOff) {
  put("base.txt", "x\n");
  put("mine.txt", "x\n");
  put("theirs.txt", "y\n");
  put("out.txt", "old");
  auto r = run(in_root(false));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(get("out.txt"), "old");
}

TEST_F(TextMergeFiles, InvalidUtf8BecomesReplacementCharacter) {
  put("base.txt", "a\n");
  put("mine.txt", "a\n\xFF\n");
  put("theirs.txt", "a\n");
  auto r = run(in_root(true));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(get("out.txt"), "a\n\xEF\xBF\xBD\n");
}

TEST_F(TextMergeFiles, OperatingSystemPathsWithoutRoot) {
  put("base.txt", "x\n");
  put("mine.txt", "x\n");
  put("theirs.txt", "y\n");
  auto r = run({std::nullopt, (root_ / "base.txt").string(), (root_ / "mine.txt").string(),
                (root_ / "theirs.txt").string(), (root_ / "out.txt").string(), true});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(get("out.txt"), "y\n");
}

TEST_F(TextMergeFiles, FailuresWriteNothing) {
  put("base.txt", "x\n");
  put("mine.txt", "x\n");
  put("out.txt", "old");
  // Missing theirs.
  EXPECT_FALSE(run(in_root(true)).has_value());
  EXPECT_EQ(get("out.txt"), "old");
  // Above the whole-file limit.
  put("theirs.txt", std::string(io::kWholeFileLimit + 1, 'y'));
  EXPECT_FALSE(run(in_root(true)).has_value());
  EXPECT_EQ(get("out.txt"), "old");
  // A path leaving the root.
  auto outside = in_root(true);
  outside.theirs = "../theirs.txt";
  EXPECT_FALSE(run(outside).has_value());
  EXPECT_EQ(get("out.txt"), "old");
}

TEST_F(TextMergeFiles, LinkAtOutputIsReplacedNotWrittenThrough) {
  put("base.txt", "x\n");
  put("mine.txt", "x\n");
  put("theirs.txt", "y\n");
  put("target.txt", "keep");
  stdfs::create_symlink(root_ / "target.txt", root_ / "out.txt");
  auto r = run(in_root(true));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(stdfs::is_symlink(root_ / "out.txt"));
  EXPECT_EQ(get("out.txt"), "y\n");
  EXPECT_EQ(get("target.txt"), "keep");
}

}  // namespace
}  // namespace kestrine::revision::merge
