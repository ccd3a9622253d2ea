// The element and text events of an XML text, walked in document order without recursion.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo::core::plugins::rag {

struct XmlEvents {
  std::function<void(std::string_view name)> start;
  std::function<void(std::string_view name)> end;
  std::function<void(std::string_view text)> text;
  // Asked before each node: true ends the walk there (a reader whose text is full).
  std::function<bool()> stopped;
};

// Parses `xml` (text nodes trimmed, white-space-only ones dropped, entities resolved) and walks
// it. Elements without content count as self-closing and give no events; CDATA, comments and
// processing instructions give none either. Answers the parser's error text when the text is
// malformed; the events of what was read before the error have then been delivered.
std::optional<std::string> walk_xml(std::string_view xml, const XmlEvents& events);

// Qualified names: a text run ends in ":t" or is "t"; a paragraph ends in ":p" or is "p".
bool is_text_run_name(std::string_view name);
bool is_paragraph_name(std::string_view name);

// The name after its prefix ("table:table-row" → "table-row").
std::string_view local_name(std::string_view name);

}  // namespace vellumo::core::plugins::rag
