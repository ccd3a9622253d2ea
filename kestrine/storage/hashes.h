// The hashes the stores rest on: the BLAKE3 content hash of a payload, BLAKE3
// over consecutive parts (fixed store keys) and the lower-cased XXH3-64 name
// hash. All are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>

#include "kestrine/base/types.h"
#include "kestrine/storage/compression.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/keys/instance_keys.h"

namespace kestrine::storage {

// The 32-byte BLAKE3 digest of the bytes exactly as given (empty included).
base::Hash payload_hash(std::span<const std::uint8_t> bytes);

// BLAKE3 of the parts fed one after another into one hasher: no separator, no
// length prefix, so (a, b, c) and (ab, c) give the same digest.
inline base::Hash blake3_of_parts(std::initializer_list<std::string_view> parts) {
  return keys::content_hash(parts);
}

// The content hash of a stored fragment: BLAKE3 of the payload as stored
// when it is not compressed (a fragment list included), else of its
// decompressed content. "Invalid payload size for fragment hash" when the
// payload's length is not size_payload, "Invalid content size for fragment
// hash after decompression" when the content's is not size_content; the
// decompression's own errors unchanged.
std::expected<base::Hash, CompressionError> verify_fragment_hash(const base::Fragment& fragment,
                                                                 std::span<const std::uint8_t> payload);

// XXH3-64 (seed 0) of the lower-cased name (fsutil's, shared with the scan).
inline std::uint64_t folded_name_hash(std::string_view name) { return fsutil::folded_name_hash(name); }

}  // namespace kestrine::storage
