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

}  // namespace
}  // namespace vellumo::common::text
