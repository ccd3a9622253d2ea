// Whether AddressSanitizer watches the process's heap, so that every heap, pool
// and cache of the library takes its memory from the sanitizer's heap instead.
//
// A block of our own heaps (mimalloc's, glibc's through its __libc_* entry
// points, a mapping, a pool's idle buffer) has no poisoned bytes past the size
// asked for and goes through none of the sanitizer's quarantine once freed: a
// write past its end, a use after it was given back or a block never given
// back would pass unseen. Where the sanitizer watches, each allocator of the
// library calls malloc and free (or new[] and delete[]), which it intercepts,
// asks exactly the size it was asked for, and keeps nothing for reuse.
#pragma once

#include <cstddef>

namespace kestrine::base {

#if defined(__SANITIZE_ADDRESS__)
// This code is compiled with AddressSanitizer.
inline constexpr bool ADDRESS_SANITIZED_BUILD = true;
#else
inline constexpr bool ADDRESS_SANITIZED_BUILD = false;
#endif

namespace detail {
#if !defined(__SANITIZE_ADDRESS__)
// Defined by the sanitizer's run-time only; null without it.
extern "C" void* __asan_region_is_poisoned(void* begin, std::size_t size) __attribute__((weak));
#endif
}  // namespace detail

// True in a build with AddressSanitizer, and in a program that links its
// run-time beside libraries compiled without it (a fuzz entry of a plain build,
// whose own sources are instrumented): the sanitizer intercepts malloc and
// free there too. The same answer for the whole life of the process.
inline bool address_sanitizer_watches_heap() noexcept {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return &detail::__asan_region_is_poisoned != nullptr;
#endif
}

}  // namespace kestrine::base
