// Hexadecimal text of bytes, shared by the application and the version-control library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumo::common::text {

// Two lower-case hexadecimal digits per byte.
std::string hex_encode(std::string_view bytes);

// The bytes of an even number of hexadecimal digits (either case); none for an odd length or a
// character that is not a hexadecimal digit.
std::optional<std::string> hex_decode(std::string_view text);

// The value of one hexadecimal digit (either case), or -1 for a character that is not one.
int hex_digit_value(char c) noexcept;

// True when `text` is exactly `length` characters of "0"-"9" and "a"-"f" (upper case refused).
bool is_lower_hex(std::string_view text, std::size_t length) noexcept;

}  // namespace vellumo::common::text
