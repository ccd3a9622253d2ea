#include "src/app/turns/per_turn_snapshot.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <utility>

#include "common/async/runtime.h"
#include "src/app/checkpoint_preview/checkpoint_preview.h"
#include "src/core/checkpoints/commands/snapshot.h"

namespace vellumo::app {
namespace {

namespace ck = core::checkpoints;
namespace ckr = core::checkpoints::records;

using ckr::CheckpointPreviewReason;

std::atomic<bool> g_invariant_reported{false};

// What the blocking part hands back: the operation's answer and, for a committed checkpoint, its
// thumbnail file when that exists.
struct TurnSnapshotOutcome {
  std::expected<ckr::SnapshotResult, std::string> result;
  std::optional<std::filesystem::path> thumbnail;
};

std::optional<CheckpointPreviewReason> skipped_reason(const ckr::SnapshotResult& result) {
  if (result.deduped) return CheckpointPreviewReason::unchanged;
  if (result.reason == "unchanged") return CheckpointPreviewReason::unchanged;
  if (result.reason == "unsaved") return CheckpointPreviewReason::unsaved;
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> run_per_turn_snapshot(PerTurnSnapshotContext context, PerTurnSnapshotInput input) {
  const common::Clock* clock = context.clock;
  auto preview_event = [&](CheckpointPreviewPhase phase) {
    return new_checkpoint_preview_event(input.preview->owner, input.preview->chat_id, input.turn_id, phase, *clock);
  };

  ck::CheckpointCaptureRequest request;
  request.prompt = input.prompt;
  request.turn_id = input.turn_id;
  request.chat_id = input.chat_id;
  request.dedupe = true;
  if (input.preview) {
    request.preview_ready = [emit = context.emit, target = *input.preview, turn_id = input.turn_id,
                             clock](std::string data_url) {
      auto event = new_checkpoint_preview_event(target.owner, target.chat_id, turn_id,
                                                CheckpointPreviewPhase::preview_ready, *clock);
      event.image_data_url = std::move(data_url);
      emit_checkpoint_preview(emit, std::move(event));
    };
  }
  auto engine = context.engine;
  auto scene = context.scene;
  auto take = [engine, scene, request = std::move(request)]() -> TurnSnapshotOutcome {
    std::optional<ckr::ProjectId> project;
    TurnSnapshotOutcome outcome{ck::take_checkpoint_snapshot(*engine, *scene, request, &project), std::nullopt};
    if (outcome.result && !outcome.result->skipped && !outcome.result->deduped && outcome.result->checkpoint &&
        project) {
      outcome.thumbnail = engine->thumbnail_if_present(*project, outcome.result->checkpoint->id);
    }
    return outcome;
  };
  auto blocking = common::async::run_blocking(std::move(take));
  TurnSnapshotOutcome outcome = co_await std::move(blocking);

  if (!outcome.result) {
    if (!input.preview) {
      spdlog::warn("[checkpoints] per-turn snapshot failed: {}", outcome.result.error());
      co_return;
    }
    spdlog::warn("[checkpoints] per-turn snapshot failed");
    auto event = preview_event(CheckpointPreviewPhase::failed);
    event.reason = CheckpointPreviewReason::snapshot_failed;
    emit_checkpoint_preview(context.emit, std::move(event));
    co_return;
  }
  const ckr::SnapshotResult& result = *outcome.result;
  if (result.skipped || result.deduped) {
    spdlog::info("[checkpoints] per-turn snapshot skipped: {}", result.reason.value_or("unknown"));
    if (input.preview) {
      auto event = preview_event(CheckpointPreviewPhase::skipped);
      event.reason = skipped_reason(result);
      emit_checkpoint_preview(context.emit, std::move(event));
    }
    co_return;
  }
  spdlog::info("[checkpoints] per-turn snapshot committed");
  if (input.preview) {
    if (result.checkpoint) {
      auto event = preview_event(CheckpointPreviewPhase::committed);
      event.checkpoint_id = result.checkpoint->id;
      if (outcome.thumbnail) event.image_path = outcome.thumbnail->string();
      event.ts = rfc3339_to_epoch_ms(result.checkpoint->timestamp);
      emit_checkpoint_preview(context.emit, std::move(event));
    } else {
      auto event = preview_event(CheckpointPreviewPhase::failed);
      event.reason = CheckpointPreviewReason::snapshot_failed;
      report_preview_snapshot_invariant(event, g_invariant_reported);
      emit_checkpoint_preview(context.emit, std::move(event));
    }
  }
  make_emit_checkpoints_updated(context.emit)();
}

namespace detail {
void reset_turn_snapshot_invariant_flag() { g_invariant_reported.store(false); }
}  // namespace detail

}  // namespace vellumo::app
