// The rules every reader of a stored fragment list checks. A list is a packed
// array of 40-byte entries (hash, then the little-endian content offset of the
// child); bytes after the last whole entry are ignored. Offsets are
// coordinates shared by the whole tree: a list covers
// [first offset, first offset + its content size).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "kestrine/error-set/sets.h"
#include "kestrine/base/types.h"

namespace kestrine::storage {

struct FragmentListEntry {
  base::Hash hash;
  std::uint64_t offset_content = 0;
  friend bool operator==(const FragmentListEntry&, const FragmentListEntry&) = default;
};

// A view over the whole entries of a list payload.
class FragmentListView {
 public:
  explicit FragmentListView(std::span<const std::uint8_t> payload) : payload_(payload) {}
  std::size_t count() const { return payload_.size() / 40; }
  FragmentListEntry entry(std::size_t index) const;
  std::uint64_t offset(std::size_t index) const;

 private:
  std::span<const std::uint8_t> payload_;
};

struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

// The chunk of entry `index` (< count): to the next entry's offset, or to
// `window_end` for the last entry.
std::expected<ContentRange, error_set::StorageError> list_chunk_range(const FragmentListView& list, std::size_t index,
                                                                      std::uint64_t window_end);

// The overlap of a and b measured from a's start, when they overlap.
std::optional<std::pair<std::uint64_t, std::uint64_t>> relative_overlap(ContentRange a, ContentRange b);

struct OverlappingEntries {
  bool found = false;
  std::size_t first = 0;
  std::size_t end = 0;  // one past the last overlapping entry
};

// Checks every entry's chunk and finds those that overlap `window`.
std::expected<OverlappingEntries, error_set::StorageError> overlapping_entries(const FragmentListView& list,
                                                                               std::uint64_t window_end,
                                                                               ContentRange window);

// Whether a sublist fits the parent entry that names it.
std::expected<void, error_set::StorageError> check_sublist(const FragmentListEntry& parent,
                                                           const FragmentListView& sublist,
                                                           std::uint64_t sublist_content_size,
                                                           ContentRange parent_chunk);

}  // namespace kestrine::storage
