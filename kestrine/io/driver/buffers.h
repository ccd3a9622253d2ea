// Byte buffers that transfers fill and drain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kestrine::io {

// An owned, contiguous buffer that reads fill. It is allocated at its final
// size and not cleared: every byte is written by a read before it is handed out.
class GrowableBuffer {
 public:
  GrowableBuffer() = default;
  explicit GrowableBuffer(std::size_t size) : data_(size ? new std::uint8_t[size] : nullptr), size_(size) {}
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::unique_ptr<std::uint8_t[]> release() { size_ = 0; return std::move(data_); }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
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

 private:
  std::size_t size_ = 0;
  std::shared_ptr<const std::uint8_t[]> data_;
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
