/*
 * Decodes a loaded payload in one pass, hashing the plain content when asked and choosing whether
 * the caller gets that content or the bytes as loaded.
 */
#include "kestrine/storage/compression_load.h"

#include <fmt/format.h>

#include "kestrine/storage/compression.h"
#include "kestrine/storage/hashes.h"

namespace kestrine::storage {

std::expected<LoadedFragment, error_set::StorageError> decode_loaded_fragment(io::SharedBytes payload,
                                                                              const base::Fragment& fragment,
                                                                              const base::Address& address,
                                                                              bool decompress, bool verify) {
  if (!decompress && !verify) return LoadedFragment{std::move(payload), fragment};
  // Shares the payload instead of moving it, since it is still read below.
  LoadedFragment result{payload, fragment};
  base::Hash hash;
  // Runs for verify alone too, because the hash covers the plain content; damaged compressed data
  // then fails here, before any hash is compared.
  if ((fragment.flags & FRAGMENT_COMPRESSION_MASK) != 0) {
    auto content = decompress_fragment(fragment, payload.span());
    if (!content) {
      return std::unexpected(error_set::convert_error_with_location<error_set::StorageError>(
          std::move(content.error()),
          error_set::Location::with_context(std::source_location::current(), DECOMPRESS_CONTEXT_TEXT)));
    }
    // Hash first: the next line moves the content away.
    if (verify) hash = payload_hash(content->content.span());
    if (decompress) result = LoadedFragment{std::move(content->content), content->fragment};
  } else if (verify) {
    hash = payload_hash(payload.span());
  }
  // Without verify the hash was never filled in, so it must not be compared.
  if (verify && hash != address.hash) {
    return std::unexpected(error_set::traced_error_in<error_set::StorageError>(
        fmt::format("fragment hash mismatch, got {}", base::fmt_hex(hash.bytes))));
  }
  return result;
}

}  // namespace kestrine::storage
