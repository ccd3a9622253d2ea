/*
 * Converts a skip reason and a signed clock reading to the types the preview event's fields hold.
 */
#include "src/core/checkpoints/records/checkpoint_records.h"

namespace vellumo::core::checkpoints::records {

std::optional<CheckpointPreviewReason> preview_reason_for_skip(std::string_view skip_reason) {
  if (skip_reason == "unchanged") return CheckpointPreviewReason::unchanged;
  if (skip_reason == "unsaved") return CheckpointPreviewReason::unsaved;
  return std::nullopt;
}

std::uint64_t occurred_at_millis(std::int64_t unix_millis) {
  // Negatives are caught before the cast, which would turn -1 into 18446744073709551615.
  return unix_millis < 0 ? 0 : static_cast<std::uint64_t>(unix_millis);
}

}  // namespace vellumo::core::checkpoints::records
