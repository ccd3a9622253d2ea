/*
 * Starts the Blender extension install flow, either on request or after a running executable was
 * found. Both entry points build the same request from the stored path source, the locator, the
 * resource folder and the application data folder, and then hand it to the installer with the same
 * flow runner. The work goes on after they return, so the application object must outlive it.
 */
#include "src/app/blender/blender_setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "platform/process/resource_folder.h"
#include "src/app/events/emit.h"
#include "src/core/app/settings.h"
#include "src/core/blender/installer/blender_installer.h"

namespace vellumo::app {

namespace {

namespace installer = core::blender::installer;

installer::SetupRequest install_request(platform::webview::Application& app,
                                        std::function<std::optional<std::string>()> stored_blender_path) {
  // Shared ownership lets the services live as long as the request or a flow started from it still
  // holds them.
  auto services = std::make_shared<installer::InstallServices>();
  services->stored_blender_path = std::move(stored_blender_path);
  services->locator = core::blender::locator::LocatorServices::system();
  services->resource_folder = platform::process::resource_folder();
  if (auto folder = core::app::app_data_dir_or_error()) {
    services->app_data_folder = *folder;
  } else {
    // A missing data folder doesn't stop the request: the field keeps its initial value and the
    // flow is still handed over.
    spdlog::warn("[blender-installer] install targets unavailable: {}", folder.error());
  }
  // Captures `app` by reference, so it must stay alive until the last status has been emitted.
  services->emit = [&app](std::string_view name, const nlohmann::json& payload) {
    return emit_app_event(app, name, payload);
  };
  return installer::SetupRequest{std::move(services)};
}

}  // namespace

void request_blender_setup(platform::webview::Application& app, const boost::asio::any_io_executor& executor,
                           std::function<std::optional<std::string>()> stored_blender_path) {
  installer::SetupRequest request = install_request(app, std::move(stored_blender_path));
  // `detached` discards the coroutine's result, so the caller learns nothing from this call about
  // how the setup ended.
  boost::asio::co_spawn(executor, installer::request_setup(std::move(request), installer::install_flow_runner()),
                        boost::asio::detached);
}

void admit_blender_late_discovery(platform::webview::Application& app, const boost::asio::any_io_executor& executor,
                                  std::function<std::optional<std::string>()> stored_blender_path,
                                  const std::filesystem::path& executable) {
  // The gate gets the executor itself instead of being spawned here, because whether a run starts
  // depends on its decision about `executable`.
  installer::admit_late_discovery(install_request(app, std::move(stored_blender_path)), executable,
                                  installer::install_flow_runner(), executor);
}

}  // namespace vellumo::app
