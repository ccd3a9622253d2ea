#include "kestrine/storage/mutable_store.h"

#include <boost/asio/this_coro.hpp>
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>

#include "common/async/one_shot.h"
#include "common/async/task_set.h"
#include "common/async/timer.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/storage/corrupt_buckets.h"
#include "kestrine/storage/fanout_commit.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/storage/mutable_bucket_format.h"
#include "kestrine/storage/mutable_upgrade.h"
#include "kestrine/storage/rebuilt_files.h"

namespace kestrine::storage {

namespace {

using base::LogLevel;
using base::MutableBucket;
using base::MutableEntry;
using vellumo::common::async::Channel;
using vellumo::common::async::SemaphorePermit;

// The largest bucket file a look-up's first use of a group reads in the job
// that reads the group's level; a larger one is loaded the usual way.
constexpr std::uint64_t FIRST_LOOK_BUCKET_LIMIT = 4ull << 20;

// The groups whose bucket files one job of the load ahead reads, and the most
// bytes it reads (the rest is loaded bucket by bucket).
constexpr std::uint32_t LOAD_AHEAD_BATCH = 8;
constexpr std::uint64_t LOAD_AHEAD_READ_LIMIT = 16ull << 20;
// The most an I/O thread keeps of the buffer it reads bucket files into aside.
constexpr std::size_t LOAD_AHEAD_KEPT_BUFFER = 256u << 10;

constexpr std::string_view IMMUTABLE_STORE_LOG_TARGET = "kestrine_storage::local::immutable_store";

bool is_zero(const MutableValue& value) {
  return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}

std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The parsed records and positions copied into the bucket's chunks a chunk
// at a time (a full chunk is not zeroed first).
template <class Vec, class T>
Vec grow_vec_of(const std::vector<T>& items) {
  base::SliceReader reader(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(items.data()), items.size() * sizeof(T)));
  auto copied = Vec::read_from(reader, items.size());
  // The reader holds exactly the bytes asked for: the copy cannot fall short.
  return copied ? std::move(*copied) : Vec{};
}

void install(MutableBucket& bucket, const ParsedMutableBucket& parsed) {
  bucket.entries = grow_vec_of<decltype(bucket.entries)>(parsed.records);
  bucket.positions = grow_vec_of<decltype(bucket.positions)>(parsed.positions);
  bucket.version = parsed.version;
  bucket.loaded.store(true);
}

// The checked file's records and positions copied straight from its bytes
// into the bucket's chunks: the file holds them as memory does (the chunks
// are written back as they are).
template <class Vec>
Vec grow_vec_from_bytes(std::span<const std::uint8_t> bytes, std::uint64_t count) {
  base::SliceReader reader(bytes);
  auto copied = Vec::read_from(reader, count);
  // The check saw every byte asked for: the copy cannot fall short.
  return copied ? std::move(*copied) : Vec{};
}

void install(MutableBucket& bucket, const MutableBucketView& view) {
  static_assert(std::endian::native == std::endian::little, "bucket files hold positions little-endian");
  bucket.entries = grow_vec_from_bytes<decltype(bucket.entries)>(view.records, view.count);
  bucket.positions = grow_vec_from_bytes<decltype(bucket.positions)>(view.positions, view.count);
  bucket.version = view.version;
  bucket.loaded.store(true);
}

// Why a checked bucket file is not bucket `b` of `group` at `level` (see `misplaced_record`); a
// record's key follows its 16-byte context.
std::optional<std::string> misplaced_key(const MutableBucketView& view, std::uint32_t group, std::uint32_t level,
                                         std::uint32_t b) {
  return misplaced_record(view.records, MUTABLE_RECORD_SIZE, sizeof(base::AddressContext), view.count, group, level, b);
}

// A bucket file read ahead of the bucket's own load, installed under the
// bucket's locks: a missing file is an empty bucket (unless `missing_is_lost`:
// the group's marker records every bucket's file), and only a file that checks
// out as bucket `b` of `group` at `level` is taken; anything else is left to the
// usual load to report.
void install_read_ahead(MutableBucket& bucket, const PlainBucketFile& file, bool missing_is_lost, std::uint32_t group,
                        std::uint32_t level, std::uint32_t b) {
  if (file.kind == PlainBucketFile::Kind::Missing) {
    if (!missing_is_lost) install(bucket, ParsedMutableBucket{});
    return;
  }
  const std::span<const std::uint8_t> bytes(file.bytes.data(), file.bytes.size());
  MutableBucketCheck checked = check_mutable_bucket(bytes, bytes.size());
  if (auto* ok = std::get_if<MutableBucketView>(&checked); ok && !misplaced_key(*ok, group, level, b)) install(bucket, *ok);
}

void insert_sorted(MutableBucket& bucket, const MutableEntry& entry) {
  auto lookup = base::find_entry_by_address(bucket, entry.hash, entry.context);
  bucket.positions.insert(lookup.position, static_cast<std::uint32_t>(bucket.entries.len()));
  bucket.entries.push(entry);
}

const MutableEntry& sorted_entry(const MutableBucket& bucket, std::uint64_t sorted_position) {
  return *bucket.entries.get(*bucket.positions.get(sorted_position));
}

}  // namespace

const char* mutable_store_version_name(MutableStoreVersion version) {
  switch (version) {
    case MutableStoreVersion::Initial: return "Initial";
    case MutableStoreVersion::TypedItems: return "TypedItems";
    case MutableStoreVersion::LazyFanOut: return "LazyFanOut";
  }
  return "Initial";
}

base::Hash typed_key_of(const base::Hash& key, std::uint32_t key_type) {
  base::Hash typed = key;
  typed.bytes[2] = static_cast<std::uint8_t>(key_type & 0xFF);
  return typed;
}

// ---------------------------------------------------------------------------
// Listing stream

MutableEntryStream::~MutableEntryStream() {
  if (channel_) channel_->close();
}

boost::asio::awaitable<std::optional<MutableListItem>> MutableEntryStream::next() {
  if (ended_ || !channel_) co_return std::nullopt;
  auto item = co_await channel_->receive();
  if (!item) {
    ended_ = true;
    co_return std::nullopt;
  }
  if (!*item) ended_ = true;  // a group's error ends the stream
  co_return std::move(*item);
}

boost::asio::awaitable<StoreResult<std::vector<MutableListEntry>>> MutableEntryStream::collect() {
  std::vector<MutableListEntry> entries;
  for (;;) {
    auto item = co_await next();
    if (!item) co_return entries;
    if (!*item) co_return std::unexpected(std::move(item->error()));
    entries.push_back(**item);
  }
}

// ---------------------------------------------------------------------------
// Construction and open

struct MutableStore::Private {};

MutableStore::MutableStore(Private, std::optional<fs::path> directory, MutableStoreOptions options)
    : directory_(std::move(directory)),
      options_(std::move(options)),
      bucket_groups_(GROUP_COUNT),
      groups_(new MutableGroup[GROUP_COUNT]) {}

MutableStore::~MutableStore() = default;

const vellumo::common::Clock& MutableStore::clock() const {
  return options_.clock ? *options_.clock : vellumo::common::system_clock();
}

boost::asio::awaitable<StoreResult<std::shared_ptr<MutableStore>>> MutableStore::open(std::optional<fs::path> root,
                                                                                     MutableStoreOptions options) {
  if (!is_fan_out_level(options.initial_level)) options.initial_level = 1;
  if (options.bucket_threshold == 0) options.bucket_threshold = 1;
  if (!root) {
    auto store = std::make_shared<MutableStore>(Private{}, std::nullopt, options);
    for (std::size_t g = 0; g < GROUP_COUNT; ++g) {
      store->groups_[g].level = options.initial_level;
      store->groups_[g].bucket_threshold = options.bucket_threshold;
      store->groups_[g].store_version = 3;
    }
    co_return store;
  }
  fs::path dir = *root / "mutable";
  fs::path canonical = dir;
  if (!options.folder_resolved) {
    // A folder already there costs no hand-off; one missing is made first.
    std::error_code ec;
    canonical = fs::canonical(dir, ec);
    if (ec || !fs::is_directory(canonical, ec)) {
      auto op = io::create_dir_all(dir);
      (void)co_await std::move(op);  // the canonical path below reports a real problem
      ec.clear();
      canonical = fs::canonical(dir, ec);
    }
    if (ec) {
      co_return std::unexpected(
          index_io_error(io::IoError::from_errno(ec.value()), "acquiring mutable store lock"));
    }
  }
  auto lock_op = io::wait_for_file_lock(canonical / "lock", options.lock_clock);
  auto lock = co_await std::move(lock_op);
  if (!lock) {
    co_return std::unexpected(
        index_io_error(lock.error(), fmt::format("acquiring mutable store lock {}", (canonical / "lock").string())));
  }

  auto exists = [](fs::path path) -> boost::asio::awaitable<bool> {
    auto op = io::symlink_metadata(std::move(path));
    auto meta = co_await std::move(op);
    co_return meta.has_value() && meta->is_dir();
  };
  // The index folder, its markers and the version file, in one job.
  auto surveying = survey_store_folder(dir, "version", "");
  StoreFolderSurvey survey = co_await std::move(surveying);
  const bool index_existed = survey.index_exists;

  MutableStoreVersion version = MutableStoreVersion::Initial;
  // What no version of the store writes in the version file (another file's bytes, a flipped
  // byte): damage, told as such, never taken for a newer program's store.
  std::optional<std::string> version_damage;
  {
    const io::IoResult<io::SharedBytes>& bytes = survey.file;
    if (survey.file_link) {
      // A link in its place: never read through, told as damage like a file no version writes.
      version_damage = link_damage(*survey.file_link);
    } else if (bytes) {
      std::uint32_t value = bytes->size() >= 4 ? read_u32(bytes->data()) : 0;
      if (bytes->size() >= 4 && (value == 2 || value == 3)) {
        version = static_cast<MutableStoreVersion>(value);
      } else if (bytes->size() == 4 && value > 3 && value <= MAX_NEWER_MUTABLE_STORE_VERSION) {
        // Written by a newer program: refused, and the file left as it is.
        co_return std::unexpected(with_context(
            index_error(fmt::format("{} (version file {})", INCOMPATIBLE_MUTABLE_BUCKET_TEXT, (dir / "version").string())),
            "Failed to open mutable store"));
      } else if (bytes->size() >= 4 && value > 3) {
        std::string start;
        for (std::size_t at = 0; at < std::min<std::size_t>(bytes->size(), 8); ++at) {
          start += fmt::format("{:02x}", bytes->data()[at]);
        }
        version_damage = fmt::format("damaged (it holds {} bytes beginning {}, which no version of the store writes)",
                                     bytes->size(), start);
      } else {
        base::kestrine_log(LogLevel::Debug, MUTABLE_STORE_LOG_TARGET, "Mutable store NOT at latest version: {}",
                           mutable_store_version_name(version));
      }
    }
  }
  // A version file lost (missing, cut short or emptied) over an index whose
  // groups carry level markers: only the current version writes markers, so
  // the file is rebuilt as that version and the rebuild reported, instead of
  // taking the store for an initial one that needs an upgrade from a server.
  if (!survey.file && !survey.file_link && !io::is_absent(survey.file.error())) {
    // Not a file that can be read (a folder in its place): refused, naming it.
    co_return std::unexpected(index_error(fmt::format("Failed to read the mutable store's version file {}: {}",
                                                      (dir / "version").string(), survey.file.error().to_string())));
  }
  if (version_damage && !(index_existed && survey.any_marker)) {
    // Without level markers the index does not tell which version wrote it: refused, naming the
    // file, which is left as it is.
    co_return std::unexpected(with_context(index_error(fmt::format("The mutable store's version file {} is {}",
                                                                   (dir / "version").string(), *version_damage)),
                                           "Failed to open mutable store"));
  }
  if (version == MutableStoreVersion::Initial && index_existed && survey.any_marker) {
    std::array<std::uint8_t, 4> bytes = {static_cast<std::uint8_t>(MutableStoreVersion::LazyFanOut), 0, 0, 0};
    auto op = io::write_then_rename(dir / "version.tmp", dir / "version", io::write_options(),
                                    io::chunked_from(io::SharedBytes::copy_of(std::span<const std::uint8_t>(bytes))));
    auto written = co_await std::move(op);
    if (!written) {
      co_return std::unexpected(index_error(fmt::format("Failed to rebuild the mutable store's version file {}: {}",
                                                        (dir / "version").string(), written.error().to_string())));
    }
    const std::string damage = version_damage ? *version_damage : survey.file ? "cut short" : "missing";
    report_file_rebuilt(dir / "version", "keyed store version", damage, MUTABLE_STORE_LOG_TARGET,
                              fmt::format("Rebuilt the mutable store's version file {} as version 3: it was {}, and "
                                          "the store's index holds level markers, which only that version writes",
                                          (dir / "version").string(), damage));
    version = MutableStoreVersion::LazyFanOut;
  }
  // Typed buckets an upgrade left beside the initial ones: finished at
  // version 2, dropped before it.
  // Settling or a version written may have changed the folder: the survey's answers are asked again then.
  bool surveyed_anew = false;
  if (index_existed && version != MutableStoreVersion::LazyFanOut) {
    auto settling = settle_typed_buckets(dir, version == MutableStoreVersion::TypedItems);
    auto settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    surveyed_anew = true;
  }
  bool needs_upgrade = false;
  if (version == MutableStoreVersion::Initial) {
    surveyed_anew = true;
    std::uint32_t value = index_existed ? 1 : 3;
    needs_upgrade = index_existed;
    std::array<std::uint8_t, 4> bytes = {static_cast<std::uint8_t>(value), 0, 0, 0};
    auto op = io::write_then_rename(dir / "version.tmp", dir / "version", io::write_options(),
                                    io::chunked_from(io::SharedBytes::copy_of(std::span<const std::uint8_t>(bytes))));
    auto written = co_await std::move(op);
    if (!written) co_return std::unexpected(index_io_error(written.error(), "Failed to upgrade mutable store"));
  }
  bool index_exists = index_existed;
  bool any_marker = survey.any_marker;
  if (surveyed_anew) {
    auto checking = exists(dir / "index");
    index_exists = co_await std::move(checking);
    any_marker = false;
    if (index_exists) {
      auto probe = any_group_marker(dir);
      any_marker = co_await std::move(probe);
    }
  }

  // A group marker anywhere: each group's level is read on the group's first use. Without one,
  // every group is read now, as the format of the groups depends on what they all hold.
  const bool lazy_levels = index_exists && any_marker;
  std::vector<LevelMarkerState> levels(GROUP_COUNT);
  if (index_exists && !lazy_levels) {
    auto levels_op = open_group_levels(dir, "mutable");
    auto opened = co_await std::move(levels_op);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    levels = std::move(*opened);
  }

  bool any_marked = lazy_levels || std::any_of(levels.begin(), levels.end(), [](const LevelMarkerState& level) {
    return level.kind == LevelMarkerState::Kind::Marked;
  });
  std::uint32_t default_level = options.initial_level;
  std::uint32_t format = 3;
  if (!any_marked && index_exists && version == MutableStoreVersion::TypedItems) {
    default_level = MAX_FAN_OUT_LEVEL;
    format = 2;
  }
  auto store = std::make_shared<MutableStore>(Private{}, dir, options);
  // Every write the store starts from now on looks first whether its lock file still stands at
  // its path.
  store->lock_watch_ = std::make_shared<StoreLockWatch>(io::locked_file_of(canonical / "lock", *lock), options.clock);
  store->locked_file_ = store->lock_watch_->file();
  store->lock_ = std::move(*lock);
  store->needs_upgrade_ = needs_upgrade;
  for (std::size_t g = 0; g < GROUP_COUNT; ++g) {
    MutableGroup& group = store->groups_[g];
    set_group_level(group, levels[g], default_level);
    group.store_version = format;
    group.bucket_threshold = options.bucket_threshold;
    if (lazy_levels) group.opened.store(false);
  }
  store->empty_group_level_ = default_level;
  co_return store;
}

boost::asio::awaitable<StoreResult<void>> MutableStore::open_group(std::uint32_t group,
                                                                 const StoreLockWatch::WriteToken* admitted) {
  MutableGroup& state = groups_[group];
  if (state.is_opened()) co_return StoreResult<void>{};
  auto admit = [this, admitted] { return admitted_step(admitted); };
  auto reading = open_group_level(state, *directory_, group, "mutable", empty_group_level_, admit);
  co_return co_await std::move(reading);
}

// ---------------------------------------------------------------------------
// Bucket files

boost::asio::awaitable<StoreResult<void>> MutableStore::load_bucket(MutableBucket& bucket, std::uint32_t group,
                                                                    std::uint32_t bucket_index, bool report_corrupt,
                                                                    const StoreLockWatch::WriteToken* admitted) {
  if (bucket.loaded.load() || !directory_) co_return StoreResult<void>{};
  auto guard = co_await bucket.file_lock.lock();
  if (bucket.loaded.load()) co_return StoreResult<void>{};
  if (!bucket.refused_load.empty()) co_return std::unexpected(index_error(bucket.refused_load));
  fs::path path = fan_out_index_path(*directory_, group, bucket_index);
  auto prefix_op = io::read_prefix(path, bucket_read_options(), MUTABLE_BUCKET_READ_AHEAD);
  auto prefix = co_await std::move(prefix_op);
  if (!prefix) {
    if (io::is_absent(prefix.error())) {
      // Lost, when the group's marker records every bucket's file: refused at every load while
      // it is missing (never taken for an empty bucket that a put would write anew), and read
      // as before once it is back.
      if (missing_bucket_is_damage(groups_[group], remote_holds_every_entry_.load())) {
        base::kestrine_log(LogLevel::Warn, MUTABLE_STORE_LOG_TARGET, "Mutable bucket {} is missing", path.string());
        co_return std::unexpected(index_error(missing_bucket_text("mutable", path)));
      }
      install(bucket, ParsedMutableBucket{});
      co_return StoreResult<void>{};
    }
    co_return std::unexpected(index_error(
        fmt::format("opening mutable store bucket file {}: {}", path.string(), prefix.error().to_string())));
  }
  std::uint64_t size = prefix->info.size;
  auto whole_op = read_whole_bucket(*prefix, MUTABLE_BUCKET_SIZE_LIMIT);
  auto whole = co_await std::move(whole_op);
  MutableBucketCheck parsed =
      !whole ? MutableBucketCheck(CorruptMutableBucket{whole.error()}) : check_mutable_bucket(whole->span(), size);
  // Another bucket's file in this one's place is damage as one that does not parse: refused,
  // never written over, read again once the bucket's own file is back.
  if (auto* ok = std::get_if<MutableBucketView>(&parsed)) {
    if (auto misplaced = misplaced_key(*ok, group, groups_[group].level.load(), bucket_index)) {
      parsed = CorruptMutableBucket{std::move(*misplaced)};
    }
  }
  if (auto* incompatible = std::get_if<IncompatibleMutableBucket>(&parsed)) {
    (void)incompatible;
    co_return std::unexpected(
        with_context(index_error(INCOMPATIBLE_MUTABLE_BUCKET_TEXT), "Failed to deserialize storage bucket"));
  }
  if (auto* ok = std::get_if<MutableBucketView>(&parsed)) {
    install(bucket, *ok);
    co_return StoreResult<void>{};
  }
  const std::string& reason = std::get<CorruptMutableBucket>(parsed).reason;
  if (report_corrupt) {
    co_return std::unexpected(index_error(fmt::format("corrupt mutable store bucket {}: {}", path.string(), reason)));
  }
  if (remote_holds_every_entry_.load()) {
    // The reset removes the file: a store that lost its lock file leaves it to the one that holds
    // it, and a new store waits for the removal under way.
    auto admission = admitted_step(admitted);
    if (!admission) co_return std::unexpected(std::move(admission.error()));
    const StoreLockWatch::WriteToken write_under_way = std::move(*admission);
    // A remote holds every entry: the records come back on the next sync.
    base::kestrine_log(LogLevel::Warn, MUTABLE_STORE_LOG_TARGET,
                       "Resetting corrupt mutable bucket {} after deserialize failure: {}. Bucket lookup state lost; "
                       "entries repopulate from the immutable store / remote on next sync.",
                       path.string(), reason);
    auto remove_op = io::remove_file(path);
    auto removed = co_await std::move(remove_op);
    if (!removed && !io::is_absent(removed.error())) {
      co_return std::unexpected(index_io_error(removed.error(), "Failed to remove corrupt mutable store bucket"));
    }
    install(bucket, ParsedMutableBucket{});
    co_return StoreResult<void>{};
  }
  // Nothing else holds these records: the file stays where it is, untouched,
  // and the bucket refuses every load (a later process finds it corrupt
  // again), so that no write replaces it and a whole copy put back in its
  // place reads as before.
  base::kestrine_log(LogLevel::Warn, MUTABLE_STORE_LOG_TARGET, "Corrupt mutable bucket {} left in place: {}",
                     path.string(), reason);
  bucket.refused_load = fmt::format("corrupt mutable store bucket {}: {}", path.string(), reason);
  co_return std::unexpected(index_error(bucket.refused_load));
}

boost::asio::awaitable<void> MutableStore::open_group_for_key(std::uint32_t group, std::uint8_t key_byte) {
  MutableGroup& state = groups_[group];
  std::uint32_t level = 0;
  PlainBucketFile file;
  {
    auto guard = co_await state.open_lock.lock();
    if (state.is_opened()) co_return;
    struct FirstLook {
      std::optional<LevelMarkerState> state;
      PlainBucketFile file;
    };
    auto look = [root = *directory_, group, empty_level = empty_group_level_, key_byte] {
      FirstLook found;
      found.state = quick_group_level_of(group_folder(root, group));
      if (!found.state) return found;
      const std::uint32_t at = bucket_of(level_of_state(*found.state, empty_level), key_byte);
      found.file = read_plain_bucket_file(AT_FDCWD, fan_out_index_path(root, group, at), FIRST_LOOK_BUCKET_LIMIT);
      return found;
    };
    auto looking = io::run_blocking<FirstLook>(std::move(look));
    FirstLook found = co_await std::move(looking);
    // A group that needs more than the quick read is left to `open_group`.
    if (!found.state) co_return;
    apply_group_level(state, *found.state, empty_group_level_);
    level = state.level.load();
    file = std::move(found.file);
  }
  if (file.kind == PlainBucketFile::Kind::Left) co_return;
  const std::uint32_t b = bucket_of(level, key_byte);
  auto bucket = bucket_groups_[group].bucket(b);
  SemaphorePermit write = co_await bucket->lock.write();
  if (state.level.load() != level || bucket->loaded.load()) co_return;
  auto file_guard = co_await bucket->file_lock.lock();
  if (bucket->loaded.load() || !bucket->refused_load.empty()) co_return;
  install_read_ahead(*bucket, file, missing_bucket_is_damage(state, remote_holds_every_entry_.load()), group, level, b);
}

boost::asio::awaitable<StoreResult<void>> MutableStore::write_bucket(MutableBucket& bucket, fs::path path,
                                                                     std::uint32_t group, std::uint32_t bucket_index,
                                                                     bool sync, std::optional<std::uint32_t> level_stamp) {
  if (bucket.entries.len() != bucket.positions.len()) {
    co_return std::unexpected(index_error("mutable store bucket entry and index count mismatch"));
  }
  const std::uint32_t stamp = level_stamp ? *level_stamp : groups_[group].disk_level.load();
  auto header = std::make_shared<std::array<std::uint8_t, MUTABLE_BUCKET_HEADER_SIZE>>(
      mutable_bucket_header(groups_[group].store_version, static_cast<std::uint32_t>(bucket.entries.len()), stamp));
  io::ChunkedBytes data;
  data.chunks.push_back(std::span<const std::uint8_t>(*header));
  for (std::size_t k = 0; k < bucket.positions.chunk_count(); ++k) data.chunks.push_back(bucket.positions.chunk_bytes(k));
  for (std::size_t k = 0; k < bucket.entries.chunk_count(); ++k) data.chunks.push_back(bucket.entries.chunk_bytes(k));
  // The checksum of what follows the header, as written.
  const std::uint32_t checksum = bucket_checksum(std::span<const std::span<const std::uint8_t>>(data.chunks).subspan(1));
  seal_bucket_header(*header, stamp, checksum);
  data.owner = header;
  auto write_op = replace_bucket_file(path, io::write_options(), std::move(data), sync, IMMUTABLE_STORE_LOG_TARGET);
  io::IoResult<void> written = co_await std::move(write_op);
  if (written) {
    if (!sync) groups_[group].unsynced.mark_bucket(bucket_index);
    co_return StoreResult<void>{};
  }
  bucket_groups_[group].dirty[bucket_index].store(1);
  co_return std::unexpected(index_io_error(written.error(), "writing mutable store bucket"));
}

boost::asio::awaitable<StoreResult<void>> MutableStore::flush_bucket(MutableBucket& bucket, std::uint32_t group,
                                                                     std::uint32_t bucket_index, bool sync) {
  if (bucket.entries.len() == 0) co_return StoreResult<void>{};
  auto guard = co_await bucket.file_lock.lock();
  if (bucket_groups_[group].dirty[bucket_index].exchange(0) == 0) co_return StoreResult<void>{};
  auto index_path = fan_out_index_path(*directory_, group, bucket_index);
  auto write_bucket_awaitable = write_bucket(bucket, std::move(index_path), group, bucket_index,
                                             sync);
  co_return co_await std::move(write_bucket_awaitable);
}

// ---------------------------------------------------------------------------
// Operations

struct MutableStore::LockedBucket {
  std::shared_ptr<MutableBucket> bucket;
  SemaphorePermit permit;
  std::uint32_t group = 0;
  std::uint32_t index = 0;
};

boost::asio::awaitable<StoreResult<MutableStore::LockedBucket>> MutableStore::lock_bucket_for_write(
    const base::Hash& typed, const char* load_context, const StoreLockWatch::WriteToken* admitted) {
  std::uint32_t g = typed.bytes[0];
  {
    auto opening = open_group(g, admitted);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(with_context(std::move(opened.error()), load_context));
  }
  for (;;) {
    std::uint32_t level = groups_[g].level.load();
    std::uint32_t b = bucket_of(level, typed.bytes[1]);
    auto bucket = bucket_groups_[g].bucket(b);
    SemaphorePermit permit = co_await bucket->lock.write();
    if (groups_[g].level.load() != level) continue;
    if (directory_ && !bucket->loaded.load()) {
      auto load_bucket_awaitable = load_bucket(*bucket, g, b, options_.report_corrupt, admitted);
      auto loaded = co_await std::move(load_bucket_awaitable);
      if (!loaded) co_return std::unexpected(with_context(std::move(loaded.error()), load_context));
    }
    co_return LockedBucket{std::move(bucket), std::move(permit), g, b};
  }
}

boost::asio::awaitable<StoreResult<std::optional<MutableValue>>> MutableStore::load(base::AddressContext partition,
                                                                                    base::Hash key,
                                                                                    std::uint32_t key_type) {
  base::Hash typed = typed_key_of(key, key_type);
  std::uint32_t g = typed.bytes[0];
  if (directory_ && !groups_[g].is_opened()) {
    auto first_look = open_group_for_key(g, typed.bytes[1]);
    co_await std::move(first_look);
  }
  {
    auto opening = open_group(g);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(with_context(std::move(opened.error()), "Failed to deserialize mutable store bucket for get"));
  }
  for (;;) {
    std::uint32_t level = groups_[g].level.load();
    std::uint32_t b = bucket_of(level, typed.bytes[1]);
    auto bucket = bucket_groups_[g].bucket(b);
    // A look-up of a loaded bucket nobody writes takes its read lock at
    // once: the wait only when a writer holds it or is queued.
    std::optional<SemaphorePermit> quick = bucket->lock.try_read();
    if (!quick) {
      auto op = bucket->lock.read();
      quick.emplace(co_await std::move(op));
    }
    SemaphorePermit permit = std::move(*quick);
    if (groups_[g].level.load() != level) continue;
    if (directory_ && !bucket->loaded.load()) {
      permit.release();
      SemaphorePermit write = co_await bucket->lock.write();
      if (groups_[g].level.load() != level) continue;
      auto load_bucket_awaitable = load_bucket(*bucket, g, b, options_.report_corrupt);
      auto loaded = co_await std::move(load_bucket_awaitable);
      if (!loaded) {
        co_return std::unexpected(
            with_context(std::move(loaded.error()), "Failed to deserialize mutable store bucket for get"));
      }
      continue;
    }
    auto lookup = base::find_entry_by_address(*bucket, typed, partition);
    if (!lookup.found || is_zero(lookup.value)) co_return std::optional<MutableValue>();
    co_return std::optional<MutableValue>(lookup.value);
  }
}

boost::asio::awaitable<StoreResult<MutableValue>> MutableStore::get(base::AddressContext partition, base::Hash key,
                                                                    std::uint32_t key_type) {
  auto loaded = co_await load(partition, key, key_type);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) {
    co_return std::unexpected(StoreError::make(error_set::AddressNotFound{base::Address{key, base::AddressContext{}}}));
  }
  co_return **loaded;
}

std::optional<StoreError> MutableStore::refused_write(std::source_location site) {
  if (!lock_watch_) return std::nullopt;
  auto refused = lock_watch_->refusal(MUTABLE_STORE_LOG_TARGET);
  if (!refused) return std::nullopt;
  return index_error(*refused, site);
}

std::expected<StoreLockWatch::WriteToken, StoreError> MutableStore::admitted_write(std::source_location site) {
  if (!lock_watch_) return StoreLockWatch::WriteToken{};
  auto admitted = lock_watch_->admit_write(MUTABLE_STORE_LOG_TARGET);
  if (!admitted) return std::unexpected(index_error(admitted.error(), site));
  return std::move(*admitted);
}

std::expected<StoreLockWatch::WriteToken, StoreError> MutableStore::admitted_step(
    const StoreLockWatch::WriteToken* admitted, std::source_location site) {
  if (!admitted) return admitted_write(site);
  if (!lock_watch_) return StoreLockWatch::WriteToken{};
  if (auto refused = lock_watch_->refusal_after_admission(MUTABLE_STORE_LOG_TARGET)) {
    return std::unexpected(index_error(*refused, site));
  }
  return StoreLockWatch::WriteToken{};
}

void MutableStore::mark_lock_lost() {
  if (lock_watch_) lock_watch_->mark_lost();
}

void MutableStore::mark_dirty(MutableBucket& bucket, std::uint32_t group, std::uint32_t bucket_index) {
  base::mark_bucket_dirty(shared_from_this(), bucket, group, bucket_index);
}

boost::asio::awaitable<StoreResult<void>> MutableStore::store(base::AddressContext partition, base::Hash key,
                                                              MutableValue value, std::uint32_t key_type) {
  // A value set in memory would reach the folder with the next flush: refused as that flush is.
  // The bucket's load may write (a group's first use, a corrupt file's reset): one look, held to
  // the end.
  auto admitted = admitted_write();
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  const StoreLockWatch::WriteToken write_under_way = std::move(*admitted);
  auto storing = store_admitted(partition, key, value, key_type, &write_under_way);
  co_return co_await std::move(storing);
}

boost::asio::awaitable<StoreResult<void>> MutableStore::store_admitted(base::AddressContext partition, base::Hash key,
                                                                       MutableValue value, std::uint32_t key_type,
                                                                       const StoreLockWatch::WriteToken* admitted) {
  if (auto step = admitted_step(admitted); !step) co_return std::unexpected(std::move(step.error()));
  base::Hash typed = typed_key_of(key, key_type);
  auto locked = co_await lock_bucket_for_write(typed, "Failed to deserialize mutable store bucket for store", admitted);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  MutableBucket& bucket = *locked->bucket;
  auto lookup = base::find_entry_by_address(bucket, typed, partition);
  if (lookup.found) {
    if (lookup.value == value) co_return StoreResult<void>{};
    bucket.entries.get_mut(*bucket.positions.get(lookup.position))->value = value;
  } else {
    if (is_zero(value)) co_return StoreResult<void>{};
    bucket.positions.insert(lookup.position, static_cast<std::uint32_t>(bucket.entries.len()));
    bucket.entries.push(MutableEntry{partition, typed, value});
  }
  mark_dirty(bucket, locked->group, locked->index);
  co_return StoreResult<void>{};
}

boost::asio::awaitable<StoreResult<MutableValue>> MutableStore::compare_and_swap(base::AddressContext partition,
                                                                                 base::Hash key, MutableValue expected,
                                                                                 MutableValue replacement,
                                                                                 std::uint32_t key_type) {
  auto admitted = admitted_write();
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  const StoreLockWatch::WriteToken write_under_way = std::move(*admitted);
  base::Hash typed = typed_key_of(key, key_type);
  auto locked = co_await lock_bucket_for_write(typed, "Failed to deserialize mutable store bucket for compare-and-swap",
                                               &write_under_way);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  MutableBucket& bucket = *locked->bucket;
  auto lookup = base::find_entry_by_address(bucket, typed, partition);
  if (lookup.found) {
    if (lookup.value != expected) co_return lookup.value;
    bucket.entries.get_mut(*bucket.positions.get(lookup.position))->value = replacement;
    mark_dirty(bucket, locked->group, locked->index);
    co_return lookup.value;
  }
  if (!is_zero(expected)) co_return MutableValue{};
  bucket.positions.insert(lookup.position, static_cast<std::uint32_t>(bucket.entries.len()));
  bucket.entries.push(MutableEntry{partition, typed, replacement});
  mark_dirty(bucket, locked->group, locked->index);
  co_return MutableValue{};
}

boost::asio::awaitable<MutableEntryStream> MutableStore::list(base::AddressContext partition, std::uint32_t key_type) {
  Channel<MutableListItem> channel(std::numeric_limits<std::size_t>::max());
  if (key_type == 0) {
    channel.close();
    co_return MutableEntryStream(channel);
  }
  if (directory_) {
    // Every group is listed: the levels of those that need nothing done are read 32 to a job.
    auto group_of = [this](std::uint32_t g) -> GroupLevels& { return groups_[g]; };
    auto prefetch = prefetch_group_levels(*directory_, group_of, empty_group_level_);
    co_await std::move(prefetch);
  }
  auto remaining = std::make_shared<std::atomic<int>>(static_cast<int>(GROUP_COUNT));
  auto runtime = base::current_runtime_handle();
  auto context = base::current_task_context();
  auto self = shared_from_this();
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
    auto task = [](std::shared_ptr<MutableStore> store, std::uint32_t group, base::AddressContext part,
                   std::uint8_t type_byte, Channel<MutableListItem> ch,
                   std::shared_ptr<std::atomic<int>> left) -> boost::asio::awaitable<void> {
      auto list_group_awaitable = store->list_group(group, part, type_byte, std::move(ch), std::move(left));
      co_await std::move(list_group_awaitable);
    };
    runtime.spawn(task(self, g, partition, static_cast<std::uint8_t>(key_type & 0xFF), channel, remaining), context);
  }
  co_return MutableEntryStream(channel);
}

boost::asio::awaitable<void> MutableStore::list_group(std::uint32_t group, base::AddressContext partition,
                                                      std::uint8_t type_byte, Channel<MutableListItem> channel,
                                                      std::shared_ptr<std::atomic<int>> remaining) {
  const bool any_partition = partition == base::AddressContext{};
  bool stopped = false;
  {
    auto opening = open_group(group);
    auto opened = co_await std::move(opening);
    if (!opened) {
      (void)channel.try_send(
          std::unexpected(with_context(std::move(opened.error()), "Failed to deserialize mutable store bucket")));
      channel.close();
      stopped = true;
    }
  }
  const std::uint32_t level = groups_[group].level.load();
  for (std::uint32_t b = 0; b < level && !stopped; ++b) {
    auto bucket = bucket_groups_[group].bucket(b);
    SemaphorePermit permit = co_await bucket->lock.read();
    if (directory_ && !bucket->loaded.load()) {
      permit.release();
      SemaphorePermit write = co_await bucket->lock.write();
      auto load_bucket_awaitable = load_bucket(*bucket, group, b, options_.report_corrupt);
      auto loaded = co_await std::move(load_bucket_awaitable);
      write.release();
      if (!loaded) {
        (void)channel.try_send(
            std::unexpected(with_context(std::move(loaded.error()), "Failed to deserialize mutable store bucket")));
        channel.close();
        stopped = true;
        break;
      }
      permit = co_await bucket->lock.read();
    }
    const std::uint64_t len = bucket->positions.len();
    const std::uint32_t first = bucket_first_byte(level, b);
    const std::uint32_t span = bucket_byte_span(level);
    std::uint64_t run_start = first == 0 ? 0 : base::partition_by_hash_byte(*bucket, 0, len, static_cast<std::uint8_t>(first - 1));
    for (std::uint32_t v = first; v < first + span && !stopped; ++v) {
      std::uint64_t run_end = base::partition_by_hash_byte(*bucket, run_start, len, static_cast<std::uint8_t>(v));
      auto hit = base::search_hash_byte(*bucket, type_byte, run_start, run_end);
      if (hit.found) {
        auto visit = [&](std::uint64_t p) -> bool {  // false: the walk stops
          const MutableEntry& entry = sorted_entry(*bucket, p);
          if (entry.hash.bytes[2] != type_byte) return false;
          if (!any_partition && entry.context != partition) return true;
          if (!channel.try_send(MutableListEntry{entry.hash, entry.value})) {
            stopped = true;  // the receiving end is gone
            return false;
          }
          return true;
        };
        if (visit(hit.position)) {
          for (std::uint64_t p = hit.position; p > run_start && !stopped;) {
            if (!visit(--p)) break;
          }
          for (std::uint64_t p = hit.position + 1; p < run_end && !stopped; ++p) {
            if (!visit(p)) break;
          }
        }
      }
      run_start = run_end;
    }
  }
  if (remaining->fetch_sub(1) == 1) channel.close();
}

boost::asio::awaitable<void> MutableStore::prefetch_levels() {
  if (!directory_) co_return;
  auto group_of = [this](std::uint32_t g) -> GroupLevels& { return groups_[g]; };
  auto prefetch = prefetch_group_levels(*directory_, group_of, empty_group_level_);
  co_await std::move(prefetch);
}

boost::asio::awaitable<void> MutableStore::load_current_group(std::uint32_t g) {
  auto opening = open_group(g);
  if (auto opened = co_await std::move(opening); !opened) co_return;  // its readers report it
  const std::uint32_t level = groups_[g].level.load();
  for (std::uint32_t b = 0; b < level; ++b) {
    auto bucket = bucket_groups_[g].bucket(b);
    if (bucket->loaded.load()) continue;
    SemaphorePermit write = co_await bucket->lock.write();
    if (groups_[g].level.load() != level) break;
    auto op = load_bucket(*bucket, g, b, options_.report_corrupt);
    (void)co_await std::move(op);
  }
}

boost::asio::awaitable<std::vector<MutableStore::GroupFilesRead>> MutableStore::read_bucket_files_aside(
    std::uint32_t first, std::uint32_t end,
    std::function<void(std::uint32_t, std::uint32_t, const MutableBucketView&)> take) {
  std::vector<GroupFilesRead> plan;
  if (!directory_) co_return plan;
  end = std::min<std::uint32_t>(end, GROUP_COUNT);
  bool any_file = false;
  for (std::uint32_t g = first; g < end; ++g) {
    if (!groups_[g].is_opened()) continue;
    GroupFilesRead files;
    files.group = g;
    files.level = groups_[g].level.load();
    files.missing_is_lost = missing_bucket_is_damage(groups_[g], remote_holds_every_entry_.load());
    files.buckets.resize(files.level, BucketFileRead::InMemory);
    for (std::uint32_t b = 0; b < files.level; ++b) {
      if (!bucket_groups_[g].bucket(b)->loaded.load()) {
        files.buckets[b] = BucketFileRead::Left;
        any_file = true;
      }
    }
    plan.push_back(std::move(files));
  }
  if (!any_file) co_return plan;
  auto job = [root = *directory_, plan = std::move(plan), take = std::move(take)]() mutable {
    // One buffer per I/O thread, reused from file to file and job to job: the
    // bytes of a file are needed only until `take` has seen them.
    thread_local base::ReusedBytes bytes;
    for (GroupFilesRead& files : plan) {
      for (std::uint32_t b = 0; b < files.level; ++b) {
        if (files.buckets[b] != BucketFileRead::Left) continue;
        const PlainBucketFile::Kind kind =
            read_plain_bucket_file_into(AT_FDCWD, fan_out_index_path(root, files.group, b), FIRST_LOOK_BUCKET_LIMIT, bytes);
        if (kind == PlainBucketFile::Kind::Missing) {
          if (files.missing_is_lost) continue;  // Left: the bucket's load reports it
          take(files.group, b, MutableBucketView{});
          files.buckets[b] = BucketFileRead::Taken;
        } else if (kind == PlainBucketFile::Kind::Read) {
          const std::span<const std::uint8_t> read = bytes.bytes();
          MutableBucketCheck checked = check_mutable_bucket(read, read.size());
          const auto* view = std::get_if<MutableBucketView>(&checked);
          if (view && !misplaced_key(*view, files.group, files.level, b)) {
            take(files.group, b, *view);
            files.buckets[b] = BucketFileRead::Taken;
          }
        }
      }
    }
    bytes.release_above(LOAD_AHEAD_KEPT_BUFFER);
    return std::move(plan);
  };
  auto reading = io::run_blocking<std::vector<GroupFilesRead>>(std::move(job));
  co_return co_await std::move(reading);
}

boost::asio::awaitable<void> MutableStore::load_current_buckets(std::size_t parallel,
                                                                std::function<void(std::uint32_t)> after_group,
                                                                std::shared_ptr<const std::atomic<bool>> stop) {
  if (!directory_ || parallel == 0) co_return;
  {
    auto prefetch = prefetch_levels();
    co_await std::move(prefetch);
  }
  // The bucket files not in memory of the opened groups `first` to `end`,
  // read in one job and installed; what that cannot settle is left to the
  // bucket-by-bucket loads below.
  auto read_group_buckets = [](std::shared_ptr<MutableStore> store, std::uint32_t first,
                               std::uint32_t end) -> boost::asio::awaitable<void> {
    struct GroupFiles {
      std::uint32_t group = 0;
      std::uint32_t level = 0;
      std::vector<std::uint32_t> buckets;  // the buckets not in memory
      std::vector<PlainBucketFile> files;  // one per bucket, filled by the job
    };
    std::vector<GroupFiles> plan;
    for (std::uint32_t g = first; g < end; ++g) {
      if (!store->groups_[g].is_opened()) continue;
      GroupFiles files;
      files.group = g;
      files.level = store->groups_[g].level.load();
      for (std::uint32_t b = 0; b < files.level; ++b) {
        if (!store->bucket_groups_[g].bucket(b)->loaded.load()) files.buckets.push_back(b);
      }
      if (!files.buckets.empty()) plan.push_back(std::move(files));
    }
    if (plan.empty()) co_return;
    auto job = [root = *store->directory_, plan = std::move(plan)]() mutable {
      std::uint64_t budget = LOAD_AHEAD_READ_LIMIT;
      for (GroupFiles& files : plan) {
        files.files.resize(files.buckets.size());
        for (std::size_t i = 0; i < files.buckets.size() && budget > 0; ++i) {
          files.files[i] = read_plain_bucket_file(AT_FDCWD, fan_out_index_path(root, files.group, files.buckets[i]),
                                                  std::min(budget, FIRST_LOOK_BUCKET_LIMIT));
          budget -= std::min<std::uint64_t>(budget, files.files[i].bytes.size());
        }
      }
      return std::move(plan);
    };
    auto reading = io::run_blocking<std::vector<GroupFiles>>(std::move(job));
    std::vector<GroupFiles> read = co_await std::move(reading);
    for (GroupFiles& files : read) {
      for (std::size_t i = 0; i < files.buckets.size(); ++i) {
        PlainBucketFile& file = files.files[i];
        if (file.kind == PlainBucketFile::Kind::Left) continue;
        auto bucket = store->bucket_groups_[files.group].bucket(files.buckets[i]);
        SemaphorePermit write = co_await bucket->lock.write();
        if (store->groups_[files.group].level.load() != files.level) break;
        if (bucket->loaded.load()) continue;
        auto file_guard = co_await bucket->file_lock.lock();
        if (bucket->loaded.load() || !bucket->refused_load.empty()) continue;
        install_read_ahead(*bucket, file,
                           missing_bucket_is_damage(store->groups_[files.group], store->remote_holds_every_entry_.load()),
                           files.group, files.level, files.buckets[i]);
        file = PlainBucketFile{};  // freed as soon as it is in
      }
    }
  };
  auto next = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto after = std::make_shared<const std::function<void(std::uint32_t)>>(std::move(after_group));
  auto runtime = base::current_runtime_handle();
  std::vector<vellumo::common::async::OneShotReceiver<bool>> loaders;
  for (std::size_t k = 0; k < std::min<std::size_t>(parallel, GROUP_COUNT); ++k) {
    auto [done, finished] = vellumo::common::async::make_one_shot<bool>();
    auto task = [](std::shared_ptr<MutableStore> store, std::shared_ptr<std::atomic<std::uint32_t>> at,
                   std::shared_ptr<const std::function<void(std::uint32_t)>> after,
                   std::shared_ptr<const std::atomic<bool>> stopped, decltype(read_group_buckets) read_batch,
                   vellumo::common::async::OneShotSender<bool> sender) -> boost::asio::awaitable<void> {
      for (std::uint32_t first = at->fetch_add(LOAD_AHEAD_BATCH); first < GROUP_COUNT;
           first = at->fetch_add(LOAD_AHEAD_BATCH)) {
        if (stopped && stopped->load(std::memory_order_acquire)) break;
        const std::uint32_t end = std::min<std::uint32_t>(first + LOAD_AHEAD_BATCH, GROUP_COUNT);
        {
          auto reading = read_batch(store, first, end);
          co_await std::move(reading);
        }
        // What the batch left (a group not opened yet, a file it did not
        // take) loads bucket by bucket; once stopped, no further group is taken.
        for (std::uint32_t g = first; g < end; ++g) {
          if (g != first && stopped && stopped->load(std::memory_order_acquire)) break;
          auto loading = store->load_current_group(g);
          co_await std::move(loading);
          if (*after) (*after)(g);
        }
      }
      sender.send(true);
    };
    runtime.spawn(task(shared_from_this(), next, after, stop, read_group_buckets, std::move(done)),
                  base::current_task_context());
    loaders.push_back(std::move(finished));
  }
  for (auto& loader : loaders) (void)co_await loader.wait();
}

boost::asio::awaitable<StoreResult<void>> MutableStore::load_group_buckets(std::uint32_t group) {
  {
    auto opening = open_group(group);
    auto opened = co_await std::move(opening);
    if (!opened) co_return opened;
  }
  for (std::uint32_t b = 0; b < base::BUCKETS_PER_GROUP; ++b) {
    auto bucket = bucket_groups_[group].bucket(b);
    SemaphorePermit permit = co_await bucket->lock.write();
    if (bucket->loaded.load()) continue;
    auto load_bucket_awaitable = load_bucket(*bucket, group, b, true);
    auto loaded = co_await std::move(load_bucket_awaitable);
    if (!loaded) co_return loaded;
  }
  co_return StoreResult<void>{};
}

// ---------------------------------------------------------------------------
// Flush and the fan-out commit

// The mutable store's side of the group commit.
struct MutableCommitOps {
  MutableStore& store;
  base::BucketGroup& buckets;
  std::uint32_t group;
  bool report_corrupt;

  std::shared_ptr<MutableBucket> bucket(std::uint32_t b) { return buckets.bucket(b); }
  std::atomic<std::uint8_t>& dirty(std::uint32_t b) { return buckets.dirty[b]; }
  boost::asio::awaitable<StoreResult<void>> load(MutableBucket& bucket, std::uint32_t b) {
    auto load_bucket_awaitable = store.load_bucket(bucket, group, b, report_corrupt);
    co_return co_await std::move(load_bucket_awaitable);
  }
  boost::asio::awaitable<StoreResult<void>> write(MutableBucket& bucket, fs::path path, std::uint32_t b, bool sync,
                                                  std::uint32_t level) {
    auto write_bucket_awaitable = store.write_bucket(bucket, std::move(path), group, b, sync, level);
    co_return co_await std::move(write_bucket_awaitable);
  }
  boost::asio::awaitable<StoreResult<void>> flush_one(MutableBucket& bucket, std::uint32_t b, bool sync) {
    co_return co_await store.flush_bucket(bucket, group, b, sync);
  }
  boost::asio::awaitable<StoreResult<void>> sync_payloads() { co_return StoreResult<void>{}; }
  void reinsert(MutableBucket& bucket, const MutableEntry& entry) { insert_sorted(bucket, entry); }
};

boost::asio::awaitable<StoreResult<void>> MutableStore::commit_group(std::uint32_t group, bool sync) {
  MutableGroup& state = groups_[group];
  // A group whose level was never read was never written either: nothing to commit or sync.
  if (!state.is_opened()) co_return StoreResult<void>{};
  MutableCommitOps ops{*this, bucket_groups_[group], group, options_.report_corrupt};
  CommitGroup commit{state, state.commit_lock, state.bucket_threshold, state.store_version == 3,
                     &state.level_change_pending};
  auto fan_out_commit_awaitable = fan_out_commit(ops, commit, *directory_, group, sync);
  co_return co_await std::move(fan_out_commit_awaitable);
}

bool MutableStore::nothing_to_flush() {
  {
    std::lock_guard hold(after_sync_lock_);
    if (!after_sync_.empty()) return false;
  }
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
    if (groups_[g].unsynced.any() || groups_[g].commit_lock.is_locked()) return false;
    for (std::uint32_t b = 0; b < base::BUCKETS_PER_GROUP; ++b) {
      if (bucket_groups_[g].dirty[b].load() != 0) return false;
    }
  }
  return true;
}

boost::asio::awaitable<StoreResult<void>> MutableStore::flush(bool sync) {
  if (!directory_) co_return StoreResult<void>{};
  auto admitted = admitted_write();
  if (!admitted) {
    // The lock file lost, nothing more is written; a flush with nothing to write loses nothing
    // and fails nothing (the write-out after a call that only read, the folder put back since).
    if (nothing_to_flush()) co_return StoreResult<void>{};
    co_return std::unexpected(std::move(admitted.error()));
  }
  StoreLockWatch::WriteToken write_under_way = std::move(*admitted);
  // Only the records handed over before this flush began wait for it: what they follow is in
  // the buckets it writes and syncs.
  std::vector<AfterSync> due;
  if (sync) {
    std::lock_guard hold(after_sync_lock_);
    due.swap(after_sync_);
  }
  if (sync) {
    // A write in flight (a delayed flush's, an unsynced flush's) has taken its bucket's dirty mark
    // and leaves its unsynced mark only once the write is done: a group that shows neither may
    // still be on its way to the disk. Each holds its group's commit lock while it writes, so
    // that, the lock taken once, every group this flush passes over is written and marked, and
    // nothing handed over to follow this flush (a witness) reaches the disk ahead of it.
    for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
      if (!groups_[g].is_opened() || groups_[g].commit_lock.try_lock()) continue;
      auto passing = groups_[g].commit_lock.lock();
      auto passed = co_await std::move(passing);
    }
  }
  // Awaited arguments are named: g++ 12 may destroy temporaries of a co_await expression twice.
  auto commit = [self = shared_from_this()](std::uint32_t group, bool sync_flag) {
    return self->commit_group(group, sync_flag);
  };
  auto group_dirty = [this](std::uint32_t g, std::uint32_t b) { return bucket_groups_[g].dirty[b].load() != 0; };
  auto group_levels = [this](std::uint32_t g) -> const GroupLevels& { return groups_[g]; };
  auto step = flush_dirty_groups(commit, group_dirty, group_levels, sync, "mutable store flush task failed");
  auto flushed = co_await std::move(step);
  if (!flushed || due.empty()) {
    if (!due.empty()) {
      // Not synced: they wait for the next synced flush, ahead of any handed over since.
      // A value handed over since for the same item replaces the one that waited.
      std::lock_guard hold(after_sync_lock_);
      for (AfterSync& later : after_sync_) {
        auto same = std::find_if(due.begin(), due.end(), [&](const AfterSync& waiting) {
          return waiting.key == later.key && waiting.key_type == later.key_type && waiting.partition == later.partition;
        });
        if (same != due.end()) {
          same->value = later.value;
        } else {
          due.push_back(std::move(later));
        }
      }
      after_sync_ = std::move(due);
    }
    co_return flushed;
  }
  // What the flush was asked for is on stable storage: a record that cannot follow it now (its
  // group unreadable, a full disk) stays behind, which is what it may always be, and the flush
  // still answers for what it synced. One stored but not written goes out with the next flush.
  for (const AfterSync& record : due) {
    auto storing = store_admitted(record.partition, record.key, record.value, record.key_type, &write_under_way);
    auto stored = co_await std::move(storing);
    if (!stored) {
      base::kestrine_log(LogLevel::Warn, MUTABLE_STORE_LOG_TARGET,
                         "A record to follow the synced flush was not stored and stays behind: {}",
                         describe(stored.error()));
    }
  }
  auto step_2 = flush_dirty_groups(commit, group_dirty, group_levels, false, "mutable store flush task failed");
  auto followed = co_await std::move(step_2);
  if (!followed) {
    base::kestrine_log(LogLevel::Warn, MUTABLE_STORE_LOG_TARGET,
                       "The records that follow the synced flush were not written yet: {}",
                       describe(followed.error()));
  }
  co_return StoreResult<void>{};
}

boost::asio::awaitable<StoreResult<void>> MutableStore::store_after_sync(base::AddressContext partition,
                                                                         base::Hash key, MutableValue value,
                                                                         std::uint32_t key_type) {
  if (!directory_) co_return co_await store(partition, key, value, key_type);
  if (auto refused = refused_write()) co_return std::unexpected(std::move(*refused));
  std::lock_guard hold(after_sync_lock_);
  // A later value of the same item replaces the one waiting.
  for (AfterSync& waiting : after_sync_) {
    if (waiting.key == key && waiting.key_type == key_type && waiting.partition == partition) {
      waiting.value = value;
      co_return StoreResult<void>{};
    }
  }
  after_sync_.push_back(AfterSync{partition, key, value, key_type});
  co_return StoreResult<void>{};
}

boost::asio::awaitable<std::optional<fs::path>> MutableStore::bucket_file_of(base::Hash key, std::uint32_t key_type) {
  if (!directory_) co_return std::nullopt;
  const base::Hash typed = typed_key_of(key, key_type);
  const std::uint32_t g = typed.bytes[0];
  {
    auto opening = open_group(g);
    co_await std::move(opening);
  }
  const std::uint32_t level = groups_[g].level.load();
  co_return bucket_path(group_folder(*directory_, g), bucket_of(level, typed.bytes[1]));
}

boost::asio::awaitable<void> MutableStore::bucket_flush_job(std::shared_ptr<base::FlushScheduling> self,
                                                            std::uint8_t group_index, std::uint32_t bucket_index) {
  // The job never keeps the store alive: it holds it only while it writes.
  std::weak_ptr<MutableStore> weak = std::static_pointer_cast<MutableStore>(self);
  std::shared_ptr<const vellumo::common::Clock> clock_holder = options_.clock;
  const vellumo::common::Clock& sleep_clock = clock_holder ? *clock_holder : vellumo::common::system_clock();
  const auto delay = std::chrono::seconds(options_.flush_delay);
  std::weak_ptr<MutableBucket> weak_bucket = bucket_groups_[group_index].bucket(bucket_index);
  self.reset();
  for (;;) {
    co_await vellumo::common::async::sleep_for(sleep_clock, delay);
    auto store = weak.lock();
    auto bucket = weak_bucket.lock();
    if (!store || !bucket || !store->directory_) co_return;
    auto admitted = store->admitted_write();
    if (!admitted) {
      // The store writes nothing more: the bucket stays dirty in memory, and the job ends.
      base::kestrine_log(LogLevel::Warn, MUTABLE_STORE_LOG_TARGET,
                         "Delayed write of mutable store bucket {:02x}/{:02x} not done: {}", group_index, bucket_index,
                         describe(admitted.error()));
      std::lock_guard slot(bucket->flush_slot_mutex);
      bucket->flush_job_running = false;
      co_return;
    }
    MutableGroup& state = store->groups_[group_index];
    base::BucketGroup& buckets = store->bucket_groups_[group_index];
    bool failed = false;
    bool whole_group = false;
    {
      auto commit_guard = co_await state.commit_lock.lock();
      // While a level change waits for its commit, only the commit writes. A group without a
      // marker that records every bucket's file is written whole, through its commit, so that the
      // marker it leaves does.
      const bool due = buckets.dirty[bucket_index].load() != 0 && !state.level_change_pending.load();
      if (due && state.store_version == 3 && !marker_claims_every_bucket(state)) {
        whole_group = true;
      } else if (due) {
        SemaphorePermit permit = co_await bucket->lock.read();
        auto flushed = co_await store->flush_bucket(*bucket, group_index, bucket_index, false);
        permit.release();
        if (!flushed) {
          failed = true;
          base::kestrine_log(LogLevel::Warn, MUTABLE_STORE_LOG_TARGET,
                             "Delayed write of mutable store bucket {:02x}/{:02x} failed: {}", group_index,
                             bucket_index, describe(flushed.error()));
        }
        auto ensure_level_marker_awaitable = ensure_level_marker(*store->directory_, group_index, state, false);
        co_await std::move(ensure_level_marker_awaitable);
      }
    }
    if (whole_group) {
      auto committing = store->commit_group(group_index, false);
      auto committed = co_await std::move(committing);
      if (!committed) {
        failed = true;
        base::kestrine_log(LogLevel::Warn, MUTABLE_STORE_LOG_TARGET, "Delayed write of mutable store group {:02x} failed: {}",
                           group_index, describe(committed.error()));
      }
    }
    // A change marked while this job ran found it running and left the
    // bucket to it: look once more, under the lock its marker takes.
    std::lock_guard slot(bucket->flush_slot_mutex);
    if (!failed && buckets.dirty[bucket_index].load() != 0 && !state.level_change_pending.load()) continue;
    bucket->flush_job_running = false;
    co_return;
  }
}

}  // namespace kestrine::storage
