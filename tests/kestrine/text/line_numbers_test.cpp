#include "kestrine/text/line_numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrine/text/text.h"

namespace kestrine::text {
namespace {

// The plain numbering the table must agree with: first seen, next number.
struct ReferenceNumbers {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  std::vector<std::uint32_t> number(const std::vector<std::string_view>& lines) {
    std::vector<std::uint32_t> out;
    for (auto line : lines) out.push_back(ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second);
    return out;
  }
};

// Texts whose lines are drawn from a pool of `pool` texts (few: many repeats;
// many: mostly distinct lines), with empty lines, prefixes of one another and
// a last line without a line feed.
std::string random_text(std::mt19937_64& rng, std::uint64_t lines, std::uint64_t pool) {
  std::string text;
  for (std::uint64_t i = 0; i < lines; ++i) {
    const std::uint64_t pick = rng() % pool;
    switch (pick % 5) {
      case 0: text += "\n"; break;
      case 1: text += "l" + std::to_string(pick) + "\r\n"; break;
      case 2: text += std::string(pick % 97, 'x') + "\n"; break;
      default: text += "line " + std::to_string(pick) + "\n";
    }
  }
  if (rng() % 2 == 0) text += "tail" + std::to_string(rng() % pool);
  return text;
}

TEST(LineNumbers, SameNumbersAsTheReferenceOnRandomTexts) {
  struct Case {
    std::uint64_t lines, pool;
    std::size_t expected_distinct;
  };
  // Small and large pools; a table sized right, too small (it grows many
  // times) and far too large.
  const Case cases[] = {{0, 1, 0},        {1, 1, 0},        {300, 3, 0},       {300, 1000, 0},
                        {20000, 50, 0},   {20000, 100000, 0}, {20000, 100000, 20000}, {5000, 40, 1 << 20}};
  std::mt19937_64 rng(7);
  for (const auto& c : cases) {
    for (int round = 0; round < 5; ++round) {
      // Three texts numbered by one instance, as a merge numbers base, ours
      // and theirs.
      const std::string texts[3] = {random_text(rng, c.lines, c.pool), random_text(rng, c.lines, c.pool),
                                    random_text(rng, c.lines / 2, c.pool)};
      LineNumbers numbers(c.expected_distinct);
      ReferenceNumbers reference;
      for (const auto& text : texts) {
        const auto lines = split_text_lines(text);
        ASSERT_EQ(numbers.number(lines), reference.number(lines)) << c.lines << " lines of " << c.pool;
      }
      EXPECT_EQ(numbers.distinct(), reference.ids.size());
    }
  }
}

// A side made from the base by random replacements, deletions, insertions
// and moved blocks, at the given rate of edits per line.
std::string edited(std::mt19937_64& rng, const std::vector<std::string_view>& base, std::uint64_t rate,
                   std::uint64_t pool) {
  std::string text;
  for (std::size_t i = 0; i < base.size(); ++i) {
    const std::uint64_t roll = rng() % rate;
    if (roll == 0) text += random_text(rng, 1 + rng() % 3, pool);             // inserted
    if (roll == 1) continue;                                                  // deleted
    if (roll == 2 && i > 10) text += base[rng() % i];                         // a line seen before
    if (roll == 3) i += rng() % 20;                                           // a block dropped
    if (i < base.size()) text += base[i];
  }
  return text;
}

TEST(LineNumbers, NumbersLikeAKnownTextAreTheReferenceNumbers) {
  struct Case {
    std::uint64_t lines, pool, rate;
  };
  // Few and many distinct lines; sides close to the base and far from it.
  const Case cases[] = {{0, 1, 4}, {200, 2, 3}, {200, 5, 50}, {5000, 40, 100}, {5000, 100000, 100},
                        {5000, 100000, 4}, {3000, 100000, 1000000}};
  std::mt19937_64 rng(21);
  for (const auto& c : cases) {
    for (int round = 0; round < 5; ++round) {
      const std::string base = random_text(rng, c.lines, c.pool);
      const auto base_lines = split_text_lines(base);
      const std::string sides[3] = {edited(rng, base_lines, c.rate, c.pool), edited(rng, base_lines, c.rate, c.pool),
                                    random_text(rng, c.lines, c.pool)};
      LineNumbers numbers(c.lines);
      ReferenceNumbers reference;
      const auto base_numbers = numbers.number(base_lines);
      ASSERT_EQ(base_numbers, reference.number(base_lines));
      for (const auto& side : sides) {
        const auto lines = split_text_lines(side);
        ASSERT_EQ(numbers.number_like(lines, base_lines, base_numbers), reference.number(lines))
            << c.lines << " lines of " << c.pool << ", one edit in " << c.rate;
      }
    }
  }
}

TEST(LineNumbers, TextsThatDifferOnlyAtTheEdgesGetTheirOwnNumbers) {
  const std::string text = std::string("a\na\r\na\n\na") + '\0' + "\na b\na\tb\n" + std::string(4096, 'y') + "\n" +
                           std::string(4095, 'y') + "z\n";
  const auto lines = split_text_lines(text);
  LineNumbers numbers;
  EXPECT_EQ(numbers.number(lines), (std::vector<std::uint32_t>{0, 1, 0, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace kestrine::text
