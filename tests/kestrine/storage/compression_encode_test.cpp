/*
 * Round-trips generated content through fragment compression and decoding, and pins down the
 * refusals, error texts and level selection around them. Small helpers build compressible or
 * random bytes, an uncompressed fragment descriptor and a content address, and the tests pass
 * these to the storage functions. Two pieces of state outlive a single call: the preferred-mode
 * cell, which its test resets before and after use, and the pool of zstd contexts, which is
 * measured once all worker threads have been joined.
 */
#include "kestrine/storage/compression_encode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrine/storage/compression.h"
#include "kestrine/storage/compression_load.h"
#include "kestrine/storage/hashes.h"

namespace kestrine::storage {
namespace {

// Repeats a 56-byte sentence and cuts it off at the requested length, so 200 bytes hold three full
// copies plus 32 bytes of a fourth. The repetition is what lets the size assertions on compressed
// output hold.
std::vector<std::uint8_t> repetitive(std::size_t size) {
  const std::string line = "Kestrine keeps every payload under its content address. ";
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(line[i % line.size()]);
  return out;
}

// Keeps the low eight bits of each generator output. A fixed seed gives the same bytes on every
// run, so the tests that expect no gain from compression are repeatable.
std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// Describes uncompressed data, where payload size and content size are equal. The payload size is
// narrowed to 32 bits, so sizes passed here must fit in that.
base::Fragment plain(std::size_t size, std::uint32_t flags = 0) {
  return base::Fragment{flags, static_cast<std::uint32_t>(size), size};
}

TEST(CompressionLevel, ReadsOnlyAValidLevelFromTheVariable) {
  struct Case {
    std::optional<std::string_view> variable;
    std::optional<std::int32_t> requested;
    std::int32_t expected;
  };
  // A valid variable wins over the requested level: "3" with 9 gives 3. A variable that is
  // malformed or outside 1 to 22 is ignored rather than clamped, so "23" falls back to 6 and "7x"
  // with 9 gives 9. A requested level is clamped instead: 40 becomes 22 and -2 becomes 1.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 6}, {"0", std::nullopt, 6},  {"23", std::nullopt, 6},
      {"-3", std::nullopt, 6},         {"+7", std::nullopt, 7}, {"7 ", std::nullopt, 6},
      {"abc", std::nullopt, 6},        {"22", std::nullopt, 22}, {"1", std::nullopt, 1},
      {"", std::nullopt, 6},           {"-", std::nullopt, 6},  {" 7", std::nullopt, 6},
      {"99999999999", std::nullopt, 6}, {"7x", 9, 9},           {std::nullopt, 40, 22},
      {std::nullopt, -2, 1},           {"3", 9, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compression_level_from(c.variable, c.requested), c.expected)
        << (c.variable ? std::string(*c.variable) : std::string("<unset>"));
  }
}

TEST(ServerCompressionModeCell, TakesTheFirstAcceptedPreferenceOnly) {
  // The cell is shared by the whole process and keeps its first accepted value, so a value left by
  // earlier code would make the next expectation fail.
  reset_preferred_compression_mode_for_tests();
  EXPECT_EQ(preferred_compression_mode(), ServerCompressionMode::NotSpecified);
  EXPECT_FALSE(set_preferred_compression_mode(0));
  EXPECT_FALSE(set_preferred_compression_mode(3));
  EXPECT_FALSE(set_preferred_compression_mode(5));
  EXPECT_EQ(preferred_compression_mode(), ServerCompressionMode::NotSpecified);
  EXPECT_TRUE(set_preferred_compression_mode(2));
  // Refused because 2 already occupies the cell; the next check confirms that the stored mode did
  // not change.
  EXPECT_FALSE(set_preferred_compression_mode(4));
  EXPECT_EQ(preferred_compression_mode(), ServerCompressionMode::Lz4);
  reset_preferred_compression_mode_for_tests();
  EXPECT_TRUE(set_preferred_compression_mode(1));
  EXPECT_EQ(preferred_compression_mode(), ServerCompressionMode::NoCompression);
  // Leaves the cell unset so that the mode chosen here does not carry over into later tests.
  reset_preferred_compression_mode_for_tests();
  EXPECT_EQ(compression_mode_name(ServerCompressionMode::Zstd), "Zstd");
}

TEST(CompressFragment, CompressedFormsDecompressToTheContent) {
  for (auto mode : {ServerCompressionMode::NotSpecified, ServerCompressionMode::Lz4, ServerCompressionMode::Zstd}) {
    for (std::size_t size : {std::size_t{200}, std::size_t{65536}, std::size_t{base::FRAGMENT_SIZE_THRESHOLD}}) {
      auto content = repetitive(size);
      const std::uint32_t kept_flags = 0x100;  // a bit of another owner survives
      auto result = compress_payload(plain(size, kept_flags), content, mode);
      ASSERT_TRUE(result.has_value()) << compression_mode_name(mode) << " " << size;
      // NotSpecified is expected to produce zstd, so only an explicit Lz4 request sets the LZ4
      // bit.
      const std::uint32_t expected_bit = mode == ServerCompressionMode::Lz4 ? FRAGMENT_FLAG_LZ4 : FRAGMENT_FLAG_ZSTD;
      EXPECT_EQ(result->fragment.flags, kept_flags | expected_bit);
      EXPECT_EQ(result->fragment.size_content, size);
      EXPECT_EQ(result->fragment.size_payload, result->payload.size());
      // Requires a saving of more than five percent, using integer division: for 200 bytes the
      // bound is 190, so the payload may take at most 189.
      EXPECT_LT(result->payload.size(), size * 95 / 100);
      auto back = decompress_fragment(result->fragment, result->payload.span());
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(std::equal(content.begin(), content.end(), back->content.data()));
      // Decompression must clear the compression bit, keep 0x100 and set the payload size back to
      // the content size, which gives exactly the descriptor that went in.
      EXPECT_EQ(back->fragment, plain(size, kept_flags));
    }
  }
}

TEST(CompressFragment, ZstdFramesAreSingleOneShotFrames) {
  auto content = repetitive(100000);
  auto result = compress_fragment(plain(content.size()), content, ServerCompressionMode::Zstd);
  ASSERT_TRUE(result.has_value());
  // These four bytes are the Zstandard magic number 0xFD2FB528 in little-endian order, so the
  // payload has to begin with a standard frame header.
  const auto* p = result->payload.data();
  EXPECT_EQ(p[0], 0x28);
  EXPECT_EQ(p[1], 0xb5);
  EXPECT_EQ(p[2], 0x2f);
  EXPECT_EQ(p[3], 0xfd);
}

// Content that does not shrink is reported through the error side of the result, but as an outcome
// of its own that callers can tell apart from a real failure. Empty content ends the same way.
TEST(CompressFragment, RandomContentIsIncompressibleInEveryCompressingMode) {
  for (std::size_t size : {std::size_t{100}, std::size_t{4096}}) {
    auto content = random_bytes(size, 11);
    for (auto mode : {ServerCompressionMode::NotSpecified, ServerCompressionMode::Lz4, ServerCompressionMode::Zstd}) {
      auto result = compress_payload(plain(size), content, mode);
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().incompressible()) << compression_mode_name(mode);
    }
  }
  auto empty = compress_fragment(plain(0), {}, ServerCompressionMode::Zstd);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().incompressible());
}

TEST(CompressFragment, RefusalsCarryTheirTexts) {
  // One byte over the limit, so the first case can supply as much data as its descriptor declares.
  // The other cases take a prefix of this buffer.
  auto content = repetitive(base::FRAGMENT_SIZE_THRESHOLD + 1);
  struct Case {
    const char* name;
    base::Fragment fragment;
    std::size_t data_size;
    ServerCompressionMode mode;
    bool not_supported;
    std::string text;
  };
  const std::size_t n = 1000;
  const Case cases[] = {
      {"over the limit", plain(base::FRAGMENT_SIZE_THRESHOLD + 1), content.size(), ServerCompressionMode::Zstd, false,
       "fragment has invalid sizes"},
      {"fragmented", plain(n, FRAGMENT_FLAG_FRAGMENTED), n, ServerCompressionMode::Zstd, false,
       "fragment incompatible with compression"},
      {"already compressed", plain(n, FRAGMENT_FLAG_LZ4), n, ServerCompressionMode::Zstd, false,
       "fragment incompatible with compression"},
      {"other low bit", plain(n, 0x40), n, ServerCompressionMode::Lz4, false,
       "fragment incompatible with compression"},
      {"sizes differ", base::Fragment{0, 900, 1000}, n, ServerCompressionMode::Zstd, false,
       "fragment incompatible with compression"},
      {"data too short", plain(n), n - 1, ServerCompressionMode::Zstd, false, "fragment has invalid sizes"},
      {"disabled", plain(n), n, ServerCompressionMode::NoCompression, false, "fragment compression disabled"},
      {"method 3", plain(n), n, ServerCompressionMode::Withdrawn, true,
       std::string(WITHDRAWN_MODE_REQUESTED_TEXT)},
  };
  for (const auto& c : cases) {
    auto result = compress_payload(c.fragment, std::span(content.data(), c.data_size), c.mode);
    ASSERT_FALSE(result.has_value()) << c.name;
    // Incompressible has to be ruled out first, because the next line dereferences the error.
    ASSERT_FALSE(result.error().incompressible()) << c.name;
    const auto& error = *result.error().error;
    // A NotSupported error puts a fixed prefix before its text when displayed, while an internal
    // error shows the bare text.
    if (c.not_supported) {
      ASSERT_TRUE(error.holds<error_set::NotSupported>()) << c.name;
      EXPECT_EQ(error.display(), "Operation not supported: " + c.text) << c.name;
    } else {
      ASSERT_TRUE(error.is_internal()) << c.name;
      EXPECT_EQ(error.display(), c.text) << c.name;
    }
  }
  // The limit itself is accepted.
  auto at_limit = compress_fragment(plain(base::FRAGMENT_SIZE_THRESHOLD), content, ServerCompressionMode::Lz4);
  // The buffer is one byte longer than the declared size, so this also shows that surplus data is
  // accepted, whereas the "data too short" case, with 999 bytes for 1000, is refused.
  EXPECT_TRUE(at_limit.has_value());
  // compress_fragment itself refuses method 3 with its own sentence.
  auto direct = compress_fragment(plain(n), content, ServerCompressionMode::Withdrawn);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().error->display(),
            "Operation not supported: " + std::string(WITHDRAWN_METHOD_UNSUPPORTED_TEXT));
}

// Runs 960 compressions across 48 threads that share one read-only buffer. The threads capture
// locals by reference, so they must be joined before the test returns, and joining also means that
// no call is still running when the pool is counted.
TEST(CompressFragment, ManyAtOnceKeepTheContextPoolBounded) {
  auto content = repetitive(20000);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 48; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (compress_fragment(plain(content.size()), content, ServerCompressionMode::Zstd)) good.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 48 * 20);
  EXPECT_LE(pooled_zstd_compression_contexts(), ZSTD_CONTEXT_POOL_SIZE);
  EXPECT_GE(pooled_zstd_compression_contexts(), 1u);
}

// Hashes the uncompressed content and leaves the second part of the address value-initialized.
base::Address address_of(std::span<const std::uint8_t> content) {
  return base::Address{payload_hash(content), {}};
}

TEST(DecodeLoadedFragment, DecompressesAndVerifiesAsAsked) {
  auto content = repetitive(50000);
  auto packed = compress_fragment(plain(content.size(), 0x10000), content, ServerCompressionMode::Zstd);
  ASSERT_TRUE(packed.has_value());
  const auto address = address_of(content);

  // The last two arguments ask for decompression and for verification. With both off, the address
  // is not checked and the very same storage comes back.
  auto untouched = decode_loaded_fragment(packed->payload, packed->fragment, base::Address{}, false, false);
  ASSERT_TRUE(untouched.has_value());
  EXPECT_TRUE(untouched->payload.same_storage(packed->payload));

  auto whole = decode_loaded_fragment(packed->payload, packed->fragment, address, true, true);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->fragment, plain(content.size(), 0x10000));
  EXPECT_TRUE(std::equal(content.begin(), content.end(), whole->payload.data()));

  // Verify alone hashes the content but hands back what was loaded.
  auto checked = decode_loaded_fragment(packed->payload, packed->fragment, address, false, true);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->fragment, packed->fragment);
  EXPECT_TRUE(checked->payload.same_storage(packed->payload));

  // The address names the content, never the compressed bytes.
  auto wrong = decode_loaded_fragment(packed->payload, packed->fragment, address_of(packed->payload.span()), false,
                                      true);
  ASSERT_FALSE(wrong.has_value());
  // The hash in the message is the one computed from the decompressed content, so it equals the
  // correct address even though the caller passed the hash of the packed bytes.
  EXPECT_EQ(wrong.error().display(), "fragment hash mismatch, got " + base::fmt_hex(address.hash.bytes));

  auto plain_payload = io::SharedBytes::copy_of(std::span<const std::uint8_t>(content));
  // A fragment without a compression bit passes through the decompress request unharmed, and its
  // hash is still checked, as the failing call after it shows.
  EXPECT_TRUE(decode_loaded_fragment(plain_payload, plain(content.size()), address, true, true).has_value());
  EXPECT_FALSE(decode_loaded_fragment(plain_payload, plain(content.size()), base::Address{}, true, true));
}

TEST(DecodeLoadedFragment, ADecompressionFailureKeepsItsKindAndGainsContext) {
  auto bad = io::SharedBytes::copy_of(std::string_view("not a frame at all"));
  // The descriptor matches the 18 bytes supplied, so the failure comes from their contents.
  // Verification is off, which keeps a hash mismatch from being the cause.
  auto internal = decode_loaded_fragment(bad, base::Fragment{FRAGMENT_FLAG_ZSTD, 18, 100}, base::Address{}, true,
                                         false);
  ASSERT_FALSE(internal.has_value());
  EXPECT_TRUE(internal.error().is_internal());
  // The same bytes under flag 0x10 fail with a different kind, NotSupported. That kind must still
  // be recognizable after the context text has been added, and the text is looked for in the debug
  // output.
  auto unknown = decode_loaded_fragment(bad, base::Fragment{0x10, 18, 100}, base::Address{}, true, false);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().holds<error_set::NotSupported>());
  EXPECT_NE(unknown.error().debug().find(DECOMPRESS_CONTEXT_TEXT), std::string::npos);
}

}  // namespace
}  // namespace kestrine::storage
