#include "kestrine/io/driver/buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <new>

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

// A freed mapping while the cache keeps it: its own first bytes hold its
// place in the order of freeing and in its class.
struct Kept {
  Kept* older;
  Kept* newer;
  Kept* next_in_class;  // freed before it
  Kept* previous_in_class;
  std::size_t index;
  std::size_t mapped;
};
static_assert(sizeof(Kept) <= LARGE_BUFFER_BYTES);

// Freed mappings by class, shared by every thread. A class hands out the one
// freed last (its pages are the likeliest to be warm); when a freed mapping
// does not fit, the ones freed longest ago make room, whatever their class: a
// restore and a commit ask for other sizes than the work before them, and
// mappings nobody asks for again would otherwise hold the room for good.
struct Cache {
  std::mutex mutex;
  std::array<Kept*, CLASS_COUNT + 1> newest_of_class{};
  Kept* newest = nullptr;
  Kept* oldest = nullptr;
  std::size_t bytes = 0;

  void take_out(Kept* kept) {
    (kept->older != nullptr ? kept->older->newer : oldest) = kept->newer;
    (kept->newer != nullptr ? kept->newer->older : newest) = kept->older;
    (kept->previous_in_class != nullptr ? kept->previous_in_class->next_in_class : newest_of_class[kept->index]) =
        kept->next_in_class;
    if (kept->next_in_class != nullptr) kept->next_in_class->previous_in_class = kept->previous_in_class;
    bytes -= kept->mapped;
  }

  void put_in(Kept* kept) {
    kept->older = newest;
    kept->newer = nullptr;
    (newest != nullptr ? newest->newer : oldest) = kept;
    newest = kept;
    kept->previous_in_class = nullptr;
    kept->next_in_class = newest_of_class[kept->index];
    if (kept->next_in_class != nullptr) kept->next_in_class->previous_in_class = kept;
    newest_of_class[kept->index] = kept;
    bytes += kept->mapped;
  }
};

Cache& cache() {
  static Cache* shared = new Cache();  // lives until the process ends: buffers may go after static teardown
  return *shared;
}

// Whether a buffer of `size` bytes comes from the general heap.
bool from_general_heap(std::size_t size) {
  return !LARGE_BUFFERS_MAPPED || size < LARGE_BUFFER_BYTES || base::address_sanitizer_watches_heap();
}

}  // namespace

std::uint8_t* allocate_buffer(std::size_t size) {
  if (from_general_heap(size)) return new std::uint8_t[size];
  const auto [index, mapped] = size_class(size);
  {
    Cache& kept = cache();
    std::lock_guard hold(kept.mutex);
    if (Kept* reused = kept.newest_of_class[index]) {
      kept.take_out(reused);
      return reinterpret_cast<std::uint8_t*>(reused);
    }
  }
  void* data = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(data);
}

void free_buffer(std::uint8_t* data, std::size_t size) noexcept {
  if (data == nullptr) return;
  if (from_general_heap(size)) {
    delete[] data;
    return;
  }
  const auto [index, mapped] = size_class(size);
  if (mapped > LARGE_BUFFER_CACHE_BYTES) {
    ::munmap(data, mapped);
    return;
  }
  Kept* given_back = nullptr;  // the ones that made room, linked through `older`
  {
    Cache& kept = cache();
    std::lock_guard hold(kept.mutex);
    while (kept.bytes + mapped > LARGE_BUFFER_CACHE_BYTES) {
      Kept* oldest = kept.oldest;
      kept.take_out(oldest);
      oldest->older = given_back;
      given_back = oldest;
    }
    kept.put_in(new (data) Kept{nullptr, nullptr, nullptr, nullptr, index, mapped});
  }
  while (given_back != nullptr) {
    Kept* next = given_back->older;
    ::munmap(given_back, given_back->mapped);
    given_back = next;
  }
}

std::size_t cached_buffer_bytes() {
  Cache& kept = cache();
  std::lock_guard hold(kept.mutex);
  return kept.bytes;
}

}  // namespace kestrine::io
