// Packstore compaction of the local immutable store: steps over batches of
// groups, each group rewriting its packfiles one by one with only the payloads
// its entries still point at, and the "compact" resume point between steps.
//
// A packfile is emptied only when nothing can be lost by it: every entry that
// pointed into it was moved, and the packfiles that received the payloads,
// the changed bucket files and the folders holding them reached stable
// storage first. Any failure on the way keeps the packfile (out of the
// writable ones until the next open) and fails the step.
//
// Before its packfiles, a group gives up payloads to meet its share of the
// size target (size eviction), but only once a remote holds every entry, and
// then only payloads whose entries carry the mark that the remote holds them:
// anything else may be the only copy, and only bytes no entry points at are
// reclaimed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "common/async/task_set.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/storage/immutable_bucket_format.h"
#include "kestrine/storage/local_immutable_store.h"

namespace kestrine::storage {

namespace {

using base::ImmutableBucket;
using base::ImmutableEntry;
using base::LogLevel;
using vellumo::common::async::SemaphorePermit;

error_set::StorageError compaction_error(std::string_view message,
                                         std::source_location site = std::source_location::current()) {
  return error_set::traced_error_in<error_set::StorageError>(message, site);
}

template <class E>
error_set::StorageError compaction_error_from(E error, std::string_view context,
                                              std::source_location site = std::source_location::current()) {
  return error_set::convert_error_with_location<error_set::StorageError>(
      std::move(error), error_set::Location::with_context(site, context));
}

std::string error_display(const PackstoreError& error) { return error_set::display(error); }

io::IoOpenOptions resume_write_options() {
  io::IoOpenOptions options;
  options.write = true;
  options.create = true;
  options.truncate = true;
  return options;
}

io::IoOpenOptions read_only() {
  io::IoOpenOptions options;
  options.read = true;
  return options;
}

// Flushes an existing file to stable storage; a missing one is no failure.
io::IoTask<void> sync_existing_file(fs::path path) {
  auto open_op = io::open(std::move(path), read_only());
  auto file = co_await std::move(open_op);
  if (!file) {
    if (io::is_absent(file.error())) co_return io::IoResult<void>{};
    co_return std::unexpected(std::move(file.error()));
  }
  auto sync_op = io::sync(*file, false);
  co_return co_await std::move(sync_op);
}

// A packstore not loaded yet whose folder is missing holds nothing; loading
// it would only create the folder and an empty packfile, so it stays as it is.
boost::asio::awaitable<bool> holds_no_packfiles(Packstore& packs) {
  if (!packs.directory() || co_await packs.packfile_count() != 0) co_return false;
  auto info_op = io::symlink_metadata(*packs.directory());
  auto info = co_await std::move(info_op);
  co_return !info && io::is_absent(info.error());
}

}  // namespace

struct LocalImmutableStore::GroupCompaction {
  bool completed = true;          // false: stopped (maintenance paused, or a packfile kept after a failure)
  std::uint64_t reclaimed = 0;    // bytes given back
  std::optional<error_set::StorageError> error;
};

struct LocalImmutableStore::SizeEviction {
  std::uint64_t payloads = 0;  // distinct payloads given up
  std::uint64_t bytes = 0;     // their stored bytes
};

struct LocalImmutableStore::BucketMove {
  std::uint64_t moved_bytes = 0;
  bool changed = false;   // entries now point at new copies
  bool complete = true;   // every entry of the packfile that was seen moved
  std::optional<error_set::StorageError> error;
};

// ---------------------------------------------------------------------------
// The step.

boost::asio::awaitable<std::uint64_t> LocalImmutableStore::packstore_total_size() {
  std::uint64_t total = 0;
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
    if (co_await holds_no_packfiles((*packstores_)[g])) continue;
    auto size = co_await packstores_->get(g)->total_size();
    if (size) total += *size;
  }
  co_return total;
}

boost::asio::awaitable<std::expected<CompactionStep, error_set::StorageError>> LocalImmutableStore::compact(
    std::optional<std::uint64_t> resume_point, std::uint64_t max_size, bool sync_writes, MaintenanceObserver progress) {
  auto self = shared_from_this();
  // The step writes from here to its end (size eviction's buckets, level markers, the resume
  // point): one look, its token held to the end, so that a new store waits for it. Each packfile
  // it moves is a write of its own (`compact_group`).
  auto admitted = index_->admitted_write();
  if (!admitted) co_return std::unexpected(compaction_error(describe(admitted.error())));
  const StoreLockWatch::WriteToken write_under_way = std::move(*admitted);
  const auto started = clock().monotonic_now();
  struct RecordDuration {
    const LocalImmutableStore& store;
    vellumo::common::MonotonicTime start;
    ~RecordDuration() { store.record_duration(start); }
  } record{*this, started};

  const std::uint64_t percent = options_.compaction_target_percent;
  const std::uint64_t target = max_size * percent / 100;
  metrics_.compaction_target_size.record(target);
  std::uint64_t start = resume_point.value_or(GROUP_COUNT);
  const bool fresh = start >= GROUP_COUNT;
  if (fresh) {
    const std::uint64_t total = co_await packstore_total_size();
    metrics_.compaction_total_size.record(total);
    if (total < max_size) {
      base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET,
                         "Packstore compactor skipping, current size {} is below threshold {}", total, max_size);
      co_return CompactionStep{false, 0};
    }
    base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET,
                       "Packstore compactor running, current size {} is above threshold {} - targeting {} bytes ({}% "
                       "of max size)",
                       total, max_size, target, percent);
  }
  (void)co_await preload_buckets();
  if (maintenance_pauses_.load() != 0) co_return CompactionStep{false, 0};
  auto permit = co_await compaction_permit_.acquire();
  if (!permit) {
    base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Compact packfiles failed to get permit");
    co_return CompactionStep{false, 0};
  }
  if (maintenance_pauses_.load() != 0) co_return CompactionStep{false, 0};
  if (fresh) {
    base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Packstore compactor starting fresh");
    start = 0;
  } else {
    base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET,
                       "Packstore compactor continuing, current in progress is group {}", start);
  }
  reclaimed_bytes_.store(0);
  if (progress) progress->compaction_begin(max_size);
  const std::uint64_t group_target = target >> 8;
  base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Packstore compactor targeting {} bytes per group",
                     group_target);
  metrics_.compaction_group_target_size.record(group_target);

  const std::uint64_t n = std::max<std::uint64_t>(options_.compaction_parallelism, 1);
  const std::uint64_t first = start;
  const std::uint64_t batch_end = std::min<std::uint64_t>(first + n, GROUP_COUNT);
  auto outcomes = std::make_shared<std::vector<std::optional<GroupCompaction>>>(batch_end > first ? batch_end - first : 0);
  vellumo::common::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
  auto group_task = [](std::shared_ptr<LocalImmutableStore> store, std::uint32_t g, std::uint64_t group_target,
                       MaintenanceObserver progress, bool sync,
                       std::shared_ptr<std::vector<std::optional<GroupCompaction>>> out,
                       std::size_t slot) -> boost::asio::awaitable<void> {
    auto compact_group_awaitable = store->compact_group(g, group_target, std::move(progress), sync);
    (*out)[slot] = co_await std::move(compact_group_awaitable);
  };
  for (std::uint64_t g = first; g < batch_end; ++g) {
    tasks.spawn(
        group_task(self, static_cast<std::uint32_t>(g), group_target, progress, sync_writes, outcomes, g - first));
  }
  co_await tasks.join();

  bool all_completed = true;
  std::optional<error_set::StorageError> kept;
  for (auto& outcome : *outcomes) {
    if (!outcome) {
      all_completed = false;
      if (!kept) kept = compaction_error_from(error_set::StorageError::make(error_set::NotFound{}), "Task failure");
      continue;
    }
    all_completed = all_completed && outcome->completed;
    if (outcome->error && !kept) kept = std::move(outcome->error);
  }

  if (all_completed) {
    start = first + n;
    const std::optional<std::uint64_t> resume = start > GROUP_COUNT - 1 ? std::nullopt : std::optional(start);
    if (directory_) co_await write_resume_point(resume);
    if (progress) progress->compaction_end(reclaimed_bytes_.load());
    if (kept) co_return std::unexpected(std::move(*kept));
    if (start < GROUP_COUNT) {
      const std::uint64_t total = co_await packstore_total_size();
      base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Packstore compaction complete, new total size {}",
                         total);
      metrics_.compaction_final_size.record(total);
      co_return CompactionStep{true, start};
    }
    co_return CompactionStep{false, 0};
  }
  base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET,
                     "Packstore compactor stopped during group {}, leaving resume point", first);
  if (progress) progress->compaction_end(reclaimed_bytes_.load());
  if (kept) co_return std::unexpected(std::move(*kept));
  co_return CompactionStep{true, first};
}

// The maintenance pass's step: the step runs as a task of its own, which
// holds the store until it ends; the pass waits for its result. The flag (the
// trigger's tagged-entries setting) is the store's own option already.
boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, error_set::StorageError>>
LocalImmutableStore::compact_step(std::uint64_t size, std::optional<std::uint64_t> resume, bool,
                                  MaintenanceObserver observer) {
  auto step_task = [](std::shared_ptr<LocalImmutableStore> store, std::uint64_t max_size,
                      std::optional<std::uint64_t> point, MaintenanceObserver progress)
      -> boost::asio::awaitable<std::expected<CompactionStep, error_set::StorageError>> {
    auto compact_awaitable = store->compact(point, max_size, false, std::move(progress));
    co_return co_await std::move(compact_awaitable);
  };
  auto stepping = step_task(shared_from_this(), size, resume, std::move(observer));
  auto step = co_await boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(stepping),
                                             boost::asio::use_awaitable);
  if (!step) co_return std::unexpected(std::move(step.error()));
  if (!step->more) co_return std::optional<std::uint64_t>{};
  co_return std::optional<std::uint64_t>{step->group};
}

boost::asio::awaitable<void> LocalImmutableStore::write_resume_point(std::optional<std::uint64_t> group) {
  const fs::path path = *directory_ / COMPACTION_RESUME_FILE;
  if (!group) {
    auto remove_op = io::remove_file(path);
    auto removed = co_await std::move(remove_op);
    if (!removed && !io::is_absent(removed.error())) {
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Failed to remove compactor resume point {}: {}",
                         path.string(), removed.error().to_string());
    }
    co_return;
  }
  auto bytes = std::make_shared<std::array<std::uint8_t, 8>>();
  for (std::size_t i = 0; i < 8; ++i) (*bytes)[i] = static_cast<std::uint8_t>(*group >> (8 * i));
  io::ChunkedBytes data;
  data.chunks.push_back(std::span<const std::uint8_t>(*bytes));
  data.owner = bytes;
  const fs::path temporary = temporary_path_of(path);
  auto write_op = io::write_then_rename(temporary, path, resume_write_options(), std::move(data));
  auto written = co_await std::move(write_op);
  if (!written) {
    // The earlier resume point (or none) stays: the batch is repeated.
    base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Failed to write compactor resume point {}: {}",
                       path.string(), written.error().to_string());
    auto remove_op = io::remove_file(temporary);
    (void)co_await std::move(remove_op);
  }
}

boost::asio::awaitable<std::optional<std::uint64_t>> LocalImmutableStore::compaction_resume_point() {
  if (!directory_) co_return std::nullopt;
  auto read_op = io::read_file(*directory_ / COMPACTION_RESUME_FILE);
  auto bytes = co_await std::move(read_op);
  if (!bytes) co_return std::nullopt;
  base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Reading compactor resume point");
  if (bytes->size() != 8) co_return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes->data()[i]) << (8 * i);
  co_return value;
}

// ---------------------------------------------------------------------------
// One group.

boost::asio::awaitable<LocalImmutableStore::GroupCompaction> LocalImmutableStore::compact_group(
    std::uint32_t g, std::uint64_t group_target, MaintenanceObserver progress, bool sync_writes) {
  if (directory_) {
    // A bucket file that is not the one the store wrote last may lack entries whose payloads
    // nothing else points at: nothing of the group is given up or moved while one stands.
    auto problems_op = group_record_problems(g);
    const std::vector<std::string> problems = co_await std::move(problems_op);
    if (!problems.empty()) {
      std::string text = fmt::format("Group {:02x} is not compacted", g);
      for (const std::string& problem : problems) text += ": " + problem;
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "{}", text);
      GroupCompaction skipped;
      skipped.error = compaction_error(text);
      co_return skipped;
    }
  }
  const SizeEviction evicted = co_await size_evict_group(g, group_target, sync_writes);
  base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET,
                     "Packstore compactor evicted {} fragments, {} bytes for group {}", evicted.payloads, evicted.bytes,
                     g);
  metrics_.compaction_group_evicted_count.add(evicted.payloads);
  metrics_.compaction_group_evicted_size.record(evicted.bytes);

  GroupCompaction outcome;
  Packstore& packs = packstore(g);
  if (co_await holds_no_packfiles(packs)) co_return outcome;
  {
    // A packfile found damaged is neither compacted nor appended to.
    auto settling = settle_group_packfiles(g);
    if (auto settled = co_await std::move(settling); !settled) {
      outcome.error = compaction_error_from(std::move(settled.error()), "Failed to load the group's packfiles");
      outcome.completed = false;
      co_return outcome;
    }
  }
  for (std::uint32_t k = 1; k != 0; ++k) {
    if (maintenance_pauses_.load() != 0) {
      base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET,
                         "Packstore compactor stopping group {} before packfile {}", g, k);
      outcome.completed = false;
      break;
    }
    auto size = co_await packs.total_size();
    // An empty packstore has nothing to give back, whatever the target.
    if (size && (*size < group_target || *size == 0)) {
      base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET,
                         "Packstore compactor complete group {}, current size {} below target size {}", g, *size,
                         group_target);
      break;
    }
    const std::size_t packfiles = co_await packs.packfile_count();
    if (k > packfiles) {
      base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Packstore compactor complete group {}, no more packfiles",
                         g);
      break;
    }
    // A compaction runs long enough for the lock file to be replaced meanwhile: each packfile it
    // moves looks once, and hands its token to every write of that packfile's move.
    auto admitted = index_->admitted_write();
    if (!admitted) {
      outcome.error = compaction_error(describe(admitted.error()));
      outcome.completed = false;
      break;
    }
    const StoreLockWatch::WriteToken step_under_way = std::move(*admitted);
    auto prepared = co_await packs.prepare_packfile_compaction(k, &step_under_way);
    if (!prepared) {
      base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Packstore compactor complete group {}, no more packfiles",
                         g);
      break;
    }
    base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Packstore compactor running on group {} packfile {} size {}",
                       g, k, *prepared);
    GroupCompaction one = co_await compact_packfile(g, k, *prepared, &step_under_way);
    outcome.reclaimed += one.reclaimed;
    if (one.error) {
      // The batch is repeated from its first group: the kept packfile is
      // tried again before the walk moves on.
      outcome.error = std::move(one.error);
      outcome.completed = false;
      break;
    }
  }
  if (outcome.reclaimed > 0) {
    if (progress) progress->compaction_progress(outcome.reclaimed);
    reclaimed_bytes_.fetch_add(outcome.reclaimed);
  }
  co_return outcome;
}

namespace {

// A payload of a bucket: (pack_file, pack_offset).
using PayloadKey = std::pair<std::uint32_t, std::uint32_t>;

struct PayloadRecord {
  std::uint32_t size = 0;
  std::uint64_t last_access = 0;
};

std::uint64_t last_access_of(const ImmutableEntry& entry) {
  return std::atomic_ref<const std::uint64_t>(entry.last_access).load();
}

// The bucket's write-out after a size eviction: under the group's commit
// lock, then the bucket's read lock; a bucket not dirty any more is not
// written. Nobody looks at the outcome: a failed write leaves the bucket
// dirty for the next flush.
boost::asio::awaitable<void> save_bucket_task(std::shared_ptr<ImmutableIndex> index, std::uint32_t g,
                                              std::uint32_t b, bool sync_writes) {
  ImmutableGroup& group = index->group(g);
  auto bucket = group.bucket(b);
  auto commit = co_await group.commit_lock.lock();
  SemaphorePermit read = co_await bucket->lock.read();
  auto flushing = index->flush_bucket(*bucket, g, b, sync_writes);
  (void)co_await std::move(flushing);
}

}  // namespace

boost::asio::awaitable<LocalImmutableStore::SizeEviction> LocalImmutableStore::size_evict_group(
    std::uint32_t g, std::uint64_t group_target, bool sync_writes) {
  SizeEviction out;
  // Without a remote that holds every entry an evicted payload may be lost for good.
  if (!index_->remote_holds_every_entry()) co_return out;
  {
    auto opening = index_->open_group(g);
    auto opened = co_await std::move(opening);
    if (!opened) co_return out;
  }
  ImmutableGroup& group = index_->group(g);
  const bool tagged_only = options_.tagged_entries;
  auto candidate = [tagged_only](const ImmutableEntry& e) {
    return e.pack_file != 0 && (!tagged_only || (e.flags & ENTRY_FLAG_TAG) != 0);
  };
  // What may be given up: the remote holds only what is marked as held there.
  auto remote_held = [](const ImmutableEntry& e) { return (e.flags & ENTRY_FLAG_TAG) != 0; };

  // Sizing: the live bytes of every bucket, each payload counted once.
  const std::uint32_t sized_count = group.level.load();
  std::vector<std::uint64_t> live(sized_count, 0);
  std::uint64_t group_live = 0;
  std::uint64_t group_payloads = 0;
  for (std::uint32_t b = 0; b < sized_count; ++b) {
    if (maintenance_pauses_.load() != 0) co_return out;
    if (group.slot(b).make_once([] { return std::make_shared<ImmutableBucket>(); })) continue;  // absent
    auto bucket = group.slot(b).bucket;
    std::uint64_t payloads = 0;
    {
      SemaphorePermit read = co_await bucket->lock.read();
      // A bucket whose entries were not read from its file counts as absent:
      // marking it dirty would write an empty file over its entries.
      if (directory_ && !bucket->loaded.load()) continue;
      std::set<PayloadKey> seen;
      for (std::uint64_t i = 0; i < bucket->entries.len(); ++i) {
        const ImmutableEntry& e = *bucket->entries.get(i);
        if (!candidate(e) || !seen.emplace(e.pack_file, e.pack_offset).second) continue;
        live[b] += e.size_payload;
        ++payloads;
      }
    }
    group_live += live[b];
    group_payloads += payloads;
  }
  if (group_live < group_target) {
    base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET,
                       "Size eviction for group {} skipped, currently {} bytes, target {}", g, group_live,
                       group_target);
    co_return out;
  }
  const std::uint64_t per_bucket = group_target / std::max<std::uint64_t>(sized_count, 1);
  base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET,
                     "Size eviction for group {} targeting {} bytes, currently {} bytes, target {} per bucket", g,
                     group_target, group_live, per_bucket);

  vellumo::common::async::TaskSet saves(co_await boost::asio::this_coro::executor);
  const std::uint32_t count = group.level.load();
  for (std::uint32_t b = 0; b < count; ++b) {
    if (maintenance_pauses_.load() != 0) {
      base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Size eviction for group {} stopping at bucket {}",
                         g, b);
      break;
    }
    // A bucket the sizing did not measure (the group grew since) waits for the next step.
    if (b >= sized_count) break;
    if (group.slot(b).make_once([] { return std::make_shared<ImmutableBucket>(); })) continue;  // absent
    auto bucket = group.slot(b).bucket;

    // The bucket's payloads, smaller ones first, older ones first among equal sizes.
    std::vector<PayloadRecord> records;
    {
      SemaphorePermit read = co_await bucket->lock.read();
      if (directory_ && !bucket->loaded.load()) continue;
      std::map<PayloadKey, std::size_t> at;
      for (std::uint64_t i = 0; i < bucket->entries.len(); ++i) {
        const ImmutableEntry& e = *bucket->entries.get(i);
        if (!candidate(e)) continue;
        auto [place, fresh] = at.emplace(PayloadKey{e.pack_file, e.pack_offset}, records.size());
        if (fresh) {
          records.push_back(PayloadRecord{e.size_payload, last_access_of(e)});
        } else {
          records[place->second].last_access = last_access_of(e);
        }
      }
    }
    std::sort(records.begin(), records.end(), [](const PayloadRecord& a, const PayloadRecord& b) {
      return std::pair(a.size, a.last_access) < std::pair(b.size, b.last_access);
    });
    // The cut-off: the last access of the payload at which the walk by size
    // first leaves the bucket below its share.
    std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t removed = 0;
    for (const PayloadRecord& record : records) {
      removed += record.size;
      const std::uint64_t remaining = removed > live[b] ? 0 : live[b] - removed;
      if (remaining < per_bucket) {
        cutoff = record.last_access;
        break;
      }
    }

    std::uint64_t bucket_payloads = 0;
    std::uint64_t bucket_bytes = 0;
    {
      SemaphorePermit write = co_await bucket->lock.write();
      if (directory_ && !bucket->loaded.load()) continue;
      std::set<PayloadKey> counted;
      for (std::uint64_t i = 0; i < bucket->entries.len(); ++i) {
        ImmutableEntry& e = *bucket->entries.get_mut(i);
        if (!candidate(e) || !remote_held(e) || last_access_of(e) > cutoff) continue;
        const PayloadKey key{e.pack_file, e.pack_offset};
        e.pack_offset = 0;
        e.pack_file = 0;
        // The entry no longer says that this store holds its payload.
        e.flags &= ~ENTRY_FLAG_LOCAL_PAYLOAD;
        if (counted.insert(key).second) {
          ++bucket_payloads;
          bucket_bytes += e.size_payload;
        }
      }
      group.dirty[b].store(1);
    }
    out.payloads += bucket_payloads;
    out.bytes += bucket_bytes;
    if (directory_) saves.spawn(save_bucket_task(index_, g, b, sync_writes));
  }
  auto saving = saves.join();
  co_await std::move(saving);
  if (directory_ && group.format_version == IMMUTABLE_BUCKET_VERSION && !marker_claims_every_bucket(group)) {
    // The group gets every bucket file, through its commit, and a marker that records it.
    auto committing = index_->commit_group(g, sync_writes);
    auto committed = co_await std::move(committing);
    if (!committed) {
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Size eviction left group {} unwritten: {}", g,
                         committed.error().display());
    }
  } else if (directory_) {
    auto commit = co_await group.commit_lock.lock();
    auto ensure_level_marker_awaitable = ensure_level_marker(*directory_, g, group, sync_writes);
    co_await std::move(ensure_level_marker_awaitable);
  }
  if (out.payloads > 0) {
    base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET,
                       "Size evicted for group {} with {} of {} payloads, {} of {} bytes orphaned in pack store", g,
                       out.payloads, group_payloads, out.bytes, group_live);
  } else {
    base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Size eviction for group {} did not evict anything",
                       g);
  }
  co_return out;
}

boost::asio::awaitable<LocalImmutableStore::GroupCompaction> LocalImmutableStore::compact_packfile(
    std::uint32_t g, std::uint32_t k, std::uint64_t size, const StoreLockWatch::WriteToken* admitted) {
  GroupCompaction outcome;
  Packstore& packs = packstore(g);
  std::uint64_t moved = 0;
  auto keep = [&](error_set::StorageError error) -> GroupCompaction {
    base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Packstore compactor keeps group {} packfile {}: {}", g, k,
                       error.display());
    outcome.error = std::move(error);
    return std::move(outcome);
  };
  {
    auto opening = index_->open_group(g, admitted);
    auto opened = co_await std::move(opening);
    if (!opened) co_return keep(compaction_error_from(std::move(opened.error()), "Failed to read the group's level"));
  }
  // An empty packfile holds nothing an entry could point at.
  if (size != 0) {
    // A second round catches entries that a level change moved between
    // buckets while the first one ran.
    std::uint64_t left = 0;
    for (int round = 0; round < 2; ++round) {
      ImmutableGroup& group = index_->group(g);
      const std::uint32_t level = group.level.load();
      for (std::uint32_t b = 0; b < level; ++b) {
        BucketMove bucket = co_await move_bucket_payloads(g, b, k, admitted);
        moved += bucket.moved_bytes;
        if (bucket.error) co_return keep(std::move(*bucket.error));
        if (!bucket.complete) co_return keep(compaction_error(fmt::format("bucket {} kept entries in the packfile", b)));
      }
      auto durable = co_await make_group_durable(g);
      if (!durable) co_return keep(compaction_error_from(std::move(durable.error()), "Failed to make compacted group durable"));
      auto counted = co_await count_entries_in_packfile(g, k, admitted);
      if (!counted) co_return keep(compaction_error_from(std::move(counted.error()), "Failed to check the compacted packfile"));
      left = *counted;
      if (left == 0) break;
    }
    if (left != 0) co_return keep(compaction_error(fmt::format("{} entries still point into the packfile", left)));
  }
  base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Packstore compactor group {} truncating packfile {}", g, k);
  auto truncated = co_await packs.truncate_packfile(k, admitted);
  if (!truncated) co_return keep(compaction_error_from(std::move(truncated.error()), "Failed to truncate compacted packfile"));
  base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Packstore compactor finished group {} packfile {}, {} -> {} bytes",
                     g, k, size, moved);
  metrics_.compaction_group_final_total_size.record(moved);
  outcome.reclaimed = size > moved ? size - moved : 0;
  co_return outcome;
}

boost::asio::awaitable<LocalImmutableStore::BucketMove> LocalImmutableStore::move_bucket_payloads(
    std::uint32_t g, std::uint32_t b, std::uint32_t k, const StoreLockWatch::WriteToken* admitted) {
  BucketMove out;
  ImmutableGroup& group = index_->group(g);
  auto bucket = group.bucket(b);
  BucketSnapshot snapshot;
  for (;;) {
    const std::uint32_t level = group.level.load();
    if (b >= level) co_return out;  // the level changed: the next round looks again
    {
      SemaphorePermit read = co_await bucket->lock.read();
      if (bucket->loaded.load()) {
        snapshot = snapshot_bucket(*bucket);
        break;
      }
    }
    // Entries not in memory may point into the packfile: they are read first.
    auto load_bucket_awaitable = index_->load_bucket(bucket, level, g, b, admitted);
    auto loaded = co_await std::move(load_bucket_awaitable);
    if (!loaded) {
      out.error = compaction_error_from(std::move(loaded.error()), "Failed to load bucket for compaction");
      co_return out;
    }
  }

  Packstore& packs = packstore(g);
  std::vector<ImmutableEntry> moved;
  std::vector<std::uint32_t> written;
  std::optional<base::Hash> last;
  for (std::uint32_t position : snapshot.positions) {
    const ImmutableEntry& e = snapshot.entries[position];
    if (e.pack_file != k) continue;
    if (last && e.hash == *last) continue;
    auto bytes = co_await packs.read_payload(k, e.pack_offset, e.size_payload);
    if (!bytes) {
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                         "Failed to load data for compaction: packfile {} offset {} payload size {}: {}", e.pack_file,
                         e.pack_offset, e.size_payload, error_display(bytes.error()));
      out.complete = false;
      continue;
    }
    auto store_payload_awaitable = packs.store_payload(std::move(*bytes), admitted);
    auto location = co_await std::move(store_payload_awaitable);
    if (!location) {
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Failed to store data for compaction: {}",
                         error_display(location.error()));
      out.complete = false;
      continue;
    }
    ImmutableEntry copy = e;
    copy.pack_file = location->pack_file;
    copy.pack_offset = location->pack_offset;
    last = e.hash;
    moved.push_back(copy);
    out.moved_bytes += e.size_payload;
    if (std::find(written.begin(), written.end(), location->pack_file) == written.end()) {
      written.push_back(location->pack_file);
    }
  }
  // The copies are on stable storage before any entry points at them.
  for (std::uint32_t id : written) {
    auto flushed = co_await packs.flush_packfile(id, true);
    if (!flushed) {
      out.error = compaction_error_from(std::move(flushed.error()), "Failed to sync packfile receiving compacted payloads");
      co_return out;
    }
  }
  if (!written.empty() && packs.directory()) {
    // Packfiles opened for the compaction are new names in the folder.
    auto folder_op = io::sync_folder_of(*packs.directory() / "1");
    auto synced = co_await std::move(folder_op);
    if (!synced) {
      out.error = error_set::traced_error_with_context_in<error_set::StorageError>(synced.error(),
                                                                                   "Failed to sync packstore folder");
      co_return out;
    }
  }
  if (moved.empty()) co_return out;

  // Only entries that still point into packfile k take the new location;
  // nothing else in the bucket changes.
  SemaphorePermit write = co_await bucket->lock.write();
  const std::uint64_t count = bucket->positions.len();
  std::uint64_t p = 0;
  std::size_t m = 0;
  while (p < count && m < moved.size()) {
    ImmutableEntry& entry = *bucket->entries.get_mut(*bucket->positions.get(p));
    const int order = std::memcmp(entry.hash.bytes.data(), moved[m].hash.bytes.data(), entry.hash.bytes.size());
    if (order < 0) {
      ++p;
    } else if (order == 0) {
      if (entry.pack_file == k) {
        copy_entry_data(entry, moved[m]);
        out.changed = true;
      }
      ++p;
    } else {
      ++m;
    }
  }
  if (out.changed) group.dirty[b].store(1);
  co_return out;
}

boost::asio::awaitable<StoreResult<std::uint64_t>> LocalImmutableStore::count_entries_in_packfile(
    std::uint32_t g, std::uint32_t k, const StoreLockWatch::WriteToken* admitted) {
  ImmutableGroup& group = index_->group(g);
  std::uint64_t count = 0;
  const std::uint32_t level = group.level.load();
  for (std::uint32_t b = 0; b < level; ++b) {
    auto bucket = group.bucket(b);
    SemaphorePermit read = co_await bucket->lock.read();
    if (!bucket->loaded.load()) {
      read.release();
      auto load_bucket_awaitable = index_->load_bucket(bucket, level, g, b, admitted);
      if (auto loaded = co_await std::move(load_bucket_awaitable); !loaded) {
        co_return std::unexpected(std::move(loaded.error()));
      }
      read = co_await bucket->lock.read();
    }
    for (std::uint64_t i = 0; i < bucket->entries.len(); ++i) count += bucket->entries.get(i)->pack_file == k ? 1 : 0;
  }
  if (group.level.load() != level) co_return count + 1;  // moved under us: look again
  co_return count;
}

boost::asio::awaitable<StoreResult<void>> LocalImmutableStore::make_group_durable(std::uint32_t g) {
  if (!directory_) co_return StoreResult<void>{};
  // Dirty buckets (and a level change) go out synced, the group's packfiles first.
  auto committed = co_await index_->commit_group(g, true);
  if (!committed) co_return committed;
  ImmutableGroup& group = index_->group(g);
  {
    auto commit_guard = co_await group.commit_lock.lock();
    auto ensure_level_marker_awaitable = ensure_level_marker(*directory_, g, group, true);
    co_await std::move(ensure_level_marker_awaitable);
    const std::uint32_t level = group.level.load();
    const std::uint32_t disk_level = group.disk_level.load();
    if (disk_level != level && !(level == MAX_FAN_OUT_LEVEL && disk_level == 0)) {
      co_return std::unexpected(index_error(fmt::format("level marker of group {} is not on disk", g)));
    }
    // A delayed write may have put a changed bucket on disk without syncing it
    // (and cleared its mark): every bucket file of the group is synced, then
    // the folder with its names.
    const fs::path folder = group_folder(*directory_, g);
    for (std::uint32_t b = 0; b < level; ++b) {
      auto bucket_file = bucket_path(folder, b);
      auto sync_existing_file_awaitable = sync_existing_file(std::move(bucket_file));
      auto synced = co_await std::move(sync_existing_file_awaitable);
      if (!synced) co_return std::unexpected(index_io_error(synced.error(), "Failed to sync storage bucket"));
    }
    auto sync_existing_file_awaitable = sync_existing_file(folder / "level");
    auto marker = co_await std::move(sync_existing_file_awaitable);
    if (!marker) co_return std::unexpected(index_io_error(marker.error(), "Failed to sync level marker"));
    auto folder_op = io::sync_folder_of(folder / "level");
    auto synced = co_await std::move(folder_op);
    if (!synced) co_return std::unexpected(index_io_error(synced.error(), "Failed to sync group folder"));
  }
  co_return StoreResult<void>{};
}

}  // namespace kestrine::storage
