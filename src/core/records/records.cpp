/*
 * Builds the wording of error messages and writes JSON values as text, with helpers for calendar
 * dates and float conversion beside them. Both outputs share format_float, so a number looks the
 * same in a message and in written JSON. Strings part ways: quote_for_message decodes UTF-8 to
 * reveal invisible characters, while write_string escapes single bytes for JSON. The append and
 * write functions end in write_json or write_string, which add to a string the caller owns. No
 * mutable state is shared, so calls need no particular order.
 */
#include "src/core/records/records.h"
#include "common/digest/sha256.h"


#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <unordered_map>

namespace vellumo::core::records {

// ---------------------------------------------------------------------------------------------
// Number and string forms used by the texts and the writers.
namespace {

// Shortest round-trip form of a finite double, laid out as the reader's texts and the
// writers expect: "1.0", "0.5", "0.0001", "1e20", "1.5e-7".
std::string format_float(double value) {
  // The scientific form is taken apart into bare digits and an exponent, then laid out anew. For
  // 1234.5 it is "1.2345e+03": digits "12345", exponent 3, so kk is 4 and k is -1, and the point
  // goes after the fourth digit. The value must be finite, since "inf" has no exponent to split
  // off.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  {
    std::string_view exp = sci.substr(e + 1);
    bool negative = false;
    // std::from_chars does not accept a leading '+', so the sign is taken off by hand.
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
      negative = exp.front() == '-';
      exp.remove_prefix(1);
    }
    std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
    if (negative) exponent = -exponent;
  }
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // position of the decimal point
  const int k = kk - length;
  // A whole number with up to 16 digits before the point: 1e15 has kk 16 and is padded with 15
  // zeros, while 1e16 has kk 17 and falls through to "1e16". The ".0" keeps it recognisable as a
  // float; zero comes out as "0.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small values keep plain notation down to 0.00001, where kk is -4 and four zeros follow the
    // point. At 0.000001 kk is -5 and the result is "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out.push_back('e');
    out += std::to_string(kk - 1);
  } else {
    // Several digits need a point after the first: digits "15" with kk -6 give "1.5e-7".
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// Decodes one UTF-8 sequence at `i`; an ill-formed byte decodes as U+FFFD of length 1.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  // Requires `i` to be inside `s`. Every path moves `i` forward by at least one, which is what
  // lets a caller's loop end on malformed text.
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t at) {
    return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0 && cont(i + 1)) {
    char32_t c = ((b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
    i += 2;
    return c;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
    // The lead byte gives the top four bits and each continuation byte six more: E2 82 AC becomes
    // 0x2000 + 0x80 + 0x2C, which is U+20AC.
    char32_t c = ((b0 & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3F);
    i += 3;
    return c;
  }
  if ((b0 & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t c = ((b0 & 0x07) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
                 ((static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) |
                 (static_cast<unsigned char>(s[i + 3]) & 0x3F);
    i += 4;
    return c;
  }
  // Only the one byte is consumed, so decoding resumes at the very next one. A text cut off after
  // E2 82 therefore yields two U+FFFD, one for each byte.
  ++i;
  return 0xFFFD;
}

// The reverse of decode_utf8, choosing the length by the size of the code point: U+00E9 takes two
// bytes, C3 and A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Characters shown as \u{..} in a quoted text: controls and the invisible format characters.
bool is_hidden(char32_t c) {
  // Besides controls this covers the soft hyphen, zero-width characters, direction marks and the
  // byte order mark, which could otherwise change how a message reads without being seen.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

// A text in double quotes, escaped for reading in a message.
std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = decode_utf8(s, i);
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (is_hidden(c)) {
          char hex[16];
          const auto r = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16);
          out += "\\u{";
          out.append(hex, r.ptr);
          out += "}";
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The word table.
namespace words {

std::string unexpected_unsigned(std::uint64_t value) {
  return "integer `" + std::to_string(value) + "`";
}
std::string unexpected_signed(std::int64_t value) {
  return "integer `" + std::to_string(value) + "`";
}
std::string unexpected_float(double value) {
  return "floating point `" + format_float(value) + "`";
}
std::string unexpected_string(std::string_view value) {
  return "string " + quote_for_message(value);
}
std::string unexpected_bool(bool value) {
  return std::string("boolean `") + (value ? "true" : "false") + "`";
}

// Describes the value that was found, for use as the first argument of invalid_type or
// invalid_value. Scalars include their content, while arrays and objects are only named by shape,
// so a message does not grow with their size.
std::string unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return unexpected_bool(value.get<bool>());
    case Json::value_t::number_unsigned:
      return unexpected_unsigned(value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return unexpected_signed(value.get<std::int64_t>());
    case Json::value_t::number_float:
      return unexpected_float(value.get<double>());
    case Json::value_t::string:
      return unexpected_string(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Reached by the library's binary and discarded kinds.
    default:
      return "byte array";
  }
}

// Two names are joined with "or", three or more become a list such as "one of `a`, `b`, `c`". An
// empty span would leave a bare "one of ", which is why unknown_field and unknown_variant handle
// that case before calling.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
  }
  return out;
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}
// Taken from the common reader, so a repeated key is worded the same whether that reader or a
// caller here reports it.
std::string duplicate_field(std::string_view key) { return common::json_reader::duplicate_field(key); }
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown field `" + std::string(key) + "`, there are no fields";
  return "unknown field `" + std::string(key) + "`, expected " + one_of(expected);
}
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) {
    return "unknown variant `" + std::string(name) + "`, there are no variants";
  }
  return "unknown variant `" + std::string(name) + "`, expected " + one_of(expected);
}
// With unexpected_unsigned(5) and "a string" this reads "invalid type: integer `5`, expected a
// string".
std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
std::string struct_expectation(std::string_view kind, std::string_view name) {
  return std::string(kind) + " " + std::string(name);
}
std::string with_elements(std::string_view expectation, std::size_t count) {
  return std::string(expectation) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}
std::string internally_tagged(std::string_view name) {
  return "internally tagged enum " + std::string(name);
}
std::string adjacently_tagged(std::string_view name) {
  return "adjacently tagged enum " + std::string(name);
}
std::string untagged_no_match(std::string_view name) {
  return "data did not match any variant of untagged enum " + std::string(name);
}
std::string state_not_managed(std::string_view key, std::string_view command) {
  return "state not managed for field `" + std::string(key) + "` on command `" +
         std::string(command) + "`";
}

}  // namespace words

// ---------------------------------------------------------------------------------------------
// Strict parsing: the common reader, with repeated keys refused.

ReadResult<Json> parse_strict(std::string_view text) { return common::json_reader::parse_strict<Json>(text); }

namespace detail {
// Goes through the shortest decimal text of the float: 0.1f becomes the double 0.1, where a plain
// cast would give 0.10000000149011612 and show those extra digits when written. Infinities and NaN
// skip the text and are cast.
double shortest_float_as_double(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  double out = 0;
  std::from_chars(buffer, result.ptr, out);
  return out;
}
}  // namespace detail

std::string hash12(std::string_view text) {
  return common::digest::sha256_hex(text, 6);
}

// ---------------------------------------------------------------------------------------------
// Calendar dates.

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(int year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A month outside 1 to 12 has zero days, so no day can fit it, and the table index below stays
  // in range.
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Accepts exactly YYYY-MM-DD. The two lambdas share the position `at` and return an error text, or
// nullopt on success, so each `if` below is the failure branch. "2024-2-30" stops at the second
// dash with "input contains invalid characters", because the month needs two digits.
std::expected<CalendarDate, std::string> parse_calendar_date(std::string_view text) {
  std::size_t at = 0;
  auto digits = [&](std::size_t count, unsigned& value) -> std::optional<std::string> {
    value = 0;
    for (std::size_t i = 0; i < count; ++i, ++at) {
      if (at >= text.size()) return std::string("premature end of input");
      if (text[at] < '0' || text[at] > '9') return std::string("input contains invalid characters");
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
    }
    return std::nullopt;
  };
  auto dash = [&]() -> std::optional<std::string> {
    if (at >= text.size()) return std::string("premature end of input");
    if (text[at] != '-') return std::string("input contains invalid characters");
    ++at;
    return std::nullopt;
  };
  unsigned year = 0;
  unsigned month = 0;
  unsigned day = 0;
  if (auto e = digits(4, year)) return std::unexpected(*e);
  if (auto e = dash()) return std::unexpected(*e);
  if (auto e = digits(2, month)) return std::unexpected(*e);
  if (auto e = dash()) return std::unexpected(*e);
  if (auto e = digits(2, day)) return std::unexpected(*e);
  // Length is settled before the range: "2024-13-011" reports trailing input, not a bad month.
  if (at != text.size()) return std::unexpected(std::string("trailing input"));
  const int y = static_cast<int>(year);
  // Leap years count here, so "2024-02-29" passes and "2023-02-29" is out of range.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(y, month)) {
    return std::unexpected(std::string("input is out of range"));
  }
  return CalendarDate{y, month, day};
}

std::string format_calendar_date(const CalendarDate& date) {
  char buffer[32];
  // Zero padding restores the fixed widths the parser demands: year 33, month 3, day 7 gives
  // "0033-03-07".
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", date.year, date.month, date.day);
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// Writers.
namespace {

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    // Where char is signed, the bytes of a multi-byte character are negative and would pass the `<
    // 0x20` test below; as unsigned they are copied through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Json and Value alike: a Value's objects come out in its key order.
template <class J>
void write_json(std::string& out, const J& value, bool pretty, std::size_t depth) {
  // Starts a line indented by two spaces per level; used only when `pretty` is set.
  auto newline = [&](std::size_t level) {
    out.push_back('\n');
    out.append(level * 2, ' ');
  };
  switch (value.type()) {
    case J::value_t::null:
      out += "null";
      return;
    case J::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case J::value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    case J::value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      return;
    case J::value_t::number_float: {
      const double d = value.template get<double>();
      // JSON has no form for infinity or NaN, and format_float cannot take them, so they are
      // written as null.
      out += std::isfinite(d) ? format_float(d) : "null";
      return;
    }
    case J::value_t::string:
      write_string(out, value.template get_ref<const std::string&>());
      return;
    case J::value_t::array: {
      out.push_back('[');
      // Returning early keeps an empty array as "[]" in pretty output too, instead of splitting it
      // over two lines.
      if (value.empty()) {
        out.push_back(']');
        return;
      }
      bool first = true;
      for (const J& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(depth + 1);
        // Recursion goes as deep as the value is nested, so stack use grows with that depth.
        write_json(out, element, pretty, depth + 1);
      }
      // The closing bracket returns to this array's own level, one step left of its elements.
      if (pretty) newline(depth);
      out.push_back(']');
      return;
    }
    case J::value_t::object: {
      out.push_back('{');
      if (value.empty()) {
        out.push_back('}');
        return;
      }
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(depth + 1);
        write_string(out, key);
        out += pretty ? ": " : ":";
        write_json(out, element, pretty, depth + 1);
      }
      if (pretty) newline(depth);
      out.push_back('}');
      return;
    }
    default:
      // The remaining kinds, binary and discarded, have no JSON text and become null.
      out += "null";
      return;
  }
}

}  // namespace

// The append functions add to what `out` already holds, so a caller can build a larger text piece
// by piece.
void append_compact(std::string& out, const Json& value) { write_json(out, value, false, 0); }
void append_compact(std::string& out, const Value& value) { write_json(out, value, false, 0); }
void append_quoted(std::string& out, std::string_view text) { write_string(out, text); }

std::string write_compact(const Json& value) {
  std::string out;
  write_json(out, value, false, 0);
  return out;
}

// The array [1] takes three lines, with the 1 indented by two spaces, and no newline follows the
// closing bracket.
std::string write_pretty(const Json& value) {
  std::string out;
  write_json(out, value, true, 0);
  return out;
}

}  // namespace vellumo::core::records
