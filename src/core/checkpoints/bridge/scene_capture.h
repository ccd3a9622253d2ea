// The checkpoint bridge's scene operations that do more than send one command: the thumbnail
// capture into the store's staging folder, the per-turn capture ("capture_checkpoint": the
// staged copy of the scene, its scene graph and its thumbnail), and the reload of the project
// file ("revert_mainfile_if_project"); with the readers of their answers and the logging and
// reporting of a thumbnail's outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/core/checkpoints/bridge/scene_requests.h"
#include "src/core/checkpoints/bridge/thumbnail_answers.h"
#include "src/core/checkpoints/paths/store_paths.h"

namespace vellumo::core::checkpoints::bridge {

// --- Staged file names ------------------------------------------------------------------------

// The staging names and numbers of a capture are the store's own.
using paths::capture_number_text;
using paths::next_capture_number;
using paths::checkpoint_blend_tmp_path;
using paths::checkpoint_graph_tmp_path;
using paths::checkpoint_shot_tmp_path;

// A capture outcome: the staged shot and what became of it.
struct ThumbnailOutcome {
  std::filesystem::path shot;
  std::expected<ThumbnailCapture, std::string> capture;
};

// The thumbnail kept after a capture.
struct KeptThumbnail {
  std::filesystem::path shot;
  ThumbnailCapture capture;
};

// Logs and reports the outcome ("[checkpoints] thumbnail captured via …" or "[checkpoints]
// thumbnail capture failed: capture_intent=… failure=… detail=…", the handled report
// "thumbnail_capture_failed", the fall-through and colour-management reports) and answers the
// thumbnail to keep, or nothing. `project_id` tags the reports (none when empty).
std::optional<KeptThumbnail> finalize_thumbnail_capture(const std::filesystem::path& shot,
                                                        const std::expected<ThumbnailCapture, std::string>& outcome,
                                                        std::string_view project_id, bool current_view);

// Forgets that the fall-through report was filed this process (tests).
void reset_thumbnail_report_once();

// --- Operations -------------------------------------------------------------------------------

// "get_scene_thumbnail" into a fresh shot of the staging folder ("max_size" 800; current-view mode
// adds "capture_intent": "current_view"); succeeds only when the shot exists afterwards.
asio::awaitable<ThumbnailOutcome> capture_scene_thumbnail(blender::SharedBlenderConnection& connection,
                                                          std::filesystem::path store_root,
                                                          std::optional<std::string> label, bool current_view);

// "revert_mainfile_if_project" with the trimmed expected file: the missing-image count when
// Blender reverted, "restore_reload_failed" when it did not, "restore_project_unavailable" for an
// empty or non-UTF-8 path (nothing sent), or the bridge's text.
asio::awaitable<std::expected<std::optional<std::uint64_t>, std::string>> reload_project_scene(
    blender::SharedBlenderConnection& connection, std::filesystem::path expected_file);

// What the per-turn capture asks for.
struct CheckpointCaptureCommand {
  std::optional<std::string> expected_filepath;
  std::optional<std::uint64_t> expected_process_id;
  std::optional<std::string> managed_filepath;
  std::filesystem::path staged_path;
  std::filesystem::path scene_graph_path;
  std::filesystem::path thumbnail_path;
  bool current_view = false;
};

// A scene graph larger than this is not read.
inline constexpr std::uint64_t kSceneGraphLimit = 67108864;

// What a good capture left: the staged scene is a file at the asked path; the scene graph when
// it was read (an object without "error"); the thumbnail outcome.
struct CheckpointCaptureReply {
  std::filesystem::path staged_path;
  std::optional<Value> scene_graph;
  std::expected<ThumbnailCapture, std::string> thumbnail = std::unexpected(std::string("thumbnail_capture_failed"));
  std::optional<std::uint64_t> process_id;
};

// The checks of a "capture_checkpoint" reply, in order: the reported file is the expected one and the
// process the expected one ("snapshot_project_changed"), the staged scene is a file at the asked
// path ("snapshot_staging_missing"); then, without failing, the scene graph and the thumbnail
// outcome (missing: "thumbnail_capture_failed"; an "error" or no file: that text; in current-view
// mode the acknowledgement check).
std::expected<CheckpointCaptureReply, std::string> check_capture_reply(const CheckpointCaptureCommand& command,
                                                                       const Value& reply);

// Sends "capture_checkpoint" with the command's seven params and checks the reply with
// `check_capture_reply`. The bridge's text is passed on unchanged.
asio::awaitable<std::expected<CheckpointCaptureReply, std::string>> capture_checkpoint_via_bridge(
    blender::SharedBlenderConnection& connection, CheckpointCaptureCommand command, DeliveryClass& delivery_class);

// The scene graph at `expected` when `reported` names it, it is a regular file (not a link) of
// at most 64 MiB, parses as a JSON
// object and has no key "error"; otherwise nothing.
std::optional<Value> read_captured_scene_graph(const std::filesystem::path& expected, const Value& reported,
                                               std::uint64_t limit = kSceneGraphLimit);

}  // namespace vellumo::core::checkpoints::bridge
