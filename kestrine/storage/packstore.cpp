/*
 * Keeps payloads in numbered packfiles: packfile N is the file named N in the pack folder and slot
 * N - 1 of the in-memory list, and without a folder the bytes live in memory buffers. The
 * operations that need the list load it on first use, appends write at the end of one of the
 * writable packfiles, and a full packfile leaves the writable ids while a new one is tried in its
 * place. Locks are taken in the order list, writable ids, single packfile, sync lock; whoever
 * holds the list shared has to let go of it before calling anything that takes it for writing. A
 * failed sync is remembered per packfile together with a running hash of what was appended since
 * the last good one, so that a later synced flush can write those bytes again and check that they
 * are still the same.
 */
#include "kestrine/storage/packstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/falloc.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/io/driver/dir.h"

namespace kestrine::storage {

namespace {

using vellumo::common::async::MutexGuard;
using vellumo::common::async::SemaphorePermit;

// The default argument is evaluated where the call stands, so the error carries the caller's
// location and not that of this helper.
PackstoreError fail(std::string message, std::source_location site = std::source_location::current()) {
  return error_set::traced_error_owned(std::move(message), site);
}

PackstoreError fail_io(io::IoError error, std::string_view context,
                       std::source_location site = std::source_location::current()) {
  return error_set::traced_error_with_context(std::move(error), context, site);
}

std::string path_text(const fs::path& path) { return path.string(); }

// Packfile 7 of folder "pack" is "pack/7": no padding and no extension, which is the spelling
// parse_packfile_name reads back.
fs::path packfile_path(const fs::path& folder, std::uint32_t id) { return folder / std::to_string(id); }

io::IoOpenOptions packfile_open_options(bool create_new) {
  io::IoOpenOptions options;
  options.read = true;
  options.write = true;
  options.create_new = create_new;
  return options;
}

// The limit is checked before an append and not against the payload's length, so the last append
// into a packfile may carry it past PACKFILE_FULL_SIZE.
bool is_full(std::uint64_t size) { return size >= PACKFILE_FULL_SIZE; }

// Sorts and de-duplicates the packfile numbers a folder listing found. Each
// gap is listed as a missing packfile, so a stray name such as "4000000000"
// must not make the load list billions of them: too many missing is the
// failure text.
std::optional<std::string> settle_packfile_numbers(const fs::path& folder, std::uint32_t highest,
                                                   std::vector<std::uint32_t>& present) {
  // std::unique drops equal neighbours only, so the sort has to come first. Duplicates are
  // possible because "7", "+7" and "007" all parse to 7.
  std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());
  // After the clean-up `present` holds distinct numbers between 1 and `highest`, so the
  // subtraction cannot go below zero. With highest 10 and {1, 2, 10} present, 7 packfiles are
  // missing; an empty folder gives 0 - 0 and passes.
  if (highest - present.size() <= PACKFILE_GAP_LIMIT) return std::nullopt;
  return fmt::format("Failed to read packstore directory {}: {} packfiles missing below {}", path_text(folder),
                     highest - present.size(), highest);
}

// The most zeroed spans a packfile keeps between two good syncs; past them a failed sync's
// error stays until the packfile is emptied.
constexpr std::size_t ZEROED_SPANS_KEPT = 4096;
// What one read of a packfile written again after a failed sync takes at most.
constexpr std::uint64_t REWRITE_CHUNK = 4ULL << 20;

// Gives back null when the hash library has no memory for a state; callers test for that instead
// of treating it as an error of the append or sync itself.
std::shared_ptr<XXH3_state_s> new_hash_state() {
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr) return nullptr;
  (void)XXH3_64bits_reset(state);
  // The state comes from XXH3_createState and has to go back through XXH3_freeState, hence the
  // deleter in place of a plain delete.
  return std::shared_ptr<XXH3_state_s>(state, [](XXH3_state_s* held) { (void)XXH3_freeState(held); });
}

// `bytes` were appended at the packfile's end.
void note_appended(PackfileUnsynced& unsynced, const io::SharedBytes& bytes) {
  // Once the record is marked as not known, nothing more is added to it: a hash with a gap in it
  // could not be compared with anything.
  if (!unsynced.known) return;
  // The state is made by the first append after a good sync, so a packfile that is only read costs
  // none.
  if (!unsynced.appended) unsynced.appended = new_hash_state();
  // The append has already succeeded at this point. Running out of memory here only gives up the
  // possibility of checking and rewriting the bytes after a failed sync.
  if (!unsynced.appended) {
    unsynced.known = false;
    return;
  }
  (void)XXH3_64bits_update(unsynced.appended.get(), bytes.data(), bytes.size());
}

// `length` bytes at `offset` are being zeroed.
void note_zeroed(PackfileUnsynced& unsynced, std::uint64_t offset, std::uint64_t length) {
  if (!unsynced.known) return;
  // Only spans wholly below `from` can be recorded. Bytes from there on are covered by the running
  // hash, and zeroing some of them would make the read-back differ from it. With `from` at 1000,
  // zeroing 200 bytes at 900 ends at 1100, so the record is given up.
  if (offset + length > unsynced.from || unsynced.zeroed.size() >= ZEROED_SPANS_KEPT) {
    unsynced.known = false;
    return;
  }
  unsynced.zeroed.emplace_back(offset, length);
}

// Everything up to `size` is on the device.
void settle_synced(PackfileUnsynced& unsynced, std::uint64_t size) {
  // A fresh record drops the hash, the zeroed spans and any remembered failure together; `from`
  // then marks where the next unsynced append begins.
  unsynced = PackfileUnsynced();
  unsynced.from = size;
}

}  // namespace

// ---------------------------------------------------------------------------
// File operations.

io::IoTask<io::FileInfo> PackfileIo::metadata(fs::path path) { return io::symlink_metadata(std::move(path)); }
io::IoTask<void> PackfileIo::create_dir_all(fs::path path) { return io::create_dir_all(std::move(path)); }
io::IoTask<io::DirReader> PackfileIo::read_dir(fs::path path) { return io::read_dir(std::move(path)); }
io::IoTask<io::IoFile> PackfileIo::open(fs::path path, io::IoOpenOptions options) {
  return io::open(std::move(path), options);
}
io::IoTask<io::FileInfo> PackfileIo::file_metadata(const io::IoFile& file) { return io::file_metadata(file); }
io::IoTask<io::SharedBytes> PackfileIo::read_exact_at(const io::IoFile& file, std::uint64_t offset,
                                                      std::uint64_t length) {
  return io::read_exact_at(file, offset, length);
}
// As a coroutine that takes `file` by reference, this needs the caller to keep the file alive
// until the task has ended.
io::IoTask<void> PackfileIo::write_all_at(const io::IoFile& file, std::uint64_t offset, io::SharedBytes bytes) {
  auto write_all_at_awaitable = io::write_all_at(file, offset, std::move(bytes));
  auto written = co_await std::move(write_all_at_awaitable);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return io::IoResult<void>{};
}
io::IoTask<void> PackfileIo::sync(const io::IoFile& file) { return io::sync(file, false); }
io::IoTask<void> PackfileIo::set_len(const io::IoFile& file, std::uint64_t length) {
  return io::set_len(file, length);
}
io::IoTask<void> PackfileIo::remove_file(fs::path path) { return io::remove_file(std::move(path)); }
// The result is true when the span was punched out and false when fallocate refused, so that
// callers can write zeros instead; a refusal is not passed on as an I/O error.
io::IoTask<bool> PackfileIo::punch_hole(const io::IoFile& file, std::uint64_t offset, std::uint64_t length) {
  // The handle is copied into the job, which runs on another thread, so the descriptor does not
  // depend on the caller's IoFile while the job runs.
  auto job = [handle = file.handle, offset, length]() -> io::IoResult<bool> {
    for (;;) {
      // Linux takes FALLOC_FL_PUNCH_HOLE only together with FALLOC_FL_KEEP_SIZE. The file keeps
      // its length, so the offsets of later payloads and the append position stay as they were.
      if (::fallocate(handle->fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                      static_cast<off_t>(length)) == 0) {
        return true;
      }
      // An interrupted call is tried again; any other errno, such as EOPNOTSUPP from a file system
      // without holes, ends in false.
      if (errno != EINTR) return false;
    }
  };
  return io::run_blocking<io::IoResult<bool>>(std::move(job));
}

namespace {

using FolderLoad = std::expected<PackFolderListing, PackFolderFailure>;

// The blocking body of PackfileIo::load_folder, on a pool thread. Without
// `create_missing` a folder that would have to be made fails the load (with
// an empty context) and nothing is made.
FolderLoad load_folder_blocking(const fs::path& folder, bool create_missing = true) {
  PackFolderListing listing;
  // A failure without an I/O error means that `context` is the whole message; load_locked tells
  // the two forms apart by that.
  auto failed = [&](std::optional<io::IoError> error, std::string context) -> FolderLoad {
    return std::unexpected(PackFolderFailure{std::move(error), std::move(context)});
  };
  // System calls read a path up to its first NUL, so without this check a shortened path would be
  // opened in place of the one asked for.
  if (folder.native().find('\0') != std::string::npos) {
    return failed(io::IoError::custom(io::IoErrorKind::InvalidInput, "path holds a NUL byte"),
                  fmt::format("Failed to read packstore directory {}", path_text(folder)));
  }
  auto info = io::psync::symlink_metadata(folder);
  if (!info) {
    if (!io::is_absent(info.error())) {
      return failed(std::move(info.error()), fmt::format("Failed to read packstore directory {}", path_text(folder)));
    }
    if (!create_missing) return failed(std::nullopt, std::string());
    // Handed on to install_locked, which marks the store's names as unsynced because the folder's
    // own name is new as well.
    listing.folder_created = true;
    if (auto made = io::psync::create_dir_all(folder); !made) {
      return failed(std::move(made.error()), fmt::format("Failed to create packstore directory {}", path_text(folder)));
    }
  } else if (!info->is_dir()) {
    return failed(io::IoError::custom(io::IoErrorKind::NotADirectory, "not a directory"),
                  fmt::format("Failed to create packstore directory {}", path_text(folder)));
  }
  auto entries = io::list_folder_blocking(folder, io::kDirNamesLimit);
  if (!entries) {
    return failed(std::move(entries.error()), fmt::format("Failed to read packstore directory {}", path_text(folder)));
  }
  std::uint32_t highest = 0;
  std::vector<std::uint32_t> present;
  bool own_copies = false;
  for (const io::FolderEntry& entry : *entries) {
    // A packfile's own copy a stop before its rename left (own_linked_file names it by its inode).
    if (entry.kind == io::FolderEntry::Kind::File && entry.name.find(".own.") != std::string::npos) own_copies = true;
    // A link or a directory does not raise the highest number, but the loop over the ids still
    // meets one that lies below it. With files 1 and 3 and a directory 2, the highest is 3 and id
    // 2 is listed as in the way.
    if (entry.kind == io::FolderEntry::Kind::Link || entry.kind == io::FolderEntry::Kind::Directory) continue;
    if (auto id = parse_packfile_name(entry.name)) {
      highest = std::max(highest, *id);
      present.push_back(*id);
    }
  }
  if (own_copies) io::psync::settle_own_copies_in(folder);
  if (auto gap = settle_packfile_numbers(folder, highest, present)) return failed(std::nullopt, std::move(*gap));
  const std::shared_ptr<io::IoDriver> driver = io::io_backend();
  // The test for 0 ends the loop when `id` wraps: with `highest` at 4294967295 the increment gives
  // 0, which would be within the bound again.
  for (std::uint32_t id = 1; id != 0 && id <= highest; ++id) {
    const fs::path path = packfile_path(folder, id);
    auto found = io::psync::symlink_metadata(path);
    if (!found) {
      if (!io::is_absent(found.error())) {
        return failed(std::move(found.error()), fmt::format("Failed opening packstore file {}", path_text(path)));
      }
      // A missing packfile still gets an entry. Leaving it out would shift every later packfile
      // down by one, and slot id - 1 would no longer be packfile id.
      listing.files.push_back(PackFolderListing::Found{id, std::nullopt, 0});
      continue;
    }
    if (!found->is_file()) {
      // Never opened (a FIFO would hold the open, a link is not followed): as good as missing.
      listing.files.push_back(PackFolderListing::Found{id, std::nullopt, 0, true});
      continue;
    }
    auto request = io::overlapped_open_options(packfile_open_options(false));
    if (!request) return failed(std::move(request.error()), fmt::format("Failed opening packstore file {}", path_text(path)));
    auto fd = io::psync::open_file(path, *request);
    if (!fd) return failed(std::move(fd.error()), fmt::format("Failed opening packstore file {}", path_text(path)));
    io::IoFile file{driver, std::make_shared<io::FileHandle>(*fd)};
    auto size = io::psync::file_metadata(*fd);
    if (!size) {
      return failed(std::move(size.error()), fmt::format("Failed reading packstore file size {}", path_text(path)));
    }
    // The size found here becomes the packfile's append position: the next payload is written
    // right behind what the file holds now.
    listing.files.push_back(PackFolderListing::Found{id, std::move(file), size->size});
  }
  return listing;
}

}  // namespace

// The folder's load step by step through the seam's own operations (one job
// each), for a seam that changes some of them.
boost::asio::awaitable<std::expected<PackFolderListing, PackFolderFailure>> PackfileIo::load_folder(fs::path folder) {
  // Like load_folder_blocking, this lists one entry for each id from 1 to the highest number found
  // and uses the same failure texts. A change to what counts as missing or in the way has to be
  // made in both.
  PackFolderListing listing;
  std::optional<PackFolderFailure> failure;
  auto metadata_awaitable = metadata(folder);
  auto info = co_await std::move(metadata_awaitable);
  if (!info) {
    if (!io::is_absent(info.error())) {
      co_return std::unexpected(
          PackFolderFailure{std::move(info.error()), fmt::format("Failed to read packstore directory {}", path_text(folder))});
    }
    listing.folder_created = true;
    auto create_dir_all_awaitable = create_dir_all(folder);
    auto made = co_await std::move(create_dir_all_awaitable);
    if (!made) {
      co_return std::unexpected(
          PackFolderFailure{std::move(made.error()), fmt::format("Failed to create packstore directory {}", path_text(folder))});
    }
  } else if (!info->is_dir()) {
    co_return std::unexpected(PackFolderFailure{io::IoError::custom(io::IoErrorKind::NotADirectory, "not a directory"),
                                                fmt::format("Failed to create packstore directory {}", path_text(folder))});
  }
  auto read_dir_awaitable = read_dir(folder);
  auto reader = co_await std::move(read_dir_awaitable);
  if (!reader) {
    co_return std::unexpected(
        PackFolderFailure{std::move(reader.error()), fmt::format("Failed to read packstore directory {}", path_text(folder))});
  }
  std::uint32_t highest = 0;
  std::vector<std::uint32_t> present;
  for (;;) {
    auto item = co_await reader->next_entry();
    if (!item) break;
    if (!*item) continue;
    const io::DirEntry& entry = **item;
    // An entry whose details could not be had is left out of the numbering, as links and
    // directories are. The loop over the ids looks at its path again if a higher number was found.
    if (entry.is_link || !entry.info || entry.info->is_link() || entry.info->is_dir()) continue;
    if (auto id = parse_packfile_name(entry.name)) {
      highest = std::max(highest, *id);
      present.push_back(*id);
    }
  }
  if (auto gap = settle_packfile_numbers(folder, highest, present)) {
    co_return std::unexpected(PackFolderFailure{std::nullopt, std::move(*gap)});
  }
  for (std::uint32_t id = 1; id != 0 && id <= highest && !failure; ++id) {
    const fs::path path = packfile_path(folder, id);
    auto metadata_awaitable = metadata(path);
    auto found = co_await std::move(metadata_awaitable);
    if (!found) {
      if (!io::is_absent(found.error())) {
        failure = PackFolderFailure{std::move(found.error()), fmt::format("Failed opening packstore file {}", path_text(path))};
        break;
      }
      listing.files.push_back(PackFolderListing::Found{id, std::nullopt, 0});
      continue;
    }
    if (!found->is_file()) {
      // Never opened (a FIFO would hold the open, a link is not followed): as good as missing.
      listing.files.push_back(PackFolderListing::Found{id, std::nullopt, 0, true});
      continue;
    }
    auto open_awaitable = open(path, packfile_open_options(false));
    auto file = co_await std::move(open_awaitable);
    if (!file) {
      failure = PackFolderFailure{std::move(file.error()), fmt::format("Failed opening packstore file {}", path_text(path))};
      break;
    }
    auto file_metadata_awaitable = file_metadata(*file);
    auto size = co_await std::move(file_metadata_awaitable);
    if (!size) {
      failure = PackFolderFailure{std::move(size.error()), fmt::format("Failed reading packstore file size {}", path_text(path))};
      break;
    }
    listing.files.push_back(PackFolderListing::Found{id, std::move(*file), size->size});
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return listing;
}

namespace {

// The driver's file operations; a packstore's folder is loaded in one job.
class DriverPackfileIo final : public PackfileIo {
 public:
  boost::asio::awaitable<std::expected<PackFolderListing, PackFolderFailure>> load_folder(fs::path folder) override {
    // The job owns its copy of the path, since it runs on a pool thread and not within this
    // coroutine.
    auto job = [folder = std::move(folder)]() { return load_folder_blocking(folder); };
    auto blocking = io::run_blocking<FolderLoad>(std::move(job));
    co_return co_await std::move(blocking);
  }
};

}  // namespace

// The same pointer comes back on each call, and that identity matters: wants_warming,
// read_payload_now and file_for_reads compare `files_` with it to learn whether the plain driver
// is in use or a replacement whose methods have to see the calls.
std::shared_ptr<PackfileIo> default_packfile_io() {
  // Never destroyed: the library's runtime, whose workers read packfiles, runs on through the exit.
  static const std::shared_ptr<PackfileIo>* const files =
      new std::shared_ptr<PackfileIo>(std::make_shared<DriverPackfileIo>());
  return *files;
}

// Reads through a factory that builds a new task for each try, since an awaited task cannot be run
// a second time. The factory holds its own copy of `file`, while `files` is only referenced and
// has to outlive the read.
io::IoTask<io::SharedBytes> read_packfile_at(PackfileIo& files, const io::IoFile& file, std::uint64_t offset,
                                             std::uint64_t length) {
  fsutil::AttemptFactory<io::SharedBytes> attempt = [&files, file, offset, length]() {
    return files.read_exact_at(file, offset, length);
  };
  auto retrying = fsutil::retry_transient_io<io::SharedBytes>(std::move(attempt));
  co_return co_await std::move(retrying);
}

// Each try writes the same bytes at the same offset, so a try that got part of the way is simply
// overwritten by the next one. `bytes` is copied into each task and not moved, or a second try
// would have nothing to write.
io::IoTask<void> write_packfile_at(PackfileIo& files, const io::IoFile& file, std::uint64_t offset,
                                   io::SharedBytes bytes) {
  fsutil::AttemptFactory<void> attempt = [&files, file, offset, bytes]() {
    return files.write_all_at(file, offset, bytes);
  };
  auto retrying = fsutil::retry_transient_io<void>(std::move(attempt));
  co_return co_await std::move(retrying);
}

// Writes `length` zero bytes at `offset`, where the file system cannot punch the span out: in
// pieces of at most one MiB from a single shared buffer, so a large span costs no buffer as large.
constexpr std::uint64_t ZERO_WRITE_PIECE = 1 << 20;

// A span of 2.5 MiB takes three writes of 1, 1 and 0.5 MiB. A length of 0 writes nothing and
// succeeds. After a failure the pieces already written stay zeroed, and doing the whole span again
// gives the same result.
io::IoTask<void> write_packfile_zeros(PackfileIo& files, const io::IoFile& file, std::uint64_t offset,
                                      std::uint64_t length) {
  const std::uint64_t piece = std::min(length, ZERO_WRITE_PIECE);
  io::GrowableBuffer buffer(piece);
  // An empty buffer may have no memory behind it, and memset must not be given a null pointer even
  // for zero bytes.
  if (piece != 0) std::memset(buffer.data(), 0, piece);
  const io::SharedBytes zeros(std::move(buffer));
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t size = std::min(piece, length - done);
    io::SharedBytes part = zeros.slice(0, size);
    auto writing = write_packfile_at(files, file, offset + done, std::move(part));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
    done += size;
  }
  co_return io::IoResult<void>{};
}

// Accepts decimal digits with an optional leading plus and refuses everything else: "7", "+7" and
// "007" give 7, while "", "+", "0", "-1" and "7.own.1" give nothing. Ids start at 1, which leaves
// 0 free to mean no packfile.
std::optional<std::uint32_t> parse_packfile_name(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so a long name cannot overflow: the value is at most 4294967295
    // before the next step, and ten times that plus 9 fits easily in 64 bits. "4294967296" is
    // refused at its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// ---------------------------------------------------------------------------
// The packstore.

Packstore::Packstore(std::unique_ptr<State> state, std::shared_ptr<MaintenanceTrigger> counter,
                     std::shared_ptr<PackfileIo> files)
    : state_(std::move(state)), counter_(std::move(counter)), files_(std::move(files)) {}

// Nothing is read or made on disk here; loading is left to the first operation that needs the
// list. Without `base` the packstore keeps its packfiles in memory, and without `files` it uses
// the shared driver.
std::shared_ptr<Packstore> Packstore::create(const std::optional<fs::path>& base, std::uint64_t writable_target,
                                             std::shared_ptr<MaintenanceTrigger> counter,
                                             std::shared_ptr<PackfileIo> files,
                                             std::shared_ptr<StoreLockWatch> watch) {
  auto state = base::new_pack_store_state<PackfileRef, std::uint32_t>(std::nullopt, writable_target, counter);
  if (base) {
    // <base>/"pack", built as one text: a store's open makes 256 packstores, and joining splits the
    // whole path into its components again each time.
    std::string text = base->native();
    // The separator is added only where it is needed: "/data/a" gives "/data/a/pack", "/" gives
    // "/pack", and an empty base gives the relative "pack".
    if (!text.empty() && text.back() != '/') text += '/';
    text += "pack";
    state->pack_folder = fs::path(std::move(text));
  }
  if (!files) files = default_packfile_io();
  auto packstore = std::shared_ptr<Packstore>(new Packstore(std::move(state), std::move(counter), std::move(files)));
  packstore->watch_ = std::move(watch);
  return packstore;
}

// Takes the list and the ids for writing, so a caller that still held its shared list permit would
// wait for itself. A second call finds `loaded_` set and returns at once, which lets several
// operations that saw an unloaded list all come here.
PackstoreTask<void> Packstore::load_packfiles() {
  SemaphorePermit list = co_await state_->first_lock.write();
  SemaphorePermit ids = co_await state_->second_lock.write();
  co_return co_await load_locked();
}

std::optional<fs::path> Packstore::folder_to_warm() const {
  if (!wants_warming()) return std::nullopt;
  return state_->pack_folder;
}

// Answers without a lock, so the result may be out of date by the time it is used; install_listing
// looks at `loaded_` again under the locks. A replaced PackfileIo is left out, because warming
// would go around its own load_folder.
bool Packstore::wants_warming() const {
  return state_->pack_folder && !loaded_.load() && files_ == default_packfile_io();
}

// The listing was gathered before either lock was held. Installing it over a loaded list would
// swap the Packfile objects in use, with their locks, sizes and flush marks, for new ones that
// know only what the listing saw.
boost::asio::awaitable<void> Packstore::install_listing(PackFolderListing listing) {
  SemaphorePermit list = co_await state_->first_lock.write();
  SemaphorePermit ids = co_await state_->second_lock.write();
  if (loaded_) co_return;  // a read loaded it meanwhile: its files are the ones in use
  auto installing = install_locked(std::move(listing));
  (void)co_await std::move(installing);
}

// Both locks have to be held for writing. When the load fails, `loaded_` stays false and the next
// operation tries again; without a folder an empty listing is installed.
PackstoreTask<void> Packstore::load_locked() {
  if (loaded_) co_return PackstoreResult<void>{};
  PackFolderListing listing;
  if (const auto& folder = state_->pack_folder) {
    auto op = files_->load_folder(*folder);
    auto loaded = co_await std::move(op);
    if (!loaded) {
      PackFolderFailure& failure = loaded.error();
      // Without an I/O error the context is already the full message, as with too many missing
      // packfiles.
      if (!failure.error) co_return std::unexpected(fail(std::move(failure.context)));
      co_return std::unexpected(fail_io(std::move(*failure.error), failure.context));
    }
    listing = std::move(*loaded);
  }
  auto installing = install_locked(std::move(listing));
  co_return co_await std::move(installing);
}

// Relies on the listing having one entry per id in rising order from 1, since the packfiles are
// appended as they come and later found at slot id - 1. Full packfiles are listed for reading but
// not made writable.
PackstoreTask<void> Packstore::install_locked(PackFolderListing listing) {
  std::vector<PackfileRef> loaded;
  std::vector<std::uint32_t> writable;
  std::uint64_t total = 0;
  if (listing.folder_created) names_unsynced_.store(true);
  for (PackFolderListing::Found& found : listing.files) {
    const bool missing = !found.file.has_value();
    auto packfile = std::make_shared<Packfile>(found.id, found.size, std::move(found.file), missing);
    if (missing) {
      // `damaged` is the flag that closes a packfile to appends, compaction and truncation, so a
      // missing one carries it too and those paths need no test of their own for it.
      packfile->damaged = true;
      packfile->in_the_way = found.in_the_way;
      base::kestrine_log(base::LogLevel::Warn, PACKSTORE_LOG_TARGET,
                         "{}: what it held is lost, and no packfile is made under its id", missing_text(*packfile));
    }
    total += found.size;
    if (!missing && !is_full(found.size)) writable.push_back(found.id);
    loaded.push_back(std::move(packfile));
  }
  state_->first = std::move(loaded);
  state_->second = std::move(writable);
  loaded_ = true;
  // No packfile is made here: the first append that needs one makes it.
  if (counter_) counter_->count_stored_bytes(total);
  co_return PackstoreResult<void>{};
}

std::string Packstore::missing_text(const Packfile& packfile) const {
  if (packfile.in_the_way) return fmt::format("Packfile {} is not a regular file", packfile_name(packfile.id));
  return fmt::format("Packfile {} is missing", packfile_name(packfile.id));
}

std::string Packstore::packfile_name(std::uint32_t id) const {
  if (const auto& folder = state_->pack_folder) return path_text(packfile_path(*folder, id));
  return std::to_string(id);
}

// Keeps the furthest end claimed per packfile. Claims of 50 bytes at 100 and of 10 bytes at 20 in
// packfile 3 leave 150. Id 0 is no packfile and is skipped.
void PackfileClaims::claim(std::uint32_t id, std::uint64_t offset, std::uint64_t length) {
  if (id == 0) return;
  std::uint64_t& end = ends[id];
  // Read from bucket entries, which may be damaged: a sum past the largest size saturates.
  const std::uint64_t reach =
      length > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max()
                                                                  : offset + length;
  end = std::max(end, reach);
}

// Runs the scan at most once to the end. Callers that arrive meanwhile wait on `claims_lock_`,
// find the flag set and return without scanning. If the load fails the flag stays off, so a later
// call starts over.
PackstoreTask<void> Packstore::take_claims_once(ClaimsScan scan) {
  if (claims_taken_.load()) co_return PackstoreResult<void>{};
  SemaphorePermit turn = co_await claims_lock_.write();
  if (claims_taken_.load()) co_return PackstoreResult<void>{};
  // Loaded first, so that the claims are held against the files as found.
  if (auto load = co_await load_packfiles(); !load) co_return std::unexpected(std::move(load.error()));
  // The scan runs with neither the list nor the ids locked, so reads and appends go on beside it;
  // the locks are taken only to apply the result.
  auto scanning = scan();
  const PackfileClaims claims = co_await std::move(scanning);
  SemaphorePermit list = co_await state_->first_lock.write();
  SemaphorePermit ids = co_await state_->second_lock.write();
  apply_claims_locked(claims);
  claims_taken_.store(true);
  co_return PackstoreResult<void>{};
}

// Needs both locks held for writing. The list is first extended, then packfiles are marked, and
// only then are the writable ids filtered by those marks. Marks are only set here and not taken
// back.
void Packstore::apply_claims_locked(const PackfileClaims& claims) {
  auto& files = state_->first;
  // An id claimed past the highest file is a packfile lost from the end of
  // the list: listed as missing, so that a new one never takes its id. A
  // claim beyond what one load lists at most comes from a damaged entry,
  // whose read fails on its own.
  std::uint32_t highest = 0;
  for (const auto& [id, end] : claims.ends) {
    if (static_cast<std::uint64_t>(id) > files.size() + PACKFILE_GAP_LIMIT) {
      base::kestrine_log(base::LogLevel::Warn, PACKSTORE_LOG_TARGET,
                         "An entry places a payload in packfile {}, far past the {} listed: not listed", id,
                         files.size());
      continue;
    }
    highest = std::max(highest, id);
  }
  // Each missing packfile takes the next slot, so the ids stay without a gap: with 3 files listed
  // and a claim on packfile 5, ids 4 and 5 are added and the next new packfile is 6.
  while (files.size() < highest) {
    const auto id = static_cast<std::uint32_t>(files.size() + 1);
    auto packfile = std::make_shared<Packfile>(id, 0, std::nullopt, true);
    packfile->damaged = true;
    base::kestrine_log(base::LogLevel::Warn, PACKSTORE_LOG_TARGET,
                       "Packfile {} is missing: what it held is lost, and no packfile is made under its id",
                       packfile_name(id));
    files.push_back(std::move(packfile));
  }
  for (const PackfileRef& packfile : files) {
    // Missing packfiles and those set aside earlier already take no appends, and their reason has
    // been logged.
    if (packfile->damaged) continue;
    const auto claimed = claims.ends.find(packfile->id);
    // The file is shorter than its entries say. With 1000 bytes present and entries reaching 1200,
    // an append at 1000 would put a new payload where an old entry still points, and that entry
    // would then read foreign bytes.
    if (claimed != claims.ends.end() && claimed->second > packfile->size) {
      packfile->damaged = true;
      base::kestrine_log(base::LogLevel::Warn, PACKSTORE_LOG_TARGET,
                         "Packfile {} holds {} bytes but its entries reach {}: nothing more is appended to it",
                         packfile_name(packfile->id), packfile->size, claimed->second);
    } else if (std::find(claims.damaged.begin(), claims.damaged.end(), packfile->id) != claims.damaged.end()) {
      packfile->damaged = true;
      base::kestrine_log(base::LogLevel::Warn, PACKSTORE_LOG_TARGET,
                         "Packfile {} holds a payload on record as damaged: nothing more is appended to it",
                         packfile_name(packfile->id));
    } else if (!claims.complete) {
      // With some entries unread, the furthest claimed end of a packfile is not known, so the
      // comparison above proves nothing and each one left is closed to appends.
      packfile->damaged = true;
      base::kestrine_log(base::LogLevel::Warn, PACKSTORE_LOG_TARGET,
                         "Packfile {} may hold payloads of entries that could not be read: nothing more is appended "
                         "to it",
                         packfile_name(packfile->id));
    }
  }
  auto& writable = state_->second;
  // For an id of 0 the unsigned subtraction gives 4294967295, which counts as past the list, so
  // the same test covers it without indexing the list.
  writable.erase(std::remove_if(writable.begin(), writable.end(),
                                [&](std::uint32_t id) { return id - 1 >= files.size() || files[id - 1]->damaged; }),
                 writable.end());
}

// Closes a packfile to appends after damage was found. Taking the list for writing waits for
// appends under way, which hold it shared. The packfile stays in the list, and read_payload still
// reads from it; an unknown id is ignored.
boost::asio::awaitable<void> Packstore::set_packfile_aside(std::uint32_t id) {
  SemaphorePermit list = co_await state_->first_lock.write();
  SemaphorePermit ids = co_await state_->second_lock.write();
  if (id == 0 || static_cast<std::uint64_t>(id) - 1 >= state_->first.size()) co_return;
  const PackfileRef& packfile = state_->first[id - 1];
  if (!packfile->damaged) {
    packfile->damaged = true;
    base::kestrine_log(base::LogLevel::Warn, PACKSTORE_LOG_TARGET,
                       "Packfile {} was found damaged: nothing more is appended to it", packfile_name(id));
  }
  remove_writable_locked(id);
}

// Does not load the list: before the load, as for an unknown id, the answer is false.
boost::asio::awaitable<bool> Packstore::packfile_damaged(std::uint32_t id) {
  SemaphorePermit list = co_await state_->first_lock.read();
  if (id == 0 || static_cast<std::uint64_t>(id) - 1 >= state_->first.size()) co_return false;
  co_return state_->first[id - 1]->damaged;
}

// Returns the text of a refusal, or nothing when the step may go on. The first step without a
// token asks for one and keeps it in `admission`, so it lasts as long as the caller's admission
// does; with a token held, from the caller or an earlier step, only the check after admission is
// made. Packstores without a watch or a folder are not checked.
std::optional<std::string> Packstore::refusal_of_step(Admission& admission) {
  if (!watch_ || !state_->pack_folder) return std::nullopt;
  if (admission.held()) return watch_->refusal_after_admission(PACKSTORE_LOG_TARGET);
  auto admitted = watch_->admit_write(PACKSTORE_LOG_TARGET);
  if (!admitted) return std::move(admitted.error());
  admission.own = std::move(*admitted);
  return std::nullopt;
}

// Needs both locks held for writing. Makes packfiles until the wanted number is writable: with 5
// listed, 2 writable and a target of 4, ids 6 and 7 are made. After a failure the ones already
// made stay listed, and `second_failure` keeps the reason, since several callers drop the result
// and store_payload reports it later.
PackstoreTask<void> Packstore::add_writable_packfiles_locked(Admission& admission) {
  while (state_->second.size() < state_->count) {
    // Ids are 32 bits wide; one more packfile would wrap to id 0.
    if (state_->first.size() >= std::numeric_limits<std::uint32_t>::max()) {
      co_return std::unexpected(fail("No more packfile ids"));
    }
    const auto id = static_cast<std::uint32_t>(state_->first.size() + 1);
    std::optional<io::IoFile> file;
    if (const auto& folder = state_->pack_folder) {
      const fs::path path = packfile_path(*folder, id);
      // Asked before each new file and not once for the whole loop, because the opens in between
      // can take time.
      if (auto refused = refusal_of_step(admission)) {
        state_->second_failure = *refused;
        co_return std::unexpected(fail(std::move(*refused)));
      }
      // Never over an existing file: one that was not loaded keeps its bytes.
      auto open_awaitable = files_->open(path, packfile_open_options(true));
      auto opened = co_await std::move(open_awaitable);
      // Marked before the packfile can take a payload: it is listed below.
      names_unsynced_.store(true);
      if (!opened) {
        state_->second_failure =
            fmt::format("Failed opening packstore file {}: {}", path_text(path), opened.error().to_string());
        co_return std::unexpected(
            fail_io(std::move(opened.error()), fmt::format("Failed opening packstore file {}", path_text(path))));
      }
      file = std::move(*opened);
    }
    // Listed only after its file is open, so a failed open leaves no empty slot and the next try
    // uses the same id.
    state_->first.push_back(std::make_shared<Packfile>(id, 0, std::move(file)));
    state_->second.push_back(id);
  }
  // A reason from an earlier try no longer applies once the wanted number is reached.
  state_->second_failure.clear();
  co_return PackstoreResult<void>{};
}

// Fills the gap with the last id, which changes the order of the rest; nothing depends on that
// order, as appends pick their start by the payload. An id that is not listed is ignored, so
// retiring a packfile twice does no harm.
void Packstore::remove_writable_locked(std::uint32_t id) {
  auto& ids = state_->second;
  auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end()) return;
  *it = ids.back();
  ids.pop_back();
}

// The caller has to release its list and packfile permits first, because this takes the list for
// writing. A failure to make the replacement is not returned: the payload that filled the packfile
// is already stored, and the next append that finds too few writable ids tries again.
boost::asio::awaitable<void> Packstore::retire_packfile(std::uint32_t id, const StoreLockWatch::WriteToken* admitted) {
  SemaphorePermit list = co_await state_->first_lock.write();
  SemaphorePermit ids = co_await state_->second_lock.write();
  remove_writable_locked(id);
  Admission admission{admitted, std::nullopt};
  (void)co_await add_writable_packfiles_locked(admission);
}

// Returns the packfile together with shared permits on the list and on the packfile itself. As
// long as the caller keeps them, the slot cannot be removed and no append, zeroing or truncation
// runs on the packfile.
PackstoreTask<Packstore::HeldPackfile> Packstore::hold_packfile(std::uint32_t id) {
  if (id == 0) co_return std::unexpected(fail("Invalid packfile"));
  HeldPackfile hold;
  // Each lock is taken at once when nobody writes or waits, as the wait would grant it.
  if (auto ready = state_->first_lock.try_read()) {
    hold.list = std::move(*ready);
  } else {
    hold.list = co_await state_->first_lock.read();
  }
  // The load takes the list for writing, so the shared permit is given up first and taken again
  // afterwards.
  if (!loaded_) {
    hold.list.release();
    if (auto load = co_await load_packfiles(); !load) co_return std::unexpected(std::move(load.error()));
    hold.list = co_await state_->first_lock.read();
  }
  if (static_cast<std::uint64_t>(id) - 1 >= state_->first.size()) {
    // A packstore with a folder has no file under this id: the entry's packfile is gone.
    if (state_->pack_folder) co_return std::unexpected(fail(fmt::format("Packfile {} is missing", packfile_name(id))));
    co_return std::unexpected(fail("Invalid packfile"));
  }
  hold.packfile = state_->first[id - 1];
  if (auto ready = hold.packfile->lock.try_read()) {
    hold.held = std::move(*ready);
  } else {
    hold.held = co_await hold.packfile->lock.read();
  }
  // Guards the rule that slot id - 1 holds packfile id; without it a list out of step would return
  // another packfile's bytes.
  if (hold.packfile->id != id) co_return std::unexpected(fail("Packfile ID mismatch index"));
  co_return hold;
}

// An empty read succeeds without looking at the id at all. A missing packfile fails with its own
// message, while one marked damaged is still read.
PackstoreTask<io::SharedBytes> Packstore::read_payload(std::uint32_t id, std::uint32_t offset,
                                                       std::uint32_t length) {
  if (length == 0) co_return io::SharedBytes();
  auto hold = co_await hold_packfile(id);
  if (!hold) co_return std::unexpected(std::move(hold.error()));
  const PackfileRef& packfile = hold->packfile;
  if (packfile->missing) co_return std::unexpected(fail(missing_text(*packfile)));
  if (packfile->file) {
    auto bytes = co_await read_packfile_at(*files_, *packfile->file, offset, length);
    if (!bytes) co_return std::unexpected(fail_io(std::move(bytes.error()), "Failed reading from packstore file"));
    co_return std::move(*bytes);
  }
  // Summed in 64 bits: offset 4294967290 plus length 10 would wrap to 4 in 32 bits and pass the
  // bounds check.
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + length;
  if (end > packfile->buffer.size()) {
    co_return std::unexpected(fail("Failed reading from packstore buffer, boundary violation"));
  }
  // Copied out, because a later append may move the buffer to new memory once the permits are
  // gone.
  co_return io::SharedBytes::copy_of(std::span<const std::uint8_t>(packfile->buffer).subspan(offset, length));
}

// Tries to answer without waiting. Nothing returned means only that it could not be answered here,
// because of a busy lock, an unloaded list, a bad id or a span out of range; read_payload is the
// one that gives the bytes or the reason.
std::optional<io::SharedBytes> Packstore::read_payload_now(std::uint32_t id, std::uint32_t offset,
                                                          std::uint32_t length) {
  if (length == 0) return io::SharedBytes();
  if (id == 0 || !loaded_.load()) return std::nullopt;
  auto list = state_->first_lock.try_read();
  if (!list || !loaded_.load() || static_cast<std::uint64_t>(id) - 1 >= state_->first.size()) return std::nullopt;
  const PackfileRef& packfile = state_->first[id - 1];
  auto held = packfile->lock.try_read();
  if (!held || packfile->id != id || packfile->missing) return std::nullopt;
  if (packfile->file) {
    // This shortcut does not go through `files_`, so it is taken only for the plain driver; a
    // replacement has to see its reads.
    if (files_ != default_packfile_io()) return std::nullopt;
    return io::read_cached_exact_at(*packfile->file, offset, length);
  }
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + length;
  if (end > packfile->buffer.size()) return std::nullopt;
  return io::SharedBytes::copy_of(std::span<const std::uint8_t>(packfile->buffer).subspan(offset, length));
}

// Tells whether the packfile is long enough to hold the span; the bytes themselves are not looked
// at. An unknown id or a missing packfile is a plain false, and an error is kept for when the
// question could not be answered.
PackstoreTask<bool> Packstore::holds_span(std::uint32_t id, std::uint32_t offset, std::uint32_t length) {
  if (id == 0) co_return false;
  {
    // An id past the list is answered here, because hold_packfile would turn it into an error. The
    // scope ends the permit before hold_packfile asks for its own: with a writer queued between
    // the two, the second request could wait behind it for good.
    SemaphorePermit list = co_await state_->first_lock.read();
    if (!loaded_) {
      list.release();
      if (auto load = co_await load_packfiles(); !load) co_return std::unexpected(std::move(load.error()));
      list = co_await state_->first_lock.read();
    }
    if (static_cast<std::uint64_t>(id) - 1 >= state_->first.size()) co_return false;
  }
  auto hold = co_await hold_packfile(id);
  if (!hold) co_return std::unexpected(std::move(hold.error()));
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + length;
  const PackfileRef& packfile = hold->packfile;
  if (packfile->missing) co_return false;
  if (!packfile->file) co_return end <= packfile->buffer.size();
  // The size is asked of the file and not taken from `packfile->size`, so a file that has become
  // shorter since it was loaded is noticed.
  auto info = co_await files_->file_metadata(*packfile->file);
  if (!info) co_return std::unexpected(fail_io(std::move(info.error()), "Failed reading the size of a packfile"));
  co_return end <= info->size;
}

// Hands out a copy of the file, whose shared handle keeps the descriptor open after the permits
// end; from then on the caller holds no lock against a truncation. An empty result for id 0, an
// in-memory store or a replaced PackfileIo means that reads go through read_payload.
PackstoreTask<std::optional<io::IoFile>> Packstore::file_for_reads(std::uint32_t id) {
  if (id == 0 || !state_->pack_folder || files_ != default_packfile_io()) co_return std::optional<io::IoFile>();
  auto hold = co_await hold_packfile(id);
  if (!hold) co_return std::unexpected(std::move(hold.error()));
  // A missing one is left to `read_payload`, which names it.
  co_return hold->packfile->file;
}

// Has to run under the packfile's write lock and before the bytes are changed, as it may replace
// `packfile.file`. `keep` is how much the caller still needs: appends and zeroing pass the whole
// size, truncation passes 0.
PackstoreTask<void> Packstore::own_packfile_locked(Packfile& packfile, std::uint64_t keep) {
  if (!packfile.file || !state_->pack_folder) co_return PackstoreResult<void>{};
  // One look at the open file, on every write: a backup may link the folder while the store is open.
  struct stat info {};
  const int fd = packfile.file->handle->fd();
  // A link count of 1 means that no other name shares the bytes, which is the usual case and costs
  // one fstat. With a second hard link the count is 2, and writing in place would change the file
  // under the other name too. If fstat itself fails, the slower job decides.
  if (::fstat(fd, &info) == 0 && info.st_nlink <= 1) co_return PackstoreResult<void>{};
  const fs::path path = packfile_path(*state_->pack_folder, packfile.id);
  // A copy renamed in place whose folder sync failed is written through from then on all the
  // same: the old descriptor writes into the other name alone.
  auto renamed_copy = std::make_shared<int>(-1);
  auto job = [path, fd, keep, renamed_copy]() {
    return io::psync::own_linked_file(path, fd, keep, renamed_copy.get());
  };
  auto owning = io::run_blocking<io::IoResult<std::optional<int>>>(std::move(job));
  auto owned = co_await std::move(owning);
  if (!owned) {
    if (*renamed_copy >= 0) {
      packfile.file = io::IoFile{io::io_backend(), std::make_shared<io::FileHandle>(*renamed_copy)};
      names_unsynced_.store(true);
    }
    co_return std::unexpected(
        fail_io(std::move(owned.error()), fmt::format("Failed to copy packfile {} linked elsewhere", path_text(path))));
  }
  // Success without a new descriptor means that nothing was replaced, so writing goes on through
  // the file already open.
  if (!*owned) co_return PackstoreResult<void>{};
  base::kestrine_log(base::LogLevel::Info, PACKSTORE_LOG_TARGET,
                     "Packfile {} has another name too: written from now on as a copy of its own", path_text(path));
  packfile.file = io::IoFile{io::io_backend(), std::make_shared<io::FileHandle>(**owned)};
  // The rename is settled by the next synced flush, with the folder's other names.
  names_unsynced_.store(true);
  co_return PackstoreResult<void>{};
}

// Appends the payload to one packfile and returns its id and offset. The loop starts over, with
// its permits released, whenever the list had to be loaded for writing access or the chosen
// packfile turned out full, since what was seen before may no longer hold.
PackstoreTask<PackLocation> Packstore::store_payload(io::SharedBytes payload, const StoreLockWatch::WriteToken* admitted) {
  if (payload.empty()) co_return std::unexpected(fail("Failed to store invalid zero sized buffer"));
  bool topped_up = false;
  // Held from the look at the lock to the payload's last byte in its packfile.
  Admission admission{admitted, std::nullopt};
  for (;;) {
    SemaphorePermit list = co_await state_->first_lock.read();
    if (!loaded_) {
      list.release();
      if (auto load = co_await load_packfiles(); !load) co_return std::unexpected(std::move(load.error()));
      list = co_await state_->first_lock.read();
    }
    SemaphorePermit ids = co_await state_->second_lock.read();
    const std::size_t count = state_->second.size();
    // Tried once per call. If no new packfile can be made, say on a full disk, the second pass
    // goes on with the writable ones that exist instead of trying without end.
    if (count < state_->count && !topped_up) {
      // New packfiles are made here, under the next id above every one listed.
      ids.release();
      list.release();
      topped_up = true;
      // Both shared permits were given up above, as these exclusive ones would otherwise wait for
      // them.
      SemaphorePermit list_for_writes = co_await state_->first_lock.write();
      SemaphorePermit ids_for_writes = co_await state_->second_lock.write();
      (void)co_await add_writable_packfiles_locked(admission);
      // Other operations may have changed the list between the two locks, so the count and the
      // choice are made afresh.
      continue;
    }
    if (count == 0) {
      // Why there is none, so that the failure names the file in the way.
      if (state_->second_failure.empty()) co_return std::unexpected(fail("No more packfiles"));
      co_return std::unexpected(fail("No more packfiles: " + state_->second_failure));
    }
    // The first candidate depends only on the payload, so concurrent appends spread out.
    const std::size_t start =
        static_cast<std::size_t>((payload.size() + reinterpret_cast<std::uintptr_t>(payload.data())) % count);
    PackfileRef chosen;
    std::optional<SemaphorePermit> held;
    // Goes once around the writable ids and takes the first packfile that nobody holds: with 4 ids
    // and a start of 3 the order is 3, 0, 1, 2.
    for (std::size_t i = 0; i < count; ++i) {
      chosen = state_->first[state_->second[(start + i) % count] - 1];
      if (auto permit = chosen->lock.try_write()) {
        held = std::move(*permit);
        break;
      }
    }
    ids.release();
    // When all were busy, `chosen` is the last one tried and this waits for it. The list permit
    // stays held meanwhile, so neither compaction nor truncation can begin on that packfile.
    if (!held) held = co_await chosen->lock.write();
    // Another append may have filled this packfile while we waited and not yet
    // retired it: it takes nothing more, so no offset ever passes 32 bits.
    if (is_full(chosen->size)) {
      // Both permits go first, because retire_packfile takes the list for writing. Each such pass
      // takes a full packfile out of the writable ids, so the loop gets on.
      held.reset();
      list.release();
      co_await retire_packfile(chosen->id, admission.held());
      continue;
    }
    const std::uint64_t offset = chosen->size;
    if (chosen->file) {
      // Asked again with the packfile held: an append that waited here (behind another, or a
      // bucket's load) may find the lock found lost meanwhile, and a store opened anew appending to
      // the same file once this write's token is dropped.
      if (auto refused = refusal_of_step(admission)) co_return std::unexpected(fail(std::move(*refused)));
      // Done before the first byte is written, and with all of the current size kept, so the copy
      // holds the earlier payloads at their old offsets.
      auto owning = own_packfile_locked(*chosen, offset);
      auto owned = co_await std::move(owning);
      if (!owned) co_return std::unexpected(std::move(owned.error()));
    }
    // Marked before the write, so that a write which fails part of the way still leaves the
    // packfile due for a flush.
    chosen->needs_flush.store(true);
    if (chosen->file) {
      auto write_packfile_at_awaitable = write_packfile_at(*files_, *chosen->file, offset, payload);
      auto written = co_await std::move(write_packfile_at_awaitable);
      // The size has not moved yet, so whatever part was written lies past the end, and the next
      // append writes over it at the same offset.
      if (!written) co_return std::unexpected(fail_io(std::move(written.error()), "Failed writing to packstore file"));
      // Hashed only after the write succeeded, and under the packfile's write lock, so the hash
      // covers the bytes from `unsynced.from` to the size, in file order.
      note_appended(chosen->unsynced, payload);
    } else {
      auto& buffer = chosen->buffer;
      if (buffer.capacity() - buffer.size() < payload.size()) {
        // Grows by at least MEMORY_PACKFILE_GROWTH, so that a run of small payloads does not move
        // the whole buffer on each append.
        buffer.reserve(buffer.size() + std::max<std::uint64_t>(payload.size(), MEMORY_PACKFILE_GROWTH));
      }
      buffer.insert(buffer.end(), payload.data(), payload.data() + payload.size());
    }
    // Moved only once the bytes are in place: the size is both the next append's offset and the
    // end that zeroing and flushing go by.
    chosen->size += payload.size();
    const bool full = is_full(chosen->size);
    const std::uint32_t id = chosen->id;
    held.reset();
    list.release();
    if (counter_) counter_->count_stored_bytes(payload.size());
    // The payload is stored whatever comes of this. Retiring it now spares later appends from
    // choosing a full packfile and starting over.
    if (full) co_await retire_packfile(id, admission.held());
    co_return PackLocation{id, static_cast<std::uint32_t>(offset)};
  }
}

// Adds the sizes one packfile at a time, waiting for an append on each, so the sum is not a
// picture of a single moment. Zeroed payloads still count, since zeroing does not shrink a
// packfile.
PackstoreTask<std::uint64_t> Packstore::total_size() {
  SemaphorePermit list = co_await state_->first_lock.read();
  if (!loaded_) {
    list.release();
    if (auto load = co_await load_packfiles(); !load) co_return std::unexpected(std::move(load.error()));
    list = co_await state_->first_lock.read();
  }
  std::uint64_t total = 0;
  for (const auto& packfile : state_->first) {
    SemaphorePermit held = co_await packfile->lock.read();
    total += packfile->size;
  }
  co_return total;
}

// Goes through all listed packfiles even after a failure and returns the first error, so one bad
// file does not keep the others from being synced. It does not load the list: before the load
// there is nothing to flush. Without `sync` it only reports a sync that failed earlier and is not
// made good yet.
PackstoreTask<void> Packstore::flush(bool sync) {
  SemaphorePermit list = co_await state_->first_lock.read();
  std::optional<PackstoreError> first_error;
  for (const auto& packfile : state_->first) {
    // Under the packfile's read lock no append runs, so the mark is cleared only once its sync
    // succeeded: a flush beside this one waits for that sync rather than returning before the
    // bytes are on the device, and a flush that does not sync leaves the sync due.
    SemaphorePermit held = co_await packfile->lock.read();
    if (!packfile->needs_flush.load()) continue;
    // A packfile without a file has nothing to bring to a device, so its mark is simply cleared.
    if (!packfile->file) {
      packfile->needs_flush.store(false);
      continue;
    }
    auto syncing = sync ? sync_packfile_locked(*packfile) : failed_sync_of(*packfile);
    auto synced = co_await std::move(syncing);
    if (!synced && !first_error) first_error = std::move(synced.error());
  }
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return PackstoreResult<void>{};
}

// The same as flush for one packfile, except that an unknown id is an error here, and so is any id
// while the list is not loaded.
PackstoreTask<void> Packstore::flush_packfile(std::uint32_t id, bool sync) {
  SemaphorePermit list = co_await state_->first_lock.read();
  if (id == 0 || static_cast<std::uint64_t>(id) - 1 >= state_->first.size()) {
    co_return std::unexpected(fail("Invalid packfile"));
  }
  PackfileRef packfile = state_->first[id - 1];
  if (packfile->id != id) co_return std::unexpected(fail("Packfile ID mismatch index"));
  // Under the packfile's read lock: an append under way keeps its mark until it is done.
  SemaphorePermit held = co_await packfile->lock.read();
  if (!packfile->needs_flush.load()) co_return PackstoreResult<void>{};
  if (!packfile->file) {
    packfile->needs_flush.store(false);
    co_return PackstoreResult<void>{};
  }
  auto syncing = sync ? sync_packfile_locked(*packfile) : failed_sync_of(*packfile);
  co_return co_await std::move(syncing);
}

// Flushes hold the packfile's lock only shared, so the record of a failure is read under
// `sync_lock`, the same lock under which a sync writes it.
PackstoreTask<void> Packstore::failed_sync_of(Packfile& packfile) {
  MutexGuard turn = co_await packfile.sync_lock.lock();
  if (!packfile.unsynced.failure) co_return PackstoreResult<void>{};
  co_return std::unexpected(fail(fmt::format(
      "Failed to sync packstore file {}: an earlier sync failed and what was written to it since its last good sync "
      "is not written again yet ({})",
      packfile.id, *packfile.unsynced.failure)));
}

// The caller holds the packfile's lock, shared or exclusive, and has checked that there is a file.
// `sync_lock` lets one flush at a time write again, sync and settle the record; the mark and the
// record are cleared only after the sync succeeded.
PackstoreTask<void> Packstore::sync_packfile_locked(Packfile& packfile) {
  MutexGuard turn = co_await packfile.sync_lock.lock();
  PackfileUnsynced& unsynced = packfile.unsynced;
  // A sync that ended while this one waited covered every byte written before this flush took the
  // packfile's lock: none is written while a flush holds it.
  if (!packfile.needs_flush.load()) co_return PackstoreResult<void>{};
  if (unsynced.failure) {
    // The failed sync may have left the pages it could not write marked clean: a sync alone
    // could succeed without them.
    auto rewriting = rewrite_unsynced_locked(packfile);
    auto rewritten = co_await std::move(rewriting);
    if (!rewritten) co_return std::unexpected(std::move(rewritten.error()));
  }
  auto sync_awaitable = files_->sync(*packfile.file);
  auto synced = co_await std::move(sync_awaitable);
  if (!synced) {
    PackstoreError error = fail_io(std::move(synced.error()), fmt::format("Failed to sync packstore file {}", packfile.id));
    // The first failure's text is kept until a sync succeeds, so later messages name the original
    // cause and the warning is logged once. With `from` at 1000 and a size of 1500 it speaks of
    // 500 bytes.
    if (!unsynced.failure) {
      unsynced.failure = error_set::display(error);
      base::kestrine_log(base::LogLevel::Warn, PACKSTORE_LOG_TARGET,
                         "{}: the {} bytes appended to it since its last good sync are written again before a flush "
                         "of it succeeds",
                         *unsynced.failure, packfile.size - std::min(packfile.size, unsynced.from));
    }
    // Left on, so the next synced flush comes back here and does not take the packfile for
    // settled.
    packfile.needs_flush.store(true);
    co_return std::unexpected(std::move(error));
  }
  if (unsynced.failure) {
    base::kestrine_log(base::LogLevel::Info, PACKSTORE_LOG_TARGET,
                       "Packfile {}: what an earlier sync failed on was written again and synced", packfile_name(packfile.id));
  }
  // The size cannot have moved since the sync: an append needs the packfile's write lock, and the
  // caller still holds that lock.
  settle_synced(unsynced, packfile.size);
  packfile.needs_flush.store(false);
  co_return PackstoreResult<void>{};
}

// Called only while `unsynced.failure` is set, which the refusal text reads. Bytes appended since
// the last good sync are read, hashed and written back as they are, and then compared with the
// hash taken when they were appended; zeroed spans are zeroed again. The sync itself is left to
// the caller.
PackstoreTask<void> Packstore::rewrite_unsynced_locked(Packfile& packfile) {
  PackfileUnsynced& unsynced = packfile.unsynced;
  const std::uint32_t id = packfile.id;
  auto refused = [&](std::string why) {
    return fail(fmt::format("Failed to sync packstore file {}: {} (an earlier sync failed: {})", id, why, *unsynced.failure));
  };
  // Stays so until truncate_packfile empties the packfile: reading again could not bring back
  // bytes that are gone.
  if (unsynced.lost) {
    co_return std::unexpected(refused("the bytes appended to it since its last good sync are lost"));
  }
  if (!unsynced.known) {
    co_return std::unexpected(
        refused("what was written to it since its last good sync can no longer be told, so it is not written again"));
  }
  // Capped at the size, so the lengths computed below cannot wrap.
  const std::uint64_t from = std::min(unsynced.from, packfile.size);
  if (from < packfile.size) {
    std::shared_ptr<XXH3_state_s> found = new_hash_state();
    if (!found || !unsynced.appended) co_return std::unexpected(refused("no room to check what it holds"));
    // With 1 MiB synced and a size of 10 MiB, the chunks are 4 MiB at 1, 4 MiB at 5 and 1 MiB at
    // 9. Writing a chunk back makes its pages dirty again, so that the coming sync has to carry
    // them to the device.
    for (std::uint64_t offset = from; offset < packfile.size;) {
      const std::uint64_t length = std::min(REWRITE_CHUNK, packfile.size - offset);
      auto reading = read_packfile_at(*files_, *packfile.file, offset, length);
      auto bytes = co_await std::move(reading);
      if (!bytes) {
        co_return std::unexpected(fail_io(std::move(bytes.error()),
                                          fmt::format("Failed to sync packstore file {}: reading back what an earlier "
                                                      "sync failed on",
                                                      id)));
      }
      (void)XXH3_64bits_update(found.get(), bytes->data(), bytes->size());
      // Written as read: where they are the device's older bytes, nothing changes.
      auto writing = write_packfile_at(*files_, *packfile.file, offset, *bytes);
      auto written = co_await std::move(writing);
      if (!written) {
        co_return std::unexpected(fail_io(std::move(written.error()),
                                          fmt::format("Failed to sync packstore file {}: writing again what an "
                                                      "earlier sync failed on",
                                                      id)));
      }
      offset += length;
    }
    // The streamed hash depends on the bytes and their order and not on how they were cut up, so
    // chunks of 4 MiB can be compared with a hash fed one payload at a time.
    if (XXH3_64bits_digest(found.get()) != XXH3_64bits_digest(unsynced.appended.get())) {
      unsynced.lost = true;
      base::kestrine_log(base::LogLevel::Warn, PACKSTORE_LOG_TARGET,
                         "Packfile {}: the {} bytes appended at {} since its last good sync read back as other bytes "
                         "after a failed sync: they are lost, and every flush of it fails",
                         packfile_name(id), packfile.size - from, from);
      co_return std::unexpected(
          refused(fmt::format("the {} bytes appended at {} since its last good sync read back as other bytes: they "
                              "are lost",
                              packfile.size - from, from)));
    }
  }
  // These spans lie below `from`, outside the hashed part. Zeroing a span twice gives the same
  // bytes, so no check is needed first.
  for (const auto& [offset, length] : unsynced.zeroed) {
    auto punching = files_->punch_hole(*packfile.file, offset, length);
    auto punched = co_await std::move(punching);
    // The first test is for the operation itself, the second for whether the file system punched
    // the span; if either fails, zeros are written.
    if (punched && *punched) continue;
    auto writing = write_packfile_zeros(*files_, *packfile.file, offset, length);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(fail_io(std::move(written.error()), "Failed writing to packstore file"));
  }
  co_return PackstoreResult<void>{};
}

// Overwrites a payload in place under the packfile's write lock, so no read through the packstore
// sees it half done. The packfile's size stays the same, and later appends do not reuse the room.
PackstoreTask<void> Packstore::zero_packfile_payload(std::uint32_t id, std::uint32_t offset, std::uint32_t length,
                                                     bool sync, const StoreLockWatch::WriteToken* admitted) {
  SemaphorePermit list = co_await state_->first_lock.read();
  if (!loaded_) {
    list.release();
    if (auto load = co_await load_packfiles(); !load) co_return std::unexpected(std::move(load.error()));
    list = co_await state_->first_lock.read();
  }
  if (id == 0 || static_cast<std::uint64_t>(id) - 1 >= state_->first.size()) {
    co_return std::unexpected(fail("Invalid packfile"));
  }
  PackfileRef packfile = state_->first[id - 1];
  SemaphorePermit held = co_await packfile->lock.write();
  if (packfile->id != id) co_return std::unexpected(fail("Packfile ID mismatch index"));
  packfile->needs_flush.store(true);
  // Without a file or with nothing to zero, the call succeeds and only the flush mark has changed.
  if (!packfile->file || length == 0) co_return PackstoreResult<void>{};
  // A span past the end is refused before anything is written, because the fallback of writing
  // zeros would lengthen the file beyond the recorded size.
  if (static_cast<std::uint64_t>(offset) + length > packfile->size) {
    co_return std::unexpected(fail("Failed zeroing packstore payload, boundary violation"));
  }
  Admission admission{admitted, std::nullopt};
  if (auto refused = refusal_of_step(admission)) co_return std::unexpected(fail(std::move(*refused)));
  {
    // The whole size is kept, because the copy has to hold all the other payloads as well.
    auto owning = own_packfile_locked(*packfile, packfile->size);
    auto owned = co_await std::move(owning);
    if (!owned) co_return std::unexpected(std::move(owned.error()));
  }
  // Recorded before the span is touched, so zeroing that stops half way is still done again after
  // a failed sync.
  note_zeroed(packfile->unsynced, offset, length);
  // The room goes back to the file system where it can take it; elsewhere
  // the bytes are overwritten with zeros. Either way they read as zeros.
  auto punching = files_->punch_hole(*packfile->file, offset, length);
  auto punched = co_await std::move(punching);
  if (!punched || !*punched) {
    auto writing = write_packfile_zeros(*files_, *packfile->file, offset, length);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(fail_io(std::move(written.error()), "Failed writing to packstore file"));
  }
  // Without `sync` the mark set above stays on, and a later synced flush brings the zeros to the
  // device.
  if (!sync) co_return PackstoreResult<void>{};
  auto syncing = sync_packfile_locked(*packfile);
  co_return co_await std::move(syncing);
}

// Takes the packfile out of the writable ids and returns its size, behind which nothing more is
// appended. This has to come before truncate_packfile, which refuses a packfile that is still
// writable.
PackstoreTask<std::uint64_t> Packstore::prepare_packfile_compaction(std::uint32_t id,
                                                                   const StoreLockWatch::WriteToken* admitted) {
  if (!state_->pack_folder) co_return std::unexpected(fail("No more packfiles"));
  if (id == 0) co_return std::unexpected(fail("Invalid packfile"));
  SemaphorePermit list = co_await state_->first_lock.write();
  SemaphorePermit ids = co_await state_->second_lock.write();
  // Both locks are already held here, so the locked form of the load is used; load_packfiles would
  // wait for them.
  if (auto load = co_await load_locked(); !load) co_return std::unexpected(std::move(load.error()));
  if (state_->first.size() < id) co_return std::unexpected(fail("No more packfiles"));
  if (state_->first[id - 1]->damaged) {
    co_return std::unexpected(fail(fmt::format("Packfile {} was found damaged: it is not compacted", packfile_name(id))));
  }
  // With the list held for writing no append is under way: the size is final.
  const std::uint64_t size = state_->first[id - 1]->size;
  remove_writable_locked(id);
  // A replacement is tried, so that appends keep their number of targets. The size is valid even
  // if that fails, and the next append tries again.
  Admission admission{admitted, std::nullopt};
  (void)co_await add_writable_packfiles_locked(admission);
  co_return size;
}

// Either removes the packfile or empties it and makes it writable again. Whatever is still needed
// from it has to be moved elsewhere beforehand, as nothing here looks for live payloads.
PackstoreTask<void> Packstore::truncate_packfile(std::uint32_t id, const StoreLockWatch::WriteToken* admitted) {
  const auto& folder = state_->pack_folder;
  if (!folder) co_return std::unexpected(fail("No more packfiles"));
  if (id == 0) co_return std::unexpected(fail("Invalid packfile"));
  SemaphorePermit list = co_await state_->first_lock.write();
  SemaphorePermit ids = co_await state_->second_lock.write();
  // A writable packfile may hold payloads appended since the caller last looked; only one that
  // prepare_packfile_compaction took out of use is known to have stopped growing.
  if (std::find(state_->second.begin(), state_->second.end(), id) != state_->second.end()) {
    base::kestrine_log(base::LogLevel::Warn, PACKSTORE_LOG_TARGET, "Tried truncating a writeable packfile {}", id);
    co_return std::unexpected(fail("Cannot truncate a writeable packfile"));
  }
  if (static_cast<std::uint64_t>(id) - 1 >= state_->first.size()) co_return std::unexpected(fail("Invalid packfile"));
  PackfileRef packfile = state_->first[id - 1];
  if (packfile->damaged) {
    co_return std::unexpected(fail(fmt::format("Packfile {} was found damaged: it is not emptied", packfile_name(id))));
  }
  Admission admission{admitted, std::nullopt};
  if (auto refused = refusal_of_step(admission)) co_return std::unexpected(fail(std::move(*refused)));
  // Only the last slot can go, since removing one from the middle would shift the ids after it.
  // With a count of 4 and 6 files, packfile 6 is removed while packfile 5 is emptied and used
  // again; with 4 files none is removed.
  if (id == state_->first.size() && state_->first.size() > state_->count) {
    const fs::path path = packfile_path(*folder, id);
    auto remove_file_awaitable = files_->remove_file(path);
    auto removed = co_await std::move(remove_file_awaitable);
    // A file that is already gone is what was wanted, so it does not count as a failure.
    if (!removed && !io::is_absent(removed.error())) {
      co_return std::unexpected(
          fail_io(std::move(removed.error()), fmt::format("Failed to remove compacted packfile {}", path_text(path))));
    }
    // Dropped only after the file is gone, so a failed removal leaves the packfile listed. Its id
    // is free again for the next new packfile.
    state_->first.pop_back();
    base::kestrine_log(base::LogLevel::Debug, PACKSTORE_LOG_TARGET, "Discard compacted and truncated packfile {}",
                       path_text(path));
    co_return PackstoreResult<void>{};
  }
  SemaphorePermit held = co_await packfile->lock.write();
  if (packfile->file) {
    // A linked one is replaced by an empty file of its own: the other name keeps its bytes.
    auto owning = own_packfile_locked(*packfile, 0);
    auto owned = co_await std::move(owning);
    if (!owned) co_return std::unexpected(std::move(owned.error()));
    auto cut = co_await files_->set_len(*packfile->file, 0);
    if (!cut) {
      co_return std::unexpected(fail_io(std::move(cut.error()), fmt::format("Failed to truncate packfile {}", id)));
    }
    // Set right after the cut and before the sync, which records this size on success; if the sync
    // fails, the size already matches the empty file.
    packfile->size = 0;
    // Emptied, it holds nothing an earlier failed sync may have lost.
    settle_synced(packfile->unsynced, 0);
    // sync_packfile_locked returns at once when the mark is off, so without this the cut could go
    // unsynced.
    packfile->needs_flush.store(true);
    auto syncing = sync_packfile_locked(*packfile);
    // Emptied but not durably: kept out of the writable ids until a truncation succeeds.
    if (auto synced = co_await std::move(syncing); !synced) co_return std::unexpected(std::move(synced.error()));
  } else {
    packfile->buffer.clear();
  }
  packfile->needs_flush.store(false);
  packfile->size = 0;
  base::kestrine_log(base::LogLevel::Debug, PACKSTORE_LOG_TARGET, "Truncated compacted packfile {} to zero", id);
  // An id must stand in the writable ids at most once, because remove_writable_locked takes out a
  // single occurrence. There may now be more than the wanted number; new packfiles are made only
  // when it falls below that.
  if (std::find(state_->second.begin(), state_->second.end(), id) == state_->second.end()) {
    state_->second.push_back(id);
  }
  co_return PackstoreResult<void>{};
}

// Returns a copy taken under the locks, which may be out of date as soon as they are released. It
// does not load the list, so it is empty before the load.
boost::asio::awaitable<std::vector<std::uint32_t>> Packstore::writable_ids() {
  SemaphorePermit list = co_await state_->first_lock.read();
  SemaphorePermit ids = co_await state_->second_lock.read();
  co_return state_->second;
}

// Counts slots and not files: missing packfiles are included, and before the load the answer is 0.
boost::asio::awaitable<std::size_t> Packstore::packfile_count() {
  SemaphorePermit list = co_await state_->first_lock.read();
  co_return state_->first.size();
}

}  // namespace kestrine::storage
