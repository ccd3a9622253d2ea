// The worker's own `malloc`, `calloc`, `realloc` and aligned allocations (`memalign`,
// `aligned_alloc`, `posix_memalign`, `valloc`, `pvalloc`): each passes the request on to the C library's
// allocator and notes a block it refused, so that a library that handles its allocation failure
// itself (and answers as if the document were empty or unreadable) cannot pass its answer off as
// the document's. The sanitized builds keep the sanitizers' allocator.
#include <cerrno>
#include <cstddef>

#include "src/core/plugins/rag/library_memory.h"

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)

extern "C" {

void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);

void* malloc(std::size_t size) noexcept {
  void* block = __libc_malloc(size);
  if (block == nullptr && size != 0) vellumo::core::plugins::rag::note_refused_allocation();
  return block;
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  void* block = __libc_calloc(count, size);
  if (block == nullptr && count != 0 && size != 0) vellumo::core::plugins::rag::note_refused_allocation();
  return block;
}

void* realloc(void* block, std::size_t size) noexcept {
  void* moved = __libc_realloc(block, size);
  if (moved == nullptr && size != 0) vellumo::core::plugins::rag::note_refused_allocation();
  return moved;
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr && size != 0) vellumo::core::plugins::rag::note_refused_allocation();
  return block;
}

// An alignment that is not a power of two is the caller's mistake (EINVAL), not a refusal.
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  return memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  const int saved = errno;
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr && size != 0) {
    errno = saved;
    vellumo::core::plugins::rag::note_refused_allocation();
    return ENOMEM;
  }
  errno = saved;
  *out = block;
  return 0;
}

void* valloc(std::size_t size) noexcept {
  void* block = __libc_valloc(size);
  if (block == nullptr && size != 0) vellumo::core::plugins::rag::note_refused_allocation();
  return block;
}

void* pvalloc(std::size_t size) noexcept {
  void* block = __libc_pvalloc(size);
  if (block == nullptr && size != 0) vellumo::core::plugins::rag::note_refused_allocation();
  return block;
}

}  // extern "C"

#endif
