#include "src/app/setup.h"

#include <csignal>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "src/app/account_states.h"
#include "src/app/logging_setup.h"
#include "platform/process/child_process.h"
#include "src/core/auth/agent_token.h"
#include "src/core/blender/bridge/connection_state.h"
#include "src/core/auth/session_commands.h"
#include "src/core/auth/signin/config_check.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/payload_fallback.h"
#include "src/core/server/local_server_startup.h"
#include "src/core/server/model_relay/relay_base_url.h"
#include "src/core/server/model_relay/relay_route.h"
#include "src/core/server/model_relay/retained_sessions.h"
#include "src/core/app/settings.h"
#include "src/core/vudod_process/startup.h"

namespace vellumo::app {

namespace {

// 1. The data folder, the logs folder and the log file path.
std::expected<void, std::string> resolve_log_file(Application& app, SetupContext& context) {
  auto data_folder = core::app::get_tovra_data_folder_path();
  if (!data_folder) return std::unexpected(data_folder.error());
  context.data_folder = *data_folder;
  context.log_file_path = *data_folder / kLogsFolderName / log_file_name(app.config().version);
  set_log_file_path(context.log_file_path);
  return {};
}

// 2 and 3. The logger (standard output, web view, rotating file), installed process-wide.
std::expected<void, std::string> install_logger(Application& app, SetupContext& context) {
  return install_process_logger(app, context.log_file_path);
}

// 4. The logging plug-in.
std::expected<void, std::string> register_logging_plugin(Application& app, SetupContext&) {
  return app.register_plugin(platform::webview::Plugin{std::string(kLoggingPluginName), {}, {}, {}});
}

// 5. Compares the services base URL the scoped tokens are minted at with the one the model relay
// sends to; it only logs.
std::expected<void, std::string> check_api_base_consistency(Application&, SetupContext&) {
  core::auth::check_services_base_url(
      core::server::model_relay::relay_api_base_url(core::auth::services_api_base_url()));
  return {};
}

// 7. Opens the secret store in the data folder (its master key in the credential store) with the
// accounts around it, and registers `SecretStoreState`. A store that cannot open leaves a failed
// state (the sign-in commands answer its message) and the start goes on.
std::expected<void, std::string> open_secret_store(Application& app, SetupContext& context) {
  if (!context.runtime) return {};
  auto key_folder = core::app::configuration_folder();
  if (!key_folder) {
    spdlog::warn(
        "[secret-store] secure storage is unavailable; the sign-in commands will report the store as unavailable: {}",
        key_folder.error());
    context.secret_store_error = key_folder.error();
    app.manage(secret_store::SecretStoreState(std::string(core::auth::kSecureStorageUnavailable)));
    return {};
  }
  AccountsState state{core::auth::open_accounts(context.data_folder, *key_folder, context.runtime->executor(),
                                                 accounts_signin_wiring(context.runtime->executor())),
                      context.runtime->executor()};
  if (state.accounts.recovery) {
    context.secret_store_recovery_code = state.accounts.recovery->code;
    context.secret_store_recovery_message = state.accounts.recovery->message;
  }
  context.secret_store_error = state.accounts.open_error;
  context.listener_registry = state.accounts.listeners;
  app.manage(*state.accounts.secret_store_state);
  app.manage(std::move(state));
  return {};
}

// 8. Registers the sign-in cancel slot, empty.
std::expected<void, std::string> register_oauth_cancel(Application& app, SetupContext&) {
  app.manage(OauthCancelState{});
  return {};
}

// 10. Registers the helper listener registry, empty.
std::expected<void, std::string> register_listener_registry(Application& app, SetupContext& context) {
  ListenerRegistryState registry;
  if (context.listener_registry) registry.registry = context.listener_registry;
  app.manage(std::move(registry));
  return {};
}

// 15. Files the secret store's outcome: a repair made while opening as a handled warning, a
// store that failed to open as a handled error.
// 13. Checks the sign-in service configuration of this build; a build that cannot sign in is
// logged and reported, and start-up goes on.
std::expected<void, std::string> check_signin_configuration(Application&, SetupContext&) {
  const std::string& status = core::auth::signin::get_supabase_config_status();
  if (status == "ok") return {};
  const std::string sentence = fmt::format(
      "[auth-config] Supabase anon key is {}: sign-in, sign-up and session refresh will fail in this build", status);
  spdlog::error("{}", sentence);
  core::logging::report_handled_error_with_detail("desktop_auth", "auth_config_invalid", sentence,
                                                  core::logging::ReportMap{{"auth_config_status", status}});
  return {};
}

// 14. Sweeps the agent processes the previous run left behind and registers the agent process
// registry (`VudodProcessRegistry`), with the relay authority's account as its session. Never
// fails the hook.
std::expected<void, std::string> sweep_agent_processes(Application& app, SetupContext& context) {
  namespace vudod = core::vudod_process;
  if (!context.runtime) return {};
  vudod::RegistryStartup startup;
  startup.retain_variable = std::getenv(vudod::kRetainProcessVariable);
  if (auto folder = core::app::app_data_dir_or_error()) startup.data_folder = *folder;
  std::weak_ptr<core::server::RelayAuth> authority = relay_authority(app);
  startup.providers.session_source = [authority]() -> std::optional<vudod::SessionIdentity> {
    auto relay = authority.lock();
    if (!relay) return std::nullopt;
    auto current = relay->current_session_identity();
    if (!current) return std::nullopt;
    return vudod::SessionIdentity{current->first, current->second};
  };
  startup.providers.executor = context.runtime->executor();
  startup.providers.payload_wall_probe = [](std::string_view thread_key) {
    return core::logging::recent_payload_fallback(thread_key).has_value();
  };
  // A process of the previous run that is still the recorded one is ended by SIGKILL through a
  // pidfd opened before its identity is re-read.
  startup.end_orphan = [](const vudod::PidfileEntry& entry) {
    platform::process::ProcessIdentity recorded;
    recorded.pid = entry.pid;
    recorded.start_time = entry.start_time;
    if (entry.exe) recorded.exe = entry.exe->value;
    return platform::process::signal_verified_process(recorded, SIGKILL).has_value();
  };
  startup.install_relay_hooks = vudod::install_registry_relay_hooks;
  auto outcome = vudod::sweep_retained_processes(std::move(startup));
  app.manage(vudod::VudodProcessRegistry{outcome.registry, context.runtime->executor()});
  return {};
}

std::expected<void, std::string> report_secret_store(Application&, SetupContext& context) {
  if (context.secret_store_recovery_code) {
    core::logging::report_handled_warning("desktop_secret_store", *context.secret_store_recovery_code,
                                          context.secret_store_recovery_message);
  }
  if (context.secret_store_error) {
    core::logging::report_handled_error("desktop_secret_store", "init_failed", *context.secret_store_error);
  }
  return {};
}

// 22. Records the stored session for the model relay's retained sessions (version 0: any
// change stored later in the run outranks it). A store that is unavailable or unreadable
// records nothing.
std::expected<void, std::string> retain_stored_session(Application& app, SetupContext&) {
  const auto* state = app.try_state<secret_store::SecretStoreState>();
  if (!state) return {};
  auto store = secret_store::require_secret_store(*state);
  if (!store) return {};
  auto token = core::auth::load_session_token(**store);
  if (!token || !*token) return {};
  core::server::model_relay::retain_session_report(**token, 0);
  return {};
}

// 28 and 30. Binds the local server on 127.0.0.1:1337 or a free loopback port and registers
// `LocalServerPort` and `LocalServerBoundAt`; a failed bind is logged and reported, start-up goes on.
std::expected<void, std::string> bind_local_server(Application& app, SetupContext& context) {
  context.local_server = core::server::bind_and_register_local_server(app);
  return {};
}

// 36. Starts the local server on the runtime when a listener was bound, with the relay-key
// authority the accounts opened (the one the secret store announces session changes to) and the
// model relay sending to the services API base URL.
std::expected<void, std::string> start_local_server(Application& app, SetupContext& context) {
  if (context.local_server && context.runtime) {
    auto authority = relay_authority(app);
    core::server::model_relay::RelaySettings relay;
    relay.base_url = core::server::model_relay::relay_api_base_url(core::auth::services_api_base_url());
    relay.authority = authority;
    core::server::start_local_server_for_app(
        app, context.runtime->executor(), *context.local_server, authority,
        core::server::model_relay::route_handlers_with_relay(core::server::RouteHandlers{}, std::move(relay)));
  } else if (context.local_server) {
    ::close(context.local_server->fd);  // nothing will serve it: free the port
  }
  context.local_server.reset();
  return {};
}

const std::array kSteps = {
    SetupStep{"resolve_log_file", resolve_log_file},
    SetupStep{"install_logger", install_logger},
    SetupStep{"register_logging_plugin", register_logging_plugin},
    SetupStep{"check_api_base_consistency", check_api_base_consistency},
    SetupStep{"open_secret_store", open_secret_store},
    SetupStep{"register_oauth_cancel", register_oauth_cancel},
    SetupStep{"register_listener_registry", register_listener_registry},
    SetupStep{"check_signin_configuration", check_signin_configuration},
    SetupStep{"sweep_agent_processes", sweep_agent_processes},
    SetupStep{"report_secret_store", report_secret_store},
    SetupStep{"retain_stored_session", retain_stored_session},
    SetupStep{"create_blender_connection", [](Application& app, SetupContext&) { return core::blender::register_blender_connection(app); }},
    SetupStep{"bind_local_server", bind_local_server},
    SetupStep{"start_local_server", start_local_server},
};

common::async::Runtime* g_setup_runtime = nullptr;

}  // namespace

std::span<const SetupStep> setup_steps() { return kSteps; }

void set_setup_runtime(common::async::Runtime* runtime) { g_setup_runtime = runtime; }

std::expected<void, std::string> run_setup_steps(Application& app, std::span<const SetupStep> steps,
                                                 SetupContext& context) {
  for (const SetupStep& step : steps) {
    if (auto done = step.run(app, context); !done) return done;
  }
  return {};
}

std::expected<void, std::string> setup(Application& app) {
  SetupContext context;
  context.runtime = g_setup_runtime;
  return run_setup_steps(app, setup_steps(), context);
}

}  // namespace vellumo::app
