#include "src/core/checkpoints/commands/project_store.h"

#include <algorithm>
#include <system_error>

#include "common/folder_size/folder_tree_size.h"
#include "src/core/blender/bridge/vocabularies.h"
#include "src/core/checkpoints/commands/checkpoint_ids.h"
#include "src/core/checkpoints/commands/checkpoint_reports.h"
#include "src/core/checkpoints/kestrine/engine/restore_sequence.h"

namespace vellumo::core::checkpoints {
namespace {

namespace fs = std::filesystem;
namespace engine_ns = kestrine::engine;

records::VerifyOutcome failed_outcome(std::string detail) {
  records::VerifyOutcome outcome;
  outcome.ok = false;
  outcome.healed = false;
  outcome.unrecoverable = false;
  outcome.detail = std::move(detail);
  return outcome;
}

}  // namespace

std::optional<records::ProjectSummary> project_summary(engine_ns::CheckpointEngine& engine,
                                                       const records::ProjectId& project_id,
                                                       const std::optional<std::string>& open_blend_path,
                                                       const std::optional<std::string>& blender_version) {
  // project.json is written again from what the project holds where it can be; a project whose
  // file cannot be is still listed, named damaged.
  std::vector<std::string> damage;
  auto meta = engine.settled_project_meta(project_id, open_blend_path, blender_version);
  if (!meta) {
    // No repository and no project.json: nothing was ever checkpointed here.
    if (meta.error().kind() == records::CheckpointStoreError::Kind::ProjectNotFound) return std::nullopt;
    damage.push_back(meta.error().text());
  }
  // A history read only down to a revision that can no longer be read counts what it reached,
  // and names the rest.
  auto history = engine.load_checkpoint_listing(project_id);
  std::vector<records::Checkpoint> checkpoints;
  if (history) {
    checkpoints = std::move(history->checkpoints);
    if (history->damage) damage.push_back(std::move(*history->damage));
    // An acknowledged checkpoint the store no longer reads is damage too, wherever it is listed.
    if (history->lost) damage.push_back(std::move(*history->lost));
  } else {
    damage.push_back(history.error().text());
  }
  auto loaded = engine.load_variations(project_id);
  records::Variations variations;
  if (loaded) {
    variations = std::move(*loaded);
  } else {
    damage.push_back(loaded.error().text());
  }

  records::ProjectSummary summary;
  summary.project_id = project_id.text();
  if (meta) {
    summary.blend_path = meta->blend_path;
    summary.retention_keep = meta->retention_keep;
  }
  const std::string stem = fs::path(summary.blend_path).stem().string();
  summary.name = stem.empty() ? project_id.text() : stem;
  summary.checkpoint_count = static_cast<std::uint64_t>(
      std::count_if(checkpoints.begin(), checkpoints.end(), [&](const records::Checkpoint& checkpoint) {
        if (checkpoint.kind != records::CheckpointKind::turn) return false;
        const auto record = variations.checkpoints.find(checkpoint.id);
        return record == variations.checkpoints.end() || record->second.role != records::VariationRole::internal;
      }));
  summary.size_bytes = common::folder_tree_size(engine.project_paths(project_id).project_dir()).value_or(0);
  // The time of the newest checkpoint that still tells one: a damaged newest checkpoint whose time
  // nothing tells leaves the project edited when the one before it was, never at "".
  for (auto it = checkpoints.rbegin(); it != checkpoints.rend() && !summary.last_edited; ++it) {
    if (!it->timestamp.empty()) summary.last_edited = it->timestamp;
  }
  for (const auto& text : damage) summary.damage = summary.damage ? *summary.damage + "; " + text : text;
  return summary;
}

std::expected<std::vector<records::ProjectSummary>, std::string> list_project_summaries(
    engine_ns::CheckpointEngine& engine) {
  std::vector<records::ProjectSummary> summaries;
  std::error_code error;
  const fs::path root = engine.root();
  // No root yet: nothing was ever checkpointed. Anything else in its place is asked to list.
  const auto status = fs::symlink_status(root, error);
  if (status.type() == fs::file_type::not_found) return summaries;
  auto unreadable = [&](const std::error_code& failed) {
    return "the checkpoint store " + root.string() + " cannot be listed: " + failed.message();
  };
  if (error) return std::unexpected(unreadable(error));
  fs::directory_iterator entries(root, error);
  if (error) return std::unexpected(unreadable(error));
  std::vector<std::string> names;
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
    if (error) return std::unexpected(unreadable(error));
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    // A folder whose name is not a project id is not a project.
    const auto project = records::ProjectId::check(name);
    if (!project) continue;
    if (auto summary = project_summary(engine, *project)) summaries.push_back(std::move(*summary));
  }
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const records::ProjectSummary& a, const records::ProjectSummary& b) {
                     if (!a.last_edited || !b.last_edited) return a.last_edited.has_value() && !b.last_edited;
                     return *a.last_edited > *b.last_edited;
                   });
  return summaries;
}

std::expected<records::StorageSummary, std::string> storage_summary(engine_ns::CheckpointEngine& engine) {
  auto projects = list_project_summaries(engine);
  if (!projects) return std::unexpected(std::move(projects.error()));
  records::StorageSummary summary;
  for (const auto& project : *projects) {
    summary.total_bytes += project.size_bytes;
    ++summary.project_count;
  }
  return summary;
}

std::optional<records::ProjectSummary> current_project_summary(engine_ns::CheckpointEngine& engine,
                                                               engine_ns::ScenePort& scene) {
  auto info = scene.query_info();
  if (!info || !info->filepath) return std::nullopt;
  if (info->filepath->empty()) return std::nullopt;
  const auto project = records::ProjectId::check(
      records::project_id_for_path(blender::absolute_from_current_dir(*info->filepath).string()));
  if (!project) return std::nullopt;
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(engine.project_paths(*project).project_dir(), error))) return std::nullopt;
  // Blender has the project's file open: a project.json lost with its copy is written again from it.
  return project_summary(engine, *project, blender::absolute_from_current_dir(*info->filepath).string(),
                         info->blender_version);
}

std::expected<records::VerifyOutcome, std::string> verify_project(engine_ns::CheckpointEngine& engine,
                                                                  const records::ProjectId& project_id) {
  const auto tags = project_report_tags(project_id);
  auto verified = engine.verify_checkpoint_store(project_id, true, true);
  if (!verified) {
    const std::string text = verified.error().text();
    report_checkpoint_error("verify_failed", text, tags);
    return failed_outcome(text);
  }
  records::VerifyOutcome outcome = engine_ns::front_end_outcome(*verified);
  // Damage is named in the answer (the same every time it is asked about) and the project stays
  // where it is, whatever can still be read of it: starting its history again is the user's own
  // act (deleting the project).
  if (outcome.unrecoverable) {
    report_checkpoint_error("verify_unrecoverable", outcome.detail.value_or(""), tags);
  } else if (!outcome.ok) {
    report_checkpoint_error("verify_damaged", outcome.detail.value_or(""), tags);
  }
  return outcome;
}

std::expected<records::ReclaimResult, std::string> reclaim_project(engine_ns::CheckpointEngine& engine,
                                                                   const records::ProjectId& project_id) {
  const auto tags = project_report_tags(project_id);
  auto keep = engine.retention_keep(project_id);
  if (!keep) {
    const std::string text = keep.error().text();
    report_checkpoint_error("retention_read_failed", text, tags);
    return std::unexpected(text);
  }
  auto pruned = engine.prune_checkpoints(project_id, *keep);
  if (!pruned) {
    const std::string text = pruned.error().text();
    report_checkpoint_error("reclaim_failed", text, tags);
    return std::unexpected(text);
  }
  records::ReclaimResult result;
  result.project_id = project_id.text();
  result.reclaimed_bytes = pruned->reclaimed_bytes;
  result.removed = pruned->removed;
  return result;
}

std::expected<void, std::string> set_project_retention(engine_ns::CheckpointEngine& engine,
                                                       const records::ProjectId& project_id, std::uint64_t keep) {
  if (auto written = engine.set_retention_keep(project_id, keep); !written) {
    const std::string text = written.error().text();
    report_checkpoint_error("retention_write_failed", text, project_report_tags(project_id));
    return std::unexpected(text);
  }
  return {};
}

std::expected<void, std::string> delete_checkpoint_project(engine_ns::CheckpointEngine& engine,
                                                           const records::ProjectId& project_id) {
  if (auto deleted = engine.delete_project(project_id); !deleted) {
    const std::string text = deleted.error().text();
    report_checkpoint_error("delete_project_failed", text, project_report_tags(project_id));
    return std::unexpected(text);
  }
  return {};
}

}  // namespace vellumo::core::checkpoints
