// JSON-RPC request ids of every JSON kind and size, each with what a server that echoes an id
// exactly answers: the id's own text, or a refusal. Shared by the MCP endpoint's tests and the
// program's end-to-end tests.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace vellumo::tests::jsonrpc_ids {

struct IdCase {
  std::string text;  // the id as written in the request
  // The id as a reply carries it: the same text; empty when the request is refused.
  std::string echoed;
  int refusal_code = 0;  // -32600 (an id of another kind), -32700 (a text that is not JSON)
};

// The decimal text of 2^power + offset (negated when `negative`).
inline std::string power_of_two_text(int power, int offset, bool negative) {
  unsigned __int128 value = static_cast<unsigned __int128>(1) << power;
  value = offset < 0 ? value - static_cast<unsigned>(-offset) : value + static_cast<unsigned>(offset);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return negative ? "-" + digits : digits;
}

// The model of a number as JSON writes it: an optional minus; an integer part of digits, with no
// leading zero unless it is the only digit; optionally a point and one digit or more; optionally
// "e" or "E", a sign or none, and one digit or more. Its size is not limited.
inline bool json_number_by_model(std::string text) {
  auto all_digits = [](const std::string& part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
  };
  if (text.starts_with('-')) text.erase(0, 1);
  const auto mark = text.find_first_of("eE");
  if (mark != std::string::npos) {
    std::string exponent = text.substr(mark + 1);
    if (exponent.starts_with('+') || exponent.starts_with('-')) exponent.erase(0, 1);
    if (!all_digits(exponent)) return false;
    text.erase(mark);
  }
  const auto point = text.find('.');
  const std::string integer = text.substr(0, point);
  if (!all_digits(integer) || (integer.size() > 1 && integer[0] == '0')) return false;
  return point == std::string::npos || all_digits(text.substr(point + 1));
}

// The model: a string, a number of any size or null is echoed as written; true, false, an object
// or an array is refused as an invalid request; a text that is not JSON (a number spelled as JSON
// does not spell it, a bare word) fails the reading.
inline IdCase id_case(const std::string& text) {
  IdCase c{text, text, 0};
  const char first = text.empty() ? ' ' : text.front();
  if (first == '"' || text == "null" || json_number_by_model(text)) return c;
  if (text == "true" || text == "false" || first == '{' || first == '[') return {text, "", -32600};
  return {text, "", -32700};
}

// Every spelling of a number from its pieces, valid in JSON or not: a sign (none, minus, plus), an
// integer part (zero, a digit, a leading zero, 30 digits, 400 digits, none), a fraction (none, digits,
// a point alone, zeros), an exponent mark (none, "e", "E"), its sign and its digits (none, 0, 2,
// 308, 309, 400, twenty nines). Each spelling once, in byte order.
inline std::vector<std::string> number_spellings() {
  const std::string thirty = "123456789012345678901234567890";
  const std::vector<std::string> integers = {"0", "7", "01", thirty, "9" + std::string(399, '0'), ""};
  std::set<std::string> spellings;
  for (const char* sign : {"", "-", "+"})
    for (const auto& integer : integers)
      for (const char* fraction : {"", ".5", ".", ".000"})
        for (const char* mark : {"", "e", "E"})
          for (const char* exponent_sign : {"", "+", "-"})
            for (const char* exponent : {"", "0", "2", "308", "309", "400", "99999999999999999999"}) {
              spellings.insert(std::string(sign) + integer + fraction + mark + exponent_sign + exponent);
            }
  spellings.erase("");
  return {spellings.begin(), spellings.end()};
}

// A text as a printed matrix shows it: whole up to 120 bytes, else its first 60 bytes and its size.
inline std::string shown(const std::string& text) {
  if (text.size() <= 120) return text;
  return text.substr(0, 60) + "...(" + std::to_string(text.size()) + " bytes)";
}

// Integers around 2^53, 2^63 and 2^64 (both signs), zero in both signs, fractions and exponents
// of every spelling (down to the smallest double and far past the largest, integers of ten
// thousand digits), texts that JSON does not read as numbers, strings with escapes and text
// beyond ASCII, null, the two booleans, objects and arrays.
inline std::vector<IdCase> id_cases() {
  std::vector<std::string> texts = {"0", "-0", "1", "-1", "7"};
  for (int power : {53, 63, 64}) {
    for (int offset = -2; offset <= 2; ++offset) {
      texts.push_back(power_of_two_text(power, offset, false));
      texts.push_back(power_of_two_text(power, offset, true));
    }
  }
  for (const char* text : {"123456789012345678901234567890", "-123456789012345678901234567890", "0.5", "1.0", "-1.5",
                           "1e2", "1E2", "1e+2", "1E-2", "-0.0", "0e0", "1.5e300", "-2.5e-300", "4.9e-324", "1e-400",
                           "1.7976931348623157e308", "1e309", "-1e400", "3.141592653589793238462643383279"}) {
    texts.emplace_back(text);
  }
  // Past the largest double and below the smallest, in every spelling of the exponent, and
  // integers of ten thousand digits; then numbers that JSON does not spell so.
  for (const char* text : {"1e400", "-1e400", "1E+400", "-1.5E+400", "123456789012345678901234567890e300",
                           "-123456789012345678901234567890E300", "1.7976931348623159e308", "1e99999999999999999999",
                           "-0.5e99999999999999999999", "2.4e-320", "-1e-400", "1e-99999999999999999999", "0e99999",
                           "01", "-01", "00", "1.", ".5", "+1", "1e", "1e+", "-", "1.e5", "1e400.5", "+1e400", "01e400",
                           "0x10", "Infinity", "-Infinity", "NaN"}) {
    texts.emplace_back(text);
  }
  texts.push_back("9" + std::string(9999, '7'));
  texts.push_back("-1" + std::string(9999, '0'));
  for (const char* text : {R"("")", R"("a")", R"("1")", R"("\u00e9")", "\"\xc3\xa9\"", R"("\"quoted\"")", R"("\\")",
                           R"("\ud83d\ude00")", R"("line\nbreak")", R"("/\/")"}) {
    texts.emplace_back(text);
  }
  for (const char* text : {"null", "true", "false", "{}", R"({"a":1})", "[]", "[1]", R"([{"id":1}])"}) {
    texts.emplace_back(text);
  }
  std::vector<IdCase> cases;
  for (const auto& text : texts) cases.push_back(id_case(text));
  return cases;
}

// The exact body a reply to `c` has: the ping's empty result with the id echoed, or the refusal
// with the id null.
inline std::string expected_ping_reply(const IdCase& c) {
  if (c.refusal_code == -32600) return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})";
  if (c.refusal_code == -32700) return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  return R"({"jsonrpc":"2.0","id":)" + c.echoed + R"(,"result":{}})";
}

inline std::string ping_body(const IdCase& c) { return R"({"jsonrpc":"2.0","id" : )" + c.text + R"( ,"method":"ping"})"; }

}  // namespace vellumo::tests::jsonrpc_ids
