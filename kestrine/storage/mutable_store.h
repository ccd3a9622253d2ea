// The local mutable store: small 32-byte values under typed 32-byte keys and a
// 16-byte partition (anchors, branch heads, metadata), read, stored, swapped
// and listed, kept in memory in 256 fan-out groups of lazily loaded buckets
// and written back to bucket files by `flush` (and, with a flush delay, a few
// seconds after a change). A store with a folder holds the folder's "lock"
// file for its whole life.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <utility>
#include <vector>

#include "common/async/channel.h"
#include "common/async/semaphore.h"
#include "common/clock/clock.h"
#include "kestrine/base/store/store_buckets.h"
#include "kestrine/base/types.h"
#include "kestrine/io/file_lock.h"
#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/index_errors.h"
#include "kestrine/storage/mutable_bucket_format.h"
#include "kestrine/storage/store_lock_watch.h"

namespace kestrine::storage {

inline constexpr std::string_view MUTABLE_STORE_LOG_TARGET = "kestrine_storage::local::mutable_store";

using MutableValue = std::array<std::uint8_t, 32>;

// The version file's values.
enum class MutableStoreVersion : std::uint32_t { Initial = 1, TypedItems = 2, LazyFanOut = 3 };
const char* mutable_store_version_name(MutableStoreVersion version);

struct MutableStoreOptions {
  // Seconds after which a newly dirty bucket is written; 0: only `flush` writes.
  std::uint64_t flush_delay = 0;
  // Level of a group with neither marker nor bucket files.
  std::uint32_t initial_level = 1;
  // Entries a bucket may hold before its group grows.
  std::uint64_t bucket_threshold = 1000;
  // Corrupt bucket files are reported (file kept) instead of being handled.
  bool report_corrupt = false;
  // The delayed flush's sleep and the time stamp of a moved-aside file.
  std::shared_ptr<const vellumo::common::Clock> clock;
  // Notes the open's lock wait (tests); none: the lock file's own clock.
  io::LockClock lock_clock;
  // The caller made <root>/"mutable" and resolved it to its canonical path
  // (the per-folder cache does both): the open resolves it no more.
  bool folder_resolved = false;
};

// One group's record beyond its buckets and dirty marks.
struct MutableGroup : GroupLevels {
  std::uint64_t bucket_threshold = 1000;
  std::uint32_t store_version = 3;  // 2 or 3; only 3 changes levels
  // A growth is in memory and not yet committed: only a commit may write.
  std::atomic<bool> level_change_pending{false};
  vellumo::common::async::AsyncMutex commit_lock;
};

struct MutableListEntry {
  base::Hash key;  // the typed key
  MutableValue value{};
};
using MutableListItem = StoreResult<MutableListEntry>;

// The receiving end of a listing. Items arrive until the stream ends; a
// group that fails sends its error, which ends the stream. Dropping the
// stream stops the listing.
class MutableEntryStream {
 public:
  MutableEntryStream() = default;
  explicit MutableEntryStream(vellumo::common::async::Channel<MutableListItem> channel)
      : channel_(std::move(channel)) {}
  MutableEntryStream(MutableEntryStream&& other) noexcept
      : channel_(std::exchange(other.channel_, std::nullopt)), ended_(other.ended_) {}
  MutableEntryStream& operator=(MutableEntryStream&& other) noexcept {
    if (this != &other) {
      if (channel_) channel_->close();
      channel_ = std::exchange(other.channel_, std::nullopt);
      ended_ = other.ended_;
    }
    return *this;
  }
  ~MutableEntryStream();
  // The next item; none at the end of the stream.
  boost::asio::awaitable<std::optional<MutableListItem>> next();
  // Every item up to the end, or the first error.
  boost::asio::awaitable<StoreResult<std::vector<MutableListEntry>>> collect();

 private:
  std::optional<vellumo::common::async::Channel<MutableListItem>> channel_;
  bool ended_ = false;
};

class MutableStore final : public base::FlushScheduling, public std::enable_shared_from_this<MutableStore> {
 public:
  struct Private;
  MutableStore(Private, std::optional<fs::path> directory, MutableStoreOptions options);
  ~MutableStore() override;

  // Opens (creating it when missing) <root>/"mutable", or an in-memory store
  // without a root. Holds the folder's lock for the store's life, waiting for
  // another process that holds it. A version file above 3 refuses the store
  // and is left untouched. A bucket file moved aside as corrupt refuses the
  // first use of its group (the open itself when no group has a marker).
  static boost::asio::awaitable<StoreResult<std::shared_ptr<MutableStore>>> open(std::optional<fs::path> root,
                                                                                MutableStoreOptions options = {});

  // The value, or AddressNotFound (the caller's key, zero context) when the
  // item is absent or holds zero.
  boost::asio::awaitable<StoreResult<MutableValue>> get(base::AddressContext partition, base::Hash key,
                                                        std::uint32_t key_type);
  // The same as an optional value (what a repository's handle reads).
  boost::asio::awaitable<StoreResult<std::optional<MutableValue>>> load(base::AddressContext partition,
                                                                        base::Hash key, std::uint32_t key_type);
  boost::asio::awaitable<StoreResult<void>> store(base::AddressContext partition, base::Hash key, MutableValue value,
                                                  std::uint32_t key_type);
  // The value held when the operation ran (zero when absent); equal to
  // `expected` exactly when `replacement` is now stored.
  boost::asio::awaitable<StoreResult<MutableValue>> compare_and_swap(base::AddressContext partition, base::Hash key,
                                                                     MutableValue expected, MutableValue replacement,
                                                                     std::uint32_t key_type);
  // The items of one key type (0: none) in one partition (zero: every one).
  boost::asio::awaitable<MutableEntryStream> list(base::AddressContext partition, std::uint32_t key_type);
  // Writes every dirty bucket, committing level changes; with `sync` every
  // file reaches stable storage before the call returns. A synced flush then
  // stores the records handed to `store_after_sync` before it began and
  // writes their buckets (not synced again).
  boost::asio::awaitable<StoreResult<void>> flush(bool sync);
  // Stores the item only once what the store holds now has reached stable
  // storage: at the end of the next synced flush that succeeds (a failed one
  // keeps it for the one after). A record that must never run ahead of
  // others on disk (a witness of their newest value) is written so: a crash
  // leaves it behind them at worst. An in-memory store stores it at once.
  boost::asio::awaitable<StoreResult<void>> store_after_sync(base::AddressContext partition, base::Hash key,
                                                             MutableValue value, std::uint32_t key_type);
  // The bucket file that holds the item at its group's current level (none
  // for an in-memory store); its group is read first where it is not yet.
  boost::asio::awaitable<std::optional<fs::path>> bucket_file_of(base::Hash key, std::uint32_t key_type);

  // Reads the bucket file of every bucket at its group's current level that
  // is not in memory yet, `parallel` groups at a time, and ends once all have
  // been read: the look-ups that follow find them loaded. Each bucket loads
  // as its first look-up would load it; a failure is not reported here but
  // to that bucket's readers. `after_group`, when given, is called on the
  // loading task once each group's loads are over (also when its open
  // failed), so that a reader of the buckets can take each group while the
  // others still load; it must not wait. Once `stop` (when given) is set, no
  // loader takes another group: the call ends when the groups under way have
  // loaded, and the groups not taken are left to their first look-ups.
  boost::asio::awaitable<void> load_current_buckets(std::size_t parallel,
                                                    std::function<void(std::uint32_t)> after_group = {},
                                                    std::shared_ptr<const std::atomic<bool>> stop = nullptr);

  // Reads the level of every group not opened yet, in few jobs (what `open_group` would read for
  // each); a group it cannot settle is left to its `open_group`.
  boost::asio::awaitable<void> prefetch_levels();
  // Opens the group and loads every bucket at its current level not in memory yet, as each one's
  // first look-up would (a failure is left to that bucket's readers).
  boost::asio::awaitable<void> load_current_group(std::uint32_t group);

  // How a bucket's records were found by `read_bucket_files_aside`.
  enum class BucketFileRead : std::uint8_t {
    InMemory,  // the bucket was in memory: its records are there
    Taken,     // its file checked out and was handed to `take` (a missing file: an empty bucket)
    Left,      // anything else (a larger file, a failed read, a file that does not check out)
  };
  struct GroupFilesRead {
    std::uint32_t group = 0;
    std::uint32_t level = 0;            // the group's level when the read was planned
    std::vector<BucketFileRead> buckets;  // one per bucket at that level
    bool missing_is_lost = false;       // a missing file is lost (`missing_bucket_is_damage`), left
  };
  // For a reader of every record that does not need the buckets in memory: the file of each bucket
  // at its group's current level that is not in memory, of the opened groups `first` to `end`, read
  // in one job on the I/O pool and checked as its load checks it, nothing installed. `take(group,
  // bucket, view)` runs in that job (on one thread at a time) for each file that checks out. A
  // file only says what the bucket held when it was read: a caller takes a Taken bucket's records
  // only if, read after the job, the bucket is still not in memory, no load refused it and the
  // group's level has not changed.
  boost::asio::awaitable<std::vector<GroupFilesRead>> read_bucket_files_aside(
      std::uint32_t first, std::uint32_t end,
      std::function<void(std::uint32_t, std::uint32_t, const MutableBucketView&)> take);

  // Loads all 256 buckets of a group, reporting corrupt files.
  boost::asio::awaitable<StoreResult<void>> load_group_buckets(std::uint32_t group);

  // The gate "a remote holds every entry": only behind it is a corrupt
  // bucket file reset (its records dropped) instead of moved aside. Set by
  // the transport once a remote holds every entry.
  void set_remote_holds_every_entry(bool held) { remote_holds_every_entry_.store(held); }

  const std::optional<fs::path>& directory() const { return directory_; }
  bool needs_upgrade() const { return needs_upgrade_; }
  void clear_needs_upgrade() { needs_upgrade_ = false; }
  // A group's level and marks; until the group's first use (`open_group`) they say nothing of
  // its folder (`is_opened()` is false) and none of its buckets is loaded.
  const MutableGroup& group(std::uint32_t g) const { return groups_[g]; }
  // The lock every write of the group's files holds (a test holds it to stand for a write in flight).
  vellumo::common::async::AsyncMutex& group_commit_lock(std::uint32_t g) { return groups_[g].commit_lock; }
  // Reads the group's level on its first use (the open leaves the groups of a store with a level
  // marker unread); the refusals the open gave for a group come from here. A group that needs the
  // full step (a write) is admitted as one, unless the caller hands down its write's token.
  boost::asio::awaitable<StoreResult<void>> open_group(std::uint32_t group,
                                                       const StoreLockWatch::WriteToken* admitted = nullptr);
  // The store's folder lock (tests hand it over to see the next opener wait).
  io::FileLockGuard& lock_guard() { return lock_; }
  // The lock file the store holds for its life, as it was when the store took it (the process's
  // cache hands the store out only while that file stands at its path); none in memory.
  const std::optional<io::LockedFile>& locked_file() const { return locked_file_; }
  // The lock file was found removed or replaced (the process's cache opens the store anew): from
  // now on every write the store starts (a set, a flush, a delayed flush) is refused, naming the
  // lock file, while reads go on.
  void mark_lock_lost();
  // The watch of its lock file; none for a store in memory.
  std::shared_ptr<StoreLockWatch> lock_watch() const { return lock_watch_; }

  // FlushScheduling
  std::span<base::BucketGroup> bucket_groups() override { return bucket_groups_; }
  bool has_flush_context() const override { return directory_.has_value() && options_.flush_delay != 0; }
  boost::asio::awaitable<void> bucket_flush_job(std::shared_ptr<base::FlushScheduling> self, std::uint8_t group_index,
                                                std::uint32_t bucket_index) override;

 private:
  friend struct MutableCommitOps;
  struct LockedBucket;
  // What the group's first use and the bucket's load write go on under `admitted`, the token of the
  // caller's write.
  boost::asio::awaitable<StoreResult<LockedBucket>> lock_bucket_for_write(const base::Hash& typed_key,
                                                                          const char* load_context,
                                                                          const StoreLockWatch::WriteToken* admitted);
  // A corrupt file's reset (a write) goes on under `admitted`; without one it is admitted as a
  // write of its own.
  boost::asio::awaitable<StoreResult<void>> load_bucket(base::MutableBucket& bucket, std::uint32_t group,
                                                        std::uint32_t bucket_index, bool report_corrupt,
                                                        const StoreLockWatch::WriteToken* admitted = nullptr);
  // `store` under the token of a write already admitted (a flush's records that follow it).
  boost::asio::awaitable<StoreResult<void>> store_admitted(base::AddressContext partition, base::Hash key,
                                                           MutableValue value, std::uint32_t key_type,
                                                           const StoreLockWatch::WriteToken* admitted);
  // A look-up's first use of a group: the group's level and the bucket of the
  // key's second byte read in one job; whatever that cannot settle is left to
  // the usual steps (`open_group`, `load_bucket`), which report it.
  boost::asio::awaitable<void> open_group_for_key(std::uint32_t group, std::uint8_t key_byte);
  // The file carries `level_stamp` as its level stamp (BUCKET_LEVEL_STAMP_OFFSET), the level of
  // the marker on disk when none is given.
  boost::asio::awaitable<StoreResult<void>> write_bucket(base::MutableBucket& bucket, fs::path path,
                                                         std::uint32_t group, std::uint32_t bucket_index, bool sync,
                                                         std::optional<std::uint32_t> level_stamp = std::nullopt);
  boost::asio::awaitable<StoreResult<void>> flush_bucket(base::MutableBucket& bucket, std::uint32_t group,
                                                         std::uint32_t bucket_index, bool sync);
  boost::asio::awaitable<StoreResult<void>> commit_group(std::uint32_t group, bool sync);
  boost::asio::awaitable<void> list_group(std::uint32_t group, base::AddressContext partition, std::uint8_t type_byte,
                                          vellumo::common::async::Channel<MutableListItem> channel,
                                          std::shared_ptr<std::atomic<int>> remaining);
  void mark_dirty(base::MutableBucket& bucket, std::uint32_t group, std::uint32_t bucket_index);
  const vellumo::common::Clock& clock() const;
  // The refusal of a write starting now (the lock file lost); none while the store may write.
  std::optional<StoreError> refused_write(std::source_location site = std::source_location::current());
  // The same check, the write counted as under way until the token is dropped (after its last byte).
  std::expected<StoreLockWatch::WriteToken, StoreError> admitted_write(
      std::source_location site = std::source_location::current());
  // Whether a flush would write nothing: no dirty bucket, no group with unsynced writes or a
  // commit under way, no record waiting for a synced flush.
  bool nothing_to_flush();
  // A step of a write: under the write's token (`admitted`), refused only when the lock was found
  // lost since (no look; the token returned is empty); without one, a write of its own.
  std::expected<StoreLockWatch::WriteToken, StoreError> admitted_step(
      const StoreLockWatch::WriteToken* admitted, std::source_location site = std::source_location::current());

  std::optional<fs::path> directory_;
  MutableStoreOptions options_;
  io::FileLockGuard lock_;
  std::optional<io::LockedFile> locked_file_;  // what `lock_` was taken on
  std::shared_ptr<StoreLockWatch> lock_watch_;  // whether `lock_` still guards the folder; none in memory
  bool needs_upgrade_ = false;
  std::uint32_t empty_group_level_ = 1;
  std::atomic<bool> remote_holds_every_entry_{false};
  struct AfterSync {
    base::AddressContext partition;
    base::Hash key;
    MutableValue value{};
    std::uint32_t key_type = 0;
  };
  std::mutex after_sync_lock_;
  std::vector<AfterSync> after_sync_;  // under after_sync_lock_, oldest first
  std::vector<base::BucketGroup> bucket_groups_;
  std::unique_ptr<MutableGroup[]> groups_;
};

// The typed key: the key with byte 2 replaced by the low byte of the type.
base::Hash typed_key_of(const base::Hash& key, std::uint32_t key_type);

}  // namespace kestrine::storage
