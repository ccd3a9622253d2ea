/*
 * Checks how the options of an open dialog are read from JSON, as an object or as a positional
 * array, and the exact error texts for malformed input.
 */
#include "src/core/filesystem/records/dialog_records.h"

#include <gtest/gtest.h>

#include "tests/src/core/records/record_test_support.h"

namespace vellumo::core::filesystem::records {
namespace {

using namespace layer::testing;

// A failed read is recorded and then replaced by default options, so the test can go on.
DialogOpenOptions read(const std::string& text) {
  auto options = layer::read_value<DialogOpenOptions>(layer::Json::parse(text));
  EXPECT_TRUE(options) << text << ": " << options.error().text();
  return options ? *options : DialogOpenOptions{};
}

TEST(DialogRecords, Options) {
  EXPECT_EQ(read("{}"), DialogOpenOptions{});
  // An explicit null reads the same as an absent field, whereas the empty list further down stays
  // a present, empty value.
  EXPECT_EQ(read(R"({"multiple": null, "filters": null})"), DialogOpenOptions{});
  const auto with_filter = read(R"({"filters": [{"name": "Blend", "extensions": ["blend"]}], "extra": true})");
  ASSERT_TRUE(with_filter.filters);
  EXPECT_EQ(*with_filter.filters, (std::vector<DialogFilter>{{"Blend", {"blend"}}}));
  // Array elements follow the order multiple, directory, default path, filters, and all four are
  // required.
  const auto positional = read(R"([true, false, "/home/u/scene.blend", []])");
  EXPECT_EQ(positional.multiple, true);
  EXPECT_EQ(positional.directory, false);
  EXPECT_EQ(positional.default_path, "/home/u/scene.blend");
  EXPECT_EQ(positional.filters, std::vector<DialogFilter>{});
}

TEST(DialogRecords, Errors) {
  EXPECT_EQ(value_error_text<DialogOpenOptions>(R"({"filters": [{"name": "Blend"}]})"), "missing field `extensions`");
  EXPECT_EQ(value_error_text<DialogOpenOptions>(R"([true])"),
            "invalid length 1, expected struct DialogOpenOptions with 4 elements");
  EXPECT_EQ(value_error_text<DialogFilter>(R"(["Blend"])"),
            "invalid length 1, expected struct DialogFilter with 2 elements");
  EXPECT_EQ(value_error_text<DialogOpenOptions>(R"({"multiple":"yes"})"),
            "invalid type: string \"yes\", expected a boolean");
  // Column 27 is the closing quote of the second key: the first pair and its comma fill columns 1
  // to 17, and the key takes 18 to 27.
  EXPECT_EQ(error_text<DialogOpenOptions>(R"({"multiple":true,"multiple":false})"),
            "duplicate field `multiple` at line 1 column 27");
}

}  // namespace
}  // namespace vellumo::core::filesystem::records
