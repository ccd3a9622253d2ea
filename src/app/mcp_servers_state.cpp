/*
 * Builds the shared MCP runtime, stores it as managed state of the application, and drives its
 * start and stop coroutines on the executor it carries. Registration has to come first: the other
 * functions fetch the runtime through mcp_runtime and do nothing when it is null. The start is
 * left to run by itself, while the exit and reset steps block until their coroutine has ended.
 */
#include "src/app/mcp_servers_state.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/process/resource_folder.h"
#include "src/app/events/emit.h"
#include "src/core/app/settings.h"
#include "src/core/state/state.h"

namespace vellumo::app {

void register_mcp_servers_state(platform::webview::Application& app, boost::asio::any_io_executor executor) {
  auto runtime = std::make_shared<core::mcp::McpRuntime>();
  runtime->state = std::make_shared<core::mcp::McpState>();
  // The application state must be managed before this runs. Otherwise the block is skipped and
  // McpState keeps the settings and shutdown flag it was constructed with.
  if (auto* app_state = app.try_state<core::state::AppState>()) {
    runtime->state->settings = app_state->mcp_settings;
    runtime->state->shutdown_in_progress = app_state->mcp_shutdown_flag;
  }
  runtime->services.executor = std::move(executor);
  runtime->services.emit = app_event_emitter(app);
  // The data and lock folders are looked up whenever these functions are called, whereas the
  // runtime folder below is fixed once, at registration.
  runtime->services.data_folder = [] { return core::app::get_tovra_data_folder_path(); };
  runtime->services.lock_folder = [] { return core::app::app_data_dir_or_error(); };
  runtime->services.runtime_folder = platform::process::resource_folder();
  runtime->services.ports = core::mcp::system_port_ops();
  app.manage(McpServersState{std::move(runtime)});
}

core::mcp::Runtime mcp_runtime(platform::webview::Application& app) {
  auto* state = app.try_state<McpServersState>();
  return state == nullptr ? nullptr : state->runtime;
}

void start_mcp_servers_at_start(platform::webview::Application& app) {
  auto runtime = mcp_runtime(app);
  if (!runtime) return;
  boost::asio::co_spawn(runtime->services.executor, core::mcp::run_mcp_startup(runtime), boost::asio::detached);
}

void cleanup_mcp_on_exit_blocking(platform::webview::Application& app) {
  auto runtime = mcp_runtime(app);
  if (!runtime) return;
  // Must not be called from the only thread that serves the executor, as the coroutine could then
  // never finish. wait() does not rethrow, so an exception from the coroutine does not reach the
  // caller.
  boost::asio::co_spawn(runtime->services.executor, core::mcp::cleanup_mcp_on_exit(runtime), boost::asio::use_future)
      .wait();
}

void stop_mcp_servers_for_reset_blocking(platform::webview::Application& app) {
  auto runtime = mcp_runtime(app);
  if (!runtime) return;
  boost::asio::co_spawn(runtime->services.executor, core::mcp::stop_mcp_for_factory_reset(runtime),
                        boost::asio::use_future)
      .wait();
}

std::expected<void, std::string> remove_own_mcp_lock_files(platform::webview::Application& app) {
  auto runtime = mcp_runtime(app);
  if (!runtime) return {};
  return core::mcp::cleanup_own_mcp_lock_files(runtime);
}

}  // namespace vellumo::app
