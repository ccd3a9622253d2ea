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

  // The rest. A payload may begin with zeros: any zero of a run the rest
  // follows on may be its start.
  const std::size_t from = zeros_from < p ? zeros_from : p;
  const std::span<const std::uint8_t> rest = bytes.subspan(from);
  const std::size_t m = rest.size();
  auto over_limit = [&] {
    // A payload already read as lost stays so.
    if (out.kind != UnlistedKind::lost) out.kind = UnlistedKind::unaccounted;
    return out;
  };
  auto lost = [&](const base::Hash& hash) {
    out.kind = UnlistedKind::lost;
    if (!out.lost) out.lost = hash;
    return out;
  };
  // One whole payload, from either start: of listed content (an obliterated
  // entry's, whose size is gone with it), it goes; else it is as good as one
  // byte of the hash tells.
  for (const std::size_t start : {std::size_t{0}, p - from}) {
    const std::span<const std::uint8_t> piece = rest.subspan(start);
    if (auto frame = zstd_frame_at(piece); frame && frame->first == piece.size() && frame->second.bytes[0] == group) {
      if (listed(frame->second)) return out;
      return lost(frame->second);
    }
    if (piece.size() <= base::FRAGMENT_SIZE_THRESHOLD) {
      const base::Hash hash = payload_hash(piece);
      if (hash.bytes[0] == group) {
        if (listed(hash)) return out;
        return lost(hash);
      }
    }
  }
  // Payloads laid back to back, every way at once, where the rest is short
  // enough: a position once reached is extended by every length whose prefix
  // hashes into the group, by a zstd frame of the group's, and over a run of
  // zeros. Read so to its end, the rest is held lost; a longer rest is only
  // looked at for a prefix that reads so. A prefix alone proves nothing
  // either way (most bytes of some length have one): such a rest is kept.
  // A position is reached by pieces all of listed content or zeros (1), or
  // by a way with a piece of content no entry lists (2), which wins.
  const bool tiling = m <= UNLISTED_TILING_LIMIT;
  std::vector<std::uint8_t> reached(m + 1, 0);
  std::vector<base::Hash> lost_by(tiling ? m + 1 : 0);  // where reached is 2: one unlisted piece on the way
  for (std::size_t q = 0; q <= p - from; ++q) reached[q] = 1;  // each zero before the rest may start it
  bool prefix_read = false;
  auto reach = [&](std::size_t at, std::size_t to, const base::Hash* piece) {
    if (!tiling) return;
    const bool unlisted = piece != nullptr && !listed(*piece);
    const std::uint8_t state = unlisted ? 2 : reached[at];
    if (state <= reached[to]) return;
    reached[to] = state;
    if (state == 2) lost_by[to] = unlisted ? *piece : lost_by[at];
  };
  std::size_t spread_until = 0;  // the end of the run of zeros last spread over
  for (std::size_t q = 0; q < m; ++q) {
    if (!reached[q]) continue;
    if (!tiling && q > p - from) continue;
    if (rest[q] == 0 && (q >= spread_until || reached[q] == 2)) {
      std::size_t r = q;
      while (r < m && rest[r] == 0) ++r;
      reach(q, r, nullptr);
      spread_until = r;
    }
    if (auto frame = zstd_frame_at(rest.subspan(q)); frame && frame->second.bytes[0] == group) {
      reach(q, q + frame->first, &frame->second);
      prefix_read = true;
    }
    const std::size_t longest = std::min<std::size_t>(m - q, base::FRAGMENT_SIZE_THRESHOLD);
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    for (std::size_t length = 1; length <= longest; ++length) {
      if (++out.work > work_limit) return over_limit();
      blake3_hasher_update(&hasher, rest.data() + q + length - 1, 1);
      std::uint8_t first = 0;
      blake3_hasher_finalize(&hasher, &first, 1);
      if (first != group) continue;
      prefix_read = true;
      if (!tiling) break;  // the first prefix that reads so is all a long rest is asked
      base::Hash hash;
      blake3_hasher_finalize(&hasher, hash.bytes.data(), hash.bytes.size());
      reach(q, q + length, &hash);
    }
  }
  if (tiling && reached[m] == 2) {
    out.kind = UnlistedKind::lost;
    if (!out.lost) out.lost = lost_by[m];
  } else if (tiling && reached[m] == 1 && out.kind != UnlistedKind::lost) {
    out.kind = UnlistedKind::released;
  } else if (out.kind != UnlistedKind::lost) {
    // A put writes one payload of at most FRAGMENT_SIZE_THRESHOLD bytes; cut short, it leaves fewer.
    const bool could_be_cut = !prefix_read && n - p < base::FRAGMENT_SIZE_THRESHOLD;
    out.kind = could_be_cut ? UnlistedKind::cut_short : UnlistedKind::unaccounted;
  }
  return out;
}

}  // namespace kestrine::storage
