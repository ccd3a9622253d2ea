// HTML to plain text through gumbo's tree: block elements start new lines, list items get a
// "* " mark, headings a "#" mark per level, links keep their text, script and style add nothing.
// Words are wrapped at the given width. The tree is walked with a stack of our own.
#include <gumbo.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/text/ascii.h"
#include "src/core/plugins/rag/document_text.h"

namespace vellumo::core::plugins::rag {

namespace {

bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
    case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_UL: case GUMBO_TAG_OL:
    case GUMBO_TAG_LI: case GUMBO_TAG_TABLE: case GUMBO_TAG_TR: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE:
    case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_MAIN: case GUMBO_TAG_FIGURE: case GUMBO_TAG_DL:
    case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_HR: case GUMBO_TAG_FORM: case GUMBO_TAG_ADDRESS:
      return true;
    default: return false;
  }
}

bool is_skipped(GumboTag tag) {
  return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_TEMPLATE ||
         tag == GUMBO_TAG_NOSCRIPT;
}

int heading_level(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

// Collects words into lines no wider than `width` (a longer word stands alone).
class Wrapper {
 public:
  explicit Wrapper(std::size_t width) : width_(width) {}

  void word(std::string_view word) {
    if (word.empty()) return;
    const std::size_t columns = display_columns(word);
    if (line_columns_ > 0 && line_columns_ + 1 + columns > width_) end_line();
    if (line_columns_ > 0) {
      out_ += ' ';
      ++line_columns_;
    } else {
      out_ += prefix_;
      line_columns_ += prefix_.size();
    }
    out_ += word;
    line_columns_ += columns;
  }
  void text(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
      while (at < text.size() && common::text::is_ascii_space(text[at])) ++at;
      std::size_t end = at;
      while (end < text.size() && !common::text::is_ascii_space(text[end])) ++end;
      word(text.substr(at, end - at));
      at = end;
    }
  }
  // Ends the current line, if it holds anything.
  void end_line() {
    if (line_columns_ > 0) {
      out_ += '\n';
      line_columns_ = 0;
      blank_pending_ = true;
    }
  }
  // Ends the current line and separates the next block by an empty line.
  void end_block() {
    end_line();
    if (blank_pending_ && !out_.empty()) {
      out_ += '\n';
      blank_pending_ = false;
    }
  }
  void line_break() {
    if (line_columns_ > 0) {
      end_line();
    } else {
      out_ += '\n';
    }
  }
  void set_prefix(std::string prefix) { prefix_ = std::move(prefix); }
  std::string finish() {
    end_line();
    while (out_.ends_with("\n\n")) out_.pop_back();
    return std::move(out_);
  }

 private:
  static std::size_t display_columns(std::string_view word) {
    std::size_t columns = 0;
    for (const char c : word) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++columns;
    }
    return columns;
  }

  std::size_t width_;
  std::string out_;
  std::string prefix_;
  std::size_t line_columns_ = 0;
  bool blank_pending_ = false;
};

struct Step {
  const GumboNode* node;
  bool leaving;
};

}  // namespace

std::string html_to_text(std::string_view html, std::size_t width) {
  GumboOptions options = kGumboDefaultOptions;
  // The parser keeps no depth limit of its own; it runs in the worker program, whose crash on
  // a hostile tree ends only that call.
  options.max_errors = 1000;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (output == nullptr) return {};
  Wrapper wrapper(width);
  std::vector<Step> stack{{output->root, false}};
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    const GumboNode* node = step.node;
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA) {
      wrapper.text(node->v.text.text);
      continue;
    }
    if (node->type == GUMBO_NODE_WHITESPACE) {
      wrapper.text(" ");
      continue;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) continue;
    const GumboTag tag = node->type == GUMBO_NODE_ELEMENT ? node->v.element.tag : GUMBO_TAG_UNKNOWN;
    const bool line_item = tag == GUMBO_TAG_LI || tag == GUMBO_TAG_TR || tag == GUMBO_TAG_DT || tag == GUMBO_TAG_DD;
    if (step.leaving) {
      if (line_item) {
        wrapper.end_line();
        wrapper.set_prefix({});
      } else if (is_block(tag)) {
        wrapper.end_block();
        wrapper.set_prefix({});
      } else if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
        wrapper.word("|");
      }
      continue;
    }
    if (is_skipped(tag)) continue;
    if (tag == GUMBO_TAG_BR) {
      wrapper.line_break();
      continue;
    }
    if (line_item) {
      wrapper.end_line();
      if (tag == GUMBO_TAG_LI) wrapper.set_prefix("* ");
    } else if (is_block(tag)) {
      wrapper.end_block();
      if (const int level = heading_level(tag); level > 0) {
        wrapper.set_prefix(std::string(static_cast<std::size_t>(level), '#') + " ");
      }
    }
    stack.push_back({node, true});
    const GumboVector& children =
        node->type == GUMBO_NODE_ELEMENT ? node->v.element.children : node->v.document.children;
    for (unsigned int i = children.length; i > 0; --i) {
      stack.push_back({static_cast<const GumboNode*>(children.data[i - 1]), false});
    }
  }
  gumbo_destroy_output(&options, output);
  return wrapper.finish();
}

}  // namespace vellumo::core::plugins::rag
