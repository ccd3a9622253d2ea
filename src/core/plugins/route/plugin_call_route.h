// The plugin call route POST /v1/plugins/<id>: the agent runs one tool of an installed plugin
// inside Blender. The route resolves the plugin and its handler, attaches the plugin's declared
// secret and its connection's access token (refreshed shortly before it expires), sends one
// "plugin_call" command over the shared Blender connection within a 210-second deadline, and
// hides failure details whenever credentials were attached.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/core/blender/bridge/shared_connection.h"
#include "src/core/blender/records/blender_records.h"
#include "src/core/plugins/connection/plugin_connection.h"
#include "src/core/plugins/secrets/plugin_secrets.h"
#include "src/core/server/dispatcher.h"
#include "src/core/server/plugin_route_helpers.h"

namespace vellumo::core::plugins {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kPluginCallDeadline{210};
inline constexpr std::uint64_t kConnectionRefreshMarginSeconds = 60;

// The stored connection of a plugin in the secret store: read (none when nothing is stored),
// write and delete, each answering an error text on failure.
struct ConnectionStore {
  std::function<std::expected<std::optional<std::string>, std::string>(std::string_view key)> read;
  std::function<std::expected<void, std::string>(std::string_view key, std::string_view value)> write;
  std::function<std::expected<void, std::string>(std::string_view key)> remove;
};

// One token-endpoint exchange: POST of the form pairs; the status and body, or a transport
// failure's text.
struct FormReply {
  std::uint16_t status = 0;
  std::string body;
};
using FormPoster = std::function<asio::awaitable<std::expected<FormReply, std::string>>(
    std::string url, std::vector<std::pair<std::string, std::string>> form)>;

// What the route needs from the server.
struct PluginRouteState {
  blender::SharedConnection connection;
  std::optional<std::filesystem::path> plugins_root;
  std::optional<PluginSecretReader> secret_reader;
  std::optional<ConnectionStore> connection_store;
  FormPoster post_form;
  std::string oauth_url;
  std::string oauth_client_id;
  std::function<std::uint64_t()> now_seconds;
  std::shared_ptr<std::atomic<bool>> bridge_activity_flag;
  // The call's deadline, on the connection's clock; the wait for the link counts against it.
  std::chrono::nanoseconds deadline = kPluginCallDeadline;
  // The bridge's reply time-out and retry budget during a plugin call (its own defaults are
  // shorter: a plugin's handler may run longer than an ordinary command).
  std::chrono::seconds bridge_time_limit = kPluginCallDeadline;
};

struct PreparedPluginCall {
  blender::records::BlenderCommand command;
  bool credentials_attached = false;
};

// The access token of a plugin's declared connection, refreshed first when it expires within 60
// seconds; a provider's refusal of the refresh token deletes the stored connection.
asio::awaitable<std::expected<std::string, PluginConnectionError>> ensure_plugin_connection_token(
    const PluginRouteState& state, std::string plugin_id, ConnectionDeclaration declaration);

// Resolves the plugin, reads its credentials and builds the command.
asio::awaitable<std::expected<PreparedPluginCall, server::PluginCallFailure>> prepare_plugin_call(
    const PluginRouteState& state, std::string plugin_id, std::string tool, records::Value params);

// "timeout" (a time-out or the spent retry budget), "unreachable" or "tcp_failure", by the text.
std::string_view plugin_bridge_failure_kind(std::string_view message);

// The answer of a failed exchange: uncertain delivery ("possibly_submitted" or "submitted",
// reported) when it had reached its write or read, else a plain failure keeping the failure's
// own text (the command certainly did not arrive), warned once per failure kind.
blender::records::BlenderResponse map_plugin_bridge_failure(const blender::BlenderBridgeError& failure,
                                                            const blender::records::BlenderCommand& command);

// The bridge exchange of one plugin call. It waits for the shared link as long as it takes (the
// route's deadline bounds the wait) and holds it to the end; passes the managed-operation
// admission; then the kept stream, or fresh links retried on transient connect and handshake
// failures after 250 ms, 500 ms, 1 s, then every 2 s while the next wait fits into `time_limit`
// (counted from the call's start, and also the reply time-out). `phase` follows the exchange.
asio::awaitable<blender::records::BlenderResponse> handle_plugin_call(blender::SharedBlenderConnection& connection,
                                                                      blender::records::BlenderCommand command,
                                                                      std::string plugin_id,
                                                                      blender::SharedDeliveryProgress phase,
                                                                      std::chrono::seconds time_limit);

// With credentials attached, an error reply becomes "Plugin call failed", keeping only the
// uncertain-delivery result.
blender::records::BlenderResponse sanitize_plugin_response(blender::records::BlenderResponse response,
                                                           bool credentials_attached);

// The route's work after the shared pipeline.
asio::awaitable<server::Response> handle_plugin_call_request(const PluginRouteState& state,
                                                             const server::Request& request,
                                                             server::PipelineInput input);

inline constexpr std::size_t kMaxManagedKeyCharacters = 200;
inline constexpr std::size_t kMaxManagedCommandJsonBytes = 4'194'304;

// The tool and arguments of a reservation whose key, size, digest and invocation (a plugin_call
// of `plugin_id` with a valid tool name) all hold; none otherwise.
struct ManagedInvocation {
  std::string tool;
  records::Value params;
};
std::optional<ManagedInvocation> validate_managed_plugin_reservation(std::string_view plugin_id, std::string_view key,
                                                                     std::string_view command_json,
                                                                     std::string_view digest);

// The managed route's work after the shared pipeline.
asio::awaitable<server::Response> handle_plugin_managed_request(const PluginRouteState& state,
                                                                const server::Request& request,
                                                                server::PipelineInput input);

// `base` with both plugin routes installed.
std::shared_ptr<const server::RouteHandlers> route_handlers_with_plugins(const server::RouteHandlers& base,
                                                                         PluginRouteState state);

}  // namespace vellumo::core::plugins
