// The set-up hook: brings the core up in a fixed order, once, on the main thread, before any
// command. The hook is an ordered list of steps (`setup_steps()`, setup.cpp). A step that may
// fail without stopping the start logs, files its handled report and returns success; only the
// logger, the logging and updater plug-ins and the main window's event handler can fail the
// hook, and the framework then ends the program with "Failed to setup app: {}".
//
// The steps reach every other component through `SetupHooks`: one member per outside
// operation, named after that operation. An empty member is an interface that is not wired in
// yet: its step does nothing and reports nothing (and a step whose outcome depends on it is
// skipped). `default_setup_hooks()` wires what this build has; tests hand recording fakes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/async/runtime.h"
#include "common/text/platform_names.h"
#include "platform/webview/webview.h"
#include "src/core/server/http_server.h"

namespace vellumo::platform::webview {
class KeyValueStore;
}

namespace vellumo::core::auth {
class KerrowinListenerRegistry;
}

namespace vellumo::app {

using platform::webview::Application;

// Texts sent with the telemetry start-up.
inline constexpr std::string_view kTelemetryOsText = common::text::kOsText;
inline constexpr std::string_view kTelemetryArchText = common::text::kArchText;
// The tray is a build setting; this build does not create it.
inline constexpr std::string_view kTraySetting = "false";
inline constexpr std::string_view kPreferredLocalServerAddress = "127.0.0.1:1337";
inline constexpr std::string_view kRecordedVersionKey = "version";
inline constexpr std::string_view kThreadsFolderName = "threads";

// The cancel flag of a plug-in connection being set up (one for the whole run).
struct ConnectionCancelState {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

// What opening the secret store gave: ready, or the error's text; a repair made while opening.
struct SecretStoreOpening {
  bool ready = false;
  std::optional<std::string> error;
  std::optional<std::string> recovery_code;
  std::optional<std::string> recovery_message;
};

// The outcome of installing the built-in extensions.
struct ExtensionInstallOutcome {
  enum class Kind { done, withheld, failed };
  Kind kind = Kind::done;
  std::string text;  // withheld: the integrity record's text; failed: the error's text
};

// The external-agent files: the token file (none when the application data folder cannot be
// resolved) and the connections file.
struct ExternalAgentFiles {
  std::optional<std::filesystem::path> token_path;
  std::optional<std::filesystem::path> connections_path;  // none: the registry is kept in memory only
};

struct SetupContext;

struct SetupHooks {
  // Logging.
  std::function<std::expected<std::filesystem::path, std::string>()> get_tovra_data_folder_path;
  std::function<std::expected<void, std::string>(Application&, const std::filesystem::path& log_file)>
      install_process_logger;
  std::function<void()> check_api_base_consistency;
  // Secret store, cancel states, shipped plug-ins, helper listeners.
  std::function<SecretStoreOpening(Application&, SetupContext&)> open_secret_store;
  std::function<void(Application&)> refresh_shipped_plugins_at_start;
  std::function<void(Application&, SetupContext&)> register_listener_registry;
  // Identity, reporting and the previous run.
  std::function<std::expected<std::string, std::string>(Application&, const std::filesystem::path& data_folder)>
      load_install_id;
  std::function<void(const std::optional<std::string>& install_id)> init_error_reporting;
  std::function<std::string()> get_supabase_config_status;
  std::function<void(Application&, SetupContext&)> sweep_retained_processes;
  std::function<void()> drain_pending_install_diagnostics;
  std::function<std::optional<std::string>(Application&)> read_stored_session_token;
  std::function<std::optional<std::string>(const std::string& token)> session_email_claim;
  std::function<void(const std::string& email)> set_report_user_email;
  std::function<void()> start_install_lineage_backfill;
  // Previous version, extensions and MCP.
  std::function<void(Application&, const std::string& current_version)> record_updater_launch_state;
  std::function<std::size_t(const std::filesystem::path& threads_folder)> count_threads;
  std::function<void(const std::filesystem::path& data_folder)> start_attachment_sweep;
  // Removes the side files of downloads the last run did not finish, and keeps the record of
  // this run's.
  std::function<void()> remove_cut_downloads;
  std::function<ExtensionInstallOutcome(Application&, bool clean)> install_builtin_extensions;
  std::function<std::expected<void, std::string>(Application&, platform::webview::KeyValueStore* store)>
      migrate_mcp_config;
  // Telemetry start-up.
  std::function<void(const std::string& install_id, std::string_view os, std::string_view arch,
                     const std::string& version)>
      start_link_email_coordinator;
  std::function<void(const std::string& token)> retain_session_report;
  std::function<void(const std::string& token)> link_email_enqueue_token;
  std::function<void(Application&, const std::string& install_id, std::string_view os, std::string_view arch,
                     const std::string& version)>
      start_log_bootstrap;
  std::function<void(Application&, const std::string& version)> start_periodic_log_upload;
  std::function<void(Application&, const std::string& version, std::string_view reason, bool forced)>
      upload_log_snapshot;
  std::function<void(std::string_view event, const std::optional<std::string>& token)> send_device_event;
  // Blender connection and local server.
  std::function<void(Application&)> create_shared_blender_connection;
  std::function<void(Application&, const ExternalAgentFiles&)> load_external_agent_registry;
  std::function<std::expected<core::server::BoundListener, std::error_code>()> bind_local_server;
  std::function<void(std::string_view kind, std::string message, std::uint16_t port)>
      report_local_server_bind_failure;
  std::function<std::filesystem::path(const std::filesystem::path& data_folder)> checkpoints_root_dir;
  std::function<void()> warn_unset_plugin_settings;
  std::function<std::expected<void, std::string>(Application&)> open_plugin_store;
  std::function<void(Application&)> register_coordinators;
  std::function<void(Application&, SetupContext&)> start_local_server;
  // Final steps.
  std::function<void(Application&)> run_blender_setup;
  std::function<std::expected<void, std::string>()> register_deep_link_schemes;
  std::function<void(Application&)> start_mcp_servers_at_start;
  std::function<std::expected<void, std::string>(Application&)> register_main_window_events;
};

// The hooks this build wires.
const SetupHooks& default_setup_hooks();

// What the steps hand on to later steps.
struct SetupContext {
  // The operations the steps call; null means `default_setup_hooks()`.
  const SetupHooks* hooks = nullptr;
  // The asynchronous runtime on which steps start their tasks (null in tests without one).
  common::async::Runtime* runtime = nullptr;
  std::filesystem::path data_folder;
  std::filesystem::path log_file_path;
  // The secret store's outcome, from its opening (step 7) to its report (step 15).
  bool secret_store_ready = false;
  std::optional<std::string> secret_store_recovery_code;
  std::optional<std::string> secret_store_recovery_message;
  std::optional<std::string> secret_store_error;
  // The helper listener registry the accounts built (registered at step 10).
  std::shared_ptr<core::auth::KerrowinListenerRegistry> listener_registry;
  // The install identifier, or why it is unavailable.
  std::expected<std::string, std::string> install_id = std::unexpected(std::string("not loaded"));
  // The stored session token read once the store is known.
  std::optional<std::string> session_token;
  // "store.json", when it could be opened; the version it recorded; this build's version.
  std::shared_ptr<platform::webview::KeyValueStore> store;
  std::optional<std::string> recorded_version;
  std::string current_version;
  // The local server's listener, from its bind to its start; false when no port could be bound.
  std::optional<core::server::BoundListener> local_server;
  std::optional<std::filesystem::path> checkpoints_root;
  ExternalAgentFiles external_agent_files;

  const SetupHooks& operations() const { return hooks ? *hooks : default_setup_hooks(); }
};

struct SetupStep {
  std::string_view name;
  std::function<std::expected<void, std::string>(Application&, SetupContext&)> run;
};

// The steps in their order.
std::span<const SetupStep> setup_steps();

// Runs the steps in order; the first error ends the run and is returned.
std::expected<void, std::string> run_setup_steps(Application& app, std::span<const SetupStep> steps,
                                                 SetupContext& context);

// The preferred local server port: the number after the last ":" of `address`, 1337 when that
// is not a 16-bit number.
std::uint16_t preferred_local_server_port(std::string_view address);

// The external-agent files: in the application data folder, or, when that cannot be resolved,
// only the connections file "vellumo-external-connections-<pid>.json" in the per-user runtime
// folder (`runtime_folder`; the shared temporary folder is not used: other users could plant
// or read it).
ExternalAgentFiles resolve_external_agent_files(
    const std::expected<std::filesystem::path, std::string>& app_data_folder,
    const std::expected<std::filesystem::path, std::string>& runtime_folder, int pid);

// Starts the Blender set-up run (coalesced by its owner) and returns at once.
void start_blender_setup(Application& app, const SetupHooks& hooks);

// Starts one log upload to account storage as a detached task on the set-up runtime (nothing
// without a runtime): `reason` is the trigger, `forced` skips the rate limit and the change check.
void spawn_storage_log_upload(Application& app, std::string_view reason, bool forced);
// The forced "app_close" storage upload, started on the set-up runtime; none before the runtime
// exists. The exit sequence waits for it within its limit.
std::optional<std::future<void>> start_close_log_upload(Application& app);

// The runtime handed to the steps through `SetupContext::runtime`. Set by the run function.
void set_setup_runtime(common::async::Runtime* runtime);

// The hook the run function installs.
std::expected<void, std::string> setup(Application& app);

}  // namespace vellumo::app
