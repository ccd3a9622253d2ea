// Lock files: for a protected path, a companion file whose name ends in ".lock"
// on which the process holds an exclusive whole-file lock (flock) for as long
// as the protected work lasts. Locks are always waited for, never only tried:
// acquisition polls with a growing delay, without a deadline, suspending the
// calling task between attempts, and reports a long wait once.
//
// Every descriptor is opened with O_CLOEXEC, so a child started while a lock is
// held never keeps it after the guard is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kestrine/io/driver/io_error.h"
#include "kestrine/io/folder_identity.h"

namespace kestrine::io {

inline constexpr std::string_view LOCK_FILE_SUFFIX = ".lock";
inline constexpr std::string_view FILE_LOCK_LOG_TARGET = "kestrine_base::fs::lock";
// Polling delays: 0.2 ms doubling up to 10 ms.
inline constexpr std::chrono::nanoseconds LOCK_POLL_INITIAL_DELAY{200'000};
inline constexpr std::chrono::nanoseconds LOCK_POLL_MAX_DELAY{10'000'000};
// Pause before the second (and last) attempt to open the lock file.
inline constexpr std::chrono::milliseconds LOCK_REOPEN_DELAY{10};
// A wait this long is reported once.
inline constexpr std::chrono::seconds LOCK_WAIT_REPORT_AFTER{5};

// An open lock file on which the exclusive lock is held. Dropping it unlocks
// the whole file (ignoring the result) and closes it; the file stays on disk.
class FileLockGuard {
 public:
  FileLockGuard() = default;
  explicit FileLockGuard(int fd) : fd_(fd) {}
  FileLockGuard(FileLockGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLockGuard& operator=(FileLockGuard&& other) noexcept;
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;
  ~FileLockGuard();

  bool holds() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Unlocks and closes now.
  void release();

 private:
  int fd_ = -1;
};
using FileLock = FileLockGuard;

// The file a lock was taken on: the path it was opened by, and the file it was then, read from
// the locked descriptor (a second look-up of the path might already meet another file). A lock
// protects only while that file stands at the path: one removed or replaced (by another file, a
// folder, a link) leaves the lock held on a file nobody else opens, and the next opener takes
// the lock of whatever stands there now.
struct LockedFile {
  std::filesystem::path path;
  FolderIdentity identity;
};

// The file `lock`, taken by opening `path`, holds; none when its descriptor cannot be asked.
std::optional<LockedFile> locked_file_of(const std::filesystem::path& path, const FileLockGuard& lock);

// Whether the entry at the file's path is still that very file (its device, inode and birth
// time, read without following a link): a link there, a missing entry, a folder or another file
// is not.
bool still_at_its_path(const LockedFile& file);

// An owned descriptor, closed when dropped.
class OpenLockFile {
 public:
  OpenLockFile() = default;
  explicit OpenLockFile(int fd) : fd_(fd) {}
  OpenLockFile(OpenLockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenLockFile& operator=(OpenLockFile&& other) noexcept;
  OpenLockFile(const OpenLockFile&) = delete;
  OpenLockFile& operator=(const OpenLockFile&) = delete;
  ~OpenLockFile();
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens the existing file read-only; when that fails, opens it read-write,
// creating or truncating it. Neither open goes through a link (O_NOFOLLOW): a
// link in the file's place is refused with an error that names the file and
// what the link holds (a lock is never taken through a link, nor the link
// replaced, as a holder of the file it replaced may still hold the lock).
// Returns the second open's result otherwise. Neither open waits on a FIFO
// (O_NONBLOCK).
std::expected<OpenLockFile, IoError> open_lock_file(const std::filesystem::path& path);

// Requests the exclusive lock without waiting.
std::expected<void, IoError> try_lock_exclusive(int fd);

// True for the error a held lock gives (EWOULDBLOCK).
bool is_lock_violation(const IoError& error);

// Releases the whole-file lock.
std::expected<void, IoError> unlock_file(int fd);

// The process holding a whole-file lock (flock) on the file of `device` and
// `inode`, read from a text of the kernel's lock table (/proc/locks): none when
// no line names the file (waiters, lines marked "->", do not hold it).
std::optional<long> lock_holder_in_table(std::string_view table, std::uint64_t device, std::uint64_t inode);

// The same by `inode` alone: the holder when every holder's line that names the
// inode names one device, none when two devices have a file of that inode.
std::optional<long> lock_holder_by_inode(std::string_view table, std::uint64_t inode);

// The mount id of an open file, from a text of /proc/self/fdinfo/<fd> (its
// "mnt_id:" line).
std::optional<std::uint64_t> mount_id_in_fdinfo(std::string_view fdinfo);

// The device of the file system mounted as `mount_id`, from a text of
// /proc/self/mountinfo.
std::optional<std::uint64_t> mount_device_in_table(std::string_view mountinfo, std::uint64_t mount_id);

// What names a locked file: the device and inode fstat gives, and the device of
// the file system it lies on where that is known. The lock table names the
// file system's device, which fstat does not give on every file system (each
// btrfs subvolume has a device of its own).
struct LockedFileIds {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::uint64_t> mount_device;
};

// The holder of the lock on `file` in a text of the lock table: by fstat's
// device, else by the mount's device, else by the inode alone.
std::optional<long> find_lock_holder(std::string_view table, const LockedFileIds& file);

// Who holds the lock on the file open at `fd`: "process <pid> (<name>)",
// "this process" or, when the lock table does not say, "another process".
std::string describe_lock_holder(int fd);

// The monotonic clock the waiting reads (injectable for tests).
using LockClock = std::function<std::chrono::steady_clock::time_point()>;

// Opens the lock file itself (two attempts, 10 ms apart) and polls the lock
// until it is free. No deadline. The first refusal is logged with the holder
// (`describe_lock_holder`; info when it is another process, debug when it is
// this one), and one warning record follows after 5 seconds.
boost::asio::awaitable<std::expected<FileLockGuard, IoError>> wait_for_file_lock(
    std::filesystem::path lock_path, LockClock clock = {});

// The lock path of a protected path: the canonical parent folder joined with
// the protected file's name followed by ".lock".
std::expected<std::filesystem::path, IoError> lock_path_for(const std::filesystem::path& protected_path,
                                                            bool create_parent);

// Locks the companion ".lock" file of `protected_path`; creates the parent
// folder first when `create_parent` is set.
boost::asio::awaitable<std::expected<FileLockGuard, IoError>> acquire_file_lock(
    std::filesystem::path protected_path, bool create_parent, LockClock clock = {});

}  // namespace kestrine::io
