/*
 * Compares a file with the given bytes through one descriptor: type and size are checked first,
 * then chunks are matched until the first difference or the file's end.
 */
#include "common/same_content/same_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/unique_fd/unique_fd.h"

namespace vellumo::common {

bool file_holds_exactly(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return false;
  struct stat facts {};
  // Asked of the descriptor, so the answer is about the file being read even if the path is
  // replaced meanwhile.
  if (::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return false;
  if (facts.st_size < 0 || static_cast<std::size_t>(facts.st_size) != bytes.size()) return false;
  std::array<char, 16384> buffer;
  std::size_t compared = 0;
  for (;;) {
    // One byte more than is left, so a file that grew since the size was read is told apart.
    const std::size_t want = std::min(buffer.size(), bytes.size() - compared + 1);
    const ssize_t got = ::read(fd.get(), buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return compared == bytes.size();
    const auto count = static_cast<std::size_t>(got);
    // Must come before the memcmp, which would otherwise run past the end of `bytes`: with 5 left,
    // a read of 6 stops here.
    if (count > bytes.size() - compared) return false;
    if (std::memcmp(buffer.data(), bytes.data() + compared, count) != 0) return false;
    compared += count;
  }
}

}  // namespace vellumo::common
