// Segmented growable vectors for the large in-memory tables of the local
// stores. Elements live in separately allocated chunks of N elements taken
// from `heap_box_allocator`; growing only ever adds a chunk, so an element's
// address never changes while the vector grows, and the chunks are written to
// (and read from) store files as plain bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrine/base/memory/allocator_object.h"

namespace kestrine::base {

namespace detail {
[[noreturn]] void grow_vec_fatal(const std::string& message);
}  // namespace detail

// One chunk: exactly N elements of T in one block of `heap_box_allocator`.
template <class T, std::size_t N>
class HeapBox {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  static constexpr std::size_t bytes = sizeof(T) * N;
  static constexpr std::size_t alignment = alignof(T);

  static HeapBox new_uninit() { return HeapBox(allocate(false)); }
  static HeapBox new_zeroed() { return HeapBox(allocate(true)); }
  // The most chunks one batch takes from (or gives back to) the allocator.
  static constexpr std::size_t batch = 64;
  // Appends `count` (at most `batch`) uninitialised chunks to `into`, taken
  // from the allocator in one batch.
  static void append_uninit(std::size_t count, std::vector<HeapBox>& into) {
    void* blocks[batch];
    const std::span<void*> taken(blocks, std::min(count, batch));
    heap_box_allocator().alloc_many(alignment, bytes, taken);
    // Every block is owned before a failure is reported, as one at a time.
    into.reserve(into.size() + taken.size());
    bool failed = false;
    for (void* block : taken) {
      if (block == nullptr) {
        failed = true;
        continue;
      }
      into.push_back(HeapBox(static_cast<T*>(block)));
    }
    if (failed) detail::grow_vec_fatal("Unable to allocate memory for heap boxed item");
  }
  // Gives every chunk of `boxes` back, a batch at a time, and leaves them empty.
  static void release_all(std::span<HeapBox> boxes) {
    void* blocks[batch];
    while (!boxes.empty()) {
      const std::size_t count = std::min(boxes.size(), batch);
      for (std::size_t i = 0; i < count; ++i) blocks[i] = std::exchange(boxes[i].data_, nullptr);
      heap_box_allocator().dealloc_many(std::span<void* const>(blocks, count), alignment, bytes);
      boxes = boxes.subspan(count);
    }
  }

  HeapBox(HeapBox&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
  HeapBox& operator=(HeapBox&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
  }
  ~HeapBox() { release(); }

  T* data() { return data_; }
  const T* data() const { return data_; }

  void release() {
    if (data_ != nullptr) {
      heap_box_allocator().dealloc(data_, alignment, bytes);
      data_ = nullptr;
    }
  }

 private:
  explicit HeapBox(T* data) : data_(data) {}
  static T* allocate(bool zeroed) {
    const AllocatorObject& allocator = heap_box_allocator();
    void* block = zeroed ? allocator.alloc_zeroed(alignment, bytes) : allocator.alloc(alignment, bytes);
    if (block == nullptr) {
      detail::grow_vec_fatal("Unable to allocate memory for heap boxed item");
    }
    return static_cast<T*>(block);
  }
  T* data_;
};

// A reader over an in-memory byte range: `read_exact` fails with "failed to
// fill whole buffer" (leaving the reader at its end) when the range is short.
class SliceReader {
 public:
  using error_type = std::string;
  explicit SliceReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<void, std::string> read_exact(std::span<std::uint8_t> out) {
    if (out.size() > bytes_.size() - position_) {
      position_ = bytes_.size();
      return std::unexpected(std::string("failed to fill whole buffer"));
    }
    std::memcpy(out.data(), bytes_.data() + position_, out.size());
    position_ += out.size();
    return {};
  }
  std::size_t position() const { return position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

template <class T, std::size_t N>
class GrowVec {
  static_assert(N > 0 && (N & (N - 1)) == 0, "the chunk length is a power of two");
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using Chunk = HeapBox<T, N>;
  static constexpr std::size_t chunk_len = N;

  GrowVec() = default;
  GrowVec(GrowVec&&) noexcept = default;
  GrowVec& operator=(GrowVec&& other) noexcept {
    if (this != &other) {
      Chunk::release_all(chunks_);
      chunks_ = std::move(other.chunks_);
      last_count_ = other.last_count_;
    }
    return *this;
  }
  // The chunks go back to the allocator a batch at a time.
  ~GrowVec() { Chunk::release_all(chunks_); }

  std::uint64_t len() const {
    return chunks_.empty() ? 0 : (chunks_.size() - 1) * N + last_count_;
  }
  std::size_t chunk_count() const { return chunks_.size(); }

  // A vector of n elements with every chunk allocated; full chunks are left
  // uninitialised (the caller writes them), a partial last chunk is zeroed.
  static GrowVec with_len(std::uint64_t n) {
    GrowVec vec;
    while (n >= N) {
      vec.push_chunk(Chunk::new_uninit());
      vec.last_count_ = N;
      n -= N;
    }
    if (n > 0) {
      vec.push_chunk(Chunk::new_zeroed());
      vec.last_count_ = n;
    }
    return vec;
  }

  // Fills a vector of n elements from the reader, chunk by chunk (a partial
  // last chunk zeroed past the elements). The chunks are taken a batch at a
  // time, each batch only once the one before was filled, so that a short
  // reader costs at most one batch. On a short read everything allocated is
  // released and the reader's error returned.
  template <class Reader>
  static std::expected<GrowVec, typename Reader::error_type> read_from(Reader& reader, std::uint64_t n) {
    GrowVec vec;
    const std::uint64_t total = n / N + (n % N != 0 ? 1 : 0);
    while (vec.chunks_.size() < total) {
      const std::size_t first = vec.chunks_.size();
      Chunk::append_uninit(static_cast<std::size_t>(total - first), vec.chunks_);
      for (std::size_t k = first; k < vec.chunks_.size(); ++k) {
        const std::size_t count = k + 1 < total || n % N == 0 ? N : static_cast<std::size_t>(n % N);
        auto* data = reinterpret_cast<std::uint8_t*>(vec.chunks_[k].data());
        auto read = reader.read_exact(std::span<std::uint8_t>(data, count * sizeof(T)));
        if (!read) return std::unexpected(std::move(read.error()));
        if (count < N) std::memset(data + count * sizeof(T), 0, (N - count) * sizeof(T));
        vec.last_count_ = count;
      }
    }
    return vec;
  }

  void push(const T& element) {
    if (chunks_.empty() || last_count_ == N) {
      push_chunk(Chunk::new_zeroed());
      last_count_ = 0;
    }
    std::memcpy(static_cast<void*>(chunks_.back().data() + last_count_), &element, sizeof(T));
    ++last_count_;
  }

  // Inserts before the element at `index` (appends when index == len).
  void insert(std::uint64_t index, const T& element) {
    const std::uint64_t length = len();
    if (index > length) {
      detail::grow_vec_fatal("insertion index (is " + std::to_string(index) +
                             ") should be <= len (is " + std::to_string(length) + ")");
    }
    push(element);
    if (index == length) return;
    const std::size_t c = index / N;
    const std::size_t s = index % N;
    T* chunk = chunk_data(c);
    T carry;
    std::memcpy(&carry, chunk + (N - 1), sizeof(T));
    if (s < N - 1) {
      std::memmove(static_cast<void*>(chunk + s + 1), chunk + s, (N - 1 - s) * sizeof(T));
    }
    std::memcpy(static_cast<void*>(chunk + s), &element, sizeof(T));
    for (std::size_t j = c + 1; j < chunks_.size(); ++j) {
      T* next = chunks_[j].data();
      T saved;
      std::memcpy(&saved, next + (N - 1), sizeof(T));
      std::memmove(static_cast<void*>(next + 1), next, (N - 1) * sizeof(T));
      std::memcpy(static_cast<void*>(next), &carry, sizeof(T));
      carry = saved;
    }
  }

  // The element's address; checked only against the number of chunks.
  const T* get(std::uint64_t index) const { return chunk_data(index / N) + index % N; }
  T* get_mut(std::uint64_t index) { return chunk_data(index / N) + index % N; }

  class Iterator {
   public:
    Iterator(const GrowVec* vec, std::uint64_t remaining) : vec_(vec), remaining_(remaining) {}
    std::uint64_t remaining() const { return remaining_; }
    // The next element's address, or null at the end.
    const T* next() {
      if (remaining_ == 0) return nullptr;
      if (chunk_ >= vec_->chunks_.size() || slot_ >= N) {
        detail::grow_vec_fatal("index out of bounds: the len is " +
                               std::to_string(vec_->chunks_.size()) + " but the index is " +
                               std::to_string(chunk_));
      }
      const T* out = vec_->chunks_[chunk_].data() + slot_;
      --remaining_;
      if (++slot_ == N) {
        slot_ = 0;
        ++chunk_;
      }
      return out;
    }

   private:
    const GrowVec* vec_;
    std::size_t chunk_ = 0;
    std::size_t slot_ = 0;
    std::uint64_t remaining_;
  };
  Iterator iter() const { return Iterator(this, len()); }

  std::vector<T> to_vec() const {
    std::vector<T> out;
    if (chunks_.empty()) return out;
    out.reserve(len());
    for (std::size_t k = 0; k + 1 < chunks_.size(); ++k) {
      out.insert(out.end(), chunks_[k].data(), chunks_[k].data() + N);
    }
    check_last_count();
    out.insert(out.end(), chunks_.back().data(), chunks_.back().data() + last_count_);
    return out;
  }

  // The occupied part of chunk k as bytes.
  std::span<const std::uint8_t> chunk_bytes(std::size_t k) const {
    const T* data = chunk_data(k);
    std::size_t count = N;
    if (k + 1 == chunks_.size()) {
      check_last_count();
      count = last_count_;
    }
    return {reinterpret_cast<const std::uint8_t*>(data), count * sizeof(T)};
  }

  std::uint64_t byte_len(std::uint64_t start) const { return start + len() * sizeof(T); }

 private:
  void push_chunk(Chunk chunk) { chunks_.push_back(std::move(chunk)); }
  T* chunk_data(std::size_t k) const {
    if (k >= chunks_.size()) {
      detail::grow_vec_fatal("index out of bounds: the len is " + std::to_string(chunks_.size()) +
                             " but the index is " + std::to_string(k));
    }
    return const_cast<T*>(chunks_[k].data());
  }
  void check_last_count() const {
    if (last_count_ > N) {
      detail::grow_vec_fatal("range end index " + std::to_string(last_count_) +
                             " out of range for slice of length " + std::to_string(N));
    }
  }

  std::vector<Chunk> chunks_;
  std::uint64_t last_count_ = 0;
};

// An owned, growable byte buffer taking its memory from an allocator object
// (or, without one, from the global allocation entry points).
class HeapBuf {
 public:
  HeapBuf() = default;
  HeapBuf(HeapBuf&& other) noexcept;
  HeapBuf& operator=(HeapBuf&& other) noexcept;
  HeapBuf(const HeapBuf&) = delete;
  HeapBuf& operator=(const HeapBuf&) = delete;
  ~HeapBuf() { release(); }

  static HeapBuf with_capacity_in(std::size_t capacity, const AllocatorObject* allocator);
  static HeapBuf from_slice_in(std::span<const std::uint8_t> bytes, const AllocatorObject* allocator);

  void extend_from_slice(std::span<const std::uint8_t> bytes);
  std::span<const std::uint8_t> as_slice() const;
  // The same bytes, writable in place (the length does not change).
  std::span<std::uint8_t> as_mut_slice();
  std::size_t len() const { return capacity_ == 0 ? 0 : length_; }
  std::size_t capacity() const { return capacity_; }
  // The allocator the buffer takes its memory from (null: the global entry points).
  const AllocatorObject* allocator() const { return allocator_; }
  // Gives the block back and leaves the buffer empty.
  void release();

 private:
  void grow_to(std::size_t capacity);
  std::uint8_t* data_ = nullptr;
  std::size_t length_ = 0;
  std::size_t capacity_ = 0;
  const AllocatorObject* allocator_ = nullptr;
};

}  // namespace kestrine::base
