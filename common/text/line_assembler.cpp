#include "common/text/line_assembler.h"

#include <algorithm>

namespace vellumo::common::text {

namespace {

bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }

// The largest position at or before `at` that is not inside a UTF-8 sequence (0 when every byte
// before it continues one).
std::size_t character_boundary(std::string_view text, std::size_t at) {
  std::size_t cut = std::min(at, text.size());
  const std::size_t floor = cut > 3 ? cut - 3 : 0;
  while (cut > floor && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  if (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) return at;  // not UTF-8
  return cut;
}

}  // namespace

std::size_t word_start_before(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  while (at > 0 && !is_blank(text[at - 1])) --at;
  return at;
}

LineAssembler::LineAssembler(std::size_t bound) : bound_(std::max<std::size_t>(bound, 8)) {}

void LineAssembler::feed(std::string_view bytes, const Emit& emit) {
  while (!bytes.empty()) {
    const std::size_t feed_at = bytes.find('\n');
    std::string_view part = bytes.substr(0, feed_at);
    // Carried up to the bound; past it a forced cut ends a part of the line, at a character
    // boundary, what follows the cut carried on.
    while (carried_.size() + part.size() > bound_) {
      const std::size_t room = bound_ - carried_.size();
      carried_.append(part.substr(0, room));
      part.remove_prefix(room);
      std::size_t cut = character_boundary(carried_, bound_);
      if (cut == 0) cut = carried_.size();
      std::string rest = carried_.substr(cut);
      carried_.resize(cut);
      emit_part(emit);
      carried_ = std::move(rest);
    }
    carried_.append(part);
    if (feed_at == std::string_view::npos) return;
    if (!carried_.empty() && carried_.back() == '\r') carried_.pop_back();
    emit_line(emit);
    bytes.remove_prefix(feed_at + 1);
  }
}

void LineAssembler::finish(const Emit& emit) {
  if (carried_.empty()) {
    halved_ = false;
    return;
  }
  if (carried_.back() == '\r') carried_.pop_back();
  emit_line(emit);
}

void LineAssembler::emit_line(const Emit& emit) {
  emit(masked(carried_, halved_, false));
  carried_.clear();
  halved_ = false;
}

void LineAssembler::emit_part(const Emit& emit) {
  emit(masked(carried_, halved_, true));
  halved_ = true;
}

std::string LineAssembler::masked(std::string_view text, bool head, bool tail) {
  // The text on either side of a forced cut, up to the nearest blank: the word a cut began this
  // text in, or the word right after it when the cut fell at a blank (a value the cut may have
  // parted from its name); and the same before the cut that ends it.
  std::size_t head_end = 0;
  if (head) {
    while (head_end < text.size() && is_blank(text[head_end])) ++head_end;
    while (head_end < text.size() && !is_blank(text[head_end])) ++head_end;
  }
  std::size_t tail_begin = text.size();
  if (tail) {
    while (tail_begin > 0 && is_blank(text[tail_begin - 1])) --tail_begin;
    tail_begin = word_start_before(text, tail_begin);
  }
  if (head_end == 0 && tail_begin == text.size()) return std::string(text);
  if (tail_begin <= head_end) return std::string(kCutMask);
  std::string line;
  if (head_end > 0) line += kCutMask;
  line.append(text.substr(head_end, tail_begin - head_end));
  if (tail_begin < text.size()) line += kCutMask;
  return line;
}

}  // namespace vellumo::common::text
