/*
 * Binds the plugin functions to this process's data folder, environment settings, HTTP client and
 * secret store, so that callers pass little more than ids, values and handles. Small builders in
 * the unnamed namespaces produce the contexts and callbacks, and the commands hand those to the
 * install, registry, connection and route functions. The data folder source, the HTTP client and
 * the connection cancel object are created once and shared by later calls, while settings and
 * stores are looked up again whenever a context is built. Functions returning an awaitable do
 * nothing until they are awaited, and a secret state passed as a pointer must outlive that await.
 */
#include "src/core/plugins/commands/plugin_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <mutex>

#include "platform/process/resource_folder.h"
#include "src/core/filesystem/path_argument.h"
#include "src/core/plugins/capability/blender_probes.h"
#include "src/core/plugins/connect/connection_flow.h"
#include "src/core/plugins/connection/plugin_connection.h"
#include "src/core/plugins/install/remote_extension.h"
#include "src/core/plugins/route/plugin_call_route.h"
#include "src/core/plugins/store/plugin_mcp_servers.h"
#include "src/core/plugins/studio/roblox_studio.h"
#include "src/core/plugins/studio/studio_restart.h"
#include "src/core/plugins/studio/studio_switch.h"
#include "common/async/runtime.h"
#include "src/core/plugins/secrets/plugin_secrets.h"

namespace vellumo::core::plugins {
namespace fs = std::filesystem;

namespace {

// The source is resolved on the first call and kept until exit, so a later change to the
// configuration is not picked up by a running process. The initialisation of a local static is
// thread safe, so concurrent first callers get the same object.
const DataFolderSource& data_folder() {
  static const DataFolderSource source = filesystem::configured_data_folder();
  return source;
}

// Passes the plugin id on only if it is valid. Otherwise the warning carries the code alone, so
// malformed id text from a caller does not reach the warning function.
const PluginStoreWarning& secret_warning() {
  static const PluginStoreWarning warn = [](std::string_view code, std::string_view plugin_id) {
    if (is_valid_plugin_id(plugin_id)) {
      warn_plugin_store_once(code, plugin_id);
    } else {
      warn_plugin_store_once(code);
    }
  };
  return warn;
}

// The executor counts only on the call that creates the client; later calls get the existing
// client, whatever executor they bring. The first caller must therefore supply one that lasts as
// long as the client is used.
std::shared_ptr<utils::http_client::HttpClient> registry_client(const asio::any_io_executor& executor) {
  static std::mutex mutex;
  // Never destroyed: the client's timer and strand belong to the application runtime's context,
  // which is gone by the time static objects are destroyed at exit.
  static std::shared_ptr<utils::http_client::HttpClient>& client =
      *new std::shared_ptr<utils::http_client::HttpClient>();
  // Covers both the check and the creation. Without it, two first callers on different threads
  // could each build a client, and the pointer would be written while being read.
  std::lock_guard lock(mutex);
  if (!client) client = utils::http_client::HttpClient::create(executor);
  return client;
}

}  // namespace

PluginInstallContext application_install_context(std::optional<std::string> stored_blender_path) {
  PluginInstallContext context;
  context.data_folder = data_folder();
  context.publisher_key = [] { return publisher_key_text(); };
  // The path is captured by value because this callback runs after the function has returned. The
  // lambda is itself a coroutine: its parameters are kept in the coroutine frame, but the captured
  // path stays in the closure, so whoever holds the context must keep the callback alive until the
  // awaitable finishes.
  context.install_extension = [stored_blender_path](BlenderExtensionRef extension,
                                                    std::string plugin_id) -> asio::awaitable<ExtensionStepResult> {
    auto install_remote_extension_awaitable = install_remote_extension(RemoteExtensionServices::system(stored_blender_path),
                                                                       std::move(extension), std::move(plugin_id));
    co_return co_await std::move(install_remote_extension_awaitable);
  };
  return context;
}

// A coroutine only because it needs the awaiting caller's executor, which the shared client takes
// if it does not exist yet.
asio::awaitable<RegistryContext> application_registry_context() {
  auto executor = co_await asio::this_coro::executor;
  co_return registry_context(plugin_settings_from_environment(), registry_client(executor));
}

std::vector<std::string> list_installed_plugins_command() { return list_installed_plugins(data_folder()); }

core::records::Json list_plugin_mcp_servers_command() {
  // The result of the switch is dropped here, so a failed write or a needed sign-in is not
  // reported through this callback.
  return list_plugin_mcp_servers(data_folder(), [] {
    (void)studio::set_studio_mcp_switch(studio::local_app_data_folder(), [] { return studio::probe_roblox_studio_cached(); });
  });
}

core::records::Json list_installed_plugin_connections_command(const secret_store::SecretStoreState* secrets) {
  return list_installed_plugin_connections(data_folder(), secrets);
}

asio::awaitable<std::expected<std::string, std::string>> install_plugin_from_path_command(
    std::string source, std::optional<std::string> stored_blender_path) {
  auto install_context = application_install_context(std::move(stored_blender_path));
  auto install_plugin_from_source_awaitable = install_plugin_from_source(std::move(install_context),
                                                                         fs::path(std::move(source)));
  co_return co_await std::move(install_plugin_from_source_awaitable);
}

asio::awaitable<std::expected<core::records::Json, std::string>> fetch_plugin_catalog_command() {
  auto registry = co_await application_registry_context();
  auto resources = platform::process::resource_folder();
  auto fetch_plugin_catalog_awaitable = fetch_plugin_catalog(std::move(registry), std::move(resources));
  auto response = co_await std::move(fetch_plugin_catalog_awaitable);
  // A failure keeps its error text as it came; only a successful response is turned into JSON.
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return core::records::to_json(*response);
}

// The arguments are taken by value because the body first runs when awaited and suspends before it
// uses them. References could point at strings the caller has already destroyed.
asio::awaitable<std::expected<std::string, std::string>> install_plugin_from_registry_command(
    std::string id, std::optional<std::string> stored_blender_path) {
  auto registry = co_await application_registry_context();
  auto resources = platform::process::resource_folder();
  auto install_context = application_install_context(std::move(stored_blender_path));
  auto install_plugin_from_registry_awaitable = install_plugin_from_registry(std::move(registry),
                                                                             std::move(install_context),
                                                                             std::move(resources), std::move(id));
  co_return co_await std::move(install_plugin_from_registry_awaitable);
}

std::expected<void, std::string> uninstall_plugin_command(const std::string& id) {
  return uninstall_plugin(data_folder(), id);
}

// Follows the same scan, shared checks, finish order as the plain report function, but does the
// shared checks on this coroutine so that the slow ones can be awaited.
asio::awaitable<core::records::Json> plugin_capability_report_command(const secret_store::SecretStoreState* secrets,
                                                                      blender::SharedConnection connection) {
  namespace cap = capability;
  // A null state and a store that is not open both give none. Otherwise the reader holds its own
  // share of the store, so it stays usable after this lambda returns. A read error is replaced by
  // a fixed text, whereas a key with nothing stored is a success holding an empty optional.
  auto open_secrets = [secrets]() -> std::optional<cap::StoredValueReader> {
    if (secrets == nullptr) return std::nullopt;
    auto store = secret_store::require_secret_store(*secrets);
    if (!store) return std::nullopt;
    return [store = *store](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
      auto value = store->get_string(key);
      if (!value) return std::unexpected(std::string("secret store read failed"));
      return std::move(*value);
    };
  };
  cap::CapabilityServices services = cap::default_capability_services(open_secrets, [] {
    return cap::BlenderEvaluation{};  // evaluated below, on this coroutine
  });
  // Replaces the default service, which answers sign-in needed without touching Roblox Studio.
  services.apply_studio_switch = [] {
    const auto result = studio::set_studio_mcp_switch(studio::local_app_data_folder(),
                                                      [] { return studio::probe_roblox_studio_cached(); });
    using Kind = studio::StudioSwitchResult::Kind;
    using Outcome = cap::StudioSwitchOutcome::Kind;
    // The three named kinds map one to one, and whatever else the switch returns falls through to
    // sign_in_needed. A kind added to the studio enum later would land there too, without a
    // compile error.
    const Outcome kind = result.kind == Kind::unchanged       ? Outcome::unchanged
                         : result.kind == Kind::changed       ? Outcome::changed
                         : result.kind == Kind::write_failed  ? Outcome::write_failed
                                                              : Outcome::sign_in_needed;
    return cap::StudioSwitchOutcome{kind, result.changed_while_running, result.restart_pending};
  };
  auto root = open_plugin_store(data_folder());
  // With no store root the caller gets an empty report and a logged warning, not an error.
  if (!root) {
    warn_plugin_store_once("root_unavailable");
    co_return cap::capability_report_json({});
  }
  cap::CapabilityScan scan = cap::scan_capabilities(*root, services);
  // Stays empty unless the scan asked for the check, and the same holds for the Blender result and
  // the reader below. For example, if the pending plugins need only secrets, the switch is not
  // applied, Blender is not probed, and just the reader is opened.
  std::optional<cap::StudioSwitchOutcome> studio;
  if (scan.needs_studio) {
    try {
      auto blocking = common::async::run_blocking(services.apply_studio_switch);
      studio = co_await std::move(blocking);
    } catch (...) {
      // An exception counts as a failed write, so one broken check does not cost the caller the
      // verdicts on the other plugins.
      studio = cap::StudioSwitchOutcome{cap::StudioSwitchOutcome::Kind::write_failed, false, false};
    }
  }
  std::optional<cap::BlenderEvaluation> blender_check;
  if (scan.needs_blender)
    blender_check = co_await cap::evaluate_blender_requirement(cap::system_blender_probes(secrets, std::move(connection)));
  std::optional<cap::StoredValueReader> reader;
  // The reader can still be none after this call when the store is not open, so an empty reader
  // means either not needed or not available.
  if (scan.needs_secrets) reader = open_secrets();
  co_return cap::capability_report_json(
      cap::finish_capability_report(std::move(scan), studio, blender_check, reader, services.warn));
}

asio::awaitable<core::records::Json> restart_roblox_studio_command() {
  auto job = [] { return studio::restart_roblox_studio(studio::StudioRestartServices::system()); };
  // Starts as the failure value, so if the job throws, the outcome is already right and the caller
  // still gets a JSON answer. The exception itself is reduced to a warning code.
  plugins::records::RestartStudioOutcome outcome = plugins::records::StudioLaunchFailed{};
  try {
    auto blocking = common::async::run_blocking(std::move(job));
    outcome = co_await std::move(blocking);
  } catch (...) {
    warn_plugin_store_once("studio_restart_failed");
  }
  co_return core::records::to_json(outcome);
}

// Takes the secret state by reference, unlike the commands that accept a null pointer, so the
// caller must have one. The work is done on the calling thread, as it is in the clear and is-set
// commands.
std::expected<void, std::string> set_plugin_secret_command(const secret_store::SecretStoreState& state,
                                                           const std::string& id, const std::string& name,
                                                           const std::string& value) {
  return set_plugin_secret(state, secret_warning(), id, name, value);
}

std::expected<void, std::string> clear_plugin_secret_command(const secret_store::SecretStoreState& state,
                                                             const std::string& id, const std::string& name) {
  return clear_plugin_secret(state, secret_warning(), id, name);
}

std::expected<bool, std::string> plugin_secret_is_set_command(const secret_store::SecretStoreState& state,
                                                              const std::string& id, const std::string& name) {
  return plugin_secret_is_set(state, secret_warning(), id, name);
}

namespace {

// Wall clock time cut down to whole seconds: 1000.9 seconds after the epoch gives 1000. It can
// step backwards when the system clock is adjusted.
std::uint64_t unix_seconds_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The stored connections in the secret store; none while it is not open.
std::optional<ConnectionStore> application_connection_store(const secret_store::SecretStoreState* secrets) {
  std::shared_ptr<secret_store::SecretStore> store;
  if (secrets != nullptr) {
    if (auto opened = secret_store::require_secret_store(*secrets)) store = *opened;
  }
  if (!store) return std::nullopt;
  // The three callbacks are matched by position: read, write, remove. Each holds its own share of
  // the store, so they work independently of the state object they came from. Failures are reduced
  // to fixed texts, so the store's own error detail goes no further.
  return ConnectionStore{
      [store](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
        auto value = store->get_string(key);
        if (!value) return std::unexpected(std::string("secret store read failed"));
        return std::move(*value);
      },
      [store](std::string_view key, std::string_view value) -> std::expected<void, std::string> {
        if (!store->set(key, value)) return std::unexpected(std::string("secret store write failed"));
        return {};
      },
      [store](std::string_view key) -> std::expected<void, std::string> {
        if (!store->remove(key)) return std::unexpected(std::string("secret store removal failed"));
        return {};
      }};
}

// Only a failed send becomes an error. The status is not examined here, so a 400 answer delivered
// by the client comes back as a normal reply with its body, and the caller must check the status
// itself.
FormPoster application_form_poster(std::shared_ptr<utils::http_client::HttpClient> client) {
  return [client](std::string url, std::vector<std::pair<std::string, std::string>> form)
             -> asio::awaitable<std::expected<FormReply, std::string>> {
    utils::http_client::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.timeout = kConnectionRequestTimeout;
    request.headers = {{"content-type", "application/x-www-form-urlencoded"}};
    request.body = form_urlencode(form);
    auto send_awaitable = client->send(std::move(request));
    auto sent = co_await std::move(send_awaitable);
    if (!sent) co_return std::unexpected(sent.error().message);
    co_return FormReply{static_cast<std::uint16_t>(sent->status), std::move(sent->body)};
  };
}

// Differs from the form poster in sending no body and carrying the token in the authorization
// header. Replies and errors are treated the same way, so the status is again the caller's to
// check.
BearerGetter application_bearer_getter(std::shared_ptr<utils::http_client::HttpClient> client) {
  return [client](std::string url, std::string token) -> asio::awaitable<std::expected<FormReply, std::string>> {
    utils::http_client::Request request;
    request.method = "GET";
    request.url = std::move(url);
    request.timeout = kConnectionRequestTimeout;
    request.headers = {{"authorization", "Bearer " + token}};
    auto send_awaitable = client->send(std::move(request));
    auto sent = co_await std::move(send_awaitable);
    if (!sent) co_return std::unexpected(sent.error().message);
    co_return FormReply{static_cast<std::uint16_t>(sent->status), std::move(sent->body)};
  };
}

// One object serves the whole process. That is how the cancel command, which holds no context,
// reaches a flow started by another call.
const std::shared_ptr<ConnectionCancel>& connection_cancel() {
  static const auto cancel = std::make_shared<ConnectionCancel>();
  return cancel;
}

asio::awaitable<ConnectionFlowContext> application_connection_context(const secret_store::SecretStoreState* secrets) {
  ConnectionFlowContext context;
  // The result is stored without a check, so a store that cannot be opened does not stop the
  // context from being built; the failure travels inside it.
  context.plugins_root = open_plugin_store(data_folder());
  context.store = application_connection_store(secrets);
  const PluginSettings settings = plugin_settings_from_environment();
  context.oauth_url = settings.oauth_url;
  context.oauth_client_id = settings.oauth_client_id;
  auto client = registry_client(co_await asio::this_coro::executor);
  context.post_form = application_form_poster(client);
  context.get_with_bearer = application_bearer_getter(client);
  context.cancel = connection_cancel();
  context.now_seconds = unix_seconds_now;
  co_return context;
}

}  // namespace

asio::awaitable<std::expected<core::records::Json, nlohmann::json>> start_plugin_connection_command(
    const secret_store::SecretStoreState* secrets, std::string id) {
  auto context = co_await application_connection_context(secrets);
  auto start_plugin_connection_awaitable = start_plugin_connection(std::move(context), std::move(id));
  auto answer = co_await std::move(start_plugin_connection_awaitable);
  if (!answer) {
    // Rebuilds the error with just two fields. For example, an error with code "x" and an extra
    // field "detail" becomes code "x" and an empty message. The error must be a JSON object,
    // because value() throws on other types.
    nlohmann::json failure = nlohmann::json::object();
    failure["code"] = answer.error().value("code", "");
    failure["message"] = answer.error().value("message", "");
    co_return std::unexpected(std::move(failure));
  }
  co_return std::move(*answer);
}

// Takes no id: it acts on the shared cancel object, not on a chosen plugin.
void cancel_plugin_connection_command() { connection_cancel()->cancel_plugin_connection(); }

asio::awaitable<std::expected<void, std::string>> disconnect_plugin_connection_command(
    const secret_store::SecretStoreState* secrets, std::string id) {
  auto context = co_await application_connection_context(secrets);
  auto disconnect_plugin_connection_awaitable = disconnect_plugin_connection(std::move(context), std::move(id));
  co_return co_await std::move(disconnect_plugin_connection_awaitable);
}

std::shared_ptr<const server::RouteHandlers> application_plugin_routes(const server::RouteHandlers& base,
                                                                       blender::SharedConnection connection,
                                                                       const secret_store::SecretStoreState* secrets,
                                                                       asio::any_io_executor executor,
                                                                       std::shared_ptr<std::atomic<bool>> bridge_activity_flag) {
  // The state is a snapshot taken at this call. If the plugin store or the secret store cannot be
  // opened now, the matching fields keep their defaults, and nothing here tries again later.
  PluginRouteState state;
  state.connection = std::move(connection);
  if (auto root = open_plugin_store(data_folder())) state.plugins_root = *root;
  if (auto store = application_connection_store(secrets)) {
    // The read callback is copied before the store is moved on the next line. In the other order
    // it would be copied from a moved-from object.
    state.secret_reader = store->read;
    state.connection_store = std::move(*store);
  }
  const PluginSettings settings = plugin_settings_from_environment();
  state.oauth_url = settings.oauth_url;
  state.oauth_client_id = settings.oauth_client_id;
  auto client = registry_client(executor);
  state.post_form = application_form_poster(client);

  state.now_seconds = unix_seconds_now;
  state.bridge_activity_flag = std::move(bridge_activity_flag);
  return route_handlers_with_plugins(base, std::move(state));
}

// Returns at once and leaves the refresh running on the executor. The context and the resource
// folder are worked out before that, on the calling thread. No result comes back, so the log is
// the only place this function reports a failure.
void start_shipped_plugin_refresh(asio::any_io_executor executor, std::optional<std::string> stored_blender_path) {
  asio::co_spawn(executor,
                 refresh_bundled_plugins(application_install_context(std::move(stored_blender_path)),
                                         platform::process::resource_folder()),
                 [](std::exception_ptr error) {
                   // A null pointer means the coroutine ended without an exception. Otherwise
                   // rethrowing is the way to get at the message, and the last handler keeps
                   // exceptions of other types from escaping into the thread that runs the
                   // executor.
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     spdlog::warn("[plugins] the refresh of bundled plugins ended early: {}", e.what());
                   } catch (...) {
                   }
                 });
}

void warn_unset_plugin_settings_at_start() { warn_unset_plugin_settings(plugin_settings_from_environment()); }

std::expected<void, std::string> open_plugin_store_at_start() {
  auto root = open_plugin_store(data_folder());
  // Recovery needs an open root, so a failed open is returned before it is tried.
  if (!root) return std::unexpected(root.error());
  // A publish that was cut short by the end of the last run is finished or undone here.
  recover_plugin_store(*root);
  return {};
}

}  // namespace vellumo::core::plugins
