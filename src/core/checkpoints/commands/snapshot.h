// The one snapshot operation behind every checkpoint: Blender's open file, a staged capture of
// the scene (with its thumbnail and scene graph) through the engine's scene port, the head
// dedupe, the commit and the retention pass, and the clean-up of the capture's temporary files.
// Blocking: callers on a runtime run it through `common::async::run_blocking`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/checkpoints/commands/scene_preview.h"
#include "src/core/checkpoints/kestrine/engine/engine.h"
#include "src/core/checkpoints/kestrine/engine/scene_port.h"
#include "src/core/checkpoints/records/checkpoint_records.h"

namespace vellumo::core::checkpoints {

struct CheckpointCaptureRequest {
  std::string prompt;
  std::vector<std::string> executed_code;
  // Recorded as the checkpoint's prompt in place of `prompt`; an empty one counts as absent.
  std::optional<std::string> label;
  std::optional<std::string> turn_id;
  std::optional<std::string> chat_id;
  bool dedupe = true;
  // Called at most once, before the commit, with the captured thumbnail as a PNG data URL (only
  // when the capture wrote one no larger than `kPreviewPngLimit`). Its presence asks Blender for
  // the live view the user sees rather than a render, and publishes the preview's diagnostics.
  std::function<void(std::string)> preview_ready;
};

// Committed, skipped ("unsaved", "project_changed", "extension_outdated", "unchanged"), relabelled
// (`deduped`), or the failure's text. With `project`, the checked id of the project the open file
// makes, once the snapshot made it (the answer's `project_id` is its text, for the front end).
std::expected<records::SnapshotResult, std::string> take_checkpoint_snapshot(
    kestrine::engine::CheckpointEngine& engine, kestrine::engine::ScenePort& scene,
    const CheckpointCaptureRequest& request, std::optional<records::ProjectId>* project = nullptr);

// Writes the checked scene graph as JSON to a fresh file of the store's staging folder
// (.tmp/checkpoint_graph_{project}_{stamp}.json) for the commit to take; nothing (with a
// breadcrumb) when it cannot be serialised or written.
std::optional<std::filesystem::path> stage_scene_graph(const std::filesystem::path& store_root,
                                                       std::string_view project, const nlohmann::json& scene_graph);

namespace detail {
// Forgets the once-per-run reports (tests only).
void reset_snapshot_report_flags();
}  // namespace detail

}  // namespace vellumo::core::checkpoints
