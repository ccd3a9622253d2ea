/*
 * Turns blocking scene calls into bridge coroutines, each run to its end on the application's
 * runtime through block_on. Two values are shared between calls under one mutex: the file
 * information Blender last gave and the class of the last capture's outcome. A capture builds its
 * command from that remembered information, asks afresh when it has none it can use, and forgets
 * it when the command fails. The mutex is held for copying these values and not across a bridge
 * call, so a slow Blender does not block a reader of the last class.
 */
#include "src/core/checkpoints/bridge/scene_port_bridge.h"

#include <spdlog/spdlog.h>

#include "src/core/blender/managed/managed_transport.h"
#include "src/core/checkpoints/bridge/scene_capture.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::checkpoints::bridge {

namespace fs = std::filesystem;
namespace engine = kestrine::engine;

namespace {

// The first 32 characters of the path's SHA-256 text, so the id carries no readable path; without
// a path it is empty, and keep_thumbnail then leaves the tag out of its report.
std::string project_id_of(const std::optional<std::string>& filepath) {
  if (!filepath) return {};
  return blender::sha256_hex(*filepath).substr(0, 32);
}

void remove_quietly(const fs::path& path) {
  // The error_code overload does not throw for a file that cannot be removed, and a missing file
  // is no error, so this can run on paths where nothing was written.
  std::error_code ignored;
  fs::remove(path, ignored);
}

// A sibling of the staged scene for an output the caller did not ask for.
fs::path unasked_sibling(const fs::path& staged, std::string_view extension) {
  fs::path path = staged;
  // Replaces the extension rather than appending: "stage/a.blend" with ".json" gives
  // "stage/a.unasked.json".
  path.replace_extension(std::string(".unasked") + std::string(extension));
  return path;
}

// Carries over the descriptive fields alone; the attempts and the colour management flag stay
// behind in the capture.
engine::ThumbnailReport thumbnail_report(const ThumbnailCapture& capture) {
  engine::ThumbnailReport report;
  report.capture_intent = capture.capture_intent;
  report.strategy = capture.strategy;
  report.selection_provenance = capture.selection_provenance;
  report.shading_mode = capture.shading_mode;
  report.view_hash = capture.view_hash;
  report.width = capture.width;
  report.height = capture.height;
  report.duration_ms = capture.duration_ms;
  return report;
}

}  // namespace

BridgeScenePort::BridgeScenePort(blender::SharedConnection connection, common::async::Runtime& runtime,
                                 ThumbnailLimits limits)
    : connection_(std::move(connection)), runtime_(runtime), limits_(limits) {}

std::expected<BlenderFileInfo, std::string> BridgeScenePort::fetch_info(
    DeliveryClass& delivery_class, std::optional<std::chrono::nanoseconds> lock_wait) {
  auto info = runtime_.block_on(bridge_get_info(*connection_, delivery_class, lock_wait));
  // A failed question leaves the remembered information as it was; a successful one replaces it
  // whole, even when Blender now has no file path.
  if (info) {
    std::lock_guard lock(mutex_);
    last_info_ = *info;
  }
  return info;
}

std::expected<engine::SceneFileInfo, std::string> BridgeScenePort::get_info() {
  // The failure class matters to a capture alone, so it is dropped here and last_capture_class
  // stays untouched.
  DeliveryClass dropped = DeliveryClass::other;
  auto info = fetch_info(dropped);
  if (!info) return std::unexpected(std::move(info.error()));
  return engine::SceneFileInfo{info->filepath, info->blender_version, info->is_saved};
}

std::expected<engine::SceneFileInfo, std::string> BridgeScenePort::query_info() {
  DeliveryClass dropped = DeliveryClass::other;
  // The short wait makes a busy link fail after two seconds instead of holding up the user; a
  // success still refreshes what the next capture will expect.
  auto info = fetch_info(dropped, kQueryLockWait);
  if (!info) return std::unexpected(std::move(info.error()));
  return engine::SceneFileInfo{info->filepath, info->blender_version, info->is_saved};
}

std::expected<void, std::string> BridgeScenePort::run_command(const std::string& type, const nlohmann::json& params) {
  blender::records::BlenderCommand command;
  command.type = type;
  command.params = params;
  auto response = runtime_.block_on(blender::execute_blender_command(*connection_, std::move(command)));
  // Any status other than "error" counts as success here, and the answer's result is dropped.
  // Empty texts are passed over below, so a failure does not come back with an empty reason.
  if (response.status != "error") return {};
  if (response.message && !response.message->empty()) return std::unexpected(std::move(*response.message));
  if (response.error && !response.error->empty()) return std::unexpected(std::move(*response.error));
  return std::unexpected(std::string("Blender command failed"));
}

std::expected<void, std::string> BridgeScenePort::save() { return runtime_.block_on(save_scene_via_bridge(*connection_)); }

std::optional<fs::path> BridgeScenePort::keep_thumbnail(const fs::path& shot,
                                                        const std::expected<ThumbnailCapture, std::string>& outcome,
                                                        std::string_view project_id, bool current_view) {
  // From here the path to use is the one in the finalized result; the given shot path is needed
  // again just to delete the file when finalizing refused it.
  auto kept = finalize_thumbnail_capture(shot, outcome, project_id, current_view);
  if (!kept) {
    remove_quietly(shot);
    return std::nullopt;
  }
  auto bounded = bound_thumbnail_png(kept->shot, limits_);
  if (!bounded) {
    spdlog::warn("[checkpoints] thumbnail dropped: {}", bounded.error());
    logging::ReportMap tags;
    // An empty id would be a meaningless tag, so it is left out.
    if (!project_id.empty()) tags["project_id"] = std::string(project_id);
    logging::report_handled_error_with_detail("checkpoints", "thumbnail_encode_failed", bounded.error(), tags);
    remove_quietly(kept->shot);
    return std::nullopt;
  }
  return kept->shot;
}

std::expected<engine::SceneCapture, std::string> BridgeScenePort::capture(const engine::SceneCaptureRequest& request) {
  std::optional<BlenderFileInfo> info;
  {
    std::lock_guard lock(mutex_);
    // Works on a copy, so a get_info on another thread can replace the remembered value without
    // changing this capture halfway.
    info = last_info_;
  }
  // A capture that fails before its own command is sent fails with the class of what it asked first.
  const auto failed_before_sending = [this](DeliveryClass delivery_class) {
    std::lock_guard lock(mutex_);
    last_capture_class_ = delivery_class;
  };
  // Remembered information without a path suffices when the caller chose a managed file; without
  // one Blender is asked again, since the scene may have been saved in the meantime.
  if (!info || (!info->filepath && !request.managed_filepath)) {
    DeliveryClass info_class = DeliveryClass::other;
    auto fresh = fetch_info(info_class);
    if (!fresh) {
      failed_before_sending(info_class);
      return std::unexpected(std::move(fresh.error()));
    }
    info = std::move(*fresh);
  }
  // An unsaved scene is kept in the file the caller chose for it; a saved one is expected open.
  const bool unsaved = request.managed_filepath && !info->filepath;
  if (!info->filepath && !unsaved) {
    failed_before_sending(DeliveryClass::other);
    return std::unexpected(std::string("Blender has no saved file open"));
  }

  CheckpointCaptureCommand command;
  // Empty for an unsaved scene; the managed path sent beside it then says where the scene is kept.
  command.expected_filepath = info->filepath;
  if (unsaved) command.managed_filepath = request.managed_filepath;
  command.expected_process_id = info->process_id;
  command.staged_path = request.staged_blend;
  // The command has both output paths filled in, so an output nobody asked for goes to a sibling
  // of the staged scene and is deleted below.
  command.scene_graph_path = request.scene_graph.value_or(unasked_sibling(request.staged_blend, ".json"));
  command.thumbnail_path = request.screenshot.value_or(unasked_sibling(request.staged_blend, ".png"));
  // A current view makes no sense without a requested screenshot, so the flag is cleared when the
  // picture is an unasked one.
  command.current_view = request.current_view && request.screenshot.has_value();
  // Both paths are copied before the command is moved into the call, because the cleanup after the
  // reply still needs them.
  const fs::path graph_path = command.scene_graph_path;
  const fs::path shot_path = command.thumbnail_path;

  DeliveryClass delivery_class = DeliveryClass::other;
  auto reply = runtime_.block_on(capture_checkpoint_via_bridge(*connection_, std::move(command), delivery_class));
  {
    std::lock_guard lock(mutex_);
    // A success puts the class back to other, so an older failure does not linger as the cause.
    last_capture_class_ = reply ? DeliveryClass::other : delivery_class;
    // A file that changed under us is asked for again before the next capture.
    if (!reply) last_info_.reset();
  }
  if (!reply) {
    // On a failure just the siblings invented above are removed; files at paths the caller named
    // are left to the caller.
    if (!request.scene_graph) remove_quietly(graph_path);
    if (!request.screenshot) remove_quietly(shot_path);
    return std::unexpected(std::move(reply.error()));
  }

  engine::SceneCapture capture;
  capture.staged_blend = reply->staged_path;
  if (request.scene_graph && reply->scene_graph) capture.scene_graph = std::move(*reply->scene_graph);
  // The graph is handed on from the reply, so its file goes after a success even when the caller
  // asked for it.
  remove_quietly(graph_path);
  if (request.screenshot) {
    // The project id comes from the file the scene belongs to: the managed one for an unsaved
    // scene, otherwise the one Blender has open.
    const auto& scene_file = unsaved ? request.managed_filepath : info->filepath;
    capture.screenshot = keep_thumbnail(shot_path, reply->thumbnail, project_id_of(scene_file), request.current_view);
    // The report goes with a kept picture; when the thumbnail was dropped both stay empty and the
    // capture still succeeds.
    if (capture.screenshot && reply->thumbnail) capture.thumbnail = thumbnail_report(*reply->thumbnail);
  } else {
    remove_quietly(shot_path);
  }
  return capture;
}

std::optional<fs::path> BridgeScenePort::capture_thumbnail(const fs::path& store_root, const std::string& label) {
  auto outcome = runtime_.block_on(capture_scene_thumbnail(*connection_, store_root, label, false));
  // The label also serves as the project id in any report about this thumbnail.
  return keep_thumbnail(outcome.shot, outcome.capture, label, false);
}

std::expected<std::optional<std::uint64_t>, std::string> BridgeScenePort::reload_project_file(
    const fs::path& expected_file) {
  return runtime_.block_on(reload_project_scene(*connection_, expected_file));
}

DeliveryClass BridgeScenePort::last_capture_class() const {
  std::lock_guard lock(mutex_);
  return last_capture_class_;
}

std::string BridgeScenePort::last_capture_cause() const {
  // Goes through last_capture_class, which takes the mutex; that mutex is not recursive, so this
  // must not be called while holding it.
  return std::string(blender::delivery_class_name(last_capture_class()));
}

}  // namespace vellumo::core::checkpoints::bridge
