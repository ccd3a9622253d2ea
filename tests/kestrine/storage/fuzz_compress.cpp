// Fuzz entry: the level text of the environment (the input's first byte says
// how many of the following bytes it takes), then a round trip of the rest
// through compression in the mode the second byte picks and back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kestrine/storage/compression.h"
#include "kestrine/storage/compression_encode.h"

using namespace kestrine::storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t text_length = std::min<std::size_t>(data[0] % 16, size - 2);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), text_length);
  const std::int32_t level = compression_level_from(text, std::nullopt);
  if (level < 1 || level > 22) std::abort();
  const auto mode = static_cast<ServerCompressionMode>(data[1] % 5);
  std::span<const std::uint8_t> content(data + 2 + text_length, size - 2 - text_length);
  const kestrine::base::Fragment plain{0, static_cast<std::uint32_t>(content.size()), content.size()};
  auto packed = compress_payload(plain, content, mode);
  if (!packed) return 0;
  if (packed->fragment.size_payload >= content.size() * 95 / 100 + 1) std::abort();
  auto back = decompress_fragment(packed->fragment, packed->payload.span());
  if (!back || back->content.size() != content.size() ||
      !std::equal(content.begin(), content.end(), back->content.data())) {
    std::abort();
  }
  return 0;
}
