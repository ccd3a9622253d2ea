// The immutable store's bucket file, as bytes, in its five versions: a 16-byte
// header (version, level stamp and flags, count, checksum: fanout_index.h's
// BUCKET_LEVEL_STAMP_OFFSET; older files hold 0 in both), the sorted index (count u32
// entry numbers) and the entries: 96-byte records in versions 4 and 5, 88-byte
// legacy records (without last_access) in versions 1 to 3. The count the file
// must carry is (length - 16) / table[version], with the table 100, 96, 96,
// 100, 100. Parsing is a pure function of the file's bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrine/base/store/store_buckets.h"

namespace kestrine::storage {

inline constexpr std::size_t IMMUTABLE_BUCKET_HEADER_SIZE = 16;
inline constexpr std::size_t IMMUTABLE_ENTRY_SIZE = 96;
inline constexpr std::size_t IMMUTABLE_LEGACY_ENTRY_SIZE = 88;
inline constexpr std::uint32_t IMMUTABLE_BUCKET_VERSION = 5;
inline constexpr std::size_t IMMUTABLE_BUCKET_READ_AHEAD = 262144;
inline constexpr std::uint64_t IMMUTABLE_BUCKET_SIZE_LIMIT = 1ull << 30;

struct ParsedImmutableBucket {
  std::uint32_t version = IMMUTABLE_BUCKET_VERSION;
  std::vector<std::uint32_t> positions;
  std::vector<base::ImmutableEntry> entries;  // legacy entries widened, last_access 0
  bool needs_packstore_upgrade = false;       // entries from version 1 or 2
  bool dirty = false;                         // entries from version 1 to 3: rewrite
};
// A version from 6 to 65,534: written by a newer program, never corruption.
struct IncompatibleImmutableBucket {
  std::uint32_t version = 0;
};
struct CorruptImmutableBucket {
  std::string reason;
};
using ImmutableBucketParse =
    std::variant<ParsedImmutableBucket, IncompatibleImmutableBucket, CorruptImmutableBucket>;

// A bucket file's parts as its bytes hold them, checked as
// `parse_immutable_bucket` checks them: `positions` the count u32 entry
// numbers (little-endian), `entries` the count records of `entry_size` bytes
// (88 for a legacy file, else 96). Both point into the bytes checked.
struct ImmutableBucketView {
  std::uint32_t version = IMMUTABLE_BUCKET_VERSION;
  std::uint64_t count = 0;
  std::size_t entry_size = IMMUTABLE_ENTRY_SIZE;
  std::span<const std::uint8_t> positions;
  std::span<const std::uint8_t> entries;
  bool needs_packstore_upgrade = false;
  bool dirty = false;
};
using ImmutableBucketCheck = std::variant<ImmutableBucketView, IncompatibleImmutableBucket, CorruptImmutableBucket>;

// The checks of `parse_immutable_bucket` with nothing copied.
ImmutableBucketCheck check_immutable_bucket(std::span<const std::uint8_t> bytes, std::uint64_t file_size,
                                            std::string_view path_text);

// `bytes` hold the whole file of `file_size` bytes, or less when it could not
// be read to its end; `path_text` goes into the count message. An index value
// >= count or a repeated one is corruption.
ImmutableBucketParse parse_immutable_bucket(std::span<const std::uint8_t> bytes, std::uint64_t file_size,
                                            std::string_view path_text);

std::string incompatible_immutable_bucket_text(std::uint32_t version);

// `level_stamp` goes into the first reserved word (BUCKET_LEVEL_STAMP_OFFSET, fanout_index.h).
std::array<std::uint8_t, IMMUTABLE_BUCKET_HEADER_SIZE> immutable_bucket_header(std::uint32_t version,
                                                                              std::uint32_t count,
                                                                              std::uint32_t level_stamp = 0);

}  // namespace kestrine::storage
