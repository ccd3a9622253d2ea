// UTF-8 checks shared by the application and the version-control library.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vellumo::common::text {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every byte that does not start a well-formed sequence replaced by U+FFFD
// (one replacement per such byte, the rest copied unchanged).
std::string to_valid_utf8(std::string_view bytes);

// Calls `visit` with each scalar value of `text` in order. Returns false at the first ill-formed
// sequence or as soon as `visit` returns false; true when every value was visited.
bool for_each_code_point(std::string_view text, const std::function<bool(char32_t)>& visit);

// Whether `code_point` is drawn as nothing: a format character or another that a text shows as
// no glyph (the soft hyphen, the zero-width space and joiners, the word joiner, the direction
// marks and controls, the byte order mark, the variation selectors, the tag characters). A reader
// that compares a name folds these out, so that "pass\u00ADword" reads as the name it shows.
bool is_invisible_format_character(char32_t code_point);
// The length of the sequence of such a character at `at` (a well-formed one), or 0.
std::size_t invisible_format_character_length(std::string_view text, std::size_t at);
// Whether `text` holds such a character (a well-formed sequence of one).
bool holds_invisible_format_character(std::string_view text);
// `text` without those characters (for a comparison: what is kept is the text as written).
std::string without_invisible_format_characters(std::string_view text);

// Appends the UTF-8 form of `code_point` (a scalar value; anything else is written as U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

enum class Utf16Order { LittleEndian, BigEndian };

// Decodes UTF-16 text to UTF-8: an odd trailing byte is ignored, unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(std::string_view bytes, Utf16Order order);

}  // namespace vellumo::common::text
