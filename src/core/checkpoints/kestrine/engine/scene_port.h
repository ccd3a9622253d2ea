// What the checkpoint engine needs of the open Blender scene, as plain blocking calls.
//
// The engine itself never talks to Blender: the application hands it an implementation of
// `ScenePort` (the checkpoint bridge's adapter over the shared Blender connection), tests hand it
// an in-process fake. Every call blocks its caller until Blender has answered or failed; none may
// be made from the GTK main thread or from inside a Kestrine executor job. A failure is a text:
// the bridge's own failure text, passed on unchanged (for example "blender_delivery_uncertain").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vellumo::core::checkpoints::kestrine::engine {

// Blender's information about the open file ("get_blender_info").
struct SceneFileInfo {
  // The open file's path, trimmed of white space; absent when Blender has no saved file.
  std::optional<std::string> filepath;
  std::optional<std::string> blender_version;
  std::optional<bool> is_saved;
};

// Where a turn's capture is written: the staged copy of the scene (always), and optionally the
// thumbnail and the scene graph. Paths lie in the store's staging folder ({root}/.tmp).
struct SceneCaptureRequest {
  std::filesystem::path staged_blend;
  std::optional<std::filesystem::path> screenshot;
  std::optional<std::filesystem::path> scene_graph;
  // The thumbnail is the live view the user sees (a turn's preview), not a render of the scene.
  bool current_view = false;
  // An unsaved scene: the file Blender is to keep it in (the untitled scene path). Blender then
  // answers this path as its file; no open file is expected.
  std::optional<std::string> managed_filepath;
};

// What Blender said of a kept thumbnail; each field absent when it did not say.
struct ThumbnailReport {
  std::optional<std::string> capture_intent;
  std::optional<std::string> strategy;
  std::optional<std::string> selection_provenance;
  std::optional<std::string> shading_mode;
  std::optional<std::string> view_hash;  // 16 lower-case hex digits
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint64_t> duration_ms;
};

// What a capture actually produced: the staged scene exists; thumbnail and scene graph are
// present only when Blender wrote them. The scene graph is the object read back and checked from
// the file Blender wrote (the port removes that file): the caller stages it afresh for the commit,
// so nothing can change it between the check and the commit.
struct SceneCapture {
  std::filesystem::path staged_blend;
  std::optional<std::filesystem::path> screenshot;
  std::optional<nlohmann::json> scene_graph;
  // Present with a kept thumbnail whose capture Blender described.
  std::optional<ThumbnailReport> thumbnail;
};

class ScenePort {
 public:
  virtual ~ScenePort() = default;

  // "get_blender_info": the open file's path and Blender's version.
  virtual std::expected<SceneFileInfo, std::string> get_info() = 0;

  // The same for a question the user waits on (which project is open, its history): a port
  // whose link is shared waits for it only briefly, then answers its busy text.
  virtual std::expected<SceneFileInfo, std::string> query_info() { return get_info(); }

  // "save_mainfile": writes the open scene to the user's file.
  virtual std::expected<void, std::string> save() = 0;

  // "capture_checkpoint": writes a copy of the open scene (and, when asked, a thumbnail and the
  // scene graph) to the request's paths without touching the user's file.
  virtual std::expected<SceneCapture, std::string> capture(const SceneCaptureRequest& request) = 0;

  // The cause of the last failed capture, as the port's transport classed the step that failed:
  // "uncertain", "rejected", "connect_failed", "timed_out" or "other" (also for a port that
  // cannot tell).
  virtual std::string last_capture_cause() const { return "other"; }

  // "get_scene_thumbnail" in the plain mode, followed by the capture's logging and reporting:
  // the staged PNG to keep ({store_root}/.tmp/checkpoint_shot_{label}_{number}.png), or nothing
  // when the capture failed (a failed thumbnail never stops the caller).
  virtual std::optional<std::filesystem::path> capture_thumbnail(const std::filesystem::path& store_root,
                                                                 const std::string& label) = 0;

  // "revert_mainfile_if_project": reloads the user's file into Blender when `expected_file` is the
  // file open there. Success carries the missing external image count Blender reported (absent
  // when it reported none); errors are "restore_project_unavailable" (empty or non-UTF-8 path,
  // nothing sent), "restore_reload_failed" (Blender did not revert) or the bridge's failure text.
  virtual std::expected<std::optional<std::uint64_t>, std::string> reload_project_file(
      const std::filesystem::path& expected_file) = 0;

  // One recorded Blender command (`type` and `params`), sent the way the agent's Blender route
  // sends it. The failure is Blender's message, else its error text, else "Blender command failed".
  // A port that cannot send commands fails every one.
  virtual std::expected<void, std::string> run_command(const std::string& type, const nlohmann::json& params) {
    (void)type;
    (void)params;
    return std::unexpected(std::string("Blender command failed"));
  }
};

}  // namespace vellumo::core::checkpoints::kestrine::engine
