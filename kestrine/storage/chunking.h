// Cutting a buffer into chunks: by a fixed step, or content-defined with
// FastCDC (2020 form, normalisation level 1). The content-defined cut points
// decide the addresses of stored fragments, so every constant here is binding:
// the same bytes are always cut at the same places.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "kestrine/error-set/sets.h"

namespace kestrine::storage {

inline constexpr std::uint64_t CHUNK_MIN_SIZE = 32768;
inline constexpr std::uint64_t CHUNK_AVERAGE_SIZE = 65536;
inline constexpr std::uint64_t CHUNK_MAX_SIZE = 262144;
// Masks of the first (strict, 17 bits) and second (loose, 15 bits) phase.
inline constexpr std::uint64_t CHUNK_MASK_STRICT = 0x0000d90703537000ULL;
inline constexpr std::uint64_t CHUNK_MASK_LOOSE = 0x0000d90f03530000ULL;

// G[b]: the first 8 bytes, read big-endian, of the MD5 digest of 64 bytes all
// equal to b.
extern const std::array<std::uint64_t, 256> GEAR_TABLE;

// One piece of a buffer.
struct ChunkRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// The length of the chunk that starts at the front of `region` (1 to
// min(region size, 262144); 0 only for an empty region).
std::uint64_t fastcdc_cut(std::span<const std::uint8_t> region);
// The same cut with other masks in place of the strict and the loose one:
// with masks of few bits, cuts fall often and anywhere in the scan (tests).
std::uint64_t fastcdc_cut_with_masks(std::span<const std::uint8_t> region, std::uint64_t strict_mask,
                                     std::uint64_t loose_mask);

// The chunks of `buffer`, in order, covering it from offset 0 without gaps.
// Fixed mode cuts `step` bytes at a time (the last chunk holds the rest) and
// refuses a step of 0 (InvalidArguments); content-defined mode ignores `step`.
std::expected<std::vector<ChunkRange>, error_set::StorageError> split_into_chunks(
    std::span<const std::uint8_t> buffer, bool fixed, std::uint64_t step);

}  // namespace kestrine::storage
