// Texts written with the usual backslash escapes, for the two forms the program writes: the text of
// a JSON string, and the quoted form of a name or detail in a library message.
#pragma once

#include <string>
#include <string_view>

namespace vellumo::common::text {

// `value` as the text of a JSON string, its quotes aside: `"` and `\` escaped, `\n`, `\r` and `\t`
// by letter and the other control characters below 0x20 as `\u00XX`. Other bytes, those of
// UTF-8 or not, are kept as they are.
std::string json_string_text(std::string_view value);

// `value` in double quotes with `"` and `\` escaped, `\n`, `\r` and `\t` by letter and the other
// control characters (below 0x20, and 0x7F) as `\u{X}` in lower-case hexadecimal.
std::string quoted_with_escapes(std::string_view value);

}  // namespace vellumo::common::text
