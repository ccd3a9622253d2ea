// The merge dirty-tracking carry: its layout, the blobs refused whole, the
// entries left out and the parent match in either order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrine/revision/commit/commit.h"

namespace kestrine::revision::commit {
namespace {

base::Hash hash_of(std::uint8_t value) {
  base::Hash hash;
  hash.bytes.fill(value);
  return hash;
}

// Writes the low byte first: 0x0102 becomes 02 01 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Lays out an 80-byte header (magic 4, version 4, two parents of 32 each, count 4, four unread
// bytes), then each entry as a length and its raw bytes without padding. `count` is separate from
// the number of entries so that a test can make the two disagree.
std::vector<std::uint8_t> carry_blob(const std::vector<std::string>& entries, std::uint32_t count,
                                     std::uint32_t version = 1) {
  std::vector<std::uint8_t> out = {'M', 'D', 'T', 'B'};
  put_u32(out, version);
  out.insert(out.end(), 32, 0xA1);
  out.insert(out.end(), 32, 0xB2);
  put_u32(out, count);
  put_u32(out, 0xDEADBEEF);  // not read
  for (const auto& entry : entries) {
    put_u32(out, static_cast<std::uint32_t>(entry.size()));
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}

std::vector<std::string> texts(const MergeCarry& carry) {
  std::vector<std::string> out;
  for (const auto& path : carry.paths) out.emplace_back(path.text());
  return out;
}

TEST(MergeCarry, ReadsParentsAndPaths) {
  auto carry = parse_merge_carry(carry_blob({"a/b.txt", "c"}, 2));
  ASSERT_TRUE(carry);
  EXPECT_EQ(carry->first_parent, hash_of(0xA1));
  EXPECT_EQ(carry->second_parent, hash_of(0xB2));
  EXPECT_EQ(texts(*carry), (std::vector<std::string>{"a/b.txt", "c"}));
}

TEST(MergeCarry, MalformedBlobsGiveNoCarry) {
  // With no entries the blob is exactly the 80-byte header, so dropping one byte leaves 79, too
  // short to read.
  auto short_blob = carry_blob({}, 0);
  short_blob.pop_back();
  auto bad_magic = carry_blob({}, 0);
  bad_magic[0] = 'X';
  // The entry still announces 6 bytes, but only 5 are left.
  auto truncated = carry_blob({"abcdef"}, 1);
  truncated.pop_back();
  const std::vector<std::vector<std::uint8_t>> cases = {
      short_blob,
      bad_magic,
      carry_blob({}, 0, 2),
      truncated,
      carry_blob({"a"}, 2),          // fewer entries than counted
      carry_blob({"\xff\xfe"}, 1),   // not UTF-8
      carry_blob({}, 0xFFFFFFFF),    // a count the blob cannot hold
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_FALSE(parse_merge_carry(cases[i])) << i;
}

TEST(MergeCarry, AnEntryThatIsNoPathIsLeftOut) {
  // "../escape" is valid text but no repository path. Unlike broken UTF-8, it costs just its own
  // entry: the reader goes on to the third one. The count of 3 still includes it.
  auto carry = parse_merge_carry(carry_blob({"keep", "../escape", "also/kept"}, 3));
  ASSERT_TRUE(carry);
  EXPECT_EQ(texts(*carry), (std::vector<std::string>{"keep", "also/kept"}));
}

TEST(MergeCarry, ParentsMatchInEitherOrder) {
  MergeCarry carry{hash_of(1), hash_of(2), {}};
  EXPECT_TRUE(carry_matches(carry, hash_of(1), hash_of(2)));
  EXPECT_TRUE(carry_matches(carry, hash_of(2), hash_of(1)));
  EXPECT_FALSE(carry_matches(carry, hash_of(1), hash_of(3)));
  // Hash 1 is one of the carry's parents, but naming it twice leaves hash 2 unmatched. Testing
  // each argument for membership alone would accept this pair.
  EXPECT_FALSE(carry_matches(carry, hash_of(1), hash_of(1)));
}

}  // namespace
}  // namespace kestrine::revision::commit
