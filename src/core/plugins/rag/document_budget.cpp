/*
 * Keeps count of what one document may still build. `take` and `charge` draw on two separate
 * allowances through `fits`, and the first refusal sets `spent_`, after which both refuse at once
 * and `refusal` names the limit passed. A process-wide atomic supplies the default structure
 * allowance, which a budget copies when it is made.
 */
#include "src/core/plugins/rag/document_budget.h"

#include <atomic>

namespace vellumo::core::plugins::rag {

namespace {

// `count` × `each` when it stays at or below `left`.
bool fits(std::uint64_t each, std::uint64_t count, std::uint64_t left) {
  // Dividing first keeps the product from wrapping. With 20 left, three pieces of 8 fail because
  // 20 / 8 is 2.
  return each == 0 || count == 0 || (count <= left / each && each * count <= left);
}

std::atomic<std::uint64_t> g_structure_limit{kDocumentStructureLimit};

}  // namespace

std::uint64_t structure_limit_in_force() { return g_structure_limit.load(std::memory_order_relaxed); }

// The old limit is put back on destruction, so guards that overlap must end in reverse order.
// Budgets already made keep their allowance.
LoweredStructureLimit::LoweredStructureLimit(std::uint64_t limit)
    : previous_(g_structure_limit.exchange(limit, std::memory_order_relaxed)) {}

LoweredStructureLimit::~LoweredStructureLimit() { g_structure_limit.store(previous_, std::memory_order_relaxed); }

RagError text_too_long() {
  return RagError::parse_error("Document text exceeds " + std::to_string(kDocumentTextLimit) + " bytes");
}

RagError structure_too_large() {
  return RagError::parse_error("Document structure exceeds " + std::to_string(kDocumentStructureLimit) + " bytes");
}

std::uint64_t answer_bytes(std::string_view text) {
  // Each byte counts once and its escape adds the rest: the letter a, a quote and byte 0x01 give 3
  // + 1 + 5 = 9.
  std::uint64_t bytes = text.size();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      bytes += 1;
    } else if (byte < 0x20) {
      bytes += 5;  // \u00XX
    }
  }
  return bytes;
}

std::uint64_t stored_text_bytes(std::string_view text) {
  // The inline room of the standard library's string (15 bytes and its terminator).
  constexpr std::size_t kInline = 15;
  return sizeof(std::string) + (text.size() > kInline ? text.size() + 1 : 0);
}

bool DocumentBudget::take(std::string_view text, std::uint64_t copies) {
  if (spent()) return false;
  // Cheap first: even unescaped the pieces cannot fit.
  if (!fits(text.size(), copies, text_left_)) {
    spent_ = Spent::text;
    return false;
  }
  const std::uint64_t bytes = answer_bytes(text);
  if (!fits(bytes, copies, text_left_)) {
    spent_ = Spent::text;
    return false;
  }
  text_left_ -= bytes * copies;
  return true;
}

bool DocumentBudget::charge(std::uint64_t bytes, std::uint64_t copies) {
  if (spent()) return false;
  if (!fits(bytes, copies, structure_left_)) {
    spent_ = Spent::structure;
    return false;
  }
  structure_left_ -= bytes * copies;
  return true;
}

RagError DocumentBudget::refusal() const {
  return spent_ == Spent::structure ? structure_too_large() : text_too_long();
}

bool append_within(std::string& out, std::string_view text, DocumentBudget& budget) {
  // The budget is asked before the append, so a refused piece leaves `out` untouched.
  if (!budget.take(text)) return false;
  out.append(text);
  return true;
}

}  // namespace vellumo::core::plugins::rag
