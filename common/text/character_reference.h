// Markup's numeric character references ("&#64;", "&#x2F;", "&#173;").
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vellumo::common::text {

struct CharacterReference {
  int value = 0;           // the character's code (at most 0x7f for an ASCII character's)
  std::size_t length = 0;  // of the reference, its ';' included when it has one
};

// How many bytes a reference is looked for in: its leading zeros included ("&#000000000064;").
inline constexpr std::size_t kCharacterReferenceReach = 32;

// The numeric character reference at the start of `text` ("&#" then decimal digits, or "&#x" or
// "&#X" then hexadecimal ones, then ';' — or no ';', as a browser reads "&#64" before a byte that
// is no digit), when it stands for an ASCII character and takes at most
// `kCharacterReferenceReach` bytes; none otherwise (a run of digits that goes on past the reach,
// or a value past 0x7f).
std::optional<CharacterReference> ascii_character_reference(std::string_view text) noexcept;

// The same reference read for any scalar value (at most U+10FFFF, a surrogate's code refused):
// "&#173;", "&#x200B", "&#X0E0041;".
std::optional<CharacterReference> numeric_character_reference(std::string_view text) noexcept;

}  // namespace vellumo::common::text
