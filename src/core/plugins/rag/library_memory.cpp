#include "src/core/plugins/rag/library_memory.h"

#include <malloc.h>
#include <unicode/uclean.h>
#include <unicode/utypes.h>

#include <atomic>
#include <cstdlib>

#include "src/core/plugins/rag/document_budget.h"

namespace vellumo::core::plugins::rag {

namespace {

// Counted by the heap's own size of each block, so that a block a library took from the heap
// before its functions were set can be given back through ours (the count never goes below zero).
std::atomic<std::uint64_t> g_held{0};

bool may_hold(std::uint64_t more) {
  std::uint64_t held = g_held.load(std::memory_order_relaxed);
  const std::uint64_t limit = structure_limit_in_force();
  do {
    if (more > limit || held > limit - more) return false;
  } while (!g_held.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
  return true;
}

void give_back(std::uint64_t bytes) {
  std::uint64_t held = g_held.load(std::memory_order_relaxed);
  while (!g_held.compare_exchange_weak(held, held > bytes ? held - bytes : 0, std::memory_order_relaxed)) {
  }
}

// The heap's rounding past the size asked for: counted without a check (a few bytes a block).
void count_rounding(std::uint64_t given, std::uint64_t asked) {
  if (given > asked) {
    g_held.fetch_add(given - asked, std::memory_order_relaxed);
  } else {
    give_back(asked - given);
  }
}

void* icu_allocate(const void*, std::size_t size) { return library_allocate(size); }
void* icu_reallocate(const void*, void* block, std::size_t size) { return library_reallocate(block, size); }
void icu_release(const void*, void* block) { library_release(block); }

}  // namespace

void* library_allocate(std::size_t size) {
  // The size asked for is held before the block exists: the limit decides whether it is asked.
  if (!may_hold(size)) return nullptr;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    give_back(size);
    return nullptr;
  }
  count_rounding(::malloc_usable_size(block), size);
  return block;
}

void* library_reallocate(void* block, std::size_t size) {
  if (block == nullptr) return library_allocate(size);
  if (size == 0) {
    library_release(block);
    return nullptr;
  }
  const std::uint64_t old = ::malloc_usable_size(block);
  const std::uint64_t growth = size > old ? size - old : 0;
  if (!may_hold(growth)) return nullptr;
  void* moved = std::realloc(block, size);
  if (moved == nullptr) {
    give_back(growth);  // the old block stays, counted as it was
    return nullptr;
  }
  count_rounding(::malloc_usable_size(moved), old + growth);
  return moved;
}

void library_release(void* block) {
  if (block == nullptr) return;
  give_back(::malloc_usable_size(block));
  std::free(block);
}

std::uint64_t library_memory_held() { return g_held.load(std::memory_order_relaxed); }

namespace {
std::atomic<std::uint64_t> g_refused{0};
}  // namespace

void note_refused_allocation() noexcept { g_refused.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t refused_allocations() noexcept { return g_refused.load(std::memory_order_relaxed); }

bool install_library_memory() {
  static const bool installed = [] {
    UErrorCode status = U_ZERO_ERROR;
    u_setMemoryFunctions(nullptr, &icu_allocate, &icu_reallocate, &icu_release, &status);
    return U_SUCCESS(status);
  }();
  return installed;
}

}  // namespace vellumo::core::plugins::rag
