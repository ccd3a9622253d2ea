/*
 * Turns a group's bucket record into bytes and back, and judges the bucket files in a folder
 * against it. Reading runs from the raw file through parse_bucket_record to a BucketRecord, whose
 * slots judge_bucket_file compares with the identities taken from bucket file headers. For a
 * write, next_bucket_generation picks the number, stamp_bucket_identity puts it in the header and
 * recorded_write derives the slot to store. Generations wrap, so their order comes from newer_than
 * and not from a plain comparison. The functions share no state; the read failures and mismatches
 * handled here come back as values.
 */
#include "kestrine/storage/bucket_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <fmt/format.h>

#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/immutable_bucket_format.h"

namespace kestrine::storage {

namespace {

// Needed because 0 is a real generation once the counter has wrapped: without this bit, a present
// identity of generation 0 would begin with the same word as an absent one.
constexpr std::uint32_t IDENTITY_PRESENT = 0x80000000u;
constexpr std::uint32_t SLOT_FLAG_DOUBTED = 1;

// Built byte by byte, so neither the host's byte order nor the alignment of `p` matters: 42 4B 52
// 43 gives 0x43524B42. The casts come before the shifts because a byte promoted to int could
// overflow at << 24. The caller must have checked that four bytes are there.
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void put_u32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint64_t get_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(get_u32(p)) | static_cast<std::uint64_t>(get_u32(p + 4)) << 32;
}

// How far `later` is past `earlier`, counting generations as they wrap.
std::uint32_t generation_distance(std::uint32_t earlier, std::uint32_t later) {
  // Unsigned subtraction and the mask give the distance across the wrap: from 16383 to 1 it is 2.
  return (later - earlier) & BUCKET_GENERATION_MASK;
}

// Newer means 1 to 8191 steps ahead on the circle of 16384. Generation 1 is newer than 16383
// (distance 2), while 16383 is not newer than 1 (distance 16382). Equal generations, and two
// exactly 8192 apart, are newer in neither direction.
bool newer_than(std::uint32_t generation, std::uint32_t than) {
  const std::uint32_t distance = generation_distance(than, generation);
  return distance != 0 && distance <= BUCKET_GENERATION_MASK / 2;
}

}  // namespace

std::optional<BucketIdentity> bucket_identity(std::span<const std::uint8_t> header) {
  if (header.size() < IMMUTABLE_BUCKET_HEADER_SIZE) return std::nullopt;
  const std::uint32_t word = get_u32(header.data() + BUCKET_LEVEL_STAMP_OFFSET);
  // The flag is tested before anything else is taken from the header: without it the upper 14 bits
  // of the word are not read as a generation.
  if ((word & BUCKET_FLAG_RECORDED) == 0) return std::nullopt;
  return BucketIdentity{(word >> BUCKET_GENERATION_SHIFT) & BUCKET_GENERATION_MASK, get_u32(header.data() + 8),
                        get_u32(header.data() + BUCKET_CHECKSUM_OFFSET)};
}

void stamp_bucket_identity(std::span<std::uint8_t> header, std::uint32_t generation) {
  std::uint32_t word = get_u32(header.data() + BUCKET_LEVEL_STAMP_OFFSET);
  // Only the level stamp and the checksum flag survive, so a generation stamped earlier is cleared
  // first; or-ing a new one over it would mix the bits of both.
  word &= BUCKET_LEVEL_STAMP_MASK | BUCKET_FLAG_CHECKSUM;
  word |= BUCKET_FLAG_RECORDED | (generation & BUCKET_GENERATION_MASK) << BUCKET_GENERATION_SHIFT;
  put_u32(header.data() + BUCKET_LEVEL_STAMP_OFFSET, word);
}

// The buffer starts zeroed and absent identities are skipped, which leaves their 12 bytes zero as
// parse_bucket_record demands. The result is 16 + 256 * 28 + 8 = 7192 bytes.
std::vector<std::uint8_t> bucket_record_bytes(const BucketRecord& record) {
  std::vector<std::uint8_t> bytes(BUCKET_RECORD_SIZE, 0);
  put_u32(bytes.data(), BUCKET_RECORD_MAGIC);
  put_u32(bytes.data() + 4, BUCKET_RECORD_VERSION);
  put_u32(bytes.data() + 8, BUCKET_RECORD_SLOTS);
  // The presence bit keeps group 0 (written as 0x80000000) apart from an unknown group (written as
  // 0).
  put_u32(bytes.data() + 12, record.group ? BUCKET_RECORD_GROUP_PRESENT | *record.group : 0);
  for (std::size_t b = 0; b < BUCKET_RECORD_SLOTS; ++b) {
    // Slot 3, for example, starts at 16 + 3 * 28 = 100: its flags are at 100, `before` at 104 and
    // `after` at 116.
    std::uint8_t* p = bytes.data() + BUCKET_RECORD_HEADER_SIZE + b * BUCKET_RECORD_SLOT_SIZE;
    const BucketRecordSlot& slot = record.slots[b];
    put_u32(p, slot.doubted ? SLOT_FLAG_DOUBTED : 0);
    const std::optional<BucketIdentity>* identities[] = {&slot.before, &slot.after};
    for (int k = 0; k < 2; ++k) {
      std::uint8_t* q = p + 4 + 12 * k;
      if (!*identities[k]) continue;
      const BucketIdentity& identity = **identities[k];
      put_u32(q, IDENTITY_PRESENT | (identity.generation & BUCKET_GENERATION_MASK));
      put_u32(q + 4, identity.count);
      put_u32(q + 8, identity.checksum);
    }
  }
  // The sum covers the first 7184 bytes, so it has to be taken after every slot is filled in.
  const std::uint64_t sum = XXH3_64bits(bytes.data(), BUCKET_RECORD_SIZE - 8);
  put_u32(bytes.data() + BUCKET_RECORD_SIZE - 8, static_cast<std::uint32_t>(sum));
  put_u32(bytes.data() + BUCKET_RECORD_SIZE - 4, static_cast<std::uint32_t>(sum >> 32));
  return bytes;
}

std::expected<BucketRecord, BucketRecordRefusal> parse_bucket_record(std::span<const std::uint8_t> bytes) {
  // Tested before size and checksum, since a later version may have another length or layout;
  // tested after them, such a record could be reported as damage. Eight bytes are enough to tell.
  if (bytes.size() >= 8 && get_u32(bytes.data()) == BUCKET_RECORD_MAGIC &&
      get_u32(bytes.data() + 4) > BUCKET_RECORD_VERSION) {
    return std::unexpected(BucketRecordRefusal{
        fmt::format("version {} is a newer program's", get_u32(bytes.data() + 4)), true});
  }
  if (bytes.size() != BUCKET_RECORD_SIZE) {
    return std::unexpected(
        BucketRecordRefusal{fmt::format("{} bytes where a record has {}", bytes.size(), BUCKET_RECORD_SIZE)});
  }
  if (get_u32(bytes.data()) != BUCKET_RECORD_MAGIC) return std::unexpected(BucketRecordRefusal{"wrong magic"});
  if (get_u32(bytes.data() + 4) != BUCKET_RECORD_VERSION) {
    return std::unexpected(BucketRecordRefusal{fmt::format("version {}", get_u32(bytes.data() + 4))});
  }
  const std::uint64_t sum = XXH3_64bits(bytes.data(), BUCKET_RECORD_SIZE - 8);
  if (get_u64(bytes.data() + BUCKET_RECORD_SIZE - 8) != sum) {
    return std::unexpected(BucketRecordRefusal{"checksum mismatch"});
  }
  // From here on the checksum has matched, so the refusals below catch records that were sealed
  // with values that cannot be.
  if (get_u32(bytes.data() + 8) != BUCKET_RECORD_SLOTS) return std::unexpected(BucketRecordRefusal{"wrong slot count"});
  BucketRecord record;
  const std::uint32_t group_word = get_u32(bytes.data() + 12);
  if (group_word != 0) {
    // 0x8000002A is group 42; 0x0000002A lacks the presence bit and 0x80010000 exceeds 0xFFFF, so
    // both are refused.
    if ((group_word & BUCKET_RECORD_GROUP_PRESENT) == 0 || (group_word & ~BUCKET_RECORD_GROUP_PRESENT) > 0xFFFF) {
      return std::unexpected(BucketRecordRefusal{fmt::format("a malformed group word {:08x}", group_word)});
    }
    record.group = group_word & ~BUCKET_RECORD_GROUP_PRESENT;
  }
  for (std::size_t b = 0; b < BUCKET_RECORD_SLOTS; ++b) {
    const std::uint8_t* p = bytes.data() + BUCKET_RECORD_HEADER_SIZE + b * BUCKET_RECORD_SLOT_SIZE;
    const std::uint32_t flags = get_u32(p);
    if ((flags & ~SLOT_FLAG_DOUBTED) != 0) {
      return std::unexpected(BucketRecordRefusal{fmt::format("slot {:02x} has unknown flags {:08x}", b, flags)});
    }
    BucketRecordSlot& slot = record.slots[b];
    slot.doubted = (flags & SLOT_FLAG_DOUBTED) != 0;
    std::optional<BucketIdentity>* identities[] = {&slot.before, &slot.after};
    for (int k = 0; k < 2; ++k) {
      const std::uint8_t* q = p + 4 + 12 * k;
      const std::uint32_t word = get_u32(q);
      if (word == 0) {
        if (get_u32(q + 4) != 0 || get_u32(q + 8) != 0) {
          return std::unexpected(BucketRecordRefusal{fmt::format("slot {:02x} holds an absent identity's values", b)});
        }
        continue;
      }
      // A present identity has bit 31 and the low 14 bits at most; a generation without the
      // presence bit is refused too.
      if ((word & ~(IDENTITY_PRESENT | BUCKET_GENERATION_MASK)) != 0 || (word & IDENTITY_PRESENT) == 0) {
        return std::unexpected(BucketRecordRefusal{fmt::format("slot {:02x} has a malformed identity", b)});
      }
      *identities[k] = BucketIdentity{word & BUCKET_GENERATION_MASK, get_u32(q + 4), get_u32(q + 8)};
    }
  }
  return record;
}

// The order of the tests matters. A file without an identity is Unrecorded even in a doubted slot,
// and a doubted slot stays Doubted even when the file matches it, so the doubt is not hidden by a
// later good write.
BucketVerdict judge_bucket_file(const BucketRecordSlot& slot, const std::optional<BucketIdentity>& file) {
  if (!file) return BucketVerdict::Unrecorded;
  if (slot.doubted) return BucketVerdict::Doubted;
  if (file == slot.before || file == slot.after) return BucketVerdict::Matches;
  // The file is newer than the newest the record names: the record is the one put back.
  const std::optional<BucketIdentity>& newest = slot.after ? slot.after : slot.before;
  // With generation 7 as the newest recorded, a file of generation 9 gives RecordOlder and one of
  // 5 gives OlderCopy. Generation 7 with another count or checksum is at distance 0, hence
  // OlderCopy as well.
  if (!newest || newer_than(file->generation, newest->generation)) return BucketVerdict::RecordOlder;
  return BucketVerdict::OlderCopy;
}

// The standing file counts too, so that a write over a file newer than its record still gets a
// later number. With 16383 before and 0 after, the newest is 0 and the result 1; with no identity
// anywhere it is 1 as well.
std::uint32_t next_bucket_generation(const BucketRecordSlot& slot, const std::optional<BucketIdentity>& standing) {
  std::optional<std::uint32_t> newest;
  for (const std::optional<BucketIdentity>* identity : {&slot.before, &slot.after, &standing}) {
    if (!*identity) continue;
    if (!newest || newer_than((*identity)->generation, *newest)) newest = (*identity)->generation;
  }
  return newest ? (*newest + 1) & BUCKET_GENERATION_MASK : 1;
}

BucketRecordSlot recorded_write(const BucketRecordSlot& slot, const std::optional<BucketIdentity>& standing,
                                const BucketIdentity& written) {
  BucketRecordSlot next;
  // A file of ours that the record does not name was put back from elsewhere: what it lacks is
  // not in the file that replaces it either, and stays told.
  const BucketVerdict verdict = judge_bucket_file(slot, standing);
  // RecordOlder raises no doubt: there the record lags behind, not the file.
  next.doubted = slot.doubted || verdict == BucketVerdict::OlderCopy;
  // The slot's former identities are dropped; only the standing file and its replacement stay
  // named. If the standing file carries no identity, `before` becomes empty.
  next.before = standing;
  next.after = written;
  return next;
}

fs::path bucket_record_path(const fs::path& group_dir) { return group_dir / BUCKET_RECORD_NAME; }

// "2a" gives 42; "2A" and "2a0" give none, and so does a path ending in a slash, whose filename is
// empty.
std::optional<std::uint32_t> group_of_folder(const fs::path& group_dir) {
  const std::string name = group_dir.filename().string();
  if (name.size() != 2) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : name) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

BucketRecordFile read_bucket_record(const fs::path& group_dir) {
  BucketRecordFile out;
  const fs::path path = bucket_record_path(group_dir);
  PlainBucketFile read = read_plain_bucket_file(AT_FDCWD, path, BUCKET_RECORD_SIZE + 1);
  switch (read.kind) {
    case PlainBucketFile::Kind::Missing: out.kind = BucketRecordFile::Kind::Missing; return out;
    case PlainBucketFile::Kind::Left: {
      // The lstat only serves to word the problem, and looks at the name itself, so a link is
      // reported as a link and not as its target.
      struct stat info {};
      const bool exists = ::lstat(path.c_str(), &info) == 0;
      out.kind = BucketRecordFile::Kind::Damaged;
      out.folder = exists && S_ISDIR(info.st_mode);
      out.problem = !exists           ? "cannot be read"
                    : S_ISDIR(info.st_mode) ? "a folder stands in its place"
                    : S_ISLNK(info.st_mode) ? "a link stands in its place"
                    : S_ISREG(info.st_mode) ? "cannot be read, or is larger than a record"
                                            : "no plain file stands in its place";
      return out;
    }
    case PlainBucketFile::Kind::Read: break;
  }
  auto parsed = parse_bucket_record(std::span<const std::uint8_t>(read.bytes.data(), read.bytes.size()));
  if (!parsed) {
    out.kind = parsed.error().newer ? BucketRecordFile::Kind::Newer : BucketRecordFile::Kind::Damaged;
    out.problem = parsed.error().reason;
    return out;
  }
  const std::optional<std::uint32_t> folder_group = group_of_folder(group_dir);
  // Compared only when both sides are known: a record without a group, or a folder with another
  // kind of name, passes.
  if (parsed->group && folder_group && *parsed->group != *folder_group) {
    out.kind = BucketRecordFile::Kind::Damaged;
    out.problem = fmt::format("it is the record of group {:02x}, not of this group", *parsed->group);
    return out;
  }
  out.kind = BucketRecordFile::Kind::Read;
  out.record = *parsed;
  return out;
}

std::optional<BucketIdentity> read_bucket_identity(const fs::path& path) {
  std::array<std::uint8_t, IMMUTABLE_BUCKET_HEADER_SIZE> header{};
  const std::size_t have = read_bucket_file_head(AT_FDCWD, path, header);
  // Only the bytes actually read are handed on, so a file shorter than a header yields no identity
  // instead of one made of the zero fill.
  return bucket_identity(std::span<const std::uint8_t>(header.data(), have));
}

std::vector<std::string> bucket_record_problems(const fs::path& group_dir) {
  std::vector<std::string> problems;
  const GroupFolderFiles files = read_group_folder_files(group_dir);
  // Every bucket file's identity first, then the record: a write that ran between the two
  // reads renames its file only after its record is on disk, so the record read second names
  // the file read first.
  struct Seen {
    std::uint32_t bucket;
    fs::path path;
    std::optional<BucketIdentity> identity;
  };
  std::vector<Seen> seen;
  for (const GroupFolderFiles::Bucket& bucket : files.buckets) {
    if (!bucket.number || !bucket.plain) continue;
    const fs::path path = group_dir / bucket.name;
    seen.push_back(Seen{*bucket.number, path, read_bucket_identity(path)});
  }
  const fs::path record_path = bucket_record_path(group_dir);
  const BucketRecordFile record = read_bucket_record(group_dir);
  const bool any_identity = std::any_of(seen.begin(), seen.end(), [](const Seen& s) { return s.identity.has_value(); });
  switch (record.kind) {
    // Nothing is reported, because the slots of a newer layout cannot be judged here.
    case BucketRecordFile::Kind::Newer: return problems;
    case BucketRecordFile::Kind::Missing:
      if (any_identity) {
        problems.push_back(fmt::format("bucket record {} is missing while the group's bucket files were written with one",
                                       record_path.string()));
      }
      return problems;
    // A damaged record has no usable slots, so the bucket files are not judged against it and this
    // is the only problem told.
    case BucketRecordFile::Kind::Damaged:
      problems.push_back(fmt::format("bucket record {} is damaged: {}", record_path.string(), record.problem));
      return problems;
    case BucketRecordFile::Kind::Read: break;
  }
  bool record_older = false;
  for (const Seen& s : seen) {
    const BucketRecordSlot& slot = record.record.slots[s.bucket];
    switch (judge_bucket_file(slot, s.identity)) {
      case BucketVerdict::Matches:
      case BucketVerdict::Unrecorded: break;
      case BucketVerdict::OlderCopy:
        // `identity` can be dereferenced here because judge_bucket_file answers Unrecorded first
        // when there is none.
        problems.push_back(fmt::format(
            "bucket file {} is an older or other copy, not the file the store wrote last there (generation {}, {} "
            "entries); entries the store wrote since may be missing from it",
            s.path.string(), s.identity->generation, s.identity->count));
        break;
      case BucketVerdict::Doubted:
        problems.push_back(fmt::format(
            "bucket file {} was written over an older or other copy of it; entries that copy lacked may be missing",
            s.path.string()));
        break;
      case BucketVerdict::RecordOlder:
        // One stale record can trail many files; it is reported once, with the first such file as
        // the example.
        if (!record_older) {
          problems.push_back(fmt::format("bucket record {} is older than bucket file {}", record_path.string(),
                                         s.path.string()));
        }
        record_older = true;
        break;
    }
  }
  return problems;
}

}  // namespace kestrine::storage
