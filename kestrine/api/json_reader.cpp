/*
 * Builds the texts of reading errors and reads JSON bytes either into a JsonValue or past a value
 * without keeping it. The JsonReader methods share one cursor, index_, and most look at the next
 * byte before they consume it, so an error's line and column follow from where the cursor stands
 * when it is made. Containers are walked in a fixed order: enter_nested, eat the bracket, next_key
 * or next_element until none is left, leave_nested, then end_map or end_seq. Failures travel
 * outward as ApiResult values, and the first position an error gets is the one it keeps.
 */
#include "kestrine/api/json_reader.h"
#include "kestrine/api/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/text/utf8.h"

namespace kestrine::api {

namespace et = error_text;
namespace utf8 = vellumo::common::text;

std::string ApiError::text() const {
  if (!has_position()) {
    return message;
  }
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe_integer(std::uint64_t value) {
  return "integer `" + std::to_string(value) + "`";
}

std::string describe_integer(std::int64_t value) {
  return "integer `" + std::to_string(value) + "`";
}

namespace {

// A finite double in plain decimal notation, shortest digits that read back to
// the same value, never with an exponent.
std::string plain_decimal(double value) {
  // Scientific form gives one digit, an optional fraction and an exponent, so the digits and the
  // decimal point can be placed separately below. 1234.5 arrives as 1.2345e+03, becomes digits
  // 12345 with point 4, and leaves as 1234.5.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc{}) {
    return "0";
  }
  std::string text(buffer, end);
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.erase(0, 1);
  }
  auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  int exponent = 0;
  // from_chars takes a minus sign but rejects a plus, and to_chars writes e+03 for positive
  // exponents, so the plus is stepped over first.
  const char* exponent_text = text.data() + e + 1;
  if (*exponent_text == '+') ++exponent_text;
  std::from_chars(exponent_text, text.data() + text.size(), exponent);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
  }
  // value = 0.digits * 10^(exponent + 1)
  int point = exponent + 1;
  std::string out;
  if (digits == "0") {
    out = "0";
  } else if (point <= 0) {
    // The point lies before all the digits: 0.00123 has digits 123 and point -2, so two zeros are
    // put between "0." and the digits.
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // The digits end before the point, so zeros fill the gap: 1e21 has the single digit 1 and
    // point 22, which adds 21 zeros.
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  // The sign was cut off before the digits were split and goes back on here, so negative zero
  // comes out as -0.
  return negative ? "-" + out : out;
}

void append_unicode_escape(std::string& out, std::uint32_t code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
  out += buffer;
}

}  // namespace

// NaN and the infinities are sorted out first because plain_decimal expects a finite value with an
// exponent part. A whole number gets .0 added, so 3.0 reads as `3.0` and can't be confused with
// the integer `3`.
std::string describe_float(double value) {
  std::string text;
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value < 0 ? "-inf" : "inf";
  } else {
    text = plain_decimal(value);
    if (text.find('.') == std::string::npos) {
      text += ".0";
    }
  }
  return "floating point `" + text + "`";
}

// Always valid UTF-8: bytes that do not form a well-formed sequence (possible
// in a MessagePack `str`) are shown as U+FFFD.
std::string describe_string(std::string_view decoded) {
  // The repaired copy is kept in a local because the walk below reads from it until the last code
  // point.
  const std::string valid = utf8::to_valid_utf8(decoded);
  std::string out = "string \"";
  utf8::for_each_code_point(valid, [&](char32_t code) {
    switch (code) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case 0: out += "\\0"; break;
      default:
        if (code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F) || code == 0xAD) {
          append_unicode_escape(out, code);
        } else {
          utf8::append_utf8(out, code);
        }
    }
    return true;
  });
  out += "\"";
  return out;
}

std::string describe_number(const JsonNumber& number) {
  switch (number.kind) {
    case JsonNumber::Kind::PosInt: return describe_integer(number.u);
    case JsonNumber::Kind::NegInt: return describe_integer(number.i);
    case JsonNumber::Kind::Float: return describe_float(number.f);
  }
  // Reached only if kind holds a value outside its three enumerators.
  return {};
}

std::string JsonValue::describe() const {
  if (is_null()) {
    return std::string(DESCRIBE_NULL);
  }
  if (auto* b = as_bool()) {
    return describe_bool(*b);
  }
  if (auto* n = as_number()) {
    return describe_number(*n);
  }
  if (auto* s = as_string()) {
    return describe_string(*s);
  }
  if (as_array() != nullptr) {
    return std::string(DESCRIBE_SEQUENCE);
  }
  // The other five alternatives have been ruled out by now, so the value is an object. A new
  // alternative in the variant needs its own test above, or it would be described as a map.
  return std::string(DESCRIBE_MAP);
}

// Like the other builders below, this makes an error without a position, since it knows only the
// texts. fix_position can add the place later.
ApiError invalid_type(std::string_view found, std::string_view expected) {
  return ApiError{"invalid type: " + std::string(found) + ", expected " + std::string(expected)};
}

ApiError invalid_value(std::string_view found, std::string_view expected) {
  return ApiError{"invalid value: " + std::string(found) + ", expected " + std::string(expected)};
}

ApiError invalid_length(std::size_t count, std::string_view expected) {
  return ApiError{"invalid length " + std::to_string(count) + ", expected " + std::string(expected)};
}

ApiError missing_field(std::string_view key) {
  return ApiError{"missing field `" + std::string(key) + "`"};
}

ApiError duplicate_field(std::string_view key) {
  return ApiError{"duplicate field `" + std::string(key) + "`"};
}

// names must point to at least count entries; with a count of 0 it is not read. Three names a, b,
// c give: expected one of `a`, `b`, `c`.
ApiError unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
  std::string message = "unknown variant `" + std::string(name) + "`, expected ";
  if (count == 0) {
    message += "no variants";
  } else if (count == 1) {
    message += "`" + std::string(names[0]) + "`";
  } else if (count == 2) {
    message += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    message += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) {
        message += ", ";
      }
      message += "`" + std::string(names[i]) + "`";
    }
  }
  return ApiError{std::move(message)};
}

std::string struct_with_elements(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

std::string elements_in_sequence(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

// ---------------------------------------------------------------------------
// Tokenizer

namespace {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Turns a number of consumed bytes into a line and column by counting from the start of the input,
// a cost paid only when an error is built. Columns count bytes, not characters, and a newline
// resets the column to 0, so the first byte of a line has column 1 once consumed. An index beyond
// the input stops at its end.
Position position_of_index(std::string_view input, std::size_t index) {
  Position position;
  for (std::size_t i = 0; i < index && i < input.size(); ++i) {
    if (input[i] == '\n') {
      ++position.line;
      position.column = 0;
    } else {
      ++position.column;
    }
  }
  return position;
}

// Gives 0 to 15, or -1 for a byte that is no hex digit; callers must test for the -1 before they
// shift the value in.
int hex_value(std::uint8_t byte) {
  if (byte >= '0' && byte <= '9') {
    return byte - '0';
  }
  if (byte >= 'a' && byte <= 'f') {
    return byte - 'a' + 10;
  }
  if (byte >= 'A' && byte <= 'F') {
    return byte - 'A' + 10;
  }
  return -1;
}

// Appends the UTF-8 form of a code point in one to four bytes: 0xE9 becomes C3 A9. It doesn't test
// for surrogates or for values above 0x10FFFF; parse_escape passes neither.
void push_code_point(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}


// A checked JSON number's text (sign, digits, fraction, exponent) as the
// nearest double, independent of the locale. A value too large for a double
// gives none; one too small gives zero of the number's sign, as the platform's
// decimal conversion does.
std::optional<double> decimal_to_double(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end is compared too, so text that is only partly a number is not accepted for its leading
  // part.
  if (error == std::errc() && end == text.data() + text.size()) {
    return value;
  }
  // from_chars reports overflow and underflow with the same code and leaves value unchanged, so
  // the text itself has to tell the two apart.
  if (error != std::errc::result_out_of_range) {
    return std::nullopt;
  }
  // Out of range: the power of ten of the leading significant digit says
  // which way.
  std::size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++at;
  std::int64_t lead = 0;
  bool significant = false;
  std::int64_t integer_digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    if (significant || text[at] != '0') {
      significant = true;
      ++integer_digits;
    }
  }
  // lead is the power of ten of the first nonzero digit: 12 gives 1. With no nonzero integer digit
  // it starts at -1, and the fraction loop replaces it with the place found there, so 0.001 gives
  // -3.
  lead = integer_digits - 1;
  if (at < text.size() && text[at] == '.') {
    ++at;
    for (std::int64_t place = -1; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, --place) {
      if (!significant && text[at] != '0') {
        significant = true;
        lead = place;
      }
    }
  }
  std::int64_t exponent = 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    const bool exponent_negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      // The cap keeps a very long exponent from overflowing the 64-bit integer; at that size the
      // direction is normally decided already.
      exponent = std::min<std::int64_t>(exponent * 10 + (text[at] - '0'), 1'000'000'000);
    }
    if (exponent_negative) exponent = -exponent;
  }
  // A negative sum means the value was too small, anything else too large. 0.001e-400 gives -3 -
  // 400 = -403 and so zero; 12e400 gives 1 + 400 = 401 and so no value.
  if (!significant || lead + exponent < 0) {
    return negative ? -0.0 : 0.0;
  }
  return std::nullopt;
}
}  // namespace



// The byte returned is not consumed, so the caller can decide on it and still report an error at
// it. No value means the cursor stands at the end of the input.
std::optional<std::uint8_t> JsonReader::parse_whitespace() {
  while (index_ < input_.size()) {
    char c = input_[index_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++index_;
    } else {
      return static_cast<std::uint8_t>(c);
    }
  }
  return std::nullopt;
}

// index_ equals the number of bytes consumed, so the position is that of the last one. A caller
// that wants the offending byte named must eat it first.
ApiError JsonReader::error(std::string_view message) const {
  auto position = position_of_index(input_, index_);
  return ApiError{std::string(message), position.line, position.column};
}

ApiError JsonReader::peek_error(std::string_view message) const {
  // Counts one byte more than error does, which gives the column of the byte not yet consumed. At
  // the end of the input there is no such byte and the position is the same as that of error.
  auto position = position_of_index(input_, std::min(input_.size(), index_ + 1));
  return ApiError{std::string(message), position.line, position.column};
}

ApiError JsonReader::fix_position(ApiError e) const {
  // An error that already has a line passes through unchanged, so the place recorded deep inside a
  // value survives each enclosing container.
  if (!e.has_position()) {
    auto position = position_of_index(input_, index_);
    e.line = position.line;
    e.column = position.column;
  }
  return e;
}

// The counter starts at MAX_JSON_NESTING + 1 = 128, so 127 open containers bring it to 1 and the
// next one to 0, which fails. The failing call restores the counter itself, so leave_nested must
// be called only after a success.
ApiResult<void> JsonReader::enter_nested() {
  --remaining_depth_;
  if (remaining_depth_ == 0) {
    ++remaining_depth_;
    return std::unexpected(peek_error(et::RECURSION_LIMIT_EXCEEDED));
  }
  return {};
}

// The caller has already eaten the first letter, so null is checked with "ull". What follows the
// word is not looked at: in nullx the x is left for whichever call reads next.
ApiResult<void> JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto next = peek();
    if (!next) {
      return std::unexpected(error(et::EOF_WHILE_PARSING_VALUE));
    }
    eat();
    // The byte is eaten before the comparison, so a mismatch is reported at the wrong letter.
    if (static_cast<char>(*next) != expected) {
      return std::unexpected(error(et::EXPECTED_SOME_IDENT));
    }
  }
  return {};
}

ApiResult<JsonNumber> JsonReader::parse_integer(bool positive) {
  // For a negative number the minus sign has just been consumed, so the start goes back one byte
  // to include it. The float path converts the text from here and gets its sign from that byte.
  std::size_t start = positive ? index_ : index_ - 1;
  // Kept in a member because parse_number gets no start argument but may still have to hand one to
  // parse_float_tail.
  number_start_ = start;
  auto next = peek();
  if (!next) {
    return std::unexpected(error(et::EOF_WHILE_PARSING_VALUE));
  }
  eat();
  if (*next == '0') {
    auto following = peek_or_null();
    // JSON allows no leading zeros, so 01 fails here, at the second digit. A lone 0 goes on to
    // parse_number, which also handles 0.5 and 0e1.
    if (following >= '0' && following <= '9') {
      return std::unexpected(peek_error(et::INVALID_NUMBER));
    }
    return parse_number(positive, 0);
  }
  if (*next < '1' || *next > '9') {
    return std::unexpected(error(et::INVALID_NUMBER));
  }
  std::uint64_t significand = *next - '0';
  while (true) {
    auto c = peek_or_null();
    if (c < '0' || c > '9') {
      break;
    }
    std::uint64_t digit = c - '0';
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit 5
    // gives exactly UINT64_MAX and passes, while a 6 lowers the limit to ...160 and sends the
    // number to the float path.
    if (significand > (UINT64_MAX - digit) / 10) {
      // Beyond 64 bits: the rest of the digits make it a floating point number.
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        eat();
      }
      // The partial significand is dropped; the float path converts the whole text again from
      // start, so no digits are lost.
      return parse_float_tail(positive, start);
    }
    eat();
    significand = significand * 10 + digit;
  }
  auto c = peek_or_null();
  if (c == '.' || c == 'e' || c == 'E') {
    return parse_float_tail(positive, start);
  }
  return parse_number(positive, significand);
}

ApiResult<JsonNumber> JsonReader::parse_number(bool positive, std::uint64_t significand) {
  auto c = peek_or_null();
  if (c == '.' || c == 'e' || c == 'E') {
    return parse_float_tail(positive, number_start_);
  }
  JsonNumber number;
  if (positive) {
    number.kind = JsonNumber::Kind::PosInt;
    number.u = significand;
    return number;
  }
  // Two negative cases don't fit the signed integer kind: -0, which would lose its sign, and
  // magnitudes above 2^63. So -9223372036854775808 is still NegInt, while -9223372036854775809
  // becomes Float.
  if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
    number.kind = JsonNumber::Kind::Float;
    number.f = -static_cast<double>(significand);
    return number;
  }
  number.kind = JsonNumber::Kind::NegInt;
  // The negation is done in unsigned arithmetic, where it wraps instead of overflowing; the cast
  // then gives the signed value, including the lowest one for 2^63.
  number.i = static_cast<std::int64_t>(0 - significand);
  return number;
}

// Called with the cursor just behind the integer digits, at a point, an exponent or, for integers
// beyond 64 bits, whatever follows the number. It only checks the form while moving on; the value
// comes from converting the whole slice at the end. The sign is part of that slice, so the flag is
// not needed.
ApiResult<JsonNumber> JsonReader::parse_float_tail(bool /*positive*/, std::size_t start) {
  // Integer digits are consumed; read the fraction and the exponent.
  if (peek_or_null() == '.') {
    eat();
    bool digit = false;
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
      eat();
      digit = true;
    }
    // At least one digit must follow the point. 1.x is an invalid number, while 1. at the end of
    // the input counts as cut short.
    if (!digit) {
      if (peek()) {
        return std::unexpected(peek_error(et::INVALID_NUMBER));
      }
      return std::unexpected(peek_error(et::EOF_WHILE_PARSING_VALUE));
    }
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') {
      eat();
    }
    auto next = peek();
    if (!next) {
      return std::unexpected(error(et::EOF_WHILE_PARSING_VALUE));
    }
    eat();
    if (*next < '0' || *next > '9') {
      return std::unexpected(error(et::INVALID_NUMBER));
    }
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
      eat();
    }
  }
  const std::string_view text = input_.substr(start, index_ - start);
  auto value = decimal_to_double(text);
  // Only values too large end up here, such as 1e400; 1e-400 has already been turned into zero.
  if (!value) {
    return std::unexpected(error(et::NUMBER_OUT_OF_RANGE));
  }
  JsonNumber number;
  number.kind = JsonNumber::Kind::Float;
  number.f = *value;
  return number;
}

ApiResult<std::uint16_t> JsonReader::decode_hex_escape() {
  if (index_ + 4 > input_.size()) {
    // With fewer than four bytes left the cursor jumps to the end, so the error is placed at the
    // end of the input and not at the escape.
    index_ = input_.size();
    return std::unexpected(error(et::EOF_WHILE_PARSING_STRING));
  }
  std::uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    int value = hex_value(static_cast<std::uint8_t>(input_[index_]));
    ++index_;
    if (value < 0) {
      return std::unexpected(error(et::INVALID_ESCAPE));
    }
    n = static_cast<std::uint16_t>((n << 4) + value);
  }
  return n;
}

// Entered with the backslash consumed; appends the decoded character to out. One call takes both
// halves of a surrogate pair, since neither half can be encoded alone.
ApiResult<void> JsonReader::parse_escape(std::string& out) {
  auto next = peek();
  if (!next) {
    return std::unexpected(error(et::EOF_WHILE_PARSING_STRING));
  }
  eat();
  switch (*next) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error(et::INVALID_ESCAPE));
  }
  auto first = decode_hex_escape();
  if (!first) {
    return std::unexpected(first.error());
  }
  std::uint32_t n = *first;
  if (n >= 0xDC00 && n <= 0xDFFF) {
    return std::unexpected(error(et::LONE_LEADING_SURROGATE));
  }
  if (n < 0xD800 || n > 0xDBFF) {
    push_code_point(out, n);
    return {};
  }
  auto c = peek();
  if (!c) {
    return std::unexpected(error(et::EOF_WHILE_PARSING_STRING));
  }
  eat();
  if (*c != '\\') {
    return std::unexpected(error(et::UNEXPECTED_END_OF_HEX_ESCAPE));
  }
  c = peek();
  if (!c) {
    return std::unexpected(error(et::EOF_WHILE_PARSING_STRING));
  }
  eat();
  if (*c != 'u') {
    return std::unexpected(error(et::UNEXPECTED_END_OF_HEX_ESCAPE));
  }
  auto second = decode_hex_escape();
  if (!second) {
    return std::unexpected(second.error());
  }
  if (*second < 0xDC00 || *second > 0xDFFF) {
    return std::unexpected(error(et::LONE_LEADING_SURROGATE));
  }
  std::uint32_t code = (((n - 0xD800) << 10) | (*second - 0xDC00u)) + 0x10000;
  push_code_point(out, code);
  return {};
}

ApiResult<std::string> JsonReader::parse_string() {
  std::string out;
  while (true) {
    std::size_t start = index_;
    // Moves over a run of plain bytes and appends it in one piece. Bytes from 0x80 up pass through
    // here unchecked; their encoding is tested at the closing quote.
    while (index_ < input_.size()) {
      auto byte = static_cast<std::uint8_t>(input_[index_]);
      if (byte == '"' || byte == '\\' || byte < 0x20) {
        break;
      }
      ++index_;
    }
    out.append(input_.substr(start, index_ - start));
    if (index_ == input_.size()) {
      return std::unexpected(error(et::EOF_WHILE_PARSING_STRING));
    }
    auto byte = static_cast<std::uint8_t>(input_[index_]);
    if (byte == '"') {
      ++index_;
      // Checked once over the whole decoded text, with the quote already consumed, so the error
      // stands at the quote and not at the bad byte. An earlier syntax error in the string is
      // reported instead of this one.
      if (!utf8::is_valid_utf8(out)) {
        return std::unexpected(error(et::INVALID_UNICODE_CODE_POINT));
      }
      return out;
    }
    if (byte == '\\') {
      ++index_;
      if (auto escaped = parse_escape(out); !escaped) {
        return std::unexpected(escaped.error());
      }
      continue;
    }
    // The control byte is consumed first so that the error names its column.
    ++index_;
    return std::unexpected(error(et::CONTROL_CHARACTER));
  }
}

ApiResult<void> JsonReader::ignore_escape() {
  auto next = peek();
  if (!next) {
    return std::unexpected(error(et::EOF_WHILE_PARSING_STRING));
  }
  eat();
  switch (*next) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return {};
    case 'u': {
      // The four digits are checked for their form only; the value is dropped, and surrogates are
      // not paired up.
      auto n = decode_hex_escape();
      if (!n) {
        return std::unexpected(n.error());
      }
      return {};
    }
    default:
      return std::unexpected(error(et::INVALID_ESCAPE));
  }
}

// Checks the text like parse_string without keeping it: each run of raw bytes
// between escapes must be valid UTF-8 (an escape is ASCII, so no sequence can
// span one), and the error stands where parse_string's would.
ApiResult<void> JsonReader::ignore_string() {
  bool valid = true;
  while (true) {
    std::size_t start = index_;
    while (index_ < input_.size()) {
      auto byte = static_cast<std::uint8_t>(input_[index_]);
      if (byte == '"' || byte == '\\' || byte < 0x20) {
        break;
      }
      ++index_;
    }
    // A bad run is only remembered here. The failure waits for the closing quote, so a missing
    // quote, bad escape or control character later in the string takes precedence, as it does in
    // parse_string.
    valid = valid && utf8::is_valid_utf8(input_.substr(start, index_ - start));
    if (index_ == input_.size()) {
      return std::unexpected(error(et::EOF_WHILE_PARSING_STRING));
    }
    auto byte = static_cast<std::uint8_t>(input_[index_]);
    ++index_;
    if (byte == '"') {
      if (!valid) {
        return std::unexpected(error(et::INVALID_UNICODE_CODE_POINT));
      }
      return {};
    }
    if (byte == '\\') {
      if (auto escaped = ignore_escape(); !escaped) {
        return escaped;
      }
      continue;
    }
    return std::unexpected(error(et::CONTROL_CHARACTER));
  }
}

// Entered behind a minus sign or at the first digit. It checks the grammar only: no value is
// computed, so 1e999 can be skipped although parse_integer would reject it as out of range.
ApiResult<void> JsonReader::ignore_integer() {
  std::uint8_t first = peek_or_null();
  // peek_or_null gives 0 both at the end and for a real zero byte, so peek decides whether there
  // is a byte to eat; the cursor must not move past the end.
  if (peek()) {
    eat();
  }
  if (first == '0') {
    auto c = peek_or_null();
    if (c >= '0' && c <= '9') {
      return std::unexpected(peek_error(et::INVALID_NUMBER));
    }
  } else if (first >= '1' && first <= '9') {
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
      eat();
    }
  } else {
    return std::unexpected(error(et::INVALID_NUMBER));
  }
  if (peek_or_null() == '.') {
    eat();
    bool digit = false;
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
      eat();
      digit = true;
    }
    if (!digit) {
      return std::unexpected(peek_error(et::INVALID_NUMBER));
    }
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') {
      eat();
    }
    std::uint8_t digit = peek_or_null();
    if (peek()) {
      eat();
    }
    if (digit < '0' || digit > '9') {
      return std::unexpected(error(et::INVALID_NUMBER));
    }
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
      eat();
    }
  }
  return {};
}

// Each round of the outer loop reads one value, then handles the commas and closing brackets
// behind it. enclosing is the innermost open container while one of its values is read, and stack
// holds those further out. For [[1]] the second bracket pushes the first; after the 1, one closing
// bracket pops the outer container and the next finds the stack empty and ends the skip.
ApiResult<void> JsonReader::ignore_value() {
  // Brackets are matched on an explicit stack: no depth limit applies here.
  std::vector<std::uint8_t> stack;
  std::optional<std::uint8_t> enclosing;
  while (true) {
    auto peeked = parse_whitespace();
    if (!peeked) {
      return std::unexpected(peek_error(et::EOF_WHILE_PARSING_VALUE));
    }
    std::optional<std::uint8_t> frame;
    switch (*peeked) {
      case 'n':
        eat();
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
        eat();
        if (auto r = parse_ident("rue"); !r) return r;
        break;
      case 'f':
        eat();
        if (auto r = parse_ident("alse"); !r) return r;
        break;
      case '-':
        eat();
        if (auto r = ignore_integer(); !r) return r;
        break;
      case '"':
        eat();
        if (auto r = ignore_string(); !r) return r;
        break;
      case '[':
      case '{':
        // The container being read becomes an outer one before the new bracket takes its place, so
        // the stack stays ordered from outermost to innermost.
        if (enclosing) {
          stack.push_back(*enclosing);
          enclosing.reset();
        }
        eat();
        frame = *peeked;
        break;
      default:
        if (*peeked >= '0' && *peeked <= '9') {
          if (auto r = ignore_integer(); !r) return r;
          break;
        }
        return std::unexpected(peek_error(et::EXPECTED_SOME_VALUE));
    }
    bool accept_comma;
    std::uint8_t current;
    if (frame) {
      // Directly after an opening bracket no comma may come, but the container may close at once.
      // After a finished value a comma or the closing bracket is required.
      accept_comma = false;
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!stack.empty()) {
      accept_comma = true;
      current = stack.back();
      stack.pop_back();
    } else {
      return {};
    }
    while (true) {
      auto next = parse_whitespace();
      if (next && *next == ',' && accept_comma) {
        eat();
        break;
      }
      if (next && ((*next == ']' && current == '[') || (*next == '}' && current == '{'))) {
        eat();
        // With no outer container left, the bracket just consumed closed the value that the skip
        // began with.
        if (stack.empty()) {
          return {};
        }
        current = stack.back();
        stack.pop_back();
        // The container just closed was itself a value of its parent, so the parent now expects a
        // comma or its own end. The loop goes round again because several brackets may close in a
        // row.
        accept_comma = true;
        continue;
      }
      if (next) {
        if (accept_comma) {
          return std::unexpected(peek_error(current == '[' ? et::EXPECTED_LIST_COMMA_OR_END
                                                           : et::EXPECTED_OBJECT_COMMA_OR_END));
        }
        break;
      }
      return std::unexpected(peek_error(current == '[' ? et::EOF_WHILE_PARSING_LIST
                                                       : et::EOF_WHILE_PARSING_OBJECT));
    }
    // In an object the key and colon are checked here, so the next round of the outer loop always
    // begins at a value.
    if (current == '{') {
      auto next = parse_whitespace();
      if (!next) {
        return std::unexpected(peek_error(et::EOF_WHILE_PARSING_OBJECT));
      }
      if (*next != '"') {
        return std::unexpected(peek_error(et::KEY_MUST_BE_A_STRING));
      }
      eat();
      if (auto r = ignore_string(); !r) return r;
      next = parse_whitespace();
      if (!next) {
        return std::unexpected(peek_error(et::EOF_WHILE_PARSING_OBJECT));
      }
      if (*next != ':') {
        return std::unexpected(peek_error(et::EXPECTED_COLON));
      }
      eat();
    }
    // Must be set before the next value is read; it tells that value's round which container it
    // belongs to.
    enclosing = current;
  }
}

// Calls itself for elements and members, so the nesting limit also bounds the depth of the call
// stack.
ApiResult<JsonValue> JsonReader::parse_value() {
  auto peeked = parse_whitespace();
  if (!peeked) {
    return std::unexpected(peek_error(et::EOF_WHILE_PARSING_VALUE));
  }
  JsonValue out;
  switch (*peeked) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
      // A fresh JsonValue holds the variant's first alternative, Null, so nothing needs to be
      // assigned.
      return out;
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
      out.value = true;
      return out;
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
      out.value = false;
      return out;
    case '-': {
      eat();
      auto n = parse_integer(false);
      if (!n) return std::unexpected(n.error());
      out.value = *n;
      return out;
    }
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      out.value = std::move(*s);
      return out;
    }
    case '[': {
      // Runs before the bracket is eaten so that the limit error points at the bracket itself.
      if (auto r = enter_nested(); !r) return std::unexpected(r.error());
      eat();
      JsonValue::Array array;
      bool first = true;
      // Starts as success. Failures inside the loop are stored here and leave by break instead of
      // return, so that leave_nested is reached on every path and the depth stays balanced.
      ApiResult<void> result;
      while (true) {
        auto more = next_element(first);
        if (!more) {
          result = std::unexpected(more.error());
          break;
        }
        if (!*more) {
          break;
        }
        auto element = parse_value();
        if (!element) {
          result = std::unexpected(element.error());
          break;
        }
        array.push_back(std::move(*element));
      }
      leave_nested();
      auto end = end_seq();
      // end_seq has run even after a failed element, but the element's own error is returned first
      // because it came earlier in the text.
      if (!result) return std::unexpected(fix_position(result.error()));
      if (!end) return std::unexpected(end.error());
      out.value = std::move(array);
      return out;
    }
    case '{': {
      if (auto r = enter_nested(); !r) return std::unexpected(r.error());
      eat();
      JsonValue::Object object;
      bool first = true;
      ApiResult<void> result;
      while (true) {
        auto key = next_key(first);
        if (!key) {
          result = std::unexpected(key.error());
          break;
        }
        if (!*key) {
          break;
        }
        if (auto colon = parse_object_colon(); !colon) {
          result = colon;
          break;
        }
        auto member = parse_value();
        if (!member) {
          result = std::unexpected(member.error());
          break;
        }
        // Members are appended in the order of the text, and a repeated key is not looked for, so
        // both entries are kept.
        object.emplace_back(std::move(**key), std::move(*member));
      }
      leave_nested();
      auto end = end_map();
      if (!result) return std::unexpected(fix_position(result.error()));
      if (!end) return std::unexpected(end.error());
      out.value = std::move(object);
      return out;
    }
    default:
      if (*peeked >= '0' && *peeked <= '9') {
        auto n = parse_integer(true);
        if (!n) return std::unexpected(n.error());
        out.value = *n;
        return out;
      }
      return std::unexpected(peek_error(et::EXPECTED_SOME_VALUE));
  }
}

// Whitespace must already be skipped, as the byte under the cursor decides the case. Numbers,
// strings and literals are consumed, which puts the error behind them; a bracket is left in place,
// so the error stands before it. If the value itself is malformed, its syntax error is returned
// instead of the type error.
ApiError JsonReader::peek_invalid_type(std::string_view expected) {
  std::uint8_t c = peek_or_null();
  ApiError e;
  switch (c) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return r.error();
      e = invalid_type(DESCRIBE_NULL, expected);
      break;
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return r.error();
      e = invalid_type(describe_bool(true), expected);
      break;
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return r.error();
      e = invalid_type(describe_bool(false), expected);
      break;
    case '-': {
      eat();
      auto n = parse_integer(false);
      if (!n) return n.error();
      e = invalid_type(describe_number(*n), expected);
      break;
    }
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) return s.error();
      e = invalid_type(describe_string(*s), expected);
      break;
    }
    case '[':
      e = invalid_type(DESCRIBE_SEQUENCE, expected);
      break;
    case '{':
      e = invalid_type(DESCRIBE_MAP, expected);
      break;
    default:
      if (c >= '0' && c <= '9') {
        auto n = parse_integer(true);
        if (!n) return n.error();
        e = invalid_type(describe_number(*n), expected);
        break;
      }
      return peek_error(et::EXPECTED_SOME_VALUE);
  }
  return fix_position(std::move(e));
}

// The caller starts with first set to true and passes the same variable each time; the first key
// clears it, and from then on a comma is required. The closing brace is left for end_map.
ApiResult<std::optional<std::string>> JsonReader::next_key(bool& first) {
  auto peeked = parse_whitespace();
  if (!peeked) {
    return std::unexpected(peek_error(et::EOF_WHILE_PARSING_OBJECT));
  }
  if (*peeked == '}') {
    return std::optional<std::string>{};
  }
  if (*peeked == ',' && !first) {
    eat();
    peeked = parse_whitespace();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(et::EXPECTED_OBJECT_COMMA_OR_END));
  }
  if (!peeked) {
    return std::unexpected(peek_error(et::EOF_WHILE_PARSING_VALUE));
  }
  if (*peeked == '"') {
    eat();
    auto key = parse_string();
    if (!key) {
      return std::unexpected(key.error());
    }
    return std::optional<std::string>{std::move(*key)};
  }
  // Only reachable after a comma, since a brace without one has already ended the walk above. So
  // {"a":1,} is reported as a trailing comma.
  if (*peeked == '}') {
    return std::unexpected(peek_error(et::TRAILING_COMMA));
  }
  return std::unexpected(peek_error(et::KEY_MUST_BE_A_STRING));
}

ApiResult<void> JsonReader::parse_object_colon() {
  auto peeked = parse_whitespace();
  if (!peeked) {
    return std::unexpected(peek_error(et::EOF_WHILE_PARSING_OBJECT));
  }
  if (*peeked != ':') {
    return std::unexpected(peek_error(et::EXPECTED_COLON));
  }
  eat();
  return {};
}

// Leaves the cursor at the element's first byte without checking that a value can begin there. For
// [, it returns true, and the read of the element then fails at the comma.
ApiResult<bool> JsonReader::next_element(bool& first) {
  auto peeked = parse_whitespace();
  if (!peeked) {
    return std::unexpected(peek_error(et::EOF_WHILE_PARSING_LIST));
  }
  if (*peeked == ']') {
    return false;
  }
  if (*peeked == ',' && !first) {
    eat();
    peeked = parse_whitespace();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(et::EXPECTED_LIST_COMMA_OR_END));
  }
  if (!peeked) {
    return std::unexpected(peek_error(et::EOF_WHILE_PARSING_VALUE));
  }
  if (*peeked == ']') {
    return std::unexpected(peek_error(et::TRAILING_COMMA));
  }
  return true;
}

// Needed after next_key has given no key, since that leaves the brace unread. It also catches a
// caller that stops early: anything but the brace is an error.
ApiResult<void> JsonReader::end_map() {
  auto peeked = parse_whitespace();
  if (!peeked) {
    return std::unexpected(peek_error(et::EOF_WHILE_PARSING_OBJECT));
  }
  if (*peeked == '}') {
    eat();
    return {};
  }
  if (*peeked == ',') {
    return std::unexpected(peek_error(et::TRAILING_COMMA));
  }
  return std::unexpected(peek_error(et::TRAILING_CHARACTERS));
}

ApiResult<void> JsonReader::end_seq() {
  auto peeked = parse_whitespace();
  if (!peeked) {
    return std::unexpected(peek_error(et::EOF_WHILE_PARSING_LIST));
  }
  if (*peeked == ']') {
    eat();
    return {};
  }
  // Looks past the comma to choose the text: [1,] has a trailing comma, while a caller that stops
  // after two elements of [1,2,3] gets trailing characters, placed at the 3.
  if (*peeked == ',') {
    eat();
    auto next = parse_whitespace();
    if (next && *next == ']') {
      return std::unexpected(peek_error(et::TRAILING_COMMA));
    }
    return std::unexpected(peek_error(et::TRAILING_CHARACTERS));
  }
  return std::unexpected(peek_error(et::TRAILING_CHARACTERS));
}

ApiResult<void> JsonReader::end_document() {
  // Tests whether a byte is present, not its value, so a zero byte behind the document is rejected
  // too.
  if (parse_whitespace()) {
    return std::unexpected(peek_error(et::TRAILING_CHARACTERS));
  }
  return {};
}

}  // namespace kestrine::api
