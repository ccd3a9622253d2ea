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

std::expected<OpenLockFile, IoError> open_lock_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put in the lock file's place cannot hold the open.
  int fd = open_cloexec(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd >= 0) {
    return OpenLockFile(fd);
  }
  // A link in the lock file's place is refused (ELOOP), never followed: the
  // open creates or truncates only a file of its own.
  fd = open_cloexec(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) {
    return std::unexpected(IoError::last_os_error());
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

}  // namespace

std::optional<long> lock_holder_in_table(std::string_view table, std::uint64_t device, std::uint64_t inode) {
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
    std::string_view fields[8];
    std::size_t count = 0;
    while (!line.empty() && count < 8) {
      const std::size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::size_t stop = line.find(' ');
      fields[count++] = line.substr(0, stop);
      line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
    }
    if (count < 6 || fields[1] != "FLOCK") continue;  // a waiter's line has "->" there
    const std::string_view file = fields[5];
    const std::size_t first = file.find(':');
    const std::size_t second = first == std::string_view::npos ? first : file.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    auto major = parse_number(file.substr(0, first), 16);
    auto minor = parse_number(file.substr(first + 1, second - first - 1), 16);
    auto node = parse_number(file.substr(second + 1), 10);
    auto pid = parse_number(fields[4], 10);
    if (!major || !minor || !node || !pid || *pid == 0 || *pid > 0x7FFFFFFF) continue;
    if (*major != ::major(device) || *minor != ::minor(device) || *node != inode) continue;
    return static_cast<long>(*pid);
  }
  return std::nullopt;
}

std::string describe_lock_holder(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return "another process";
  const std::string table = read_small_file("/proc/locks", MAX_LOCK_TABLE_BYTES);
  const auto pid = lock_holder_in_table(table, info.st_dev, info.st_ino);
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
    co_return std::unexpected(
        IoError::custom(IoErrorKind::Other, "Failed to acquire lock file " + quoted(*lock_path)));
  }
  co_return std::move(*guard);
}

}  // namespace kestrine::io
