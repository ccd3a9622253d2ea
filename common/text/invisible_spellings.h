// The spellings a text may carry in place of a character drawn as nothing
// (`is_invisible_format_character`): markup's references ("&shy;", "&#173;", "&#xAD;"), UTF-8
// written percent-encoded ("%C2%AD"), and the backslash escapes programs print ("\u00ad", a
// surrogate pair "\uDB40\uDC41", "\U000000AD", "\u{ad}", "\xad", the UTF-8 bytes "\xC2\xAD").
// A reader that compares a key's name folds such a spelling out where it stands inside the name,
// as it folds the character itself, so that "pass&shy;word" reads as the name a page shows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumo::common::text {

// The longest spelling read: a numeric reference with its leading zeros (`kCharacterReferenceReach`).
inline constexpr std::size_t kLongestInvisibleSpelling = 32;
// The most characters in a row read as one run inside a name.
inline constexpr std::size_t kLongestInvisibleRun = 32;

// The length of the spelling of an invisible format character at `at`, the character's own UTF-8
// sequence included; 0 when none starts there. A named reference is one of markup's names of
// such a character ("&shy;", "&ZeroWidthSpace;", "&zwj;", in any letter case; "&shy" also without
// its ';', as a browser reads it); a numeric one is read as `numeric_character_reference` reads
// it (decimal or hexadecimal, leading zeros within the reach, with or without its ';'); "\x"
// takes two hexadecimal digits, a byte of a UTF-8 sequence written so or a character of its own
// ("\xad", as a script prints a string), as "%" does.
std::size_t invisible_spelling_length(std::string_view text, std::size_t at);

// The length of the run of such characters (at most `kLongestInvisibleRun`, in any spelling) at
// `at` when it stands inside a name: right after a name character (`is_key_name_char`), and
// right before another ("pass&shy;word", "api&#x200B;_key") or before the name's separator (":"
// or "=", after blanks or a closing quote, also one escaped: "password&#173;: ",
// "{\"password&shy;\": "); or after blanks after a name, right before its separator ("password
// &shy;: "). 0 otherwise: a run after a blank or before one joins no words ("co&shy; operate",
// "the &#8203;password").
std::size_t invisible_run_inside_name(std::string_view text, std::size_t at);

// Whether `text` holds an invisible format character written raw, or one spelled otherwise that
// stands inside a name.
bool holds_invisible_character_of_name(std::string_view text);
// `text` without those (for a comparison: what is kept is the text as written): raw ones wherever
// they stand (as `without_invisible_format_characters`), spelled ones where they stand inside a
// name.
std::string without_invisible_characters_of_names(std::string_view text);

}  // namespace vellumo::common::text
