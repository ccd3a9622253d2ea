/*
 * Connects the front end's store commands to one shared commands object built over the checkpoint
 * engine and scene port. Registration puts that object in the application's state; each command
 * then copies the shared pointer, awaits one call and turns the result into JSON. Where the call
 * can fail, its error text goes to the front end unchanged.
 */
#include "src/app/checkpoint_store_wiring.h"

#include "src/app/checkpoint_wiring.h"
#include "src/app/events/emit.h"
#include "src/app/events/emitters.h"
#include "src/core/checkpoints/kestrine/engine/engine_state.h"

namespace vellumo::app {

namespace ck = core::checkpoints;
using core::records::Json;

// The engine and scene port states must be registered first. If either is absent or holds a null
// pointer, nothing is registered, and a later call can try again.
void register_checkpoint_store_commands(platform::webview::Application& app) {
  if (app.try_state<CheckpointStoreCommandsState>()) return;
  auto* engine = app.try_state<ck::kestrine::engine::CheckpointEngineState>();
  auto* scene = app.try_state<CheckpointScenePortState>();
  if (!engine || !engine->engine || !scene || !scene->port) return;
  // The commands object gets the engine and port pointers themselves, so both are shared with
  // whoever registered them.
  app.try_manage(CheckpointStoreCommandsState{std::make_shared<ck::CheckpointStoreCommands>(
      engine->engine, scene->port, make_emit_checkpoints_updated(app_event_emitter(app)))});
}

CommandAnswer checkpoints_current_project_command(const CheckpointStoreCommandsState& state) {
  // This local copy keeps the commands object alive across the suspension, even if the state goes
  // away meanwhile. The state reference itself must stay valid until the coroutine starts running,
  // since an Asio awaitable does not run before it is awaited or spawned. The commands below
  // follow the same pattern.
  auto commands = state.commands;
  auto summary = co_await commands->current_project();
  // No summary is a normal answer here, sent as null and not as an error.
  if (!summary) co_return Json(nullptr);
  co_return core::records::to_json(*summary);
}

CommandAnswer checkpoints_projects_command(const CheckpointStoreCommandsState& state) {
  auto commands = state.commands;
  auto projects = co_await commands->projects();
  if (!projects) co_return std::unexpected(std::move(projects.error()));
  // Starts as an array, so having no projects gives [] and not null. The order is the one the
  // store returned.
  Json answer = Json::array();
  for (const auto& project : *projects) answer.push_back(core::records::to_json(project));
  co_return answer;
}

CommandAnswer checkpoints_storage_summary_command(const CheckpointStoreCommandsState& state) {
  auto commands = state.commands;
  auto summary = co_await commands->storage_summary();
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  co_return core::records::to_json(*summary);
}

// The project id is passed on as received; this layer does not check its form. The reclaim,
// retention and deletion commands do the same.
CommandAnswer checkpoints_verify_command(const CheckpointStoreCommandsState& state, std::string project_id) {
  auto commands = state.commands;
  auto verify_awaitable = commands->verify(std::move(project_id));
  auto outcome = co_await std::move(verify_awaitable);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // A verification that ran is a successful answer whatever it found; the error branch above
  // covers a call that gave no outcome.
  co_return core::records::to_json(*outcome);
}

CommandAnswer checkpoints_reclaim_command(const CheckpointStoreCommandsState& state, std::string project_id) {
  auto commands = state.commands;
  auto reclaim_awaitable = commands->reclaim(std::move(project_id));
  auto reclaimed = co_await std::move(reclaim_awaitable);
  if (!reclaimed) co_return std::unexpected(std::move(reclaimed.error()));
  co_return core::records::to_json(*reclaimed);
}

// The count goes through without a range check here, zero included.
CommandAnswer checkpoints_set_retention_command(const CheckpointStoreCommandsState& state, std::string project_id,
                                                std::uint64_t keep) {
  auto commands = state.commands;
  auto set_retention_awaitable = commands->set_retention(std::move(project_id), keep);
  auto written = co_await std::move(set_retention_awaitable);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // Success has no data to return, so null stands for done; failure took the error branch.
  co_return Json(nullptr);
}

CommandAnswer checkpoints_delete_project_command(const CheckpointStoreCommandsState& state, std::string project_id) {
  auto commands = state.commands;
  auto delete_project_awaitable = commands->delete_project(std::move(project_id));
  auto deleted = co_await std::move(delete_project_awaitable);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return Json(nullptr);
}

// The project id is optional and is forwarded even when absent, so the choice of project is left
// to the commands object.
CommandAnswer checkpoints_keep_variation_command(const CheckpointStoreCommandsState& state,
                                                 std::optional<std::string> project_id, std::string set_id,
                                                 std::string kept_id) {
  auto commands = state.commands;
  auto keep_variation_awaitable = commands->keep_variation(std::move(project_id), std::move(set_id),
                                                           std::move(kept_id));
  auto kept = co_await std::move(keep_variation_awaitable);
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  co_return core::records::to_json(*kept);
}

}  // namespace vellumo::app
