/*
 * Turns the bytes of a bucket file into a checked view or an owned copy, and builds the header for
 * writing one. The check goes from header to lengths, checksum and sorted index, each step relying
 * on the bounds the one before it proved. Parsing runs that same check and then copies, so both
 * accept exactly the same files. A view borrows the caller's buffer, which must outlive it.
 */
#include "kestrine/storage/immutable_bucket_format.h"

#include <cstring>
#include <string>

#include "kestrine/storage/fanout_index.h"

namespace kestrine::storage {

namespace {

// Divisors for the count, by version. For 4 and 5, 100 is a 4-byte index value plus a 96-byte
// record. For 1 to 3 the divisor exceeds the 92 bytes read per entry, so bytes are left over at
// the end. Slot 0 is never divided by, as version 0 is refused earlier.
constexpr std::uint64_t kBytesPerEntry[6] = {0, 100, 96, 96, 100, 100};

// Built byte by byte, so neither alignment nor host byte order matters; the caller ensures four
// readable bytes.
std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

CorruptImmutableBucket corrupt(std::string reason) { return CorruptImmutableBucket{std::move(reason)}; }

}  // namespace

std::string incompatible_immutable_bucket_text(std::uint32_t version) {
  return "Incompatible store version " + std::to_string(version) +
         " encountered, please update your client to the latest version";
}

ImmutableBucketCheck check_immutable_bucket(std::span<const std::uint8_t> bytes, std::uint64_t file_size,
                                            std::string_view path_text) {
  if (file_size < IMMUTABLE_BUCKET_HEADER_SIZE || bytes.size() < IMMUTABLE_BUCKET_HEADER_SIZE) {
    return corrupt("file size " + std::to_string(file_size) + " smaller than header size " +
                   std::to_string(IMMUTABLE_BUCKET_HEADER_SIZE));
  }
  std::uint32_t version = read_u32(bytes.data());
  // Must precede the table look-up, which has slots only up to 5. Kept apart from corruption
  // because the index may delete a corrupt file but only refuses an incompatible one.
  if (version >= 6 && version <= 65534) return IncompatibleImmutableBucket{version};
  if (version == 0 || version >= 65535) return corrupt("invalid store version " + std::to_string(version));
  std::uint64_t count = (file_size - IMMUTABLE_BUCKET_HEADER_SIZE) / kBytesPerEntry[version];
  ImmutableBucketView view;
  view.version = version;
  // A file cut short of the entries its header names is corrupt, also when
  // not one whole entry is left: never an empty bucket.
  std::uint32_t header_count = read_u32(bytes.data() + 8);
  // A version 5 file of 316 bytes gives (316 - 16) / 100 = 3, so its header must say 3.
  if (header_count != count) {
    return corrupt("bad index file, unexpected count " + std::to_string(header_count) + " when expecting " +
                   std::to_string(count) + " for index file " + std::string(path_text));
  }
  if (count == 0) return view;
  const bool legacy = version <= 3;
  const std::uint64_t entry_size = legacy ? IMMUTABLE_LEGACY_ENTRY_SIZE : IMMUTABLE_ENTRY_SIZE;
  // With 3 entries of 96 bytes, the index ends at 28 and the entries at 316. The two length checks
  // below keep the subspans inside a buffer that was read short.
  const std::uint64_t index_end = IMMUTABLE_BUCKET_HEADER_SIZE + 4 * count;
  if (bytes.size() < index_end) return corrupt("read sorted index: failed to fill whole buffer");
  if (bytes.size() < index_end + entry_size * count) {
    return corrupt(std::string(legacy ? "read legacy entries: " : "read entries: ") + "failed to fill whole buffer");
  }
  if (auto problem = bucket_checksum_problem(bytes.first(IMMUTABLE_BUCKET_HEADER_SIZE),
                                             bytes.subspan(IMMUTABLE_BUCKET_HEADER_SIZE,
                                                           index_end - IMMUTABLE_BUCKET_HEADER_SIZE + entry_size * count))) {
    return corrupt(*problem);
  }
  // Count values, all below count and none repeated, form a permutation: {2, 0, 1} passes, {2, 0,
  // 2} fails at 2.
  std::vector<bool> seen(count, false);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t position = read_u32(bytes.data() + IMMUTABLE_BUCKET_HEADER_SIZE + 4 * i);
    // A value that names no entry, or one entry twice, would make look-ups
    // read outside the entries.
    if (position >= count) {
      return corrupt("sorted index value " + std::to_string(position) + " at " + std::to_string(i) +
                     " is not below the count " + std::to_string(count));
    }
    if (seen[position]) {
      return corrupt("sorted index value " + std::to_string(position) + " at " + std::to_string(i) + " is repeated");
    }
    seen[position] = true;
  }
  view.count = count;
  view.entry_size = entry_size;
  view.positions = bytes.subspan(IMMUTABLE_BUCKET_HEADER_SIZE, 4 * count);
  view.entries = bytes.subspan(index_end, entry_size * count);
  view.needs_packstore_upgrade = version < 3;
  view.dirty = legacy;
  return view;
}

ImmutableBucketParse parse_immutable_bucket(std::span<const std::uint8_t> bytes, std::uint64_t file_size,
                                            std::string_view path_text) {
  ImmutableBucketCheck checked = check_immutable_bucket(bytes, file_size, path_text);
  if (auto* incompatible = std::get_if<IncompatibleImmutableBucket>(&checked)) return *incompatible;
  if (auto* bad = std::get_if<CorruptImmutableBucket>(&checked)) return std::move(*bad);
  const ImmutableBucketView& view = std::get<ImmutableBucketView>(checked);
  ParsedImmutableBucket parsed;
  parsed.version = view.version;
  if (view.count == 0) return parsed;
  parsed.positions.resize(view.count);
  for (std::uint64_t i = 0; i < view.count; ++i) parsed.positions[i] = read_u32(view.positions.data() + 4 * i);
  parsed.entries.resize(view.count);
  for (std::uint64_t i = 0; i < view.count; ++i) {
    // Copied with memcpy because an odd count leaves the records off an 8-byte boundary.
    base::ImmutableEntry entry{};
    // legacy: last_access stays 0
    std::memcpy(static_cast<void*>(&entry), view.entries.data() + i * view.entry_size, view.entry_size);
    parsed.entries[i] = entry;
  }
  parsed.needs_packstore_upgrade = view.needs_packstore_upgrade;
  parsed.dirty = view.dirty;
  return parsed;
}

// Little-endian, as read_u32 expects. Bytes 12 to 15 stay zero here; the index's writer seals the
// checksum in once the body is laid out.
std::array<std::uint8_t, IMMUTABLE_BUCKET_HEADER_SIZE> immutable_bucket_header(std::uint32_t version,
                                                                              std::uint32_t count,
                                                                              std::uint32_t level_stamp) {
  std::array<std::uint8_t, IMMUTABLE_BUCKET_HEADER_SIZE> header{};
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<std::uint8_t>(version >> (8 * i));
    header[4 + i] = static_cast<std::uint8_t>(level_stamp >> (8 * i));
    header[8 + i] = static_cast<std::uint8_t>(count >> (8 * i));
  }
  return header;
}

}  // namespace kestrine::storage
