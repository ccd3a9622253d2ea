#include "kestrine/text/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

std::vector<std::string_view> lines_of(const std::string& text) { return split_text_lines(text); }

// The side rebuilt from the base and the hunks; the hunks must be in order and
// not overlap.
std::vector<std::string_view> apply(const std::vector<std::string_view>& base, const std::vector<std::string_view>& side,
                                    const std::vector<LineDiffHunk>& hunks) {
  std::vector<std::string_view> out;
  std::size_t i = 0, j = 0;
  for (const auto& h : hunks) {
    EXPECT_GE(h.base_start, i);
    EXPECT_EQ(h.base_start - i, h.side_start - j);  // equal stretches have one length on both sides
    for (; i < h.base_start; ++i) out.push_back(base[i]);
    for (std::size_t k = 0; k < h.side_length; ++k) out.push_back(side[h.side_start + k]);
    i = h.base_start + h.base_length;
    j = h.side_start + h.side_length;
  }
  for (; i < base.size(); ++i) out.push_back(base[i]);
  return out;
}

std::size_t edits(const std::vector<LineDiffHunk>& hunks) {
  std::size_t n = 0;
  for (const auto& h : hunks) n += h.base_length + h.side_length;
  return n;
}

std::size_t longest_common_subsequence(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    }
  }
  return t[0][0];
}

TEST(LineDiff, KnownCases) {
  struct Case {
    std::string base, side;
    std::vector<LineDiffHunk> want;
  };
  const Case cases[] = {
      {"a\nb\nc\n", "a\nb\nc\n", {}},
      {"", "x\n", {{0, 0, 0, 1}}},
      {"x\n", "", {{0, 1, 0, 0}}},
      {"a\nb\nc\n", "a\nB\nc\n", {{1, 1, 1, 1}}},
      {"a\nb\nc\n", "z\na\nb\nc\n", {{0, 0, 0, 1}}},
      {"a\nb\nc\n", "a\nb\n", {{2, 1, 2, 0}}},
      {"a\nb\nc\nd\ne\n", "a\nc\nd\nE\ne\n", {{1, 1, 1, 0}, {4, 0, 3, 1}}},
      {"a\nb", "a\nb\n", {{1, 1, 1, 1}}},  // the line feed is part of the line
      {"a\r\nb\r\n", "a\nb\r\n", {{0, 1, 0, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diff_lines(lines_of(c.base), lines_of(c.side)), c.want) << c.base << " -> " << c.side;
  }
  // The example of Myers' paper: A = abcabba, B = cbabac, edit distance 5.
  const std::string x = "a\nb\nc\na\nb\nb\na\n", y = "c\nb\na\nb\na\nc\n";
  auto a = lines_of(x);
  auto b = lines_of(y);
  auto hunks = diff_lines(a, b);
  EXPECT_EQ(edits(hunks), 5u);
  EXPECT_EQ(apply(a, b, hunks), b);
}

TEST(LineDiff, ShortestOnRandomTexts) {
  std::mt19937 rng(7);
  const std::vector<std::string> alphabet = {"a\n", "b\n", "c\n", "d\n"};
  for (int n = 0; n < 3000; ++n) {
    std::string x, y;
    for (std::size_t i = rng() % 30; i > 0; --i) x += alphabet[rng() % (1 + n % 4)];
    for (std::size_t i = rng() % 30; i > 0; --i) y += alphabet[rng() % (1 + n % 4)];
    auto a = lines_of(x), b = lines_of(y);
    auto hunks = diff_lines(a, b);
    ASSERT_EQ(apply(a, b, hunks), b) << x << " -> " << y;
    ASSERT_EQ(edits(hunks), a.size() + b.size() - 2 * longest_common_subsequence(a, b)) << x << " -> " << y;
  }
}

std::string numbered_lines(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

std::string replace_line(std::string text, std::size_t index, const std::string& with) {
  std::string old = "line " + std::to_string(index) + "\n";
  auto at = text.find(old);
  return text.replace(at, old.size(), with);
}

TEST(TextMerge, DisjointEditsInALargeFileMergeCleanly) {
  const std::string base = numbered_lines(10000);
  const std::string ours = replace_line(replace_line(base, 1000, "ours 1000\n"), 9000, "ours 9000\n");
  const std::string theirs = replace_line(base, 5000, "theirs 5000\n");
  auto r = merge_with_labels(base, ours, theirs);
  EXPECT_FALSE(r.conflicts);
  EXPECT_EQ(r.text, replace_line(ours, 5000, "theirs 5000\n"));
}

TEST(TextMerge, RegionRules) {
  struct Case {
    std::string base, ours, theirs, want;
    bool conflicts;
  };
  const Case cases[] = {
      // Both sides delete the same line.
      {"a\nb\nc\n", "a\nc\n", "a\nc\n", "a\nc\n", false},
      // One deletes, the other edits a line further away.
      {"a\nb\nc\nd\ne\n", "a\nc\nd\ne\n", "a\nb\nc\nd\nE\n", "a\nc\nd\nE\n", false},
      // Both insert the same line at one place.
      {"a\nb\n", "a\nx\nb\n", "a\nx\nb\n", "a\nx\nb\n", false},
      // Different insertions at one place conflict, with an empty base section.
      {"a\nb\n", "a\nx\nb\n", "a\ny\nb\n", "a\n<<<<<<< ours\nx\n||||||| original\n=======\ny\n>>>>>>> theirs\nb\n", true},
      // Changes on neighbouring lines touch: one region, a conflict.
      {"a\nb\nc\nd\n", "a\nB\nc\nd\n", "a\nb\nC\nd\n",
       "a\n<<<<<<< ours\nB\nc\n||||||| original\nb\nc\n=======\nb\nC\n>>>>>>> theirs\nd\n", true},
      // One side's change inside the other's larger change.
      {"a\nb\nc\nd\ne\n", "a\nX\nY\nZ\ne\n", "a\nb\nC\nd\ne\n",
       "a\n<<<<<<< ours\nX\nY\nZ\n||||||| original\nb\nc\nd\n=======\nb\nC\nd\n>>>>>>> theirs\ne\n", true},
  };
  for (const auto& c : cases) {
    auto r = merge_with_labels(c.base, c.ours, c.theirs);
    EXPECT_EQ(r.conflicts, c.conflicts) << c.base;
    EXPECT_EQ(r.text, c.want) << c.base;
  }
}

TEST(TextMerge, CrlfFilesGetLfOnlyMarkerLines) {
  auto r = merge_with_labels("a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n", "a\r\nb2\r\nc\r\n");
  EXPECT_TRUE(r.conflicts);
  EXPECT_EQ(r.text, "a\r\n<<<<<<< ours\nB\r\n||||||| original\nb\r\n=======\nb2\r\n>>>>>>> theirs\nc\r\n");
}

TEST(TextMerge, LineFeedBeforeEveryMarker) {
  // Mine's conflicting line is its last and has no line feed; so is theirs'.
  auto r = merge_with_labels("a\nb\n", "a\nmine", "a\ntheirs");
  EXPECT_TRUE(r.conflicts);
  EXPECT_EQ(r.text, "a\n<<<<<<< ours\nmine\n||||||| original\nb\n=======\ntheirs\n>>>>>>> theirs\n");
}

// Random edits of line ranges of one base that leave at least one untouched
// line between them: each side gets a share of the edits, and the merge must
// hold every edit of both sides with no conflict.
TEST(TextMerge, NonTouchingEditsAlwaysMergeCleanly) {
  std::mt19937 rng(11);
  for (int round = 0; round < 500; ++round) {
    const std::size_t count = 5 + rng() % 60;
    std::vector<std::string> base;
    for (std::size_t i = 0; i < count; ++i) base.push_back("line " + std::to_string(i) + "\n");
    // Edits: [start, start + length) replaced by `inserted` new lines, length
    // and inserted possibly zero (an insertion or a deletion), gaps >= 1.
    struct Edit {
      std::size_t start, length, inserted;
      int side;
    };
    std::vector<Edit> edits;
    std::size_t at = rng() % 3;
    while (at <= count) {
      Edit e{at, std::min<std::size_t>(rng() % 4, count - at), rng() % 3, static_cast<int>(rng() % 2)};
      if (e.length == 0 && e.inserted == 0) e.inserted = 1;
      edits.push_back(e);
      at = e.start + e.length + 1 + rng() % 5;
    }
    auto build = [&](int side_mask) {
      std::string text;
      std::size_t next = 0;
      for (std::size_t k = 0; k < edits.size(); ++k) {
        const auto& e = edits[k];
        if (!(side_mask & (1 << e.side))) continue;
        for (; next < e.start; ++next) text += base[next];
        for (std::size_t j = 0; j < e.inserted; ++j) text += "edit " + std::to_string(k) + "." + std::to_string(j) + "\n";
        next = e.start + e.length;
      }
      for (; next < count; ++next) text += base[next];
      return text;
    };
    const std::string o = build(0), ours = build(1), theirs = build(2), both = build(3);
    auto r = merge_with_labels(o, ours, theirs);
    ASSERT_FALSE(r.conflicts) << "round " << round << "\n" << o << "--\n" << ours << "--\n" << theirs;
    ASSERT_EQ(r.text, both) << "round " << round;
    // The same edits on both sides give them once.
    auto same = merge_with_labels(o, ours, ours);
    ASSERT_FALSE(same.conflicts);
    ASSERT_EQ(same.text, ours);
  }
}

}  // namespace
}  // namespace kestrine::text
