// The checkpoint store as the front end manages it: a project's summary, the project list and
// its total size, verify with recovery, reclaim by the retention limit, the retention write and
// the deletion of a project. Blocking: callers on a runtime run these through
// `common::async::run_blocking`. A project id from outside is checked where it comes in (the
// commands); these take its checked form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/checkpoints/kestrine/engine/engine.h"
#include "src/core/checkpoints/kestrine/engine/scene_port.h"
#include "src/core/checkpoints/records/checkpoint_records.h"

namespace vellumo::core::checkpoints {

// The project's summary; nothing when the folder holds neither a repository nor a project.json.
// A damaged project.json is written again (from its copy, or from `open_blend_path` when that is
// the project's file) and reported; one that cannot be, an unreadable history or variation sets
// are named in `damage`, the project listed all the same.
std::optional<records::ProjectSummary> project_summary(kestrine::engine::CheckpointEngine& engine,
                                                       const records::ProjectId& project_id,
                                                       const std::optional<std::string>& open_blend_path = std::nullopt,
                                                       const std::optional<std::string>& blender_version = std::nullopt);

// Every project of the store root with a summary, most recently edited first (projects without
// checkpoints last, equal keys in listing order); no root yet is an empty store. A root that is
// there but cannot be listed, whole, is the error naming it: never a shorter list.
std::expected<std::vector<records::ProjectSummary>, std::string> list_project_summaries(
    kestrine::engine::CheckpointEngine& engine);

// The sum of the listed projects' sizes and their number; the listing's error when it fails.
std::expected<records::StorageSummary, std::string> storage_summary(kestrine::engine::CheckpointEngine& engine);

// The summary of the project Blender has open; nothing when Blender cannot be asked, has no
// saved file, or nothing of the project was ever checkpointed.
std::optional<records::ProjectSummary> current_project_summary(kestrine::engine::CheckpointEngine& engine,
                                                               kestrine::engine::ScenePort& scene);

// Verification with repair; whatever it finds damaged is named in the outcome and left in place
// (a repository of which nothing can be read is `unrecoverable`, and stays where it is too).
// The id refusal is the only failure; a failed verification is answered in the outcome.
std::expected<records::VerifyOutcome, std::string> verify_project(kestrine::engine::CheckpointEngine& engine,
                                                                  const records::ProjectId& project_id);

// Prunes the project to its retention limit.
std::expected<records::ReclaimResult, std::string> reclaim_project(kestrine::engine::CheckpointEngine& engine,
                                                                   const records::ProjectId& project_id);

// Stores the retention limit (0 is stored as 1).
std::expected<void, std::string> set_project_retention(kestrine::engine::CheckpointEngine& engine,
                                                       const records::ProjectId& project_id, std::uint64_t keep);

// Removes the project's folder and repository.
std::expected<void, std::string> delete_checkpoint_project(kestrine::engine::CheckpointEngine& engine,
                                                           const records::ProjectId& project_id);

}  // namespace vellumo::core::checkpoints
