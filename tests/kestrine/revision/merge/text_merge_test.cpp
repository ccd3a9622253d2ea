#include "kestrine/revision/merge/text_merge.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// Lines of plain ASCII that fill the first `bytes` bytes and more.
std::string ascii_lines(std::size_t bytes) {
  std::string out;
  for (int line = 0; out.size() < bytes; ++line) out += "ascii line " + std::to_string(line) + "\n";
  return out;
}

// Only versions that are text to their last byte are merged line by line:
// each kind of content below, put in each of the three roles beside two
// text versions, is merged exactly when it is text in full (the model's
// label); otherwise the merge fails and writes nothing. The lines either side
// edits are the first and the last, so a merge that runs is clean.
TEST_F(TextMergeFiles, OnlyVersionsThatAreTextInFullAreMerged) {
  const std::string past_window = ascii_lines(4200);
  struct Content {
    std::string name;
    std::string middle;  // what stands between the first and the last line
    bool text;           // the model: text in full
  };
  const std::vector<Content> contents = {
      {"ascii", "a\nb\n", true},
      {"utf-8 past 4 KiB", past_window + "caf\xC3\xA9 \xE2\x82\xAC\n", true},
      {"crlf", "a\r\nb\r\n", true},
      {"latin-1 past 4 KiB", past_window + "caf\xE9\n", false},
      {"latin-1 at once", "caf\xE9\n", false},
      {"binary block past 4 KiB", past_window + std::string("\x80\x81\xFE\xFF", 4) + "\n", false},
      {"nul byte", std::string("a\0b\n", 4), false},
      {"utf-8 cut at the end", "caf\xC3", false},
  };
  // Whole contents that are no text whatever their lines: a format with a signature, the package tag.
  const std::vector<Content> wholes = {
      {"png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + "\nfirst\nlast\n", false},
      {"package tag", std::string("\x9E\x2A\x83\xC1", 4) + "\nfirst\nlast\n", false},
  };
  // The odd content stands in the middle of its role's version only (the
  // others hold a plain middle there), apart from the edited lines.
  const std::string plain = "a\nb\n";
  auto version = [](const std::string& middle, bool edit_first, bool edit_last) {
    return std::string(edit_first ? "first, edited\n" : "first\n") + "above\n" + middle + "below\n" +
           (edit_last ? "last, edited\n" : "last\n");
  };
  std::printf("text merge by content (role: merged or refused)\n");
  for (const std::string role : {"base", "mine", "theirs"}) {
    for (const bool whole : {false, true}) {
      for (const Content& content : whole ? wholes : contents) {
        auto in_role = [&](const std::string& which, bool edit_first, bool edit_last) {
          if (which != role) return version(plain, edit_first, edit_last);
          return whole ? content.middle : version(content.middle, edit_first, edit_last);
        };
        put("base.txt", in_role("base", false, false));
        put("mine.txt", in_role("mine", true, false));
        put("theirs.txt", in_role("theirs", false, true));
        put("out.txt", "old");
        auto r = run(in_root(true));
        std::printf("  %-6s %-26s %s\n", role.c_str(), content.name.c_str(), r ? "merged" : "refused");
        SCOPED_TRACE(role + ": " + content.name);
        if (!content.text) {
          EXPECT_FALSE(r.has_value());
          EXPECT_EQ(get("out.txt"), "old");
          continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().debug();
        EXPECT_FALSE(*r);
        // Byte for byte: the middle as the side that changed it left it (both
        // sides alike when the base held the odd one), both edits in.
        EXPECT_EQ(get("out.txt"), version(role == "base" ? plain : content.middle, true, true));
      }
    }
  }
}

// What neither side changed is written back byte for byte, whatever the
// line ends and the last line: each base below, edited at its first line on
// one side and its last on the other, merges to the base with both edits
// (the model: the two edits applied to the base's lines).
TEST_F(TextMergeFiles, MergedTextKeepsEveryByteNeitherSideChanged) {
  const std::vector<std::vector<std::string>> bases = {
      {"one\n", "d\xC3\xA9j\xC3\xA0 vu\n", "\xF0\x9F\x99\x82\n", "four\n"},
      {"one\r\n", "two\r\n", "three\r\n", "four"},
      {"one\n", "two\r\n", "\n", "\tfour  "},
      {"one\n", ascii_lines(5000), "last\n"},
  };
  for (const auto& lines : bases) {
    auto join = [](const std::vector<std::string>& parts) {
      std::string out;
      for (const std::string& part : parts) out += part;
      return out;
    };
    std::vector<std::string> mine = lines, theirs = lines, both = lines;
    mine.front() = both.front() = "edited here \xE2\x9C\x93\n";
    theirs.back() = both.back() = "edited there\r\n";
    put("base.txt", join(lines));
    put("mine.txt", join(mine));
    put("theirs.txt", join(theirs));
    auto r = run(in_root(true));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_FALSE(*r);
    EXPECT_EQ(get("out.txt"), join(both));
  }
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
