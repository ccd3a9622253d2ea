#include "src/app/setup.h"

#include <array>

#include "src/app/logging_setup.h"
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

const std::array kSteps = {
    SetupStep{"resolve_log_file", resolve_log_file},
    SetupStep{"install_logger", install_logger},
    SetupStep{"register_logging_plugin", register_logging_plugin},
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
