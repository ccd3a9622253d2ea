#include "kestrine/io/file_lock.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string_view>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrine/base/log.h"

namespace kestrine::io {

namespace {

int open_cloexec(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

}  // namespace

FileLockGuard& FileLockGuard::operator=(FileLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLockGuard::~FileLockGuard() { release(); }

void FileLockGuard::release() {
  if (fd_ >= 0) {
    (void)unlock_file(fd_);
    ::close(fd_);
    fd_ = -1;
  }
}

std::optional<LockedFile> locked_file_of(const std::filesystem::path& path, const FileLockGuard& lock) {
  auto identity = open_file_identity(lock.fd());
  if (!identity) return std::nullopt;
  return LockedFile{path, *identity};
}

bool still_at_its_path(const LockedFile& file) { return folder_identity(file.path) == file.identity; }

OpenLockFile& OpenLockFile::operator=(OpenLockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenLockFile::~OpenLockFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// A lock is never taken through a link: what the link names may be another folder's lock file or
// no lock file at all, and a process that holds the lock holds it on the file the link replaced,
// which this process could no longer meet. Nor is the link replaced by a file of this process's
// own: the holder of the replaced file would then share the folder with it. It is refused, naming
// the file, what it holds and what to do.
IoError lock_file_link_error(const std::filesystem::path& path) {
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  target.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return IoError::custom(IoErrorKind::Other,
                         "the lock file " + quoted(path) + " is a symbolic link (to " + quoted(std::filesystem::path(target)) +
                             "): a lock is never taken through a link; remove the link once no other program "
                             "uses the folder, and the next open makes the lock file again");
}

bool is_link(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

std::expected<OpenLockFile, IoError> open_lock_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put in the lock file's place cannot hold the open.
  // O_NOFOLLOW: a link in its place fails the open (ELOOP), never followed.
  int fd = open_cloexec(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    return OpenLockFile(fd);
  }
  if (errno == ELOOP && is_link(path)) return std::unexpected(lock_file_link_error(path));
  // The open creates or truncates only a file of its own.
  fd = open_cloexec(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) {
    const int failure = errno;
    if (failure == ELOOP && is_link(path)) return std::unexpected(lock_file_link_error(path));
    return std::unexpected(IoError::from_errno(failure));
  }
  return OpenLockFile(fd);
}

std::expected<void, IoError> try_lock_exclusive(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

bool is_lock_violation(const IoError& error) {
  return error.has_os_error() && error.raw_os_error() == EWOULDBLOCK;
}

std::expected<void, IoError> unlock_file(int fd) {
  if (::flock(fd, LOCK_UN) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

namespace {

// The lock table is read up to this size: a machine with more locks than
// that gets "another process".
constexpr std::size_t MAX_LOCK_TABLE_BYTES = 4 << 20;
// The mount table and an open file's description, likewise (a file system not found there is
// looked up by the inode alone).
constexpr std::size_t MAX_MOUNT_TABLE_BYTES = 4 << 20;
constexpr std::size_t MAX_FDINFO_BYTES = 64 << 10;

std::optional<std::uint64_t> parse_number(std::string_view text, int base) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::string read_small_file(const char* path, std::size_t limit) {
  std::string text;
  const int fd = open_cloexec(path, O_RDONLY);
  if (fd < 0) return text;
  char buffer[8192];
  while (text.size() < limit) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// One holder's line of the kernel's lock table: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF".
struct HolderLine {
  long pid = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The next line of `text` (taken off it).
std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

// The first `N` space-separated fields of `line`; the count found.
template <std::size_t N>
std::size_t split_fields(std::string_view line, std::string_view (&fields)[N]) {
  std::size_t count = 0;
  while (!line.empty() && count < N) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t stop = line.find_first_of(" \t");
    fields[count++] = line.substr(0, stop);
    line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
  }
  return count;
}

// "major:minor" (in `base`) as a device number.
std::optional<std::uint64_t> parse_device(std::string_view text, int base) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto major = parse_number(text.substr(0, colon), base);
  auto minor = parse_number(text.substr(colon + 1), base);
  if (!major || !minor || *major > 0xFFFFFFFFu || *minor > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint64_t>(::makedev(static_cast<unsigned>(*major), static_cast<unsigned>(*minor)));
}

// Calls `use` with each whole-file lock holder's line of `table` until it answers true.
template <class Use>
void for_each_holder(std::string_view table, Use use) {
  while (!table.empty()) {
    std::string_view fields[8];
    const std::size_t count = split_fields(next_line(table), fields);
    if (count < 6 || fields[1] != "FLOCK") continue;  // a waiter's line has "->" there
    // The file: hexadecimal major and minor device numbers, then the decimal inode.
    const std::string_view file = fields[5];
    const std::size_t last = file.rfind(':');
    if (last == std::string_view::npos) continue;
    auto device = parse_device(file.substr(0, last), 16);
    auto node = parse_number(file.substr(last + 1), 10);
    auto pid = parse_number(fields[4], 10);
    if (!device || !node || !pid || *pid == 0 || *pid > 0x7FFFFFFF) continue;
    if (use(HolderLine{static_cast<long>(*pid), *device, *node})) return;
  }
}

}  // namespace

std::optional<long> lock_holder_in_table(std::string_view table, std::uint64_t device, std::uint64_t inode) {
  std::optional<long> holder;
  for_each_holder(table, [&](const HolderLine& line) {
    if (line.device != device || line.inode != inode) return false;
    holder = line.pid;
    return true;
  });
  return holder;
}

std::optional<long> lock_holder_by_inode(std::string_view table, std::uint64_t inode) {
  std::optional<long> holder;
  std::optional<std::uint64_t> device;
  bool ambiguous = false;
  for_each_holder(table, [&](const HolderLine& line) {
    if (line.inode != inode) return false;
    if (device && *device != line.device) {
      ambiguous = true;
      return true;
    }
    device = line.device;
    if (!holder) holder = line.pid;
    return false;
  });
  if (ambiguous) return std::nullopt;
  return holder;
}

std::optional<std::uint64_t> mount_id_in_fdinfo(std::string_view fdinfo) {
  while (!fdinfo.empty()) {
    std::string_view fields[2];
    if (split_fields(next_line(fdinfo), fields) == 2 && fields[0] == "mnt_id:") return parse_number(fields[1], 10);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> mount_device_in_table(std::string_view mountinfo, std::uint64_t mount_id) {
  while (!mountinfo.empty()) {
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the mount's id, its
    // parent's, and the decimal device numbers of its file system.
    std::string_view fields[3];
    if (split_fields(next_line(mountinfo), fields) < 3) continue;
    if (parse_number(fields[0], 10) != mount_id) continue;
    return parse_device(fields[2], 10);
  }
  return std::nullopt;
}

std::optional<long> find_lock_holder(std::string_view table, const LockedFileIds& file) {
  if (auto holder = lock_holder_in_table(table, file.device, file.inode)) return holder;
  if (file.mount_device && *file.mount_device != file.device) {
    if (auto holder = lock_holder_in_table(table, *file.mount_device, file.inode)) return holder;
  }
  return lock_holder_by_inode(table, file.inode);
}

std::string describe_lock_holder(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return "another process";
  LockedFileIds file{info.st_dev, info.st_ino, std::nullopt};
  // The lock table names a file by its file system's device, which is not always the one fstat
  // gives (a btrfs subvolume has a device of its own): the mount the file lies on tells it.
  const std::string fdinfo_path = "/proc/self/fdinfo/" + std::to_string(fd);
  if (auto mount = mount_id_in_fdinfo(read_small_file(fdinfo_path.c_str(), MAX_FDINFO_BYTES))) {
    file.mount_device = mount_device_in_table(read_small_file("/proc/self/mountinfo", MAX_MOUNT_TABLE_BYTES), *mount);
  }
  const std::string table = read_small_file("/proc/locks", MAX_LOCK_TABLE_BYTES);
  const auto pid = find_lock_holder(table, file);
  if (!pid) return "another process";
  if (*pid == static_cast<long>(::getpid())) return "this process";
  const std::string comm_path = "/proc/" + std::to_string(*pid) + "/comm";
  std::string name = read_small_file(comm_path.c_str(), 64);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  if (name.empty()) return "process " + std::to_string(*pid);
  return "process " + std::to_string(*pid) + " (" + name + ")";
}

boost::asio::awaitable<std::expected<FileLockGuard, IoError>> wait_for_file_lock(
    std::filesystem::path lock_path, LockClock clock) {
  if (!clock) {
    clock = [] { return std::chrono::steady_clock::now(); };
  }
  auto opened = open_lock_file(lock_path);
  if (!opened) {
    co_await sleep_for(LOCK_REOPEN_DELAY);
    opened = open_lock_file(lock_path);
    if (!opened) {
      co_return std::unexpected(opened.error());
    }
  }
  OpenLockFile file = std::move(*opened);
  const auto start = clock();
  std::chrono::nanoseconds delay = LOCK_POLL_INITIAL_DELAY;
  bool reported = false;
  bool told_holder = false;
  while (true) {
    auto locked = try_lock_exclusive(file.fd());
    if (locked) {
      co_return FileLockGuard(file.release());
    }
    if (!is_lock_violation(locked.error())) {
      co_return std::unexpected(locked.error());
    }
    if (!told_holder) {
      told_holder = true;
      if (base::log_enabled(base::LogLevel::Info)) {
        const std::string holder = describe_lock_holder(file.fd());
        const base::LogLevel level = holder == "this process" ? base::LogLevel::Debug : base::LogLevel::Info;
        base::kestrine_log(level, FILE_LOCK_LOG_TARGET, "Waiting for lock {} held by {}", quoted(lock_path), holder);
      }
    }
    if (!reported) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock() - start);
      if (waited >= LOCK_WAIT_REPORT_AFTER) {
        base::kestrine_log(base::LogLevel::Warn, FILE_LOCK_LOG_TARGET,
                           "Still waiting for lock {} held by another process after {} seconds",
                           quoted(lock_path), waited.count());
        reported = true;
      }
    }
    co_await sleep_for(delay);
    delay = std::min(delay * 2, LOCK_POLL_MAX_DELAY);
  }
}

std::expected<std::filesystem::path, IoError> lock_path_for(const std::filesystem::path& protected_path,
                                                            bool create_parent) {
  // The last component, ignoring trailing separators and "." components.
  std::filesystem::path path = protected_path;
  while (true) {
    std::string text = path.string();
    if (text.size() > 1 && text.back() == '/') {
      text.pop_back();
      path = text;
      continue;
    }
    if (path.filename() == "." && path.has_parent_path() && path.parent_path() != path) {
      path = path.parent_path();
      continue;
    }
    break;
  }
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(
        IoError::custom(IoErrorKind::Other, "Acquiring file lock on path with no file"));
  }
  const std::filesystem::path parent = path.parent_path();
  if (create_parent) {
    struct stat info;
    if (::stat(parent.c_str(), &info) != 0) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) {
        return std::unexpected(IoError::from_errno(ec.value()));
      }
    }
  }
  char resolved[PATH_MAX];
  if (::realpath(parent.c_str(), resolved) == nullptr) {
    return std::unexpected(IoError::last_os_error());
  }
  std::filesystem::path lock_path(resolved);
  lock_path /= name.string() + std::string(LOCK_FILE_SUFFIX);
  return lock_path;
}

boost::asio::awaitable<std::expected<FileLockGuard, IoError>> acquire_file_lock(
    std::filesystem::path protected_path, bool create_parent, LockClock clock) {
  auto lock_path = lock_path_for(protected_path, create_parent);
  if (!lock_path) {
    co_return std::unexpected(lock_path.error());
  }
  // Made before the co_await: g++ 12 may destroy temporaries of a co_await
  // expression twice.
  auto waiting = wait_for_file_lock(*lock_path, std::move(clock));
  auto guard = co_await std::move(waiting);
  if (!guard) {
    co_return std::unexpected(IoError::custom(
        IoErrorKind::Other, "Failed to acquire lock file " + quoted(*lock_path) + ": " + guard.error().to_string()));
  }
  co_return std::move(*guard);
}

}  // namespace kestrine::io
