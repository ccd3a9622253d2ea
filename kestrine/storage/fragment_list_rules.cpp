/*
 * Decodes the packed entries of a fragment list and refuses lists whose offsets don't describe a
 * sound split of the content. Chunk sizes aren't stored, so each one is derived from neighbouring
 * offsets, with the caller's window end closing the last. The window scan relies on that
 * derivation for each entry, while the sublist check compares one level of the tree with the level
 * above. Nothing is kept between calls, and failures come back as storage errors.
 */
#include "kestrine/storage/fragment_list_rules.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace kestrine::storage {

namespace {

// The default argument is evaluated where the call is written, so the error carries the place of
// the failed check, not of this helper.
error_set::StorageError list_error(std::string message,
                                   std::source_location site = std::source_location::current()) {
  return error_set::StorageError(error_set::traced_error_owned(std::move(message), site));
}

}  // namespace

FragmentListEntry FragmentListView::entry(std::size_t index) const {
  FragmentListEntry out;
  // The index must be below count(), as the copy does no bounds check of its own.
  std::memcpy(out.hash.bytes.data(), payload_.data() + index * 40, 32);
  out.offset_content = offset(index);
  return out;
}

std::uint64_t FragmentListView::offset(std::size_t index) const {
  const std::uint8_t* p = payload_.data() + index * 40 + 32;
  std::uint64_t value = 0;
  // Goes from the highest byte down, so the result is the same on any host byte order: bytes 00 01
  // followed by zeros give 256.
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

std::expected<ContentRange, error_set::StorageError> list_chunk_range(const FragmentListView& list, std::size_t index,
                                                                      std::uint64_t window_end) {
  const std::uint64_t start = list.offset(index);
  // With offsets 0 and 100 and a window end of 250, the chunks are [0, 100) and [100, 250).
  const std::uint64_t end = index + 1 < list.count() ? list.offset(index + 1) : window_end;
  // Also catches a last entry that starts beyond `window_end`. Testing this first keeps `end -
  // start` from wrapping for callers.
  if (end < start) {
    return std::unexpected(list_error("fragment list offset_content is not strictly increasing inside content window"));
  }
  if (end == start) return std::unexpected(list_error("fragment list chunk has zero size"));
  return ContentRange{start, end};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> relative_overlap(ContentRange a, ContentRange b) {
  const std::uint64_t lo = std::max(a.start, b.start);
  const std::uint64_t hi = std::min(a.end, b.end);
  // [100, 200) against [150, 300) gives {50, 100}; ranges that only touch give nothing.
  if (lo < hi) return std::pair{lo - a.start, hi - a.start};
  return std::nullopt;
}

std::expected<OverlappingEntries, error_set::StorageError> overlapping_entries(const FragmentListView& list,
                                                                               std::uint64_t window_end,
                                                                               ContentRange window) {
  OverlappingEntries out;
  for (std::size_t i = 0; i < list.count(); ++i) {
    // Runs before the overlap test and without an early stop, so a bad chunk outside the window
    // still fails the call.
    auto chunk = list_chunk_range(list, i, window_end);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (std::max(chunk->start, window.start) < std::min(chunk->end, window.end)) {
      if (!out.found) out.first = i;
      out.found = true;
      // Accepted chunks ascend without gaps, so the overlapping ones are consecutive and `first`
      // to `end` holds no others.
      out.end = i + 1;
    }
  }
  return out;
}

std::expected<void, error_set::StorageError> check_sublist(const FragmentListEntry& parent,
                                                           const FragmentListView& sublist,
                                                           std::uint64_t sublist_content_size,
                                                           ContentRange parent_chunk) {
  if (parent.hash == base::Hash{}) {
    return std::unexpected(
        list_error(fmt::format("fragment list entry at content offset {} has a zero hash", parent_chunk.start)));
  }
  // Must come before `offset(0)` below, which reads the first entry.
  if (sublist.count() == 0) {
    return std::unexpected(list_error(fmt::format("fragment sublist at offset {} is empty", parent_chunk.start)));
  }
  if (sublist_content_size == 0) {
    return std::unexpected(
        list_error(fmt::format("fragment sublist at offset {} expands to zero bytes", parent_chunk.start)));
  }
  if (sublist.offset(0) != parent.offset_content) {
    return std::unexpected(list_error(fmt::format("fragment sublist starts at {} but its parent entry places it at {}",
                                                  sublist.offset(0), parent.offset_content)));
  }
  // Without this the sum below could wrap round and match a small chunk end.
  if (parent.offset_content > UINT64_MAX - sublist_content_size) {
    return std::unexpected(list_error("fragment sublist offset + content size overflows u64"));
  }
  // A parent chunk of [100, 250) needs a sublist of exactly 150 bytes.
  if (parent.offset_content + sublist_content_size != parent_chunk.end) {
    return std::unexpected(list_error(
        fmt::format("fragment sublist at content offset {} expands to {} bytes but its parent's list gives it {}",
                    parent_chunk.start, sublist_content_size, parent_chunk.end - parent_chunk.start)));
  }
  return {};
}

}  // namespace kestrine::storage
