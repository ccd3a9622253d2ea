// The fan-out index both local stores keep their bucket files in: 256 group
// folders under <root>/index, each split into 1, 32, 64, 128 or 256 bucket
// files (its level), the 16-byte level markers "level" and "level.pending",
// the rule that picks a bucket from a hash's second byte, the growth rule,
// reading a group's level at open and finishing a level change a crash cut
// short. An immutable store's group folder may also hold "beside_<YY>" files:
// the entries put while bucket <YY>'s file refused its load (`beside_path`,
// corrupt_buckets.h).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>
#include <span>
#include <string>
#include <string_view>

#include "common/async/semaphore.h"
#include "kestrine/base/memory/reused_bytes.h"
#include "kestrine/io/driver/driver.h"

namespace kestrine::storage {

namespace fs = std::filesystem;

inline constexpr std::string_view FAN_OUT_LOG_TARGET = "kestrine_storage::local::fan_out";
inline constexpr std::uint32_t LEVEL_HEADER_MAGIC = 0x4F4E564C;  // "LVNO"
inline constexpr std::uint32_t LEVEL_HEADER_VERSION = 1;
inline constexpr std::size_t LEVEL_HEADER_SIZE = 16;
inline constexpr std::size_t GROUP_COUNT = 256;
inline constexpr std::uint32_t MAX_FAN_OUT_LEVEL = 256;

// 1, 32, 64, 128 or 256.
bool is_fan_out_level(std::uint64_t level);

// The smallest level of 1, 32, 64, 128, 256 that is >= ceil(level * largest /
// threshold) (the product saturating), 256 when none is. threshold > 0.
std::uint32_t next_fan_out_level(std::uint64_t level, std::uint64_t largest, std::uint64_t threshold);

// The bucket of a hash whose second byte is `second_byte` in a group of
// `level` buckets: 0 at level 1, else the byte's top log2(level) bits.
std::uint32_t bucket_of(std::uint32_t level, std::uint8_t second_byte);
// The first value of byte 1 that falls into `bucket` at `level`, and the
// number of values that do.
std::uint32_t bucket_first_byte(std::uint32_t level, std::uint32_t bucket);
std::uint32_t bucket_byte_span(std::uint32_t level);

// Why the `count` records of a bucket file (`record_size` bytes each, the key's first two bytes
// at `key_offset` in each) are not those of bucket `bucket` of group `group` at `level`: the
// first record whose key falls elsewhere (the file of another group or bucket in this one's
// place, which reads as a whole file of its own and holds none of this bucket's entries); none
// when every key belongs here.
std::optional<std::string> misplaced_record(std::span<const std::uint8_t> records, std::size_t record_size,
                                            std::size_t key_offset, std::uint64_t count, std::uint32_t group,
                                            std::uint32_t level, std::uint32_t bucket);

// Bucket and beside files are read without following a link at their own name: a link in a
// file's place is damage like a file that cannot be read (never the bytes of whatever it names).
io::IoOpenOptions bucket_read_options();

// Paths: <root>/index/<XX>, .../index_<YY>, .../index_<YY>.new.
fs::path group_folder(const fs::path& root, std::uint32_t group);
fs::path bucket_path(const fs::path& group_dir, std::uint32_t bucket);
fs::path bucket_new_path(const fs::path& group_dir, std::uint32_t bucket);
// The file the entries of bucket <YY> that were put while its own file refused its load are
// kept in, beside that file and never over it: "beside_<YY>" in the group folder, a bucket file
// of the same format (an immutable store's only; see corrupt_buckets.h). Its name starts with no
// "index_", so that no scan, listing or level change of this program or an older one takes it
// for a bucket file; its replacement goes through "beside_<YY>.tmp", one of our temporaries.
fs::path beside_path(const fs::path& group_dir, std::uint32_t bucket);
// The bucket of a name that is exactly "beside_<YY>" with two lower-case hexadecimal digits.
std::optional<std::uint32_t> beside_file_number(std::string_view name);
// The file the entries of bucket <YY> go to while its beside file cannot be read either:
// "beside2_<YY>" in the group folder, of the same format, its replacement through
// "beside2_<YY>.tmp". The damaged beside file stays where it is, untouched.
fs::path second_beside_path(const fs::path& group_dir, std::uint32_t bucket);
std::optional<std::uint32_t> second_beside_file_number(std::string_view name);
fs::path fan_out_index_path(const fs::path& root, std::uint32_t group, std::uint32_t bucket);
// The path with ".tmp" appended to its last component.
fs::path temporary_path_of(const fs::path& path);

// The endings of the names our writes go through before their rename into place: "<name>.tmp"
// (a replaced file), "index_<YY>.new" (a level change) and "index_<YY>.new.tmp" (its own
// replacement). Every scan of a group folder and the open's clean-up use this one list.
inline constexpr std::array<std::string_view, 3> TEMPORARY_NAME_ENDINGS = {".new.tmp", ".new", ".tmp"};
// The bucket of a name that is exactly "index_<YY>" with two lower-case hexadecimal digits.
std::optional<std::uint32_t> bucket_file_number(std::string_view name);
// Whether a scan counts a name as a bucket file: it starts with "index_" and has none of the
// endings above.
bool is_bucket_file_name(std::string_view name);
// Whether a name is one of our temporaries of a group folder: a bucket file's, a beside
// file's, "level"'s or "level.pending"'s name with one of the endings above.
bool is_group_temporary_name(std::string_view name);

// A whole bucket file read with plain system calls on the calling thread (a
// job on the I/O pool reading several files at once): Read with its bytes when
// it is a plain file of at most `limit` bytes, Missing when there is none, Left
// for anything else (the usual load then reads it, and reports what it finds).
// `path` is taken from `folder_fd` when it is relative; a link is not followed.
struct PlainBucketFile {
  enum class Kind { Left, Missing, Read } kind = Kind::Left;
  io::GrowableBuffer bytes;  // not cleared first: the read fills every byte it hands out
};
PlainBucketFile read_plain_bucket_file(int folder_fd, const fs::path& path, std::uint64_t limit);
// The same read into `bytes` (resized to the file's size; its memory is reused from one file to the
// next): the kind only, with `bytes` holding the file when it is Read.
PlainBucketFile::Kind read_plain_bucket_file_into(int folder_fd, const fs::path& path, std::uint64_t limit,
                                                  base::ReusedBytes& bytes);

// The whole bucket file whose first bytes `prefix` holds, the rest read behind them. A file above
// `limit` bytes, or a failed read of the rest, answers a text: the bucket then counts as corrupt.
boost::asio::awaitable<std::expected<io::SharedBytes, std::string>> read_whole_bucket(const io::PrefixFile& prefix,
                                                                                       std::uint64_t limit);

// Replaces a bucket file through "<name>.tmp" and a rename, so a failed write never leaves a
// half-written bucket file; with `sync` the file is flushed before the rename and the folder after
// it. On failure the temporary is removed (a failed removal is logged under `log_target`) and the
// write's error is returned.
boost::asio::awaitable<io::IoResult<void>> replace_bucket_file(fs::path path, io::IoOpenOptions options,
                                                               io::ChunkedBytes data, bool sync,
                                                               std::string_view log_target);

// A level marker: magic, version, level, and a word of flags (written as 0 before the flags
// existed, and ignored by the programs of that time). With `every_bucket` the marker records
// that each bucket of its level has its own file, an empty bucket's too: a bucket file missing
// from such a group was lost, never an empty bucket. A marker without it (an older program's,
// or one written before every bucket was) leaves a missing file to mean an empty bucket.
inline constexpr std::uint32_t LEVEL_FLAG_EVERY_BUCKET = 1;
struct LevelMarker {
  std::uint32_t level = 0;
  bool every_bucket = false;
};
// The 16 bytes of a level marker.
std::array<std::uint8_t, LEVEL_HEADER_SIZE> level_header_bytes(std::uint32_t level, bool every_bucket = false);
// A marker file's level from its bytes: shorter than 16 bytes, a wrong magic
// or version, or a level other than 1, 32, 64, 128, 256 is an error.
std::expected<std::uint32_t, io::IoError> parse_level_header(std::span<const std::uint8_t> bytes);
// The same, with the marker's flags (flag bits it does not know are ignored, as they were).
std::expected<LevelMarker, io::IoError> parse_level_marker(std::span<const std::uint8_t> bytes);

// Bucket files of either store carry, in the first reserved word of their header (bytes 4 to
// 7), the level of the group's marker the file was written under in its low 16 bits: 0 when the
// group had none (a group of the older layout, or a file of an older program). A group folder
// holding such a file but no "level" lost its marker; it is never read as a group of the older
// layout. With BUCKET_FLAG_CHECKSUM set in the same word, the second reserved word (bytes 12 to
// 15) holds the low 32 bits of the XXH3-64 of the sorted index and the entries that follow the
// header: a file whose bytes there changed is corrupt. Older programs wrote both words as 0, and
// read them not at all. An immutable store's file also carries, in bits 17 to 31 of the first
// word, the mark and generation of its group's bucket record (bucket_record.h), which programs
// before the record ignore.
inline constexpr std::size_t BUCKET_LEVEL_STAMP_OFFSET = 4;
inline constexpr std::size_t BUCKET_CHECKSUM_OFFSET = 12;
inline constexpr std::uint32_t BUCKET_LEVEL_STAMP_MASK = 0xFFFF;
inline constexpr std::uint32_t BUCKET_FLAG_CHECKSUM = 0x10000;
// The stamp of a bucket file from its first bytes (0 when they are fewer than 8).
std::uint32_t bucket_level_stamp(std::span<const std::uint8_t> header);
// The checksum of a bucket file's bytes after its header, given in parts.
std::uint32_t bucket_checksum(std::span<const std::span<const std::uint8_t>> parts);
// Sets the level stamp, the checksum flag and the checksum of `body` in a 16-byte header.
void seal_bucket_header(std::span<std::uint8_t> header, std::uint32_t level_stamp, std::uint32_t checksum);
// The reason a file whose header (its first 16 bytes) carries a checksum fails it over `body`
// (its index and entries); none when it carries none or matches.
std::optional<std::string> bucket_checksum_problem(std::span<const std::uint8_t> header,
                                                   std::span<const std::uint8_t> body);
// The stamp of the bucket file at `path` inside `folder_fd` (a relative path; `AT_FDCWD`
// for a full one), read with plain system calls: 0 when it has none or cannot be read.
std::uint32_t read_bucket_level_stamp(int folder_fd, const fs::path& path);
// Up to `into.size()` first bytes of the regular file at `path` inside `folder_fd` (a relative path,
// or `AT_FDCWD` and any path), not following a link: how many were read, 0 when the file is not a
// regular file or cannot be opened or read.
std::size_t read_bucket_file_head(int folder_fd, const fs::path& path, std::span<std::uint8_t> into);

// The refusal of a bucket whose file is missing from a group whose marker records every
// bucket's file ("corrupt <store> store bucket <path>: ..."), and of a group whose bucket file
// `bucket` was written under a level marker that is gone.
std::string missing_bucket_text(std::string_view store, const fs::path& bucket);
std::string missing_marker_text(const fs::path& group_dir, const fs::path& bucket, std::uint32_t stamp);

// The two halves of a synced `replace_bucket_file`, for a commit that writes and syncs the
// temporary file while the payloads its entries point into are still being synced, and renames it
// only once they are: `stage_bucket_file` writes "<name>.tmp" and syncs it (a failure removes it);
// `publish_bucket_files` renames each staged file into place, then syncs their folder once (every
// path given is in the same folder). `discard_bucket_files` removes staged files that will not be
// renamed (a failed removal is logged under `log_target`).
boost::asio::awaitable<io::IoResult<void>> stage_bucket_file(fs::path path, io::IoOpenOptions options,
                                                             io::ChunkedBytes data, std::string_view log_target);
boost::asio::awaitable<io::IoResult<void>> publish_bucket_files(std::vector<fs::path> paths);
boost::asio::awaitable<void> discard_bucket_files(std::vector<fs::path> paths, std::string_view log_target);

// Writes the marker as a whole file, through "<name>.tmp" and a rename; with
// the sync flag the file is flushed first and the folder after the rename.
io::IoTask<void> write_level_header(fs::path path, std::uint32_t level, bool sync, bool every_bucket = false);
io::IoTask<void> write_level_marker(fs::path group_dir, std::uint32_t level, bool sync, bool every_bucket = false);
io::IoTask<void> write_level_pending(fs::path group_dir, std::uint32_t level, bool sync, bool every_bucket = false);
// A missing file counts as removed.
io::IoTask<void> remove_level_pending(fs::path group_dir);

// A marker's level: none when the file is missing; a file shorter than 16
// bytes, a wrong magic or version, or a level other than 1, 32, 64, 128, 256
// is an error (unexpected end of file / invalid data).
io::IoTask<std::optional<std::uint32_t>> read_level_header(fs::path path);
// The same, with the marker's flags.
io::IoTask<std::optional<LevelMarker>> read_level_marker(fs::path path);

// What a group folder holds that tells its level, read with plain system calls on the calling
// thread (a job on the I/O pool): its "level" entry, looked at without following a link (a marker
// longer than LEVEL_MARKER_READ_LIMIT is read only that far), and every entry a scan counts as a
// bucket file (`is_bucket_file_name`; links skipped), in name order, with the level stamp of each
// plain file among them.
inline constexpr std::size_t LEVEL_MARKER_READ_LIMIT = 64;
struct GroupFolderFiles {
  enum class Marker { Missing, File, NotFile, Unreadable } marker = Marker::Missing;
  std::vector<std::uint8_t> marker_bytes;  // File only
  struct Bucket {
    std::string name;
    std::optional<std::uint32_t> number;  // `bucket_file_number` of the name
    bool plain = true;                    // a plain file (else a folder, a FIFO...)
    std::uint32_t stamp = 0;              // plain files only
  };
  std::vector<Bucket> buckets;
  // None when the folder could be listed (a missing folder lists as empty), else why not.
  std::optional<std::string> unlisted;
};
GroupFolderFiles read_group_folder_files(const fs::path& group_dir);

// Whether a marker that parses can be taken from a group's names alone, with at most one stamp
// read: every bucket file's number fits the marker's level, and either the marker records every
// bucket's file and the level's files are all there, or the stamp of the lowest bucket file
// (`lowest_stamp()`, asked for only then and only when there is one) is not another level: 0,
// the marker's level, or a value that is no level at all (a damaged file, which its own load
// refuses). A marker that a flipped byte turned into another valid level fails it, its files'
// names or stamp telling the level they were written under; the full step then reads every
// stamp (`rule_group_level`).
template <class LowestStamp>
bool marker_fits_bucket_names(const LevelMarker& marker, const std::bitset<256>& present, LowestStamp&& lowest_stamp) {
  for (std::uint32_t b = marker.level; b < 256; ++b) {
    if (present[b]) return false;
  }
  if (marker.every_bucket) return present.count() == marker.level;
  if (present.none()) return true;
  const std::uint32_t stamp = lowest_stamp();
  return stamp == marker.level || !is_fan_out_level(stamp);
}


// A group's level as found at open.
struct LevelMarkerState {
  enum class Kind { Empty, Unmarked, Marked } kind = Kind::Empty;
  std::uint32_t level = 0;    // Marked only
  bool every_bucket = false;  // Marked only: the marker's LEVEL_FLAG_EVERY_BUCKET
  friend bool operator==(const LevelMarkerState&, const LevelMarkerState&) = default;
};

// What a group's folder says its level is. Read: the marker, or the group's kind when it has
// none (a group of the older layout, or an empty one). Rebuild: the marker is missing, does not
// parse, is not a plain file, or records another level than its bucket files, and the files tell
// the level: every one of them carries the same valid stamp L and is one of the L files of that
// level, all L there; `state` is the marker to write, `damage` what was wrong with the marker.
// Refuse: a marker lost or wrong whose files do not tell the level (stamps that disagree, a stamp
// that is no level, a file with no place at the level, a file of the level missing, which cannot
// be told from an empty bucket once the marker that recorded every bucket's file is gone), or a
// marker that does not parse over files of the older layout; `text` names the marker and the
// files.
struct GroupLevelRuling {
  enum class Kind { Read, Rebuild, Refuse } kind = Kind::Read;
  LevelMarkerState state;  // Read; Rebuild: the marker to write (Marked)
  std::string damage;      // Rebuild
  std::string text;        // Refuse
};
GroupLevelRuling rule_group_level(const fs::path& group_dir, const GroupFolderFiles& files);

// "level" gives Marked; without it, a bucket file (`is_bucket_file_name`,
// never one of our temporaries) makes the group Unmarked (level 256);
// otherwise Empty. Links are skipped. A group without "level" whose bucket
// files carry a level stamp lost its marker; so did one whose "level" does not
// parse, is not a plain file (a link is never followed), or records another
// level than its files: `rule_group_level` says whether the files tell the
// level. When they do, the marker is written again as the store writes markers
// (a temporary name, synced, renamed, the folder synced; a folder in its place
// removed first when it is empty), and the rebuild reported
// (`report_file_rebuilt`, naming `store`); when they do not, an error naming the
// marker and the files, and nothing is written. (Defined with the open's other
// steps, in corrupt_buckets.cpp, which report what they rebuild.)
io::IoTask<LevelMarkerState> read_group_level(fs::path group_dir, std::string store = "local");

// Finishes an interrupted level change: renames every index_<YY>.new of the
// pending level into place (a missing one is skipped; other failures are
// logged), flushes the folder, writes "level" and removes "level.pending".
// The finished level, or none when nothing was pending.
io::IoTask<std::optional<std::uint32_t>> complete_pending_level(fs::path group_dir);

// Removes every temporary of the group folder (`is_group_temporary_name`): what an attempt that
// did not finish left behind. A missing folder has none.
io::IoTask<void> remove_group_temporaries(fs::path group_dir);

// What a group wrote to its files without syncing them since its last synced commit: payloads
// (packfiles), bucket files (one mark each), its level marker. A write sets its mark once it has
// succeeded; a commit that syncs takes every mark before its first sync and gives them back when
// it fails, so that `flush(true)` reaches every file an earlier delayed or unsynced write left.
class UnsyncedWrites {
 public:
  struct Taken {
    std::bitset<256> buckets;
    bool payloads = false;
    bool marker = false;
    bool any() const { return payloads || marker || buckets.any(); }
  };
  void mark_payloads();
  void mark_bucket(std::uint32_t bucket);
  void mark_marker();
  bool any() const { return any_.load(); }
  Taken take();
  void give_back(const Taken& taken);

 private:
  std::array<std::atomic<bool>, 256> buckets_{};
  std::atomic<bool> payloads_{false};
  std::atomic<bool> marker_{false};
  std::atomic<bool> any_{false};  // set after the mark it summarises
};

// The level bookkeeping a group of either store carries.
struct GroupLevels {
  std::atomic<std::uint32_t> level{1};
  std::atomic<std::uint32_t> disk_level{0};  // 0: no marker on disk
  // The marker on disk records every bucket's file (LEVEL_FLAG_EVERY_BUCKET): a bucket file
  // missing from the group is damage, refused naming it (`missing_bucket_is_damage`).
  std::atomic<bool> every_bucket{false};
  // The group was opened as one of the older layout (bucket files, no marker): its files of
  // empty buckets may be missing, and only its written buckets are rewritten when it gets a
  // marker.
  std::atomic<bool> older_layout{false};
  UnsyncedWrites unsynced;
  // Whether `level` and `disk_level` hold what the group folder says. A store opened from disk
  // reads each group's level on the group's first use (`open_group_level`), under `open_lock`,
  // so that concurrent first uses share the one read; until then the group holds nothing.
  std::atomic<bool> opened{true};
  vellumo::common::async::AsyncMutex open_lock;
  bool is_opened() const { return opened.load(std::memory_order_acquire); }
};

// Whether a missing bucket file of the group is damage: its marker records every bucket's file,
// and no remote holds every entry (a store that has one takes a lost bucket back from it).
inline bool missing_bucket_is_damage(const GroupLevels& levels, bool remote_holds_every_entry) {
  return levels.every_bucket.load() && !remote_holds_every_entry;
}

// Whether the group's marker on disk records every bucket's file. A writer of a few buckets
// (a delayed flush, a compaction) leaves a group without such a marker to the group's commit,
// which writes every bucket file and then the marker that records it.
inline bool marker_claims_every_bucket(const GroupLevels& levels) {
  return levels.disk_level.load() != 0 && levels.every_bucket.load();
}

// Writes the group's "level" marker when it has none and its level is below
// 256 (one that does not record every bucket's file: for a group of an older
// bucket format, which only writes its dirty buckets); a failure is logged at
// warn and left for the next call. Run under the group's commit lock.
boost::asio::awaitable<void> ensure_level_marker(fs::path root, std::uint32_t group, GroupLevels& levels, bool sync);

// Removes a file or a folder tree (a link is removed itself, never followed);
// a path already gone counts as removed; one retry after clearing the
// read-only bit.
io::IoTask<void> remove_store_path(fs::path path);

}  // namespace kestrine::storage
