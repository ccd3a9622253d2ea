#include "src/core/plugins/rag/xml_events.h"

#include <expat.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vellumo::core::plugins::rag {

namespace {

// ----- The reader's own memory, bounded: each block carries its size in front of it. What the
// reader holds is charged to the walk's budget at its peak, as the blocks are asked for; a block
// the budget, the reader's own bound or the system cannot give is refused (the reader then stops
// with its out-of-memory error) and leaves the budget spent.

constexpr std::size_t kBlockHead = alignof(std::max_align_t);
// The reader's live bytes on this thread (one reader at a time per thread), the most it held at
// once in this walk, and the walk's budget (none for a walk without one).
thread_local std::size_t reader_bytes = 0;
thread_local std::size_t reader_peak = 0;
thread_local DocumentBudget* reader_budget = nullptr;
thread_local bool reader_refused = false;

// True when `grow` more bytes may be held; refused (and the budget spent) otherwise.
bool reader_may_grow(std::size_t grow) {
  if (grow > kXmlReaderMemoryLimit - reader_bytes) return false;
  const std::size_t live = reader_bytes + grow;
  if (live > reader_peak) {
    if (reader_budget != nullptr && !reader_budget->charge(live - reader_peak)) return false;
    reader_peak = live;
  }
  return true;
}

void* refused_block() {
  reader_refused = true;
  if (reader_budget != nullptr) reader_budget->charge(UINT64_MAX);  // spent, whatever refused it
  return nullptr;
}

void* reader_malloc(std::size_t size) {
  if (!reader_may_grow(size)) return refused_block();
  void* block = std::malloc(size + kBlockHead);
  if (block == nullptr) return refused_block();
  *static_cast<std::size_t*>(block) = size;
  reader_bytes += size;
  return static_cast<char*>(block) + kBlockHead;
}

void reader_free(void* pointer) {
  if (pointer == nullptr) return;
  char* block = static_cast<char*>(pointer) - kBlockHead;
  reader_bytes -= *reinterpret_cast<std::size_t*>(block);
  std::free(block);
}

void* reader_realloc(void* pointer, std::size_t size) {
  if (pointer == nullptr) return reader_malloc(size);
  char* block = static_cast<char*>(pointer) - kBlockHead;
  const std::size_t old = *reinterpret_cast<std::size_t*>(block);
  if (size > old && !reader_may_grow(size - old)) return refused_block();
  void* moved = std::realloc(block, size + kBlockHead);
  if (moved == nullptr) return refused_block();
  *static_cast<std::size_t*>(moved) = size;
  reader_bytes = reader_bytes - old + size;
  return static_cast<char*>(moved) + kBlockHead;
}

// The walk's budget for the reader's blocks while it lives.
class ReaderMemoryScope {
 public:
  explicit ReaderMemoryScope(DocumentBudget* budget)
      : budget_(reader_budget), peak_(reader_peak), refused_(reader_refused) {
    reader_budget = budget;
    reader_peak = reader_bytes;
    reader_refused = false;
  }
  ReaderMemoryScope(const ReaderMemoryScope&) = delete;
  ReaderMemoryScope& operator=(const ReaderMemoryScope&) = delete;
  ~ReaderMemoryScope() {
    reader_budget = budget_;
    reader_peak = peak_;
    reader_refused = refused_;
  }

 private:
  DocumentBudget* budget_;
  std::size_t peak_;
  bool refused_;
};

const XML_Memory_Handling_Suite kReaderMemory{reader_malloc, reader_realloc, reader_free};

// The bytes the reader is handed at a time.
constexpr std::size_t kChunk = 1u << 20;

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
  return text;
}

class Walk {
 public:
  Walk(const XmlEvents& events, DocumentBudget* budget, XML_Parser parser)
      : events_(events), budget_(budget), parser_(parser) {}

  static void on_start(void* self, const XML_Char* name, const XML_Char** attributes) {
    static_cast<Walk*>(self)->element_started(name, attributes);
  }
  static void on_end(void* self, const XML_Char* name) { static_cast<Walk*>(self)->element_ended(name); }
  static void on_text(void* self, const XML_Char* text, int length) {
    auto* walk = static_cast<Walk*>(self);
    if (!walk->halted_ && !walk->in_cdata_) walk->pending_.append(text, static_cast<std::size_t>(length));
  }
  static void on_cdata_start(void* self) {
    auto* walk = static_cast<Walk*>(self);
    walk->flush_text();
    walk->in_cdata_ = true;
  }
  static void on_cdata_end(void* self) { static_cast<Walk*>(self)->in_cdata_ = false; }
  static void on_comment(void* self, const XML_Char*) { static_cast<Walk*>(self)->flush_text(); }
  static void on_instruction(void* self, const XML_Char*, const XML_Char*) { static_cast<Walk*>(self)->flush_text(); }
  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Walk*>(self)->fail("a document type declaration is not read");
  }

  bool halted() const { return halted_; }
  const std::optional<std::string>& own_error() const { return own_error_; }

  // After an error: the text read before it, then the ends of the elements still open.
  void finish_after_error() {
    flush_text();
    while (!open_.empty()) {
      const Open& element = open_.back();
      if (element.started && events_.end) events_.end(element.name);
      if (events_.close) events_.close(element.name);
      open_.pop_back();
    }
  }

  void flush_text() {
    if (halted_ || pending_.empty()) return;
    const std::string_view text = trimmed(pending_);
    if (!text.empty() && !open_.empty() && admit()) {
      start_parent();
      if (events_.text) events_.text(text);
    }
    pending_.clear();
  }

 private:
  struct Open {
    std::string name;
    bool started = false;
  };

  // True when the walk goes on to one more node (which is charged).
  bool admit() {
    if ((events_.stopped && events_.stopped()) || (budget_ != nullptr && !budget_->charge(kXmlElementCost))) {
      halted_ = true;
      XML_StopParser(parser_, XML_FALSE);
      return false;
    }
    return true;
  }

  void fail(std::string text) {
    if (halted_ || own_error_) return;
    own_error_ = fmt::format("{} at position {}", text, XML_GetCurrentByteIndex(parser_));
    XML_StopParser(parser_, XML_FALSE);
  }

  void start_parent() {
    if (open_.empty() || open_.back().started) return;
    open_.back().started = true;
    if (events_.start) events_.start(open_.back().name);
  }

  void element_started(const XML_Char* name, const XML_Char** attributes) {
    if (halted_ || own_error_) return;
    flush_text();
    if (halted_ || !admit()) return;
    if (open_.size() >= kXmlDepthLimit) {
      fail(fmt::format("XML nesting exceeds {} elements", kXmlDepthLimit));
      return;
    }
    start_parent();
    open_.push_back({name, false});
    if (events_.open) {
      attributes_.clear();
      for (const XML_Char** at = attributes; at[0] != nullptr && at[1] != nullptr; at += 2) {
        attributes_.push_back({at[0], at[1]});
      }
      events_.open(open_.back().name, attributes_);
    }
  }

  void element_ended(const XML_Char*) {
    if (halted_ || own_error_) return;
    flush_text();
    if (halted_ || open_.empty()) return;
    const Open& element = open_.back();
    if (element.started && events_.end) events_.end(element.name);
    if (events_.close) events_.close(element.name);
    open_.pop_back();
  }

  const XmlEvents& events_;
  DocumentBudget* budget_;
  XML_Parser parser_;
  std::vector<Open> open_;
  std::vector<XmlAttribute> attributes_;
  std::string pending_;
  bool in_cdata_ = false;
  bool halted_ = false;
  std::optional<std::string> own_error_;
};

// A walk whose reader ran out of room: its budget is spent (the walk then answers no error, as
// for any spent budget); without a budget, the reader's own error.
std::optional<std::string> out_of_memory(DocumentBudget* budget, std::optional<std::string> error) {
  if (budget == nullptr) return error;
  budget->charge(UINT64_MAX);
  return std::nullopt;
}

struct ParserCloser {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

std::optional<std::string> walk_xml(std::string_view xml, const XmlEvents& events, DocumentBudget* budget) {
  // The encoding is UTF-8 whatever the text declares.
  const ReaderMemoryScope memory(budget);
  std::unique_ptr<XML_ParserStruct, ParserCloser> parser(XML_ParserCreate_MM("UTF-8", &kReaderMemory, nullptr));
  if (!parser) return out_of_memory(budget, "out of memory");
  Walk walk(events, budget, parser.get());
  XML_SetUserData(parser.get(), &walk);
  XML_SetElementHandler(parser.get(), &Walk::on_start, &Walk::on_end);
  XML_SetCharacterDataHandler(parser.get(), &Walk::on_text);
  XML_SetCdataSectionHandler(parser.get(), &Walk::on_cdata_start, &Walk::on_cdata_end);
  XML_SetCommentHandler(parser.get(), &Walk::on_comment);
  XML_SetProcessingInstructionHandler(parser.get(), &Walk::on_instruction);
  XML_SetStartDoctypeDeclHandler(parser.get(), &Walk::on_doctype);
  std::size_t at = 0;
  XML_Status status = XML_STATUS_OK;
  do {
    const std::size_t length = std::min(kChunk, xml.size() - at);
    const bool last = at + length == xml.size();
    status = XML_Parse(parser.get(), xml.data() + at, static_cast<int>(length), last ? XML_TRUE : XML_FALSE);
    at += length;
  } while (status == XML_STATUS_OK && at < xml.size());
  if (walk.halted()) return std::nullopt;
  // The reader ran out of room (its blocks are refused only for want of memory): the budget's
  // refusal, not an error of the text.
  if (budget != nullptr &&
      (reader_refused || (status != XML_STATUS_OK && XML_GetErrorCode(parser.get()) == XML_ERROR_NO_MEMORY))) {
    return out_of_memory(budget, std::nullopt);
  }
  if (walk.own_error()) {
    walk.finish_after_error();
    return walk.own_error();
  }
  if (status != XML_STATUS_OK) {
    // The reader names no position for an error at the very end.
    const XML_Index index = XML_GetCurrentByteIndex(parser.get());
    std::string text = fmt::format("{} at position {}", XML_ErrorString(XML_GetErrorCode(parser.get())),
                                   index >= 0 ? static_cast<std::uint64_t>(index) : xml.size());
    walk.finish_after_error();
    return text;
  }
  walk.flush_text();
  return std::nullopt;
}

bool is_text_run_name(std::string_view name) { return name == "t" || name.ends_with(":t"); }
bool is_paragraph_name(std::string_view name) { return name == "p" || name.ends_with(":p"); }

std::string_view local_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::optional<std::string_view> attribute_value(std::span<const XmlAttribute> attributes, std::string_view local) {
  for (const XmlAttribute& attribute : attributes) {
    if (local_name(attribute.name) == local) return attribute.value;
  }
  return std::nullopt;
}

}  // namespace vellumo::core::plugins::rag
