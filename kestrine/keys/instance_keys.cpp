#include "kestrine/keys/instance_keys.h"

#include <blake3.h>

#include <cstring>

// The compression function of the same BLAKE3 sources, for texts of one chunk.
extern "C" {
#include <blake3_impl.h>
}

namespace kestrine::keys {

base::Hash content_hash(std::initializer_list<std::string_view> parts) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (auto p : parts) blake3_hasher_update(&hasher, p.data(), p.size());
  base::Hash out;
  blake3_hasher_finalize(&hasher, out.bytes.data(), out.bytes.size());
  return out;
}

namespace {

constexpr std::size_t kChunkBytes = BLAKE3_CHUNK_LEN;
constexpr std::size_t kBlockBytes = BLAKE3_BLOCK_LEN;

}  // namespace

PrefixedHash::PrefixedHash(std::string_view prefix) : prefix_(prefix) {
  std::memcpy(cv_.data(), IV, sizeof(IV));
  // Every whole block of the prefix is followed by at least one more byte of
  // each text hashed (an empty rest is hashed by the hasher): none of them
  // is a chunk's last block. Within one chunk only.
  if (prefix_.size() >= kChunkBytes) return;
  for (; absorbed_ + kBlockBytes <= prefix_.size(); absorbed_ += kBlockBytes) {
    const auto* block = reinterpret_cast<const std::uint8_t*>(prefix_.data() + absorbed_);
    blake3_compress_in_place(cv_.data(), block, kBlockBytes, 0, absorbed_ == 0 ? CHUNK_START : 0);
  }
}

base::Hash PrefixedHash::hash(std::string_view rest) const {
  const std::size_t total = prefix_.size() + rest.size();
  if (rest.empty() || total > kChunkBytes) return content_hash({prefix_, rest});
  // The text after the absorbed blocks, at most one chunk.
  std::array<std::uint8_t, kChunkBytes> tail{};
  const std::size_t from_prefix = prefix_.size() - absorbed_;
  std::memcpy(tail.data(), prefix_.data() + absorbed_, from_prefix);
  std::memcpy(tail.data() + from_prefix, rest.data(), rest.size());
  std::size_t left = from_prefix + rest.size();
  std::array<std::uint32_t, 8> cv = cv_;
  std::size_t done = absorbed_;
  const std::uint8_t* block = tail.data();
  for (; left > kBlockBytes; left -= kBlockBytes, done += kBlockBytes, block += kBlockBytes) {
    blake3_compress_in_place(cv.data(), block, kBlockBytes, 0, done == 0 ? CHUNK_START : 0);
  }
  // The last block, zero-padded (the tail buffer is), ends the chunk, which
  // is the root.
  std::array<std::uint8_t, kBlockBytes> last{};
  std::memcpy(last.data(), block, left);
  blake3_compress_in_place(cv.data(), last.data(), static_cast<std::uint8_t>(left), 0,
                           static_cast<std::uint8_t>((done == 0 ? CHUNK_START : 0) | CHUNK_END | ROOT));
  base::Hash out;
  for (std::size_t w = 0; w < cv.size(); ++w) {
    for (std::size_t b = 0; b < 4; ++b) out.bytes[w * 4 + b] = static_cast<std::uint8_t>(cv[w] >> (8 * b));
  }
  return out;
}

StoreKey instance_store_key(std::string_view name_space, std::string_view item, const base::InstanceId& instance) {
  std::string id = base::fmt_hex(instance.data);
  return StoreKey{content_hash({name_space, item, id}), kInstanceItemKind};
}

StoreKey instance_metadata_key(std::string_view name_space, const base::InstanceId& instance) {
  std::string id = base::fmt_hex(instance.data);
  return StoreKey{content_hash({name_space, "instance-metadata", id}), kInstanceMetadataKind};
}

}  // namespace kestrine::keys
