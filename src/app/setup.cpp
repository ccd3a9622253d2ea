#include "src/app/setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include "src/core/updater/diagnostics.h"
#include "src/core/updater/updater_plugin.h"

#include <csignal>
#include <unistd.h>

#include <array>
#include <charconv>
#include <map>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>

#include "src/app/account_states.h"
#include "src/app/checkpoint_wiring.h"
#include "src/app/turns/turn_traces.h"
#include "src/app/external_agent_wiring.h"
#include "src/core/server/external_agent/external_agent.h"
#include "src/app/kestrine_log_forwarding.h"
#include "src/app/logging_setup.h"
#include "src/app/main_window.h"
#include "platform/process/child_process.h"
#include "platform/runtime_folder/runtime_folder.h"
#include "platform/webview/deep_link.h"
#include "platform/webview/key_value_store.h"
#include "src/core/plugins/commands/plugin_commands.h"
#include "src/core/downloads/tasks/transfer_journal.h"
#include "src/core/threads/threads.h"
#include "src/core/auth/agent_token.h"
#include "src/core/blender/bridge/connection_state.h"
#include "src/app/library_root.h"
#include "src/core/blender/diagnostics/blender_status.h"
#include "src/app/blender/blender_setup.h"
#include "src/core/blender/installer/blender_installer.h"
#include "src/core/auth/session_commands.h"
#include "src/core/auth/signin/config_check.h"
#include "src/core/auth/signin/signin_settings.h"
#include "src/core/extensions/builtin_extensions.h"
#include "src/core/mcp/config_migration.h"
#include "src/app/mcp_servers_state.h"
#include "src/core/logging/device_events/device_events.h"
#include "src/core/logging/error_reports/error_reports.h"
#include "src/core/logging/error_reports/log_bridge.h"
#include "src/core/logging/link_email/link_email.h"
#include "src/core/logging/log_snapshots/log_snapshots.h"
#include "src/core/logging/log_snapshots/receipt_store.h"
#include "src/core/logging/storage_upload/storage_upload.h"
#include "utils/http_client/http_client.h"
#include "src/core/logging/handled_report.h"
#include "src/core/checkpoints/bridge/scene_port_bridge.h"
#include "src/core/checkpoints/kestrine/engine/engine_state.h"
#include "src/core/checkpoints/paths/store_paths.h"
#include "src/core/logging/install_id.h"
#include "src/core/fs_atomic/fs_atomic.h"
#include "src/core/server/local_server_startup.h"
#include "src/core/server/model_relay/relay_base_url.h"
#include "src/core/server/media/media_image_route.h"
#include "src/core/server/media/media_video_route.h"
#include "src/core/server/model_relay/relay_route.h"
#include "src/core/server/model_relay/retained_sessions.h"
#include "src/core/server/model_relay/turn_stores.h"
#include "src/core/server/otel_export/agent_trace_tokens.h"
#include "src/core/server/otel_export/otlp_export.h"
#include "src/core/server/otel_export/turn_traces.h"
#include "src/core/server/vudod_otel_route.h"
#include "src/core/app/settings.h"
#include "src/core/state/state.h"
#include "common/os_error/os_error.h"
#include "src/core/vudod_process/startup.h"
#include "installer/lineage/lineage.h"

namespace vellumo::app {

namespace {

namespace fs = std::filesystem;
using StepResult = std::expected<void, std::string>;

// --- Logging (steps 1 to 4) --------------------------------------------------------------------

// 1. The data folder, the logs folder and the log file path.
StepResult resolve_log_file(Application& app, SetupContext& context) {
  const auto& hooks = context.operations();
  if (!hooks.get_tovra_data_folder_path) return {};
  auto data_folder = hooks.get_tovra_data_folder_path();
  if (!data_folder) return std::unexpected(data_folder.error());
  context.data_folder = *data_folder;
  context.log_file_path = *data_folder / kLogsFolderName / log_file_name(app.config().version);
  set_log_file_path(context.log_file_path);
  return {};
}

// 2 and 3. The logger (standard output, web view, rotating file), installed process-wide; a
// logger already installed fails the hook.
StepResult install_logger(Application& app, SetupContext& context) {
  const auto& hooks = context.operations();
  if (!hooks.install_process_logger) return {};
  return hooks.install_process_logger(app, context.log_file_path);
}

// 4. The logging plug-in.
StepResult register_logging_plugin(Application& app, SetupContext&) {
  return app.register_plugin(platform::webview::Plugin{std::string(kLoggingPluginName), {}, {}, {}});
}

// 5. Compares the services base URL the scoped tokens are minted at with the one the model relay
// sends to; it only logs.
StepResult check_api_base_consistency(Application&, SetupContext& context) {
  if (const auto& check = context.operations().check_api_base_consistency) check();
  return {};
}

std::optional<boost::asio::any_io_executor> blender_setup_executor();

// 6. The updater plug-in (its end points and key come from the fixed configuration): its check
// runs on the application's runtime; without one it is registered without commands.
StepResult register_updater_plugin(Application& app, SetupContext&) {
  if (auto executor = blender_setup_executor()) {
    core::updater::UpdaterPluginEnvironment environment;
    environment.executor = *executor;
    return app.register_plugin(core::updater::updater_plugin(std::move(environment)));
  }
  return app.register_plugin(platform::webview::Plugin{"updater", {}, {}, {}});
}

// --- Secret store and empty states (steps 7 to 10) -------------------------------------------

// 7. Opens the secret store and registers `SecretStoreState`; a store that cannot open leaves a
// failed state (the sign-in commands answer its message) and the start goes on.
StepResult open_secret_store(Application& app, SetupContext& context) {
  const auto& hooks = context.operations();
  if (!hooks.open_secret_store) return {};
  SecretStoreOpening opening = hooks.open_secret_store(app, context);
  context.secret_store_ready = opening.ready;
  context.secret_store_recovery_code = std::move(opening.recovery_code);
  context.secret_store_recovery_message = std::move(opening.recovery_message);
  context.secret_store_error = std::move(opening.error);
  if (context.secret_store_error) {
    spdlog::warn("[secret-store] secure storage is unavailable; the sign-in commands will report the store as "
                 "unavailable: {}",
                 *context.secret_store_error);
  }
  return {};
}

// 8. The sign-in and plug-in connection cancel slots, empty.
StepResult register_cancel_states(Application& app, SetupContext&) {
  app.try_manage(OauthCancelState{});
  app.try_manage(ConnectionCancelState{});
  return {};
}

// 9. The refresh of the plug-ins that ship with the application runs on its own.
StepResult refresh_shipped_plugins(Application& app, SetupContext& context) {
  if (const auto& refresh = context.operations().refresh_shipped_plugins_at_start) refresh(app);
  return {};
}

// 10. The helper listener registry, empty.
StepResult register_listener_registry(Application& app, SetupContext& context) {
  if (const auto& registry = context.operations().register_listener_registry) registry(app, context);
  return {};
}

// --- Identity, reporting and the previous run (steps 11 to 15) -------------------------------

// 11. The install identifier in "store.json", or why it is unavailable.
StepResult load_install_id(Application& app, SetupContext& context) {
  const auto& hooks = context.operations();
  if (!hooks.load_install_id) {
    context.install_id = std::unexpected(std::string("install identifier is not available in this build"));
    return {};
  }
  context.install_id = hooks.load_install_id(app, context.data_folder);
  return {};
}

// 12. Error reporting, with the install identifier when there is one.
StepResult init_error_reporting(Application&, SetupContext& context) {
  if (const auto& init = context.operations().init_error_reporting) {
    init(context.install_id ? std::optional<std::string>(*context.install_id) : std::nullopt);
  }
  return {};
}

// 13. Checks the sign-in service configuration of this build; a build that cannot sign in is
// logged and reported, and start-up goes on.
StepResult check_signin_configuration(Application&, SetupContext& context) {
  const auto& status_of = context.operations().get_supabase_config_status;
  if (!status_of) return {};
  const std::string status = status_of();
  if (status == "ok") return {};
  const std::string sentence = fmt::format(
      "[auth-config] Supabase anon key is {}: sign-in, sign-up and session refresh will fail in this build", status);
  if (auto logger = spdlog::get("sentry::auth_config")) logger->error("{}", sentence);
  else spdlog::error("{}", sentence);
  core::logging::report_handled_error_with_detail("desktop_auth", "auth_config_invalid", sentence,
                                                  core::logging::ReportMap{{"auth_config_status", status}});
  return {};
}

// 14. Sweeps the agent processes the previous run left behind and registers their registry, then
// reports the installer's pending diagnostics.
StepResult sweep_agent_processes(Application& app, SetupContext& context) {
  const auto& hooks = context.operations();
  if (hooks.sweep_retained_processes) hooks.sweep_retained_processes(app, context);
  if (hooks.drain_pending_install_diagnostics) hooks.drain_pending_install_diagnostics();
  return {};
}

// 15. The stored session (its e-mail becomes the reports' user), the lineage back-fill or the
// missing identifier's report, and the secret store's outcome.
StepResult report_secret_store(Application& app, SetupContext& context) {
  const auto& hooks = context.operations();
  if (context.secret_store_ready && hooks.read_stored_session_token) {
    context.session_token = hooks.read_stored_session_token(app);
    if (context.session_token && hooks.session_email_claim && hooks.set_report_user_email) {
      if (auto email = hooks.session_email_claim(*context.session_token)) hooks.set_report_user_email(*email);
    }
  }
  if (!context.install_id) {
    if (hooks.load_install_id) {
      spdlog::warn("[logging] install_id unavailable; bootstrap upload disabled: {}", context.install_id.error());
      core::logging::report_handled_error("desktop_logging", "install_id_unavailable", context.install_id.error());
    }
  } else if (hooks.start_install_lineage_backfill) {
    hooks.start_install_lineage_backfill();
  }
  if (context.secret_store_recovery_code) {
    core::logging::report_handled_warning("desktop_secret_store", *context.secret_store_recovery_code,
                                          context.secret_store_recovery_message);
  }
  if (context.secret_store_error) {
    core::logging::report_handled_error("desktop_secret_store", "init_failed", *context.secret_store_error);
  }
  return {};
}

// --- Previous version, extensions and MCP (steps 16 to 20) -----------------------------------

// 16. Opens "store.json", reads the recorded version, runs the updater's launch diagnostics and,
// after a version change, the post-upgrade history probe. A store that cannot be opened is left
// as it is: the start goes on without a recorded version.
StepResult read_recorded_version(Application& app, SetupContext& context) {
  const auto& hooks = context.operations();
  context.current_version = app.config().version;
  auto store = platform::webview::open_store(app, context.data_folder / core::logging::kStoreFileName);
  if (store) {
    context.store = *store;
    if (auto value = context.store->get(kRecordedVersionKey); value && value->is_string()) {
      context.recorded_version = value->get<std::string>();
    }
  } else {
    spdlog::warn("[store] {}; starting without a recorded version", store.error());
  }
  if (hooks.record_updater_launch_state) hooks.record_updater_launch_state(app, context.current_version);
  const auto& previous = context.recorded_version;
  if (!previous || previous->empty() || *previous == context.current_version) return {};
  if (!hooks.count_threads) return {};  // the probe needs the threads' count
  const fs::path threads_folder = context.data_folder / kThreadsFolderName;
  const std::size_t count = hooks.count_threads(threads_folder);
  if (count > 0) {
    spdlog::info("post-upgrade history probe: {} thread(s) preserved across {} -> {}", count, *previous,
                 context.current_version);
    return {};
  }
  std::error_code error;
  const bool threads_dir_exists = fs::is_directory(threads_folder, error);
  spdlog::warn("post-upgrade history probe: 0 threads after {} -> {} (data_folder={}, threads_dir_exists={})",
               *previous, context.current_version, context.data_folder.string(), threads_dir_exists);
  core::logging::report_handled_warning_with_detail(
      "chat_history", "empty_after_upgrade",
      fmt::format("0 threads after upgrade {} -> {}; data_folder={}", *previous, context.current_version,
                  context.data_folder.string()),
      core::logging::ReportMap{{"prev_version", *previous},
                               {"new_version", context.current_version},
                               {"threads_dir_exists", threads_dir_exists}});
  return {};
}

// 17. The attachment sweep of the chat threads runs on its own; what the last run's cut
// downloads left goes before any download of this run can start.
StepResult start_attachment_sweep(Application&, SetupContext& context) {
  if (const auto& sweep = context.operations().start_attachment_sweep) sweep(context.data_folder);
  if (const auto& remove = context.operations().remove_cut_downloads) remove();
  return {};
}

// 18. The built-in extensions, installed clean when the version changed (or none was recorded).
StepResult install_builtin_extensions(Application& app, SetupContext& context) {
  const auto& install = context.operations().install_builtin_extensions;
  if (!install) return {};
  const bool clean = context.recorded_version.value_or("") != context.current_version;
  const ExtensionInstallOutcome outcome = install(app, clean);
  switch (outcome.kind) {
    case ExtensionInstallOutcome::Kind::done:
      break;
    case ExtensionInstallOutcome::Kind::withheld:
      spdlog::warn("Startup withheld Vudod extension: {}", outcome.text);
      break;
    case ExtensionInstallOutcome::Kind::failed:
      spdlog::error("Failed to install extensions: {}", outcome.text);
      core::logging::report_handled_error("desktop_extension_install", "install_extensions_failed", outcome.text);
      break;
  }
  return {};
}

// 19. The MCP configuration migration (with no store when "store.json" could not be opened).
StepResult migrate_mcp_config(Application& app, SetupContext& context) {
  const auto& migrate = context.operations().migrate_mcp_config;
  if (!migrate) return {};
  if (auto migrated = migrate(app, context.store.get()); !migrated) {
    spdlog::error("Failed to migrate MCP servers: {}", migrated.error());
  }
  return {};
}

// 20. Records this build's version in the store; a failed save is logged and the start goes on.
StepResult record_current_version(Application&, SetupContext& context) {
  if (!context.store) return {};
  context.store->set(kRecordedVersionKey, context.current_version);
  if (auto saved = context.store->save(); !saved) spdlog::warn("[store] {}", saved.error());
  return {};
}

// --- Telemetry start-up (steps 21 to 26) -----------------------------------------------------

// 21. The e-mail-link coordinator, when the install identifier is known.
StepResult start_link_email_coordinator(Application&, SetupContext& context) {
  const auto& start = context.operations().start_link_email_coordinator;
  if (start && context.install_id) {
    start(*context.install_id, kTelemetryOsText, kTelemetryArchText, context.current_version);
  }
  return {};
}

// 22. The stored session, for the model relay and the e-mail-link coordinator.
StepResult retain_stored_session(Application&, SetupContext& context) {
  if (!context.session_token) return {};
  const auto& hooks = context.operations();
  if (hooks.retain_session_report) hooks.retain_session_report(*context.session_token);
  if (hooks.link_email_enqueue_token) hooks.link_email_enqueue_token(*context.session_token);
  return {};
}

// 23. The logging bootstrap, when the install identifier is known. Its bootstrap snapshot also
// delivers the pending acquisition receipt (kept for a later retry when the upload fails), so the
// receipt needs no upload of its own.
StepResult start_log_bootstrap(Application& app, SetupContext& context) {
  if (!context.install_id) return {};
  const auto& hooks = context.operations();
  if (hooks.start_log_bootstrap) {
    hooks.start_log_bootstrap(app, *context.install_id, kTelemetryOsText, kTelemetryArchText, context.current_version);
  }
  return {};
}

// 24. The periodic log upload (every 900 seconds).
StepResult start_periodic_log_upload(Application& app, SetupContext& context) {
  if (const auto& start = context.operations().start_periodic_log_upload) start(app, context.current_version);
  return {};
}

// 25. One forced log snapshot upload at start.
StepResult upload_startup_log_snapshot(Application& app, SetupContext& context) {
  if (const auto& upload = context.operations().upload_log_snapshot) upload(app, context.current_version, "startup", true);
  return {};
}

// 26. The device event "app_start", with the stored session token read again.
StepResult send_app_start_event(Application& app, SetupContext& context) {
  const auto& hooks = context.operations();
  if (!hooks.send_device_event) return {};
  std::optional<std::string> token;
  if (context.secret_store_ready && hooks.read_stored_session_token) token = hooks.read_stored_session_token(app);
  hooks.send_device_event("app_start", token);
  // A later password sign-in sends "login" the same way and names the reports' user.
  SignInFollowUp follow_up;
  follow_up.send_device_event = hooks.send_device_event;
  if (auto set_email = hooks.set_report_user_email) {
    follow_up.set_report_user_email = [set_email](const std::optional<std::string>& email) {
      if (email) set_email(*email);
    };
  }
  app.try_manage(std::move(follow_up));
  return {};
}

// --- Blender connection and local server (steps 27 to 36) ------------------------------------

// 27. The shared Blender connection, the scene-preview flag and queue.
StepResult create_shared_blender_connection(Application& app, SetupContext& context) {
  if (const auto& create = context.operations().create_shared_blender_connection) create(app);
  return {};
}

// 28 and 29. The external-agent files and registry.
StepResult load_external_agent_registry(Application& app, SetupContext& context) {
  context.external_agent_files = resolve_external_agent_files(core::app::app_data_dir_or_error(),
                                                              platform::runtime_folder::runtime_folder(), static_cast<int>(::getpid()));
  if (const auto& load = context.operations().load_external_agent_registry) load(app, context.external_agent_files);
  return {};
}

// 30. Binds the local server on 127.0.0.1:1337 or a free loopback port and registers
// `LocalServerPort` and `LocalServerBoundAt`; a failed bind is logged and reported.
StepResult bind_local_server(Application& app, SetupContext& context) {
  const auto& hooks = context.operations();
  if (!hooks.bind_local_server) return {};
  const std::uint16_t preferred = preferred_local_server_port(kPreferredLocalServerAddress);
  auto bound = hooks.bind_local_server();
  if (bound) {
    app.try_manage(core::state::LocalServerPort{bound->port});
    app.try_manage(core::state::LocalServerBoundAt{std::chrono::system_clock::now()});
    if (bound->fallback_error) {
      const std::string error = common::os_error_text(*bound->fallback_error);
      spdlog::warn("[blender-server] cannot bind {}: {}. Fell back to ephemeral port {}.", kPreferredLocalServerAddress,
                   error, bound->port);
      if (hooks.report_local_server_bind_failure) {
        hooks.report_local_server_bind_failure("bind_fallback", fmt::format("{}; fallback port: {}", error, bound->port),
                                               preferred);
      }
    }
    context.local_server = *bound;
    return {};
  }
  app.try_manage(core::state::LocalServerPort{std::nullopt});
  app.try_manage(core::state::LocalServerBoundAt{std::chrono::system_clock::now()});
  const std::string error = common::os_error_text(bound.error());
  spdlog::warn(
      "[blender-server] cannot bind {} or an ephemeral port: {}. The in-app agent and Blender bridge are unavailable.",
      kPreferredLocalServerAddress, error);
  if (hooks.report_local_server_bind_failure) hooks.report_local_server_bind_failure("bind_failed", error, preferred);
  return {};
}

// 31 and 32. The checkpoint store root (only with a bound server; the secret-store and relay-key
// handles are taken by the server's start from the accounts).
StepResult resolve_checkpoints_root(Application& app, SetupContext& context) {
  if (!context.local_server) return {};
  if (const auto& root = context.operations().checkpoints_root_dir) context.checkpoints_root = root(context.data_folder);
  if (context.checkpoints_root) {
    namespace engine = core::checkpoints::kestrine::engine;
    engine::EngineOptions options;
    options.operations = engine::library_operations();
    app.try_manage(engine::CheckpointEngineState{
        std::make_shared<engine::CheckpointEngine>(*context.checkpoints_root, std::move(options))});
  }
  return {};
}

// 33. The plug-in settings still at their placeholders are named whether or not the server
// bound (the catalogue and the connections need them either way); then the plug-in store, without
// which the server starts and plug-in calls fail closed.
StepResult open_plugin_store(Application& app, SetupContext& context) {
  if (const auto& warn = context.operations().warn_unset_plugin_settings) warn();
  if (!context.local_server) return {};
  const auto& open = context.operations().open_plugin_store;
  if (!open) return {};
  if (auto opened = open(app); !opened) {
    spdlog::warn("[plugins] app data directory is unavailable; plugin HTTP calls will fail closed");
    core::logging::report_handled_warning("plugin_store", "root_unavailable");
  }
  return {};
}

// 34 and 35. The restore, bisect and prompt coordinators with their emitters.
StepResult register_coordinators(Application& app, SetupContext& context) {
  if (!context.local_server) return {};
  if (const auto& coordinators = context.operations().register_coordinators) coordinators(app);
  return {};
}

// 36. Starts the local server on the bound listener; a listener nothing will serve is closed.
StepResult start_local_server(Application& app, SetupContext& context) {
  if (!context.local_server) return {};
  if (const auto& start = context.operations().start_local_server) {
    start(app, context);
  } else {
    ::close(context.local_server->fd);
  }
  context.local_server.reset();
  return {};
}

// --- Final steps (37 to 42) -------------------------------------------------------------------

// 37. The Blender set-up run.
StepResult start_blender_setup_run(Application& app, SetupContext& context) {
  start_blender_setup(app, context.operations());
  return {};
}

// 38. The tray: off in this build.
StepResult build_tray_when_enabled(Application&, SetupContext&) {
  if (kTraySetting == "true") spdlog::info("Enabling system tray icon");  // no tray in this build
  return {};
}

// 39. Registers the deep-link schemes with the desktop; a failure is logged and reported.
StepResult register_deep_links(Application&, SetupContext& context) {
  const auto& register_all = context.operations().register_deep_link_schemes;
  if (!register_all) return {};
  if (auto registered = register_all(); !registered) {
    spdlog::warn("failed to register deep-link scheme handlers: {}", registered.error());
    core::logging::report_handled_warning("desktop_deep_link", "register_all_failed", registered.error());
  }
  return {};
}

// 40. The MCP servers start on their own.
StepResult start_mcp_servers(Application& app, SetupContext& context) {
  if (const auto& start = context.operations().start_mcp_servers_at_start) start(app);
  return {};
}

// 41. The main window's event handler; its failure fails the hook.
StepResult attach_main_window_handler(Application& app, SetupContext& context) {
  const auto& attach = context.operations().register_main_window_events;
  if (!attach) return {};
  return attach(app);
}

const std::array kSteps = {
    SetupStep{"resolve_log_file", resolve_log_file},
    SetupStep{"install_logger", install_logger},
    SetupStep{"register_logging_plugin", register_logging_plugin},
    SetupStep{"check_api_base_consistency", check_api_base_consistency},
    SetupStep{"register_updater_plugin", register_updater_plugin},
    SetupStep{"open_secret_store", open_secret_store},
    SetupStep{"register_cancel_states", register_cancel_states},
    SetupStep{"refresh_shipped_plugins", refresh_shipped_plugins},
    SetupStep{"register_listener_registry", register_listener_registry},
    SetupStep{"load_install_id", load_install_id},
    SetupStep{"init_error_reporting", init_error_reporting},
    SetupStep{"check_signin_configuration", check_signin_configuration},
    SetupStep{"sweep_agent_processes", sweep_agent_processes},
    SetupStep{"report_secret_store", report_secret_store},
    SetupStep{"read_recorded_version", read_recorded_version},
    SetupStep{"start_attachment_sweep", start_attachment_sweep},
    SetupStep{"install_builtin_extensions", install_builtin_extensions},
    SetupStep{"migrate_mcp_config", migrate_mcp_config},
    SetupStep{"record_current_version", record_current_version},
    SetupStep{"start_link_email_coordinator", start_link_email_coordinator},
    SetupStep{"retain_stored_session", retain_stored_session},
    SetupStep{"start_log_bootstrap", start_log_bootstrap},
    SetupStep{"start_periodic_log_upload", start_periodic_log_upload},
    SetupStep{"upload_startup_log_snapshot", upload_startup_log_snapshot},
    SetupStep{"send_app_start_event", send_app_start_event},
    SetupStep{"create_shared_blender_connection", create_shared_blender_connection},
    SetupStep{"load_external_agent_registry", load_external_agent_registry},
    SetupStep{"bind_local_server", bind_local_server},
    SetupStep{"resolve_checkpoints_root", resolve_checkpoints_root},
    SetupStep{"open_plugin_store", open_plugin_store},
    SetupStep{"register_coordinators", register_coordinators},
    SetupStep{"start_local_server", start_local_server},
    SetupStep{"start_blender_setup", start_blender_setup_run},
    SetupStep{"build_tray", build_tray_when_enabled},
    SetupStep{"register_deep_links", register_deep_links},
    SetupStep{"start_mcp_servers", start_mcp_servers},
    SetupStep{"register_main_window_events", attach_main_window_handler},
};

common::async::Runtime* g_setup_runtime = nullptr;

// --- This build's wiring -----------------------------------------------------------------------

// Opens the secret store in the data folder (its master key in the credential store) with the
// accounts around it and registers `SecretStoreState` and the accounts.
SecretStoreOpening open_secret_store_with_accounts(Application& app, SetupContext& context) {
  SecretStoreOpening opening;
  if (!context.runtime) return opening;
  auto key_folder = core::app::configuration_folder();
  if (!key_folder) {
    opening.error = key_folder.error();
    app.manage(secret_store::SecretStoreState(std::string(core::auth::kSecureStorageUnavailable)));
    return opening;
  }
  AccountsState state{core::auth::open_accounts(context.data_folder, *key_folder, context.runtime->executor(),
                                                 accounts_signin_wiring(context.runtime->executor())),
                      context.runtime->executor()};
  if (state.accounts.recovery) {
    opening.recovery_code = state.accounts.recovery->code;
    opening.recovery_message = state.accounts.recovery->message;
  }
  opening.error = state.accounts.open_error;
  opening.ready = !opening.error;
  context.listener_registry = state.accounts.listeners;
  app.manage(*state.accounts.secret_store_state);
  app.manage(std::move(state));
  return opening;
}

void register_listener_registry_state(Application& app, SetupContext& context) {
  ListenerRegistryState registry;
  if (context.listener_registry) registry.registry = context.listener_registry;
  app.try_manage(std::move(registry));
}

// Sweeps the agent processes of the previous run and registers `VudodProcessRegistry`, with the
// relay authority's account as its session.
void sweep_agent_processes_of_previous_run(Application& app, SetupContext& context) {
  namespace vudod = core::vudod_process;
  if (!context.runtime) return;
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
    return core::server::model_relay::turn_trace_lookup(thread_key).has_value();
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
}

// The stored session token; none when the store is failed, holds none or cannot be read.
std::optional<std::string> read_session_token_from_store(Application& app) {
  const auto* state = app.try_state<secret_store::SecretStoreState>();
  if (!state) return std::nullopt;
  auto store = secret_store::require_secret_store(*state);
  if (!store) return std::nullopt;
  auto token = core::auth::load_session_token(**store);
  if (!token || !*token || (*token)->empty()) return std::nullopt;
  return **token;
}

// The agent's trace route, checked against and read by the process's trace tokens.
std::shared_ptr<const core::server::RouteHandlers> with_agent_trace_route(const core::server::RouteHandlers& base) {
  namespace otel = core::server::otel_export;
  auto handlers = std::make_shared<core::server::RouteHandlers>(base);
  handlers->vudod_otel_traces = core::server::make_vudod_otel_traces_route(
      [](const core::server::Digest& digest) { return otel::agent_trace_tokens().is_live(digest); },
      [](const nlohmann::json& traces, const core::server::Digest& digest) {
        otel::agent_trace_tokens().ingest(traces, digest);
      });
  return handlers;
}

// Finished proxy spans go to the services API as OTLP/JSON, on the application's runtime.
void install_span_exporter(boost::asio::any_io_executor executor) {
  namespace otel = core::server::otel_export;
  otel::OtlpExportSettings settings{otel::default_otlp_export_token(), std::string(kAppVersion)};
  otel::set_span_exporter(std::make_shared<otel::OtlpSpanExporter>(std::move(executor), std::move(settings)));
}

// Starts serving the bound listener with the relay-key authority the accounts opened and the
// model relay sending to the services API base URL.
void start_local_server_on_runtime(Application& app, SetupContext& context) {
  if (!context.runtime) {
    ::close(context.local_server->fd);  // nothing will serve it: free the port
    return;
  }
  auto authority = relay_authority(app);
  core::server::model_relay::RelaySettings relay;
  relay.base_url = core::server::model_relay::relay_api_base_url(core::auth::services_api_base_url());
  relay.authority = authority;
  // Connections are served on the runtime's lanes when it has them, each lane with its own
  // upstream client: a relayed request is read, sent on and answered on one thread.
  auto lanes = core::server::ConnectionLanes::of_runtime(*context.runtime);
  relay.make_client = lanes ? core::server::model_relay::lane_upstream_client(lanes, context.runtime->executor())
                            : core::server::model_relay::shared_upstream_client(context.runtime->executor());
  auto handlers = core::server::model_relay::route_handlers_with_relay(core::server::RouteHandlers{}, std::move(relay));
  handlers = with_external_agent_routes(*handlers, app, context.external_agent_files.token_path,
                                        context.data_folder);
  // The engine reaches the open scene through the bridge's port on this runtime.
  if (auto connection = core::blender::registered_blender_connection(app)) {
    app.try_manage(CheckpointScenePortState{
        std::make_shared<core::checkpoints::bridge::BridgeScenePort>(std::move(connection), *context.runtime)});
  }
  handlers = with_checkpoint_routes(*handlers, app);
  handlers = with_agent_trace_route(*handlers);
  install_span_exporter(context.runtime->executor());
  // A turn's start opens its trace and the agent's trace token for it; its finish exports the
  // turn's span to the services API and leaves the token a short life for the agent's last reports.
  {
    namespace otel = core::server::otel_export;
    otel::OtlpExportSettings settings{otel::default_otlp_export_token(), std::string(kAppVersion)};
    app.try_manage(otlp_turn_trace_hooks(context.runtime->executor(), core::auth::services_api_base_url(),
                                         std::move(settings)));
  }
  core::server::media::MediaVideoSettings media;
  if (!context.data_folder.empty()) media.threads_folder = context.data_folder / kThreadsFolderName;
  media.session_token = [&app] { return read_session_token_from_store(app); };
  media.services_base_url = core::auth::services_api_base_url();
  media.client = utils::http_client::HttpClient::create(context.runtime->executor());
  handlers = core::server::media::route_handlers_with_media_image(*handlers, media);
  handlers = core::server::media::route_handlers_with_media_video(*handlers, std::move(media));
  // The per-turn checkpoints run here; the exit sequence cancels those still running.
  register_turn_snapshot_tasks(app, context.runtime->executor());
  // One bridge-activity flag for the whole server: the plugin routes raise the same one.
  auto bridge_activity = core::server::bridge_activity_flag_for(app);
  if (auto connection = core::blender::registered_blender_connection(app)) {
    handlers = core::plugins::application_plugin_routes(*handlers, std::move(connection),
                                                        app.try_state<secret_store::SecretStoreState>(),
                                                        context.runtime->executor(), bridge_activity);
  }
  core::server::ServerOptions serving;
  serving.lanes = std::move(lanes);
  core::server::start_local_server_for_app(app, context.runtime->executor(), *context.local_server, authority,
                                           std::move(handlers), std::move(bridge_activity), std::move(serving));
}

// The MCP migration's view of "store.json"; without a store (it could not be opened) the
// migration runs over an empty one that is never written.
class McpMigrationStore final : public core::mcp::KeyValueStore {
 public:
  explicit McpMigrationStore(platform::webview::KeyValueStore* store) : store_(store) {}
  std::optional<nlohmann::json> get(std::string_view key) const override {
    if (store_ == nullptr) {
      auto it = detached_.find(std::string(key));
      if (it == detached_.end()) return std::nullopt;
      return it->second;
    }
    auto value = store_->get(key);
    if (!value) return std::nullopt;
    return nlohmann::json(*value);
  }
  void set(std::string_view key, nlohmann::json value) override {
    if (store_ == nullptr) {
      detached_[std::string(key)] = std::move(value);
      return;
    }
    store_->set(key, nlohmann::ordered_json(value));
  }
  std::expected<void, std::string> save() override {
    if (store_ == nullptr) return {};
    return store_->save();
  }

 private:
  platform::webview::KeyValueStore* store_;
  std::map<std::string, nlohmann::json> detached_;
};

ExtensionInstallOutcome install_extensions_at_start(Application&, bool clean) {
  const auto outcome = core::extensions::install_builtin_extensions(clean);
  switch (outcome.kind) {
    case core::extensions::ExtensionInstallOutcome::Kind::Done:
      return {};
    case core::extensions::ExtensionInstallOutcome::Kind::Withheld:
      return {ExtensionInstallOutcome::Kind::withheld, outcome.record.text()};
    case core::extensions::ExtensionInstallOutcome::Kind::Failed:
      break;
  }
  return {ExtensionInstallOutcome::Kind::failed, outcome.error};
}

// The Blender setup run on the application's runtime (the one the run function handed over,
// else the one the calling thread runs in).
std::optional<boost::asio::any_io_executor> blender_setup_executor() {
  if (g_setup_runtime != nullptr) return g_setup_runtime->executor();
  return common::async::current_executor();
}

std::function<std::optional<std::string>()> stored_blender_path_reader(Application& app) {
  return [&app]() -> std::optional<std::string> {
    const auto* state = app.try_state<secret_store::SecretStoreState>();
    if (state == nullptr) return std::nullopt;
    auto path = stored_blender_path(*state);
    if (!path) return std::nullopt;
    return path->string();
  };
}

void request_blender_setup_on_runtime(Application& app) {
  auto executor = blender_setup_executor();
  if (!executor) {
    spdlog::warn("[blender-installer] no runtime to run the Blender setup on");
    return;
  }
  request_blender_setup(app, *executor, stored_blender_path_reader(app));
}

core::logging::storage_upload::StorageServices storage_upload_services(Application& app) {
  core::logging::storage_upload::StorageServices services;
  services.executor = g_setup_runtime->executor();
  services.http = utils::http_client::HttpClient::create(g_setup_runtime->executor());
  const auto settings = core::auth::signin::signin_settings();
  services.base_url = core::auth::signin::trimmed_project_url(settings);
  services.api_key = settings.api_key;
  if (auto folder = core::app::get_tovra_data_folder_path()) services.data_folder = *folder;
  services.app_version = get_app_version();
  services.session_token = [&app] { return read_session_token_from_store(app); };
  return services;
}

SetupHooks make_default_setup_hooks() {
  SetupHooks hooks;
  hooks.get_tovra_data_folder_path = [] { return core::app::get_tovra_data_folder_path(); };
  hooks.install_process_logger = [](Application& app, const fs::path& log_file) {
    auto installed = install_process_logger(app, log_file);
    // Kestrine's records go to the logger just installed; error records also become error
    // reports once error capture is on (the bridge sits beside the logger's outputs).
    if (installed) {
      install_kestrine_log_forwarding();
      core::logging::error_reports::install_log_bridge();
    }
    return installed;
  };
  hooks.check_api_base_consistency = [] {
    core::auth::check_services_base_url(
        core::server::model_relay::relay_api_base_url(core::auth::services_api_base_url()));
  };
  hooks.open_secret_store = open_secret_store_with_accounts;
  hooks.register_listener_registry = register_listener_registry_state;
  hooks.load_install_id = [](Application& app, const fs::path& data_folder) {
    auto id = core::logging::get_or_create_install_id(app, data_folder);
    if (id) {
      core::blender::installer::set_current_install_id(*id);
      core::logging::device_events::set_device_install_id(*id);
    }
    return id;
  };
  hooks.init_error_reporting = [](const std::optional<std::string>& install_id) {
    namespace reports = core::logging::error_reports;
    if (auto path = log_file_path()) reports::set_app_log_path(*path);
    reports::SentryInit init;
    init.install_id = install_id;
    init.app_version = get_app_version();
    reports::init_sentry(init);
    installer::lineage::LineageServices lineage;
    lineage.error_capture_enabled = [] { return reports::capture_enabled(); };
    lineage.report_handled = [](installer::lineage::LineageReportLevel level, std::string_view area,
                                std::string_view code) {
      if (level == installer::lineage::LineageReportLevel::error) {
        core::logging::report_handled_error(area, code);
      } else {
        core::logging::report_handled_warning(area, code);
      }
    };
    installer::lineage::set_lineage_services(std::move(lineage));
  };
  hooks.start_log_bootstrap = [](Application&, const std::string& install_id, std::string_view os,
                                 std::string_view arch, const std::string& version) {
    namespace snapshots = core::logging::log_snapshots;
    if (g_setup_runtime == nullptr) return;
    auto data_folder = core::app::get_tovra_data_folder_path();
    if (!data_folder) return;
    snapshots::SnapshotServices services;
    services.http = utils::http_client::HttpClient::create(g_setup_runtime->executor());
    services.base_url = core::auth::services_api_base_url();
    services.data_folder = *data_folder;
    if (auto profile = installer::lineage::local_app_data_dir()) {
      services.receipts =
          std::make_shared<snapshots::FileReceiptStore>(installer::lineage::install_lineage_root(*profile));
    }
    snapshots::LogUploadIdentity identity{install_id, std::string(os), std::string(arch), version};
    // The periodic snapshots first, then the bootstrap one; both are detached and end with the
    // process.
    boost::asio::co_spawn(g_setup_runtime->executor(), snapshots::run_periodic_log_snapshots(services, identity),
                          boost::asio::detached);
    boost::asio::co_spawn(g_setup_runtime->executor(),
                          snapshots::run_log_snapshot_cycle(std::move(services), std::move(identity), false),
                          boost::asio::detached);
  };
  hooks.send_device_event = [](std::string_view event, const std::optional<std::string>& token) {
    namespace devices = core::logging::device_events;
    if (g_setup_runtime == nullptr) return;
    devices::DeviceEventServices services;
    services.http = utils::http_client::HttpClient::create(g_setup_runtime->executor());
    services.base_url = core::auth::services_api_base_url();
    services.install_id = devices::device_install_id();
    services.sources.app_version = get_app_version();
    services.sources.agent_plugins = [] {
      return devices::agent_plugins_from_manifests(core::plugins::list_installed_plugins_command());
    };
    boost::asio::co_spawn(g_setup_runtime->executor(),
                          devices::send_device_event(std::move(services), std::string(event), token),
                          boost::asio::detached);
  };
  hooks.start_periodic_log_upload = [](Application& app, const std::string&) {
    if (g_setup_runtime == nullptr) return;
    boost::asio::co_spawn(g_setup_runtime->executor(),
                          core::logging::storage_upload::run_periodic_storage_uploads(storage_upload_services(app)),
                          boost::asio::detached);
  };
  hooks.upload_log_snapshot = [](Application& app, const std::string&, std::string_view reason, bool forced) {
    spawn_storage_log_upload(app, reason, forced);
  };
  hooks.start_link_email_coordinator = [](const std::string& install_id, std::string_view os, std::string_view arch,
                                          const std::string& version) {
    if (g_setup_runtime == nullptr) return;
    core::logging::link_email::start_link_email_coordinator(
        g_setup_runtime->executor(), utils::http_client::HttpClient::create(g_setup_runtime->executor()),
        core::auth::services_api_base_url(), install_id, os, arch, version);
  };
  hooks.link_email_enqueue_token = [](const std::string& token) {
    core::logging::link_email::link_email_enqueue_token(token);
  };
  hooks.session_email_claim = [](const std::string& token) {
    return core::logging::error_reports::email_from_access_token(token);
  };
  hooks.set_report_user_email = [](const std::string& email) { core::logging::error_reports::set_user_email(email); };
  hooks.get_supabase_config_status = [] { return std::string(core::auth::signin::get_supabase_config_status()); };
  hooks.sweep_retained_processes = sweep_agent_processes_of_previous_run;
  hooks.drain_pending_install_diagnostics = [] { installer::lineage::drain_pending_install_diagnostics(); };
  hooks.start_install_lineage_backfill = [] { installer::lineage::start_install_lineage_backfill(); };
  hooks.read_stored_session_token = read_session_token_from_store;
  // Version 0: any change stored later in the run outranks it.
  hooks.retain_session_report = [](const std::string& token) {
    core::server::model_relay::retain_session_report(token, 0);
  };
  hooks.create_shared_blender_connection = [](Application& app) {
    if (auto registered = core::blender::register_blender_connection(app); !registered) {
      spdlog::error("{}", registered.error());
    }
    // The installation and process side of the Blender services: real scans, locator and probes
    // (a Blender the status locates and no setup run has handled yet starts one).
    auto services = core::blender::blender_services();
    core::blender::diagnostics::plug_blender_process_services(
        services,
        [&app]() -> std::optional<std::string> {
          const auto* state = app.try_state<secret_store::SecretStoreState>();
          if (state == nullptr) return std::nullopt;
          auto path = stored_blender_path(*state);
          if (!path) return std::nullopt;
          return path->string();
        },
        [&app](const fs::path& executable) {
          if (auto executor = blender_setup_executor()) {
            admit_blender_late_discovery(app, *executor, stored_blender_path_reader(app), executable);
          }
        });
    core::blender::set_blender_services(std::move(services));
    // The bridge's calls into the process side: liveness, the running Blenders' diagnosis and
    // the installer's pending restart.
    auto bridge_calls = core::blender::diagnostics::real_bridge_process_services();
    bridge_calls.restart_required_state = [] { return core::blender::installer::restart_required_state(); };
    bridge_calls.clear_restart_required = [](std::uint64_t generation) {
      core::blender::installer::clear_restart_required(generation);
    };
    core::blender::set_bridge_process_services(std::move(bridge_calls));
  };
  hooks.run_blender_setup = request_blender_setup_on_runtime;
  hooks.install_builtin_extensions = install_extensions_at_start;
  hooks.record_updater_launch_state = [](Application&, const std::string& current_version) {
    auto folder = core::app::get_tovra_data_folder_path();
    if (!folder) return;
    core::updater::DiagnosticsContext context;
    context.data_folder = *folder;
    context.app_version = current_version;
    core::updater::check_pending_update_at_launch(context, current_version);
  };
  hooks.migrate_mcp_config = [](Application&, platform::webview::KeyValueStore* store) {
    McpMigrationStore view(store);
    return core::mcp::migrate_mcp_config(view);
  };
  hooks.start_mcp_servers_at_start = start_mcp_servers_at_start;
  hooks.bind_local_server = [] { return core::server::bind_local_server(); };
  hooks.checkpoints_root_dir = [](const fs::path& data_folder) {
    return core::checkpoints::paths::checkpoints_root_dir(data_folder);
  };
  hooks.report_local_server_bind_failure = [](std::string_view kind, std::string message, std::uint16_t port) {
    core::server::report_local_server_bind_failure(kind, std::move(message), port);
  };
  hooks.load_external_agent_registry = load_connections_store;
  hooks.register_coordinators = [](Application& app) {
    register_prompt_coordinator(app);
    register_checkpoint_coordinators(app);
  };
  hooks.start_local_server = start_local_server_on_runtime;
  hooks.register_deep_link_schemes = [] {
    return platform::webview::register_deep_link_schemes(
        [](const fs::path& path, std::string_view text) -> std::expected<void, std::string> {
          if (auto written = core::fs_atomic::write_file_atomic(path, text); !written) {
            return std::unexpected(written.error().message());
          }
          return {};
        });
  };
  hooks.register_main_window_events = [](Application& app) -> std::expected<void, std::string> {
    register_main_window_events(app);
    return {};
  };
  hooks.count_threads = [](const fs::path& threads_folder) {
    return core::threads::count_stored_threads(threads_folder.parent_path());
  };
  hooks.refresh_shipped_plugins_at_start = [](Application& app) {
    if (g_setup_runtime == nullptr) return;
    std::optional<std::string> stored;
    if (const auto* state = app.try_state<secret_store::SecretStoreState>()) {
      if (auto path = stored_blender_path(*state)) stored = path->string();
    }
    core::plugins::start_shipped_plugin_refresh(g_setup_runtime->executor(), std::move(stored));
  };
  hooks.warn_unset_plugin_settings = [] { core::plugins::warn_unset_plugin_settings_at_start(); };
  hooks.open_plugin_store = [](Application&) { return core::plugins::open_plugin_store_at_start(); };
  hooks.start_attachment_sweep = [](const fs::path& data_folder) {
    core::threads::sweep_attachments_at_startup(data_folder);
  };
  hooks.remove_cut_downloads = [] {
    auto folder = core::app::app_data_dir_or_error();
    if (!folder) {
      spdlog::warn("Downloads are not recorded while they run: {}", folder.error());
      return;
    }
    (void)core::downloads::open_application_transfer_journal(*folder / core::downloads::kTransferJournalName);
  };
  return hooks;
}

}  // namespace

const SetupHooks& default_setup_hooks() {
  static const SetupHooks hooks = make_default_setup_hooks();
  return hooks;
}

std::span<const SetupStep> setup_steps() { return kSteps; }

std::uint16_t preferred_local_server_port(std::string_view address) {
  constexpr std::uint16_t kFallback = 1337;
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return kFallback;
  const std::string_view digits = address.substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size()) return kFallback;
  return port;
}

ExternalAgentFiles resolve_external_agent_files(const std::expected<fs::path, std::string>& app_data_folder,
                                                const std::expected<fs::path, std::string>& runtime_folder, int pid) {
  ExternalAgentFiles files;
  if (app_data_folder) {
    files.token_path = core::server::external_agent::external_agent_token_path(*app_data_folder);
    files.connections_path = core::server::external_agent::external_agent_connections_path(*app_data_folder);
  } else if (runtime_folder) {
    files.connections_path = *runtime_folder / fmt::format("vellumo-external-connections-{}.json", pid);
  }
  return files;
}

void spawn_storage_log_upload(Application& app, std::string_view reason, bool forced) {
  if (g_setup_runtime == nullptr) return;
  boost::asio::co_spawn(g_setup_runtime->executor(),
                        core::logging::storage_upload::upload_storage_logs(storage_upload_services(app),
                                                                           std::string(reason), forced),
                        boost::asio::detached);
}

std::optional<std::future<void>> start_close_log_upload(Application& app) {
  if (g_setup_runtime == nullptr) return std::nullopt;
  return boost::asio::co_spawn(g_setup_runtime->executor(),
                               core::logging::storage_upload::upload_storage_logs(
                                   storage_upload_services(app), std::string(kCloseLogUploadReason), true),
                               boost::asio::use_future);
}

void start_blender_setup(Application& app, const SetupHooks& hooks) {
  if (hooks.run_blender_setup) hooks.run_blender_setup(app);
}

void set_setup_runtime(common::async::Runtime* runtime) { g_setup_runtime = runtime; }

std::expected<void, std::string> run_setup_steps(Application& app, std::span<const SetupStep> steps,
                                                 SetupContext& context) {
  // Each step's time at debug: the start-up profile of what precedes the first page.
  for (const SetupStep& step : steps) {
    const auto began = std::chrono::steady_clock::now();
    auto done = step.run(app, context);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    spdlog::debug("[setup] step {} took {} us", step.name, took.count());
    if (!done) return done;
  }
  return {};
}

std::expected<void, std::string> setup(Application& app) {
  SetupContext context;
  context.runtime = g_setup_runtime;
  return run_setup_steps(app, setup_steps(), context);
}

}  // namespace vellumo::app
