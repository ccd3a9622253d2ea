// Reading the dirty paths a merge hands over to the commit that follows it.
#include <cstring>

#include "common/text/utf8.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/commit/commit.h"

namespace kestrine::revision::commit {
namespace {

// Decodes a stored blob into two parent hashes and a list of paths. parse_merge_carry checks size,
// magic and version before it reads any field, then walks length-prefixed entries; merge_carry_key
// gives the key for such a blob, and carry_matches tells whether a decoded carry belongs to a
// given pair of parents.
constexpr std::uint8_t CARRY_MAGIC[4] = {'M', 'D', 'T', 'B'};
constexpr std::uint32_t CARRY_VERSION = 1;

// Little-endian: bytes 2C 01 00 00 give 300. Nothing is bounds-checked here, so the caller must
// know that four bytes remain.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

base::Hash read_hash(std::span<const std::uint8_t> bytes, std::size_t at) {
  base::Hash hash;
  std::memcpy(hash.bytes.data(), bytes.data() + at, hash.bytes.size());
  return hash;
}

}  // namespace

keys::StoreKey merge_carry_key() {
  return keys::StoreKey{keys::content_hash({anchor::KEY_NAMESPACE, MERGE_CARRY_KEY}), 0};
}

std::optional<MergeCarry> parse_merge_carry(std::span<const std::uint8_t> blob) {
  if (blob.size() < MERGE_CARRY_HEADER_SIZE) return std::nullopt;
  if (std::memcmp(blob.data(), CARRY_MAGIC, sizeof(CARRY_MAGIC)) != 0) return std::nullopt;
  if (read_u32(blob, 4) != CARRY_VERSION) return std::nullopt;
  MergeCarry carry;
  carry.first_parent = read_hash(blob, 8);
  carry.second_parent = read_hash(blob, 40);
  const std::uint32_t count = read_u32(blob, 72);
  // Every entry takes at least its 4-byte length, so the blob bounds the walk.
  std::size_t at = MERGE_CARRY_HEADER_SIZE;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (blob.size() - at < 4) return std::nullopt;
    const std::uint32_t length = read_u32(blob, at);
    at += 4;
    // Subtracting is sound because at never passes the blob's end. With 6 bytes left and a length
    // of 3, only 2 remain after the length field, so the blob is refused.
    if (blob.size() - at < length) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(blob.data() + at), length);
    at += length;
    if (!vellumo::common::text::is_valid_utf8(text)) return std::nullopt;
    // Invalid UTF-8 rejects the whole blob, but a path that cannot be converted is just skipped,
    // so paths may hold fewer than count entries.
    if (auto path = paths::repo_path_from_relative(text)) carry.paths.push_back(std::move(*path));
  }
  return carry;
}

bool carry_matches(const MergeCarry& carry, const base::Hash& parent, const base::Hash& other) {
  return (carry.first_parent == parent && carry.second_parent == other) ||
         (carry.first_parent == other && carry.second_parent == parent);
}

}  // namespace kestrine::revision::commit
