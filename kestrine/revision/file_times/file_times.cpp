#include "kestrine/revision/file_times/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <cstring>
#include <vector>

#include "common/async/one_shot.h"
#include "common/async/single_flight.h"
#include "common/async/timer.h"
#include "kestrine/base/little_endian.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/keys/instance_keys.h"
#include "kestrine/base/store/store_buckets.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/mutable_store.h"

namespace kestrine::revision::file_times {

namespace {

// Above this size the quick verdict leaves the question open.
constexpr std::uint64_t QUICK_VERDICT_MAX_SIZE = 0x8000;

bool is_zero(const base::Hash& hash) { return hash == base::Hash{}; }

bool recording_allowed(const repository::RepositoryContext& context) {
  const auto id = context.id();
  std::uint32_t leading = 0;
  std::memcpy(&leading, id.bytes.data(), sizeof(leading));
  return leading != 0xFFFFFFFF;
}

}  // namespace

FileContentComparer::~FileContentComparer() = default;

FileTimeResult<ContentComparison> content_comparison_of(
    immutable::ImmutableResult<storage::StoredContentComparison> compared, std::source_location site) {
  if (!compared) {
    return std::unexpected(error_set::convert_error_with_location<LibraryErrorKind>(
        std::move(compared.error()), error_set::Location::with_context(site, COMPARE_STORED_CONTEXT)));
  }
  switch (*compared) {
    case storage::StoredContentComparison::Equal:
      return ContentComparison::Same;
    case storage::StoredContentComparison::Different:
    case storage::StoredContentComparison::DifferentAfterRechunk:
      return ContentComparison::Different;
    case storage::StoredContentComparison::Unreadable:
      break;
  }
  return ContentComparison::Inconclusive;
}

boost::asio::awaitable<FileTimeResult<ContentComparison>> compare_with_stored_content(
    std::filesystem::path root, immutable::StoreHandle store, paths::RepoPath path, storage::FileHashes& hashes,
    base::Address address, std::uint64_t size) {
  auto op =
      immutable::compare_immutable_content(store, true, size, paths::absolute_os_path(root, path), hashes, address);
  auto compared = co_await std::move(op);
  co_return content_comparison_of(std::move(compared));
}

namespace {

std::atomic<bool> handle_fault_armed{false};
std::mutex handle_fault_lock;
std::optional<storage::StoreError> handle_fault;

std::optional<storage::StoreError> armed_handle_fault() {
  if (!handle_fault_armed.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard hold(handle_fault_lock);
  return handle_fault;
}

}  // namespace

void fail_mutable_handle_calls(std::optional<storage::StoreError> error) {
  std::lock_guard hold(handle_fault_lock);
  handle_fault = std::move(error);
  handle_fault_armed.store(handle_fault.has_value(), std::memory_order_relaxed);
}

boost::asio::awaitable<storage::StoreResult<void>> mutable_handle_store(storage::MutableStore& handle,
                                                                        base::AddressContext repository,
                                                                        base::Hash key, storage::MutableValue value,
                                                                        std::uint32_t partition) {
  if (auto fault = armed_handle_fault()) co_return std::unexpected(std::move(*fault));
  auto op = handle.store(repository, key, value, partition);
  co_return co_await std::move(op);
}

boost::asio::awaitable<storage::StoreResult<std::optional<storage::MutableValue>>> mutable_handle_load(
    storage::MutableStore& handle, base::AddressContext repository, base::Hash key, std::uint32_t partition) {
  if (auto fault = armed_handle_fault()) co_return std::unexpected(std::move(*fault));
  auto op = handle.load(repository, key, partition);
  co_return co_await std::move(op);
}

base::Hash recorded_time_key(const base::AddressContext& repository, std::string_view path) {
  return storage::typed_key_of(repository::mutable_key_file_mtime(repository, path), 0);
}

base::Hash recorded_time_key(const base::AddressContext& repository, const paths::RepoPath& path) {
  const std::string_view cased = path.text();
  const bool ascii =
      std::all_of(cased.begin(), cased.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
  // Beyond ASCII the whole text is folded at once, as the stored key was:
  // folding component by component may differ there.
  if (!ascii) return recorded_time_key(repository, cased);
  const std::string_view id(reinterpret_cast<const char*>(repository.bytes.data()), 16);
  return storage::typed_key_of(keys::content_hash({"quorvil", "file-mtime", id, path.folded_text()}), 0);
}

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

}  // namespace

namespace {

// The start of a folder's recorded-time key texts: "quorvil", "file-mtime",
// the repository and the folder's folded path with its '/', end to end.
std::string folder_key_prefix(const base::AddressContext& repository, const paths::RepoPath& folder) {
  std::string text;
  text.reserve(34 + folder.folded_text().size());
  text.append("quorvil");
  text.append("file-mtime");
  text.append(reinterpret_cast<const char*>(repository.bytes.data()), 16);
  text.append(folder.folded_text());
  if (!folder.text().empty()) text.push_back('/');
  return text;
}

}  // namespace

FolderTimeKeys::FolderTimeKeys(const base::AddressContext& repository, paths::RepoPath folder)
    : repository_(repository),
      folder_(std::move(folder)),
      ascii_(is_ascii(folder_.text())),
      prefix_(ascii_ ? folder_key_prefix(repository_, folder_) : std::string()) {}

base::Hash FolderTimeKeys::key(std::string_view name) {
  // Beyond ASCII, and for a name a listing never hands out, the joined path's own key.
  if (!ascii_ || name.empty() || name.find('/') != std::string_view::npos || !is_ascii(name)) {
    return recorded_time_key(repository_, paths::path_join_frozen(folder_, name));
  }
  name_.clear();
  paths::lowercase_push(name_, name);
  return storage::typed_key_of(prefix_.hash(name_), 0);
}

namespace {

// The first slot of a key: bytes 8..15 of the key (the first bytes pick the
// store's group and bucket) scaled to the table's size.
std::size_t first_slot(const base::Hash& key, std::size_t slots) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, key.bytes.data() + 8, sizeof(bits));
  return static_cast<std::size_t>((static_cast<unsigned __int128>(bits) * slots) >> 64);
}

}  // namespace

RecordedTimes::RecordedTimes(std::vector<Record> records, const std::bitset<256>& covered) {
  std::array<std::vector<Record>, 256> by_group;
  for (const Record& record : records) by_group[record.key.bytes[0]].push_back(record);
  for (std::size_t g = 0; g < by_group.size(); ++g) set_group(static_cast<std::uint8_t>(g), by_group[g], covered.test(g));
}

void RecordedTimes::set_group(std::uint8_t group, const std::vector<Record>& records, bool covered) {
  std::vector<Record>& slots = groups_[group];
  slots.assign(records.empty() ? 0 : records.size() + records.size() / 2 + 1, Record{});
  std::size_t kept = 0;
  for (const Record& record : records) {
    if (record.time == 0) continue;  // no time: nothing to settle by
    std::size_t at = first_slot(record.key, slots.size());
    while (slots[at].time != 0 && slots[at].key != record.key) at = at + 1 == slots.size() ? 0 : at + 1;
    if (slots[at].time != 0) continue;  // a later duplicate of a key
    slots[at] = record;
    ++kept;
  }
  size_.fetch_add(kept, std::memory_order_relaxed);
  covered_[group].store(covered, std::memory_order_relaxed);
}

std::uint64_t RecordedTimes::find_in_group(const base::Hash& key) const {
  const std::vector<Record>& slots = groups_[key.bytes[0]];
  if (slots.empty()) return 0;
  for (std::size_t at = first_slot(key, slots.size()); slots[at].time != 0; at = at + 1 == slots.size() ? 0 : at + 1) {
    if (slots[at].key == key) return slots[at].time;
  }
  return 0;
}

void RecordedTimes::prefetch(const base::Hash& key) const {
  if (!covers(key)) return;
  const std::vector<Record>& slots = groups_[key.bytes[0]];
  if (slots.empty()) return;
  const Record* first = slots.data() + first_slot(key, slots.size());
  __builtin_prefetch(first);
  // A record straddling two cache lines: its time is in the second.
  __builtin_prefetch(&first->time);
}

std::uint64_t RecordedTimes::find(const base::Hash& key) const { return find_in_group(key); }

// ---------------------------------------------------------------------------
// The log of recorded times.

namespace {

constexpr std::uint8_t LOG_MAGIC[4] = {'K', 'F', 'T', 'L'};
constexpr std::uint32_t LOG_VERSION = 1;
constexpr std::size_t LOG_HEADER_SIZE = 4 + 4 + 16 + 4 + 4;
constexpr std::size_t LOG_ENTRY_SIZE = 32 + 8;
constexpr std::size_t LOG_CHECK_SIZE = 8;

using base::get_u32;
using base::get_u64;
using base::put_u32;
using base::put_u64;

bool key_less(const LoggedTimes::Entry& a, const LoggedTimes::Entry& b) { return a.key.bytes < b.key.bytes; }

}  // namespace

LoggedTimes::LoggedTimes(std::vector<Entry> entries, std::uint64_t read_size, std::uint64_t file_size)
    : read_size_(read_size), file_size_(file_size) {
  // Sorted by key with the log order kept among equal keys: the last of each run is the newest.
  std::stable_sort(entries.begin(), entries.end(), key_less);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
    entries_.push_back(entries[i]);
  }
  std::size_t at = 0;
  for (std::size_t g = 0; g < 256; ++g) {
    group_start_[g] = static_cast<std::uint32_t>(at);
    while (at < entries_.size() && entries_[at].key.bytes[0] == g) ++at;
  }
  group_start_[256] = static_cast<std::uint32_t>(entries_.size());
}

std::span<const LoggedTimes::Entry> LoggedTimes::group(std::uint8_t g) const {
  return std::span<const Entry>(entries_).subspan(group_start_[g], group_start_[g + 1] - group_start_[g]);
}

std::optional<std::uint64_t> LoggedTimes::find(const base::AddressContext& repository, const base::Hash& key) const {
  const std::span<const Entry> in_group = group(key.bytes[0]);
  Entry probe;
  probe.key = key;
  auto found = std::lower_bound(in_group.begin(), in_group.end(), probe, key_less);
  if (found == in_group.end() || found->key != key || found->repository != repository) return std::nullopt;
  return found->time;
}

std::vector<std::uint8_t> encode_time_log_block(const base::AddressContext& repository,
                                                std::span<const LoggedTimes::Entry> entries) {
  std::vector<std::uint8_t> out(LOG_MAGIC, LOG_MAGIC + 4);
  out.reserve(LOG_HEADER_SIZE + entries.size() * LOG_ENTRY_SIZE + LOG_CHECK_SIZE);
  put_u32(out, LOG_VERSION);
  out.insert(out.end(), repository.bytes.begin(), repository.bytes.end());
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  put_u32(out, 0);
  for (const LoggedTimes::Entry& entry : entries) {
    out.insert(out.end(), entry.key.bytes.begin(), entry.key.bytes.end());
    put_u64(out, entry.time);
  }
  const base::Hash check = storage::payload_hash(out);
  out.insert(out.end(), check.bytes.begin(), check.bytes.begin() + LOG_CHECK_SIZE);
  return out;
}

LoggedTimes parse_time_log(std::span<const std::uint8_t> bytes) {
  // The whole blocks first, each checked.
  struct Block {
    std::size_t records = 0;  // where its first record starts in `bytes`
    std::size_t count = 0;
    base::AddressContext repository;
  };
  std::vector<Block> blocks;
  std::size_t total = 0;
  std::size_t at = 0;
  while (bytes.size() - at >= LOG_HEADER_SIZE + LOG_CHECK_SIZE) {
    const std::span<const std::uint8_t> rest = bytes.subspan(at);
    if (std::memcmp(rest.data(), LOG_MAGIC, 4) != 0 || get_u32(rest, 4) != LOG_VERSION || get_u32(rest, 28) != 0) {
      break;
    }
    const std::uint64_t count = get_u32(rest, 24);
    // The count is checked against the bytes there before anything is made of it.
    if (count > (rest.size() - LOG_HEADER_SIZE - LOG_CHECK_SIZE) / LOG_ENTRY_SIZE) break;
    const std::size_t body = LOG_HEADER_SIZE + static_cast<std::size_t>(count) * LOG_ENTRY_SIZE;
    const base::Hash check = storage::payload_hash(rest.subspan(0, body));
    if (std::memcmp(check.bytes.data(), rest.data() + body, LOG_CHECK_SIZE) != 0) break;
    Block block;
    block.records = at + LOG_HEADER_SIZE;
    block.count = static_cast<std::size_t>(count);
    std::memcpy(block.repository.bytes.data(), rest.data() + 8, block.repository.bytes.size());
    blocks.push_back(block);
    total += block.count;
    at += body + LOG_CHECK_SIZE;
  }
  // Only the newest entry of a key counts, and a log holds the same keys
  // many times over (every restore logs the same files): the entries are
  // taken from the last one back, and one whose key came already is passed
  // by, found in a table of open addressing by the key's bytes (random
  // bits, as every typed key's), twice as large as the entries.
  std::size_t capacity = 16;
  while (capacity < 2 * total) capacity <<= 1;
  constexpr std::uint32_t EMPTY = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> slots(capacity, EMPTY);
  std::vector<LoggedTimes::Entry> newest;
  for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
    for (std::size_t i = block->count; i-- > 0;) {
      const std::uint8_t* record = bytes.data() + block->records + i * LOG_ENTRY_SIZE;
      std::uint64_t mixed = 0;
      std::memcpy(&mixed, record + 8, sizeof(mixed));
      std::size_t slot = static_cast<std::size_t>(mixed) & (capacity - 1);
      bool seen = false;
      while (slots[slot] != EMPTY) {
        if (std::memcmp(newest[slots[slot]].key.bytes.data(), record, newest[slots[slot]].key.bytes.size()) == 0) {
          seen = true;
          break;
        }
        slot = (slot + 1) & (capacity - 1);
      }
      if (seen) continue;
      LoggedTimes::Entry entry;
      std::memcpy(entry.key.bytes.data(), record, entry.key.bytes.size());
      entry.time = get_u64(bytes, block->records + i * LOG_ENTRY_SIZE + 32);
      entry.repository = block->repository;
      slots[slot] = static_cast<std::uint32_t>(newest.size());
      newest.push_back(entry);
    }
  }
  return LoggedTimes(std::move(newest), at, bytes.size());
}

std::optional<std::filesystem::path> time_log_of(const storage::MutableStore& store) {
  // An armed fault seam stands for the recorded times' whole keeping: the log is not used either.
  if (handle_fault_armed.load(std::memory_order_relaxed)) return std::nullopt;
  if (!store.directory()) return std::nullopt;
  return *store.directory() / std::string(FILE_TIME_LOG_NAME);
}

namespace {

// What the process read of each log, by path: the file's facts when it was
// read and its entries. A log is read again once its facts change. The log
// is written only with the repository's mutable store open, which one
// process at a time holds; within the process, by flushes holding `lock`.
struct LogFacts {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t changed_seconds = 0, changed_nanoseconds = 0;
  friend bool operator==(const LogFacts&, const LogFacts&) = default;
};
struct ReadLog {
  LogFacts facts;
  std::shared_ptr<const LoggedTimes> times;
};
struct LogCache {
  std::mutex lock;  // the map
  std::map<std::string, ReadLog> logs;
};
LogCache& log_cache() {
  static LogCache* cache = new LogCache();  // lives as long as the process
  return *cache;
}

std::optional<LogFacts> log_facts(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return LogFacts{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

const std::shared_ptr<const LoggedTimes>& no_log() {
  static const auto* empty = new std::shared_ptr<const LoggedTimes>(std::make_shared<const LoggedTimes>());
  return *empty;
}

// The log's entries; blocking (a job of the I/O pool). A log that is no
// regular file, or too large, reads as empty.
std::shared_ptr<const LoggedTimes> read_log_blocking(const std::filesystem::path& log) {
  LogCache& cache = log_cache();
  struct stat st {};
  if (::lstat(log.c_str(), &st) != 0) return no_log();
  const std::optional<LogFacts> facts = log_facts(st);
  if (!facts || facts->size > FILE_TIME_LOG_MAX_BYTES) return no_log();
  {
    std::lock_guard hold(cache.lock);
    auto known = cache.logs.find(log.native());
    if (known != cache.logs.end() && known->second.facts == *facts) return known->second.times;
  }
  // O_NONBLOCK: a FIFO put in the log's place since the look above cannot hold the open (the read
  // of a regular file does not heed it).
  const int fd = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return no_log();
  struct stat opened {};
  const std::optional<LogFacts> read_facts =
      ::fstat(fd, &opened) == 0 ? log_facts(opened) : std::optional<LogFacts>();
  if (!read_facts || read_facts->size > FILE_TIME_LOG_MAX_BYTES) {
    ::close(fd);
    return no_log();
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(read_facts->size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = io::psync::read_at_blocking(fd, bytes.data() + done, bytes.size() - done, done);
    if (!n || *n == 0) break;
    done += *n;
  }
  ::close(fd);
  bytes.resize(done);
  auto times = std::make_shared<const LoggedTimes>(parse_time_log(bytes));
  std::lock_guard hold(cache.lock);
  cache.logs[log.native()] = ReadLog{*read_facts, times};
  return times;
}

// Held across a flush's read of the log and its append: two flushes of the
// process append one after the other, each after the other's whole block.
std::mutex& append_lock() {
  static auto* lock = new std::mutex();  // lives as long as the process
  return *lock;
}

// Appends one block after the log's whole blocks (a torn tail, which no
// reader gets past, is cut off first); blocking. Not synced.
bool append_log_blocking(const std::filesystem::path& log, std::uint64_t whole, const std::vector<std::uint8_t>& block) {
  // O_NONBLOCK: a FIFO in the log's place fails the open instead of waiting for a reader (the
  // writes to a regular file do not heed it).
  int fd = ::open(log.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && st.st_nlink > 1) {
    // A second name (a hard-linked backup of the folder) keeps the log as it is: the blocks go
    // into a copy of its whole blocks put in its place.
    // The other name may have gone since the look above: the log is then the store's alone and
    // is written as it is (no copy), its block kept.
    auto owned = io::psync::own_linked_file(log, fd, whole);
    ok = owned.has_value();
    if (ok && owned->has_value()) {
      ::close(fd);
      fd = **owned;
      ok = ::fstat(fd, &st) == 0;
    }
  }
  if (ok && static_cast<std::uint64_t>(st.st_size) != whole) ok = io::psync::set_len(fd, whole).has_value();
  std::uint64_t done = 0;
  while (ok && done < block.size()) {
    auto n = io::psync::write_at_blocking(fd, block.data() + done, block.size() - done, whole + done);
    ok = n && *n != 0;
    if (ok) done += *n;
  }
  ::close(fd);
  return ok;
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<const LoggedTimes>> load_logged_times(std::filesystem::path log) {
  auto job = [log = std::move(log)]() { return read_log_blocking(log); };
  auto blocking = io::run_blocking<std::shared_ptr<const LoggedTimes>>(std::move(job));
  co_return co_await std::move(blocking);
}

void lay_logged_times_over(const LoggedTimes* logged, const base::AddressContext& repository, std::uint8_t group,
                           std::vector<RecordedTimes::Record>& records) {
  if (!logged) return;
  const std::span<const LoggedTimes::Entry> in_group = logged->group(group);
  if (in_group.empty()) return;
  std::vector<RecordedTimes::Record> laid;
  laid.reserve(in_group.size() + records.size());
  for (const LoggedTimes::Entry& entry : in_group) {
    if (entry.repository == repository) laid.push_back(RecordedTimes::Record{entry.key, entry.time});
  }
  if (laid.empty()) return;
  for (const RecordedTimes::Record& record : records) {
    if (!logged->find(repository, record.key)) laid.push_back(record);
  }
  records = std::move(laid);
}

namespace {

// Appends the entry's recorded time when it is one of `repository`.
void append_entry_time(const base::MutableEntry& entry, const base::AddressContext& repository,
                       std::vector<RecordedTimes::Record>& records) {
  if (entry.hash.bytes[2] != 0 || entry.context != repository) return;
  std::uint64_t time = 0;
  std::memcpy(&time, entry.value.data(), sizeof(time));
  // A zero value is no value; a time of 0 settles nothing.
  if (time == 0) return;
  records.push_back(RecordedTimes::Record{entry.hash, time});
}

// Appends the recorded times of `repository` that one bucket holds; the
// caller holds the bucket's read permit.
void append_bucket_times(const base::MutableBucket& bucket, const base::AddressContext& repository,
                         std::vector<RecordedTimes::Record>& records) {
  const std::uint64_t count = bucket.entries.len();
  for (std::uint64_t i = 0; i < count; ++i) append_entry_time(*bucket.entries.get(i), repository, records);
}

// The same out of a checked bucket file's records, in the order a load would
// put them in memory.
void append_file_times(const storage::MutableBucketView& view, const base::AddressContext& repository,
                       std::vector<RecordedTimes::Record>& records) {
  base::MutableEntry entry;
  for (std::uint64_t i = 0; i < view.count; ++i) {
    std::memcpy(&entry, view.records.data() + i * sizeof(entry), sizeof(entry));
    append_entry_time(entry, repository, records);
  }
}

// Whether the group read at `level` with every bucket in memory still speaks
// for its keys: its level has neither changed nor is about to.
bool group_still_at(const storage::MutableStore& store, std::uint32_t g, std::uint32_t level) {
  return store.group(g).level.load() == level && !store.group(g).level_change_pending.load();
}

// Adds a held bucket's records; false, with the records cleared, when the
// group is to be read from its files and this bucket is not in memory.
bool take_bucket_times(const base::MutableBucket& bucket, const base::AddressContext& repository, bool from_files,
                       std::vector<RecordedTimes::Record>& records) {
  if (from_files && !bucket.loaded.load()) {
    records.clear();
    return false;
  }
  append_bucket_times(bucket, repository, records);
  return true;
}

// Whether the records read at `level` cover the group; cleared when they do not.
bool records_cover_group(const storage::MutableStore& store, std::uint32_t g, std::uint32_t level,
                         std::vector<RecordedTimes::Record>& records) {
  if (group_still_at(store, g, level)) return true;
  records.clear();
  return false;
}

// The group's records read in memory, waiting for each bucket's read permit;
// whether they cover the group.
boost::asio::awaitable<bool> read_group_times(storage::MutableStore& store, std::uint32_t g,
                                              base::AddressContext repository, bool from_files,
                                              std::vector<RecordedTimes::Record>& records) {
  records.clear();
  const std::uint32_t level = store.group(g).level.load();
  auto groups = store.bucket_groups();
  for (std::uint32_t b = 0; b < level; ++b) {
    auto bucket = groups[g].bucket(b);
    std::optional<vellumo::common::async::SemaphorePermit> permit = bucket->lock.try_read();
    if (!permit) {
      auto op = bucket->lock.read();
      permit.emplace(co_await std::move(op));
    }
    if (!take_bucket_times(*bucket, repository, from_files, records)) co_return false;
  }
  co_return records_cover_group(store, g, level, records);
}

// The records of `repository` in one group as `read_bucket_files_aside` found
// it, `from_files` holding by bucket the times its Taken files hold. A bucket
// still not in memory once its read permit is held was never loaded, so its
// file held what the bucket holds; one loaded meanwhile is read in memory.
// None when a bucket was Left (the group is then loaded and read the usual
// way); otherwise whether the records cover the group.
boost::asio::awaitable<std::optional<bool>> take_group_files(storage::MutableStore& store,
                                                             const storage::MutableStore::GroupFilesRead& files,
                                                             base::AddressContext repository,
                                                             const std::vector<std::vector<RecordedTimes::Record>>& from_files,
                                                             std::vector<RecordedTimes::Record>& records) {
  using Read = storage::MutableStore::BucketFileRead;
  records.clear();
  const std::uint32_t g = files.group;
  if (std::find(files.buckets.begin(), files.buckets.end(), Read::Left) != files.buckets.end()) co_return std::nullopt;
  auto groups = store.bucket_groups();
  for (std::uint32_t b = 0; b < files.level; ++b) {
    auto bucket = groups[g].bucket(b);
    std::optional<vellumo::common::async::SemaphorePermit> permit = bucket->lock.try_read();
    if (!permit) {
      auto op = bucket->lock.read();
      permit.emplace(co_await std::move(op));
    }
    if (bucket->loaded.load()) {
      append_bucket_times(*bucket, repository, records);
      continue;
    }
    // A load refused it (its file moved aside), or it was in memory when planned and is not now.
    if (files.buckets[b] != Read::Taken || !bucket->refused_load.empty()) {
      records.clear();
      co_return false;
    }
    if (b < from_files.size()) records.insert(records.end(), from_files[b].begin(), from_files[b].end());
  }
  co_return records_cover_group(store, g, files.level, records);
}

// How many groups one job reads aside.
constexpr std::uint32_t GROUPS_READ_AT_ONCE = 8;

// The log's entries, once read, for every lane of one table's read.
using LogRead = vellumo::common::async::SharedOutcome<std::shared_ptr<const LoggedTimes>>;

// Reads the log into `into`; a failure of the read fails every lane that waits for it.
boost::asio::awaitable<void> load_log_into(std::filesystem::path log, LogRead into) {
  try {
    auto loading = load_logged_times(std::move(log));
    std::shared_ptr<const LoggedTimes> loaded = co_await std::move(loading);
    into.set_value(std::move(loaded));
  } catch (...) {
    into.set_exception(std::current_exception());
  }
}

// One of the tasks of `spawn_recorded_times_read`: takes batches of groups
// from `next` until all `count` are taken (or `halt` is set) and sets each
// group of a batch in the slot's table once it is read.
boost::asio::awaitable<void> read_groups_aside(std::shared_ptr<storage::MutableStore> store,
                                               base::AddressContext repository, std::shared_ptr<RecordedTimesSlot> slot,
                                               std::shared_ptr<std::atomic<std::uint32_t>> next, std::uint32_t count,
                                               bool from_files, std::shared_ptr<const std::atomic<bool>> halt,
                                               LogRead log_read, vellumo::common::async::OneShotSender<bool> done) {
  std::vector<RecordedTimes::Record> records;
  // The log's times lie over the buckets' as each group is set: the log is
  // waited for then, once, while the first batch's bucket files are read
  // beside its load.
  std::shared_ptr<const LoggedTimes> logged;
  bool log_known = false;
  auto set = [&](std::uint32_t g, bool covered) {
    lay_logged_times_over(logged.get(), repository, static_cast<std::uint8_t>(g), records);
    slot->building()->set_group(static_cast<std::uint8_t>(g), records, covered);
    if (covered) slot->group_read(static_cast<std::uint8_t>(g));
  };
  for (std::uint32_t first = next->fetch_add(GROUPS_READ_AT_ONCE); first < count;
       first = next->fetch_add(GROUPS_READ_AT_ONCE)) {
    if (halt && halt->load(std::memory_order_acquire)) break;
    const std::uint32_t end = std::min<std::uint32_t>(first + GROUPS_READ_AT_ONCE, count);
    // By group of the batch, by bucket: the times of the files taken.
    using BucketTimes = std::vector<std::vector<RecordedTimes::Record>>;
    auto taken = std::make_shared<std::vector<BucketTimes>>(end - first);
    auto take = [taken, first, repository](std::uint32_t g, std::uint32_t b, const storage::MutableBucketView& view) {
      BucketTimes& buckets = (*taken)[g - first];
      if (buckets.size() <= b) buckets.resize(b + 1);
      append_file_times(view, repository, buckets[b]);
    };
    auto reading = store->read_bucket_files_aside(first, end, std::move(take));
    const std::vector<storage::MutableStore::GroupFilesRead> read = co_await std::move(reading);
    if (!log_known) {
      auto waiting = log_read.wait();
      logged = co_await std::move(waiting);
      log_known = true;
    }
    std::vector<bool> done_groups(end - first, false);
    for (const storage::MutableStore::GroupFilesRead& files : read) {
      auto taking = take_group_files(*store, files, repository, (*taken)[files.group - first], records);
      const std::optional<bool> covered = co_await std::move(taking);
      if (!covered) continue;
      set(files.group, *covered);
      done_groups[files.group - first] = true;
    }
    taken.reset();
    // What the files could not settle is loaded and read in memory.
    for (std::uint32_t g = first; g < end; ++g) {
      if (done_groups[g - first]) continue;
      if (halt && halt->load(std::memory_order_acquire)) break;
      auto loading = store->load_current_group(g);
      co_await std::move(loading);
      auto reading_group = read_group_times(*store, g, repository, from_files, records);
      const bool covered = co_await std::move(reading_group);
      set(g, covered);
    }
  }
  done.send(true);
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<const RecordedTimes>> read_recorded_times(
    std::shared_ptr<storage::MutableStore> store, base::AddressContext repository) {
  if (!store || handle_fault_armed.load(std::memory_order_relaxed)) co_return nullptr;
  std::shared_ptr<const LoggedTimes> logged;
  if (auto log = time_log_of(*store)) {
    auto loading = load_logged_times(std::move(*log));
    logged = co_await std::move(loading);
  }
  auto table = std::make_shared<RecordedTimes>();
  // Without a folder every bucket is in memory from the start.
  const bool from_files = store->directory().has_value();
  const std::size_t groups = std::min<std::size_t>(store->bucket_groups().size(), 256);
  std::vector<RecordedTimes::Record> records;
  for (std::uint32_t g = 0; g < groups; ++g) {
    auto op = read_group_times(*store, g, repository, from_files, records);
    const bool covered = co_await std::move(op);
    lay_logged_times_over(logged.get(), repository, static_cast<std::uint8_t>(g), records);
    table->set_group(static_cast<std::uint8_t>(g), records, covered);
  }
  co_return table;
}

vellumo::common::async::OneShotReceiver<bool> spawn_recorded_times_read(
    std::shared_ptr<storage::MutableStore> store, std::shared_ptr<RecordedTimesSlot> slot,
    base::AddressContext repository, std::size_t loads_in_flight, std::shared_ptr<const std::atomic<bool>> stop) {
  std::optional<std::filesystem::path> log = store ? time_log_of(*store) : std::nullopt;
  auto [done, finished] = vellumo::common::async::make_one_shot<bool>();
  slot->begin_read();
  base::current_runtime_handle().spawn(
      [](std::shared_ptr<storage::MutableStore> held, base::AddressContext owner, std::shared_ptr<RecordedTimesSlot> into,
         std::size_t parallel, std::shared_ptr<const std::atomic<bool>> stopping,
         std::optional<std::filesystem::path> log_file,
         vellumo::common::async::OneShotSender<bool> sender) -> boost::asio::awaitable<void> {
        // However the task ends, the read is over before a caller waiting for it goes on.
        struct EndRead {
          RecordedTimesSlot* slot;
          vellumo::common::async::OneShotSender<bool> sender;
          ~EndRead() {
            slot->end_read();
            sender.send(true);
          }
        } end_read{into.get(), std::move(sender)};
        if (handle_fault_armed.load(std::memory_order_relaxed)) {
          co_return;
        }
        // The table needs the records, not the buckets: a group's bucket files
        // not in memory are read aside and their times taken straight from
        // the bytes, a batch of groups to a job, without loading the buckets
        // (a later write loads the one it writes). Each group is set in the
        // table as soon as it is read, on the task that read it: the groups
        // come ready while the others are still being read.
        const bool from_files = held->directory().has_value();
        const std::uint32_t groups = static_cast<std::uint32_t>(std::min<std::size_t>(held->bucket_groups().size(), 256));
        {
          auto prefetch = held->prefetch_levels();
          co_await std::move(prefetch);
        }
        // The log loads beside the lanes' first reads of the buckets.
        LogRead log_read;
        auto runtime = base::current_runtime_handle();
        if (log_file) {
          runtime.spawn(load_log_into(*log_file, log_read), base::current_task_context());
        } else {
          log_read.set_value(nullptr);
        }
        auto next = std::make_shared<std::atomic<std::uint32_t>>(0);
        std::vector<vellumo::common::async::OneShotReceiver<bool>> lanes;
        const std::size_t lane_count = std::min<std::size_t>(
            std::max<std::size_t>(parallel, 1), (groups + GROUPS_READ_AT_ONCE - 1) / GROUPS_READ_AT_ONCE);
        for (std::size_t k = 0; k < lane_count; ++k) {
          auto [lane_done, lane_over] = vellumo::common::async::make_one_shot<bool>();
          runtime.spawn(
              read_groups_aside(held, owner, into, next, groups, from_files, stopping, log_read, std::move(lane_done)),
              base::current_task_context());
          lanes.push_back(std::move(lane_over));
        }
        for (auto& over : lanes) (void)co_await over.wait();
        {
          // A stopped read's lanes may not have waited for the log: it has ended before the read does.
          auto loaded = log_read.wait();
          (void)co_await std::move(loaded);
        }
        if (stopping && stopping->load(std::memory_order_acquire)) {
          co_return;
        }
        if (!handle_fault_armed.load(std::memory_order_relaxed)) into->publish(into->building());
      }(std::move(store), repository, std::move(slot), loads_in_flight, std::move(stop), std::move(log), std::move(done)),
      base::current_task_context());
  return std::move(finished);
}

boost::asio::awaitable<void> RecordedTimesSlot::wait_for_read() const {
  if (!reading()) co_return;
  auto receiver = read_over_.subscribe();
  auto over = [](bool value) { return value; };
  auto op = receiver.wait_until(over);
  (void)co_await std::move(op);
}

std::optional<FileCompareVerdict> settle_by_table(const RecordedTimes* recorded_times,
                                                  const repository::RepositoryContext& context,
                                                  const paths::RepoPath& path, std::uint64_t observed_size,
                                                  std::uint64_t observed_mtime, std::uint64_t node_size,
                                                  bool use_recorded_time) {
  if (observed_size != node_size) return FileCompareVerdict::SizeDiffers;
  if (!use_recorded_time || observed_mtime == 0 || !recorded_times) return std::nullopt;
  return settle_by_key(recorded_times, recorded_time_key(context.id(), path), observed_size, observed_mtime,
                       node_size, use_recorded_time);
}

std::optional<FileCompareVerdict> settle_by_key(const RecordedTimes* recorded_times, const base::Hash& key,
                                                std::uint64_t observed_size, std::uint64_t observed_mtime,
                                                std::uint64_t node_size, bool use_recorded_time) {
  if (observed_size != node_size) return FileCompareVerdict::SizeDiffers;
  if (!use_recorded_time || observed_mtime == 0 || !recorded_times) return std::nullopt;
  if (!recorded_times->covers(key)) return std::nullopt;
  if (recorded_times->find(key) == observed_mtime) return FileCompareVerdict::UnchangedByTime;
  return std::nullopt;
}

std::optional<FileCompareVerdict> settle_without_waiting(const FileCompareRequest& request) {
  if (request.observed_size != request.node->size) return FileCompareVerdict::SizeDiffers;
  if (!request.context) return std::nullopt;
  return settle_by_table(request.recorded_times, *request.context, request.path, request.observed_size,
                         request.observed_mtime, request.node->size, request.use_recorded_time);
}

boost::asio::awaitable<std::uint64_t> load_recorded_file_mtime(const repository::RepositoryContext& context,
                                                               const paths::RepoPath& path) {
  auto store = context.mutable_store();
  if (!store) co_return 0;
  const base::Hash key = repository::mutable_key_file_mtime(context.id(), path.text());
  if (auto log = time_log_of(*store)) {
    auto loading = load_logged_times(std::move(*log));
    const std::shared_ptr<const LoggedTimes> logged = co_await std::move(loading);
    if (auto time = logged->find(context.id(), storage::typed_key_of(key, 0))) co_return *time;
  }
  auto op = mutable_handle_load(*store, context.id(), key, 0);
  auto loaded = co_await std::move(op);
  if (!loaded || !*loaded) co_return 0;
  std::uint64_t time = 0;
  std::memcpy(&time, (*loaded)->data(), sizeof(time));
  co_return time;
}

std::optional<bool> quick_content_verdict(const ContentProbe& probe, const base::Address& address,
                                          std::uint64_t size) {
  if (size == 0) return is_zero(address.hash);
  if (is_zero(address.hash)) return false;
  if (size > QUICK_VERDICT_MAX_SIZE || probe.tag != 0) return std::nullopt;
  return probe.hash == address.hash;
}

boost::asio::awaitable<FileTimeResult<FileCompareVerdict>> compare_file_to_node(const FileCompareRequest& request) {
  const node::Node& node = *request.node;
  if (request.observed_size != node.size) co_return FileCompareVerdict::SizeDiffers;
  // Only a record that exists and was consulted settles a file, and never a
  // listed time of 0: such a file could have been edited at the same size.
  if (request.use_recorded_time && request.observed_mtime != 0 && request.context) {
    std::uint64_t recorded = 0;
    const base::Hash key = recorded_time_key(request.context->id(), request.path);
    if (request.recorded_times && request.recorded_times->covers(key)) {
      recorded = request.recorded_times->find(key);
    } else {
      recorded = co_await load_recorded_file_mtime(*request.context, request.path);
    }
    if (recorded != 0 && recorded == request.observed_mtime) co_return FileCompareVerdict::UnchangedByTime;
  }
  if (auto quick = quick_content_verdict(request.probe, node.address, request.observed_size)) {
    co_return *quick ? FileCompareVerdict::SameContent : FileCompareVerdict::ContentDiffers;
  }
  if (request.file_system == nullptr) {
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error("Failed to compare the file to the node")));
  }
  storage::FileHashes own;
  storage::FileHashes& hashes = request.hashes ? *request.hashes : own;
  auto op = request.file_system->compare_file_with_stored(request.path, node.address, request.observed_size,
                                                          request.probe, hashes);
  auto compared = co_await std::move(op);
  if (!compared) {
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error_with_context(
        error_set::StringError(compared.error().display()), "Failed to compare the file to the node")));
  }
  switch (*compared) {
    case ContentComparison::Same:
      co_return FileCompareVerdict::SameContent;
    case ContentComparison::Different:
      co_return FileCompareVerdict::ContentDiffers;
    case ContentComparison::Inconclusive:
      break;
  }
  co_return FileCompareVerdict::Inconclusive;
}

boost::asio::awaitable<FileTimeResult<FileCompareVerdict>> compare_and_record_file(const FileCompareRequest& request) {
  auto verdict = co_await compare_file_to_node(request);
  if (!verdict) co_return verdict;
  if (*verdict == FileCompareVerdict::SameContent && request.use_recorded_time && !request.dry_run &&
      request.context && request.observed_mtime != 0 && request.observed_mtime < request.record_before &&
      recording_allowed(*request.context)) {
    request.context->queue_file_mtime_record(request.path.text(), request.observed_mtime);
  }
  co_return verdict;
}

boost::asio::awaitable<std::optional<std::uint64_t>> probe_file_clock(std::filesystem::path probe) {
  auto op = io::stamp_file(std::move(probe));
  auto written = co_await std::move(op);
  if (!written) co_return std::nullopt;
  co_return fsutil::file_time_to_unix_ms(written->last_write_time);
}

boost::asio::awaitable<std::optional<std::uint64_t>> read_file_clock_past(std::filesystem::path probe,
                                                                          std::uint64_t after,
                                                                          const vellumo::common::Clock& clock) {
  const auto deadline = clock.monotonic_now() + FILE_CLOCK_WAIT_LIMIT;
  std::optional<std::uint64_t> last;
  while (true) {
    auto probe_file_clock_awaitable = probe_file_clock(probe);
    auto now = co_await std::move(probe_file_clock_awaitable);
    if (now) last = now;
    if (now && *now > after) co_return last;
    if (clock.monotonic_now() >= deadline) co_return last;
    co_await vellumo::common::async::sleep_for(clock, FILE_CLOCK_PROBE_PAUSE);
  }
}

boost::asio::awaitable<bool> wait_for_newer_file_time(std::filesystem::path probe, std::uint64_t after,
                                                      const vellumo::common::Clock& clock) {
  auto reading = read_file_clock_past(std::move(probe), after, clock);
  const std::optional<std::uint64_t> last = co_await std::move(reading);
  co_return last && *last > after;
}

boost::asio::awaitable<void> settle_written_times(std::vector<repository::FileTimeRecord>& records,
                                                  std::optional<std::filesystem::path> dot,
                                                  const vellumo::common::Clock& clock) {
  std::uint64_t newest = 0;
  for (const repository::FileTimeRecord& record : records) newest = std::max(newest, record.time);
  if (newest == 0) co_return;
  std::uint64_t before = 0;
  if (dot) {
    const std::filesystem::path probe = *dot / "mtime-probe";
    auto reading = read_file_clock_past(probe, newest, clock);
    const std::optional<std::uint64_t> last = co_await std::move(reading);
    if (last) before = *last;
    auto remove_file_awaitable = io::remove_file(probe);
    auto removed = co_await std::move(remove_file_awaitable);
    (void)removed;
  }
  for (repository::FileTimeRecord& record : records) {
    if (record.time >= before) record.time = 0;
  }
}

namespace {

// One record bound for the store: the repository it is stored under, its key and its time.
struct StoreTimeRecord {
  base::AddressContext repository;
  base::Hash key;
  std::uint64_t time = 0;
};

boost::asio::awaitable<void> write_time_bucket(std::shared_ptr<storage::MutableStore> store,
                                               std::vector<StoreTimeRecord> bucket,
                                               vellumo::common::async::OneShotSender<bool> done) {
  for (const auto& record : bucket) {
    storage::MutableValue value{};
    std::memcpy(value.data(), &record.time, sizeof(record.time));
    auto op = mutable_handle_store(*store, record.repository, record.key, value, 0);
    (void)co_await std::move(op);  // best effort: a failed write keeps the old value
  }
  done.send(true);
}

// Writes the records into the store, one writer task per first key byte,
// each key's records in the order given; the number of writers.
boost::asio::awaitable<std::size_t> write_times_into_store(std::shared_ptr<storage::MutableStore> store,
                                                           std::vector<StoreTimeRecord> records) {
  std::array<std::vector<StoreTimeRecord>, 256> buckets;
  for (auto& record : records) buckets[record.key.bytes[0]].push_back(record);
  std::vector<vellumo::common::async::OneShotReceiver<bool>> writers;
  for (auto& bucket : buckets) {
    if (bucket.empty()) continue;
    auto [done, finished] = vellumo::common::async::make_one_shot<bool>();
    base::current_runtime_handle().spawn(write_time_bucket(store, std::move(bucket), std::move(done)),
                                         base::current_task_context());
    writers.push_back(std::move(finished));
  }
  for (auto& writer : writers) (void)co_await writer.wait();
  co_return writers.size();
}

// Appends the records to the log, or folds the log into the store when it
// would outgrow its bound (or cannot be appended to): the log's entries and
// then the records are written into the store and the log is removed.
struct LogOutcome {
  bool appended = false;
  bool fold = false;
  std::vector<StoreTimeRecord> folded;  // the log's entries, for the store
};
LogOutcome log_times_blocking(const std::filesystem::path& log, const base::AddressContext& repository,
                              const std::vector<repository::FileTimeRecord>& records) {
  LogOutcome outcome;
  std::vector<LoggedTimes::Entry> entries;
  entries.reserve(records.size());
  for (const repository::FileTimeRecord& record : records) {
    entries.push_back(LoggedTimes::Entry{storage::typed_key_of(record.key, 0), record.time, repository});
  }
  const std::vector<std::uint8_t> block = encode_time_log_block(repository, entries);
  LogCache& cache = log_cache();
  std::lock_guard appending(append_lock());
  const std::shared_ptr<const LoggedTimes> logged = read_log_blocking(log);
  if (logged->read_size() + block.size() <= FILE_TIME_LOG_FOLD_BYTES && logged->file_size() <= FILE_TIME_LOG_MAX_BYTES) {
    outcome.appended = append_log_blocking(log, logged->read_size(), block);
  }
  {
    std::lock_guard hold(cache.lock);
    cache.logs.erase(log.native());
  }
  if (outcome.appended) return outcome;
  outcome.fold = true;
  for (const LoggedTimes::Entry& entry : logged->entries()) {
    outcome.folded.push_back(StoreTimeRecord{entry.repository, entry.key, entry.time});
  }
  // Removed before its entries reach the store: a crash between the two
  // loses times (the files are read), never puts an older one over a newer.
  (void)::unlink(log.c_str());
  return outcome;
}

}  // namespace

boost::asio::awaitable<FileTimeFlush> flush_file_times(repository::RepositoryContext& context, bool dry_run,
                                                       const vellumo::common::Clock& clock) {
  FileTimeFlush flush;
  std::vector<repository::FileTimeRecord> records = context.file_time_queue().take_all();
  flush.records = records.size();
  if (records.empty() || dry_run) co_return flush;
  auto store = context.mutable_store();
  if (!store) co_return flush;
  std::uint64_t newest = 0;
  for (const auto& record : records) newest = std::max(newest, record.time);
  std::vector<StoreTimeRecord> into_store;
  if (auto log = time_log_of(*store)) {
    auto job = [log = *log, repository = context.id(), &records]() { return log_times_blocking(log, repository, records); };
    auto logging = io::run_blocking<LogOutcome>(std::move(job));
    LogOutcome logged = co_await std::move(logging);
    flush.logged = logged.appended;
    flush.folded = logged.fold;
    into_store = std::move(logged.folded);
  }
  if (!flush.logged) {
    into_store.reserve(into_store.size() + records.size());
    for (const auto& record : records) into_store.push_back(StoreTimeRecord{context.id(), record.key, record.time});
    auto writing = write_times_into_store(store, std::move(into_store));
    flush.writers = co_await std::move(writing);
  }
  auto dot = context.dot_kestrine_path();
  if (!dot) co_return flush;
  const std::filesystem::path probe = *dot / "mtime-probe";
  auto wait_for_newer_file_time_awaitable = wait_for_newer_file_time(probe, newest, clock);
  flush.clock_passed = co_await std::move(wait_for_newer_file_time_awaitable);
  auto remove_file_awaitable = io::remove_file(probe);
  auto removed = co_await std::move(remove_file_awaitable);
  (void)removed;
  co_return flush;
}

}  // namespace kestrine::revision::file_times
