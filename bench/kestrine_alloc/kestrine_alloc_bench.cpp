// Allocation-heavy work (many small vectors, 8 threads) on the system heap
// (glibc's, looked up in libc) and on the general-purpose allocator (mimalloc,
// which also serves C malloc in this process). Each vector allocates through
// the allocator object directly, so both run in one process whatever
// KESTRINE_ALLOCATOR says; the run's context line "system_heap" says whether
// the system heap's entry points really are libc's.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "kestrine/base/memory/allocator_object.h"

namespace {

using kestrine::base::AllocatorObject;

template <class T, const AllocatorObject& (*Source)()>
struct ObjectAllocator {
  using value_type = T;
  ObjectAllocator() = default;
  template <class U>
  ObjectAllocator(const ObjectAllocator<U, Source>&) {}
  T* allocate(std::size_t n) {
    void* block = Source().alloc(alignof(T), n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t n) { Source().dealloc(p, alignof(T), n * sizeof(T)); }
  template <class U>
  struct rebind {
    using other = ObjectAllocator<U, Source>;
  };
  friend bool operator==(const ObjectAllocator&, const ObjectAllocator&) { return true; }
};

template <const AllocatorObject& (*Source)()>
void small_vectors(benchmark::State& state) {
  using Inner = std::vector<std::uint64_t, ObjectAllocator<std::uint64_t, Source>>;
  using Outer = std::vector<Inner, ObjectAllocator<Inner, Source>>;
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Outer vectors;
    vectors.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      Inner& v = vectors.emplace_back();
      const std::size_t len = 1 + (i * 7) % 24;
      for (std::size_t j = 0; j < len; ++j) v.push_back(j);
    }
    benchmark::DoNotOptimize(vectors.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void system_heap(benchmark::State& state) { small_vectors<&kestrine::base::system_allocator>(state); }
void general_purpose(benchmark::State& state) {
  small_vectors<&kestrine::base::general_allocator>(state);
}

BENCHMARK(system_heap)->Arg(10000)->Threads(8)->UseRealTime();
BENCHMARK(general_purpose)->Arg(10000)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("system_heap", kestrine::base::system_heap_is_libc() ? "libc" : "NOT libc");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
