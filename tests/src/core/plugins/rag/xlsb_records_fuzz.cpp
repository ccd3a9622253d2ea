// Fuzz entry: the binary workbook's record readers (sheet list, shared strings, cells) over
// arbitrary parts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/plugins/rag/xlsb_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rag = vellumo::core::plugins::rag;
  const std::string_view part(reinterpret_cast<const char*>(data), size);
  (void)rag::read_xlsb_sheet_list(part);
  (void)rag::read_xlsb_shared_strings(part, [](std::string_view) { return true; });
  (void)rag::read_xlsb_cells(part, [](std::uint64_t, std::uint64_t, rag::XlsbValue) { return true; });
  return 0;
}
