// Packfiles: plain files of payload bytes appended back to back, named by their
// decimal id (1, 2, ...) in a packstore's "pack" folder, with no header, no
// separator and no trailer. A payload is found again by (packfile id, offset,
// length), which its bucket entry records. A packfile is full at 3 GiB: the
// check is made after each append, so every payload starts below 3 GiB and its
// offset fits 32 bits. A packstore without a folder keeps its packfiles in
// memory.
//
// Every file access goes through the I/O driver, by way of `PackfileIo` (the
// seam that tests replace to make single operations fail). Transient errors
// (fsutil's kinds) are retried with a jittered doubling back-off; every other
// failure, a failed sync included, is reported.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.h"
#include "kestrine/base/store/store_buckets.h"
#include "kestrine/error-set/error_set.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/storage/maintenance.h"
#include "kestrine/storage/store_lock_watch.h"

struct XXH3_state_s;

namespace kestrine::storage {

namespace fs = std::filesystem;

inline constexpr std::string_view PACKSTORE_LOG_TARGET = "kestrine_storage::packstore";
// 3 GiB: a packfile this large takes no further payloads.
inline constexpr std::uint64_t PACKFILE_FULL_SIZE = 0xC0000000ULL;
// Room a memory packfile grows by when a payload does not fit.
inline constexpr std::uint64_t MEMORY_PACKFILE_GROWTH = 0x400000;
// The most missing packfiles one load lists below the highest id.
inline constexpr std::uint64_t PACKFILE_GAP_LIMIT = 1024;

using PackstoreError = error_set::LoneInternal;
template <class T>
using PackstoreResult = std::expected<T, PackstoreError>;
template <class T>
using PackstoreTask = boost::asio::awaitable<PackstoreResult<T>>;

// The file operations of packfiles. The default forwards to the I/O driver;
// positioned reads and writes retry transient errors.
// What one load finds in a packstore's folder (`PackfileIo::load_folder`):
// every packfile from 1 to the highest id present, opened, with its size; a
// missing one below the highest is listed without a file and is never made
// again under its id (the entries that point into it name it lost, and a copy
// put back reads as before).
struct PackFolderListing {
  struct Found {
    std::uint32_t id = 0;
    std::optional<io::IoFile> file;  // none: missing
    std::uint64_t size = 0;
    bool in_the_way = false;  // missing: something else than a plain file has its name
  };
  std::vector<Found> files;
  bool folder_created = false;
};
// Why a load failed: the error and the context line the packstore reports.
struct PackFolderFailure {
  std::optional<io::IoError> error;  // none: `context` alone says what is wrong
  std::string context;
};

class PackfileIo {
 public:
  virtual ~PackfileIo() = default;
  // The folder (made when missing) and its packfiles, through the operations
  // below; the default (`default_packfile_io`) does it all in one job of the
  // I/O pool, so that a packstore's first use costs one hand-off instead of
  // several per file. A failure leaves nothing behind that this call created
  // but the folder.
  virtual boost::asio::awaitable<std::expected<PackFolderListing, PackFolderFailure>> load_folder(fs::path folder);
  virtual io::IoTask<io::FileInfo> metadata(fs::path path);
  virtual io::IoTask<void> create_dir_all(fs::path path);
  virtual io::IoTask<io::DirReader> read_dir(fs::path path);
  virtual io::IoTask<io::IoFile> open(fs::path path, io::IoOpenOptions options);
  virtual io::IoTask<io::FileInfo> file_metadata(const io::IoFile& file);
  virtual io::IoTask<io::SharedBytes> read_exact_at(const io::IoFile& file, std::uint64_t offset,
                                                    std::uint64_t length);
  virtual io::IoTask<void> write_all_at(const io::IoFile& file, std::uint64_t offset, io::SharedBytes bytes);
  virtual io::IoTask<void> sync(const io::IoFile& file);
  virtual io::IoTask<void> set_len(const io::IoFile& file, std::uint64_t length);
  virtual io::IoTask<void> remove_file(fs::path path);
  // Gives the file system back the blocks of `length` bytes at `offset`,
  // which then read as zeros, the file's length unchanged: true when done,
  // false where the file system cannot (the bytes are then untouched).
  virtual io::IoTask<bool> punch_hole(const io::IoFile& file, std::uint64_t offset, std::uint64_t length);
};

// The driver-backed file operations shared by every packstore that is given none.
std::shared_ptr<PackfileIo> default_packfile_io();

// The listing the driver's load of `folder` gives when it has nothing to
// make (the folder and every packfile up to the highest id are there), read
// with blocking calls on the calling thread (a pool job); none for anything
// else, a failure included: the usual load then does it and reports it.
std::optional<PackFolderListing> read_pack_folder_blocking(const fs::path& folder);

// `length` bytes at `offset` (an unexpected end of file is never retried).
io::IoTask<io::SharedBytes> read_packfile_at(PackfileIo& files, const io::IoFile& file, std::uint64_t offset,
                                             std::uint64_t length);
// All of `bytes` at `offset`; a repeated attempt writes the whole buffer again.
io::IoTask<void> write_packfile_at(PackfileIo& files, const io::IoFile& file, std::uint64_t offset,
                                   io::SharedBytes bytes);

// What was written into a packfile since its last good sync, kept so that a failed sync's error
// stays on the packfile: a file system may report a failed write-back once and mark the pages it
// could not write clean, so that a later sync succeeds without them. Every later flush answers
// the error until those bytes are written again, checked against what was written (read back
// from the file, they may be the device's older bytes), and synced. Changed under the packfile's
// `sync_lock` with its `lock` held, or under its `lock` held for writing.
struct PackfileUnsynced {
  std::uint64_t from = 0;  // the appends since the last good sync begin here
  // XXH3-64 of the bytes appended from `from` on, in order (none: nothing appended since).
  std::shared_ptr<::XXH3_state_s> appended;
  // Spans below `from` zeroed since the last good sync, zeroed again with the appends.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> zeroed;
  // False once what was written can no longer be told (a span zeroed among the appends, or too
  // many zeroed spans): a failed sync's error then stays until the packfile is emptied.
  bool known = true;
  std::optional<std::string> failure;  // the failed sync's error, answered by every flush since
  bool lost = false;  // read back, the bytes were not the ones written: never cleared but by emptying
};

// One packfile; `id` is its position in the packstore's list plus 1.
struct Packfile {
  Packfile(std::uint32_t packfile_id, std::uint64_t length, std::optional<io::IoFile> open_file, bool lost = false)
      : id(packfile_id), size(length), file(std::move(open_file)), missing(lost) {
    unsynced.from = length;
  }
  const std::uint32_t id;
  std::uint64_t size;               // changes only under `lock` held for writing
  std::optional<io::IoFile> file;   // present in a packstore with a folder, unless missing
  std::vector<std::uint8_t> buffer;  // a memory packfile's bytes
  // A packstore with a folder found no file under this id: its payloads are
  // lost, and no file is made under it (a copy put back is read on the next load).
  const bool missing;
  bool in_the_way = false;  // missing: a folder, link or other non-file has its name (never opened)
  // Found damaged (missing, shorter than its entries, or a payload of it
  // failing its check): nothing more is appended to it, so that a whole copy
  // put back in its place holds every entry that points into it. Set under
  // both list locks held for writing.
  bool damaged = false;
  std::atomic<bool> needs_flush{false};
  base::AsyncRwLock lock;
  // One sync of the packfile at a time: a flush that waited for another's answers by it when it
  // succeeded (no write runs while a flush holds `lock`), and meets its error when it failed.
  vellumo::common::async::AsyncMutex sync_lock;
  PackfileUnsynced unsynced;
};
using PackfileRef = std::shared_ptr<Packfile>;

struct PackLocation {
  std::uint32_t pack_file = 0;
  std::uint32_t pack_offset = 0;
  friend bool operator==(const PackLocation&, const PackLocation&) = default;
};

// What a store's index says of a packstore's packfiles, for
// `Packstore::take_claims_once`: how far into each packfile its entries reach,
// and which packfiles hold a payload on the store's record of damage.
struct PackfileClaims {
  // By packfile id: the end of the furthest payload an entry places in it.
  std::map<std::uint32_t, std::uint64_t> ends;
  std::vector<std::uint32_t> damaged;
  // False when some entries could not be read: their packfiles are unknown,
  // so every packfile there is counts as damaged for appends.
  bool complete = true;
  // Notes an entry's payload of `length` bytes at `offset` of packfile `id`.
  void claim(std::uint32_t id, std::uint64_t offset, std::uint64_t length);
};

// Locks are taken in one order: the packfile list, then the writable ids, then
// one packfile.
class Packstore {
 public:
  using State = base::PackStoreState<PackfileRef, std::uint32_t>;

  // No file system access: the packfiles live in `base`/pack (in memory when
  // `base` is absent) and are loaded on first use. `counter` receives the bytes
  // loaded and written.
  // With `watch`, no packfile is made, appended to, zeroed or emptied once the store's lock file
  // is lost: the call fails with the watch's refusal, the files left as they are. Each write below
  // takes one look at the lock file, at its first step that writes a packfile; a caller that has
  // admitted the write already (a put, a compaction step, an obliteration) hands its token down
  // as `admitted`, and the write takes no look of its own: it only asks, before each step, whether
  // the lock was found lost since.
  static std::shared_ptr<Packstore> create(const std::optional<fs::path>& base, std::uint64_t writable_target,
                                           std::shared_ptr<MaintenanceTrigger> counter,
                                           std::shared_ptr<PackfileIo> files = nullptr,
                                           std::shared_ptr<StoreLockWatch> watch = nullptr);

  const std::optional<fs::path>& directory() const { return state_->pack_folder; }
  std::uint64_t writable_target() const { return state_->count; }

  // Loads the packfile list once: every file named by a packfile id up to the
  // highest one (a missing one is listed as missing and never made again;
  // only "not found" counts as missing). New packfiles are made when an
  // append needs one, each under the next id above every packfile listed or
  // claimed. A failed load leaves the packstore unloaded and makes nothing
  // but the folder.
  PackstoreTask<void> load_packfiles();

  // Before the first append of a packstore whose payloads an index points
  // at: the first caller runs `scan` (holding nothing of this packstore, so
  // it may read the index) and hands what it found over; a concurrent
  // caller waits for it, a later one returns at once. Every packfile that is
  // missing, shorter than its entries reach, or holds a payload on record as
  // damaged takes no appends (all of them when the claims are incomplete),
  // and an id claimed past the highest file is listed as missing, so that no
  // new packfile is made under it. A failed load is the result (the next
  // caller scans again).
  using ClaimsScan = std::function<boost::asio::awaitable<PackfileClaims>()>;
  PackstoreTask<void> take_claims_once(ClaimsScan scan);
  bool claims_taken() const { return claims_taken_.load(); }

  // Puts packfile `id` out of the appends for good, as found damaged (a read
  // or a check met a payload of it that is lost or fails its check).
  boost::asio::awaitable<void> set_packfile_aside(std::uint32_t id);
  // Whether packfile `id` is listed and found damaged or missing.
  boost::asio::awaitable<bool> packfile_damaged(std::uint32_t id);

  // The pack folder a warm-up may list ahead of the first read
  // (`read_pack_folder_blocking`): none once loaded, without a folder, or
  // with file operations other than the driver's.
  std::optional<fs::path> folder_to_warm() const;
  // Whether `folder_to_warm` names one, without copying it (a read asks before every payload).
  bool wants_warming() const;
  // Takes a listing read ahead as the load would have taken it, unless the
  // packstore was loaded meanwhile (the listing's files are then closed).
  boost::asio::awaitable<void> install_listing(PackFolderListing listing);

  // Exactly `length` bytes; a length of 0 answers at once. A packfile of a
  // packstore with a folder that has no file (missing, or an id past the
  // highest one) fails naming its path.
  PackstoreTask<io::SharedBytes> read_payload(std::uint32_t id, std::uint32_t offset, std::uint32_t length);
  // `read_payload` done on the calling thread when it needs no wait: the
  // list loaded, neither lock contended, the driver's file operations and
  // every byte in the page cache (a packstore in memory copies from its
  // buffer). None whenever any of that does not hold: the caller then goes
  // through `read_payload`, which answers (and reports) as it always does.
  std::optional<io::SharedBytes> read_payload_now(std::uint32_t id, std::uint32_t offset, std::uint32_t length);

  // Whether packfile `id` holds the `length` bytes at `offset` at all, as the
  // file stands now: false for an id past the packfile list and for a packfile
  // that ends before them (missing, emptied or cut short). Says
  // nothing of the bytes themselves. An error when the question cannot be
  // answered (the list does not load, the file's size cannot be read).
  PackstoreTask<bool> holds_span(std::uint32_t id, std::uint32_t offset, std::uint32_t length);

  // The open file of packfile `id`, for a caller that reads several payloads
  // of several packfiles in one job of its own (LocalImmutableStore::get_many);
  // none where such a read would pass by this packstore's file operations (a
  // packstore in memory, or file operations other than the driver's). A read
  // from it may meet a payload that compaction or obliteration changed
  // meanwhile: the caller checks what it read against its address.
  PackstoreTask<std::optional<io::IoFile>> file_for_reads(std::uint32_t id);

  // Appends a payload to a writable packfile and tells where it landed.
  PackstoreTask<PackLocation> store_payload(io::SharedBytes payload,
                                           const StoreLockWatch::WriteToken* admitted = nullptr);

  // Takes a packfile out of the writable ids and tops the writable packfiles up.
  boost::asio::awaitable<void> retire_packfile(std::uint32_t id, const StoreLockWatch::WriteToken* admitted = nullptr);

  // The sum of the packfiles' sizes (loading the list first).
  PackstoreTask<std::uint64_t> total_size();

  // Syncs every packfile written since its last flush (when `sync` is set) and
  // clears its mark. A failed sync is the result, and stays the result of every
  // flush of that packfile (without `sync` too) until a synced flush has written
  // again what was written since its last good sync, read back and found to be
  // what was written, and synced it; read back as other bytes, they are lost and
  // the error stays until the packfile is emptied.
  PackstoreTask<void> flush(bool sync);
  PackstoreTask<void> flush_packfile(std::uint32_t id, bool sync);

  // Overwrites one payload with zero bytes (gives its blocks back where the
  // file system can) and, with `sync`, syncs the packfile; without, the
  // packfile is left for `flush_packfile` to sync.
  PackstoreTask<void> zero_packfile_payload(std::uint32_t id, std::uint32_t offset, std::uint32_t length,
                                            bool sync = true, const StoreLockWatch::WriteToken* admitted = nullptr);
  // Takes packfile `id` out of the writable ids (new writable packfiles are
  // opened) and returns its size, for compaction to move its payloads out.
  // A packfile found damaged is refused: what it holds stays for a copy put back.
  PackstoreTask<std::uint64_t> prepare_packfile_compaction(std::uint32_t id,
                                                           const StoreLockWatch::WriteToken* admitted = nullptr);
  // Empties a compacted packfile (the last one beyond the writable target is
  // removed instead) and makes it writable again; never one found damaged.
  PackstoreTask<void> truncate_packfile(std::uint32_t id, const StoreLockWatch::WriteToken* admitted = nullptr);

  // Whether a name in the pack folder (or the folder's own, in the group
  // folder) may not have reached stable storage: set by every packfile or
  // folder this packstore creates, and at first, as what a load finds may come
  // from a process that never synced its folders. A synced flush takes the
  // mark before it syncs the two folders and gives it back when a sync fails.
  bool take_unsynced_names() { return names_unsynced_.exchange(false); }
  void give_back_unsynced_names() { names_unsynced_.store(true); }

  // Snapshots, for callers that report and for tests.
  boost::asio::awaitable<std::vector<std::uint32_t>> writable_ids();
  boost::asio::awaitable<std::size_t> packfile_count();

 private:
  explicit Packstore(std::unique_ptr<State> state, std::shared_ptr<MaintenanceTrigger> counter,
                     std::shared_ptr<PackfileIo> files);
  // One write's admission across its steps: the caller's token handed down, or the write's own,
  // taken at its first step that writes a packfile and held to the write's last byte.
  struct Admission {
    const StoreLockWatch::WriteToken* handed = nullptr;
    std::optional<StoreLockWatch::WriteToken> own;
    const StoreLockWatch::WriteToken* held() const { return handed ? handed : own ? &*own : nullptr; }
  };
  // Before a step of `admission`'s write that writes a packfile: none while the store may write
  // (or the packstore is in memory), else the watch's refusal. Only a write's first step without a
  // token handed down looks at the lock path.
  std::optional<std::string> refusal_of_step(Admission& admission);
  // Both list locks held for writing by the caller.
  PackstoreTask<void> add_writable_packfiles_locked(Admission& admission);
  PackstoreTask<void> load_locked();
  PackstoreTask<void> install_locked(PackFolderListing listing);
  void remove_writable_locked(std::uint32_t id);
  void apply_claims_locked(const PackfileClaims& claims);
  // A packfile's path for messages (its id in a packstore without a folder).
  std::string packfile_name(std::uint32_t id) const;
  // Why a missing packfile has no file, naming it.
  std::string missing_text(const Packfile& packfile) const;
  // Packfile `id` held for reading, with the packfile list it was found in
  // (loaded first): what a read of its payloads needs held.
  struct HeldPackfile {
    vellumo::common::async::SemaphorePermit list;
    PackfileRef packfile;
    vellumo::common::async::SemaphorePermit held;
  };
  PackstoreTask<HeldPackfile> hold_packfile(std::uint32_t id);
  // Before a write into `packfile` (its lock held for writing): a file that has a second name (a
  // hard-linked backup of the store's folder) is first made the store's own, a copy of its first
  // `keep` bytes renamed over its name, so that the write never reaches the other name.
  PackstoreTask<void> own_packfile_locked(Packfile& packfile, std::uint64_t keep);
  // Syncs `packfile` (its lock held, so that no write runs meanwhile) as `flush` describes.
  PackstoreTask<void> sync_packfile_locked(Packfile& packfile);
  // The error a failed sync left on `packfile` (its lock held), for a flush that does not sync.
  PackstoreTask<void> failed_sync_of(Packfile& packfile);
  // Writes again what was written into `packfile` since its last good sync, once read back and
  // found to be what was written; an error otherwise (the bytes are then lost).
  PackstoreTask<void> rewrite_unsynced_locked(Packfile& packfile);

  std::unique_ptr<State> state_;
  std::shared_ptr<MaintenanceTrigger> counter_;
  std::shared_ptr<PackfileIo> files_;
  std::shared_ptr<StoreLockWatch> watch_;  // none: packfiles are written whenever needed
  std::atomic<bool> loaded_{false};  // set under the packfile list's lock
  std::atomic<bool> names_unsynced_{true};
  base::AsyncRwLock claims_lock_;  // held by the caller that scans
  std::atomic<bool> claims_taken_{false};
};

// The id a packfile's file name stands for: an optional "+" and decimal digits,
// at most 4294967295, not 0 ("007" and "+7" are 7).
std::optional<std::uint32_t> parse_packfile_name(std::string_view name);

}  // namespace kestrine::storage
