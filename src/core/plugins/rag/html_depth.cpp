#include "src/core/plugins/rag/html_depth.h"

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

// HTML elements whose start tag inside SVG or MathML ends the foreign content around it.
bool breaks_out_of_foreign_content(std::string_view name) {
  return name_is(name, {"b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em",
                        "embed", "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing",
                        "menu", "meta", "nobr", "ol", "p", "pre", "ruby", "s", "small", "span", "strong", "strike",
                        "sub", "sup", "table", "tt", "u", "ul", "var"});
}

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Where the tag whose name ends at `from` ends (its ">"), or npos, read as the tokenizer reads
// it: attribute by attribute, a quote starting a value only right after "=" (elsewhere it is a
// character of a name or of an unquoted value). `self_closing` tells whether "/>" ended it.
std::size_t tag_end(std::string_view html, std::size_t from, bool& self_closing) {
  self_closing = false;
  std::size_t at = from;
  const auto skip_spaces = [&] {
    while (at < html.size() && is_tag_space(html[at])) ++at;
  };
  while (true) {
    skip_spaces();
    if (at >= html.size()) return std::string_view::npos;
    if (html[at] == '>') return at;
    if (html[at] == '/') {
      if (at + 1 < html.size() && html[at + 1] == '>') {
        self_closing = true;
        return at + 1;
      }
      ++at;
      continue;
    }
    // An attribute's name: its first character may be anything ("=" and quotes included).
    ++at;
    while (at < html.size() && !is_tag_space(html[at]) && html[at] != '/' && html[at] != '>' && html[at] != '=') ++at;
    skip_spaces();
    if (at >= html.size() || html[at] != '=') continue;
    ++at;
    skip_spaces();
    if (at >= html.size()) return std::string_view::npos;
    if (html[at] == '"' || html[at] == '\'') {
      const std::size_t close = html.find(html[at], at + 1);
      if (close == std::string_view::npos) return close;
      at = close + 1;
      continue;
    }
    while (at < html.size() && !is_tag_space(html[at]) && html[at] != '>') ++at;
  }
}

// Where the comment that starts at `at` ("<!--") ends, past its last character, or npos: an
// empty "<!-->" or "<!--->" ends at once, any other at its first "-->" or "--!>".
std::size_t comment_end(std::string_view html, std::size_t at) {
  const std::string_view rest = html.substr(at + 4);
  if (rest.starts_with(">")) return at + 5;
  if (rest.starts_with("->")) return at + 6;
  const std::size_t dashes = rest.find("--");
  for (std::size_t found = dashes; found != std::string_view::npos; found = rest.find("--", found + 1)) {
    if (rest.substr(found + 2).starts_with(">")) return at + 4 + found + 3;
    if (rest.substr(found + 2).starts_with("!>")) return at + 4 + found + 4;
  }
  return std::string_view::npos;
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

  // An HTML element that the parser does not keep inside SVG or MathML: it closes the foreign
  // elements open around it first.
  void break_out() {
    while (foreign()) pop();
  }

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
      at = comment_end(html, at);
      if (at == std::string_view::npos) return false;
      continue;
    }
    const char next = html[at + 1];
    const bool closing = next == '/';
    const std::size_t name_start = at + 1 + (closing ? 1 : 0);
    const bool names_a_tag = name_start < html.size() && is_ascii_letter(html[name_start]);
    if (next == '!' || next == '?' || (closing && !names_a_tag)) {
      // A declaration, a processing instruction or an end tag naming nothing: text up to ">".
      const std::size_t end = html.find('>', at + 2);
      if (end == std::string_view::npos) return false;
      at = end + 1;
      continue;
    }
    if (!names_a_tag) {
      ++at;  // a "<" that opens no tag
      continue;
    }
    std::size_t name_end = name_start;
    while (name_end < html.size() && !is_tag_space(html[name_end]) && html[name_end] != '/' && html[name_end] != '>') {
      ++name_end;
    }
    const std::string_view name = html.substr(name_start, name_end - name_start);
    bool self_closed = false;
    const std::size_t end = tag_end(html, name_end, self_closed);
    if (end == std::string_view::npos) return false;
    at = end + 1;
    if (closing) {
      if (!is_uncounted_element(name)) open.close(name);
      continue;
    }
    if (open.foreign() && breaks_out_of_foreign_content(name)) open.break_out();
    // Inside SVG or MathML a "title" or "style" is an element like the others, not raw text.
    if (is_raw_text_element(name) && !open.foreign()) {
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
