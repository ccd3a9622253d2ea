// HTML to plain text through gumbo's tree: block elements start new lines, list items get a
// "* " mark, headings a "#" mark per level, links keep their text, script and style add nothing.
// Words are wrapped at the given width. The tree is walked with a stack of our own.
//
// The parser builds its whole tree before it hands anything back, and keeps no limit of its
// own: every block it asks for comes from an arena of ours that charges the document budget at
// the arena's peak, as it is asked for. A block the budget (or the system) cannot give ends the
// parse there: the arena jumps back out of the parser and frees everything it still holds.
#include <gumbo.h>

#include <csetjmp>
#include <cstdlib>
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

// The blocks the parser holds, each behind a header that links it to the others and keeps its
// size, so that its release can be counted and a parse ended early can free all of them.
class ParserArena {
 public:
  explicit ParserArena(DocumentBudget& budget) : budget_(budget) {}
  ParserArena(const ParserArena&) = delete;
  ParserArena& operator=(const ParserArena&) = delete;
  ~ParserArena() { free_all(); }

  static void* allocate(void* arena, std::size_t size) { return static_cast<ParserArena*>(arena)->allocate(size); }
  static void release(void* arena, void* block) { static_cast<ParserArena*>(arena)->release(block); }

  // Where the arena jumps when a block cannot be given; set before the parse starts.
  std::jmp_buf& refused() { return refused_; }
  void free_all() {
    while (first_ != nullptr) release(first_ + 1);
  }

 private:
  struct alignas(std::max_align_t) Header {
    Header* previous;
    Header* next;
    std::size_t size;
  };
  // What the system's heap takes beside each block it gives (its own header and rounding).
  static constexpr std::size_t kHeapOverhead = 16;

  void* allocate(std::size_t size) {
    // Charged before the block exists: the budget decides whether the parser grows. (No block
    // comes near the size that would wrap this sum: the page itself is at most 50 MiB.)
    const std::size_t cost = sizeof(Header) + size + kHeapOverhead;
    if (live_ + cost > peak_) {
      if (!budget_.charge(live_ + cost - peak_)) std::longjmp(refused_, 1);
      peak_ = live_ + cost;
    }
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (header == nullptr) {
      budget_.charge(kDocumentStructureLimit + 1);  // spent: the system had no room left
      std::longjmp(refused_, 1);
    }
    *header = Header{nullptr, first_, cost};
    if (first_ != nullptr) first_->previous = header;
    first_ = header;
    live_ += cost;
    return header + 1;
  }

  void release(void* block) {
    if (block == nullptr) return;
    Header* header = static_cast<Header*>(block) - 1;
    if (header->previous != nullptr) header->previous->next = header->next;
    if (header->next != nullptr) header->next->previous = header->previous;
    if (first_ == header) first_ = header->next;
    live_ -= header->size;
    std::free(header);
  }

  DocumentBudget& budget_;
  Header* first_ = nullptr;
  std::size_t live_ = 0;  // bytes held now, headers and the heap's overhead included
  std::size_t peak_ = 0;  // the most held at once: what the budget was charged
  std::jmp_buf refused_{};
};

// The parse, or none when the arena could not give a block. Nothing here owns anything: the
// arena's jump back leaves no object of ours half made.
GumboOutput* parse_in(ParserArena& arena, const GumboOptions& options, std::string_view html) {
  if (setjmp(arena.refused()) != 0) return nullptr;
  return gumbo_parse_with_options(&options, html.data(), html.size());
}

// One element being walked: the node and the next of its children to go into.
struct Step {
  const GumboNode* node;
  unsigned int next_child;
};

const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_ELEMENT) return &node->v.element.children;
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  return nullptr;
}

GumboTag tag_of(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT ? node->v.element.tag : GUMBO_TAG_UNKNOWN;
}

bool is_line_item(GumboTag tag) {
  return tag == GUMBO_TAG_LI || tag == GUMBO_TAG_TR || tag == GUMBO_TAG_DT || tag == GUMBO_TAG_DD;
}

// What a node adds as the walk comes to it; true when the walk goes into its children.
bool enter(const GumboNode* node, Wrapper& wrapper) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA) {
    wrapper.text(node->v.text.text);
    return false;
  }
  if (node->type == GUMBO_NODE_WHITESPACE) {
    wrapper.text(" ");
    return false;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) return false;
  const GumboTag tag = tag_of(node);
  if (is_skipped(tag)) return false;
  if (tag == GUMBO_TAG_BR) {
    wrapper.line_break();
    return false;
  }
  if (is_line_item(tag)) {
    wrapper.end_line();
    if (tag == GUMBO_TAG_LI) wrapper.set_prefix("* ");
  } else if (is_block(tag)) {
    wrapper.end_block();
    if (const int level = heading_level(tag); level > 0) {
      wrapper.set_prefix(std::string(static_cast<std::size_t>(level), '#') + " ");
    }
  }
  return true;
}

// What an element adds as the walk leaves it.
void leave(const GumboNode* node, Wrapper& wrapper) {
  const GumboTag tag = tag_of(node);
  if (is_line_item(tag)) {
    wrapper.end_line();
    wrapper.set_prefix({});
  } else if (is_block(tag)) {
    wrapper.end_block();
    wrapper.set_prefix({});
  } else if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
    wrapper.word("|");
  }
}

}  // namespace

TextResult html_to_text(std::string_view html, std::size_t width, DocumentBudget& budget) {
  ParserArena arena(budget);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &ParserArena::allocate;
  options.deallocator = &ParserArena::release;
  options.userdata = &arena;
  options.max_errors = 1000;
  GumboOutput* output = parse_in(arena, options, html);
  if (output == nullptr) {
    arena.free_all();
    if (budget.spent()) return std::unexpected(budget.refusal());
    return std::string();
  }
  Wrapper wrapper(width);
  // One step per open element: the walk's own stack is as deep as the tree, and is charged
  // as it grows.
  std::vector<Step> stack;
  const auto go_into = [&](const GumboNode* node) {
    if (stack.size() == stack.capacity() && !budget.charge(sizeof(Step), stack.capacity() + 1)) return false;
    stack.push_back({node, 0});
    return true;
  };
  bool within = enter(output->root, wrapper) && go_into(output->root);
  while (within && !stack.empty()) {
    Step& step = stack.back();
    const GumboVector* children = children_of(step.node);
    if (step.next_child >= children->length) {
      leave(step.node, wrapper);
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children->data[step.next_child++]);
    if (enter(child, wrapper)) within = go_into(child);
  }
  gumbo_destroy_output(&options, output);
  if (budget.spent()) return std::unexpected(budget.refusal());
  return wrapper.finish();
}

TextResult html_to_text(std::string_view html, std::size_t width) {
  DocumentBudget budget;
  return html_to_text(html, width, budget);
}

}  // namespace vellumo::core::plugins::rag
