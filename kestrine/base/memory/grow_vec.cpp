/*
 * Implements the byte buffer's ownership and growth, and the fatal exit that the templates share.
 * Appending computes the needed size and, when the block is too small, moves the bytes to a larger
 * one. A non-zero capacity is what marks a block as owned, so freeing and slicing test it rather
 * than the pointer. Each block goes back to the source that supplied it, with the exact capacity
 * it was requested with.
 */
#include "kestrine/base/memory/grow_vec.h"

#include <limits>
#include <new>

namespace kestrine::base {

namespace detail {
void grow_vec_fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

HeapBuf::HeapBuf(HeapBuf&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      allocator_(other.allocator_) {}

// The old block is released before `allocator_` is overwritten, because it must return to the
// allocator it came from.
HeapBuf& HeapBuf::operator=(HeapBuf&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    allocator_ = other.allocator_;
  }
  return *this;
}

HeapBuf HeapBuf::with_capacity_in(std::size_t capacity, const AllocatorObject* allocator) {
  HeapBuf buf;
  buf.allocator_ = allocator;
  if (capacity > 0) {
    buf.grow_to(capacity);
  }
  return buf;
}

HeapBuf HeapBuf::from_slice_in(std::span<const std::uint8_t> bytes, const AllocatorObject* allocator) {
  HeapBuf buf = with_capacity_in(bytes.size(), allocator);
  buf.extend_from_slice(bytes);
  return buf;
}

void HeapBuf::grow_to(std::size_t capacity) {
  if (capacity > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
    detail::grow_vec_fatal("node name buffer capacity overflows a layout");
  }
  // The nothrow form yields null on failure, so both sources reach the same fatal message below.
  void* block = allocator_ != nullptr ? allocator_->alloc(1, capacity)
                                      : ::operator new(capacity, std::nothrow);
  if (block == nullptr) {
    detail::grow_vec_fatal("memory allocation of " + std::to_string(capacity) + " bytes failed");
  }
  if (length_ > 0) {
    std::memcpy(block, data_, length_);
  }
  std::uint8_t* old = data_;
  const std::size_t old_capacity = capacity_;
  data_ = static_cast<std::uint8_t*>(block);
  capacity_ = capacity;
  if (old_capacity > 0) {
    if (allocator_ != nullptr) {
      allocator_->dealloc(old, 1, old_capacity);
    } else {
      ::operator delete(old, old_capacity);
    }
  }
}

void HeapBuf::extend_from_slice(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // The sum saturates instead of wrapping; a saturated size is then refused by the limit in
  // `grow_to`.
  const std::size_t needed = bytes.size() > std::numeric_limits<std::size_t>::max() - length_
                                 ? std::numeric_limits<std::size_t>::max()
                                 : length_ + bytes.size();
  // With capacity 8, length 6 and 5 new bytes, needed is 11 and doubled 16, so 16 is taken; from
  // capacity 0 the block fits exactly.
  if (capacity_ < needed) {
    const std::size_t doubled =
        capacity_ > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max()
                                                                 : capacity_ * 2;
    grow_to(std::max(doubled, needed));
  }
  std::memcpy(data_ + length_, bytes.data(), bytes.size());
  length_ += bytes.size();
}

std::span<const std::uint8_t> HeapBuf::as_slice() const {
  if (capacity_ == 0) return {};
  return {data_, length_};
}

std::span<std::uint8_t> HeapBuf::as_mut_slice() {
  if (capacity_ == 0) return {};
  return {data_, length_};
}

// Keeps `allocator_`, so the emptied buffer can grow again from the same source; a second call
// frees nothing.
void HeapBuf::release() {
  if (capacity_ > 0) {
    if (allocator_ != nullptr) {
      allocator_->dealloc(data_, 1, capacity_);
    } else {
      ::operator delete(data_, capacity_);
    }
  }
  capacity_ = 0;
  length_ = 0;
  data_ = nullptr;
}

}  // namespace kestrine::base
