/*
 * Exercises ImmutableIndex through real bucket files in temporary folders: loading and refusing
 * files, look-ups, flushes, level growth and level markers. The usual path is to load a bucket,
 * insert entries, which marks it dirty, flush it, and then look the entries up through a second
 * index that shares nothing but the folder. Helpers build entries and raw bucket files by hand, so
 * files a writer would not produce can be loaded too. Time comes from a manual clock where delays
 * matter, and injected faults or failing sync hooks stand in for disk errors. A bucket has to be
 * loaded at the group's level before entries go into it.
 */
#include "kestrine/storage/immutable_index.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <vector>
#include <string>
#include <iostream>
#include <functional>
#include <array>
#include <cstring>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/clock/clock.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/storage/immutable_bucket_format.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using base::ImmutableEntry;
using testing::read_bytes;
using testing::TempFolder;
using testing::write_bytes;

// Byte 0 of the hash is the group and byte 1 picks the bucket within it, while the tag in byte 31
// keeps hashes apart. The tag also drives the sizes and the offset, so mixed-up entries show: tag
// 3 gives payload 13, content 23 and pack offset 12288. The access time of 1000 is the base the
// clock tests count from.
ImmutableEntry entry_of(std::uint8_t group, std::uint8_t second, std::uint8_t tag, std::uint8_t partition = 1) {
  ImmutableEntry e{};
  e.hash.bytes[0] = group;
  e.hash.bytes[1] = second;
  e.hash.bytes[31] = tag;
  e.partition.bytes[0] = partition;
  e.flags = 0x2;
  e.size_payload = 10u + tag;
  e.size_content = 20u + tag;
  e.pack_offset = 4096u * tag;
  e.pack_file = 1;
  e.last_access = 1000;
  return e;
}

// Takes the leading bytes of the entry as it lies in memory. 96 is a whole entry and 88 a legacy
// one, which lacks the access time at the end; other sizes make an entry cut short. The size must
// not exceed the entry's own.
std::string raw(const ImmutableEntry& e, std::size_t size = 96) {
  return std::string(reinterpret_cast<const char*>(&e), size);
}

// Lays out the header, the sorted index values, the entries and then zero bytes. The count goes
// into the header as given and is not compared with the lists, so a caller can build a header that
// disagrees with its file.
std::string bucket_file(std::uint32_t version, std::uint32_t count, const std::vector<std::uint32_t>& positions,
                        const std::vector<std::string>& entries, std::size_t trailing = 0) {
  auto header = immutable_bucket_header(version, count);
  std::string out(reinterpret_cast<const char*>(header.data()), header.size());
  for (auto p : positions) {
    // Writes each index value low byte first, whatever the byte order of the host: 0x0102 becomes
    // 02 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(p >> (8 * i)));
  }
  for (const auto& e : entries) out += e;
  return out + std::string(trailing, '\0');
}

// One bucket file and what loading it must lead to. RefusedInPlace means a corrupt file that stays
// where it is, but is reset when the remote is known to hold every entry; Refused means a file
// from a newer store format, which is not called corrupt.
struct Row {
  const char* name;
  std::string file;
  enum class Outcome { Loaded, Empty, RefusedInPlace, Refused } outcome;
  std::size_t entries = 0;
  // Doubles as the mark of a legacy file: such a bucket loads dirty, and its entries come out with
  // access time 0 instead of 1000.
  bool dirty = false;
  bool upgrade = false;
  std::string reason{};  // refused in place: the reason; refused: the whole text
};

TEST(ImmutableBucketFiles, FormatTable) {
  ImmutableEntry a = entry_of(0x30, 0, 1), b = entry_of(0x30, 0, 2), c = entry_of(0x30, 0, 3);
  using O = Row::Outcome;
  // The expected counts follow from 100 bytes per entry, 4 for the index value and 96 for the
  // entry, after the 16-byte header. Two entries with the second cut to 50 bytes leave 154 bytes,
  // so 1 whole entry; three entries and 40 trailing bytes leave 340, so 3, and the rest is
  // ignored.
  const std::vector<Row> rows = {
      {"16 bytes, version 5, count 0", bucket_file(5, 0, {}, {}), O::Empty},
      // A header that names entries the file is too short to hold is a cut file, never an empty bucket.
      {"16 + 99 bytes, count 7", bucket_file(5, 7, {}, {}, 99), O::RefusedInPlace, 0, false, false,
       "bad index file, unexpected count 7 when expecting 0 for index file {path}"},
      {"one entry cut after its index value", bucket_file(5, 1, {0}, {}), O::RefusedInPlace, 0, false, false,
       "bad index file, unexpected count 1 when expecting 0 for index file {path}"},
      {"two entries cut inside the second", bucket_file(5, 2, {0, 1}, {raw(a), raw(b, 50)}), O::RefusedInPlace, 0, false,
       false, "bad index file, unexpected count 2 when expecting 1 for index file {path}"},
      {"three entries and 40 trailing bytes", bucket_file(5, 3, {0, 1, 2}, {raw(a), raw(b), raw(c)}, 40), O::Loaded,
       3},
      {"version 4", bucket_file(4, 1, {0}, {raw(a)}), O::Loaded, 1},
      {"version 3, 2 legacy entries in 16 + 96 x 2 bytes", bucket_file(3, 2, {0, 1}, {raw(a, 88), raw(b, 88)}, 8),
       O::Loaded, 2, true, false},
      {"version 1 with entries", bucket_file(1, 1, {0}, {raw(a, 88)}, 8), O::Loaded, 1, true, true},
      {"version 1, count 0", bucket_file(1, 0, {}, {}), O::Empty},
      {"count 4 for three entries", bucket_file(5, 4, {0, 1, 2}, {raw(a), raw(b), raw(c)}, 40), O::RefusedInPlace, 0, false,
       false, "bad index file, unexpected count 4 when expecting 3 for index file {path}"},
      {"10 bytes", std::string(10, 'x'), O::RefusedInPlace, 0, false, false, "file size 10 smaller than header size 16"},
      {"version 0", bucket_file(0, 1, {0}, {raw(a)}), O::RefusedInPlace, 0, false, false, "invalid store version 0"},
      {"version 70000", bucket_file(70000, 1, {0}, {raw(a)}), O::RefusedInPlace, 0, false, false,
       "invalid store version 70000"},
      {"index value repeated", bucket_file(5, 2, {1, 1}, {raw(a), raw(b)}), O::RefusedInPlace, 0, false, false,
       "sorted index value 1 at 1 is repeated"},
      {"version 9", bucket_file(9, 1, {0}, {raw(a)}), O::Refused, 0, false, false,
       "Failed to deserialize storage bucket: Incompatible store version 9 encountered, please update your client "
       "to the latest version"},
  };
  // Each row gets its own folder and index, so a refusal remembered for one file cannot affect the
  // next.
  for (const Row& row : rows) {
    TempFolder root;
    fs::path file = fan_out_index_path(root.path(), 0x30, 0);
    write_bytes(file, row.file);
    auto index = std::make_shared<ImmutableIndex>(root.path(), ImmutableIndexOptions{});
    auto bucket = index->group(0x30).bucket(0);
    auto loaded = run_coro(index->load_bucket(bucket, 1, 0x30, 0));
    switch (row.outcome) {
      case O::Loaded:
      case O::Empty:
        ASSERT_TRUE(loaded) << row.name << ": " << describe(loaded.error());
        EXPECT_TRUE(bucket->loaded.load()) << row.name;
        EXPECT_EQ(bucket->entries.len(), row.entries) << row.name;
        // A legacy bucket must load dirty, or the next flush would skip it and the old format
        // would stay on disk.
        EXPECT_EQ(index->group(0x30).dirty[0].load() != 0, row.dirty) << row.name;
        EXPECT_EQ(bucket->needs_packstore_upgrade.load(), row.upgrade) << row.name;
        EXPECT_TRUE(fs::exists(file)) << row.name;
        if (row.entries > 0) {
          EXPECT_EQ(bucket->entries.get(0)->last_access, row.dirty ? 0u : 1000u) << row.name;
        }
        break;
      case O::RefusedInPlace: {
        ASSERT_FALSE(loaded) << row.name;
        // The file stays, untouched, under its own name; nothing is set aside.
        EXPECT_EQ(read_bytes(file), row.file) << row.name;
        // Looks at every name beside the bucket file, since a file set aside would carry a name
        // with this marker in it.
        for (const auto& entry : fs::directory_iterator(file.parent_path())) {
          EXPECT_EQ(entry.path().filename().string().find(".corrupt."), std::string::npos) << row.name;
        }
        std::string text = describe(loaded.error());
        std::string reason = row.reason;
        // The placeholder is 6 characters long and is filled in here, because the temporary
        // folder's path is known only at run time.
        if (auto at = reason.find("{path}"); at != std::string::npos) reason.replace(at, 6, file.string());
        EXPECT_EQ(text, "corrupt immutable store bucket " + file.string() + ": " + reason) << row.name;
        // A refused bucket must not count as loaded, or later look-ups would take its lack of
        // entries for an empty bucket.
        EXPECT_FALSE(bucket->loaded.load());
        // Every later load of the bucket refuses with the same text.
        auto again = run_coro(index->load_bucket(bucket, 1, 0x30, 0));
        ASSERT_FALSE(again) << row.name;
        EXPECT_EQ(describe(again.error()), text) << row.name;
        // Behind the gate the same file is reset instead.
        TempFolder other;
        fs::path file2 = fan_out_index_path(other.path(), 0x30, 0);
        write_bytes(file2, row.file);
        auto gated = std::make_shared<ImmutableIndex>(other.path(), ImmutableIndexOptions{});
        // With this set, the load succeeds with an empty bucket and the unreadable file is
        // deleted. A second folder and index are used so that the refusal above plays no part.
        gated->set_remote_holds_every_entry(true);
        auto bucket2 = gated->group(0x30).bucket(0);
        ASSERT_TRUE(run_coro(gated->load_bucket(bucket2, 1, 0x30, 0))) << row.name;
        EXPECT_EQ(bucket2->entries.len(), 0u);
        EXPECT_FALSE(fs::exists(file2));
        break;
      }
      // The message asks for a client update and the file is kept byte for byte, so a newer
      // program can still read it.
      case O::Refused:
        ASSERT_FALSE(loaded) << row.name;
        EXPECT_EQ(describe(loaded.error()), row.reason) << row.name;
        EXPECT_EQ(read_bytes(file), row.file) << row.name;
        break;
    }
  }
}

TEST(ImmutableBucketFiles, LegacyBucketIsRewrittenInTheGroupFormat) {
  TempFolder root;
  ImmutableEntry a = entry_of(0x30, 0, 1), b = entry_of(0x30, 0, 2);
  fs::path file = fan_out_index_path(root.path(), 0x30, 0);
  write_bytes(file, bucket_file(3, 2, {0, 1}, {raw(a, 88), raw(b, 88)}, 8));
  auto index = std::make_shared<ImmutableIndex>(root.path(), ImmutableIndexOptions{});
  auto bucket = index->group(0x30).bucket(0);
  ASSERT_TRUE(run_coro(index->load_bucket(bucket, 1, 0x30, 0)));
  ASSERT_TRUE(run_coro(index->flush_bucket(*bucket, 0x30, 0, true)));
  std::string written = read_bytes(file);
  // 216 bytes: the header plus two entries of 4 + 96 bytes. The legacy file was 208 bytes long, so
  // the size alone shows that it was rewritten.
  EXPECT_EQ(written.size(), 16u + 100u * 2u);
  // The version is stored low byte first, so the first byte of the file is enough to tell version
  // 5.
  EXPECT_EQ(static_cast<unsigned char>(written[0]), 5);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  // A second flush of the now clean bucket writes nothing.
  fs::remove(file);
  // The file was removed just before, so a flush that wrote anything would bring it back.
  ASSERT_TRUE(run_coro(index->flush_bucket(*bucket, 0x30, 0, true)));
  EXPECT_FALSE(fs::exists(file));
}

TEST(ImmutableBucketFiles, LookupFindsEntriesAndHidesObliteratedOnes) {
  TempFolder root;
  auto clock = std::make_shared<vellumo::common::ManualClock>();
  // The clock stands at 4599, which is 3599 seconds after the entries' access time and one second
  // short of the step that makes a bucket dirty.
  clock->set_wall(vellumo::common::WallTime(std::chrono::seconds(1000 + 3599)));
  ImmutableIndexOptions options;
  options.access_time_tracking = true;
  options.clock = clock;
  auto index = std::make_shared<ImmutableIndex>(root.path(), options);
  ImmutableEntry a = entry_of(0x31, 0xFF, 1);
  ImmutableEntry gone = entry_of(0x31, 0x10, 2);
  gone.flags = ENTRY_FLAG_OBLITERATED;
  {
    auto bucket = index->group(0x31).bucket(0);
    ASSERT_TRUE(run_coro(index->load_bucket(bucket, 1, 0x31, 0)));
    index->insert_entry(*bucket, 0x31, 0, a);
    index->insert_entry(*bucket, 0x31, 0, gone);
    // The inserts made the bucket dirty; cleared here so that only a refreshed access time can set
    // the flag again.
    index->group(0x31).dirty[0].store(0);
  }
  auto full = run_coro(index->lookup_entry(a.partition, base::Address{a.hash, a.context}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->match, MatchLevel::MatchFull);
  EXPECT_EQ(full->entry.size_payload, a.size_payload);
  // The time in memory moves to 4599 although the bucket stays clean, so a small refresh reaches
  // the disk only if something else causes a write.
  EXPECT_EQ(full->entry.last_access, 1000u + 3599u);
  EXPECT_EQ(index->group(0x31).dirty[0].load(), 0);  // 3599 s: not dirty
  // The clock now reads 8199. What counts is the distance from the previous look-up at 4599,
  // exactly 3600 seconds, and not from the stored 1000.
  clock->set_wall(vellumo::common::WallTime(std::chrono::seconds(1000 + 3599 + 3600)));
  ASSERT_TRUE(run_coro(index->lookup_entry(a.partition, base::Address{a.hash, a.context})));
  EXPECT_EQ(index->group(0x31).dirty[0].load(), 1);  // 3600 s: dirty
  // The same hash under another partition is a weaker match, not a miss.
  auto other_partition = run_coro(index->lookup_entry(base::AddressContext{}, base::Address{a.hash, a.context}));
  EXPECT_EQ(other_partition->match, MatchLevel::MatchHash);
  // An obliterated entry still matches in full, so a caller can tell it from one that never
  // existed and has to check the flag. Its pack file reads as 0, although it was inserted with 1.
  auto obliterated = run_coro(index->lookup_entry(gone.partition, base::Address{gone.hash, gone.context}));
  EXPECT_EQ(obliterated->match, MatchLevel::MatchFull);
  EXPECT_EQ(obliterated->entry.flags, ENTRY_FLAG_OBLITERATED);
  EXPECT_EQ(obliterated->entry.pack_file, 0u);
  EXPECT_EQ(obliterated->entry.partition, gone.partition);
  ImmutableEntry missing = entry_of(0x31, 0x20, 9);
  // A miss still names the group that was searched, while the entry it carries is zeroed.
  auto none = run_coro(index->lookup_entry(missing.partition, base::Address{missing.hash, missing.context}));
  EXPECT_EQ(none->match, MatchLevel::MatchNone);
  EXPECT_EQ(none->group, 0x31);
  EXPECT_EQ(none->entry.size_payload, 0u);
}

// A look-up while a writer holds the bucket waits for the writer and then finds what it
// inserted: the read lock is taken without a wait only when nobody writes or waits.
TEST(ImmutableBucketFiles, LookupWaitsForTheBucketWriter) {
  TempFolder root;
  auto index = std::make_shared<ImmutableIndex>(root.path(), ImmutableIndexOptions{});
  auto bucket = index->group(0x35).bucket(0);
  // Loaded up front, so that the writer's lock is the only thing the look-up can wait for.
  ASSERT_TRUE(run_coro(index->load_bucket(bucket, 1, 0x35, 0)));
  const ImmutableEntry e = entry_of(0x35, 0x01, 3);
  auto held = bucket->lock.try_write();
  ASSERT_TRUE(held);
  // A context of its own lets the test step the coroutine by hand: poll runs what is ready and
  // returns, run continues until the look-up is done.
  boost::asio::io_context io;
  std::optional<StoreResult<EntryLookupResult>> found;
  boost::asio::co_spawn(io, index->lookup_entry(e.partition, base::Address{e.hash, e.context}),
                        [&](std::exception_ptr, StoreResult<EntryLookupResult> result) { found = std::move(result); });
  io.poll();
  EXPECT_FALSE(found);  // still waiting for the writer
  // Inserted while the write lock is still held, so the waiting look-up can see the entry only if
  // it searches after the release.
  index->insert_entry(*bucket, 0x35, 0, e);
  held->release();
  io.run();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->match, MatchLevel::MatchFull);
  EXPECT_EQ((*found)->entry.pack_offset, e.pack_offset);
}

// Look-ups under a bucket's read lock refresh its entries' access times while another reader
// copies the bucket (the claims scan, a flush, the compaction): every copy holds each entry whole,
// its time one of those written, and (under ThreadSanitizer) no copy reads a time as it changes.
TEST(ImmutableBucketFiles, ACopyTakenWhileLookUpsRefreshAccessTimesHoldsEveryEntryWhole) {
  TempFolder root;
  auto index = std::make_shared<ImmutableIndex>(root.path(), ImmutableIndexOptions{});
  auto bucket = index->group(0x36).bucket(0);
  ASSERT_TRUE(run_coro(index->load_bucket(bucket, 1, 0x36, 0)));
  std::vector<ImmutableEntry> inserted;
  // Each entry gets its own second byte and tag, so its hash is unique and can identify it in a
  // copy.
  for (std::uint8_t k = 1; k <= 40; ++k) {
    inserted.push_back(entry_of(0x36, k, k));
    index->insert_entry(*bucket, 0x36, 0, inserted.back());
  }
  std::atomic<bool> done{false};
  // Refreshes the times straight in the bucket's chunks. No entry is inserted while this thread
  // runs, so the chunks stay where they are and the access times are the only thing that changes.
  std::thread looking([&] {
    // A local flag takes the dirty marks, so the group's own flag is left out of the test.
    std::atomic<std::uint8_t> dirty{0};
    // The time grows with every pass, so there is a new value to write whenever a copy is taken.
    for (std::uint64_t now = 1; !done.load(); ++now) {
      for (std::size_t k = 0; k < bucket->entries.chunk_count(); ++k) {
        const auto chunk = bucket->entries.chunk_bytes(k);
        auto* entries = reinterpret_cast<ImmutableEntry*>(const_cast<std::uint8_t*>(chunk.data()));
        for (std::size_t e = 0; e < chunk.size() / sizeof(ImmutableEntry); ++e) touch_last_access(entries[e], dirty, now);
      }
    }
  });
  for (int round = 0; round < 2000; ++round) {
    const BucketSnapshot copy = snapshot_bucket(*bucket);
    ASSERT_EQ(copy.entries.size(), inserted.size());
    for (const ImmutableEntry& entry : copy.entries) {
      // Matched by hash, so the test does not depend on the order in which the copy holds the
      // entries.
      const auto same = std::find_if(inserted.begin(), inserted.end(), [&](const ImmutableEntry& e) { return e.hash == entry.hash; });
      ASSERT_NE(same, inserted.end());
      EXPECT_EQ(entry.pack_offset, same->pack_offset);
      EXPECT_EQ(entry.size_payload, same->size_payload);
    }
  }
  // Has to be set before the join, as the thread loops until it sees it.
  done.store(true);
  looking.join();
}

TEST(ImmutableRecords, CopyRulesAndTextForm) {
  ImmutableEntry source{};
  source.flags = 0xFFFFFFFF;
  ImmutableEntry destination{};
  copy_entry_data(destination, source);
  // With every source bit set, the result is the mask of flags a copy carries over: bits 0 to 9,
  // 16, 17 and 21.
  EXPECT_EQ(destination.flags, 0x2303FFu);
  ImmutableEntry tagged{};
  copy_entry_data_tagged(tagged, source, true);
  // The tagged copy adds bit 18 on top of the same mask, giving 0x2703FF.
  EXPECT_EQ(tagged.flags, 0x2303FFu | 0x40000u);
  // The address prints as 64 hex digits of hash, a dash and 32 digits of context; the partition
  // follows as a field of its own.
  EXPECT_EQ(entry_text(ImmutableEntry{}),
            "ImmutableStoreEntry { address: " + std::string(64, '0') + "-" + std::string(32, '0') + ", partition: " +
                std::string(32, '0') +
                ", data: ImmutableData { flags: 0, size_payload: 0, size_content: 0, pack_offset: 0, pack_file: 0, "
                "last_access: 0 } }");
}

TEST(ImmutableBucketFiles, WriteFailureLeavesTheBucketDirtyAndNoTemporaryFile) {
  TempFolder root;
  auto index = std::make_shared<ImmutableIndex>(root.path(), ImmutableIndexOptions{});
  auto bucket = index->group(0x32).bucket(0);
  ASSERT_TRUE(run_coro(index->load_bucket(bucket, 1, 0x32, 0)));
  index->insert_entry(*bucket, 0x32, 0, entry_of(0x32, 0, 1));
  // A folder where the bucket file should go makes the rename fail.
  fs::path file = fan_out_index_path(root.path(), 0x32, 0);
  // The folder is given a child so that it is not empty; a file cannot be renamed over it, so the
  // write gets as far as the rename and fails there.
  fs::create_directories(file / "occupied");
  // The second pass works because the first leaves the bucket dirty; a bucket marked clean after a
  // failure would make the next flush succeed without writing.
  for (bool sync : {false, true}) {
    auto written = run_coro(index->flush_bucket(*bucket, 0x32, 0, sync));
    ASSERT_FALSE(written);
    // rfind with position 0 matches only at the start of the text, so this checks the prefix and
    // leaves the system's own message open.
    EXPECT_EQ(describe(written.error()).rfind("Failed to serialize storage bucket: ", 0), 0u);
    EXPECT_EQ(index->group(0x32).dirty[0].load(), 1);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  }
}

TEST(ImmutableDelayedFlush, WritesTheGroupAfterTheDelay) {
  TempFolder root;
  auto clock = std::make_shared<vellumo::common::ManualClock>();
  ImmutableIndexOptions options;
  options.clock = clock;
  auto index = std::make_shared<ImmutableIndex>(root.path(), options);
  auto bucket = index->group(0x33).bucket(0);
  ASSERT_TRUE(run_coro(index->load_bucket(bucket, 1, 0x33, 0)));
  index->insert_entry(*bucket, 0x33, 0, entry_of(0x33, 0, 1));
  index->schedule_group_flush(0x33, 5);
  index->schedule_group_flush(0x33, 5);  // one task per group
  // The clock may be moved only once the task is waiting on it; moved earlier, the 5 seconds would
  // count from the new time and the flush would not come.
  ASSERT_TRUE(clock->wait_for_waiters(1));
  EXPECT_EQ(clock->waiting_count(), 1u);
  clock->advance(std::chrono::seconds(5));
  fs::path group_dir = group_folder(root.path(), 0x33);
  // The flush runs on another thread in real time, so the test polls for the marker for 5000
  // rounds of 1 ms. The bucket file must be there by the time the marker is.
  for (int i = 0; i < 5000 && !fs::exists(group_dir / "level"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(fs::exists(group_dir / "index_00"));
  EXPECT_TRUE(fs::exists(group_dir / "level"));
  EXPECT_EQ(index->group(0x33).dirty[0].load(), 0);
}

TEST(ImmutableDelayedFlush, EndsWithoutTouchingTheDiskWhenTheStoreIsGone) {
  TempFolder root;
  auto clock = std::make_shared<vellumo::common::ManualClock>();
  ImmutableIndexOptions options;
  options.clock = clock;
  auto index = std::make_shared<ImmutableIndex>(root.path(), options);
  auto bucket = index->group(0x34).bucket(0);
  ASSERT_TRUE(run_coro(index->load_bucket(bucket, 1, 0x34, 0)));
  index->insert_entry(*bucket, 0x34, 0, entry_of(0x34, 0, 1));
  index->schedule_group_flush(0x34, 5);
  ASSERT_TRUE(clock->wait_for_waiters(1));
  // Both references have to go. If the waiting task kept the index alive itself, it would still
  // find the dirty entry and write it.
  bucket.reset();
  index.reset();
  clock->advance(std::chrono::seconds(5));
  // Leaves real time for a wrongly continued flush to create the folder, which the check below
  // would then find.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(group_folder(root.path(), 0x34)));
}

TEST(ImmutableFlush, GrowsALevelAndReadsBackAfterAFreshStart) {
  TempFolder root;
  ImmutableIndexOptions options;
  // One entry above the threshold is enough: the 33 entries below take the group from level 1 to
  // level 32 at the flush.
  options.bucket_threshold = 32;
  int syncs = 0;
  options.sync_group_payloads = [&](std::uint32_t) -> boost::asio::awaitable<StoreResult<void>> {
    ++syncs;
    co_return StoreResult<void>{};
  };
  std::vector<ImmutableEntry> stored;
  {
    auto index = std::make_shared<ImmutableIndex>(root.path(), options);
    auto bucket = index->group(0x40).bucket(0);
    ASSERT_TRUE(run_coro(index->load_bucket(bucket, 1, 0x40, 0)));
    for (int i = 0; i < 33; ++i) {
      // Multiples of 7 from 0 to 224 give every entry a different second byte, so the entries
      // spread over the buckets once the level grows.
      ImmutableEntry e = entry_of(0x40, static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i));
      index->insert_entry(*bucket, 0x40, 0, e);
      stored.push_back(e);
    }
    ASSERT_TRUE(run_coro(index->flush(true)));
    // One dirty group means one payload sync, however many bucket files the growth writes.
    EXPECT_EQ(syncs, 1);
    // The level in memory and the level on disk must move together; they say how many buckets the
    // group has and how many of them the files reflect.
    EXPECT_EQ(index->group(0x40).level.load(), 32u);
    EXPECT_EQ(index->group(0x40).disk_level.load(), 32u);
    ASSERT_TRUE(run_coro(index->flush(true)));  // nothing dirty: no commit at all
    EXPECT_EQ(syncs, 1);
  }
  auto level = run_coro(read_group_level(group_folder(root.path(), 0x40)));
  ASSERT_TRUE(level);
  // Every bucket of the new level got its file, and the marker records it.
  EXPECT_EQ(*level, (LevelMarkerState{LevelMarkerState::Kind::Marked, 32, true}));
  for (std::uint32_t b = 0; b < 32; ++b) EXPECT_TRUE(fs::exists(fan_out_index_path(root.path(), 0x40, b))) << b;
  auto index = std::make_shared<ImmutableIndex>(root.path(), ImmutableIndexOptions{});
  // This index is not opened through the group's marker, so the level is set by hand. Left at 1,
  // look-ups would search bucket 0 for every entry.
  index->group(0x40).level = 32;
  index->group(0x40).disk_level = 32;
  for (const auto& e : stored) {
    auto found = run_coro(index->lookup_entry(e.partition, base::Address{e.hash, e.context}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->match, MatchLevel::MatchFull);
    EXPECT_EQ(found->entry.pack_offset, e.pack_offset);
  }
}

TEST(ImmutableFlush, AFailedPayloadSyncFailsBeforeAnyBucketIsWritten) {
  TempFolder root;
  ImmutableIndexOptions options;
  options.sync_group_payloads = [](std::uint32_t) -> boost::asio::awaitable<StoreResult<void>> {
    // The hook fails on every call, so the later flush without sync can succeed only by not
    // calling it.
    co_return std::unexpected(index_io_error(io::IoError::from_errno(EIO), "Failed to sync packfile"));
  };
  auto index = std::make_shared<ImmutableIndex>(root.path(), options);
  auto bucket = index->group(0x41).bucket(0);
  ASSERT_TRUE(run_coro(index->load_bucket(bucket, 1, 0x41, 0)));
  index->insert_entry(*bucket, 0x41, 0, entry_of(0x41, 0, 1));
  auto flushed = run_coro(index->flush(true));
  ASSERT_FALSE(flushed);
  EXPECT_EQ(describe(flushed.error()).rfind("Failed to flush store to disk: Failed to sync packfile: ", 0), 0u);
  // The group had no folder yet, and the failed sync must not leave one behind, since its entries
  // would point at payloads that may not be on disk.
  EXPECT_FALSE(fs::exists(group_folder(root.path(), 0x41)));
  EXPECT_EQ(index->group(0x41).dirty[0].load(), 1);
  // Without the sync flag nothing is synced, and the bucket is written.
  ASSERT_TRUE(run_coro(index->flush(false)));
  EXPECT_TRUE(fs::exists(fan_out_index_path(root.path(), 0x41, 0)));
}

// A synced flush of a group already on disk writes the bucket's new file under
// its temporary name while the payloads are synced, and renames it only after
// they are: the payload sync still finds the previous file under the bucket's
// name. When the payload sync fails, that file stays, no temporary is left and
// the bucket stays dirty, so the next flush writes it.
TEST(ImmutableFlush, ABucketFileTakesItsNameOnlyOnceItsPayloadsAreSynced) {
  TempFolder root;
  const fs::path file = fan_out_index_path(root.path(), 0x41, 0);
  bool fail = false;
  // The size of the file found under the bucket's final name during the payload sync; empty if
  // there was none.
  std::optional<std::uintmax_t> seen_size;
  ImmutableIndexOptions options;
  options.sync_group_payloads = [&](std::uint32_t) -> boost::asio::awaitable<StoreResult<void>> {
    // The error_code overload is needed because on the first flush the file does not exist yet,
    // and the throwing form would escape from the hook.
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    seen_size = error ? std::nullopt : std::optional<std::uintmax_t>(size);
    if (fail) co_return std::unexpected(index_io_error(io::IoError::from_errno(EIO), "Failed to sync packfile"));
    co_return StoreResult<void>{};
  };
  const ImmutableEntry first = entry_of(0x41, 0x10, 1);
  const ImmutableEntry second = entry_of(0x41, 0x90, 2);
  {
    auto index = std::make_shared<ImmutableIndex>(root.path(), options);
    auto bucket = index->group(0x41).bucket(0);
    ASSERT_TRUE(run_coro(index->load_bucket(bucket, 1, 0x41, 0)));
    index->insert_entry(*bucket, 0x41, 0, first);
    ASSERT_TRUE(run_coro(index->flush(true)));
    // Makes sure the group counts as being on disk, the condition for the next flush to write the
    // new file while the payloads are synced.
    ASSERT_EQ(index->group(0x41).disk_level.load(), 1u);
    const std::uintmax_t first_size = fs::file_size(file);

    index->insert_entry(*bucket, 0x41, 0, second);
    fail = true;
    // Cleared so that a value from an earlier flush cannot satisfy the check below if the hook is
    // not called.
    seen_size.reset();
    auto flushed = run_coro(index->flush(true));
    ASSERT_FALSE(flushed);
    EXPECT_EQ(describe(flushed.error()).rfind("Failed to flush store to disk: Failed to sync packfile: ", 0), 0u)
        << describe(flushed.error());
    // The old file holds one entry, 16 + 100 = 116 bytes. Seeing 216 here would mean the new file
    // took its name before its payloads were safely stored.
    EXPECT_EQ(seen_size, first_size);
    EXPECT_EQ(fs::file_size(file), first_size);
    EXPECT_FALSE(fs::exists(temporary_path_of(file)));
    EXPECT_EQ(index->group(0x41).dirty[0].load(), 1);

    fail = false;
    seen_size.reset();
    ASSERT_TRUE(run_coro(index->flush(true)));
    // The retry again finds the old file during the sync; only after the flush has the file grown.
    EXPECT_EQ(seen_size, first_size);
    EXPECT_GT(fs::file_size(file), first_size);
    EXPECT_FALSE(fs::exists(temporary_path_of(file)));
    EXPECT_EQ(index->group(0x41).dirty[0].load(), 0);

    // A group folder removed under the open store is made again, as a write
    // in place would make it.
    fs::remove_all(group_folder(root.path(), 0x41));
    // The insert makes the bucket dirty again; without it the flush would have nothing to write
    // and the folder would stay missing.
    index->insert_entry(*bucket, 0x41, 0, entry_of(0x41, 0xc0, 3));
    ASSERT_TRUE(run_coro(index->flush(true)));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(temporary_path_of(file)));
  }
  auto index = std::make_shared<ImmutableIndex>(root.path(), ImmutableIndexOptions{});
  index->group(0x41).level = 1;
  index->group(0x41).disk_level = 1;
  for (const ImmutableEntry& e : {first, second}) {
    auto found = run_coro(index->lookup_entry(e.partition, base::Address{e.hash, e.context}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->match, MatchLevel::MatchFull);
  }
}

// Faults through the file layer's seam at every write, flush and rename of a
// flush that changes a level: the error is reported, and after a power loss
// the entries of the last good flush(true) read back.
TEST(ImmutableFlush, FaultsAtEveryStepKeepTheLastGoodFlush) {
  using io::faults::FileStep;
  int failures_seen = 0;
  for (FileStep step : {FileStep::Write, FileStep::Sync, FileStep::Rename}) {
    // Fails the first, second, third step of the kind and so on. Once n passes the number of such
    // steps in the flush, no fault fires and the flush has to succeed.
    for (std::uint64_t n = 1; n <= 30; ++n) {
      TempFolder root;
      ImmutableIndexOptions options;
      // The three entries of the first flush stay below the threshold, and the five added later
      // bring the group to eight, so the level change falls into the flush with the fault.
      options.bucket_threshold = 4;
      // The entries that must survive: those of the first flush, plus the later ones if the second
      // flush reported success.
      std::vector<ImmutableEntry> durable;
      {
        auto index = std::make_shared<ImmutableIndex>(root.path(), options);
        auto bucket = index->group(0x50).bucket(0);
        ASSERT_TRUE(run_coro(index->load_bucket(bucket, 1, 0x50, 0)));
        for (int i = 0; i < 3; ++i) {
          ImmutableEntry e = entry_of(0x50, static_cast<std::uint8_t>(i * 80), static_cast<std::uint8_t>(i));
          index->insert_entry(*bucket, 0x50, 0, e);
          durable.push_back(e);
        }
        ASSERT_TRUE(run_coro(index->flush(true)));
        // Reset and tracking come after the good flush, so its steps are not counted and its files
        // are not among those dropped later.
        io::faults::reset();
        io::faults::track_unsynced();
        std::vector<ImmutableEntry> more;
        for (int i = 3; i < 8; ++i) {
          ImmutableEntry e = entry_of(0x50, static_cast<std::uint8_t>(i * 30), static_cast<std::uint8_t>(i));
          index->insert_entry(*bucket, 0x50, 0, e);
          more.push_back(e);
        }
        io::faults::fail_nth(step, n);
        auto flushed = run_coro(index->flush(true));
        // Tells whether the fault was reached. If so the flush must report it, as a swallowed
        // error would let the caller believe the entries are stored.
        if (io::faults::steps_seen(step) >= n) {
          EXPECT_FALSE(flushed) << static_cast<int>(step) << " " << n;
          ++failures_seen;
        } else {
          ASSERT_TRUE(flushed);
          durable.insert(durable.end(), more.begin(), more.end());
        }
        // Stands for the power loss: what was not synced is discarded. It has to come before the
        // reset that ends the tracking.
        io::faults::drop_unsynced();
        io::faults::reset();
      }
      // A fresh start reads the group's level as an open does.
      auto completed = run_coro(complete_pending_level(group_folder(root.path(), 0x50)));
      ASSERT_TRUE(completed);
      auto level = run_coro(read_group_level(group_folder(root.path(), 0x50)));
      ASSERT_TRUE(level);
      auto index = std::make_shared<ImmutableIndex>(root.path(), ImmutableIndexOptions{});
      // A group without a marker has one bucket, which is level 1.
      std::uint32_t opened_level = level->kind == LevelMarkerState::Kind::Empty ? 1 : level->level;
      index->group(0x50).level = opened_level;
      // Entries of a failed flush are not looked for, as they may or may not have reached the
      // disk.
      for (const auto& e : durable) {
        auto found = run_coro(index->lookup_entry(e.partition, base::Address{e.hash, e.context}));
        ASSERT_TRUE(found) << static_cast<int>(step) << " " << n;
        EXPECT_EQ(found->match, MatchLevel::MatchFull) << static_cast<int>(step) << " " << n;
      }
    }
  }
  // Guards the test itself: if the faults stopped reaching the file layer, every flush would
  // succeed and the loop would prove nothing.
  EXPECT_GT(failures_seen, 10);
}

TEST(ImmutableIndexHelpers, WaitIdleAndLegacyBuckets) {
  TempFolder root;
  auto clock = std::make_shared<vellumo::common::ManualClock>();
  ImmutableIndexOptions options;
  options.clock = clock;
  auto index = std::make_shared<ImmutableIndex>(root.path(), options);
  EXPECT_TRUE(run_coro(index->wait_idle(std::chrono::seconds(1))));
  auto bucket = index->group(0x42).bucket(0);
  // A held write lock is what makes the index busy for the wait below.
  auto held = bucket->lock.try_write();
  ASSERT_TRUE(held);
  // Runs beside the wait, because wait_idle blocks this thread. It moves the clock only once
  // someone waits on it, and by 2 seconds, past the limit of 1.
  std::thread advance([&] {
    clock->wait_for_waiters(1);
    clock->advance(std::chrono::seconds(2));
  });
  EXPECT_FALSE(run_coro(index->wait_idle(std::chrono::seconds(1))));
  advance.join();
  held->release();

  // The index folder does not exist yet, which counts as having no legacy bucket rather than as an
  // error.
  EXPECT_FALSE(run_coro(has_legacy_buckets(root.path() / "index")));
  write_bytes(fan_out_index_path(root.path(), 1, 0), bucket_file(5, 0, {}, {}));
  // Holds a version 3 header, but the suffix makes it something other than a bucket file, so it
  // must not count.
  write_bytes(fan_out_index_path(root.path(), 2, 0) += ".new", bucket_file(3, 0, {}, {}));
  EXPECT_FALSE(run_coro(has_legacy_buckets(root.path() / "index")));
  // The version in the header decides; a legacy file counts even with no entries.
  write_bytes(fan_out_index_path(root.path(), 3, 0), bucket_file(3, 0, {}, {}));
  EXPECT_TRUE(run_coro(has_legacy_buckets(root.path() / "index")));
}

// A bucket's entries are kept and searched in bytewise order of hash, partition and context, the
// order of the files, whichever byte of a word the keys differ in.
TEST(ImmutableBucketSearch, OrdersAndFindsKeysBytewiseWhereverTheyDiffer) {
  // Without a root folder the index lives in memory, which is enough for testing order and search.
  auto index = std::make_shared<ImmutableIndex>(std::nullopt, ImmutableIndexOptions{});
  auto bucket = index->group(0x31).bucket(0);
  std::vector<ImmutableEntry> inserted;
  std::uint8_t tag = 0;
  // Positions at both edges of 8-byte words and inside them, where a comparison by words could go
  // wrong on byte order.
  for (std::size_t at : {1u, 7u, 8u, 9u, 15u, 16u, 24u, 31u}) {
    // 0x7f and 0x80 lie on either side of the sign bit, so a signed comparison would order them
    // the wrong way round.
    for (std::uint8_t value : {0x01, 0x7f, 0x80, 0xff}) {
      ImmutableEntry e = entry_of(0x31, 0, ++tag);
      // Clears the tag that entry_of put there, so the hashes differ only in the byte under test;
      // the tag lives on in the sizes.
      e.hash.bytes[31] = 0;
      e.hash.bytes[at] = value;
      // Each hash gets 8 variants that differ in one byte of the partition or the context, so the
      // later parts of the key have to decide the order.
      for (std::size_t side : {0u, 7u, 8u, 15u}) {
        for (bool in_context : {false, true}) {
          ImmutableEntry k = e;
          (in_context ? k.context.bytes : k.partition.bytes)[side] ^= 0x90;
          inserted.push_back(k);
        }
      }
    }
  }
  // The reference order: hash, partition and context joined into 64 unsigned bytes, which
  // std::array compares from the first byte on.
  auto key_of = [](const ImmutableEntry& e) {
    std::array<std::uint8_t, 64> key{};
    std::memcpy(key.data(), e.hash.bytes.data(), 32);
    std::memcpy(key.data() + 32, e.partition.bytes.data(), 16);
    std::memcpy(key.data() + 48, e.context.bytes.data(), 16);
    return key;
  };
  for (const ImmutableEntry& e : inserted) {
    const BucketSearch search = find_bucket_entry(*bucket, e.partition, base::Address{e.hash, e.context}, 3);
    if (search.level == MatchLevel::MatchFull) continue;  // the same key twice
    index->insert_entry(*bucket, 0x31, 0, e);
  }
  const BucketSnapshot snapshot = snapshot_bucket(*bucket);
  std::vector<std::array<std::uint8_t, 64>> order;
  // The positions give the sorted order and point into the entries, which need not be sorted
  // themselves.
  for (std::uint32_t position : snapshot.positions) order.push_back(key_of(snapshot.entries.at(position)));
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "positions are not in bytewise order";
  EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());
  for (const ImmutableEntry& e : inserted) {
    const BucketSearch search = find_bucket_entry(*bucket, e.partition, base::Address{e.hash, e.context}, 3);
    ASSERT_EQ(search.level, MatchLevel::MatchFull);
    // The search returns a place in the sorted order, not an index into the entries, hence the
    // look-up in order.
    EXPECT_EQ(order.at(search.found), key_of(e));
  }
  // A key between two entries belongs where the bytewise order puts it.
  ImmutableEntry absent = entry_of(0x31, 0, 0);
  absent.hash.bytes[31] = 0;
  // Byte 8 at 0x7e falls just below the inserted 0x7f, so the key is absent but has entries on
  // both sides.
  absent.hash.bytes[8] = 0x7e;
  const BucketSearch none = find_bucket_entry(*bucket, absent.partition, base::Address{absent.hash, absent.context}, 3);
  EXPECT_EQ(none.level, MatchLevel::MatchNone);
  // insert_at is where an insert would put the key, so it has to equal the lower bound in the
  // reference order; one place off would break the sorting.
  EXPECT_EQ(none.insert_at,
            static_cast<std::uint64_t>(std::lower_bound(order.begin(), order.end(), key_of(absent)) - order.begin()));
}

// Buckets are made on first use from every thread at once: each index gives one bucket to all
// (across the blocks the slots come in), distinct indexes distinct buckets, and an index past
// the group's buckets is refused.
TEST(ImmutableGroupSlots, EachBucketIsMadeOnceWhicheverThreadAsksFirst) {
  auto group = std::make_unique<ImmutableGroup>();
  constexpr int kThreads = 8;
  // Each thread writes only its own row, so the table needs no lock; it is read after all threads
  // are joined.
  std::vector<std::vector<base::ImmutableBucket*>> seen(kThreads,
                                                       std::vector<base::ImmutableBucket*>(base::BUCKETS_PER_GROUP));
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&group, &seen, t] {
        // Each thread walks the indexes from its own start, so first uses fall on different threads.
        for (std::uint32_t i = 0; i < base::BUCKETS_PER_GROUP; ++i) {
          // Thread t starts at index 37 * t and wraps around: thread 2 begins at bucket 74 and
          // ends at 73.
          const std::uint32_t b = (i + static_cast<std::uint32_t>(t) * 37) % base::BUCKETS_PER_GROUP;
          seen[t][b] = group->bucket(b).get();
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  std::set<base::ImmutableBucket*> distinct;
  for (std::uint32_t b = 0; b < base::BUCKETS_PER_GROUP; ++b) {
    ASSERT_NE(seen[0][b], nullptr);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][b], seen[0][b]) << "bucket " << b;
    // A later request must give the same bucket as the first, not a new one.
    EXPECT_EQ(group->bucket(b).get(), seen[0][b]);
    distinct.insert(seen[0][b]);
  }
  EXPECT_EQ(distinct.size(), base::BUCKETS_PER_GROUP);
  // The last valid index is one less than the count, so the count itself is the first to be
  // refused.
  EXPECT_THROW((void)group->bucket(base::BUCKETS_PER_GROUP), std::out_of_range);
}

// Every way a group of the index gets its level marker written leaves one that records every
// bucket's file, so that a bucket file deleted afterwards is refused naming it, never read as an
// empty bucket: a synced and an unsynced flush, a delayed flush (alone, and followed by a synced
// flush), a growth, and the next write of a group whose marker an older program wrote (the
// compaction's rows are in the compaction test). The rows run and their outcome are printed.
TEST(ImmutableMarkers, EveryWriterOfAMarkerRecordsEveryBucketFile) {
  constexpr std::uint32_t kGroup = 0x46;
  const ImmutableEntry kept_entry = entry_of(kGroup, 0x91, 1);
  ImmutableIndexOptions wide;
  wide.initial_level = 32;
  // open_group comes first because it settles the group's level, and the level decides which
  // bucket the hash belongs to. A bucket taken at another level would put the entry where look-ups
  // do not search.
  auto insert = [](ImmutableIndex& index, const ImmutableEntry& e) {
    auto group_read = run_coro(index.open_group(kGroup));
    ASSERT_TRUE(group_read) << describe(group_read.error());
    const std::uint32_t level = index.group(kGroup).level.load();
    const std::uint32_t b = bucket_of(level, e.hash.bytes[1]);
    auto bucket = index.group(kGroup).bucket(b);
    auto loaded = run_coro(index.load_bucket(bucket, level, kGroup, b));
    ASSERT_TRUE(loaded) << describe(loaded.error());
    index.insert_entry(*bucket, kGroup, b, e);
  };
  // Each call gives an index with nothing loaded, whose groups read their level from disk on first
  // use.
  auto opened = [](const fs::path& root, ImmutableIndexOptions options = {}) {
    auto index = std::make_shared<ImmutableIndex>(root, options);
    index->open_groups_lazily(options.initial_level);
    return index;
  };
  auto flushed = [](ImmutableIndex& index, bool sync) {
    auto done = run_coro(index.flush(sync));
    ASSERT_TRUE(done) << describe(done.error());
  };
  auto delayed = [&](const fs::path& root, bool then_sync) {
    auto clock = std::make_shared<vellumo::common::ManualClock>();
    ImmutableIndexOptions options = wide;
    options.clock = clock;
    auto index = opened(root, options);
    insert(*index, kept_entry);
    index->schedule_group_flush(kGroup, 5);
    ASSERT_TRUE(clock->wait_for_waiters(1));
    clock->advance(std::chrono::seconds(5));
    const fs::path level = group_folder(root, kGroup) / "level";
    for (int i = 0; i < 5000 && !fs::exists(level); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(fs::exists(level));
    // The marker can appear before the dirty flag is cleared, so both are awaited; otherwise the
    // synced flush could overlap the end of the delayed one.
    for (int i = 0; i < 5000 && index->group(kGroup).dirty[bucket_of(32, 0x91)].load() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (then_sync) flushed(*index, true);
  };
  struct Writer {
    std::string name;
    std::function<void(const fs::path&)> write;
  };
  const std::vector<Writer> writers = {
      {"synced flush",
       [&](const fs::path& root) {
         auto index = opened(root, wide);
         insert(*index, kept_entry);
         flushed(*index, true);
       }},
      {"unsynced flush",
       [&](const fs::path& root) {
         auto index = opened(root, wide);
         insert(*index, kept_entry);
         flushed(*index, false);
       }},
      {"delayed flush", [&](const fs::path& root) { delayed(root, false); }},
      {"delayed flush, then a synced flush", [&](const fs::path& root) { delayed(root, true); }},
      {"growth",
       [&](const fs::path& root) {
         ImmutableIndexOptions small;
         // The 13 entries inserted below exceed this threshold, so the flush has to grow the
         // group.
         small.bucket_threshold = 8;
         auto index = opened(root, small);
         insert(*index, kept_entry);
         for (int i = 0; i < 12; ++i) {
           insert(*index, entry_of(kGroup, static_cast<std::uint8_t>(i * 21), static_cast<std::uint8_t>(i + 2)));
         }
         flushed(*index, true);
         // Without growth this row would only repeat the synced flush.
         EXPECT_GT(index->group(kGroup).level.load(), 1u);
       }},
      {"an older program's marker, then a write",
       [&](const fs::path& root) {
         {
           auto index = opened(root, wide);
           insert(*index, kept_entry);
           flushed(*index, true);
         }
         // Replaces the marker with one of the same level that does not record the bucket files,
         // while the files themselves stay complete.
         const auto older = level_header_bytes(32, false);
         write_bytes(group_folder(root, kGroup) / "level", std::string(older.begin(), older.end()));
         // A fresh index is needed to read the replaced marker. Its write touches another entry,
         // and the flush must still leave a marker that covers all 32 buckets.
         auto index = opened(root);
         insert(*index, entry_of(kGroup, 0x13, 40));
         flushed(*index, true);
       }},
  };
  std::string matrix = "writer | marker records every bucket | deleted bucket file refused naming it\n";
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    TempFolder root;
    writer.write(root.path());
    const fs::path group_dir = group_folder(root.path(), kGroup);
    const std::string marker_bytes = read_bytes(group_dir / "level");
    auto marker = parse_level_marker(
        std::span(reinterpret_cast<const std::uint8_t*>(marker_bytes.data()), marker_bytes.size()));
    ASSERT_TRUE(marker) << marker.error().to_string();
    EXPECT_TRUE(marker->every_bucket) << "the marker of level " << marker->level << " records nothing";
    for (std::uint32_t b = 0; b < marker->level; ++b) EXPECT_TRUE(fs::exists(bucket_path(group_dir, b))) << b;
    // Uses the level from the marker, since the growth row may end at another level than the rest.
    const fs::path lost = bucket_path(group_dir, bucket_of(marker->level, kept_entry.hash.bytes[1]));
    // The bytes are kept so that the file can be put back after the refusal has been checked.
    const std::string kept = read_bytes(lost);
    ASSERT_TRUE(fs::remove(lost));
    bool refused = false;
    {
      auto index = opened(root.path());
      auto found = run_coro(index->lookup_entry(kept_entry.partition, base::Address{kept_entry.hash, kept_entry.context}));
      // Only an error that names the deleted file counts. A successful look-up with no match would
      // be a silent loss of the entry.
      refused = !found && describe(found.error()).find(lost.string()) != std::string::npos;
      EXPECT_TRUE(refused) << (found ? "read as an empty bucket" : describe(found.error()));
    }
    write_bytes(lost, kept);
    {
      // With the file restored the entry is found again, so the missing file was the sole cause
      // and the refusal left nothing behind on disk.
      auto index = opened(root.path());
      auto found = run_coro(index->lookup_entry(kept_entry.partition, base::Address{kept_entry.hash, kept_entry.context}));
      ASSERT_TRUE(found) << describe(found.error());
      EXPECT_EQ(found->match, MatchLevel::MatchFull);
    }
    matrix += writer.name + " | " + (marker->every_bucket ? "yes" : "NO") + " | " + (refused ? "yes" : "NO") + "\n";
  }
  std::cout << matrix;
}

}  // namespace
}  // namespace kestrine::storage
