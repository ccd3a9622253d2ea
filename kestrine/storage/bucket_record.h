// The record an immutable store keeps in each group folder of what it wrote last under each
// bucket file's name: "bucket_record", replaced through "bucket_record.tmp". A bucket file this
// program writes carries BUCKET_FLAG_RECORDED and a generation in the level stamp word
// (fanout_index.h) beside its count and checksum; those three make the file's identity. Before
// a bucket file is renamed into place the record is written and synced holding, for that
// bucket, the identity of the file standing under the name then (when it carries one) and the
// identity of the file about to replace it, so that a kill between the two steps leaves a file
// the record names either way; once the new file is in place and on the device, the record is
// written again naming it alone (or, should that write fail, at the group's next record write).
// A standing file the store wrote but has not had on the device (a delayed write's, or one an
// earlier process left unsettled) is synced, after the payloads it points into, before the
// record write that names it as the only older file: a power loss could otherwise give the name
// back the file before it, which the record then names no more.
// A staged commit changes the record in memory for each of its files and writes it once, before
// the first rename. A bucket file whose identity the record does not name is not
// one the store wrote last there: an older whole copy put back by a backup or sync tool, or a
// copy of another bucket's file. Its entries may lack some the store wrote since, and nothing
// may be taken from the payloads on the strength of such a file.
//
// Older programs neither read nor write the record; a bucket file one of them wrote carries no
// BUCKET_FLAG_RECORDED and is taken as it is (unknown, never damage). A group folder without a
// record and without a file carrying the flag is one of an older program, or one whose first
// write was cut short before its record was written: unknown, never damage.
//
// The file: a 16-byte header (magic "BKRC", version 1, slot count 256, the group's number with
// BUCKET_RECORD_GROUP_PRESENT set, or 0 where it is not known), 256
// slots of 28 bytes (a word of flags, then two identities of 12 bytes: a word holding the
// generation and a presence bit, the count, the checksum), then the XXH3-64 of what precedes it.
// All words little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrine::storage {

namespace fs = std::filesystem;

inline constexpr std::string_view BUCKET_RECORD_NAME = "bucket_record";
inline constexpr std::uint32_t BUCKET_RECORD_MAGIC = 0x43524B42;  // "BKRC"
inline constexpr std::uint32_t BUCKET_RECORD_VERSION = 1;
inline constexpr std::size_t BUCKET_RECORD_SLOTS = 256;
inline constexpr std::uint32_t BUCKET_RECORD_GROUP_PRESENT = 0x80000000;
inline constexpr std::size_t BUCKET_RECORD_HEADER_SIZE = 16;
inline constexpr std::size_t BUCKET_RECORD_SLOT_SIZE = 28;
inline constexpr std::size_t BUCKET_RECORD_SIZE =
    BUCKET_RECORD_HEADER_SIZE + BUCKET_RECORD_SLOTS * BUCKET_RECORD_SLOT_SIZE + 8;

// In the bucket file's level stamp word: the file was written by a program that keeps the
// record, and its generation (14 bits, counted per bucket name, wrapping).
inline constexpr std::uint32_t BUCKET_FLAG_RECORDED = 0x20000;
inline constexpr std::uint32_t BUCKET_GENERATION_SHIFT = 18;
inline constexpr std::uint32_t BUCKET_GENERATION_MASK = 0x3FFF;

// What tells one written bucket file from another.
struct BucketIdentity {
  std::uint32_t generation = 0;
  std::uint32_t count = 0;
  std::uint32_t checksum = 0;
  friend bool operator==(const BucketIdentity&, const BucketIdentity&) = default;
};

// The identity a bucket file's first 16 bytes carry; none when they are fewer or carry no
// BUCKET_FLAG_RECORDED (a file of an older program, or no bucket file at all).
std::optional<BucketIdentity> bucket_identity(std::span<const std::uint8_t> header);
// Sets the flag and the generation in a 16-byte bucket header already sealed.
void stamp_bucket_identity(std::span<std::uint8_t> header, std::uint32_t generation);

struct BucketRecordSlot {
  // A file the store had not written stood under the name when the store replaced it: the
  // entries that copy lacked were not written back, and stay unknown. Kept at every later write.
  bool doubted = false;
  std::optional<BucketIdentity> before;  // the file that stood under the name when the record was written
  std::optional<BucketIdentity> after;   // the file written to replace it
};
struct BucketRecord {
  std::array<BucketRecordSlot, BUCKET_RECORD_SLOTS> slots{};
  // The group whose folder it was written in: a record of another group copied into a folder is
  // that record's damage, not its bucket files'.
  std::optional<std::uint32_t> group;
};

std::vector<std::uint8_t> bucket_record_bytes(const BucketRecord& record);
// A record from its file's bytes: a wrong size, magic or version, a checksum that does not match
// or a slot that cannot be (a presence bit with other bits, unknown flags) answers why not. A
// version above 1 answers `newer` set: a newer program's, never taken as damage.
struct BucketRecordRefusal {
  std::string reason;
  bool newer = false;
};
std::expected<BucketRecord, BucketRecordRefusal> parse_bucket_record(std::span<const std::uint8_t> bytes);

// How a bucket file's identity stands against its slot.
enum class BucketVerdict {
  Matches,      // one of the two the record names
  Unrecorded,   // the file carries no identity: an older program's, taken as it is
  OlderCopy,    // not the file the store wrote last: older than it, or of another bucket
  RecordOlder,  // the file is newer than anything the record names: the record is the older copy
  Doubted,      // the store wrote over a file it had not written
};
BucketVerdict judge_bucket_file(const BucketRecordSlot& slot, const std::optional<BucketIdentity>& file);

// The generation a new file of the slot gets: one past the newest of the record's and the
// standing file's.
std::uint32_t next_bucket_generation(const BucketRecordSlot& slot, const std::optional<BucketIdentity>& standing);

// The slot after a write of `written` over the file `standing` (its identity, when it has one).
BucketRecordSlot recorded_write(const BucketRecordSlot& slot, const std::optional<BucketIdentity>& standing,
                                const BucketIdentity& written);

fs::path bucket_record_path(const fs::path& group_dir);

// The record read with plain system calls (a job on the I/O pool), never through a link.
struct BucketRecordFile {
  enum class Kind { Missing, Read, Damaged, Newer } kind = Kind::Missing;
  BucketRecord record;  // Read only
  std::string problem;  // Damaged: what is wrong with it
  bool folder = false;  // Damaged: a folder stands in its place
};
BucketRecordFile read_bucket_record(const fs::path& group_dir);
// The group a folder named with two lower-case hexadecimal digits holds; none for another name.
std::optional<std::uint32_t> group_of_folder(const fs::path& group_dir);
// The identity of the bucket file at `path`, read with plain system calls, without following a link.
std::optional<BucketIdentity> read_bucket_identity(const fs::path& path);

// What is wrong in a group folder between its bucket files and its record, each text naming the
// file (a bucket file that is an older or other copy) or the record (its own damage, a record
// older than the files): empty when nothing is, or when nothing can be known (no record and no
// file that carries an identity). Plain system calls: a job on the I/O pool, run while no
// commit of the group runs.
std::vector<std::string> bucket_record_problems(const fs::path& group_dir);

}  // namespace kestrine::storage
