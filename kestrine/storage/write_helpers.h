// Small pieces of the write path: the nested-write target of a put item, the
// fragment record of a whole uncompressed buffer, walking a stored fragment list
// by content offset, slices of a read window, read buffer reuse, and the quick
// check that tells from metadata alone whether a working file still matches
// what is stored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrine/base/types.h"

namespace kestrine::storage {

inline constexpr std::uint32_t FRAGMENT_FLAG_MARK_LOW = 0x10000;   // bit 16
inline constexpr std::uint32_t FRAGMENT_FLAG_MARK_HIGH = 0x20000;  // bit 17
inline constexpr std::size_t FRAGMENT_LIST_ENTRY_SIZE = 40;
// Files up to this size with an unmarked recorded digest are judged without reading.
inline constexpr std::uint64_t QUICK_CHECK_SIZE_LIMIT = 32768;
// The largest read of the file comparison.
inline constexpr std::uint64_t COMPARE_READ_SIZE = 524288;

struct PutItem {
  std::uint32_t kind = 0;
  std::array<std::uint8_t, 16> identifier{};
  std::array<std::uint8_t, 16> context{};
  std::uint8_t flag = 0;
};

// (identifier, hash, item context) when the kind is 1 or 2, the flag is set and
// the identifier is not all zero; none otherwise.
std::optional<std::array<std::uint8_t, 64>> put_item_target(const PutItem& item, const base::Hash& hash);

struct FragmentWriteMarks {
  bool mark_high = false;
  bool mark_low = false;
};

struct FragmentRecord {
  base::Address address;
  std::uint32_t flags = 0;
  std::uint32_t size_payload = 0;
  std::uint64_t size_content = 0;
  friend bool operator==(const FragmentRecord&, const FragmentRecord&) = default;
};
static_assert(sizeof(FragmentRecord) == 64);

// The record of an unfragmented, uncompressed payload: the BLAKE3 hash of the
// bytes with the given context, the two marks as flag bits 17 and 16.
FragmentRecord fragment_for_buffer(const base::AddressContext& context, std::span<const std::uint8_t> buffer,
                                   FragmentWriteMarks marks);

// Fragment list entries are 40 bytes; the last 8 hold the entry's content offset.
std::uint64_t fragment_list_offset(std::span<const std::uint8_t> list, std::size_t index);
std::size_t fragment_list_count(std::span<const std::uint8_t> list);

// (the next offset is not below entry i's, the next offset): the offset of
// entry i + 1, or `end` after the last entry. `i` must name an entry.
std::pair<bool, std::uint64_t> offset_not_decreasing(std::span<const std::uint8_t> list, std::size_t i,
                                                     std::uint64_t end);

// Whether the entries after the first `skip` hold `position` in an entry no
// longer than the fragment limit that ends within `end`, with that entry's offset.
std::pair<bool, std::uint64_t> find_fragment_for_offset(std::span<const std::uint8_t> list, std::size_t skip,
                                                        std::uint64_t position, std::uint64_t end);

// The bytes of content range [from, to) of a window that starts at content
// offset `window_start`; the range must lie inside the window.
std::span<const std::uint8_t> content_window_slice(std::span<const std::uint8_t> window, std::uint64_t window_start,
                                                   std::uint64_t from, std::uint64_t to);

enum class ContentCheck : std::uint8_t { Same = 0, Different = 1, Undetermined = 255 };

struct RecordedDigest {
  std::array<std::uint8_t, 32> digest{};
  std::uint32_t marker = 0;
};

ContentCheck quick_content_check(const RecordedDigest& recorded, const base::Address& address, bool sizes_comparable,
                                 std::uint64_t stored_size, std::uint64_t current_size);

}  // namespace kestrine::storage
