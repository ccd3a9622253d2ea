#include "src/app/exit_sequence.h"

#include <array>
#include <atomic>
#include <memory>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/spdlog.h>

#include "src/core/logging/error_reports/error_reports.h"

#include "src/app/events/emit.h"
#include "src/app/exit_signals.h"
#include "src/app/logging_setup.h"
#include "src/app/mcp_servers_state.h"
#include "src/app/setup.h"
#include "src/app/turns/turn_traces.h"
#include "src/core/threads/threads.h"
#include "src/core/logging/handled_report.h"
#include "src/core/vudod_process/startup.h"

namespace vellumo::app {

namespace {

inline constexpr std::string_view kMainWindowLabel = "main";
// How long (in real time) a wait on a clock driven by hand waits for the work before it looks at
// that clock again.
inline constexpr std::chrono::milliseconds kManualClockPollStep{2};

std::atomic<bool> g_work_abandoned{false};

// 1. Ends the agent processes with the reason "app_exit", waiting at most 3 seconds; neither the
// outcome nor a time-out is logged (kills still running are abandoned: their processes end with
// the application through their death signal).
void end_agent_processes(platform::webview::Application& app, const ExitHooks& hooks) {
  if (!hooks.end_all_processes) return;
  auto work = hooks.end_all_processes(app);
  if (!work) return;
  if (!wait_within(*work, kAgentExitLimit, *hooks.clock)) g_work_abandoned = true;
}

// 2. Cancels the per-turn checkpoints still running: exit never waits on Blender. A cancelled
// capture may still be blocked in the bridge, so the program then ends without tearing down.
void stop_turn_snapshots(platform::webview::Application& app, const ExitHooks& hooks) {
  if (!hooks.cancel_turn_snapshots) return;
  if (hooks.cancel_turn_snapshots(app)) {
    spdlog::info("[checkpoints] per-turn snapshot cancelled at exit");
    g_work_abandoned = true;
  }
}

// 3. Stores the deferred chat messages; a failure is logged and reported, and the exit goes on.
void drain_pending_thread_writes(platform::webview::Application& app, const ExitHooks& hooks) {
  if (!hooks.drain_pending_thread_writes) return;
  auto drained = hooks.drain_pending_thread_writes(app);
  if (drained) return;
  spdlog::error("Failed to drain pending thread writes on exit: {}", drained.error());
  core::logging::report_handled_error_with_detail("thread_persistence", "exit_message_write_failed", drained.error());
}

// 4. Tells the main window that the application is about to close; the outcome is ignored.
void announce_shutdown(platform::webview::Application& app, const ExitHooks&) {
  if (auto window = app.get_window(kMainWindowLabel)) {
    (void)window->emit(kAppShuttingDownEvent, nlohmann::json(nullptr));
  }
}

// 5. Stops the MCP servers within 10 seconds, on a thread of its own that is abandoned at the
// limit, then logs the end of the clean-up.
void shutdown_mcp_servers(platform::webview::Application& app, const ExitHooks& hooks) {
  if (hooks.shutdown_mcp_servers) {
    std::promise<void> finished;
    auto done = finished.get_future();
    std::thread([&app, shutdown = hooks.shutdown_mcp_servers, finished = std::move(finished)]() mutable {
      shutdown(app);
      finished.set_value();
    }).detach();
    if (wait_within(done, kMcpCleanupLimit, *hooks.clock)) {
      spdlog::info("MCP cleanup completed successfully");
    } else {
      g_work_abandoned = true;
      spdlog::warn("MCP cleanup timed out after 10 seconds");
    }
  }
  spdlog::info("App cleanup completed");
}

// 6. Uploads the logs of the run that ends ("app_close", forced) within 2 seconds; an upload
// still running then is abandoned with the process.
void upload_close_logs(platform::webview::Application& app, const ExitHooks& hooks) {
  if (!hooks.upload_close_logs) return;
  auto work = hooks.upload_close_logs(app);
  if (!work) return;
  if (!wait_within(*work, kCloseLogUploadLimit, *hooks.clock)) g_work_abandoned = true;
}

const std::array kExitSteps = {
    ExitStep{"end_agent_processes", end_agent_processes},
    ExitStep{"cancel_turn_snapshots", stop_turn_snapshots},
    ExitStep{"drain_pending_thread_writes", drain_pending_thread_writes},
    ExitStep{"announce_shutdown", announce_shutdown},
    ExitStep{"shutdown_mcp_servers", shutdown_mcp_servers},
    ExitStep{"upload_close_logs", upload_close_logs},
};

ExitHooks make_default_exit_hooks() {
  ExitHooks hooks;
  hooks.shutdown_mcp_servers = cleanup_mcp_on_exit_blocking;
  hooks.cancel_turn_snapshots = [](platform::webview::Application& app) { return cancel_turn_snapshots(app); };
  hooks.drain_pending_thread_writes = [](platform::webview::Application&) {
    return core::threads::thread_state().drain_pending_thread_writes();
  };
  hooks.upload_close_logs = [](platform::webview::Application& app) { return start_close_log_upload(app); };
  hooks.end_all_processes = [](platform::webview::Application& app) -> std::optional<std::future<void>> {
    namespace vudod = core::vudod_process;
    auto* state = app.try_state<vudod::VudodProcessRegistry>();
    if (state == nullptr || !state->registry || !state->executor) return std::nullopt;
    if (!vudod::should_end_processes_at_exit(*state->registry)) return std::nullopt;
    return boost::asio::co_spawn(state->executor, vudod::end_all_processes(state->registry, "app_exit"),
                                 boost::asio::use_future);
  };
  return hooks;
}

}  // namespace

const ExitHooks& default_exit_hooks() {
  static const ExitHooks hooks = make_default_exit_hooks();
  return hooks;
}

bool wait_within(std::future<void>& work, std::chrono::nanoseconds limit, const common::Clock& clock) {
  common::ManualClock* manual = clock.as_manual();
  if (manual == nullptr) return work.wait_for(limit) == std::future_status::ready;
  // On a manual clock the wait is registered with the clock, so whoever moves time sees a waiter.
  auto due = std::make_shared<std::atomic<bool>>(false);
  const auto wake = manual->call_at(manual->monotonic_now() + limit, [due] { due->store(true); });
  for (;;) {
    if (work.wait_for(kManualClockPollStep) == std::future_status::ready) {
      manual->cancel_wake(wake);
      return true;
    }
    if (due->load()) return false;
  }
}

std::span<const ExitStep> exit_steps() { return kExitSteps; }

bool exit_work_abandoned() { return g_work_abandoned.load(); }

void run_exit_steps(platform::webview::Application& app, const ExitHooks& hooks) {
  for (const ExitStep& step : exit_steps()) step.run(app, hooks);
}

void handle_run_event(platform::webview::Application& app, const platform::webview::RunEvent& event) {
  if (event.kind != platform::webview::RunEventKind::kExit) return;
  // A signalled exit may have started the sequence on its own thread already: then the loop
  // waits for it to finish rather than running it twice.
  process_exit_sequence().run_or_wait([&app] { run_exit_sequence(app); });
}

void run_exit_sequence(platform::webview::Application& app) {
  run_exit_steps(app, default_exit_hooks());
  // The error reports still queued get at most 2 seconds to leave.
  core::logging::error_reports::shutdown_sentry();
  spdlog::default_logger()->flush();
  // The records logged up to here (the exit's own included) reach the windows and the automation
  // channel before they close: they travel on the log pump's thread, which may not have run yet.
  (void)flush_log_events();
}

}  // namespace vellumo::app
