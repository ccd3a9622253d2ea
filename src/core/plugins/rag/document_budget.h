// What a reader may still build for one document: the text it gives, counted as the worker's
// answer writes it, and the structures it builds beside that text (the archive members it holds,
// the XML elements it reads, the cells and strings of a workbook). Every reader charges one
// budget; once a charge does not fit, the budget is spent, takes nothing more, and names the
// limit that was passed. A small file that unfolds into more than either limit is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/core/plugins/rag/rag_error.h"

namespace vellumo::core::plugins::rag {

// The most text one document gives, counted as the worker's answer writes it (a quote, a
// backslash or a control character as its JSON escape): the readers stop at it, so a small file
// that unfolds into more text never costs more than this, in the worker or in the program.
inline constexpr std::uint64_t kDocumentTextLimit = 100ull * 1024 * 1024;
// The most bytes the structures built beside the text may take, all together.
inline constexpr std::uint64_t kDocumentStructureLimit = 512ull * 1024 * 1024;

// What one XML element read costs, whatever it holds.
inline constexpr std::uint64_t kXmlElementCost = 8;

// "Document text exceeds 104857600 bytes" (`ParseError`).
RagError text_too_long();
// "Document structure exceeds 536870912 bytes" (`ParseError`).
RagError structure_too_large();

// The bytes `text` takes in the worker's answer.
std::uint64_t answer_bytes(std::string_view text);

// The bytes a string holding `text` takes: the string itself and, past its inline room, its heap block.
std::uint64_t stored_text_bytes(std::string_view text);

// The structure limit a budget takes when it is given none: `kDocumentStructureLimit`, unless a
// test has lowered it for a while. The refusal names `kDocumentStructureLimit` either way.
std::uint64_t structure_limit_in_force();

// Lowers the structure limit of the budgets made (and of the libraries' counted memory) while it
// lives, so that a test meets the limit with a small document.
class LoweredStructureLimit {
 public:
  explicit LoweredStructureLimit(std::uint64_t limit);
  LoweredStructureLimit(const LoweredStructureLimit&) = delete;
  LoweredStructureLimit& operator=(const LoweredStructureLimit&) = delete;
  ~LoweredStructureLimit();

 private:
  std::uint64_t previous_;
};

class DocumentBudget {
 public:
  explicit DocumentBudget(std::uint64_t text_limit = kDocumentTextLimit,
                          std::uint64_t structure_limit = structure_limit_in_force())
      : text_left_(text_limit), structure_left_(structure_limit) {}

  // `copies` pieces of `text` added to the text.
  bool take(std::string_view text, std::uint64_t copies = 1);
  // `copies` structures of `bytes` each built or held.
  bool charge(std::uint64_t bytes, std::uint64_t copies = 1);
  // One more element of `bytes` in a vector holding `size` of them in room for `capacity`:
  // nothing while it has room, else the room it grows by (as much as it holds, at least one).
  bool charge_one_more(std::uint64_t bytes, std::uint64_t size, std::uint64_t capacity) {
    return size < capacity || charge(bytes, capacity == 0 ? 1 : capacity);
  }

  bool spent() const { return spent_ != Spent::no; }
  // The error of the limit that was passed (the text's when none was).
  RagError refusal() const;

 private:
  enum class Spent { no, text, structure };
  std::uint64_t text_left_;
  std::uint64_t structure_left_;
  Spent spent_ = Spent::no;
};

// Appends `text` to `out` when the budget takes it; false (and `out` unchanged) otherwise.
bool append_within(std::string& out, std::string_view text, DocumentBudget& budget);

}  // namespace vellumo::core::plugins::rag
