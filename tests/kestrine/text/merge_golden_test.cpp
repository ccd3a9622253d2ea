// Merges of random texts hold the outputs the merge has always given: each
// case's merged text and conflict flag are pinned by a hash.
#include "kestrine/text/text.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kestrine::text {
namespace {

// Lines drawn from a small pool, so that texts repeat lines a lot, with line
// ends of every kind, marker look-alikes and bytes above ASCII.
std::string pool_line(std::mt19937_64& rng, std::uint64_t pool) {
  static const char* const odd[] = {"\n", "\r\n", "<<<<<<< ours\n", "=======\n", "caf\xC3\xA9\n", "  \t\n", "x"};
  // Picks 0 to 6 choose an odd line and the rest give numbers 0 to pool - 1. With a pool of 1,
  // seven picks in eight are odd lines.
  const std::uint64_t pick = rng() % (pool + 7);
  if (pick < 7) return odd[pick];
  return "line " + std::to_string(pick - 7) + (rng() % 9 == 0 ? "\r\n" : "\n");
}

struct Texts {
  std::string base, ours, theirs;
};

// A base and two sides made of its lines with random replacements,
// deletions and insertions; every few cases both sides make the same edit.
Texts random_texts(std::uint64_t seed) {
  // The pinned results depend on the exact sequence of draws. The standard fixes the output of
  // mt19937_64, and plain remainders are used because the standard distributions may differ
  // between libraries. Adding, removing or reordering a draw changes the texts and so the expected
  // values.
  std::mt19937_64 rng(seed);
  const std::uint64_t count = rng() % 5 == 0 ? 2000 + rng() % 3000 : rng() % 300;
  const std::uint64_t pool = 1 + rng() % (count + 1);
  std::vector<std::string> base;
  for (std::uint64_t i = 0; i < count; ++i) base.push_back(pool_line(rng, pool));
  // An empty base skips the draw as well. No pool line is empty, so the inner back() has a
  // character to read; a "\r\n" ending is left with its "\r".
  if (!base.empty() && rng() % 3 == 0 && base.back().back() == '\n') base.back().pop_back();
  std::vector<std::string> sides[2] = {{}, {}};
  const std::uint64_t rate = 2 + rng() % 30;
  // The extra round at i == count lets a side insert after the last line; there is no base line to
  // copy then, hence the check before base[i] is used.
  for (std::uint64_t i = 0; i <= count; ++i) {
    const std::uint64_t roll = rng() % rate;
    // In about one round in four both sides take the edit, with the same fresh line; otherwise
    // only the chosen side does and the other copies the base line.
    const bool both = rng() % 4 == 0;
    const int side = static_cast<int>(rng() % 2);
    const std::string fresh = pool_line(rng, pool + 20);
    for (int s = 0; s < 2; ++s) {
      const bool edits = both || s == side;
      if (edits && roll == 0) sides[s].push_back(fresh);  // insertion before line i
      if (i == count) continue;
      if (edits && roll == 1) continue;  // deletion
      // An insertion also ends up here, so the base line follows the fresh one. Replacement needs
      // a roll of 2, which a rate of 2 cannot give: such texts have only insertions and deletions.
      sides[s].push_back(edits && roll == 2 ? fresh : base[i]);
    }
  }
  auto join = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line;
    return out;
  };
  return {join(base), join(sides[0]), join(sides[1])};
}

std::uint64_t fingerprint(const MergeResult& merged) {
  // The conflict flag is the hash seed, so equal text with a different flag gives a different
  // fingerprint.
  return XXH3_64bits_withSeed(merged.text.data(), merged.text.size(), merged.conflicts ? 1 : 0);
}

TEST(TextMergeGolden, RandomTextsMergeAsBefore) {
  struct Case {
    std::uint64_t seed;
    bool conflicts;
    std::size_t size;
    std::uint64_t fingerprint;
  };
  const Case cases[] = {
      {0u, true, 1366, 0x8f0e9a57714623f4u},
      {1u, true, 1566, 0x228e78b5168fc9bbu},
      {2u, true, 1048, 0xae466b07f464ea12u},
      {3u, true, 701, 0x3eac9092d752ae50u},
      {4u, true, 6985, 0x99ccf4882d091ee4u},
      {5u, false, 163, 0xa096c4a7bc72eeefu},
      {6u, true, 52673, 0x98dede9c351f7874u},
      {7u, true, 45594, 0xb5af97cb8361f2aau},
      {8u, true, 788, 0x9c3f9ee61e4e7418u},
      {9u, false, 975, 0xc790621d847cc532u},
      {10u, true, 1731, 0x3a9ba304a29a6cbdu},
      {11u, true, 2179, 0xb94defe42544e8a3u},
      {12u, false, 479, 0x74879a3d52a294cfu},
      {13u, true, 1223, 0xedd34cf73b7d21e8u},
      {14u, false, 254, 0x0c824e346199e666u},
      {15u, true, 2246, 0x8330c62da0b0be2bu},
      {16u, true, 30226, 0x20d8e5b8d913339du},
      {17u, true, 854, 0x605e003f2433c6b0u},
      {18u, true, 24854, 0xc088c36ba23202f3u},
      {19u, true, 400, 0x67a213063ec99a32u},
      {20u, true, 3394, 0xc1c2d409242a23d8u},
      {21u, false, 711, 0x98e0817a3c2ad34au},
      {22u, false, 852, 0x561cb39632c27377u},
      {23u, true, 2327, 0xab4e5caa32856d18u},
      {24u, false, 1075, 0x785a082cc59f3308u},
      {25u, false, 1367, 0x075126bb43deff24u},
      {26u, true, 1300, 0xd143f952de14efabu},
      {27u, false, 1042, 0x821a334deff9a85au},
      {28u, false, 301, 0xe6d2ade9bdad219au},
      {29u, false, 69, 0x066df67473e1803du},
      {30u, true, 37337, 0xecb233315174e509u},
      {31u, true, 1539, 0x28d13649774ad1ddu},
      {32u, true, 21900, 0xfa159ebe36a697c5u},
      {33u, false, 1029, 0x8596f8319a2548a7u},
      {34u, true, 1476, 0x7c9d5550bd3e2dfdu},
      {35u, true, 1300, 0xe88a96ed9110717du},
      {36u, true, 680, 0x68b8e5679078bd38u},
      {37u, false, 261, 0xb3a12f57bea7f798u},
      {38u, false, 301, 0xc456ffef9ff01a41u},
      {39u, true, 6514, 0xff3a95c4e2199809u},
  };
  for (const auto& c : cases) {
    const Texts t = random_texts(c.seed);
    const MergeResult merged = merge_with_labels(t.base, t.ours, t.theirs);
    // Flag and size are compared apart from the fingerprint so that a failure shows what moved,
    // and the expectations do not stop the loop, so every differing seed is reported.
    EXPECT_EQ(merged.conflicts, c.conflicts) << "seed " << c.seed;
    EXPECT_EQ(merged.text.size(), c.size) << "seed " << c.seed;
    EXPECT_EQ(fingerprint(merged), c.fingerprint) << "seed " << c.seed;
  }
}

}  // namespace
}  // namespace kestrine::text
