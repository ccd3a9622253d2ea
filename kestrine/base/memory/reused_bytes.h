// A byte buffer kept from one read to the next (one per I/O thread, say), so that reading many
// small files costs one allocation. Its capacity only grows: after a large file has been read,
// the bytes of a smaller one are followed by room the larger one left.
//
// Where AddressSanitizer watches the heap (sanitizer_heap.h), nothing is reused: each read gets
// a block of exactly its size from the sanitizer's heap and the previous block is freed, so a
// parser that reads past the end of what it was handed is a heap buffer overflow, and a view of
// an earlier file kept past the next read is a use after free, not the next file's bytes. In a
// build compiled with it, whatever room a buffer still has past its bytes is poisoned too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/base/memory/reused_room.h"
#include "kestrine/base/memory/sanitizer_heap.h"

namespace kestrine::base {

class ReusedBytes {
 public:
  ReusedBytes() = default;
  ReusedBytes(const ReusedBytes&) = delete;
  ReusedBytes& operator=(const ReusedBytes&) = delete;
  ~ReusedBytes() { open_room(bytes_); }

  // Makes the buffer `size` bytes long and answers where they begin. Their content is left to
  // the caller to fill (a read writes every byte it hands out); the room past them is poisoned.
  // Where the sanitizer watches the heap, they are a new block and the old one is freed.
  std::uint8_t* resize(std::size_t size) {
    open_room(bytes_);
    if (address_sanitizer_watches_heap()) {
      std::vector<std::uint8_t> fresh(size);
      bytes_.swap(fresh);
      return bytes_.data();
    }
    bytes_.resize(size);
    close_room(bytes_);
    return bytes_.data();
  }

  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  std::size_t capacity() const noexcept { return bytes_.capacity(); }
  std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.data(), bytes_.size()}; }

  // Gives the memory back when the buffer grew past `kept` bytes, so that one rare large file
  // does not stay with the thread for its whole life.
  void release_above(std::size_t kept) {
    if (bytes_.capacity() <= kept) return;
    open_room(bytes_);
    std::vector<std::uint8_t>().swap(bytes_);
  }

 private:
  // The vector writes into its room when it grows and frees it whole: it is opened first
  // (reused_room.h).
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kestrine::base
