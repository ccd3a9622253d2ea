// Helpers on the local stores' in-memory bucket tables: the exact look-up of a
// mutable-store entry by address, two searches on single hash bytes, the scan
// for another live copy of an immutable-store entry, lazily created mutable
// buckets, dirty marking with the scheduling of one background flush per
// bucket, the pack store's initial state and fixed-step piece ranges.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.h"
#include "common/clock/clock.h"
#include "kestrine/base/lazy_buckets.h"
#include "kestrine/base/memory/grow_vec.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/types.h"

namespace kestrine::base {

// A mutable-store entry: 80 bytes, byte-aligned, stored in files as in memory.
struct MutableEntry {
  AddressContext context;
  Hash hash;
  std::array<std::uint8_t, 32> value{};
};
static_assert(sizeof(MutableEntry) == 80 && alignof(MutableEntry) == 1);

// An immutable-store entry: 96 bytes, 8-byte aligned, stored in bucket files
// as in memory (little-endian): the address (hash, context), the partition,
// then where and how the payload is stored. Bit 8 of `flags` (0x100) marks an
// obliterated entry.
struct alignas(8) ImmutableEntry {
  Hash hash;
  AddressContext context;
  AddressContext partition;
  std::uint32_t flags = 0;
  std::uint32_t size_payload = 0;
  std::uint64_t size_content = 0;
  std::uint32_t pack_offset = 0;
  std::uint32_t pack_file = 0;  // 0: no payload stored locally
  std::uint64_t last_access = 0;  // seconds since 1970
};
static_assert(sizeof(ImmutableEntry) == 96 && alignof(ImmutableEntry) == 8);
static_assert(offsetof(ImmutableEntry, flags) == 64 && offsetof(ImmutableEntry, pack_file) == 84 &&
              offsetof(ImmutableEntry, last_access) == 88);

// The flags of an obliterated entry (the entry stays, every look-up treats it
// as absent).
inline constexpr std::uint32_t OBLITERATED_FLAGS = 0x100;
inline constexpr std::uint32_t OBLITERATED_PACK_FILE_ID = OBLITERATED_FLAGS;
inline constexpr std::size_t BUCKETS_PER_GROUP = 256;

// An asynchronous reader-writer lock: many readers or one writer, served in
// arrival order.
class AsyncRwLock {
 public:
  static constexpr std::size_t MAX_READERS = 1u << 20;
  AsyncRwLock() : semaphore_(MAX_READERS) {}
  boost::asio::awaitable<vellumo::common::async::SemaphorePermit> read();
  boost::asio::awaitable<vellumo::common::async::SemaphorePermit> write();
  std::optional<vellumo::common::async::SemaphorePermit> try_write() {
    return semaphore_.try_acquire(MAX_READERS);
  }
  // A read lock when `read` would grant one at once (no writer holds the
  // lock and nobody waits for it), without a suspension; none otherwise.
  std::optional<vellumo::common::async::SemaphorePermit> try_read() { return semaphore_.try_acquire(1); }
  // A read lock, or none when `limit` passes on `clock` first.
  boost::asio::awaitable<std::optional<vellumo::common::async::SemaphorePermit>> read_for(
      const vellumo::common::Clock& clock, std::chrono::nanoseconds limit) {
    auto permit = co_await semaphore_.acquire_for(clock, limit, 1);
    if (!permit) co_return std::nullopt;
    co_return std::move(*permit);
  }
  bool is_free() const { return semaphore_.available() == MAX_READERS; }

 private:
  vellumo::common::async::Semaphore semaphore_;
};

// One mutable-store bucket: entries in the order they were added and the
// sorted position index (by hash, then context, bytewise).
struct MutableBucket {
  GrowVec<MutableEntry, 8> entries;
  GrowVec<std::uint32_t, 32> positions;
  AsyncRwLock lock;
  // The records are in memory; the file has nothing more to give.
  std::atomic<bool> loaded{false};
  // The version of the file it was loaded from (3 when there was none).
  std::uint32_t version = 3;
  // Serialises loading and writing the bucket's file.
  vellumo::common::async::AsyncMutex file_lock;
  // Set (under the file lock) when the bucket's file was found corrupt and
  // moved aside: every later load fails with this text.
  std::string refused_load;
  // The flush slot: the handle of the bucket's background flush task, and
  // whether that task still means to look at the dirty flag once more. The
  // task clears it (under the mutex) only after it found the flag clear, so
  // a mark set after that spawns a new task instead of being left to it.
  std::mutex flush_slot_mutex;
  TaskHandle flush_task;
  bool flush_job_running = false;
};
using SharedMutableBucket = std::shared_ptr<MutableBucket>;

struct ImmutableBucket {
  GrowVec<ImmutableEntry, 32> entries;
  GrowVec<std::uint32_t, 256> positions;
  AsyncRwLock lock;
  std::atomic<bool> loaded{false};
  // The entries came from a version 1 or 2 file (the packstore upgrade's).
  std::atomic<bool> needs_packstore_upgrade{false};
  // Serialises reading and writing the bucket's file.
  vellumo::common::async::AsyncMutex file_lock;
  // Set (under the file lock) when the bucket's file was moved aside as
  // corrupt: every later load fails with this text.
  std::string refused_load;
};

struct EntryLookup {
  bool found = false;
  std::array<std::uint8_t, 32> value{};  // when found
  std::uint64_t position = 0;            // where found, or where the key belongs
};

// Binary search of the sorted index for the address (hash, then context).
EntryLookup find_entry_by_address(const MutableBucket& bucket, const Hash& hash,
                                  const AddressContext& context);

// The first position in lo..hi whose entry's hash byte 1 is greater than b.
std::uint64_t partition_by_hash_byte(const MutableBucket& bucket, std::uint64_t lo, std::uint64_t hi,
                                     std::uint8_t b);
std::uint64_t partition_by_hash_byte(const ImmutableBucket& bucket, std::uint64_t lo, std::uint64_t hi,
                                     std::uint8_t b);

struct ByteSearch {
  bool found = false;
  std::uint64_t position = 0;
};
// A position in lo..hi whose entry's hash byte 2 equals b, or where b belongs.
ByteSearch search_hash_byte(const MutableBucket& bucket, std::uint8_t b, std::uint64_t lo, std::uint64_t hi);
ByteSearch search_hash_byte(const ImmutableBucket& bucket, std::uint8_t b, std::uint64_t lo, std::uint64_t hi);

enum class ScanDirection { Backward, Forward };
// Walks the sorted positions lo..hi-1 (forward from lo, or backward from hi-1)
// while the hash stays equal; true at the first entry that is not obliterated.
bool find_live_duplicate(const ImmutableBucket& bucket, const Hash& hash, std::uint64_t lo,
                         std::uint64_t hi, ScanDirection direction);

// A lazily created bucket.
using BucketCell = LazyBucketCell<MutableBucket>;

// One group of a mutable store (selected by the first byte of the key hash),
// its buckets made on first use.
struct BucketGroup {
  std::array<std::atomic<std::uint8_t>, BUCKETS_PER_GROUP> dirty{};
  LazyBuckets<MutableBucket, BUCKETS_PER_GROUP> cells;

  // The cell of that index (below BUCKETS_PER_GROUP, else std::out_of_range).
  BucketCell& cell(std::size_t index) { return cells.cell(index); }
  // The cell's bucket, made on first use; every caller gets the same one.
  SharedMutableBucket bucket(std::size_t index) { return cells.bucket(index); }
};

// What dirty marking needs of a mutable store. The flush job itself is the
// store's own business.
class FlushScheduling {
 public:
  virtual ~FlushScheduling() = default;
  virtual std::span<BucketGroup> bucket_groups() = 0;
  // False for a store that does not write back.
  virtual bool has_flush_context() const = 0;
  // The bucket's background flush job, holding `self` for its duration.
  virtual boost::asio::awaitable<void> bucket_flush_job(std::shared_ptr<FlushScheduling> self,
                                                        std::uint8_t group_index,
                                                        std::uint32_t bucket_index) = 0;
};

// Sets the bucket's dirty flag; when it was clear, and no earlier flush job is
// still running (one that has not yet declared itself done), spawns the bucket's flush job on the caller's runtime (inside
// the caller's task context) and keeps its handle in the bucket's flush slot.
void mark_bucket_dirty(std::shared_ptr<FlushScheduling> store, MutableBucket& bucket,
                       std::size_t group_index, std::size_t bucket_index);

// The immutable store's pack store state: the pack folder, a count, two locked
// lists and an optional handle from the opener.
template <class First, class Second>
struct PackStoreState {
  std::optional<std::filesystem::path> pack_folder;
  std::uint64_t count = 1;
  AsyncRwLock first_lock;
  std::vector<First> first;
  AsyncRwLock second_lock;
  std::vector<Second> second;
  // Why the last top-up of the second list failed (empty: it did not), under both locks.
  std::string second_failure;
  std::shared_ptr<void> handle;
};

template <class First, class Second>
std::unique_ptr<PackStoreState<First, Second>> new_pack_store_state(
    const std::optional<std::filesystem::path>& store_folder, std::uint64_t count,
    std::shared_ptr<void> handle) {
  auto state = std::make_unique<PackStoreState<First, Second>>();
  if (store_folder) {
    state->pack_folder = *store_folder / "pack";
  }
  state->count = count;
  state->handle = std::move(handle);
  return state;
}

// Piece k starts at start + k*step and ends at min(that + step, total).
void piece_ranges(std::uint64_t start, std::uint64_t step, std::uint64_t total, std::uint64_t count,
                  std::vector<std::pair<std::uint64_t, std::uint64_t>>& out);

}  // namespace kestrine::base
