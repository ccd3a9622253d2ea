/*
 * Allocates, fills and releases the buffers behind the call interface's strings, and renders text
 * in quoted, escaped form for diagnostics. A string's length is also its release size, so it must
 * stay unchanged from make until drop.
 */
#include "kestrine/base/kestrine_string.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrine::base {

namespace detail {

void* kestrine_alloc(std::size_t size, std::size_t alignment) {
  if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    // The nothrow form returns null on failure, which lets callers end the process with their own
    // message.
    return ::operator new(size, std::nothrow);
  }
  return ::operator new(size, std::align_val_t{alignment}, std::nothrow);
}

void kestrine_dealloc(void* pointer, std::size_t size, std::size_t alignment) {
  if (pointer == nullptr) {
    return;
  }
  // Must choose the same branch as kestrine_alloc, since memory from the aligned operator new has
  // to go to the aligned delete.
  if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete(pointer, size);
  } else {
    ::operator delete(pointer, size, std::align_val_t{alignment});
  }
}

void kestrine_fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

// "abc" takes 4 bytes and gets length 3; the terminator is not counted.
KestrineString KestrineString::make(std::string_view text) {
  auto* buffer = static_cast<char*>(detail::kestrine_alloc(text.size() + 1, 1));
  if (buffer == nullptr) {
    detail::kestrine_fatal("unable to alloc for KestrineString::new");
  }
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) {
    std::memcpy(buffer, text.data(), text.size());
  }
  buffer[text.size()] = '\0';
  return KestrineString{buffer, text.size()};
}

KestrineString KestrineString::from_owned(std::string&& text) {
  std::string taken = std::move(text);
  return make(taken);
}

// Resets only this record; a plain copy of it still holds the old pointer and must not be used or
// dropped afterwards.
void KestrineString::drop() {
  if (pointer != nullptr) {
    detail::kestrine_dealloc(const_cast<char*>(pointer), length + 1, 1);
  }
  pointer = nullptr;
  length = 0;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string kestrine_string_debug(const KestrineString& value) { return debug_quoted(value.view()); }

}  // namespace kestrine::base
