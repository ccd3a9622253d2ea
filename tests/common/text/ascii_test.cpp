#include "common/text/ascii.h"

#include <gtest/gtest.h>

namespace vellumo::common::text {
namespace {

TEST(AsciiTest, IequalsLowerCasesAsciiLettersOnly) {
  EXPECT_TRUE(iequals("Content-Type", "content-type"));
  EXPECT_TRUE(iequals("", ""));
  EXPECT_FALSE(iequals("upgrade", "upgrades"));
  EXPECT_FALSE(iequals("a", "b"));
  EXPECT_FALSE(iequals("[", "{"));  // 0x5B and 0x7B differ by the case bit but are not letters
  EXPECT_FALSE(iequals("\xc3\x84", "\xc3\xa4"));  // Ä and ä: not ASCII
  EXPECT_TRUE(iequals("\xc3\x84", "\xc3\x84"));
}

TEST(AsciiTest, TrimsAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim(" \t\r\n\f\vtoken \n"), "token");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space is not ASCII
}

TEST(AsciiTest, TrimsAGivenSet) {
  EXPECT_EQ(trim(" \tvalue\t ", " \t"), "value");
  EXPECT_EQ(trim("\r\nvalue\r\n", " \t"), "\r\nvalue\r\n");
  EXPECT_EQ(trim("//a//", "/"), "a");
}

TEST(AsciiTest, IdentifierAndCredentialByteClasses) {
  struct Case {
    std::string_view text;
    bool non_identifier;
    bool space_or_control;
  };
  const Case cases[] = {
      {"", false, false},
      {"turn-1.a:b_C9", false, false},
      {"turn 1", true, true},
      {"a/b", true, false},
      {"caf\xc3\xa9", true, false},  // a non-ASCII letter is no identifier byte, nor a control byte
      {"tab\there", true, true},
      {"line\n", true, true},
      {std::string_view("nul\0x", 5), true, true},
      {"del\x7f", true, true},
      {"!~{}", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_non_identifier_char(c.text), c.non_identifier) << c.text;
    EXPECT_EQ(has_space_or_control(c.text), c.space_or_control) << c.text;
  }
}

}  // namespace
}  // namespace vellumo::common::text
