#include "src/core/plugins/rag/html_depth.h"

#include <cctype>
#include <initializer_list>

#include "common/text/ascii.h"

namespace vellumo::core::plugins::rag {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool name_is(std::string_view name, std::initializer_list<std::string_view> names) {
  for (const std::string_view candidate : names) {
    if (common::text::iequals(name, candidate)) return true;
  }
  return false;
}

// Elements that never hold children, or whose end tag the parser may supply itself (they do
// not nest inside one another).
bool is_uncounted_element(std::string_view name) {
  return name_is(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
                        "track", "wbr", "keygen", "p", "li", "dt", "dd", "tr", "td", "th", "option", "optgroup",
                        "thead", "tbody", "tfoot", "colgroup", "caption", "rb", "rt", "rtc", "rp", "html", "head",
                        "body"});
}

// Elements whose content is raw text up to their own end tag.
bool is_raw_text_element(std::string_view name) {
  return name_is(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

// Where "</name" (any case) next begins at or after `from`, or npos.
std::size_t find_end_tag(std::string_view html, std::string_view name, std::size_t from) {
  while (true) {
    const std::size_t at = html.find("</", from);
    if (at == std::string_view::npos) return at;
    if (html.size() - at - 2 >= name.size() && common::text::iequals(html.substr(at + 2, name.size()), name)) return at;
    from = at + 2;
  }
}

}  // namespace

bool html_deeper_than(std::string_view html, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t at = 0;
  while (true) {
    at = html.find('<', at);
    if (at == std::string_view::npos || at + 1 >= html.size()) return false;
    if (html.substr(at, 4) == "<!--") {
      const std::size_t end = html.find("-->", at + 4);
      if (end == std::string_view::npos) return false;
      at = end + 3;
      continue;
    }
    const char next = html[at + 1];
    if (next == '!' || next == '?') {
      const std::size_t end = html.find('>', at + 2);
      if (end == std::string_view::npos) return false;
      at = end + 1;
      continue;
    }
    const bool closing = next == '/';
    const std::size_t name_start = at + 1 + (closing ? 1 : 0);
    if (name_start >= html.size() || !is_ascii_letter(html[name_start])) {
      ++at;  // a "<" that opens no tag
      continue;
    }
    std::size_t name_end = name_start;
    while (name_end < html.size() && (std::isalnum(static_cast<unsigned char>(html[name_end])) ||
                                      html[name_end] == '-' || html[name_end] == ':')) {
      ++name_end;
    }
    const std::string_view name = html.substr(name_start, name_end - name_start);
    // The tag's end: the first ">" outside a quoted attribute value.
    std::size_t end = name_end;
    char quote = 0;
    while (end < html.size()) {
      const char c = html[end];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
      ++end;
    }
    if (end >= html.size()) return false;
    const bool self_closed = html[end - 1] == '/';
    at = end + 1;
    if (closing) {
      if (!is_uncounted_element(name) && depth > 0) --depth;
      continue;
    }
    if (is_raw_text_element(name)) {
      if (self_closed) continue;
      const std::size_t close = find_end_tag(html, name, at);
      if (close == std::string_view::npos) return false;
      at = close;
      continue;
    }
    if (self_closed || is_uncounted_element(name)) continue;
    if (++depth > limit) return true;
  }
}

}  // namespace vellumo::core::plugins::rag
