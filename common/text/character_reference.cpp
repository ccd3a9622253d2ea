#include "common/text/character_reference.h"

#include "common/text/hex.h"

namespace vellumo::common::text {
namespace {

// The reference at the start of `text` whose value is at most `most`.
std::optional<CharacterReference> reference_up_to(std::string_view text, int most) noexcept {
  const std::string_view rest = text.substr(0, kCharacterReferenceReach);
  if (rest.size() < 3 || rest[0] != '&' || rest[1] != '#') return std::nullopt;
  const bool hex = rest[2] == 'x' || rest[2] == 'X';
  const auto digit_at = [&](std::size_t at) {
    return hex ? hex_digit_value(rest[at]) : (rest[at] >= '0' && rest[at] <= '9' ? rest[at] - '0' : -1);
  };
  int value = 0;
  std::size_t i = hex ? 3 : 2;
  const std::size_t first = i;
  for (; i < rest.size(); ++i) {
    const int digit = digit_at(i);
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + digit;
    if (value > most) return std::nullopt;
  }
  if (i == first) return std::nullopt;
  if (i < rest.size() && rest[i] == ';') return CharacterReference{value, i + 1};
  // Without its ';': the digits end before a byte that is no digit, never at the reach's end
  // (where the run may go on).
  if (i == rest.size() && text.size() > rest.size()) return std::nullopt;
  return CharacterReference{value, i};
}

}  // namespace

std::optional<CharacterReference> ascii_character_reference(std::string_view text) noexcept {
  return reference_up_to(text, 0x7f);
}

std::optional<CharacterReference> numeric_character_reference(std::string_view text) noexcept {
  auto reference = reference_up_to(text, 0x10FFFF);
  if (reference && reference->value >= 0xD800 && reference->value <= 0xDFFF) return std::nullopt;
  return reference;
}

}  // namespace vellumo::common::text
