/*
 * Builds one id from fixed parts to pin the bit layout, then makes 5000 from the clock to check
 * their order, time field and fixed bits.
 */
#include "kestrine/base/time_ordered_id.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <vector>

namespace kestrine::base {
namespace {

TEST(TimeOrderedId, LayoutOfMillisecondsVersionCounterVariantAndRandomBits) {
  const AddressContext id =
      time_ordered_id_from(0x0123456789ABull, 0xFABC, {0xFF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
  // Byte 6 holds version 7 above the counter's low 12 bits, so 0xFABC gives 7A BC and loses its
  // top F. Byte 8 keeps six random bits under the variant bits 10, so FF becomes BF.
  const std::array<std::uint8_t, 16> expected{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0x7A, 0xBC,
                                              0xBF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  EXPECT_EQ(id.bytes, expected);
}

TEST(TimeOrderedId, NewIdsAscendAndCarryTheCurrentTime) {
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::vector<AddressContext> ids;
  for (int i = 0; i < 5000; ++i) ids.push_back(new_time_ordered_id());
  // Strictly less: ids made within one millisecond must differ and ascend too.
  for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << i;
  std::uint64_t millis = 0;
  for (int i = 0; i < 6; ++i) millis = (millis << 8) | ids.front().bytes[i];
  EXPECT_GE(millis, before);
  EXPECT_LT(millis, before + 60000);
  for (const AddressContext& id : ids) {
    EXPECT_EQ(id.bytes[6] & 0xF0, 0x70);
    EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
  }
}

}  // namespace
}  // namespace kestrine::base
