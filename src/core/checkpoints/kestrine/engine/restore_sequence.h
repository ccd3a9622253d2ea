// The restore as the user asks for it: the open-project checks around it, a thumbnail of the
// scene before it, the engine's restore, the reload of the restored file in Blender, the
// missing-images warning and a verification afterwards. Blocking; the scene is reached through the
// engine's scene port.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/checkpoints/kestrine/engine/engine.h"
#include "src/core/checkpoints/kestrine/engine/scene_port.h"
#include "src/core/checkpoints/records/checkpoint_records.h"

namespace vellumo::core::checkpoints::kestrine::engine {

// Nothing when Blender's open file is the project's; else "restore_project_unavailable" (no saved
// file, or Blender could not be asked) or "restore_project_changed", reported first under `phase`.
std::optional<std::string> check_open_project_for_restore(ScenePort& scene, std::string_view project,
                                                          std::string_view checkpoint, std::string_view phase);

void report_restore_phase_failure(std::string_view code, std::string_view phase, std::string_view project,
                                  std::string_view checkpoint);
void report_restore_warning(std::string_view code, std::string_view text, std::string_view project,
                            std::string_view checkpoint);
void report_checkpoint_failure(std::string_view code, std::string_view operation, const CheckpointStoreError& failure,
                               std::string_view project, std::string_view checkpoint);

// A check's outcome as the front end sees it: `ok` when intact, `healed` when something was
// repaired, `unrecoverable` only when nothing of the project can be read (damaged checkpoints
// beside whole ones are named in `detail`, with `ok` false).
records::VerifyOutcome front_end_outcome(const VerifyOutcome& verify);

// The restore's answer; damage that remains is reported as "restore_verify_failed".
records::RestoreResult build_restore_result(std::string_view project, const RestoreOutcome& outcome, bool reverted,
                                            const VerifyOutcome& verify);

// The whole restore. `checkpoints_updated` is called once when the restore itself succeeded.
std::expected<records::RestoreResult, std::string> restore_checkpoint_with_reload(
    CheckpointEngine& engine, ScenePort& scene, const ProjectId& project, std::string_view checkpoint,
    const std::function<void()>& checkpoints_updated);

}  // namespace vellumo::core::checkpoints::kestrine::engine
