// The worker's own `malloc`, `calloc` and `realloc`: each passes the request on to the C library's
// allocator and notes a block it refused, so that a library that handles its allocation failure
// itself (and answers as if the document were empty or unreadable) cannot pass its answer off as
// the document's. The sanitized builds keep the sanitizers' allocator.
#include <cstddef>

#include "src/core/plugins/rag/library_memory.h"

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)

extern "C" {

void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);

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

}  // extern "C"

#endif
