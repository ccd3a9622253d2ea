// The element and text events of an XML text, read as a stream: no tree is built, and what the
// reader holds at any time is the chain of open elements and the text node being read.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/core/plugins/rag/document_budget.h"

namespace vellumo::core::plugins::rag {

// The deepest nesting of XML elements read; a deeper part is an XML error.
inline constexpr std::size_t kXmlDepthLimit = 4096;
// The most memory the XML reader itself may hold (names, attributes, its buffers); past it the
// reader has run out of room, as when the budget or the system cannot give it a block.
inline constexpr std::size_t kXmlReaderMemoryLimit = 64u * 1024 * 1024;

struct XmlAttribute {
  std::string_view name;
  std::string_view value;
};

struct XmlEvents {
  // An element that holds content (a child element or text), as its first content is read, and
  // its end. Elements without content give neither.
  std::function<void(std::string_view name)> start;
  std::function<void(std::string_view name)> end;
  // Each text node, trimmed; white-space-only nodes give none.
  std::function<void(std::string_view text)> text;
  // Every element as its start tag is read, empty ones included, with its attributes, and its
  // end (after `end` when the element gave `start`).
  std::function<void(std::string_view name, std::span<const XmlAttribute> attributes)> open;
  std::function<void(std::string_view name)> close;
  // Asked before each node: true ends the walk there (a reader whose budget is spent).
  std::function<bool()> stopped;
};

// Reads `xml` as UTF-8 (entities and character references resolved) and delivers its events.
// CDATA, comments and processing instructions give none; a document type declaration is an
// error. Each element read is charged to `budget` (when given): once it is spent the walk ends
// there, as when `stopped` says so, and answers no error. Answers the reader's error text when
// the text is malformed; the events of what was read before the error have then been
// delivered, and every element that gave `start` (or `open`) has given its `end` (or `close`).
// The reader's own memory is charged to `budget` too, at its peak: when the reader runs out of
// room the budget is left spent (and no error answered); without a budget that is the reader's
// "out of memory" error.
std::optional<std::string> walk_xml(std::string_view xml, const XmlEvents& events, DocumentBudget* budget = nullptr);

// Qualified names: a text run ends in ":t" or is "t"; a paragraph ends in ":p" or is "p".
bool is_text_run_name(std::string_view name);
bool is_paragraph_name(std::string_view name);

// The name after its prefix ("table:table-row" → "table-row").
std::string_view local_name(std::string_view name);

// The value of the attribute whose local name is `local`; none when there is none.
std::optional<std::string_view> attribute_value(std::span<const XmlAttribute> attributes, std::string_view local);

}  // namespace vellumo::core::plugins::rag
