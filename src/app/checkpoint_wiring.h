// The checkpoint pieces the shell keeps as managed state and hands to the local server: the
// restore and bisect coordinators (registered with their emitters once the server is bound) and,
// once the checkpoint engine is up, the checkpoint service the routes and commands call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/webview/webview.h"
#include "src/core/checkpoints/commands/checkpoint_service.h"
#include "src/core/checkpoints/coordinators/coordinators.h"
#include "src/core/checkpoints/kestrine/engine/scene_port.h"
#include "src/core/records/records.h"
#include "src/core/server/dispatcher.h"

namespace vellumo::app {

struct RestoreCoordinatorState {
  std::shared_ptr<core::checkpoints::RestoreCoordinator> coordinator;
};

struct BisectCoordinatorState {
  std::shared_ptr<core::checkpoints::BisectCoordinator> coordinator;
};

struct CheckpointServiceState {
  std::shared_ptr<core::checkpoints::CheckpointService> service;
};

// The engine's way to the open Blender scene (the checkpoint bridge's port over the shared Blender
// connection), registered by whoever builds it.
struct CheckpointScenePortState {
  std::shared_ptr<core::checkpoints::kestrine::engine::ScenePort> port;
};

// Creates both coordinators with the emitters of checkpoints:confirm-restore,
// checkpoints:updated and checkpoints:ask-bisect, and registers them.
void register_checkpoint_coordinators(platform::webview::Application& app);

// Registers the checkpoint service over the registered engine and scene port (once; nothing
// without either).
void register_checkpoint_service(platform::webview::Application& app);

// `base` with the checkpoint routes over the registered coordinators and service (registering the
// service first when it can).
std::shared_ptr<const core::server::RouteHandlers> with_checkpoint_routes(const core::server::RouteHandlers& base,
                                                                          platform::webview::Application& app);

// checkpoints_resolve_restore: the restore's result, null when declined, or the error text.
boost::asio::awaitable<std::expected<core::records::Json, std::string>> resolve_restore_command(
    platform::webview::Application& app, const RestoreCoordinatorState& state, std::string request_id, bool confirmed);

// checkpoints_history: the rows of `project_id`, or of the project Blender has open, newest first.
boost::asio::awaitable<std::expected<core::records::Json, std::string>> checkpoints_history_command(
    const CheckpointServiceState& state, std::optional<std::string> project_id);

// checkpoints_snapshot: one checkpoint of the open scene now (no label, head dedupe on).
boost::asio::awaitable<std::expected<core::records::Json, std::string>> checkpoints_snapshot_command(
    const CheckpointServiceState& state, std::string prompt, std::optional<std::string> turn_id,
    std::optional<std::string> chat_id, std::vector<std::string> executed_code);

// checkpoints_restore: the restore's result or its failure text; no event, no report of its own.
boost::asio::awaitable<std::expected<core::records::Json, std::string>> checkpoints_restore_command(
    const CheckpointServiceState& state, std::string project_id, std::string checkpoint_id);

// checkpoints_resolve_bisect: always succeeds, also for an unknown or expired id.
void resolve_bisect_command(const BisectCoordinatorState& state, std::string_view request_id, std::string_view answer);

}  // namespace vellumo::app
