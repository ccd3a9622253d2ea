#include "kestrine/io/driver/psync.h"

#include "kestrine/io/driver/file_faults.h"
#include "kestrine/io/driver/path_at.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <set>
#include <tuple>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kestrine::io::psync {

namespace {

std::unexpected<IoError> os_error() { return std::unexpected(IoError::last_os_error()); }

// Flushes a file's data to stable storage, through the fault seam.
Result<void> flush_descriptor(int fd) {
  if (auto fault = faults::step_fault(faults::FileStep::Sync)) return std::unexpected(*fault);
  if (::fsync(fd) != 0) return os_error();
  faults::synced(fd);
  return {};
}

// A folder answers EISDIR; any other entry that is not a regular file (FIFO,
// socket, device) is refused.
Result<void> check_regular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, kNotRegularText));
}

// A descriptor opened with O_NONBLOCK (so that a FIFO or device cannot block the open) is kept
// only when it is a regular file; transfers on it then block as usual (io_uring would answer
// EAGAIN instead of waiting for the device on a non-blocking descriptor).
Result<void> settle_regular_descriptor(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error();
  if (auto regular = check_regular(st); !regular) return std::unexpected(regular.error());
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error();
  return {};
}

struct FdGuard {
  int fd = -1;
  explicit FdGuard(int f) : fd(f) {}
  FdGuard(FdGuard&& other) noexcept : fd(other.release()) {}
  FdGuard& operator=(FdGuard&&) = delete;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Fills a buffer of `size` bytes from offset 0 of the file; `short_text` names a 0-byte read.
Result<SharedBytes> fill_from_start(int fd, std::uint64_t size, const char* short_text) {
  GrowableBuffer buffer(size);
  std::uint64_t done = 0;
  while (done < size) {
    auto n = read_at_blocking(fd, buffer.data() + done, size - done, done);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, short_text));
    done += *n;
  }
  return SharedBytes(std::move(buffer));
}

Result<void> write_from_start(int fd, const ChunkedBytes& data) {
  std::uint64_t total = data.size();
  std::uint64_t done = 0;
  while (done < total) {
    auto n = write_chunks_at(fd, data, done, done);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, kWriteZeroText));
    done += *n;
  }
  return {};
}

// The names in an open folder, "." and ".." left out.
Result<std::vector<std::string>> folder_names(int dir_fd) {
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return os_error();
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    ::close(dup_fd);
    return os_error();
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return std::unexpected(IoError::from_errno(read_errno));
  return names;
}

// Removes one entry below an open folder and everything below it. Links are
// removed, never followed: each folder is opened relative to its parent with
// O_NOFOLLOW. The walk keeps its own stack of open folders, so a deep tree
// costs heap and descriptors, never the thread's stack; an entry that vanished
// meanwhile counts as removed.
Result<void> remove_tree_at(int parent_fd, const std::string& top) {
  struct Level {
    FdGuard folder;
    std::string name;  // in the folder above
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  // Opens a folder entry below `at` and pushes it; an entry that is not a
  // folder is unlinked instead.
  auto enter = [&stack](int at, const std::string& name) -> Result<void> {
    struct stat st;
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return os_error();
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) return os_error();
      return {};
    }
    int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_error();
    Level level{FdGuard{fd}, name, {}, 0};
    auto names = folder_names(fd);
    if (!names) return std::unexpected(names.error());
    level.names = std::move(*names);
    stack.push_back(std::move(level));
    return {};
  };
  if (auto r = enter(parent_fd, top); !r) return r;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next < level.names.size()) {
      const std::string& name = level.names[level.next++];
      if (auto r = enter(level.folder.fd, name); !r) return r;
      continue;
    }
    std::string name = std::move(level.name);
    stack.pop_back();
    int at = stack.empty() ? parent_fd : stack.back().folder.fd;
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return os_error();
  }
  return {};
}

}  // namespace

Result<void> sync_folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  auto fd = open_folder_at(folder.empty() ? fs::path(".") : folder, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  FdGuard guard{*fd};
  if (auto fault = faults::step_fault(faults::FileStep::Sync)) return std::unexpected(*fault);
  if (::fsync(*fd) != 0) return os_error();
  return {};
}

Result<void> check_whole_file_limit(std::uint64_t count) {
  if (count <= kWholeFileLimit) return {};
  return std::unexpected(IoError::custom(
      IoErrorKind::InvalidInput, std::to_string(count) + " bytes exceeds the " + std::to_string(kWholeFileLimit) +
                                     " byte whole-file limit; open the file and use read_exact_at or write_all_at"));
}

Result<std::size_t> read_at_blocking(int fd, std::uint8_t* buffer, std::uint64_t length, std::uint64_t offset) {
  std::size_t len = static_cast<std::size_t>(std::min(length, kMaxRequestBytes));
  for (;;) {
    ssize_t n = ::pread(fd, buffer, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return os_error();
  }
}

Result<std::size_t> write_at_blocking(int fd, const std::uint8_t* buffer, std::uint64_t length,
                                      std::uint64_t offset) {
  if (auto fault = faults::step_fault(faults::FileStep::Write)) return std::unexpected(*fault);
  std::size_t len = static_cast<std::size_t>(std::min(length, kMaxRequestBytes));
  for (;;) {
    ssize_t n = ::pwrite(fd, buffer, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return os_error();
  }
}

namespace {

// The file systems that refused a read without waiting (RWF_NOWAIT), by device. Whether a file
// system takes the flag is learned from its own answer, not from its type: tmpfs, overlayfs and
// network file systems refuse it on some kernels and take it on others. A refusal is remembered
// for the rest of the run, so that file system's reads go the ordinary, awaited way at once.
class NowaitRefusals {
 public:
  bool refused(int fd) {
    if (count_.load(std::memory_order_acquire) == 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) return true;
    std::lock_guard lock(mutex_);
    return std::find(devices_.begin(), devices_.end(), st.st_dev) != devices_.end();
  }

  void remember(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    std::lock_guard lock(mutex_);
    if (std::find(devices_.begin(), devices_.end(), st.st_dev) != devices_.end()) return;
    devices_.push_back(st.st_dev);
    count_.store(devices_.size(), std::memory_order_release);
  }

 private:
  std::atomic<std::size_t> count_{0};
  std::mutex mutex_;
  std::vector<dev_t> devices_;
};

// Never destroyed: the workers of the library's runtime read on through the exit.
NowaitRefusals& nowait_refusals() {
  static NowaitRefusals& refusals = *new NowaitRefusals;
  return refusals;
}

}  // namespace

bool takes_reads_without_waiting(int fd) {
  if (nowait_refusals().refused(fd)) return false;
  std::uint8_t byte = 0;
  iovec part{&byte, 1};
  for (;;) {
    ssize_t n = ::preadv2(fd, &part, 1, 0, RWF_NOWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EOPNOTSUPP) {
      nowait_refusals().remember(fd);
      return false;
    }
    return true;
  }
}

bool read_cached_at(int fd, std::uint8_t* buffer, std::uint64_t length, std::uint64_t offset) {
  if (nowait_refusals().refused(fd)) return false;
  std::uint64_t done = 0;
  while (done < length) {
    iovec part{buffer + done, static_cast<std::size_t>(std::min(length - done, kMaxRequestBytes))};
    ssize_t n = ::preadv2(fd, &part, 1, static_cast<off_t>(offset + done), RWF_NOWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EOPNOTSUPP) nowait_refusals().remember(fd);
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

template <typename Buffer, typename Transfer>
static Result<std::uint64_t> walk_chunks(Buffer& buffer, std::uint64_t position, std::uint64_t offset,
                                         Transfer transfer) {
  std::uint64_t total = 0;
  std::size_t i = 0;
  while (i < buffer.chunks.size() && position >= buffer.chunks[i].size()) {
    position -= buffer.chunks[i].size();
    ++i;
  }
  for (; i < buffer.chunks.size(); ++i) {
    auto chunk = buffer.chunks[i];
    std::uint64_t moved = 0;
    while (position + moved < chunk.size()) {
      auto n = transfer(chunk.data() + position + moved, chunk.size() - position - moved, offset + moved);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return total + moved;
      moved += *n;
    }
    total += moved;
    offset += moved;
    position = 0;
  }
  return total;
}

Result<std::uint64_t> read_chunks_at(int fd, ChunkedBuffer& buffer, std::uint64_t position, std::uint64_t offset) {
  return walk_chunks(buffer, position, offset, [fd](std::uint8_t* p, std::uint64_t n, std::uint64_t off) {
    return read_at_blocking(fd, p, n, off);
  });
}

Result<std::uint64_t> write_chunks_at(int fd, const ChunkedBytes& buffer, std::uint64_t position,
                                      std::uint64_t offset) {
  return walk_chunks(buffer, position, offset, [fd](const std::uint8_t* p, std::uint64_t n, std::uint64_t off) {
    return write_at_blocking(fd, p, n, off);
  });
}

Result<int> open_file(const fs::path& path, const OpenRequest& request) {
  // Only regular files are opened: a FIFO or a device would block the worker
  // in open or read. The entry is checked first, then opened without blocking
  // (in case it was replaced in between) and checked again through the
  // descriptor. A creation that must not find the entry needs no first check.
  auto at = PathAt::of(path);
  if (!at) return std::unexpected(std::move(at.error()));
  if ((request.flags & O_EXCL) == 0) {
    struct stat st;
    if (::fstatat(at->folder(), at->name(), &st, 0) == 0) {
      if (auto regular = check_regular(st); !regular) return std::unexpected(regular.error());
    }
  }
  const bool for_write = (request.flags & O_ACCMODE) != O_RDONLY;
  if (for_write) faults::before_open_for_write(path);
  int fd = -1;
  for (;;) {
    fd = ::openat(at->folder(), at->name(), request.flags | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(request.mode));
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    return os_error();
  }
  if (for_write) faults::opened_for_write(path, fd);
  FdGuard guard{fd};
  if (auto settled = settle_regular_descriptor(fd); !settled) return std::unexpected(settled.error());
  return guard.release();
}

Result<SharedBytes> read_exact_at(const FileHandle& file, std::uint64_t offset, std::uint64_t length) {
  GrowableBuffer buffer(length);
  std::uint64_t done = 0;
  while (done < length) {
    auto n = read_at_blocking(file.fd(), buffer.data() + done, length - done, offset + done);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, kReadShortText));
    done += *n;
  }
  return SharedBytes(std::move(buffer));
}

Result<SharedBytes> write_all_at(const FileHandle& file, std::uint64_t offset, SharedBytes data) {
  std::uint64_t done = 0;
  while (done < data.size()) {
    auto n = write_at_blocking(file.fd(), data.data() + done, data.size() - done, offset + done);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, kWriteZeroText));
    done += *n;
  }
  return data;
}

void start_writeout(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

Result<SharedBytes> write_all_at_starting_writeout(const FileHandle& file, std::uint64_t offset, SharedBytes data) {
  auto put = write_all_at(file, offset, std::move(data));
  if (put) start_writeout(file.fd(), offset, put->size());
  return put;
}

namespace {

Result<SharedBytes> read_whole_file(const fs::path& path, int flags) {
  auto fd = open_file(path, OpenRequest{O_RDONLY | O_CLOEXEC | flags, 7});
  if (!fd) return std::unexpected(fd.error());
  FdGuard guard{*fd};
  struct stat st;
  if (::fstat(*fd, &st) != 0) return os_error();
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (auto limit = check_whole_file_limit(size); !limit) return std::unexpected(limit.error());
  return fill_from_start(*fd, size, kShrankText);
}

}  // namespace

Result<SharedBytes> read_file(const fs::path& path) { return read_whole_file(path, 0); }

Result<SharedBytes> read_file_no_follow(const fs::path& path) { return read_whole_file(path, O_NOFOLLOW); }

namespace {

// Writes the whole of `data` to `fd` from its start, flushed when `sync`: the file's metadata after.
Result<FileInfo> fill_descriptor(int fd, const SharedBytes& data, bool sync) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (auto fault = faults::step_fault(faults::FileStep::Write)) return std::unexpected(*fault);
    ssize_t n = ::write(fd, data.data() + done, std::min<std::size_t>(data.size() - done, kMaxRequestBytes));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  if (sync) {
    if (auto flushed = flush_descriptor(fd); !flushed) return std::unexpected(flushed.error());
  }
  return file_metadata(fd);
}

}  // namespace

Result<FileInfo> write_file(const fs::path& path, const SharedBytes& data, bool sync) {
  auto fd = open_file(path, OpenRequest{O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 7});
  if (!fd) return std::unexpected(fd.error());
  FdGuard guard{*fd};
  return fill_descriptor(*fd, data, sync);
}

Result<FileInfo> stamp_file(const fs::path& path) {
  // A link at the path is replaced by the file, never written through; one
  // that appears after this look is refused by the open.
  {
    auto at = PathAt::of(path);
    if (!at) return std::unexpected(std::move(at.error()));
    struct stat st;
    if (::fstatat(at->folder(), at->name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
        ::unlinkat(at->folder(), at->name(), 0) != 0) {
      return os_error();
    }
  }
  auto fd = open_file(path, OpenRequest{O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 7});
  if (!fd) return std::unexpected(fd.error());
  FdGuard guard{*fd};
  const std::uint8_t zero = 0;
  auto n = write_at_blocking(*fd, &zero, 1, 0);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, kWriteZeroText));
  auto info = file_metadata(*fd);
  if (!info || info->size <= 1) return info;
  if (::ftruncate(*fd, 1) != 0) return os_error();
  return file_metadata(*fd);
}

Result<PrefixRead> read_file_prefix(const fs::path& path, const OpenRequest& request, std::uint64_t maximum) {
  auto fd = open_file(path, request);
  if (!fd) return std::unexpected(fd.error());
  FdGuard guard{*fd};
  auto info = file_metadata(*fd);
  if (!info) return std::unexpected(info.error());
  auto bytes = fill_from_start(*fd, std::min(info->size, maximum), kShrankText);
  if (!bytes) return std::unexpected(bytes.error());
  return PrefixRead{guard.release(), *info, std::move(*bytes)};
}

Result<void> write_file_with_options(const fs::path& path, const OpenRequest& request, ChunkedBytes data,
                                     bool sync) {
  auto fd = open_file(path, request);
  if (!fd) return std::unexpected(fd.error());
  FdGuard guard{*fd};
  if (auto w = write_from_start(*fd, data); !w) return w;
  data = {};
  if (sync) return flush_descriptor(*fd);
  return {};
}

Result<void> write_file_via_temporary(const fs::path& temporary, const fs::path& final_path,
                                      const OpenRequest& request, ChunkedBytes data) {
  auto fd = open_file(temporary, request);
  if (!fd) return std::unexpected(fd.error());
  {
    FdGuard guard{*fd};
    if (auto w = write_from_start(*fd, data); !w) return w;
    data = {};
    if (auto flushed = flush_descriptor(*fd); !flushed) return flushed;
  }
  if (auto renamed = psync::rename(temporary, final_path); !renamed) return renamed;
  // The rename itself reaches the device only with its folder.
  return sync_folder_of(final_path);
}

namespace {

// The entry at `name` is the regular file of this device and inode.
bool is_same_file_at(int folder, const char* name, std::uint64_t device, std::uint64_t inode) {
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == device &&
         static_cast<std::uint64_t>(st.st_ino) == inode;
}

IoError standing_in_the_way(const fs::path& path) {
  return IoError::custom(IoErrorKind::AlreadyExists,
                         path.string() + " stands at the temporary name of a write and is not the operation's own");
}

// The entry at the name is one of the operation's own temporaries, which is
// removed (only while it still is that file); false when anything else
// stands there; an error when the look or the removal failed.
Result<bool> clear_own_temporary(int folder, const char* name, const TemporaryNotes* notes) {
  if (!notes || !notes->own) return false;
  const int taken = errno;
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    return os_error();
  }
  // Judged with its birth time (a file given a freed temporary's inode is no
  // temporary of the operation's), then removed only while the entry the
  // removal holds aside is the one judged: its device, inode and birth time.
  // Not ours: the caller's errno (the name taken) is as it was.
  if (!S_ISREG(st.st_mode)) return false;
  FileInfo info = file_info_from_stat(st, true);
  info.birth_time = birth_time_at(folder, name);
  if (!notes->own(info)) {
    errno = taken;
    return false;
  }
  const auto device = static_cast<std::uint64_t>(st.st_dev);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  const std::optional<std::uint64_t> born = info.birth_time;
  auto removed = remove_entry_at_if(folder, name, [device, inode, born](int at, const char* entry, const struct stat& now) {
    if (!S_ISREG(now.st_mode)) return false;
    return same_made(device, inode, born, static_cast<std::uint64_t>(now.st_dev), static_cast<std::uint64_t>(now.st_ino),
                     born ? birth_time_at(at, entry) : std::nullopt);
  });
  if (removed && !*removed) errno = taken;
  return removed;
}



// O_TMPFILE in the folder holding `name` (relative to `folder`); -1 with
// errno where the file system or the kernel has none.
int open_unnamed_in_folder_of(int folder, const char* name, mode_t creation) {
  const std::string text(name);
  const auto slash = text.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : text.substr(0, slash));
#ifdef O_TMPFILE
  return ::openat(folder, parent.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, creation);
#else
  (void)folder;
  (void)creation;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// The new file's bits made exactly `mode` (the umask may have narrowed them
// at its creation, never widened them), before anything is written to it.
Result<void> give_mode(int fd, std::optional<mode_t> mode) {
  if (!mode) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error();
  if ((st.st_mode & 07777) == *mode) return {};
  if (::fchmod(fd, *mode) != 0) return os_error();
  return {};
}

}  // namespace

namespace {

FileIdentityPair identity_from_stat(const struct stat& st) {
  return FileIdentityPair{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The identity of a file just made, read from its descriptor (the fault seam's Identity step).
Result<void> read_made_identity(int fd, struct stat& st) {
  if (auto fault = faults::step_fault(faults::FileStep::Identity)) return std::unexpected(std::move(*fault));
  if (::fstat(fd, &st) != 0) return os_error();
  return {};
}

// A file made at `name` whose identity could not be read: its descriptor is
// still in hand, so the identity is asked once more of the descriptor itself
// (through another call), and the entry at the name removed only while it is
// that very file. A name that meanwhile holds anything else, or a file whose
// identity cannot be read at all, stays as it is.
Result<bool> take_back_unknown(int folder, const char* name, int fd) {
  struct stat again {};
  if (::fstatat(fd, "", &again, AT_EMPTY_PATH) != 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::stat(self.c_str(), &again) != 0) return false;
  }
  const FileIdentityPair ours = identity_from_stat(again);
  return remove_file_at_if_same(folder, name, ours.device, ours.inode);
}

}  // namespace

Result<int> make_temporary_file_at(int folder, const char* name, const fs::path& path, const TemporaryNotes* notes,
                                   bool* noting_failed, std::optional<mode_t> mode, FileIdentityPair* made) {
  const bool noted = notes && (notes->made || notes->made_at);
  // Told with its birth time (read from the descriptor in hand `fd`), where the file system keeps one.
  const auto tell = [&](const struct stat& st, int fd) -> Result<void> {
    FileInfo info = file_info_from_stat(st, true);
    info.birth_time = birth_time_of_fd(fd);
    if (notes->made_at) return notes->made_at(info, path);
    return notes->made(info);
  };
  const mode_t creation = mode ? (*mode & 0777) : 0666;
  if (noting_failed) *noting_failed = false;
  const auto note_failed = [&](IoError error) {
    if (noting_failed) *noting_failed = true;
    return std::unexpected(std::move(error));
  };
  faults::before_open_for_write(path);
  if (noted) {
    const int unnamed = open_unnamed_in_folder_of(folder, name, creation);
    if (unnamed >= 0) {
      FdGuard guard{unnamed};
      if (auto given = give_mode(unnamed, mode); !given) return std::unexpected(given.error());
      // Not named yet: a file whose identity cannot be read goes with its descriptor.
      struct stat st {};
      if (auto known = read_made_identity(unnamed, st); !known) return std::unexpected(std::move(known.error()));
      if (auto told = tell(st, unnamed); !told) return note_failed(told.error());
      const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
      for (int attempt = 0;; ++attempt) {
        if (::linkat(AT_FDCWD, self.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EEXIST && attempt == 0) {
          auto cleared = clear_own_temporary(folder, name, notes);
          if (!cleared) return std::unexpected(std::move(cleared.error()));
          if (*cleared) continue;
        }
        if (errno == EEXIST) return std::unexpected(standing_in_the_way(path));
        // No /proc to link through: made at its name below, told of again.
        if (errno == ENOENT && attempt == 0 && ::access("/proc/self/fd", X_OK) != 0) break;
        return os_error();
      }
      if (struct stat linked {}; ::fstat(unnamed, &linked) == 0 && linked.st_nlink > 0) {
        faults::temporary_made(path);
        if (made) *made = identity_from_stat(st);
        faults::opened_for_write(path, unnamed);
        return guard.release();
      }
    }
  }
  constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    fd = ::openat(folder, name, flags, creation);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EEXIST && attempt == 0) {
      auto cleared = clear_own_temporary(folder, name, notes);
      if (!cleared) return std::unexpected(std::move(cleared.error()));
      if (*cleared) continue;
    }
    if (errno == EEXIST) return std::unexpected(standing_in_the_way(path));
    return os_error();
  }
  FdGuard guard{fd};
  faults::temporary_made(path);
  // Made at its name an instant ago (O_EXCL), nothing written to it: from
  // here on every failure takes back that very file, known by the identity
  // read now, and nothing else that comes to stand at the name.
  struct stat st {};
  if (auto known = read_made_identity(fd, st); !known) {
    auto took = take_back_unknown(folder, name, fd);
    return std::unexpected(with_take_back(std::move(known.error()), took));
  }
  const FileIdentityPair identity = identity_from_stat(st);
  const auto take_back = [&](IoError failure) {
    return with_take_back(std::move(failure), remove_file_at_if_same(folder, name, identity.device, identity.inode));
  };
  if (auto given = give_mode(fd, mode); !given) return std::unexpected(take_back(given.error()));
  if (noted) {
    // The note sees the file as it is after its bits were given.
    if (mode && ::fstat(fd, &st) != 0) return std::unexpected(take_back(IoError::last_os_error()));
    if (auto told = tell(st, fd); !told) return note_failed(take_back(told.error()));
  }
  if (made) *made = identity;
  faults::opened_for_write(path, fd);
  return guard.release();
}

Result<int> make_temporary_file(const fs::path& path, const TemporaryNotes* notes, bool* noting_failed,
                                std::optional<mode_t> mode, FileIdentityPair* made) {
  auto at = PathAt::of(path);
  if (!at) return std::unexpected(std::move(at.error()));
  return make_temporary_file_at(at->folder(), at->name(), path, notes, noting_failed, mode, made);
}

std::optional<mode_t> replacement_mode_at(int folder, const char* name, std::optional<bool> executable) {
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const mode_t kept = st.st_mode & 07777;
  return executable ? mode_with_executable(kept, *executable) : kept;
}

std::optional<mode_t> replacement_mode(const fs::path& target, std::optional<bool> executable) {
  auto at = PathAt::of(target);
  if (!at) return std::nullopt;
  return replacement_mode_at(at->folder(), at->name(), executable);
}

namespace {

// The name beside `name` (in the same folder) a removal moves an entry to
// before it looks at it: the name itself marked as being removed, in the
// library's temporary form (so listings, stage and verify pass it by as the
// library's own), and the same every time, so that whatever a removal
// stopped between its steps left there is found again by the next removal
// of that name. A name too long to take the mark is replaced by its hash.
std::string set_aside_name(const char* name) {
  constexpr std::string_view mark = ".removing.~kestrinetemp";
  const std::string text(name);
  const auto slash = text.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
  if (base.size() + mark.size() <= NAME_MAX) return folder + base + std::string(mark);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : base) hash = (hash ^ c) * 0x100000001b3ULL;
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return folder + digits + std::string(mark);
}

bool rename_no_replace_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// renameat2 with `flags` (RENAME_NOREPLACE or RENAME_EXCHANGE), answered as
// the call is (-1 and errno on failure); the fault seam stands in for a file
// system that refuses the flag.
int flagged_rename(int from_folder, const char* from, int to_folder, const char* to, unsigned flags) {
  if (auto fault = faults::step_fault(faults::FileStep::FlaggedRename)) {
    errno = fault->has_os_error() ? fault->raw_os_error() : EIO;
    return -1;
  }
  return ::renameat2(from_folder, from, to_folder, to, flags);
}

IoError stranded_error(const char* name, const std::string& aside, const IoError& why) {
  return IoError::custom(why.kind() == IoErrorKind::AlreadyExists ? IoErrorKind::AlreadyExists : why.kind(),
                         std::string("the file at ") + name + " was set aside at " + aside +
                             " and could not go back to its name: " + why.to_string());
}

// The removals in this process that use one set-aside name (of one name in
// one folder, or of two long names whose hashes meet) run one at a time:
// the second would find the first one's file at the set-aside name, and
// either be refused there (AlreadyExists) or put that file back at its name
// while the first removes it. Keyed by the folder's device and inode; a
// folder whose identity cannot be read is not waited on. The wait is
// bounded (set_aside_turn_wait): past it the removal is answered busy, never
// left waiting on a removal that does not end.
std::atomic<std::int64_t>& set_aside_turn_wait_ms() {
  static std::atomic<std::int64_t> bound{30000};
  return bound;
}

class SetAsideTurn {
 public:
  SetAsideTurn(int folder, const std::string& aside) {
    struct stat st {};
    if (::fstatat(folder, "", &st, AT_EMPTY_PATH) != 0) return;
    Key key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), aside};
    std::unique_lock hold(mutex());
    const auto bound = std::chrono::milliseconds(set_aside_turn_wait_ms().load(std::memory_order_relaxed));
    if (!turns().wait_for(hold, bound, [&] { return busy().count(key) == 0; })) {
      timed_out_ = true;
      return;
    }
    busy().insert(key);
    key_ = std::move(key);
  }
  // Whether the turn never came within the bound: the removal does not run.
  bool timed_out() const { return timed_out_; }
  static IoError busy_error(const std::string& aside) {
    return IoError::custom(IoErrorKind::ResourceBusy,
                           "another removal of the same name still holds its set-aside name " + aside);
  }
  ~SetAsideTurn() {
    if (!key_) return;
    {
      std::lock_guard hold(mutex());
      busy().erase(*key_);
    }
    turns().notify_all();
  }
  SetAsideTurn(const SetAsideTurn&) = delete;
  SetAsideTurn& operator=(const SetAsideTurn&) = delete;

 private:
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::string>;
  static std::mutex& mutex() {
    static std::mutex held;
    return held;
  }
  static std::condition_variable& turns() {
    static std::condition_variable waiting;
    return waiting;
  }
  static std::set<Key>& busy() {
    static std::set<Key> names;
    return names;
  }
  std::optional<Key> key_;
  bool timed_out_ = false;
};

// What stands at `aside` (the set-aside name of `name`): removed when
// `ours` says it is the file looked for, else renamed back to `name`, never
// over anything standing there. A look that fails is no answer: what was
// set aside still goes back. Every failure to put it back is an error
// naming where it stays.
Result<SetAsideOutcome> settle_at(int folder, const char* name, const std::string& aside, const OwnEntry& ours) {
  struct stat st {};
  std::optional<IoError> failure = faults::step_fault(faults::FileStep::Look);
  if (!failure && ::fstatat(folder, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return SetAsideOutcome::Nothing;
    failure = IoError::last_os_error();
  }
  if (!failure && ours(folder, aside.c_str(), st)) {
    failure = faults::step_fault(faults::FileStep::Remove);
    if (!failure) {
      if (::unlinkat(folder, aside.c_str(), 0) == 0) return SetAsideOutcome::Removed;
      failure = IoError::last_os_error();
    }
  }
  // Not ours (or not removed, or not known): back at its name, over nothing.
  if (auto fault = faults::step_fault(faults::FileStep::PutBack)) return std::unexpected(stranded_error(name, aside, *fault));
  if (flagged_rename(folder, aside.c_str(), folder, name, RENAME_NOREPLACE) != 0) {
    return std::unexpected(stranded_error(name, aside, IoError::last_os_error()));
  }
  if (failure) return std::unexpected(std::move(*failure));
  return SetAsideOutcome::PutBack;
}

}  // namespace

void set_aside_turn_wait(std::chrono::milliseconds bound) {
  set_aside_turn_wait_ms().store(bound.count(), std::memory_order_relaxed);
}

namespace {

// The predicate is held by reference: it lives as long as the call it is given to.
OwnEntry entry_of(const OwnFile& ours) {
  return [&ours](int, const char*, const struct stat& st) { return ours(st); };
}

Result<SetAsideOutcome> settle_entry_at(int folder, const char* name, const OwnEntry& ours) {
  const std::string aside = set_aside_name(name);
  const SetAsideTurn turn(folder, aside);
  if (turn.timed_out()) return std::unexpected(SetAsideTurn::busy_error(aside));
  return settle_at(folder, name, aside, ours);
}

}  // namespace

Result<SetAsideOutcome> settle_set_aside_at(int folder, const char* name, const OwnFile& ours) {
  return settle_entry_at(folder, name, entry_of(ours));
}

Result<SetAsideOutcome> settle_set_aside(const fs::path& path, const OwnFile& ours) {
  auto at = PathAt::of(path);
  if (!at) return std::unexpected(std::move(at.error()));
  return settle_set_aside_at(at->folder(), at->name(), ours);
}

Result<SetAsideOutcome> settle_set_aside_entry(const fs::path& path, const OwnEntry& ours) {
  auto at = PathAt::of(path);
  if (!at) return std::unexpected(std::move(at.error()));
  return settle_entry_at(at->folder(), at->name(), ours);
}

Result<SetAsideOutcome> settle_set_aside_entry_at(int folder, const char* name, const OwnEntry& ours) {
  return settle_entry_at(folder, name, ours);
}

std::string set_aside_name_of(const fs::path& path) {
  return set_aside_name(path.string().c_str());
}

Result<bool> remove_entry_at_if(int folder, const char* name, const OwnEntry& ours) {
  const std::string aside = set_aside_name(name);
  const SetAsideTurn turn(folder, aside);
  if (turn.timed_out()) return std::unexpected(SetAsideTurn::busy_error(aside));
  // Whatever a removal of this name stopped midway left set aside first.
  auto before = settle_at(folder, name, aside, ours);
  if (!before) return std::unexpected(std::move(before.error()));
  const bool removed_before = *before == SetAsideOutcome::Removed;
  if (auto fault = faults::step_fault(faults::FileStep::SetAside)) return std::unexpected(std::move(*fault));
  if (flagged_rename(folder, name, folder, aside.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == ENOENT) return removed_before;
    if (!rename_no_replace_unsupported(errno)) return os_error();
    // No rename that keeps what stands at the new name: looked at and removed by its name.
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return removed_before;
      return os_error();
    }
    if (!ours(folder, name, st)) return removed_before;
    if (auto fault = faults::step_fault(faults::FileStep::Remove)) return std::unexpected(std::move(*fault));
    if (::unlinkat(folder, name, 0) != 0) return os_error();
    return true;
  }
  // What was moved, under the name no one else uses.
  auto settled = settle_at(folder, name, aside, ours);
  if (!settled) return std::unexpected(std::move(settled.error()));
  return removed_before || *settled == SetAsideOutcome::Removed;
}

Result<bool> remove_file_at_if(int folder, const char* name, const OwnFile& ours) {
  return remove_entry_at_if(folder, name, entry_of(ours));
}

Result<bool> remove_file_if(const fs::path& path, const OwnFile& ours) {
  auto at = PathAt::of(path);
  if (!at) return std::unexpected(std::move(at.error()));
  return remove_file_at_if(at->folder(), at->name(), ours);
}

Result<bool> remove_entry_if(const fs::path& path, const OwnEntry& ours) {
  auto at = PathAt::of(path);
  if (!at) return std::unexpected(std::move(at.error()));
  return remove_entry_at_if(at->folder(), at->name(), ours);
}

namespace {

std::optional<std::uint64_t> birth_time_from(const struct statx& facts) {
  if ((facts.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  return file_time_from(facts.stx_btime.tv_sec, facts.stx_btime.tv_nsec);
}

}  // namespace

std::optional<std::uint64_t> birth_time_at(int folder, const char* name) {
  struct statx facts {};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BTIME, &facts) != 0) return std::nullopt;
  return birth_time_from(facts);
}

std::optional<std::uint64_t> birth_time_of_fd(int fd) {
  struct statx facts {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &facts) != 0) return std::nullopt;
  return birth_time_from(facts);
}

Result<bool> remove_file_if_born(const fs::path& path, std::uint64_t device, std::uint64_t inode,
                                 std::optional<std::uint64_t> born) {
  if (!born) return remove_file_if_same(path, device, inode);
  return remove_entry_if(path, [device, inode, born](int folder, const char* name, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return false;
    return same_made(device, inode, born, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     birth_time_at(folder, name));
  });
}

Result<bool> remove_file_at_if_same(int folder, const char* name, std::uint64_t device, std::uint64_t inode) {
  return remove_file_at_if(folder, name, [device, inode](const struct stat& st) {
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == device &&
           static_cast<std::uint64_t>(st.st_ino) == inode;
  });
}

Result<bool> remove_file_if_same(const fs::path& path, std::uint64_t device, std::uint64_t inode) {
  auto at = PathAt::of(path);
  if (!at) return std::unexpected(std::move(at.error()));
  return remove_file_at_if_same(at->folder(), at->name(), device, inode);
}

IoError with_take_back(IoError failure, const Result<bool>& took) {
  if (took) return failure;
  return IoError::custom(failure.kind(), failure.to_string() + "; taking back the file made failed too: " +
                                             took.error().to_string());
}

Result<bool> remove_link_if_same(const fs::path& path, std::uint64_t device, std::uint64_t inode) {
  return remove_link_if_born(path, device, inode, std::nullopt);
}

Result<bool> remove_link_if_born(const fs::path& path, std::uint64_t device, std::uint64_t inode,
                                 std::optional<std::uint64_t> born) {
  auto at = PathAt::of(path);
  if (!at) return std::unexpected(std::move(at.error()));
  return remove_link_at_if_born(at->folder(), at->name(), device, inode, born);
}

Result<bool> remove_link_at_if_born(int folder, const char* name, std::uint64_t device, std::uint64_t inode,
                                    std::optional<std::uint64_t> born) {
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return os_error();
  }
  // The birth time is asked only where one was noted: without it the device and inode decide.
  const std::optional<std::uint64_t> born_now = born ? birth_time_at(folder, name) : std::nullopt;
  if (!S_ISLNK(st.st_mode) ||
      !same_made(device, inode, born, identity_from_stat(st).device, identity_from_stat(st).inode, born_now)) {
    return false;
  }
  if (::unlinkat(folder, name, 0) != 0) {
    if (errno == ENOENT) return false;
    return os_error();
  }
  return true;
}

fs::path name_beside(const fs::path& temporary) {
  static std::atomic<std::uint64_t> drawn{0};
  std::random_device device;
  const std::uint64_t value = ((static_cast<std::uint64_t>(device()) << 32) | device()) ^
                              (drawn.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ULL);
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
  fs::path out = temporary;
  out += ".";
  out += digits;
  return out;
}

Result<int> make_placed_temporary(const fs::path& temporary, const TemporaryNotes* notes, TemporaryPlace place,
                                  fs::path& chosen, bool& noting_failed, std::optional<mode_t> mode,
                                  FileIdentityPair* made) {
  chosen = temporary;
  auto fd = make_temporary_file(temporary, notes, &noting_failed, mode, made);
  for (int tried = 0; place == TemporaryPlace::Beside && !fd && !noting_failed &&
                      fd.error().kind() == IoErrorKind::AlreadyExists && tried < kBesideNames;
       ++tried) {
    chosen = name_beside(temporary);
    fd = make_temporary_file(chosen, notes, &noting_failed, mode, made);
  }
  return fd;
}

Result<MadeTemporary> make_closed_temporary(const fs::path& path, const TemporaryNotes* notes, TemporaryPlace place,
                                            std::optional<mode_t> mode) {
  MadeTemporary made;
  bool noting_failed = false;
  auto fd = make_placed_temporary(path, notes, place, made.path, noting_failed, mode, &made.identity);
  if (!fd) return std::unexpected(std::move(fd.error()));
  FdGuard guard{*fd};
  return made;
}

Result<int> open_made_temporary_at(int folder, const char* name, const fs::path& path, FileIdentityPair made) {
  // Looked at first, so that no FIFO or device someone put there is ever opened.
  if (!is_same_file_at(folder, name, made.device, made.inode)) {
    struct stat standing {};
    if (::fstatat(folder, name, &standing, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
    return std::unexpected(standing_in_the_way(path));
  }
  int fd = -1;
  do {
    fd = ::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(standing_in_the_way(path));
    return os_error();
  }
  FdGuard guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error();
  if (!S_ISREG(st.st_mode) || identity_from_stat(st).device != made.device ||
      identity_from_stat(st).inode != made.inode) {
    return std::unexpected(standing_in_the_way(path));
  }
  if (::ftruncate(fd, 0) != 0) return os_error();
  faults::opened_for_write(path, fd);
  return guard.release();
}

Result<FileInfo> write_made_temporary(const MadeTemporary& made, const SharedBytes& data, bool sync) {
  auto at = PathAt::of(made.path);
  if (!at) return std::unexpected(std::move(at.error()));
  auto fd = open_made_temporary_at(at->folder(), at->name(), made.path, made.identity);
  if (!fd) return std::unexpected(std::move(fd.error()));
  FdGuard guard{*fd};
  return fill_descriptor(*fd, data, sync);
}

Result<FileInfo> write_made_temporary(const MadeTemporary& made, const SharedBytes& data, bool sync,
                                      const std::function<Result<void>(int fd)>& finish) {
  auto at = PathAt::of(made.path);
  if (!at) return std::unexpected(std::move(at.error()));
  auto fd = open_made_temporary_at(at->folder(), at->name(), made.path, made.identity);
  if (!fd) return std::unexpected(std::move(fd.error()));
  FdGuard guard{*fd};
  if (auto filled = fill_descriptor(*fd, data, false); !filled) return filled;
  if (finish) {
    if (auto finished = finish(*fd); !finished) return std::unexpected(std::move(finished.error()));
  }
  if (sync) {
    if (auto flushed = flush_descriptor(*fd); !flushed) return std::unexpected(flushed.error());
  }
  return file_metadata(*fd);
}

Result<void> sync_made_temporary(const MadeTemporary& made) {
  auto at = PathAt::of(made.path);
  if (!at) return std::unexpected(std::move(at.error()));
  int fd = -1;
  do {
    fd = ::openat(at->folder(), at->name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(standing_in_the_way(made.path));
    return os_error();
  }
  FdGuard guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error();
  if (!S_ISREG(st.st_mode) || identity_from_stat(st).device != made.identity.device ||
      identity_from_stat(st).inode != made.identity.inode) {
    return std::unexpected(standing_in_the_way(made.path));
  }
  // The flush is told for this file whichever descriptor it goes through.
  faults::opened_for_write(made.path, fd);
  return flush_descriptor(fd);
}

bool still_made_at(int folder, const char* name, FileIdentityPair made) {
  return is_same_file_at(folder, name, made.device, made.inode);
}

Result<void> check_made_temporary(const fs::path& temporary, FileIdentityPair made) {
  auto at = PathAt::of(temporary);
  if (!at) return std::unexpected(std::move(at.error()));
  if (still_made_at(at->folder(), at->name(), made)) return {};
  struct stat standing {};
  if (::fstatat(at->folder(), at->name(), &standing, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
  return std::unexpected(standing_in_the_way(temporary));
}

namespace {

IoError not_back_error(const fs::path& moved, const fs::path& at, const IoError& why) {
  return IoError::custom(why.kind(), moved.string() + " is not the file made for the write and was moved to " +
                                         at.string() + ", where it stays: " + why.to_string());
}

// The file made, refused at `to` (`refused`), that could not go back from
// its placing name `at` to `temporary` (`why`): named, with the path it was for.
IoError stranded_placing_error(const fs::path& temporary, const fs::path& at, const fs::path& to,
                               const IoError& refused, const IoError& why) {
  return IoError::custom(refused.kind(), "rename " + temporary.string() + " -> " + to.string() + ": " +
                                             refused.to_string() + "; the file made for it could not go back from " +
                                             at.string() + ", where it stays: " + why.to_string());
}

}  // namespace

fs::path placing_path_of(const fs::path& temporary, FileIdentityPair made) {
  constexpr std::string_view suffix = ".~kestrinetemp";
  std::string stem = temporary.filename().string();
  if (stem.ends_with(suffix)) stem.resize(stem.size() - suffix.size());
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(made.inode));
  return temporary.parent_path() / (stem + ".placing-" + digits + std::string(suffix));
}

// The two ends of a rename, each opened at its folder, once the fault layer
// lets the rename go ahead.
struct RenameEnds {
  std::optional<PathAt> source;
  std::optional<PathAt> target;
};

Result<RenameEnds> rename_ends(const fs::path& from, const fs::path& to) {
  if (auto fault = faults::step_fault(faults::FileStep::Rename)) return std::unexpected(*fault);
  faults::before_rename(from, to);
  auto source = PathAt::of(from);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = PathAt::of(to);
  if (!target) return std::unexpected(std::move(target.error()));
  RenameEnds ends;
  ends.source.emplace(std::move(*source));
  ends.target.emplace(std::move(*target));
  return ends;
}

Result<void> rename_made_temporary(const fs::path& temporary, FileIdentityPair made, const fs::path& to) {
  if (auto ours = check_made_temporary(temporary, made); !ours) return ours;
  auto ends = rename_ends(temporary, to);
  if (!ends) return std::unexpected(std::move(ends.error()));
  const std::optional<PathAt>& source = ends->source;
  const std::optional<PathAt>& target = ends->target;
  const int from_folder = source->folder();
  const char* from_name = source->name();
  // A name holds whatever someone last put there. What stands at the
  // temporary name is first moved to a name of the file made alone (over
  // nothing), looked at there, and goes over the destination only when it is
  // the file made; anything else goes back to its name. A stop between the
  // two renames leaves the file made under that name, which its writer's
  // take-back finds again from the identity it noted.
  const fs::path placing_path = placing_path_of(temporary, made);
  auto placing = PathAt::of(placing_path);
  const bool fits = placing && placing_path.filename().native().size() <= NAME_MAX;
  if (!fits || flagged_rename(from_folder, from_name, placing->folder(), placing->name(), RENAME_NOREPLACE) != 0) {
    if (fits && !rename_no_replace_unsupported(errno)) return os_error();
    // No rename that keeps what stands at the new name (or no room for the
    // placing one): the look before is all there is.
    if (::renameat(from_folder, from_name, target->folder(), target->name()) != 0) return os_error();
    faults::renamed(temporary, to);
    return {};
  }
  // Back at the temporary name; where that fails, the error tells where the entry stays.
  const auto put_back = [&](IoError why, bool made_file) -> IoError {
    if (flagged_rename(placing->folder(), placing->name(), from_folder, from_name, RENAME_NOREPLACE) != 0) {
      const IoError not_back = IoError::last_os_error();
      return made_file ? stranded_placing_error(temporary, placing_path, to, why, not_back)
                       : not_back_error(temporary, placing_path, not_back);
    }
    return why;
  };
  if (!still_made_at(placing->folder(), placing->name(), made)) {
    // Someone's entry took the temporary name between the look and the rename.
    return std::unexpected(put_back(standing_in_the_way(temporary), false));
  }
  if (auto fault = faults::step_fault(faults::FileStep::Place)) return std::unexpected(put_back(*fault, true));
  if (::renameat(placing->folder(), placing->name(), target->folder(), target->name()) != 0) {
    // Not over the destination (a folder there, say): back at its name, for its writer to take back.
    return std::unexpected(put_back(IoError::last_os_error(), true));
  }
  faults::renamed(temporary, to);
  return {};
}

bool stands_at_placing_name(const fs::path& temporary, FileIdentityPair made) {
  const fs::path placing_path = placing_path_of(temporary, made);
  if (placing_path.filename().native().size() > NAME_MAX) return false;
  auto placing = PathAt::of(placing_path);
  return placing && still_made_at(placing->folder(), placing->name(), made);
}

namespace {
// The rename of rename_no_replace, its ends reached.
Result<void> renamed_no_replace(int from_folder, const char* from, int to_folder, const char* to,
                                const fs::path& from_path, const fs::path& to_path);
}  // namespace

Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  auto ends = rename_ends(from, to);
  if (!ends) return std::unexpected(std::move(ends.error()));
  const std::optional<PathAt>& source = ends->source;
  const std::optional<PathAt>& target = ends->target;
  return renamed_no_replace(source->folder(), source->name(), target->folder(), target->name(), from, to);
}

Result<void> rename_no_replace_at(int from_folder, const char* from, int to_folder, const char* to,
                                  const fs::path& from_path, const fs::path& to_path) {
  if (auto fault = faults::step_fault(faults::FileStep::Rename)) return std::unexpected(*fault);
  faults::before_rename(from_path, to_path);
  return renamed_no_replace(from_folder, from, to_folder, to, from_path, to_path);
}

namespace {

Result<void> renamed_no_replace(int from_folder, const char* from, int to_folder, const char* to,
                                const fs::path& from_path, const fs::path& to_path) {
  if (flagged_rename(from_folder, from, to_folder, to, RENAME_NOREPLACE) != 0) {
    if (!rename_no_replace_unsupported(errno)) return os_error();
    // No rename that keeps what stands at the new name: looked at first.
    struct stat standing {};
    if (::fstatat(to_folder, to, &standing, AT_SYMLINK_NOFOLLOW) == 0) {
      return std::unexpected(IoError::from_errno(EEXIST));
    }
    if (errno != ENOENT) return os_error();
    if (::renameat(from_folder, from, to_folder, to) != 0) return os_error();
  }
  faults::renamed(from_path, to_path);
  return {};
}

}  // namespace

std::expected<void, ReplaceFailure> write_made_then_rename(const fs::path& temporary, const fs::path& final_path,
                                                           const SharedBytes& data, bool sync, bool executable,
                                                           const TemporaryNotes* notes, TemporaryPlace place) {
  const auto failed = [](ReplaceStep step, IoError error) {
    return std::unexpected(ReplaceFailure{step, std::move(error)});
  };
  bool noting_failed = false;
  fs::path chosen;
  // The file it replaces keeps its permission bits: the new content is never
  // readable by more than could read the old.
  // The identity the temporary is made with: every failure from here on takes back that very file.
  FileIdentityPair made;
  auto fd = make_placed_temporary(temporary, notes, place, chosen, noting_failed,
                                  replacement_mode(final_path, executable), &made);
  if (!fd) return failed(noting_failed ? ReplaceStep::Write : ReplaceStep::Open, fd.error());
  const auto remove_made = [&] { (void)remove_file_if_same(chosen, made.device, made.inode); };
  {
    FdGuard guard{*fd};
    const auto abandon = [&](ReplaceStep step, IoError error) {
      ::close(guard.release());
      remove_made();
      return failed(step, std::move(error));
    };
    if (auto sized = psync::set_len(*fd, data.size()); !sized) return abandon(ReplaceStep::Open, sized.error());
    std::uint64_t done = 0;
    while (done < data.size()) {
      auto n = write_at_blocking(*fd, data.data() + done, data.size() - done, done);
      if (!n) return abandon(ReplaceStep::Write, n.error());
      if (*n == 0) return abandon(ReplaceStep::Write, IoError::custom(IoErrorKind::WriteZero, kWriteZeroText));
      done += *n;
    }
    if (executable) {
      if (auto set = set_file_executable(*fd, true); !set) return abandon(ReplaceStep::Write, set.error());
    }
    if (sync) {
      if (auto flushed = flush_descriptor(*fd); !flushed) return abandon(ReplaceStep::Sync, flushed.error());
    }
  }
  if (auto renamed = rename_made_temporary(chosen, made, final_path); !renamed) {
    remove_made();
    return failed(ReplaceStep::Rename, renamed.error());
  }
  return {};
}

Result<FileInfo> metadata(const fs::path& path) {
  auto at = PathAt::of(path);
  if (!at) return std::unexpected(std::move(at.error()));
  struct stat st;
  if (::fstatat(at->folder(), at->name(), &st, 0) != 0) return os_error();
  return file_info_from_stat(st, true);
}

Result<FileInfo> symlink_metadata(const fs::path& path) {
  auto at = PathAt::of(path);
  if (!at) return std::unexpected(std::move(at.error()));
  struct stat st;
  if (::fstatat(at->folder(), at->name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
  return file_info_from_stat(st, true);
}

NameMatch name_matches_on_disk(const fs::path& path) {
  const std::string& text = path.native();
  std::string_view view = text;
  while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
  auto slash = view.rfind('/');
  std::string_view last = slash == std::string_view::npos ? view : view.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return NameMatch::Absent;
  if (last.find_first_of("\"*<>?") != std::string_view::npos) return NameMatch::Absent;
  if (text.find('\0') != std::string::npos) return NameMatch::Absent;
  // The name search has a fixed buffer of 512 UTF-16 units.
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;
  }
  if (units >= 512) return NameMatch::Undetermined;
  // Over a case-sensitive file system, an entry found under the name is stored
  // with exactly that name.
  auto at = PathAt::of(path);
  if (!at) return NameMatch::Absent;
  struct stat st;
  if (::fstatat(at->folder(), at->name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return NameMatch::Absent;
  return NameMatch::Exact;
}

Result<FileInfo> file_metadata(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error();
  return file_info_from_stat(st, true);
}

Result<void> set_len(int fd, std::uint64_t length) {
  if (auto fault = faults::step_fault(faults::FileStep::Truncate)) return std::unexpected(*fault);
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return {};
    if (errno == EINTR) continue;
    return os_error();
  }
}

Result<void> rename(const fs::path& from, const fs::path& to) {
  auto ends = rename_ends(from, to);
  if (!ends) return std::unexpected(std::move(ends.error()));
  const std::optional<PathAt>& source = ends->source;
  const std::optional<PathAt>& target = ends->target;
  if (::renameat(source->folder(), source->name(), target->folder(), target->name()) != 0) return os_error();
  faults::renamed(from, to);
  return {};
}

Result<void> remove_file(const fs::path& path) {
  auto at = PathAt::of(path);
  if (!at) return std::unexpected(std::move(at.error()));
  if (::unlinkat(at->folder(), at->name(), 0) != 0) return os_error();
  return {};
}

namespace {

// Changes the permission bits of the entry at `path` itself, never of what a
// link there points to: a link is refused (its own bits mean nothing here),
// and should a link replace the entry between the look-up and the change,
// the no-follow change refuses it too. Nothing is written when the bits
// already are as asked.
Result<void> change_mode_no_follow(const fs::path& path, mode_t (*change)(mode_t)) {
  auto at = PathAt::of(path);
  if (!at) return std::unexpected(std::move(at.error()));
  struct stat st;
  if (::fstatat(at->folder(), at->name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(IoError::custom(IoErrorKind::Unsupported, "the permissions of a link are not changed"));
  }
  const mode_t before = st.st_mode & 07777;
  const mode_t after = change(before);
  if (after == before) return {};
  if (::fchmodat(at->folder(), at->name(), after, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
  return {};
}

}  // namespace

Result<void> set_permissions(const fs::path& path, std::uint32_t attributes) {
  if (attributes & kAttributeReadOnly) {
    return change_mode_no_follow(path, [](mode_t mode) {
      return mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    });
  }
  return change_mode_no_follow(path, [](mode_t mode) { return mode | S_IWUSR; });
}

namespace {

// Execute for each class that may read (0644 becomes 0755, 0600 0700), or none.
mode_t with_execute_bits(mode_t mode, bool executable) {
  if (executable) return mode | ((mode & 0444) >> 2);
  return mode & ~static_cast<mode_t>(S_IXUSR | S_IXGRP | S_IXOTH);
}

}  // namespace

mode_t mode_with_executable(mode_t mode, bool executable) {
  if (((mode & S_IXUSR) != 0) == executable) return mode;
  return with_execute_bits(mode, executable);
}

Result<void> add_execute_permission(const fs::path& path) {
  return change_mode_no_follow(path, [](mode_t mode) { return with_execute_bits(mode, true); });
}

Result<void> set_file_executable(int fd, bool executable) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error();
  if (!S_ISREG(st.st_mode)) return {};
  const mode_t before = st.st_mode & 07777;
  const mode_t after = mode_with_executable(before, executable);
  if (after == before) return {};
  if (::fchmod(fd, after) != 0) return os_error();
  return {};
}

Result<void> set_executable(const fs::path& path, bool executable) {
  struct stat st;
  {
    auto at = PathAt::of(path);
    if (!at) return std::unexpected(std::move(at.error()));
    if (::fstatat(at->folder(), at->name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(IoError::custom(IoErrorKind::Unsupported, "the permissions of a link are not changed"));
  }
  if (!S_ISREG(st.st_mode)) return {};
  if (executable) return change_mode_no_follow(path, [](mode_t mode) { return mode_with_executable(mode, true); });
  return change_mode_no_follow(path, [](mode_t mode) { return mode_with_executable(mode, false); });
}

Result<void> create_dir_all(const fs::path& path) {
  if (path.native().size() > kLongestPathArgument) return create_folders_at(path);
  std::error_code ec;
  fs::create_directories(path, ec);
  if (!ec) return {};
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(IoError::from_errno(ec.value()));
}

Result<void> remove_dir(const fs::path& path) {
  auto at = PathAt::of(path);
  if (!at) return std::unexpected(std::move(at.error()));
  if (::unlinkat(at->folder(), at->name(), AT_REMOVEDIR) != 0) return os_error();
  return {};
}

namespace {

// Opens the copy's destination for writing from its start. An entry that is a
// link is replaced, never written through: the open refuses to follow a final
// link, and such a link is removed and the file created in its place.
Result<int> open_copy_destination(const PathAt& to, mode_t mode) {
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat existing;
    if (::fstatat(to.folder(), to.name(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(existing.st_mode)) {
      if (auto regular = check_regular(existing); !regular) return std::unexpected(regular.error());
    }
    int fd = ::openat(to.folder(), to.name(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd >= 0) {
      FdGuard guard{fd};
      if (auto settled = settle_regular_descriptor(fd); !settled) return std::unexpected(settled.error());
      return guard.release();
    }
    if (errno == EINTR) continue;
    if (errno != ELOOP) return os_error();
    struct stat st;
    if (::fstatat(to.folder(), to.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return os_error();
    }
    if (!S_ISLNK(st.st_mode)) return std::unexpected(IoError::from_errno(ELOOP));
    if (::unlinkat(to.folder(), to.name(), 0) != 0 && errno != ENOENT) return os_error();
  }
  return std::unexpected(IoError::from_errno(ELOOP));
}

}  // namespace

Result<std::uint64_t> copy_file(const fs::path& from, const fs::path& to, const FileIdentityPair* into) {
  auto source = PathAt::of(from);
  if (!source) return std::unexpected(std::move(source.error()));
  auto destination = PathAt::of(to);
  if (!destination) return std::unexpected(std::move(destination.error()));
  struct stat st;
  if (::fstatat(source->folder(), source->name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
  if (S_ISLNK(st.st_mode)) {
    // Copies never follow a link: the link is made again with the same target.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlinkat(source->folder(), source->name(), target.data(), target.size());
    if (n < 0) return os_error();
    target.resize(static_cast<std::size_t>(n));
    if (into) {
      // The temporary made for the copy gives way to the link, and nothing else does.
      auto gave_way = remove_file_at_if_same(destination->folder(), destination->name(), into->device, into->inode);
      if (!gave_way) return std::unexpected(std::move(gave_way.error()));
      if (!*gave_way) return std::unexpected(standing_in_the_way(to));
    } else if (::unlinkat(destination->folder(), destination->name(), 0) != 0 && errno != ENOENT) {
      return os_error();
    }
    if (::symlinkat(target.c_str(), destination->folder(), destination->name()) != 0) return os_error();
    return 0;
  }
  if (auto regular = check_regular(st); !regular) return std::unexpected(regular.error());
  int in = ::openat(source->folder(), source->name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return os_error();
  FdGuard in_guard{in};
  if (::fstat(in, &st) != 0) return os_error();
  if (auto regular = check_regular(st); !regular) return std::unexpected(regular.error());
  auto out = into ? open_made_temporary_at(destination->folder(), destination->name(), to, *into)
                  : open_copy_destination(*destination, st.st_mode & 07777);
  if (!out) return std::unexpected(out.error());
  FdGuard out_guard{*out};
  std::uint64_t copied = 0;
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) break;
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(*out, buffer.data() + off, static_cast<std::size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return os_error();
      }
      off += static_cast<std::size_t>(w);
    }
    copied += static_cast<std::uint64_t>(n);
  }
  if (::fchmod(*out, st.st_mode & 07777) != 0) return os_error();
  return copied;
}

Result<void> remove_dir_all(const fs::path& path) {
  // The folder is named by its last component, removed below its parent;
  // "x/." or "x/.." would name a different folder than the text suggests.
  const std::string& text = path.native();
  std::string_view trimmed = text;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto slash = trimmed.rfind('/');
  std::string name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, kRemoveDotText));
  }
  auto at = PathAt::of(path);
  if (!at) return std::unexpected(std::move(at.error()));
  struct stat st;
  if (::fstatat(at->folder(), at->name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
  if (!S_ISDIR(st.st_mode)) {
    // A link to a folder is removed itself; nothing behind it is touched.
    if (S_ISLNK(st.st_mode)) return remove_file(path);
    return std::unexpected(IoError::from_errno(ENOTDIR));
  }
  std::string parent = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(trimmed.substr(0, slash));
  auto parent_fd = open_folder_at(parent, O_RDONLY);
  if (!parent_fd) return std::unexpected(std::move(parent_fd.error()));
  FdGuard guard{*parent_fd};
  return remove_tree_at(*parent_fd, name);
}

Result<void> sync_all(int fd) { return flush_descriptor(fd); }

namespace {

int clone_by_ioctl(int to, int from) { return ::ioctl(to, FICLONE, from); }

ssize_t copy_range_by_call(int from, off_t* from_at, int to, off_t* to_at, std::size_t length, unsigned flags) {
  return ::copy_file_range(from, from_at, to, to_at, length, flags);
}

int room_by_call(int fd, struct statvfs* out) { return ::fstatvfs(fd, out); }

std::mutex& own_copy_calls_lock() {
  static auto* lock = new std::mutex();  // lives as long as the process
  return *lock;
}

OwnCopyCalls& own_copy_calls_slot() {
  static OwnCopyCalls calls = default_own_copy_calls();
  return calls;
}

OwnCopyCalls current_own_copy_calls() {
  std::lock_guard hold(own_copy_calls_lock());
  return own_copy_calls_slot();
}

// The name a store file's own copy stands at between its naming and its rename: the file's name,
// ".own." and the copy's inode in 16 hexadecimal digits, so that a copy a stop left there is known
// by its identity alone.
std::string own_copy_name(const std::string& name, std::uint64_t inode) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(inode));
  return name + ".own." + digits;
}

// The inode the name of an own copy of `name` carries, or nullopt for any other name.
std::optional<std::uint64_t> own_copy_inode(std::string_view entry, std::string_view name) {
  constexpr std::string_view mark = ".own.";
  if (entry.size() != name.size() + mark.size() + 16 || entry.substr(0, name.size()) != name ||
      entry.substr(name.size(), mark.size()) != mark) {
    return std::nullopt;
  }
  std::uint64_t inode = 0;
  for (char c : entry.substr(name.size() + mark.size())) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    inode = (inode << 4) | static_cast<std::uint64_t>(digit);
  }
  return inode;
}

// Removes what copies stopped before their rename left in the folder at `folder_path`: each entry
// named as an own copy (of the file `name`, or of any file where `name` is empty) that is a
// regular file of one name on `device` whose inode is the one its name carries. Nothing else is
// touched; an entry that cannot be looked at or removed now is in nobody's way and is tried again
// by the next settling.
void settle_own_copies_at(const fs::path& folder_path, const std::string& name, std::uint64_t device) {
  auto folder = open_folder_at(folder_path, O_RDONLY);
  if (!folder) return;
  FdGuard guard{*folder};
  auto names = folder_names(*folder);
  if (!names) return;
  for (const std::string& entry : *names) {
    std::optional<std::uint64_t> inode;
    if (!name.empty()) {
      inode = own_copy_inode(entry, name);
    } else if (const auto mark = entry.rfind(".own."); mark != std::string::npos && mark > 0) {
      inode = own_copy_inode(entry, std::string_view(entry).substr(0, mark));
    }
    if (!inode) continue;
    struct stat st {};
    if (::fstatat(*folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || static_cast<std::uint64_t>(st.st_dev) != device ||
        static_cast<std::uint64_t>(st.st_ino) != *inode) {
      continue;
    }
    (void)remove_file_at_if_same(*folder, entry.c_str(), device, *inode);
  }
}

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// The data of the first `keep` bytes of `fd`, as [start, end) ranges in order (SEEK_DATA and
// SEEK_HOLE); the whole as one range where the file system tells no holes.
Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>> data_ranges(int fd, std::uint64_t keep) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::uint64_t at = 0;
  while (at < keep) {
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole from here on
      if (errno != EINVAL && errno != EOPNOTSUPP) return os_error();
      ranges.emplace_back(at, keep);
      break;
    }
    if (static_cast<std::uint64_t>(data) >= keep) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return os_error();
    const std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), keep);
    if (end <= static_cast<std::uint64_t>(data)) return std::unexpected(IoError::from_errno(EIO));
    ranges.emplace_back(static_cast<std::uint64_t>(data), end);
    at = end;
  }
  return ranges;
}

// Whether a failed copy_file_range says it cannot copy between these two files at all (the
// bytes then go through the process) rather than that the copy failed.
bool copy_range_refused(int code) {
  return code == ENOSYS || code == EXDEV || code == EOPNOTSUPP || code == EINVAL || code == ENOTSUP;
}

// The bytes [start, end) of `from` written at the same place in `to`: in the kernel while
// `in_kernel` holds (cleared for good at its first refusal), else read and written here.
Result<void> copy_range_of(int from, int to, std::uint64_t start, std::uint64_t end, bool& in_kernel,
                           const OwnCopyCalls& calls, std::vector<std::uint8_t>& buffer) {
  std::uint64_t at = start;
  while (at < end) {
    if (in_kernel) {
      if (auto fault = faults::step_fault(faults::FileStep::Write)) return std::unexpected(std::move(*fault));
      off_t from_at = static_cast<off_t>(at);
      off_t to_at = static_cast<off_t>(at);
      const ssize_t n = calls.copy_range(from, &from_at, to, &to_at,
                                         static_cast<std::size_t>(std::min<std::uint64_t>(end - at, 1u << 30)), 0);
      if (n > 0) {
        at += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, kShrankText));
      if (errno == EINTR) continue;
      if (!copy_range_refused(errno)) return os_error();
      in_kernel = false;
      continue;
    }
    if (buffer.empty()) buffer.resize(1u << 20);
    auto n = read_at_blocking(from, buffer.data(), std::min<std::uint64_t>(buffer.size(), end - at), at);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, kShrankText));
    std::size_t written = 0;
    while (written < *n) {
      auto w = write_at_blocking(to, buffer.data() + written, *n - written, at + written);
      if (!w) return std::unexpected(w.error());
      if (*w == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, kWriteZeroText));
      written += *w;
    }
    at += *n;
  }
  return {};
}

// The first `keep` bytes of `from` (of `size`) made the whole of the empty `to`: a reflink where
// the file system makes one, else the data alone with the holes left holes, once the free room
// has been found to hold it (else an error naming `path`, nothing written).
Result<void> copy_kept_bytes(int from, int to, std::uint64_t keep, std::uint64_t size, const fs::path& path) {
  if (keep == 0) return {};
  const OwnCopyCalls calls = current_own_copy_calls();
  if (auto fault = faults::step_fault(faults::FileStep::Write)) return std::unexpected(std::move(*fault));
  if (calls.clone(to, from) == 0) {
    if (keep < size) return set_len(to, keep);
    return {};
  }
  // lseek moves the shared file position; every write of the store is positioned, but the
  // position is given back all the same.
  const off_t position = ::lseek(from, 0, SEEK_CUR);
  auto ranges = data_ranges(from, keep);
  if (position >= 0) (void)::lseek(from, position, SEEK_SET);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  struct statvfs room {};
  if (calls.room(to, &room) == 0) {
    const std::uint64_t block = room.f_frsize != 0 ? room.f_frsize : 4096;
    std::uint64_t needed = 0;
    for (const auto& [start, end] : *ranges) needed += (end - start + block - 1) / block * block;
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(room.f_bavail) * block;
    if (needed > free_bytes) {
      return std::unexpected(IoError::custom(
          IoErrorKind::Other, "not enough free space to copy " + path.string() + ", which has another name: " +
                                  std::to_string(needed) + " bytes needed, " + std::to_string(free_bytes) + " free"));
    }
  }
  bool in_kernel = true;
  std::vector<std::uint8_t> buffer;
  for (const auto& [start, end] : *ranges) {
    if (auto copied = copy_range_of(from, to, start, end, in_kernel, calls, buffer); !copied) return copied;
  }
  return set_len(to, keep);
}

}  // namespace

void settle_own_copies_in(const fs::path& folder) {
  struct stat st {};
  auto at = PathAt::of(folder);
  if (!at || ::fstatat(at->folder(), at->name(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) return;
  settle_own_copies_at(folder, std::string(), static_cast<std::uint64_t>(st.st_dev));
}

OwnCopyCalls default_own_copy_calls() {
  return OwnCopyCalls{clone_by_ioctl, copy_range_by_call, room_by_call, open_unnamed_in_folder_of};
}

OwnCopyCalls set_own_copy_calls(OwnCopyCalls calls) {
  std::lock_guard hold(own_copy_calls_lock());
  OwnCopyCalls was = own_copy_calls_slot();
  own_copy_calls_slot() = calls;
  return was;
}

Result<std::optional<int>> own_linked_file(const fs::path& path, int fd, std::uint64_t keep, int* renamed_copy) {
  if (renamed_copy) *renamed_copy = -1;
  struct stat open_as {};
  if (::fstat(fd, &open_as) != 0) return os_error();
  if (!S_ISREG(open_as.st_mode) || open_as.st_nlink <= 1) return std::optional<int>();
  auto at = PathAt::of(path);
  if (!at) return std::unexpected(std::move(at.error()));
  if (!is_same_file_at(at->folder(), at->name(), static_cast<std::uint64_t>(open_as.st_dev),
                       static_cast<std::uint64_t>(open_as.st_ino))) {
    return std::unexpected(standing_in_the_way(path));
  }
  const std::uint64_t size = static_cast<std::uint64_t>(open_as.st_size);
  keep = std::min<std::uint64_t>(keep, size);
  const std::uint64_t device = static_cast<std::uint64_t>(open_as.st_dev);
  settle_own_copies_at(folder_of(path), path.filename().string(), device);
  const mode_t mode = open_as.st_mode & 07777;
  const std::string name = path.filename().string();
  FileIdentityPair made{};
  fs::path named;  // where the copy stands; empty while it has no name
  // Nameless while its bytes go in, where the file system allows it and /proc can name it after.
  const OwnCopyCalls calls = current_own_copy_calls();
  const auto unnamed_in = calls.unnamed ? calls.unnamed : open_unnamed_in_folder_of;
  int copy = ::access("/proc/self/fd", X_OK) == 0 ? unnamed_in(at->folder(), at->name(), mode & 0777) : -1;
  const bool unnamed = copy >= 0;
  if (unnamed) {
    FdGuard pending{copy};
    if (auto given = give_mode(copy, mode); !given) return std::unexpected(given.error());
    struct stat st {};
    if (auto known = read_made_identity(copy, st); !known) return std::unexpected(std::move(known.error()));
    made = identity_from_stat(st);
    pending.release();
  } else {
    // Made at a fresh name beside the file through the one temporary maker, then given the name
    // its identity makes before its first byte goes in.
    fs::path temporary;
    bool noting_failed = false;
    fs::path base = path;
    base += ".own";
    auto made_fd = make_placed_temporary(name_beside(base), nullptr, TemporaryPlace::Beside, temporary, noting_failed,
                                         mode, &made);
    if (!made_fd) return std::unexpected(std::move(made_fd.error()));
    copy = *made_fd;
    named = path.parent_path() / own_copy_name(name, made.inode);
    auto from_at = PathAt::of(temporary);
    auto to_at = PathAt::of(named);
    if (!from_at || !to_at) {
      IoError error = !from_at ? std::move(from_at.error()) : std::move(to_at.error());
      ::close(copy);
      return std::unexpected(with_take_back(std::move(error), remove_file_if_same(temporary, made.device, made.inode)));
    }
    const int moved =
        ::renameat2(from_at->folder(), from_at->name(), to_at->folder(), to_at->name(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      // A file system that cannot rename without replacing: the copy keeps its fresh name.
      named = temporary;
    } else if (moved != 0) {
      IoError error = IoError::last_os_error();
      ::close(copy);
      return std::unexpected(with_take_back(std::move(error), remove_file_if_same(temporary, made.device, made.inode)));
    }
  }
  FdGuard guard{copy};
  auto fail = [&](IoError error) -> Result<std::optional<int>> {
    if (named.empty()) return std::unexpected(std::move(error));
    return std::unexpected(with_take_back(std::move(error), remove_file_if_same(named, made.device, made.inode)));
  };
  if (auto copied = copy_kept_bytes(fd, copy, keep, size, path); !copied) return fail(copied.error());
  if (auto synced = flush_descriptor(copy); !synced) return fail(synced.error());
  if (unnamed) {
    // Named only now, whole and synced, just before the rename; the naming is one of the seam's renames.
    if (auto fault = faults::step_fault(faults::FileStep::Rename)) return fail(std::move(*fault));
    const fs::path target = path.parent_path() / own_copy_name(name, made.inode);
    auto target_at = PathAt::of(target);
    if (!target_at) return fail(std::move(target_at.error()));
    const std::string self = "/proc/self/fd/" + std::to_string(copy);
    for (;;) {
      if (::linkat(AT_FDCWD, self.c_str(), target_at->folder(), target_at->name(), AT_SYMLINK_FOLLOW) == 0) break;
      if (errno == EINTR) continue;
      if (errno == EEXIST) return fail(standing_in_the_way(target));
      return fail(IoError::last_os_error());
    }
    named = target;
  }
  if (auto renamed = psync::rename(named, path); !renamed) return fail(renamed.error());
  // Renamed, but the name holds the copy only once the folder is synced: until then a power
  // loss brings back the shared inode, without what is written through the copy. A failed sync
  // fails the step (the copy stays at the name; the old descriptor is the caller's to close).
  if (auto settled = sync_folder_of(path); !settled) {
    if (renamed_copy) *renamed_copy = guard.release();
    return std::unexpected(std::move(settled.error()));
  }
  return std::optional<int>(guard.release());
}

}  // namespace kestrine::io::psync
