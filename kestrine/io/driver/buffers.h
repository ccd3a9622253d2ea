// Byte buffers that transfers fill and drain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kestrine/base/memory/sanitizer_heap.h"

namespace kestrine::io {

// Buffers of at least this many bytes (a chunk, its compressed form, a read
// window) are mapped from the system on their own, not taken from the
// allocator's per-thread heaps: a buffer filled on one thread and freed on
// another leaves its room committed in the first thread's heap, and with a few
// dozen threads handling chunks that room came to twice the bytes in use.
inline constexpr std::size_t LARGE_BUFFER_BYTES = 8192;
// The mapped buffers freed and kept for the next ones of their size class, in
// bytes: reuse spares the mapping, its page faults and its unmapping (which
// stops every thread of the process to flush its view of the pages), and the
// bound keeps what sits unused small. When a freed buffer does not fit, the
// ones freed longest ago are given back first. 8 MiB holds what a restore's
// window of loaded chunks frees and asks for again; with half of it a
// restore still mapped a fresh buffer for one in four.
inline constexpr std::size_t LARGE_BUFFER_CACHE_BYTES = 8u << 20;
// Whether buffers of LARGE_BUFFER_BYTES and more are mapped and cached at all.
// Not where AddressSanitizer watches the heap (kestrine/base/memory/sanitizer_heap.h):
// a mapping of ours has no poisoned bytes after the size asked for, and a freed
// one (kept for reuse or given back) none of the sanitizer's quarantine, so a
// write past the end or a use after free_buffer would pass unseen. There every
// buffer comes from the sanitizer's heap. This is the build's answer; a program
// linking the sanitizer's run-time beside this plain library gets the same at
// run time.
inline constexpr bool LARGE_BUFFERS_MAPPED = !base::ADDRESS_SANITIZED_BUILD;

// Room for `size` bytes: mapped (through the cache) from LARGE_BUFFER_BYTES
// on where LARGE_BUFFERS_MAPPED, else from the general heap. Throws
// std::bad_alloc when there is none.
std::uint8_t* allocate_buffer(std::size_t size);
// Gives back what allocate_buffer(size) returned.
void free_buffer(std::uint8_t* data, std::size_t size) noexcept;
// The bytes the cache of large buffers holds now.
std::size_t cached_buffer_bytes();

struct BufferDeleter {
  std::size_t size = 0;
  void operator()(std::uint8_t* data) const noexcept { free_buffer(data, size); }
};
using BufferPointer = std::unique_ptr<std::uint8_t[], BufferDeleter>;

// An owned, contiguous buffer that reads fill. It is allocated at its final
// size and not cleared: every byte is written by a read before it is handed out.
class GrowableBuffer {
 public:
  GrowableBuffer() = default;
  explicit GrowableBuffer(std::size_t size)
      : data_(size ? allocate_buffer(size) : nullptr, BufferDeleter{size}), size_(size) {}
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  BufferPointer release() { size_ = 0; return std::move(data_); }

 private:
  BufferPointer data_;
  std::size_t size_ = 0;
};

// An immutable, reference-counted view of bytes; cheap to copy.
class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes a filled buffer without copying it.
  explicit SharedBytes(GrowableBuffer&& buffer) : size_(buffer.size()), data_(buffer.release()) {}
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    GrowableBuffer b(bytes.size());
    if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
    return SharedBytes(std::move(b));
  }
  static SharedBytes copy_of(std::string_view text) {
    return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // A view of `bytes` without copying them; `owner` keeps them alive as long
  // as the view or any copy of it lives.
  static SharedBytes view_of(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
    SharedBytes out;
    out.size_ = bytes.size();
    out.data_ = std::shared_ptr<const std::uint8_t[]>(std::move(owner), bytes.data());
    return out;
  }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }
  // Whether two values share the same storage.
  bool same_storage(const SharedBytes& other) const { return data_ == other.data_; }
  // The bytes [offset, offset + length) as a view sharing this storage;
  // clamped to the bytes there are.
  SharedBytes slice(std::size_t offset, std::size_t length) const {
    SharedBytes out;
    if (offset >= size_) return out;
    out.size_ = length < size_ - offset ? length : size_ - offset;
    out.data_ = std::shared_ptr<const std::uint8_t[]>(data_, data_.get() + offset);
    return out;
  }

 private:
  std::size_t size_ = 0;
  std::shared_ptr<const std::uint8_t[]> data_;
};

// Bytes kept in the pieces they arrived in (a received message as its
// transport handed it over), read as one run; cheap to copy. Each piece
// shares its storage; nothing is gathered until a caller asks for one
// contiguous value.
class SharedSlices {
 public:
  SharedSlices() = default;
  explicit SharedSlices(SharedBytes bytes) { append(std::move(bytes)); }
  // Empty pieces are left out.
  void append(SharedBytes piece) {
    if (piece.empty()) return;
    size_ += piece.size();
    pieces_.push_back(std::move(piece));
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::vector<SharedBytes>& pieces() const { return pieces_; }

  // The bytes [offset, offset + length) as pieces sharing these; clamped to
  // the bytes there are.
  SharedSlices subrange(std::size_t offset, std::size_t length) const {
    SharedSlices out;
    for (const SharedBytes& piece : pieces_) {
      if (length == 0) break;
      if (offset >= piece.size()) {
        offset -= piece.size();
        continue;
      }
      SharedBytes part = piece.slice(offset, length);
      length -= part.size();
      offset = 0;
      out.append(std::move(part));
    }
    return out;
  }
  // Copies every byte into `out`, which holds at least size() bytes.
  void copy_to(std::uint8_t* out) const {
    for (const SharedBytes& piece : pieces_) {
      std::memcpy(out, piece.data(), piece.size());
      out += piece.size();
    }
  }
  // One contiguous value: the piece itself when there is one (no copy),
  // otherwise one gathered copy.
  SharedBytes gather() const {
    if (pieces_.empty()) return {};
    if (pieces_.size() == 1) return pieces_.front();
    GrowableBuffer joined(size_);
    copy_to(joined.data());
    return SharedBytes(std::move(joined));
  }
  bool equals(std::span<const std::uint8_t> bytes) const {
    if (bytes.size() != size_) return false;
    std::size_t at = 0;
    for (const SharedBytes& piece : pieces_) {
      if (std::memcmp(piece.data(), bytes.data() + at, piece.size()) != 0) return false;
      at += piece.size();
    }
    return true;
  }

 private:
  std::vector<SharedBytes> pieces_;
  std::size_t size_ = 0;
};

// A list of contiguous chunks presented in order; its length is the sum of the
// chunk lengths. Transfers walk the chunks in order and never change them. The
// owner keeps the chunks' memory alive while a transfer holds the buffer.
template <typename Byte>
struct BasicChunkedBuffer {
  std::vector<std::span<Byte>> chunks;
  std::shared_ptr<void> owner;

  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& c : chunks) n += c.size();
    return n;
  }
};

// Chunks that reads fill.
using ChunkedBuffer = BasicChunkedBuffer<std::uint8_t>;
// Chunks that writes drain.
using ChunkedBytes = BasicChunkedBuffer<const std::uint8_t>;

inline ChunkedBytes chunked_from(SharedBytes bytes) {
  ChunkedBytes out;
  if (!bytes.empty()) out.chunks.push_back(bytes.span());
  out.owner = std::make_shared<SharedBytes>(std::move(bytes));
  return out;
}

// A growable buffer with a start index and a length; a read into a window
// fills exactly the bytes from start to start + length.
struct BufferWindow {
  std::shared_ptr<GrowableBuffer> buffer;
  std::size_t start = 0;
  std::size_t length = 0;

  ChunkedBuffer as_chunked() const {
    ChunkedBuffer out;
    if (length) out.chunks.push_back(std::span<std::uint8_t>(buffer->data() + start, length));
    out.owner = buffer;
    return out;
  }
};

}  // namespace kestrine::io
