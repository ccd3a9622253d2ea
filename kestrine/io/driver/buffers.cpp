#include "kestrine/io/driver/buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <new>
#include <vector>

namespace kestrine::io {

namespace {

// Size classes of the mapped buffers: eight to each doubling, so that a
// buffer maps at most an eighth more than it asked for and buffers of nearby
// sizes (the chunks of a file) share a class.
constexpr std::size_t CLASSES_PER_DOUBLING = 8;
constexpr std::size_t CLASS_COUNT = 64 * CLASSES_PER_DOUBLING;

std::size_t page_rounded(std::size_t size) {
  static const std::size_t page = [] {
    const long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
  }();
  return (size + page - 1) / page * page;
}

// The class of `size` (at least LARGE_BUFFER_BYTES) and the bytes mapped for it.
std::pair<std::size_t, std::size_t> size_class(std::size_t size) {
  const unsigned top = 63u - static_cast<unsigned>(__builtin_clzll(size));
  const std::size_t base = std::size_t{1} << top;
  const std::size_t step = base / CLASSES_PER_DOUBLING;
  const std::size_t steps = (size - base + step - 1) / step;
  return {top * CLASSES_PER_DOUBLING + steps, page_rounded(base + steps * step)};
}

// Freed mappings by class, shared by every thread.
struct Cache {
  std::mutex mutex;
  std::array<std::vector<void*>, CLASS_COUNT + 1> free;
  std::size_t bytes = 0;
};

Cache& cache() {
  static Cache* shared = new Cache();  // lives until the process ends: buffers may go after static teardown
  return *shared;
}

}  // namespace

std::uint8_t* allocate_buffer(std::size_t size) {
  if (!LARGE_BUFFERS_MAPPED || size < LARGE_BUFFER_BYTES) return new std::uint8_t[size];
  const auto [index, mapped] = size_class(size);
  {
    Cache& kept = cache();
    std::lock_guard hold(kept.mutex);
    auto& free = kept.free[index];
    if (!free.empty()) {
      void* data = free.back();
      free.pop_back();
      kept.bytes -= mapped;
      return static_cast<std::uint8_t*>(data);
    }
  }
  void* data = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(data);
}

void free_buffer(std::uint8_t* data, std::size_t size) noexcept {
  if (data == nullptr) return;
  if (!LARGE_BUFFERS_MAPPED || size < LARGE_BUFFER_BYTES) {
    delete[] data;
    return;
  }
  const auto [index, mapped] = size_class(size);
  {
    Cache& kept = cache();
    std::lock_guard hold(kept.mutex);
    if (kept.bytes + mapped <= LARGE_BUFFER_CACHE_BYTES) {
      try {
        kept.free[index].push_back(data);
        kept.bytes += mapped;
        return;
      } catch (const std::bad_alloc&) {
        // No room to note it: the mapping goes back below.
      }
    }
  }
  ::munmap(data, mapped);
}

std::size_t cached_buffer_bytes() {
  Cache& kept = cache();
  std::lock_guard hold(kept.mutex);
  return kept.bytes;
}

}  // namespace kestrine::io
