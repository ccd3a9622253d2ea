// The MCP servers as the application runs them: their state is registered once the application
// state exists; the set-up hook starts them, the exit sequence and the factory reset stop them.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "platform/webview/webview.h"
#include "src/core/mcp/servers/mcp_servers.h"

namespace vellumo::app {

// The managed state the MCP commands take.
struct McpServersState {
  core::mcp::Runtime runtime;
};

// Builds the MCP runtime over the application (its event emitter, data folders, resource folder
// and the application state's MCP settings and shutdown flag) and registers it.
void register_mcp_servers_state(platform::webview::Application& app, boost::asio::any_io_executor executor);
// The registered runtime, or null.
core::mcp::Runtime mcp_runtime(platform::webview::Application& app);

// Set-up step 40: the start-up run in the background.
void start_mcp_servers_at_start(platform::webview::Application& app);
// Exit step 4 (blocking, on the exit's own thread): the fast shutdown, the active list emptied,
// this process's lock files removed.
void cleanup_mcp_on_exit_blocking(platform::webview::Application& app);
// The factory reset's MCP steps (blocking): the thorough shutdown and the emptied active list;
// then this process's lock files.
void stop_mcp_servers_for_reset_blocking(platform::webview::Application& app);
std::expected<void, std::string> remove_own_mcp_lock_files(platform::webview::Application& app);

}  // namespace vellumo::app
