/*
 * Checks and builds small values for the write path without keeping any state between calls. The
 * fragment-list functions stack up: the search for a position asks offset_not_decreasing for each
 * entry's end, and that reads raw offsets through fragment_list_offset. Since an entry stores no
 * length, its end is the next entry's start, or the caller's `end` after the last one.
 */
#include "kestrine/storage/write_helpers.h"

#include <cassert>
#include <cstring>
#include <string_view>

#include "kestrine/keys/instance_keys.h"

namespace kestrine::storage {

namespace {
bool all_zero(std::span<const std::uint8_t> bytes) {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}
}  // namespace

// The 64 bytes are the identifier at 0 to 15, the hash at 16 to 47 and the context at 48 to 63.
std::optional<std::array<std::uint8_t, 64>> put_item_target(const PutItem& item, const base::Hash& hash) {
  if ((item.kind != 1 && item.kind != 2) || item.flag == 0 || all_zero(item.identifier)) return std::nullopt;
  std::array<std::uint8_t, 64> target{};
  std::memcpy(target.data(), item.identifier.data(), 16);
  std::memcpy(target.data() + 16, hash.bytes.data(), 32);
  std::memcpy(target.data() + 48, item.context.data(), 16);
  return target;
}

FragmentRecord fragment_for_buffer(const base::AddressContext& context, std::span<const std::uint8_t> buffer,
                                   FragmentWriteMarks marks) {
  FragmentRecord record;
  record.address.hash =
      keys::content_hash({std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size())});
  record.address.context = context;
  record.flags = (marks.mark_high ? FRAGMENT_FLAG_MARK_HIGH : 0) | (marks.mark_low ? FRAGMENT_FLAG_MARK_LOW : 0);
  record.size_payload = static_cast<std::uint32_t>(buffer.size());
  record.size_content = buffer.size();
  return record;
}

// The division drops a trailing partial entry: 100 bytes count as 2 entries.
std::size_t fragment_list_count(std::span<const std::uint8_t> list) { return list.size() / FRAGMENT_LIST_ENTRY_SIZE; }

std::uint64_t fragment_list_offset(std::span<const std::uint8_t> list, std::size_t index) {
  std::uint64_t offset = 0;
  // Index 1 reads bytes 72 to 79. Nothing here checks the index, so callers keep it below the
  // count; memcpy avoids an unaligned read.
  std::memcpy(&offset, list.data() + index * FRAGMENT_LIST_ENTRY_SIZE + 32, 8);  // little-endian host
  return offset;
}

std::pair<bool, std::uint64_t> offset_not_decreasing(std::span<const std::uint8_t> list, std::size_t i,
                                                     std::uint64_t end) {
  const std::size_t count = fragment_list_count(list);
  assert(i < count);
  const std::uint64_t next = i + 1 < count ? fragment_list_offset(list, i + 1) : end;
  return {next >= fragment_list_offset(list, i), next};
}

std::pair<bool, std::uint64_t> find_fragment_for_offset(std::span<const std::uint8_t> list, std::size_t skip,
                                                        std::uint64_t position, std::uint64_t end) {
  const std::size_t count = fragment_list_count(list);
  // With offsets 0, 100, 250 and end 400, position 120 passes entry 0 (next 100) and stops at
  // entry 1 (next 250), giving start 100. A position equal to `next` belongs to a later entry. The
  // position is never compared with the start, so `skip` must not pass over the entry that holds
  // it.
  for (std::size_t i = skip; i < count; ++i) {
    auto [ordered, next] = offset_not_decreasing(list, i, end);
    if (!ordered) return {false, 0};
    if (position < next) {
      const std::uint64_t start = fragment_list_offset(list, i);
      // The start is returned even when this is false, so callers must test the flag first.
      const bool found = end >= next && next - start <= base::FRAGMENT_SIZE_THRESHOLD;
      return {found, start};
    }
  }
  return {false, 0};
}

std::span<const std::uint8_t> content_window_slice(std::span<const std::uint8_t> window, std::uint64_t window_start,
                                                   std::uint64_t from, std::uint64_t to) {
  // The subtractions are unsigned, so a `from` or `to` below window_start wraps to a huge number
  // and fails one of the two tests.
  assert((to - window_start) >= (from - window_start) && (to - window_start) <= window.size());
  return window.subspan(from - window_start, to - from);
}

ContentCheck quick_content_check(const RecordedDigest& recorded, const base::Address& address, bool sizes_comparable,
                                 std::uint64_t stored_size, std::uint64_t current_size) {
  if (sizes_comparable && stored_size != current_size) return ContentCheck::Different;
  const bool zero_hash = base::is_zero_hash(address.hash);
  // From here on an all-zero hash stands for empty content, so it matches a current size of 0 and
  // nothing else.
  if (current_size == 0) return zero_hash ? ContentCheck::Same : ContentCheck::Different;
  if (zero_hash) return ContentCheck::Different;
  if (current_size > QUICK_CHECK_SIZE_LIMIT) return ContentCheck::Undetermined;
  // A digest with a nonzero marker is not compared, so the answer stays open rather than becoming
  // Different.
  if (recorded.marker != 0) return ContentCheck::Undetermined;
  return recorded.digest == address.hash.bytes ? ContentCheck::Same : ContentCheck::Different;
}

}  // namespace kestrine::storage
