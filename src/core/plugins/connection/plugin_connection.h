// Plugin connections to an outside account over OAuth: the built-in provider table, the record
// kept per plugin in the secret store, the status shown to the front end, the connection error
// set, the judging of token endpoint replies, and the listing of installed connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/semaphore.h"
#include "src/core/auth/records/account_records.h"
#include "src/core/plugins/records/plugin_records.h"
#include "src/core/plugins/store/plugin_store.h"
#include "src/secret_store/secret_store.h"

namespace vellumo::core::plugins {

// ---- Provider table ------------------------------------------------------------------------------

struct OAuthProvider {
  std::string name;
  std::string authorize_endpoint;
  std::string token_endpoint;
  std::string userinfo_endpoint;
  std::string client_id;
  std::vector<std::string> scopes;
  std::vector<std::uint16_t> callback_ports;
  std::string callback_path;
  std::string redirect_host;
  std::optional<std::string> revocation_endpoint;
};

// The provider called `name` (compared exactly) on the OAuth server at `oauth_url` with
// `client_id`; none for an unknown name, or while the server or the client id is still at its
// placeholder (a placeholder is never contacted).
std::optional<OAuthProvider> lookup_oauth_provider(std::string_view name, std::string_view oauth_url,
                                                   std::string_view client_id);

// ---- Errors --------------------------------------------------------------------------------------

enum class ConnectionErrorKind {
  needs_setup,
  temporarily_unavailable,
  cancelled,
  timeout,
  state_mismatch,
  callback_invalid,
  browser_open_failed,
  loopback_bind_failed,
  token_exchange_failed,
  storage_failed,
  provider_unsupported,
};
struct PluginConnectionError {
  ConnectionErrorKind kind = ConnectionErrorKind::token_exchange_failed;
  std::string detail;  // loopback_bind_failed: the bind error's text
  friend bool operator==(const PluginConnectionError&, const PluginConnectionError&) = default;
};
std::string_view connection_error_code(ConnectionErrorKind kind);
std::string connection_error_text(const PluginConnectionError& error);

// ---- Stored connection ---------------------------------------------------------------------------

using StoredConnection = auth::records::StoredConnection;
// Connected to `provider_name`: the record names it and holds both tokens.
bool is_connected_to(const StoredConnection& connection, std::string_view provider_name);

// "plugin:<id>:__connection", or "invalid plugin id".
std::expected<std::string, std::string> plugin_connection_key(std::string_view plugin_id);
std::string serialize_stored_connection(const StoredConnection& connection);
// None when the text is not such a record (members not listed are ignored).
std::optional<StoredConnection> parse_stored_connection(std::string_view text);
// Due for refresh when now + 60 s (saturating) is at or past the expiry.
bool connection_refresh_due(const StoredConnection& connection, std::uint64_t now_seconds);

plugins::records::PluginConnectionStatus build_connection_status(const ConnectionDeclaration& declaration,
                                                                 const std::optional<StoredConnection>& stored);

// ---- Token endpoint replies ------------------------------------------------------------------------

enum class TokenGrantKind { authorization_code, refresh };
struct TokenGrant {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::vector<std::string>> scopes;
  std::uint64_t expires_in = 0;
};
std::expected<TokenGrant, PluginConnectionError> parse_token_response(std::uint16_t status, std::string_view body,
                                                                      TokenGrantKind grant);

struct UserInfo {
  std::optional<std::string> account_id;
  std::optional<std::string> account_name;
};
UserInfo parse_userinfo_response(std::uint16_t status, std::string_view body);

// A claim read as text: a JSON string unchanged, or a non-negative integer as its decimal text;
// nothing otherwise.
std::optional<std::string> claim_text(const nlohmann::json* value);

// The time-out of every request to the provider.
inline constexpr std::chrono::seconds kConnectionRequestTimeout{15};
// "name=value&..." with every byte but unreserved ones percent-encoded (space as "+").
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// The per-plugin lock over reading, refreshing, writing back and removing a stored connection;
// one per plugin id for the life of the process.
std::shared_ptr<common::async::AsyncMutex> connection_lock_for(const std::string& plugin_id);

// ---- Listing -------------------------------------------------------------------------------------

// Reads the stored value of a key: none when nothing is stored; an error text when it failed.
using ConnectionReader = std::function<std::expected<std::optional<std::string>, std::string>(std::string_view key)>;

// The connections of the installed manifests, in listing order; without a reader every plugin is
// listed as not connected.
std::vector<plugins::records::InstalledPluginConnection> list_plugin_connections(
    const std::vector<std::string>& manifests, const ConnectionReader* reader);

// The command list_installed_plugin_connections.
records::Json list_installed_plugin_connections(const DataFolderSource& data_folder,
                                                const secret_store::SecretStoreState* secrets);

}  // namespace vellumo::core::plugins
