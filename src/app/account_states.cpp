#include "src/app/account_states.h"

#include <filesystem>

#include "common/async/runtime.h"
#include "platform/process/resource_folder.h"
#include "src/gen/permissions.h"

#include <utility>

#include "src/core/app/settings.h"
#include "src/app/library_root.h"
#include "src/app/main_window.h"
#include "src/core/auth/kerrowin_mint_gate.h"
#include "src/core/auth/signin/signin_wiring.h"
#include "src/core/auth/signin/upstream_sign_out.h"
#include "src/core/logging/link_email/link_email.h"
#include "src/core/records/records.h"
#include "src/core/server/model_relay/retained_sessions.h"

namespace vellumo::app {

namespace signin = core::auth::signin;

core::auth::AccountsWiring accounts_signin_wiring(boost::asio::any_io_executor executor) {
  core::auth::AccountsWiring wiring;
  wiring.session_refresher = [](const core::auth::Accounts& accounts,
                                std::shared_ptr<secret_store::SecretStore> store) {
    return signin::agent_session_refresher(signin::signin_context_for(accounts), std::move(store));
  };
  wiring.upstream_sign_out = [executor](const core::auth::Accounts& accounts) {
    return signin::make_upstream_sign_out_listener(executor, signin::signin_context_for(accounts));
  };
  wiring.retain_session_report = [](const std::optional<std::string>& token, std::uint64_t version) {
    core::server::model_relay::retain_session_report(token, version);
  };
  // A sign-in links this installation to the user at once; a sign-out clears the link's session.
  wiring.link_email_enqueue_token = [](const std::string& token) {
    core::logging::link_email::link_email_enqueue_token(token);
  };
  wiring.link_email_clear_session = [] { core::logging::link_email::link_email_clear_session(); };
  return wiring;
}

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

signin::SigninContext signin_context(const platform::webview::Application& app) {
  if (const auto* state = app.try_state<AccountsState>()) return signin::signin_context_for(state->accounts);
  return {};
}

namespace {

// The context, with an HTTP client on the running task's executor when no accounts were opened
// (the secret store's folder was unavailable).
boost::asio::awaitable<signin::SigninContext> ready_context(signin::SigninContext context) {
  if (!context.client) context.client = utils::http_client::HttpClient::create(co_await boost::asio::this_coro::executor);
  co_return context;
}

std::shared_ptr<const secret_store::SecretStoreState> shared_state(const secret_store::SecretStoreState& state) {
  return std::make_shared<const secret_store::SecretStoreState>(state);
}

boost::asio::awaitable<signin::OauthFlowResult> run_oauth_flow(signin::SigninContext context,
                                                               std::shared_ptr<const secret_store::SecretStoreState> state,
                                                               std::shared_ptr<signin::OauthCancel> cancel,
                                                               std::string provider, signin::OauthHooks hooks) {
  auto ready_context_awaitable = ready_context(std::move(context));
  auto ready = co_await std::move(ready_context_awaitable);
  auto start_oauth_flow_awaitable = signin::start_oauth_flow(std::move(ready), std::move(state), std::move(cancel),
                                                             std::move(provider), std::move(hooks));
  co_return co_await std::move(start_oauth_flow_awaitable);
}

// A stored session ends with the "login" device event and the e-mail as the reports' user.
boost::asio::awaitable<signin::PasswordFlowResult> run_password_flow(
    bool sign_up, signin::SigninContext context, std::shared_ptr<const secret_store::SecretStoreState> state,
    std::shared_ptr<signin::OauthCancel> cancel, std::string email, std::string password, SignInFollowUp follow_up) {
  auto ready_context_awaitable = ready_context(std::move(context));
  auto ready = co_await std::move(ready_context_awaitable);
  const std::string typed = email;
  auto flow_state = state;
  signin::PasswordFlowResult result;
  if (sign_up) {
    auto register_with_password_awaitable = signin::register_with_password(std::move(ready), std::move(flow_state),
                                                                           std::move(cancel), std::move(email),
                                                                           std::move(password));
    result = co_await std::move(register_with_password_awaitable);
  } else {
    auto signin_with_password_awaitable = signin::signin_with_password(std::move(ready), std::move(flow_state),
                                                                       std::move(cancel), std::move(email),
                                                                       std::move(password));
    result = co_await std::move(signin_with_password_awaitable);
  }
  co_return complete_password_flow(std::move(result), follow_up, state.get(), typed);
}

SignInFollowUp sign_in_follow_up(const platform::webview::Application& app) {
  if (const auto* follow_up = app.try_state<SignInFollowUp>()) return *follow_up;
  return {};
}

boost::asio::awaitable<signin::PasswordResetResult> run_password_reset(signin::SigninContext context,
                                                                       std::string email) {
  auto ready_context_awaitable = ready_context(std::move(context));
  auto ready = co_await std::move(ready_context_awaitable);
  auto request_password_reset_awaitable = signin::request_password_reset(std::move(ready), std::move(email));
  co_return co_await std::move(request_password_reset_awaitable);
}

boost::asio::awaitable<signin::RefreshResult> run_refresh(signin::SigninContext context,
                                                          std::shared_ptr<const secret_store::SecretStoreState> state) {
  auto ready_context_awaitable = ready_context(std::move(context));
  auto ready = co_await std::move(ready_context_awaitable);
  auto refresh_session_token_awaitable = signin::refresh_session_token(std::move(ready), std::move(state));
  co_return co_await std::move(refresh_session_token_awaitable);
}

}  // namespace

boost::asio::awaitable<signin::OauthFlowResult> start_oauth_flow_command(platform::webview::Application& app,
                                                                         const secret_store::SecretStoreState& state,
                                                                         const OauthCancelState& cancel,
                                                                         std::string provider) {
  signin::OauthHooks hooks;
  hooks.open_browser = signin::open_in_default_browser;
  // The application outlives every command task.
  hooks.focus_main_window = [&app] { focus_main_window(app, "oauth_success"); };
  return run_oauth_flow(signin_context(app), shared_state(state), cancel.cancel, std::move(provider),
                        std::move(hooks));
}

boost::asio::awaitable<signin::PasswordFlowResult> signin_with_password_command(
    const platform::webview::Application& app, const secret_store::SecretStoreState& state,
    const OauthCancelState& cancel, std::string email, std::string password) {
  return run_password_flow(false, signin_context(app), shared_state(state), cancel.cancel, std::move(email),
                           std::move(password), sign_in_follow_up(app));
}

boost::asio::awaitable<signin::PasswordFlowResult> register_with_password_command(
    const platform::webview::Application& app, const secret_store::SecretStoreState& state,
    const OauthCancelState& cancel, std::string email, std::string password) {
  return run_password_flow(true, signin_context(app), shared_state(state), cancel.cancel, std::move(email),
                           std::move(password), sign_in_follow_up(app));
}

boost::asio::awaitable<signin::PasswordResetResult> request_password_reset_command(
    const platform::webview::Application& app, std::string email) {
  return run_password_reset(signin_context(app), std::move(email));
}

boost::asio::awaitable<signin::RefreshResult> refresh_session_token_command(
    const platform::webview::Application& app, const secret_store::SecretStoreState& state) {
  return run_refresh(signin_context(app), shared_state(state));
}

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
  core::server::IssueRelayKeyArgs args{std::move(launch), pid};
  auto issue_relay_key_awaitable = core::server::issue_relay_key(std::move(args), std::move(deps));
  auto result = co_await std::move(issue_relay_key_awaitable);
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

namespace {

namespace vudod = core::vudod_process;

class ApplicationAgentHost final : public vudod::AgentHost {
 public:
  ApplicationAgentHost(std::shared_ptr<core::server::RelayAuth> authority, core::state::LocalServerPort port,
                       std::optional<core::auth::records::ScopedTokenCommandIpc> command,
                       std::optional<boost::asio::any_io_executor> watcher_executor,
                       boost::asio::any_io_executor executor)
      : authority_(std::move(authority)),
        port_(port),
        command_(std::move(command)),
        watcher_executor_(std::move(watcher_executor)),
        executor_(std::move(executor)) {}

  std::optional<std::string> resolve_agent_program() override {
    const auto program = platform::process::resource_folder() / gen::kAgentProgramRelativePath;
    std::error_code error;
    if (!std::filesystem::is_regular_file(program, error)) return std::nullopt;
    return program.string();
  }

  boost::asio::awaitable<std::expected<std::shared_ptr<vudod::AgentProcessHandle>, platform::process::SpawnError>>
  spawn_process(vudod::SpawnSpec spec, std::shared_ptr<vudod::StdioSink> sink) override {
    auto spawn_vudod_process_awaitable = vudod::spawn_vudod_process(std::move(spec), std::move(sink), executor_,
                                                                    common::system_clock());
    auto handle = co_await std::move(spawn_vudod_process_awaitable);
    co_return handle;
  }

  std::expected<std::shared_ptr<void>, std::string> start_token_listener(const std::string& vudod_home,
                                                                         std::uint32_t pid,
                                                                         const std::string& launch) override {
    if (!command_) return std::unexpected(std::string("missing_command"));
    core::auth::ListenerEnvironment environment;
    environment.authority = authority_;
    environment.local_server_port = port_.port;
    if (watcher_executor_) environment.watcher_executor = *watcher_executor_;
    auto started = core::auth::start_listener_for_agent({*command_, vudod_home, pid, launch}, environment);
    if (!started) return std::unexpected(std::move(started.error()));
    // Releasing the slot's handle stops the listener and revokes its key.
    auto handle = std::make_unique<core::auth::ListenerStopHandle>(std::move(*started));
    return std::shared_ptr<void>(handle.release(), [](void* token) {
      std::unique_ptr<core::auth::ListenerStopHandle> stop(static_cast<core::auth::ListenerStopHandle*>(token));
      stop->run();
    });
  }

  boost::asio::awaitable<std::optional<vudod::PidfileEntry>> probe_identity(std::uint32_t pid) override {
    auto probe = [pid] { return vudod::probe_identity(pid); };
    auto blocking = common::async::run_blocking(std::move(probe));
    auto identity = co_await std::move(blocking);
    co_return identity;
  }

  std::expected<std::pair<vudod::SessionIdentity, std::string>, std::string> current_launch() override {
    if (!authority_) return std::unexpected(std::string("store_unavailable"));
    auto ticket = authority_->launch_ticket();
    if (!ticket) return std::unexpected(std::string(core::server::relay_key_refusal_name(ticket.error())));
    auto snapshot = authority_->launch_snapshot();
    if (!snapshot) return std::unexpected(std::string("no_session"));
    return std::pair{vudod::SessionIdentity{snapshot->identity, snapshot->identity_version},
                     core::server::format_launch(*ticket)};
  }

 private:
  std::shared_ptr<core::server::RelayAuth> authority_;
  core::state::LocalServerPort port_;
  std::optional<core::auth::records::ScopedTokenCommandIpc> command_;
  std::optional<boost::asio::any_io_executor> watcher_executor_;
  boost::asio::any_io_executor executor_;
};

}  // namespace

std::shared_ptr<core::vudod_process::AgentHost> make_agent_host(
    const platform::webview::Application& app, const secret_store::SecretStoreState& state,
    core::state::LocalServerPort port, std::optional<core::auth::records::ScopedTokenCommandIpc> scoped_token_command,
    boost::asio::any_io_executor executor) {
  std::optional<boost::asio::any_io_executor> watcher;
  if (const auto* accounts = app.try_state<AccountsState>()) watcher = accounts->executor;
  return std::make_shared<ApplicationAgentHost>(ready_authority(app, state), port, std::move(scoped_token_command),
                                                std::move(watcher),
                                                std::move(executor));
}

}  // namespace vellumo::app
