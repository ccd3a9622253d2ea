// Allocator objects: the system heap, the general-purpose allocator, the two
// locked heaps behind the library's large chunks and buffers, and the
// allocation tracking that streams every event to "allocations.dmp".
//
// Everything here is constant-initialised: the program-wide allocator uses it
// from the very first allocation of the process, before any constructor runs.
//
// Where AddressSanitizer watches the heap (sanitizer_heap.h), every allocator
// object hands its calls to the sanitizer's heap instead (malloc,
// posix_memalign, realloc and free), so that each block is one of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

namespace kestrine::base {

// Four operations, in this order. Alignments are powers of two; a null result
// means failure. Two batch forms follow them: one block per slot of `out`
// (each slot null on failure), and the release of every non-null pointer of
// `pointers`; by default one call of the single form per block.
class AllocatorObject {
 public:
  virtual void* alloc(std::size_t alignment, std::size_t size) const = 0;
  virtual void dealloc(void* pointer, std::size_t alignment, std::size_t size) const = 0;
  virtual void* alloc_zeroed(std::size_t alignment, std::size_t size) const = 0;
  virtual void* realloc(void* pointer, std::size_t alignment, std::size_t old_size,
                        std::size_t new_size) const = 0;
  virtual void alloc_many(std::size_t alignment, std::size_t size, std::span<void*> out) const;
  virtual void dealloc_many(std::span<void* const> pointers, std::size_t alignment, std::size_t size) const;

 protected:
  constexpr AllocatorObject() = default;
  ~AllocatorObject() = default;
};

// glibc's own heap, called through the __libc_* entry points looked up in libc
// itself, so that it stays the system heap even when the general-purpose
// allocator replaces malloc (and exports the same __libc_* names) for the process.
class SystemAllocator final : public AllocatorObject {
 public:
  constexpr SystemAllocator() = default;
  void* alloc(std::size_t alignment, std::size_t size) const override;
  void dealloc(void* pointer, std::size_t alignment, std::size_t size) const override;
  void* alloc_zeroed(std::size_t alignment, std::size_t size) const override;
  void* realloc(void* pointer, std::size_t alignment, std::size_t old_size,
                std::size_t new_size) const override;
};

// The general-purpose, thread-caching allocator (mimalloc's aligned calls).
class GeneralAllocator final : public AllocatorObject {
 public:
  constexpr GeneralAllocator() = default;
  void* alloc(std::size_t alignment, std::size_t size) const override;
  void dealloc(void* pointer, std::size_t alignment, std::size_t size) const override;
  void* alloc_zeroed(std::size_t alignment, std::size_t size) const override;
  void* realloc(void* pointer, std::size_t alignment, std::size_t old_size,
                std::size_t new_size) const override;
};

// The general-purpose allocator behind a mutex, used from many threads one at
// a time; records its events like the global entry points when tracking is on.
// A batch takes the mutex once for all its blocks.
class LockedHeap final : public AllocatorObject {
 public:
  constexpr LockedHeap() = default;
  void* alloc(std::size_t alignment, std::size_t size) const override;
  void dealloc(void* pointer, std::size_t alignment, std::size_t size) const override;
  void* alloc_zeroed(std::size_t alignment, std::size_t size) const override;
  void* realloc(void* pointer, std::size_t alignment, std::size_t old_size,
                std::size_t new_size) const override;
  void alloc_many(std::size_t alignment, std::size_t size, std::span<void*> out) const override;
  void dealloc_many(std::span<void* const> pointers, std::size_t alignment, std::size_t size) const override;

 private:
  mutable std::mutex mutex_;
};

const AllocatorObject& system_allocator();
// Whether the system allocator's entry points live in libc (resolving them when
// that has not happened yet).
bool system_heap_is_libc();
const AllocatorObject& general_allocator();

// The allocator of the growable vectors' chunks: the system allocator when
// KESTRINE_ALLOCATOR contains "system", else its locked heap. Chosen once.
const AllocatorObject& heap_box_allocator();
// The allocator of the revision state's name buffers: none (use the global
// entry points) when KESTRINE_ALLOCATOR contains "system", else its own locked
// heap. Chosen once.
const AllocatorObject* buffer_allocator();

// The allocator a KESTRINE_ALLOCATOR value chooses, and whether it tracks.
struct AllocatorChoice {
  bool system = false;
  bool tracking = false;
};
// Case-sensitive substring tests for "system" and "tracking"; null = unset.
// Does not allocate.
AllocatorChoice allocator_choice_for(const char* value);

// -------------------------------------------------------------------------
// Tracking.

inline constexpr std::uint64_t RELEASE_RECORD_SIZE = ~std::uint64_t{0};
inline constexpr std::size_t ALLOCATION_RECORD_FRAMES = 8;
inline constexpr std::size_t ALLOCATION_RECORD_BYTES = 96;
inline constexpr const char* ALLOCATION_DUMP_FILE = "allocations.dmp";

struct AllocationRecord {
  std::uint64_t timestamp_us = 0;
  std::uint64_t address = 0;
  std::uint64_t size = 0;  // all ones for a release
  std::uint64_t frames[ALLOCATION_RECORD_FRAMES] = {};
};

// The 96-byte little-endian form written to the dump.
void encode_allocation_record(const AllocationRecord& record, unsigned char out[ALLOCATION_RECORD_BYTES]);

// The process-wide tracking flag: false until set, never cleared.
bool tracking_enabled();
void enable_tracking();

// The tracking hooks. They never record from inside a hook or from the dump
// writer, and never wait.
void record_alloc(void* address, std::size_t size);
void record_free(void* address);
void record_realloc(void* old_address, void* new_address, std::size_t new_size);

}  // namespace kestrine::base
