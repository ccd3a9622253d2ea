/*
 * Keeps the first failure of joined sub-tasks, gathers change records in one byte log, and
 * converts names, times and retry settings. Only the log holds state: appending and reserving take
 * its lock exclusively, while reads share it.
 */
#include "kestrine/revision/scan/scan_helpers.h"

#include <array>
#include <cstring>
#include <mutex>

#include "kestrine/revision/node/node.h"

namespace kestrine::revision::scan {

void fold_recursion_result(JoinedRecursion joined, std::expected<void, error_set::LibraryErrorKind>& accumulated) {
  std::optional<error_set::LibraryErrorKind> failed;
  if (!joined.result) {
    failed = error_set::LibraryErrorKind(error_set::traced_error_with_context(
        error_set::StringError(joined.failure.empty() ? "the task ended abnormally" : std::move(joined.failure)),
        "Recursion task failed"));
  } else if (!*joined.result) {
    failed = std::move(joined.result->error());
  }
  // A later failure is dropped once an error is held, and a success never clears it.
  if (failed && accumulated) accumulated = std::unexpected(std::move(*failed));
}

void CommitChangeLog::append_pair_record(std::uint32_t node_id, std::uint16_t node_flags) {
  const node::CommitChangeRecord record = node::make_commit_change_record(node_id, node_flags);
  std::unique_lock lock(lock_);
  // Doubling keeps reallocations rare; adding the record's size lets an empty log grow too: with
  // 12-byte records, requests go 0, 12, 36, 84.
  if (bytes_.capacity() - bytes_.size() < record.size()) bytes_.reserve(bytes_.capacity() * 2 + record.size());
  bytes_.insert(bytes_.end(), record.begin(), record.end());
}

std::vector<std::uint8_t> CommitChangeLog::bytes() const {
  std::shared_lock lock(lock_);
  // The copy is made before the lock is released, so later appends don't affect it.
  return bytes_;
}

std::size_t CommitChangeLog::capacity() const {
  std::shared_lock lock(lock_);
  return bytes_.capacity();
}

void CommitChangeLog::reserve(std::size_t capacity) {
  std::unique_lock lock(lock_);
  bytes_.reserve(capacity);
}

bool is_merge_side_file(std::string_view name) {
  for (std::string_view suffix : {std::string_view(".~kestrinetemp"), std::string_view("~base"),
                                  std::string_view("~theirs")}) {
    // Case-sensitive; a name that is just the suffix, such as "~base", also matches.
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

std::int64_t now_unix_millis(const vellumo::common::Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

RetrySchedule retry_schedule_from_settings(const RetrySettings& settings) {
  auto millis = [](std::chrono::nanoseconds d) {
    // Fractions are cut: 1,500,000 ns gives 1, 999,999 ns gives 0.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  // Filled by position, so the order must follow the struct's fields; swapped delays would still
  // compile.
  return RetrySchedule{millis(settings.first_delay), millis(settings.max_delay), settings.attempts, settings.factor,
                       0};
}

}  // namespace kestrine::revision::scan
