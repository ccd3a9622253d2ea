// Fuzz entry: the XML event walk over arbitrary text, and a Word document's text steps on it,
// once unbounded and once with a small budget.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/core/plugins/rag/xml_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rag = vellumo::core::plugins::rag;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  std::string out;
  int depth = 0;
  int opened = 0;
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
  events.open = [&](std::string_view, std::span<const rag::XmlAttribute> attributes) {
    ++opened;
    (void)rag::attribute_value(attributes, "r");
  };
  events.close = [&](std::string_view) { --opened; };
  (void)rag::walk_xml(xml, events);
  // Every start is matched by an end, every open by a close.
  if (depth != 0 || opened != 0) __builtin_trap();
  rag::DocumentBudget budget(64, 64);
  events.stopped = [&budget] { return budget.spent(); };
  (void)rag::walk_xml(xml, events, &budget);
  return 0;
}
