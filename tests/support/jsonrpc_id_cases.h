// JSON-RPC request ids of every JSON kind and size, each with what a server that echoes an id
// exactly answers: the id's own text, or a refusal. Shared by the MCP endpoint's tests and the
// program's end-to-end tests.
#pragma once

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace vellumo::tests::jsonrpc_ids {

struct IdCase {
  std::string text;  // the id as written in the request
  // The id as a reply carries it: the same text; empty when the request is refused.
  std::string echoed;
  int refusal_code = 0;  // -32600 (an id of another kind), -32700 (a number no double holds)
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

// The model: a string, a number or null is echoed as written; true, false, an object or an
// array is refused as an invalid request; a number too large for a double fails the reading.
inline IdCase id_case(const std::string& text) {
  IdCase c{text, text, 0};
  const char first = text.empty() ? ' ' : text.front();
  if (first == '-' || (first >= '0' && first <= '9')) {
    if (std::isinf(std::strtod(text.c_str(), nullptr))) c = {text, "", -32700};
  } else if (first != '"' && text != "null") {
    c = {text, "", -32600};
  }
  return c;
}

// Integers around 2^53, 2^63 and 2^64 (both signs), zero in both signs, fractions and exponents
// of every spelling (down to the smallest double and past the largest), strings with escapes
// and text beyond ASCII, null, the two booleans, objects and arrays.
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
