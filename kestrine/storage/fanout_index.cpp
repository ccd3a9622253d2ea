/*
 * Keeps the on-disk form of a group's index: file names, the level marker, the stamp and checksum
 * in bucket headers, and the steps that replace these files. A key's second byte and the group's
 * level choose the bucket file, so marker and files must agree on the level. Files are written
 * under a temporary name and then renamed; a level change also leaves a pending marker that
 * recovery can replay. On open, the folder is first read into plain evidence, and a separate
 * ruling then keeps the marker, rebuilds it or refuses the group.
 */
#include "kestrine/storage/fanout_index.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The streaming state on the stack (its layout is this build's own).
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "kestrine/base/log.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/dir.h"
#include "kestrine/io/driver/pool.h"

namespace kestrine::storage {

namespace {

using base::LogLevel;

// Ascending, because `next_fan_out_level` takes the first one that is large enough. Each is a
// power of two that divides 256, which `bucket_of` and `bucket_byte_span` rely on.
constexpr std::array<std::uint32_t, 5> kLevels = {1, 32, 64, 128, 256};

// Assembles the value byte by byte, so files read the same on a host of either byte order: 20 00
// 00 00 (hexadecimal) gives 32. The caller makes sure that four bytes are there.
std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Counts up to the first power of two that is not below `level`: 1 gives 0, 32 gives 5, 256 gives
// 8. For the fan-out levels the result is exact.
std::uint32_t log2_of(std::uint32_t level) {
  std::uint32_t bits = 0;
  while ((1u << bits) < level) ++bits;
  return bits;
}

std::string hex2(std::uint32_t value) { return fmt::format("{:02x}", value); }

}  // namespace

bool is_fan_out_level(std::uint64_t level) {
  for (auto l : kLevels) {
    if (l == level) return true;
  }
  return false;
}

// Treats every bucket as being as full as the largest one and finds the level that brings that
// total under the threshold. Level 32 with a largest bucket of 1500 and a threshold of 1000 gives
// 48000 entries, a need of 48, and so level 64. The answer can be lower than `level` when buckets
// are small; `grown_level` takes the larger of the two, so a group never shrinks through it.
std::uint32_t next_fan_out_level(std::uint64_t level, std::uint64_t largest, std::uint64_t threshold) {
  if (threshold == 0) return MAX_FAN_OUT_LEVEL;
  std::uint64_t product = 0;
  // The division tests for overflow before the multiplication happens, and the zero test keeps it
  // from dividing by zero. An overflowing product is pinned to the maximum, which still leads to a
  // high level instead of wrapping to a small one.
  if (largest != 0 && level > std::numeric_limits<std::uint64_t>::max() / largest) {
    product = std::numeric_limits<std::uint64_t>::max();
  } else {
    product = level * largest;
  }
  // Rounds up through the remainder, since adding `threshold - 1` first could overflow when the
  // product is pinned to the maximum.
  std::uint64_t need = product / threshold + (product % threshold != 0 ? 1 : 0);
  for (auto l : kLevels) {
    if (l >= need) return l;
  }
  return MAX_FAN_OUT_LEVEL;
}

// Uses the top bits of the byte, so a bucket covers one unbroken range of byte values. At level 32
// the byte 0x47 is shifted by 3 and lands in bucket 8; at level 64 it is shifted by 2 and lands in
// bucket 17. Doubling the level therefore splits bucket b into 2b and 2b + 1.
std::uint32_t bucket_of(std::uint32_t level, std::uint8_t second_byte) {
  if (level <= 1) return 0;
  return static_cast<std::uint32_t>(second_byte) >> (8 - log2_of(level));
}

// How many values of the second key byte share a bucket: 8 at level 32, 1 at level 256.
std::uint32_t bucket_byte_span(std::uint32_t level) { return level <= 1 ? 256 : 256 / level; }

// Checks that each record's first key byte names the group and its second byte maps to this bucket
// at this level, and describes the first record that does not fit. This catches a file that is
// sound in itself but stands under another bucket's name, which a checksum of its contents cannot
// show.
std::optional<std::string> misplaced_record(std::span<const std::uint8_t> records, std::size_t record_size,
                                            std::size_t key_offset, std::uint64_t count, std::uint32_t group,
                                            std::uint32_t level, std::uint32_t bucket) {
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::size_t at = static_cast<std::size_t>(k) * record_size + key_offset;
    // A count larger than the records that are present ends the check here instead of reading past
    // the span; the records before that point have been checked.
    if (at + 2 > records.size()) break;
    const std::uint8_t first = records[at];
    const std::uint8_t second = records[at + 1];
    if (first == group && bucket_of(level, second) == bucket) continue;
    return fmt::format("record {} has a key of group {:02x}, bucket {} at level {}: the file of another bucket in "
                       "the place of group {:02x}'s bucket {}",
                       k, first, bucket_of(level, second), level, group, bucket);
  }
  return std::nullopt;
}
// The inverse of `bucket_of` for the lowest byte of a range: bucket 8 at level 32 starts at 64
// (0x40) and runs to 0x47.
std::uint32_t bucket_first_byte(std::uint32_t level, std::uint32_t bucket) { return bucket * bucket_byte_span(level); }

io::IoOpenOptions bucket_read_options() {
  io::IoOpenOptions options = io::read_options();
  options.no_follow = true;
  return options;
}

fs::path group_folder(const fs::path& root, std::uint32_t group) {
  // Built as one text: joining piece by piece splits the whole path into its components at each
  // step, and a store's open builds the folder of each of its 256 groups.
  std::string text = root.native();
  // A separator is added only where one is needed: `a/b` and `a/b/` both give `a/b/index/0a` for
  // group 10, and an empty root gives the relative `index/0a`.
  if (!text.empty() && text.back() != '/') text += '/';
  text += "index/";
  text += hex2(group);
  return fs::path(std::move(text));
}
// The number is written as two lower-case hexadecimal digits, the only form `numbered_file` reads
// back; a change here has to be made there too.
fs::path bucket_path(const fs::path& group_dir, std::uint32_t bucket) { return group_dir / ("index_" + hex2(bucket)); }
fs::path bucket_new_path(const fs::path& group_dir, std::uint32_t bucket) {
  return group_dir / ("index_" + hex2(bucket) + ".new");
}
fs::path fan_out_index_path(const fs::path& root, std::uint32_t group, std::uint32_t bucket) {
  return bucket_path(group_folder(root, group), bucket);
}
// The ending goes after the whole name, whatever extension it has, so `index_0a.new` becomes
// `index_0a.new.tmp`. The temporary file stays in the same folder as its target, so that a rename
// can replace the target in one step.
fs::path temporary_path_of(const fs::path& path) {
  fs::path out = path;
  out += ".tmp";
  return out;
}

fs::path beside_path(const fs::path& group_dir, std::uint32_t bucket) {
  return group_dir / ("beside_" + hex2(bucket));
}
fs::path second_beside_path(const fs::path& group_dir, std::uint32_t bucket) {
  return group_dir / ("beside2_" + hex2(bucket));
}

namespace {

// The number of a name that is exactly `prefix` and two lower-case hexadecimal digits.
std::optional<std::uint32_t> numbered_file(std::string_view name, std::string_view prefix) {
  // The exact length rules out anything after the digits: `index_0a` gives 10, while
  // `index_0a.new` and `index_0A` give nothing. With two digits the value cannot exceed 255, so it
  // fits a 256-bit set.
  if (name.size() != prefix.size() + 2 || !name.starts_with(prefix)) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : name.substr(prefix.size())) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::uint32_t> bucket_file_number(std::string_view name) { return numbered_file(name, "index_"); }
std::optional<std::uint32_t> beside_file_number(std::string_view name) { return numbered_file(name, "beside_"); }
std::optional<std::uint32_t> second_beside_file_number(std::string_view name) {
  return numbered_file(name, "beside2_");
}

// Wider than `bucket_file_number`: `index_zz` counts as a bucket file here though it has no
// number. `rule_group_level` then sees the odd file and will not rebuild a marker beside it.
bool is_bucket_file_name(std::string_view name) {
  if (!name.starts_with("index_")) return false;
  for (std::string_view ending : TEMPORARY_NAME_ENDINGS) {
    if (name.ends_with(ending)) return false;
  }
  return true;
}

// Strips a temporary ending and asks whether the rest is a name this folder uses. A file that
// merely shares the ending but has a foreign name is not matched, so the cleanup leaves it alone.
bool is_group_temporary_name(std::string_view name) {
  for (std::string_view ending : TEMPORARY_NAME_ENDINGS) {
    if (name.size() <= ending.size() || !name.ends_with(ending)) continue;
    std::string_view base = name.substr(0, name.size() - ending.size());
    if (bucket_file_number(base) || beside_file_number(base) || second_beside_file_number(base) || base == "level" ||
        base == "level.pending" || base == "bucket_record") {
      return true;
    }
  }
  return false;
}

// Clears what an interrupted write left in a group's folder. `fan_out_commit` runs it before
// writing new files, because `complete_pending_level` renames whatever `.new` files it finds and
// could not tell old ones from those of the current change. A folder that does not exist counts as
// already clear.
io::IoTask<void> remove_group_temporaries(fs::path group_dir) {
  auto names_op = io::read_dir_names(group_dir);
  auto names = co_await std::move(names_op);
  if (!names) {
    if (io::is_absent(names.error())) co_return io::IoResult<void>{};
    co_return std::unexpected(names.error());
  }
  for (const std::string& name : *names) {
    if (!is_group_temporary_name(name)) continue;
    // A link under one of our names is removed itself, never followed.
    auto remove_op = io::remove_file(group_dir / name);
    auto removed = co_await std::move(remove_op);
    // A file that vanished since the listing is no failure; any other error stops the loop, and
    // the remaining temporaries stay.
    if (!removed && !io::is_absent(removed.error())) co_return std::unexpected(removed.error());
  }
  co_return io::IoResult<void>{};
}

// The detailed mark is set before the summary, here and in the other two mark functions. The other
// way round, `take` could clear the summary between the two steps and miss the mark, leaving a
// mark that the summary does not announce.
void UnsyncedWrites::mark_payloads() {
  payloads_.store(true);
  any_.store(true);
}

void UnsyncedWrites::mark_bucket(std::uint32_t bucket) {
  // `at` throws for a number outside the array, before the summary is touched.
  buckets_.at(bucket).store(true);
  any_.store(true);
}

void UnsyncedWrites::mark_marker() {
  marker_.store(true);
  any_.store(true);
}

// Hands all marks to one synced commit and clears them. Each mark is exchanged on its own, so one
// set during the call is either part of the result or still standing for the next commit. The
// taker has to return them through `give_back` when its commit fails, or the unsynced files would
// be forgotten.
UnsyncedWrites::Taken UnsyncedWrites::take() {
  Taken taken;
  // The summary first: a mark set meanwhile sets it again after its own mark.
  any_.store(false);
  taken.payloads = payloads_.exchange(false);
  taken.marker = marker_.exchange(false);
  for (std::size_t b = 0; b < buckets_.size(); ++b) taken.buckets[b] = buckets_[b].exchange(false);
  return taken;
}

// Only sets marks and never clears one, so writes that were marked after `take` keep theirs. The
// summary again goes last.
void UnsyncedWrites::give_back(const Taken& taken) {
  if (!taken.any()) return;
  if (taken.payloads) payloads_.store(true);
  if (taken.marker) marker_.store(true);
  for (std::size_t b = 0; b < buckets_.size(); ++b) {
    if (taken.buckets[b]) buckets_[b].store(true);
  }
  any_.store(true);
}

// Lays out four little-endian words: magic at 0, version at 4, level at 8, flags at 12.
// `parse_level_marker` reads the same offsets, so the two must change together.
std::array<std::uint8_t, LEVEL_HEADER_SIZE> level_header_bytes(std::uint32_t level, bool every_bucket) {
  std::array<std::uint8_t, LEVEL_HEADER_SIZE> bytes{};
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, LEVEL_HEADER_MAGIC);
  put(4, LEVEL_HEADER_VERSION);
  put(8, level);
  put(12, every_bucket ? LEVEL_FLAG_EVERY_BUCKET : 0);
  return bytes;
}

std::expected<std::uint32_t, io::IoError> parse_level_header(std::span<const std::uint8_t> bytes) {
  auto marker = parse_level_marker(bytes);
  if (!marker) return std::unexpected(marker.error());
  return marker->level;
}

// A header too short to hold the stamp gives 0, the same answer as a file that carries none. The
// mask takes off the checksum flag, which shares the word with the level.
std::uint32_t bucket_level_stamp(std::span<const std::uint8_t> header) {
  if (header.size() < BUCKET_LEVEL_STAMP_OFFSET + 4) return 0;
  return read_u32(header.data() + BUCKET_LEVEL_STAMP_OFFSET) & BUCKET_LEVEL_STAMP_MASK;
}

// Hashes the parts as one stream, so the result depends only on their joined bytes and not on
// where they are split: a writer may pass index and entries apart and a reader pass them as one
// body. The low 32 bits of the 64-bit hash are kept.
std::uint32_t bucket_checksum(std::span<const std::span<const std::uint8_t>> parts) {
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset(&state);
  for (const auto& part : parts) {
    // An empty span may have a null data pointer, so it is not handed to the hash.
    if (!part.empty()) XXH3_64bits_update(&state, part.data(), part.size());
  }
  return static_cast<std::uint32_t>(XXH3_64bits_digest(&state));
}

// Writes the level stamp, the flag that says a checksum is present, and the checksum itself, all
// little-endian. The header must reach past both words, since no size is checked here. The
// checksum covers only what follows the header, so the header can be sealed after the body has
// been hashed.
void seal_bucket_header(std::span<std::uint8_t> header, std::uint32_t level_stamp, std::uint32_t checksum) {
  const std::uint32_t word = (level_stamp & BUCKET_LEVEL_STAMP_MASK) | BUCKET_FLAG_CHECKSUM;
  for (int i = 0; i < 4; ++i) {
    header[BUCKET_LEVEL_STAMP_OFFSET + i] = static_cast<std::uint8_t>(word >> (8 * i));
    header[BUCKET_CHECKSUM_OFFSET + i] = static_cast<std::uint8_t>(checksum >> (8 * i));
  }
}

// No text means that the checksum matches or that the header records none. A header that is too
// short, or that lacks the flag, gives nothing to compare with, so files written without a
// checksum still load.
std::optional<std::string> bucket_checksum_problem(std::span<const std::uint8_t> header,
                                                   std::span<const std::uint8_t> body) {
  if (header.size() < BUCKET_CHECKSUM_OFFSET + 4) return std::nullopt;
  if ((read_u32(header.data() + BUCKET_LEVEL_STAMP_OFFSET) & BUCKET_FLAG_CHECKSUM) == 0) return std::nullopt;
  const std::uint32_t recorded = read_u32(header.data() + BUCKET_CHECKSUM_OFFSET);
  const std::span<const std::uint8_t> parts[] = {body};
  const std::uint32_t found = bucket_checksum(parts);
  if (found == recorded) return std::nullopt;
  return fmt::format("checksum mismatch: the header records {:08x}, the index and entries hash to {:08x}", recorded,
                     found);
}

// Reads up to `into.size()` bytes from the start of a plain file and returns how many it got.
// Every failure to open gives 0, as an empty file does, so callers learn only that the bytes are
// not there. The type is tested on the opened descriptor, so it is the type of the very file that
// is read.
std::size_t read_bucket_file_head(int folder_fd, const fs::path& path, std::span<std::uint8_t> into) {
  const int fd = ::openat(folder_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat info {};
  std::size_t have = 0;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    while (have < into.size()) {
      const ssize_t got = ::read(fd, into.data() + have, into.size() - have);
      // A signal can interrupt the read before any byte arrives; the same read is then tried
      // again. End of file and other errors end the loop with what has been read so far.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
  }
  ::close(fd);
  return have;
}

std::uint32_t read_bucket_level_stamp(int folder_fd, const fs::path& path) {
  std::array<std::uint8_t, BUCKET_LEVEL_STAMP_OFFSET + 4> header{};
  const std::size_t have = read_bucket_file_head(folder_fd, path, header);
  // Passes on only the bytes that were read. Handing over the whole zero-filled array would let a
  // cut file look as if it had a complete header.
  return bucket_level_stamp(std::span<const std::uint8_t>(header.data(), have));
}

std::string missing_bucket_text(std::string_view store, const fs::path& bucket) {
  return fmt::format(
      "corrupt {} store bucket {}: the file is missing, though the group's level marker {} records a file for "
      "every bucket of its level",
      store, bucket.string(), (bucket.parent_path() / "level").string());
}

std::string missing_marker_text(const fs::path& group_dir, const fs::path& bucket, std::uint32_t stamp) {
  return fmt::format("level marker {} is missing, though bucket file {} was written under a marker of level {}",
                     (group_dir / "level").string(), bucket.string(), stamp);
}

// Checks size, magic, version and level in that order, so the error names the first thing that is
// wrong. Bytes after the header and flag bits other than the every-bucket one are ignored.
std::expected<LevelMarker, io::IoError> parse_level_marker(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < LEVEL_HEADER_SIZE) {
    return std::unexpected(io::IoError::custom(
        io::IoErrorKind::UnexpectedEof,
        fmt::format("level header file is {} bytes, expected {}", bytes.size(), LEVEL_HEADER_SIZE)));
  }
  const std::uint8_t* p = bytes.data();
  std::uint32_t magic = read_u32(p);
  if (magic != LEVEL_HEADER_MAGIC) {
    return std::unexpected(io::IoError::custom(
        io::IoErrorKind::InvalidData,
        fmt::format("level header file has invalid magic 0x{:08x}, expected 0x{:08x}", magic, LEVEL_HEADER_MAGIC)));
  }
  std::uint32_t version = read_u32(p + 4);
  if (version != LEVEL_HEADER_VERSION) {
    return std::unexpected(io::IoError::custom(
        io::IoErrorKind::InvalidData,
        fmt::format("level header file has unsupported version {}, expected {}", version, LEVEL_HEADER_VERSION)));
  }
  std::uint32_t level = read_u32(p + 8);
  // A level the fan-out never writes would choose buckets no writer uses.
  if (!is_fan_out_level(level)) {
    return std::unexpected(io::IoError::custom(
        io::IoErrorKind::InvalidData,
        fmt::format("level header file has unsupported level {}, expected 1, 32, 64, 128 or 256", level)));
  }
  return LevelMarker{level, (read_u32(p + 12) & LEVEL_FLAG_EVERY_BUCKET) != 0};
}

// Writes the header beside its target and renames it into place, so a reader of the name meets the
// old header or the new one and not a half-written one. Without `sync` nothing here waits for the
// device; `fan_out_commit` and `ensure_level_marker` record that with `mark_marker`.
io::IoTask<void> write_level_header(fs::path path, std::uint32_t level, bool sync, bool every_bucket) {
  auto bytes = level_header_bytes(level, every_bucket);
  io::ChunkedBytes data = io::chunked_from(io::SharedBytes::copy_of(std::span<const std::uint8_t>(bytes)));
  io::IoOpenOptions options;
  options.write = true;
  options.create = true;
  options.truncate = true;
  fs::path temporary = temporary_path_of(path);
  if (sync) {
    auto op = io::write_then_rename(temporary, path, options, std::move(data));
    co_return co_await std::move(op);
  }
  auto write_op = io::write_segments(temporary, options, std::move(data), false);
  auto written = co_await std::move(write_op);
  if (!written) co_return written;
  auto rename_op = io::rename(temporary, path);
  co_return co_await std::move(rename_op);
}

io::IoTask<void> write_level_marker(fs::path group_dir, std::uint32_t level, bool sync, bool every_bucket) {
  auto op = write_level_header(group_dir / "level", level, sync, every_bucket);
  co_return co_await std::move(op);
}

io::IoTask<void> write_level_pending(fs::path group_dir, std::uint32_t level, bool sync, bool every_bucket) {
  auto op = write_level_header(group_dir / "level.pending", level, sync, every_bucket);
  co_return co_await std::move(op);
}

io::IoTask<void> remove_level_pending(fs::path group_dir) {
  auto op = io::remove_file(group_dir / "level.pending");
  auto removed = co_await std::move(op);
  // An absent file is the state asked for, so a removal that is repeated after an interruption
  // succeeds.
  if (!removed && io::is_absent(removed.error())) co_return io::IoResult<void>{};
  co_return removed;
}

// Keeps absent and damaged apart: no file gives an empty optional, while a file that cannot be
// read or parsed gives an error. Treating damage as absence would make a marked group look like
// one that never had a marker.
io::IoTask<std::optional<LevelMarker>> read_level_marker(fs::path path) {
  auto op = io::read_file(path);
  auto bytes = co_await std::move(op);
  if (!bytes) {
    if (io::is_absent(bytes.error())) co_return std::optional<LevelMarker>();
    co_return std::unexpected(bytes.error());
  }
  auto marker = parse_level_marker(bytes->span());
  if (!marker) co_return std::unexpected(marker.error());
  co_return std::optional<LevelMarker>(*marker);
}

io::IoTask<std::optional<std::uint32_t>> read_level_header(fs::path path) {
  auto op = read_level_marker(std::move(path));
  auto marker = co_await std::move(op);
  if (!marker) co_return std::unexpected(marker.error());
  if (!*marker) co_return std::optional<std::uint32_t>();
  co_return std::optional<std::uint32_t>((*marker)->level);
}

namespace {

// The level stamp of a bucket entry as the texts give it.
std::string stamp_text(const GroupFolderFiles::Bucket& bucket) {
  if (bucket.stamp == 0) return "carries no level stamp";
  return fmt::format("was written under a marker of level {}", bucket.stamp);
}

}  // namespace

// Collects the marker's state and bytes and each bucket file's name, number, type and stamp,
// without judging any of it; `rule_group_level` does that. The system calls block, so the calling
// thread waits for them.
GroupFolderFiles read_group_folder_files(const fs::path& group_dir) {
  GroupFolderFiles out;
  const int folder_fd = ::open(group_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) {
    // A folder that does not exist is simply a group with no files. Any other failure is kept as
    // text, so that the ruling does not mistake a folder it could not see into for an empty one.
    if (errno != ENOENT) out.unlisted = io::IoError::from_errno(errno).to_string();
    return out;
  }
  // The marker, never through a link; non-blocking, so that a FIFO in its place is not waited on.
  const int fd = ::openat(folder_fd, "level", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, because the `fstatat` below can overwrite `errno`.
    const int error = errno;
    struct stat info {};
    if (error == ENOENT) {
      out.marker = GroupFolderFiles::Marker::Missing;
    } else if (error == ELOOP ||
               (::fstatat(folder_fd, "level", &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode))) {
      // `O_NOFOLLOW` makes opening a link fail with `ELOOP`. Other entries that refuse to open,
      // such as a socket, are recognised by the look at their type; a plain file that will not
      // open is unreadable instead.
      out.marker = GroupFolderFiles::Marker::NotFile;
    } else {
      out.marker = GroupFolderFiles::Marker::Unreadable;
    }
  } else {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      out.marker = GroupFolderFiles::Marker::Unreadable;
    } else if (!S_ISREG(info.st_mode)) {
      out.marker = GroupFolderFiles::Marker::NotFile;
    } else {
      out.marker = GroupFolderFiles::Marker::File;
      // Bounds the read: of a file longer than this, only the first `LEVEL_MARKER_READ_LIMIT + 1`
      // bytes are taken.
      out.marker_bytes.resize(LEVEL_MARKER_READ_LIMIT + 1);
      std::size_t have = 0;
      while (have < out.marker_bytes.size()) {
        const ssize_t got = ::read(fd, out.marker_bytes.data() + have, out.marker_bytes.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          out.marker = GroupFolderFiles::Marker::Unreadable;
          break;
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
      }
      out.marker_bytes.resize(have);
      // After a read error the bytes that did arrive are dropped, so they cannot be parsed as if
      // they were the whole marker.
      if (out.marker != GroupFolderFiles::Marker::File) out.marker_bytes.clear();
    }
    ::close(fd);
  }
  const auto stopped = io::read_raw_listing(folder_fd, [&](const io::RawFolderEntry& entry) -> std::optional<io::IoError> {
    const std::string_view name(entry.name);
    if (!is_bucket_file_name(name)) return std::nullopt;
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(folder_fd, entry.name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;  // gone meanwhile
      // Some file systems do not report the type in the listing. What is neither a plain file nor
      // a link is noted as a folder here, since below only plain or not plain matters.
      type = S_ISREG(info.st_mode) ? DT_REG : S_ISLNK(info.st_mode) ? DT_LNK : DT_DIR;
    }
    // A link is left out entirely, so its bucket counts as having no file.
    if (type == DT_LNK) return std::nullopt;
    GroupFolderFiles::Bucket bucket;
    bucket.name = std::string(name);
    bucket.number = bucket_file_number(name);
    bucket.plain = type == DT_REG;
    if (bucket.plain) bucket.stamp = read_bucket_level_stamp(folder_fd, bucket.name);
    out.buckets.push_back(std::move(bucket));
    return std::nullopt;
  });
  ::close(folder_fd);
  if (stopped) out.unlisted = stopped->to_string();
  // A folder lists its entries in no fixed order. Sorting by name makes the ruling, and the files
  // its text names, the same on each open.
  std::sort(out.buckets.begin(), out.buckets.end(),
            [](const GroupFolderFiles::Bucket& a, const GroupFolderFiles::Bucket& b) { return a.name < b.name; });
  return out;
}

// Decides from the collected evidence alone and touches no file. A marker that parses and agrees
// with the bucket files is kept. Otherwise the level is taken from the stamps, but only if every
// bucket file is plain, carries the same stamp and no file of that level is missing; then the
// marker may be rebuilt. Anything less is refused with a text that names the file in the way,
// except that a group with neither marker nor stamps is taken as unmarked or empty.
GroupLevelRuling rule_group_level(const fs::path& group_dir, const GroupFolderFiles& files) {
  using Kind = LevelMarkerState::Kind;
  using Marker = GroupFolderFiles::Marker;
  const fs::path marker_path = group_dir / "level";
  auto path_of = [&](const GroupFolderFiles::Bucket& bucket) { return (group_dir / bucket.name).string(); };
  GroupLevelRuling ruling;
  // Returns a copy of the ruling as it stands, so `damage` has to be set before this is called.
  auto refuse = [&](std::string text) {
    ruling.kind = GroupLevelRuling::Kind::Refuse;
    ruling.text = std::move(text);
    return ruling;
  };
  std::optional<LevelMarker> marker;
  std::string problem;  // why the marker cannot be taken
  switch (files.marker) {
    case Marker::Missing: ruling.damage = "missing"; break;
    case Marker::NotFile:
      ruling.damage = "not a file";
      problem = "is not a plain file";
      break;
    case Marker::Unreadable:
      ruling.damage = "unreadable";
      problem = "cannot be read";
      break;
    case Marker::File: {
      auto parsed = parse_level_marker(files.marker_bytes);
      if (parsed) {
        marker = *parsed;
      } else {
        // Tells a marker that ends too early from one of full length whose contents are wrong.
        ruling.damage = files.marker_bytes.size() < LEVEL_HEADER_SIZE ? "cut short" : "unparsable";
        problem = parsed.error().to_string();
      }
      break;
    }
  }
  // The first thing said of the marker, when it cannot be taken as it is.
  std::string head;
  if (marker) {
    // Taken as the quick look takes it (`marker_fits_bucket_names`), or when every bucket file fits
    // its level and carries no other level's stamp (none: a file an older program wrote; one that
    // is no level: a damaged file): a file of the level missing from a marker that records every
    // bucket's file, or a damaged one, is then the bucket's own load's to refuse. A name that is
    // no bucket's, or an entry that is not a plain file, is left to the reads that meet it, as
    // before.
    // Where every file that is there carries a stamp that is no level, none tells the marker's
    // level either: the marker is then taken only as the quick look takes it. A marker a flipped
    // byte moved to another level over such files would put later entries where no look-up of
    // the group's true level finds them.
    std::bitset<256> present;
    const GroupFolderFiles::Bucket* lowest = nullptr;
    const GroupFolderFiles::Bucket* odd = nullptr;
    bool told = true;  // no file there, or one that tells the marker's level or comes from an older program
    bool any_plain = false;
    for (const auto& bucket : files.buckets) {
      if (!bucket.plain || !bucket.number) continue;
      present[*bucket.number] = true;
      // Runs for the first numbered plain file only, since `any_plain` is set right after. From
      // then on one file whose stamp is 0 or the marker's level must turn `told` true again: with
      // a marker of level 64 and files that all carry stamp 7, it stays false.
      if (!any_plain) told = false;
      any_plain = true;
      if (bucket.stamp == marker->level || bucket.stamp == 0) told = true;
      if (lowest == nullptr || *bucket.number < *lowest->number) lowest = &bucket;
      // A stamp that is no level is not held against the marker here; `told` deals with the case
      // where no file has a better one.
      const bool other_level = is_fan_out_level(bucket.stamp) && bucket.stamp != marker->level;
      // Two things speak against the marker: a number beyond its level, as `index_20` (bucket 32)
      // under level 32, or a stamp of another real level. The first such file is kept for the
      // message.
      if (odd == nullptr && (*bucket.number >= marker->level || other_level)) {
        odd = &bucket;
      }
    }
    auto lowest_stamp = [&] { return lowest->stamp; };
    // When the listing failed, the files seen are not the full evidence, so a marker that parses
    // is kept.
    if ((odd == nullptr && told) || files.unlisted || marker_fits_bucket_names(*marker, present, lowest_stamp)) {
      ruling.state = LevelMarkerState{Kind::Marked, marker->level, marker->every_bucket};
      return ruling;
    }
    ruling.damage = "at another level than its bucket files";
    // With no odd file, this point is reached only if `told` is false, and that takes at least one
    // numbered plain file; `lowest` is therefore set.
    if (odd == nullptr) {
      head = fmt::format("level marker {} records level {}, though no bucket file of its group tells that level "
                         "(bucket file {} carries stamp {}, which is no level)",
                         marker_path.string(), marker->level, path_of(*lowest), lowest->stamp);
    } else {
      head = fmt::format("level marker {} records level {}, though bucket file {} {}", marker_path.string(),
                         marker->level, path_of(*odd),
                         *odd->number >= marker->level ? std::string("has no place at that level") : stamp_text(*odd));
    }
  }
  if (files.unlisted) {
    return refuse(fmt::format("level marker {} {}, and the files of its group cannot be listed: {}",
                              marker_path.string(), files.marker == Marker::Missing ? "is missing" : problem,
                              *files.unlisted));
  }
  // The first stamped file in name order proposes the level. The loop further down then holds
  // every other file to it, so which file proposes does not affect whether a rebuild is allowed.
  const GroupFolderFiles::Bucket* first_stamped = nullptr;
  for (const auto& bucket : files.buckets) {
    if (bucket.plain && bucket.stamp != 0) {
      first_stamped = &bucket;
      break;
    }
  }
  // Without a stamp there is nothing to rebuild from. A marker that is present but cannot be used
  // is refused; only a missing one lets the group count as unmarked or empty.
  if (first_stamped == nullptr) {
    if (!head.empty()) return refuse(head);
    if (files.marker != Marker::Missing) return refuse(problem);
    // No marker was ever written over these files: a group of the older layout, or an empty one.
    ruling.state = files.buckets.empty() ? LevelMarkerState{} : LevelMarkerState{Kind::Unmarked, MAX_FAN_OUT_LEVEL};
    return ruling;
  }
  const std::uint32_t level = first_stamped->stamp;
  const fs::path first_path = group_dir / first_stamped->name;
  if (head.empty()) {
    head = files.marker == Marker::Missing
               ? missing_marker_text(group_dir, first_path, level)
               : fmt::format("level marker {} {}, though bucket file {} was written under a marker of level {}",
                             marker_path.string(), problem, first_path.string(), level);
  }
  // Joins what is wrong with the marker to the reason the files cannot replace it, so one message
  // carries both.
  auto untold = [&](std::string reason) {
    return refuse(head + "; the group's level cannot be told from its bucket files: " + reason);
  };
  if (!is_fan_out_level(level)) {
    return untold(fmt::format("{} carries the level stamp {}, which is no level", first_path.string(), level));
  }
  std::bitset<256> present;
  for (const auto& bucket : files.buckets) {
    if (!bucket.plain) return untold(fmt::format("{} is not a plain file", path_of(bucket)));
    // A single file without a stamp, or with another level's, is enough to refuse: files of two
    // levels side by side could come from an interrupted change, and choosing one level would hide
    // entries written under the other.
    if (bucket.stamp != level) {
      return untold(fmt::format("{} {}, {} one of level {}", path_of(bucket), stamp_text(bucket),
                                first_path.string(), level));
    }
    if (!bucket.number || *bucket.number >= level) {
      return untold(fmt::format("{} has no place at level {}", path_of(bucket), level));
    }
    present[*bucket.number] = true;
  }
  // Only numbers below `level` were entered, so the count equals the level exactly when each
  // bucket has its file. At level 32, 31 files are refused, because the absent one may have held
  // entries.
  if (present.count() < level) {
    std::string missing;
    std::size_t named = 0;
    for (std::uint32_t b = 0; b < level; ++b) {
      if (present[b]) continue;
      // Names at most four missing files; the fifth adds the dots and ends the list.
      if (named++ == 4) {
        missing += ", ...";
        break;
      }
      missing += (missing.empty() ? "" : ", ") + bucket_path(group_dir, b).string();
    }
    return untold(fmt::format("{} of the {} bucket files of that level are missing ({}), and a lost file cannot be "
                              "told from an empty bucket without the marker that recorded every bucket's file",
                              level - present.count(), level, missing));
  }
  ruling.kind = GroupLevelRuling::Kind::Rebuild;
  // The flag is true because the count above has just shown a file for every bucket of the level.
  ruling.state = LevelMarkerState{Kind::Marked, level, true};
  return ruling;
}

// Finishes a level change whose pending marker reached the disk, and gives the new level, or
// nothing when no change was under way. The pending marker is removed last, so an interruption at
// any earlier step makes the next open run the whole sequence again, and steps already done do no
// harm when repeated.
io::IoTask<std::optional<std::uint32_t>> complete_pending_level(fs::path group_dir) {
  auto pending_op = read_level_marker(group_dir / "level.pending");
  auto pending = co_await std::move(pending_op);
  if (!pending) co_return std::unexpected(pending.error());
  if (!*pending) co_return std::optional<std::uint32_t>();
  const std::uint32_t level = (*pending)->level;
  const bool every_bucket = (*pending)->every_bucket;
  for (std::uint32_t bucket = 0; bucket < level; ++bucket) {
    fs::path from = bucket_new_path(group_dir, bucket);
    fs::path to = bucket_path(group_dir, bucket);
    auto rename_op = io::rename(from, to);
    auto renamed = co_await std::move(rename_op);
    // An absent `.new` file was either renamed before the interruption or never written, as
    // happens for an empty bucket of the older layout.
    if (!renamed && !io::is_absent(renamed.error())) {
      base::kestrine_log(LogLevel::Warn, FAN_OUT_LOG_TARGET, "Recovery rename {} -> {} failed: {}", from.string(),
                         to.string(), renamed.error().to_string());
    }
  }
  // The renames reach the device before the marker that says they happened.
  auto folder_op = io::sync_folder_of(group_dir / "level");
  auto folder = co_await std::move(folder_op);
  if (!folder) co_return std::unexpected(folder.error());
  // Synced whatever the interrupted commit used, because the pending marker that could repeat the
  // change is removed next. The every-bucket flag is carried over, as only the commit knew which
  // files it wrote.
  auto marker_op = write_level_marker(group_dir, level, true, every_bucket);
  auto marker = co_await std::move(marker_op);
  if (!marker) co_return std::unexpected(marker.error());
  auto remove_op = remove_level_pending(group_dir);
  auto removed = co_await std::move(remove_op);
  if (!removed) co_return std::unexpected(removed.error());
  co_return std::optional<std::uint32_t>(level);
}

// Gives a group its first marker when none is on disk. A group at `MAX_FAN_OUT_LEVEL` needs none,
// since bucket files without marker or stamps are read at that level anyway. A failure is only
// logged, and `disk_level` stays 0, so a later call tries again.
boost::asio::awaitable<void> ensure_level_marker(fs::path root, std::uint32_t group, GroupLevels& levels, bool sync) {
  std::uint32_t level = levels.level.load();
  if (levels.disk_level.load() != 0 || level == MAX_FAN_OUT_LEVEL) co_return;
  auto op = write_level_marker(group_folder(root, group), level, sync);
  auto written = co_await std::move(op);
  if (!written) {
    base::kestrine_log(LogLevel::Warn, FAN_OUT_LOG_TARGET, "Failed to write level marker for group {}: {}", group,
                       written.error().to_string());
    co_return;
  }
  // This marker may not have reached the device; the mark makes the next synced commit of a group
  // in the current format write it again.
  if (!sync) levels.unsynced.mark_marker();
  levels.disk_level.store(level);
}

io::IoTask<void> remove_store_path(fs::path path) {
  fsutil::DeleteOptions options;
  options.folders = fsutil::DeleteOptions::Folders::WholeTree;
  options.log = fsutil::RemoveRetryLog{"kestrine_storage::fs_util", false, false};
  auto op = fsutil::delete_with_write_permission(std::move(path), options);
  co_return co_await std::move(op);
}

// Replaces one bucket file through its temporary name, with or without waiting for the device. If
// any step fails, the file under its own name is not rewritten in place, the temporary is removed,
// and the caller gets the error of the write or rename, not that of the removal.
boost::asio::awaitable<io::IoResult<void>> replace_bucket_file(fs::path path, io::IoOpenOptions options,
                                                               io::ChunkedBytes data, bool sync,
                                                               std::string_view log_target) {
  {
    // The result is dropped on purpose: if the folder could not be made, the write below fails and
    // reports it.
    auto op = io::create_dir_all(path.parent_path());
    (void)co_await std::move(op);
  }
  fs::path temporary = temporary_path_of(path);
  io::IoResult<void> written;
  if (sync) {
    auto op = io::write_then_rename(temporary, path, options, std::move(data));
    written = co_await std::move(op);
  } else {
    auto op = io::write_segments(temporary, options, std::move(data), false);
    written = co_await std::move(op);
    if (written) {
      auto rename_op = io::rename(temporary, path);
      written = co_await std::move(rename_op);
    }
  }
  if (written) co_return written;
  auto remove_op = io::remove_file(temporary);
  auto removed = co_await std::move(remove_op);
  if (!removed && !io::is_absent(removed.error())) {
    base::kestrine_log(LogLevel::Warn, log_target, "Failed to remove temporary file {}: {}", temporary.string(),
                       removed.error().to_string());
  }
  co_return written;
}

// Writes and syncs the file under its temporary name only. The caller follows with
// `publish_bucket_files` or `discard_bucket_files` on the same final path; until then readers of
// that path see the previous file.
boost::asio::awaitable<io::IoResult<void>> stage_bucket_file(fs::path path, io::IoOpenOptions options,
                                                             io::ChunkedBytes data, std::string_view log_target) {
  fs::path temporary = temporary_path_of(path);
  // The group's folder is there in the usual case (the commit stages only
  // into a group already on disk): it is made only when the write finds it
  // missing.
  auto write_op = io::write_segments(temporary, options, data, true);
  io::IoResult<void> written = co_await std::move(write_op);
  if (!written && io::is_absent(written.error())) {
    auto create_op = io::create_dir_all(path.parent_path());
    (void)co_await std::move(create_op);
    // The first attempt was handed `data` without a move, so it is still whole for this second and
    // last try.
    auto again = io::write_segments(temporary, options, std::move(data), true);
    written = co_await std::move(again);
  }
  if (written) co_return written;
  // Takes the final path, not the temporary one, because `discard_bucket_files` derives the
  // temporary name itself.
  std::vector<fs::path> left{std::move(path)};
  auto discard = discard_bucket_files(std::move(left), log_target);
  co_await std::move(discard);
  co_return written;
}

// Renames staged files into place and then syncs their folder once, so all paths must lie in the
// same folder. It stops at the first failed rename, with earlier files already in place;
// `commit_staged_buckets` therefore marks every staged bucket dirty again and not just the one
// that failed.
boost::asio::awaitable<io::IoResult<void>> publish_bucket_files(std::vector<fs::path> paths) {
  if (paths.empty()) co_return io::IoResult<void>{};
  for (const fs::path& path : paths) {
    auto op = io::rename(temporary_path_of(path), path);
    auto renamed = co_await std::move(op);
    if (!renamed) co_return renamed;
  }
  // The renames reach the device only with their folder.
  auto op = io::sync_folder_of(paths.front());
  co_return co_await std::move(op);
}

// Works on a best-effort basis: a temporary that is absent was renamed already or never made, and
// any other failure is logged without stopping the rest.
boost::asio::awaitable<void> discard_bucket_files(std::vector<fs::path> paths, std::string_view log_target) {
  for (const fs::path& path : paths) {
    fs::path temporary = temporary_path_of(path);
    auto remove_op = io::remove_file(temporary);
    auto removed = co_await std::move(remove_op);
    if (!removed && !io::is_absent(removed.error())) {
      base::kestrine_log(LogLevel::Warn, log_target, "Failed to remove temporary file {}: {}", temporary.string(),
                         removed.error().to_string());
    }
  }
}

namespace {

// The plain read behind both forms: `room(size)` gives the memory for a file
// of `size` bytes once its size is known and within `limit`.
template <class Room>
PlainBucketFile::Kind read_plain_file(int folder_fd, const fs::path& path, std::uint64_t limit, Room&& room) {
  // Non-blocking: a FIFO planted at the name is refused below, never waited on.
  const int fd = ::openat(folder_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // `Missing` is answered only when the name does not exist. A link, a lack of permission or any
  // other failure is `Left`, so a file that is there but cannot be opened is not reported as
  // absent.
  if (fd < 0) return errno == ENOENT ? PlainBucketFile::Kind::Missing : PlainBucketFile::Kind::Left;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > limit) {
    ::close(fd);
    return PlainBucketFile::Kind::Left;
  }
  const std::size_t size = static_cast<std::size_t>(info.st_size);
  // Asked for only after the size has passed the limit, so the file cannot cause a larger
  // allocation than the caller allowed.
  std::uint8_t* into = room(size);
  std::size_t have = 0;
  while (have < size) {
    const ssize_t got = ::read(fd, into + have, size - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // A file that shrank after its size was taken ends early and is `Left`, not returned in part.
  // Bytes appended meanwhile are not read.
  return have == size ? PlainBucketFile::Kind::Read : PlainBucketFile::Kind::Left;
}

}  // namespace

PlainBucketFile read_plain_bucket_file(int folder_fd, const fs::path& path, std::uint64_t limit) {
  PlainBucketFile out;
  io::GrowableBuffer bytes;
  out.kind = read_plain_file(folder_fd, path, limit, [&](std::size_t size) {
    bytes = io::GrowableBuffer(size);
    return bytes.data();
  });
  // The buffer is handed over only for a complete read, so partly filled memory does not leave
  // this function.
  if (out.kind == PlainBucketFile::Kind::Read) out.bytes = std::move(bytes);
  return out;
}

// Reads into the caller's buffer to spare an allocation per file. Its contents count only when the
// answer is `Read`: otherwise it may still hold the previous file or part of this one.
PlainBucketFile::Kind read_plain_bucket_file_into(int folder_fd, const fs::path& path, std::uint64_t limit,
                                                  base::ReusedBytes& bytes) {
  return read_plain_file(folder_fd, path, limit, [&](std::size_t size) { return bytes.resize(size); });
}

boost::asio::awaitable<std::expected<io::SharedBytes, std::string>> read_whole_bucket(const io::PrefixFile& prefix,
                                                                                       std::uint64_t limit) {
  const std::uint64_t size = prefix.info.size;
  if (size > limit) {
    co_return std::unexpected(fmt::format("bucket file of {} bytes exceeds the {} byte limit", size, limit));
  }
  // A small file came in whole with the first read, and its bytes are returned without another.
  if (size <= prefix.bytes.size()) co_return prefix.bytes;
  // Reads only what the prefix lacks: for a file of 10000 bytes with a prefix of 4096, that is
  // 5904 bytes from offset 4096. The two pieces are then joined in one buffer.
  auto rest_op = io::read_exact_at(prefix.file, prefix.bytes.size(), size - prefix.bytes.size());
  auto rest = co_await std::move(rest_op);
  if (!rest) co_return std::unexpected("read bucket data: " + rest.error().to_string());
  io::GrowableBuffer whole(size);
  std::memcpy(whole.data(), prefix.bytes.data(), prefix.bytes.size());
  std::memcpy(whole.data() + prefix.bytes.size(), rest->data(), rest->size());
  co_return io::SharedBytes(std::move(whole));
}

}  // namespace kestrine::storage
