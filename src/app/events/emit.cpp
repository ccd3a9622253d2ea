/*
 * Forwards front-end events to the application's own emit and hands its outcome back unchanged.
 */
#include "src/app/events/emit.h"

namespace vellumo::app {

std::expected<void, std::string> emit_app_event(platform::webview::Application& app, std::string_view name,
                                                const nlohmann::json& payload) {
  return app.emit(name, payload);
}

EmitFunction app_event_emitter(platform::webview::Application& app) {
  // Holds the application by reference, so it must outlive every copy of this function.
  return [&app](std::string_view name, const nlohmann::json& payload) { return emit_app_event(app, name, payload); };
}

}  // namespace vellumo::app
