// The mutable store's bucket file, as bytes: a 16-byte header (version, level
// stamp and flags, count, checksum; little-endian: fanout_index.h's
// BUCKET_LEVEL_STAMP_OFFSET; older files hold 0 in both), the sorted index (count u32
// record numbers) and the 80-byte records. Parsing is a pure function of the
// file's bytes; the store does the file work around it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kestrine/base/store/store_buckets.h"

namespace kestrine::storage {

inline constexpr std::size_t MUTABLE_BUCKET_HEADER_SIZE = 16;
inline constexpr std::size_t MUTABLE_RECORD_SIZE = 80;
inline constexpr std::size_t MUTABLE_BYTES_PER_RECORD = 84;  // index value + record
inline constexpr std::uint32_t MUTABLE_BUCKET_VERSION = 3;
// The bytes read ahead in one step; a longer file is read to its end after.
inline constexpr std::size_t MUTABLE_BUCKET_READ_AHEAD = 262144;
// A larger file is taken for corrupt rather than read into memory (about 12.7
// million records; a bucket splits long before that below level 256).
inline constexpr std::uint64_t MUTABLE_BUCKET_SIZE_LIMIT = 1ull << 30;

// The highest number a newer program's version file is taken to hold (the four bytes of a small
// number): a file holding more, or anything but four bytes, above the current version is damaged.
inline constexpr std::uint32_t MAX_NEWER_MUTABLE_STORE_VERSION = 255;
inline constexpr const char* INCOMPATIBLE_MUTABLE_BUCKET_TEXT =
    "Incompatible store version encountered, please update your client to the latest version";

struct ParsedMutableBucket {
  std::uint32_t version = MUTABLE_BUCKET_VERSION;  // 3 for an empty bucket
  std::vector<std::uint32_t> positions;
  std::vector<base::MutableEntry> records;
};
// A version from 4 to 65,534: written by a newer program, never corruption.
struct IncompatibleMutableBucket {
  std::uint32_t version = 0;
};
struct CorruptMutableBucket {
  std::string reason;
};
using MutableBucketParse = std::variant<ParsedMutableBucket, IncompatibleMutableBucket, CorruptMutableBucket>;

// A bucket file's parts as its bytes hold them, checked as `parse_mutable_bucket`
// checks them: `positions` the count u32 record numbers (little-endian),
// `records` the count 80-byte records. Both point into the bytes checked.
struct MutableBucketView {
  std::uint32_t version = MUTABLE_BUCKET_VERSION;  // 3 for an empty bucket
  std::uint64_t count = 0;
  std::span<const std::uint8_t> positions;
  std::span<const std::uint8_t> records;
};
using MutableBucketCheck = std::variant<MutableBucketView, IncompatibleMutableBucket, CorruptMutableBucket>;

// The checks of `parse_mutable_bucket` with nothing copied.
MutableBucketCheck check_mutable_bucket(std::span<const std::uint8_t> bytes, std::uint64_t file_size);

// `bytes` are the file's first bytes (at most `file_size`); records are read
// from them only when they hold the whole file, otherwise `rest_reason`
// names the missing part ("read bucket data: ..."). The index must be a
// permutation of 0..count-1: a value >= count or a repeated one is corruption.
MutableBucketParse parse_mutable_bucket(std::span<const std::uint8_t> bytes, std::uint64_t file_size);

// The header bytes of a bucket file.
// `level_stamp` goes into the first reserved word (BUCKET_LEVEL_STAMP_OFFSET, fanout_index.h).
std::array<std::uint8_t, MUTABLE_BUCKET_HEADER_SIZE> mutable_bucket_header(std::uint32_t version, std::uint32_t count,
                                                                          std::uint32_t level_stamp = 0);

}  // namespace kestrine::storage
