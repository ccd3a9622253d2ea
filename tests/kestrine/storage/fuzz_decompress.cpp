// Fuzz entry: a 16-byte fragment header (flags, size_payload, size_content,
// little-endian) followed by the stored payload, as a store or a server hands
// them to decompression.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kestrine/storage/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16) return 0;
  kestrine::base::Fragment fragment;
  std::memcpy(&fragment.flags, data, 4);
  std::memcpy(&fragment.size_payload, data + 4, 4);
  std::memcpy(&fragment.size_content, data + 8, 8);
  std::span<const std::uint8_t> payload(data + 16, size - 16);
  auto result = kestrine::storage::decompress_fragment(fragment, payload);
  if (result) {
    if (result->content.size() != fragment.size_content || fragment.size_content > 0x40000) std::abort();
    if ((result->fragment.flags & 0xfe) != 0) std::abort();
  }
  std::vector<std::uint8_t> destination(fragment.size_content <= 0x40000 ? fragment.size_content : 16);
  auto into = kestrine::storage::decompress_fragment_into(fragment, payload, destination);
  if (into.has_value() != result.has_value()) std::abort();
  return 0;
}
