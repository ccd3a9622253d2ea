#include "common/text/character_reference.h"

#include "common/text/hex.h"

namespace vellumo::common::text {

std::optional<CharacterReference> ascii_character_reference(std::string_view text) noexcept {
  const std::string_view rest = text.substr(0, 10);
  if (rest.size() < 4 || rest[0] != '&' || rest[1] != '#') return std::nullopt;
  const bool hex = rest[2] == 'x' || rest[2] == 'X';
  int value = 0;
  std::size_t i = hex ? 3 : 2;
  const std::size_t first = i;
  for (; i < rest.size() && rest[i] != ';'; ++i) {
    const int digit = hex ? hex_digit_value(rest[i]) : (rest[i] >= '0' && rest[i] <= '9' ? rest[i] - '0' : -1);
    if (digit < 0 || value > 0x7f) return std::nullopt;
    value = value * (hex ? 16 : 10) + digit;
  }
  if (i == first || i >= rest.size() || value > 0x7f) return std::nullopt;
  return CharacterReference{value, i + 1};
}

}  // namespace vellumo::common::text
