#include "src/core/server/local_server_startup.h"

#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "common/os_error/os_error.h"
#include "platform/webview/webview.h"
#include "src/core/blender/bridge/connection_state.h"
#include "src/core/blender/process/blender_process.h"
#include "src/core/server/blender_route.h"
#include "src/core/logging/handled_report.h"
#include "src/core/state/state.h"

namespace vellumo::core::server {

std::string bind_report_message(std::string message, const std::optional<std::string>& owner_names) {
  if (!owner_names) return message;
  return fmt::format("{}; port owner: {}", message, *owner_names);
}

void report_local_server_bind_failure(std::string_view kind, std::string message, std::uint16_t port,
                                      const common::Clock& clock) {
  std::thread([kind = std::string(kind), message = std::move(message), port, &clock]() mutable {
    auto owners = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = owners->get_future();
    std::thread([owners, port] {
      try {
        owners->set_value(blender::process::port_listener_names(port));
      } catch (...) {
        owners->set_value(std::nullopt);
      }
    }).detach();
    std::optional<std::string> names;
    // The limit runs on the clock; the short real waits only look at the answer.
    const auto deadline = clock.monotonic_now() + kPortOwnerProbeLimit;
    bool ready = false;
    while (!(ready = answer.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) &&
           clock.monotonic_now() < deadline) {
    }
    if (ready) names = answer.get();
    std::string text = bind_report_message(std::move(message), names);
    if (kind == "bind_fallback") {
      logging::report_handled_warning("local_server", kind, text);
    } else {
      logging::report_handled_error("local_server", kind, text);
    }
  }).detach();
}

std::optional<BoundListener> bind_and_register_local_server(platform::webview::Application& app) {
  const std::uint16_t preferred = preferred_port(kPreferredAddress);
  auto bound = bind_local_server();
  if (bound) {
    app.try_manage(state::LocalServerPort{bound->port});
    app.try_manage(state::LocalServerBoundAt{std::chrono::system_clock::now()});
    if (bound->fallback_error) {
      std::string error = common::os_error_text(*bound->fallback_error);
      spdlog::warn("[blender-server] cannot bind {}: {}. Fell back to ephemeral port {}.", kPreferredAddress, error,
                   bound->port);
      report_local_server_bind_failure("bind_fallback", fmt::format("{}; fallback port: {}", error, bound->port),
                                       preferred);
    }
    return *bound;
  }
  app.try_manage(state::LocalServerPort{std::nullopt});
  app.try_manage(state::LocalServerBoundAt{std::chrono::system_clock::now()});
  std::string error = common::os_error_text(bound.error());
  spdlog::warn(
      "[blender-server] cannot bind {} or an ephemeral port: {}. The in-app agent and Blender bridge are unavailable.",
      kPreferredAddress, error);
  report_local_server_bind_failure("bind_failed", error, preferred);
  return std::nullopt;
}

std::shared_ptr<std::atomic<bool>> bridge_activity_flag_for(const platform::webview::Application& app) {
  if (auto* preview = app.try_state<blender::ScenePreviewFlag>(); preview != nullptr && preview->flag) return preview->flag;
  return std::make_shared<std::atomic<bool>>(false);
}

ServerContext local_server_context(platform::webview::Application& app, std::shared_ptr<RelayAuth> relay_auth,
                                   std::shared_ptr<const RouteHandlers> handlers,
                                   std::shared_ptr<std::atomic<bool>> bridge_activity_flag) {
  ServerContext context;
  context.application = &app;
  context.relay_auth = std::move(relay_auth);
  context.bridge_activity_flag = bridge_activity_flag ? std::move(bridge_activity_flag) : bridge_activity_flag_for(app);
  // The log the variation recording takes from, when the checkpoint wiring registered one.
  if (auto* shared = app.try_state<VariationRecipeLogState>(); shared != nullptr && shared->log) {
    context.variation_recipe_log = shared->log;
  } else {
    context.variation_recipe_log = std::make_shared<VariationRecipeLog>();
  }
  // The Blender routes serve once the set-up hook has created the shared connection.
  if (auto connection = blender::registered_blender_connection(app)) {
    handlers = route_handlers_with_blender(
        *handlers, BlenderRouteState{std::move(connection), context.bridge_activity_flag, context.variation_recipe_log});
  }
  context.handlers = std::move(handlers);
  return context;
}

void start_local_server_for_app(platform::webview::Application& app, const asio::any_io_executor& executor,
                                BoundListener listener, std::shared_ptr<RelayAuth> relay_auth,
                                std::shared_ptr<const RouteHandlers> handlers,
                                std::shared_ptr<std::atomic<bool>> bridge_activity_flag, ServerOptions options) {
  start_local_server(executor, listener,
                     local_server_context(app, std::move(relay_auth), std::move(handlers), std::move(bridge_activity_flag)),
                     std::move(options));
}

}  // namespace vellumo::core::server
