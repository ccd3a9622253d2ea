// Warming a local store: every group's buckets load together, reads then
// answer as before, and a bucket that cannot be loaded fails only its reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "common/clock/clock.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/fragment_load.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/local_immutable_store.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/quiet_store.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage {
namespace {

using testing::TempFolder;
using testing::write_bytes;
using Bytes = std::vector<std::uint8_t>;

using testing::open_store;
using testing::Payload;

Payload payload_of(std::uint64_t seed) { return testing::random_payload(seed, 300 + seed % 200); }

// A store under `root` holding `count` payloads spread over the groups, flushed.
std::vector<Payload> fill_store(const fs::path& root, std::uint64_t count) {
  std::vector<Payload> payloads;
  auto store = open_store(root);
  for (std::uint64_t i = 0; i < count; ++i) {
    payloads.push_back(payload_of(i + 1));
    const Payload& p = payloads.back();
    auto put = run_coro(store->put({}, p.address, p.fragment, std::span<const std::uint8_t>(p.bytes), false));
    EXPECT_TRUE(put) << (put ? "" : describe(put.error()));
  }
  auto flushed = run_coro(store->flush(true));
  EXPECT_TRUE(flushed);
  return payloads;
}

// Whether the file system under `folder` hands out cached bytes without waiting (RWF_NOWAIT).
// Where it refuses them, a read is never answered at once: `get_now` gives nothing and every
// read goes the awaited way, answering the same.
bool answers_at_once(const fs::path& folder) {
  const fs::path probe = folder / "nowait-probe";
  write_bytes(probe, std::string(16, 'x'));
  const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const bool at_once = io::psync::takes_reads_without_waiting(fd);
  ::close(fd);
  fs::remove(probe);
  return at_once;
}

std::size_t loaded_buckets(LocalImmutableStore& store) {
  std::size_t loaded = 0;
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
    ImmutableGroup& group = store.index().group(g);
    for (std::uint32_t b = 0; b < group.level.load(); ++b) loaded += group.bucket(b)->loaded.load() ? 1 : 0;
  }
  return loaded;
}

std::size_t bucket_count(LocalImmutableStore& store) {
  std::size_t count = 0;
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) count += store.index().group(g).level.load();
  return count;
}

TEST(StoreWarmUp, LoadsEveryGroupAndReadsAnswerAsBefore) {
  TempFolder root;
  const std::vector<Payload> payloads = fill_store(root.path(), 1200);
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->index().loaded_entry_count(), 0u);
  run_coro(store->warm_up());
  EXPECT_EQ(loaded_buckets(*store), bucket_count(*store));
  EXPECT_EQ(store->index().loaded_entry_count(), payloads.size());
  // Twice is the same as once.
  run_coro(store->warm_up());
  EXPECT_EQ(store->index().loaded_entry_count(), payloads.size());
  for (const Payload& p : payloads) {
    auto got = run_coro(store->get({}, p.address));
    ASSERT_TRUE(got) << describe(got.error());
    EXPECT_EQ(got->payload, p.bytes);
  }
}

TEST(StoreWarmUp, StoreWithoutFolderHasNothingToLoad) {
  auto store = open_store(std::nullopt);
  ASSERT_TRUE(store);
  const Payload p = payload_of(7);
  ASSERT_TRUE(run_coro(store->put({}, p.address, p.fragment, std::span<const std::uint8_t>(p.bytes), false)));
  run_coro(store->warm_up());
  auto got = run_coro(store->get({}, p.address));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, p.bytes);
}

TEST(StoreWarmUp, AnUnreadableBucketFailsOnlyItsOwnReads) {
  TempFolder root;
  const std::vector<Payload> payloads = fill_store(root.path(), 300);
  const std::uint32_t broken_group = payloads[0].address.hash.bytes[0];
  write_bytes(fan_out_index_path(root.path() / "immutable", broken_group, 0), std::string(10, 'x'));
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  run_coro(store->warm_up());  // never fails
  auto broken = run_coro(store->get({}, payloads[0].address));
  ASSERT_FALSE(broken);
  EXPECT_NE(describe(broken.error()).find("corrupt"), std::string::npos) << describe(broken.error());
  for (const Payload& p : payloads) {
    if (p.address.hash.bytes[0] == broken_group) continue;
    auto got = run_coro(store->get({}, p.address));
    ASSERT_TRUE(got) << describe(got.error());
    EXPECT_EQ(got->payload, p.bytes);
  }
}

// The warm-up reads a group's level and bucket files in one go only where nothing else is to be
// done; a group with a stray temporary gets the usual step (the temporary removed), and a group
// holding a bucket moved aside stays refused, its reads failing as they would without a warm-up.
TEST(StoreWarmUp, GroupsThatNeedMoreAreLeftToTheUsualStep) {
  TempFolder root;
  const std::vector<Payload> payloads = fill_store(root.path(), 600);
  const std::uint32_t stray_group = payloads[0].address.hash.bytes[0];
  std::uint32_t refused_group = stray_group;
  for (const Payload& p : payloads) {
    if (p.address.hash.bytes[0] != stray_group) refused_group = p.address.hash.bytes[0];
  }
  const fs::path stray = group_folder(root.path() / "immutable", stray_group) / "index_00.new.tmp";
  write_bytes(stray, "stale");
  const fs::path aside = group_folder(root.path() / "immutable", refused_group) / "index_00.corrupt.7";
  fs::rename(fan_out_index_path(root.path() / "immutable", refused_group, 0), aside);
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  run_coro(store->warm_up());
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(store->index().group(stray_group).is_opened());
  EXPECT_FALSE(store->index().group(refused_group).is_opened());
  for (const Payload& p : payloads) {
    auto got = run_coro(store->get({}, p.address));
    if (p.address.hash.bytes[0] == refused_group) {
      ASSERT_FALSE(got);
      EXPECT_NE(describe(got.error()).find(aside.string()), std::string::npos) << describe(got.error());
      continue;
    }
    ASSERT_TRUE(got) << describe(got.error());
    EXPECT_EQ(got->payload, p.bytes);
  }
  EXPECT_TRUE(fs::exists(aside));
}

// The warm-up only reads: a group without a packfile folder keeps none (the first write makes it),
// and a packfile folder that the load would have to complete is left to the first read, which
// completes it as before.
TEST(StoreWarmUp, MakesNothingAndLeavesAnIncompleteFolderToTheFirstRead) {
  TempFolder root;
  const std::vector<Payload> payloads = fill_store(root.path(), 400);
  std::vector<bool> used(GROUP_COUNT, false);
  for (const Payload& p : payloads) used[p.address.hash.bytes[0]] = true;
  std::uint32_t unused_group = GROUP_COUNT;
  for (std::uint32_t g = 0; g < GROUP_COUNT && unused_group == GROUP_COUNT; ++g) {
    if (!used[g]) unused_group = g;
  }
  ASSERT_LT(unused_group, GROUP_COUNT);
  const fs::path index = root.path() / "immutable";
  const std::uint32_t gapped_group = payloads[0].address.hash.bytes[0];
  const fs::path gapped_pack = group_folder(index, gapped_group) / "pack";
  fs::rename(gapped_pack / "1", gapped_pack / "2");
  fs::remove_all(group_folder(index, unused_group) / "pack");
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  run_coro(store->warm_up());
  EXPECT_FALSE(fs::exists(group_folder(index, unused_group) / "pack"));
  EXPECT_FALSE(fs::exists(gapped_pack / "1"));
  EXPECT_TRUE(store->packstore(gapped_group).folder_to_warm().has_value());
  EXPECT_FALSE(store->packstore(payloads[1].address.hash.bytes[0] == gapped_group ? payloads[2].address.hash.bytes[0]
                                                                                   : payloads[1].address.hash.bytes[0])
                   .folder_to_warm()
                   .has_value());
  // The first read loads the gapped folder as the load always does: the gap is a packfile lost,
  // never made again, and the payloads (now in packfile 2 under entries naming packfile 1) are
  // not found, the failure naming the missing file.
  auto got = run_coro(store->get({}, payloads[0].address));
  EXPECT_FALSE(fs::exists(gapped_pack / "1"));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(describe(got.error()).find("Packfile " + (gapped_pack / "1").string() + " is missing"), std::string::npos)
      << describe(got.error());
}

// The first read of a group readies in one go what that read needs and nothing more: the group's
// level, the one bucket of the address and the group's packfile list; other groups stay unread.
TEST(StoreReadReadiness, AFirstReadLoadsItsOwnBucketAndPackfileListOnly) {
  TempFolder root;
  ImmutableStoreOptions options = testing::quiet_options();
  options.initial_level = 32;
  std::vector<Payload> payloads;
  {
    auto opened = run_coro(LocalImmutableStore::open(root.path(), options));
    ASSERT_TRUE(opened);
    for (std::uint64_t i = 0; i < 200; ++i) {
      payloads.push_back(payload_of(i + 1));
      const Payload& p = payloads.back();
      ASSERT_TRUE(run_coro((*opened)->put({}, p.address, p.fragment, std::span<const std::uint8_t>(p.bytes), false)));
    }
    ASSERT_TRUE(run_coro((*opened)->flush(true)));
  }
  auto opened = run_coro(LocalImmutableStore::open(root.path(), options));
  ASSERT_TRUE(opened);
  LocalImmutableStore& store = **opened;
  const Payload& p = payloads[0];
  const std::uint32_t g = p.address.hash.bytes[0];
  auto got = run_coro(store.get({}, p.address));
  ASSERT_TRUE(got) << describe(got.error());
  EXPECT_EQ(got->payload, p.bytes);
  ImmutableGroup& group = store.index().group(g);
  ASSERT_TRUE(group.is_opened());
  ASSERT_EQ(group.level.load(), 32u);
  const std::uint32_t own = bucket_of(32, p.address.hash.bytes[1]);
  for (std::uint32_t b = 0; b < 32; ++b) EXPECT_EQ(group.bucket(b)->loaded.load(), b == own) << b;
  EXPECT_FALSE(store.packstore(g).folder_to_warm().has_value());
  for (const Payload& other : payloads) {
    const std::uint32_t h = other.address.hash.bytes[0];
    if (h == g) continue;
    EXPECT_FALSE(store.index().group(h).is_opened()) << h;
    EXPECT_TRUE(store.packstore(h).folder_to_warm().has_value()) << h;
  }
  // Every other read answers as before.
  for (const Payload& other : payloads) {
    auto again = run_coro(store.get({}, other.address));
    ASSERT_TRUE(again) << describe(again.error());
    EXPECT_EQ(again->payload, other.bytes);
  }
}

// The first read of each bucket readies it on the reading thread and answers
// there: every read of a cold store gives what the same read gives once the
// whole store is warm, an obliterated entry and an absent address included.
TEST(StoreReadReadiness, ReadsOfAColdStoreAnswerAsAWarmStoreDoes) {
  TempFolder root;
  std::vector<Payload> payloads = fill_store(root.path(), 300);
  const Payload absent = payload_of(100000);
  payloads.push_back(absent);
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(run_coro(store->obliterate({}, payloads[7].address, std::make_shared<ObliterateCounters>())));
    ASSERT_TRUE(run_coro(store->flush(true)));
  }
  std::vector<StoreResult<StoredFragment>> warm;
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    run_coro(store->warm_up());
    for (const Payload& p : payloads) warm.push_back(run_coro(store->get({}, p.address)));
  }
  ASSERT_FALSE(warm[7]);
  ASSERT_FALSE(warm.back());
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto cold = run_coro(store->get({}, payloads[i].address));
    ASSERT_EQ(cold.has_value(), warm[i].has_value()) << i;
    if (!cold) {
      EXPECT_EQ(describe(cold.error()), describe(warm[i].error())) << i;
      continue;
    }
    EXPECT_EQ(cold->payload, payloads[i].bytes) << i;
    EXPECT_EQ(cold->payload, warm[i]->payload) << i;
    EXPECT_EQ(cold->fragment.flags, warm[i]->fragment.flags) << i;
    EXPECT_EQ(cold->fragment.size_payload, warm[i]->fragment.size_payload) << i;
    EXPECT_EQ(cold->fragment.size_content, warm[i]->fragment.size_content) << i;
    EXPECT_EQ(cold->partition, warm[i]->partition) << i;
    EXPECT_EQ(cold->match_level, warm[i]->match_level) << i;
  }
}

// A sparse read of a cold store gives what `get` gives once the whole store is warm (an obliterated
// entry and an absent address included), found in the bucket files where they lie: no bucket is
// loaded for a payload it finds. An entry written since the files were (its bucket in memory, its
// file without it) is found as well, and so is each payload read through `read_fragment`.
TEST(StoreSparseRead, AnswersAsAWarmStoreWithoutLoadingBuckets) {
  TempFolder root;
  std::vector<Payload> payloads = fill_store(root.path(), 300);
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(run_coro(store->obliterate({}, payloads[7].address, std::make_shared<ObliterateCounters>())));
    ASSERT_TRUE(run_coro(store->flush(true)));
  }
  const Payload obliterated = payloads[7];
  payloads.erase(payloads.begin() + 7);
  std::vector<StoreResult<StoredFragment>> warm;
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    run_coro(store->warm_up());
    for (const Payload& p : payloads) warm.push_back(run_coro(store->get({}, p.address)));
  }
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto sparse = run_coro(store->get_sparse({}, payloads[i].address));
    ASSERT_TRUE(sparse) << i << ": " << describe(sparse.error());
    ASSERT_TRUE(warm[i]) << i;
    EXPECT_EQ(sparse->payload, payloads[i].bytes) << i;
    EXPECT_EQ(sparse->fragment.flags, warm[i]->fragment.flags) << i;
    EXPECT_EQ(sparse->fragment.size_payload, warm[i]->fragment.size_payload) << i;
    EXPECT_EQ(sparse->fragment.size_content, warm[i]->fragment.size_content) << i;
    EXPECT_EQ(sparse->partition, warm[i]->partition) << i;
    EXPECT_EQ(sparse->match_level, warm[i]->match_level) << i;
  }
  EXPECT_EQ(loaded_buckets(*store), 0u);
  EXPECT_EQ(store->index().loaded_entry_count(), 0u);

  const Payload absent = payload_of(100000);
  for (const Payload& missing : {obliterated, absent}) {
    auto sparse = run_coro(store->get_sparse({}, missing.address));
    auto plain = run_coro(store->get({}, missing.address));
    ASSERT_FALSE(sparse);
    ASSERT_FALSE(plain);
    EXPECT_EQ(describe(sparse.error()), describe(plain.error()));
  }

  const Payload fresh = payload_of(200000);
  ASSERT_TRUE(run_coro(store->put({}, fresh.address, fresh.fragment, std::span<const std::uint8_t>(fresh.bytes), false)));
  auto got = run_coro(store->get_sparse({}, fresh.address));
  ASSERT_TRUE(got) << describe(got.error());
  EXPECT_EQ(got->payload, fresh.bytes);
  store.reset();  // the store's folder is locked while it is open

  auto reread = open_store(root.path());
  ASSERT_TRUE(reread);
  ReadOptions options;
  options.remote = false;
  options.sparse = true;
  for (const Payload& p : payloads) {
    auto loaded = run_coro(read_fragment(options, reread, {}, p.address, nullptr));
    ASSERT_TRUE(loaded) << describe(loaded.error());
    EXPECT_EQ(Bytes(loaded->payload.span().begin(), loaded->payload.span().end()), p.bytes);
  }
  EXPECT_EQ(loaded_buckets(*reread), 0u);
}

// With access times tracked, an entry last read within the hour is found in its file (its read
// would not be written anyway); one last read longer ago is read through its bucket, as `get`
// reads it, so that the read is recorded and written with the bucket.
TEST(StoreSparseRead, AnEntryReadMoreThanAnHourAgoIsReadThroughItsBucket) {
  TempFolder root;
  const std::vector<Payload> payloads = fill_store(root.path(), 50);  // the clock's default wall time
  ImmutableStoreOptions options = testing::quiet_options();
  auto clock = std::make_shared<vellumo::common::ManualClock>();
  options.clock = clock;
  clock->advance(std::chrono::minutes(59));
  auto store = open_store(root.path(), options);
  ASSERT_TRUE(store);
  const Payload& p = payloads[0];
  ImmutableGroup& group = store->index().group(p.address.hash.bytes[0]);
  ASSERT_TRUE(run_coro(store->get_sparse({}, p.address)));
  EXPECT_EQ(loaded_buckets(*store), 0u);
  clock->advance(std::chrono::minutes(2));
  auto got = run_coro(store->get_sparse({}, p.address));
  ASSERT_TRUE(got) << describe(got.error());
  EXPECT_EQ(got->payload, p.bytes);
  EXPECT_EQ(loaded_buckets(*store), 1u);
  EXPECT_EQ(group.dirty[bucket_of(group.level.load(), p.address.hash.bytes[1])].load(), 1u);
}

// A read answered at once gives exactly what `get` gives, and only once the
// group is ready: before the warm-up, for an absent address, an obliterated
// entry or a bucket someone holds for writing it gives nothing, and `get`
// answers (or fails) as before.
TEST(ReadyReads, AnswerAsGetDoesAndOnlyWhenNothingNeedsAWait) {
  TempFolder root;
  const std::vector<Payload> payloads = fill_store(root.path(), 400);
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  for (const Payload& p : payloads) EXPECT_FALSE(store->get_now({}, p.address)) << "group not ready yet";
  run_coro(store->warm_up());
  const bool at_once = answers_at_once(root.path());
  for (const Payload& p : payloads) {
    auto now = store->get_now({}, p.address);
    auto got = run_coro(store->get({}, p.address));
    ASSERT_TRUE(got) << describe(got.error());
    EXPECT_EQ(got->payload, p.bytes);
    if (!at_once) {
      EXPECT_FALSE(now) << "a file system that refuses reads without waiting leaves every read to the awaited path";
      continue;
    }
    ASSERT_TRUE(now);
    EXPECT_EQ(Bytes(now->payload.span().begin(), now->payload.span().end()), got->payload);
    EXPECT_EQ(now->fragment.flags, got->fragment.flags);
    EXPECT_EQ(now->fragment.size_payload, got->fragment.size_payload);
    EXPECT_EQ(now->fragment.size_content, got->fragment.size_content);
    EXPECT_EQ(now->partition, got->partition);
    EXPECT_EQ(now->match_level, got->match_level);
  }
  const Payload absent = payload_of(100000);
  EXPECT_FALSE(store->get_now({}, absent.address));
  EXPECT_FALSE(run_coro(store->get({}, absent.address)));

  const Payload& gone = payloads[1];
  ASSERT_TRUE(run_coro(store->obliterate({}, gone.address, std::make_shared<ObliterateCounters>())));
  EXPECT_FALSE(store->get_now({}, gone.address));
  EXPECT_FALSE(run_coro(store->get({}, gone.address)));

  const Payload& held = payloads[2];
  ImmutableGroup& group = store->index().group(held.address.hash.bytes[0]);
  auto bucket = group.bucket(bucket_of(group.level.load(), held.address.hash.bytes[1]));
  {
    auto writing = bucket->lock.try_write();
    ASSERT_TRUE(writing);
    EXPECT_FALSE(store->get_now({}, held.address));
  }
  EXPECT_EQ(store->get_now({}, held.address).has_value(), at_once);
}

TEST(ReadyReads, AStoreInMemoryAnswersFromItsBuffers) {
  auto store = open_store(std::nullopt);
  ASSERT_TRUE(store);
  const Payload p = payload_of(11);
  ASSERT_TRUE(run_coro(store->put({}, p.address, p.fragment, std::span<const std::uint8_t>(p.bytes), false)));
  auto now = store->get_now({}, p.address);
  ASSERT_TRUE(now);
  EXPECT_EQ(Bytes(now->payload.span().begin(), now->payload.span().end()), p.bytes);
}

// A stored copy whose bytes no longer match its address is never handed out
// at once: the awaited read meets it and reports it.
TEST(ReadyReads, ACopyThatFailsItsCheckIsLeftToTheAwaitedRead) {
  TempFolder root;
  const std::vector<Payload> payloads = fill_store(root.path(), 50);
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  run_coro(store->warm_up());
  const Payload& p = payloads[0];
  ReadOptions options;
  options.remote = false;
  const bool at_once = answers_at_once(root.path());
  auto sound = read_fragment_now(options, store.get(), {}, p.address);
  ASSERT_EQ(sound.has_value(), at_once);
  if (sound) {
    EXPECT_EQ(Bytes(sound->payload.span().begin(), sound->payload.span().end()), p.bytes);
  }

  auto found = run_coro(store->index().lookup_entry({}, p.address));
  ASSERT_TRUE(found);
  const fs::path packfile = group_folder(root.path() / "immutable", p.address.hash.bytes[0]) / "pack" /
                            std::to_string(found->entry.pack_file);
  {
    std::fstream file(packfile, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(found->entry.pack_offset);
    const char flipped = static_cast<char>(p.bytes[0] ^ 0xff);
    file.write(&flipped, 1);
  }
  EXPECT_EQ(store->get_now({}, p.address).has_value(), at_once) << "the store itself does not check the bytes";
  EXPECT_FALSE(read_fragment_now(options, store.get(), {}, p.address));
  auto awaited = run_coro(read_fragment(options, store, {}, p.address, nullptr));
  ASSERT_FALSE(awaited);
  EXPECT_NE(describe(awaited.error()).find("failed its check"), std::string::npos) << describe(awaited.error());
}

}  // namespace
}  // namespace kestrine::storage
