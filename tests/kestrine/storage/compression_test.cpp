/*
 * Checks that a packed fragment is either unpacked to its exact content or refused with a fixed
 * error text. Each test builds a record from flags and two announced sizes and passes it beside
 * the packed bytes, which are the constant fixtures, damaged copies of them, or fresh output of
 * the zstd helper. Since record and bytes are separate arguments, a test can make them disagree,
 * which is how the size refusals are reached. The last test makes the same call from many threads,
 * which share one pool of zstd contexts.
 */
#include "kestrine/storage/compression.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zstd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kestrine::storage {
namespace {

// Compressed forms of kText, made once with liblz4 (block) and libzstd (frame, level 6).
const std::vector<std::uint8_t> kLz4Fixture = {
    0xff, 0x29, 0x4b, 0x65, 0x73, 0x74, 0x72, 0x69, 0x6e, 0x65, 0x20, 0x6b,
    0x65, 0x65, 0x70, 0x73, 0x20, 0x65, 0x76, 0x65, 0x72, 0x79, 0x20, 0x70,
    0x61, 0x79, 0x6c, 0x6f, 0x61, 0x64, 0x20, 0x75, 0x6e, 0x64, 0x65, 0x72,
    0x20, 0x69, 0x74, 0x73, 0x20, 0x63, 0x6f, 0x6e, 0x74, 0x65, 0x6e, 0x74,
    0x20, 0x61, 0x64, 0x64, 0x72, 0x65, 0x73, 0x73, 0x2e, 0x20, 0x38, 0x00,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x78, 0x50, 0x65, 0x73,
    0x73, 0x2e, 0x20,
};
// Constant bytes, unlike the output of zstd_of, so decoding is checked against a frame that does
// not depend on the compressor linked into the test.
const std::vector<std::uint8_t> kZstdFixture = {
    0x28, 0xb5, 0x2f, 0xfd, 0x60, 0xc0, 0x07, 0x0d, 0x02, 0x00, 0x84, 0x03,
    0x4b, 0x65, 0x73, 0x74, 0x72, 0x69, 0x6e, 0x65, 0x20, 0x6b, 0x65, 0x65,
    0x70, 0x73, 0x20, 0x65, 0x76, 0x65, 0x72, 0x79, 0x20, 0x70, 0x61, 0x79,
    0x6c, 0x6f, 0x61, 0x64, 0x20, 0x75, 0x6e, 0x64, 0x65, 0x72, 0x20, 0x69,
    0x74, 0x73, 0x20, 0x63, 0x6f, 0x6e, 0x74, 0x65, 0x6e, 0x74, 0x20, 0x61,
    0x64, 0x64, 0x72, 0x65, 0x73, 0x73, 0x2e, 0x20, 0x01, 0x00, 0x58, 0x88,
    0xed, 0x2b, 0x28,
};

// The sentence is 56 bytes with its trailing space, so the whole is 40 × 56 = 2240 bytes. Both
// fixtures must unpack to exactly this; changing the sentence or the count means making them anew.
std::string text() {
  std::string out;
  for (int i = 0; i < 40; ++i) out += "Kestrine keeps every payload under its content address. ";
  return out;
}

// The sizes are what the record announces, not what is measured, so a caller may state wrong ones.
// The payload size is narrowed to 32 bits, while the content size keeps 64 and can announce 1 <<
// 40.
base::Fragment record(std::uint32_t flags, std::size_t payload, std::uint64_t content) {
  return base::Fragment{flags, static_cast<std::uint32_t>(payload), content};
}

std::string as_text(const io::SharedBytes& bytes) { return std::string(bytes.text()); }

// ZSTD_compressBound gives a capacity that a one-pass compression cannot outgrow; the second
// resize cuts the buffer to the bytes really written, so size() can go straight into a record.
std::vector<std::uint8_t> zstd_of(const std::vector<std::uint8_t>& content) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(content.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3));
  return out;
}

struct FixtureCase {
  const char* name;
  std::uint32_t flags;
  const std::vector<std::uint8_t>* payload;
};

TEST(DecompressFragment, FixturesGiveTheirContent) {
  const FixtureCase cases[] = {
      {"lz4", FRAGMENT_FLAG_LZ4, &kLz4Fixture},
      {"zstd", FRAGMENT_FLAG_ZSTD, &kZstdFixture},
      {"lz4 wins over zstd", FRAGMENT_FLAG_LZ4 | FRAGMENT_FLAG_ZSTD, &kLz4Fixture},
  };
  const std::string expected = text();
  for (const auto& c : cases) {
    // Bits 8, 16 and 21 survive; bit 10 and bit 30 do not.
    std::uint32_t flags = c.flags | 0x100 | 0x10000 | 0x200000 | 0x400 | 0x40000000;
    // The packed size and the 2240 content bytes are both announced truthfully here, so the flags
    // alone decide which decoder runs.
    auto result = decompress_fragment(record(flags, c.payload->size(), expected.size()), *c.payload);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().debug();
    EXPECT_EQ(as_text(result->content), expected) << c.name;
    // The whole word is compared, so any other bit left over fails the case too.
    EXPECT_EQ(result->fragment.flags, 0x100u | 0x10000u | 0x200000u) << c.name;
    // The payload handed back is plain content, so size_payload changes from the packed length to
    // 2240 and equals size_content.
    EXPECT_EQ(result->fragment.size_payload, expected.size()) << c.name;
    EXPECT_EQ(result->fragment.size_content, expected.size()) << c.name;
  }
}

// not_supported selects which kind of error is expected. For that kind, text leaves out the
// "Operation not supported: " prefix, which the loop adds.
struct RefusalCase {
  const char* name;
  base::Fragment fragment;
  std::vector<std::uint8_t> payload;
  bool not_supported;
  std::string text;
};

TEST(DecompressFragment, RefusalsCarryTheirTexts) {
  const std::size_t n = text().size();
  // The cut copy is announced with its own shorter size, so the size check passes and the decoder
  // has to notice the missing end.
  std::vector<std::uint8_t> corrupt(kZstdFixture.begin(), kZstdFixture.end() - 5);
  std::vector<std::uint8_t> lz4_corrupt = kLz4Fixture;
  // One byte changes and the length stays, so again only the decoder can object.
  lz4_corrupt[1] = 0x7f;
  // Sizes that cannot be right give the size text, before any question of decoding. Sizes that
  // pass but do not match what the bytes unpack to give the data text: with n = 2240, announcing
  // 2241 or 2239 is refused alike, so output must be neither short nor long.
  const RefusalCase cases[] = {
      {"content above the limit", record(FRAGMENT_FLAG_ZSTD, kZstdFixture.size(), 0x40001), kZstdFixture, false,
       "fragment has invalid sizes"},
      {"announced size of a terabyte", record(FRAGMENT_FLAG_LZ4, kLz4Fixture.size(), 1ULL << 40), kLz4Fixture,
       false, "fragment has invalid sizes"},
      {"payload shorter than announced", record(FRAGMENT_FLAG_ZSTD, kZstdFixture.size() + 1, n), kZstdFixture,
       false, "fragment has invalid sizes"},
      {"zstd one byte more", record(FRAGMENT_FLAG_ZSTD, kZstdFixture.size(), n + 1), kZstdFixture, false,
       "invalid compressed data"},
      {"zstd one byte less", record(FRAGMENT_FLAG_ZSTD, kZstdFixture.size(), n - 1), kZstdFixture, false,
       "invalid compressed data"},
      {"lz4 one byte more", record(FRAGMENT_FLAG_LZ4, kLz4Fixture.size(), n + 1), kLz4Fixture, false,
       "invalid compressed data"},
      {"lz4 one byte less", record(FRAGMENT_FLAG_LZ4, kLz4Fixture.size(), n - 1), kLz4Fixture, false,
       "invalid compressed data"},
      {"zstd cut short", record(FRAGMENT_FLAG_ZSTD, corrupt.size(), n), corrupt, false, "invalid compressed data"},
      {"lz4 damaged", record(FRAGMENT_FLAG_LZ4, lz4_corrupt.size(), n), lz4_corrupt, false,
       "invalid compressed data"},
      {"method 3", record(FRAGMENT_FLAG_WITHDRAWN, kZstdFixture.size(), n), kZstdFixture, true,
       std::string(WITHDRAWN_METHOD_TEXT)},
      {"bit 4 alone", record(0x10, kZstdFixture.size(), n), kZstdFixture, true,
       std::string(UNKNOWN_COMPRESSION_TEXT)},
      {"no compression bit", record(0, kZstdFixture.size(), n), kZstdFixture, true,
       std::string(UNKNOWN_COMPRESSION_TEXT)},
  };
  for (const auto& c : cases) {
    auto result = decompress_fragment(c.fragment, c.payload);
    ASSERT_FALSE(result.has_value()) << c.name;
    if (c.not_supported) {
      ASSERT_TRUE(result.error().holds<error_set::NotSupported>()) << c.name;
      EXPECT_EQ(result.error().display(), "Operation not supported: " + c.text) << c.name;
    } else {
      ASSERT_TRUE(result.error().is_internal()) << c.name;
      EXPECT_EQ(result.error().display(), c.text) << c.name;
    }
  }
}

TEST(DecompressFragment, TheLimitItselfIsAccepted) {
  std::vector<std::uint8_t> content(base::FRAGMENT_SIZE_THRESHOLD);
  std::mt19937 random(3);
  // Four values need at most two bits a byte, so content of the full permitted size still packs
  // well below its own length.
  for (auto& b : content) b = static_cast<std::uint8_t>(random() % 4);
  auto packed = zstd_of(content);
  auto result = decompress_fragment(record(FRAGMENT_FLAG_ZSTD, packed.size(), content.size()), packed);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(std::equal(content.begin(), content.end(), result->content.data()));
}

TEST(DecompressFragmentInto, FillsTheFrontOfTheDestination) {
  const std::string expected = text();
  // Ten bytes more than the content, all 0xee: the last must keep that value, which shows that a
  // larger destination is accepted and not filled to its end.
  std::vector<std::uint8_t> destination(expected.size() + 10, 0xee);
  auto result = decompress_fragment_into(record(FRAGMENT_FLAG_LZ4, kLz4Fixture.size(), expected.size()),
                                         kLz4Fixture, destination);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(std::string(destination.begin(), destination.begin() + expected.size()), expected);
  EXPECT_EQ(destination.back(), 0xee);

  // One byte too few, 2239 for 2240, is refused with the same text as a record with bad sizes.
  std::vector<std::uint8_t> small(expected.size() - 1);
  auto refused = decompress_fragment_into(record(FRAGMENT_FLAG_ZSTD, kZstdFixture.size(), expected.size()),
                                          kZstdFixture, small);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "fragment has invalid sizes");
}

TEST(DecompressFragment, ManyAtOnceKeepTheContextPoolBounded) {
  const std::string expected = text();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 64; ++t) {
    // The threads borrow expected and good by reference, so both must live until the joins below.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto result = decompress_fragment(record(FRAGMENT_FLAG_ZSTD, kZstdFixture.size(), expected.size()),
                                          kZstdFixture);
        // Failures are not reported here; they show as a total below 64 × 50 = 3200.
        if (result && as_text(result->content) == expected) good.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 64 * 50);
  // Counted after the joins, when no call is still using a context. The upper bound shows that
  // surplus contexts are not all kept, the lower one that at least one is kept for reuse.
  EXPECT_LE(pooled_zstd_decompression_contexts(), ZSTD_CONTEXT_POOL_SIZE);
  EXPECT_GE(pooled_zstd_decompression_contexts(), 1u);
}

}  // namespace
}  // namespace kestrine::storage
