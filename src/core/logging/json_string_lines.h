// The lines a JSON string written into a text holds ("{\"log\":\"password: |\\n  s\"}"), read as
// the same lines written out are, so that a value a key leaves to the lines below it inside the
// string is found.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumo::core::logging {

/// How many levels of JSON strings inside JSON strings are read with their escapes decoded (a
/// string whose text is JSON with strings of its own, "{\"m\":\"{\\\"log\\\":\\\"password:\\\\n s\\\"}\"}").
inline constexpr std::size_t kJsonStringLevels = 3;

/// The redaction a string's decoded text is read with, and its cheap test (true for every text
/// the redaction changes).
using StringRedaction = std::string (*)(std::string);
using RedactionTest = bool (*)(std::string_view);

/// `text` with each JSON string whose lines leave a secret's value to the lines below a key
/// redacted: the string's text is read with its escapes decoded (line breaks written "\n", "\r",
/// "\u000a", "\u000d", and the line and paragraph separators, escaped "\u2028", "\u2029" or
/// written raw, read as line breaks), redacted (`redact`), and written again escaped where that
/// masked something; the others stay as written. A string whose text writes escaped line breaks
/// of its own is read so again, at most `kJsonStringLevels` levels deep (a fixed chain of levels,
/// no recursion), the inner strings before the text around them. The strings of the text itself
/// are read in two passes, left to right: one pairing the quotes from the text's start, and one
/// taking a string to open only at a quote after ":", ",", "{" or "[", so that a quote left
/// unpaired before it ("5\" screen") or an escape JSON has not ("C:\Users") does not turn the
/// strings after it inside out; a deeper level's text (decoded JSON) is read by the second.
std::string redact_json_string_lines(std::string text, StringRedaction redact, RedactionTest may_need);

/// Whether `text` holds a line or paragraph separator (U+2028, U+2029), which a JSON string's
/// text means as a line break.
bool holds_line_separator(std::string_view text);
/// `text` with each line or paragraph separator outside a double-quoted string begun on its line
/// written as a line feed (one within such a string is the string's, read where the string is).
std::string with_separators_as_line_feeds(std::string_view text);

}  // namespace vellumo::core::logging
