#include "kestrine/storage/local_immutable_store.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "common/async/task_set.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/storage/compression.h"
#include "kestrine/storage/bucket_record.h"
#include "kestrine/storage/corrupt_buckets.h"
#include "kestrine/storage/descriptor_room.h"
#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/fragment_checks.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/immutable_bucket_format.h"
#include "kestrine/storage/rebuilt_files.h"

namespace kestrine::storage {

namespace {

using base::ImmutableBucket;
using base::ImmutableEntry;
using base::LogLevel;
using vellumo::common::async::SemaphorePermit;

constexpr std::uint32_t COMPRESSION_BITS = 0xFE;
constexpr std::size_t FRAGMENT_LIST_RECORD = 40;

const ImmutableEntry& sorted_entry(const ImmutableBucket& bucket, std::uint64_t position) {
  return *bucket.entries.get(*bucket.positions.get(position));
}
ImmutableEntry& sorted_entry_mut(ImmutableBucket& bucket, std::uint64_t position) {
  return *bucket.entries.get_mut(*bucket.positions.get(position));
}

bool same_location(const ImmutableEntry& a, const ImmutableEntry& b) {
  return a.pack_file == b.pack_file && a.pack_offset == b.pack_offset;
}

StoreError pack_error(PackstoreError error, std::string_view context,
                      std::source_location site = std::source_location::current()) {
  return error_set::convert_error_with_location<StoreError>(std::move(error),
                                                            error_set::Location::with_context(site, context));
}

boost::asio::awaitable<StoreResult<void>> sync_group_packfiles(std::shared_ptr<GroupPackstores> packstores,
                                                               std::uint32_t group) {
  std::shared_ptr<Packstore> packstore = packstores->get(group);
  if (!packstore->directory() || !packstore->take_unsynced_names()) {
    auto synced = co_await packstore->flush(true);
    if (!synced) co_return std::unexpected(pack_error(std::move(synced.error()), "Failed to sync pack files"));
    co_return StoreResult<void>{};
  }
  // A packfile created since is a new name in its folder, and the folder one
  // in the group's. The three syncs do not depend on one another: they run
  // side by side, and all of them end before an index file is written.
  struct Outcome {
    std::optional<PackstoreResult<void>> packfiles;
    std::array<std::optional<io::IoResult<void>>, 2> folders;
  };
  auto outcome = std::make_shared<Outcome>();
  vellumo::common::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
  auto sync_packfiles = [](std::shared_ptr<Packstore> store, std::shared_ptr<Outcome> out) -> boost::asio::awaitable<void> {
    out->packfiles = co_await store->flush(true);
  };
  auto sync_folder = [](fs::path inside, std::shared_ptr<Outcome> out, std::size_t at) -> boost::asio::awaitable<void> {
    auto op = io::sync_folder_of(std::move(inside));
    out->folders[at] = co_await std::move(op);
  };
  const fs::path pack_folder = *packstore->directory();
  tasks.spawn(sync_packfiles(packstore, outcome));
  tasks.spawn(sync_folder(pack_folder / "1", outcome, 0));
  tasks.spawn(sync_folder(pack_folder, outcome, 1));
  co_await tasks.join();
  std::optional<StoreError> first;
  for (const auto& folder : outcome->folders) {
    if (first) break;
    if (!folder) {
      first = index_error("Failed to sync pack folder: the task ended without a result");
    } else if (!*folder && !io::is_absent(folder->error())) {
      first = index_io_error(folder->error(), "Failed to sync pack folder");
    }
  }
  // The names are synced again by the next synced flush unless both folders were.
  if (first || tasks.first_error()) packstore->give_back_unsynced_names();
  if (!outcome->packfiles) co_return std::unexpected(index_error("Failed to sync pack files: the task ended without a result"));
  if (!*outcome->packfiles) {
    co_return std::unexpected(pack_error(std::move(outcome->packfiles->error()), "Failed to sync pack files"));
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return StoreResult<void>{};
}

std::string hash_text(const base::Address& address) { return base::fmt_hash(address.hash); }

const char* match_name(MatchLevel level) {
  switch (level) {
    case MatchLevel::MatchNone:
      return "MatchNone";
    case MatchLevel::MatchHash:
      return "MatchHash";
    case MatchLevel::MatchPartition:
      return "MatchPartition";
    case MatchLevel::MatchFull:
      return "MatchFull";
  }
  return "MatchNone";
}

// What is wrong with the stored bytes of an entry, if anything: their length,
// their decoding, or the hash of their content.
std::optional<std::string> stored_payload_problem(const ImmutableEntry& e, std::span<const std::uint8_t> bytes) {
  if (bytes.size() != e.size_payload) {
    return fmt::format("payload of {} bytes, entry says {}", bytes.size(), e.size_payload);
  }
  base::Hash computed;
  base::Fragment fragment{e.flags, e.size_payload, e.size_content};
  if (e.flags & COMPRESSION_BITS) {
    auto content = decompress_fragment(fragment, bytes);
    if (!content) return "payload decompression failed: " + content.error().display();
    if (content->content.size() != e.size_content) {
      return fmt::format("content of {} bytes, entry says {}", content->content.size(), e.size_content);
    }
    computed = payload_hash(content->content.span());
  } else if (e.size_content != e.size_payload && (e.flags & FRAGMENT_FLAG_FRAGMENTED) == 0) {
    return fmt::format("content of {} bytes, entry says {}", e.size_payload, e.size_content);
  } else {
    computed = payload_hash(bytes);
  }
  if (computed != e.hash) return fmt::format("hash mismatch: got {}", base::fmt_hash(computed));
  return std::nullopt;
}

}  // namespace

bool verify_write_from_environment(const char* value) {
  if (value == nullptr) return false;
  std::string text(value);
  if (text == "1") return true;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text == "true";
}

struct LocalImmutableStore::LockedBucket {
  std::shared_ptr<ImmutableBucket> bucket;
  SemaphorePermit permit;
  std::uint32_t group = 0;
  std::uint32_t index = 0;
  // The bucket's file refuses its load: its beside entries are the target, and the refusal is
  // the answer for an entry they do not hold.
  std::shared_ptr<BesideEntries> beside;
  std::optional<StoreError> refusal;

  ImmutableBucket& target() { return beside ? beside->bucket : *bucket; }
  std::atomic<std::uint8_t>& dirty(ImmutableIndex& index_of) {
    return beside ? beside->dirty : index_of.group(group).dirty[index];
  }
};

// A fragment an obliteration takes, with the places (in the walk's order) of
// the fragments taken with it that it names as a list.
struct LocalImmutableStore::DoomedFragment {
  base::Address address;
  std::vector<std::uint32_t> below;
};

struct LocalImmutableStore::PendingObliteration {
  base::AddressContext partition;
  base::Address address;
  std::uint32_t group = 0;
  ImmutableEntry before{};  // the entry's data before its mark
  bool zero_payload = false;  // no other entry of the hash used the payload
  bool held_open = false;     // a list whose mark still says where its bytes lie
};

LocalImmutableStore::LocalImmutableStore(Private, std::optional<fs::path> directory, ImmutableStoreOptions options,
                                         std::shared_ptr<ImmutableIndex> index,
                                         std::shared_ptr<GroupPackstores> packstores,
                                         std::shared_ptr<MaintenanceTrigger> trigger)
    : directory_(std::move(directory)),
      damage_(std::make_shared<KnownDamage>(directory_)),
      options_(std::move(options)),
      index_(std::move(index)),
      packstores_(std::move(packstores)),
      trigger_(std::move(trigger)) {}

LocalImmutableStore::~LocalImmutableStore() = default;

const vellumo::common::Clock& LocalImmutableStore::clock() const {
  return options_.clock ? *options_.clock : vellumo::common::system_clock();
}

void LocalImmutableStore::record_duration(vellumo::common::MonotonicTime start) const {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock().monotonic_now() - start).count();
  metrics_.operation_duration.record(static_cast<double>(elapsed < 0 ? 0 : elapsed));
}

std::uint64_t LocalImmutableStore::now_seconds() const {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock().wall_now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

base::Fragment LocalImmutableStore::reported_fragment(const ImmutableEntry& entry) const {
  return base::Fragment{entry.flags | (static_cast<std::uint32_t>(options_.fragment_flag_tag) << 18),
                        entry.size_payload, entry.size_content};
}

// ---------------------------------------------------------------------------
// Open

boost::asio::awaitable<StoreResult<std::shared_ptr<LocalImmutableStore>>> LocalImmutableStore::open(
    std::optional<fs::path> parent, ImmutableStoreOptions options) {
  for (std::uint64_t* percent : {&options.eviction_target_percent, &options.compaction_target_percent}) {
    if (*percent < 1 || *percent > 99) *percent = 70;
  }
  if (!options.verify_write) options.verify_write = verify_write_from_environment(std::getenv(VERIFY_WRITE_ENVIRONMENT.data()));
  if (!is_fan_out_level(options.initial_level)) options.initial_level = 1;
  if (options.bucket_threshold == 0) options.bucket_threshold = 1;

  auto trigger = std::make_shared<MaintenanceTrigger>(options.tagged_entries);

  ImmutableIndexOptions index_options;
  index_options.access_time_tracking = options.track_access_time;
  index_options.initial_level = options.initial_level;
  index_options.bucket_threshold = options.bucket_threshold;
  index_options.clock = options.clock;

  if (!parent) {
    auto packstores = std::make_shared<GroupPackstores>(std::nullopt, trigger, options.packfile_io);
    index_options.sync_group_payloads = [packstores](std::uint32_t group) {
      return sync_group_packfiles(packstores, group);
    };
    index_options.format_version = IMMUTABLE_BUCKET_VERSION;
    auto index = std::make_shared<ImmutableIndex>(std::nullopt, index_options);
    auto store = std::make_shared<LocalImmutableStore>(Private{}, std::nullopt, std::move(options), std::move(index),
                                                       packstores, trigger);
    trigger->attach_store(store);
    co_return store;
  }

  fs::path dir = *parent / "immutable";
  if (!options.folder_resolved) {
    // A folder already there costs no hand-off; one missing is made first.
    std::error_code ec;
    fs::path canonical = fs::canonical(dir, ec);
    if (ec || !fs::is_directory(canonical, ec)) {
      auto op = io::create_dir_all(dir);
      (void)co_await std::move(op);  // a real problem shows in the lock step
      ec.clear();
      canonical = fs::canonical(dir, ec);
    }
    if (ec) co_return std::unexpected(index_io_error(io::IoError::from_errno(ec.value()), "Failed to acquire store lock"));
    dir = canonical;
  }
  auto packstores = std::make_shared<GroupPackstores>(dir, trigger, options.packfile_io);
  index_options.sync_group_payloads = [packstores](std::uint32_t group) {
    return sync_group_packfiles(packstores, group);
  };
  // The packfiles opened later need room in the descriptor table: made in one step beside the
  // open (a descriptor that fits the table as it stands does not wait for it).
  if (!descriptor_room_made()) io::io_pool()->submit([] { reserve_descriptor_room(); });
  auto lock_op = io::wait_for_file_lock(dir / "lock", options.lock_clock);
  auto lock = co_await std::move(lock_op);
  // Its bytes mean nothing (the lock is taken on whatever stands at its path); a lock that cannot
  // be taken names the file.
  if (!lock) {
    co_return std::unexpected(
        index_io_error(lock.error(), fmt::format("Failed to acquire store lock {}", (dir / "lock").string())));
  }

  // The index folder, its markers, the info file and an older layout's pack folder, in one job.
  auto surveying = survey_store_folder(dir, "info", "pack");
  StoreFolderSurvey survey = co_await std::move(surveying);
  const bool index_exists = survey.index_exists;

  // A group marker anywhere says the store has the current layout: each group's level is then
  // read on the group's first use. Without one, every group is read now, as the layout depends
  // on what they all hold.
  const bool lazy_levels = index_exists && survey.any_marker;
  std::vector<LevelMarkerState> levels(GROUP_COUNT);
  if (index_exists && !lazy_levels) {
    auto levels_op = open_group_levels(dir, "immutable");
    auto opened = co_await std::move(levels_op);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    levels = std::move(*opened);
  }

  const bool any_marked = lazy_levels || std::any_of(levels.begin(), levels.end(), [](const LevelMarkerState& level) {
    return level.kind == LevelMarkerState::Kind::Marked;
  });
  bool current_layout = any_marked || !index_exists;
  if (!current_layout) {
    auto has_legacy_buckets_awaitable = has_legacy_buckets(dir / "index");
    current_layout = co_await std::move(has_legacy_buckets_awaitable);
  }
  index_options.format_version = current_layout ? IMMUTABLE_BUCKET_VERSION : 4;
  const std::uint32_t default_level = current_layout ? options.initial_level : MAX_FAN_OUT_LEVEL;

  auto index = std::make_shared<ImmutableIndex>(dir, index_options);
  if (lazy_levels) index->open_groups_lazily(default_level);
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) set_group_level(index->group(g), levels[g], default_level);

  StoreInfo info;
  {
    fs::path info_path = dir / "info";
    const io::IoResult<io::SharedBytes>& bytes = survey.file;
    // The file holds only constants (its magic, its one version, a reserved
    // word): one missing or cut short beside an index that holds entries is
    // written anew, and the rebuild reported; so is one that holds words no
    // version writes (another file's bytes, a flipped byte), told as damaged.
    // One that holds a newer program's version is refused, naming it; so is a
    // damaged one with no index beside it, which tells nothing of the store.
    // A link in its place is damaged too: never read through, replaced by the
    // file written anew.
    const bool lost = index_exists && !survey.file_link &&
                      (bytes ? bytes->size() < STORE_INFO_SIZE : io::is_absent(bytes.error()));
    std::optional<std::string> damaged;
    if (survey.file_link) {
      damaged = link_damage(*survey.file_link);
    } else if (bytes && bytes->size() >= STORE_INFO_SIZE) {
      if (auto parsed = parse_store_info(bytes->span()); !parsed && !store_info_of_newer_version(bytes->span())) {
        damaged = "damaged (" + parsed.error() + ")";
      }
    }
    if (damaged && !index_exists) {
      co_return std::unexpected(index_error(
          fmt::format("Failed to load store info file {}: it is {}", info_path.string(), *damaged)));
    }
    if (lost || damaged) {
      auto fresh = store_info_bytes();
      auto write_op = io::write_then_rename(dir / "info.tmp", info_path, io::write_options(),
                                            io::chunked_from(io::SharedBytes::copy_of(std::span<const std::uint8_t>(fresh))));
      auto written = co_await std::move(write_op);
      if (!written) {
        co_return std::unexpected(index_error(
            fmt::format("Failed to rebuild store info file {}: {}", info_path.string(), written.error().to_string())));
      }
      const std::string damage = damaged ? *damaged : bytes ? "cut short" : "missing";
      report_file_rebuilt(info_path, "store info", damage, IMMUTABLE_STORE_LOG_TARGET,
                                fmt::format("Rebuilt the immutable store's info file {}: it was {}, and it holds only "
                                            "constants",
                                            info_path.string(), damage));
    } else if (!bytes) {
      if (!io::is_absent(bytes.error())) {
        co_return std::unexpected(index_error(
            fmt::format("Failed to load store info file {}: {}", info_path.string(), bytes.error().to_string())));
      }
      auto fresh = store_info_bytes();
      auto write_op = io::write_then_rename(dir / "info.tmp", info_path, io::write_options(),
                                            io::chunked_from(io::SharedBytes::copy_of(std::span<const std::uint8_t>(fresh))));
      auto written = co_await std::move(write_op);
      if (!written) co_return std::unexpected(index_io_error(written.error(), "Failed to store initial info file"));
    } else {
      auto parsed = parse_store_info(bytes->span());
      if (!parsed) {
        co_return std::unexpected(
            index_error(fmt::format("Failed to load store info file {}: {}", info_path.string(), parsed.error())));
      }
      info = *parsed;
    }
  }

  // Every write the store starts from now on looks first whether its lock file still stands at
  // its path: the index's flushes, the packstores' new packfiles, and the store's own writes.
  auto watch = std::make_shared<StoreLockWatch>(io::locked_file_of(dir / "lock", *lock), options.clock);
  index->watch_lock(watch);
  packstores->watch_lock(watch);
  auto store = std::make_shared<LocalImmutableStore>(Private{}, dir, std::move(options), std::move(index), packstores,
                                                     trigger);
  store->damage_->watch_lock(watch);
  store->locked_file_ = watch->file();
  store->lock_watch_ = std::move(watch);
  store->lock_ = std::move(*lock);
  store->info_ = info;
  trigger->attach_store(store);
  if (survey.folder_exists) {
    if (auto upgraded = co_await store->upgrade_packstore(); !upgraded) co_return std::unexpected(std::move(upgraded.error()));
  }
  co_return store;
}

boost::asio::awaitable<StoreResult<void>> LocalImmutableStore::upgrade_packstore() {
  if (auto loaded = co_await preload_buckets(); !loaded) co_return std::unexpected(std::move(loaded.error()));
  const fs::path old_folder = *directory_ / "pack";
  auto old_pack = Packstore::create(*directory_, 0, nullptr, options_.packfile_io);
  auto old_size = co_await old_pack->total_size();
  if (old_size && *old_size == 0) {
    base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Ignore upgrade of packstore, old packstore is empty");
    old_pack.reset();
    auto op = remove_store_path(old_folder);
    (void)co_await std::move(op);
    co_return StoreResult<void>{};
  }
  base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Upgrading old global packfiles to new group packfiles");
  // The move is one write of the store: one look at the lock file, its token handed to each append.
  auto admitted = index_->admitted_write();
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  const StoreLockWatch::WriteToken write_under_way = std::move(*admitted);
  const auto start = clock().monotonic_now();
  // Each bucket from the older layout is rewritten on a copy: its payloads
  // go into the group packstore, which is synced before the bucket file is
  // replaced. A bucket that cannot be moved whole stays as it was, and the
  // old packstore is kept (the open fails) until every bucket has moved.
  std::optional<StoreError> first_failure;
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
    ImmutableGroup& group = index_->group(g);
    const std::uint32_t level = group.level.load();
    for (std::uint32_t b = 0; b < level; ++b) {
      auto bucket = group.bucket(b);
      SemaphorePermit write = co_await bucket->lock.write();
      if (!bucket->needs_packstore_upgrade.load()) {
        base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET,
                           "Ignore upgrade of packstore for bucket {} {}, already upgraded", g, b);
        continue;
      }
      BucketSnapshot moved = snapshot_bucket(*bucket);
      std::optional<StoreError> failure;
      base::Hash previous_hash{};
      ImmutableEntry previous{};
      for (std::uint32_t position : moved.positions) {
        ImmutableEntry& e = moved.entries[position];
        if (e.pack_file == 0) continue;
        if (previous.pack_file != 0 && e.hash == previous_hash) {
          copy_entry_data(e, previous);
          continue;
        }
        previous = ImmutableEntry{};
        auto bytes = co_await old_pack->read_payload(e.pack_file, e.pack_offset, e.size_payload);
        if (!bytes) {
          failure = pack_error(std::move(bytes.error()), "Failed to read payload from old packstore in upgrade");
          break;
        }
        std::shared_ptr<Packstore> packstore = packstores_->get(g);
        auto store_payload_awaitable = packstore->store_payload(std::move(*bytes), &write_under_way);
        auto location = co_await std::move(store_payload_awaitable);
        if (!location) {
          failure = pack_error(std::move(location.error()), "Failed to write payload to group packstore in upgrade");
          break;
        }
        e.pack_file = location->pack_file;
        e.pack_offset = location->pack_offset;
        previous_hash = e.hash;
        previous = e;
      }
      if (!failure) {
        if (auto synced = co_await packstores_->get(g)->flush(true); !synced) {
          failure = pack_error(std::move(synced.error()), "Failed to sync group packstore in upgrade");
        }
      }
      if (!failure) {
        // Written from the moved copy; the bucket in memory changes only
        // once its file is in place.
        ImmutableBucket staged;
        for (const auto& e : moved.entries) staged.entries.push(e);
        for (auto position : moved.positions) staged.positions.push(position);
        auto guard = co_await bucket->file_lock.lock();
        auto index_path = fan_out_index_path(*directory_, g, b);
        auto write_bucket_file_awaitable = index_->write_bucket_file(g, b, std::move(index_path), true, staged);
        auto written = co_await std::move(write_bucket_file_awaitable);
        if (!written) {
          failure = std::move(written.error());
        } else {
          bucket->entries = {};
          bucket->positions = {};
          for (const auto& e : moved.entries) bucket->entries.push(e);
          for (auto position : moved.positions) bucket->positions.push(position);
          bucket->needs_packstore_upgrade.store(false);
          group.dirty[b].store(0);
        }
      }
      if (failure) {
        base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Upgrade of bucket {} {} failed: {}", g, b,
                           describe(*failure));
        if (!first_failure) first_failure = std::move(*failure);
      }
    }
  }
  if (first_failure) {
    co_return std::unexpected(with_context(std::move(*first_failure), "Failed to upgrade packstore; the old packstore is kept"));
  }
  old_pack.reset();
  auto remove_op = remove_store_path(old_folder);
  if (auto removed = co_await std::move(remove_op); !removed) {
    co_return std::unexpected(index_io_error(removed.error(), "Failed to remove old packstore directory"));
  }
  const auto elapsed = std::chrono::duration<double>(clock().monotonic_now() - start).count();
  base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Packstore upgraded in {:.2f}s", elapsed);
  co_return StoreResult<void>{};
}

// ---------------------------------------------------------------------------
// Reads

boost::asio::awaitable<StoreResult<io::SharedBytes>> LocalImmutableStore::read_entry_payload(
    std::uint32_t group, const ImmutableEntry& entry) {
  if (entry.pack_file == 0) co_return std::unexpected(index_error("Load failed, no data stored locally"));
  // The length comes from a stored entry: bounded before the read allocates it.
  if (entry.size_payload > base::FRAGMENT_SIZE_THRESHOLD) {
    co_return std::unexpected(index_error(fmt::format("fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {}",
                                                      entry.size_payload, base::FRAGMENT_SIZE_THRESHOLD)));
  }
  auto read = co_await packstores_->get(group)->read_payload(entry.pack_file, entry.pack_offset, entry.size_payload);
  if (!read) {
    co_return std::unexpected(
        pack_error(std::move(read.error()), fmt::format("Read from packfile {} failed", packfile_text(group, entry.pack_file))));
  }
  co_return std::move(*read);
}

boost::asio::awaitable<void> LocalImmutableStore::note_if_copy_lost(std::uint32_t group, const ImmutableEntry& entry,
                                                                    base::AddressContext partition,
                                                                    const base::Address& address) {
  if (entry.pack_file == 0) co_return;
  auto asking = packstores_->get(group)->holds_span(entry.pack_file, entry.pack_offset, entry.size_payload);
  auto held = co_await std::move(asking);
  if (!held || *held) co_return;
  base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                     "Payload of {} is missing from packfile {} (offset {}, {} bytes): noted as damaged",
                     base::fmt_address(address), entry.pack_file, entry.pack_offset, entry.size_payload);
  // The record's writes below are one write: one look at the lock file for them all (found lost,
  // the record changes in memory only).
  StoreLockWatch::WriteToken record_write;
  if (auto admitted = index_->admitted_write()) record_write = std::move(*admitted);
  auto noting = damage_->note(partition, address, &record_write);
  co_await std::move(noting);
  // Nothing more is appended to a packfile found damaged: a whole copy of it
  // put back then holds every entry that pointed into it, and what was
  // written since lies in another.
  {
    auto setting_aside = packstores_->get(group)->set_packfile_aside(entry.pack_file);
    co_await std::move(setting_aside);
  }
  // A packfile that lost one copy has most likely lost others beside it
  // (deleted, or cut short): every entry of the group whose copy lies in that
  // packfile past what it still holds goes on record with it, so that a put
  // of the content writes each of them again, in whatever order it meets
  // them, and not only the one this read met. A bucket that cannot be read
  // here is left to the read that needs it.
  auto self = shared_from_this();
  ImmutableGroup& state = index_->group(group);
  std::vector<ImmutableEntry> inside;
  const std::uint32_t level = state.level.load();
  for (std::uint32_t b = 0; b < level; ++b) {
    auto bucket = state.bucket(b);
    auto loading = index_->load_bucket(bucket, level, group, b);
    if (auto loaded = co_await std::move(loading); !loaded) {
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                         "Bucket {:02x}/{:02x} could not be read while looking for the copies packfile {} lost: {}",
                         group, b, entry.pack_file, describe(loaded.error()));
      continue;
    }
    BucketSnapshot snapshot;
    {
      SemaphorePermit permit = co_await bucket->lock.read();
      snapshot = snapshot_bucket(*bucket);
    }
    for (const ImmutableEntry& e : snapshot.entries) {
      if (e.pack_file != entry.pack_file || (e.flags & ENTRY_FLAG_OBLITERATED) != 0) continue;
      if (e.hash == entry.hash && e.pack_offset == entry.pack_offset) continue;  // noted above
      inside.push_back(e);
    }
  }
  std::size_t lost = 0;
  for (const ImmutableEntry& e : inside) {
    auto checking = packstores_->get(group)->holds_span(e.pack_file, e.pack_offset, e.size_payload);
    auto kept = co_await std::move(checking);
    if (!kept || *kept) continue;
    ++lost;
    auto noting_beside = damage_->note(e.partition, base::Address{e.hash, e.context}, &record_write);
    co_await std::move(noting_beside);
  }
  if (lost != 0) {
    base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                       "Packfile {} of group {:02x} no longer holds {} other stored payload(s): each noted as damaged",
                       entry.pack_file, group, lost);
  }
}

boost::asio::awaitable<StoreResult<void>> LocalImmutableStore::settle_group_packfiles(std::uint32_t group) {
  if (!directory_) co_return StoreResult<void>{};
  std::shared_ptr<Packstore> packs = packstores_->get(group);
  if (packs->claims_taken()) co_return StoreResult<void>{};
  auto self = shared_from_this();
  Packstore::ClaimsScan scan = [self, group]() { return self->claims_of_group(group); };
  auto taking = packs->take_claims_once(std::move(scan));
  auto taken = co_await std::move(taking);
  if (!taken) {
    co_return std::unexpected(pack_error(std::move(taken.error()), "Failed to load the packfiles of a group before a put"));
  }
  co_return StoreResult<void>{};
}

boost::asio::awaitable<PackfileClaims> LocalImmutableStore::claims_of_group(std::uint32_t group) {
  auto self = shared_from_this();
  PackfileClaims claims;
  std::set<base::Hash> on_record;
  {
    auto listing = damage_->hashes();
    const std::vector<base::Hash> hashes = co_await std::move(listing);
    on_record.insert(hashes.begin(), hashes.end());
  }
  {
    auto opening = index_->open_group(group);
    if (auto opened = co_await std::move(opening); !opened) {
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                         "Group {:02x} could not be opened to see where its entries' payloads lie: {}", group,
                         describe(opened.error()));
      claims.complete = false;
      co_return claims;
    }
  }
  ImmutableGroup& state = index_->group(group);
  const std::uint32_t level = state.level.load();
  for (std::uint32_t b = 0; b < level; ++b) {
    auto bucket = state.bucket(b);
    auto loading = index_->load_bucket(bucket, level, group, b);
    if (auto loaded = co_await std::move(loading); !loaded) {
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                         "Bucket {:02x}/{:02x} could not be read to see where its entries' payloads lie: {}", group, b,
                         describe(loaded.error()));
      claims.complete = false;
      // What was put beside the file lies in the packfiles all the same.
      if (const std::shared_ptr<BesideEntries> beside = state.beside(b)) {
        SemaphorePermit permit = co_await bucket->lock.read();
        const BucketSnapshot snapshot = snapshot_bucket(beside->bucket);
        permit.release();
        for (const ImmutableEntry& e : snapshot.entries) {
          if (e.pack_file == 0 || (e.flags & ENTRY_FLAG_OBLITERATED) != 0) continue;
          claims.claim(e.pack_file, e.pack_offset, e.size_payload);
          if (on_record.contains(e.hash)) claims.damaged.push_back(e.pack_file);
        }
      }
      continue;
    }
    SemaphorePermit permit = co_await bucket->lock.read();
    // A bucket of the older layout points into the old packstore, not this one.
    if (bucket->needs_packstore_upgrade.load()) continue;
    const BucketSnapshot snapshot = snapshot_bucket(*bucket);
    permit.release();
    for (const ImmutableEntry& e : snapshot.entries) {
      if (e.pack_file == 0 || (e.flags & ENTRY_FLAG_OBLITERATED) != 0) continue;
      claims.claim(e.pack_file, e.pack_offset, e.size_payload);
      if (on_record.contains(e.hash)) claims.damaged.push_back(e.pack_file);
    }
  }
  co_return claims;
}

boost::asio::awaitable<StoreResult<StoredFragment>> LocalImmutableStore::get(base::AddressContext partition,
                                                                             base::Address address) {
  auto self = shared_from_this();
  if (!ready_for_read(address)) {
    auto readying = ready_group_for_read(address);
    co_await std::move(readying);
    // Readied, the entry is mostly answered at once: its bucket in memory, its payload in the
    // page cache. Anything else (a busy bucket, a payload to read from the disk, a failure to
    // report) goes the usual way below.
    if (auto ready = get_now(partition, address)) co_return stored_fragment_of(*ready);
  }
  auto found = co_await index_->lookup_entry(partition, address);
  if (!found) {
    co_return std::unexpected(
        with_context(std::move(found.error()), fmt::format("Failed to query immutable store for get {}.", hash_text(address))));
  }
  auto reading = read_found_fragment(*found, partition, address);
  co_return co_await std::move(reading);
}

boost::asio::awaitable<StoreResult<StoredFragment>> LocalImmutableStore::read_found_fragment(
    EntryLookupResult found, base::AddressContext partition, base::Address address) {
  auto self = shared_from_this();
  const ImmutableEntry& entry = found.entry;
  if ((entry.flags & ENTRY_FLAG_OBLITERATED) != 0 || static_cast<std::uint32_t>(found.match) < full_match_level()) {
    if (auto refused = refused_miss(found, address)) co_return std::unexpected(std::move(*refused));
    co_return std::unexpected(store_error_address_not_found(address));
  }
  base::Fragment fragment = reported_fragment(entry);
  if (entry.pack_file == 0) co_return std::unexpected(store_error_payload_not_found(address.hash));
  if (auto sizes = check_fragment_sizes(fragment); !sizes) co_return std::unexpected(std::move(sizes.error()));
  auto bytes = co_await read_entry_payload(found.group, entry);
  if (!bytes) {
    auto noting = note_if_copy_lost(found.group, entry, partition, address);
    co_await std::move(noting);
    co_return std::unexpected(with_context(std::move(bytes.error()), "Failed to load payload from local storage."));
  }
  if (auto length = check_fragment_payload(fragment, bytes->size()); !length) {
    co_return std::unexpected(std::move(length.error()));
  }
  StoredFragment result;
  result.fragment = fragment;
  result.partition = entry.partition;
  result.payload.assign(bytes->data(), bytes->data() + bytes->size());
  result.match_level = static_cast<std::uint32_t>(found.match);
  co_return result;
}

std::optional<StoreError> LocalImmutableStore::refused_miss(const EntryLookupResult& found,
                                                            const base::Address& address) {
  // An entry obliterated, or answered from beside a refused file, is the answer itself.
  if ((found.entry.flags & ENTRY_FLAG_OBLITERATED) != 0 || found.match != MatchLevel::MatchNone || found.refused_beside) {
    return std::nullopt;
  }
  auto damaged = index_->damaged_beside_of(address);
  if (!damaged) return std::nullopt;
  return index_error(fmt::format("{}; it may have held {}", damaged->text, base::fmt_address(address)));
}

boost::asio::awaitable<std::optional<std::string>> LocalImmutableStore::unreadable_file_of(base::AddressContext partition,
                                                                                           base::Address address) {
  auto self = shared_from_this();
  if (!directory_) co_return std::nullopt;
  // Named from the store's parent folder on: the path the user finds inside the repository.
  const fs::path& folder = *directory_;
  auto named = [&](const fs::path& file) {
    return (folder.parent_path().filename() / file.lexically_relative(folder.parent_path())).string();
  };
  const std::uint32_t g = address.hash.bytes[0];
  auto opening = index_->open_group(g);
  if (auto opened = co_await std::move(opening); !opened) co_return named(group_folder(folder, g) / "level");
  const std::uint32_t level = index_->group(g).level.load();
  auto looking = index_->lookup_entry(partition, address);
  auto found = co_await std::move(looking);
  if (!found) co_return named(fan_out_index_path(folder, g, bucket_of(level, address.hash.bytes[1])));
  if ((found->entry.flags & ENTRY_FLAG_OBLITERATED) != 0 || static_cast<std::uint32_t>(found->match) < full_match_level() ||
      found->entry.pack_file == 0) {
    // A damaged beside file left beside a bucket file that reads: the miss may be its entry's.
    if (refused_miss(*found, address)) {
      if (auto damaged = index_->damaged_beside_of(address)) co_return named(damaged->file);
    }
    co_return std::nullopt;
  }
  // The entry reads: its packfile is named only when its copy does not read from it again.
  const std::optional<fs::path>& packs = packstores_->get(g)->directory();
  if (!packs) co_return std::nullopt;
  auto reading = read_entry_payload(g, found->entry);
  if (auto bytes = co_await std::move(reading); bytes && bytes->size() == found->entry.size_payload) co_return std::nullopt;
  co_return named(*packs / std::to_string(found->entry.pack_file));
}

boost::asio::awaitable<std::vector<StoreResult<StoredFragment>>> ImmutableStore::get_many(
    base::AddressContext partition, std::span<const base::Address> addresses) {
  std::vector<StoreResult<StoredFragment>> answers;
  answers.reserve(addresses.size());
  for (const base::Address& address : addresses) {
    auto getting = get(partition, address);
    answers.push_back(co_await std::move(getting));
  }
  co_return answers;
}

namespace {

// One payload of a batched read: where it lies and what `get` reports for it.
struct BatchedSpot {
  std::size_t index = 0;  // in the caller's addresses
  io::IoFile file;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  base::Fragment fragment;
  base::AddressContext partition;
  std::uint32_t match_level = 0;
};

// The payloads of `spots`, read in order by the calling pool thread; none for
// a payload whose read failed or came up short.
std::vector<std::optional<std::vector<std::uint8_t>>> read_spots_blocking(const std::vector<BatchedSpot>& spots) {
  std::vector<std::optional<std::vector<std::uint8_t>>> out(spots.size());
  for (std::size_t k = 0; k < spots.size(); ++k) {
    const BatchedSpot& spot = spots[k];
    std::vector<std::uint8_t> bytes(spot.length);
    std::uint64_t done = 0;
    while (done < bytes.size()) {
      auto n = io::psync::read_at_blocking(spot.file.handle->fd(), bytes.data() + done, bytes.size() - done,
                                           spot.offset + done);
      if (!n || *n == 0) break;
      done += *n;
    }
    if (done == bytes.size()) out[k] = std::move(bytes);
  }
  return out;
}

}  // namespace

boost::asio::awaitable<std::vector<StoreResult<StoredFragment>>> LocalImmutableStore::get_many(
    base::AddressContext partition, std::span<const base::Address> addresses) {
  auto self = shared_from_this();
  std::vector<std::optional<StoreResult<StoredFragment>>> answers(addresses.size());
  // What cannot be read in the batch (a miss, an entry without a payload
  // here, a packstore in memory, a failed read) is left to `get`, which
  // answers it as it always does.
  std::vector<std::size_t> alone;
  std::vector<BatchedSpot> spots;
  spots.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const base::Address& address = addresses[i];
    {
      auto readying = ready_group_for_read(address);
      co_await std::move(readying);
    }
    auto found = co_await index_->lookup_entry(partition, address);
    if (!found) {
      alone.push_back(i);
      continue;
    }
    const ImmutableEntry& entry = found->entry;
    const base::Fragment fragment = reported_fragment(entry);
    if ((entry.flags & ENTRY_FLAG_OBLITERATED) != 0 || static_cast<std::uint32_t>(found->match) < full_match_level() ||
        entry.pack_file == 0 || entry.size_payload == 0 || entry.size_payload > base::FRAGMENT_SIZE_THRESHOLD ||
        !check_fragment_sizes(fragment)) {
      alone.push_back(i);
      continue;
    }
    auto file = co_await packstore(found->group).file_for_reads(entry.pack_file);
    if (!file || !*file) {
      alone.push_back(i);
      continue;
    }
    BatchedSpot spot;
    spot.index = i;
    spot.file = std::move(**file);
    spot.offset = entry.pack_offset;
    spot.length = entry.size_payload;
    spot.fragment = fragment;
    spot.partition = entry.partition;
    spot.match_level = static_cast<std::uint32_t>(found->match);
    spots.push_back(std::move(spot));
  }
  if (!spots.empty()) {
    // The job holds the spots (and through them the packfiles' descriptors) itself.
    auto held = std::make_shared<std::vector<BatchedSpot>>(std::move(spots));
    auto job = [held]() { return read_spots_blocking(*held); };
    auto blocking = io::run_blocking<std::vector<std::optional<std::vector<std::uint8_t>>>>(std::move(job));
    auto read = co_await std::move(blocking);
    for (std::size_t k = 0; k < held->size() && k < read.size(); ++k) {
      const BatchedSpot& spot = (*held)[k];
      if (!read[k] || !check_fragment_payload(spot.fragment, read[k]->size())) {
        alone.push_back(spot.index);
        continue;
      }
      StoredFragment result;
      result.fragment = spot.fragment;
      result.partition = spot.partition;
      result.payload = std::move(*read[k]);
      result.match_level = spot.match_level;
      answers[spot.index].emplace(std::move(result));
    }
  }
  for (std::size_t i : alone) {
    auto getting = get(partition, addresses[i]);
    answers[i].emplace(co_await std::move(getting));
  }
  std::vector<StoreResult<StoredFragment>> out;
  out.reserve(answers.size());
  for (auto& answer : answers) {
    if (answer) {
      out.push_back(std::move(*answer));
    } else {
      out.push_back(std::unexpected(index_error("the batched read gave no answer")));
    }
  }
  co_return out;
}

boost::asio::awaitable<StoreResult<StoredFragmentInto>> LocalImmutableStore::get_into(
    base::AddressContext partition, base::Address address, std::span<std::uint8_t> destination) {
  auto self = shared_from_this();
  {
    auto readying = ready_group_for_read(address);
    co_await std::move(readying);
  }
  auto found = co_await index_->lookup_entry(partition, address);
  if (!found) {
    co_return std::unexpected(with_context(std::move(found.error()), fmt::format("Failed to query immutable store for get_into {}.",
                                                                                 hash_text(address))));
  }
  const ImmutableEntry& entry = found->entry;
  if ((entry.flags & ENTRY_FLAG_OBLITERATED) != 0 || static_cast<std::uint32_t>(found->match) < full_match_level()) {
    if (auto refused = refused_miss(*found, address)) co_return std::unexpected(std::move(*refused));
    co_return std::unexpected(store_error_address_not_found(address));
  }
  base::Fragment fragment = reported_fragment(entry);
  if (auto sizes = check_fragment_sizes(fragment); !sizes) co_return std::unexpected(std::move(sizes.error()));
  if (entry.pack_file == 0) co_return std::unexpected(store_error_payload_not_found(address.hash));
  StoredFragmentInto result;
  result.fragment = fragment;
  const bool plain = (entry.flags & 0xFF) == 0 && entry.size_content == entry.size_payload;
  if (!plain) {
    auto bytes = co_await read_entry_payload(found->group, entry);
    if (!bytes) {
      auto noting = note_if_copy_lost(found->group, entry, partition, address);
      co_await std::move(noting);
      co_return std::unexpected(with_context(std::move(bytes.error()), "Failed to load payload from local storage."));
    }
    if (auto length = check_fragment_payload(fragment, bytes->size()); !length) {
      co_return std::unexpected(std::move(length.error()));
    }
    result.payload.assign(bytes->data(), bytes->data() + bytes->size());
    co_return result;
  }
  if (auto fits = check_destination_size(entry.size_payload, destination.size()); !fits) {
    co_return std::unexpected(std::move(fits.error()));
  }
  if (entry.size_payload == 0) co_return result;
  auto bytes = co_await packstores_->get(found->group)->read_payload(entry.pack_file, entry.pack_offset,
                                                                   entry.size_payload);
  if (!bytes) {
    auto noting = note_if_copy_lost(found->group, entry, partition, address);
    co_await std::move(noting);
    co_return std::unexpected(with_context(
        pack_error(std::move(bytes.error()), "Failed reading from packstore file into caller buffer"),
        "Failed to load payload into caller buffer from local storage."));
  }
  if (bytes->size() != entry.size_payload) {
    co_return std::unexpected(with_context(index_error("Failed reading from packstore buffer, boundary violation"),
                                           "Failed to load payload into caller buffer from local storage."));
  }
  std::memcpy(destination.data(), bytes->data(), bytes->size());
  co_return result;
}

boost::asio::awaitable<StoreResult<void>> LocalImmutableStore::resolve(base::AddressContext partition,
                                                                       std::span<const base::Address> addresses,
                                                                       std::span<ResolveResult> results) {
  auto self = shared_from_this();
  const std::size_t n = std::min(addresses.size(), results.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto found = co_await index_->lookup_entry(partition, addresses[i]);
    if (!found) {
      co_return std::unexpected(with_context(std::move(found.error()), fmt::format("Failed to resolve immutable store {}.",
                                                                                   base::fmt_address(addresses[i]))));
    }
    ResolveResult out;
    const ImmutableEntry& entry = found->entry;
    if ((entry.flags & ENTRY_FLAG_OBLITERATED) == 0 && static_cast<std::uint32_t>(found->match) >= resolve_match_level()) {
      out.match_level = static_cast<std::uint32_t>(found->match);
      out.partition = entry.partition;
      out.context = entry.context;
      out.has_local_payload = entry.pack_file != 0;
      out.tag = (entry.flags & ENTRY_FLAG_TAG) != 0 ? 1 : options_.fragment_flag_tag;
    }
    results[i] = out;
  }
  co_return StoreResult<void>{};
}

boost::asio::awaitable<StoreResult<FragmentMetadata>> LocalImmutableStore::metadata(base::AddressContext partition,
                                                                                    base::Address address) {
  auto self = shared_from_this();
  auto found = co_await index_->lookup_entry(partition, address);
  if (!found) {
    co_return std::unexpected(with_context(std::move(found.error()), fmt::format("Failed to read immutable store metadata {}.",
                                                                                 hash_text(address))));
  }
  FragmentMetadata out;
  const ImmutableEntry& entry = found->entry;
  if ((entry.flags & ENTRY_FLAG_OBLITERATED) == 0 && static_cast<std::uint32_t>(found->match) >= full_match_level()) {
    out.fragment = reported_fragment(entry);
    if (entry.pack_file != 0) out.fragment.flags |= ENTRY_FLAG_LOCAL_PAYLOAD;
    out.partition = entry.partition;
    out.match_level = static_cast<std::uint32_t>(found->match);
  }
  co_return out;
}

boost::asio::awaitable<std::uint64_t> LocalImmutableStore::entry_count() {
  auto self = shared_from_this();
  std::uint64_t total = 0;
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
    ImmutableGroup& group = index_->group(g);
    // Only the buckets of the current level can hold entries; a slot not
    // created yet counts as empty, and so does a group never used.
    if (!group.is_opened()) continue;
    const std::uint32_t level = group.level.load();
    for (std::uint32_t b = 0; b < level; ++b) {
      const bool made_here = group.slot(b).make_once([] { return std::make_shared<ImmutableBucket>(); });
      if (made_here) continue;
      auto bucket = group.slot(b).bucket;
      SemaphorePermit permit = co_await bucket->lock.read();
      total += bucket->entries.len();
    }
  }
  co_return total;
}

boost::asio::awaitable<bool> LocalImmutableStore::wait_idle(std::uint64_t seconds, std::uint32_t nanoseconds) {
  auto self = shared_from_this();
  constexpr std::uint64_t max_seconds = 1ull << 32;  // far beyond any wait that matters, and no overflow
  std::chrono::nanoseconds limit = std::chrono::seconds(std::min(seconds, max_seconds)) + std::chrono::nanoseconds(nanoseconds);
  co_return co_await index_->wait_idle(limit);
}

boost::asio::awaitable<StoreResult<void>> LocalImmutableStore::flush(bool sync_writes) {
  auto self = shared_from_this();
  co_return co_await index_->flush(sync_writes);
}

// ---------------------------------------------------------------------------
// Writes

boost::asio::awaitable<StoreResult<LocalImmutableStore::LockedBucket>> LocalImmutableStore::lock_bucket_for_write(
    const base::Hash& hash, bool beside, const StoreLockWatch::WriteToken* admitted) {
  const std::uint32_t g = hash.bytes[0];
  ImmutableGroup& group = index_->group(g);
  {
    auto opening = index_->open_group(g, admitted);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
  }
  for (;;) {
    const std::uint32_t level = group.level.load();
    const std::uint32_t b = bucket_of(level, hash.bytes[1]);
    auto bucket = group.bucket(b);
    SemaphorePermit permit = co_await bucket->lock.write();
    if (group.level.load() != level) continue;
    if (!bucket->loaded.load() && directory_) {
      auto loaded = co_await index_->read_bucket_file(*bucket, g, b, admitted);
      if (!loaded) {
        std::shared_ptr<BesideEntries> held = beside ? group.beside(b) : nullptr;
        if (held && !held->refused.empty()) {
          co_return std::unexpected(with_context(std::move(loaded.error()), held->refused));
        }
        if (!held || !held->bucket.loaded.load()) co_return std::unexpected(std::move(loaded.error()));
        co_return LockedBucket{std::move(bucket), std::move(permit), g, b, std::move(held), std::move(loaded.error())};
      }
    }
    co_return LockedBucket{std::move(bucket), std::move(permit), g, b, nullptr, std::nullopt};
  }
}

boost::asio::awaitable<StoreResult<void>> LocalImmutableStore::put(base::AddressContext partition,
                                                                   base::Address address, base::Fragment fragment,
                                                                   std::optional<std::span<const std::uint8_t>> payload,
                                                                   bool force) {
  auto self = shared_from_this();
  // The put's one look at the lock file: its token is handed down to every step that writes (the
  // bucket's load, the packfile made and appended to, the record of damage), and held to its end.
  auto admitted = index_->admitted_write();
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  const StoreLockWatch::WriteToken write_under_way = std::move(*admitted);
  if (fragment.flags & 0x200000) fragment.flags &= 0x1F03FF;
  if (payload) {
    if (auto checked = check_fragment_payload(fragment, payload->size()); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
  } else if (fragment.size_payload > base::FRAGMENT_SIZE_THRESHOLD) {
    co_return std::unexpected(error_set::local_store_error_oversized(fmt::format(
        "fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {} on put", fragment.size_payload,
        base::FRAGMENT_SIZE_THRESHOLD)));
  }
  if (force && payload) {
    base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Force overwrite fragment in local store");
    auto stored = co_await put_entry(partition, address, fragment, payload, true, &write_under_way);
    if (!stored) {
      co_return std::unexpected(with_context(std::move(stored.error()),
                                             fmt::format("Failed to store in immutable store for put {}", hash_text(address))));
    }
    auto clearing = damage_->clear(address.hash, &write_under_way);
    co_await std::move(clearing);
    co_return StoreResult<void>{};
  }
  // A bucket whose file refuses its load takes the put beside the file.
  auto found = co_await index_->lookup_entry(partition, address, true, &write_under_way);
  if (!found) {
    co_return std::unexpected(with_context(std::move(found.error()), fmt::format("Failed to find in immutable store for put {}.",
                                                                                 hash_text(address))));
  }
  const ImmutableEntry& existing = found->entry;
  if (found->match != MatchLevel::MatchNone && existing.size_content != fragment.size_content) {
    if (existing.flags & ENTRY_FLAG_OBLITERATED) {
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Overwriting obliterated fragment at {}",
                         base::fmt_address(address));
    } else {
      co_return std::unexpected(index_error("Hash collision"));
    }
  }
  bool write = true;
  if (found->match == MatchLevel::MatchFull) {
    const bool e18 = (existing.flags & ENTRY_FLAG_TAG) != 0;
    const bool n18 = (fragment.flags & ENTRY_FLAG_TAG) != 0;
    const bool h = existing.pack_file != 0;
    const bool p = payload.has_value();
    write = force || (h && !e18 && n18) || (!h && p) || (!h && !p && !e18 && n18);
    fragment.flags |= existing.flags & ENTRY_FLAG_TAG;
    if (!write && h && p) {
      // The offered payload is dropped only for a stored copy that is sound;
      // one on record as damaged is written again without a read of it.
      auto asking = damage_->contains(address.hash);
      const bool noted = co_await std::move(asking);
      bool sound = false;
      if (!noted) sound = co_await stored_payload_sound(found->group, existing, fragment, *payload);
      if (!sound) {
        base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                           "Stored payload of {} fails its check; storing the offered payload again",
                           base::fmt_address(address));
        write = true;
        force = true;
        // Damage met off the record may lie beside other pieces the writes in flight hold too.
        if (!noted) alert_writes_in_flight();
      }
    }
  }
  if (!write) co_return StoreResult<void>{};
  auto stored = co_await put_entry(partition, address, fragment, payload, force, &write_under_way);
  if (!stored) {
    co_return std::unexpected(with_context(std::move(stored.error()),
                                           fmt::format("Failed to store in immutable store for put {}.", hash_text(address))));
  }
  if (payload) {
    // The offered bytes stand for the payload now, under every partition that
    // shares its stored copy: whatever damage was on record for it is mended.
    auto clearing = damage_->clear(address.hash, &write_under_way);
    co_await std::move(clearing);
  }
  co_return StoreResult<void>{};
}

boost::asio::awaitable<StoreResult<void>> LocalImmutableStore::put_entry(
    base::AddressContext partition, base::Address address, base::Fragment fragment,
    std::optional<std::span<const std::uint8_t>> payload, bool force, const StoreLockWatch::WriteToken* admitted) {
  if (fragment.size_payload == 0) co_return std::unexpected(index_error("Invalid payload"));
  if (fragment.size_payload > base::FRAGMENT_SIZE_THRESHOLD) {
    co_return std::unexpected(index_error(fmt::format("fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {}",
                                                      fragment.size_payload, base::FRAGMENT_SIZE_THRESHOLD)));
  }
  if (payload && payload->size() != fragment.size_payload) {
    co_return std::unexpected(index_error(fmt::format("fragment payload length mismatch on store: buffer {} vs size_payload {}",
                                                      payload->size(), fragment.size_payload)));
  }
  std::uint32_t new_flags = fragment.flags;
  std::uint32_t pack_file = 0;
  std::uint32_t group_index = 0;
  // Before any bucket is held: the group's packfiles are held against where its entries' payloads
  // lie. A failure matters only to a put that appends.
  std::optional<StoreError> unsettled;
  if (payload) {
    auto settling = settle_group_packfiles(address.hash.bytes[0]);
    if (auto settled = co_await std::move(settling); !settled) unsettled = std::move(settled.error());
  }
  {
    auto locked = co_await lock_bucket_for_write(address.hash, true, admitted);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    if (locked->beside) {
      base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Put of {} goes beside a bucket file that refuses: {}",
                         base::fmt_address(address), describe(*locked->refusal));
    }
    ImmutableBucket& bucket = locked->target();
    group_index = locked->group;
    ImmutableGroup& group = index_->group(locked->group);
    std::atomic<std::uint8_t>& dirty = locked->dirty(*index_);
    BucketSearch search = find_bucket_entry(bucket, partition, address, 3);
    ImmutableEntry* existing = search.level != MatchLevel::MatchNone ? &sorted_entry_mut(bucket, search.found) : nullptr;
    if (existing && existing->size_content != fragment.size_content) {
      if ((existing->flags & ENTRY_FLAG_OBLITERATED) == 0) {
        co_return std::unexpected(index_error(fmt::format(
            "Hash collision in immutable store for {} size {}, previous entry has size {}", hash_text(address),
            fragment.size_content, existing->size_content)));
      }
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Overwriting obliterated fragment for address: {}",
                         base::fmt_address(address));
    }
    std::uint32_t pack_offset = 0;
    std::uint32_t size_payload = fragment.size_payload;
    if (search.level == MatchLevel::MatchFull) {
      if (new_flags != existing->flags && ((new_flags ^ existing->flags) & 0x1C0000) != 0) {
        existing->flags = (existing->flags & 0x2303FF) | (new_flags & 0x1C0000);
        dirty.store(1);
      }
      if (!payload) co_return StoreResult<void>{};
      if (!force && existing->pack_file != 0) {
        const bool sound = co_await stored_payload_sound(locked->group, *existing, fragment, *payload);
        if (sound) co_return StoreResult<void>{};
        base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                           "Stored payload of {} fails its check; storing the offered payload again",
                           base::fmt_address(address));
        force = true;
      }
    }
    if (existing && !(force && payload) && payload && existing->pack_file != 0) {
      // Deduplicated only onto a stored copy that is sound.
      const bool sound = co_await stored_payload_sound(locked->group, *existing, fragment, *payload);
      if (!sound) {
        base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                           "Stored payload of {} fails its check; storing the offered payload again",
                           base::fmt_address(address));
        force = true;
      }
    }
    if (existing && !(force && payload)) {
      pack_file = existing->pack_file;
      if (existing->pack_file != 0) {
        new_flags = (existing->flags & 0x2303FF) | (fragment.flags & 0x1C0000);
        size_payload = existing->size_payload;
      }
      pack_offset = existing->pack_offset;
    }
    if (payload && pack_file == 0) {
      if (unsettled) co_return std::unexpected(std::move(*unsettled));
      auto copied = io::SharedBytes::copy_of(payload->first(fragment.size_payload));
      std::shared_ptr<Packstore> packstore = packstores_->get(locked->group);
      auto store_payload_awaitable = packstore->store_payload(std::move(copied), admitted);
      auto appended = co_await std::move(store_payload_awaitable);
      if (!appended) {
        co_return std::unexpected(pack_error(std::move(appended.error()), "Failed storing immutable data, packstore write failed"));
      }
      pack_file = appended->pack_file;
      pack_offset = appended->pack_offset;
      group.unsynced.mark_payloads();
    }
    ImmutableEntry data{};
    data.hash = address.hash;
    data.context = address.context;
    data.partition = partition;
    data.flags = new_flags;
    data.size_payload = size_payload;
    data.size_content = fragment.size_content;
    data.pack_offset = pack_offset;
    data.pack_file = pack_file;
    data.last_access = now_seconds();
    std::uint64_t position = search.insert_at;
    if (search.level == MatchLevel::MatchFull) {
      *existing = data;
      position = search.found;
    } else {
      bucket.positions.insert(search.insert_at, static_cast<std::uint32_t>(bucket.entries.len()));
      bucket.entries.push(data);
    }
    if (pack_file != 0) {
      // Every other entry of the hash points at the one stored copy.
      auto share = [&](std::uint64_t p) {
        ImmutableEntry& other = sorted_entry_mut(bucket, p);
        if (other.hash != address.hash) return false;
        if (!same_location(other, data)) {
          ImmutableEntry keep = other;
          other = data;
          other.hash = keep.hash;
          other.context = keep.context;
          other.partition = keep.partition;
        }
        return true;
      };
      for (std::uint64_t p = position; p-- > 0;) {
        if (!share(p)) break;
      }
      for (std::uint64_t p = position + 1; p < bucket.positions.len(); ++p) {
        if (!share(p)) break;
      }
    }
    dirty.store(1);
  }
  if ((new_flags & ENTRY_FLAG_TAG) == 0 || options_.flush_tagged_writes) {
    index_->schedule_group_flush(group_index, options_.flush_delay);
  }
  if (options_.verify_write && pack_file != 0 && (new_flags & ENTRY_FLAG_OBLITERATED) == 0) {
    auto failed = [&](StoreError error) {
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Store write verify failed: {}\n", describe(error));
      return with_context(std::move(error), "Failed to verify written data");
    };
    auto again = co_await index_->lookup_entry(partition, address);
    if (!again) co_return std::unexpected(failed(std::move(again.error())));
    auto bytes = co_await read_entry_payload(again->group, again->entry);
    if (!bytes) co_return std::unexpected(failed(std::move(bytes.error())));
    base::Hash computed;
    if (new_flags & COMPRESSION_BITS) {
      auto content = decompress_fragment(fragment, bytes->span());
      if (!content) co_return std::unexpected(failed(index_error(content.error().display())));
      computed = payload_hash(content->content.span());
    } else {
      computed = payload_hash(bytes->span());
    }
    if (computed != address.hash) {
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                         "Store write verify failed: Hash verification failed {} != {}\n", base::fmt_hash(computed),
                         base::fmt_hash(address.hash));
      co_return std::unexpected(index_error("Failed to verify written data"));
    }
  }
  co_return StoreResult<void>{};
}

boost::asio::awaitable<StoreResult<void>> LocalImmutableStore::copy(base::AddressContext partition,
                                                                    base::Address address,
                                                                    base::AddressContext target_partition,
                                                                    base::AddressContext target_context, bool tag) {
  auto self = shared_from_this();
  // The copy changes the bucket in memory (its file is written by the next flush, admitted then),
  // but its bucket's load may write: held to its end under one look.
  auto admitted = index_->admitted_write();
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  const StoreLockWatch::WriteToken write_under_way = std::move(*admitted);
  auto locked = co_await lock_bucket_for_write(address.hash, true, &write_under_way);
  if (!locked) {
    co_return std::unexpected(with_context(std::move(locked.error()), fmt::format("Failed to deserialize storage bucket for copy {}.",
                                                                                  hash_text(address))));
  }
  ImmutableBucket& bucket = locked->target();
  const ImmutableEntry* source = nullptr;
  if (address.context != base::AddressContext{}) {
    BucketSearch search = find_bucket_entry(bucket, partition, address, 3);
    if (search.level == MatchLevel::MatchFull) {
      const ImmutableEntry& e = sorted_entry(bucket, search.found);
      if ((e.flags & ENTRY_FLAG_OBLITERATED) == 0) source = &e;
    }
  } else {
    BucketSearch search = find_bucket_entry(bucket, partition, address, 2);
    if (search.level >= MatchLevel::MatchPartition) {
      const std::uint64_t n = bucket.positions.len();
      const ImmutableEntry* first_live = nullptr;
      auto same_key = [&](std::uint64_t p) {
        const ImmutableEntry& e = sorted_entry(bucket, p);
        return e.hash == address.hash && e.partition == partition;
      };
      bool up = true, down = true;
      for (std::uint64_t step = 0; (up || down) && !source; ++step) {
        for (int side = 0; side < 2 && !source; ++side) {
          std::optional<std::uint64_t> p;
          if (step == 0) {
            if (side == 1) continue;
            p = search.found;
          } else if (side == 0 && up) {
            if (search.found + step < n && same_key(search.found + step)) p = search.found + step; else up = false;
          } else if (side == 1 && down) {
            if (search.found >= step && same_key(search.found - step)) p = search.found - step; else down = false;
          }
          if (!p) continue;
          const ImmutableEntry& e = sorted_entry(bucket, *p);
          if (e.flags & ENTRY_FLAG_OBLITERATED) continue;
          if (e.pack_file != 0) source = &e;
          else if (!first_live) first_live = &e;
        }
      }
      if (!source) source = first_live;
    }
  }
  if (!source && locked->refusal) {
    co_return std::unexpected(with_context(std::move(*locked->refusal), fmt::format("Failed to deserialize storage bucket for copy {}.",
                                                                                    hash_text(address))));
  }
  if (!source) co_return std::unexpected(store_error_address_not_found(address));
  const ImmutableEntry source_data = *source;
  base::Address target{address.hash, target_context};
  BucketSearch search = find_bucket_entry(bucket, target_partition, target, 3);
  std::atomic<std::uint8_t>& dirty = locked->dirty(*index_);
  if (search.level == MatchLevel::MatchFull) {
    ImmutableEntry& t = sorted_entry_mut(bucket, search.found);
    ImmutableEntry before = t;
    copy_entry_data_tagged(t, source_data, tag);
    if (t.flags != before.flags || t.size_payload != before.size_payload || t.size_content != before.size_content ||
        t.pack_offset != before.pack_offset || t.pack_file != before.pack_file) {
      t.last_access = now_seconds();
      dirty.store(1);
    }
  } else {
    ImmutableEntry t{};
    t.hash = address.hash;
    t.context = target_context;
    t.partition = target_partition;
    copy_entry_data_tagged(t, source_data, tag);
    t.last_access = now_seconds();
    bucket.positions.insert(search.insert_at, static_cast<std::uint32_t>(bucket.entries.len()));
    bucket.entries.push(t);
    dirty.store(1);
  }
  co_return StoreResult<void>{};
}

boost::asio::awaitable<bool> LocalImmutableStore::stored_payload_sound(std::uint32_t group, const ImmutableEntry& entry,
                                                                       const base::Fragment& fragment,
                                                                       std::span<const std::uint8_t> offered) {
  auto bytes = co_await read_entry_payload(group, entry);
  if (!bytes) {
    base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Stored payload of {} cannot be read: {}",
                       entry_text(entry), describe(bytes.error()));
    co_return false;
  }
  // The same encoding of the same content: equal bytes are the cheap proof.
  const bool same_encoding = (entry.flags & 0xFF) == (fragment.flags & 0xFF) && offered.size() == bytes->size();
  if (same_encoding && std::memcmp(offered.data(), bytes->data(), offered.size()) == 0) co_return true;
  auto problem = stored_payload_problem(entry, bytes->span());
  if (problem) {
    base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Stored payload of {}: {}", entry_text(entry),
                       *problem);
  }
  co_return !problem;
}

// ---------------------------------------------------------------------------
// Obliterate

boost::asio::awaitable<StoreResult<void>> LocalImmutableStore::obliterate(base::AddressContext partition,
                                                                          base::Address address,
                                                                          std::shared_ptr<ObliterateCounters> counters) {
  std::vector<base::Address> none;
  auto walking = obliterate_except(partition, address, std::move(counters), std::move(none));
  co_return co_await std::move(walking);
}

boost::asio::awaitable<StoreResult<void>> LocalImmutableStore::obliterate_except(
    base::AddressContext partition, base::Address address, std::shared_ptr<ObliterateCounters> counters,
    std::vector<base::Address> elsewhere) {
  std::vector<base::Address> addresses{address};
  std::vector<base::Address> keep;
  auto walking = obliterate_keeping(partition, std::move(addresses), std::move(counters), std::move(elsewhere),
                                    std::move(keep));
  co_return co_await std::move(walking);
}

boost::asio::awaitable<StoreResult<void>> LocalImmutableStore::obliterate_keeping(
    base::AddressContext partition, std::vector<base::Address> addresses, std::shared_ptr<ObliterateCounters> counters,
    std::vector<base::Address> elsewhere, std::vector<base::Address> keep) {
  auto self = shared_from_this();
  if (!counters) counters = std::make_shared<ObliterateCounters>();
  if (addresses.empty()) co_return StoreResult<void>{};
  // Its marks, their commits and the payloads zeroed land long after this look: the token is held
  // to the end, and a new store waits for it.
  auto admitted = index_->admitted_write();
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  const StoreLockWatch::WriteToken write_under_way = std::move(*admitted);
  std::sort(elsewhere.begin(), elsewhere.end());
  // Fragment lists are walked with a stack of our own, bounded in depth and
  // in the number of fragments visited: a stored list is outside data.
  struct Frame {
    base::Address address;
    std::vector<base::Address> children;  // still to obliterate, in reverse order
    std::size_t depth = 0;
    bool expanded = false;
    bool passed_over = false;  // not held here, held where the caller deals with it
    std::vector<std::uint32_t> below;  // places in `doomed` of the children taken
    bool held_open = false;            // an obliterated list an earlier obliteration left open
  };
  std::vector<Frame> stack;
  std::uint64_t visited = 0;
  // A child's failure ends the whole call, named after its parent.
  auto failed = [&stack](StoreError error) -> StoreError {
    if (stack.size() < 2) return error;
    return with_context(std::move(error),
                        fmt::format("Failed to obliterate immutable {}.", base::fmt_address(stack[stack.size() - 2].address)));
  };
  // What goes, each fragment after everything it names: nothing is marked
  // until the walk is over, so that no list is marked after its children.
  // Compaction waits meanwhile: it would reuse the room of a payload whose
  // entry is marked.
  std::vector<DoomedFragment> doomed;
  auto compaction = co_await compaction_permit_.acquire();
  // Content these payloads share with others stays theirs, and so does all
  // the caller keeps.
  auto named = co_await named_outside(partition, addresses, keep);
  if (!named) co_return std::unexpected(std::move(named.error()));
  const std::vector<base::Address> kept = std::move(*named);
  const auto is_kept = [&kept](const base::Address& at) { return std::binary_search(kept.begin(), kept.end(), at); };
  // What this call takes already, met again below another address: its place
  // in `doomed`.
  std::map<base::Address, std::uint32_t> done_here;
  for (const base::Address& address : addresses) {
    if (is_kept(address) || done_here.contains(address)) continue;
    stack.push_back(Frame{address, {}, 0, false, false, {}, false});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (!frame.expanded) {
        frame.expanded = true;
        if (++visited > OBLITERATE_FRAGMENT_LIMIT) {
          if (auto settled = co_await settle_obliterations(partition, doomed, counters, &write_under_way); !settled) co_return settled;
          co_return std::unexpected(index_error(fmt::format("obliterating {} visits more than {} fragments",
                                                            base::fmt_address(address), OBLITERATE_FRAGMENT_LIMIT)));
        }
        base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Obliterating address {}",
                           base::fmt_address(frame.address));
        auto found = co_await index_->lookup_entry(partition, frame.address, false, &write_under_way);
        if (!found) {
          if (auto settled = co_await settle_obliterations(partition, doomed, counters, &write_under_way); !settled) co_return settled;
          co_return std::unexpected(failed(with_context(std::move(found.error()), "Failed to deserialize store data.")));
        }
        base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Lookup match for {}: {}",
                           base::fmt_address(frame.address), match_name(found->match));
        // Below a list left open, a child not held was taken by the stopped
        // obliteration or never here: nothing is missing that it still names.
        const bool below_open = frame.depth > 0 && stack[stack.size() - 2].held_open;
        if (found->match != MatchLevel::MatchFull) {
          if (frame.depth > 0 && (below_open || std::binary_search(elsewhere.begin(), elsewhere.end(), frame.address))) {
            frame.passed_over = true;
          } else {
            if (auto settled = co_await settle_obliterations(partition, doomed, counters, &write_under_way); !settled) co_return settled;
            co_return std::unexpected(failed(store_error_address_not_found(frame.address)));
          }
        } else if (found->entry.flags & ENTRY_FLAG_OBLITERATED) {
          // An obliteration stopped before its children's marks were durable:
          // they are taken now.
          auto open = co_await held_open_children(partition, frame.address, &write_under_way);
          if (open && frame.depth + 1 >= OBLITERATE_DEPTH_LIMIT) {
            if (auto settled = co_await settle_obliterations(partition, doomed, counters, &write_under_way); !settled) co_return settled;
            co_return std::unexpected(index_error(fmt::format("fragment lists below {} nest deeper than {}",
                                                              base::fmt_address(address), OBLITERATE_DEPTH_LIMIT)));
          }
          if (open) {
            Frame& reopened = stack.back();
            reopened.held_open = true;
            reopened.children.assign(open->rbegin(), open->rend());
          }
        } else if (found->entry.flags & FRAGMENT_FLAG_FRAGMENTED) {
          base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Payload fragmented, obliterating subfragments");
          auto list = co_await read_entry_payload(found->group, found->entry);
          if (!list) {
            base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                               "Failed to load fragment while obliterating address {}: {}",
                               base::fmt_address(frame.address), describe(list.error()));
          } else if (frame.depth + 1 >= OBLITERATE_DEPTH_LIMIT) {
            if (auto settled = co_await settle_obliterations(partition, doomed, counters, &write_under_way); !settled) co_return settled;
            co_return std::unexpected(index_error(fmt::format("fragment lists below {} nest deeper than {}",
                                                              base::fmt_address(address), OBLITERATE_DEPTH_LIMIT)));
          } else {
            const std::size_t records = list->size() / FRAGMENT_LIST_RECORD;
            for (std::size_t r = records; r-- > 0;) {
              base::Address child;
              std::memcpy(child.hash.bytes.data(), list->data() + r * FRAGMENT_LIST_RECORD, 32);
              child.context = frame.address.context;
              frame.children.push_back(child);
            }
          }
        }
      }
      if (!stack.back().children.empty()) {
        base::Address child = stack.back().children.back();
        stack.back().children.pop_back();
        if (is_kept(child)) continue;
        if (auto met = done_here.find(child); met != done_here.end()) {
          stack.back().below.push_back(met->second);
          continue;
        }
        const std::size_t depth = stack.back().depth + 1;
        stack.push_back(Frame{child, {}, depth, false, false, {}, false});
        continue;
      }
      Frame finished = std::move(stack.back());
      stack.pop_back();
      if (finished.passed_over) continue;
      auto [met, fresh] = done_here.emplace(finished.address, static_cast<std::uint32_t>(doomed.size()));
      if (fresh) doomed.push_back(DoomedFragment{finished.address, std::move(finished.below)});
      if (!stack.empty()) stack.back().below.push_back(met->second);
    }
  }
  co_return co_await settle_obliterations(partition, doomed, counters, &write_under_way);
}

boost::asio::awaitable<StoreResult<std::optional<LocalImmutableStore::PendingObliteration>>>
LocalImmutableStore::obliterate_entry(base::AddressContext partition, base::Address address,
                                      const std::shared_ptr<ObliterateCounters>& counters, bool hold_open,
                                      const StoreLockWatch::WriteToken* admitted) {
  auto locked = co_await lock_bucket_for_write(address.hash, true, admitted);
  if (!locked) co_return std::unexpected(with_context(std::move(locked.error()), "Failed to deserialize store data."));
  ImmutableBucket& bucket = locked->target();
  BucketSearch search = find_bucket_entry(bucket, partition, address, 3);
  if (search.level != MatchLevel::MatchFull && locked->refusal) {
    co_return std::unexpected(with_context(std::move(*locked->refusal), "Failed to deserialize store data."));
  }
  if (search.level != MatchLevel::MatchFull) co_return std::unexpected(store_error_address_not_found(address));
  ImmutableEntry& entry = sorted_entry_mut(bucket, search.found);
  bool other_reference = false;
  for (std::uint64_t p = search.found; p-- > 0 && !other_reference;) {
    const ImmutableEntry& e = sorted_entry(bucket, p);
    if (e.hash != address.hash) break;
    other_reference = e.flags != ENTRY_FLAG_OBLITERATED;
  }
  for (std::uint64_t p = search.found + 1; p < bucket.positions.len() && !other_reference; ++p) {
    const ImmutableEntry& e = sorted_entry(bucket, p);
    if (e.hash != address.hash) break;
    other_reference = e.flags != ENTRY_FLAG_OBLITERATED;
  }
  if (entry.flags & ENTRY_FLAG_OBLITERATED) {
    base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Address {} already obliterated",
                       base::fmt_address(address));
    co_return std::optional<PendingObliteration>();
  }
  PendingObliteration marked;
  marked.partition = partition;
  marked.address = address;
  marked.group = locked->group;
  marked.before = entry;
  marked.zero_payload = !other_reference && entry.pack_file != 0;
  counters->fragments_obliterated.fetch_add(1);
  const bool held = hold_open && entry.pack_file != 0;
  marked.held_open = held;
  entry.flags = ENTRY_FLAG_OBLITERATED;
  entry.size_content = 0;
  std::atomic_ref<std::uint64_t>(entry.last_access).store(held ? entry.pack_file : 0);
  if (!held) {
    entry.size_payload = 0;
    entry.pack_offset = 0;
  }
  entry.pack_file = 0;
  locked->dirty(*index_).store(1);
  co_return std::optional<PendingObliteration>(std::move(marked));
}

boost::asio::awaitable<std::optional<std::vector<base::Address>>> LocalImmutableStore::held_open_children(
    base::AddressContext partition, base::Address address, const StoreLockWatch::WriteToken* admitted) {
  ImmutableEntry at{};
  std::uint32_t group = 0;
  {
    auto locked = co_await lock_bucket_for_write(address.hash, true, admitted);
    if (!locked) co_return std::nullopt;
    BucketSearch search = find_bucket_entry(locked->target(), partition, address, 3);
    if (search.level != MatchLevel::MatchFull) co_return std::nullopt;
    const ImmutableEntry& entry = sorted_entry(locked->target(), search.found);
    const std::uint64_t packfile = std::atomic_ref<const std::uint64_t>(entry.last_access).load();
    if (entry.flags != ENTRY_FLAG_OBLITERATED || entry.pack_file != 0 || packfile == 0 ||
        packfile > std::numeric_limits<std::uint32_t>::max() || entry.size_payload == 0) {
      co_return std::nullopt;
    }
    at = entry;
    at.pack_file = static_cast<std::uint32_t>(packfile);
    group = locked->group;
  }
  // The place may hold other bytes by now (zeroed, or reused once compacted):
  // only a list that still hashes to its address is read.
  auto list = co_await read_entry_payload(group, at);
  if (!list || payload_hash(list->span()) != address.hash) co_return std::nullopt;
  const std::size_t records = list->size() / FRAGMENT_LIST_RECORD;
  std::vector<base::Address> children(records);
  for (std::size_t r = 0; r < records; ++r) {
    std::memcpy(children[r].hash.bytes.data(), list->data() + r * FRAGMENT_LIST_RECORD, 32);
    children[r].context = address.context;
  }
  co_return children;
}

boost::asio::awaitable<void> LocalImmutableStore::close_held_open(base::AddressContext partition,
                                                                  base::Address address,
                                                                  const StoreLockWatch::WriteToken* admitted) {
  auto locked = co_await lock_bucket_for_write(address.hash, true, admitted);
  if (!locked) co_return;
  BucketSearch search = find_bucket_entry(locked->target(), partition, address, 3);
  if (search.level != MatchLevel::MatchFull) co_return;
  ImmutableEntry& entry = sorted_entry_mut(locked->target(), search.found);
  if (entry.flags != ENTRY_FLAG_OBLITERATED || entry.pack_file != 0) co_return;
  if (std::atomic_ref<std::uint64_t>(entry.last_access).load() == 0 && entry.size_payload == 0) co_return;
  entry.size_payload = 0;
  entry.pack_offset = 0;
  std::atomic_ref<std::uint64_t>(entry.last_access).store(0);
  locked->dirty(*index_).store(1);
  const std::uint32_t group = locked->group;
  locked->permit.release();
  index_->schedule_group_flush(group, options_.flush_delay);
}

boost::asio::awaitable<StoreResult<void>> LocalImmutableStore::commit_marked_groups(
    const std::set<std::uint32_t>& groups) {
  using Results = std::vector<std::optional<StoreResult<void>>>;
  auto results = std::make_shared<Results>(GROUP_COUNT);
  vellumo::common::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
  for (std::uint32_t g : groups) {
    auto task = [](std::shared_ptr<ImmutableIndex> index, std::uint32_t group,
                   std::shared_ptr<Results> out) -> boost::asio::awaitable<void> {
      (*out)[group] = co_await index->commit_group(group, true);
    };
    tasks.spawn(task(index_, g, results));
  }
  co_await tasks.join();
  if (tasks.first_error()) co_return std::unexpected(index_error("Task failed"));
  for (std::uint32_t g : groups) {
    if ((*results)[g] && !*(*results)[g]) co_return std::unexpected(std::move((*results)[g]->error()));
  }
  co_return StoreResult<void>{};
}

boost::asio::awaitable<StoreResult<void>> LocalImmutableStore::settle_obliterations(
    base::AddressContext partition, std::vector<DoomedFragment>& doomed,
    const std::shared_ptr<ObliterateCounters>& counters, const StoreLockWatch::WriteToken* admitted) {
  if (doomed.empty()) co_return StoreResult<void>{};
  std::vector<DoomedFragment> walked = std::move(doomed);
  doomed.clear();
  // A fragment's tier is the longest chain of lists taken above it. The walk
  // placed every fragment before the lists naming it, so a pass from the last
  // place back reaches each list before its children.
  std::vector<std::uint32_t> tier(walked.size(), 0);
  std::vector<std::optional<std::size_t>> named_by(walked.size());
  std::uint32_t deepest = 0;
  for (std::size_t i = walked.size(); i-- > 0;) {
    for (std::uint32_t c : walked[i].below) {
      tier[c] = std::max(tier[c], tier[i] + 1);
      deepest = std::max(deepest, tier[c]);
      if (!named_by[c]) named_by[c] = i;
    }
  }
  // The groups are committed a tier at a time, those of a tier side by side:
  // a crash between two tiers leaves lists obliterated over children still
  // held, never a live list naming an obliterated child. Each tier is one
  // round of commits: two for a flat list, one more per level of lists.
  std::vector<PendingObliteration> marked;
  std::optional<StoreError> failure;
  for (std::uint32_t t = 0; t <= deepest && !failure; ++t) {
    const std::size_t from = marked.size();
    std::set<std::uint32_t> groups;
    for (std::size_t i = 0; i < walked.size(); ++i) {
      if (tier[i] != t) continue;
      const auto start = clock().monotonic_now();
      const bool hold_open = !walked[i].below.empty();
      auto mark = co_await obliterate_entry(partition, walked[i].address, counters, hold_open, admitted);
      record_duration(start);
      if (!mark) {
        // What this tier marked before the failure is obliterated all the same.
        failure = named_by[i] ? with_context(std::move(mark.error()),
                                             fmt::format("Failed to obliterate immutable {}.",
                                                         base::fmt_address(walked[*named_by[i]].address)))
                              : std::move(mark.error());
        break;
      }
      if (!*mark) continue;
      groups.insert((*mark)->group);
      marked.push_back(std::move(**mark));
    }
    if (!directory_ || groups.empty()) continue;
    // The marks reach the device before any payload is zeroed: a crash in
    // between leaves obliterated entries over intact bytes, never a live
    // entry over zeros.
    auto committed = co_await commit_marked_groups(groups);
    if (!committed) {
      const std::span<const PendingObliteration> tier_marks = std::span<const PendingObliteration>(marked).subspan(from);
      co_await revert_obliterations(tier_marks, counters, admitted);
      marked.erase(marked.begin() + static_cast<std::ptrdiff_t>(from), marked.end());
      failure = with_context(std::move(committed.error()), "Failed to make obliteration durable.");
    }
  }
  // Every mark is durable: the lists held open need not be found again. (When
  // a tier failed, those above it stay open for the next obliteration.) What
  // they forget reaches the disk with the next flush.
  if (!failure) {
    for (const DoomedFragment& fragment : walked) {
      if (fragment.below.empty()) continue;
      co_await close_held_open(partition, fragment.address, admitted);
    }
  }
  // The marks kept are durable: an entry whose zeroing fails stays obliterated
  // (its bytes may be zeroed in part), and the others are still zeroed.
  const bool stopped = failure.has_value();
  std::optional<StoreError> first = std::move(failure);
  std::set<std::pair<std::uint32_t, std::uint32_t>> touched;
  for (const PendingObliteration& item : marked) {
    if (!item.zero_payload) continue;
    // A list left open keeps its bytes for the obliteration that finishes it.
    if (item.held_open && stopped) continue;
    base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET,
                       "Fragment payload has no other references, obliterating from packstore");
    counters->payloads_removed.fetch_add(1);
    auto zeroed = co_await packstores_->get(item.group)->zero_packfile_payload(
        item.before.pack_file, item.before.pack_offset, item.before.size_payload, false, admitted);
    if (!zeroed && !first) first = pack_error(std::move(zeroed.error()), "Failed to obliterate payload from pack store.");
    if (zeroed) touched.emplace(item.group, item.before.pack_file);
    // The stored copy is gone: whatever damage it had is off the record.
    if (zeroed) {
      auto clearing = damage_->clear(item.address.hash, admitted);
      co_await std::move(clearing);
    }
  }
  // Each packfile zeroed in is synced once, after all its payloads.
  for (const auto& [group, packfile] : touched) {
    auto synced = co_await packstores_->get(group)->flush_packfile(packfile, true);
    if (!synced && !first) first = pack_error(std::move(synced.error()), "Failed to obliterate payload from pack store.");
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return StoreResult<void>{};
}

boost::asio::awaitable<void> LocalImmutableStore::revert_obliterations(
    std::span<const PendingObliteration> pending, const std::shared_ptr<ObliterateCounters>& counters,
    const StoreLockWatch::WriteToken* admitted) {
  for (const PendingObliteration& item : pending) {
    auto locked = co_await lock_bucket_for_write(item.address.hash, true, admitted);
    if (!locked) {
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Could not restore entry {} after a failed obliteration: {}",
                         base::fmt_address(item.address), describe(locked.error()));
      continue;
    }
    ImmutableBucket& bucket = locked->target();
    BucketSearch search = find_bucket_entry(bucket, item.partition, item.address, 3);
    if (search.level != MatchLevel::MatchFull) continue;
    ImmutableEntry& entry = sorted_entry_mut(bucket, search.found);
    // A put since the mark stored the content again: that entry stays.
    if (entry.flags != ENTRY_FLAG_OBLITERATED || entry.pack_file != 0) continue;
    const ImmutableEntry key = entry;
    entry = item.before;
    entry.hash = key.hash;
    entry.context = key.context;
    entry.partition = key.partition;
    counters->fragments_obliterated.fetch_sub(1);
    locked->dirty(*index_).store(1);
    locked->permit.release();
    index_->schedule_group_flush(locked->group, options_.flush_delay);
  }
}

// ---------------------------------------------------------------------------
// Whole-store operations

boost::asio::awaitable<StoreResult<void>> LocalImmutableStore::preload_buckets() {
  auto self = shared_from_this();
  auto guard = co_await preload_lock_.lock();
  if (all_buckets_loaded_ || !directory_) co_return StoreResult<void>{};
  {
    auto prefetch = index_->prefetch_group_levels();
    co_await std::move(prefetch);
  }
  // One task per group; each loads its buckets one after another. The first
  // error is the result, and a failed run is tried again by the next call.
  auto results = std::make_shared<std::vector<std::optional<StoreError>>>(GROUP_COUNT);
  auto group_task = [](std::shared_ptr<LocalImmutableStore> store, std::uint32_t g,
                       std::shared_ptr<std::vector<std::optional<StoreError>>> out) -> boost::asio::awaitable<void> {
    ImmutableGroup& group = store->index_->group(g);
    {
      auto opening = store->index_->open_group(g);
      auto opened = co_await std::move(opening);
      if (!opened) {
        (*out)[g] = std::move(opened.error());
        co_return;
      }
    }
    for (;;) {
      const std::uint32_t level = group.level.load();
      for (std::uint32_t b = 0; b < level; ++b) {
        auto bucket_handle = group.bucket(b);
        auto load_bucket_awaitable = store->index_->load_bucket(std::move(bucket_handle), level, g, b);
        auto loaded = co_await std::move(load_bucket_awaitable);
        if (!loaded) {
          (*out)[g] = with_context(std::move(loaded.error()), "Failed to deserialize storage bucket");
          co_return;
        }
      }
      if (group.level.load() == level) co_return;
    }
  };
  vellumo::common::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) tasks.spawn(group_task(self, g, results));
  co_await tasks.join();
  if (tasks.first_error()) co_return std::unexpected(index_error("Task failed"));
  for (auto& result : *results) {
    if (result) co_return std::unexpected(std::move(*result));
  }
  all_buckets_loaded_ = true;
  co_return StoreResult<void>{};
}

namespace {

// "[1, 2, 3]": the first 64 bytes (or fewer) in decimal.
std::string first_bytes_text(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{}]", fmt::join(bytes.first(std::min<std::size_t>(bytes.size(), 64)), ", "));
}

}  // namespace

std::optional<std::string> LocalImmutableStore::verified_payload_problem(std::uint32_t g, std::uint32_t b,
                                                                         const ImmutableEntry& e,
                                                                         std::span<const std::uint8_t> bytes) {
  if (bytes.size() != e.size_payload) {
    // The packstore hands back exactly the bytes asked for; a short read is damage all the same.
    base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                       "Failed to load data for verification: packfile {} offset {} payload size {}", e.pack_file,
                       e.pack_offset, e.size_payload);
    return fmt::format("payload of {} bytes, entry says {}", bytes.size(), e.size_payload);
  }
  if (e.flags & COMPRESSION_BITS) {
    const base::Fragment fragment{e.flags, e.size_payload, e.size_content};
    auto content = decompress_fragment(fragment, bytes);
    if (!content) {
      const std::string error = content.error().display();
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                         "Failed decompress payload data: group {} bucket {} payload size {} content size {} packfile {} "
                         "offset {} size {}: {}",
                         g, b, e.size_payload, e.size_content, e.pack_file, e.pack_offset, e.size_payload, error);
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "First 64 bytes {}", first_bytes_text(bytes));
      return "payload decompression failed: " + error;
    }
    if (content->content.size() != e.size_content) {
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                         "Decompressed data failed data size validation: group {} bucket {} payload size {} content "
                         "size {} packfile {} offset {} size {} decompressed size {}",
                         g, b, e.size_payload, e.size_content, e.pack_file, e.pack_offset, e.size_payload,
                         content->content.size());
      return fmt::format("content of {} bytes, entry says {}", content->content.size(), e.size_content);
    }
    const base::Hash computed = payload_hash(content->content.span());
    if (computed != e.hash) {
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                         "Decompressed data failed hash validation: group {} bucket {} payload size {} content size {} "
                         "packfile {} offset {} size {}",
                         g, b, e.size_payload, e.size_content, e.pack_file, e.pack_offset, e.size_payload);
      return fmt::format("hash mismatch: got {}", base::fmt_hash(computed));
    }
    return std::nullopt;
  }
  const base::Hash computed = payload_hash(bytes);
  if (computed != e.hash) {
    base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                       "Raw data failed hash validation: group {} bucket {} payload size {} content size {} packfile {} "
                       "offset {} size {}",
                       g, b, e.size_payload, e.size_content, e.pack_file, e.pack_offset, e.size_payload);
    base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "First 64 bytes {}", first_bytes_text(bytes));
    return fmt::format("hash mismatch: got {}", base::fmt_hash(computed));
  }
  if (e.size_content != e.size_payload && (e.flags & FRAGMENT_FLAG_FRAGMENTED) == 0) {
    // Sound bytes under a record that misstates their length: a read would hand out the wrong size.
    base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Store verification found {}: content of {} bytes",
                       entry_text(e), e.size_payload);
    return fmt::format("content of {} bytes, entry says {}", e.size_payload, e.size_content);
  }
  return std::nullopt;
}

std::string LocalImmutableStore::bucket_text(std::uint32_t g, std::uint32_t b) const {
  if (!directory_) return fmt::format("{:02x}/{:02x}", g, b);
  return fan_out_index_path(*directory_, g, b).string();
}

std::string LocalImmutableStore::packfile_text(std::uint32_t g, std::uint32_t id) {
  const std::optional<fs::path>& folder = packstores_->get(g)->directory();
  if (!folder) return fmt::format("{} of group {:02x}", id, g);
  return (*folder / std::to_string(id)).string();
}

boost::asio::awaitable<void> LocalImmutableStore::report_overlaps(std::uint32_t g, std::uint32_t invalid_bucket,
                                                                  const ImmutableEntry& invalid) {
  ImmutableGroup& group = index_->group(g);
  const std::uint32_t level = group.level.load();
  const std::uint32_t invalid_end = invalid.pack_offset + invalid.size_payload;  // 32-bit, as stored
  for (std::uint32_t b = 0; b < level; ++b) {
    auto bucket = group.bucket(b);
    SemaphorePermit read = co_await bucket->lock.read();
    for (std::uint64_t i = 0; i < bucket->entries.len(); ++i) {
      const ImmutableEntry& e = *bucket->entries.get(i);
      if (b == invalid_bucket && e.hash == invalid.hash && e.pack_file == invalid.pack_file &&
          e.pack_offset == invalid.pack_offset) {
        continue;  // the invalid entry itself
      }
      if (e.pack_file != invalid.pack_file) continue;
      const std::uint32_t end = e.pack_offset + e.size_payload;
      if (e.pack_offset < invalid_end && invalid.pack_offset < end) {
        base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                           "Data overlap, failing data {} overlaps with data {} in group {} bucket {} entry {}",
                           immutable_data_text(invalid), immutable_data_text(e), g, b, i);
      }
    }
  }
}

boost::asio::awaitable<std::vector<std::string>> LocalImmutableStore::group_record_problems(std::uint32_t g) {
  // Under the group's commit lock: no bucket file of the group is renamed into place meanwhile.
  auto commit = co_await index_->group(g).commit_lock.lock();
  const fs::path dir = group_folder(*directory_, g);
  auto check = [dir] { return bucket_record_problems(dir); };
  auto checking = io::run_blocking<std::vector<std::string>>(std::move(check));
  co_return co_await std::move(checking);
}

boost::asio::awaitable<StoreResult<VerifyReport>> LocalImmutableStore::verify(bool heal) {
  std::vector<VerifyFinding> found;
  auto checking = verify_finding(heal, &found);
  co_return co_await std::move(checking);
}

boost::asio::awaitable<StoreResult<VerifyReport>> LocalImmutableStore::verify_finding(
    bool heal, std::vector<VerifyFinding>* found) {
  auto self = shared_from_this();
  found->clear();
  // With `heal` the check is a write from its start to its end (its repair, the record of damage it
  // leaves): one look at the lock file, its token held to the end, so that a new store waits for it.
  StoreLockWatch::WriteToken write_under_way;
  if (heal) {
    auto admitted = index_->admitted_write();
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    write_under_way = std::move(*admitted);
  }
  VerifyReport report;
  // Maintenance would move payloads under our feet.
  auto eviction = co_await eviction_permit_.acquire();
  auto compaction = co_await compaction_permit_.acquire();
  // With `heal`, the check asks (taking no look) whether the lock was lost while it waited for the
  // permits and between buckets; once it was, the check ends its write at once (a store opened
  // anew waits for no more of its reading) and answers with the refusal and what it found so far.
  auto lost_lock = [&]() -> std::optional<StoreError> {
    if (!heal) return std::nullopt;
    auto step = index_->admitted_step(&write_under_way);
    if (step) return std::nullopt;
    return std::move(step.error());
  };
  // A check that stops hands over what it found by then, as one run to its end does: the caller
  // learns every finding, not only the first few the stop's text names.
  auto stop = [found](const StoreError& refusal, std::string_view where, VerifyReport& so_far) {
    StoreError stopped = verify_stopped(refusal, where, so_far);
    *found = std::move(so_far.findings);
    return stopped;
  };
  if (auto lost = lost_lock()) {
    write_under_way = StoreLockWatch::WriteToken{};
    co_return std::unexpected(stop(*lost, "before its first bucket", report));
  }
  if (auto loaded = co_await preload_buckets(); !loaded) co_return std::unexpected(std::move(loaded.error()));
  struct Bad {
    std::uint32_t group, bucket;
    base::Address address;
    base::AddressContext partition;
    ImmutableEntry entry;  // as it was checked
  };
  std::vector<Bad> bad;
  std::uint64_t seen = 0;
  std::uint64_t verified = 0;
  // The copies on record as damaged, and those of them this read finds whole.
  std::vector<base::Hash> on_record;
  {
    auto listing = damage_->hashes();
    on_record = co_await std::move(listing);
  }
  std::vector<base::Hash> whole_again;
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
    ImmutableGroup& group = index_->group(g);
    const std::uint32_t level = group.level.load();
    for (std::uint32_t b = 0; b < level; ++b) {
      base::kestrine_log(LogLevel::Trace, IMMUTABLE_STORE_LOG_TARGET, "Verification reaches bucket {:02x}/{:02x}", g, b);
      if (auto lost = lost_lock()) {
        write_under_way = StoreLockWatch::WriteToken{};
        co_return std::unexpected(stop(*lost, "before bucket " + bucket_text(g, b), report));
      }
      auto bucket = group.bucket(b);
      BucketSnapshot snapshot;
      {
        SemaphorePermit permit = co_await bucket->lock.read();
        snapshot = snapshot_bucket(*bucket);
      }
      for (const ImmutableEntry& e : snapshot.entries) {
        ++seen;
        if ((e.flags & ENTRY_FLAG_OBLITERATED) || e.pack_file == 0) continue;
        ++report.entries_checked;
        std::optional<std::string> problem;
        auto bytes = co_await read_entry_payload(g, e);
        if (!bytes) {
          base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                             "Failed to load data for verification: packfile {} offset {} payload size {}", e.pack_file,
                             e.pack_offset, e.size_payload);
          problem = "payload read failed: " + describe(bytes.error());
        } else {
          problem = verified_payload_problem(g, b, e, bytes->span());
        }
        if (problem) {
          // The file the copy lives in, so that the answer names what was damaged.
          *problem = fmt::format("{} (entry in bucket {}, copy in packfile {})", *problem, bucket_text(g, b),
                                 packfile_text(g, e.pack_file));
          report.findings.push_back(VerifyFinding{base::Address{e.hash, e.context}, e.partition, g, *problem});
          bad.push_back(Bad{g, b, base::Address{e.hash, e.context}, e.partition, e});
        } else {
          ++verified;
          if (std::find(on_record.begin(), on_record.end(), e.hash) != on_record.end()) whole_again.push_back(e.hash);
        }
      }
    }
  }
  base::kestrine_log(LogLevel::Trace, IMMUTABLE_STORE_LOG_TARGET, "Verification read its last bucket");
  if (auto lost = lost_lock()) {
    write_under_way = StoreLockWatch::WriteToken{};
    co_return std::unexpected(stop(*lost, "after its last bucket", report));
  }
  base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Verified {} fragments with payloads of {} total fragments",
                     verified, seen);
  // The steps after the last bucket ask as the buckets did, before each unit of their work: a
  // reopen waits for none of them once the lock is lost, and none writes after the loss.
  {
    // Named here: the step keeps a reference to it across its suspensions.
    const VerifyLockAsk ask = lost_lock;
    auto checking_lists = report_lists_missing_children(report, ask);
    std::optional<VerifyStop> stopped = co_await std::move(checking_lists);
    if (stopped) {
      write_under_way = StoreLockWatch::WriteToken{};
      co_return std::unexpected(stop(stopped->refusal, stopped->where, report));
    }
  }
  if (directory_) {
    for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
      base::kestrine_log(LogLevel::Trace, IMMUTABLE_STORE_LOG_TARGET, "Verification reaches the bucket record of group {:02x}",
                         g);
      if (auto lost = lost_lock()) {
        write_under_way = StoreLockWatch::WriteToken{};
        const std::string where = "before the bucket record of group " + group_folder(*directory_, g).string();
        co_return std::unexpected(stop(*lost, where, report));
      }
      auto problems_op = group_record_problems(g);
      std::vector<std::string> problems = co_await std::move(problems_op);
      for (std::string& problem : problems) report.index_problems.push_back(std::move(problem));
    }
  }
  if (!bad.empty()) {
    base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "{} invalid fragments", bad.size());
    // What else lies in each damaged record's bytes. The entries stay: a
    // check never takes out what it could not read, so that a packfile put
    // back (or found again) reads as before; each goes on the record of
    // damage, and the next put of its content writes it again.
    for (const Bad& item : bad) {
      const std::string address = base::fmt_address(item.address);
      base::kestrine_log(LogLevel::Trace, IMMUTABLE_STORE_LOG_TARGET, "Verification reaches the overlaps of {}", address);
      if (auto lost = lost_lock()) {
        write_under_way = StoreLockWatch::WriteToken{};
        co_return std::unexpected(stop(*lost, "before the overlaps of damaged payload " + address, report));
      }
      auto reporting = report_overlaps(item.group, item.bucket, item.entry);
      co_await std::move(reporting);
      const std::string packfile = packfile_text(item.group, item.entry.pack_file);
      base::kestrine_log(LogLevel::Trace, IMMUTABLE_STORE_LOG_TARGET, "Verification reaches packfile {} to set it aside",
                         packfile);
      if (auto lost = lost_lock()) {
        write_under_way = StoreLockWatch::WriteToken{};
        co_return std::unexpected(stop(*lost, "before setting packfile " + packfile + " aside", report));
      }
      // Nothing more is appended to it (as after a read that finds a copy lost).
      auto setting_aside = packstores_->get(item.group)->set_packfile_aside(item.entry.pack_file);
      co_await std::move(setting_aside);
    }
    if (heal) base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Store healing complete");
  }
  base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Store verification complete");
  // Without `heal`, the record's writes below are one write of their own: one look for them all
  // (found lost, each keeps the record in memory only).
  StoreLockWatch::WriteToken record_write;
  if (!heal && (!report.findings.empty() || !whole_again.empty() || damage_->unwritten())) {
    auto admitted = index_->admitted_write();
    if (admitted) record_write = std::move(*admitted);
  }
  const StoreLockWatch::WriteToken* record_admitted = heal ? &write_under_way : &record_write;
  // Each change to the record asks on its own: refused, it is kept in memory and counted below.
  base::kestrine_log(LogLevel::Trace, IMMUTABLE_STORE_LOG_TARGET, "Verification reaches the record of damaged payloads");
  // The changes to the record of damage that were not written, and why (the last reason given).
  std::size_t unwritten = 0;
  std::string unwritten_reason;
  // Once the lock is found lost the step ends its write at once: the changes left are made in
  // memory only (counted, with the refusal as their reason), so that a store opened anew waits for
  // no more turns of the record's file. Asked before each change, taking no look.
  bool in_memory_only = false;
  auto lost_before_change = [&]() {
    if (in_memory_only || !lock_watch_) return in_memory_only;
    if (auto refused = lock_watch_->refusal_after_admission(IMMUTABLE_STORE_LOG_TARGET)) {
      in_memory_only = true;
      unwritten_reason = "kept in memory only: " + *refused;
      write_under_way = StoreLockWatch::WriteToken{};
      record_write = StoreLockWatch::WriteToken{};
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                         "The record of damaged payloads is changed in memory only from here on: {}", *refused);
    }
    return in_memory_only;
  };
  for (const VerifyFinding& finding : report.findings) {
    if (lost_before_change()) {
      auto keeping = damage_->note_in_memory(finding.partition, finding.address);
      if (co_await std::move(keeping)) ++unwritten;
      continue;
    }
    auto noting = damage_->note(finding.partition, finding.address, record_admitted);
    std::optional<std::string> refused = co_await std::move(noting);
    if (refused) {
      ++unwritten;
      unwritten_reason = std::move(*refused);
    }
  }
  // A copy on record that this full read found whole again (its file put
  // back) leaves the record, unless another entry of its content is damaged.
  std::erase_if(whole_again, [&](const base::Hash& hash) {
    return std::any_of(bad.begin(), bad.end(), [&](const Bad& item) { return item.address.hash == hash; });
  });
  for (const base::Hash& hash : whole_again) {
    if (lost_before_change()) {
      auto forgetting = damage_->clear_in_memory(hash);
      if (co_await std::move(forgetting)) ++unwritten;
      continue;
    }
    auto clearing = damage_->clear(hash, record_admitted);
    std::optional<std::string> refused = co_await std::move(clearing);
    if (refused) {
      ++unwritten;
      unwritten_reason = std::move(*refused);
    }
  }
  // A record an earlier write left unwritten (a failed write, a check before this one) is written
  // now, though this check changed nothing in it: counted as one change when it fails again.
  if (unwritten == 0 && damage_->unwritten() && lost_before_change()) {
    ++unwritten;
  } else if (unwritten == 0) {
    auto rewriting = damage_->write_unwritten(record_admitted);
    std::optional<std::string> refused = co_await std::move(rewriting);
    if (refused) {
      ++unwritten;
      unwritten_reason = std::move(*refused);
    }
  }
  // A record left unwritten is never a plain success: the answer names it and why.
  const std::string unwritten_text =
      unwritten == 0 ? std::string()
                     : fmt::format("; {} change(s) to the record of damaged payloads not written: {}", unwritten,
                                   unwritten_reason);
  if (!unwritten_text.empty() && report.findings.empty() && report.index_problems.empty()) {
    co_return std::unexpected(index_error(fmt::format("store verification checked {} payload(s), none damaged{}",
                                                      report.entries_checked, unwritten_text)));
  }
  if (!report.findings.empty() || !report.index_problems.empty()) {
    // The record left unwritten comes before the findings: a report that keeps only the answer's
    // start still tells that the record was not written.
    std::string text = fmt::format("store verification found {} damaged payload(s) in {} checked{}",
                                   report.findings.size(), report.entries_checked, unwritten_text);
    const std::size_t shown = std::min<std::size_t>(report.findings.size(), 16);
    for (std::size_t i = 0; i < shown; ++i) {
      text += fmt::format("; {}: {}", base::fmt_address(report.findings[i].address), report.findings[i].problem);
    }
    if (!report.index_problems.empty()) {
      text += fmt::format("; {} index file(s) not the ones the store wrote last", report.index_problems.size());
      const std::size_t listed = std::min<std::size_t>(report.index_problems.size(), 16);
      for (std::size_t i = 0; i < listed; ++i) text += "; " + report.index_problems[i];
    }
    // The check ran to its end: every finding is handed over, whatever its answer names (moved,
    // not copied: a store of many damaged entries holds their list once).
    *found = std::move(report.findings);
    co_return std::unexpected(index_error(text));
  }
  co_return report;
}

StoreError LocalImmutableStore::verify_stopped(const StoreError& refusal, std::string_view where,
                                               const VerifyReport& report) {
  std::string text = fmt::format("{}; store verification stopped {}, having found {} damaged payload(s) in {} checked",
                                 describe(refusal), where, report.findings.size(), report.entries_checked);
  const std::size_t shown = std::min<std::size_t>(report.findings.size(), 16);
  for (std::size_t i = 0; i < shown; ++i) {
    text += fmt::format("; {}: {}", base::fmt_address(report.findings[i].address), report.findings[i].problem);
  }
  // A check that stops after it read some groups' bucket records names what it found in them.
  if (!report.index_problems.empty()) {
    text += fmt::format("; {} index file(s) not the ones the store wrote last", report.index_problems.size());
    const std::size_t listed = std::min<std::size_t>(report.index_problems.size(), 16);
    for (std::size_t i = 0; i < listed; ++i) text += "; " + report.index_problems[i];
  }
  return index_error(text);
}

boost::asio::awaitable<std::uint64_t> LocalImmutableStore::evict(std::uint64_t max_capacity, std::uint8_t,
                                                                   MaintenanceObserver progress) {
  auto self = shared_from_this();
  const auto start = clock().monotonic_now();
  std::uint64_t evicted = 0;
  // An evicted entry is gone for good unless a remote holds every entry:
  // without that gate eviction drops nothing. Nor does a store that lost its lock file (logged).
  if (maintenance_pauses_.load() != 0 || !index_->remote_holds_every_entry() || index_->refused_write()) {
    record_duration(start);
    co_return 0;
  }
  auto permit = co_await eviction_permit_.acquire();
  if (!permit) {
    base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Evict oldest failed to get permit");
    record_duration(start);
    co_return 0;
  }
  if (maintenance_pauses_.load() != 0) {
    record_duration(start);
    co_return 0;
  }
  const std::uint64_t percent =
      options_.eviction_target_percent >= 1 && options_.eviction_target_percent <= 99 ? options_.eviction_target_percent : 80;
  const bool tagged_only = options_.tagged_entries;
  auto counted = [tagged_only](const ImmutableEntry& e) { return !tagged_only || (e.flags & ENTRY_FLAG_TAG) != 0; };
  // Behind the gate, a remote holds only what is marked as held there: an
  // entry without that mark is the only copy and is never dropped.
  auto remote_held = [](const ImmutableEntry& e) { return (e.flags & ENTRY_FLAG_TAG) != 0; };
  std::uint64_t counted_total = 0, bucket_counter = 0, group_counter = 0;
  bool begun = false;
  for (std::uint32_t g = 0; g < GROUP_COUNT && maintenance_pauses_.load() == 0; ++g) {
    ImmutableGroup& group = index_->group(g);
    // A group never used holds nothing in memory to evict.
    if (!group.is_opened()) continue;
    const std::uint64_t level = group.level.load();
    // Saturating: a capacity too large to multiply keeps everything.
    const unsigned __int128 wide = static_cast<unsigned __int128>(percent) * max_capacity / (level * 25600);
    const std::uint64_t target = wide > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(wide);
    std::vector<std::uint32_t> over;
    for (std::uint32_t b = 0; b < level; ++b) {
      const bool made_here = group.slot(b).make_once([] { return std::make_shared<ImmutableBucket>(); });
      if (made_here) continue;
      auto bucket = group.slot(b).bucket;
      SemaphorePermit read = co_await bucket->lock.read();
      std::uint64_t count = 0;
      for (std::uint64_t i = 0; i < bucket->entries.len(); ++i) count += counted(*bucket->entries.get(i)) ? 1 : 0;
      counted_total += count;
      if (count > target) over.push_back(b);
    }
    if (over.empty()) continue;
    if (!begun && progress) progress->eviction_begin(max_capacity);
    begun = true;
    ++group_counter;
    bucket_counter += over.size();
    for (std::uint32_t b : over) {
      auto bucket = group.bucket(b);
      std::uint64_t threshold = 0;
      {
        SemaphorePermit read = co_await bucket->lock.read();
        std::vector<std::uint64_t> oldest;  // a max-heap of the (m - T) smallest access times
        std::uint64_t m = 0;
        for (std::uint64_t i = 0; i < bucket->entries.len(); ++i) m += counted(*bucket->entries.get(i)) ? 1 : 0;
        if (m <= target) continue;
        const std::uint64_t keep_smallest = m - target;
        for (std::uint64_t i = 0; i < bucket->entries.len(); ++i) {
          const ImmutableEntry& e = *bucket->entries.get(i);
          if (!counted(e) || !remote_held(e)) continue;
          const std::uint64_t access = std::atomic_ref<const std::uint64_t>(e.last_access).load();
          if (oldest.size() < keep_smallest) {
            oldest.push_back(access);
            std::push_heap(oldest.begin(), oldest.end());
          } else if (access < oldest.front()) {
            std::pop_heap(oldest.begin(), oldest.end());
            oldest.back() = access;
            std::push_heap(oldest.begin(), oldest.end());
          }
        }
        if (oldest.empty()) continue;
        threshold = oldest.front();
      }
      SemaphorePermit write = co_await bucket->lock.write();
      BucketSnapshot snapshot = snapshot_bucket(*bucket);
      bucket->entries = {};
      bucket->positions = {};
      for (std::uint32_t position : snapshot.positions) {
        const ImmutableEntry& e = snapshot.entries[position];
        if (!counted(e) || !remote_held(e) || e.last_access > threshold) {
          bucket->positions.push(static_cast<std::uint32_t>(bucket->entries.len()));
          bucket->entries.push(e);
        }
      }
      group.dirty[b].store(1);
      const std::uint64_t dropped = snapshot.entries.size() - bucket->entries.len();
      evicted += dropped;
      if (dropped != 0 && progress) progress->eviction_progress(dropped);
    }
  }
  if (begun && progress) progress->eviction_end(evicted);
  if (evicted != 0) {
    base::kestrine_log(LogLevel::Debug, IMMUTABLE_STORE_LOG_TARGET, "Evicted {} of {} fragments from {} buckets across {} groups",
                       evicted, counted_total, bucket_counter, group_counter);
  }
  permit->release();
  record_duration(start);
  co_return evicted;
}

boost::asio::awaitable<void> LocalImmutableStore::pause_maintenance(bool keep_paused) {
  auto self = shared_from_this();
  maintenance_pauses_.fetch_add(1);
  {
    auto eviction = co_await eviction_permit_.acquire();
    auto compaction = co_await compaction_permit_.acquire();
  }
  if (!keep_paused) maintenance_pauses_.fetch_sub(1);
}

boost::asio::awaitable<std::expected<void, error_set::StorageError>> LocalImmutableStore::evict(
    std::uint64_t capacity, bool flag, MaintenanceObserver observer) {
  ImmutableStore& self = *this;
  auto evict_awaitable = self.evict(capacity, static_cast<std::uint8_t>(flag ? 1 : 0), std::move(observer));
  (void)co_await std::move(evict_awaitable);
  co_return std::expected<void, error_set::StorageError>{};
}

// ---------------------------------------------------------------------------
// Fragment verification

boost::asio::awaitable<StoreResult<FragmentVerification>> LocalImmutableStore::verify_fragment(
    base::Address address, base::AddressContext partition, std::uint32_t level, bool drop_unserviceable) {
  auto self = shared_from_this();
  if (!directory_) {
    base::kestrine_log(LogLevel::Error, IMMUTABLE_STORE_LOG_TARGET, "Cannot verify fragment, no path to store");
    co_return std::unexpected(StoreError::make(error_set::NotFound{}));
  }
  // Dropping what cannot be served is a write from here to the end (the record of damage, the
  // bucket's entries): one look, its token held to the end.
  StoreLockWatch::WriteToken write_under_way;
  if (drop_unserviceable) {
    auto admitted = index_->admitted_write();
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    write_under_way = std::move(*admitted);
  }
  const StoreLockWatch::WriteToken* admitted = drop_unserviceable ? &write_under_way : nullptr;
  if (level < 1 || level > 3) level = 3;
  FragmentVerification outcome;
  outcome.group_index = address.hash.bytes[0];
  std::vector<ImmutableEntry> distinct;
  {
    ImmutableGroup& group = index_->group(outcome.group_index);
    {
      auto opening = index_->open_group(outcome.group_index, admitted);
      auto opened = co_await std::move(opening);
      if (!opened) co_return std::unexpected(with_context(std::move(opened.error()), "Failed to deserialize store data."));
    }
    std::shared_ptr<ImmutableBucket> held_bucket;
    // The bucket's file refuses its load: its beside entries are searched, and the refusal is
    // the answer for an address they do not hold.
    std::shared_ptr<BesideEntries> beside;
    std::optional<StoreError> refusal;
    SemaphorePermit permit;
    for (;;) {
      const std::uint32_t seen = group.level.load();
      const std::uint32_t b = bucket_of(seen, address.hash.bytes[1]);
      held_bucket = group.bucket(b);
      permit = co_await held_bucket->lock.read();
      if (group.level.load() != seen) continue;
      if (!held_bucket->loaded.load()) {
        permit.release();
        auto load_bucket_awaitable = index_->load_bucket(held_bucket, seen, outcome.group_index, b, admitted);
        auto loaded = co_await std::move(load_bucket_awaitable);
        if (!loaded) {
          beside = group.beside(b);
          if (!beside) co_return std::unexpected(with_context(std::move(loaded.error()), "Failed to deserialize store data."));
          permit = co_await held_bucket->lock.read();
          if (group.level.load() != seen) continue;
          if (!beside->bucket.loaded.load()) {
            co_return std::unexpected(with_context(std::move(loaded.error()), "Failed to deserialize store data."));
          }
          refusal = std::move(loaded.error());
          outcome.bucket_index = b;
          break;
        }
        continue;
      }
      outcome.bucket_index = b;
      break;
    }
    ImmutableBucket* bucket = beside ? &beside->bucket : held_bucket.get();
    outcome.index_path = fan_out_index_path(*directory_, outcome.group_index, outcome.bucket_index);
    base::AddressContext key_partition = level >= 2 ? partition : base::AddressContext{};
    base::Address key{address.hash, level == 3 ? address.context : base::AddressContext{}};
    BucketSearch search = find_bucket_entry(*bucket, key_partition, key, static_cast<int>(level));
    if (search.level == MatchLevel::MatchNone || static_cast<std::uint32_t>(search.level) < level) {
      if (refusal && !beside->lost.empty()) *refusal = with_context(std::move(*refusal), beside->lost);
      if (refusal) co_return std::unexpected(with_context(std::move(*refusal), "Failed to deserialize store data."));
      co_return std::unexpected(store_error_address_not_found(address));
    }
    auto shares_key = [&](const ImmutableEntry& e) {
      return e.hash == address.hash && (level < 2 || e.partition == partition);
    };
    auto add = [&](std::uint64_t p) {
      const ImmutableEntry& e = sorted_entry(*bucket, p);
      outcome.matches.push_back(FragmentMatch{e, p, *bucket->positions.get(p)});
      auto same_data = [&](const ImmutableEntry& d) {
        return d.flags == e.flags && d.size_payload == e.size_payload && d.size_content == e.size_content &&
               d.pack_offset == e.pack_offset && d.pack_file == e.pack_file && d.last_access == e.last_access;
      };
      if (std::none_of(distinct.begin(), distinct.end(), same_data)) distinct.push_back(e);
    };
    add(search.found);
    if (level < 3) {
      const std::uint64_t n = bucket->positions.len();
      bool up = true, down = true;
      for (std::uint64_t step = 1; up || down; ++step) {
        if (down) {
          if (search.found >= step && shares_key(sorted_entry(*bucket, search.found - step))) add(search.found - step);
          else down = false;
        }
        if (up) {
          if (search.found + step < n && shares_key(sorted_entry(*bucket, search.found + step))) add(search.found + step);
          else up = false;
        }
      }
    }
    outcome.entry_count = bucket->entries.len();
    outcome.packfile_entry_count = distinct.size();
  }
  std::vector<ImmutableEntry> failed;
  bool missing_payload = false;
  for (const ImmutableEntry& d : distinct) {
    if (d.flags & ENTRY_FLAG_OBLITERATED) continue;
    if (d.pack_file == 0) {
      outcome.error = "no payload stored";
      missing_payload = true;
      continue;
    }
    auto bytes = co_await read_entry_payload(outcome.group_index, d);
    if (!bytes) {
      // A copy its packfile no longer holds goes on record as a read puts it there.
      const base::Address address{d.hash, d.context};
      auto noting = note_if_copy_lost(outcome.group_index, d, d.partition, address);
      co_await std::move(noting);
      co_return std::unexpected(with_context(std::move(bytes.error()), "Failed to load payload from local storage."));
    }
    base::Hash computed;
    if (d.flags & COMPRESSION_BITS) {
      auto content = decompress_fragment(base::Fragment{d.flags, d.size_payload, d.size_content}, bytes->span());
      if (!content) {
        base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Failed to decompress payload for data {}: {}",
                           entry_text(d), content.error().display());
        outcome.error = "payload decompression failed";
        failed.push_back(d);
        continue;
      }
      computed = payload_hash(content->content.span());
    } else {
      computed = payload_hash(bytes->span());
    }
    if (computed != address.hash) {
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                         "Loaded {} bytes from packstore from packfile {} at offset {} with length {}, but the actual "
                         "hash ({}) did not match the expected value",
                         bytes->size(), d.pack_file, d.pack_offset, d.size_payload, base::fmt_hash(computed));
      outcome.error = fmt::format("hash mismatch: expected {}, got {}", base::fmt_hash(address.hash),
                                  base::fmt_hash(computed));
      failed.push_back(d);
    }
  }
  if (!drop_unserviceable && !failed.empty()) {
    // Found failing its check, each entry of the copy goes on the record of damage as a read puts
    // it there, so that the next put of the content writes it again (and does not take the entry's
    // word for it). The record's writes are one write: one look at the lock file for them all.
    StoreLockWatch::WriteToken record_write;
    if (auto admitted_now = index_->admitted_write()) record_write = std::move(*admitted_now);
    for (const FragmentMatch& match : outcome.matches) {
      const ImmutableEntry& e = match.entry;
      if (std::none_of(failed.begin(), failed.end(), [&](const ImmutableEntry& f) { return same_location(e, f); })) continue;
      auto noting = damage_->note(e.partition, base::Address{e.hash, e.context}, &record_write);
      co_await std::move(noting);
    }
  }
  if (drop_unserviceable && !failed.empty()) {
    // A stored copy that fails its check is not taken out: the packfile put
    // back whole reads as before. Each entry of it goes on the record of
    // damage, so that the next put of the content writes it again, and its
    // packfile takes no more appends.
    for (const FragmentMatch& match : outcome.matches) {
      const ImmutableEntry& e = match.entry;
      if (std::none_of(failed.begin(), failed.end(), [&](const ImmutableEntry& f) { return same_location(e, f); })) continue;
      auto noting = damage_->note(e.partition, base::Address{e.hash, e.context}, admitted);
      co_await std::move(noting);
    }
    for (const ImmutableEntry& f : failed) {
      auto setting_aside = packstores_->get(outcome.group_index)->set_packfile_aside(f.pack_file);
      co_await std::move(setting_aside);
    }
    base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                       "The stored payload of {} fails its check: noted as damaged, for its content to be stored again",
                       base::fmt_address(address));
  }
  if (drop_unserviceable && missing_payload) {
    auto locked = co_await lock_bucket_for_write(address.hash, false, admitted);
    if (!locked) co_return std::unexpected(with_context(std::move(locked.error()), "Failed to deserialize store data."));
    ImmutableBucket& bucket = *locked->bucket;
    BucketSnapshot snapshot = snapshot_bucket(bucket);
    bucket.entries = {};
    bucket.positions = {};
    std::uint64_t dropped = 0;
    for (std::uint32_t position : snapshot.positions) {
      const ImmutableEntry& e = snapshot.entries[position];
      const bool unserviceable = e.pack_file == 0;
      if (unserviceable && e.hash == address.hash && (e.flags & ENTRY_FLAG_OBLITERATED) == 0) {
        ++dropped;
        continue;
      }
      bucket.positions.push(static_cast<std::uint32_t>(bucket.entries.len()));
      bucket.entries.push(e);
    }
    base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                       "Verify dropped {} unserviceable association(s) for {}, across every partition that held one. "
                       "The payload has to be stored again",
                       dropped, base::fmt_address(address));
    index_->group(locked->group).dirty[locked->index].store(1);
    locked->permit.release();
    (void)co_await index_->flush(false);
    outcome.dropped = true;
  }
  co_return outcome;
}

}  // namespace kestrine::storage
