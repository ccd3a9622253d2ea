#include "kestrine/text/text.h"

#include <gtest/gtest.h>

namespace kestrine::text {
namespace {

TEST(TextDecoding, ByteOrderMarks) {
  struct Case {
    std::string in, want;
  };
  for (auto c : {Case{std::string("\xFF\xFE\x41\x00", 4), "A"}, Case{std::string("\xFE\xFF\x00\x41", 4), "A"},
                 Case{"\xEF\xBB\xBF\x41", "A"}, Case{"\xFE", "\xEF\xBF\xBD"},
                 Case{std::string("\xFF\xFE\x41\x00\x42", 5), "A"},
                 Case{std::string("\xFF\xFE\x00\xD8\x41\x00", 6), "\xEF\xBF\xBD" "A"},
                 Case{std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"}, Case{"plain", "plain"}}) {
    EXPECT_EQ(decode_text_bytes(c.in), c.want);
  }
}

TEST(TextMerge, CleanMergesTakeBothSides) {
  auto r = merge_with_labels("a\nb\nc\nd\n", "A\nb\nc\nd\n", "a\nb\nc\nD\n", "base", "main", "topic");
  EXPECT_FALSE(r.conflicts);
  EXPECT_EQ(r.text, "A\nb\nc\nD\n");
  auto same = merge_with_labels("x\n", "y\n", "y\n");
  EXPECT_FALSE(same.conflicts);
  EXPECT_EQ(same.text, "y\n");
  auto add = merge_with_labels("", "", "new\n");
  EXPECT_EQ(add.text, "new\n");
}

TEST(TextMerge, ConflictsCarryTheLabels) {
  auto r = merge_with_labels("a\nx\nz\n", "a\nours\nz\n", "a\ntheirs\nz\n", std::nullopt, "main", std::nullopt);
  EXPECT_TRUE(r.conflicts);
  EXPECT_EQ(r.text, "a\n<<<<<<< main\nours\n||||||| original\nx\n=======\ntheirs\n>>>>>>> theirs\nz\n");
  auto plain = merge_with_labels("x\n", "y\n", "z\n");
  EXPECT_EQ(plain.text, "<<<<<<< ours\ny\n||||||| original\nx\n=======\nz\n>>>>>>> theirs\n");
}

TEST(TextMerge, UserLinesThatLookLikeMarkersAreNotRelabelled) {
  std::string content = "keep\n<<<<<<< ours\n";
  auto r = merge_with_labels(content + "x\n", content + "y\n", content + "z\n", "B", "O", "T");
  EXPECT_TRUE(r.conflicts);
  EXPECT_EQ(r.text.find("<<<<<<< ours\n"), 5u);  // the file's own line stays as it was
  EXPECT_NE(r.text.find("<<<<<<< O\ny\n||||||| B\nx\n=======\nz\n>>>>>>> T\n"), std::string::npos);
}

TEST(TextMerge, MissingFinalNewline) {
  auto r = merge_with_labels("a\nb", "a\nc", "a\nd");
  EXPECT_TRUE(r.conflicts);
  EXPECT_EQ(r.text, "a\n<<<<<<< ours\nc\n||||||| original\nb\n=======\nd\n>>>>>>> theirs\n");
}

}  // namespace
}  // namespace kestrine::text
