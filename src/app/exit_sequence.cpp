#include "src/app/exit_sequence.h"

#include <array>

#include <spdlog/spdlog.h>

#include "src/app/events/emit.h"

namespace vellumo::app {

namespace {

inline constexpr std::string_view kMainWindowLabel = "main";

// Tells the main window that the application is about to close; the outcome is ignored.
void announce_shutdown(platform::webview::Application& app) {
  if (auto window = app.get_window(kMainWindowLabel)) {
    (void)window->emit(kAppShuttingDownEvent, nlohmann::json(nullptr));
  }
}

void log_cleanup_completed(platform::webview::Application&) { spdlog::info("App cleanup completed"); }

const std::array kExitSteps = {
    ExitStep{"announce_shutdown", announce_shutdown},
    ExitStep{"log_cleanup_completed", log_cleanup_completed},
};

}  // namespace

std::span<const ExitStep> exit_steps() { return kExitSteps; }

void handle_run_event(platform::webview::Application& app, const platform::webview::RunEvent& event) {
  if (event.kind != platform::webview::RunEventKind::kExit) return;
  for (const ExitStep& step : exit_steps()) step.run(app);
  spdlog::default_logger()->flush();
}

}  // namespace vellumo::app
