// Fuzz entry: the HTML nesting count over arbitrary text, at a small and a large limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/plugins/rag/html_depth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const bool shallow = vellumo::core::plugins::rag::html_deeper_than(html, 2);
  const bool deep = vellumo::core::plugins::rag::html_deeper_than(html, 4096);
  // Deeper than the large limit means deeper than the small one.
  if (deep && !shallow) __builtin_trap();
  return 0;
}
