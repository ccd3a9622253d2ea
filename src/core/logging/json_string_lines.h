// The lines a JSON string written into a text holds ("{\"log\":\"password: |\\n  s\"}"), read as
// the same lines written out are, so that a value a key leaves to the lines below it inside the
// string is found.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumo::core::logging {

/// How many levels of strings inside strings are read with their escapes decoded (a
/// string whose text is JSON with strings of its own, "{\"m\":\"{\\\"log\\\":\\\"password:\\\\n s\\\"}\"}").
inline constexpr std::size_t kJsonStringLevels = 3;

/// The redaction a string's decoded text is read with, and its cheap test (true for every text
/// the redaction changes).
using StringRedaction = std::string (*)(std::string);
using RedactionTest = bool (*)(std::string_view);

/// `text` with each string whose lines leave a secret's value to the lines below a key redacted:
/// the string's text is read with its escapes decoded (JSON's, and those of the programs that
/// print strings otherwise: "\xHH", "\u{H…}", octal, "\'"; one no printer writes stays as
/// written; line breaks written "\n", "\r", "\u000a", "\u000d", "\x0a", "\u{a}", "\012"…, and the
/// line and paragraph separators, escaped or raw, read as line breaks), redacted (`redact`), and
/// written again escaped where that masked something; the others stay as written. A string whose
/// text writes escaped line breaks of its own is read so again, at most `kJsonStringLevels` levels
/// deep (a fixed chain of levels, no recursion), the inner strings before the text around them.
/// Each level's strings are read in two passes, left to right: one pairing the double quotes from
/// the text's start, and one taking a string (double or single quoted, "b'…'") to open only at a
/// quote after ":", ",", "{", "[", "=", "(", a blank or at a line's start, so that a quote left
/// unpaired before it ("5\" screen") does not turn the strings after it inside out. Where the
/// reading cannot be trusted it fails closed: past the last level (or where a deeper read masked
/// nothing), in a string its line leaves open, the text from the first line that leaves a value
/// open (every escaped break read as a break) is masked; after a string whose text ends leaving a
/// value open, the rest of its line is masked.
std::string redact_json_string_lines(std::string text, StringRedaction redact, RedactionTest may_need);

/// Whether `text` holds a line or paragraph separator (U+2028, U+2029), which a JSON string's
/// text means as a line break.
bool holds_line_separator(std::string_view text);
/// `text` with each line or paragraph separator outside a string begun on its line (in double
/// quotes, or in single quotes opened where a string opens: "x='…'", "b'…'")
/// written as a line feed (one within such a string is the string's, read where the string is).
std::string with_separators_as_line_feeds(std::string_view text);

}  // namespace vellumo::core::logging
