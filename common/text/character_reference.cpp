#include "common/text/character_reference.h"

#include "common/text/hex.h"

namespace vellumo::common::text {

std::optional<CharacterReference> ascii_character_reference(std::string_view text) noexcept {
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
    if (value > 0x7f) return std::nullopt;
  }
  if (i == first) return std::nullopt;
  if (i < rest.size() && rest[i] == ';') return CharacterReference{value, i + 1};
  // Without its ';': the digits end before a byte that is no digit, never at the reach's end
  // (where the run may go on).
  if (i == rest.size() && text.size() > rest.size()) return std::nullopt;
  return CharacterReference{value, i};
}

}  // namespace vellumo::common::text
