// Compact JSON writing for the call interface's records: strings escaped the way
// the library writes them, after a UTF-8 check whose failure text is the one the
// library reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrine/api/json_reader.h"

namespace kestrine::api {

// None when the text is valid UTF-8 (the common UTF-8 module's rule), else
// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte
// sequence from index I".
std::optional<std::string> utf8_error(std::string_view text);

// Appends the text as a JSON string: `"` and `\` with a backslash, control
// characters as \b \f \n \r \t or \u00XX, everything else as its bytes.
void append_json_string(std::string& out, std::string_view text);

// The same after the UTF-8 check.
ApiResult<void> write_json_string(std::string& out, std::string_view text);

}  // namespace kestrine::api
