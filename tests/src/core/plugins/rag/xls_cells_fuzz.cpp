// Fuzz entry: the count of a legacy workbook's declared cells over arbitrary compound files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/plugins/rag/xls_cells.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rag = vellumo::core::plugins::rag;
  (void)rag::xls_declared_cells(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
