// Library-owned texts and lists of the call interface: pointer-and-length values
// whose buffers the library allocates from the program-wide allocator and whose
// holders release them with the release operations below. Both are plain C-layout
// records (standard layout, trivially copyable), so they can sit inside records
// that cross the call interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrine::base {

namespace detail {
// One block from the program's global allocation entry points (the program-wide
// allocator once it is installed), with the given alignment.
void* kestrine_alloc(std::size_t size, std::size_t alignment);
void kestrine_dealloc(void* pointer, std::size_t size, std::size_t alignment);
[[noreturn]] void kestrine_fatal(const char* message);
}  // namespace detail

// A text owned by whoever holds it. A non-null pointer points to exactly
// length + 1 bytes (the text, then a zero byte). Null pointer and length 0 is
// the empty text, the state of a field never set and of a released string.
struct KestrineString {
  const char* pointer = nullptr;
  std::size_t length = 0;

  // Copies the text into a new buffer of length + 1 bytes and terminates it.
  // An empty text gives a one-byte buffer holding only the zero byte.
  static KestrineString make(std::string_view text);
  // The same, taking over (and then releasing) an owned text.
  static KestrineString from_owned(std::string&& text);

  // The text as a view; empty for a null pointer.
  std::string_view view() const {
    return pointer == nullptr ? std::string_view{} : std::string_view{pointer, length};
  }
  bool is_null() const { return pointer == nullptr; }

  // Releases the buffer when there is one, then leaves a null pointer and
  // length 0. Calling it twice is harmless.
  void drop();
};
static_assert(std::is_standard_layout_v<KestrineString>);
static_assert(std::is_trivially_copyable_v<KestrineString>);

inline KestrineString string_into_kestrine(std::string&& text) {
  return KestrineString::from_owned(std::move(text));
}

// Element release: what KestrineArray<T>::drop does for each element. A string
// releases its text; a record type provides an overload `kestrine_release(Record&)`
// in its own namespace (found by argument-dependent lookup); plain values (numbers,
// enumerations, and types that specialise is_kestrine_plain) release nothing.
template <class T>
struct is_kestrine_plain : std::bool_constant<std::is_scalar_v<T>> {};

inline void kestrine_release(KestrineString& value) { value.drop(); }
template <class T>
  requires is_kestrine_plain<T>::value
inline void kestrine_release(T&) {}

// A list owned by whoever holds it: exactly `length` elements in one buffer, no
// capacity. The empty list is a null pointer with length 0; readers treat a null
// pointer as empty whatever the length says.
template <class T>
struct KestrineArray {
  T* pointer = nullptr;
  std::size_t length = 0;

  // `count` elements, not yet written (the caller writes all of them before
  // the array is used or released). Count 0 allocates nothing.
  static KestrineArray make_uninitialized(std::size_t count) {
    KestrineArray array;
    if (count == 0) {
      return array;
    }
    constexpr std::size_t max_bytes = (std::size_t{1} << 63) - alignof(T);
    if (count > max_bytes / sizeof(T)) {
      detail::kestrine_fatal("layout overflow in KestrineArray<T>::new: LayoutError");
    }
    void* block = detail::kestrine_alloc(count * sizeof(T), alignof(T));
    if (block == nullptr) {
      detail::kestrine_fatal("unable to alloc for KestrineArray<T>::new");
    }
    array.pointer = static_cast<T*>(block);
    array.length = count;
    return array;
  }

  // Moves the elements of a list into a new array, in order; the list is left
  // empty and its buffer released.
  static KestrineArray from_vec(std::vector<T>&& list) {
    std::vector<T> taken = std::move(list);
    if (taken.empty()) {
      return {};
    }
    KestrineArray array = make_uninitialized(taken.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
      ::new (static_cast<void*>(array.pointer + i)) T(std::move(taken[i]));
    }
    return array;
  }

  std::span<const T> as_slice() const {
    if (pointer == nullptr || length == 0) {
      return {};
    }
    return {pointer, length};
  }
  std::span<T> as_mut_slice() {
    if (pointer == nullptr || length == 0) {
      return {};
    }
    return {pointer, length};
  }

  // Releases what each element owns, in index order, then the buffer; leaves a
  // null pointer with length 0.
  void drop() {
    if (pointer == nullptr || length == 0) {
      return;
    }
    constexpr std::size_t max_bytes = (std::size_t{1} << 63) - alignof(T);
    if (length > max_bytes / sizeof(T)) {
      detail::kestrine_fatal("layout overflow in KestrineArray<T>::drop: LayoutError");
    }
    for (std::size_t i = 0; i < length; ++i) {
      kestrine_release(pointer[i]);
    }
    detail::kestrine_dealloc(pointer, length * sizeof(T), alignof(T));
    pointer = nullptr;
    length = 0;
  }
};

template <class T>
inline void kestrine_release(KestrineArray<T>& value) {
  value.drop();
}

// A borrowed view of bytes that the holder never releases.
struct KestrineBytes {
  const std::uint8_t* pointer = nullptr;
  std::size_t length = 0;
};

// The diagnostic text of an array: up to 16 elements as a bracketed list of the
// elements' own texts (given by `element_text`), more as "[N items...]".
template <class T, class F>
std::string kestrine_array_debug(const KestrineArray<T>& array, F element_text) {
  auto elements = array.as_slice();
  if (elements.size() > 16) {
    return "[" + std::to_string(elements.size()) + " items...]";
  }
  std::string out = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += element_text(elements[i]);
  }
  out += "]";
  return out;
}

// The debug text of a text: in double quotes, with `"`, `\`, newline, carriage return, tab and
// NUL escaped, and other control characters written as \u{hex}.
std::string debug_quoted(std::string_view text);

// The debug text of a string: the text in double quotes with escapes.
std::string kestrine_string_debug(const KestrineString& value);

}  // namespace kestrine::base
