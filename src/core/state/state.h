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
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/async/semaphore.h"
#include "src/core/auth/records/account_records.h"
#include "src/core/mcp/records/mcp_records.h"

namespace vellumo::core::state {

// The MCP settings ("mcpSettings" of mcp_config.json) with their defaults.
using McpSettings = mcp::records::McpSettings;

// A value behind an asynchronous lock that a task may hold across waits (never across a wait
// on a peer), shared by reference counting so that tasks keep it after the command that gave
// it to them has ended.
template <class T>
struct AsyncLocked {
  common::async::AsyncMutex mutex;
  T value{};
};

template <class T>
using SharedAsyncLocked = std::shared_ptr<AsyncLocked<T>>;

template <class T>
SharedAsyncLocked<T> make_shared_async_locked(T value = T{}) {
  auto shared = std::make_shared<AsyncLocked<T>>();
  shared->value = std::move(value);
  return shared;
}

struct AppState {
  // Answered by the command `app_token`; null when absent.
  std::optional<std::string> app_token;
  // The MCP settings, initially the defaults above.
  SharedAsyncLocked<McpSettings> mcp_settings = make_shared_async_locked<McpSettings>();
  // Set when an MCP shut-down begins; a shut-down that finds it set does not stop the servers
  // a second time.
  SharedAsyncLocked<bool> mcp_shutdown_flag = make_shared_async_locked<bool>(false);
  // Remote model-provider configurations by provider name, for the life of the process.
  SharedAsyncLocked<std::map<std::string, auth::records::ProviderConfig>> provider_configs =
      make_shared_async_locked<std::map<std::string, auth::records::ProviderConfig>>();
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
