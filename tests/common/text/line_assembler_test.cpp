// The line assembler against a model that works on the whole text at once: the lines are the text
// split at its line feeds (a carriage return before one removed, an unfinished last line kept);
// a line longer than the bound is cut every `bound` bytes (ASCII here), and the word next to
// each cut on either side (blanks at the cut skipped) is masked. Whatever the reads, the assembler hands on what the model
// says: every split of the stream into two reads, every pair of splits of a short one, and
// reads of every size.
#include "common/text/line_assembler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/text/utf8.h"

namespace vellumo::common::text {
namespace {

bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The model: the parts each line of `text` becomes (ASCII text, so a cut is never moved back).
std::vector<std::string> model_lines(const std::string& text, std::size_t bound) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool finished = end != std::string::npos;
    if (!finished) end = text.size();
    std::string line = text.substr(start, end - start);
    start = finished ? end + 1 : end;
    // The forced cuts, each `bound` bytes after the last (the carriage return a line feed takes
    // away counts, as it is read before the line feed).
    std::vector<std::size_t> cuts;
    for (std::size_t at = bound; at < line.size(); at += bound) cuts.push_back(at);
    std::size_t from = 0;
    bool head = false;
    for (std::size_t k = 0; k <= cuts.size(); ++k) {
      const std::size_t to = k < cuts.size() ? cuts[k] : line.size();
      std::string part = line.substr(from, to - from);
      const bool last = k == cuts.size();
      if (last && !part.empty() && part.back() == '\r') part.pop_back();
      const bool tail = !last;
      // The word next to each cut, blanks at the cut skipped.
      std::size_t head_end = 0;
      if (head) {
        while (head_end < part.size() && is_blank(part[head_end])) ++head_end;
        while (head_end < part.size() && !is_blank(part[head_end])) ++head_end;
      }
      std::size_t tail_begin = part.size();
      if (tail) {
        while (tail_begin > 0 && is_blank(part[tail_begin - 1])) --tail_begin;
        while (tail_begin > 0 && !is_blank(part[tail_begin - 1])) --tail_begin;
      }
      std::string out;
      if (head_end == 0 && tail_begin == part.size()) {
        out = part;
      } else if (tail_begin <= head_end) {
        out = kCutMask;
      } else {
        if (head_end > 0) out += kCutMask;
        out += part.substr(head_end, tail_begin - head_end);
        if (tail_begin < part.size()) out += kCutMask;
      }
      lines.push_back(out);
      head = tail;
      from = to;
    }
  }
  return lines;
}

std::vector<std::string> assembled(const std::string& text, const std::vector<std::size_t>& splits, std::size_t bound) {
  LineAssembler assembler(bound);
  std::vector<std::string> lines;
  const auto emit = [&](std::string_view line) { lines.emplace_back(line); };
  std::size_t from = 0;
  for (std::size_t split : splits) {
    assembler.feed(std::string_view(text).substr(from, split - from), emit);
    from = split;
  }
  assembler.feed(std::string_view(text).substr(from), emit);
  assembler.finish(emit);
  return lines;
}

const std::vector<std::string>& streams() {
  static const std::vector<std::string> texts = {
      "first line\r\nsecond line\n\n   \nconnecting to postgres://app:pw-9f3a@db:5432/prod\nlast without feed",
      "a line of words well past the bound: alpha bravo charlie delta echo foxtrot golf hotel\nshort\n",
      "oneverylongwordwithoutanyblankthatisfarlongerthanthebound then words\r\n",
      "ends in a carriage return\r",
      "cut exactly at a blank: 0123456789abcde fghij\n",
      "\n\n\n",
      "",
  };
  return texts;
}

TEST(LineAssembler, EverySplitIntoTwoReadsGivesTheModelsLines) {
  std::size_t cases = 0;
  for (const std::size_t bound : {std::size_t{16}, std::size_t{23}, kLineAssemblyBound}) {
    for (const auto& text : streams()) {
      const auto expected = model_lines(text, bound);
      for (std::size_t split = 0; split <= text.size(); ++split) {
        ASSERT_EQ(assembled(text, {split}, bound), expected) << "bound " << bound << " split " << split << " of " << text;
        ++cases;
      }
      // Reads of every size.
      for (std::size_t size = 1; size <= 7; ++size) {
        std::vector<std::size_t> splits;
        for (std::size_t at = size; at < text.size(); at += size) splits.push_back(at);
        ASSERT_EQ(assembled(text, splits, bound), expected) << "bound " << bound << " reads of " << size << ": " << text;
        ++cases;
      }
    }
  }
  std::printf("%zu streams x 3 bounds: %zu read patterns, each giving the model's lines\n", streams().size(), cases);
}

TEST(LineAssembler, EveryPairOfSplitsOfAShortStream) {
  const std::string text = "ab\r\ncd ef-gh ij\nkl\r";
  const auto expected = model_lines(text, 8);
  std::size_t cases = 0;
  for (std::size_t first = 0; first <= text.size(); ++first) {
    for (std::size_t second = first; second <= text.size(); ++second) {
      ASSERT_EQ(assembled(text, {first, second}, 8), expected) << first << "," << second;
      ++cases;
    }
  }
  std::printf("%zu pairs of split positions\n", cases);
}

// A secret planted at every offset of a line far longer than the bound: wherever a forced cut
// falls, no piece of 5 bytes or more of it is handed on; the words no cut touches are.
TEST(LineAssembler, AForcedCutLeavesNoPieceOfTheWordItHalves) {
  const std::string secret = "pw-7f3a9c2e";
  const std::size_t bound = 32;
  std::size_t rows = 0, masked = 0;
  for (std::size_t offset = 0; offset < 3 * bound; ++offset) {
    const std::string line = std::string(offset, 'x') + " postgres://app:" + secret +
                             "@db:5432/prod keep" + std::to_string(offset) + " tail words here\n";
    const auto lines = assembled(line, {}, bound);
    std::string all;
    for (const auto& part : lines) {
      EXPECT_LE(part.size(), bound + 2 * kCutMask.size()) << part;
      all += part + "\n";
    }
    for (std::size_t at = 0; at + 5 <= secret.size(); ++at) {
      EXPECT_EQ(all.find(secret.substr(at, 5)), std::string::npos) << offset << ": " << all;
    }
    EXPECT_EQ(lines, model_lines(line, bound)) << offset;
    if (all.find(kCutMask) != std::string::npos) ++masked;
    ++rows;
  }
  std::printf("%zu offsets of the secret in a line cut every %zu bytes: none leaves a piece (%zu masked a cut)\n",
              rows, bound, masked);
}

// A cut never splits a character: every part of a UTF-8 line is UTF-8.
TEST(LineAssembler, AForcedCutKeepsCharactersWhole) {
  std::string line;
  for (int i = 0; i < 40; ++i) line += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ";
  for (std::size_t bound = 8; bound < 30; ++bound) {
    for (std::size_t split = 0; split < line.size(); split += 5) {
      for (const auto& part : assembled(line + "\n", {split}, bound)) {
        EXPECT_TRUE(is_valid_utf8(part)) << bound << " " << split;
        EXPECT_LE(part.size(), bound + 2 * kCutMask.size());
      }
    }
  }
}

}  // namespace
}  // namespace vellumo::common::text
