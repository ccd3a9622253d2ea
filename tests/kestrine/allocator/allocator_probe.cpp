// A program that links the program-wide allocator, allocates through every
// path and reports what it observed. The allocator test runs it once per
// KESTRINE_ALLOCATOR value (the choice is fixed by a process's first allocation).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <mimalloc.h>

#include "kestrine/allocator/global_allocator.h"
#include "kestrine/base/memory/allocator_object.h"
#include "kestrine/base/memory/grow_vec.h"

namespace {

constexpr std::size_t kMarkerSize = 123457;
constexpr std::size_t kHeapBoxMarkerSize = 99991;
constexpr std::size_t kAlignedMarkerSize = 77773;

// Taken before the block is released (kept out of line so the compiler does not
// reorder it after the release).
[[gnu::noinline]] std::uint64_t address_of(const void* pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer);
}

std::uint64_t read_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct DumpFacts {
  bool marker_alloc = false;
  bool marker_free = false;
  bool heap_box = false;
  bool aligned = false;
  bool frames_ok = true;
  std::size_t bytes = 0;
};

DumpFacts read_dump(std::uint64_t marker_address) {
  DumpFacts facts;
  std::ifstream in("allocations.dmp", std::ios::binary);
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  facts.bytes = data.size();
  for (std::size_t at = 0; at + 96 <= data.size(); at += 96) {
    const unsigned char* r = data.data() + at;
    const std::uint64_t address = read_le64(r + 8);
    const std::uint64_t size = read_le64(r + 16);
    if (read_le64(r + 24) != 8) facts.frames_ok = false;
    if (size == kMarkerSize && address == marker_address) facts.marker_alloc = true;
    if (size == ~std::uint64_t{0} && address == marker_address) facts.marker_free = true;
    if (size == kHeapBoxMarkerSize) facts.heap_box = true;
    if (size == kAlignedMarkerSize) facts.aligned = true;
  }
  return facts;
}

// Which heap holds a block: the general-purpose allocator's, or another (the
// system heap).
const char* owner_of(const void* block) { return mi_is_in_heap_region(block) ? "general" : "system"; }

// The owner when every block of `blocks` has the same one, else "mixed".
std::string common_owner(const std::vector<const void*>& blocks) {
  std::string owner;
  for (const void* block : blocks) {
    const std::string this_owner = owner_of(block);
    if (owner.empty()) owner = this_owner;
    if (owner != this_owner) return "mixed";
  }
  return owner;
}

}  // namespace

// g++ 12 reports the address reads below as uses after release although they
// come first; the values are plain numbers compared with the dump's records.
#pragma GCC diagnostic ignored "-Wuse-after-free"

int main() {
  using namespace kestrine;
  // Ordinary allocations of many sizes, from two threads.
  std::vector<std::unique_ptr<std::string>> strings;
  for (int i = 0; i < 1000; ++i) strings.push_back(std::make_unique<std::string>(i, 'x'));
  std::thread([] {
    std::vector<int> v;
    for (int i = 0; i < 10000; ++i) v.push_back(i);
  }).join();

  // Which heap owns the blocks of each path: small and large blocks of the
  // global entry points, from this thread and another; over-aligned blocks; the
  // program-wide allocator's reallocation growing a block past the size the
  // system heap maps on its own; the heap-box allocator. C malloc is the
  // general-purpose allocator's in every mode (it replaces malloc for the process).
  std::vector<const void*> new_blocks;
  for (const auto& s : strings) new_blocks.push_back(s.get());
  for (const auto& s : strings) {
    if (s->capacity() > 15) new_blocks.push_back(s->data());
  }
  auto large = std::make_unique<char[]>(4 << 20);
  new_blocks.push_back(large.get());
  std::string thread_owner;
  std::thread([&thread_owner] {
    auto* block = new std::uint64_t[100];
    thread_owner = owner_of(block);
    delete[] block;
  }).join();
  std::string owner_new = common_owner(new_blocks);
  if (thread_owner != owner_new) owner_new = "mixed";

  std::vector<const void*> aligned_blocks;
  void* aligned_small = ::operator new(64, std::align_val_t{64});
  void* aligned_page = ::operator new(100000, std::align_val_t{4096});
  aligned_blocks = {aligned_small, aligned_page};
  const std::string owner_aligned = common_owner(aligned_blocks);
  ::operator delete(aligned_small, 64, std::align_val_t{64});
  ::operator delete(aligned_page, 100000, std::align_val_t{4096});

  void* grown = allocator::dispatch_alloc(100, 16);
  std::vector<const void*> realloc_blocks{grown};
  grown = allocator::dispatch_realloc(grown, 16, 100, 8 << 20);
  realloc_blocks.push_back(grown);
  grown = allocator::dispatch_realloc(grown, 16, 8 << 20, 200);
  realloc_blocks.push_back(grown);
  const std::string owner_realloc = common_owner(realloc_blocks);
  allocator::dispatch_dealloc(grown, 200, 16);

  void* heap_box_block = base::heap_box_allocator().alloc(64, 5000);
  const std::string owner_heap_box = owner_of(heap_box_block);
  base::heap_box_allocator().dealloc(heap_box_block, 64, 5000);

  void* c_block = std::malloc(1000);
  const std::string owner_malloc = owner_of(c_block);
  std::free(c_block);

  // A marker block, released again.
  char* marker = new char[kMarkerSize];
  const std::uint64_t marker_address = address_of(marker);
  delete[] marker;

  // An over-aligned block.
  void* aligned_block = ::operator new(kAlignedMarkerSize, std::align_val_t{256});
  const bool aligned_ok = address_of(aligned_block) % 256 == 0;
  ::operator delete(aligned_block, kAlignedMarkerSize, std::align_val_t{256});

  // The heap-box allocator and a growable vector on it.
  void* box = base::heap_box_allocator().alloc(8, kHeapBoxMarkerSize);
  base::heap_box_allocator().dealloc(box, 8, kHeapBoxMarkerSize);
  base::GrowVec<std::uint32_t, 32> vec;
  for (std::uint32_t i = 0; i < 100; ++i) vec.push(i);
  const bool vec_ok = *vec.get(99) == 99;

  const bool system = &allocator::select_allocator() == &base::system_allocator();
  const bool heap_box_system = &base::heap_box_allocator() == &base::system_allocator();

  DumpFacts facts;
  if (base::tracking_enabled()) {
    // The writer is asynchronous: wait until the last recorded event of this
    // thread has reached the file (the heap-box block when the locked heap
    // records it, else the over-aligned block; bounded, so a broken writer
    // fails the test instead of hanging).
    for (int i = 0; i < 10000; ++i) {
      facts = read_dump(marker_address);
      if (facts.marker_free && facts.aligned && (heap_box_system || facts.heap_box)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Reading the dump allocates, and so keeps the writer writing: a read can
    // catch a record half written. Whole records are judged on the file's size
    // once the writer has drained, polled without allocating.
    const int fd = ::open("allocations.dmp", O_RDONLY | O_CLOEXEC);
    struct stat status {};
    for (int i = 0; fd >= 0 && i < 10000; ++i) {
      if (::fstat(fd, &status) == 0 && status.st_size % 96 == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    facts.bytes = fd >= 0 ? static_cast<std::size_t>(status.st_size) : 1;
    if (fd >= 0) ::close(fd);
  }

  std::printf("allocator=%s\n", system ? "system" : "general");
  std::printf("decommit_delay=%ld\n", mi_option_get(mi_option_decommit_delay));
  std::printf("tracking=%d\n", base::tracking_enabled() ? 1 : 0);
  std::printf("heap_box=%s\n", heap_box_system ? "system" : "locked");
  std::printf("buffer=%s\n", base::buffer_allocator() == nullptr ? "none" : "locked");
  std::printf("aligned=%d\n", aligned_ok ? 1 : 0);
  std::printf("vector=%d\n", vec_ok ? 1 : 0);
  std::printf("owner_new=%s\n", owner_new.c_str());
  std::printf("owner_aligned=%s\n", owner_aligned.c_str());
  std::printf("owner_realloc=%s\n", owner_realloc.c_str());
  std::printf("owner_heap_box=%s\n", owner_heap_box.c_str());
  std::printf("owner_malloc=%s\n", owner_malloc.c_str());
  std::printf("system_heap_is_libc=%d\n", base::system_heap_is_libc() ? 1 : 0);
  std::printf("dump_marker=%d,%d\n", facts.marker_alloc ? 1 : 0, facts.marker_free ? 1 : 0);
  std::printf("dump_heap_box=%d\n", facts.heap_box ? 1 : 0);
  std::printf("dump_records_whole=%d\n", facts.bytes % 96 == 0 ? 1 : 0);
  std::printf("dump_frames=%d\n", facts.frames_ok ? 1 : 0);
  return 0;
}
