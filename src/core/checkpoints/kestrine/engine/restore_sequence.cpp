/*
 * Runs a checkpoint restore from the first look at the open file to the answer for the front end,
 * with the reporting that goes with it. Failures before or in the engine's restore end the
 * sequence with an error string; once that restore has succeeded, later trouble only changes
 * fields of a successful result. The reporting helpers turn codes, phases and store errors into
 * tags and pass them to logging under one area. State is handed along through arguments and return
 * values, so the order of the steps in the last function is what holds the sequence together.
 */
#include "src/core/checkpoints/kestrine/engine/restore_sequence.h"

#include "src/core/checkpoints/paths/store_paths.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::checkpoints::kestrine::engine {

namespace {

constexpr std::string_view kArea = "checkpoints";

// Returns a view into the caller's text, so that text must outlive the result. Blank or empty
// input gives an empty view. For "  a b\n", first is 2 and last is 4, so the length is 4 - 2 + 1 =
// 3 and "a b" remains.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

std::string_view error_class(const CheckpointStoreError& failure) {
  switch (failure.kind()) {
    case CheckpointStoreError::Kind::Io: return "io";
    case CheckpointStoreError::Kind::Serialization: return "serialization";
    case CheckpointStoreError::Kind::ProjectNotFound: return "project_not_found";
    case CheckpointStoreError::Kind::CheckpointNotFound: return "checkpoint_not_found";
    case CheckpointStoreError::Kind::SourceBlendMissing: return "source_blend_missing";
    case CheckpointStoreError::Kind::InvalidProjectId: return "invalid_project_id";
  }
  // Reached only for a kind that matches none of the cases, so the tag still gets a value.
  return "other";
}

}  // namespace

void report_restore_phase_failure(std::string_view code, std::string_view phase, std::string_view project,
                                  std::string_view checkpoint) {
  logging::ReportMap tags{{"operation", "restore"},
                          {"restore-phase", std::string(phase)},
                          {"project-hash", std::string(project)},
                          {"checkpoint-id", std::string(checkpoint)}};
  logging::report_handled_error_with_detail(kArea, code, std::nullopt, tags);
}

void report_restore_warning(std::string_view code, std::string_view text, std::string_view project,
                            std::string_view checkpoint) {
  logging::ReportMap tags{{"project-hash", std::string(project)}, {"checkpoint-id", std::string(checkpoint)}};
  logging::report_handled_warning_with_detail(kArea, code, text, tags);
}

void report_checkpoint_failure(std::string_view code, std::string_view operation, const CheckpointStoreError& failure,
                               std::string_view project, std::string_view checkpoint) {
  logging::ReportMap tags{{"operation", std::string(operation)},
                          {"error-class", std::string(error_class(failure))},
                          {"project-hash", std::string(project)},
                          {"checkpoint-id", std::string(checkpoint)}};
  // The stage tag is added only when the failure carries a stage; otherwise the key is absent
  // rather than blank.
  if (failure.stage()) tags["restore-stage"] = *failure.stage();
  logging::report_handled_error_with_detail(kArea, code, failure.text(), tags);
}

std::optional<std::string> check_open_project_for_restore(ScenePort& scene, std::string_view project,
                                                          std::string_view checkpoint, std::string_view phase) {
  std::optional<std::string> code;
  auto info = scene.get_info();
  // The path is a view into the string held by info, which therefore has to stay alive until the
  // comparison below. A path of blanks alone trims to empty and counts as no saved file.
  const std::string_view path = info && info->filepath ? trimmed(*info->filepath) : std::string_view{};
  if (path.empty()) {
    code = "restore_project_unavailable";
  } else if (records::project_id_for_path(path) != project) {
    code = "restore_project_changed";
  }
  if (code) report_restore_phase_failure(*code, phase, project, checkpoint);
  return code;
}

// Converts the engine's outcome to the records type of the same name. The unrepaired flag has no
// counterpart there, so a caller that needs it must read it from the engine's outcome.
records::VerifyOutcome front_end_outcome(const VerifyOutcome& verify) {
  records::VerifyOutcome outcome;
  outcome.ok = verify.intact;
  outcome.healed = verify.repaired;
  outcome.unrecoverable = verify.unreadable;
  outcome.detail = verify.message;
  return outcome;
}

records::RestoreResult build_restore_result(std::string_view project, const RestoreOutcome& outcome, bool reverted,
                                            const VerifyOutcome& verify) {
  records::RestoreResult result;
  result.project_id = std::string(project);
  result.restored = outcome.restored;
  result.pre_restore = outcome.pre_restore;
  result.blend_path = outcome.blend_path.string();
  result.reverted = reverted;
  result.health = front_end_outcome(verify);
  // Reporting hangs on unrepaired alone, not on ok: a result can be not intact and still pass
  // without a report here.
  if (verify.unrepaired) {
    logging::ReportMap tags{{"project-hash", std::string(project)}, {"checkpoint-id", outcome.restored.id}};
    logging::report_handled_error_with_detail(kArea, "restore_verify_failed", verify.message, tags);
  }
  return result;
}

// The error string is either a code from the open-project check or the engine's own failure text,
// so callers can't treat it as a code in every case.
std::expected<records::RestoreResult, std::string> restore_checkpoint_with_reload(
    CheckpointEngine& engine, ScenePort& scene, const ProjectId& project, std::string_view checkpoint,
    const std::function<void()>& checkpoints_updated) {
  if (auto code = check_open_project_for_restore(scene, project, checkpoint, "before_capture")) {
    return std::unexpected(*code);
  }
  paths::prepare_checkpoint_tmp_dir(engine.root());
  const std::optional<fs::path> thumbnail = scene.capture_thumbnail(engine.root(), project.text());
  // Checked again because the open file can change while the thumbnail is taken. Up to this point
  // the engine has not been asked to restore, so stopping is still possible.
  if (auto code = check_open_project_for_restore(scene, project, checkpoint, "before_restore")) {
    return std::unexpected(*code);
  }
  auto restored = engine.restore_checkpoint(project, checkpoint);
  if (!restored) {
    report_checkpoint_failure("restore_failed", "restore", restored.error(), project, checkpoint);
    return std::unexpected(restored.error().text());
  }
  // A checkpoint that held the scene already keeps its own picture.
  if (thumbnail && restored->pre_restore_made) engine.copy_thumbnail(project, restored->pre_restore.id, *thumbnail);

  bool reverted = false;
  // Stays empty unless a reload supplies a count, which keeps "not known" apart from zero missing
  // images.
  std::optional<std::uint64_t> missing_images;
  // From here the restore has already happened, so a changed project or a failed reload is
  // reported but not returned as an error; reverted simply stays false.
  if (!check_open_project_for_restore(scene, project, checkpoint, "before_reload")) {
    auto reloaded = scene.reload_project_file(restored->blend_path);
    if (!reloaded) {
      report_restore_phase_failure("bridge_revert_failed", "before_reload", project, checkpoint);
    } else {
      reverted = true;
      missing_images = *reloaded;
      if (missing_images && *missing_images != 0) {
        report_restore_warning("missing_external_images", "Restored scene references missing image files", project,
                               checkpoint);
      }
    }
  }
  // An empty function is skipped, since calling one would throw. The call comes before
  // verification, so it doesn't depend on how that check ends.
  if (checkpoints_updated) checkpoints_updated();
  VerifyOutcome verify;
  if (auto verified = engine.verify_checkpoint_store(project, false, true)) {
    verify = *verified;
  } else {
    // A check that could not run says nothing about the store: not intact, not unrecoverable,
    // and the reason in the detail.
    verify.intact = false;
    // With this false, build_restore_result doesn't report remaining damage for a check that never
    // ran.
    verify.unrepaired = false;
    verify.message = verified.error().text();
  }
  // A scene kept as a file where no checkpoint could hold it is told with the health, first.
  if (restored->kept_told) {
    verify.intact = false;
    // With kept_told "A" and a message "B" the detail becomes "A; B"; without a message it is just
    // "A".
    verify.message = verify.message ? *restored->kept_told + "; " + *verify.message : *restored->kept_told;
  }
  // Built only after verify has its final values, because they are copied into the result's health
  // here.
  auto result = build_restore_result(project, *restored, reverted, verify);
  result.missing_external_images = missing_images;
  return result;
}

}  // namespace vellumo::core::checkpoints::kestrine::engine
