// Small pieces the scan, the commit, the discard of nodes and realize share:
// folding a finished recursion sub-task into the commit's result, the shared
// log of commit change records, merge side file names, the clock in whole
// milliseconds and the retry schedule of file removals.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "kestrine/error-set/sets.h"

namespace kestrine::revision::scan {

// A joined sub-task: none when it ended abnormally or was cancelled (with
// what is known of why), else its own result.
struct JoinedRecursion {
  std::optional<std::expected<void, error_set::LibraryErrorKind>> result;
  std::string failure;
};

// Keeps the first error: a task failure becomes Internal "Recursion task failed".
void fold_recursion_result(JoinedRecursion joined, std::expected<void, error_set::LibraryErrorKind>& accumulated);

// The commit's change records, 12 bytes each, appended whole under the lock.
class CommitChangeLog {
 public:
  void append_pair_record(std::uint32_t node_id, std::uint16_t node_flags);
  std::vector<std::uint8_t> bytes() const;
  std::size_t capacity() const;
  void reserve(std::size_t capacity);

 private:
  mutable std::shared_mutex lock_;
  std::vector<std::uint8_t> bytes_;
};

// Names ending in ".~kestrinetemp", "~base" or "~theirs" ("~mine" is not one).
bool is_merge_side_file(std::string_view name);

// Whole milliseconds since 1970-01-01T00:00:00Z (truncated).
std::int64_t now_unix_millis(const vellumo::common::Clock& clock = vellumo::common::system_clock());

struct RetrySettings {
  std::chrono::nanoseconds first_delay;
  std::chrono::nanoseconds max_delay;
  std::uint32_t attempts = 0;
  float factor = 0;
};
struct RetrySchedule {
  std::uint64_t first_delay_ms = 2;
  std::uint64_t max_delay_ms = 500;
  std::uint32_t max_attempts = 10;
  float factor = 0.5F;
  std::uint32_t attempt = 0;
};
RetrySchedule retry_schedule_from_settings(const RetrySettings& settings);

}  // namespace kestrine::revision::scan
