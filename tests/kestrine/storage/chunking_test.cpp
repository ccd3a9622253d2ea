#include "kestrine/storage/chunking.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kestrine::storage {
namespace {

std::vector<std::uint8_t> md5(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> digest(16);
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// SplitMix64 with seed 0, outputs written little-endian.
std::vector<std::uint8_t> splitmix_bytes(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::uint64_t state = 0;
  for (std::size_t i = 0; i < size; i += 8) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (std::size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<std::uint8_t>(z >> (8 * b));
  }
  return out;
}

std::vector<std::uint64_t> lengths(const std::vector<ChunkRange>& chunks) {
  std::vector<std::uint64_t> out;
  for (const auto& c : chunks) out.push_back(c.length);
  return out;
}

std::vector<ChunkRange> cut(const std::vector<std::uint8_t>& bytes) {
  auto chunks = split_into_chunks(bytes, false, 0);
  EXPECT_TRUE(chunks.has_value());
  return chunks.value_or(std::vector<ChunkRange>{});
}

// The cut rule one byte at a time, as the rule is written.
std::uint64_t reference_cut(const std::uint8_t* bytes, std::uint64_t size, std::uint64_t strict = CHUNK_MASK_STRICT,
                            std::uint64_t loose = CHUNK_MASK_LOOSE) {
  if (size <= CHUNK_MIN_SIZE) return size;
  std::uint64_t center = size < CHUNK_AVERAGE_SIZE ? size : CHUNK_AVERAGE_SIZE;
  std::uint64_t limit = std::min(size, CHUNK_MAX_SIZE);
  std::uint64_t h = 0;
  for (std::uint64_t i = CHUNK_MIN_SIZE; i < 2 * (limit / 2); ++i) {
    h = (h << 1) + GEAR_TABLE[bytes[i]];
    std::uint64_t mask = i < 2 * (center / 2) ? strict : loose;
    if ((h & mask) == 0) return i;
  }
  return limit;
}

TEST(GearTable, IsTheMd5DerivedTable) {
  for (int b = 0; b < 256; ++b) {
    auto digest = md5(std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(b)));
    std::uint64_t expected = 0;
    for (int i = 0; i < 8; ++i) expected = (expected << 8) | digest[i];
    ASSERT_EQ(GEAR_TABLE[b], expected) << "entry " << b;
  }
  EXPECT_EQ(GEAR_TABLE.front(), 0x3b5d3c7d207e37dcULL);
  EXPECT_EQ(GEAR_TABLE.back(), 0xaabd2b2a451504e1ULL);
}

TEST(Masks, HaveTheirBitCounts) {
  EXPECT_EQ(__builtin_popcountll(CHUNK_MASK_STRICT), 17);
  EXPECT_EQ(__builtin_popcountll(CHUNK_MASK_LOOSE), 15);
}

TEST(ContentDefined, GoldenVectorOfSplitMix) {
  auto bytes = splitmix_bytes(1 << 20);
  ASSERT_EQ(hex(md5(bytes)), "94009813805194a86b78daa2fb23b8e6");
  std::vector<std::uint64_t> expected = {115493, 193725, 114382, 74240, 89798, 96841,
                                         38738,  44277,  54294,  160367, 61175, 5246};
  EXPECT_EQ(lengths(cut(bytes)), expected);
}

TEST(ContentDefined, ZerosCutAtTheMaximum) {
  std::vector<std::uint8_t> zeros(1 << 20, 0);
  EXPECT_EQ(lengths(cut(zeros)), (std::vector<std::uint64_t>{262144, 262144, 262144, 262144}));
}

TEST(ContentDefined, PairwiseScanEqualsTheByteRule) {
  std::mt19937_64 random(7);
  for (std::uint64_t size : {32769ULL, 40001ULL, 65535ULL, 65536ULL, 65537ULL, 100001ULL, 262143ULL, 262144ULL,
                             262145ULL, 400000ULL}) {
    for (int round = 0; round < 8; ++round) {
      std::vector<std::uint8_t> bytes(size);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      // Low-entropy content reaches the second phase and the limit more often.
      if (round % 2 == 1) {
        for (auto& b : bytes) b &= 0x3;
      }
      ASSERT_EQ(fastcdc_cut(bytes), reference_cut(bytes.data(), size)) << "size " << size << " round " << round;
    }
  }
}

// The scan runs its chain of hash steps as two lanes side by side, the second
// lane's state rebuilt from the bytes before it. With masks of a few bits a
// cut falls every few hundred or thousand bytes, so over these rounds cuts land
// in either lane, on the first and last pairs of a lane, and in the first lane
// after the second lane has found one: each must give the byte rule's cut.
TEST(ContentDefined, EveryCutOfTheLaneScanIsTheByteRulesCut) {
  std::mt19937_64 random(23);
  struct Masks {
    std::uint64_t strict;
    std::uint64_t loose;
  };
  // The strict mask's highest 8 to 13 bits: mean gaps of about 2^bits bytes,
  // well under, near and over a lane's 4 KiB; last the strict mask itself,
  // then a loose one of 10 bits.
  const Masks masks[] = {{0x0000d90700000000ULL, 0x0000d90700000000ULL},   // 8 bits
                         {0x0000d90703000000ULL, 0x0000d90700000000ULL},   // 10, then 8
                         {0x0000d90703500000ULL, 0x0000d90703000000ULL},   // 12, then 10
                         {0x0000d90703520000ULL, 0x0000d90703500000ULL},   // 13, then 12
                         {CHUNK_MASK_STRICT, 0x0000d90703000000ULL}};      // 17, then 10
  std::uint64_t cases = 0;
  for (const Masks& m : masks) {
    for (int round = 0; round < 300; ++round) {
      const std::uint64_t size = CHUNK_MIN_SIZE + 1 + random() % (CHUNK_MAX_SIZE + 4096);
      std::vector<std::uint8_t> bytes(size);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      const std::uint64_t expected = reference_cut(bytes.data(), size, m.strict, m.loose);
      ASSERT_EQ(fastcdc_cut_with_masks(bytes, m.strict, m.loose), expected)
          << "size " << size << " round " << round << " masks " << std::hex << m.strict << " " << m.loose;
      // Every byte from the first examined one up to the cut, as the start of
      // the scan: the cut moves through every place in the lanes' windows.
      if (round < 4 && expected < size) {
        for (std::uint64_t shift = 1; shift < 9000 && shift < expected - CHUNK_MIN_SIZE; shift += 7) {
          const auto region = std::span<const std::uint8_t>(bytes).subspan(shift);
          ASSERT_EQ(fastcdc_cut_with_masks(region, m.strict, m.loose),
                    reference_cut(region.data(), region.size(), m.strict, m.loose))
              << "size " << size << " shift " << shift;
          ++cases;
        }
      }
    }
  }
  EXPECT_GT(cases, 0u);
}

TEST(ContentDefined, BoundsHoldAndChunksCoverTheBuffer) {
  std::mt19937_64 random(11);
  for (std::uint64_t size : {0ULL, 1ULL, 32767ULL, 32768ULL, 32769ULL, 300000ULL, 3000000ULL}) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random() % 7);
    auto chunks = cut(bytes);
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].offset, next);
      EXPECT_GE(chunks[i].length, 1u);
      EXPECT_LE(chunks[i].length, CHUNK_MAX_SIZE);
      if (i + 1 < chunks.size()) {
        EXPECT_GE(chunks[i].length, CHUNK_MIN_SIZE);
      }
      next += chunks[i].length;
    }
    EXPECT_EQ(next, size);
    if (size > 0 && size <= CHUNK_MIN_SIZE) {
      EXPECT_EQ(chunks.size(), 1u);
    }
    if (size == 0) {
      EXPECT_TRUE(chunks.empty());
    }
  }
}

TEST(ContentDefined, CutsResynchroniseAfterAnInsert) {
  auto original = splitmix_bytes(1 << 20);
  auto edited = original;
  const std::uint64_t at = 200000;
  std::vector<std::uint8_t> inserted(1000, 0x5a);
  edited.insert(edited.begin() + at, inserted.begin(), inserted.end());
  auto before = cut(original);
  auto after = cut(edited);
  std::vector<std::uint64_t> ends_before, ends_after;
  for (const auto& c : before) {
    if (c.offset > at) ends_before.push_back(c.offset + c.length);
  }
  for (const auto& c : after) {
    if (c.offset > at + inserted.size()) ends_after.push_back(c.offset + c.length - inserted.size());
  }
  // Every cut after the edit (but the first one after it) falls where it fell before.
  ASSERT_GE(ends_before.size(), 5u);
  std::size_t shared = 0;
  for (auto e : ends_before) shared += std::count(ends_after.begin(), ends_after.end(), e);
  EXPECT_GE(shared + 1, ends_before.size());
  // Cuts before the edit do not move.
  for (std::size_t i = 0; i < before.size() && before[i].offset + before[i].length <= at; ++i) {
    EXPECT_EQ(before[i], after[i]);
  }
}

TEST(Fixed, CutsByStep) {
  std::vector<std::uint8_t> ten(10), eight(8);
  EXPECT_EQ(split_into_chunks(ten, true, 4).value(),
            (std::vector<ChunkRange>{{0, 4}, {4, 4}, {8, 2}}));
  EXPECT_EQ(split_into_chunks(eight, true, 4).value(), (std::vector<ChunkRange>{{0, 4}, {4, 4}}));
  EXPECT_TRUE(split_into_chunks({}, true, 4).value().empty());
}

TEST(Fixed, StepZeroIsRefused) {
  std::vector<std::uint8_t> ten(10);
  auto result = split_into_chunks(ten, true, 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().holds<error_set::InvalidArguments>());
}


// 64 MiB of seeded content, mixed so that every phase of the cut rule is met:
// random bytes, bytes of two bits (the loose phase and the limit), runs of
// zeros and of one repeated short pattern. Its cut points are fixed for ever:
// stored fragments are named by them, so the digest below never changes.
std::vector<std::uint8_t> mixed_content(std::size_t size) {
  std::vector<std::uint8_t> bytes = splitmix_bytes(size);
  constexpr std::size_t MIB = 1 << 20;
  for (std::size_t mib = 0; mib * MIB < size; ++mib) {
    const std::size_t begin = mib * MIB;
    const std::size_t end = std::min(size, begin + MIB);
    switch (mib % 8) {
      case 3:
        for (std::size_t i = begin; i < end; ++i) bytes[i] &= 0x3;
        break;
      case 5:
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(begin + MIB / 2),
                  bytes.begin() + static_cast<std::ptrdiff_t>(end), 0);
        break;
      case 6:
        for (std::size_t i = begin; i < end; ++i) bytes[i] = static_cast<std::uint8_t>("Vellumo"[i % 7]);
        break;
      default:
        break;
    }
  }
  return bytes;
}

std::string lengths_digest(const std::vector<std::uint64_t>& values) {
  std::vector<std::uint8_t> encoded;
  for (std::uint64_t v : values) {
    for (int b = 0; b < 8; ++b) encoded.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  }
  return hex(md5(encoded));
}

TEST(ContentDefined, CutPointsOfSixtyFourMebibytesStayFixed) {
  const auto bytes = mixed_content(64u << 20);
  ASSERT_EQ(hex(md5(bytes)), "34380c8e00406c0ab2071dbe6bfda9af");
  const auto chunks = cut(bytes);
  const auto cut_lengths = lengths(chunks);
  EXPECT_EQ(cut_lengths.size(), 675u);
  EXPECT_EQ(lengths_digest(cut_lengths), "08306babebd37a9b88aaae417fa51bfd");
  // The cutter alone, chunk after chunk, gives the same cuts.
  std::vector<std::uint64_t> one_by_one;
  for (std::size_t offset = 0; offset < bytes.size();) {
    const std::uint64_t length = fastcdc_cut(std::span<const std::uint8_t>(bytes).subspan(offset));
    one_by_one.push_back(length);
    offset += length;
  }
  EXPECT_EQ(one_by_one, cut_lengths);
}

}  // namespace
}  // namespace kestrine::storage
