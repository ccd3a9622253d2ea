#include "kestrine/storage/descriptor_room.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace kestrine::storage {

namespace {

// The largest room made so far (0: none).
std::atomic<int> made_room{0};

}  // namespace

bool descriptor_room_made(int count) { return made_room.load(std::memory_order_acquire) >= count; }

void reserve_descriptor_room(int count) {
  if (count <= 0 || descriptor_room_made(count)) return;
  int room = count;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    room = static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(count), limit.rlim_cur));
  }
  // A duplicate at the highest number the room holds makes the table that
  // large at once; it is closed straight away. Any descriptor serves as the
  // source: one of the folder "/" opened for nothing but its number.
  if (room > 1) {
    const int source = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (source >= 0) {
      const int high = ::fcntl(source, F_DUPFD_CLOEXEC, room - 1);
      if (high >= 0) ::close(high);
      ::close(source);
    }
  }
  int seen = made_room.load(std::memory_order_relaxed);
  while (seen < count && !made_room.compare_exchange_weak(seen, count, std::memory_order_release)) {
  }
}

}  // namespace kestrine::storage
