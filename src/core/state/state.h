// The application's managed states that the shell owns. `AppState` is built once by the run
// function and registered before the set-up hook runs; the other states of this header are
// registered by the set-up steps (or the components) that produce them.
//
// Later subsystems add their fields to `AppState` (each shared table behind its own lock,
// held through a shared handle so that tasks keep it after the command that gave it) and their
// own state types here or in their component, registered once with `Application::manage`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vellumo::core::state {

// The MCP settings with their initial values (JSON member "mcpSettings" of mcp_config.json).
struct McpSettings {
  std::uint64_t tool_call_timeout_seconds = 30;
  std::uint64_t base_restart_delay_ms = 1000;
  std::uint64_t max_restart_delay_ms = 30000;
  double backoff_multiplier = 2.0;
  bool enable_smart_tool_routing = true;
  bool use_lightweight_router_model = false;
  std::string router_model_provider;
  std::string router_model_id;
};

struct AppState {
  // Answered by the command `app_token`; null when absent.
  std::optional<std::string> app_token;
};

// `AppState` with its initial values: a fresh 32-character application token.
AppState make_app_state();

// The port the local server listens on; none when it could not bind. Registered by the set-up
// step that binds the local server.
struct LocalServerPort {
  std::optional<std::uint16_t> port;
};

// When the local server's bind was attempted (wall clock). Registered with `LocalServerPort`.
struct LocalServerBoundAt {
  std::chrono::system_clock::time_point at;
};

}  // namespace vellumo::core::state
