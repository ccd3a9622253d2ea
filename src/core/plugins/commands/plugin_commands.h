// The plugin commands of the front end and the plugin steps of start-up, over the application's
// data folder, resource folder and settings.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "src/core/plugins/install/plugin_install.h"
#include "src/core/plugins/registry/plugin_registry.h"
#include "src/core/blender/bridge/shared_connection.h"
#include "src/core/records/records.h"
#include "src/core/server/dispatcher.h"
#include "src/secret_store/secret_store.h"

namespace vellumo::core::plugins {

namespace asio = boost::asio;

// The pipeline's context in the application: the data folder, the configured publisher key and
// Blender's online install with `stored_blender_path` as the locator's override.
PluginInstallContext application_install_context(std::optional<std::string> stored_blender_path);

// The registry's context in the application: the settings and the one registry client, made on
// first use on the calling coroutine's executor.
asio::awaitable<RegistryContext> application_registry_context();

std::vector<std::string> list_installed_plugins_command();
core::records::Json list_plugin_mcp_servers_command();
// `secrets` is none when the secret store is not managed.
core::records::Json list_installed_plugin_connections_command(const secret_store::SecretStoreState* secrets);
asio::awaitable<std::expected<std::string, std::string>> install_plugin_from_path_command(
    std::string source, std::optional<std::string> stored_blender_path);
asio::awaitable<std::expected<core::records::Json, std::string>> fetch_plugin_catalog_command();
asio::awaitable<std::expected<std::string, std::string>> install_plugin_from_registry_command(
    std::string id, std::optional<std::string> stored_blender_path);
std::expected<void, std::string> uninstall_plugin_command(const std::string& id);
// The capability of every installed plugin (`secrets` none when the secret store is not managed,
// `connection` the application's Blender bridge, when registered); never an error.
asio::awaitable<core::records::Json> plugin_capability_report_command(const secret_store::SecretStoreState* secrets,
                                                                      blender::SharedConnection connection);
// Restarts Roblox Studio on the blocking pool; never an error.
asio::awaitable<core::records::Json> restart_roblox_studio_command();

std::expected<void, std::string> set_plugin_secret_command(const secret_store::SecretStoreState& state,
                                                           const std::string& id, const std::string& name,
                                                           const std::string& value);
std::expected<void, std::string> clear_plugin_secret_command(const secret_store::SecretStoreState& state,
                                                             const std::string& id, const std::string& name);
std::expected<bool, std::string> plugin_secret_is_set_command(const secret_store::SecretStoreState& state,
                                                              const std::string& id, const std::string& name);

// Connecting a plugin's declared account: the browser flow (its status, or {code, message}),
// cancelling the running flow, and forgetting the stored tokens. `secrets` is none when the
// secret store is not managed. The failure object is in the dispatch's JSON type.
asio::awaitable<std::expected<core::records::Json, nlohmann::json>> start_plugin_connection_command(
    const secret_store::SecretStoreState* secrets, std::string id);
void cancel_plugin_connection_command();
asio::awaitable<std::expected<void, std::string>> disconnect_plugin_connection_command(
    const secret_store::SecretStoreState* secrets, std::string id);

// The plugin routes over the shared Blender connection, the plugin store, the secret store (none:
// secrets and connections unavailable) and the OAuth settings, installed on `base`. A call raises
// `bridge_activity_flag`, the server's one flag (`server::bridge_activity_flag_for`).
std::shared_ptr<const server::RouteHandlers> application_plugin_routes(const server::RouteHandlers& base,
                                                                       blender::SharedConnection connection,
                                                                       const secret_store::SecretStoreState* secrets,
                                                                       asio::any_io_executor executor,
                                                                       std::shared_ptr<std::atomic<bool>> bridge_activity_flag);

// Start-up: the refresh of shipped plugins, started on `executor` and left to run.
void start_shipped_plugin_refresh(asio::any_io_executor executor, std::optional<std::string> stored_blender_path);
// Start-up: opens the store (its error when the data folder is unknown).
std::expected<void, std::string> open_plugin_store_at_start();
// Start-up: logs "[plugins] {name} is not set" for every plugin setting still at its placeholder.
void warn_unset_plugin_settings_at_start();

}  // namespace vellumo::core::plugins
