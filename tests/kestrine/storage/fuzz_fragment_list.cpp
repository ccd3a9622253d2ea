// Fuzz entry: a stored fragment list (40-byte entries, each ending in its u64
// content offset) walked by content position, with the position and the end
// taken from the input's first 16 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kestrine/storage/write_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 17) return 0;
  std::uint64_t position = 0, end = 0;
  std::memcpy(&position, data, 8);
  std::memcpy(&end, data + 8, 8);
  const std::size_t skip = data[16] % 4;
  std::span<const std::uint8_t> list(data + 17, size - 17);
  auto [found, start] = kestrine::storage::find_fragment_for_offset(list, skip, position, end);
  if (found) {
    bool listed = false;
    for (std::size_t i = skip; i < kestrine::storage::fragment_list_count(list); ++i) {
      listed = listed || kestrine::storage::fragment_list_offset(list, i) == start;
    }
    if (!listed) std::abort();
  }
  return 0;
}
