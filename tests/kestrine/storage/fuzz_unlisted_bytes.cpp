// Fuzz entry: packfile bytes no entry lists, as compaction and verification read them. The
// first byte is the packfile's group, the second the number (at most 8) of little-endian u16
// sizes that follow; every size names listed content, the hash of the range's first bytes of
// that size. The rest is the range.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "kestrine/storage/hashes.h"
#include "kestrine/storage/unlisted_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrine;
  if (size < 2) return 0;
  const std::uint8_t group = data[0];
  const std::size_t count = std::min<std::size_t>(data[1], 8);
  if (size < 2 + 2 * count) return 0;
  const std::span<const std::uint8_t> range(data + 2 + 2 * count, size - 2 - 2 * count);
  std::vector<std::uint32_t> sizes;
  std::set<base::Hash> listed;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t length = data[2 + 2 * i] | (static_cast<std::uint32_t>(data[3 + 2 * i]) << 8);
    sizes.push_back(length);
    if (length <= range.size()) listed.insert(storage::payload_hash(range.first(length)));
  }
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  constexpr std::uint64_t kWork = 1 << 16;
  const storage::UnlistedReading read = storage::read_unlisted_bytes(
      range, group, [&](const base::Hash& hash) { return listed.contains(hash); }, sizes, kWork);
  if (read.work > kWork + 1) std::abort();
  if (read.lost && read.kind != storage::UnlistedKind::lost) std::abort();
  if (read.kind == storage::UnlistedKind::lost && read.lost && read.lost->bytes[0] != group) std::abort();
  // Zeros alone always go.
  if (std::all_of(range.begin(), range.end(), [](std::uint8_t b) { return b == 0; }) &&
      read.kind != storage::UnlistedKind::released) {
    std::abort();
  }
  return 0;
}
