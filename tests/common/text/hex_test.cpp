/*
 * Fixed values pin hex_encode, hex_decode and is_lower_hex.
 */
#include "common/text/hex.h"

#include <gtest/gtest.h>

namespace vellumo::common::text {
namespace {

TEST(Hex, EncodeDecodeAndTheLowerCaseRule) {
  EXPECT_EQ(hex_encode(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(hex_decode("007FfF"), std::string("\x00\x7f\xff", 3));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  // Empty input decodes to a present, empty string, unlike the odd length and the non-hex letters
  // refused above.
  EXPECT_EQ(hex_decode(""), std::string());
  EXPECT_TRUE(is_lower_hex("0a", 2));
  EXPECT_FALSE(is_lower_hex("0A", 2));
  EXPECT_FALSE(is_lower_hex("0a0", 2));
}

}  // namespace
}  // namespace vellumo::common::text
