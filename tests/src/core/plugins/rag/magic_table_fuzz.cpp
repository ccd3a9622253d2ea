// Fuzz entry: the magic-number table over arbitrary first bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/plugins/rag/magic_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vellumo::core::plugins::rag::mime_type_of_head(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
