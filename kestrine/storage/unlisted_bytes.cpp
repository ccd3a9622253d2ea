#include "kestrine/storage/unlisted_bytes.h"

#include <blake3.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kestrine/storage/compression.h"
#include "kestrine/storage/hashes.h"

namespace kestrine::storage {

namespace {

constexpr std::uint8_t kZstdMagic[4] = {0x28, 0xb5, 0x2f, 0xfd};

// The length and content hash of a zstd frame at the start of `bytes` whose
// content is one fragment's, if there is one.
std::optional<std::pair<std::size_t, base::Hash>> zstd_frame_at(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof kZstdMagic || std::memcmp(bytes.data(), kZstdMagic, sizeof kZstdMagic) != 0) {
    return std::nullopt;
  }
  const std::size_t length = ZSTD_findFrameCompressedSize(bytes.data(), bytes.size());
  if (ZSTD_isError(length) || length == 0 || length > bytes.size() || length > base::FRAGMENT_SIZE_THRESHOLD) {
    return std::nullopt;
  }
  const unsigned long long content = ZSTD_getFrameContentSize(bytes.data(), length);
  if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR ||
      content > base::FRAGMENT_SIZE_THRESHOLD) {
    return std::nullopt;
  }
  const base::Fragment fragment{FRAGMENT_FLAG_ZSTD, static_cast<std::uint32_t>(length), content};
  auto decompressed = decompress_fragment(fragment, bytes.first(length));
  if (!decompressed) return std::nullopt;
  return std::pair(length, payload_hash(decompressed->content.span()));
}

}  // namespace

std::string_view unlisted_kind_name(UnlistedKind kind) {
  switch (kind) {
    case UnlistedKind::released: return "released";
    case UnlistedKind::cut_short: return "cut short";
    case UnlistedKind::lost: return "lost";
    case UnlistedKind::unaccounted: return "unaccounted";
  }
  return "?";
}

namespace {

// The length of a copy of listed content at the start of `bytes`: the first
// listed size whose prefix hashes to listed content.
std::optional<std::size_t> listed_copy_at(std::span<const std::uint8_t> bytes,
                                          const std::function<bool(const base::Hash&)>& listed,
                                          std::span<const std::uint32_t> sizes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::size_t hashed = 0;
  for (const std::uint32_t size : sizes) {
    if (size == 0) continue;
    if (size > bytes.size()) break;
    blake3_hasher_update(&hasher, bytes.data() + hashed, size - hashed);
    hashed = size;
    base::Hash hash;
    blake3_hasher_finalize(&hasher, hash.bytes.data(), hash.bytes.size());
    if (listed(hash)) return size;
  }
  return std::nullopt;
}

}  // namespace

UnlistedReading read_unlisted_bytes(std::span<const std::uint8_t> bytes, std::uint8_t group,
                                    const std::function<bool(const base::Hash&)>& listed,
                                    std::span<const std::uint32_t> listed_sizes, std::uint64_t work_limit) {
  UnlistedReading out;
  out.kind = UnlistedKind::released;
  const std::size_t n = bytes.size();
  // The pieces that can be told for sure, from the start.
  std::size_t p = 0;
  std::size_t zeros_from = n;  // the start of the run of zeros that ends at p, if one does
  while (p < n) {
    if (bytes[p] == 0) {
      const std::size_t from = p;
      while (p < n && bytes[p] == 0) ++p;
      zeros_from = from;
      continue;
    }
    const std::span<const std::uint8_t> rest = bytes.subspan(p);
    if (auto frame = zstd_frame_at(rest); frame && frame->second.bytes[0] == group) {
      if (!listed(frame->second) && !out.lost) {
        out.kind = UnlistedKind::lost;
        out.lost = frame->second;
      }
      p += frame->first;
      zeros_from = n;
      continue;
    }
    if (auto copy = listed_copy_at(rest, listed, listed_sizes)) {
      p += *copy;
      zeros_from = n;
      continue;
    }
    break;
  }
  if (p == n) return out;

  // The rest is a cut-short put's only if no prefix of it reads as a whole
  // raw payload of the group: a payload whose entry was lost would, and so
  // would the rest of a payload cut short after it. A payload may begin with
  // zeros, so each start in a run of zeros just before the rest is tried too.
  const std::size_t first_start = zeros_from < p ? zeros_from : p;
  for (std::size_t q = first_start; q <= p; ++q) {
    const std::size_t longest = std::min<std::size_t>(n - q, base::FRAGMENT_SIZE_THRESHOLD);
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    for (std::size_t length = 1; length <= longest; ++length) {
      if (++out.work > work_limit) {
        out.kind = UnlistedKind::unaccounted;
        out.lost.reset();
        return out;
      }
      blake3_hasher_update(&hasher, bytes.data() + q + length - 1, 1);
      std::uint8_t first = 0;
      blake3_hasher_finalize(&hasher, &first, 1);
      if (first != group) continue;
      base::Hash hash;
      blake3_hasher_finalize(&hasher, hash.bytes.data(), hash.bytes.size());
      out.kind = UnlistedKind::lost;
      if (!out.lost) out.lost = hash;
      return out;
    }
  }
  if (out.kind != UnlistedKind::lost) {
    // A put writes one payload of at most FRAGMENT_SIZE_THRESHOLD bytes; cut short, it leaves fewer.
    out.kind = n - p < base::FRAGMENT_SIZE_THRESHOLD ? UnlistedKind::cut_short : UnlistedKind::unaccounted;
  }
  return out;
}

}  // namespace kestrine::storage
