// Numbers for line texts: each distinct text gets one number, in the order the
// texts are first seen, shared by every sequence numbered with one instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrine::text {

class LineNumbers {
 public:
  // `expected_distinct` sizes the table up front; it grows past it as needed.
  explicit LineNumbers(std::size_t expected_distinct = 0);

  // The number of each line; a text seen before (in this call or an earlier
  // one) keeps its number, a new one gets the next. The viewed bytes must
  // outlive the instance.
  std::vector<std::uint32_t> number(const std::vector<std::string_view>& lines);

  // The same numbers as number(lines), for lines that mostly repeat
  // `known`, numbered before as `known_numbers`: a line equal to the known
  // line at its expected place takes that line's number without a look-up.
  std::vector<std::uint32_t> number_like(const std::vector<std::string_view>& lines,
                                         const std::vector<std::string_view>& known,
                                         const std::vector<std::uint32_t>& known_numbers);

  std::size_t distinct() const { return texts_.size(); }

 private:
  // An open-addressing slot: the upper half of the text's hash, and its
  // number plus one (0: the slot is free).
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t id_plus_one = 0;
  };

  std::uint32_t lookup_or_add(std::string_view line);
  void grow();

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::vector<std::string_view> texts_;  // by number
};

}  // namespace kestrine::text
