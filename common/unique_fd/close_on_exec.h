// Descriptors that a started program never inherits: setting close-on-exec on a descriptor a
// library opened without it, and closing every descriptor above the standard streams before the
// program executes itself again.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vellumo::common {

// Sets close-on-exec on `fd`; false when the descriptor cannot be changed.
inline bool set_close_on_exec(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return (flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Sets close-on-exec on every descriptor above standard error: for a library that opens its own
// (curl's wake-up pair) without the flag where nothing can reach them. Nothing this program
// holds is meant to be inherited (a child gets its standard streams only), so the flag is right
// on any descriptor it meets, another thread's included.
inline void set_close_on_exec_above_stderr() noexcept {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return;
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own) set_close_on_exec(static_cast<int>(fd));
  }
  ::closedir(listing);
}

// Closes every descriptor above standard error (a program about to execute itself keeps only
// its three standard streams). The kernel's range close first; where it is missing, each open
// descriptor listed in /proc/self/fd, then every number up to the limit.
inline void close_descriptors_above_stderr() noexcept {
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
  std::vector<int> open;
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own) open.push_back(static_cast<int>(fd));
    }
    ::closedir(listing);
    for (const int fd : open) ::close(fd);
    return;
  }
  rlimit limit{};
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t fd = 3; fd < last; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace vellumo::common
