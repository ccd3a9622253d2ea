// Kestrine's I/O driver: every file and folder access of the library, as
// asynchronous operations on Asio coroutines. The process-wide back end is
// chosen once (KESTRINE_IO_BACKEND): the blocking back end runs every operation
// as one job on the I/O worker pool (a positioned read of at most 1 MiB that
// the page cache serves whole is made on the calling thread without waiting,
// RWF_NOWAIT); the completion back end ("iocp", io_uring here) runs positioned
// transfers of open files through its rings and everything else as the very
// same pool jobs. Errors pass through unchanged.
//
// This is the driver's public header; the rest of the folder is its own.
// Every operation that takes a path refuses one holding a NUL byte
// (kNulInPathText) before any system call. Files are opened only when they
// are regular files (a FIFO or device is refused at once, never waited on).
// Every wait can be cancelled through the awaiting coroutine's cancellation
// slot: it ends at once with operation_aborted while the job or submission
// runs on and its result is dropped; a context destroyed while operations are
// out is never posted to (completion_slot.h).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrine/io/driver/buffers.h"
#include "kestrine/io/driver/completion_port.h"
#include "kestrine/io/driver/dir.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/io/driver/file.h"
#include "kestrine/io/driver/file_info.h"
#include "kestrine/io/driver/io_error.h"
#include "kestrine/io/driver/settings.h"

namespace kestrine::io {

namespace fs = std::filesystem;

template <typename T>
using IoResult = std::expected<T, IoError>;
template <typename T>
using IoTask = boost::asio::awaitable<IoResult<T>>;

inline constexpr std::uint64_t kWholeFileLimit = 8388608;

class IoDriver {
 public:
  IoDriver() = default;
  explicit IoDriver(std::shared_ptr<CompletionPort> port) : completion_port_(std::move(port)) {}
  // Present exactly under the completion back end.
  const std::shared_ptr<CompletionPort>& completion_port() const { return completion_port_; }

 private:
  std::shared_ptr<CompletionPort> completion_port_;
};

// The process-wide driver, chosen and built on first use; never fails.
std::shared_ptr<IoDriver> io_backend();
// Builds the driver that KESTRINE_IO_BACKEND names, or the error to warn about.
IoResult<std::shared_ptr<IoDriver>> select_io_backend();
IoResult<std::shared_ptr<IoDriver>> build_io_backend(IoBackendKind kind);
// Why the process fell back from the completion back end to the blocking one,
// when it did (the text of the warning line).
std::optional<std::string> io_backend_fallback_reason();

IoResult<void> check_whole_file_limit(std::uint64_t count);

struct PrefixFile {
  IoFile file;
  FileInfo info;
  SharedBytes bytes;
};

IoTask<IoFile> open(fs::path path, IoOpenOptions options);
IoTask<PrefixFile> read_prefix(fs::path path, IoOpenOptions options, std::uint64_t maximum);
// The largest prefix `read_small_prefix_now` reads.
inline constexpr std::uint64_t kSmallPrefixLimit = 4096;
// `read_prefix` of a file of a few bytes (at most kSmallPrefixLimit) on the
// calling thread, with its checks (the path, the open's options, a FIFO or a
// device refused): for a step whose read costs less than a hand-off to the
// pool. The file is closed before it returns.
IoResult<SharedBytes> read_small_prefix_now(const fs::path& path, IoOpenOptions options, std::uint64_t maximum);
IoTask<void> write_then_rename(fs::path temporary, fs::path final_path, IoOpenOptions options, ChunkedBytes data);
IoTask<void> write_segments(fs::path path, IoOpenOptions options, ChunkedBytes data, bool sync);
// A small file written whole under a temporary name and renamed into place,
// in one job (psync::write_made_then_rename): the temporary made anew,
// `notes` (none: nothing noted) told of it as it is made, nothing at its name
// followed, replaced or removed (with `place` Beside: a free name beside it
// taken instead), sized, written, given its execute bits when `executable`
// is set, flushed when `sync` is set, closed and renamed over `final_path`. A
// failure names its step and leaves no file of its own behind.
boost::asio::awaitable<std::expected<void, ReplaceFailure>> write_made_then_rename(
    fs::path temporary, fs::path final_path, SharedBytes data, bool sync, bool executable,
    std::shared_ptr<const psync::TemporaryNotes> notes, psync::TemporaryPlace place = psync::TemporaryPlace::Given);
// A temporary made and closed at once, for a writer that fills it by name
// (psync::make_closed_temporary): where it stands and the identity it was made with.
IoTask<psync::MadeTemporary> make_closed_temporary(fs::path path, std::shared_ptr<const psync::TemporaryNotes> notes,
                                                   psync::TemporaryPlace place = psync::TemporaryPlace::Given);
// Removes a temporary only while it still is the file made (anything else at
// its name stays): true when it went.
IoTask<bool> remove_temporary(psync::MadeTemporary made);
// The temporary at `path` made anew for writing (psync::make_temporary_file),
// `notes` told of it as it is made; `noting_failed`, where given, set when
// the failure is theirs. Made for a write over `replacing` (where given), it
// has that file's permission bits from the start, its execute bits as
// `executable` asks (psync::replacement_mode).
// With `place` Beside a free name beside `path` is taken where something
// stands at it; `chosen`, where given, is told where the temporary stands,
// `identity` the identity it was made with (read from its descriptor as it
// was made: one whose identity cannot be read is neither opened nor left).
IoTask<IoFile> open_temporary(fs::path path, std::shared_ptr<const psync::TemporaryNotes> notes,
                              std::shared_ptr<bool> noting_failed = nullptr, fs::path replacing = {},
                              std::optional<bool> executable = std::nullopt,
                              psync::TemporaryPlace place = psync::TemporaryPlace::Given,
                              std::shared_ptr<fs::path> chosen = nullptr,
                              std::shared_ptr<psync::FileIdentityPair> identity = nullptr);
IoTask<FileInfo> metadata(fs::path path);
IoTask<FileInfo> symlink_metadata(fs::path path);
boost::asio::awaitable<NameMatch> name_matches_on_disk(fs::path path);
IoTask<void> rename(fs::path from, fs::path to);
// Only where nothing stands at `to` (psync::rename_no_replace): AlreadyExists otherwise.
IoTask<void> rename_no_replace(fs::path from, fs::path to);
IoTask<void> remove_file(fs::path path);
IoTask<DirReader> read_dir(fs::path path);
// The names in a folder, in one job and without a look-up per entry; a link
// to a folder is not followed.
IoTask<std::vector<std::string>> read_dir_names(fs::path path);
// At most `most` + 1 of them, read no further, the names `left_out` answers
// true for neither answered nor counted (read_dir_names_blocking).
IoTask<std::vector<std::string>> read_dir_names_up_to(fs::path path, std::size_t most,
                                                      std::function<bool(std::string_view)> left_out = {});
IoTask<void> create_dir_all(fs::path path);
// Read-only set: every write bit cleared; clear: the owner's write bit added.
// The entry itself is changed, never what a link points to: a link at the
// path is refused (Unsupported) and left as it is.
IoTask<void> set_permissions(fs::path path, std::uint32_t attributes);
// Adds the execute bit of every class that may read the file (0644 becomes
// 0755); a link is refused as above.
IoTask<void> add_execute_permission(fs::path path);
// Gives a regular file the execute bits of the classes that may read it, or
// clears all three (`psync::set_executable`); a link is refused as above.
IoTask<void> set_executable(fs::path path, bool executable);
// The same bits on an open file (`psync::set_file_executable`): a file
// written under a temporary name gets them before it is renamed into place.
IoTask<void> set_file_executable(const IoFile& file, bool executable);
IoTask<void> remove_dir(fs::path path);
// With `into`, into the temporary made at `to` with that identity only (psync::copy_file).
IoTask<std::uint64_t> copy_file(fs::path from, fs::path to, std::optional<psync::FileIdentityPair> into = std::nullopt);
// psync::check_made_temporary and psync::rename_made_temporary as jobs of the pool.
IoTask<void> check_made_temporary(psync::MadeTemporary made);
IoTask<void> rename_made_temporary(psync::MadeTemporary made, fs::path to);
// `data` written into the temporary `made` only (psync::write_made_temporary).
IoTask<FileInfo> write_made_temporary(psync::MadeTemporary made, SharedBytes data);
// The content of the temporary `made` flushed, only while it stands at its name (psync::sync_made_temporary).
IoTask<void> sync_made_temporary(psync::MadeTemporary made);
IoTask<void> remove_dir_all(fs::path path);
// Flushes the entries of the folder holding `path` (after a rename into it) to the device.
IoTask<void> sync_folder_of(fs::path path);
IoTask<FileInfo> file_metadata(const IoFile& file);
IoTask<void> set_len(const IoFile& file, std::uint64_t length);
IoTask<SharedBytes> read_file(fs::path path);
IoTask<FileInfo> write_file(fs::path path, SharedBytes data, bool sync);
// Writes one zero byte at the start of the file at `path` (made when absent; a link there is replaced
// by it) without truncating it first, cuts a longer file to that byte, and gives the file's facts:
// its modification time is the file system's clock at the write. A truncation first (`write_file`)
// frees the file's block and allocates it again, a journalled step that costs ext4 more than ten
// times the write.
IoTask<FileInfo> stamp_file(fs::path path);
IoTask<SharedBytes> read_exact_at(const IoFile& file, std::uint64_t offset, std::uint64_t length);
// Exactly `length` bytes when the page cache holds them all, read on the
// calling thread without waiting for the device; none otherwise (a driver
// with a completion port, a long read, a short or failed answer), when the
// caller goes on to `read_exact_at`.
std::optional<SharedBytes> read_cached_exact_at(const IoFile& file, std::uint64_t offset, std::uint64_t length);
IoTask<SharedBytes> write_all_at(const IoFile& file, std::uint64_t offset, SharedBytes data);
// write_all_at, then the device write of those bytes started (a hint, never waited for: no
// flush). A large file written piece by piece and flushed or renamed once complete has most of
// its bytes on the device by then, written while the later pieces were still being made, instead
// of all of them in that one last step.
IoTask<SharedBytes> write_all_at_starting_writeout(const IoFile& file, std::uint64_t offset, SharedBytes data);
IoTask<ChunkedBuffer> read_exact_at_into(const IoFile& file, std::uint64_t offset, ChunkedBuffer buffer);
IoTask<void> sync(const IoFile& file, bool data_only);

// The first `length` bytes of an open file.
IoTask<SharedBytes> read_head(const IoFile& file, std::uint64_t length);

}  // namespace kestrine::io
