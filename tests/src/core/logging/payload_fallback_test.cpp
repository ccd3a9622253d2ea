#include "src/core/logging/payload_fallback.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumo::core::logging {
namespace {

using namespace std::chrono_literals;

TEST(PayloadFallbackMemory, KeepsTheNewest128AndMovesAReRecordedKeyToTheNewestEnd) {
  common::ManualClock clock;
  PayloadFallbackMemory memory(clock);
  memory.record("thread-0", "turn", 1, 10, 0);
  ASSERT_TRUE(memory.set_carried_marker("thread-0", 1));
  for (int i = 1; i < 128; ++i) memory.record("thread-" + std::to_string(i), "turn", 1, 10, 0);
  // Re-recording thread-0 makes it the newest and keeps its carried marker.
  memory.record("thread-0", "turn-2", 0, 0, 2);
  memory.record("thread-128", "turn", 1, 10, 0);
  EXPECT_EQ(memory.size(), 128u);
  EXPECT_FALSE(memory.recent("thread-1"));
  auto kept = memory.recent("thread-0");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->carried_marker, 1);
  EXPECT_EQ(kept->label, "turn-2");
  EXPECT_EQ(kept->flag, 2);
  EXPECT_EQ(kept->size_kind, 0u);
}

TEST(PayloadFallbackMemory, ExpiresAtSixHoursEitherWay) {
  common::ManualClock clock;
  PayloadFallbackMemory memory(clock);
  memory.record("t", "turn", 1, 5, 0);
  clock.advance(5h + 59min);
  EXPECT_TRUE(memory.recent("t"));
  clock.advance(1min);
  EXPECT_FALSE(memory.recent("t"));
  EXPECT_EQ(memory.size(), 0u);

  memory.record("back", "turn", 1, 5, 0);
  clock.set_wall(clock.wall_now() - 6h);
  EXPECT_FALSE(memory.recent("back"));
}

TEST(PayloadFallbackMemory, RefusesKeysOutsideTheRule) {
  common::ManualClock clock;
  PayloadFallbackMemory memory(clock);
  memory.record("a/b", "turn", 1, 5, 0);
  memory.record(std::string(129, 'a'), "turn", 1, 5, 0);
  memory.record("", "turn", 1, 5, 0);
  EXPECT_EQ(memory.size(), 0u);
  memory.record(std::string(128, 'a'), "turn", 1, 5, 0);
  EXPECT_TRUE(memory.recent(std::string(128, 'a')));
  EXPECT_TRUE(memory.forget(std::string(128, 'a')));
  EXPECT_FALSE(memory.forget(std::string(128, 'a')));
}

TEST(PayloadFallbackMemory, MarkerIsSetOnce) {
  common::ManualClock clock;
  PayloadFallbackMemory memory(clock);
  EXPECT_FALSE(memory.set_carried_marker("none", 1));
  memory.record("t", "turn", 1, 5, 0);
  EXPECT_TRUE(memory.set_carried_marker("t", 1));
  EXPECT_FALSE(memory.set_carried_marker("t", 1));
}

TEST(PayloadSizeBucket, Boundaries) {
  const struct {
    std::uint64_t kind, size;
    std::string_view word;
  } cases[] = {{0, 1, "unknown"},          {1, 16777215, "lt16"},   {1, 16777216, "16to32"},
               {1, 33554432, "16to32"},    {1, 33554433, "32to64"}, {1, 67108864, "32to64"},
               {1, 67108865, "gt64"},      {2, 67108865, "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(payload_size_bucket(c.kind, c.size), c.word) << c.size;
}

}  // namespace
}  // namespace vellumo::core::logging
