#include "kestrine/storage/hashes.h"

#include <string_view>

namespace kestrine::storage {

base::Hash payload_hash(std::span<const std::uint8_t> bytes) {
  return keys::content_hash({std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
}

}  // namespace kestrine::storage
