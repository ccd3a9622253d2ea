#include <gtest/gtest.h>

#include <string>

#include "kestrine/revision/node/node.h"
#include "kestrine/revision/scan/scan_helpers.h"

namespace kestrine::revision::scan {
namespace {

using Result = std::expected<void, error_set::LibraryErrorKind>;

std::string text_of(const error_set::LibraryErrorKind& error) {
  std::string text = error.display();
  for (const auto& location : error.trace().locations) {
    if (location.context) text += " | " + *location.context;
  }
  return text;
}

TEST(ScanHelpers, MergeSideFiles) {
  struct Case {
    const char* name;
    bool side;
  };
  for (const Case c : {Case{"chair.blend~theirs", true}, Case{"chair.blend~base", true},
                       Case{"chair.blend.~kestrinetemp", true}, Case{"chair.blend~mine", false},
                       Case{"chair~base.blend", false}, Case{"~base", true}, Case{"chair.blend", false}}) {
    EXPECT_EQ(is_merge_side_file(c.name), c.side) << c.name;
  }
}

TEST(ScanHelpers, FirstRecursionFailureWins) {
  Result accumulated;
  fold_recursion_result(JoinedRecursion{Result{}, ""}, accumulated);
  EXPECT_TRUE(accumulated.has_value());
  fold_recursion_result(JoinedRecursion{std::nullopt, "worker gone"}, accumulated);
  ASSERT_FALSE(accumulated.has_value());
  fold_recursion_result(
      JoinedRecursion{Result(std::unexpected(error_set::LibraryErrorKind(error_set::traced_error("second")))), ""},
      accumulated);
  fold_recursion_result(JoinedRecursion{Result{}, ""}, accumulated);
  ASSERT_FALSE(accumulated.has_value());
  EXPECT_NE(text_of(accumulated.error()).find("Recursion task failed"), std::string::npos);
  EXPECT_EQ(text_of(accumulated.error()).find("second"), std::string::npos);
}

TEST(ScanHelpers, ChangeLogGrowsByWholeRecords) {
  CommitChangeLog log;
  log.reserve(11);
  const std::size_t before = log.capacity();
  log.append_pair_record(7, node::flags::StagedAdd);
  EXPECT_GE(log.capacity(), 12u);
  EXPECT_GE(log.capacity(), before);
  log.append_pair_record(9, node::flags::StagedDelete);
  const auto bytes = log.bytes();
  ASSERT_EQ(bytes.size(), 24u);
  const auto first = node::make_commit_change_record(7, node::flags::StagedAdd);
  const auto second = node::make_commit_change_record(9, node::flags::StagedDelete);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), bytes.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), bytes.begin() + 12));
}

TEST(ScanHelpers, MillisecondsTruncate) {
  vellumo::common::ManualClock clock;
  const auto wall = vellumo::common::WallTime(std::chrono::nanoseconds(1'767'225'600'001'999'999));
  clock.set_wall(wall);
  EXPECT_EQ(now_unix_millis(clock), 1'767'225'600'001);
  const auto schedule = retry_schedule_from_settings(
      RetrySettings{std::chrono::nanoseconds(1'999'900), std::chrono::milliseconds(500), 10, 0.5F});
  EXPECT_EQ(schedule.first_delay_ms, 1u);
  EXPECT_EQ(schedule.max_delay_ms, 500u);
  EXPECT_EQ(schedule.max_attempts, 10u);
  EXPECT_EQ(schedule.attempt, 0u);
}

}  // namespace
}  // namespace kestrine::revision::scan
