/*
 * Sets up the checkpoint coordinators and service in the application's state, hands them to the
 * local server's routes and answers the front end's checkpoint commands. Coordinators send their
 * questions out as events, and the resolve commands bring the answers back by request id. The
 * service needs the engine and scene port registered first, while the coordinators need just the
 * event emitter. Commands copy shared pointers before they suspend, so the objects outlive the
 * wait.
 */
#include "src/app/checkpoint_wiring.h"

#include "src/app/checkpoint_store_wiring.h"

#include "src/app/events/emit.h"
#include "src/app/events/emitters.h"
#include "src/core/checkpoints/commands/checkpoint_ids.h"
#include "src/core/checkpoints/commands/checkpoint_reports.h"
#include "src/core/checkpoints/commands/engine_checkpoint_service.h"
#include "src/core/checkpoints/records/store_records.h"
#include "src/core/checkpoints/kestrine/engine/engine_state.h"
#include "src/core/records/records.h"
#include "src/core/server/blender_route.h"
#include "src/core/server/checkpoints_route/checkpoints_route.h"

namespace vellumo::app {

namespace ck = core::checkpoints;

// Must run before with_checkpoint_routes, which picks up the coordinators but does not create
// them.
void register_checkpoint_coordinators(platform::webview::Application& app) {
  auto confirm = make_emit_confirm_restore(app_event_emitter(app));
  auto updated = make_emit_checkpoints_updated(app_event_emitter(app));
  auto ask = make_emit_ask_bisect(app_event_emitter(app));
  // The callbacks hold their emitters by value, so they stay usable after this function returns.
  // The restore coordinator also gets the updated emitter, as the store commands and the service
  // do.
  app.try_manage(RestoreCoordinatorState{std::make_shared<ck::RestoreCoordinator>(
      [confirm](const ck::RestoreConfirmRequest& request) {
        confirm(request.request_id, request.project_id, request.checkpoint_id, request.title, request.time);
      },
      updated)});
  app.try_manage(BisectCoordinatorState{std::make_shared<ck::BisectCoordinator>(
      [ask](const ck::BisectQuestion& question) { ask(question.request_id, question.checkpoint_id, question.question); })});
}

// Can be called repeatedly: an existing service is kept, and a call made before the engine or
// scene port is ready leaves the service unregistered so that a later call can add it.
void register_checkpoint_service(platform::webview::Application& app) {
  // Comes before the early returns, so the store commands get their chance even when the service
  // already exists.
  register_checkpoint_store_commands(app);
  if (app.try_state<CheckpointServiceState>()) return;
  auto* engine = app.try_state<ck::kestrine::engine::CheckpointEngineState>();
  auto* scene = app.try_state<CheckpointScenePortState>();
  if (!engine || !engine->engine || !scene || !scene->port) return;
  // One executed-code log, shared with the local server's Blender routes that fill it.
  if (!app.try_state<core::server::VariationRecipeLogState>())
    app.try_manage(core::server::VariationRecipeLogState{std::make_shared<core::server::VariationRecipeLog>()});
  // Read back from the state, not kept from the creation above, so a log that was registered
  // earlier is the one used.
  std::shared_ptr<core::server::VariationRecipeLog> log;
  if (auto* shared = app.try_state<core::server::VariationRecipeLogState>()) log = shared->log;
  ck::TakeRecipe take_recipe;
  // The callback shares ownership of the log, so the log lives as long as the service holds the
  // callback. With no log, the callback stays empty.
  if (log) take_recipe = [log] { return log->take(); };
  app.try_manage(CheckpointServiceState{std::make_shared<ck::EngineCheckpointService>(
      engine->engine, scene->port, make_emit_checkpoints_updated(app_event_emitter(app)), std::move(take_recipe))});
}

// Registers the service first, so that the lookup below can find it. A piece that is not
// registered leaves its field at the default, and the route handlers are built all the same.
std::shared_ptr<const core::server::RouteHandlers> with_checkpoint_routes(const core::server::RouteHandlers& base,
                                                                          platform::webview::Application& app) {
  register_checkpoint_service(app);
  core::server::CheckpointRoutesState state;
  if (auto* restore = app.try_state<RestoreCoordinatorState>()) state.restore = restore->coordinator;
  if (auto* bisect = app.try_state<BisectCoordinatorState>()) state.bisect = bisect->coordinator;
  if (auto* service = app.try_state<CheckpointServiceState>()) state.service = service->service;
  return core::server::route_handlers_with_checkpoints(base, std::move(state));
}

// The application and state are read before the first suspension and not touched after it. The
// service pointer may be null, when none is registered, and is passed on as such.
boost::asio::awaitable<std::expected<core::records::Json, std::string>> resolve_restore_command(
    platform::webview::Application& app, const RestoreCoordinatorState& state, std::string request_id, bool confirmed) {
  std::shared_ptr<ck::CheckpointService> service;
  if (auto* registered = app.try_state<CheckpointServiceState>()) service = registered->service;
  auto coordinator = state.coordinator;
  auto resolve_restore_awaitable = ck::resolve_restore(std::move(coordinator), std::move(service),
                                                       std::move(request_id), confirmed);
  auto resolved = co_await std::move(resolve_restore_awaitable);
  // Two layers are unwrapped: the outer one holds an error, while an empty inner one means there
  // is no restore result and is sent as null.
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  if (!*resolved) co_return core::records::Json(nullptr);
  co_return core::records::to_json(**resolved);
}

// Lists one project's checkpoints. The project is the given id or, without one, the id derived
// from the path of the file open in Blender, so the second way needs Blender to answer. An empty
// string counts as a given id and goes through the check.
boost::asio::awaitable<std::expected<core::records::Json, std::string>> checkpoints_history_command(
    const CheckpointServiceState& state, std::optional<std::string> project_id) {
  auto service = state.service;
  std::string project;
  if (project_id) {
    // An id from the front end reaches the store only in the form this application makes.
    if (auto valid = ck::require_project_id(*project_id); !valid) co_return std::unexpected(valid.error());
    project = std::move(*project_id);
  } else {
    // Three outcomes: an error when the path could not be asked for, an empty path when there is
    // no saved file, and a path. The first is reported and returned; the second is returned
    // without a report.
    auto open = co_await service->open_blend_path();
    if (!open) {
      // The report reads the error text, so it must come before the move on the next line.
      ck::report_checkpoint_error("bridge_get_info_failed", open.error());
      co_return std::unexpected(std::move(open.error()));
    }
    if (!*open) co_return std::unexpected(std::string(core::server::kNoSavedBlendFile));
    // The id is computed from the path and so skips the check that a front end id must pass.
    project = ck::records::project_id_for_path(**open);
  }
  // The call consumes this copy; the original is still needed for the tags if the history fails.
  std::string listed = project;
  auto history_awaitable = service->history(std::move(listed));
  auto rows = co_await std::move(history_awaitable);
  if (!rows) {
    ck::report_checkpoint_error("history_failed", rows.error(), ck::project_report_tags(project));
    co_return std::unexpected(std::move(rows.error()));
  }
  // A project without checkpoints gives [] and not null.
  core::records::Json answer = core::records::Json::array();
  for (const auto& row : *rows) answer.push_back(core::records::to_json(row));
  co_return answer;
}

// Packs the front end's values into the same kind of request record that the service takes for a
// snapshot. Absent turn and chat ids stay absent, and the code list may be empty.
boost::asio::awaitable<std::expected<core::records::Json, std::string>> checkpoints_snapshot_command(
    const CheckpointServiceState& state, std::string prompt, std::optional<std::string> turn_id,
    std::optional<std::string> chat_id, std::vector<std::string> executed_code) {
  auto service = state.service;
  ck::records::SnapshotHttpRequest request;
  request.prompt = std::move(prompt);
  request.turn_id = std::move(turn_id);
  request.chat_id = std::move(chat_id);
  request.executed_code = std::move(executed_code);
  auto snapshot_awaitable = service->snapshot(std::move(request));
  auto taken = co_await std::move(snapshot_awaitable);
  // The error is returned without a report from this layer, unlike in the history command.
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  co_return core::records::to_json(*taken);
}

// Restores directly through the service, with no confirmation step here; the confirmed way goes
// through the coordinator and resolve_restore_command. Neither id is checked at this point.
boost::asio::awaitable<std::expected<core::records::Json, std::string>> checkpoints_restore_command(
    const CheckpointServiceState& state, std::string project_id, std::string checkpoint_id) {
  auto service = state.service;
  auto restore_awaitable = service->restore(std::move(project_id), std::move(checkpoint_id));
  auto restored = co_await std::move(restore_awaitable);
  if (!restored) co_return std::unexpected(std::move(restored.error()));
  co_return core::records::to_json(*restored);
}

// A plain function, not a coroutine: the answer is handed over before it returns, so the two views
// need to stay valid just for the call. The state must hold a coordinator, because the pointer is
// used directly.
void resolve_bisect_command(const BisectCoordinatorState& state, std::string_view request_id, std::string_view answer) {
  state.coordinator->resolve(request_id, ck::bisect_answer_from_text(answer));
}

}  // namespace vellumo::app
