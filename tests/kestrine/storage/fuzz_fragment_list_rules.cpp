// Fuzz entry: the list rules over an arbitrary list payload, with the window
// end, a window and a sublist content size taken from the input's first 32
// bytes; the second half of the rest is checked as a sublist of the first
// half's first entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kestrine/storage/fragment_list_rules.h"

using namespace kestrine::storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 32) return 0;
  std::uint64_t numbers[4];
  std::memcpy(numbers, data, 32);
  std::span<const std::uint8_t> rest(data + 32, size - 32);
  const FragmentListView list(rest.first(rest.size() / 2));
  const FragmentListView sublist(rest.subspan(rest.size() / 2));
  const ContentRange window{numbers[1], numbers[2]};
  auto found = overlapping_entries(list, numbers[0], window);
  if (found && found->found) {
    if (found->first >= found->end || found->end > list.count()) std::abort();
    for (std::size_t i = found->first; i < found->end; ++i) {
      auto chunk = list_chunk_range(list, i, numbers[0]);
      if (!chunk || chunk->start >= chunk->end) std::abort();
      if (auto part = relative_overlap(*chunk, window); part && part->second > chunk->end - chunk->start) std::abort();
    }
  }
  if (list.count() > 0) {
    auto chunk = list_chunk_range(list, 0, numbers[0]);
    if (chunk) (void)check_sublist(list.entry(0), sublist, numbers[3], *chunk);
  }
  return 0;
}
