// The front end's checkpoint store commands: the open project, projects and storage sizes,
// verify, reclaim, retention, project deletion and keeping a variation. The commands object is
// registered beside the checkpoint service, over the same engine and scene port.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/webview/webview.h"
#include "src/core/checkpoints/commands/store_commands.h"
#include "src/core/records/records.h"

namespace vellumo::app {

struct CheckpointStoreCommandsState {
  std::shared_ptr<core::checkpoints::CheckpointStoreCommands> commands;
};

// Registers the store commands over the registered engine and scene port, with the
// checkpoints:updated emitter (once; nothing without either).
void register_checkpoint_store_commands(platform::webview::Application& app);

using CommandAnswer = boost::asio::awaitable<std::expected<core::records::Json, std::string>>;

// checkpoints_current_project: the open project's summary, or null; never fails.
CommandAnswer checkpoints_current_project_command(const CheckpointStoreCommandsState& state);
// checkpoints_projects: every checkpointed project, most recently edited first.
CommandAnswer checkpoints_projects_command(const CheckpointStoreCommandsState& state);
// checkpoints_storage_summary: {"totalBytes", "projectCount"}.
CommandAnswer checkpoints_storage_summary_command(const CheckpointStoreCommandsState& state);
// checkpoints_verify: the outcome; fails only on a refused project id.
CommandAnswer checkpoints_verify_command(const CheckpointStoreCommandsState& state, std::string project_id);
// checkpoints_reclaim: the reclaim's result; checkpoints:updated after success.
CommandAnswer checkpoints_reclaim_command(const CheckpointStoreCommandsState& state, std::string project_id);
// checkpoints_set_retention: null.
CommandAnswer checkpoints_set_retention_command(const CheckpointStoreCommandsState& state, std::string project_id,
                                                std::uint64_t keep);
// checkpoints_delete_project: null; checkpoints:updated after success.
CommandAnswer checkpoints_delete_project_command(const CheckpointStoreCommandsState& state, std::string project_id);
// checkpoints_keep_variation: the switch's result; checkpoints:updated after success.
CommandAnswer checkpoints_keep_variation_command(const CheckpointStoreCommandsState& state,
                                                 std::optional<std::string> project_id, std::string set_id,
                                                 std::string kept_id);

}  // namespace vellumo::app
