// Fuzz entry: CSV text; an accepted input gives valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text/utf8.h"
#include "src/core/plugins/rag/csv_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vellumo::core::plugins::rag::csv_to_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (text && !vellumo::common::text::is_valid_utf8(*text)) std::abort();
  return 0;
}
