/*
 * Takes one checkpoint of the scene open in Blender, from asking for its file to pruning old
 * checkpoints. The capture writes temporary files under the store root, the preview is published
 * from them, an optional comparison with the newest checkpoint may end the work early, and
 * otherwise the engine commits them. Temporary files are removed by scope guards on every way out.
 * Side work such as the preview, the graph file, the comparison and retention may fail without
 * failing the snapshot; the info request, project id check, capture and commit may not. Two
 * process-wide flags limit repeated warnings.
 */
#include "src/core/checkpoints/commands/snapshot.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <system_error>

#include <fcntl.h>

#include <spdlog/spdlog.h>

#include "common/base64/base64.h"
#include "common/os_error/os_error.h"
#include "common/text/ascii.h"
#include "src/core/blender/bridge/shared_connection.h"
#include "src/core/blender/bridge/vocabularies.h"
#include "src/core/checkpoints/commands/checkpoint_ids.h"
#include "src/core/checkpoints/commands/checkpoint_reports.h"
#include "src/core/checkpoints/commands/untitled_scene.h"
#include "src/core/checkpoints/paths/store_paths.h"
#include "src/core/checkpoints/records/store_records.h"
#include "src/core/fs_atomic/fs_atomic.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::checkpoints {
namespace {

namespace fs = std::filesystem;
namespace engine_ns = kestrine::engine;

// Each flag limits only the report to one per process; the skip or the commit without a graph that
// goes with it still happens every time.
std::atomic<bool> g_extension_outdated_reported{false};
std::atomic<bool> g_scene_graph_missing_reported{false};
// A stamp as one decimal 128-bit number: the time in milliseconds above a process-wide sequence.
std::string capture_stamp() { return paths::capture_number_text(paths::next_capture_number()); }

// The size class of the user's saved file: "unsaved" without one or when its size cannot be read.
std::string_view blend_size_bucket(const std::optional<std::string>& reported) {
  // Upper bounds are exclusive and in binary megabytes: a file of exactly 10,485,760 bytes is
  // already 10_50mb.
  if (!reported) return "unsaved";
  const std::string path(common::text::trim(*reported, " \t\r\n"));
  if (path.empty()) return "unsaved";
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return "unsaved";
  if (size < 10'485'760) return "lt_10mb";
  if (size < 52'428'800) return "10_50mb";
  if (size < 209'715'200) return "50_200mb";
  if (size < 524'288'000) return "200_500mb";
  return "gt_500mb";
}

// Called from destructors, so it uses the error_code overload, which returns filesystem errors
// instead of throwing them. An unset path or a file already gone is no problem.
void remove_quietly(const std::optional<fs::path>& path) {
  if (!path) return;
  std::error_code ignored;
  fs::remove(*path, ignored);
}

// The newest checkpoint when the saved scene equals its scene; none when it differs or there is
// no newest turn checkpoint. The engine compares with the working copy's scene, so nothing of the
// scene's size is extracted or held.
std::expected<std::optional<records::Checkpoint>, std::string> compare_with_head_scene(
    engine_ns::CheckpointEngine& engine, const records::ProjectId& project, const fs::path& saved_scene) {
  std::error_code error;
  // A project without a repository folder has no head to compare with, so this answers none rather
  // than an error and the first checkpoint is committed normally.
  if (!fs::is_directory(engine.project_paths(project).repo_dir(), error)) return std::optional<records::Checkpoint>();
  auto head = engine.head_if_same_scene(project, saved_scene);
  if (!head) return std::unexpected(head.error().text());
  return std::move(*head);
}

// Proceed (none), unchanged, or the head relabelled.
std::optional<records::SnapshotResult> dedupe_against_head(engine_ns::CheckpointEngine& engine,
                                                           const records::ProjectId& project,
                                                           const fs::path& saved_scene,
                                                           const std::optional<std::string>& label,
                                                           const std::optional<std::string>& blender_version) {
  auto compared = compare_with_head_scene(engine, project, saved_scene);
  // A failed comparison must not cost the user a checkpoint: it is reported, and returning none
  // sends the caller on to the normal commit.
  if (!compared) {
    spdlog::warn("[checkpoints] operation=snapshot_compare error_class=io; saving normally");
    logging::ReportMap tags;
    tags["kestrine-version"] = std::string(kKestrineVersion);
    tags["project-hash"] = project.text();
    if (blender_version) tags["blender-version"] = *blender_version;
    tags["operation"] = "snapshot_compare";
    logging::report_handled_error_unflagged("checkpoints", "checkpoint_head_scene_compare_failed", std::nullopt, tags);
    add_checkpoint_breadcrumb("snapshot dedup: persisted scene compare failed; saving normally");
    return std::nullopt;
  }
  if (!*compared) return std::nullopt;
  const records::Checkpoint& head = **compared;
  // The same scene without a label adds nothing, so the turn is skipped. With a label, the user's
  // text still has to be kept, so it is put on the existing head instead of on a second identical
  // checkpoint.
  if (!label) {
    add_checkpoint_breadcrumb("snapshot dedup: identical persisted scene; skipping per-turn checkpoint");
    records::SnapshotResult unchanged;
    unchanged.skipped = true;
    unchanged.reason = "unchanged";
    return unchanged;
  }
  std::optional<std::string> failure;
  // The error text is copied out because the relabel result ends with this if statement. A failure
  // here falls back to a normal commit, which carries the label as its prompt.
  if (auto relabelled = engine.relabel_checkpoint(project, head.id, *label); !relabelled)
    failure = relabelled.error().text();
  if (failure) {
    CheckpointReportTags tags = project_report_tags(project);
    tags.checkpoint_id = head.id;
    tags.blender_version = blender_version;
    report_checkpoint_error("checkpoint_label_sidecar_write_failed", *failure, tags);
    add_checkpoint_breadcrumb("labeled save: label write failed; falling back to normal save");
    return std::nullopt;
  }
  add_checkpoint_breadcrumb("labeled save: identical persisted head relabeled");
  records::SnapshotResult relabelled;
  relabelled.checkpoint = head;
  // The head was read before the relabel and still holds its old prompt, so the new label is set
  // on the returned copy by hand.
  relabelled.checkpoint->prompt = *label;
  relabelled.project_id = project.text();
  relabelled.deduped = true;
  return relabelled;
}

// Runs once the checkpoint is already stored, so its failures are reported and never returned: an
// unpruned project is still a successful snapshot.
void apply_retention_after_commit(engine_ns::CheckpointEngine& engine, const records::ProjectId& project,
                                  const records::Checkpoint& checkpoint,
                                  const std::optional<std::string>& blender_version) {
  CheckpointReportTags tags = project_report_tags(project);
  tags.checkpoint_id = checkpoint.id;
  tags.blender_version = blender_version;
  auto keep = engine.retention_keep(project);
  if (!keep) {
    report_checkpoint_error("retention_read_failed", keep.error().text(), tags);
    return;
  }
  // The newest checkpoint's number counts every revision of the project, listed or hidden: a
  // project with no more than are kept has nothing to drop, and the pass asks nothing.
  if (checkpoint.seq <= *keep) return;
  // With a limit of 20, checkpoint number 20 has returned above, and number 21 is the first to get
  // here.
  if (auto pruned = engine.prune_checkpoints(project, *keep, true); !pruned)
    report_checkpoint_error("prune_failed", pruned.error().text(), tags);
}

// The preview of a good capture: failed at the capture without a kept thumbnail, failed at the
// read when the thumbnail is no acceptable PNG, else ready with what Blender said of it.
ScenePreviewRecord scene_preview_record(const engine_ns::SceneCapture& capture) {
  if (!capture.screenshot) return ScenePreviewFailed{"capture", "snapshot_thumbnail_failed", std::nullopt};
  auto image = read_png_data_url(*capture.screenshot);
  if (!image) return ScenePreviewFailed{"read", image.error().code, image.error().byte_count};
  ScenePreviewReady ready;
  ready.image = std::move(*image);
  // Blender's report is optional. Without it the image is still published, and the log line shows
  // legacy, unknown or 0 for the absent values.
  if (capture.thumbnail) {
    const engine_ns::ThumbnailReport& report = *capture.thumbnail;
    ready.capture_intent = report.capture_intent;
    ready.strategy = report.strategy;
    ready.selection_provenance = report.selection_provenance;
    ready.shading_mode = report.shading_mode;
    ready.view_hash = report.view_hash;
    ready.width = report.width;
    ready.height = report.height;
    ready.capture_duration_ms = report.duration_ms;
  }
  return ready;
}

// A skip is a successful result without a checkpoint, so callers must look at the skipped flag
// before using the checkpoint; the reason tells the cases apart.
records::SnapshotResult skipped(std::string reason) {
  records::SnapshotResult result;
  result.skipped = true;
  result.reason = std::move(reason);
  return result;
}

}  // namespace

// Writes the graph to a new file under the store root and returns its path, which the caller must
// delete. Every failure leaves a breadcrumb and returns none, so the checkpoint goes ahead without
// a graph.
std::optional<fs::path> stage_scene_graph(const fs::path& store_root, std::string_view project,
                                          const nlohmann::json& scene_graph) {
  paths::prepare_checkpoint_tmp_dir(store_root);
  const fs::path path = paths::checkpoint_graph_tmp_path(store_root, project, paths::next_capture_number());
  std::string bytes;
  try {
    // dump throws on strings that are not valid UTF-8, which text coming from a scene may contain.
    bytes = scene_graph.dump();
  } catch (const nlohmann::json::exception&) {
    add_checkpoint_breadcrumb("scene-graph serialization failed");
    return std::nullopt;
  }
  // A fresh name: an entry already there (a planted link included) is an error, never followed.
  auto& ops = fs_atomic::system_file_ops();
  auto written = [&]() -> std::error_code {
    auto fd = ops.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return fd.error();
    std::error_code error;
    // A write may take fewer bytes than asked: if 60 of 100 are taken, the next round offers the
    // remaining 40 from offset 60. The first error ends the loop.
    for (std::size_t done = 0; done < bytes.size() && !error;) {
      auto step = ops.write(*fd, bytes.data() + done, bytes.size() - done);
      if (step) {
        done += *step;
      } else {
        error = step.error();
      }
    }
    // The descriptor is closed whether or not the writes succeeded. A close error counts as a
    // failed write too, but does not hide an earlier one.
    const std::error_code closed = ops.close(*fd);
    if (!error) error = closed;
    // Removes the partial file, so a cut-off graph is neither committed nor left behind; the
    // caller gets no path to clean up.
    if (error) ops.unlink(path);
    return error;
  }();
  if (written) {
    add_checkpoint_breadcrumb("scene-graph temp write failed (" +
                              std::string(common::os_error_kind_name(common::os_error_kind(written))) + ")");
    return std::nullopt;
  }
  return path;
}

// The error value means that the snapshot failed; expected situations, such as an unsaved scene or
// an unchanged one, come back as skipped results. The order matters: the project id names the
// temporary files, the capture fills them, and comparison, preview and commit all read them before
// the guards delete them.
std::expected<records::SnapshotResult, std::string> take_checkpoint_snapshot(
    engine_ns::CheckpointEngine& engine, engine_ns::ScenePort& scene, const CheckpointCaptureRequest& request,
    std::optional<records::ProjectId>* made_project) {
  // Cleared first, so that an early return cannot leave the caller with a project from a previous
  // call.
  if (made_project != nullptr) made_project->reset();
  // A relative store root means the same folder wherever it is used later.
  const fs::path store_root = blender::absolute_from_current_dir(engine.root().string());
  const fs::path temporary = store_root / ".tmp";
  {
    std::error_code ignored;
    fs::create_directories(temporary, ignored);
  }
  add_checkpoint_breadcrumb("get_info");
  auto info = scene.get_info();
  if (!info) {
    report_checkpoint_error("bridge_get_info_failed", info.error());
    return std::unexpected(info.error());
  }
  std::optional<std::string> blend_path;
  if (info->filepath) {
    // A path of only blanks counts as no path, so the scene is treated as untitled.
    std::string trimmed(common::text::trim(*info->filepath, " \t\r\n"));
    // A relative path names the same file as the one the folder it was given in holds.
    if (!trimmed.empty()) blend_path = blender::absolute_from_current_dir(trimmed).string();
  }
  std::optional<std::string> managed_filepath;
  // Only a scene without a file of its own gets the managed path. It then serves both as the
  // project's path and as the capture's managed_filepath, which stays empty for a saved file.
  if (!blend_path) {
    if (auto untitled = untitled_scene_path()) {
      blend_path = untitled->string();
      managed_filepath = blend_path;
    }
  }
  if (!blend_path) return skipped("unsaved");
  // The project the open file makes, checked here where it is made.
  auto checked = require_project_id(records::project_id_for_path(*blend_path));
  if (!checked) return std::unexpected(checked.error());
  const records::ProjectId& project = *checked;
  // Set before the capture, so the caller learns the project even when the capture, comparison or
  // commit later fails or is skipped.
  if (made_project != nullptr) *made_project = project;

  // The stamps contain a process-wide sequence, so two snapshots of the same project in this
  // process do not share file names. The scene and its graph share the first stamp, the screenshot
  // takes the second.
  const std::string first = capture_stamp();
  const std::string second = capture_stamp();
  engine_ns::SceneCaptureRequest capture_request;
  capture_request.staged_blend = temporary / ("checkpoint_shot_" + project.text() + "_" + first + ".blend");
  capture_request.scene_graph = temporary / ("checkpoint_shot_" + project.text() + "_" + first + ".json");
  capture_request.screenshot = temporary / ("checkpoint_shot_" + project.text() + "_" + second + ".png");
  capture_request.current_view = static_cast<bool>(request.preview_ready);
  capture_request.managed_filepath = managed_filepath;
  // Started just before the capture; both the failure's elapsed bucket and the preview's duration
  // are measured from here.
  const auto capture_started = std::chrono::steady_clock::now();
  // Declared before the capture so that each return below, failed captures included, deletes what
  // was written. It refers to capture_request, which is declared earlier and so outlives it;
  // changing those paths later would leave the original files behind.
  struct CleanUp {
    const engine_ns::SceneCaptureRequest& files;
    ~CleanUp() {
      remove_quietly(files.staged_blend);
      remove_quietly(files.scene_graph);
      remove_quietly(files.screenshot);
    }
  } clean_up{capture_request};

  auto capture = scene.capture(capture_request);
  if (!capture) {
    const std::string& text = capture.error();
    // The kind of failure is recognised by marker words in the error text. Both recognised kinds
    // end as skips; anything else is reported with its context and returned as an error.
    if (text.find("snapshot_project_changed") != std::string::npos) {
      logging::ReportMap tags;
      tags["kestrine-version"] = std::string(kKestrineVersion);
      tags["project-hash"] = project.text();
      logging::report_handled_warning_with_detail("checkpoints", "snapshot_project_changed",
                                                  "Blender changed project during checkpoint capture", tags);
      return skipped("project_changed");
    }
    if (text.find("Unknown command type") != std::string::npos) {
      if (!g_extension_outdated_reported.exchange(true)) {
        logging::report_handled_warning_with_detail("checkpoints", "snapshot_extension_outdated",
                                                    "Restart Blender to load checkpoint capture support");
      }
      return skipped("extension_outdated");
    }
    logging::ReportMap tags;
    tags["kestrine-version"] = std::string(kKestrineVersion);
    tags["project-hash"] = project.text();
    if (info->blender_version) tags["blender-version"] = *info->blender_version;
    // The capture call's cause as the port classed the step that failed, never read from its text.
    tags["cause"] = scene.last_capture_cause();
    tags["blend_size_bucket"] = std::string(blend_size_bucket(info->filepath));
    tags["capture_elapsed_bucket"] =
        std::string(::vellumo::core::blender::capture_elapsed_bucket(std::chrono::steady_clock::now() - capture_started));
    logging::report_handled_error_with_detail("checkpoints", "snapshot_capture_failed", std::nullopt, tags);
    return std::unexpected(text);
  }
  if (request.preview_ready) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               capture_started);
    const ScenePreviewIds ids{id_hash(request.turn_id.value_or("")), id_hash(request.chat_id.value_or(""))};
    // Published before the comparison and the commit, so the user sees the preview even if the
    // turn is then skipped as unchanged or the commit fails. The clamp keeps a negative duration
    // from turning into a huge unsigned number.
    publish_scene_preview(scene_preview_record(*capture), static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                          ids, request.preview_ready, scene_preview_failure_flag());
  }
  std::optional<std::string> label = request.label;
  // An empty label is no label; kept, it would relabel the head with nothing and replace the
  // request's prompt in the commit.
  if (label && label->empty()) label.reset();
  // A value here ends the snapshot, either unchanged or relabelled; none means that a commit is
  // needed, also after a failed comparison or relabel.
  if (request.dedupe) {
    if (auto deduped = dedupe_against_head(engine, project, capture->staged_blend, label, info->blender_version))
      return *deduped;
  }
  // The commit takes the checked graph from a file of our own, written after the check.
  std::optional<fs::path> staged_graph;
  if (capture->scene_graph) {
    staged_graph = stage_scene_graph(store_root, project, *capture->scene_graph);
  } else if (!g_scene_graph_missing_reported.exchange(true)) {
    logging::report_handled_warning_with_detail("checkpoints", "scene_graph_capture_failed",
                                                "checkpoint summary unavailable");
  }
  // The guard for the second graph file, which CleanUp does not know. It holds a reference to
  // staged_graph and runs at scope end, after the engine has finished the commit that reads the
  // file.
  struct RemoveStagedGraph {
    const std::optional<fs::path>& path;
    ~RemoveStagedGraph() { remove_quietly(path); }
  } remove_staged_graph{staged_graph};
  engine_ns::CommitRequest commit;
  commit.blend_path = *blend_path;
  commit.prompt = label.value_or(request.prompt);
  commit.executed_code = request.executed_code;
  commit.turn_id = request.turn_id;
  commit.chat_id = request.chat_id;
  commit.blender_version = info->blender_version;
  commit.screenshot_path = capture->screenshot;
  commit.scene_graph_path = staged_graph;
  auto committed = engine.commit_checkpoint(commit, capture->staged_blend);
  if (!committed) {
    const std::string text = committed.error().text();
    report_checkpoint_error("snapshot_failed", text, project_report_tags(project));
    return std::unexpected(text);
  }
  // The commit can itself end without a checkpoint, so this result is possible even when the
  // request did not ask for dedupe.
  if (!*committed) return skipped("unchanged");
  // Must follow the commit, whose number decides whether pruning is needed. The result below is
  // the same whether or not pruning worked.
  apply_retention_after_commit(engine, project, **committed, info->blender_version);
  records::SnapshotResult result;
  result.checkpoint = **committed;
  result.project_id = project.text();
  return result;
}

namespace detail {
// Lets the next outdated extension or missing graph be reported again. The preview's failure flag
// is kept elsewhere and is not reset here.
void reset_snapshot_report_flags() {
  g_extension_outdated_reported.store(false);
  g_scene_graph_missing_reported.store(false);
}
}  // namespace detail

}  // namespace vellumo::core::checkpoints
