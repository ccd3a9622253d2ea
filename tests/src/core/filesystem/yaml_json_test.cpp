/*
 * Checks the YAML reader and writer in both directions: plain text to typed json values, and json
 * back to text that reads as the same value. Quoting is what ties the two together, since the
 * writer has to quote a string the reader would otherwise take for another type. The remaining
 * tests feed documents that must be refused with an error: duplicate keys, keys that are not
 * scalars, unclosed flows, multiplying aliases and excessive nesting.
 */
#include "src/core/filesystem/yaml_json.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace vellumo::core::filesystem {
namespace {

using nlohmann::json;

TEST(CoreSchema, PlainScalarsReadAsTheirType) {
  const struct {
    const char* plain;
    json expected;
  } cases[] = {
      {"", nullptr},        {"~", nullptr},     {"Null", nullptr},  {"true", true},       {"FALSE", false},
      {"yes", "yes"},       {"42", 42},         {"-7", -7},         {"+3", 3},            {"0o17", 15},
      {"0x1F", 31},         {"1.5", 1.5},       {".5", 0.5},        {"1e3", 1000.0},      {"-2.", -2.0},
      {"1_000", "1_000"},   {"0x", "0x"},       {"e3", "e3"},       {"18446744073709551615", 18446744073709551615u},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(core_schema_scalar(c.plain), c.expected) << c.plain;
  EXPECT_TRUE(std::isinf(core_schema_scalar("-.inf").get<double>()));
  // NaN compares unequal to itself, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(core_schema_scalar(".NaN").get<double>()));
}

TEST(YamlToJson, QuotedScalarsStayStrings) {
  EXPECT_EQ(*yaml_to_json("a: 'true'\nb: \"1\"\nc: true\nd: 1\ne:\n"),
            json({{"a", "true"}, {"b", "1"}, {"c", true}, {"d", 1}, {"e", nullptr}}));
  EXPECT_EQ(*yaml_to_json(""), json(nullptr));
}

TEST(YamlToJson, HostileDocumentsAreRefused) {
  EXPECT_EQ(yaml_to_json("a: 1\na: 2\n").error(), "duplicate key a");
  EXPECT_EQ(yaml_to_json("? [1, 2]\n: x\n").error(), "mapping key is not a scalar");
  EXPECT_FALSE(yaml_to_json("a: [1, 2\n"));
  // Aliases that multiply: nine levels of ten references each.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // The text stays under a kilobyte, but each level multiplies the one before by ten: a1 stands
  // for 100 scalars, a8 for 1,000,000,000.
  for (int i = 1; i < 9; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) laughs += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    laughs += "]\n";
  }
  EXPECT_EQ(yaml_to_json(laughs).error(), "document has too many nodes");
}

TEST(JsonToYaml, RoundTripsAndQuotesAmbiguousStrings) {
  const json values[] = {
      json({{"s", "true"}, {"n", "12"}, {"e", ""}, {"z", "~"}, {"t", "a: b"}, {"h", "#x"}}),
      json::array({1, -2, 3.25, true, nullptr, "x", json::array(), json::object()}),
      json({{"nested", {{"deeper", {{"list", {1, {{"k", "v"}}}}}}}}}),
      json({{"null", 1}, {"1", "key that reads as a number"}}),
      json("multi\nline"),
  };
  // A string such as "12" written without quotes would come back as a number and fail the
  // comparison; the same goes for the keys "null" and "1".
  for (const json& value : values) {
    auto text = json_to_yaml(value);
    ASSERT_TRUE(text) << text.error();
    auto back = yaml_to_json(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(*back, value) << *text;
  }
  EXPECT_EQ(*json_to_yaml(json({{"a", "true"}})), "a: \"true\"\n");
}

TEST(JsonToYaml, DepthIsBounded) {
  json deep = nullptr;
  // Each pass wraps the value in one more array, so the null ends up under kMaxYamlDepth + 2
  // arrays.
  for (std::size_t i = 0; i < kMaxYamlDepth + 2; ++i) deep = json::array({deep});
  EXPECT_EQ(json_to_yaml(deep).error(), "recursion limit exceeded");
  std::string nested(kMaxYamlDepth + 2, '[');
  // The brackets balance, so the text cannot be refused for an unclosed flow.
  nested += std::string(kMaxYamlDepth + 2, ']');
  EXPECT_FALSE(yaml_to_json(nested));
}

}  // namespace
}  // namespace vellumo::core::filesystem
