// The lines of a stream read in pieces (a child's standard error or output): a line is handed on
// only when it is whole, however the reads split it (an unfinished line is carried to the next
// read), so that what a redaction sees is the line as it was written. A line longer than the
// bound is handed on in parts of at most the bound: each part is one whole text for the
// redaction, and the text on either side of a forced cut, up to the nearest blank, is masked
// (the word next to the cut on each side, also when the cut falls at a blank), so that no part
// of a word (a token, a user-info) that the cut halves survives in either part, nor a value the
// cut parted from its name.
// The carried line never holds more than the bound.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vellumo::common::text {

// The longest line handed on whole.
inline constexpr std::size_t kLineAssemblyBound = 64 * 1024;
// What a masked run around a forced cut becomes.
inline constexpr std::string_view kCutMask = "[REDACTED]";

class LineAssembler {
 public:
  using Emit = std::function<void(std::string_view line)>;

  explicit LineAssembler(std::size_t bound = kLineAssemblyBound);

  // The bytes of one read; `emit` receives every line they complete (without its line feed, and
  // without a carriage return right before it) and every part a forced cut ends.
  void feed(std::string_view bytes, const Emit& emit);
  // The end of the stream: the unfinished line, when there is one (a carriage return at its end
  // removed).
  void finish(const Emit& emit);

  // Whether an unfinished line is carried.
  bool carrying() const { return !carried_.empty(); }

 private:
  void emit_line(const Emit& emit);
  void emit_part(const Emit& emit);
  static std::string masked(std::string_view text, bool head, bool tail);

  std::size_t bound_;
  std::string carried_;
  bool halved_ = false;  // the carried text begins where a forced cut ended a part
};

// Where a text cut at `at` may end without halving a word: just after the last blank at or
// before `at`, or 0 when there is none.
std::size_t word_start_before(std::string_view text, std::size_t at);

}  // namespace vellumo::common::text
