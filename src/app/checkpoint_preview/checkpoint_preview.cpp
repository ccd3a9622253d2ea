/*
 * Builds preview events, sends them to the front end and records how the sending went. Each
 * diagnostic path first reduces the event to its phase, hashed ids and time, and builds its log
 * text or report fields from that, so raw ids stay out of them. Two flags limit the error reports:
 * a process-wide one for failed emits and one owned by the caller for snapshots without a
 * checkpoint id.
 */
#include "src/app/checkpoint_preview/checkpoint_preview.h"


#include <spdlog/spdlog.h>

#include <array>
#include <chrono>

#include "common/digest/sha256.h"
#include "src/app/events/emit.h"
#include <fmt/format.h>

#include "src/core/logging/handled_report.h"
#include "src/core/records/records.h"

namespace vellumo::app {
namespace {

namespace ckr = core::checkpoints::records;

// Set by the first failed emit and cleared only by the reset function below. Later successful
// emits leave it set.
std::atomic<bool> g_emit_failure_reported{false};

struct PreviewDiagnostics {
  std::string phase;
  std::string turn_id_hash;
  std::string chat_id_hash;
  std::uint64_t occurred_at_ms = 0;
};

// Ids are hashed here, before any text is built, so the two helpers below never see the raw
// values.
PreviewDiagnostics diagnostics_of(const CheckpointPreviewEvent& event) {
  return {phase_text(event.phase), diagnostic_id_hash(event.turn_id), diagnostic_id_hash(event.chat_id),
          event.occurred_at};
}

std::string diagnostic_fields(const PreviewDiagnostics& d) {
  return "phase=" + d.phase + " turn_id_hash=" + d.turn_id_hash + " chat_id_hash=" + d.chat_id_hash +
         " occurred_at_ms=" + std::to_string(d.occurred_at_ms);
}

// Leaves out the phase, which both reports send as a tag instead.
core::logging::ReportMap diagnostic_extras(const PreviewDiagnostics& d) {
  core::logging::ReportMap extras;
  extras["turn_id_hash"] = d.turn_id_hash;
  extras["chat_id_hash"] = d.chat_id_hash;
  extras["occurred_at_ms"] = d.occurred_at_ms;
  return extras;
}

}  // namespace

CheckpointPreviewEvent new_checkpoint_preview_event(const CheckpointPreviewOwner& owner, std::string_view chat_id,
                                                    std::string_view turn_id, CheckpointPreviewPhase phase,
                                                    const common::Clock& clock) {
  CheckpointPreviewEvent event;
  event.owner = owner;
  event.chat_id = std::string(chat_id);
  event.turn_id = std::string(turn_id);
  event.phase = phase;
  // The wall clock is needed because the value is a calendar time; a monotonic clock has no fixed
  // epoch.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  event.occurred_at = ckr::occurred_at_millis(millis);
  return event;
}

// The length counts bytes: 16 bytes give 32 hexadecimal digits.
std::string diagnostic_id_hash(std::string_view id) {
  return common::digest::sha256_hex(id, 16);
}

// Uses the record's own JSON text, so the phase in diagnostics matches the one in the event
// payload. The phase must serialize to a string, since get throws for another JSON type.
std::string phase_text(CheckpointPreviewPhase phase) {
  return core::records::to_json(phase).get<std::string>();
}

void emit_checkpoint_preview(const EmitFunction& emit, CheckpointPreviewEvent event) {
  const PreviewDiagnostics d = diagnostics_of(event);
  const auto payload = nlohmann::json(core::records::to_json(event));
  // An empty emit function counts as a failed emit and is not called.
  const bool emitted = emit && emit(kCheckpointsPreviewEvent, payload).has_value();
  if (emitted) {
    spdlog::info("[checkpoints] diagnostic_schema=scene_preview_v1 scene preview event emitted: {}",
                 diagnostic_fields(d));
    core::logging::add_report_breadcrumb("scene_preview",
                                         fmt::format("scene preview event emitted: {}", diagnostic_fields(d)));
    return;
  }
  // The emit's own error is dropped: it is neither logged nor reported.
  spdlog::warn("[checkpoints] diagnostic_schema=scene_preview_v1 scene preview event emit failed: {}",
               diagnostic_fields(d));
  // The exchange sets the flag and returns its old value in one step, so of several threads
  // failing together just one goes on to report. The warning above is still logged for each
  // failure.
  if (g_emit_failure_reported.exchange(true)) return;
  core::logging::ReportMap tags;
  tags["diagnostic_schema"] = std::string(kScenePreviewSchema);
  tags["failure_stage"] = "event_emit";
  tags["phase"] = d.phase;
  core::logging::report_handled_error_unflagged("scene_preview", "preview_event_emit_failed", std::nullopt, tags,
                                                diagnostic_extras(d));
}

void emit_checkpoint_preview(platform::webview::Application& app, CheckpointPreviewEvent event) {
  emit_checkpoint_preview(app_event_emitter(app), std::move(event));
}

void report_preview_snapshot_invariant(const CheckpointPreviewEvent& event, std::atomic<bool>& reported) {
  // The caller owns this flag, so its lifetime decides how often the report can repeat.
  if (reported.exchange(true)) return;
  const PreviewDiagnostics d = diagnostics_of(event);
  core::logging::ReportMap tags;
  tags["diagnostic_schema"] = std::string(kScenePreviewSchema);
  tags["failure_stage"] = "snapshot_result";
  tags["phase"] = d.phase;
  tags["reason"] = "missing_checkpoint";
  core::logging::report_handled_error_unflagged("scene_preview", "preview_snapshot_invariant_failed", std::nullopt,
                                                tags, diagnostic_extras(d));
}

namespace detail {
void reset_preview_emit_failure_flag() { g_emit_failure_reported.store(false); }
}  // namespace detail

}  // namespace vellumo::app
