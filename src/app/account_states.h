// The accounts side as the shell keeps it: the pieces the set-up hook opened, shared by the
// account, relay-key and helper-listener commands.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/webview/webview.h"
#include "src/core/auth/accounts.h"
#include "src/core/auth/signin/oauth_flow.h"
#include "src/core/auth/signin/password_flow.h"
#include "src/core/auth/signin/session_refresh.h"
#include "src/core/auth/signin/sign_in_cancel.h"
#include "src/core/auth/signin/signin_context.h"
#include "src/core/state/state.h"
#include "src/core/vudod_process/spawn.h"

namespace vellumo::app {

// The accounts opened by the set-up hook, with the runtime they run on.
struct AccountsState {
  core::auth::Accounts accounts;
  boost::asio::any_io_executor executor;
};

// The registry of helper listeners started from the front end (one for the whole run).
struct ListenerRegistryState {
  std::shared_ptr<core::auth::KerrowinListenerRegistry> registry =
      std::make_shared<core::auth::KerrowinListenerRegistry>();
};

// The cancel slot of the running sign-in (password, sign-up or browser), one for the whole run.
struct OauthCancelState {
  std::shared_ptr<core::auth::signin::OauthCancel> cancel = std::make_shared<core::auth::signin::OauthCancel>();
};

// What the sign-in side adds to the accounts as they are opened: the agent token provider's
// session refresh and the upstream sign-out of a cleared session, both on `executor`.
core::auth::AccountsWiring accounts_signin_wiring(boost::asio::any_io_executor executor);

// The relay-key authority, or null when the secret store did not open.
std::shared_ptr<core::server::RelayAuth> relay_authority(const platform::webview::Application& app);

// The listeners every change of the stored session is passed on to (none before the hook ran).
const core::auth::SessionListeners& session_listeners(const platform::webview::Application& app);

// --- The sign-in commands --------------------------------------------------------------------

// The sign-in flows' context on the opened accounts (their HTTP client and session listeners).
core::auth::signin::SigninContext signin_context(const platform::webview::Application& app);

boost::asio::awaitable<core::auth::signin::OauthFlowResult> start_oauth_flow_command(
    platform::webview::Application& app, const secret_store::SecretStoreState& state,
    const OauthCancelState& cancel, std::string provider);
boost::asio::awaitable<core::auth::signin::PasswordFlowResult> signin_with_password_command(
    const platform::webview::Application& app, const secret_store::SecretStoreState& state,
    const OauthCancelState& cancel, std::string email, std::string password);
boost::asio::awaitable<core::auth::signin::PasswordFlowResult> register_with_password_command(
    const platform::webview::Application& app, const secret_store::SecretStoreState& state,
    const OauthCancelState& cancel, std::string email, std::string password);
boost::asio::awaitable<core::auth::signin::PasswordResetResult> request_password_reset_command(
    const platform::webview::Application& app, std::string email);
boost::asio::awaitable<core::auth::signin::RefreshResult> refresh_session_token_command(
    const platform::webview::Application& app, const secret_store::SecretStoreState& state);

// --- The relay-key and helper-listener commands ----------------------------------------------

// `begin_vudod_launch`: {"ok", "launch", "error_code"}.
nlohmann::ordered_json begin_vudod_launch_command(const platform::webview::Application& app,
                                                  const secret_store::SecretStoreState& state);

// `issue_relay_key`: {"ok", "key", "error", "error_code"}; the agent homes under the data folder
// must send their model requests to this local server's bound port.
boost::asio::awaitable<nlohmann::ordered_json> issue_relay_key_command(
    const platform::webview::Application& app, core::state::LocalServerPort port,
    core::state::LocalServerBoundAt bound_at, const secret_store::SecretStoreState& state,
    std::optional<std::string> launch, std::optional<std::uint32_t> pid);

// `revoke_relay_key`: whether a live key was revoked.
bool revoke_relay_key_command(const platform::webview::Application& app, const secret_store::SecretStoreState& state,
                              std::string_view key);

// `start_kerrowin_listener`: {"error", "listenerId", "ok"}.
nlohmann::ordered_json start_kerrowin_listener_command(const platform::webview::Application& app,
                                                       core::auth::ListenerStartRequest request,
                                                       ListenerRegistryState& registry,
                                                       const secret_store::SecretStoreState& state,
                                                       core::state::LocalServerPort port);

// --- The agent process spawn ----------------------------------------------------------------

// What `vudod_process_spawn` needs of the application: the agent program in the resources, the
// child-process layer on `executor`, the helper listener (with the front end's token command,
// when given), the process probe and the current launch.
std::shared_ptr<core::vudod_process::AgentHost> make_agent_host(
    const platform::webview::Application& app, const secret_store::SecretStoreState& state,
    core::state::LocalServerPort port, std::optional<core::auth::records::ScopedTokenCommandIpc> scoped_token_command,
    boost::asio::any_io_executor executor);

}  // namespace vellumo::app
