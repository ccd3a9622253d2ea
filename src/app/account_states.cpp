#include "src/app/account_states.h"

#include <utility>

#include "src/core/app/settings.h"
#include "src/core/auth/kerrowin_mint_gate.h"
#include "src/core/records/records.h"

namespace vellumo::app {

std::shared_ptr<core::server::RelayAuth> relay_authority(const platform::webview::Application& app) {
  if (const auto* state = app.try_state<AccountsState>()) return state->accounts.relay_auth;
  return nullptr;
}

const core::auth::SessionListeners& session_listeners(const platform::webview::Application& app) {
  static const core::auth::SessionListeners kNone;
  if (const auto* state = app.try_state<AccountsState>()) return state->accounts.session_listeners;
  return kNone;
}

namespace {

// The authority when the store is ready (a failed store has none).
std::shared_ptr<core::server::RelayAuth> ready_authority(const platform::webview::Application& app,
                                                         const secret_store::SecretStoreState& state) {
  return state.ready() ? relay_authority(app) : nullptr;
}

// The agent homes under the data folder (asked afresh) must point at the bound port.
bool mint_destination_allowed(std::optional<std::uint16_t> port, std::chrono::system_clock::time_point bound_at) {
  auto data_folder = core::app::get_tovra_data_folder_path();
  if (!data_folder) return false;
  return core::auth::check_mint_destination(*data_folder, port, bound_at).first == core::auth::kMintDestinationAllowed;
}

}  // namespace

nlohmann::ordered_json begin_vudod_launch_command(const platform::webview::Application& app,
                                                  const secret_store::SecretStoreState& state) {
  return core::records::to_json(core::server::begin_vudod_launch(ready_authority(app, state)));
}

boost::asio::awaitable<nlohmann::ordered_json> issue_relay_key_command(
    const platform::webview::Application& app, core::state::LocalServerPort port,
    core::state::LocalServerBoundAt bound_at, const secret_store::SecretStoreState& state,
    std::optional<std::string> launch, std::optional<std::uint32_t> pid) {
  core::server::IssueRelayKeyDeps deps;
  deps.authority = ready_authority(app, state);
  if (auto store = secret_store::require_secret_store(state); !store) deps.store_failure = store.error();
  deps.mint_destination = mint_destination_allowed;
  deps.local_server_port = port.port;
  deps.local_server_bound_at = bound_at.at;
  if (const auto* accounts = app.try_state<AccountsState>()) deps.watcher_executor = accounts->executor;
  auto result = co_await core::server::issue_relay_key({std::move(launch), pid}, std::move(deps));
  co_return core::records::to_json(result);
}

bool revoke_relay_key_command(const platform::webview::Application& app, const secret_store::SecretStoreState& state,
                              std::string_view key) {
  return core::server::revoke_relay_key(ready_authority(app, state), key);
}

nlohmann::ordered_json start_kerrowin_listener_command(const platform::webview::Application& app,
                                                       core::auth::ListenerStartRequest request,
                                                       ListenerRegistryState& registry,
                                                       const secret_store::SecretStoreState& state,
                                                       core::state::LocalServerPort port) {
  core::auth::ListenerEnvironment environment;
  environment.authority = ready_authority(app, state);
  environment.local_server_port = port.port;
  if (const auto* accounts = app.try_state<AccountsState>()) environment.watcher_executor = accounts->executor;
  return registry.registry->start_kerrowin_listener(request, environment);
}

}  // namespace vellumo::app
