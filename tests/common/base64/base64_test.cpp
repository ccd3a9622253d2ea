/*
 * Checks encoding and decoding against fixed texts, then against each other. A table of texts,
 * alphabets and padding policies pins down what the decoder must refuse, with std::nullopt
 * standing for refusal and an empty string for a successful decode of nothing. The round trips at
 * the end cover the default calls, the url-safe shorthands and the fully spelled-out arguments.
 */
#include "common/base64/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vellumo::common {
namespace {

using A = Base64Alphabet;
using P = Base64Padding;

// The RFC 4648 test vectors, both ways.
TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  // Lengths 0 to 6 reach each remainder modulo 3 at least twice, so groups ending in "==", in "="
  // and in no padding all occur.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

TEST(Base64Test, AlphabetsDifferOnlyInTheLastTwoDigits) {
  // The 24 bits split into the digits 62, 63, 63, 62, the two values on which the alphabets
  // disagree, so every character of the result shows which alphabet was used.
  const std::string bytes("\xfb\xff\xfe", 3);
  EXPECT_EQ(base64_encode(bytes), "+//+");
  EXPECT_EQ(base64_encode(bytes, A::url_safe), "-__-");
  EXPECT_EQ(base64_decode("-__-", A::url_safe), bytes);
  EXPECT_EQ(base64_decode("+//+", A::url_safe), std::nullopt);
  EXPECT_EQ(base64_decode("-__-", A::standard), std::nullopt);
  // Two 0xff bytes give the digits 63, 63 and 60, the last one filled up with two zero bits. The
  // shorthand leaves out the "=" that would complete the group.
  EXPECT_EQ(base64url_encode(std::string("\xff\xff", 2)), "__8");
  EXPECT_EQ(base64url_decode("__8"), std::string("\xff\xff", 2));
}

struct DecodeCase {
  const char* text;
  A alphabet;
  P padding;
  // Holds std::nullopt when the text must be refused, which differs from an empty string: the last
  // row of the table expects "" to decode.
  std::optional<std::string> expected;
};

class Base64DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64DecodeTest, DecodesOrRefuses) {
  const auto& c = GetParam();
  EXPECT_EQ(base64_decode(c.text, c.alphabet, c.padding), c.expected) << '"' << c.text << '"';
}

// Each row breaks one rule where it can, so a failure points at that rule. For the non-zero bits,
// "Zh" is 25 and 33, or 011001 100001: the first eight bits are "f" and the remaining 0001 should
// be 0000, as in "Zg".
INSTANTIATE_TEST_SUITE_P(
    Table, Base64DecodeTest,
    ::testing::Values(
        // Padding.
        DecodeCase{"Zg==", A::standard, P::required, "f"},
        DecodeCase{"Zg", A::standard, P::required, std::nullopt},      // missing
        DecodeCase{"Zg=", A::standard, P::required, std::nullopt},     // one short
        DecodeCase{"Zg===", A::standard, P::required, std::nullopt},   // one too many
        DecodeCase{"Zm8==", A::standard, P::required, std::nullopt},   // more than the group needs
        DecodeCase{"Zm9v=", A::standard, P::required, std::nullopt},   // after a whole group
        DecodeCase{"====", A::standard, P::required, std::nullopt},
        DecodeCase{"=", A::standard, P::optional, std::nullopt},
        DecodeCase{"Zg==Zg==", A::standard, P::required, std::nullopt},  // padding inside
        DecodeCase{"Zg", A::url_safe, P::forbidden, "f"},
        DecodeCase{"Zg==", A::url_safe, P::forbidden, std::nullopt},
        DecodeCase{"Zg", A::url_safe, P::optional, "f"},
        DecodeCase{"Zg==", A::url_safe, P::optional, "f"},
        DecodeCase{"Zg=", A::url_safe, P::optional, std::nullopt},
        // Lengths no encoding gives.
        DecodeCase{"Z", A::standard, P::optional, std::nullopt},
        DecodeCase{"Zm9vY", A::url_safe, P::forbidden, std::nullopt},
        DecodeCase{"Z===", A::standard, P::required, std::nullopt},
        // Non-zero bits after the last whole byte: "Zh==" and "Zm9=" would decode like "Zg==" and "Zm8=".
        DecodeCase{"Zh==", A::standard, P::required, std::nullopt},
        DecodeCase{"Zm9=", A::standard, P::required, std::nullopt},
        DecodeCase{"Zh", A::url_safe, P::forbidden, std::nullopt},
        // Characters outside the alphabet.
        DecodeCase{"Zm 9v", A::standard, P::required, std::nullopt},
        DecodeCase{"Zm9v\n", A::standard, P::required, std::nullopt},
        DecodeCase{"Zm9v\r\nYmFy", A::standard, P::required, std::nullopt},
        DecodeCase{"Zm9*", A::standard, P::required, std::nullopt},
        DecodeCase{"Zm9\x80", A::standard, P::required, std::nullopt},
        DecodeCase{"", A::standard, P::required, ""}));

TEST(Base64Test, EveryByteValueRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // 37 leaves remainder 1 modulo 3, so the lengths 0, 37, 74, 111 and so on run through the three
  // possible group endings in turn.
  for (std::size_t length = 0; length <= bytes.size(); length += 37) {
    const std::string part = bytes.substr(0, length);
    EXPECT_EQ(base64_decode(base64_encode(part)), part);
    EXPECT_EQ(base64url_decode(base64url_encode(part)), part);
    EXPECT_EQ(base64_decode(base64_encode(part, A::url_safe, false), A::url_safe, P::optional), part);
  }
}

}  // namespace
}  // namespace vellumo::common
