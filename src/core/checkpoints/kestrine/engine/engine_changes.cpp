// The engine's operations that change a project: commit, restore, variation reset, verify,
// prune, delete and keeping a variation.
#include <fcntl.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "common/folder_size/folder_tree_size.h"
#include "src/core/checkpoints/kestrine/engine/engine.h"
#include "src/core/checkpoints/kestrine/engine/engine_support.h"
#include "src/core/checkpoints/kestrine/engine/kept_scene.h"
#include "src/core/records/records.h"

namespace vellumo::core::checkpoints::kestrine::engine {

namespace layer = ::vellumo::core::records;
using exec::OpKind;
using exec::run_kestrine_op;
using records::CheckpointKind;
using records::IoFailure;

namespace {

CheckpointStoreError converted(const CheckpointEngineError& error) { return CheckpointStoreError::from_engine(error); }

std::optional<CheckpointStoreError> check_ids(std::string_view project, std::optional<std::string_view> checkpoint) {
  if (!check_project_id(project)) return CheckpointStoreError::invalid_project_id(std::string(project));
  if (checkpoint && !is_checkpoint_id(*checkpoint)) {
    return CheckpointStoreError::checkpoint_not_found(std::string(*checkpoint));
  }
  return std::nullopt;
}

bool names_directory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error));
}

bool is_present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

CheckpointStoreError invalid_input(std::string message) {
  return CheckpointStoreError::io(IoFailure{std::make_error_code(std::errc::invalid_argument), std::move(message)});
}

// Removes a temporary file when the operation ends, whatever the outcome.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  fs::path path_;
};

// Lets the scene that a copy into the working copy replaced go on a thread of its own, so that
// the file system frees its blocks while the library stages and commits; the thread is joined
// when the returned handle goes (at the end of the operation).
std::jthread release_alongside(paths::ReplacedFile replaced) {
  if (!replaced.held()) return {};
  return std::jthread([file = std::move(replaced)]() mutable { file.close(); });
}

// The outcome of bringing the working copy to a target, copying its scene out and coming back.
struct SyncCopyOutcome {
  std::string label;  // empty: done
  std::optional<CheckpointEngineError> copy_error;
  std::optional<CheckpointEngineError> sync_error;
};

}  // namespace

// --- commit --------------------------------------------------------------------------------------

void CheckpointEngine::copy_thumbnail(std::string_view project, std::string_view checkpoint, const fs::path& source) {
  if (!check_project_id(project) || !is_checkpoint_id(checkpoint)) return;
  if (!is_present(source)) return;
  auto copied = paths::copy_file_atomic(source, project_paths(project).thumb_path(checkpoint), *options_.file_ops);
  if (!copied) {
    const std::string text = IoFailure::from_code(copied.error()).text;
    support::warn("[checkpoints] screenshot copy failed (non-fatal): " + text);
    support::report_with_detail("thumbnail_copy_failed", text);
  }
}

EngineResult<void> CheckpointEngine::sync_back_to_head(std::string_view project, const KnownHead& known) {
  auto head = history_head(project, known);
  if (!head) return std::unexpected(head.error());
  if (!*head) return {};
  auto current = current_revision(project);
  if (!current) return std::unexpected(current.error());
  if (*current && **current == (*head)->revision) return {};
  support::warn("[checkpoints] working copy of " + std::string(project) + " is off its head; syncing back to " +
                (*head)->revision);
  return sync_revision(project, (*head)->revision);
}

StoreResult<std::optional<Checkpoint>> CheckpointEngine::commit_checkpoint(const CommitRequest& request,
                                                                           const fs::path& saved_scene) {
  if (!request.commit) return std::optional<Checkpoint>{};
  if (!is_present(saved_scene)) return std::unexpected(CheckpointStoreError::source_blend_missing(saved_scene.string()));
  std::lock_guard lock(support::engine_lock());
  return commit_locked(request, saved_scene);
}

StoreResult<std::optional<Checkpoint>> CheckpointEngine::commit_locked(const CommitRequest& request,
                                                                       const fs::path& saved_scene) {
  const auto started = options_.clock->monotonic_now();
  const std::string project = records::project_id_for_path(request.blend_path);
  const auto paths = project_paths(project);
  support::breadcrumb("kestrine snapshot: ensure_repo " + project);
  // The head that judging the repository read serves the steps up to this turn's commit.
  KnownHead known_head;
  if (auto ensured = ensure_repo(project, request.blend_path, request.blender_version, &known_head); !ensured) {
    return std::unexpected(converted(ensured.error()));
  }
  // A working copy left off the head (a restore that could not come back to its anchor) would
  // make every later commit fail: bring it back first.
  if (auto back = sync_back_to_head(project, known_head); !back) return std::unexpected(converted(back.error()));
  auto seq = next_revision_number(project, known_head);
  if (!seq) return std::unexpected(converted(seq.error()));

  bool recommit = false;
  if (request.executed_code.empty()) {
    auto history = list_history(project);
    if (!history) return std::unexpected(converted(history.error()));
    if (auto predecessor = find_pre_restore_predecessor(*history, *seq)) {
      auto current = current_revision(project);
      if (!current) return std::unexpected(converted(current.error()));
      if (!*current) return std::unexpected(converted(CheckpointEngineError::no_result("revision::info")));
      if (**current != predecessor->id) {
        return std::unexpected(converted(CheckpointEngineError::message("checkpoint_visible_save_anchor_mismatch")));
      }
      recommit = true;
    }
  }

  const auto now = options_.clock->wall_now();
  const std::string ts = format_rfc3339_utc(now);
  paths::ReplacedFile replaced;
  if (auto copied = paths::copy_file_atomic(saved_scene, paths.repo_scene_path(), *options_.file_ops, &replaced);
      !copied) {
    return std::unexpected(converted(CheckpointEngineError::io(copied.error())));
  }
  const std::jthread releasing = release_alongside(std::move(replaced));
  if (!request.executed_code.empty()) {
    const fs::path turn = paths.turns_dir() / turn_file_name(*seq, now, request.prompt);
    if (auto written = paths::write_file_via_tmp(turn, turn_file_content(request.executed_code), *options_.file_ops);
        !written) {
      return std::unexpected(converted(CheckpointEngineError::io(written.error())));
    }
  }
  support::breadcrumb("kestrine snapshot: stage+commit " + project);
  if (auto staged = stage_all(project, recommit); !staged) return std::unexpected(converted(staged.error()));
  const std::string message = records::build_checkpoint_commit_message(CheckpointKind::turn, request.prompt,
                                                                       request.turn_id, request.chat_id, *seq, ts);
  RevisionRef made;
  auto committed = commit_revision(project, message, recommit);
  if (!committed) {
    if (recommit || !committed.error().op_detail_contains("Nothing staged for commit")) {
      return std::unexpected(converted(committed.error()));
    }
    auto head = history_head(project);
    if (!head) return std::unexpected(converted(head.error()));
    if (!*head) return std::unexpected(converted(committed.error()));
    made = **head;
  } else {
    if (!*committed) return std::unexpected(converted(CheckpointEngineError::no_result("revision::commit")));
    made = **committed;
  }

  if (request.screenshot_path) copy_thumbnail(project, made.revision, *request.screenshot_path);
  if (request.scene_graph_path && is_present(*request.scene_graph_path)) {
    auto copied = paths::copy_file_atomic(*request.scene_graph_path, paths.graph_path(made.revision), *options_.file_ops);
    if (!copied) {
      const std::string text = IoFailure::from_code(copied.error()).text;
      support::warn("[checkpoints] scene-graph copy failed (non-fatal): " + text);
      support::report_with_detail("scene_graph_copy_failed", text);
    }
  }
  Checkpoint checkpoint;
  checkpoint.id = made.revision;
  checkpoint.seq = made.revision_number;
  checkpoint.timestamp = ts;
  checkpoint.prompt = request.prompt;
  checkpoint.turn_id = request.turn_id;
  checkpoint.chat_id = request.chat_id;
  checkpoint.kind = CheckpointKind::turn;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->monotonic_now() - started).count();
  support::breadcrumb("kestrine snapshot: done in " + std::to_string(elapsed) + "ms " + project);
  return std::optional<Checkpoint>(std::move(checkpoint));
}

// --- restore and variation reset -------------------------------------------------------------------

namespace {

// Brings the working copy to `target`, copies its scene to `destination`, and returns to `anchor`.
// The scene the working copy holds before (the anchor's, in a restore) keeps a second name in the
// store's staging folder meanwhile and is put back before the way back, which then finds it done
// instead of writing the whole scene again.
SyncCopyOutcome sync_copy_restore_anchor(CheckpointEngine& engine, std::string_view project, std::string_view target,
                                         std::string_view anchor, const fs::path& destination,
                                         fs_atomic::FileOps& ops) {
  const auto paths = engine.project_paths(project);
  paths::ensure_tmp_dir(paths.root);
  KeptScene kept(paths.repo_scene_path(), paths::tmp_dir(paths.root) / (std::string(project) + ".kept-scene"));
  if (auto synced = engine.sync_revision(project, target); !synced) {
    return SyncCopyOutcome{"target_sync", std::nullopt, synced.error()};
  }
  // The target's scene becomes the copy under a second name where the file system allows it: the
  // put-back below takes the working copy's name from it, and what the library wrote is not
  // written again. Elsewhere it is copied.
  const bool linked = kept.holds() && !paths::link_to_fresh_name(paths.repo_scene_path(), destination, ops);
  std::optional<CheckpointEngineError> copy_error;
  if (!linked) {
    if (const auto error = paths::copy_to_fresh_file(paths.repo_scene_path(), destination, ops)) {
      copy_error = CheckpointEngineError::io(error);
    }
  }
  // The target's scene that the put-back replaces is freed while the way back runs (a linked one
  // lives on as the copy).
  paths::ReplacedFile target_scene;
  const bool put_back = kept.put_back(linked ? nullptr : &target_scene);
  const std::jthread releasing = release_alongside(std::move(target_scene));
  // Not put back, the working copy still names the linked file, which the way back could leave
  // there: the copy gets bytes of its own.
  if (linked && !put_back) {
    if (const auto error = paths::copy_to_fresh_file(paths.repo_scene_path(), destination, ops)) {
      copy_error = CheckpointEngineError::io(error);
    }
  }
  auto back = engine.sync_revision(project, anchor);
  if (!copy_error && back) return {};
  if (copy_error && back) return SyncCopyOutcome{"scene_copy", copy_error, std::nullopt};
  if (!copy_error) return SyncCopyOutcome{"anchor_sync", std::nullopt, back.error()};
  return SyncCopyOutcome{"operation_and_anchor_sync", copy_error, back.error()};
}

CheckpointEngineError finish_sync_copy(std::string_view project, std::string_view operation, std::string_view target,
                                       std::string_view anchor, std::string_view report_code,
                                       const SyncCopyOutcome& outcome) {
  if (outcome.label == "target_sync") return *outcome.sync_error;
  if (outcome.label == "scene_copy") {
    support::breadcrumb("kestrine " + std::string(operation) + ": operation failed; original anchor restored");
    return *outcome.copy_error;
  }
  support::report_restore_failure(project, report_code, operation, target, anchor);
  if (outcome.label == "anchor_sync") return *outcome.sync_error;
  return CheckpointEngineError::rollback_failed(*outcome.copy_error, *outcome.sync_error);
}

}  // namespace

StoreResult<fs::path> CheckpointEngine::replace_user_file(const fs::path& temporary, const fs::path& blend_path,
                                                          std::string_view fsync_stage, std::string_view rename_stage,
                                                          bool staged) {
  auto fail = [&](std::string_view stage, std::error_code error) {
    const auto engine_error = CheckpointEngineError::io(error);
    return staged ? CheckpointStoreError::staged(engine_error, stage) : converted(engine_error);
  };
  auto& ops = *options_.file_ops;
  auto fd = ops.open(temporary, O_WRONLY, 0);
  if (!fd) return std::unexpected(fail(fsync_stage, fd.error()));
  std::error_code error = ops.fsync(*fd);
  const std::error_code closed = ops.close(*fd);
  if (!error) error = closed;
  if (error) return std::unexpected(fail(fsync_stage, error));
  if (auto renamed = ops.rename(temporary, blend_path)) return std::unexpected(fail(rename_stage, renamed));
  const fs::path folder = blend_path.parent_path();
  if (auto synced = paths::sync_folder(folder.empty() ? fs::path(".") : folder, ops)) {
    return std::unexpected(fail(rename_stage, synced));
  }
  return blend_path;
}

StoreResult<RestoreOutcome> CheckpointEngine::restore_checkpoint(std::string_view project, std::string_view target) {
  if (auto bad = check_ids(project, target)) return std::unexpected(*bad);
  std::lock_guard lock(support::engine_lock());
  const auto paths = project_paths(project);
  if (!names_directory(paths.repo_dot_dir())) return std::unexpected(CheckpointStoreError::project_not_found(std::string(project)));
  auto meta = read_project_meta(project);
  if (!meta) return std::unexpected(CheckpointStoreError::project_not_found(std::string(project)));
  const fs::path blend_path = meta->blend_path;

  // The listing's head numbers the pre-restore commit.
  KnownHead known_head;
  auto history = list_history(project, &known_head);
  if (!history) return std::unexpected(CheckpointStoreError::staged(history.error(), "history"));
  auto found = std::find_if(history->begin(), history->end(), [&](const Checkpoint& c) { return c.id == target; });
  if (found == history->end()) return std::unexpected(CheckpointStoreError::checkpoint_not_found(std::string(target)));
  const Checkpoint restored = *found;

  support::breadcrumb("kestrine restore: pre-restore commit");
  auto seq = next_revision_number(project, known_head);
  if (!seq) return std::unexpected(CheckpointStoreError::staged(seq.error(), "pre_restore_seq"));
  const std::string ts = format_rfc3339_utc(options_.clock->wall_now());
  const std::string title = std::string(records::kPreRestorePromptPrefix) + std::string(target);
  paths::ReplacedFile working_scene;
  if (auto copied = paths::copy_file_atomic(blend_path, paths.repo_scene_path(), *options_.file_ops, &working_scene);
      !copied) {
    return std::unexpected(CheckpointStoreError::staged(CheckpointEngineError::io(copied.error()), "pre_restore_copy"));
  }
  const std::jthread releasing = release_alongside(std::move(working_scene));
  if (auto staged = stage_all(project, true); !staged) {
    return std::unexpected(CheckpointStoreError::staged(staged.error(), "pre_restore_stage"));
  }
  const std::string message = records::build_checkpoint_commit_message(CheckpointKind::pre_restore, title, std::nullopt,
                                                                       std::nullopt, *seq, ts);
  auto committed = commit_revision(project, message, true);
  if (!committed) return std::unexpected(CheckpointStoreError::staged(committed.error(), "pre_restore_commit"));
  if (!*committed) {
    return std::unexpected(
        CheckpointStoreError::staged(CheckpointEngineError::no_result("revision::commit"), "pre_restore_commit"));
  }
  RestoreOutcome outcome;
  outcome.pre_restore.id = (*committed)->revision;
  outcome.pre_restore.seq = (*committed)->revision_number;
  outcome.pre_restore.timestamp = ts;
  outcome.pre_restore.prompt = title;
  outcome.pre_restore.kind = CheckpointKind::pre_restore;
  outcome.pre_restore.restored_target = std::string(target);
  outcome.restored = restored;
  outcome.blend_path = blend_path;
  const std::string anchor = (*committed)->revision;

  const fs::path temporary = paths::append_path_suffix(blend_path, ".restore-tmp");
  RemoveOnExit remove_temporary(temporary);
  support::breadcrumb("kestrine restore: sync target, copy, restore anchor");
  const auto copy = sync_copy_restore_anchor(*this, project, target, anchor, temporary, *options_.file_ops);
  if (!copy.label.empty()) {
    const auto error = finish_sync_copy(project, "restore", target, anchor, "restore_anchor_restore_failed", copy);
    return std::unexpected(CheckpointStoreError::staged(error, copy.label));
  }
  auto replaced = replace_user_file(temporary, blend_path, "scene_fsync", "scene_rename", true);
  if (!replaced) return std::unexpected(replaced.error());
  return outcome;
}

StoreResult<fs::path> CheckpointEngine::reset_to_variation(std::string_view project, std::string_view variation) {
  if (auto bad = check_ids(project, variation)) return std::unexpected(*bad);
  std::lock_guard lock(support::engine_lock());
  const auto paths = project_paths(project);
  if (!names_directory(paths.repo_dot_dir())) return std::unexpected(CheckpointStoreError::project_not_found(std::string(project)));
  auto meta = read_project_meta(project);
  if (!meta) return std::unexpected(CheckpointStoreError::project_not_found(std::string(project)));
  const fs::path blend_path = meta->blend_path;
  auto history = list_history(project);
  if (!history) return std::unexpected(converted(history.error()));
  if (std::none_of(history->begin(), history->end(), [&](const Checkpoint& c) { return c.id == variation; })) {
    return std::unexpected(CheckpointStoreError::checkpoint_not_found(std::string(variation)));
  }
  auto head = history_head(project);
  if (!head) return std::unexpected(converted(head.error()));
  if (!*head) return std::unexpected(CheckpointStoreError::checkpoint_not_found(std::string(variation)));
  const std::string anchor = (*head)->revision;
  const fs::path temporary = paths::append_path_suffix(blend_path, ".variation-reset-tmp");
  RemoveOnExit remove_temporary(temporary);
  support::breadcrumb("kestrine variation reset: sync base, copy, restore anchor");
  const auto copy = sync_copy_restore_anchor(*this, project, variation, anchor, temporary, *options_.file_ops);
  if (!copy.label.empty()) {
    const auto error = finish_sync_copy(project, "variation_reset", variation, anchor,
                                        "variation_reset_anchor_restore_failed", copy);
    return std::unexpected(converted(error));
  }
  return replace_user_file(temporary, blend_path, "scene_fsync", "scene_rename", false);
}

// --- verify ----------------------------------------------------------------------------------------

StoreResult<VerifyOutcome> CheckpointEngine::verify_checkpoint_store(std::string_view project, bool check_history,
                                                                     bool repair) {
  if (auto bad = check_ids(project, std::nullopt)) return std::unexpected(*bad);
  std::lock_guard lock(support::engine_lock());
  if (!names_directory(project_paths(project).repo_dot_dir())) {
    return std::unexpected(CheckpointStoreError::io(IoFailure{std::make_error_code(std::errc::no_such_file_or_directory),
                                                              "checkpoint project " + std::string(project) + " not found"}));
  }
  std::uint64_t repaired_count = 0;
  bool unrepaired = false;
  if (check_history) {
    auto history = list_history(project);
    if (!history) return std::unexpected(converted(history.error()));
    std::set<FileAddress> fragments;
    for (const auto& entry : *history) {
      auto address = file_info(project, entry.id);
      if (!address) return std::unexpected(converted(address.error()));
      fragments.insert(*address);
    }
    for (const auto& fragment : fragments) {
      auto checked = verify_fragment(project, fragment, repair);
      if (!checked) return std::unexpected(converted(checked.error()));
      if (!*checked) continue;
      if (!repair) {
        unrepaired = true;
        continue;
      }
      auto again = verify_fragment(project, fragment, false);
      if (again && !*again) {
        ++repaired_count;
      } else {
        unrepaired = true;
      }
    }
  }
  api::KestrineRepositoryVerifyStateArgs args{};
  args.heal = repair ? 1 : 0;
  auto state = run_kestrine_op("repository::verify_state", OpKind::verify_state,
                               options_.operations.repository_verify_state, project_globals(project), args);
  std::optional<CheckpointEngineError> state_error;
  if (!state) {
    state_error = state.error();
  } else if (!state->verify_state.ended) {
    state_error = CheckpointEngineError::no_result("repository::verify_state");
  } else if (state->verify_state.healed) {
    ++repaired_count;
  }
  if (state_error && !unrepaired) return std::unexpected(converted(*state_error));
  VerifyOutcome outcome;
  outcome.unrepaired = unrepaired;
  outcome.intact = !unrepaired;
  outcome.repaired = repaired_count > 0;
  if (unrepaired) {
    outcome.message = "Checkpoint data could not be fully repaired";
  } else if (repaired_count > 0) {
    outcome.message = "Repaired " + std::to_string(repaired_count) + " integrity issue" + (repaired_count == 1 ? "" : "s");
  }
  return outcome;
}

// --- prune and delete ----------------------------------------------------------------------------

StoreResult<PruneOutcome> CheckpointEngine::prune_checkpoints(std::string_view project, std::uint64_t keep,
                                                           bool after_turn) {
  if (auto bad = check_ids(project, std::nullopt)) return std::unexpected(*bad);
  std::lock_guard lock(support::engine_lock());
  const auto paths = project_paths(project);
  if (!names_directory(paths.repo_dot_dir())) return PruneOutcome{};
  auto history = list_history(project);
  if (!history) return std::unexpected(converted(history.error()));
  auto variations = load_variations(project);
  if (!variations) return std::unexpected(converted(variations.error()));
  auto head = history_head(project);
  if (!head) return std::unexpected(converted(head.error()));

  keep = std::max<std::uint64_t>(keep, 1);
  std::vector<std::string> primary;
  for (const auto& entry : *history) {
    if (entry.kind == CheckpointKind::turn && !variations->checkpoints.contains(entry.id)) primary.push_back(entry.id);
  }
  std::set<std::string> doomed_primary;
  if (primary.size() > keep) doomed_primary.insert(primary.begin(), primary.end() - static_cast<std::ptrdiff_t>(keep));
  std::set<std::string> doomed = doomed_primary;
  for (const auto& entry : *history) {
    if (auto record = variations->checkpoints.find(entry.id); record != variations->checkpoints.end()) {
      if (doomed_primary.contains(record->second.base_id)) doomed.insert(entry.id);
    } else if (entry.restored_target && doomed_primary.contains(*entry.restored_target)) {
      doomed.insert(entry.id);
    }
  }
  if (*head) doomed.erase((*head)->revision);
  std::vector<std::string> candidates;
  for (const auto& entry : *history) {
    if (doomed.contains(entry.id)) candidates.push_back(entry.id);
  }
  if (candidates.empty()) return PruneOutcome{};

  // Everything kept still reaches its scene: a doomed checkpoint whose scene is byte for byte that
  // of one that stays (a kept checkpoint or variation, the head, which the working copy holds) is
  // hidden without its content being touched. Chunks a doomed scene shares with a kept one are
  // kept by the library's obliterate, which leaves every fragment that a live list still names.
  auto scene_address = [&](const std::string& id) { return scene_content_address(project, id); };
  std::set<std::string> kept_scenes;
  for (const auto& entry : *history) {
    if (doomed.contains(entry.id)) continue;
    auto address = scene_address(entry.id);
    if (!address) return std::unexpected(converted(address.error()));
    kept_scenes.insert(std::move(*address));
  }
  if (*head) {
    auto address = scene_address((*head)->revision);
    if (!address) return std::unexpected(converted(address.error()));
    kept_scenes.insert(std::move(*address));
  }
  // A working copy left off its head (a restore cut short) keeps its revision's scene too.
  auto working = current_revision(project);
  if (!working) return std::unexpected(converted(working.error()));
  if (*working && !(*working)->empty() && (!*head || **working != (*head)->revision)) {
    auto address = scene_address(**working);
    if (!address) return std::unexpected(converted(address.error()));
    kept_scenes.insert(std::move(*address));
  }
  std::set<std::string> obliterated_scenes;

  const std::optional<std::uint64_t> before =
      after_turn ? std::nullopt : common::folder_tree_size(paths.project_dir());
  // The history, the head and the variations were read under the engine-wide lock, which this
  // pass holds to its end: nothing moves them meanwhile.
  for (const auto& id : candidates) {
    if (*head && (*head)->revision == id) {
      return std::unexpected(invalid_input("refusing to obliterate the current checkpoint head"));
    }
    auto address = scene_address(id);
    if (!address) return std::unexpected(converted(address.error()));
    // Hidden first, then obliterated: a crash in between leaves content no listed checkpoint
    // shows, never a listed checkpoint without its content.
    auto hidden = load_obliterated(project);
    if (!hidden) return std::unexpected(converted(hidden.error()));
    hidden->insert(id);
    const std::vector<std::string> ids(hidden->begin(), hidden->end());
    if (auto written = support::write_json_file_atomic(paths.obliterated_path(), layer::to_pretty(ids), *options_.file_ops);
        !written) {
      return std::unexpected(converted(written.error()));
    }
    if (!kept_scenes.contains(*address) && obliterated_scenes.insert(*address).second) {
      api::KestrineFileObliterateArgs args{};
      args.address = api::KestrineString::make(*address);
      auto obliterated_run = run_kestrine_op("file::obliterate", OpKind::nothing, options_.operations.file_obliterate,
                                             project_globals(project), args);
      if (!obliterated_run) return std::unexpected(converted(obliterated_run.error()));
    }
    for (const fs::path& artefact : {paths.project_dir() / id, paths.project_dir() / "checkpoints" / id}) {
      std::error_code error;
      fs::remove_all(artefact, error);
      if (error && error != std::errc::no_such_file_or_directory) {
        support::warn("[checkpoints] checkpoint artifact cleanup failed for " + artefact.string() + ": " +
                      IoFailure::from_code(error).text);
      }
    }
    for (const fs::path& artefact : {paths.thumb_path(id), paths.graph_path(id)}) {
      std::error_code error;
      fs::remove(artefact, error);
      if (error && error != std::errc::no_such_file_or_directory) {
        support::warn("[checkpoints] checkpoint artifact cleanup failed for " + artefact.string() + ": " +
                      IoFailure::from_code(error).text);
      }
    }
    if (auto labels = load_labels(project); !labels) {
      support::warn("[checkpoints] label cleanup failed (non-fatal): " + labels.error().text());
    } else if (labels->erase(id) > 0) {
      if (auto written = write_labels(project, *labels); !written) {
        support::warn("[checkpoints] label cleanup failed (non-fatal): " + written.error().text());
      }
    }
    if (auto current = load_variations(project); !current) {
      support::warn("[checkpoints] variation cleanup failed (non-fatal): " + current.error().text());
    } else if (current->checkpoints.erase(id) > 0) {
      for (auto& [set_id, state] : current->sets) {
        if (state.kept_id == id) {
          state.kept_id.reset();
          state.resolved = false;
        }
      }
      std::erase_if(current->sets, [&](const auto& set) {
        return std::none_of(current->checkpoints.begin(), current->checkpoints.end(),
                            [&](const auto& record) { return record.second.set_id == set.first; });
      });
      if (auto written = write_variations(project, *current); !written) {
        support::warn("[checkpoints] variation cleanup failed (non-fatal): " + written.error().text());
      }
    }
  }
  // The obliterated payloads gave their room back as they went; a turn's pass leaves the store's
  // size-bound collection to its periodic maintenance.
  if (after_turn) return PruneOutcome{candidates.size(), 0};
  api::KestrineRepositoryGcArgs gc_args{};
  auto collected = run_kestrine_op("repository::gc", OpKind::nothing, options_.operations.repository_gc,
                                   project_globals(project), gc_args);
  if (!collected) return std::unexpected(converted(collected.error()));
  if (auto after_head = history_head(project); !after_head) {
    support::report_project_event(project, "gc_corrupted_repo", after_head.error().text());
  }
  // A size that could not be measured frees nothing rather than the whole project.
  const std::optional<std::uint64_t> after = common::folder_tree_size(paths.project_dir());
  const std::uint64_t freed = before && after && *before > *after ? *before - *after : 0;
  return PruneOutcome{candidates.size(), freed};
}

StoreResult<void> CheckpointEngine::delete_project(std::string_view project) {
  if (auto bad = check_ids(project, std::nullopt)) return std::unexpected(*bad);
  std::lock_guard lock(support::engine_lock());
  if (auto flushed = flush_library(); !flushed) {
    support::warn("[checkpoints] delete_project " + std::string(project) +
                  " flush failed; proceeding with removal: " + flushed.error().text());
    support::report_engine_failure(flushed.error(), "delete_project_flush_failed");
  }
  if (auto removed = remove_folder_with_retry(project_paths(project).project_dir())) {
    const auto failure = IoFailure::from_code(removed);
    support::warn("[checkpoints] delete_project " + std::string(project) + " failed after 6 retries: " + failure.text);
    return std::unexpected(CheckpointStoreError::io(failure));
  }
  (void)paths::sync_folder(root_, *options_.file_ops);
  return {};
}

StoreResult<void> CheckpointEngine::write_checkpoint_scene(std::string_view project, std::string_view checkpoint,
                                                           const fs::path& output) {
  if (auto bad = check_ids(project, checkpoint)) return std::unexpected(*bad);
  std::lock_guard lock(support::engine_lock());
  if (!names_directory(project_paths(project).repo_dot_dir())) {
    return std::unexpected(CheckpointStoreError::project_not_found(std::string(project)));
  }
  api::KestrineFileWriteArgs args{};
  args.path = api::KestrineString::make(project_paths(project).repo_scene_path().string());
  args.revision = api::KestrineString::make(checkpoint);
  args.output = api::KestrineString::make(output.string());
  auto run = run_kestrine_op("file::write", OpKind::nothing, options_.operations.file_write, project_globals(project),
                             args);
  if (!run) return std::unexpected(converted(run.error()));
  return {};
}

// --- variations ------------------------------------------------------------------------------------

StoreResult<void> CheckpointEngine::keep_variation(std::string_view project, std::string_view set_id,
                                                   std::string_view kept_id) {
  if (auto bad = check_ids(project, std::nullopt)) return std::unexpected(*bad);
  std::lock_guard lock(support::engine_lock());
  auto variations = load_variations(project);
  if (!variations) return std::unexpected(converted(variations.error()));
  const auto record = variations->checkpoints.find(std::string(kept_id));
  if (record == variations->checkpoints.end() || record->second.set_id != set_id ||
      record->second.role == records::VariationRole::internal) {
    return std::unexpected(invalid_input("checkpoint " + std::string(kept_id) + " is not a variation in set " +
                                         std::string(set_id)));
  }
  const auto state = variations->sets.find(std::string(set_id));
  if (state == variations->sets.end()) {
    return std::unexpected(CheckpointStoreError::io(IoFailure{std::make_error_code(std::errc::no_such_file_or_directory),
                                                              "variation set not found: " + std::string(set_id)}));
  }
  state->second.resolved = true;
  state->second.kept_id = std::string(kept_id);
  if (auto written = write_variations(project, *variations); !written) return std::unexpected(converted(written.error()));
  return {};
}

StoreResult<void> CheckpointEngine::relabel_checkpoint(std::string_view project, std::string_view checkpoint,
                                                       std::string_view label) {
  if (auto bad = check_ids(project, checkpoint)) return std::unexpected(*bad);
  std::lock_guard lock(support::engine_lock());
  auto labels = load_labels(project);
  if (!labels) return std::unexpected(converted(labels.error()));
  (*labels)[std::string(checkpoint)] = std::string(label);
  if (auto written = write_labels(project, *labels); !written) return std::unexpected(converted(written.error()));
  return {};
}

StoreResult<void> CheckpointEngine::add_variation_record(std::string_view project, std::string_view checkpoint,
                                                         const records::VariationRecord& record) {
  if (auto bad = check_ids(project, checkpoint)) return std::unexpected(*bad);
  std::lock_guard lock(support::engine_lock());
  auto variations = load_variations(project);
  if (!variations) return std::unexpected(converted(variations.error()));
  variations->checkpoints[std::string(checkpoint)] = record;
  variations->sets.try_emplace(record.set_id);
  if (auto written = write_variations(project, *variations); !written) return std::unexpected(converted(written.error()));
  return {};
}

StoreResult<std::optional<std::string>> CheckpointEngine::variation_set_label(std::string_view project,
                                                                              std::string_view set_id) const {
  if (auto bad = check_ids(project, std::nullopt)) return std::unexpected(*bad);
  auto variations = load_variations(project);
  if (!variations) return std::unexpected(converted(variations.error()));
  for (const auto& [id, record] : variations->checkpoints) {
    if (record.set_id == set_id) return std::optional<std::string>(record.set_label);
  }
  return std::optional<std::string>{};
}

}  // namespace vellumo::core::checkpoints::kestrine::engine
