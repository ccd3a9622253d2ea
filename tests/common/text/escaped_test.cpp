/*
 * Sends byte values through json_string_text and quoted_with_escapes and reads the results back,
 * the first with nlohmann::json, the second with read_quoted below. A separate scan checks that no
 * raw control byte is left in either form.
 */
#include "common/text/escaped.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <string>

namespace vellumo::common::text {
namespace {

// The braced form read back: the inverse the message's reader applies.
std::optional<std::string> read_quoted(std::string_view text) {
  // Two bytes at least, or a lone quote would count as both the opening and the closing one.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps to the escape letter and refuses a backslash whose next byte is the closing quote.
    if (++i + 1 >= text.size()) return std::nullopt;
    switch (text[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        const auto close = text.find('}', i);
        if (text[i + 1] != '{' || close == std::string_view::npos) return std::nullopt;
        out += static_cast<char>(std::strtoul(std::string(text.substr(i + 2, close - i - 2)).c_str(), nullptr, 16));
        i = close;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

bool holds_a_control_byte(std::string_view text, bool with_delete) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || (with_delete && byte == 0x7F)) return true;
  }
  return false;
}

// Every byte, alone and between others, goes through both forms and reads back as itself.
TEST(EscapedText, EveryByteReadsBackThroughBothForms) {
  int json_rows = 0;
  int quoted_rows = 0;
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    // With 'n' as the byte, the middle value ends in a backslash and an n, which reads back as a
    // newline unless the backslash is escaped.
    for (const std::string& value : {byte, "a" + byte + "\"z\\" + byte, byte + byte}) {
      const std::string json = json_string_text(value);
      EXPECT_FALSE(holds_a_control_byte(json, false)) << "byte " << b;
      if (b < 0x80) {
        const auto parsed = nlohmann::json::parse("\"" + json + "\"", nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << "byte " << b << ": " << json;
        EXPECT_EQ(parsed.get<std::string>(), value) << "byte " << b;
      } else {
        // Such a byte, alone or next to ASCII or itself, is not valid UTF-8 and the JSON parser
        // would refuse it, so only its presence is checked.
        EXPECT_NE(json.find(static_cast<char>(b)), std::string::npos) << "byte " << b << " kept as it is";
      }
      ++json_rows;
      const std::string quoted = quoted_with_escapes(value);
      EXPECT_FALSE(holds_a_control_byte(quoted, true)) << "byte " << b;
      EXPECT_EQ(read_quoted(quoted), value) << "byte " << b << ": " << quoted;
      ++quoted_rows;
    }
  }
  std::printf("escaped texts: %d JSON rows, %d quoted rows (every byte alone, between others, twice)\n",
              json_rows, quoted_rows);
}

TEST(EscapedText, TheTwoFormsOfAControlCharacter) {
  EXPECT_EQ(json_string_text(std::string("a\x01\x7f\n", 4)), "a\\u0001\x7f\\n");
  EXPECT_EQ(quoted_with_escapes(std::string("a\x01\x7f\n", 4)), "\"a\\u{1}\\u{7f}\\n\"");
  EXPECT_EQ(quoted_with_escapes(""), "\"\"");
}

}  // namespace
}  // namespace vellumo::common::text
