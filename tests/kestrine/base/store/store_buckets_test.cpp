/*
 * Checks the bucket layer of the store: sorted look-up, byte searches, the duplicate scan, the
 * read-write lock, on-demand bucket creation and flush scheduling. A bucket keeps its entries in
 * the order they were added, and a separate positions list gives their sorted order, so searches
 * answer with an index into positions, not into entries. The concurrency tests join their threads
 * or poll a task until it finishes before they check its results. The flush test drives a fake
 * store whose job waits on a gate, which fixes the order of marking and flushing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/use_awaitable.hpp>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/store/store_buckets.h"

namespace kestrine::base {
namespace {

// Tests compare hashes built by separate calls, so the bytes not set here must come out the same
// each time; that rests on the default state of Hash.
Hash hash_with(std::uint8_t b0, std::uint8_t b1 = 0, std::uint8_t b2 = 0) {
  Hash h;
  h.bytes[0] = b0;
  h.bytes[1] = b1;
  h.bytes[2] = b2;
  return h;
}

// Sets just byte 15, so two contexts built here differ only in the last byte compared.
AddressContext context_with(std::uint8_t last) {
  AddressContext c;
  c.bytes[15] = last;
  return c;
}

// Adds an entry the way a store does: append, then insert its position at the
// look-up's answer.
void add(MutableBucket& bucket, const Hash& hash, const AddressContext& context, std::uint8_t value) {
  auto found = find_entry_by_address(bucket, hash, context);
  // A fatal assertion returns from this helper alone, so after a duplicate key the calling test
  // carries on with the entry not added.
  ASSERT_FALSE(found.found);
  MutableEntry entry;
  entry.hash = hash;
  entry.context = context;
  entry.value.fill(value);
  // Read before the push, so it is the index the new entry is about to get.
  const auto position = static_cast<std::uint32_t>(bucket.entries.len());
  bucket.entries.push(entry);
  // Existing entries stay where they are and only positions shift. For a miss, the look-up's
  // position is the insertion point that keeps the order.
  bucket.positions.insert(found.position, position);
}

TEST(StoreBuckets, LookupOnEmptyAndSingleEntry) {
  MutableBucket empty;
  auto none = find_entry_by_address(empty, hash_with(5), {});
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.position, 0u);

  MutableBucket one;
  add(one, hash_with(5), {}, 1);
  EXPECT_EQ(find_entry_by_address(one, hash_with(1), {}).position, 0u);
  // For a miss the position says where the key would go: 1 sorts before the stored 5 and gives 0,
  // 9 sorts after it and gives 1.
  EXPECT_EQ(find_entry_by_address(one, hash_with(9), {}).position, 1u);
}

TEST(StoreBuckets, ContextOrdersEqualHashes) {
  MutableBucket bucket;
  add(bucket, hash_with(7), context_with(2), 22);
  add(bucket, hash_with(7), context_with(1), 11);
  add(bucket, hash_with(3), context_with(9), 33);
  // The three adds leave positions as 2, 1, 0: hash 3 first, then hash 7 with context 1, then hash
  // 7 with context 2. The match is therefore at sorted position 2 although its entry was pushed
  // first.
  auto found = find_entry_by_address(bucket, hash_with(7), context_with(2));
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.position, 2u);
  EXPECT_EQ(found.value[0], 22);
  auto first = find_entry_by_address(bucket, hash_with(7), context_with(1));
  EXPECT_EQ(first.position, 1u);
}

// Keys that differ in their first word (high bytes too), just past it or in
// their last byte keep the bytewise order of hash then context, and each is
// found again wherever it was added.
TEST(StoreBuckets, LookupsKeepTheBytewiseKeyOrder) {
  auto key = [](std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
    Hash h;
    for (auto [at, value] : bytes) h.bytes[at] = value;
    return h;
  };
  // Added out of order on purpose. Bytes 0, 6 and 7 fall in the first eight-byte word, where a
  // comparison in the wrong byte order would rank byte 7 above byte 0; values from 0x80 up would
  // expose a signed comparison. Bytes 8 and 31 need the comparison to go past that word, and the
  // three keys sharing byte 31 are told apart in part by context.
  const std::vector<std::pair<Hash, AddressContext>> keys = {
      {key({{0, 0xFF}}), {}},
      {key({{0, 0x80}}), {}},
      {key({{0, 0x7F}, {7, 0xFF}}), {}},
      {key({{0, 0x01}}), {}},
      {key({{7, 0x01}}), {}},
      {key({{7, 0x80}}), {}},
      {key({{6, 0x01}}), {}},
      {key({{8, 0x01}}), {}},
      {key({{8, 0xF0}}), {}},
      {key({{31, 0x01}}), {}},
      {key({}), {}},
      {key({{31, 0x01}}), context_with(0x90)},
      {key({{31, 0x01}}), context_with(0x05)},
      {key({{1, 0x01}, {2, 0xFF}}), {}},
      {key({{1, 0x01}, {2, 0x00}, {3, 0x01}}), {}},
  };
  MutableBucket bucket;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The value i + 1 marks which key an entry came from, so the look-ups below can tell the right
    // entry from a mere hit.
    add(bucket, keys[i].first, keys[i].second, static_cast<std::uint8_t>(i + 1));
  }
  ASSERT_EQ(bucket.positions.len(), keys.size());
  // Joins hash and context into one vector, whose built-in lexicographic comparison gives the
  // expected order without relying on the look-up's own comparison.
  auto bytes_of = [](const MutableEntry& e) {
    std::vector<std::uint8_t> out(e.hash.bytes.begin(), e.hash.bytes.end());
    out.insert(out.end(), e.context.bytes.begin(), e.context.bytes.end());
    return out;
  };
  for (std::uint64_t p = 1; p < bucket.positions.len(); ++p) {
    const MutableEntry& before = *bucket.entries.get(*bucket.positions.get(p - 1));
    const MutableEntry& after = *bucket.entries.get(*bucket.positions.get(p));
    EXPECT_LT(bytes_of(before), bytes_of(after)) << "at sorted position " << p;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto found = find_entry_by_address(bucket, keys[i].first, keys[i].second);
    ASSERT_TRUE(found.found) << "key " << i;
    EXPECT_EQ(found.value[0], i + 1);
  }
  // This key shares its first eight bytes with the second key and differs at byte 8, so matching
  // on the first word alone would wrongly find it.
  EXPECT_FALSE(find_entry_by_address(bucket, key({{0, 0x80}, {8, 0x01}}), {}).found);
}

TEST(StoreBuckets, ByteSearches) {
  ImmutableBucket bucket;
  const std::uint8_t second_bytes[] = {1, 3, 3, 8};
  for (std::uint32_t i = 0; i < 4; ++i) {
    ImmutableEntry e;
    e.hash = hash_with(0, second_bytes[i], static_cast<std::uint8_t>(10 * i));
    bucket.entries.push(e);
    bucket.positions.push(i);
  }
  // The partition works on the second hash byte and returns the first position whose byte is
  // greater than the one given: 1, 3, 3 are not above 3, so the answer is 3. Its byte argument
  // comes last, while search_hash_byte takes it before the range.
  EXPECT_EQ(partition_by_hash_byte(bucket, 0, 4, 3), 3u);
  EXPECT_EQ(partition_by_hash_byte(bucket, 0, 4, 255), 4u);
  EXPECT_EQ(partition_by_hash_byte(bucket, 0, 4, 0), 0u);
  auto hit = search_hash_byte(bucket, 20, 0, 4);
  EXPECT_TRUE(hit.found);
  EXPECT_EQ(hit.position, 2u);
  // The third bytes are 0, 10, 20 and 30, so a miss on 15 gives position 2, between 10 and 20. An
  // empty range gives back its own start.
  auto miss = search_hash_byte(bucket, 15, 0, 4);
  EXPECT_FALSE(miss.found);
  EXPECT_EQ(miss.position, 2u);
  auto empty = search_hash_byte(bucket, 15, 3, 3);
  EXPECT_FALSE(empty.found);
  EXPECT_EQ(empty.position, 3u);
}

TEST(StoreBuckets, LiveDuplicateStopsAtADifferentHash) {
  ImmutableBucket bucket;
  // Sorted: A(obliterated), A(live), B, A(live) — the last A is beyond B.
  const Hash a = hash_with(1), b = hash_with(2);
  const std::pair<Hash, std::uint32_t> rows[] = {
      {a, OBLITERATED_PACK_FILE_ID}, {a, OBLITERATED_PACK_FILE_ID}, {b, 3}, {a, 4}};
  for (std::uint32_t i = 0; i < 4; ++i) {
    ImmutableEntry e;
    e.hash = rows[i].first;
    e.flags = rows[i].second;
    bucket.entries.push(e);
    bucket.positions.push(i);
  }
  // Row 1 has the obliterated id and does not count, and row 2 holds another hash, which ends the
  // scan before the live row 3. The last check starts on row 3 itself and finds it, so the start
  // position is included.
  EXPECT_FALSE(find_live_duplicate(bucket, a, 1, 4, ScanDirection::Forward));
  EXPECT_FALSE(find_live_duplicate(bucket, a, 0, 1, ScanDirection::Backward));
  EXPECT_TRUE(find_live_duplicate(bucket, a, 3, 4, ScanDirection::Forward));
}

// A read lock is taken at once exactly when a waiting read would be granted
// at once: readers share it; a writer holding it, or queued for it behind a
// reader, refuses it.
TEST(StoreBuckets, ReadLockIsTakenAtOnceOnlyWhenAReadWouldBeGranted) {
  Runtime runtime({"rwlock", "kestrine-rw-", 2, 1, std::chrono::milliseconds(200), nullptr});
  AsyncRwLock lock;
  {
    auto held = lock.try_write();
    ASSERT_TRUE(held);
    EXPECT_FALSE(lock.try_read());
  }
  auto first = lock.try_read();
  ASSERT_TRUE(first);
  // The permit is a temporary and is released at the end of the statement, leaving first as the
  // one read still held.
  EXPECT_TRUE(lock.try_read());  // readers share the lock

  std::atomic<bool> wrote{false};
  // The lambda captures nothing and takes its references as parameters, because a coroutine frame
  // keeps its parameters but not the closure, which may be gone when the body runs.
  auto writer = runtime.handle().spawn(
      [](AsyncRwLock& l, std::atomic<bool>& flag) -> boost::asio::awaitable<void> {
        auto permit = co_await l.write();
        flag.store(true);
      }(lock, wrote));
  bool queued = false;
  // Each granted read is dropped at once, so the loop probes without holding up the writer. The
  // bound turns a writer that never queues into a failure, not a hang.
  for (int i = 0; i < 50000000 && !queued; ++i) {
    queued = !lock.try_read().has_value();
    if (!queued) std::this_thread::yield();
  }
  ASSERT_TRUE(queued) << "the writer never queued";
  // The flag is still false, so the refused read came from a waiting writer and not from one
  // already holding the lock.
  EXPECT_FALSE(wrote.load());
  first.reset();
  for (int i = 0; i < 50000000 && !writer.is_finished(); ++i) std::this_thread::yield();
  ASSERT_TRUE(writer.is_finished());
  EXPECT_TRUE(wrote.load());
  EXPECT_TRUE(lock.try_read());
}

TEST(StoreBuckets, PieceRanges) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  // Three pieces of 4 from 0 would end at 12; the last is cut at 10.
  piece_ranges(0, 4, 10, 3, out);
  EXPECT_EQ(out, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 4}, {4, 8}, {8, 10}}));
}

TEST(StoreBuckets, CellsAreCreatedOnce) {
  auto group = std::make_unique<BucketGroup>();
  auto first = group->bucket(2);
  EXPECT_EQ(group->bucket(2), first);
  // Asking for bucket 2 made no bucket for index 1, and reading a cell does not make one either.
  EXPECT_EQ(group->cell(1).bucket, nullptr);
}

// A mutable group's cells are made in blocks on first use, from whichever
// thread asks first: every index still names one bucket, the same for every
// caller, and an index past the group's buckets is refused.
TEST(StoreBuckets, GroupBucketsAreMadeOnceWhicheverThreadAsksFirst) {
  auto group = std::make_unique<BucketGroup>();
  constexpr int kThreads = 8;
  std::vector<std::vector<MutableBucket*>> seen(kThreads, std::vector<MutableBucket*>(BUCKETS_PER_GROUP));
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&group, &seen, t] {
        // Each thread walks the indexes from its own start, so first uses fall on different threads.
        for (std::size_t i = 0; i < BUCKETS_PER_GROUP; ++i) {
          const std::size_t b = (i + static_cast<std::size_t>(t) * 37) % BUCKETS_PER_GROUP;
          // Each thread writes only its own row of seen, so no lock is needed, and the rows are
          // read after the joins.
          seen[t][b] = group->bucket(b).get();
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  std::set<MutableBucket*> distinct;
  for (std::size_t b = 0; b < BUCKETS_PER_GROUP; ++b) {
    ASSERT_NE(seen[0][b], nullptr);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][b], seen[0][b]) << "bucket " << b;
    EXPECT_EQ(group->bucket(b).get(), seen[0][b]);
    distinct.insert(seen[0][b]);
  }
  // Agreement between threads would not show two indexes sharing one bucket; the count of distinct
  // pointers does.
  EXPECT_EQ(distinct.size(), BUCKETS_PER_GROUP);
  EXPECT_THROW((void)group->bucket(BUCKETS_PER_GROUP), std::out_of_range);
}

// A row whose objects are made by the caller's maker (a store's group
// packstores): the maker runs once per index whichever threads ask at once,
// and a maker that throws leaves the index to the next caller.
TEST(StoreBuckets, MadeByTheCallersMakerOncePerIndex) {
  struct Made {
    std::size_t index = 0;
  };
  auto row = std::make_unique<LazyBuckets<Made, 64>>();
  std::atomic<int> calls{0};
  constexpr int kThreads = 8;
  std::vector<std::vector<Made*>> seen(kThreads, std::vector<Made*>(64));
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < 64; ++i) {
          const std::size_t at = (i + static_cast<std::size_t>(t) * 11) % 64;
          seen[t][at] = row->bucket(at, [&] {
                              calls.fetch_add(1);
                              return std::make_shared<Made>(Made{at});
                            }).get();
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  // The 8 threads make 512 requests in total, yet the maker runs just once for each of the 64
  // indexes.
  EXPECT_EQ(calls.load(), 64);
  for (std::size_t at = 0; at < 64; ++at) {
    ASSERT_NE(seen[0][at], nullptr);
    EXPECT_EQ(seen[0][at]->index, at);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][at], seen[0][at]) << at;
  }

  LazyBuckets<Made, 16> fallible;
  EXPECT_THROW((void)fallible.bucket(3, []() -> std::shared_ptr<Made> { throw std::runtime_error("no room"); }),
               std::runtime_error);
  auto second = fallible.bucket(3, [] { return std::make_shared<Made>(Made{3}); });
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->index, 3u);
  // The index is already filled, so this maker is not run; if it were, its null would replace the
  // expected pointer.
  EXPECT_EQ(fallible.bucket(3, []() -> std::shared_ptr<Made> { return nullptr; }), second);
}

class FakeStore : public FlushScheduling {
 public:
  explicit FakeStore(bool flushes) : groups_(new BucketGroup[1]), flushes_(flushes) {}
  std::span<BucketGroup> bucket_groups() override { return {groups_.get(), 1}; }
  bool has_flush_context() const override { return flushes_; }
  boost::asio::awaitable<void> bucket_flush_job(std::shared_ptr<FlushScheduling>, std::uint8_t,
                                                std::uint32_t bucket_index) override {
    return job(this, bucket_index);
  }
  // The coroutine holds a plain pointer, so the store must outlive the job; the test waits for the
  // flush task before its store goes away.
  static boost::asio::awaitable<void> job(FakeStore* self, std::uint32_t bucket_index) {
    self->spawned.fetch_add(1);
    // Blocks the worker thread itself until the promise is set. Once set, the future stays ready,
    // so later jobs pass straight through.
    self->gate.wait();
    // The flush writes the bucket and clears its flag.
    self->groups_[0].dirty[bucket_index].store(0);
    co_return;
  }
  std::atomic<int> spawned{0};
  // Must be assigned before a job runs, since waiting on a shared_future without state is
  // undefined. The store without a flush context spawns no job and can leave it empty.
  std::shared_future<void> gate;
  std::unique_ptr<BucketGroup[]> groups_;
  bool flushes_;
};

TEST(StoreBuckets, DirtyMarkingSchedulesOneFlush) {
  Runtime runtime({"flush", "kestrine-fl-", 2, 1, std::chrono::milliseconds(200), nullptr});
  RuntimeThreadRegistration on_runtime(runtime.handle());
  auto store = std::make_shared<FakeStore>(true);
  std::promise<void> open;
  store->gate = open.get_future().share();
  MutableBucket bucket;
  // The closed gate keeps the dirty flag set across both calls. Were it open, the first job could
  // clear the flag in between and the second call would spawn another flush.
  mark_bucket_dirty(store, bucket, 0, 5);
  mark_bucket_dirty(store, bucket, 0, 5);  // already dirty: nothing
  open.set_value();
  runtime.handle().block_on([]() -> boost::asio::awaitable<int> { co_return 0; }());
  while (!bucket.flush_task.is_finished()) std::this_thread::yield();
  EXPECT_EQ(store->spawned.load(), 1);
  // Cleared by the flush: marking again spawns a new job.
  mark_bucket_dirty(store, bucket, 0, 5);
  while (!bucket.flush_task.is_finished()) std::this_thread::yield();
  EXPECT_EQ(store->spawned.load(), 2);

  auto quiet = std::make_shared<FakeStore>(false);
  MutableBucket other;
  mark_bucket_dirty(quiet, other, 0, 1);
  // Without a flush context the bucket is still marked dirty, but no task is started.
  EXPECT_FALSE(other.flush_task.valid());
  EXPECT_EQ(quiet->groups_[0].dirty[1].load(), 1);
}

}  // namespace
}  // namespace kestrine::base
