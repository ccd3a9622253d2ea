/*
 * Calls the scan's small helpers directly: the test for merge side file names, the folding of task
 * results, the change log, the conversions to whole milliseconds and the listing of one folder.
 * The tests share no state of their own. Only the last one works on real files, in a temporary
 * folder, and its final check needs AddressSanitizer: a plain build still makes the listing checks
 * and then reports itself as skipped.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "kestrine/revision/node/node.h"
#include "kestrine/revision/scan/scan_helpers.h"
#include "kestrine/revision/scan/working_copy.h"
#include "tests/kestrine/storage/temp_folder.h"
#include "tests/support/address_sanitizer_death.h"

namespace kestrine::revision::scan {
namespace {

using Result = std::expected<void, error_set::LibraryErrorKind>;

// Adds the context strings of the trace to the display text, so a test can search for words given
// at an inner level and not just in the outermost message.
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
  // The mark counts at the end of the name alone: "chair~base.blend" goes on after ~base and is an
  // ordinary file, while a bare "~base" is a side file.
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
  // An empty result is a task that ended without an answer. The fold must turn it into an error,
  // or a lost subfolder would pass for a scanned one.
  fold_recursion_result(JoinedRecursion{std::nullopt, "worker gone"}, accumulated);
  ASSERT_FALSE(accumulated.has_value());
  fold_recursion_result(
      JoinedRecursion{Result(std::unexpected(error_set::LibraryErrorKind(error_set::traced_error("second")))), ""},
      accumulated);
  // Neither a later error nor a later success may replace the failure already held.
  fold_recursion_result(JoinedRecursion{Result{}, ""}, accumulated);
  ASSERT_FALSE(accumulated.has_value());
  EXPECT_NE(text_of(accumulated.error()).find("Recursion task failed"), std::string::npos);
  EXPECT_EQ(text_of(accumulated.error()).find("second"), std::string::npos);
}

TEST(ScanHelpers, ChangeLogGrowsByWholeRecords) {
  CommitChangeLog log;
  // A record takes 12 bytes, so room for 11 holds none, and the capacity has to reach 12 by the
  // end of the first append.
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
  // This is 1'767'225'600'001 ms and 999'999 ns; rounding to the nearest would give ...002.
  const auto wall = vellumo::common::WallTime(std::chrono::nanoseconds(1'767'225'600'001'999'999));
  clock.set_wall(wall);
  EXPECT_EQ(now_unix_millis(clock), 1'767'225'600'001);
  // 1'999'900 ns is 1.9999 ms and becomes 1, not 2.
  const auto schedule = retry_schedule_from_settings(
      RetrySettings{std::chrono::nanoseconds(1'999'900), std::chrono::milliseconds(500), 10, 0.5F});
  EXPECT_EQ(schedule.first_delay_ms, 1u);
  EXPECT_EQ(schedule.max_delay_ms, 500u);
  EXPECT_EQ(schedule.max_attempts, 10u);
  EXPECT_EQ(schedule.attempt, 0u);
}

// A listing gathers into a list the thread keeps from folder to folder. Listed after a larger
// folder on the same thread, a smaller one answers exactly its own entries, in a list of exactly
// their count (nothing of the larger folder's room comes with it), so a read past its last entry
// leaves the answer's block: where AddressSanitizer is compiled in, it is reported, for each size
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
  std::printf("earlier entries | later entries | later listed exactly | exact size | read past the end\n");
  for (const std::size_t small : {std::size_t{3}, std::size_t{5}, std::size_t{7}}) {
    const std::string name = "small-" + std::to_string(small);
    const std::set<std::string> expected = fill(name, small);
    // Listed again in each round, so that the thread's list has just held 300 entries when the
    // smaller folder is read.
    auto first = list_working_folder(dir.path() / "large");
    ASSERT_TRUE(first.has_value() && first->has_value());
    ASSERT_EQ((*first)->size(), kLarge);
    auto later = list_working_folder(dir.path() / name);
    ASSERT_TRUE(later.has_value() && later->has_value());
    const std::vector<WorkingEntry>& entries = **later;
    std::set<std::string> listed;
    for (const WorkingEntry& entry : entries) listed.insert(entry.name);
    EXPECT_EQ(listed, expected) << name;
    EXPECT_EQ(entries.size(), small) << name;
    // With spare capacity the read below would land inside the block, where it is not past the
    // allocation.
    const bool exact_size = entries.capacity() == entries.size();
    EXPECT_TRUE(exact_size) << name;
    const char* outcome = "not checked (plain build)";
    if (vellumo::tests::kAddressSanitized) {
      const int before = vellumo::tests::recorded_results();
      // The volatile read cannot be optimized away. If it goes unreported, the child exits with 0,
      // which EXPECT_DEATH counts as a failure.
      EXPECT_DEATH(
          {
            vellumo::tests::sanitizer_reports_to_stderr();
            const void* past_the_end = entries.data() + entries.size();
            [[maybe_unused]] const unsigned char past = static_cast<const volatile unsigned char*>(past_the_end)[0];
            std::_Exit(0);  // read unreported
          },
          vellumo::tests::kReadPastEndReport)
          << "a read past the last entry of " << name;
      outcome = vellumo::tests::recorded_results() == before ? "reported" : "NOT reported";
    }
    std::printf("%15zu | %13zu | %20s | %10s | %s\n", kLarge, small, listed == expected ? "yes" : "NO",
                exact_size ? "yes" : "no", outcome);
  }
  // Skips after the loop, so the names and sizes are checked in a plain build too.
  if (!vellumo::tests::kAddressSanitized) GTEST_SKIP() << "only a build with AddressSanitizer reports the read";
}

}  // namespace
}  // namespace kestrine::revision::scan
