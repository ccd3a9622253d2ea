// Whether a working file differs from its node, settled as cheaply as
// possible: the size, then the modification time recorded when the file was
// last found identical, then what the node's content address alone tells,
// and only then the file's content. Times are milliseconds since 1970 (UTC)
// everywhere: as listed, as recorded and as queued.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/one_shot.h"
#include "common/async/watch.h"
#include "common/clock/clock.h"
#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/keys/instance_keys.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/storage/file_hashes.h"
#include "kestrine/storage/file_writing.h"
#include "kestrine/storage/mutable_store.h"

namespace kestrine::revision::file_times {

// Stores one value through a repository's mutable-store handle and returns
// the store's answer unchanged (no retry, no added context).
boost::asio::awaitable<storage::StoreResult<void>> mutable_handle_store(storage::MutableStore& handle,
                                                                        base::AddressContext repository,
                                                                        base::Hash key, storage::MutableValue value,
                                                                        std::uint32_t partition);
// Loads one value through the handle (none when the key holds nothing).
boost::asio::awaitable<storage::StoreResult<std::optional<storage::MutableValue>>> mutable_handle_load(
    storage::MutableStore& handle, base::AddressContext repository, base::Hash key, std::uint32_t partition);

// The handle calls' fault seam: while armed, every call above answers this
// error instead of reaching the store (none disarms). Production never arms
// it; unarmed, a call pays one relaxed atomic load.
void fail_mutable_handle_calls(std::optional<storage::StoreError> error);

using error_set::LibraryErrorKind;
template <class T>
using FileTimeResult = std::expected<T, LibraryErrorKind>;

// An optional content hint: it counts only with tag 0. Callers pass it empty (tag 3).
struct ContentProbe {
  base::Hash hash;
  std::uint32_t tag = 3;
};

enum class ContentComparison : std::uint8_t { Same = 0, Different = 1, Inconclusive = 2 };

// The working copy's content comparison: reads the file at `path` and
// compares it with the stored content of `address` (`size` bytes). `hashes`
// keeps the file's hashes for every comparison of the same file that shares
// the record, so that the file is hashed at most once.
class FileContentComparer {
 public:
  virtual ~FileContentComparer();
  virtual boost::asio::awaitable<FileTimeResult<ContentComparison>> compare_file_with_stored(
      const paths::RepoPath& path, const base::Address& address, std::uint64_t size, const ContentProbe& probe,
      storage::FileHashes& hashes) = 0;
};

inline constexpr std::string_view COMPARE_STORED_CONTEXT = "Failed to compare the file to stored content";

// The storage comparison's answer as the working copy reads it: Equal is
// Same, both kinds of difference are Different, Unreadable is Inconclusive;
// a failure gets "Failed to compare the file to stored content".
FileTimeResult<ContentComparison> content_comparison_of(
    immutable::ImmutableResult<storage::StoredContentComparison> compared,
    std::source_location site = std::source_location::current());

// The one comparison of a working file with stored content: the file at
// `root` joined with `path` against `address` in the handle's store, its size
// checked against `size`.
boost::asio::awaitable<FileTimeResult<ContentComparison>> compare_with_stored_content(
    std::filesystem::path root, immutable::StoreHandle store, paths::RepoPath path, storage::FileHashes& hashes,
    base::Address address, std::uint64_t size);

// Fixed numbering: the scan counts verdicts by these values.
enum class FileCompareVerdict : std::uint8_t {
  UnchangedByTime = 0,
  SameContent = 1,
  Inconclusive = 2,
  SizeDiffers = 3,
  ContentDiffers = 4,
};

// The recorded times of a repository written since its mutable store last
// took them in: the log "file-times" in the store's folder. A flush
// of recorded times appends them there as one block (key, time and the
// repository they belong to, with a check of its own), unsynced, instead of
// rewriting the store's buckets, which hold the anchors and heads too and
// are synced with them; once the log outgrows FILE_TIME_LOG_FOLD_BYTES, a
// flush puts what it holds into the store and removes it. Every reader of a
// recorded time asks the log first: a key it holds (a time of 0 included)
// speaks over the store's value.
//
// Nothing here needs the disk: a recorded time only ever lets a file whose
// size and time match pass unread, and each one is written only once the
// anchor that describes its file is synced (after the operation's answer).
// A block a crash tore, or a log that is lost, leaves older times in force,
// each of which held when it was taken: a file rewritten since has another
// time and is read.
inline constexpr std::string_view FILE_TIME_LOG_NAME = "file-times";
inline constexpr std::uint64_t FILE_TIME_LOG_FOLD_BYTES = std::uint64_t{8} << 20;
// A log larger than this is not read (it is no log of ours): the next flush
// replaces it.
inline constexpr std::uint64_t FILE_TIME_LOG_MAX_BYTES = std::uint64_t{64} << 20;

class LoggedTimes {
 public:
  struct Entry {
    base::Hash key;  // the typed key (key type 0)
    std::uint64_t time = 0;
    base::AddressContext repository;
  };
  LoggedTimes() = default;
  // The entries of whole blocks in log order; a later entry of a key wins.
  LoggedTimes(std::vector<Entry> entries, std::uint64_t read_size, std::uint64_t file_size);

  // The time the log holds for `key` of `repository` (0 included), none when it holds none.
  std::optional<std::uint64_t> find(const base::AddressContext& repository, const base::Hash& key) const;
  // The entries whose key starts with `group`, one per key, sorted by key.
  std::span<const Entry> group(std::uint8_t group) const;
  std::size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  // The bytes of the whole blocks read, and the file's size when it was read.
  std::uint64_t read_size() const { return read_size_; }
  std::uint64_t file_size() const { return file_size_; }

 private:
  std::vector<Entry> entries_;  // one per key, sorted by key
  std::array<std::uint32_t, 257> group_start_{};
  std::uint64_t read_size_ = 0;
  std::uint64_t file_size_ = 0;
};

// One block of the log: "KFTL", version 1, the repository, the count, then
// per record its typed key and its time (little-endian), and a check.
std::vector<std::uint8_t> encode_time_log_block(const base::AddressContext& repository,
                                                std::span<const LoggedTimes::Entry> entries);
// The whole blocks at the start of `bytes`, up to the first that does not
// check (a torn or damaged tail is left out).
LoggedTimes parse_time_log(std::span<const std::uint8_t> bytes);

// The log of a mutable store that keeps its buckets in files (shared by
// every repository whose times it keeps); none for a store in memory, whose
// times go into it, and none while the handle calls' fault seam is armed.
std::optional<std::filesystem::path> time_log_of(const storage::MutableStore& store);
// The log's entries as the file now holds them (none: an empty log), read
// once per change of the file and shared by every reader in the process.
boost::asio::awaitable<std::shared_ptr<const LoggedTimes>> load_logged_times(std::filesystem::path log);
// Every recorded time of one repository, read at once out of its mutable
// store's buckets, so that a scan settles file after file by a look-up in
// memory: no search of a bucket, no lock, no suspension. Keys are the typed
// keys of the store (key type 0). A group of the store whose buckets were not
// all in memory, or whose level changed while it was read, is not covered:
// its keys are asked of the store itself. Each group (first key byte) has a
// table of its own, so that the groups can be made one by one, each as soon
// as its buckets are in memory.
class RecordedTimes {
 public:
  struct Record {
    base::Hash key;
    std::uint64_t time = 0;
  };
  // A table of no records that covers nothing (its groups are set one by one).
  RecordedTimes() = default;
  // The table of the given records (later duplicates of a key are ignored);
  // `covered` names the groups (first key bytes) the records speak for.
  RecordedTimes(std::vector<Record> records, const std::bitset<256>& covered);

  bool covers(const base::Hash& key) const { return covered_[key.bytes[0]].load(std::memory_order_relaxed); }
  // The recorded time of a covered key, 0 when none is recorded.
  std::uint64_t find(const base::Hash& key) const;
  std::size_t size() const { return size_; }

  // Makes the table of one group out of its records (all of that group;
  // later duplicates of a key ignored) and says whether they cover it. Each
  // group is set once, before the table is shared; a look-up of one group may
  // run meanwhile on another thread while other groups are set.
  void set_group(std::uint8_t group, const std::vector<Record>& records, bool covered);
  // The recorded time of `key` in its group's table, whatever the coverage.
  std::uint64_t find_in_group(const base::Hash& key) const;
  // Starts reading the slot a look-up of a covered `key` reads first, so that
  // a caller with other work to do before the look-up does not wait for it
  // there. Only a hint: it changes no answer.
  void prefetch(const base::Hash& key) const;

 private:
  // Open addressing with the records in the slots (a time of 0: empty), at
  // most two thirds full: a look-up reads one slot, seldom two.
  std::array<std::vector<Record>, 256> groups_;
  std::atomic<std::size_t> size_ = 0;
  std::array<std::atomic<bool>, 256> covered_{};
};

// The store's records of one group (`records`) with the log's entries of
// `repository` laid over them: the log's first, then each record whose key
// the log lacks. Nothing changes without a log.
void lay_logged_times_over(const LoggedTimes* logged, const base::AddressContext& repository, std::uint8_t group,
                           std::vector<RecordedTimes::Record>& records);

// The typed key under which (repository, path) keeps its recorded time.
base::Hash recorded_time_key(const base::AddressContext& repository, std::string_view path);
// The same key of a repository path; an ASCII path's key is hashed from the
// folded text the path already holds, with no folding of its own.
base::Hash recorded_time_key(const base::AddressContext& repository, const paths::RepoPath& path);

// The recorded-time keys of the files of one folder: the folder's part of
// the key's text is laid out once, and each name's key is hashed from it
// and the name (what `recorded_time_key` of the joined path gives), with no
// path made for a plain ASCII path.
class FolderTimeKeys {
 public:
  FolderTimeKeys(const base::AddressContext& repository, paths::RepoPath folder);
  base::Hash key(std::string_view name);

 private:
  base::AddressContext repository_;
  paths::RepoPath folder_;
  bool ascii_ = false;
  keys::PrefixedHash prefix_;  // the key's text up to the name (ASCII folders)
  std::string name_;           // the folded name
};

// The recorded times of `repository` in the store as its buckets now hold
// them (buckets not yet in memory are not read: their groups stay
// uncovered), with the store's log of times laid over them. None while the
// handle calls' fault seam is armed.
boost::asio::awaitable<std::shared_ptr<const RecordedTimes>> read_recorded_times(
    std::shared_ptr<storage::MutableStore> store, base::AddressContext repository);

// A table of one repository's recorded times that a background read
// publishes once ready; until then (and for what it does not cover) each time
// is asked of the store. Shared by the tasks of one scan or one stage.
//
// A caller with many files to settle is better off waiting for the read than
// asking the store file by file meanwhile: those look-ups share the runtime
// with the read and hold it back, so that the table came too late for any
// file of a large scan. `wait_for_read` waits while a read is under way.
class RecordedTimesSlot {
 public:
  explicit RecordedTimesSlot(base::AddressContext repository) : repository_(repository) {}
  void publish(std::shared_ptr<const RecordedTimes> table) {
    if (!table) return;
    owner_ = std::move(table);
    ready_.store(owner_.get(), std::memory_order_release);
  }
  const RecordedTimes* get() const { return ready_.load(std::memory_order_acquire); }
  // The table when it speaks for `repository`'s files and has been published.
  const RecordedTimes* for_repository(const base::AddressContext& repository) const {
    return repository == repository_ ? get() : nullptr;
  }

  // A read of the table has started; `end_read` marks it over (published or not).
  void begin_read() { reading_.store(true, std::memory_order_release); }
  void end_read() {
    reading_.store(false, std::memory_order_release);
    read_over_.set(true);
  }
  // True while a read has started and not ended.
  bool reading() const { return reading_.load(std::memory_order_acquire); }
  // True while a read of `repository`'s table is under way.
  bool reading_for(const base::AddressContext& repository) const { return repository == repository_ && reading(); }
  // Returns once no read is under way (at once when none was started).
  boost::asio::awaitable<void> wait_for_read() const;

  // While a read is under way, its groups come ready one by one: the
  // recorded time of `key` (0: none recorded) once the key's group is read
  // and covered, none before (and for a repository other than the slot's).
  std::optional<std::uint64_t> time_read_so_far(const base::AddressContext& repository, const base::Hash& key) const {
    if (repository != repository_ || !group_ready_[key.bytes[0]].load(std::memory_order_acquire)) return std::nullopt;
    return building_->find_in_group(key);
  }
  // The table the read fills group by group (the one it publishes): a group
  // `time_read_so_far` answers for is covered there and may be looked up in
  // it before the whole table is published.
  const std::shared_ptr<RecordedTimes>& building() const { return building_; }
  // The read has set the group's table, covered, in `building()`.
  void group_read(std::uint8_t group) { group_ready_[group].store(true, std::memory_order_release); }

 private:
  base::AddressContext repository_;
  std::shared_ptr<RecordedTimes> building_ = std::make_shared<RecordedTimes>();
  std::array<std::atomic<bool>, 256> group_ready_{};
  std::shared_ptr<const RecordedTimes> owner_;
  std::atomic<const RecordedTimes*> ready_{nullptr};
  std::atomic<bool> reading_{false};
  vellumo::common::async::Watch<bool> read_over_{false};
};

// Spawns, on the calling runtime, the read of the slot's table out of every
// bucket of `store` (`loads_in_flight` batches of groups at once): a bucket in
// memory is read there, and the file of one that is not is read aside and its
// times taken from the bytes, the bucket left unloaded (the store loads it on
// its first use, a write after the scan included). A group whose file cannot
// be taken that way (corrupt, too large, unreadable) is loaded as the store
// loads it, which reports it, and read in memory. The receiver completes once
// the table is published (or found unreadable). The slot's read is under way
// from the call until then, or until the spawned task is dropped. Once `stop`
// (when given) is set, no further group is read and nothing is published: the
// read ends as soon as the reads under way have, and every time is asked of
// the store. The store's log of times is laid over each group's records.
vellumo::common::async::OneShotReceiver<bool> spawn_recorded_times_read(
    std::shared_ptr<storage::MutableStore> store, std::shared_ptr<RecordedTimesSlot> slot,
    base::AddressContext repository, std::size_t loads_in_flight,
    std::shared_ptr<const std::atomic<bool>> stop = nullptr);

struct FileCompareRequest {
  std::uint64_t observed_mtime = 0;  // 0: unknown, never settles a file
  std::uint64_t observed_size = 0;
  std::shared_ptr<repository::RepositoryContext> context;
  const node::Node* node = nullptr;
  paths::RepoPath path;
  FileContentComparer* file_system = nullptr;
  ContentProbe probe;
  // The file's hashes shared with the caller's other comparisons of it (none:
  // the comparison keeps its own).
  storage::FileHashes* hashes = nullptr;
  bool use_recorded_time = false;
  // The scan's table of recorded times (none: each time is asked of the store).
  const RecordedTimes* recorded_times = nullptr;
  // A time is recorded only when older than this reading of the file-system
  // clock, taken once when the scan started: an edit in the same millisecond
  // as the recorded time would otherwise hide behind it.
  std::uint64_t record_before = 0;
  bool dry_run = false;
};

// The recorded time of (context, path), the log's when it holds one; 0 when
// there is none or the store cannot be read (never an error).
boost::asio::awaitable<std::uint64_t> load_recorded_file_mtime(const repository::RepositoryContext& context,
                                                               const paths::RepoPath& path);

// Identical / different / open (none) from the address and size alone.
std::optional<bool> quick_content_verdict(const ContentProbe& probe, const base::Address& address,
                                          std::uint64_t size);

boost::asio::awaitable<FileTimeResult<FileCompareVerdict>> compare_file_to_node(const FileCompareRequest& request);

// What the comparison answers without a wait, when the size or the recorded
// time settles it (the table alone is consulted: `recorded_times` must cover
// the file's key); none when the comparison must run.
std::optional<FileCompareVerdict> settle_without_waiting(const FileCompareRequest& request);

// The same answer from the plain facts, for a caller that has not built a
// request: the observed size and time, the node's size, and whether the
// recorded time may settle the file.
std::optional<FileCompareVerdict> settle_by_table(const RecordedTimes* recorded_times,
                                                  const repository::RepositoryContext& context,
                                                  const paths::RepoPath& path, std::uint64_t observed_size,
                                                  std::uint64_t observed_mtime, std::uint64_t node_size,
                                                  bool use_recorded_time);
// The same with the file's recorded-time key already made
// (`recorded_time_key` of the repository and the path).
std::optional<FileCompareVerdict> settle_by_key(const RecordedTimes* recorded_times, const base::Hash& key,
                                                std::uint64_t observed_size, std::uint64_t observed_mtime,
                                                std::uint64_t node_size, bool use_recorded_time);

// The comparison, then, for `SameContent` with recorded times in use, outside
// a dry run and before `record_before`: the observed time queued for the
// repository's mutable store.
boost::asio::awaitable<FileTimeResult<FileCompareVerdict>> compare_and_record_file(const FileCompareRequest& request);

// How long `wait_for_newer_file_time` waits at most, and its pause between probes.
inline constexpr std::chrono::milliseconds FILE_CLOCK_WAIT_LIMIT{10};
inline constexpr std::chrono::milliseconds FILE_CLOCK_PROBE_PAUSE{1};

// Rewrites the probe file (one zero byte) and reads its modification time
// until it is later than `after`, for at most 10 ms on `clock`; says whether
// the file-system clock passed `after` (a file time in the future no longer
// holds a writer for hours).
boost::asio::awaitable<bool> wait_for_newer_file_time(
    std::filesystem::path probe, std::uint64_t after,
    const vellumo::common::Clock& clock = vellumo::common::system_clock());

// One reading of the file-system clock through the probe file: its
// modification time just after it was rewritten; none when it cannot be
// written.
boost::asio::awaitable<std::optional<std::uint64_t>> probe_file_clock(std::filesystem::path probe);

// Readings of the file-system clock as `wait_for_newer_file_time` takes
// them, until one is later than `after` or the 10 ms have passed: the last
// reading (none when the probe could not be written at all).
boost::asio::awaitable<std::optional<std::uint64_t>> read_file_clock_past(
    std::filesystem::path probe, std::uint64_t after,
    const vellumo::common::Clock& clock = vellumo::common::system_clock());

// The records of files an operation wrote, made safe to record before it
// answers: the file-system clock is read (through "<dot>/mtime-probe",
// removed afterwards) until it has passed the newest time, and a time not
// older than the last reading becomes 0 (its file is read next time): an
// edit after the answer, in the same tick of the clock as the write, would
// otherwise keep the recorded time and size. Without a dot folder, or when
// the clock cannot be read, every time becomes 0.
boost::asio::awaitable<void> settle_written_times(std::vector<repository::FileTimeRecord>& records,
                                                  std::optional<std::filesystem::path> dot,
                                                  const vellumo::common::Clock& clock = vellumo::common::system_clock());

// What a flush did: records taken from the queue, whether they went to the
// log, writer tasks started into the store (one per first key byte; a fold
// of the log writes its entries too), whether the log was folded into the
// store, and whether the file-system clock passed the newest recorded time.
struct FileTimeFlush {
  std::size_t records = 0;
  bool logged = false;
  std::size_t writers = 0;
  bool folded = false;
  bool clock_passed = false;
};

// Empties the repository's queue of recorded times: appended to the log
// (`time_log_of`) as one block, or, without a log, or once the log would
// outgrow FILE_TIME_LOG_FOLD_BYTES, into its mutable store, one writer task
// per first key byte (the log's entries first, and the log removed); then
// waits (at most 10 ms) until the file-system clock, probed through
// "<dot folder>/mtime-probe", has passed the newest time, and removes the
// probe. Best effort: failures are dropped (a log that cannot be appended
// to is folded). A dry run or a repository without a mutable store drops
// the records.
boost::asio::awaitable<FileTimeFlush> flush_file_times(
    repository::RepositoryContext& context, bool dry_run,
    const vellumo::common::Clock& clock = vellumo::common::system_clock());

}  // namespace kestrine::revision::file_times
