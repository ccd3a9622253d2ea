// The record of an operation's writes: its encoding read back, cut at every
// byte (a crash while a note was appended) and damaged at every byte, and
// the record's life on disk (started, noted, gone on with, cleared).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <tuple>

#include "kestrine/io/driver/file_faults.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/storage/hashes.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

std::vector<RecordedWrite> sample_writes() {
  return {
      {WriteStep::MadeFolder, "d", "", {}},
      {WriteStep::Placed, "d/scene.blend", "", {7, 1234, 3000, 133000000000000123ull}},
      {WriteStep::Removed, "old name with spaces", "", {7, 99, 12, 5}},
      {WriteStep::RemovedTree, "gone", "", {7, 100, 4096, 6}},
      {WriteStep::ModeSet, "tool.sh", "", {7, 101, 40, 7}},
      {WriteStep::MovedFolder, "to/here", "from/there", {7, 102, 4096, 8}},
      {WriteStep::Placed, std::string("new\nline"), "", {7, 103, 0, 9}},
      {WriteStep::Placed, "private.txt", "", {7, 104, 10, 10, 0600}},
      {WriteStep::ModeSet, "tool.sh", "", {7, 105, 40, 11, 04755}},
      {WriteStep::Placed, "no bits at all", "", {7, 106, 1, 12, 0}},
  };
}

WriteRecordHeader sample_header() {
  WriteRecordHeader header{SYNC_WRITES, {}, {}};
  header.from.bytes[0] = 1;
  header.to.bytes[31] = 2;
  return header;
}

std::vector<std::uint8_t> encoded(const WriteRecordHeader& header, const std::vector<RecordedWrite>& writes,
                                  std::vector<std::size_t>* ends = nullptr) {
  std::vector<std::uint8_t> out = encode_write_record_header(header);
  if (ends) ends->push_back(out.size());
  for (const RecordedWrite& write : writes) {
    const std::vector<std::uint8_t> entry = encode_recorded_write(write);
    out.insert(out.end(), entry.begin(), entry.end());
    if (ends) ends->push_back(out.size());
  }
  return out;
}

std::string fmt_mode(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o ", mode);
  return text;
}

// An entry of `body` (step to source) with its length and a check made over it, as the record writes one.
std::vector<std::uint8_t> reencoded_with_check(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out;
  const auto size = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  const base::Hash hash = storage::payload_hash(std::span<const std::uint8_t>(body.data(), body.size()));
  out.insert(out.end(), hash.bytes.begin(), hash.bytes.begin() + 8);
  return out;
}

bool same(const RecordedWrite& a, const RecordedWrite& b) {
  return a.step == b.step && a.path == b.path && a.source == b.source && a.identity == b.identity &&
         a.identity.mode == b.identity.mode;
}

// Cut at every byte, the record reads as its notes whole before the cut;
// a byte changed anywhere ends it at the note that byte is in (the header's
// byte: no record at all).
TEST(WriteRecord, ReadsEveryWholeNoteBeforeACutOrADamageAndNothingPastIt) {
  const std::vector<RecordedWrite> writes = sample_writes();
  std::vector<std::size_t> ends;
  const std::vector<std::uint8_t> bytes = encoded(sample_header(), writes, &ends);
  std::size_t cuts = 0;
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut, ++cuts) {
    auto read = parse_write_record(std::span<const std::uint8_t>(bytes.data(), cut));
    if (cut < ends.front()) {
      EXPECT_FALSE(read) << cut;
      continue;
    }
    ASSERT_TRUE(read) << cut;
    std::size_t whole = 0;
    while (whole + 1 < ends.size() && ends[whole + 1] <= cut) ++whole;
    ASSERT_EQ(read->writes.size(), whole) << "cut at " << cut;
    EXPECT_EQ(read->read_size, ends[whole]);
    EXPECT_EQ(read->header, sample_header());
    for (std::size_t i = 0; i < whole; ++i) EXPECT_TRUE(same(read->writes[i], writes[i])) << cut << " #" << i;
  }
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::vector<std::uint8_t> damaged = bytes;
    damaged[at] ^= 0x20;
    auto read = parse_write_record(damaged);
    std::size_t note = 0;
    while (note + 1 < ends.size() && ends[note] <= at) ++note;
    if (at < ends.front()) {
      EXPECT_FALSE(read && read->header == sample_header() && read->writes.size() == writes.size()) << at;
      continue;
    }
    ASSERT_TRUE(read) << at;
    EXPECT_EQ(read->writes.size(), note - 1) << "damaged at " << at;
  }
  std::printf("record of %zu notes, %zu bytes: read at %zu cuts and %zu damages\n", writes.size(), bytes.size(), cuts,
              bytes.size());
}

// A note keeps the permission bits of the file it names, so that a change of
// mode since (the user's chmod) makes the file another; a note written before
// the bits were kept (its mode bytes zero) reads without them and is compared
// as before, on device, inode, size and time alone. The mode's bytes with
// anything but a mode in them end the record there, as damage does.
TEST(WriteRecord, ANoteKeepsTheModeAndOneWithoutItReadsAsBefore) {
  const std::vector<std::optional<std::uint16_t>> modes = {std::nullopt, 0, 0600, 0640, 0644, 0700, 0755, 04755, 07777};
  std::string matrix;
  for (const auto& noted : modes) {
    const RecordedWrite write{WriteStep::Placed, "x", "", {3, 4, 5, 6, noted}};
    std::vector<std::uint8_t> bytes = encoded(sample_header(), {write});
    auto read = parse_write_record(bytes);
    ASSERT_TRUE(read && read->writes.size() == 1);
    EXPECT_EQ(read->writes[0].identity.mode, noted);
    // The entry as the record held it before the mode was kept: every byte the same.
    const std::size_t entry = encode_write_record_header(sample_header()).size() + 4;
    if (!noted) {
      EXPECT_EQ(bytes[entry + 1] | bytes[entry + 2] | bytes[entry + 3], 0);
    }
    matrix += noted ? fmt_mode(*noted) : std::string("none ");
    matrix += ": standing";
    for (const auto& standing : modes) {
      if (!standing) continue;
      const FileIdentity now{3, 4, 5, 6, standing};
      const bool model = !noted || *noted == *standing;
      EXPECT_EQ(read->writes[0].identity == now, model);
      matrix += " " + fmt_mode(*standing) + (model ? "same" : "other");
    }
    matrix += "\n";
  }
  // Bits past a mode, or mode bytes with no flag, are no note of this record.
  for (const auto& [flag, low, high] : std::vector<std::tuple<int, int, int>>{{0, 0x80, 0}, {2, 0, 0}, {1, 0, 0x10}}) {
    std::vector<std::uint8_t> entry = encode_recorded_write({WriteStep::Placed, "x", "", {3, 4, 5, 6, std::nullopt}});
    entry[5] = static_cast<std::uint8_t>(flag);
    entry[6] = static_cast<std::uint8_t>(low);
    entry[7] = static_cast<std::uint8_t>(high);
    // The entry's check made anew over the changed bytes: only the mode's bytes are wrong.
    std::vector<std::uint8_t> body(entry.begin() + 4, entry.end() - 8);
    std::vector<std::uint8_t> bytes = encode_write_record_header(sample_header());
    std::vector<std::uint8_t> again = reencoded_with_check(body);
    bytes.insert(bytes.end(), again.begin(), again.end());
    auto read = parse_write_record(bytes);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->writes.empty()) << flag << " " << low << " " << high;
  }
  std::printf("a note's mode against the file standing\n%s", matrix.c_str());
}

// A record with a second name (a hard-linked backup of the folder holding it), gone on with: the
// notes go into a copy of its own, and the backup's name keeps what the record held.
TEST(WriteRecord, GoneOnWithWhileLinkedElsewhereLeavesTheOtherNameAsItWas) {
  storage::testing::TempFolder temp;
  const std::filesystem::path file = temp.path() / "sync-writes";
  const std::filesystem::path linked = temp.path() / "backup-sync-writes";
  const WriteRecordHeader header = sample_header();
  {
    auto record = WriteRecord::begin_blocking(file, header, false);
    ASSERT_TRUE(record) << record.error().to_string();
    ASSERT_TRUE((*record)->note_blocking(sample_writes().front()));
  }
  std::filesystem::create_hard_link(file, linked);
  const auto before = std::filesystem::file_size(linked);
  {
    auto again = WriteRecord::begin_blocking(file, header, true, true);
    ASSERT_TRUE(again) << again.error().to_string();
    ASSERT_TRUE((*again)->note_blocking(sample_writes().back()));
  }
  EXPECT_EQ(std::filesystem::file_size(linked), before) << "noted through the other name";
  EXPECT_EQ(std::filesystem::hard_link_count(file), 1u);
  auto loaded = load_write_record_blocking(file);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->writes.size(), 2u);
  auto kept = load_write_record_blocking(linked);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->writes.size(), 1u);
}

// A linked record gone on with: every flush to stable storage on the way (the copy's bytes, the
// folder that names the copy) fails the start when it fails, since a note acknowledged into a copy
// whose name a power loss can take back is lost. Each sync of the start is failed in turn; the
// oracle: a start with a failed sync fails and the other name keeps its one note. Then a power
// loss after a start that went through keeps both notes at the record's name.
TEST(WriteRecord, GoneOnWithWhileLinkedFailsWhenAnySyncOfTheCopyFails) {
  const WriteRecordHeader header = sample_header();
  auto prepare = [&](const storage::testing::TempFolder& temp) {
    const std::filesystem::path file = temp.path() / "sync-writes";
    auto record = WriteRecord::begin_blocking(file, header, false);
    EXPECT_TRUE(record);
    if (record) {
      EXPECT_TRUE((*record)->note_blocking(sample_writes().front()));
    }
    record = {};
    std::filesystem::create_hard_link(file, temp.path() / "backup-sync-writes");
    return file;
  };
  std::uint64_t syncs = 0;
  {
    storage::testing::TempFolder temp;
    const auto file = prepare(temp);
    io::faults::fail_nth(io::faults::FileStep::Sync, 1000000);
    auto again = WriteRecord::begin_blocking(file, header, true, true);
    syncs = io::faults::steps_seen(io::faults::FileStep::Sync);
    io::faults::reset();
    ASSERT_TRUE(again) << again.error().to_string();
  }
  ASSERT_GE(syncs, 2u) << "the copy's bytes and its folder are both synced";
  std::printf("failed sync of a linked record's start\n");
  for (std::uint64_t n = 1; n <= syncs; ++n) {
    storage::testing::TempFolder temp;
    const auto file = prepare(temp);
    io::faults::fail_nth(io::faults::FileStep::Sync, n);
    auto again = WriteRecord::begin_blocking(file, header, true, true);
    io::faults::reset();
    std::printf("  sync %llu of %llu failed -> %s\n", static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(syncs), again ? "started" : "failed");
    EXPECT_FALSE(again) << "sync " << n << " failed, the start was acknowledged";
    auto kept = load_write_record_blocking(temp.path() / "backup-sync-writes");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->writes.size(), 1u);
  }
  storage::testing::TempFolder temp;
  const auto file = prepare(temp);
  io::faults::track_unsynced();
  {
    auto again = WriteRecord::begin_blocking(file, header, true, true);
    ASSERT_TRUE(again) << again.error().to_string();
    ASSERT_TRUE((*again)->note_blocking(sample_writes().back()));
  }
  io::faults::drop_unsynced();
  io::faults::reset();
  auto loaded = load_write_record_blocking(file);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->writes.size(), 2u) << "a synced note lost in a power loss";
}

// Whatever stands beside a linked record where a copy of it once went (a folder, a file, a link:
// what a kill or a user left) is never in the way of going on with it, and is left as it was.
TEST(WriteRecord, GoneOnWithWhileLinkedWhateverStandsBesideIt) {
  const WriteRecordHeader header = sample_header();
  struct Beside {
    const char* name;
    void (*make)(const std::filesystem::path&);
  };
  const Beside kinds[] = {
      {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
      {"file", [](const std::filesystem::path& p) { storage::testing::write_bytes(p, "left"); }},
      {"link", [](const std::filesystem::path& p) { std::filesystem::create_symlink("nowhere", p); }},
  };
  std::printf("something beside a linked record gone on with\n");
  for (const Beside& kind : kinds) {
    storage::testing::TempFolder temp;
    const std::filesystem::path file = temp.path() / "sync-writes";
    {
      auto record = WriteRecord::begin_blocking(file, header, false);
      ASSERT_TRUE(record) << record.error().to_string();
      ASSERT_TRUE((*record)->note_blocking(sample_writes().front()));
    }
    std::filesystem::create_hard_link(file, temp.path() / "backup-sync-writes");
    const std::filesystem::path beside = temp.path() / "sync-writes.own";
    kind.make(beside);
    for (int round = 0; round < 2; ++round) {
      auto again = WriteRecord::begin_blocking(file, header, true, true);
      std::printf("  %s, start %d -> %s\n", kind.name, round + 1, again ? "started" : again.error().to_string().c_str());
      ASSERT_TRUE(again) << kind.name << ": " << again.error().to_string();
      ASSERT_TRUE((*again)->note_blocking(sample_writes().back()));
      again = {};
      if (round == 0) std::filesystem::create_hard_link(file, temp.path() / "second-backup");
    }
    EXPECT_TRUE(std::filesystem::symlink_status(beside).type() != std::filesystem::file_type::not_found) << kind.name;
    auto loaded = load_write_record_blocking(file);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->writes.size(), 3u) << kind.name;
  }
}

TEST(WriteRecord, IsStartedNotedGoneOnWithAndCleared) {
  storage::testing::TempFolder temp;
  const std::filesystem::path file = temp.path() / "sync-writes";
  const WriteRecordHeader header = sample_header();
  {
    auto record = WriteRecord::begin_blocking(file, header, false);
    ASSERT_TRUE(record) << record.error().to_string();
    for (const RecordedWrite& write : sample_writes()) ASSERT_TRUE((*record)->note_blocking(write));
  }
  auto loaded = load_write_record_blocking(file);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->writes.size(), sample_writes().size());
  // A torn note at the end, then the same operation goes on: the torn note is cut off first.
  {
    std::FILE* out = std::fopen(file.c_str(), "ab");
    std::fputs("\x30\x00\x00", out);
    std::fclose(out);
    auto again = WriteRecord::begin_blocking(file, header, true, true);
    ASSERT_TRUE(again);
    ASSERT_TRUE((*again)->note_blocking(sample_writes().front()));
  }
  loaded = load_write_record_blocking(file);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->writes.size(), sample_writes().size() + 1);
  // Another operation starts afresh.
  WriteRecordHeader other = header;
  other.to.bytes[0] = 9;
  {
    auto fresh = WriteRecord::begin_blocking(file, other, false, true);
    ASSERT_TRUE(fresh);
  }
  loaded = load_write_record_blocking(file);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->header, other);
  EXPECT_TRUE((*loaded)->writes.empty());
  ASSERT_TRUE(run_coro(clear_write_record(file)));
  loaded = load_write_record_blocking(file);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}


// The notes a reader that knows withdrawals gives for `noted` (in order): the
// model of the rule, each withdrawal with the newest placing before it of
// its path where that one has its identity, both left out.
std::vector<RecordedWrite> modelled_after_withdrawals(const std::vector<RecordedWrite>& noted) {
  std::vector<std::optional<RecordedWrite>> kept(noted.begin(), noted.end());
  for (std::size_t i = 0; i < noted.size(); ++i) {
    if (!withdraws_placing(noted[i])) continue;
    kept[i].reset();
    for (std::size_t j = i; j-- > 0;) {
      if (!kept[j] || kept[j]->step != WriteStep::Placed || kept[j]->path != noted[i].path) continue;
      if (same(*kept[j], RecordedWrite{WriteStep::Placed, noted[i].path, kept[j]->source, noted[i].identity})) {
        kept[j].reset();
      }
      break;
    }
  }
  std::vector<RecordedWrite> out;
  for (const auto& write : kept) {
    if (write) out.push_back(*write);
  }
  return out;
}

// A write whose rename failed withdraws its placing: every record of a
// handful of notes with withdrawals among them (of the newest placing of
// its path, of an older one, of another identity, of nothing, twice), read
// whole and cut at every byte of the last note (a kill while it was
// appended, the withdrawal's own included), reads as the model says; a
// record with no withdrawal reads note for note as it was written; and the
// withdrawal's entry is, field for field but its mark, the placing it
// withdraws (what a reader knowing nothing of the mark reads).
TEST(WriteRecord, AWithdrawnPlacingIsLeftOutWithItsWithdrawalAtEveryCut) {
  const FileIdentity first{7, 200, 10, 1, 0644};
  const FileIdentity second{7, 201, 11, 2, 0644};
  const RecordedWrite placing_a{WriteStep::Placed, "a", "", first};
  const RecordedWrite placing_a_again{WriteStep::Placed, "a", "", second};
  const RecordedWrite placing_b{WriteStep::Placed, "b", "", second};
  const RecordedWrite temporary{WriteStep::Temporary, ".a.~kestrinetemp", birth_time_text(5), first};
  const std::vector<std::pair<std::string, std::vector<RecordedWrite>>> records = {
      {"no withdrawal", {temporary, placing_a, placing_b}},
      {"the newest placing withdrawn", {temporary, placing_a, placing_withdrawal("a", first)}},
      {"withdrawn, then placed again", {placing_a, placing_withdrawal("a", first), placing_a_again}},
      {"an older placing of the path", {placing_a, placing_a_again, placing_withdrawal("a", first)}},
      {"of another identity", {placing_a, placing_withdrawal("a", second)}},
      {"of another path", {placing_a, placing_withdrawal("b", first)}},
      {"of nothing noted", {temporary, placing_withdrawal("a", first)}},
      {"twice", {placing_a, placing_withdrawal("a", first), placing_withdrawal("a", first)}},
      {"two placings, the later withdrawn", {placing_a, placing_b, placing_withdrawal("b", second)}},
  };
  std::string matrix;
  std::size_t cases = 0;
  for (const auto& [name, noted] : records) {
    std::vector<std::uint8_t> bytes = encode_write_record_header(sample_header());
    std::vector<std::size_t> ends;
    for (const RecordedWrite& write : noted) {
      const std::vector<std::uint8_t> entry = encode_recorded_write(write);
      bytes.insert(bytes.end(), entry.begin(), entry.end());
      ends.push_back(bytes.size());
    }
    const std::size_t header_size = encode_write_record_header(sample_header()).size();
    const std::size_t last_begins = ends.size() > 1 ? ends[ends.size() - 2] : header_size;
    std::size_t wrong = 0;
    for (std::size_t cut = last_begins; cut <= bytes.size(); ++cut) {
      ++cases;
      const std::size_t whole = std::count_if(ends.begin(), ends.end(), [&](std::size_t end) { return end <= cut; });
      const std::vector<RecordedWrite> want =
          modelled_after_withdrawals(std::vector<RecordedWrite>(noted.begin(), noted.begin() + whole));
      auto parsed = parse_write_record(std::span<const std::uint8_t>(bytes.data(), cut));
      bool ok = parsed.has_value() && parsed->writes.size() == want.size();
      for (std::size_t i = 0; ok && i < want.size(); ++i) ok = same(parsed->writes[i], want[i]);
      if (!ok) {
        ++wrong;
        ADD_FAILURE() << name << ", cut at byte " << cut << ": " << (parsed ? parsed->writes.size() : 0)
                      << " notes read, the model " << want.size();
      }
    }
    const auto whole = parse_write_record(bytes);
    matrix += name + ": " + std::to_string(noted.size()) + " noted, " +
              std::to_string(whole ? whole->writes.size() : 0) + " read whole, " +
              std::to_string(bytes.size() - last_begins + 1) + " cuts, " + std::to_string(wrong) + " wrong\n";
  }
  // No withdrawal: read as written, note for note.
  const std::vector<RecordedWrite> plain = sample_writes();
  std::vector<std::uint8_t> bytes = encode_write_record_header(sample_header());
  for (const RecordedWrite& write : plain) {
    const std::vector<std::uint8_t> entry = encode_recorded_write(write);
    bytes.insert(bytes.end(), entry.begin(), entry.end());
  }
  const auto read = parse_write_record(bytes);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->writes.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_TRUE(same(read->writes[i], plain[i])) << i;
  // The withdrawal is the placing's entry but for its `source`.
  const RecordedWrite withdrawal = placing_withdrawal("a", first);
  EXPECT_TRUE(same(RecordedWrite{withdrawal.step, withdrawal.path, "", withdrawal.identity}, placing_a));
  std::printf("records with withdrawn placings, cut at every byte of the last note (%zu cases)\n%s", cases,
              matrix.c_str());
}

// What a reader gives as confirmed for the notes `appended` (in order, the
// confirmations among them) read from the record file whose confirmations
// carry `own` (empty: none counts): the model of the rule. Each withdrawal
// takes out the newest placing before it of its path where that one has its
// identity; each confirmation confirms the newest placing left before it of
// its path where that one has its identity and the confirmation is `own`.
// The notes read, confirmations and withdrawals left out, each with its flag.
std::vector<std::pair<RecordedWrite, bool>> modelled_confirmations(const std::vector<RecordedWrite>& appended,
                                                                   const std::string& own) {
  std::vector<std::optional<std::pair<RecordedWrite, bool>>> kept;
  for (const RecordedWrite& write : appended) {
    const bool confirmation = write.step == WriteStep::Placed && write.source.rfind(PLACING_CONFIRMED_MARK, 0) == 0;
    if (!confirmation && !withdraws_placing(write)) {
      kept.emplace_back(std::pair{write, false});
      continue;
    }
    kept.emplace_back();
    for (std::size_t j = kept.size() - 1; j-- > 0;) {
      if (!kept[j] || kept[j]->first.step != WriteStep::Placed || kept[j]->first.path != write.path) continue;
      const bool same_file = kept[j]->first.identity == write.identity && kept[j]->first.identity.mode == write.identity.mode;
      if (same_file && confirmation && !own.empty() && write.source == own) kept[j]->second = true;
      if (same_file && !confirmation) kept[j].reset();
      break;
    }
  }
  std::vector<std::pair<RecordedWrite, bool>> out;
  for (const auto& write : kept) {
    if (write) out.push_back(*write);
  }
  return out;
}

// A placing that ran is confirmed after its rename: the record read says a
// placing is confirmed exactly where the model says so, for the record file
// cut back in place to every earlier length that is a whole record (an older
// copy of it restored over it: what was confirmed before the cut still is,
// nothing after it), for the same bytes put back as a new file (a copy
// restored by a backup or a sync client: nothing confirmed), for a sibling
// working copy's record of the same notes put in its place (nothing
// confirmed; that record read where it was written confirms as the model
// says), and for a record started anew with the notes read carried over
// (confirmed as they were read). The confirmation's entry is, field for
// field but its `source`, the placing it confirms (what a reader knowing
// nothing of the mark reads: the same placing noted again).
TEST(WriteRecord, APlacingReadsConfirmedOnlyInItsOwnRecordFileAtEveryWholeLength) {
  storage::testing::TempFolder temp;
  const auto header = WriteRecordHeader{MERGE_WRITES, {}, {}};
  const FileIdentity one{7, 300, 10, 1, 0644}, two{7, 301, 11, 2, 0644}, three{7, 302, 12, 3, 0644},
      four{7, 303, 13, 4, 0755}, five{7, 304, 14, 5, 0644};
  // Each step: a note, or (confirm) the confirmation of the placing given.
  struct Step {
    RecordedWrite write;
    bool confirm = false;
  };
  const std::vector<Step> steps = {
      {{WriteStep::Temporary, ".a.~kestrinetemp", birth_time_text(5), one}},
      {{WriteStep::Placed, "a", "", one}},
      {{WriteStep::Placed, "a", "", one}, true},
      {{WriteStep::Placed, "b", "", two}},
      {placing_withdrawal("b", two)},             // its rename failed
      {{WriteStep::Placed, "b", "", two}, true},  // a confirmation of a placing withdrawn: none
      {{WriteStep::Placed, "c", "", three}},      // killed after its rename, before its confirmation
      {{WriteStep::Placed, "a", "", four}},       // placed again, of another file
      {{WriteStep::Placed, "a", "", four}, true},
      {{WriteStep::Placed, "d", "", five}},
      {{WriteStep::Placed, "d", "", two}, true},  // of another identity: confirms nothing
      {{WriteStep::Placed, "e", "", one}, true},  // of nothing noted
      {{WriteStep::Removed, "a", "", four}},
  };
  // The same notes in this copy's record and in a sibling copy's.
  const auto write_record = [&](const std::filesystem::path& file, std::string& own) {
    std::filesystem::create_directories(file.parent_path());
    auto record = WriteRecord::begin_blocking(file, header, true);
    EXPECT_TRUE(record) << record.error().to_string();
    std::vector<RecordedWrite> appended;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    own = placing_confirmation_text_of(fd).value_or("");
    ::close(fd);
    EXPECT_FALSE(own.empty());
    for (const Step& step : steps) {
      if (step.confirm) {
        EXPECT_TRUE((*record)->confirm_placing_blocking(step.write));
        appended.push_back(RecordedWrite{WriteStep::Placed, step.write.path, own, step.write.identity});
      } else {
        EXPECT_TRUE((*record)->note_blocking(step.write));
        appended.push_back(step.write);
      }
    }
    return appended;
  };
  const std::filesystem::path file = temp.path() / "copy" / ".kestrine" / "merge-writes";
  const std::filesystem::path sibling_file = temp.path() / "sibling" / ".kestrine" / "merge-writes";
  std::string own, sibling_own;
  const std::vector<RecordedWrite> appended = write_record(file, own);
  const std::vector<RecordedWrite> sibling_appended = write_record(sibling_file, sibling_own);
  ASSERT_NE(own, sibling_own);
  const std::string bytes = storage::testing::read_bytes(file);
  const std::string sibling_bytes = storage::testing::read_bytes(sibling_file);
  std::vector<std::size_t> ends;
  encoded(header, appended, &ends);
  ASSERT_EQ(ends.back(), bytes.size());

  // What is read of the record file standing at `at` against the model.
  std::size_t rows = 0, wrong = 0;
  std::string matrix;
  const auto check = [&](const std::string& name, const std::filesystem::path& at,
                         const std::vector<RecordedWrite>& notes, const std::string& counted) {
    ++rows;
    const auto want = modelled_confirmations(notes, counted);
    auto loaded = load_write_record_blocking(at);
    bool ok = loaded && *loaded && (*loaded)->writes.size() == want.size();
    std::string confirmed;
    for (std::size_t i = 0; ok && i < want.size(); ++i) {
      ok = same((*loaded)->writes[i], want[i].first) && (*loaded)->writes[i].confirmed == want[i].second;
      if ((*loaded)->writes[i].confirmed) confirmed += " " + (*loaded)->writes[i].path;
    }
    if (!ok) {
      ++wrong;
      ADD_FAILURE() << name << ": not the model";
    }
    matrix += name + ": " + std::to_string(want.size()) + " notes, confirmed:" +
              (confirmed.empty() ? std::string(" none") : confirmed) + (ok ? "" : " (WRONG)") + "\n";
  };
  for (std::size_t n = 0; n < ends.size(); ++n) {
    const std::vector<RecordedWrite> prefix(appended.begin(), appended.begin() + n);
    const std::string cut = bytes.substr(0, ends[n]);
    // Cut back in place: the same file, its older copy.
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(ends[n])), 0);
    check(std::to_string(n) + " notes, cut in place", file, prefix, own);
    // Put back as another file, as a restore or a sync client writes it (read where it stands).
    const std::filesystem::path put_back = temp.path() / "copy" / ".kestrine" / "put-back";
    std::filesystem::remove(put_back);
    storage::testing::write_bytes(put_back, cut);
    check(std::to_string(n) + " notes, put back as a new file", put_back, prefix, "");
    // The sibling's record, of the same length, written over this one's in place.
    {
      const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const std::string sibling_cut = sibling_bytes.substr(0, ends[n]);
      ASSERT_EQ(::write(fd, sibling_cut.data(), sibling_cut.size()), static_cast<ssize_t>(sibling_cut.size()));
      ::close(fd);
    }
    check(std::to_string(n) + " notes, the sibling's record in its place", file,
          std::vector<RecordedWrite>(sibling_appended.begin(), sibling_appended.begin() + n), own);
    // Rewritten whole in place: this file's own confirmations count again.
    {
      const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ::close(fd);
    }
  }
  check("the sibling's record where it was written", sibling_file, sibling_appended, sibling_own);
  check("whole, in place", file, appended, own);

  // Carried into a record started anew: confirmed as read, under the new file's name.
  auto loaded = load_write_record_blocking(file);
  ASSERT_TRUE(loaded && *loaded);
  const std::filesystem::path carried_file = temp.path() / "copy" / ".kestrine" / "carried";
  ASSERT_TRUE(WriteRecord::begin_blocking(carried_file, header, false, false, (*loaded)->writes));
  auto carried = load_write_record_blocking(carried_file);
  ASSERT_TRUE(carried && *carried);
  ASSERT_EQ((*carried)->writes.size(), (*loaded)->writes.size());
  std::size_t carried_confirmed = 0;
  for (std::size_t i = 0; i < (*loaded)->writes.size(); ++i) {
    EXPECT_TRUE(same((*carried)->writes[i], (*loaded)->writes[i])) << i;
    EXPECT_EQ((*carried)->writes[i].confirmed, (*loaded)->writes[i].confirmed) << i;
    carried_confirmed += (*carried)->writes[i].confirmed ? 1 : 0;
  }
  EXPECT_EQ(carried_confirmed, 2u);  // "a" twice: the two placings confirmed
  // The confirmation's entry, but for its `source`, is the placing's.
  const std::vector<std::uint8_t> placing_entry = encode_recorded_write(RecordedWrite{WriteStep::Placed, "a", "", one});
  const std::vector<std::uint8_t> confirming_entry = encode_recorded_write(RecordedWrite{WriteStep::Placed, "a", own, one});
  EXPECT_TRUE(std::equal(placing_entry.begin() + 4, placing_entry.begin() + 4 + 41,
                         confirming_entry.begin() + 4));
  EXPECT_EQ(wrong, 0u);
  std::printf("confirmed placings at every whole length of a record, in place, put back and a sibling's (%zu rows, "
              "%zu wrong)\n%s",
              rows, wrong, matrix.c_str());
}
// A record given a second name while it is written (a copy of the working
// copy made of hard links, taken while a merge runs: the copy's tree is the
// one of that moment, while the record, one file under two names, goes on
// taking the merge's notes) confirms nothing from then on: a confirmation
// appended then may be of a file the copy never received. For a run of
// placings, each confirmed after it is noted, the second name made before
// each step in turn (or never), then either name removed or both kept, the
// oracle is that a placing reads confirmed through a name still standing
// exactly where its confirmation came before the second name and the file
// read has one name left; a confirmation asked for while it has two fails.
TEST(WriteRecord, ARecordGivenASecondNameConfirmsNothingFromThenOn) {
  storage::testing::TempFolder temp;
  const auto header = WriteRecordHeader{MERGE_WRITES, {}, {}};
  constexpr std::size_t placings = 3;
  std::size_t rows = 0, wrong = 0;
  std::string matrix;
  for (std::size_t linked_at = 0; linked_at <= 2 * placings; ++linked_at) {
    const bool linked = linked_at < 2 * placings;  // the last round: never linked
    for (int removed : {0, 1, 2}) {              // none removed, the first name, the second
      if (!linked && removed != 0) continue;
      const std::filesystem::path folder = temp.path() / ("row-" + std::to_string(rows));
      const std::filesystem::path file = folder / "merge-writes";
      const std::filesystem::path second = folder / "copy-of-merge-writes";
      std::filesystem::create_directories(folder);
      auto record = WriteRecord::begin_blocking(file, header, true);
      ASSERT_TRUE(record) << record.error().to_string();
      std::vector<bool> appended_alone(placings, false);
      std::vector<bool> refused(placings, false);
      for (std::size_t step = 0; step < 2 * placings; ++step) {
        if (linked && step == linked_at) {
          ASSERT_EQ(::link(file.c_str(), second.c_str()), 0);
        }
        const std::size_t i = step / 2;
        const RecordedWrite placing{WriteStep::Placed, "f" + std::to_string(i), "",
                                    FileIdentity{7, 400 + i, 10 + i, 1 + i, 0644}};
        if (step % 2 == 0) {
          ASSERT_TRUE((*record)->note_blocking(placing));
        } else if ((*record)->confirm_placing_blocking(placing)) {
          appended_alone[i] = !linked || step < linked_at;
        } else {
          refused[i] = true;
        }
      }
      record->reset();
      if (removed == 1) std::filesystem::remove(file);
      if (removed == 2) std::filesystem::remove(second);
      const bool one_name = !linked || removed != 0;
      std::string cells;
      for (const std::filesystem::path& at : {file, second}) {
        if (!std::filesystem::exists(at)) continue;
        auto loaded = load_write_record_blocking(at);
        ASSERT_TRUE(loaded && *loaded);
        ASSERT_EQ((*loaded)->writes.size(), placings);
        cells += " " + at.filename().string() + ":";
        for (std::size_t i = 0; i < placings; ++i) {
          const bool want = appended_alone[i] && one_name;
          const bool got = (*loaded)->writes[i].confirmed;
          // Asked while the record had two names: refused, never appended.
          const bool want_refused = linked && 2 * i + 1 >= linked_at;
          const bool sound = got == want && refused[i] == want_refused;
          wrong += sound ? 0 : 1;
          EXPECT_TRUE(sound) << "linked before step " << linked_at << ", removed " << removed << ", f" << i;
          cells += std::string(got ? " confirmed" : " unproven") + (refused[i] ? "/refused" : "") + (sound ? "" : " (WRONG)");
        }
      }
      ++rows;
      matrix += "second name " + (linked ? "before step " + std::to_string(linked_at) : std::string("never")) +
                (removed == 0 ? ", both kept" : removed == 1 ? ", the first removed" : ", the second removed") + ":" +
                cells + "\n";
    }
  }
  std::printf("a record given a second name before each step of its placings and confirmations (%zu rows, %zu wrong)\n%s",
              rows, wrong, matrix.c_str());
  EXPECT_EQ(wrong, 0u);
}
}  // namespace
}  // namespace kestrine::revision::fs
