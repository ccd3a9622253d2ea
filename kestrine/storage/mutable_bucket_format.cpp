/*
 * Checks the bytes of a mutable bucket file and builds the header for one. `check_mutable_bucket`
 * does all the validation and returns views into the caller's bytes, a corruption reason or an
 * incompatible version. `parse_mutable_bucket` runs that check first and then copies the views
 * into vectors of its own. The header writer and the checker must agree on the field offsets and
 * on little-endian order.
 */
#include "kestrine/storage/mutable_bucket_format.h"

#include <cstring>
#include <string>

#include "kestrine/storage/fanout_index.h"

namespace kestrine::storage {

namespace {

// Assembles the value byte by byte, so neither host byte order nor alignment matters: 01 02 00 00
// reads as 1 + 2 * 256 = 513. The caller must have four readable bytes at `p`.
std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

CorruptMutableBucket corrupt(std::string reason) { return CorruptMutableBucket{std::move(reason)}; }

}  // namespace

// The order of checks matters: each size test guards the reads after it, and the returned spans
// are valid only as long as `bytes` is.
MutableBucketCheck check_mutable_bucket(std::span<const std::uint8_t> bytes, std::uint64_t file_size) {
  if (bytes.size() < MUTABLE_BUCKET_HEADER_SIZE) {
    return corrupt("file size " + std::to_string(file_size) + " smaller than header size " +
                   std::to_string(MUTABLE_BUCKET_HEADER_SIZE));
  }
  if (file_size < MUTABLE_BUCKET_HEADER_SIZE + MUTABLE_BYTES_PER_RECORD) {
    // No whole record: empty only when the header names none, else cut short.
    std::uint32_t named = read_u32(bytes.data() + 8);
    if (named != 0) {
      return corrupt("mutable store bucket header has invalid count " + std::to_string(named) + " when expecting 0");
    }
    return MutableBucketView{};
  }
  std::uint32_t version = read_u32(bytes.data());
  // Tested before the count and checksum, so a newer format is reported as incompatible and not as
  // corrupt. Versions of 65535 and above are not caught here and go on to the other checks.
  if (version > MUTABLE_BUCKET_VERSION && version < 65535) return IncompatibleMutableBucket{version};
  // The division rounds down, so a trailing part of a record is not counted: room for two and a
  // half records gives 2.
  std::uint64_t n = (file_size - MUTABLE_BUCKET_HEADER_SIZE) / MUTABLE_BYTES_PER_RECORD;
  std::uint32_t count = read_u32(bytes.data() + 8);
  if (count != static_cast<std::uint32_t>(n)) {
    return corrupt("mutable store bucket header has invalid count " + std::to_string(count) + " when expecting " +
                   std::to_string(n));
  }
  std::uint64_t index_end = MUTABLE_BUCKET_HEADER_SIZE + 4 * n;
  if (bytes.size() < index_end) return corrupt("read sorted index: failed to fill whole buffer");
  std::uint64_t records_end = index_end + MUTABLE_RECORD_SIZE * n;
  if (bytes.size() < records_end) return corrupt("read entries: failed to fill whole buffer");
  // The checksum input stops at `records_end`, leaving out any bytes after the last whole record.
  if (auto problem = bucket_checksum_problem(bytes.first(MUTABLE_BUCKET_HEADER_SIZE),
                                             bytes.subspan(MUTABLE_BUCKET_HEADER_SIZE,
                                                           records_end - MUTABLE_BUCKET_HEADER_SIZE))) {
    return corrupt(*problem);
  }
  // With `n` values, all below `n` and none repeated, the index names every record exactly once.
  // For three records, 2 0 1 passes, while 2 0 2 fails at the third value.
  std::vector<bool> seen(n, false);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint32_t position = read_u32(bytes.data() + MUTABLE_BUCKET_HEADER_SIZE + 4 * i);
    // An index value that names no record, or one record twice, would make
    // look-ups read outside the records or list an item twice.
    if (position >= n) {
      return corrupt("sorted index value " + std::to_string(position) + " at " + std::to_string(i) +
                     " is not below the count " + std::to_string(n));
    }
    if (seen[position]) {
      return corrupt("sorted index value " + std::to_string(position) + " at " + std::to_string(i) + " is repeated");
    }
    seen[position] = true;
  }
  MutableBucketView view;
  view.version = version;
  view.count = n;
  view.positions = bytes.subspan(MUTABLE_BUCKET_HEADER_SIZE, 4 * n);
  view.records = bytes.subspan(index_end, MUTABLE_RECORD_SIZE * n);
  return view;
}

MutableBucketParse parse_mutable_bucket(std::span<const std::uint8_t> bytes, std::uint64_t file_size) {
  MutableBucketCheck checked = check_mutable_bucket(bytes, file_size);
  if (auto* incompatible = std::get_if<IncompatibleMutableBucket>(&checked)) return *incompatible;
  if (auto* bad = std::get_if<CorruptMutableBucket>(&checked)) return std::move(*bad);
  const MutableBucketView& view = std::get<MutableBucketView>(checked);
  ParsedMutableBucket parsed;
  parsed.version = view.version;
  parsed.positions.resize(view.count);
  // Positions are decoded one at a time because they are little-endian on disk, whereas the
  // records are copied as raw bytes.
  for (std::uint64_t i = 0; i < view.count; ++i) parsed.positions[i] = read_u32(view.positions.data() + 4 * i);
  parsed.records.resize(view.count);
  // An empty bucket skips the copy, as `memcpy` must not be given null pointers even for zero
  // bytes.
  if (view.count > 0) {
    std::memcpy(static_cast<void*>(parsed.records.data()), view.records.data(), view.records.size());
  }
  return parsed;
}

// The parameter order differs from the layout: version is at offset 0, `level_stamp` at 4 and
// count at 8, where the checker reads it. A count of 258 is written as 2, 1, 0, 0.
std::array<std::uint8_t, MUTABLE_BUCKET_HEADER_SIZE> mutable_bucket_header(std::uint32_t version, std::uint32_t count,
                                                                          std::uint32_t level_stamp) {
  std::array<std::uint8_t, MUTABLE_BUCKET_HEADER_SIZE> header{};
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<std::uint8_t>(version >> (8 * i));
    header[4 + i] = static_cast<std::uint8_t>(level_stamp >> (8 * i));
    header[8 + i] = static_cast<std::uint8_t>(count >> (8 * i));
  }
  return header;
}

}  // namespace kestrine::storage
