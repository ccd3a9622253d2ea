#include "src/app/value_helpers/value_helpers.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace vellumo::app {
namespace {

using nlohmann::json;

TEST(BoundedCount, AcceptsOnlySmallNonNegativeIntegers) {
  const std::vector<std::pair<json, std::optional<std::uint64_t>>> cases = {
      {json(0), 0},
      {json(100000), 100000},
      {json(100001), std::nullopt},
      {json(5.0), std::nullopt},
      {json(-1), std::nullopt},
      {json("5"), std::nullopt},
      {json(true), std::nullopt},
      {json(nullptr), std::nullopt},
      {json::array({1}), std::nullopt},
      {json::object(), std::nullopt},
      {json::parse("18446744073709551615"), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(bounded_count(&value), expected) << value.dump();
  }
  EXPECT_EQ(bounded_count(nullptr), std::nullopt);
}

TEST(ClaimText, StringsAndNonNegativeIntegers) {
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {json(12345), "12345"},
      {json("12345"), "12345"},
      {json(""), ""},
      {json(true), std::nullopt},
      {json::object(), std::nullopt},
      {json(-3), std::nullopt},
      {json(1.5), std::nullopt},
      {json(nullptr), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(claim_text(&value), expected) << value.dump();
  }
  EXPECT_EQ(claim_text(nullptr), std::nullopt);
}

TEST(Base64Url32, KnownValuesAndAlphabet) {
  std::array<std::uint8_t, 32> zeros{};
  EXPECT_EQ(base64url_32(zeros), std::string(43, 'A'));

  std::array<std::uint8_t, 32> ones{};
  ones.fill(0xFF);
  EXPECT_EQ(base64url_32(ones), std::string(42, '_') + "8");

  std::array<std::uint8_t, 32> counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 37 + 250);
  const std::string text = base64url_32(counting);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos);

  // Bytes 0xfb 0xff 0xbf encode as "-_-_" in the URL-safe alphabet.
  std::array<std::uint8_t, 32> mixed{};
  mixed[0] = 0xFB;
  mixed[1] = 0xFF;
  mixed[2] = 0xBF;
  EXPECT_EQ(base64url_32(mixed).substr(0, 4), "-_-_");
}

TEST(IsNotPost, OnlyUpperCasePostIsPost) {
  EXPECT_FALSE(is_not_post("POST"));
  for (const char* method : {"GET", "OPTIONS", "PUT", "PURGE", "post", ""}) EXPECT_TRUE(is_not_post(method)) << method;
}

TEST(TrimChars, TrimsBothEndsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  'bpy':' ", "bpy"},
      {"a:b", "a:b"},
      {" :\"' : ", ""},
      {"\xc2\xa0name\xc2\xa0", "name"},
      {"`name`", "`name`"},
      {"\xe3\x80\x80x\xe2\x80\xa9", "x"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(trim_trim_chars(input), expected) << input;
  EXPECT_TRUE(is_trim_char(0x0B));
  EXPECT_TRUE(is_trim_char(0x200A));
  EXPECT_FALSE(is_trim_char(0x200B));
  EXPECT_FALSE(is_trim_char(U'`'));
  EXPECT_FALSE(is_trim_char(0x180E));
}

}  // namespace
}  // namespace vellumo::app
