#include <gtest/gtest.h>

#include <expected>

// The toolchain gives us C++23's std::expected, which every component's error handling uses.
TEST(BuildSmoke, ExpectedIsAvailable) {
  std::expected<int, const char*> value = 4;
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 4);
}
