// Checkpoint command, event and route records: the checkpoint routes' request bodies, the
// results of the checkpoint commands and routes, and the checkpoints:preview event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/checkpoints/records/store_records.h"
#include "src/core/records/records.h"

namespace vellumo::core::checkpoints::records {

// --- route requests --------------------------------------------------------------------------

// Body of POST /v1/checkpoints/snapshot. No key is required.
struct SnapshotHttpRequest {
  std::optional<std::string> chat_id;
  std::optional<std::string> turn_id;
  std::string prompt;
  std::vector<std::string> executed_code;
  std::optional<std::string> label;
};
constexpr auto describe(Tag<SnapshotHttpRequest>) {
  using R = SnapshotHttpRequest;
  return layer::record<R>("SnapshotHttpRequest", layer::field("chatId", &R::chat_id).defaulted(),
                          layer::field("turnId", &R::turn_id).defaulted(),
                          layer::field("prompt", &R::prompt).defaulted(),
                          layer::field("executedCode", &R::executed_code).defaulted(),
                          layer::field("label", &R::label).defaulted());
}

// Body of POST /v1/checkpoints/bisect.
struct BisectHttpRequest {
  std::string checkpoint_id;
  std::string question;
};
constexpr auto describe(Tag<BisectHttpRequest>) {
  using R = BisectHttpRequest;
  return layer::record<R>("BisectHttpRequest", layer::field("checkpointId", &R::checkpoint_id),
                          layer::field("question", &R::question));
}

// Body of POST /v1/checkpoints/restore.
struct RestoreHttpRequest {
  std::string checkpoint_id;
};
constexpr auto describe(Tag<RestoreHttpRequest>) {
  using R = RestoreHttpRequest;
  return layer::record<R>("RestoreHttpRequest", layer::field("checkpointId", &R::checkpoint_id));
}

// Body of POST /v1/checkpoints/variation.
struct VariationHttpRequest {
  std::string set_label;
  std::string variation_name;
};
constexpr auto describe(Tag<VariationHttpRequest>) {
  using R = VariationHttpRequest;
  return layer::record<R>("VariationHttpRequest", layer::field("setLabel", &R::set_label),
                          layer::field("variationName", &R::variation_name));
}

// --- results ---------------------------------------------------------------------------------

// Result of checkpoints_snapshot and success body of the snapshot route.
struct SnapshotResult {
  bool skipped = false;
  std::optional<std::string> reason;
  std::optional<Checkpoint> checkpoint;
  std::optional<std::string> project_id;
  bool deduped = false;
};
constexpr auto describe(Tag<SnapshotResult>) {
  using R = SnapshotResult;
  return layer::record<R>(
      "SnapshotResult", layer::field("skipped", &R::skipped),
      layer::field("reason", &R::reason).omit_when_absent(),
      layer::field("checkpoint", &R::checkpoint).omit_when_absent(),
      layer::field("project_id", &R::project_id).omit_when_absent(),
      layer::field("deduped", &R::deduped).defaulted().skip_when([](const bool& v) { return !v; }));
}

// Result of checkpoints_restore and checkpoints_resolve_restore.
struct RestoreResult {
  std::string project_id;
  Checkpoint restored;
  Checkpoint pre_restore;
  std::string blend_path;
  bool reverted = false;
  std::optional<std::uint64_t> missing_external_images;
  VerifyOutcome health;
};
constexpr auto describe(Tag<RestoreResult>) {
  using R = RestoreResult;
  return layer::record<R>("RestoreResult", layer::field("project_id", &R::project_id),
                          layer::field("restored", &R::restored),
                          layer::field("pre_restore", &R::pre_restore),
                          layer::field("blend_path", &R::blend_path),
                          layer::field("reverted", &R::reverted),
                          layer::field("missing_external_images", &R::missing_external_images),
                          layer::field("health", &R::health));
}

// Result of checkpoints_keep_variation.
struct VariationSwitchResult {
  std::string project_id;
  std::string safety_checkpoint_id;
  std::string kept_id;
};
constexpr auto describe(Tag<VariationSwitchResult>) {
  using R = VariationSwitchResult;
  return layer::record<R>("VariationSwitchResult", layer::field("projectId", &R::project_id),
                          layer::field("safetyCheckpointId", &R::safety_checkpoint_id),
                          layer::field("keptId", &R::kept_id));
}

// Success body of POST /v1/checkpoints/variation.
struct VariationHttpResponse {
  bool skipped = false;
  std::string set_id;
  std::string variation_id;
  std::string name;
};
constexpr auto describe(Tag<VariationHttpResponse>) {
  using R = VariationHttpResponse;
  return layer::record<R>("VariationHttpResponse", layer::field("skipped", &R::skipped),
                          layer::field("setId", &R::set_id),
                          layer::field("variationId", &R::variation_id),
                          layer::field("name", &R::name));
}

// Result of checkpoints_reclaim.
struct ReclaimResult {
  std::string project_id;
  std::uint64_t reclaimed_bytes = 0;
  std::uint64_t removed = 0;
};
constexpr auto describe(Tag<ReclaimResult>) {
  using R = ReclaimResult;
  return layer::record<R>("ReclaimResult", layer::field("projectId", &R::project_id),
                          layer::field("reclaimedBytes", &R::reclaimed_bytes),
                          layer::field("removed", &R::removed));
}

// Result of checkpoints_storage_summary.
struct StorageSummary {
  std::uint64_t total_bytes = 0;
  std::uint64_t project_count = 0;
};
constexpr auto describe(Tag<StorageSummary>) {
  using R = StorageSummary;
  return layer::record<R>("StorageSummary", layer::field("totalBytes", &R::total_bytes),
                          layer::field("projectCount", &R::project_count));
}

// One checkpointed project.
struct ProjectSummary {
  std::string project_id;
  std::string name;
  std::string blend_path;
  std::uint64_t checkpoint_count = 0;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> last_edited;
  std::optional<std::uint64_t> retention_keep;
  // What of the project cannot be read (its project.json, its history, its variation sets),
  // each naming its file; absent when everything reads.
  std::optional<std::string> damage;
};
constexpr auto describe(Tag<ProjectSummary>) {
  using R = ProjectSummary;
  return layer::record<R>("ProjectSummary", layer::field("project_id", &R::project_id),
                          layer::field("name", &R::name), layer::field("blend_path", &R::blend_path),
                          layer::field("checkpoint_count", &R::checkpoint_count),
                          layer::field("size_bytes", &R::size_bytes),
                          layer::field("last_edited", &R::last_edited),
                          layer::field("retention_keep", &R::retention_keep).omit_when_absent(),
                          layer::field("damage", &R::damage).omit_when_absent());
}

struct CheckpointChanges {
  std::vector<std::string> added;
  std::vector<std::string> changed;
  std::vector<std::string> removed;
};
constexpr auto describe(Tag<CheckpointChanges>) {
  using R = CheckpointChanges;
  return layer::record<R>("CheckpointChanges", layer::field("added", &R::added),
                          layer::field("changed", &R::changed), layer::field("removed", &R::removed));
}

// The front end's view of a variation and its set.
struct VariationDto {
  std::string set_id;
  std::string set_label;
  std::string name;
  bool resolved = false;
  std::optional<std::string> kept_id;
};
constexpr auto describe(Tag<VariationDto>) {
  using R = VariationDto;
  return layer::record<R>("VariationDto", layer::field("setId", &R::set_id),
                          layer::field("setLabel", &R::set_label), layer::field("name", &R::name),
                          layer::field("resolved", &R::resolved), layer::field("keptId", &R::kept_id));
}

inline bool no_strings(const std::vector<std::string>& values) { return values.empty(); }

// One element of checkpoints_history: the checkpoint's keys, then the entry's own.
struct CheckpointHistoryEntry {
  Checkpoint checkpoint;
  std::optional<std::string> screenshot_path;
  std::optional<CheckpointChanges> changes;
  std::vector<std::string> objects;
  std::optional<VariationDto> variation;
  // A check or a read found its scene damaged: it is listed, and its restore fails saying so.
  bool damaged = false;
  // Why the checkpoint has no time (its `timestamp` empty): nothing that could tell it is left.
  std::optional<std::string> timestamp_unknown;
  // What of the history beside this row cannot be listed: on the oldest row of a listing that
  // stopped short, the damage that stopped it, naming the checkpoint below this one that can no
  // longer be read (and with it every older one); on the newest row, when it is an acknowledged
  // checkpoint the store lost, the damage naming it and the numbers given before it that went too.
  std::optional<std::string> history_damage;
};
constexpr auto describe(Tag<CheckpointHistoryEntry>) {
  using R = CheckpointHistoryEntry;
  return layer::record<R>("CheckpointHistoryEntry", layer::flatten(&R::checkpoint),
                          layer::field("screenshot_path", &R::screenshot_path),
                          layer::field("changes", &R::changes).omit_when_absent(),
                          layer::field("objects", &R::objects).defaulted().skip_when(&no_strings),
                          layer::field("variation", &R::variation).omit_when_absent(),
                          layer::field("damaged", &R::damaged).defaulted().skip_when([](const bool& v) { return !v; }),
                          layer::field("timestamp_unknown", &R::timestamp_unknown).omit_when_absent(),
                          layer::field("history_damage", &R::history_damage).omit_when_absent());
}

// One element of the history route's `checkpoints`.
struct CheckpointHistoryItem {
  std::string id;
  std::string time;
  std::string title;
  std::vector<std::string> objects;
};
constexpr auto describe(Tag<CheckpointHistoryItem>) {
  using R = CheckpointHistoryItem;
  return layer::record<R>("CheckpointHistoryItem", layer::field("id", &R::id),
                          layer::field("time", &R::time), layer::field("title", &R::title),
                          layer::field("objects", &R::objects).defaulted().skip_when(&no_strings));
}

// --- the checkpoints:preview event -----------------------------------------------------------

inline constexpr std::string_view kCheckpointPreviewEvent = "checkpoints:preview";
inline constexpr std::uint8_t kCheckpointPreviewVersion = 1;

struct CheckpointPreviewOwner {
  std::string message_id;
  std::string attempt_id;
  std::string generation_id;
};
constexpr auto describe(Tag<CheckpointPreviewOwner>) {
  using R = CheckpointPreviewOwner;
  return layer::record<R>("CheckpointPreviewOwner", layer::field("messageId", &R::message_id),
                          layer::field("attemptId", &R::attempt_id),
                          layer::field("generationId", &R::generation_id));
}

enum class CheckpointPreviewPhase { pending, preview_ready, committed, failed, skipped };
constexpr auto describe(Tag<CheckpointPreviewPhase>) {
  return layer::enumeration<CheckpointPreviewPhase>("CheckpointPreviewPhase", "pending",
                                                    "preview-ready", "committed", "failed",
                                                    "skipped");
}

enum class CheckpointPreviewReason { unchanged, unsaved, snapshot_failed };
constexpr auto describe(Tag<CheckpointPreviewReason>) {
  return layer::enumeration<CheckpointPreviewReason>("CheckpointPreviewReason", "unchanged",
                                                     "unsaved", "snapshot_failed");
}
// The preview reason of a skipped snapshot: "unchanged" and "unsaved" are told apart; any
// other skip reason gives none.
std::optional<CheckpointPreviewReason> preview_reason_for_skip(std::string_view skip_reason);

struct CheckpointPreviewEvent {
  std::uint8_t version = kCheckpointPreviewVersion;
  CheckpointPreviewOwner owner;
  std::string chat_id;
  std::string turn_id;
  CheckpointPreviewPhase phase = CheckpointPreviewPhase::pending;
  std::uint64_t occurred_at = 0;
  std::optional<std::string> image_data_url;
  std::optional<std::string> checkpoint_id;
  std::optional<std::string> image_path;
  std::optional<std::int64_t> ts;
  std::optional<CheckpointPreviewReason> reason;
};
constexpr auto describe(Tag<CheckpointPreviewEvent>) {
  using R = CheckpointPreviewEvent;
  return layer::record<R>("CheckpointPreviewEvent", layer::field("version", &R::version),
                          layer::field("owner", &R::owner), layer::field("chatId", &R::chat_id),
                          layer::field("turnId", &R::turn_id), layer::field("phase", &R::phase),
                          layer::field("occurredAt", &R::occurred_at),
                          layer::field("imageDataUrl", &R::image_data_url).omit_when_absent(),
                          layer::field("checkpointId", &R::checkpoint_id).omit_when_absent(),
                          layer::field("imagePath", &R::image_path).omit_when_absent(),
                          layer::field("ts", &R::ts).omit_when_absent(),
                          layer::field("reason", &R::reason).omit_when_absent());
}

// Milliseconds since 1970-01-01 UTC of a wall-clock reading given in milliseconds that may lie
// before it: 0 then.
std::uint64_t occurred_at_millis(std::int64_t unix_millis);

}  // namespace vellumo::core::checkpoints::records
