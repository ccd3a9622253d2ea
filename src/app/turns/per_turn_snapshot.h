// The checkpoint every agent turn that reached Blender ends with: the snapshot operation run once
// for the turn, with the front end's checkpoints:preview kept up to date ("preview-ready" as soon
// as the scene picture exists, then "committed", "skipped" or "failed") and checkpoints:updated
// once a new checkpoint exists. Nobody awaits the task; its results are log lines and events.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/clock/clock.h"
#include "src/core/checkpoints/kestrine/engine/engine.h"
#include "src/core/checkpoints/kestrine/engine/scene_port.h"
#include "src/core/checkpoints/records/checkpoint_records.h"

namespace vellumo::app {

// The front-end element that shows the turn's checkpoint preview, with the trimmed chat id.
struct TurnPreviewTarget {
  core::checkpoints::records::CheckpointPreviewOwner owner;
  std::string chat_id;
};

struct PerTurnSnapshotInput {
  std::string turn_id;
  // Already trimmed and cut.
  std::string prompt;
  // As the finisher was given it.
  std::optional<std::string> chat_id;
  // Without one, no checkpoints:preview is sent.
  std::optional<TurnPreviewTarget> preview;
};

struct PerTurnSnapshotContext {
  std::shared_ptr<core::checkpoints::kestrine::engine::CheckpointEngine> engine;
  std::shared_ptr<core::checkpoints::kestrine::engine::ScenePort> scene;
  // Sends a front-end event (the application's emitter).
  std::function<std::expected<void, std::string>(std::string_view name, const nlohmann::json& payload)> emit;
  // Stamps the preview events; must outlive the task.
  const common::Clock* clock = &common::system_clock();
};

// The task body. Engine and scene calls run on the blocking pool; a cancelled task stops waiting
// for them (the blocked call finishes on its own thread and its result is dropped).
boost::asio::awaitable<void> run_per_turn_snapshot(PerTurnSnapshotContext context, PerTurnSnapshotInput input);

namespace detail {
// Forgets that the committed-without-checkpoint invariant was reported (tests only).
void reset_turn_snapshot_invariant_flag();
}  // namespace detail

}  // namespace vellumo::app
