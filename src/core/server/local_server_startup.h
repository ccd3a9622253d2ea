// The set-up hook's local-server steps: bind 127.0.0.1:1337 (or a free loopback port), register
// `LocalServerPort` and `LocalServerBoundAt`, log and report the outcome naming the port's owner,
// and start serving.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/server/http_server.h"

namespace vellumo::platform::webview {
class Application;
}

namespace vellumo::core::server {

// Binds the listener and records the outcome: registers `LocalServerPort` (the bound port, or
// none) and `LocalServerBoundAt`; on a fall-back or a failure logs the warning and starts
// `report_local_server_bind_failure`. Returns the bound listener, or none.
std::optional<BoundListener> bind_and_register_local_server(platform::webview::Application& app);

// Returns at once; a background task asks which processes listen on `port` (at most 2 s) and
// files the report: "{message}; port owner: {names}" when any is found. A handled warning for
// "bind_fallback", a handled error for any other kind.
// The probe's limit runs on `clock` (which must outlive the report).
void report_local_server_bind_failure(std::string_view kind, std::string message, std::uint16_t port,
                                      const common::Clock& clock = common::system_clock());

// The message of that report once the owner probe has answered with the listeners' names.
std::string bind_report_message(std::string message, const std::optional<std::string>& owner_names);

// The one bridge-activity flag of the server: the application's scene-preview flag once the
// Blender set-up step registered it (the turn's end takes it back), else a new flag.
std::shared_ptr<std::atomic<bool>> bridge_activity_flag_for(const platform::webview::Application& app);

// The context the server serves the application with: the handlers installed by the route
// families plus the Blender routes over the registered shared connection, the application
// handle, the accounts' relay-key authority (when the secret store opened) and the bridge-activity
// flag. Routes installed beforehand that raise the flag must have been given this same one
// (none: `bridge_activity_flag_for(app)`).
ServerContext local_server_context(platform::webview::Application& app, std::shared_ptr<RelayAuth> relay_auth,
                                   std::shared_ptr<const RouteHandlers> handlers,
                                   std::shared_ptr<std::atomic<bool>> bridge_activity_flag = nullptr);

// Starts serving the bound listener with `local_server_context` on the application's runtime
// (its connections on `options.lanes` when set).
void start_local_server_for_app(platform::webview::Application& app, const asio::any_io_executor& executor,
                                BoundListener listener, std::shared_ptr<RelayAuth> relay_auth = nullptr,
                                std::shared_ptr<const RouteHandlers> handlers = std::make_shared<RouteHandlers>(),
                                std::shared_ptr<std::atomic<bool>> bridge_activity_flag = nullptr,
                                ServerOptions options = {});

inline constexpr std::chrono::seconds kPortOwnerProbeLimit{2};

}  // namespace vellumo::core::server
