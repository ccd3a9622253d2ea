/*
 * Checks that writes of 5 and 3 bytes exactly fill a PNG buffer limited to 8, and that one more
 * byte is refused with the size unchanged.
 */
#include "src/core/checkpoints/kestrine/engine/bounded_png_buffer.h"

#include <gtest/gtest.h>

namespace vellumo::core::checkpoints::kestrine::engine {
namespace {

TEST(BoundedPngBuffer, ExactlyTheLimitFitsOneByteMoreFails) {
  BoundedPngBuffer buffer(8);
  const std::vector<std::uint8_t> five(5, 1), three(3, 2), one(1, 3);
  EXPECT_EQ(buffer.write(five), 5u);
  EXPECT_EQ(buffer.write(three), 3u);
  auto over = buffer.write(one);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "encoded PNG exceeds limit");
  EXPECT_EQ(buffer.size(), 8u) << "a refused write leaves the buffer as it was";
  // The default limit is 12 MiB: 12 * 1024 * 1024 bytes.
  EXPECT_EQ(BoundedPngBuffer().limit(), 12'582'912u);
}

}  // namespace
}  // namespace vellumo::core::checkpoints::kestrine::engine
