#include "kestrine/storage/immutable_index.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cerrno>
#include <chrono>
#include <array>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "common/async/timer.h"
#include "kestrine/base/log.h"
#include "kestrine/base/task_context.h"
#include <boost/asio/this_coro.hpp>

#include "common/async/task_set.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/storage/bucket_record.h"
#include "kestrine/storage/corrupt_buckets.h"
#include "kestrine/storage/fanout_commit.h"
#include "kestrine/storage/immutable_bucket_format.h"

namespace kestrine::storage {

namespace {

// Why a checked bucket file is not bucket `b` of `group` at `level` (see `misplaced_record`); an
// entry begins with its hash.
std::optional<std::string> misplaced_entry(const ImmutableBucketView& view, std::uint32_t group, std::uint32_t level,
                                           std::uint32_t b) {
  return misplaced_record(view.entries, view.entry_size, 0, view.count, group, level, b);
}

using base::ImmutableBucket;
using base::ImmutableEntry;
using base::LogLevel;
using vellumo::common::async::SemaphorePermit;

const ImmutableEntry& sorted_entry(const ImmutableBucket& bucket, std::uint64_t position) {
  return *bucket.entries.get(*bucket.positions.get(position));
}

// Bytewise order (as memcmp's sign) of two keys whose length is a multiple of 8, a word at a
// time: in a bucket's search the first word almost always decides.
int compare_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x == y) continue;
    if constexpr (std::endian::native == std::endian::little) {
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
    }
    return x < y ? -1 : 1;
  }
  return 0;
}

// The vector's elements copied chunk by chunk, not an element at a time.
template <class T, std::size_t N>
void fill_from(base::GrowVec<T, N>& to, const std::vector<T>& from) {
  base::SliceReader reader(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(from.data()), from.size() * sizeof(T)));
  auto filled = base::GrowVec<T, N>::read_from(reader, from.size());
  to = filled ? std::move(*filled) : base::GrowVec<T, N>{};  // the sizes match: it cannot come short
}

void install(ImmutableBucket& bucket, const ParsedImmutableBucket& parsed) {
  fill_from(bucket.entries, parsed.entries);
  fill_from(bucket.positions, parsed.positions);
  bucket.needs_packstore_upgrade.store(parsed.needs_packstore_upgrade);
  bucket.loaded.store(true);
}

// The chunks filled straight from the checked file's bytes.
template <class T, std::size_t N>
void fill_from_bytes(base::GrowVec<T, N>& to, std::span<const std::uint8_t> bytes, std::uint64_t count) {
  base::SliceReader reader(bytes);
  auto filled = base::GrowVec<T, N>::read_from(reader, count);
  to = filled ? std::move(*filled) : base::GrowVec<T, N>{};  // the check saw every byte: it cannot come short
}

// A checked file's entries installed; a file of the current entry size is
// copied from its bytes as memory holds them, a legacy one widened first.
void install(ImmutableBucket& bucket, const ImmutableBucketView& view) {
  static_assert(std::endian::native == std::endian::little, "bucket files hold their numbers little-endian");
  if (view.entry_size != sizeof(base::ImmutableEntry)) {
    std::vector<base::ImmutableEntry> widened(view.count);
    for (std::uint64_t i = 0; i < view.count; ++i) {
      std::memcpy(static_cast<void*>(&widened[i]), view.entries.data() + i * view.entry_size, view.entry_size);
    }
    fill_from(bucket.entries, widened);
  } else {
    fill_from_bytes(bucket.entries, view.entries, view.count);
  }
  fill_from_bytes(bucket.positions, view.positions, view.count);
  bucket.needs_packstore_upgrade.store(view.needs_packstore_upgrade);
  bucket.loaded.store(true);
}

}  // namespace

BucketSearch find_bucket_entry(const ImmutableBucket& bucket, const base::AddressContext& partition,
                               const base::Address& address, int stop_mode) {
  std::uint64_t lo = 0;
  std::uint64_t hi = bucket.positions.len();
  MatchLevel best = MatchLevel::MatchNone;
  std::uint64_t found = 0;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const ImmutableEntry& e = sorted_entry(bucket, mid);
    int order = compare_bytes(address.hash.bytes.data(), e.hash.bytes.data(), 32);
    if (order == 0) {
      if (stop_mode == 1 && best == MatchLevel::MatchNone) return BucketSearch{mid, lo, MatchLevel::MatchHash};
      order = compare_bytes(partition.bytes.data(), e.partition.bytes.data(), 16);
      if (order != 0) {
        if (best == MatchLevel::MatchNone) {
          found = mid;
          best = MatchLevel::MatchHash;
        }
      } else {
        if (stop_mode == 2 && best < MatchLevel::MatchPartition) {
          return BucketSearch{mid, lo, MatchLevel::MatchPartition};
        }
        order = compare_bytes(address.context.bytes.data(), e.context.bytes.data(), 16);
        if (order == 0) return BucketSearch{mid, lo, MatchLevel::MatchFull};
        if (best < MatchLevel::MatchPartition) found = mid;
        best = MatchLevel::MatchPartition;
      }
    }
    if (order < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return BucketSearch{found, lo, best};
}

void copy_entry_data(ImmutableEntry& destination, const ImmutableEntry& source) {
  destination.size_payload = source.size_payload;
  destination.pack_offset = source.pack_offset;
  destination.pack_file = source.pack_file;
  destination.flags = (source.flags & 0x2303FF) | (destination.flags & 0xC0000) |
                      (source.pack_file != 0 ? ENTRY_FLAG_LOCAL_PAYLOAD : 0);
}

void copy_entry_data_tagged(ImmutableEntry& destination, const ImmutableEntry& source, bool tag) {
  destination.size_content = source.size_content;
  copy_entry_data(destination, source);
  if (tag) destination.flags |= ENTRY_FLAG_TAG;
}

void touch_last_access(ImmutableEntry& entry, std::atomic<std::uint8_t>& dirty, std::uint64_t now_seconds) {
  std::atomic_ref<std::uint64_t> last(entry.last_access);
  std::uint64_t previous = last.exchange(now_seconds);
  std::uint64_t elapsed = now_seconds > previous ? now_seconds - previous : 0;
  if (elapsed > 3599) dirty.store(1);
}

namespace {

// Look-ups under a bucket's read lock refresh its entries' access times meanwhile
// (`touch_last_access`): a copy taken under that lock takes each time with one atomic load and
// the rest of the entry as it stands, so every copied entry is whole and no copy reads memory
// another thread changes. `visit(entry bytes)` gets the 96 bytes of each entry in order.
template <typename Visit>
void copy_entries_as_they_stand(const ImmutableBucket& bucket, Visit&& visit) {
  constexpr std::size_t kTimeOffset = offsetof(ImmutableEntry, last_access);
  std::array<std::uint8_t, sizeof(ImmutableEntry)> copy{};
  for (std::size_t k = 0; k < bucket.entries.chunk_count(); ++k) {
    const std::span<const std::uint8_t> chunk = bucket.entries.chunk_bytes(k);
    for (std::size_t at = 0; at + sizeof(ImmutableEntry) <= chunk.size(); at += sizeof(ImmutableEntry)) {
      auto& entry = *reinterpret_cast<ImmutableEntry*>(const_cast<std::uint8_t*>(chunk.data() + at));
      std::memcpy(copy.data(), &entry, kTimeOffset);
      const std::uint64_t last_access = std::atomic_ref<std::uint64_t>(entry.last_access).load();
      std::memcpy(copy.data() + kTimeOffset, &last_access, sizeof last_access);
      visit(std::span<const std::uint8_t, sizeof(ImmutableEntry)>(copy));
    }
  }
}

}  // namespace

BucketSnapshot snapshot_bucket(const ImmutableBucket& bucket) {
  BucketSnapshot snapshot;
  snapshot.entries.reserve(bucket.entries.len());
  copy_entries_as_they_stand(bucket, [&](std::span<const std::uint8_t, sizeof(ImmutableEntry)> bytes) {
    std::memcpy(&snapshot.entries.emplace_back(), bytes.data(), bytes.size());
  });
  snapshot.positions = bucket.positions.to_vec();
  return snapshot;
}

boost::asio::awaitable<bool> has_legacy_buckets(fs::path index_dir) {
  auto dir_op = io::read_dir(index_dir);
  auto groups = co_await std::move(dir_op);
  if (!groups) co_return false;
  for (;;) {
    auto next_op = groups->next_entry();
    auto group = co_await std::move(next_op);
    if (!group) break;
    if (!*group || !(*group)->info || !(*group)->info->is_dir()) continue;
    fs::path group_dir = index_dir / (*group)->name;
    auto files_op = io::read_dir(group_dir);
    auto files = co_await std::move(files_op);
    if (!files) continue;
    std::optional<fs::path> first;
    for (;;) {
      auto file_op = files->next_entry();
      auto file = co_await std::move(file_op);
      if (!file) break;
      if (!*file) continue;
      const std::string& name = (*file)->name;
      if (is_bucket_file_name(name)) {
        first = group_dir / name;
        break;
      }
    }
    if (!first) continue;
    io::IoOpenOptions options;
    options.read = true;
    auto head_op = io::read_prefix(*first, options, 4);
    auto head = co_await std::move(head_op);
    if (!head || head->bytes.size() < 4) continue;
    const std::uint8_t* p = head->bytes.data();
    std::uint32_t version = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    if (version < 4) co_return true;
  }
  co_return false;
}

std::string immutable_data_text(const ImmutableEntry& entry) {
  return fmt::format(
      "ImmutableData {{ flags: {}, size_payload: {}, size_content: {}, pack_offset: {}, pack_file: {}, last_access: {} "
      "}}",
      entry.flags, entry.size_payload, entry.size_content, entry.pack_offset, entry.pack_file, entry.last_access);
}

std::string entry_text(const ImmutableEntry& entry) {
  return fmt::format("ImmutableStoreEntry {{ address: {}, partition: {}, data: {} }}",
                     base::fmt_address(base::Address{entry.hash, entry.context}), base::fmt_context(entry.partition),
                     immutable_data_text(entry));
}

ImmutableIndex::ImmutableIndex(std::optional<fs::path> directory, ImmutableIndexOptions options)
    : directory_(std::move(directory)), options_(std::move(options)), groups_(new ImmutableGroup[GROUP_COUNT]) {
  for (std::size_t g = 0; g < GROUP_COUNT; ++g) {
    groups_[g].level = is_fan_out_level(options_.initial_level) ? options_.initial_level : 1;
    groups_[g].bucket_threshold = options_.bucket_threshold;
    groups_[g].format_version = options_.format_version;
  }
}

std::shared_ptr<BesideEntries> ImmutableGroup::beside(std::uint32_t index) {
  if (beside_held_.load() == 0) return nullptr;
  std::lock_guard lock(beside_mutex_);
  auto it = beside_.find(index);
  return it == beside_.end() ? nullptr : it->second;
}

std::shared_ptr<BesideEntries> ImmutableGroup::make_beside(std::uint32_t index) {
  std::lock_guard lock(beside_mutex_);
  std::shared_ptr<BesideEntries>& held = beside_[index];
  if (!held) held = std::make_shared<BesideEntries>();
  beside_held_.store(static_cast<std::uint32_t>(beside_.size()));
  return held;
}

void ImmutableGroup::drop_beside(std::uint32_t index) {
  std::lock_guard lock(beside_mutex_);
  beside_.erase(index);
  beside_held_.store(static_cast<std::uint32_t>(beside_.size()));
}

void ImmutableGroup::note_damaged_beside(DamagedBeside damaged) {
  std::lock_guard lock(beside_mutex_);
  for (DamagedBeside& noted : damaged_) {
    if (noted.file == damaged.file) {
      noted = std::move(damaged);
      return;
    }
  }
  damaged_.push_back(std::move(damaged));
  damaged_held_.store(static_cast<std::uint32_t>(damaged_.size()));
}

std::vector<ImmutableGroup::DamagedBeside> ImmutableGroup::damaged_beside_for(std::uint8_t second_byte) {
  std::vector<DamagedBeside> out;
  if (damaged_held_.load() == 0) return out;
  std::lock_guard lock(beside_mutex_);
  for (const DamagedBeside& noted : damaged_) {
    if (bucket_of(noted.level, second_byte) == noted.index) out.push_back(noted);
  }
  return out;
}

void ImmutableGroup::forget_damaged_beside(const fs::path& file) {
  std::lock_guard lock(beside_mutex_);
  std::erase_if(damaged_, [&](const DamagedBeside& noted) { return noted.file == file; });
  damaged_held_.store(static_cast<std::uint32_t>(damaged_.size()));
}

bool ImmutableGroup::beside_dirty() {
  if (beside_held_.load() == 0) return false;
  std::lock_guard lock(beside_mutex_);
  return std::any_of(beside_.begin(), beside_.end(), [](const auto& held) { return held.second->dirty.load() != 0; });
}

void ImmutableIndex::open_groups_lazily(std::uint32_t empty_level) {
  if (!directory_) return;
  empty_group_level_ = empty_level;
  for (std::size_t g = 0; g < GROUP_COUNT; ++g) groups_[g].opened.store(false);
}

boost::asio::awaitable<StoreResult<void>> ImmutableIndex::open_group(std::uint32_t g,
                                                                   const StoreLockWatch::WriteToken* admitted) {
  ImmutableGroup& group = groups_[g];
  if (group.is_opened()) co_return StoreResult<void>{};
  auto admit = [this, admitted] { return admitted_step(admitted); };
  auto reading = open_group_level(group, *directory_, g, "immutable", empty_group_level_, admit);
  co_return co_await std::move(reading);
}

namespace {

// A warm-up reads a bucket file in its one job only up to this size, and at most this much per
// group; larger files go the usual way.
constexpr std::uint64_t WARM_BUCKET_FILE_LIMIT = 4ull << 20;
constexpr std::uint64_t WARM_GROUP_READ_LIMIT = 64ull << 20;

using WarmBucketFile = PlainBucketFile;
struct WarmGroupFiles {
  std::optional<LevelMarkerState> state;  // asked for when the group's level was unread
  std::uint32_t level = 0;                // the level the files were read for; 0: none read
  std::vector<WarmBucketFile> buckets;
};

}  // namespace

boost::asio::awaitable<void> ImmutableIndex::prefetch_group_levels() {
  if (!directory_) co_return;
  auto group_of = [this](std::uint32_t g) -> GroupLevels& { return groups_[g]; };
  auto prefetch = storage::prefetch_group_levels(*directory_, group_of, empty_group_level_);
  co_await std::move(prefetch);
}

boost::asio::awaitable<void> ImmutableIndex::warm_group_files(std::uint32_t first, std::uint32_t end,
                                                             std::function<void(std::uint32_t)> beside,
                                                             std::optional<std::uint8_t> only_key,
                                                             bool read_buckets) {
  if (!directory_) co_return;
  end = std::min<std::uint32_t>(end, GROUP_COUNT);
  if (first >= end) co_return;
  // What each group needs, as seen before the job: a group opened meanwhile is settled again below.
  struct Plan {
    fs::path folder;
    bool need_level = false;
    std::uint32_t known_level = 0;
    std::vector<bool> wanted;
  };
  std::vector<Plan> plans(end - first);
  for (std::uint32_t g = first; g < end; ++g) {
    ImmutableGroup& group = groups_[g];
    Plan& plan = plans[g - first];
    plan.folder = group_folder(*directory_, g);
    plan.need_level = !group.is_opened();
    plan.known_level = group.level.load();
    plan.wanted.assign(base::BUCKETS_PER_GROUP, plan.need_level && read_buckets);
    if (!plan.need_level && read_buckets) {
      for (std::uint32_t b = 0; b < plan.known_level; ++b) {
        plan.wanted[b] = (!only_key || b == bucket_of(plan.known_level, *only_key)) && !group.bucket(b)->loaded.load();
      }
    }
  }
  auto job = [first, plans = std::move(plans), empty_level = empty_group_level_, beside = std::move(beside), only_key] {
    std::vector<WarmGroupFiles> all(plans.size());
    // The groups' files are opened from their index folder, opened once; without it, by full path.
    const int index_fd = ::open(plans.front().folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; i < plans.size(); ++i) {
      const Plan& plan = plans[i];
      WarmGroupFiles& files = all[i];
      if (beside) beside(first + static_cast<std::uint32_t>(i));
      std::uint32_t level = plan.known_level;
      if (plan.need_level) {
        files.state = index_fd >= 0 ? quick_group_level_at(index_fd, plan.folder.filename().string())
                                    : quick_group_level_of(plan.folder);
        if (!files.state) continue;
        level = level_of_state(*files.state, empty_level);
      }
      files.level = level;
      files.buckets.resize(level);
      std::uint64_t budget = WARM_GROUP_READ_LIMIT;
      for (std::uint32_t b = 0; b < level; ++b) {
        if (!plan.wanted[b] || (only_key && b != bucket_of(level, *only_key))) continue;
        const fs::path path = bucket_path(plan.folder, b);
        const fs::path name = index_fd >= 0 ? plan.folder.filename() / path.filename() : path;
        files.buckets[b] = read_plain_bucket_file(index_fd >= 0 ? index_fd : AT_FDCWD, name,
                                            std::min(budget, WARM_BUCKET_FILE_LIMIT));
        budget -= std::min<std::uint64_t>(budget, files.buckets[b].bytes.size());
        // Entries kept beside the file are merged into it by the usual load.
        if (files.buckets[b].kind != WarmBucketFile::Kind::Left) {
          for (const fs::path& beside : {beside_path(name.parent_path(), b), second_beside_path(name.parent_path(), b)}) {
            struct stat info{};
            if (::fstatat(index_fd >= 0 ? index_fd : AT_FDCWD, beside.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ||
                errno != ENOENT) {
              files.buckets[b] = WarmBucketFile{};
            }
          }
        }
      }
    }
    if (index_fd >= 0) ::close(index_fd);
    return all;
  };
  // The one bucket a waiting read needs is a few small reads of the index's own files, mostly
  // from the page cache: made on this thread they cost less than the hand-off to the I/O pool
  // and back, which on a busy runtime waits up to a millisecond for a worker to resume on.
  std::vector<WarmGroupFiles> all;
  if (only_key) {
    all = job();
  } else {
    auto reading = io::run_blocking<std::vector<WarmGroupFiles>>(std::move(job));
    all = co_await std::move(reading);
  }
  for (std::uint32_t g = first; g < end; ++g) {
    WarmGroupFiles& files = all[g - first];
    ImmutableGroup& group = groups_[g];
    if (!files.state && files.level == 0) {
      // The quick read gave nothing: the usual step reads the level (a failure is the first reader's to report).
      auto opening = open_group(g);
      (void)co_await std::move(opening);
      continue;
    }
    if (files.state) {
      auto guard = co_await group.open_lock.lock();
      if (!group.is_opened()) apply_group_level(group, *files.state, empty_group_level_);
    }
    for (std::uint32_t b = 0; b < files.level && b < files.buckets.size(); ++b) {
      WarmBucketFile& file = files.buckets[b];
      if (file.kind == WarmBucketFile::Kind::Left) continue;
      auto bucket = group.bucket(b);
      SemaphorePermit permit = co_await bucket->lock.write();
      if (group.level.load() != files.level || bucket->loaded.load()) continue;
      auto file_guard = co_await bucket->file_lock.lock();
      if (bucket->loaded.load() || !bucket->refused_load.empty() || group.beside(b)) continue;
      if (file.kind == WarmBucketFile::Kind::Missing) {
        // A lost file is the usual load's to report.
        if (!missing_bucket_is_damage(group, remote_holds_every_entry_.load())) install(*bucket, ParsedImmutableBucket{});
        continue;
      }
      const fs::path path = fan_out_index_path(*directory_, g, b);
      const std::span<const std::uint8_t> bytes(file.bytes.data(), file.bytes.size());
      ImmutableBucketCheck parsed = check_immutable_bucket(bytes, bytes.size(), path.string());
      // A file of another bucket is left to the usual load to report.
      if (auto* ok = std::get_if<ImmutableBucketView>(&parsed); ok && !misplaced_entry(*ok, g, files.level, b)) {
        install(*bucket, *ok);
        if (ok->dirty) group.dirty[b].store(1);
        evictor_counter_.fetch_add(ok->count);
      }
    }
    // Freed here, not when the whole batch is done.
    files = WarmGroupFiles{};
  }
}

const vellumo::common::Clock& ImmutableIndex::clock() const {
  return options_.clock ? *options_.clock : vellumo::common::system_clock();
}

std::uint64_t ImmutableIndex::now_seconds() const {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock().wall_now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

boost::asio::awaitable<StoreResult<EntryLookupResult>> ImmutableIndex::lookup_entry(
    base::AddressContext partition, base::Address address, bool for_put, const StoreLockWatch::WriteToken* admitted) {
  const std::uint32_t g = address.hash.bytes[0];
  ImmutableGroup& group = groups_[g];
  if (!group.is_opened()) {
    auto opening = open_group(g, admitted);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
  }
  for (;;) {
    std::uint32_t level = group.level.load();
    std::uint32_t b = bucket_of(level, address.hash.bytes[1]);
    auto bucket = group.bucket(b);
    // Taken at once when nobody writes or waits, as the wait would grant it; no suspension then.
    SemaphorePermit permit;
    if (auto ready = bucket->lock.try_read()) {
      permit = std::move(*ready);
    } else {
      permit = co_await bucket->lock.read();
    }
    if (group.level.load() != level) continue;
    if (!bucket->loaded.load() && directory_) {
      permit.release();
      auto load_bucket_awaitable = load_bucket(bucket, level, g, b, admitted);
      auto loaded = co_await std::move(load_bucket_awaitable);
      if (!loaded) {
        // The file refuses: what was put beside it answers for the addresses it holds.
        const std::shared_ptr<BesideEntries> held = group.beside(b);
        if (!held) co_return std::unexpected(std::move(loaded.error()));
        permit = co_await bucket->lock.read();
        if (group.level.load() != level) continue;
        if (held->bucket.loaded.load()) {
          EntryLookupResult found = search_bucket(partition, address, g, held->bucket, held->dirty);
          found.refused_beside = true;
          if (found.match != MatchLevel::MatchNone || (for_put && held->refused.empty())) co_return found;
        }
        // What a damaged beside file may have held is told with the refusal; a put refused
        // for want of a beside file names them.
        if (!held->lost.empty()) co_return std::unexpected(with_context(std::move(loaded.error()), held->lost));
        co_return std::unexpected(std::move(loaded.error()));
      }
      permit = co_await bucket->lock.read();
      if (group.level.load() != level) continue;
    }
    co_return search_bucket(partition, address, g, *bucket, group.dirty[b]);
  }
}

std::optional<ImmutableGroup::DamagedBeside> ImmutableIndex::damaged_beside_of(const base::Address& address) {
  ImmutableGroup& group = groups_[address.hash.bytes[0]];
  if (!group.holds_damaged_beside()) return std::nullopt;
  for (ImmutableGroup::DamagedBeside& noted : group.damaged_beside_for(address.hash.bytes[1])) {
    // Asked on this thread: a miss over a damaged beside file is rare.
    struct stat info{};
    if (::lstat(noted.file.c_str(), &info) != 0 && errno == ENOENT) {
      group.forget_damaged_beside(noted.file);
      continue;
    }
    return std::move(noted);
  }
  return std::nullopt;
}

EntryLookupResult ImmutableIndex::search_bucket(base::AddressContext partition, const base::Address& address,
                                                std::uint32_t g, ImmutableBucket& bucket,
                                                std::atomic<std::uint8_t>& dirty) {
  EntryLookupResult result;
  result.group = static_cast<std::uint8_t>(g);
  BucketSearch search = find_bucket_entry(bucket, partition, address, 3);
  result.match = search.level;
  if (search.level == MatchLevel::MatchNone) return result;
  ImmutableEntry& entry = *bucket.entries.get_mut(*bucket.positions.get(search.found));
  result.entry.hash = entry.hash;
  result.entry.context = entry.context;
  result.entry.partition = entry.partition;
  if (entry.flags & ENTRY_FLAG_OBLITERATED) {
    result.entry.flags = ENTRY_FLAG_OBLITERATED;
    return result;
  }
  if (options_.access_time_tracking) touch_last_access(entry, dirty, now_seconds());
  // Field by field: other readers may be refreshing last_access meanwhile.
  result.entry.flags = entry.flags;
  result.entry.size_payload = entry.size_payload;
  result.entry.size_content = entry.size_content;
  result.entry.pack_offset = entry.pack_offset;
  result.entry.pack_file = entry.pack_file;
  result.entry.last_access = std::atomic_ref<std::uint64_t>(entry.last_access).load();
  return result;
}

namespace {

// The bucket an address belongs in at its opened group's current level.
struct OpenedBucket {
  std::uint32_t level = 0;
  std::uint32_t index = 0;
  std::shared_ptr<ImmutableBucket> bucket;
};
std::optional<OpenedBucket> opened_bucket(ImmutableGroup& group, const base::Address& address) {
  if (!group.is_opened()) return std::nullopt;
  OpenedBucket at;
  at.level = group.level.load();
  at.index = bucket_of(at.level, address.hash.bytes[1]);
  at.bucket = group.bucket(at.index);
  return at;
}

}  // namespace

std::optional<EntryLookupResult> ImmutableIndex::lookup_entry_now(base::AddressContext partition,
                                                                  const base::Address& address) {
  const std::uint32_t g = address.hash.bytes[0];
  ImmutableGroup& group = groups_[g];
  const std::optional<OpenedBucket> at = opened_bucket(group, address);
  if (!at) return std::nullopt;
  auto permit = at->bucket->lock.try_read();
  if (!permit || group.level.load() != at->level || (!at->bucket->loaded.load() && directory_)) return std::nullopt;
  return search_bucket(partition, address, g, *at->bucket, group.dirty[at->index]);
}

namespace {

// A bucket file searched where it lies is read into a buffer each thread keeps; a larger file
// (a bucket far above the split threshold) is left to the loading look-up.
constexpr std::uint64_t SEARCHED_BUCKET_FILE_LIMIT = 256ull << 10;

// Bytewise order of the look-up key against a stored entry's: hash, partition, context.
int compare_entry_key(const base::AddressContext& partition, const base::Address& address, const ImmutableEntry& e) {
  if (int order = compare_bytes(address.hash.bytes.data(), e.hash.bytes.data(), 32); order != 0) return order;
  if (int order = compare_bytes(partition.bytes.data(), e.partition.bytes.data(), 16); order != 0) return order;
  return compare_bytes(address.context.bytes.data(), e.context.bytes.data(), 16);
}

}  // namespace

std::optional<EntryLookupResult> ImmutableIndex::lookup_entry_in_file(base::AddressContext partition,
                                                                      const base::Address& address) {
  static_assert(std::endian::native == std::endian::little, "bucket files hold their numbers little-endian");
  if (!directory_) return std::nullopt;
  const std::uint32_t g = address.hash.bytes[0];
  ImmutableGroup& group = groups_[g];
  const std::optional<OpenedBucket> at = opened_bucket(group, address);
  if (!at || at->bucket->loaded.load() || group.beside(at->index)) return std::nullopt;
  // Reused from one file to the next; nothing here waits, so no other task shares it meanwhile.
  thread_local base::ReusedBytes bytes;
  const fs::path path = fan_out_index_path(*directory_, g, at->index);
  if (read_plain_bucket_file_into(AT_FDCWD, path, SEARCHED_BUCKET_FILE_LIMIT, bytes) != PlainBucketFile::Kind::Read) {
    return std::nullopt;
  }
  const ImmutableBucketCheck checked = check_immutable_bucket(bytes.bytes(), bytes.size(), path.string());
  const auto* view = std::get_if<ImmutableBucketView>(&checked);
  if (view == nullptr || view->entry_size != sizeof(ImmutableEntry) || view->needs_packstore_upgrade || view->dirty ||
      misplaced_entry(*view, g, at->level, at->index)) {
    return std::nullopt;
  }
  // Entries kept beside the file are merged into it by the loading look-up.
  for (const fs::path& beside : {beside_path(path.parent_path(), at->index), second_beside_path(path.parent_path(), at->index)}) {
    struct stat info{};
    if (::lstat(beside.c_str(), &info) == 0 || errno != ENOENT) return std::nullopt;
  }
  // The checked view's positions each name an entry below the count, once.
  auto entry_at = [&](std::uint64_t sorted) {
    std::uint32_t position = 0;
    std::memcpy(&position, view->positions.data() + 4 * sorted, 4);
    ImmutableEntry entry;
    std::memcpy(static_cast<void*>(&entry), view->entries.data() + position * sizeof(ImmutableEntry),
                sizeof(ImmutableEntry));
    return entry;
  };
  std::uint64_t lo = 0;
  std::uint64_t hi = view->count;
  std::optional<ImmutableEntry> found;
  while (lo < hi && !found) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    ImmutableEntry entry = entry_at(mid);
    const int order = compare_entry_key(partition, address, entry);
    if (order == 0) {
      found = entry;
    } else if (order < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (!found || (found->flags & ENTRY_FLAG_OBLITERATED) != 0) return std::nullopt;
  // A tracked read that would mark the bucket for writing (`touch_last_access`) loads it; one
  // within the hour after the recorded time leaves the stored time as it is either way.
  if (options_.access_time_tracking) {
    const std::uint64_t now = now_seconds();
    if (now > found->last_access && now - found->last_access > 3599) return std::nullopt;
  }
  if (at->bucket->loaded.load() || group.level.load() != at->level) return std::nullopt;
  EntryLookupResult result;
  result.group = static_cast<std::uint8_t>(g);
  result.match = MatchLevel::MatchFull;
  result.entry = *found;
  return result;
}

boost::asio::awaitable<StoreResult<void>> ImmutableIndex::load_bucket(std::shared_ptr<ImmutableBucket> bucket,
                                                                      std::uint32_t level_seen, std::uint32_t group,
                                                                      std::uint32_t bucket_index,
                                                                      const StoreLockWatch::WriteToken* admitted) {
  SemaphorePermit permit = co_await bucket->lock.write();
  if (groups_[group].level.load() != level_seen || bucket->loaded.load()) co_return StoreResult<void>{};
  co_return co_await read_bucket_file(*bucket, group, bucket_index, admitted);
}

boost::asio::awaitable<StoreResult<void>> ImmutableIndex::read_bucket_file(ImmutableBucket& bucket,
                                                                           std::uint32_t group,
                                                                           std::uint32_t bucket_index,
                                                                           const StoreLockWatch::WriteToken* admitted) {
  if (bucket.loaded.load() || !directory_) co_return StoreResult<void>{};
  auto guard = co_await bucket.file_lock.lock();
  if (bucket.loaded.load()) co_return StoreResult<void>{};
  if (!bucket.refused_load.empty()) {
    auto reading = read_beside(group, bucket_index);
    co_await std::move(reading);
    co_return std::unexpected(index_error(bucket.refused_load));
  }
  fs::path path = fan_out_index_path(*directory_, group, bucket_index);
  auto prefix_op = io::read_prefix(path, bucket_read_options(), IMMUTABLE_BUCKET_READ_AHEAD);
  auto prefix = co_await std::move(prefix_op);
  if (!prefix) {
    if (io::is_absent(prefix.error())) {
      // Lost, when the group's marker records every bucket's file: refused at every load while
      // it is missing (never taken for an empty bucket that a put would write anew), and read
      // as before once it is back.
      if (missing_bucket_is_damage(groups_[group], remote_holds_every_entry_.load())) {
        base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Immutable bucket {} is missing", path.string());
        auto reading = read_beside(group, bucket_index);
        co_await std::move(reading);
        co_return std::unexpected(index_error(missing_bucket_text("immutable", path)));
      }
      install(bucket, ParsedImmutableBucket{});
      auto merging = merge_beside(bucket, group, bucket_index, admitted);
      co_await std::move(merging);
      co_return StoreResult<void>{};
    }
    // A file that cannot be read (a folder in its place, a failing disk) refuses as one that
    // does not parse, and is read again at the next load.
    auto reading = read_beside(group, bucket_index);
    co_await std::move(reading);
    co_return std::unexpected(index_error(
        fmt::format("Failed to deserialize storage bucket {}: {}", path.string(), prefix.error().to_string())));
  }
  std::uint64_t size = prefix->info.size;
  auto whole_op = read_whole_bucket(*prefix, IMMUTABLE_BUCKET_SIZE_LIMIT);
  auto whole = co_await std::move(whole_op);
  ImmutableBucketCheck parsed = !whole ? ImmutableBucketCheck(CorruptImmutableBucket{whole.error()})
                                       : check_immutable_bucket(whole->span(), size, path.string());
  // Another bucket's file in this one's place is damage as one that does not parse: refused,
  // never written over, read again once the bucket's own file is back.
  if (auto* ok = std::get_if<ImmutableBucketView>(&parsed)) {
    if (auto misplaced = misplaced_entry(*ok, group, groups_[group].level.load(), bucket_index)) {
      parsed = CorruptImmutableBucket{std::move(*misplaced)};
    }
  }
  if (auto* incompatible = std::get_if<IncompatibleImmutableBucket>(&parsed)) {
    co_return std::unexpected(with_context(index_error(incompatible_immutable_bucket_text(incompatible->version)),
                                           "Failed to deserialize storage bucket"));
  }
  if (auto* ok = std::get_if<ImmutableBucketView>(&parsed)) {
    install(bucket, *ok);
    if (ok->dirty) groups_[group].dirty[bucket_index].store(1);
    evictor_counter_.fetch_add(ok->count);
    auto merging = merge_beside(bucket, group, bucket_index, admitted);
    co_await std::move(merging);
    co_return StoreResult<void>{};
  }
  const std::string& reason = std::get<CorruptImmutableBucket>(parsed).reason;
  if (remote_holds_every_entry_.load()) {
    // The reset removes the file: a store that lost its lock file leaves it to the one that holds
    // it, and a new store waits for the removal under way.
    auto admission = admitted_step(admitted);
    if (!admission) co_return std::unexpected(std::move(admission.error()));
    StoreLockWatch::WriteToken write_under_way = std::move(*admission);
    base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                       "Resetting corrupt immutable bucket {} after deserialize failure: {}. Bucket lookup state "
                       "lost; pack file payloads remain until compaction.",
                       path.string(), reason);
    auto remove_op = io::remove_file(path);
    auto removed = co_await std::move(remove_op);
    if (!removed && !io::is_absent(removed.error())) {
      co_return std::unexpected(index_io_error(removed.error(), "Failed to remove corrupt storage bucket"));
    }
    install(bucket, ParsedImmutableBucket{});
    const StoreLockWatch::WriteToken* reset = admitted ? admitted : &write_under_way;
    auto merging = merge_beside(bucket, group, bucket_index, reset);
    co_await std::move(merging);
    co_return StoreResult<void>{};
  }
  // Nothing else holds these entries: the file stays where it is, untouched,
  // and the bucket refuses every load (a later process finds it corrupt
  // again), so that no write replaces it and a whole copy put back in its
  // place reads as before.
  base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Corrupt immutable bucket {} left in place: {}",
                     path.string(), reason);
  bucket.refused_load = fmt::format("corrupt immutable store bucket {}: {}", path.string(), reason);
  auto reading = read_beside(group, bucket_index);
  co_await std::move(reading);
  co_return std::unexpected(index_error(bucket.refused_load));
}

namespace {

// The bucket file's bytes: the header, the sorted index as it stands in memory, then a copy of
// the entries, taken as they stand (the bucket stays read-locked while they are written, and
// look-ups under that lock refresh the entries' access times).
io::ChunkedBytes bucket_file_bytes(std::uint32_t format_version, const ImmutableBucket& bucket,
                                   std::uint32_t level_stamp, std::uint8_t** header_out = nullptr) {
  const std::size_t count = bucket.entries.len();
  auto owned = std::make_shared<std::vector<std::uint8_t>>(IMMUTABLE_BUCKET_HEADER_SIZE + count * sizeof(ImmutableEntry));
  const auto header = immutable_bucket_header(format_version, static_cast<std::uint32_t>(count), level_stamp);
  std::memcpy(owned->data(), header.data(), IMMUTABLE_BUCKET_HEADER_SIZE);
  std::uint8_t* out = owned->data() + IMMUTABLE_BUCKET_HEADER_SIZE;
  copy_entries_as_they_stand(bucket, [&](std::span<const std::uint8_t, sizeof(ImmutableEntry)> bytes) {
    std::memcpy(out, bytes.data(), bytes.size());
    out += bytes.size();
  });
  io::ChunkedBytes data;
  data.chunks.push_back(std::span<const std::uint8_t>(owned->data(), IMMUTABLE_BUCKET_HEADER_SIZE));
  for (std::size_t k = 0; k < bucket.positions.chunk_count(); ++k) data.chunks.push_back(bucket.positions.chunk_bytes(k));
  data.chunks.push_back(std::span<const std::uint8_t>(owned->data() + IMMUTABLE_BUCKET_HEADER_SIZE,
                                                      count * sizeof(ImmutableEntry)));
  // The checksum of what follows the header, as written.
  const std::uint32_t checksum =
      bucket_checksum(std::span<const std::span<const std::uint8_t>>(data.chunks).subspan(1));
  seal_bucket_header(std::span<std::uint8_t>(owned->data(), IMMUTABLE_BUCKET_HEADER_SIZE), level_stamp, checksum);
  if (header_out) *header_out = owned->data();
  data.owner = owned;
  return data;
}

}  // namespace

namespace {

// A beside file as read: missing, unreadable (`problem`), or its bytes checked as a bucket file's.
struct BesideFile {
  bool missing = false;
  std::optional<std::string> problem;
  io::SharedBytes bytes;
  std::optional<ImmutableBucketCheck> checked;  // its views point into `bytes`
};

boost::asio::awaitable<BesideFile> read_beside_file(fs::path path) {
  BesideFile out;
  auto prefix_op = io::read_prefix(path, bucket_read_options(), IMMUTABLE_BUCKET_READ_AHEAD);
  auto prefix = co_await std::move(prefix_op);
  if (!prefix) {
    out.missing = io::is_absent(prefix.error());
    if (!out.missing) out.problem = prefix.error().to_string();
    co_return out;
  }
  const std::uint64_t size = prefix->info.size;
  auto whole_op = read_whole_bucket(*prefix, IMMUTABLE_BUCKET_SIZE_LIMIT);
  auto whole = co_await std::move(whole_op);
  if (!whole) {
    out.checked = ImmutableBucketCheck(CorruptImmutableBucket{whole.error()});
    co_return out;
  }
  out.bytes = std::move(*whole);
  out.checked = check_immutable_bucket(out.bytes.span(), size, path.string());
  co_return out;
}

// Why a checked beside file cannot be taken; none when it can.
std::optional<std::string> beside_file_problem(const ImmutableBucketCheck& checked) {
  if (const auto* incompatible = std::get_if<IncompatibleImmutableBucket>(&checked)) {
    return incompatible_immutable_bucket_text(incompatible->version);
  }
  if (const auto* corrupt = std::get_if<CorruptImmutableBucket>(&checked)) return corrupt->reason;
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> ImmutableIndex::read_beside(std::uint32_t group, std::uint32_t b) {
  const std::shared_ptr<BesideEntries> held = groups_[group].make_beside(b);
  if (held->bucket.loaded.load() || !held->refused.empty()) co_return;
  const fs::path folder = group_folder(*directory_, group);
  const fs::path paths[2] = {beside_path(folder, b), second_beside_path(folder, b)};
  // Each file as read: its entries, missing, or what is wrong with it.
  std::vector<ImmutableEntry> entries[2];
  bool present[2] = {false, false};
  bool dirty = false;
  std::optional<std::string> problems[2];
  for (int k = 0; k < 2; ++k) {
    auto reading = read_beside_file(paths[k]);
    BesideFile file = co_await std::move(reading);
    if (file.missing) continue;
    present[k] = true;
    problems[k] = file.problem ? file.problem : beside_file_problem(*file.checked);
    if (const auto* view = file.checked ? std::get_if<ImmutableBucketView>(&*file.checked) : nullptr;
        view && !problems[k]) {
      problems[k] = misplaced_entry(*view, group, groups_[group].level.load(), b);
    }
    if (problems[k]) {
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Corrupt immutable beside file {} left in place: {}",
                         paths[k].string(), *problems[k]);
      continue;
    }
    const auto& view = std::get<ImmutableBucketView>(*file.checked);
    ImmutableBucket read;
    install(read, view);
    dirty = dirty || view.dirty;
    const BucketSnapshot snapshot = snapshot_bucket(read);
    for (std::uint32_t position : snapshot.positions) entries[k].push_back(snapshot.entries[position]);
  }
  if (problems[0] && problems[1]) {
    // Neither can take the puts: they are refused, naming both.
    held->refused = fmt::format("corrupt immutable store beside files {}: {}; {}: {}", paths[0].string(), *problems[0],
                                paths[1].string(), *problems[1]);
    held->lost = held->refused;
    co_return;
  }
  for (int k = 0; k < 2; ++k) {
    if (problems[k]) held->lost = fmt::format("corrupt immutable store beside file {}: {}", paths[k].string(), *problems[k]);
  }
  // The second file takes the entries while the first cannot be read, or once it holds some (the
  // first put back whole meanwhile): a later entry of an address stands over an earlier one.
  held->second = problems[0].has_value() || present[1];
  ImmutableBucket& bucket = held->bucket;
  install(bucket, ParsedImmutableBucket{});
  for (int k = 0; k < 2; ++k) {
    for (const ImmutableEntry& entry : entries[k]) {
      BucketSearch search = find_bucket_entry(bucket, entry.partition, base::Address{entry.hash, entry.context}, 3);
      if (search.level == MatchLevel::MatchFull) {
        *bucket.entries.get_mut(*bucket.positions.get(search.found)) = entry;
        continue;
      }
      bucket.positions.insert(search.insert_at, static_cast<std::uint32_t>(bucket.entries.len()));
      bucket.entries.push(entry);
    }
  }
  // Entries of the first file the second one does not hold yet are written into it.
  if (dirty || (held->second && !problems[0] && !entries[0].empty())) held->dirty.store(1);
}

boost::asio::awaitable<void> ImmutableIndex::merge_beside(ImmutableBucket& bucket, std::uint32_t group,
                                                         std::uint32_t b, const StoreLockWatch::WriteToken* admitted) {
  ImmutableGroup& state = groups_[group];
  const fs::path folder = group_folder(*directory_, group);
  const fs::path paths[2] = {beside_path(folder, b), second_beside_path(folder, b)};
  // The beside files merged and then removed; one that cannot be read stays where it is.
  std::vector<fs::path> merged_files;
  const std::shared_ptr<BesideEntries> held = state.beside(b);
  std::vector<ImmutableEntry> entries;  // in sorted order
  bool payloads_unsynced = false;
  if (held && held->bucket.loaded.load()) {
    const BucketSnapshot snapshot = snapshot_bucket(held->bucket);
    for (std::uint32_t position : snapshot.positions) entries.push_back(snapshot.entries[position]);
    payloads_unsynced = held->dirty.load() != 0;
    for (int k = 0; k < 2; ++k) {
      struct stat info{};
      const bool damaged_one = !held->lost.empty() && held->lost.find(paths[k].string()) != std::string::npos;
      if (damaged_one) {
        state.note_damaged_beside({state.level.load(), b, paths[k], held->lost});
      } else if (::lstat(paths[k].c_str(), &info) == 0 || errno != ENOENT) {
        merged_files.push_back(paths[k]);
      }
    }
    if (entries.empty() && !payloads_unsynced && merged_files.empty()) {
      state.drop_beside(b);  // nothing was put beside the file
      co_return;
    }
  } else if (held && !held->refused.empty()) {
    // Beside files that do not parse stay where they are, their entries unmerged.
    for (const fs::path& path : paths) state.note_damaged_beside({state.level.load(), b, path, held->refused});
    co_return;
  } else {
    for (const fs::path& path : paths) {
      // Mostly there is none: asked on this thread, without a hand-off.
      struct stat info{};
      if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) continue;
      auto reading = read_beside_file(path);
      BesideFile file = co_await std::move(reading);
      if (file.missing) continue;
      std::optional<std::string> problem = file.problem ? file.problem : beside_file_problem(*file.checked);
      if (const auto* view = file.checked ? std::get_if<ImmutableBucketView>(&*file.checked) : nullptr;
          view && !problem) {
        problem = misplaced_entry(*view, group, state.level.load(), b);
      }
      if (problem) {
        base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                           "Beside file {} not merged into {}, left in place: {}", path.string(),
                           fan_out_index_path(*directory_, group, b).string(), *problem);
        state.note_damaged_beside({state.level.load(), b, path,
                                   fmt::format("corrupt immutable store beside file {}: {}", path.string(), *problem)});
        continue;
      }
      ImmutableBucket read;
      install(read, std::get<ImmutableBucketView>(*file.checked));
      const BucketSnapshot snapshot = snapshot_bucket(read);
      for (std::uint32_t position : snapshot.positions) entries.push_back(snapshot.entries[position]);
      merged_files.push_back(path);
    }
    if (merged_files.empty()) co_return;
  }
  // A beside entry was put after the file was last written: it stands over the file's entry of its
  // address. The same entries merged again give the same bucket.
  std::uint64_t added = 0;
  for (const ImmutableEntry& entry : entries) {
    BucketSearch search = find_bucket_entry(bucket, entry.partition, base::Address{entry.hash, entry.context}, 3);
    if (search.level == MatchLevel::MatchFull) {
      *bucket.entries.get_mut(*bucket.positions.get(search.found)) = entry;
      continue;
    }
    bucket.positions.insert(search.insert_at, static_cast<std::uint32_t>(bucket.entries.len()));
    bucket.entries.push(entry);
    ++added;
  }
  evictor_counter_.fetch_add(added);
  state.dirty[b].store(1);
  if (held) state.drop_beside(b);
  const fs::path bucket_file = fan_out_index_path(*directory_, group, b);
  auto admission = admitted_step(admitted);
  if (!admission) {
    base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                       "Entries kept beside {} merged in memory, their files left as they are: {}",
                       bucket_file.string(), describe(admission.error()));
    co_return;
  }
  StoreLockWatch::WriteToken write_under_way = std::move(*admission);
  // Written in place and synced before the beside file goes; the payloads of entries not yet in
  // the beside file reach the device first.
  if (payloads_unsynced && options_.sync_group_payloads) {
    auto syncing = options_.sync_group_payloads(group);
    auto synced = co_await std::move(syncing);
    if (!synced) {
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                         "Entries kept beside {} merged, the write left to the next commit: {}", bucket_file.string(),
                         describe(synced.error()));
      co_return;
    }
  }
  auto writing = write_bucket_file(group, b, bucket_file, true, bucket);
  if (auto written = co_await std::move(writing); !written) {
    base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                       "Entries kept beside {} merged, the write left to the next commit (its beside files stay): {}",
                       bucket_file.string(), describe(written.error()));
    co_return;
  }
  state.dirty[b].store(0);
  for (const fs::path& path : merged_files) {
    auto removing = io::remove_file(path);
    auto removed = co_await std::move(removing);
    if (removed || io::is_absent(removed.error())) {
      auto syncing = io::sync_folder_of(path);
      auto synced = co_await std::move(syncing);
      if (!synced) removed = std::unexpected(synced.error());
    }
    if (!removed && !io::is_absent(removed.error())) {
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                         "Beside file {} merged into {} but not removed (merged again at the next load): {}",
                         path.string(), bucket_file.string(), removed.error().to_string());
      co_return;
    }
    base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                       "Immutable bucket {} is back: {} entries kept beside it merged into it and {} removed",
                       bucket_file.string(), entries.size(), path.string());
  }
}

boost::asio::awaitable<StoreResult<void>> ImmutableIndex::write_beside_files(std::uint32_t group) {
  ImmutableGroup& state = groups_[group];
  if (!directory_ || !state.beside_dirty()) co_return StoreResult<void>{};
  auto commit_guard = co_await state.commit_lock.lock();
  if (!state.beside_dirty()) co_return StoreResult<void>{};
  // No beside file points into a payload that may not be on the device.
  if (options_.sync_group_payloads) {
    auto syncing = options_.sync_group_payloads(group);
    auto synced = co_await std::move(syncing);
    if (!synced) co_return std::unexpected(with_context(std::move(synced.error()), "Failed to write beside file"));
  }
  const fs::path folder = group_folder(*directory_, group);
  std::optional<StoreError> first;
  for (std::uint32_t b = 0; b < base::BUCKETS_PER_GROUP; ++b) {
    const std::shared_ptr<BesideEntries> held = state.beside(b);
    if (!held || held->dirty.load() == 0) continue;
    auto bucket = state.bucket(b);
    SemaphorePermit permit = co_await bucket->lock.read();
    auto file_guard = co_await bucket->file_lock.lock();
    if (state.beside(b) != held || held->dirty.exchange(0) == 0) continue;
    io::ChunkedBytes data = bucket_file_bytes(state.format_version, held->bucket, state.disk_level.load());
    auto writing = replace_bucket_file(held->second ? second_beside_path(folder, b) : beside_path(folder, b),
                                       io::write_options(), std::move(data), true, IMMUTABLE_STORE_LOG_TARGET);
    io::IoResult<void> written = co_await std::move(writing);
    if (written) continue;
    held->dirty.store(1);
    if (!first) first = index_io_error(written.error(), "Failed to write beside file");
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return StoreResult<void>{};
}

namespace {

// What the record's writer reads before its first write of a group in this process: the record,
// or, where it is missing or damaged, one rebuilt from the identities the bucket files carry
// (what was wrong told once, in the log; verify and compaction told it until now).
struct RecordLook {
  BucketRecord record;
  std::string damage;
  bool folder = false;  // a folder stands in the record's place
};

RecordLook look_at_record(const fs::path& dir) {
  RecordLook out;
  BucketRecordFile file = read_bucket_record(dir);
  const GroupFolderFiles files = read_group_folder_files(dir);
  // Every record written from this look names the group it is written for.
  out.record.group = group_of_folder(dir);
  if (file.kind == BucketRecordFile::Kind::Read) {
    out.record.slots = file.record.slots;
    // A record older than the files the store wrote since (its older copy put back) takes
    // their identities; a file older than the record stays told.
    for (const GroupFolderFiles::Bucket& bucket : files.buckets) {
      if (!bucket.number || !bucket.plain) continue;
      BucketRecordSlot& slot = out.record.slots[*bucket.number];
      const std::optional<BucketIdentity> identity = read_bucket_identity(dir / bucket.name);
      if (judge_bucket_file(slot, identity) != BucketVerdict::RecordOlder) continue;
      slot = BucketRecordSlot{false, std::nullopt, identity};
      out.damage = "older than its bucket files";
    }
    return out;
  }
  bool any = false;
  for (const GroupFolderFiles::Bucket& bucket : files.buckets) {
    if (!bucket.number || !bucket.plain) continue;
    out.record.slots[*bucket.number].after = read_bucket_identity(dir / bucket.name);
    any = any || out.record.slots[*bucket.number].after.has_value();
  }
  if (file.kind == BucketRecordFile::Kind::Damaged) out.damage = file.problem;
  out.folder = file.folder;
  if (file.kind == BucketRecordFile::Kind::Newer) out.damage = "written by a newer program: " + file.problem;
  if (file.kind == BucketRecordFile::Kind::Missing && any) out.damage = "missing";
  return out;
}

}  // namespace

boost::asio::awaitable<StoreResult<void>> ImmutableIndex::record_bucket_write(std::uint32_t group,
                                                                              std::uint32_t bucket_index,
                                                                              std::span<std::uint8_t> header,
                                                                              bool deferred) {
  ImmutableGroup& state = groups_[group];
  auto guard = co_await state.record_lock.lock();
  const fs::path dir = group_folder(*directory_, group);
  const bool known = state.record.has_value();
  struct Looked {
    std::optional<RecordLook> record;
    std::optional<BucketIdentity> standing;
  };
  auto look = [dir, bucket_index, known] {
    Looked out;
    out.standing = read_bucket_identity(bucket_path(dir, bucket_index));
    if (!known) out.record = look_at_record(dir);
    return out;
  };
  auto looking = io::run_blocking<Looked>(std::move(look));
  Looked looked = co_await std::move(looking);
  if (!known) {
    if (!looked.record->damage.empty()) {
      base::kestrine_log(base::LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                         "Bucket record {} was {}; it is written again from the bucket files standing",
                         bucket_record_path(dir).string(), looked.record->damage);
    }
    state.record = looked.record->record;
  }
  const BucketRecordSlot& slot = state.record->slots[bucket_index];
  if (slot.before && looked.standing && looked.standing == slot.after && !state.settled[bucket_index].load() &&
      std::find(state.standing_unsynced.begin(), state.standing_unsynced.end(), bucket_index) ==
          state.standing_unsynced.end()) {
    // The file standing is the store's newest but not known to be on the device (a delayed
    // write's, or one an earlier process left unsettled): a power loss may still put the file
    // before it back under the name, and the record's next write names that one no more. It
    // goes to the device before that write, after the payloads it points into.
    state.standing_unsynced.push_back(bucket_index);
  }
  const std::uint32_t generation = next_bucket_generation(slot, looked.standing);
  stamp_bucket_identity(header, generation);
  const auto written = bucket_identity(header);
  auto next = std::make_shared<BucketRecord>(*state.record);
  next->slots[bucket_index] = recorded_write(slot, looked.standing, *written);
  state.settled[bucket_index].store(false);
  // The others whose newest file is on the device: only that file is theirs now.
  for (std::uint32_t b = 0; b < BUCKET_RECORD_SLOTS; ++b) {
    if (b != bucket_index && state.settled[b].load()) next->slots[b].before.reset();
  }
  if (deferred && !(!known && looked.record->folder)) {
    // Written once for all the files of the commit, before the first of them is renamed
    // (`write_deferred_record`).
    state.record = *next;
    state.record_unwritten = true;
    co_return StoreResult<void>{};
  }
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(bucket_record_bytes(*next));
  io::ChunkedBytes data;
  data.chunks.push_back(std::span<const std::uint8_t>(*bytes));
  data.owner = bytes;
  if (!known && looked.record->folder) {
    // The rename below cannot replace a folder: it goes first, when it holds nothing.
    auto remove_op = io::remove_dir(bucket_record_path(dir));
    auto removed = co_await std::move(remove_op);
    if (!removed && !io::is_absent(removed.error())) {
      co_return std::unexpected(index_io_error(removed.error(), "Failed to remove the folder in the bucket record's place"));
    }
  }
  auto standing_op = sync_standing_files(group);
  if (auto standing = co_await std::move(standing_op); !standing) co_return standing;
  // Synced before the bucket file's rename, whether or not that write is: the record names the
  // file then, whatever reaches the device.
  auto write_op = replace_bucket_file(bucket_record_path(dir), io::write_options(), std::move(data), true,
                                      IMMUTABLE_STORE_LOG_TARGET);
  io::IoResult<void> stored = co_await std::move(write_op);
  if (!stored) co_return std::unexpected(index_io_error(stored.error(), "Failed to write bucket record"));
  state.record = *next;
  state.record_unwritten = false;
  co_return StoreResult<void>{};
}

boost::asio::awaitable<StoreResult<void>> ImmutableIndex::sync_standing_files(std::uint32_t group) {
  ImmutableGroup& state = groups_[group];
  if (state.standing_unsynced.empty()) co_return StoreResult<void>{};
  if (options_.sync_group_payloads) {
    auto syncing = options_.sync_group_payloads(group);
    auto synced = co_await std::move(syncing);
    if (!synced) co_return std::unexpected(with_context(std::move(synced.error()), "Failed to write bucket record"));
  }
  while (!state.standing_unsynced.empty()) {
    const fs::path path = fan_out_index_path(*directory_, group, state.standing_unsynced.back());
    // Looked at before it is opened: what stands there now that is not a plain file (a fifo, whose
    // open would wait for a writer; a link, never followed; a folder) holds none of the store's
    // bytes to flush, and the bucket's next file is renamed over it. A file gone is no failure.
    auto looking = io::symlink_metadata(path);
    auto standing = co_await std::move(looking);
    if (!standing && !io::is_absent(standing.error())) {
      co_return std::unexpected(index_io_error(standing.error(), "Failed to sync storage bucket"));
    }
    std::optional<io::IoFile> file;
    if (standing && standing->is_file()) {
      // Opened for writing (nothing written, nothing emptied): its flush is then the flush of what
      // was written to it.
      io::IoOpenOptions options;
      options.write = true;
      options.no_follow = true;
      auto open_op = io::open(path, options);
      auto opened = co_await std::move(open_op);
      if (!opened && !io::is_absent(opened.error())) {
        co_return std::unexpected(index_io_error(opened.error(), "Failed to sync storage bucket"));
      }
      if (opened) file.emplace(std::move(*opened));
    }
    if (file) {
      auto sync_op = io::sync(*file, false);
      auto synced = co_await std::move(sync_op);
      if (!synced) co_return std::unexpected(index_io_error(synced.error(), "Failed to sync storage bucket"));
    }
    auto folder_op = io::sync_folder_of(path);
    auto folder = co_await std::move(folder_op);
    if (!folder) co_return std::unexpected(index_io_error(folder.error(), "Failed to sync group directory"));
    state.standing_unsynced.pop_back();
  }
  co_return StoreResult<void>{};
}

boost::asio::awaitable<StoreResult<void>> ImmutableIndex::write_deferred_record(std::uint32_t group) {
  ImmutableGroup& state = groups_[group];
  auto guard = co_await state.record_lock.lock();
  if (!state.record_unwritten || !state.record) co_return StoreResult<void>{};
  auto standing_op = sync_standing_files(group);
  if (auto standing = co_await std::move(standing_op); !standing) co_return standing;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(bucket_record_bytes(*state.record));
  io::ChunkedBytes data;
  data.chunks.push_back(std::span<const std::uint8_t>(*bytes));
  data.owner = bytes;
  auto write_op = replace_bucket_file(bucket_record_path(group_folder(*directory_, group)), io::write_options(),
                                      std::move(data), true, IMMUTABLE_STORE_LOG_TARGET);
  io::IoResult<void> stored = co_await std::move(write_op);
  if (!stored) co_return std::unexpected(index_io_error(stored.error(), "Failed to write bucket record"));
  state.record_unwritten = false;
  co_return StoreResult<void>{};
}

boost::asio::awaitable<void> ImmutableIndex::settle_bucket_files(std::uint32_t group,
                                                                 std::vector<std::uint32_t> buckets) {
  ImmutableGroup& state = groups_[group];
  auto guard = co_await state.record_lock.lock();
  for (std::uint32_t b : buckets) state.settled[b].store(true);
  if (!state.record) co_return;
  auto next = std::make_shared<BucketRecord>(*state.record);
  bool changed = false;
  for (std::uint32_t b = 0; b < BUCKET_RECORD_SLOTS; ++b) {
    if (!state.settled[b].load() || !next->slots[b].before) continue;
    next->slots[b].before.reset();
    changed = true;
  }
  if (!changed) co_return;
  auto standing_op = sync_standing_files(group);
  if (auto standing = co_await std::move(standing_op); !standing) {
    // The record on disk still names what it named: it stays right, only less sharp.
    base::kestrine_log(base::LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Bucket record of group {:02x} not written: {}",
                       group, describe(standing.error()));
    co_return;
  }
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(bucket_record_bytes(*next));
  io::ChunkedBytes data;
  data.chunks.push_back(std::span<const std::uint8_t>(*bytes));
  data.owner = bytes;
  const fs::path path = bucket_record_path(group_folder(*directory_, group));
  auto write_op = replace_bucket_file(path, io::write_options(), std::move(data), true, IMMUTABLE_STORE_LOG_TARGET);
  io::IoResult<void> stored = co_await std::move(write_op);
  if (!stored) {
    // The record on disk still names both files of each: it stays right, only less sharp.
    base::kestrine_log(base::LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET, "Failed to write bucket record {}: {}",
                       path.string(), stored.error().to_string());
    co_return;
  }
  state.record = *next;
  state.record_unwritten = false;
}

boost::asio::awaitable<StoreResult<void>> ImmutableIndex::stage_bucket(std::uint32_t group, std::uint32_t bucket_index,
                                                                       const ImmutableBucket& bucket) {
  if (bucket.entries.len() != bucket.positions.len()) {
    groups_[group].dirty[bucket_index].store(1);
    co_return std::unexpected(with_context(index_error("Immutable store entry and index count mismatch"),
                                           "Failed to serialize storage bucket"));
  }
  std::uint8_t* header = nullptr;
  io::ChunkedBytes data =
      bucket_file_bytes(groups_[group].format_version, bucket, groups_[group].disk_level.load(), &header);
  auto recording =
      record_bucket_write(group, bucket_index, std::span<std::uint8_t>(header, IMMUTABLE_BUCKET_HEADER_SIZE), true);
  if (auto recorded = co_await std::move(recording); !recorded) {
    groups_[group].dirty[bucket_index].store(1);
    co_return recorded;
  }
  auto path = fan_out_index_path(*directory_, group, bucket_index);
  auto stage_op = stage_bucket_file(std::move(path), io::write_options(), std::move(data), IMMUTABLE_STORE_LOG_TARGET);
  io::IoResult<void> staged = co_await std::move(stage_op);
  if (staged) co_return StoreResult<void>{};
  groups_[group].dirty[bucket_index].store(1);
  co_return std::unexpected(index_io_error(staged.error(), "Failed to serialize storage bucket"));
}

boost::asio::awaitable<StoreResult<void>> ImmutableIndex::write_bucket_file(std::uint32_t group,
                                                                            std::uint32_t bucket_index, fs::path path,
                                                                            bool sync, const ImmutableBucket& bucket,
                                                                            std::optional<std::uint32_t> level_stamp) {
  if (bucket.entries.len() != bucket.positions.len()) {
    co_return std::unexpected(with_context(index_error("Immutable store entry and index count mismatch"),
                                           "Failed to serialize storage bucket"));
  }
  const std::uint32_t stamp = level_stamp ? *level_stamp : groups_[group].disk_level.load();
  std::uint8_t* header = nullptr;
  io::ChunkedBytes data = bucket_file_bytes(groups_[group].format_version, bucket, stamp, &header);
  if (directory_) {
    auto recording =
        record_bucket_write(group, bucket_index, std::span<std::uint8_t>(header, IMMUTABLE_BUCKET_HEADER_SIZE));
    if (auto recorded = co_await std::move(recording); !recorded) {
      groups_[group].dirty[bucket_index].store(1);
      co_return recorded;
    }
  }
  auto write_op = replace_bucket_file(path, io::write_options(), std::move(data), sync, IMMUTABLE_STORE_LOG_TARGET);
  io::IoResult<void> written = co_await std::move(write_op);
  if (written) {
    if (!sync) groups_[group].unsynced.mark_bucket(bucket_index);
    if (sync && directory_ && path == fan_out_index_path(*directory_, group, bucket_index)) {
      auto settling = settle_bucket_files(group, {bucket_index});
      co_await std::move(settling);
    }
    co_return StoreResult<void>{};
  }
  groups_[group].dirty[bucket_index].store(1);
  co_return std::unexpected(index_io_error(written.error(), "Failed to serialize storage bucket"));
}

boost::asio::awaitable<StoreResult<void>> ImmutableIndex::flush_bucket(ImmutableBucket& bucket, std::uint32_t group,
                                                                       std::uint32_t bucket_index, bool sync) {
  auto guard = co_await bucket.file_lock.lock();
  if (groups_[group].dirty[bucket_index].exchange(0) == 0) co_return StoreResult<void>{};
  auto index_path = fan_out_index_path(*directory_, group, bucket_index);
  auto write_bucket_file_awaitable = write_bucket_file(group, bucket_index, std::move(index_path), sync,
                                                       bucket);
  co_return co_await std::move(write_bucket_file_awaitable);
}

void ImmutableIndex::insert_entry(ImmutableBucket& bucket, std::uint32_t group, std::uint32_t bucket_index,
                                  const ImmutableEntry& entry) {
  BucketSearch search = find_bucket_entry(bucket, entry.partition, base::Address{entry.hash, entry.context}, 3);
  bucket.positions.insert(search.insert_at, static_cast<std::uint32_t>(bucket.entries.len()));
  bucket.entries.push(entry);
  groups_[group].dirty[bucket_index].store(1);
}

// The immutable store's side of the group commit.
struct ImmutableCommitOps {
  ImmutableIndex& index;
  std::uint32_t group;
  const SyncGroupPayloads& sync_payloads_hook;

  std::shared_ptr<ImmutableBucket> bucket(std::uint32_t b) { return index.group(group).bucket(b); }
  std::atomic<std::uint8_t>& dirty(std::uint32_t b) { return index.group(group).dirty[b]; }
  boost::asio::awaitable<StoreResult<void>> load(ImmutableBucket& bucket, std::uint32_t b) {
    co_return co_await index.read_bucket_file(bucket, group, b);
  }
  boost::asio::awaitable<StoreResult<void>> write(ImmutableBucket& bucket, fs::path path, std::uint32_t b, bool sync,
                                                  std::uint32_t level) {
    auto write_bucket_file_awaitable = index.write_bucket_file(group, b, std::move(path), sync, bucket, level);
    co_return co_await std::move(write_bucket_file_awaitable);
  }
  boost::asio::awaitable<StoreResult<void>> flush_one(ImmutableBucket& bucket, std::uint32_t b, bool sync) {
    co_return co_await index.flush_bucket(bucket, group, b, sync);
  }
  boost::asio::awaitable<StoreResult<void>> sync_payloads() {
    if (!sync_payloads_hook) co_return StoreResult<void>{};
    co_return co_await sync_payloads_hook(group);
  }
  // The staged replace (fanout_commit.h): read lock and file lock held by the caller.
  boost::asio::awaitable<StoreResult<void>> stage_one(ImmutableBucket& bucket, std::uint32_t b) {
    co_return co_await index.stage_bucket(group, b, bucket);
  }
  // The record naming the staged files, written before the first of them is renamed.
  boost::asio::awaitable<StoreResult<void>> before_publish() {
    co_return co_await index.write_deferred_record(group);
  }
  // The files of `buckets` stand under their names, synced, their folder synced.
  boost::asio::awaitable<void> published(std::vector<std::uint32_t> buckets) {
    auto settling = index.settle_bucket_files(group, std::move(buckets));
    co_await std::move(settling);
  }
  fs::path bucket_file(std::uint32_t b) const { return fan_out_index_path(*index.directory(), group, b); }
  std::string_view log_target() const { return IMMUTABLE_STORE_LOG_TARGET; }
  void reinsert(ImmutableBucket& bucket, const ImmutableEntry& entry) {
    BucketSearch search = find_bucket_entry(bucket, entry.partition, base::Address{entry.hash, entry.context}, 3);
    bucket.positions.insert(search.insert_at, static_cast<std::uint32_t>(bucket.entries.len()));
    bucket.entries.push(entry);
  }
};

boost::asio::awaitable<StoreResult<void>> ImmutableIndex::commit_group(std::uint32_t group, bool sync) {
  ImmutableGroup& state = groups_[group];
  // A group whose level was never read was never written either: nothing to commit or sync.
  if (!state.is_opened()) co_return StoreResult<void>{};
  ImmutableCommitOps ops{*this, group, options_.sync_group_payloads};
  CommitGroup commit{state, state.commit_lock, state.bucket_threshold,
                     state.format_version == IMMUTABLE_BUCKET_VERSION, nullptr};
  auto committing = fan_out_commit(ops, commit, *directory_, group, sync);
  auto committed = co_await std::move(committing);
  auto writing = write_beside_files(group);
  auto written = co_await std::move(writing);
  if (!committed) co_return committed;
  co_return written;
}

std::optional<StoreError> ImmutableIndex::refused_write(std::source_location site) {
  if (!lock_watch_) return std::nullopt;
  auto refused = lock_watch_->refusal(IMMUTABLE_STORE_LOG_TARGET);
  if (!refused) return std::nullopt;
  return index_error(*refused, site);
}

std::expected<StoreLockWatch::WriteToken, StoreError> ImmutableIndex::admitted_write(std::source_location site) {
  if (!lock_watch_) return StoreLockWatch::WriteToken{};
  auto admitted = lock_watch_->admit_write(IMMUTABLE_STORE_LOG_TARGET);
  if (!admitted) return std::unexpected(index_error(admitted.error(), site));
  return std::move(*admitted);
}

std::expected<StoreLockWatch::WriteToken, StoreError> ImmutableIndex::admitted_step(
    const StoreLockWatch::WriteToken* admitted, std::source_location site) {
  if (!admitted) return admitted_write(site);
  if (!lock_watch_) return StoreLockWatch::WriteToken{};
  if (auto refused = lock_watch_->refusal_after_admission(IMMUTABLE_STORE_LOG_TARGET)) {
    return std::unexpected(index_error(*refused, site));
  }
  return StoreLockWatch::WriteToken{};
}

bool ImmutableIndex::nothing_to_flush() {
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
    ImmutableGroup& group = groups_[g];
    if (group.unsynced.any() || group.commit_lock.is_locked() || group.beside_dirty()) return false;
    for (const auto& mark : group.dirty) {
      if (mark.load() != 0) return false;
    }
  }
  return true;
}

boost::asio::awaitable<StoreResult<void>> ImmutableIndex::flush(bool sync) {
  if (!directory_) co_return StoreResult<void>{};
  auto admitted = admitted_write();
  if (!admitted) {
    // The lock file lost, nothing more is written; a flush with nothing to write loses nothing
    // and fails nothing (the write-out after a call that only read, the folder put back since).
    if (nothing_to_flush()) co_return StoreResult<void>{};
    co_return std::unexpected(std::move(admitted.error()));
  }
  StoreLockWatch::WriteToken write_under_way = std::move(*admitted);
  // Awaited arguments are named: g++ 12 may destroy temporaries of a co_await expression twice.
  auto commit = [self = shared_from_this()](std::uint32_t group, bool sync_flag) {
    return self->commit_group(group, sync_flag);
  };
  auto group_dirty = [this](std::uint32_t g, std::uint32_t b) {
    return groups_[g].dirty[b].load() != 0 || (b == 0 && groups_[g].beside_dirty());
  };
  auto group_levels = [this](std::uint32_t g) -> const GroupLevels& { return groups_[g]; };
  auto step = flush_dirty_groups(commit, group_dirty, group_levels, sync, "Task failed");
  co_return co_await std::move(step);
}

boost::asio::awaitable<bool> ImmutableIndex::wait_idle(std::chrono::nanoseconds limit) {
  auto idle = std::make_shared<std::atomic<bool>>(true);
  vellumo::common::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
  auto self = shared_from_this();
  for (std::uint32_t g = 0; g < GROUP_COUNT; ++g) {
    auto task = [](std::shared_ptr<ImmutableIndex> index, std::uint32_t group, std::chrono::nanoseconds wait,
                   std::shared_ptr<std::atomic<bool>> all_idle) -> boost::asio::awaitable<void> {
      if (!index->groups_[group].is_opened()) co_return;  // nothing of it is in use
      const std::uint32_t level = index->groups_[group].level.load();
      for (std::uint32_t b = 0; b < level && all_idle->load(); ++b) {
        auto bucket = index->groups_[group].bucket(b);
        auto permit = co_await bucket->lock.read_for(index->clock(), wait);
        if (!permit) all_idle->store(false);
      }
    };
    tasks.spawn(task(self, g, limit, idle));
  }
  co_await tasks.join();
  co_return idle->load() && !tasks.first_error();
}

void ImmutableIndex::schedule_group_flush(std::uint32_t group, std::uint64_t delay_seconds) {
  if (!directory_) return;
  ImmutableGroup& state = groups_[group];
  std::lock_guard lock(state.flush_task_mutex);
  if (state.flush_task.valid() && !state.flush_task.is_finished() && state.flush_task_running) return;
  state.flush_task_running = true;
  state.flush_task = base::current_runtime_handle().spawn(delayed_group_flush(weak_from_this(), group, delay_seconds),
                                                          base::current_task_context());
}

boost::asio::awaitable<void> ImmutableIndex::delayed_group_flush(std::weak_ptr<ImmutableIndex> weak,
                                                                 std::uint32_t group, std::uint64_t delay_seconds) {
  std::shared_ptr<const vellumo::common::Clock> clock_holder;
  {
    auto index = weak.lock();
    if (!index) co_return;
    clock_holder = index->options_.clock;
  }
  const vellumo::common::Clock& sleep_clock = clock_holder ? *clock_holder : vellumo::common::system_clock();
  for (;;) {
    co_await vellumo::common::async::sleep_for(sleep_clock, std::chrono::seconds(delay_seconds));
    auto index = weak.lock();
    if (!index || !index->directory_) co_return;
    ImmutableGroup& state = index->groups_[group];
    auto admitted = index->admitted_write();
    if (!admitted) {
      // The store writes nothing more: its dirty buckets stay in memory, and the task ends.
      base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                         "Delayed write of immutable store group {:02x} not done: {}", group,
                         describe(admitted.error()));
      std::lock_guard lock(state.flush_task_mutex);
      state.flush_task_running = false;
      co_return;
    }
    bool left_dirty = false;  // failed, or left to a commit: not retried by this task
    const bool level_change_waits = state.level.load() != state.disk_level.load() && state.disk_level.load() != 0;
    if (state.format_version == IMMUTABLE_BUCKET_VERSION && !marker_claims_every_bucket(state) &&
        !level_change_waits) {
      // A group without a marker that records every bucket's file is written whole, through
      // its commit, so that the marker it leaves does.
      auto committing = index->commit_group(group, false);
      auto committed = co_await std::move(committing);
      if (!committed) {
        left_dirty = true;
        base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                           "Delayed write of immutable store group {:02x} failed: {}", group,
                           describe(committed.error()));
      }
    }
    for (std::uint32_t b = 0; b < base::BUCKETS_PER_GROUP && !left_dirty; ++b) {
      if (state.dirty[b].load() == 0) continue;
      auto commit_guard = co_await state.commit_lock.lock();
      if (state.dirty[b].load() == 0) continue;
      // A level change waiting for its commit leaves the files to the commit.
      if (state.level.load() != state.disk_level.load() && state.disk_level.load() != 0) {
        left_dirty = true;
        continue;
      }
      auto bucket = state.bucket(b);
      SemaphorePermit permit = co_await bucket->lock.read();
      auto flushed = co_await index->flush_bucket(*bucket, group, b, false);
      if (!flushed) {
        left_dirty = true;
        base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                           "Delayed write of immutable store bucket {:02x}/{:02x} failed: {}", group, b,
                           describe(flushed.error()));
      }
    }
    if (!left_dirty) {
      auto writing = index->write_beside_files(group);
      if (auto written = co_await std::move(writing); !written) {
        left_dirty = true;
        base::kestrine_log(LogLevel::Warn, IMMUTABLE_STORE_LOG_TARGET,
                           "Delayed write of the beside files of immutable store group {:02x} failed: {}", group,
                           describe(written.error()));
      }
    }
    {
      auto commit_guard = co_await state.commit_lock.lock();
      auto ensure_level_marker_awaitable = ensure_level_marker(*index->directory_, group, state, false);
      co_await std::move(ensure_level_marker_awaitable);
    }
    // A bucket marked while this task ran found it running: look once more,
    // under the lock its starter takes.
    std::lock_guard lock(state.flush_task_mutex);
    bool again = false;
    for (std::uint32_t b = 0; b < base::BUCKETS_PER_GROUP && !again && !left_dirty; ++b) {
      again = state.dirty[b].load() != 0;
    }
    again = again || (!left_dirty && state.beside_dirty());
    if (again) continue;
    state.flush_task_running = false;
    co_return;
  }
}

}  // namespace kestrine::storage
