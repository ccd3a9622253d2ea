// Undoing the compression of a stored fragment. A fragment's flags say how its
// payload is stored: bit 0 fragmented (a fragment list), bits 1 to 7 the
// compression field (bit 1 LZ4 block, bit 2 the withdrawn method 3, bit 3 a zstd
// frame). The content of one fragment is at most FRAGMENT_SIZE_THRESHOLD bytes;
// the announced size is checked against that limit before anything is
// allocated, so a stored or received header can never make us allocate more.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "kestrine/base/types.h"
#include "kestrine/error-set/error_set.h"
#include "kestrine/io/driver/buffers.h"

namespace kestrine::storage {

inline constexpr std::string_view COMPRESS_LOG_TARGET = "kestrine_storage::compress";

inline constexpr std::uint32_t FRAGMENT_FLAG_FRAGMENTED = 0x1;
inline constexpr std::uint32_t FRAGMENT_COMPRESSION_MASK = 0xfe;
inline constexpr std::uint32_t FRAGMENT_FLAG_LZ4 = 0x2;
inline constexpr std::uint32_t FRAGMENT_FLAG_WITHDRAWN = 0x4;
inline constexpr std::uint32_t FRAGMENT_FLAG_ZSTD = 0x8;
// The flag bits that survive decompression: 0, 8, 9 and 16 to 21.
inline constexpr std::uint32_t DECOMPRESSED_FLAGS_MASK = 0x3f0301;
// Decompression contexts kept for reuse, at most.
inline constexpr std::uint32_t ZSTD_CONTEXT_POOL_SIZE = 32;

struct CompressionErrorTag {
  static constexpr std::string_view name = "CompressionError";
};
using CompressionError = error_set::ErrorSet<CompressionErrorTag, error_set::NotSupported, error_set::Internal>;

inline constexpr std::string_view INVALID_SIZES_TEXT = "fragment has invalid sizes";
inline constexpr std::string_view INVALID_COMPRESSED_DATA_TEXT = "invalid compressed data";
inline constexpr std::string_view NO_ZSTD_CONTEXT_TEXT = "failed to allocate zstd context";
inline constexpr std::string_view UNKNOWN_COMPRESSION_TEXT =
    "encountered a fragment with an unknown compression algorithm; update the client";
inline constexpr std::string_view WITHDRAWN_METHOD_TEXT =
    "encountered a fragment compressed with method 3, which this client was built without support for";

struct DecompressedFragment {
  base::Fragment fragment;  // compression field cleared, size_payload = size_content
  io::SharedBytes content;  // exactly size_content bytes
};

// Decompresses into a new buffer of size_content bytes.
std::expected<DecompressedFragment, CompressionError> decompress_fragment(const base::Fragment& fragment,
                                                                          std::span<const std::uint8_t> payload);

// Decompresses into the first size_content bytes of `destination`; returns the new record.
std::expected<base::Fragment, CompressionError> decompress_fragment_into(const base::Fragment& fragment,
                                                                         std::span<const std::uint8_t> payload,
                                                                         std::span<std::uint8_t> destination);

// Decompression contexts currently pooled (for tests of the pool's bound).
std::uint32_t pooled_zstd_decompression_contexts();

}  // namespace kestrine::storage
