#include "src/app/setup.h"

#include <array>

#include "src/app/logging_setup.h"
#include "src/core/server/local_server_startup.h"
#include "src/core/app/settings.h"

namespace vellumo::app {

namespace {

// 1. The data folder, the logs folder and the log file path.
std::expected<void, std::string> resolve_log_file(Application& app, SetupContext& context) {
  auto data_folder = core::app::get_tovra_data_folder_path();
  if (!data_folder) return std::unexpected(data_folder.error());
  context.data_folder = *data_folder;
  context.log_file_path = *data_folder / kLogsFolderName / log_file_name(app.config().version);
  set_log_file_path(context.log_file_path);
  return {};
}

// 2 and 3. The logger (standard output, web view, rotating file), installed process-wide.
std::expected<void, std::string> install_logger(Application& app, SetupContext& context) {
  return install_process_logger(app, context.log_file_path);
}

// 4. The logging plug-in.
std::expected<void, std::string> register_logging_plugin(Application& app, SetupContext&) {
  return app.register_plugin(platform::webview::Plugin{std::string(kLoggingPluginName), {}, {}, {}});
}

// 28 and 30. Binds the local server on 127.0.0.1:1337 or a free loopback port and registers
// `LocalServerPort` and `LocalServerBoundAt`; a failed bind is logged and reported, start-up goes on.
std::expected<void, std::string> bind_local_server(Application& app, SetupContext& context) {
  context.local_server = core::server::bind_and_register_local_server(app);
  return {};
}

// 36. Starts the local server on the runtime when a listener was bound.
std::expected<void, std::string> start_local_server(Application& app, SetupContext& context) {
  if (context.local_server && context.runtime)
    core::server::start_local_server_for_app(app, context.runtime->executor(), *context.local_server);
  context.local_server.reset();
  return {};
}

const std::array kSteps = {
    SetupStep{"resolve_log_file", resolve_log_file},
    SetupStep{"install_logger", install_logger},
    SetupStep{"register_logging_plugin", register_logging_plugin},
    SetupStep{"bind_local_server", bind_local_server},
    SetupStep{"start_local_server", start_local_server},
};

common::async::Runtime* g_setup_runtime = nullptr;

}  // namespace

std::span<const SetupStep> setup_steps() { return kSteps; }

void set_setup_runtime(common::async::Runtime* runtime) { g_setup_runtime = runtime; }

std::expected<void, std::string> run_setup_steps(Application& app, std::span<const SetupStep> steps,
                                                 SetupContext& context) {
  for (const SetupStep& step : steps) {
    if (auto done = step.run(app, context); !done) return done;
  }
  return {};
}

std::expected<void, std::string> setup(Application& app) {
  SetupContext context;
  context.runtime = g_setup_runtime;
  return run_setup_steps(app, setup_steps(), context);
}

}  // namespace vellumo::app
