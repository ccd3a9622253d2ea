/*
 * Puts the connections store and the prompt coordinator into the application's managed state, then
 * builds a route table that reads both back from there. The route builder looks them up once, when
 * it is called, so registration has to come first; a state not found then leaves its member of the
 * routes empty.
 */
#include "src/app/external_agent_wiring.h"

#include "src/app/events/emit.h"
#include "src/app/events/emitters.h"
#include "src/app/setup.h"
#include "src/core/server/mcp_route/mcp_route.h"

namespace vellumo::app {

namespace agents = core::server::external_agent;

void load_connections_store(platform::webview::Application& app, const ExternalAgentFiles& files) {
  app.try_manage(ExternalAgentRegistry{std::make_shared<agents::ConnectionsStore>(files.connections_path)});
}

void register_prompt_coordinator(platform::webview::Application& app) {
  auto emit = make_emit_external_agent_prompt(app_event_emitter(app));
  app.try_manage(PromptCoordinatorState{
      std::make_shared<agents::PromptCoordinator>([emit](const agents::ExternalAgentPromptEvent& event) {
        emit(event.request_id, event.prompt, event.thread_id, event.app);
      })});
}

std::shared_ptr<const core::server::RouteHandlers> with_external_agent_routes(
    const core::server::RouteHandlers& base, platform::webview::Application& app,
    const std::optional<std::filesystem::path>& token_path, const std::filesystem::path& data_folder) {
  core::server::mcp_route::ExternalAgentRoutes routes;
  routes.token_path = token_path;
  // With an empty data folder the member stays unset; joining would give the bare relative name,
  // which resolves against the working directory.
  if (!data_folder.empty()) routes.threads_folder = data_folder / kThreadsFolderName;
  if (auto* coordinator = app.try_state<PromptCoordinatorState>()) routes.coordinator = coordinator->coordinator;
  if (auto* registry = app.try_state<ExternalAgentRegistry>()) routes.connections = registry->store;
  auto emit = make_emit_external_agent_connection(app_event_emitter(app));
  // The emitter is captured by value, since the callback lives on in the routes after this
  // function has returned.
  routes.connection_callback = [emit](const core::server::records::AppConnection& connection) {
    emit(nlohmann::json(agents::connection_json(connection)));
  };
  return core::server::mcp_route::route_handlers_with_external_agents(base, std::move(routes));
}

}  // namespace vellumo::app
