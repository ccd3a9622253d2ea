/*
 * Reads the sentence a store check leaves in a failure's detail back into data, and merges such
 * findings into a record of bounded size. The parser first settles whether the check finished or
 * stopped, then reads the count, then walks the "; " separators for addresses; a count it can't
 * accept leaves only that field empty. The two functions share no state.
 */
#include "src/core/checkpoints/kestrine/engine/store_damage_text.h"

#include <set>

#include "common/text/hex.h"

namespace vellumo::core::checkpoints::kestrine::engine {

std::optional<StoreDamageText> store_damage_text_of(std::string_view detail) {
  constexpr std::string_view kFound = "store verification found ";
  constexpr std::string_view kCounted = " damaged payload(s) ";
  constexpr std::size_t kHashDigits = 64;
  constexpr std::size_t kContextDigits = 32;
  constexpr std::size_t kMostDigits = 20;  // a 64-bit count
  constexpr std::string_view kStopped = "store verification stopped ";
  constexpr std::string_view kHavingFound = ", having found ";
  StoreDamageText found;
  // `digits` marks where the count starts and `at` where the search for findings starts; the npos
  // case is kept apart so that no length is added to npos.
  std::size_t at = detail.find(kFound);
  std::size_t digits = at == std::string_view::npos ? at : at + kFound.size();
  // A check that stopped names where before its count (the first ", having found " ends it).
  if (const std::size_t stop = detail.find(kStopped); stop != std::string_view::npos && stop < at) {
    // For "store verification stopped at entry 7, having found 2 damaged payload(s) " this keeps
    // "at entry 7" and moves `digits` to the 2. An empty place, or no ", having found ", rejects
    // the whole detail.
    const std::size_t where = stop + kStopped.size();
    const std::size_t end = detail.find(kHavingFound, where);
    if (end == std::string_view::npos || end == where) return std::nullopt;
    found.stopped = std::string(detail.substr(where, end - where));
    at = stop;
    digits = end + kHavingFound.size();
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::set<std::pair<std::string, std::string>> seen;
  const std::size_t first_digit = digits;
  std::uint64_t count = 0;
  bool overflow = false;
  while (digits < detail.size() && digits - first_digit < kMostDigits && detail[digits] >= '0' && detail[digits] <= '9') {
    const auto digit = static_cast<std::uint64_t>(detail[digits] - '0');
    // Tested before multiplying: for 18446744073709551616 the last step has count
    // 1844674407370955161 against a limit of 1844674407370955160, so the flag is set and the count
    // is dropped.
    if (count > (UINT64_MAX - digit) / 10) overflow = true;
    count = count * 10 + digit;
    ++digits;
  }
  // As the store writes it: no leading zero.
  const bool leading_zero = digits - first_digit > 1 && detail[first_digit] == '0';
  // With 21 digits the loop stops after 20, the next character is not the start of kCounted, and
  // `counted` stays empty.
  if (digits > first_digit && !overflow && !leading_zero && detail.substr(digits, kCounted.size()) == kCounted) found.counted = count;
  // Each finding follows a "; ": an address, then ": " and the problem.
  for (std::size_t next = detail.find("; ", at); next != std::string_view::npos; next = detail.find("; ", next + 2)) {
    // substr shortens at the end of the text, so the size test has to come first: it keeps the
    // index of the dash in range.
    const std::string_view address = detail.substr(next + 2, kHashDigits + 1 + kContextDigits + 2);
    if (address.size() != kHashDigits + 1 + kContextDigits + 2 || address[kHashDigits] != '-' ||
        address.substr(kHashDigits + 1 + kContextDigits) != ": " ||
        !common::text::is_lower_hex(address.substr(0, kHashDigits), kHashDigits) ||
        !common::text::is_lower_hex(address.substr(kHashDigits + 1, kContextDigits), kContextDigits)) {
      // A "; " inside a problem's own wording lands here and the search goes on behind it.
      continue;
    }
    std::pair<std::string, std::string> named{std::string(address.substr(0, kHashDigits)),
                                              std::string(address.substr(kHashDigits + 1, kContextDigits))};
    if (seen.insert(named).second) found.named.push_back(std::move(named));
  }
  return found;
}

std::size_t add_within(std::set<std::string>& record, const std::vector<std::string>& found, std::size_t most) {
  // Each entry left off counted once, however often `found` names it.
  std::set<std::string_view> left_off;
  for (const std::string& entry : found) {
    // Tested before the limit, so an entry already on record never counts as left off. With record
    // {a}, most 2 and found {b, c, c, a}, b is added, c is counted once and the answer is 1.
    if (record.contains(entry)) continue;
    if (record.size() >= most) {
      left_off.insert(entry);
      continue;
    }
    record.insert(entry);
  }
  return left_off.size();
}

}  // namespace vellumo::core::checkpoints::kestrine::engine
