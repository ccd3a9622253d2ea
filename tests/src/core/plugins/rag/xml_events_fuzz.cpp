// Fuzz entry: the XML event walk over arbitrary text, and a Word document's text steps on it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/core/plugins/rag/xml_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rag = vellumo::core::plugins::rag;
  std::string out;
  int depth = 0;
  rag::XmlEvents events;
  events.start = [&](std::string_view name) {
    ++depth;
    if (rag::is_text_run_name(name)) out += '[';
  };
  events.end = [&](std::string_view name) {
    --depth;
    if (rag::is_paragraph_name(name)) out += '\n';
  };
  events.text = [&](std::string_view text) { out += text; };
  (void)rag::walk_xml(std::string_view(reinterpret_cast<const char*>(data), size), events);
  // Every start is matched by an end.
  if (depth != 0) __builtin_trap();
  return 0;
}
