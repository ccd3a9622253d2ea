#include "src/core/plugins/rag/xml_events.h"

#include <fmt/format.h>
#include <pugixml.hpp>

namespace vellumo::core::plugins::rag {

namespace {

// Delivers the events of the (possibly partial) tree below `root`.
void deliver(const pugi::xml_node& root, const XmlEvents& events) {
  pugi::xml_node node = root.first_child();
  while (node) {
    if (events.stopped && events.stopped()) return;
    bool descend = false;
    if (node.type() == pugi::node_element) {
      if (node.first_child()) {
        if (events.start) events.start(node.name());
        descend = true;
      }
    } else if (node.type() == pugi::node_pcdata) {
      if (events.text) events.text(node.value());
    }
    if (descend) {
      node = node.first_child();
      continue;
    }
    // Leave finished elements until one has a next sibling.
    while (node && !node.next_sibling()) {
      node = node.parent();
      if (!node || node == root) return;
      if (events.end) events.end(node.name());
    }
    if (node) node = node.next_sibling();
  }
}

}  // namespace

std::optional<std::string> walk_xml(std::string_view xml, const XmlEvents& events) {
  pugi::xml_document document;
  const unsigned int options = pugi::parse_escapes | pugi::parse_eol | pugi::parse_trim_pcdata;
  const pugi::xml_parse_result result = document.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  deliver(document, events);
  if (!result) return fmt::format("{} at position {}", result.description(), result.offset);
  return std::nullopt;
}

bool is_text_run_name(std::string_view name) { return name == "t" || name.ends_with(":t"); }
bool is_paragraph_name(std::string_view name) { return name == "p" || name.ends_with(":p"); }

std::string_view local_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace vellumo::core::plugins::rag
