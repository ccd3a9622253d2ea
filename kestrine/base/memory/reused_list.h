// A list kept from one use to the next (one per thread, per connection, per relay), so that a
// run of uses costs the allocations of the largest one. Its capacity only grows: after a long
// use, the items of a shorter one are followed by room the longer one left, holding its items'
// old bytes.
//
// Like ReusedBytes (reused_bytes.h), it keeps that room out of the sanitizer's sight in no build:
// where AddressSanitizer watches the heap (sanitizer_heap.h), `clear` gives the storage back, so
// each use grows a block of its own and a view of an earlier use's items kept past `clear` is a
// use after free; in a build compiled with it, the room past the items is poisoned between
// changes (reused_room.h), so a read past the last item is reported.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "kestrine/base/memory/reused_room.h"
#include "kestrine/base/memory/sanitizer_heap.h"

namespace kestrine::base {

template <class T>
class ReusedList {
 public:
  ReusedList() = default;
  ReusedList(const ReusedList&) = delete;
  ReusedList& operator=(const ReusedList&) = delete;
  ~ReusedList() { open_room(items_); }

  void push_back(const T& item) {
    open_room(items_);
    items_.push_back(item);
    close_room(items_);
  }
  void push_back(T&& item) {
    open_room(items_);
    items_.push_back(std::move(item));
    close_room(items_);
  }
  template <class Iterator>
  void append(Iterator first, Iterator last) {
    open_room(items_);
    items_.insert(items_.end(), first, last);
    close_room(items_);
  }

  // Ends a use: the items are destroyed; their room is kept for the next use, or given back
  // where the sanitizer watches the heap.
  void clear() noexcept {
    open_room(items_);
    items_.clear();
    if (address_sanitizer_watches_heap()) {
      std::vector<T>().swap(items_);
      return;
    }
    close_room(items_);
  }

  // Gives the storage back when it grew past `kept` items, so that one rare long use does not
  // stay with its keeper for good.
  void release_above(std::size_t kept) noexcept {
    if (items_.capacity() <= kept) return;
    open_room(items_);
    std::vector<T>().swap(items_);
  }

  // Storage and poisoned room go together.
  void swap(ReusedList& other) noexcept { items_.swap(other.items_); }

  std::size_t size() const noexcept { return items_.size(); }
  std::size_t capacity() const noexcept { return items_.capacity(); }
  T& operator[](std::size_t at) noexcept { return items_[at]; }
  T* begin() noexcept { return items_.data(); }
  T* end() noexcept { return items_.data() + items_.size(); }
  const T* begin() const noexcept { return items_.data(); }
  const T* end() const noexcept { return items_.data() + items_.size(); }

 private:
  std::vector<T> items_;
};

}  // namespace kestrine::base
