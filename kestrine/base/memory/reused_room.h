// The room a container kept from one use to the next holds past its size: what an earlier,
// larger use left there. In a build compiled with AddressSanitizer that room is poisoned between
// the changes a keeper makes, so a read past the container's end is reported instead of reading
// what the earlier use left; opened again before any change, since the container writes into its
// room when it grows. Outside such a build these do nothing.
//
// A string's room is poisoned only where its characters live in a block of the heap: a short
// string's characters lie inside the string object itself.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace kestrine::base {

// A block of `size` bytes kept from one use to the next, of which the current use holds the first
// `used`: the rest is poisoned until the block is opened again (before anything writes into it,
// a read of the operating system's included, and before it is freed).
inline void open_room(const void* block, std::size_t size) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  if (size > 0) ASAN_UNPOISON_MEMORY_REGION(block, size);
#else
  (void)block;
  (void)size;
#endif
}

inline void close_room(const void* block, std::size_t used, std::size_t size) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  if (size > used) ASAN_POISON_MEMORY_REGION(static_cast<const unsigned char*>(block) + used, size - used);
#else
  (void)block;
  (void)used;
  (void)size;
#endif
}

template <class T, class Allocator>
void open_room(const std::vector<T, Allocator>& items) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  if (items.capacity() > 0) ASAN_UNPOISON_MEMORY_REGION(items.data(), items.capacity() * sizeof(T));
#else
  (void)items;
#endif
}

template <class T, class Allocator>
void close_room(const std::vector<T, Allocator>& items) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  if (items.capacity() > items.size()) {
    ASAN_POISON_MEMORY_REGION(items.data() + items.size(), (items.capacity() - items.size()) * sizeof(T));
  }
#else
  (void)items;
#endif
}

namespace detail {
template <class C, class Traits, class Allocator>
bool characters_on_heap(const std::basic_string<C, Traits, Allocator>& text) noexcept {
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* object = reinterpret_cast<const unsigned char*>(&text);
  return at < object || at >= object + sizeof(text);
}
}  // namespace detail

// A string's block holds its capacity and the terminating character after it.
template <class C, class Traits, class Allocator>
void open_room(const std::basic_string<C, Traits, Allocator>& text) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  if (detail::characters_on_heap(text)) ASAN_UNPOISON_MEMORY_REGION(text.data(), (text.capacity() + 1) * sizeof(C));
#else
  (void)text;
#endif
}

template <class C, class Traits, class Allocator>
void close_room(const std::basic_string<C, Traits, Allocator>& text) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  if (detail::characters_on_heap(text) && text.capacity() > text.size()) {
    ASAN_POISON_MEMORY_REGION(text.data() + text.size() + 1, (text.capacity() - text.size()) * sizeof(C));
  }
#else
  (void)text;
#endif
}

}  // namespace kestrine::base
