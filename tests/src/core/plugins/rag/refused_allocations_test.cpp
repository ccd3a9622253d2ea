// The document worker's allocation functions note every block the C library refuses, whichever
// function a library asks through, and nothing else: each function is asked for a block no
// machine has room for (refused, noted once) and for a small block (given, not noted), and the
// aligned ones for an alignment that is not a power of two (the caller's mistake, not noted).
// The matrix is printed. The sanitized builds keep the sanitizers' allocator, which this file's
// program then uses: nothing to check there.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "src/core/plugins/rag/library_memory.h"

namespace {

namespace rag = vellumo::core::plugins::rag;

// Far past any address space, read through a volatile so that no call is folded away.
volatile std::size_t g_huge = std::size_t{1} << 62;
volatile std::size_t g_small = 64;

struct Function {
  std::string name;
  // Asks for `size` bytes; answers whether a block came back (and frees it).
  std::function<bool(std::size_t size)> ask;
};

std::vector<Function> functions() {
  auto given = [](void* block) {
    std::free(block);
    return block != nullptr;
  };
  return {
      {"malloc", [=](std::size_t n) { return given(std::malloc(n)); }},
      {"calloc", [=](std::size_t n) { return given(std::calloc(1, n)); }},
      {"realloc", [=](std::size_t n) { return given(std::realloc(nullptr, n)); }},
      {"memalign", [=](std::size_t n) { return given(::memalign(64, n)); }},
      {"aligned_alloc", [=](std::size_t n) { return given(std::aligned_alloc(64, n)); }},
      {"posix_memalign",
       [](std::size_t n) {
         void* block = nullptr;
         const int failed = ::posix_memalign(&block, 64, n);
         std::free(block);
         return failed == 0 && block != nullptr;
       }},
      {"valloc", [=](std::size_t n) { return given(::valloc(n)); }},
      {"pvalloc", [=](std::size_t n) { return given(::pvalloc(n)); }},
  };
}

TEST(RefusedAllocations, EveryAllocationFunctionNotesWhatTheLibraryRefusedAndNothingElse) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator stands in for the worker's own";
#else
  std::string matrix;
  for (const Function& function : functions()) {
    SCOPED_TRACE(function.name);
    const std::uint64_t before_small = rag::refused_allocations();
    const bool small_given = function.ask(g_small);
    const bool small_noted = rag::refused_allocations() != before_small;
    const std::uint64_t before_huge = rag::refused_allocations();
    const bool huge_given = function.ask(g_huge);
    const std::uint64_t huge_noted = rag::refused_allocations() - before_huge;
    // The model: a small block is given and not noted; an impossible one is refused and noted once.
    EXPECT_TRUE(small_given);
    EXPECT_FALSE(small_noted);
    EXPECT_FALSE(huge_given);
    EXPECT_EQ(huge_noted, 1u);
    char line[160];
    std::snprintf(line, sizeof line, "%-15s small: %s, %s   impossible: %s, noted %llu time(s)\n",
                  function.name.c_str(), small_given ? "given" : "REFUSED", small_noted ? "NOTED" : "not noted",
                  huge_given ? "GIVEN" : "refused", static_cast<unsigned long long>(huge_noted));
    matrix += line;
  }
  // An alignment that is not a power of two is the caller's mistake.
  const std::uint64_t before = rag::refused_allocations();
  void* block = nullptr;
  EXPECT_EQ(::posix_memalign(&block, 48, g_small), EINVAL);
  errno = 0;
  EXPECT_EQ(std::aligned_alloc(48, g_small), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(rag::refused_allocations(), before) << "a wrong alignment was noted as a refused block";
  matrix += "posix_memalign and aligned_alloc with alignment 48: EINVAL, not noted\n";
  std::printf("the worker's allocation functions, each asked for a small and an impossible block\n%s",
              matrix.c_str());
#endif
}

}  // namespace
