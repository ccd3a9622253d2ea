// The checkpoints:preview event as the core sends it, and the diagnostics around it: a log line
// and a breadcrumb per emitted event, one report for the first failed emit of a run, and one for
// a committed snapshot that came back without a checkpoint id. Turn and chat ids appear in
// diagnostics only as `turn_id_hash` and `chat_id_hash`.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "src/app/checkpoint_preview/rfc3339.h"
#include "src/app/events/emitters.h"
#include "src/core/checkpoints/records/checkpoint_records.h"

namespace vellumo::platform::webview {
class Application;
}

namespace vellumo::app {

using core::checkpoints::records::CheckpointPreviewEvent;
using core::checkpoints::records::CheckpointPreviewOwner;
using core::checkpoints::records::CheckpointPreviewPhase;

inline constexpr std::string_view kScenePreviewSchema = "scene_preview_v1";

// A new event of the given phase: version 1, occurredAt the wall clock's milliseconds (0 before
// 1970), every optional field absent.
CheckpointPreviewEvent new_checkpoint_preview_event(const CheckpointPreviewOwner& owner, std::string_view chat_id,
                                                    std::string_view turn_id, CheckpointPreviewPhase phase,
                                                    const common::Clock& clock = common::system_clock());

// The first 32 lower-case hexadecimal digits of the SHA-256 of an id: how ids appear in diagnostics.
std::string diagnostic_id_hash(std::string_view id);

// "pending", "preview-ready", "committed", "failed" or "skipped".
std::string phase_text(CheckpointPreviewPhase phase);

// Emits the event; the emit's failure is logged each time, reported once per run, and never told
// to the caller.
void emit_checkpoint_preview(const EmitFunction& emit, CheckpointPreviewEvent event);
void emit_checkpoint_preview(platform::webview::Application& app, CheckpointPreviewEvent event);

// Reports a committed snapshot without a checkpoint id, at most once per flag.
void report_preview_snapshot_invariant(const CheckpointPreviewEvent& event, std::atomic<bool>& reported);

namespace detail {
// Forgets that an emit failed in this run (tests only).
void reset_preview_emit_failure_flag();
}  // namespace detail

}  // namespace vellumo::app
