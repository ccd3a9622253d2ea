/*
 * Turns a path of any length into a folder descriptor and a name the kernel accepts, and opens or
 * creates folders on top of that. `PathAt::of` passes a short path through untouched and sends the
 * parent of a long one to `open_folder_chain`; `open_folder_at` opens what `PathAt::of` yields,
 * and `create_folders_at` tries that first, then walks the path one component at a time. Both
 * walks hold a single folder open, closing it once the next is reached or the step fails.
 */
#include "kestrine/io/driver/path_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace kestrine::io {

namespace {

std::unexpected<IoError> os_error() { return std::unexpected(IoError::last_os_error()); }
// For a code saved before a close, which may change errno itself.
std::unexpected<IoError> errno_error(int code) { return std::unexpected(IoError::from_errno(code)); }

// `text` without the slashes that end it (the root keeps its one).
std::string_view trimmed(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Opens the folder `text` (any length) as O_PATH: piece after piece, each at
// most kLongestPathArgument bytes, cut at a slash, relative to the one before.
std::expected<int, IoError> open_folder_chain(std::string_view text) {
  int at = AT_FDCWD;
  const auto close_at = [&at] {
    if (at != AT_FDCWD) ::close(at);
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.size();
    if (text.size() - begin > kLongestPathArgument) {
      // The last slash that keeps the piece within the limit. With 5000 bytes and slashes at 4000
      // and 4500, the first piece is bytes 0 to 3999 and the next starts at 4001, whose 999 bytes
      // go whole.
      end = text.rfind('/', begin + kLongestPathArgument);
      // The first piece of an absolute path keeps its leading slash.
      if (end == std::string_view::npos || end < begin || (end == begin && begin != 0)) {
        close_at();
        return errno_error(ENAMETOOLONG);
      }
      if (end == 0) end = 1;
    }
    const std::string piece(text.substr(begin, end - begin));
    // The slashes after the cut are skipped: a piece starting with one would be absolute, and
    // openat would ignore `at` and start from the root.
    begin = end;
    while (begin < text.size() && text[begin] == '/') ++begin;
    if (piece.empty()) continue;
    const int next = ::openat(at, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int error = errno;
    close_at();
    if (next < 0) return errno_error(error);
    at = next;
  }
  if (at == AT_FDCWD) return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return at;
}

}  // namespace

std::expected<PathAt, IoError> PathAt::of(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, kNulInPathText));
  }
  if (text.size() <= kLongestPathArgument) return PathAt(AT_FDCWD, false, text);
  const std::string_view whole = trimmed(text);
  const std::size_t slash = whole.rfind('/');
  // One component longer than the limit has no folder to be cut at.
  if (slash == std::string_view::npos) return errno_error(ENAMETOOLONG);
  // For a lone leading slash the parent is "/", not an empty text.
  const std::string_view parent = slash == 0 ? whole.substr(0, 1) : whole.substr(0, slash);
  auto folder = open_folder_chain(parent);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return PathAt(*folder, true, std::string(whole.substr(slash + 1)));
}

// The source is left owning nothing, so the folder is closed once.
PathAt::PathAt(PathAt&& other) noexcept
    : folder_(std::exchange(other.folder_, AT_FDCWD)), owned_(std::exchange(other.owned_, false)),
      name_(std::move(other.name_)) {}

PathAt::~PathAt() {
  if (owned_ && folder_ >= 0) ::close(folder_);
}

std::expected<int, IoError> open_folder_at(const std::filesystem::path& path, int open_flags) {
  auto at = PathAt::of(path);
  if (!at) return std::unexpected(std::move(at.error()));
  for (;;) {
    const int fd = ::openat(at->folder(), at->name(), open_flags | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return fd;
    // The error is built before `at` is destroyed, whose close could change errno.
    if (errno != EINTR) return os_error();
  }
}

std::expected<void, IoError> create_folders_at(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, kNulInPathText));
  }
  // The usual case, a folder already there, costs one walk.
  if (auto there = open_folder_at(path, O_PATH); there) {
    ::close(*there);
    return {};
  }
  const std::string_view whole = trimmed(text);
  int at = whole.starts_with('/') ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
  // Compared with -1 exactly, since AT_FDCWD is negative too.
  if (at == -1) return os_error();
  const auto close_at = [&at] {
    if (at != AT_FDCWD) ::close(at);
  };
  std::size_t begin = 0;
  while (begin < whole.size()) {
    std::size_t end = whole.find('/', begin);
    if (end == std::string_view::npos) end = whole.size();
    const std::string name(whole.substr(begin, end - begin));
    begin = end + 1;
    // "/a//b" yields "", "a", "", "b"; the empty ones name no folder. A ".." is opened like any
    // other name.
    if (name.empty() || name == ".") continue;
    int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // EEXIST means someone else made the entry since the open above; the second open then
      // decides whether it is a folder. Folders made before a later failure stay.
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
        const int error = errno;
        close_at();
        return errno_error(error);
      }
      next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    const int error = errno;
    close_at();
    if (next < 0) return errno_error(error);
    at = next;
  }
  close_at();
  return {};
}

}  // namespace kestrine::io
