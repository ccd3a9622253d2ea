// The group commit both stores run from their flush: it writes a group's
// dirty buckets and, when the group's level has grown, moves the group to the
// new level through "index_<YY>.new" files and "level.pending" so that a crash
// leaves either the old index or a change the next open finishes.
//
// `Ops` is the store's side of it:
//   std::shared_ptr<Bucket> bucket(std::uint32_t b);             slot b, created on first use
//   std::atomic<std::uint8_t>& dirty(std::uint32_t b);
//   awaitable<StoreResult<void>> load(Bucket&, std::uint32_t b);  bucket write-locked by the caller
//   awaitable<StoreResult<void>> write(Bucket&, fs::path, std::uint32_t b, bool sync, std::uint32_t level);
//                                  read lock and file lock held; sets the dirty mark again on failure;
//                                  `level` is the level stamp the file carries (BUCKET_LEVEL_STAMP_OFFSET)
//   awaitable<StoreResult<void>> flush_one(Bucket&, std::uint32_t b, bool sync);  read lock held
//   awaitable<StoreResult<void>> sync_payloads();  the payload files the buckets point into
//   void reinsert(Bucket&, const Entry&);          sorted insertion
// and, for a store whose buckets point into payload files, the staged replace:
//   awaitable<StoreResult<void>> stage_one(Bucket&, std::uint32_t b);  the file under its temporary
//                                  name, synced; read lock and file lock held, dirty mark taken (set
//                                  again on failure)
//   fs::path bucket_file(std::uint32_t b);  std::string_view log_target();
// and, optionally, a step run once the staged files are written and synced, before the first
// rename (a failure discards them as a failed payload sync does), and the word that files it
// wrote stand under their names and are on the device:
//   awaitable<StoreResult<void>> before_publish();
//   awaitable<void> published(std::vector<std::uint32_t> buckets);
// Bucket has `lock` (AsyncRwLock), `file_lock`, `loaded` and `entries`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/async/semaphore.h"
#include "common/async/task_set.h"
#include "kestrine/base/log.h"
#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/index_errors.h"

namespace kestrine::storage {

struct CommitGroup {
  GroupLevels& levels;
  vellumo::common::async::AsyncMutex& commit_lock;
  std::uint64_t bucket_threshold = 1000;
  // Only groups writing the current bucket format change levels and write markers.
  bool writes_current_format = true;
  // Set while a growth waits for its commit (delayed writes leave it alone).
  std::atomic<bool>* level_change_pending = nullptr;
};

namespace detail {

// Gives a synced commit's taken marks back unless the commit succeeded.
struct UnsyncedClaim {
  UnsyncedClaim(UnsyncedWrites& held_marks, const UnsyncedWrites::Taken& held) : marks(held_marks), taken(held) {}
  UnsyncedWrites& marks;
  const UnsyncedWrites::Taken& taken;
  bool done = false;
  UnsyncedClaim(const UnsyncedClaim&) = delete;
  UnsyncedClaim& operator=(const UnsyncedClaim&) = delete;
  ~UnsyncedClaim() {
    if (!done) marks.give_back(taken);
  }
};

// Syncs the folders that hold the group folder's entry and the index folder's
// entry; a folder that does not exist yet has nothing to sync.
inline io::IoTask<void> sync_group_folders(fs::path root, std::uint32_t group_number) {
  const fs::path dir = group_folder(root, group_number);
  const std::array<fs::path, 2> entries = {dir, dir.parent_path()};
  for (const fs::path& inside : entries) {
    auto op = io::sync_folder_of(inside);
    auto synced = co_await std::move(op);
    if (!synced && !io::is_absent(synced.error())) co_return synced;
  }
  co_return io::IoResult<void>{};
}

template <class Run>
boost::asio::awaitable<void> run_into(Run* run, std::optional<StoreResult<void>>* out) {
  auto op = (*run)();
  *out = co_await std::move(op);
}

// The level the commit's growth check moves the group to: `level` itself
// when no dirty bucket has outgrown the threshold.
template <class Ops>
boost::asio::awaitable<std::uint32_t> grown_level(Ops& ops, const CommitGroup& group, std::uint32_t level) {
  if (level >= MAX_FAN_OUT_LEVEL) co_return level;
  std::uint64_t largest = 0;
  for (std::uint32_t b = 0; b < level; ++b) {
    if (ops.dirty(b).load() == 0) continue;
    auto bucket = ops.bucket(b);
    vellumo::common::async::SemaphorePermit permit = co_await bucket->lock.read();
    largest = std::max<std::uint64_t>(largest, bucket->entries.len());
  }
  if (largest <= group.bucket_threshold) co_return level;
  co_return std::max(level, next_fan_out_level(level, largest, group.bucket_threshold));
}

// Road A of a synced commit with the bucket files staged: each dirty bucket's
// file is written and synced under its temporary name while `sync_payloads`
// syncs the payloads, and only once they are on the device are the files
// renamed into place and their folder synced. The two waits overlap, and no
// bucket file pointing into a payload that may not be on the device ever
// stands under its own name. When the payloads fail, the staged files are
// removed and their dirty marks set again: the previous files stay.
template <class Ops, class SyncPayloads>
boost::asio::awaitable<StoreResult<void>> commit_staged_buckets(Ops& ops, std::uint32_t level,
                                                                SyncPayloads& sync_payloads) {
  using vellumo::common::async::SemaphorePermit;
  using Bucket = typename decltype(ops.bucket(0))::element_type;
  std::optional<StoreResult<void>> payloads;
  vellumo::common::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
  tasks.spawn(run_into(&sync_payloads, &payloads));
  struct Staged {
    std::uint32_t b;
    std::shared_ptr<Bucket> bucket;
    SemaphorePermit permit;
    SemaphorePermit file_guard;
  };
  std::vector<Staged> staged;
  std::optional<StoreError> first;
  for (std::uint32_t b = 0; b < level && !first; ++b) {
    if (ops.dirty(b).load() == 0) continue;
    auto bucket = ops.bucket(b);
    SemaphorePermit permit = co_await bucket->lock.read();
    SemaphorePermit file_guard = co_await bucket->file_lock.lock();
    if (ops.dirty(b).exchange(0) == 0) continue;
    auto stage = ops.stage_one(*bucket, b);
    auto written = co_await std::move(stage);
    if (!written) {
      first = std::move(written.error());
      break;
    }
    staged.push_back(Staged{b, std::move(bucket), std::move(permit), std::move(file_guard)});
  }
  co_await tasks.join();
  if (!first) {
    if (!payloads) {
      first = index_error("Failed to sync pack files: the task ended without a result");
    } else if (!*payloads) {
      first = std::move(payloads->error());
    }
  }
  if constexpr (requires(Ops& o) { o.before_publish(); }) {
    if (!first && !staged.empty()) {
      auto preparing = ops.before_publish();
      auto prepared = co_await std::move(preparing);
      if (!prepared) first = std::move(prepared.error());
    }
  }
  std::vector<fs::path> paths;
  for (const Staged& s : staged) paths.push_back(ops.bucket_file(s.b));
  if (first) {
    auto discard = discard_bucket_files(std::move(paths), ops.log_target());
    co_await std::move(discard);
    for (const Staged& s : staged) ops.dirty(s.b).store(1);
    co_return std::unexpected(std::move(*first));
  }
  auto publish = publish_bucket_files(std::move(paths));
  auto published = co_await std::move(publish);
  if (!published) {
    // A file that was renamed is written again by the next flush, as one that was not.
    std::vector<fs::path> left;
    for (const Staged& s : staged) left.push_back(ops.bucket_file(s.b));
    auto discard = discard_bucket_files(std::move(left), ops.log_target());
    co_await std::move(discard);
    for (const Staged& s : staged) ops.dirty(s.b).store(1);
    co_return std::unexpected(index_io_error(published.error(), "Failed to serialize storage bucket"));
  }
  if constexpr (requires(Ops& o) { o.published(std::vector<std::uint32_t>{}); }) {
    std::vector<std::uint32_t> numbers;
    for (const Staged& s : staged) numbers.push_back(s.b);
    auto settling = ops.published(std::move(numbers));
    co_await std::move(settling);
  }
  co_return StoreResult<void>{};
}

template <class Ops>
boost::asio::awaitable<StoreResult<void>> grow_fan_out_group(Ops& ops, CommitGroup& group, std::uint32_t new_level) {
  using Bucket = typename decltype(ops.bucket(0))::element_type;
  using Entry = std::remove_cvref_t<decltype(*std::declval<Bucket&>().entries.get(0))>;
  std::vector<std::shared_ptr<Bucket>> held;
  std::vector<vellumo::common::async::SemaphorePermit> permits;
  for (std::uint32_t b = 0; b < new_level; ++b) {
    held.push_back(ops.bucket(b));
    permits.push_back(co_await held.back()->lock.write());
  }
  const std::uint32_t old_level = group.levels.level.load();
  // Every old bucket is in memory before any entry moves.
  for (std::uint32_t b = 0; b < old_level; ++b) {
    auto loaded = co_await ops.load(*held[b], b);
    if (!loaded) co_return loaded;
  }
  std::vector<std::vector<Entry>> moved(new_level);
  for (std::uint32_t b = 0; b < old_level; ++b) {
    auto it = held[b]->entries.iter();
    while (const Entry* entry = it.next()) moved[bucket_of(new_level, entry->hash.bytes[1])].push_back(*entry);
  }
  for (std::uint32_t b = 0; b < new_level; ++b) {
    Bucket& bucket = *held[b];
    bucket.entries = {};
    bucket.positions = {};
    for (const auto& entry : moved[b]) ops.reinsert(bucket, entry);
    bucket.loaded.store(true);
    if (!moved[b].empty()) ops.dirty(b).store(1);
  }
  if (group.writes_current_format && group.level_change_pending) group.level_change_pending->store(true);
  group.levels.level.store(new_level);
  co_return StoreResult<void>{};
}

}  // namespace detail

template <class Ops>
boost::asio::awaitable<StoreResult<void>> fan_out_commit(Ops& ops, CommitGroup group, fs::path root,
                                                         std::uint32_t group_number, bool sync) {
  using vellumo::common::async::SemaphorePermit;
  auto commit_guard = co_await group.commit_lock.lock();
  // A synced commit also reaches every file an earlier unsynced write left
  // (a delayed flush, `flush(false)`): it takes their marks now, before its
  // first sync, and gives them back unless it succeeds.
  UnsyncedWrites& unsynced = group.levels.unsynced;
  UnsyncedWrites::Taken taken;
  if (sync) taken = unsynced.take();
  detail::UnsyncedClaim claim{unsynced, taken};
  if (sync) {
    const std::uint32_t current = group.levels.level.load();
    for (std::uint32_t b = 0; b < current; ++b) {
      if (!taken.buckets[b]) continue;
      // Only a bucket in memory was written; it is written again, synced.
      if (ops.bucket(b)->loaded.load()) ops.dirty(b).store(1);
    }
  }
  // A marker that may not have reached the device is replaced through a
  // level change, so that no crash leaves a marker and bucket files of two
  // different levels.
  const bool rewrite_level = sync && taken.marker && group.writes_current_format;
  // A marker on disk that does not record every bucket's file (a delayed flush's or a
  // compaction's before they wrote through here, an older program's, the first marker of a group
  // of the older layout) is replaced the next time the group is written: every bucket of the level
  // gets its file then, an empty bucket's too, and the new marker records it.
  bool claim_every_bucket = group.writes_current_format && group.levels.disk_level.load() != 0 &&
                            !group.levels.every_bucket.load();
  const bool rewrite_every_bucket = rewrite_level || claim_every_bucket;
  auto dirty = [&](std::uint32_t b) { return ops.dirty(b).load() != 0; };
  bool any_dirty = false;
  for (std::uint32_t b = 0; b < 256; ++b) any_dirty = any_dirty || dirty(b);
  // Payload files reach stable storage before any index file that points
  // into them; a failed sync fails the commit before a bucket is written.
  bool payloads_synced = false;
  auto sync_payloads = [&]() -> boost::asio::awaitable<StoreResult<void>> {
    if (!sync || payloads_synced) co_return StoreResult<void>{};
    payloads_synced = true;
    auto payloads = co_await ops.sync_payloads();
    if (!payloads) co_return payloads;
    // A group without a durable marker may have a folder that is new: its
    // entry, and the index folder's, reach the device before anything inside
    // them is counted as durable.
    if (group.levels.disk_level.load() != 0 && !taken.marker) co_return StoreResult<void>{};
    auto op = detail::sync_group_folders(root, group_number);
    auto folders = co_await std::move(op);
    if (!folders) co_return std::unexpected(index_io_error(folders.error(), "Failed to sync group directory"));
    co_return StoreResult<void>{};
  };
  if (!any_dirty && !rewrite_every_bucket && group.levels.level.load() == group.levels.disk_level.load()) {
    if (!taken.any()) co_return co_await sync_payloads();
    auto synced = co_await sync_payloads();
    if (synced) claim.done = true;
    co_return synced;
  }
  if constexpr (requires(Ops& o, typename decltype(ops.bucket(0))::element_type& bucket) { o.stage_one(bucket, 0u); }) {
    // The usual synced commit: no level change, the group's folder and marker
    // durable already, so that only the payloads are synced before the renames.
    const std::uint32_t current = group.levels.level.load();
    if (sync && any_dirty && !rewrite_every_bucket && !taken.marker && current == group.levels.disk_level.load() &&
        current != 0) {
      const std::uint32_t grown = co_await detail::grown_level(ops, group, current);
      if (grown == current) {
        auto committing = detail::commit_staged_buckets(ops, current, sync_payloads);
        auto committed = co_await std::move(committing);
        if (!committed) co_return committed;
        claim.done = true;
        co_return StoreResult<void>{};
      }
    }
  }
  if (auto synced = co_await sync_payloads(); !synced) co_return synced;

  // Growth check.
  std::uint32_t level = group.levels.level.load();
  const std::uint32_t new_level = co_await detail::grown_level(ops, group, level);
  if (new_level > level) {
    auto grown = co_await detail::grow_fan_out_group(ops, group, new_level);
    if (!grown) {
      // A bucket whose file cannot be read keeps the group at its level (its entries cannot
      // move before they are read, and nothing moved yet): the dirty buckets are written where
      // they are, and the growth waits for a commit that reads every bucket.
      base::kestrine_log(base::LogLevel::Warn, FAN_OUT_LOG_TARGET, "Group {:02x} stays at level {}: {}", group_number,
                         level, describe(grown.error()));
    }
  }
  level = group.levels.level.load();
  const std::uint32_t disk_level = group.levels.disk_level.load();
  std::optional<StoreError> first;
  auto keep = [&](StoreError error) {
    if (!first) first = std::move(error);
  };

  if (claim_every_bucket && !rewrite_level && level == disk_level) {
    // Only the claim asks for every bucket: one whose file cannot be read is left to its readers,
    // as a write of the others would leave it, and the group keeps its marker as it is.
    for (std::uint32_t b = 0; b < level && claim_every_bucket; ++b) {
      auto bucket = ops.bucket(b);
      SemaphorePermit write = co_await bucket->lock.write();
      if (bucket->loaded.load()) continue;
      auto loaded = co_await ops.load(*bucket, b);
      if (!loaded) claim_every_bucket = false;
    }
  }
  if (!group.writes_current_format || (level == disk_level && !rewrite_level && !claim_every_bucket)) {
    // Road A: dirty buckets replace their files.
    for (std::uint32_t b = 0; b < level; ++b) {
      if (!dirty(b)) continue;
      auto bucket = ops.bucket(b);
      SemaphorePermit permit = co_await bucket->lock.read();
      auto flushed = co_await ops.flush_one(*bucket, b, sync);
      if (!flushed) keep(std::move(flushed.error()));
    }
    if (first) co_return std::unexpected(std::move(*first));
    claim.done = true;
    co_return StoreResult<void>{};
  }

  // Road B: a level change through ".new" files and "level.pending".
  fs::path dir = group_folder(root, group_number);
  {
    auto op = io::create_dir_all(dir);
    auto created = co_await std::move(op);
    if (!created) {
      co_return std::unexpected(index_io_error(created.error(), "Failed to create group directory for fan-out commit"));
    }
  }
  {
    // What an earlier attempt left would otherwise be taken for this one's by
    // the recovery of an interrupted change.
    auto op = remove_group_temporaries(dir);
    auto removed = co_await std::move(op);
    if (!removed) {
      co_return std::unexpected(index_io_error(removed.error(), "Failed to remove stale temporary files of group"));
    }
  }
  std::vector<std::uint32_t> written;
  // Buckets whose marks were taken but whose files are not in place get their
  // marks back when the change does not go through.
  auto restore_marks = [&] {
    for (auto b : written) ops.dirty(b).store(1);
  };
  // Every bucket of the level gets its file, an empty one too, and the marker then records it
  // (LEVEL_FLAG_EVERY_BUCKET), so that a bucket file found missing later is known lost. A group
  // of the older layout getting its first marker keeps the files it has: only its written
  // buckets are written, its missing files may be empty buckets, and its marker says nothing.
  const bool older_files = group.levels.older_layout.load() && disk_level == 0;
  for (std::uint32_t y = 0; y < level; ++y) {
    if (older_files && !dirty(y)) continue;
    auto bucket = ops.bucket(y);
    SemaphorePermit permit = co_await bucket->lock.read();
    if (!bucket->loaded.load()) {
      // Its old file is replaced below: its entries must be in memory first.
      permit.release();
      SemaphorePermit write = co_await bucket->lock.write();
      auto loaded = co_await ops.load(*bucket, y);
      write.release();
      if (!loaded) {
        keep(std::move(loaded.error()));
        continue;
      }
      permit = co_await bucket->lock.read();
    }
    if (older_files && bucket->entries.len() == 0) continue;
    auto file_guard = co_await bucket->file_lock.lock();
    ops.dirty(y).exchange(0);
    auto new_bucket_file = bucket_new_path(dir, y);
    auto write_awaitable = ops.write(*bucket, std::move(new_bucket_file), y, sync, level);
    auto wrote = co_await std::move(write_awaitable);
    if (wrote) {
      written.push_back(y);
    } else {
      keep(std::move(wrote.error()));
    }
  }
  if (first) {
    restore_marks();
    co_return std::unexpected(std::move(*first));
  }
  const bool every_bucket = !older_files;
  if (written.empty()) {
    auto op = write_level_marker(dir, level, sync, every_bucket);
    auto marker = co_await std::move(op);
    if (!marker) co_return std::unexpected(index_io_error(marker.error(), "Failed to write level marker for empty group"));
    if (!sync) unsynced.mark_marker();
  } else {
    {
      auto op = write_level_pending(dir, level, sync, every_bucket);
      auto pending = co_await std::move(op);
      if (!pending) {
        restore_marks();
        co_return std::unexpected(index_io_error(pending.error(), "Failed to write level.pending"));
      }
      if (!sync) unsynced.mark_marker();
    }
    for (auto y : written) {
      auto op = io::rename(bucket_new_path(dir, y), bucket_path(dir, y));
      auto renamed = co_await std::move(op);
      if (!renamed) keep(index_io_error(renamed.error(), "Failed to rename .new bucket file during fan-out commit"));
    }
    if (!first && sync) {
      // The renames reach the device before the marker that says they happened.
      auto op = io::sync_folder_of(bucket_path(dir, 0));
      auto synced = co_await std::move(op);
      if (!synced) keep(index_io_error(synced.error(), "Failed to rename .new bucket file during fan-out commit"));
    }
    if (first) {
      restore_marks();
      co_return std::unexpected(std::move(*first));
    }
    if constexpr (requires(Ops& o) { o.published(std::vector<std::uint32_t>{}); }) {
      if (sync) {
        auto settling = ops.published(written);
        co_await std::move(settling);
      }
    }
    {
      auto op = write_level_marker(dir, level, sync, every_bucket);
      auto marker = co_await std::move(op);
      if (!marker) {
        restore_marks();
        co_return std::unexpected(index_io_error(marker.error(), "Failed to write level marker"));
      }
    }
    {
      auto op = remove_level_pending(dir);
      auto removed = co_await std::move(op);
      if (!removed) co_return std::unexpected(index_io_error(removed.error(), "Failed to delete level.pending"));
    }
  }
  group.levels.disk_level.store(level);
  group.levels.every_bucket.store(every_bucket);
  if (group.level_change_pending) group.level_change_pending->store(false);
  claim.done = true;
  co_return StoreResult<void>{};
}

// A store's flush: commits every group holding a dirty bucket (`group_dirty(g, b)`), and with
// `sync` every group holding unsynced writes too (`group_levels(g).unsynced`), one task per group
// through `commit(g, sync)` (which keeps its store alive), and answers the first failure; a task
// that ended without a result gives `task_failed`.
template <class Commit, class GroupDirty, class Levels>
boost::asio::awaitable<StoreResult<void>> flush_dirty_groups(Commit commit, GroupDirty group_dirty, Levels group_levels,
                                                             bool sync, std::string_view task_failed) {
  using Results = std::vector<std::optional<StoreResult<void>>>;
  auto results = std::make_shared<Results>(GROUP_COUNT);
  vellumo::common::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
    const GroupLevels& levels = group_levels(g);
    bool any = sync && levels.unsynced.any();
    for (std::uint32_t b = 0; b < base::BUCKETS_PER_GROUP && !any; ++b) any = group_dirty(g, b);
    if (!any) continue;
    auto task = [](Commit run, std::uint32_t group, bool sync_flag,
                   std::shared_ptr<Results> out) -> boost::asio::awaitable<void> {
      auto run_awaitable = run(group, sync_flag);
      (*out)[group] = co_await std::move(run_awaitable);
    };
    tasks.spawn(task(commit, g, sync, results));
  }
  co_await tasks.join();
  std::optional<StoreError> first;
  if (tasks.first_error()) first = index_error(task_failed);
  for (auto& result : *results) {
    if (first) break;
    if (result && !*result) first = std::move(result->error());
  }
  if (first) co_return std::unexpected(with_context(std::move(*first), "Failed to flush store to disk"));
  co_return StoreResult<void>{};
}


}  // namespace kestrine::storage
