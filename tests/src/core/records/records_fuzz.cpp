// Feeds arbitrary bytes to the strict reader: whatever it accepts must write back to a text
// that reads again to the same value, and reading records from it must never misbehave.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/records/records.h"
#include "tests/src/core/records/sample_records.h"

using namespace vellumo::core::records;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = parse_document(text);
  if (!document) {
    (void)document.error().text();
    return 0;
  }
  const std::string compact = write_compact(document->value);
  auto again = parse_strict(compact);
  if (!again || *again != document->value) std::abort();
  (void)write_pretty(document->value);
  (void)read_document<samples::Token>(*document);
  (void)read_document<samples::Session>(*document);
  (void)read_document<samples::Widths>(*document);
  (void)read_document<samples::Settings>(*document);
  (void)read_document<samples::Action>(*document);
  (void)read_document<samples::WriteData>(*document);
  (void)read_document<samples::StdioEvent>(*document);
  (void)read_document<samples::Palette>(*document);
  (void)read_value<samples::Wire>(document->value);
  return 0;
}
