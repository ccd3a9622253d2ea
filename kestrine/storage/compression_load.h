// The last step of every fragment load: undo the compression and check the
// content against its address, as the caller asks. An address always names
// the hash of the uncompressed content.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/io/driver/buffers.h"

namespace kestrine::storage {

inline constexpr std::string_view DECOMPRESS_CONTEXT_TEXT = "failed to decompress fragment";

struct LoadedFragment {
  io::SharedBytes payload;
  base::Fragment fragment;
};

// With neither flag: the input unchanged. With `decompress`: the content and
// its plain record. With `verify` alone: the payload as loaded, after its
// content was hashed. A hash that differs from the address fails with
// "fragment hash mismatch, got <hex>".
std::expected<LoadedFragment, error_set::StorageError> decode_loaded_fragment(io::SharedBytes payload,
                                                                              const base::Fragment& fragment,
                                                                              const base::Address& address,
                                                                              bool decompress, bool verify);

}  // namespace kestrine::storage
