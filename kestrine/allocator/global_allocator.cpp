#include "kestrine/allocator/global_allocator.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <mimalloc.h>

namespace kestrine::allocator {

namespace {
constexpr std::size_t kDefaultAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

constinit std::atomic<const base::AllocatorObject*> g_chosen{nullptr};

// How long memory freed to the general-purpose allocator stays committed for
// the next allocation before it goes back to the system. Its own default (25
// ms) hands the receive buffers of a transfer back between two reads, so that
// every read lands on fresh pages and pays a page fault per 4 KiB: a 1 GiB
// download over gRPC then takes about 250,000 faults, a fifth of its CPU time.
// Held a second, they are reused (about 75,000); freed memory still goes back,
// a second later. MIMALLOC_DECOMMIT_DELAY set in the environment still decides.
constexpr long FREED_MEMORY_KEPT_MS = 1000;

// Reads the variable straight from the environment block: getenv does not
// allocate, which matters inside the first allocation.
const base::AllocatorObject& choose() {
  // C malloc is the general-purpose allocator's whichever heap is chosen here.
  mi_option_set_default(mi_option_decommit_delay, FREED_MEMORY_KEPT_MS);
  const base::AllocatorChoice choice = base::allocator_choice_for(std::getenv("KESTRINE_ALLOCATOR"));
  if (choice.tracking) {
    base::enable_tracking();
  }
  const base::AllocatorObject* chosen =
      choice.system ? &base::system_allocator() : &base::general_allocator();
  const base::AllocatorObject* expected = nullptr;
  if (!g_chosen.compare_exchange_strong(expected, chosen, std::memory_order_acq_rel)) {
    return *expected;
  }
  return *chosen;
}

inline const base::AllocatorObject& chosen() {
  const base::AllocatorObject* current = g_chosen.load(std::memory_order_acquire);
  return current != nullptr ? *current : choose();
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  while (true) {
    void* block = dispatch_alloc(size, alignment);
    if (block != nullptr) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_nothrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate_or_throw(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
}  // namespace

const base::AllocatorObject& select_allocator() { return chosen(); }

bool is_installed() { return true; }

void* dispatch_alloc(std::size_t size, std::size_t alignment) {
  void* block = chosen().alloc(alignment, size);
  if (block != nullptr && base::tracking_enabled()) base::record_alloc(block, size);
  return block;
}

void* dispatch_alloc_zeroed(std::size_t size, std::size_t alignment) {
  void* block = chosen().alloc_zeroed(alignment, size);
  if (block != nullptr && base::tracking_enabled()) base::record_alloc(block, size);
  return block;
}

void dispatch_dealloc(void* pointer, std::size_t size, std::size_t alignment) {
  if (pointer == nullptr) return;
  if (base::tracking_enabled()) base::record_free(pointer);
  chosen().dealloc(pointer, alignment, size);
}

void* dispatch_realloc(void* pointer, std::size_t alignment, std::size_t old_size, std::size_t new_size) {
  void* block = chosen().realloc(pointer, alignment, old_size, new_size);
  if (base::tracking_enabled()) base::record_realloc(pointer, block, new_size);
  return block;
}

}  // namespace kestrine::allocator

// ---------------------------------------------------------------------------
// Every form of the global allocation functions.

using kestrine::allocator::dispatch_dealloc;

namespace {
constexpr std::size_t kNew = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
std::size_t aligned(std::align_val_t a) {
  return static_cast<std::size_t>(a) < kNew ? kNew : static_cast<std::size_t>(a);
}
}  // namespace

void* operator new(std::size_t size) { return kestrine::allocator::allocate_or_throw(size, kNew); }
void* operator new[](std::size_t size) { return kestrine::allocator::allocate_or_throw(size, kNew); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return kestrine::allocator::allocate_nothrow(size, kNew);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return kestrine::allocator::allocate_nothrow(size, kNew);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return kestrine::allocator::allocate_or_throw(size, aligned(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return kestrine::allocator::allocate_or_throw(size, aligned(a));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return kestrine::allocator::allocate_nothrow(size, aligned(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return kestrine::allocator::allocate_nothrow(size, aligned(a));
}

void operator delete(void* p) noexcept { dispatch_dealloc(p, 0, kNew); }
void operator delete[](void* p) noexcept { dispatch_dealloc(p, 0, kNew); }
void operator delete(void* p, std::size_t size) noexcept { dispatch_dealloc(p, size, kNew); }
void operator delete[](void* p, std::size_t size) noexcept { dispatch_dealloc(p, size, kNew); }
void operator delete(void* p, const std::nothrow_t&) noexcept { dispatch_dealloc(p, 0, kNew); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { dispatch_dealloc(p, 0, kNew); }
void operator delete(void* p, std::align_val_t a) noexcept { dispatch_dealloc(p, 0, aligned(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { dispatch_dealloc(p, 0, aligned(a)); }
void operator delete(void* p, std::size_t size, std::align_val_t a) noexcept {
  dispatch_dealloc(p, size, aligned(a));
}
void operator delete[](void* p, std::size_t size, std::align_val_t a) noexcept {
  dispatch_dealloc(p, size, aligned(a));
}
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  dispatch_dealloc(p, 0, aligned(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  dispatch_dealloc(p, 0, aligned(a));
}
