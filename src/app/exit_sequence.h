// The run-event handler and the exit sequence: on Exit, in order and bounded, the steps of
// `exit_steps()` run on the main thread: the agent processes end (at most 3 s), the per-turn
// checkpoints still running are cancelled, the deferred chat writes drain, the main window hears
// "app-shutting-down", the MCP servers stop (at most 10 s), the "app_close" log upload runs (at
// most 2 s). A step that waits does its work on other threads and waits on the clock, never on
// work posted to the main thread it blocks.
//
// The steps reach the other components through `ExitHooks` (empty member: not wired yet; its
// step does nothing and logs nothing).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "platform/webview/webview.h"

namespace vellumo::app {

inline constexpr std::chrono::seconds kAgentExitLimit{3};
inline constexpr std::chrono::seconds kMcpCleanupLimit{10};
inline constexpr std::chrono::seconds kCloseLogUploadLimit{2};

struct ExitHooks {
  // The clock the two limits run on.
  const common::Clock* clock = &common::system_clock();
  // Starts ending the agent processes the registry ends at exit (reason "app_exit"); none when
  // there is no registry or nothing to end.
  std::function<std::optional<std::future<void>>(platform::webview::Application&)> end_all_processes;
  // Cancels the per-turn checkpoints still running; true when one was.
  std::function<bool(platform::webview::Application&)> cancel_turn_snapshots;
  // Stores the chat messages whose writing was deferred.
  std::function<std::expected<void, std::string>(platform::webview::Application&)> drain_pending_thread_writes;
  // Stops the MCP servers (blocking; run on a thread of its own, abandoned at the limit).
  std::function<void(platform::webview::Application&)> shutdown_mcp_servers;
  // Starts the forced "app_close" log upload; none when it cannot start.
  std::function<std::optional<std::future<void>>(platform::webview::Application&)> upload_close_logs;
};

// The hooks this build wires.
const ExitHooks& default_exit_hooks();

struct ExitStep {
  std::string_view name;
  std::function<void(platform::webview::Application&, const ExitHooks&)> run;
};

std::span<const ExitStep> exit_steps();

// Runs the steps in order.
void run_exit_steps(platform::webview::Application& app, const ExitHooks& hooks);

// Waits for `work` until it is ready or `limit` has passed on `clock`; true when it finished.
bool wait_within(std::future<void>& work, std::chrono::nanoseconds limit, const common::Clock& clock);

// True once a step gave up waiting on work that still runs (it may still use the application):
// the program then ends without tearing its objects down.
bool exit_work_abandoned();

// The exit steps with the default hooks, then the logs flushed towards the windows.
void run_exit_sequence(platform::webview::Application& app);

// Looks only at Exit; every other run event passes without effect. The sequence runs once per
// process (see `process_exit_sequence`).
void handle_run_event(platform::webview::Application& app, const platform::webview::RunEvent& event);

}  // namespace vellumo::app
