// Markup's numeric character references ("&#64;", "&#x2F;") of ASCII characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vellumo::common::text {

struct CharacterReference {
  int value = 0;           // the character's code, at most 0x7f
  std::size_t length = 0;  // of the reference, its ';' included
};

// The numeric character reference at the start of `text` ("&#" then decimal digits, or "&#x" or
// "&#X" then hexadecimal ones, then ';'), when it stands for an ASCII character and takes at most
// 10 bytes; none otherwise.
std::optional<CharacterReference> ascii_character_reference(std::string_view text) noexcept;

}  // namespace vellumo::common::text
