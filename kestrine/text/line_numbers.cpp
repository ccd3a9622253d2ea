/*
 * Maps each distinct line text to a small number through a hash table, so that later comparisons
 * of lines can work on integers. Both numbering calls rely on lookup_or_add, which probes the slot
 * table and appends unseen texts to texts_; number_like first tries to copy numbers from a
 * sequence already numbered. A number is an index into texts_, so texts are never removed or
 * reordered, and grow rebuilds only the slots.
 */
#include "kestrine/text/line_numbers.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstdint>

namespace kestrine::text {
namespace {

std::uint64_t hash_of(std::string_view line) { return XXH3_64bits(line.data(), line.size()); }

// At most half the slots are taken.
std::size_t capacity_for(std::size_t distinct) { return std::bit_ceil(std::max<std::size_t>(2 * distinct, 64)); }

}  // namespace

LineNumbers::LineNumbers(std::size_t expected_distinct) {
  slots_.resize(capacity_for(expected_distinct));
  mask_ = slots_.size() - 1;
  texts_.reserve(expected_distinct);
}

std::vector<std::uint32_t> LineNumbers::number(const std::vector<std::string_view>& lines) {
  std::vector<std::uint32_t> out;
  out.reserve(lines.size());
  for (auto line : lines) out.push_back(lookup_or_add(line));
  return out;
}

std::vector<std::uint32_t> LineNumbers::number_like(const std::vector<std::string_view>& lines,
                                                    const std::vector<std::string_view>& known,
                                                    const std::vector<std::uint32_t>& known_numbers) {
  // Where each known number first stands among the known lines: after a
  // look-up, the next line is expected after that place.
  constexpr std::size_t kNowhere = SIZE_MAX;
  std::vector<std::size_t> first_at(texts_.size(), kNowhere);
  // Runs backwards so that the earliest place is written last and stays: numbers 0, 1, 0 leave
  // first_at[0] at 0.
  for (std::size_t i = known_numbers.size(); i-- > 0;) first_at[known_numbers[i]] = i;
  std::vector<std::uint32_t> out;
  out.reserve(lines.size());
  std::size_t expected = 0;  // the known line the next line is compared with
  for (auto line : lines) {
    if (expected < known.size() && known[expected] == line) {
      out.push_back(known_numbers[expected]);
      ++expected;
      continue;
    }
    const std::uint32_t id = lookup_or_add(line);
    out.push_back(id);
    if (id < first_at.size() && first_at[id] != kNowhere) expected = first_at[id] + 1;
  }
  return out;
}

std::uint32_t LineNumbers::lookup_or_add(std::string_view line) {
  // Counts the text that may be added, so a free slot remains to end the probe below. With 64
  // slots, the 33rd text gives 66 > 64 and the table grows to 128.
  if (2 * (texts_.size() + 1) > slots_.size()) grow();
  const std::uint64_t hash = hash_of(line);
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
    Slot& slot = slots_[at];
    if (slot.id_plus_one == 0) {
      const auto id = static_cast<std::uint32_t>(texts_.size());
      texts_.push_back(line);
      slot = {tag, id + 1};
      return id;
    }
    // Unequal tags rule a slot out without reading its text; equal tags still need the comparison
    // below.
    if (slot.tag != tag) continue;
    if (texts_[slot.id_plus_one - 1] == line) return slot.id_plus_one - 1;
  }
}

void LineNumbers::grow() {
  std::vector<Slot> old(capacity_for(texts_.size() + 1));
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.id_plus_one == 0) continue;
    std::size_t at = hash_of(texts_[slot.id_plus_one - 1]) & mask_;
    while (slots_[at].id_plus_one != 0) at = (at + 1) & mask_;
    slots_[at] = slot;
  }
}

}  // namespace kestrine::text
