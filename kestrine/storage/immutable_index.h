// The immutable store's index: 256 groups of lazily loaded buckets of
// entries (by hash, partition, context), the look-up that loads a bucket on
// first use, the bucket files' reading and writing, the one-bucket flush and
// the delayed group flush. The store object that adds the packfiles and the
// operations holds one of these.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <vector>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>

#include "common/async/semaphore.h"
#include "kestrine/storage/bucket_record.h"
#include "common/clock/clock.h"
#include "kestrine/base/lazy_buckets.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/store/store_buckets.h"
#include "kestrine/base/types.h"
#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/index_errors.h"
#include "kestrine/storage/store_lock_watch.h"

namespace kestrine::storage {

inline constexpr std::string_view IMMUTABLE_STORE_LOG_TARGET = "kestrine_storage::local::immutable_store";

// Flag bits of an entry.
inline constexpr std::uint32_t ENTRY_FLAG_OBLITERATED = 0x100;
inline constexpr std::uint32_t ENTRY_FLAG_TAG = 0x40000;
inline constexpr std::uint32_t ENTRY_FLAG_LOCAL_PAYLOAD = 0x100000;

enum class MatchLevel : std::uint32_t { MatchNone = 0, MatchHash = 1, MatchPartition = 2, MatchFull = 3 };

struct BucketSearch {
  std::uint64_t found = 0;      // sorted position of the best match (not for MatchNone)
  std::uint64_t insert_at = 0;  // where the key belongs
  MatchLevel level = MatchLevel::MatchNone;
};
// Binary search by (hash, partition, context); stop mode 1 stops at the first
// equal hash, 2 at the first equal partition, 3 only at a full match.
BucketSearch find_bucket_entry(const base::ImmutableBucket& bucket, const base::AddressContext& partition,
                               const base::Address& address, int stop_mode);

// Payload location and flags under the flag rules; the tagged form also takes
// the content size and sets the tag bit when asked.
void copy_entry_data(base::ImmutableEntry& destination, const base::ImmutableEntry& source);
void copy_entry_data_tagged(base::ImmutableEntry& destination, const base::ImmutableEntry& source, bool tag);
// Records a read at `now_seconds`; more than 3599 s after the previous one
// marks the bucket dirty.
void touch_last_access(base::ImmutableEntry& entry, std::atomic<std::uint8_t>& dirty, std::uint64_t now_seconds);

// A copy of a bucket's entries and sorted index, in their current order.
struct BucketSnapshot {
  std::vector<base::ImmutableEntry> entries;
  std::vector<std::uint32_t> positions;
};
BucketSnapshot snapshot_bucket(const base::ImmutableBucket& bucket);

// Whether a group of `index_dir` holds a bucket file of a version below 4
// (one file per group looked at: the first bucket file, `is_bucket_file_name`).
boost::asio::awaitable<bool> has_legacy_buckets(fs::path index_dir);

// ImmutableStoreEntry { address: ..., partition: ..., data: ImmutableData { ... } }
std::string entry_text(const base::ImmutableEntry& entry);
// ImmutableData { flags: ..., size_payload: ..., size_content: ..., pack_offset: ..., pack_file: ..., last_access: ... }
std::string immutable_data_text(const base::ImmutableEntry& entry);

// The entries of a bucket put while its file refused its load, kept beside that file
// (`beside_path`, corrupt_buckets.h). Read and changed under the bucket's lock and file lock.
// When the beside file itself cannot be read, it stays where it is and the entries go to the
// second beside file (`second_beside_path`); what the damaged one held is told with every
// look-up it may have answered.
struct BesideEntries {
  base::ImmutableBucket bucket;       // `loaded` once the beside files were read (or found missing)
  std::string refused;                // neither beside file can be read: puts into the bucket are refused
  std::string lost;                   // the beside file that cannot be read, and why (none: both read)
  bool second = false;                // the entries are written to the second beside file
  std::atomic<std::uint8_t> dirty{0};  // holds what its file does not
};

struct ImmutableGroup : GroupLevels {
  std::uint32_t format_version = 5;
  std::uint64_t bucket_threshold = 1000;
  vellumo::common::async::AsyncMutex commit_lock;
  std::array<std::atomic<std::uint8_t>, base::BUCKETS_PER_GROUP> dirty{};
  // The group's record of what the store wrote last under each bucket file's name
  // (bucket_record.h): read on the group's first bucket write, then kept as written.
  vellumo::common::async::AsyncMutex record_lock;
  std::optional<BucketRecord> record;  // under record_lock
  bool record_unwritten = false;       // under record_lock: `record` holds what its file does not yet
  // The file the record names as written last under bucket b's name is in place and on the
  // device (written synced, renamed, its folder synced): the file it replaced is no longer one
  // a crash can leave, and the record's next write names only the newer one.
  std::array<std::atomic<bool>, base::BUCKETS_PER_GROUP> settled{};
  // Under record_lock: buckets whose standing file, the store's newest there but maybe not on
  // the device, the record's next write names as the only older file a crash can leave
  // (`sync_standing_files` syncs them first).
  std::vector<std::uint32_t> standing_unsynced;
  using Slot = base::LazyBucketCell<base::ImmutableBucket>;
  base::LazyBuckets<base::ImmutableBucket, base::BUCKETS_PER_GROUP> slots;
  // The group's delayed flush: its handle, and whether it still means to look
  // at the dirty flags once more (cleared by the task under this mutex).
  std::mutex flush_task_mutex;
  base::TaskHandle flush_task;
  bool flush_task_running = false;

  ImmutableGroup() = default;
  ImmutableGroup(const ImmutableGroup&) = delete;
  ImmutableGroup& operator=(const ImmutableGroup&) = delete;

  // The slot of that index (below BUCKETS_PER_GROUP, else std::out_of_range).
  Slot& slot(std::uint32_t index) { return slots.cell(index); }
  // The slot's bucket, made on first use; every caller gets the same one.
  std::shared_ptr<base::ImmutableBucket> bucket(std::uint32_t index) { return slots.bucket(index); }

  // The beside entries of bucket `index`, none unless its file refused a load in this process.
  std::shared_ptr<BesideEntries> beside(std::uint32_t index);
  // The same, made when there are none yet (the caller holds the bucket's file lock).
  std::shared_ptr<BesideEntries> make_beside(std::uint32_t index);
  // Forgets them, once merged into the bucket (the caller holds the bucket's file lock).
  void drop_beside(std::uint32_t index);
  // Whether any bucket of the group holds beside entries in memory; whether any of those is dirty.
  bool holds_beside() const { return beside_held_.load() != 0; }
  bool beside_dirty();

  // A damaged beside file left in place beside a bucket file that reads (its entries could not be
  // merged): a look-up of an address of that bucket that the bucket misses may be one it held.
  struct DamagedBeside {
    std::uint32_t level = 0;  // the group's level when it was found, and the bucket it is beside
    std::uint32_t index = 0;
    fs::path file;
    std::string text;  // what is wrong with it, naming it
  };
  void note_damaged_beside(DamagedBeside damaged);
  // The damaged beside files a look-up of an address whose second hash byte is `second_byte` may
  // owe a miss to, as noted (the caller asks whether each still stands).
  std::vector<DamagedBeside> damaged_beside_for(std::uint8_t second_byte);
  void forget_damaged_beside(const fs::path& file);
  bool holds_damaged_beside() const { return damaged_held_.load() != 0; }

 private:
  std::mutex beside_mutex_;
  std::map<std::uint32_t, std::shared_ptr<BesideEntries>> beside_;  // under beside_mutex_
  std::atomic<std::uint32_t> beside_held_{0};                       // beside_.size()
  std::vector<DamagedBeside> damaged_;                              // under beside_mutex_
  std::atomic<std::uint32_t> damaged_held_{0};                      // damaged_.size()
};

struct EntryLookupResult {
  std::uint8_t group = 0;
  MatchLevel match = MatchLevel::MatchNone;
  base::ImmutableEntry entry{};  // the matched entry's fields (zero for MatchNone, cleared when obliterated)
  bool refused_beside = false;   // the bucket's file refuses its load: answered from its beside entries
};

// Flushes the group's packfiles written since their last flush to stable
// storage (the packstore's); a failure is the commit's failure.
using SyncGroupPayloads = std::function<boost::asio::awaitable<StoreResult<void>>(std::uint32_t group)>;

struct ImmutableIndexOptions {
  bool access_time_tracking = false;
  SyncGroupPayloads sync_group_payloads;
  std::uint32_t initial_level = 1;
  std::uint64_t bucket_threshold = 1000;
  std::uint32_t format_version = 5;
  std::shared_ptr<const vellumo::common::Clock> clock;
};

class ImmutableIndex : public std::enable_shared_from_this<ImmutableIndex> {
 public:
  ImmutableIndex(std::optional<fs::path> directory, ImmutableIndexOptions options);

  ImmutableGroup& group(std::uint32_t g) { return groups_[g]; }
  // From here on each group's level is read from its folder on the group's first use
  // (`open_group`); a group with neither marker nor bucket files gets `empty_level`. Called by
  // the open, before the index is shared.
  void open_groups_lazily(std::uint32_t empty_level);
  // Reads the group's level unless it was read already: the refusals the open gave for a group
  // (a bad marker, a bucket file moved aside as corrupt) come from here, at every use until the
  // read succeeds. A group that needs the full step (a write) is admitted as one, unless the
  // caller hands down the token of the write it belongs to (`admitted`).
  boost::asio::awaitable<StoreResult<void>> open_group(std::uint32_t g,
                                                       const StoreLockWatch::WriteToken* admitted = nullptr);
  // Readies groups `first` to `end` (excluded) for reads: each group's level (when unread) and
  // every bucket file of that level not in memory are read in one job on the I/O pool, and the
  // files that parse are installed as their first look-up would install them. Whatever needs more
  // (a group that needs the full step, a missing folder's files, a large, damaged or unreadable
  // file) is left to the usual path, which reads it again and reports it. `beside`, when given,
  // runs in the same job before each group's files are read (the store lists the group's
  // packfiles there). With `only_key` only the bucket holding that second hash byte is read, and
  // the job runs on the calling thread; without `read_buckets` none is (the levels and `beside` only).
  boost::asio::awaitable<void> warm_group_files(std::uint32_t first, std::uint32_t end,
                                                std::function<void(std::uint32_t)> beside = {},
                                                std::optional<std::uint8_t> only_key = std::nullopt,
                                                bool read_buckets = true);
  // `prefetch_group_levels` over this index's groups: a caller about to use every group reads the
  // levels of those that need nothing done 32 to a job.
  boost::asio::awaitable<void> prefetch_group_levels();
  const std::optional<fs::path>& directory() const { return directory_; }
  std::uint64_t loaded_entry_count() const { return evictor_counter_.load(); }
  // See MutableStore::set_remote_holds_every_entry.
  void set_remote_holds_every_entry(bool held) { remote_holds_every_entry_.store(held); }
  bool remote_holds_every_entry() const { return remote_holds_every_entry_.load(); }

  // The entry of (partition, address), loading its bucket on first use. A bucket whose file
  // refuses its load answers what its beside entries hold for the address, and the refusal when
  // they hold nothing of it; with `for_put` that is MatchNone instead, for a put that goes on
  // beside the file (`refused_beside` set then). What the group's first use and the bucket's load
  // write goes on under `admitted`, the token of the write the look-up is part of (a put, an
  // obliteration); without one, each is admitted as a write of its own.
  boost::asio::awaitable<StoreResult<EntryLookupResult>> lookup_entry(
      base::AddressContext partition, base::Address address, bool for_put = false,
      const StoreLockWatch::WriteToken* admitted = nullptr);
  // `lookup_entry` answered on the calling thread when that needs no wait:
  // the group open, the bucket loaded and its lock free. None otherwise (the
  // caller then goes through `lookup_entry`).
  std::optional<EntryLookupResult> lookup_entry_now(base::AddressContext partition, const base::Address& address);
  // What names the damaged beside file a look-up of `address` that found no entry may owe its miss
  // to, while that file stands beside the address's bucket (one found gone is forgotten); none
  // where there is none.
  std::optional<ImmutableGroup::DamagedBeside> damaged_beside_of(const base::Address& address);
  // The entry of (partition, address) searched in its bucket's file where it lies, on the calling
  // thread, for a read that is one of a few spread over the whole store (a state's blocks): the
  // bucket is neither loaded nor kept, so that a few hundred such reads do not bring every bucket
  // of the store into memory. Answers a full match only, and only while the group's level is
  // read, the bucket is not in memory (before and after the read: a bucket in memory may hold
  // what its file does not yet) and its file is of the current entry size with nothing to upgrade.
  // With access times tracked, only an entry read within the hour after its recorded time: its
  // look-up would not mark the bucket for writing (`touch_last_access`), and the time the store
  // keeps stays the recorded one. None otherwise: the caller then goes through `lookup_entry`,
  // which loads the bucket, records the time and reports.
  std::optional<EntryLookupResult> lookup_entry_in_file(base::AddressContext partition, const base::Address& address);
  // Loads the bucket (write-locked here) unless the level moved or it is loaded; what the load
  // writes goes on under `admitted`, as `read_bucket_file` says.
  boost::asio::awaitable<StoreResult<void>> load_bucket(std::shared_ptr<base::ImmutableBucket> bucket,
                                                        std::uint32_t level_seen, std::uint32_t group,
                                                        std::uint32_t bucket_index,
                                                        const StoreLockWatch::WriteToken* admitted = nullptr);
  // The caller holds the bucket write-locked. What the read writes (a corrupt file's reset, a
  // merge of beside files) goes on under `admitted`, the token of the write the read is part of;
  // without one, each is admitted as a write of its own.
  boost::asio::awaitable<StoreResult<void>> read_bucket_file(base::ImmutableBucket& bucket, std::uint32_t group,
                                                             std::uint32_t bucket_index,
                                                             const StoreLockWatch::WriteToken* admitted = nullptr);
  // The caller holds the bucket at least read-locked and its file mutex. The file carries
  // `level_stamp` as its level stamp (BUCKET_LEVEL_STAMP_OFFSET), the level of the marker on
  // disk when none is given.
  boost::asio::awaitable<StoreResult<void>> write_bucket_file(std::uint32_t group, std::uint32_t bucket_index,
                                                              fs::path path, bool sync,
                                                              const base::ImmutableBucket& bucket,
                                                              std::optional<std::uint32_t> level_stamp = std::nullopt);
  // Before a bucket file of bucket `bucket_index` is written (under its own name or ".new"):
  // gives the file, whose sealed header `header` holds, its identity, and writes the group's
  // record naming the file standing under the name and this one, synced (bucket_record.h).
  // With `deferred` (a staged file, renamed later) the record is only changed in memory, and
  // `write_deferred_record` writes it once for every file of the commit, before their renames.
  boost::asio::awaitable<StoreResult<void>> record_bucket_write(std::uint32_t group, std::uint32_t bucket_index,
                                                                std::span<std::uint8_t> header, bool deferred = false);
  boost::asio::awaitable<StoreResult<void>> write_deferred_record(std::uint32_t group);
  // Brings the files of `standing_unsynced` to the device, the group's payloads first, then
  // their folder: the record's next write may then name each alone as the file a crash leaves
  // under its name. Under the group's record lock, before each write of the record.
  boost::asio::awaitable<StoreResult<void>> sync_standing_files(std::uint32_t group);
  // After the files of `buckets` written since their record write stand under their names and
  // are on the device: the record is written again (synced) naming only those files, so that the
  // files they replaced are told as older copies from now on. A failure leaves the record as it
  // was (it names both), and is only logged.
  boost::asio::awaitable<void> settle_bucket_files(std::uint32_t group, std::vector<std::uint32_t> buckets);
  // Writes the bucket's file under its temporary name and syncs it, for a
  // commit that renames it into place later (`publish_bucket_files`); the
  // caller holds the bucket read-locked and its file mutex, and has taken its
  // dirty flag, which a failure sets again.
  boost::asio::awaitable<StoreResult<void>> stage_bucket(std::uint32_t group, std::uint32_t bucket_index,
                                                              const base::ImmutableBucket& bucket);
  // Writes the group's dirty beside files (`beside_path`), each after the group's payloads are
  // synced, through its temporary name, synced, renamed and its folder synced; under the group's
  // commit lock, taken here.
  boost::asio::awaitable<StoreResult<void>> write_beside_files(std::uint32_t group);
  // Writes the bucket (read-locked by the caller) when its dirty flag was set.
  boost::asio::awaitable<StoreResult<void>> flush_bucket(base::ImmutableBucket& bucket, std::uint32_t group,
                                                         std::uint32_t bucket_index, bool sync);
  // Inserts an entry in sorted position (bucket write-locked) and marks it dirty.
  void insert_entry(base::ImmutableBucket& bucket, std::uint32_t group, std::uint32_t bucket_index,
                    const base::ImmutableEntry& entry);
  // One group's commit (dirty buckets, level change) and the store-wide
  // flush that runs it, in parallel, for every group with a dirty bucket.
  boost::asio::awaitable<StoreResult<void>> commit_group(std::uint32_t group, bool sync);
  boost::asio::awaitable<StoreResult<void>> flush(bool sync);
  // True when every bucket of every group could be read-locked within
  // `limit` (counted afresh for each bucket); false at the first that could not.
  boost::asio::awaitable<bool> wait_idle(std::chrono::nanoseconds limit);
  // Starts the group's delayed flush unless one is running.
  void schedule_group_flush(std::uint32_t group, std::uint64_t delay_seconds);
  // The delayed flush: after the delay, writes the group's dirty buckets in
  // place one by one under the commit lock, then its level marker; looks at
  // the dirty flags once more (under the flush-task mutex) and runs again
  // when one is set.
  static boost::asio::awaitable<void> delayed_group_flush(std::weak_ptr<ImmutableIndex> index, std::uint32_t group,
                                                          std::uint64_t delay_seconds);
  // The store's lock watch: once its lock file is lost, `flush`, the delayed flush and the merge
  // of beside files write nothing more. Set by the store's open before the index is shared.
  void watch_lock(std::shared_ptr<StoreLockWatch> watch) { lock_watch_ = std::move(watch); }
  // The refusal of a write starting now (the lock file lost); none while the store may write.
  std::optional<StoreError> refused_write(std::source_location site = std::source_location::current());
  // The same check, the write counted as under way until the token is dropped (after its last byte).
  std::expected<StoreLockWatch::WriteToken, StoreError> admitted_write(
      std::source_location site = std::source_location::current());
  // Whether a flush would write nothing: no group holds a dirty bucket, beside entries to write,
  // unsynced writes or a commit under way.
  bool nothing_to_flush();
  // A step of a write that writes files: with the write's token handed down (`admitted`) it goes
  // on under that token, refused only when the lock was found lost since (no look; the token
  // returned is empty); without one, it is a write of its own, admitted here.
  std::expected<StoreLockWatch::WriteToken, StoreError> admitted_step(
      const StoreLockWatch::WriteToken* admitted, std::source_location site = std::source_location::current());

 private:
  // The look-up in `bucket` (bucket `b` of group `g`, or its beside entries), read-locked by
  // the caller; a read that refreshes an access time marks `dirty`.
  EntryLookupResult search_bucket(base::AddressContext partition, const base::Address& address, std::uint32_t g,
                                  base::ImmutableBucket& bucket, std::atomic<std::uint8_t>& dirty);
  // After a refused load of bucket `b` (its file lock held): its beside entries, read from their
  // file on first use.
  boost::asio::awaitable<void> read_beside(std::uint32_t group, std::uint32_t b);
  // After the bucket's file was read and installed (write lock and file lock held): the beside
  // entries merged into it, the merged bucket written in place and synced, then the beside file
  // removed. A failed write leaves the beside file, and the merged bucket dirty.
  boost::asio::awaitable<void> merge_beside(base::ImmutableBucket& bucket, std::uint32_t group, std::uint32_t b,
                                            const StoreLockWatch::WriteToken* admitted);
  friend struct ImmutableCommitOps;
  std::uint64_t now_seconds() const;
  const vellumo::common::Clock& clock() const;

  std::optional<fs::path> directory_;
  ImmutableIndexOptions options_;
  std::unique_ptr<ImmutableGroup[]> groups_;
  std::uint32_t empty_group_level_ = 1;
  std::atomic<std::uint64_t> evictor_counter_{0};
  std::atomic<bool> remote_holds_every_entry_{false};
  std::shared_ptr<StoreLockWatch> lock_watch_;
};

}  // namespace kestrine::storage
