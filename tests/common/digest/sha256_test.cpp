/*
 * Compares SHA-256 results with known digests, through both the one-shot function and the
 * incremental object. Feeding the same bytes in different pieces, or hashing on several threads at
 * once, must not change the result.
 */
#include "common/digest/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vellumo::common::digest {
namespace {

constexpr std::string_view EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, KnownDigestsAndTheirPrefixes) {
  EXPECT_EQ(sha256_hex(""), EMPTY);
  EXPECT_EQ(sha256_hex("abc"), ABC);
  // The length argument counts digest bytes, not characters: 6 bytes print as 12 hex digits.
  EXPECT_EQ(sha256_hex("abc", 6), ABC.substr(0, 12));
  EXPECT_EQ(sha256_hex("abc", 0), "");
  EXPECT_EQ(sha256_hex("abc", 99), ABC);  // never more than the digest
  // The explicit length keeps the zero byte and the "b" after it; a hash that stopped at the zero
  // would equal that of "a".
  EXPECT_EQ(sha256_hex(std::string_view("a\0b", 3)), sha256_hex(std::string("a\0b", 3)));
  EXPECT_NE(sha256_hex(std::string_view("a\0b", 3)), sha256_hex("a"));
}

TEST(Sha256, ChunksSplitAnywhereGiveTheOneShotDigest) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  // Both ends are included, so the first and last rounds pass one empty chunk.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Sha256 sha;
    sha.update(std::string_view(text).substr(0, cut));
    sha.update(text.data() + cut, text.size() - cut);
    EXPECT_EQ(sha.hex(), "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592") << cut;
  }
  Sha256 nothing;
  EXPECT_EQ(nothing.hex(16), EMPTY.substr(0, 32));
}

TEST(Sha256, ThreadsHashingAtOnceAgree) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Each thread writes only its own slot, and the vector already has its full size, so no
    // element moves meanwhile.
    threads.emplace_back([&results, i] { results[i] = sha256_hex("abc"); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, ABC);
}

}  // namespace
}  // namespace vellumo::common::digest
