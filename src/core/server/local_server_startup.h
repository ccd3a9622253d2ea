// The set-up hook's local-server steps: bind 127.0.0.1:1337 (or a free loopback port), register
// `LocalServerPort` and `LocalServerBoundAt`, log and report the outcome naming the port's owner,
// and start serving.
#pragma once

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

// The message of that report once the owner probe has answered.
std::string bind_report_message(std::string message, const std::vector<std::string>& owner_names);

// Starts serving the bound listener for the application (the handlers installed by the route
// families, the application handle present, the accounts' relay-key authority when the secret
// store opened) on the application's runtime.
void start_local_server_for_app(platform::webview::Application& app, const asio::any_io_executor& executor,
                                BoundListener listener, std::shared_ptr<RelayAuth> relay_auth = nullptr,
                                std::shared_ptr<const RouteHandlers> handlers = std::make_shared<RouteHandlers>());

inline constexpr std::chrono::seconds kPortOwnerProbeLimit{2};

}  // namespace vellumo::core::server
