/*
 * Hashes bytes through the shared content hash and recomputes a stored fragment's hash from its
 * payload, checking lengths against the record on the way.
 */
#include "kestrine/storage/hashes.h"

#include <string_view>

namespace kestrine::storage {

base::Hash payload_hash(std::span<const std::uint8_t> bytes) {
  return keys::content_hash({std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
}

std::expected<base::Hash, CompressionError> verify_fragment_hash(const base::Fragment& fragment,
                                                                 std::span<const std::uint8_t> payload) {
  // Comes first, so a payload of the wrong length never reaches the decompressor.
  if (payload.size() != fragment.size_payload) {
    return std::unexpected(error_set::traced_error_in<CompressionError>("Invalid payload size for fragment hash"));
  }
  // Uncompressed payloads return here, so size_content is not compared for them.
  if ((fragment.flags & FRAGMENT_COMPRESSION_MASK) == 0) return payload_hash(payload);
  auto content = decompress_fragment(fragment, payload);
  if (!content) return std::unexpected(std::move(content.error()));
  if (content->content.size() != fragment.size_content) {
    return std::unexpected(
        error_set::traced_error_in<CompressionError>("Invalid content size for fragment hash after decompression"));
  }
  return payload_hash(content->content.span());
}

}  // namespace kestrine::storage
