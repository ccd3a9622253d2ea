// The one emit path of the application's front-end events.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/webview/webview.h"
#include "src/app/events/emitters.h"

namespace vellumo::app {

// Serialises the payload and delivers it to every window (and the automation channel). Fails
// with "only alphanumeric, '-', '/', ':', '_' permitted for event names: {}" for a name with
// other characters, or with the serialiser's error for a payload that does not serialise.
std::expected<void, std::string> emit_app_event(platform::webview::Application& app, std::string_view name,
                                                const nlohmann::json& payload);

// `emit_app_event` bound to the application, for the emitters of emitters.h.
EmitFunction app_event_emitter(platform::webview::Application& app);

}  // namespace vellumo::app
