#include "src/core/plugins/rag/html_depth.h"

#include <cctype>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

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

// Elements whose content follows the rules of their own markup, where "/>" does end an element.
bool is_foreign_root(std::string_view name) { return name_is(name, {"svg", "math"}); }

// Elements of SVG and MathML whose content is HTML again.
bool is_html_integration_point(std::string_view name) {
  return name_is(name, {"foreignobject", "desc", "title", "annotation-xml", "mi", "mo", "mn", "ms", "mtext"});
}

std::string lower_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = common::text::ascii_lower(c);
  return out;
}

// The elements the parser keeps open, as their tags tell: an end tag closes the nearest open
// element of its name and every element opened inside it; one that names no open element is
// ignored, as the parser ignores it.
class OpenElements {
 public:
  explicit OpenElements(std::size_t limit) { open_.reserve(limit + 1); }

  std::size_t depth() const { return open_.size(); }
  // True inside SVG or MathML (and not inside one of their HTML parts).
  bool foreign() const { return !open_.empty() && open_.back().foreign_content; }

  void open(std::string_view name) {
    const bool foreign_content = is_foreign_root(name) || (foreign() && !is_html_integration_point(name));
    open_.push_back({lower_name(name), foreign_content});
    ++counts_[open_.back().name];
  }

  void close(std::string_view name) {
    const auto found = counts_.find(lower_name(name));
    if (found == counts_.end()) return;
    while (!open_.empty()) {
      const bool match = open_.back().name == found->first;
      pop();
      if (match) return;
    }
  }

 private:
  struct Element {
    std::string name;
    bool foreign_content;
  };

  void pop() {
    const auto count = counts_.find(open_.back().name);
    if (--count->second == 0) counts_.erase(count);
    open_.pop_back();
  }

  std::vector<Element> open_;
  std::unordered_map<std::string, std::size_t> counts_;
};

}  // namespace

bool html_deeper_than(std::string_view html, std::size_t limit) {
  OpenElements open(limit);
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
      if (!is_uncounted_element(name)) open.close(name);
      continue;
    }
    if (is_raw_text_element(name)) {
      if (self_closed) continue;
      const std::size_t close = find_end_tag(html, name, at);
      if (close == std::string_view::npos) return false;
      at = close;
      continue;
    }
    // "/>" ends an element only in foreign content: elsewhere the element stays open.
    if ((self_closed && (open.foreign() || is_foreign_root(name))) || is_uncounted_element(name)) continue;
    open.open(name);
    if (open.depth() > limit) return true;
  }
}

}  // namespace vellumo::core::plugins::rag
