#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "kestrine/base/memory/sanitizer_heap.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/scan/scan_helpers.h"
#include "kestrine/revision/scan/working_copy.h"
#include "tests/kestrine/storage/temp_folder.h"
#include "tests/support/address_sanitizer_death.h"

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

// The list a listing gathers into is kept from folder to folder. Listed after a larger folder,
// a smaller one's entries are exactly its own; in the plain build the larger one's room is kept;
// where AddressSanitizer watches, the room is not kept and whatever room the smaller listing
// grew past its entries is poisoned, so a read past its last entry is reported, for each size
// of the smaller folder.
TEST(WorkingFolderListDeathTest, AReadPastTheEntriesOfASmallerFolderListedAfterALargerOneIsReported) {
  storage::testing::TempFolder dir;
  const auto fill = [&](const std::string& name, std::size_t count) {
    std::set<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
      names.insert("file-" + std::to_string(i));
      storage::testing::write_bytes(dir.path() / name / ("file-" + std::to_string(i)), "x");
    }
    return names;
  };
  constexpr std::size_t kLarge = 300;
  fill("large", kLarge);
  if (vellumo::tests::kAddressSanitized) GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::printf("earlier entries | later entries | later listed exactly | room kept | read past the end\n");
  for (const std::size_t small : {std::size_t{3}, std::size_t{5}, std::size_t{7}}) {
    const std::string name = "small-" + std::to_string(small);
    const std::set<std::string> expected = fill(name, small);
    base::ReusedList<WorkingEntry> gathered;
    auto first = gather_working_folder(dir.path() / "large", gathered);
    ASSERT_TRUE(first.has_value() && *first);
    ASSERT_EQ(gathered.size(), kLarge);
    auto later = gather_working_folder(dir.path() / name, gathered);
    ASSERT_TRUE(later.has_value() && *later);
    std::set<std::string> listed;
    for (const WorkingEntry& entry : gathered) listed.insert(entry.name);
    EXPECT_EQ(listed, expected) << name;
    const bool kept = gathered.capacity() >= kLarge;
    EXPECT_EQ(kept, !base::address_sanitizer_watches_heap()) << name;
    // The read lands in the list's own block, past its entries.
    ASSERT_GT(gathered.capacity(), gathered.size()) << name;
    const char* outcome = "not checked (plain build)";
    if (vellumo::tests::kAddressSanitized) {
      const int before = vellumo::tests::recorded_results();
      EXPECT_DEATH(
          {
            vellumo::tests::sanitizer_reports_to_stderr();
            const void* past_the_end = gathered.data() + gathered.size();
            [[maybe_unused]] const unsigned char past = static_cast<const volatile unsigned char*>(past_the_end)[0];
            std::_Exit(0);  // read unreported
          },
          vellumo::tests::kReadPastEndReport)
          << "a read past the last entry of " << name;
      outcome = vellumo::tests::recorded_results() == before ? "reported" : "NOT reported";
    }
    std::printf("%15zu | %13zu | %20s | %9s | %s\n", kLarge, small, listed == expected ? "yes" : "NO",
                kept ? "yes" : "no", outcome);
  }
  if (!vellumo::tests::kAddressSanitized) GTEST_SKIP() << "only a build with AddressSanitizer reports the read";
}

}  // namespace
}  // namespace kestrine::revision::scan
