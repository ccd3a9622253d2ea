#include "src/app/value_helpers/value_helpers.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace vellumo::app {
namespace {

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
