/*
 * Reads a regular file in chunks into a growing string and turns each failure into a kind plus an
 * errno value, which the second function renders as text. The type checks come before the first
 * read, and the bound is enforced on every chunk.
 */
#include "common/small_file/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/os_error/os_error.h"
#include "common/unique_fd/unique_fd.h"

namespace vellumo::common {

std::expected<std::string, SmallFileError> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  using Kind = SmallFileError::Kind;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(SmallFileError{Kind::cannot_open, errno});
  struct stat facts {};
  if (::fstat(fd.get(), &facts) != 0) return std::unexpected(SmallFileError{Kind::cannot_open, errno});
  // Opening a folder read-only succeeds, so it is told apart here and reported as a read failure.
  if (S_ISDIR(facts.st_mode)) return std::unexpected(SmallFileError{Kind::cannot_read, EISDIR});
  if (!S_ISREG(facts.st_mode)) return std::unexpected(SmallFileError{Kind::cannot_open, EINVAL});
  std::string text;
  std::array<char, 16384> buffer;
  for (;;) {
    // One byte more than the bound allows, so a file just over it is told apart.
    const std::size_t want = std::min(buffer.size(), max_bytes - text.size() + 1);
    const ssize_t got = ::read(fd.get(), buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SmallFileError{Kind::cannot_read, errno});
    }
    if (got == 0) return text;
    const auto count = static_cast<std::size_t>(got);
    // The text never exceeds the bound here, so the subtraction cannot wrap. With a bound of 10
    // and 10 bytes held, one more byte gives 1 > 0 and fails, while end of file returns the 10.
    if (count > max_bytes - text.size()) return std::unexpected(SmallFileError{Kind::too_large, 0});
    text.append(buffer.data(), count);
  }
}

std::string small_file_error_text(const SmallFileError& error) {
  if (error.kind == SmallFileError::Kind::too_large) return "file too large";
  return os_error_text(error.os_error);
}

}  // namespace vellumo::common
