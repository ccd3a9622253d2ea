/*
 * Both operations are built around `take_checkpoint_snapshot` and a per-project table of variation
 * records. Recording captures the open scene, files it with its recipe under a set id made from
 * the project and the label, then moves the file and Blender back to the set's base. Keeping reads
 * such a record and runs its recipe on the open scene between two captures. The steps depend on
 * their order, and a failing one ends the operation with its text while the effects of earlier
 * steps stay; only the last capture of a keep may fail without failing the whole.
 */
#include "src/core/checkpoints/commands/variations.h"

#include <spdlog/spdlog.h>

#include "src/core/blender/bridge/vocabularies.h"
#include "src/core/blender/records/blender_records.h"
#include "src/core/checkpoints/commands/checkpoint_ids.h"
#include "src/core/checkpoints/commands/checkpoint_reports.h"
#include "src/core/checkpoints/commands/snapshot.h"

namespace vellumo::core::checkpoints {
namespace {

namespace engine_ns = kestrine::engine;

// A capture with `prompt` and no code, turn or chat (with `project`, the checked id it was taken of).
std::expected<records::SnapshotResult, std::string> capture_scene(engine_ns::CheckpointEngine& engine,
                                                                  engine_ns::ScenePort& scene, const std::string& prompt,
                                                                  std::optional<std::string> label,
                                                                  std::optional<records::ProjectId>* project = nullptr) {
  CheckpointCaptureRequest request;
  request.prompt = prompt;
  request.label = std::move(label);
  // With dedupe a scene equal to the head adds no checkpoint. The result may then be a skip with
  // reason "unchanged", which is a success value that the callers have to examine.
  request.dedupe = true;
  return take_checkpoint_snapshot(engine, scene, request, project);
}

CheckpointReportTags tags_for(const records::ProjectId& project,
                              std::optional<std::string_view> checkpoint = std::nullopt) {
  // The checkpoint id comes in as a view, so the string behind it has to outlive the report call.
  CheckpointReportTags tags = project_report_tags(project);
  tags.checkpoint_id = checkpoint;
  return tags;
}

// The base of a set that has no record yet: the newest checkpoint that is not a variation and not
// the new one (of equal seq the later in the history), else the new checkpoint itself.
std::string choose_new_base(const std::vector<records::Checkpoint>& history, const records::Variations& variations,
                            const std::string& new_id) {
  const records::Checkpoint* best = nullptr;
  for (const auto& checkpoint : history) {
    // For example, with a (seq 1), b (seq 2, a recorded variation) and the new c (seq 3), both b
    // and c are passed over and a becomes the base. With c alone the answer is c.
    if (checkpoint.id == new_id || variations.checkpoints.contains(checkpoint.id)) continue;
    if (!best || checkpoint.seq >= best->seq) best = &checkpoint;
  }
  return best ? best->id : new_id;
}

// The checkpoint with the highest seq (the later one of equal seq), when the history can be read.
std::optional<records::Checkpoint> newest_checkpoint(engine_ns::CheckpointEngine& engine,
                                                     const records::ProjectId& project) {
  auto history = engine.load_checkpoint_history(project);
  // The empty case must leave here because `front()` below needs an element. Unlike
  // `choose_new_base`, this search counts variations too.
  if (!history || history->empty()) return std::nullopt;
  const records::Checkpoint* newest = &history->front();
  for (const auto& checkpoint : *history)
    if (checkpoint.seq >= newest->seq) newest = &checkpoint;
  // Returned as a copy, since `newest` points into the local history.
  return *newest;
}

std::string not_in_set(const std::string& kept_id, const std::string& set_id) {
  return "checkpoint " + kept_id + " is not a variation in set " + set_id;
}

}  // namespace

std::expected<records::VariationHttpResponse, std::string> record_scene_variation(
    engine_ns::CheckpointEngine& engine, engine_ns::ScenePort& scene, const TakeRecipe& take_recipe,
    const std::string& set_label, const std::string& variation_name) {
  // The answer itself is not used: the call makes an unreachable Blender fail here, before a
  // capture is started.
  if (auto info = scene.get_info(); !info) {
    report_checkpoint_error("variation_bridge_get_info_failed", info.error());
    return std::unexpected(info.error());
  }
  std::optional<records::ProjectId> captured_project;
  auto captured = capture_scene(engine, scene, variation_name, variation_name, &captured_project);
  if (!captured) return std::unexpected(captured.error());
  // A skip such as "unsaved" is not an error of the capture, so its reason becomes the failure
  // text here. The checked id is required besides the text one because the engine calls below take
  // only the checked form.
  if (!captured->project_id || !captured_project) return std::unexpected(captured->reason.value_or("no_project"));
  if (!captured->checkpoint) return std::unexpected(captured->reason.value_or("capture_failed"));
  const records::ProjectId& project = *captured_project;
  const std::string variation_id = captured->checkpoint->id;
  // Taking the recipe empties the log, so it waits until the capture has produced a checkpoint; a
  // refused capture leaves the commands in place for another try. Without a `take_recipe` the
  // variation is stored with an empty recipe, which replays nothing.
  std::vector<nlohmann::json> recipe = take_recipe ? take_recipe() : std::vector<nlohmann::json>{};
  const std::string set_id = variation_set_id(project, set_label);

  auto variations = engine.load_variations(project);
  if (!variations) {
    report_checkpoint_error("variation_sidecar_read_failed", variations.error().text(), tags_for(project));
    return std::unexpected(variations.error().text());
  }
  std::optional<std::string> base;
  // The first match is enough, because a later record copies the base of one already in its set.
  // If v1 was filed with base a, then v2 gets a as well, even when newer checkpoints exist by now.
  for (const auto& [id, record] : variations->checkpoints) {
    if (record.set_id == set_id) {
      base = record.base_id;
      break;
    }
  }
  if (!base) {
    auto history = engine.load_checkpoint_history(project);
    if (!history) {
      report_checkpoint_error("variation_history_failed", history.error().text(), tags_for(project));
      return std::unexpected(history.error().text());
    }
    base = choose_new_base(*history, *variations, variation_id);
  }

  records::VariationRecord record;
  record.set_id = set_id;
  record.set_label = set_label;
  record.name = variation_name;
  record.base_id = *base;
  record.role = records::VariationRole::variation;
  record.recipe = std::move(recipe);
  // Filed before the reset, so the captured scene already belongs to its set when the project file
  // moves away from it.
  if (auto added = engine.add_variation_record(project, variation_id, record); !added) {
    report_checkpoint_error("variation_sidecar_write_failed", added.error().text(), tags_for(project, variation_id));
    return std::unexpected(added.error().text());
  }

  // A checkpoint that is its own base needs no reset: the open scene is already that state.
  if (*base != variation_id) {
    auto reset = engine.reset_to_variation(project, *base);
    if (!reset) {
      report_checkpoint_error("variation_reset_failed", "variation_reset: " + reset.error().text(),
                              tags_for(project, *base));
      return std::unexpected(reset.error().text());
    }
    // The reset works through the engine, while Blender still shows the variation until it reloads
    // the file the reset names.
    if (auto reverted = scene.reload_project_file(*reset); !reverted) {
      report_checkpoint_error("variation_bridge_revert_failed", reverted.error(), tags_for(project, *base));
      return std::unexpected(reverted.error());
    }
  }
  add_checkpoint_breadcrumb("variation captured and reset to set base");
  records::VariationHttpResponse response;
  response.skipped = false;
  response.set_id = set_id;
  response.variation_id = variation_id;
  response.name = variation_name;
  return response;
}

std::expected<records::VariationSwitchResult, std::string> keep_scene_variation(
    engine_ns::CheckpointEngine& engine, engine_ns::ScenePort& scene,
    const std::optional<records::ProjectId>& project_id, const std::string& set_id, const std::string& kept_id) {
  auto info = scene.get_info();
  if (!info) {
    report_checkpoint_error("bridge_get_info_failed", info.error());
    return std::unexpected(info.error());
  }
  // The project id is derived from the file's path, so a scene without one belongs to no project
  // and cannot be matched to a set.
  if (!info->filepath || info->filepath->empty())
    return std::unexpected(std::string("No saved .blend file is open in Blender"));
  // The project of the open file, checked where it is made.
  auto open_project =
      require_project_id(records::project_id_for_path(blender::absolute_from_current_dir(*info->filepath).string()));
  if (!open_project) return std::unexpected(open_project.error());
  const records::ProjectId& wanted = project_id ? *project_id : *open_project;

  // Taken before the recipe touches the scene, so that the state being replaced can be restored;
  // without a safety checkpoint nothing is replayed.
  auto safety = capture_scene(engine, scene, "Before using variation " + kept_id, std::nullopt);
  if (!safety) return std::unexpected(safety.error());
  // A scene equal to the newest checkpoint is already safe: that checkpoint is the safety one
  // (keeping a second variation right after the first would otherwise be refused).
  if (safety->skipped && safety->reason == "unchanged") {
    // If the history cannot be read, the result stays as the skip left it, and the test below
    // turns a missing project or checkpoint into the failure "unchanged".
    if (auto head = newest_checkpoint(engine, *open_project)) {
      safety->checkpoint = std::move(*head);
      safety->project_id = open_project->text();
    }
  }
  if (!safety->project_id || !safety->checkpoint)
    return std::unexpected(safety->reason.value_or("safety_checkpoint_failed"));
  // Compares the project the snapshot was really taken of, not only the path read earlier, as
  // another file may have been opened in between. It has to precede the replay, which would
  // otherwise alter the wrong project's scene.
  if (*safety->project_id != wanted.text()) {
    return std::unexpected("current Blender project " + *safety->project_id + " does not match variation project " +
                           wanted.text());
  }
  // The same text as `wanted`: its checked form serves the steps that follow.
  const records::ProjectId& project = wanted;

  auto variations = engine.load_variations(project);
  if (!variations) {
    report_checkpoint_error("variation_sidecar_read_failed", variations.error().text(), tags_for(project));
    return std::unexpected(variations.error().text());
  }
  const auto record = variations->checkpoints.find(kept_id);
  // Knowing the id is not enough: a variation of another set is refused as well, with the same
  // text as an unknown one.
  if (record == variations->checkpoints.end() || record->second.set_id != set_id)
    return std::unexpected(not_in_set(kept_id, set_id));
  const std::string kept_name = record->second.name;

  // Entries are decoded and run one at a time on the live scene, in recorded order. If the third
  // of five is bad, the text says "recipe op 2" (counted from zero) and ops 0 and 1 have already
  // run; the safety checkpoint holds the scene from before them.
  for (std::size_t index = 0; index < record->second.recipe.size(); ++index) {
    auto command = core::records::read_value<blender::records::BlenderCommand>(record->second.recipe[index]);
    if (!command) {
      const std::string text = "recipe op " + std::to_string(index) + " is invalid: " + command.error().message();
      report_checkpoint_error("variation_recipe_decode_failed", text, tags_for(project, kept_id));
      return std::unexpected(text);
    }
    if (auto ran = scene.run_command(command->type, command->params); !ran) {
      const std::string text = "recipe op " + std::to_string(index) + " failed: " + ran.error();
      report_checkpoint_error("variation_replay_op_failed", text, tags_for(project, kept_id));
      return std::unexpected(text);
    }
  }
  // Saved before the set is resolved, so a failed save leaves the set unresolved and the other
  // variations still on offer.
  if (auto saved = scene.save(); !saved) {
    report_checkpoint_error("variation_replay_save_failed", saved.error(), tags_for(project, kept_id));
    return std::unexpected(saved.error());
  }
  if (auto resolved = engine.keep_variation(project, set_id, kept_id); !resolved) {
    report_checkpoint_error("variation_resolve_failed", resolved.error().text(), tags_for(project, kept_id));
    return std::unexpected(resolved.error().text());
  }
  auto switched = capture_scene(engine, scene, "Using " + kept_name, std::nullopt);
  // By now the variation is saved and the set resolved, so a failure here is only logged;
  // returning it would report a completed switch as failed.
  if (!switched) {
    spdlog::warn("[checkpoints] variation switch snapshot failed: {}", switched.error());
  } else if (switched->checkpoint && !switched->skipped) {
    spdlog::info("[checkpoints] variation switch snapshot committed");
  } else {
    spdlog::info("[checkpoints] variation switch snapshot skipped: {}", switched->reason.value_or("unknown"));
  }
  add_checkpoint_breadcrumb("variation recipe replayed and set resolved");
  records::VariationSwitchResult result;
  result.project_id = project.text();
  result.safety_checkpoint_id = safety->checkpoint->id;
  result.kept_id = kept_id;
  return result;
}

}  // namespace vellumo::core::checkpoints
