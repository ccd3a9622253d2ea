#include "common/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumo::common::text {
namespace {

struct Case {
  std::string bytes;
  bool valid;
  std::string repaired;
};

TEST(Utf8, ValidityAndRepair) {
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},            // U+1F600
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},            // U+10FFFF
      {"\xC0\xAF", false, r + r},                                // overlong "/"
      {"\xE0\x80\xAF", false, r + r + r},                        // overlong, three bytes
      {"\xED\xA0\x80", false, r + r + r},                        // surrogate U+D800
      {"\xF4\x90\x80\x80", false, r + r + r + r},                // above U+10FFFF
      {"a\xC3", false, "a" + r},                                 // cut short at the end
      {"\xC3(", false, r + "("},                                 // lead without continuation
      {"\x80x", false, r + "x"},                                 // stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(to_valid_utf8(c.bytes), c.repaired) << c.bytes;
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.bytes)));
  }
}

TEST(Utf8, VisitsScalarValuesAndStopsAtIllFormedBytes) {
  std::u32string seen;
  const auto collect = [&](char32_t c) {
    seen.push_back(c);
    return true;
  };
  EXPECT_TRUE(for_each_code_point("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", collect));
  EXPECT_EQ(seen, (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
  seen.clear();
  EXPECT_FALSE(for_each_code_point("a\xC3(", collect));  // lead byte without its continuation
  EXPECT_EQ(seen, std::u32string{U'a'});
  EXPECT_FALSE(for_each_code_point("ab", [](char32_t c) { return c != U'b'; }));
}

TEST(Utf16, DecodesPairsAndReplacesUnpairedSurrogates) {
  const std::string r = "\xEF\xBF\xBD";
  // "a", U+1F600 as a pair, a lone low surrogate, a lone high surrogate at the end, odd byte.
  const std::string le("a\0\x3D\xD8\x00\xDE\x00\xDC\x3D\xD8\x7F", 11);
  EXPECT_EQ(utf16_to_utf8_lossy(le, Utf16Order::LittleEndian), "a\xF0\x9F\x98\x80" + r + r);
  const std::string be("\0a\xD8\x3D\xDE\x00", 6);
  EXPECT_EQ(utf16_to_utf8_lossy(be, Utf16Order::BigEndian), "a\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace vellumo::common::text
