/*
 * Turns optional values and 128-bit numbers into text for log lines, with "-" standing for an
 * absent value.
 */
#include "src/core/server/model_relay/relay_log_fields.h"

#include <algorithm>


namespace vellumo::core::server::model_relay {

std::string text_or_dash(const std::optional<std::string>& value) { return value ? *value : "-"; }
std::string text_or_dash(std::optional<std::string_view> value) { return value ? std::string(*value) : "-"; }
std::string u16_or_dash(std::optional<std::uint16_t> value) { return value ? std::to_string(*value) : "-"; }

// std::to_string has no overload for this type, so digits are taken from the low end and then
// reversed: 105 is collected as "501". Zero is answered first because the loop would add no digit
// for it.
std::string u128_text(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}
std::string u128_or_dash(std::optional<unsigned __int128> value) { return value ? u128_text(*value) : "-"; }

}  // namespace vellumo::core::server::model_relay
