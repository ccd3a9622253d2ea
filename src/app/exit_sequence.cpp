#include "src/app/exit_sequence.h"

#include <array>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/spdlog.h>

#include "src/app/events/emit.h"
#include "src/app/logging_setup.h"
#include "src/core/vudod_process/startup.h"

namespace vellumo::app {

namespace {

inline constexpr std::string_view kMainWindowLabel = "main";

// Ends the agent processes with the reason "app_exit", waiting at most 3 seconds; kills still
// running then are abandoned (their processes end with the application through their death signal).
void end_agent_processes(platform::webview::Application& app) {
  namespace vudod = core::vudod_process;
  auto* state = app.try_state<vudod::VudodProcessRegistry>();
  if (state == nullptr || !state->registry || !state->executor) return;
  if (!vudod::should_end_processes_at_exit(*state->registry)) return;
  auto done = boost::asio::co_spawn(state->executor, vudod::end_all_processes(state->registry, "app_exit"),
                                    boost::asio::use_future);
  (void)done.wait_for(vudod::kExitRetireLimit);
}

// Tells the main window that the application is about to close; the outcome is ignored.
void announce_shutdown(platform::webview::Application& app) {
  if (auto window = app.get_window(kMainWindowLabel)) {
    (void)window->emit(kAppShuttingDownEvent, nlohmann::json(nullptr));
  }
}

void log_cleanup_completed(platform::webview::Application&) { spdlog::info("App cleanup completed"); }

const std::array kExitSteps = {
    ExitStep{"end_agent_processes", end_agent_processes},
    ExitStep{"announce_shutdown", announce_shutdown},
    ExitStep{"log_cleanup_completed", log_cleanup_completed},
};

}  // namespace

std::span<const ExitStep> exit_steps() { return kExitSteps; }

void handle_run_event(platform::webview::Application& app, const platform::webview::RunEvent& event) {
  if (event.kind != platform::webview::RunEventKind::kExit) return;
  for (const ExitStep& step : exit_steps()) step.run(app);
  spdlog::default_logger()->flush();
  // The records logged up to here (the exit's own included) reach the windows and the automation
  // channel before they close: they travel on the log pump's thread, which may not have run yet.
  (void)flush_log_events();
}

}  // namespace vellumo::app
