/*
 * Hands out memory through interchangeable allocator objects: glibc's own heap, mimalloc called
 * directly, and mimalloc behind a mutex with optional recording. When AddressSanitizer watches the
 * heap, all of them use the malloc family it intercepts instead. The environment decides, once per
 * accessor, which object heap boxes and buffers get. With tracking on, the mutex-guarded heaps
 * report blocks to the record functions, which add a time and a call stack and queue the result
 * for a detached thread that writes the dump file. A block must go back to the allocator that made
 * it.
 */
#include "kestrine/base/memory/allocator_object.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <mimalloc.h>

#include "kestrine/base/kestrine_string.h"
#include "kestrine/base/memory/sanitizer_heap.h"

namespace kestrine::base {

namespace {
// On 64-bit glibc, malloc already aligns blocks to 16 bytes, so only larger alignments need the
// aligned entry points.
constexpr std::size_t kSystemNaturalAlignment = 16;

// Constant initialisation makes these objects usable before any dynamic initialiser runs, which
// matters because an allocation can come that early.
constinit SystemAllocator g_system;
constinit GeneralAllocator g_general;
constinit LockedHeap g_heap_box_heap;
constinit LockedHeap g_buffer_heap;
constinit std::atomic<bool> g_tracking{false};
// Set while this thread is inside the recording code, so that allocations made there are not
// recorded in turn.
constinit thread_local bool t_in_hook = false;

// Accepts null, which getenv returns for an unset variable, and matches the word anywhere in the
// text.
bool contains(const char* text, const char* word) {
  return text != nullptr && std::strstr(text, word) != nullptr;
}

// The sanitizer's heap, where it watches (sanitizer_heap.h): every allocator
// object below hands its calls here then, so that each block is one of the
// sanitizer's, of exactly the size asked for, and each release goes through its
// quarantine. malloc, posix_memalign and free are the entry points it intercepts.
namespace sanitizer_heap {
void* alloc(std::size_t alignment, std::size_t size) {
  if (alignment <= kSystemNaturalAlignment) return std::malloc(size);
  void* block = nullptr;
  // posix_memalign reports failure through its return value, so a nonzero result is turned into
  // the null that callers test for.
  return ::posix_memalign(&block, alignment < sizeof(void*) ? sizeof(void*) : alignment, size) == 0 ? block
                                                                                                      : nullptr;
}
void* alloc_zeroed(std::size_t alignment, std::size_t size) {
  if (alignment <= kSystemNaturalAlignment) return std::calloc(1, size);
  void* block = alloc(alignment, size);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}
// Plain realloc does not promise an alignment above 16, so larger ones get a new block, a copy and
// a release. Shrinking from 100 to 40 bytes copies 40; growing from 40 to 100 also copies 40 and
// leaves the rest unset. If the new block cannot be had, the old one stays valid and null is
// returned.
void* realloc(void* pointer, std::size_t alignment, std::size_t old_size, std::size_t new_size) {
  if (alignment <= kSystemNaturalAlignment) return std::realloc(pointer, new_size);
  void* block = alloc(alignment, new_size);
  if (block != nullptr && pointer != nullptr) {
    std::memcpy(block, pointer, old_size < new_size ? old_size : new_size);
    std::free(pointer);
  }
  return block;
}
void dealloc(void* pointer) { std::free(pointer); }
}  // namespace sanitizer_heap
}  // namespace

// ---------------------------------------------------------------------------

// glibc's own heap entry points. They are looked up in libc itself: the
// general-purpose allocator's library exports the same `__libc_*` names, and a
// plain link (or a look-up in the global scope) would bind them to it.
//
// The look-up runs once, on the first call into the system heap, which may be
// the first allocation of the process. It allocates only through C `malloc`
// (inside dlopen/dlsym), never through the global operator new this heap may be
// serving, so it cannot come back into itself.
namespace {
// glibc's entry points as plain function pointers, filled in once by resolve_libc_heap and
// read-only after that.
struct LibcHeap {
  void* (*malloc)(std::size_t) = nullptr;
  void* (*calloc)(std::size_t, std::size_t) = nullptr;
  void* (*realloc)(void*, std::size_t) = nullptr;
  void* (*memalign)(std::size_t, std::size_t) = nullptr;
  void (*free)(void*) = nullptr;
};

// Stores the symbol's address as the function type of `out`, and returns false with `out` null
// when the library lacks the name.
template <class Function>
bool resolve_in(void* handle, const char* name, Function& out) {
  void* symbol = ::dlsym(handle, name);
  out = reinterpret_cast<Function>(symbol);
  return symbol != nullptr;
}

LibcHeap resolve_libc_heap() {
  LibcHeap heap;
  // libc is always loaded already; RTLD_NOLOAD only takes a reference to it.
  void* handle = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
  // The chain stops at the first name not found, so a table is returned only with all five
  // pointers set. The handle is kept open, as the pointers are used for the rest of the process.
  const bool resolved = handle != nullptr && resolve_in(handle, "__libc_malloc", heap.malloc) &&
                        resolve_in(handle, "__libc_calloc", heap.calloc) &&
                        resolve_in(handle, "__libc_realloc", heap.realloc) &&
                        resolve_in(handle, "__libc_memalign", heap.memalign) &&
                        resolve_in(handle, "__libc_free", heap.free);
  // With no heap to fall back on, the process ends here rather than calling through a null pointer
  // later.
  if (!resolved) {
    detail::kestrine_fatal("unable to find the system heap's entry points in libc");
  }
  return heap;
}

const LibcHeap& libc_heap() {
  // A function-local static: its guard neither allocates nor runs a
  // constructor of ours before the first call.
  static const LibcHeap heap = resolve_libc_heap();
  return heap;
}
}  // namespace

// Asks the dynamic linker which loaded object holds the resolved malloc, and checks that file's
// name. This shows whether the look-up reached libc or another library exporting the same name. An
// address that cannot be placed counts as no.
bool system_heap_is_libc() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(libc_heap().malloc), &info) == 0 || info.dli_fname == nullptr) {
    return false;
  }
  return std::strstr(info.dli_fname, "libc.so") != nullptr;
}

void* SystemAllocator::alloc(std::size_t alignment, std::size_t size) const {
  // The sanitizer test comes first in each operation, and allocation and release must agree on it:
  // a block from one heap cannot be freed by the other.
  if (address_sanitizer_watches_heap()) return sanitizer_heap::alloc(alignment, size);
  const LibcHeap& heap = libc_heap();
  if (alignment <= kSystemNaturalAlignment) {
    return heap.malloc(size);
  }
  return heap.memalign(alignment, size);
}

void SystemAllocator::dealloc(void* pointer, std::size_t, std::size_t) const {
  if (address_sanitizer_watches_heap()) return sanitizer_heap::dealloc(pointer);
  // glibc's free takes blocks from both malloc and memalign, so the alignment need not be known
  // here.
  libc_heap().free(pointer);
}

void* SystemAllocator::alloc_zeroed(std::size_t alignment, std::size_t size) const {
  if (address_sanitizer_watches_heap()) return sanitizer_heap::alloc_zeroed(alignment, size);
  const LibcHeap& heap = libc_heap();
  if (alignment <= kSystemNaturalAlignment) {
    return heap.calloc(1, size);
  }
  // glibc has no zeroing call for large alignments, so the block is cleared by hand once it is
  // known to exist.
  void* block = heap.memalign(alignment, size);
  if (block != nullptr) {
    std::memset(block, 0, size);
  }
  return block;
}

void* SystemAllocator::realloc(void* pointer, std::size_t alignment, std::size_t old_size,
                               std::size_t new_size) const {
  if (address_sanitizer_watches_heap()) return sanitizer_heap::realloc(pointer, alignment, old_size, new_size);
  const LibcHeap& heap = libc_heap();
  if (alignment <= kSystemNaturalAlignment) {
    return heap.realloc(pointer, new_size);
  }
  // The same copy-and-release path as the sanitizer's realloc, because libc's realloc would keep
  // only the natural alignment. The old block is freed only after the copy, and is left alone when
  // memalign fails.
  void* block = heap.memalign(alignment, new_size);
  if (block != nullptr && pointer != nullptr) {
    std::memcpy(block, pointer, old_size < new_size ? old_size : new_size);
    heap.free(pointer);
  }
  return block;
}

void* GeneralAllocator::alloc(std::size_t alignment, std::size_t size) const {
  if (address_sanitizer_watches_heap()) return sanitizer_heap::alloc(alignment, size);
  // mimalloc takes the size first and the alignment second, the reverse of this interface. Both
  // are plain integers, so swapped arguments would still compile.
  return mi_malloc_aligned(size, alignment);
}
void GeneralAllocator::dealloc(void* pointer, std::size_t, std::size_t) const {
  if (address_sanitizer_watches_heap()) return sanitizer_heap::dealloc(pointer);
  mi_free(pointer);
}
void* GeneralAllocator::alloc_zeroed(std::size_t alignment, std::size_t size) const {
  if (address_sanitizer_watches_heap()) return sanitizer_heap::alloc_zeroed(alignment, size);
  return mi_zalloc_aligned(size, alignment);
}
void* GeneralAllocator::realloc(void* pointer, std::size_t alignment, std::size_t old_size,
                                std::size_t new_size) const {
  if (address_sanitizer_watches_heap()) return sanitizer_heap::realloc(pointer, alignment, old_size, new_size);
  // Unlike libc's realloc, this call keeps the requested alignment when the block moves, so no
  // separate copy path is needed.
  return mi_realloc_aligned(pointer, new_size, alignment);
}

// Makes one call per slot and does not stop or undo on failure: a failed slot holds null while the
// others hold blocks. dealloc_many skips nulls, so a partly filled list can be handed back as it
// is.
void AllocatorObject::alloc_many(std::size_t alignment, std::size_t size, std::span<void*> out) const {
  for (void*& slot : out) slot = alloc(alignment, size);
}

void AllocatorObject::dealloc_many(std::span<void* const> pointers, std::size_t alignment, std::size_t size) const {
  for (void* pointer : pointers) {
    if (pointer != nullptr) dealloc(pointer, alignment, size);
  }
}

void LockedHeap::alloc_many(std::size_t alignment, std::size_t size, std::span<void*> out) const {
  if (address_sanitizer_watches_heap()) {
    for (void*& slot : out) slot = sanitizer_heap::alloc(alignment, size);
  } else {
    // One lock covers the whole batch instead of one per block. It ends with this branch, so the
    // stack captures below do not hold up other users of the heap.
    std::lock_guard lock(mutex_);
    for (void*& slot : out) slot = mi_malloc_aligned(size, alignment);
  }
  if (!tracking_enabled()) return;
  for (void* block : out) {
    if (block != nullptr) record_alloc(block, size);
  }
}

void LockedHeap::dealloc_many(std::span<void* const> pointers, std::size_t, std::size_t) const {
  // Recorded before the blocks are freed: once released, an address can be given to another
  // thread, whose allocation record could then be queued ahead of this release.
  if (tracking_enabled()) {
    for (void* pointer : pointers) {
      if (pointer != nullptr) record_free(pointer);
    }
  }
  if (address_sanitizer_watches_heap()) {
    for (void* pointer : pointers) sanitizer_heap::dealloc(pointer);
    return;
  }
  std::lock_guard lock(mutex_);
  // mi_free ignores null, so empty slots need no test here, though they must be skipped in the
  // records above.
  for (void* pointer : pointers) mi_free(pointer);
}

void* LockedHeap::alloc(std::size_t alignment, std::size_t size) const {
  void* block;
  if (address_sanitizer_watches_heap()) {
    block = sanitizer_heap::alloc(alignment, size);
  } else {
    std::lock_guard lock(mutex_);
    block = mi_malloc_aligned(size, alignment);
  }
  // A failed allocation leaves no record. The mutex is already released at this point.
  if (block != nullptr && tracking_enabled()) record_alloc(block, size);
  return block;
}

void LockedHeap::dealloc(void* pointer, std::size_t, std::size_t) const {
  // As in dealloc_many, the record goes first so that a reuse of the address cannot appear before
  // its release.
  if (pointer != nullptr && tracking_enabled()) record_free(pointer);
  if (address_sanitizer_watches_heap()) return sanitizer_heap::dealloc(pointer);
  std::lock_guard lock(mutex_);
  mi_free(pointer);
}

void* LockedHeap::alloc_zeroed(std::size_t alignment, std::size_t size) const {
  void* block;
  if (address_sanitizer_watches_heap()) {
    block = sanitizer_heap::alloc_zeroed(alignment, size);
  } else {
    std::lock_guard lock(mutex_);
    block = mi_zalloc_aligned(size, alignment);
  }
  if (block != nullptr && tracking_enabled()) record_alloc(block, size);
  return block;
}

void* LockedHeap::realloc(void* pointer, std::size_t alignment, std::size_t old_size,
                          std::size_t new_size) const {
  void* block;
  if (address_sanitizer_watches_heap()) {
    block = sanitizer_heap::realloc(pointer, alignment, old_size, new_size);
  } else {
    std::lock_guard lock(mutex_);
    block = mi_realloc_aligned(pointer, new_size, alignment);
  }
  if (tracking_enabled()) record_realloc(pointer, block, new_size);
  return block;
}

const AllocatorObject& system_allocator() { return g_system; }
const AllocatorObject& general_allocator() { return g_general; }

// "system,tracking" sets both flags, and null or a text with neither word sets none. This only
// reads the text; it does not turn tracking on.
AllocatorChoice allocator_choice_for(const char* value) {
  return AllocatorChoice{contains(value, "system"), contains(value, "tracking")};
}

const AllocatorObject& heap_box_allocator() {
  // The variable is read on the first call and the answer kept. A later change of the environment
  // has no effect, so blocks are not released to a different allocator from the one that made
  // them.
  static const AllocatorObject* const chosen =
      allocator_choice_for(std::getenv("KESTRINE_ALLOCATOR")).system
          ? static_cast<const AllocatorObject*>(&g_system)
          : &g_heap_box_heap;
  return *chosen;
}

const AllocatorObject* buffer_allocator() {
  // Null stands for the system choice here, so callers must test the result before using it.
  static const AllocatorObject* const chosen =
      allocator_choice_for(std::getenv("KESTRINE_ALLOCATOR")).system ? nullptr : &g_buffer_heap;
  return chosen;
}

// ---------------------------------------------------------------------------
// Tracking.

namespace {

// The queue between recording threads and the writer. The mutex guards both the pending records
// and the receiver flag, which starts true so that records can wait while the writer is still
// opening its file.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<AllocationRecord> pending;
  bool has_receiver = true;
};

// Shifting writes the lowest byte first whatever the machine's own byte order: 0x0102 becomes 02
// 01 and six zero bytes.
void put_le64(unsigned char* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

void dump_writer(Channel* channel) {
  t_in_hook = true;  // this thread's allocations are never recorded
  int fd = ::open(ALLOCATION_DUMP_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Without a file nobody drains the queue, so the flag makes send drop later records and the
    // waiting ones are discarded; otherwise the queue would grow without end.
    std::lock_guard lock(channel->mutex);
    channel->has_receiver = false;
    channel->pending.clear();
    return;
  }
  std::vector<AllocationRecord> batch;
  unsigned char bytes[ALLOCATION_RECORD_BYTES];
  while (true) {
    {
      std::unique_lock lock(channel->mutex);
      // The condition is tested before sleeping as well as after waking, so records queued before
      // this thread got here are not missed.
      channel->ready.wait(lock, [&] { return !channel->pending.empty(); });
      // Takes all waiting records at once and leaves the emptied batch in their place, so the slow
      // file writes happen without the lock and both vectors keep their capacity.
      batch.swap(channel->pending);
    }
    for (const AllocationRecord& record : batch) {
      encode_allocation_record(record, bytes);
      std::size_t written = 0;
      // write may accept only part of the record, so the loop goes on from the first byte not yet
      // written.
      while (written < sizeof bytes) {
        ssize_t n = ::write(fd, bytes + written, sizeof bytes - written);
        if (n <= 0) {
          break;  // a write error drops this record
        }
        written += static_cast<std::size_t>(n);
      }
    }
    batch.clear();
  }
}

Channel* channel() {
  // Created on the first recorded event; the writer thread is started with
  // this thread's guard set, so its own allocations are not recorded.
  static Channel* const instance = [] {
    // Never deleted, because the detached writer uses it until the process ends.
    auto* created = new Channel;
    try {
      std::thread(dump_writer, created).detach();
    } catch (...) {
      // If no thread can be started, recording is switched off quietly instead of letting the
      // exception out of an allocation call.
      created->has_receiver = false;
    }
    return created;
  }();
  return instance;
}

// Microseconds since the first call, which fixes the epoch. An elapsed 2,000,001,500 ns splits
// into 2 s and 1,500 ns and gives 2,000,001.
std::uint64_t timestamp_us() {
  static const auto epoch = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::now() - epoch;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1'000'000 +
         static_cast<std::uint64_t>(nanos.count()) / 1000;
}

// Asks for two frames more than are stored, since the first two entries normally belong to the
// recording code itself. Slots beyond the captured depth are left as the caller set them.
void capture_frames(std::uint64_t (&frames)[ALLOCATION_RECORD_FRAMES]) {
  void* raw[ALLOCATION_RECORD_FRAMES + 2];
  int n = ::backtrace(raw, static_cast<int>(ALLOCATION_RECORD_FRAMES + 2));
  std::size_t out = 0;
  for (int i = 2; i < n && out < ALLOCATION_RECORD_FRAMES; ++i) {
    if (raw[i] == nullptr) break;
    frames[out++] = reinterpret_cast<std::uint64_t>(raw[i]);
  }
}

// Queues all given records under one lock, so those of one call stay next to each other. Callers
// must hold an entered HookGuard: growing the queue can allocate, and recording that would lock
// this same mutex again.
void send(const AllocationRecord* records, std::size_t count) {
  Channel* c = channel();
  std::lock_guard lock(c->mutex);
  if (!c->has_receiver) return;
  for (std::size_t i = 0; i < count; ++i) c->pending.push_back(records[i]);
  c->ready.notify_one();
}

// Marks the thread as recording for the guard's lifetime. A nested guard finds the mark set,
// reports not entered and leaves it in place, so only the outermost one clears it.
class HookGuard {
 public:
  HookGuard() : entered_(!t_in_hook) {
    if (entered_) t_in_hook = true;
  }
  ~HookGuard() {
    if (entered_) t_in_hook = false;
  }
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

}  // namespace

// Layout in bytes: time at 0, address at 8, size at 16, number of frame slots at 24, then the
// frames from 32, so frame 2 starts at 48. The slot count is the fixed maximum, not the depth
// captured.
void encode_allocation_record(const AllocationRecord& record,
                              unsigned char out[ALLOCATION_RECORD_BYTES]) {
  put_le64(out, record.timestamp_us);
  put_le64(out + 8, record.address);
  put_le64(out + 16, record.size);
  put_le64(out + 24, ALLOCATION_RECORD_FRAMES);
  for (std::size_t i = 0; i < ALLOCATION_RECORD_FRAMES; ++i) {
    put_le64(out + 32 + 8 * i, record.frames[i]);
  }
}

bool tracking_enabled() { return g_tracking.load(std::memory_order_relaxed); }
// Blocks allocated before this call have no allocation record, so a dump may show releases with no
// matching start.
void enable_tracking() { g_tracking.store(true, std::memory_order_relaxed); }

void record_alloc(void* address, std::size_t size) {
  HookGuard guard;
  if (!guard.entered()) return;
  AllocationRecord record;
  record.timestamp_us = timestamp_us();
  record.address = reinterpret_cast<std::uint64_t>(address);
  record.size = size;
  capture_frames(record.frames);
  send(&record, 1);
}

void record_free(void* address) {
  HookGuard guard;
  if (!guard.entered()) return;
  AllocationRecord record;
  record.timestamp_us = timestamp_us();
  record.address = reinterpret_cast<std::uint64_t>(address);
  // This marker in place of a size is what tells a release from an allocation in the dump.
  record.size = RELEASE_RECORD_SIZE;
  capture_frames(record.frames);
  send(&record, 1);
}

// Describes a resize as a release of the old address followed by an allocation of the new one,
// even if the block did not move. A null old address gives only the allocation. Both share one
// stack capture and go out in a single send, so no other thread's record comes between them.
void record_realloc(void* old_address, void* new_address, std::size_t new_size) {
  HookGuard guard;
  if (!guard.entered()) return;
  AllocationRecord records[2];
  std::size_t count = 0;
  std::uint64_t frames[ALLOCATION_RECORD_FRAMES] = {};
  capture_frames(frames);
  if (old_address != nullptr) {
    AllocationRecord& r = records[count++];
    r.timestamp_us = timestamp_us();
    r.address = reinterpret_cast<std::uint64_t>(old_address);
    r.size = RELEASE_RECORD_SIZE;
    std::memcpy(r.frames, frames, sizeof frames);
  }
  if (new_address != nullptr) {
    AllocationRecord& r = records[count++];
    r.timestamp_us = timestamp_us();
    r.address = reinterpret_cast<std::uint64_t>(new_address);
    r.size = new_size;
    std::memcpy(r.frames, frames, sizeof frames);
  }
  if (count > 0) send(records, count);
}

}  // namespace kestrine::base
