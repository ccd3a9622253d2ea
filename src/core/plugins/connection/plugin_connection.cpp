#include "src/core/plugins/connection/plugin_connection.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <mutex>

#include "common/text/utf8.h"

namespace vellumo::core::plugins {
using records::Json;
namespace prec = plugins::records;

namespace {

constexpr std::string_view kOAuthUrlPlaceholderText = "https://oauth.placeholder.invalid";
constexpr std::string_view kClientIdPlaceholderText = "0000000000000000000";

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string> split_on_unicode_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  common::text::for_each_code_point(text, [&](char32_t c) {
    if (is_unicode_space(c)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      common::text::append_utf8(current, c);
    }
    return true;
  });
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::optional<std::string> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<OAuthProvider> lookup_oauth_provider(std::string_view name, std::string_view oauth_url,
                                                   std::string_view client_id) {
  if (name != kRobloxProvider) return std::nullopt;
  if (oauth_url == kOAuthUrlPlaceholderText || client_id == kClientIdPlaceholderText) return std::nullopt;
  std::string base(oauth_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  OAuthProvider provider;
  provider.name = std::string(kRobloxProvider);
  provider.authorize_endpoint = base + "/oauth/v1/authorize";
  provider.token_endpoint = base + "/oauth/v1/token";
  provider.userinfo_endpoint = base + "/oauth/v1/userinfo";
  provider.client_id = std::string(client_id);
  provider.scopes = {"openid", "profile", "asset:read", "asset:write"};
  provider.callback_ports = {8976, 8977, 8978, 8979};
  provider.callback_path = "/callback";
  provider.redirect_host = "localhost";
  return provider;
}

std::string_view connection_error_code(ConnectionErrorKind kind) {
  switch (kind) {
    case ConnectionErrorKind::needs_setup: return "connection_needs_setup";
    case ConnectionErrorKind::temporarily_unavailable: return "connection_temporarily_unavailable";
    case ConnectionErrorKind::cancelled: return "connection_cancelled";
    case ConnectionErrorKind::timeout: return "connection_timeout";
    case ConnectionErrorKind::state_mismatch: return "connection_state_mismatch";
    case ConnectionErrorKind::callback_invalid: return "connection_callback_invalid";
    case ConnectionErrorKind::browser_open_failed: return "connection_browser_open_failed";
    case ConnectionErrorKind::loopback_bind_failed: return "connection_loopback_bind_failed";
    case ConnectionErrorKind::token_exchange_failed: return "connection_token_exchange_failed";
    case ConnectionErrorKind::storage_failed: return "connection_storage_failed";
    case ConnectionErrorKind::provider_unsupported: return "connection_provider_unsupported";
  }
  return "connection_token_exchange_failed";
}

std::string connection_error_text(const PluginConnectionError& error) {
  switch (error.kind) {
    case ConnectionErrorKind::needs_setup: return "Plugin connection needs setup";
    case ConnectionErrorKind::temporarily_unavailable: return "Plugin connection is temporarily unavailable";
    case ConnectionErrorKind::cancelled: return "Plugin connection flow was cancelled";
    case ConnectionErrorKind::timeout: return "Plugin connection flow timed out after 5 minutes";
    case ConnectionErrorKind::state_mismatch: return "Plugin connection callback state mismatch";
    case ConnectionErrorKind::callback_invalid: return "Plugin connection callback was invalid";
    case ConnectionErrorKind::browser_open_failed: return "Plugin connection could not open the browser";
    case ConnectionErrorKind::loopback_bind_failed:
      return fmt::format("Plugin connection could not bind callback ports: {}", error.detail);
    case ConnectionErrorKind::token_exchange_failed: return "Plugin connection token exchange failed";
    case ConnectionErrorKind::storage_failed: return "Plugin connection storage is unavailable";
    case ConnectionErrorKind::provider_unsupported: return "Plugin connection provider is unsupported";
  }
  return "Plugin connection token exchange failed";
}

bool is_connected_to(const StoredConnection& connection, std::string_view provider_name) {
  return connection.provider == provider_name && !connection.access_token.empty() &&
         !connection.refresh_token.empty();
}

std::expected<std::string, std::string> plugin_connection_key(std::string_view plugin_id) {
  if (!is_valid_plugin_id(plugin_id)) return std::unexpected(std::string(kInvalidPluginIdText));
  return "plugin:" + std::string(plugin_id) + ":__connection";
}

std::string serialize_stored_connection(const StoredConnection& connection) {
  Json out = Json::object();
  out["provider"] = connection.provider;
  out["access_token"] = connection.access_token;
  out["refresh_token"] = connection.refresh_token;
  out["expires_at"] = connection.expires_at;
  out["scopes"] = connection.scopes;
  out["account_id"] = connection.account_id ? Json(*connection.account_id) : Json(nullptr);
  out["account_name"] = connection.account_name ? Json(*connection.account_name) : Json(nullptr);
  return out.dump();
}

std::optional<StoredConnection> parse_stored_connection(std::string_view text) {
  auto parsed = core::records::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& object = *parsed;
  StoredConnection connection;
  auto provider = optional_text(object, "provider");
  auto access = optional_text(object, "access_token");
  auto refresh = optional_text(object, "refresh_token");
  auto expires = object.find("expires_at");
  auto scopes = object.find("scopes");
  if (!provider || !access || !refresh || expires == object.end() || !expires->is_number_unsigned() ||
      scopes == object.end() || !scopes->is_array())
    return std::nullopt;
  for (const Json& scope : *scopes) {
    if (!scope.is_string()) return std::nullopt;
    connection.scopes.push_back(scope.get<std::string>());
  }
  for (const char* key : {"account_id", "account_name"}) {
    auto it = object.find(key);
    if (it != object.end() && !it->is_null() && !it->is_string()) return std::nullopt;
  }
  connection.provider = *provider;
  connection.access_token = *access;
  connection.refresh_token = *refresh;
  connection.expires_at = expires->get<std::uint64_t>();
  connection.account_id = optional_text(object, "account_id");
  connection.account_name = optional_text(object, "account_name");
  return connection;
}

bool connection_refresh_due(const StoredConnection& connection, std::uint64_t now_seconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t soon = now_seconds > kMax - 60 ? kMax : now_seconds + 60;
  return soon >= connection.expires_at;
}

prec::PluginConnectionStatus build_connection_status(const ConnectionDeclaration& declaration,
                                                     const std::optional<StoredConnection>& stored) {
  prec::PluginConnectionStatus status;
  status.name = declaration.name;
  status.label = declaration.label;
  status.provider = declaration.provider;
  status.help_url = declaration.help_url;
  status.connected = stored && is_connected_to(*stored, declaration.provider);
  if (status.connected && (stored->account_id || stored->account_name))
    status.account = prec::PluginConnectionAccount{stored->account_id, stored->account_name};
  return status;
}

std::expected<TokenGrant, PluginConnectionError> parse_token_response(std::uint16_t status, std::string_view body,
                                                                      TokenGrantKind grant) {
  using enum ConnectionErrorKind;
  if (status == 408 || status == 429 || status >= 500) return std::unexpected(PluginConnectionError{temporarily_unavailable, {}});
  auto parsed = core::records::parse_strict(body);
  const bool readable = parsed && parsed->is_object();
  if (readable) {
    if (auto error = optional_text(*parsed, "error")) {
      if (grant == TokenGrantKind::refresh && *error == "invalid_grant")
        return std::unexpected(PluginConnectionError{needs_setup, {}});
      if (*error == "server_error" || *error == "temporarily_unavailable")
        return std::unexpected(PluginConnectionError{temporarily_unavailable, {}});
      return std::unexpected(PluginConnectionError{token_exchange_failed, {}});
    }
  }
  if (status < 200 || status > 299 || !readable) return std::unexpected(PluginConnectionError{token_exchange_failed, {}});
  const Json& object = *parsed;
  // The members that are present must have their types, or the reply does not read.
  for (const char* key : {"access_token", "refresh_token", "scope"}) {
    auto it = object.find(key);
    if (it != object.end() && !it->is_string()) return std::unexpected(PluginConnectionError{token_exchange_failed, {}});
  }
  auto access = optional_text(object, "access_token");
  if (!access || access->empty()) return std::unexpected(PluginConnectionError{token_exchange_failed, {}});
  auto expires = object.find("expires_in");
  if (expires == object.end() || !expires->is_number_unsigned())
    return std::unexpected(PluginConnectionError{token_exchange_failed, {}});
  TokenGrant result;
  result.access_token = *access;
  result.refresh_token = optional_text(object, "refresh_token");
  result.expires_in = expires->get<std::uint64_t>();
  if (auto scopes = object.find("scopes"); scopes != object.end()) {
    if (!scopes->is_array()) return std::unexpected(PluginConnectionError{token_exchange_failed, {}});
    std::vector<std::string> list;
    for (const Json& scope : *scopes) {
      if (!scope.is_string()) return std::unexpected(PluginConnectionError{token_exchange_failed, {}});
      list.push_back(scope.get<std::string>());
    }
    result.scopes = std::move(list);
  } else if (auto scope = optional_text(object, "scope")) {
    result.scopes = split_on_unicode_space(*scope);
  }
  return result;
}

std::optional<std::string> claim_text(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return std::to_string(value->get<std::int64_t>());
  return std::nullopt;
}

UserInfo parse_userinfo_response(std::uint16_t status, std::string_view body) {
  UserInfo info;
  if (status > 399) return info;
  auto parsed = core::records::parse_strict(body);
  if (!parsed || !parsed->is_object()) return info;
  auto member = [&](const char* key) -> std::optional<std::string> {
    auto it = parsed->find(key);
    if (it == parsed->end()) return std::nullopt;
    const nlohmann::json claim(*it);
    return claim_text(&claim);
  };
  info.account_id = member("sub");
  info.account_name = member("preferred_username");
  return info;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0F]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

std::vector<prec::InstalledPluginConnection> list_plugin_connections(const std::vector<std::string>& manifests,
                                                                     const ConnectionReader* reader) {
  std::vector<prec::InstalledPluginConnection> listed;
  for (const auto& text : manifests) {
    auto manifest = core::records::parse_strict(text);
    if (!manifest || !manifest->is_object()) continue;
    auto id = optional_text(*manifest, "id");
    if (!id || !is_valid_plugin_id(*id)) continue;
    const auto declaration = parse_connection_declaration(*manifest);
    if (declaration.state != DeclarationState::present) continue;
    std::optional<StoredConnection> stored;
    if (reader != nullptr && *reader) {
      auto value = (*reader)(*plugin_connection_key(*id));
      if (!value) {
        warn_plugin_store_once(connection_error_code(ConnectionErrorKind::storage_failed), *id);
      } else if (*value) {
        stored = parse_stored_connection(**value);
      }
    }
    listed.push_back(prec::InstalledPluginConnection{*id, build_connection_status(declaration.connection, stored)});
  }
  return listed;
}

std::shared_ptr<common::async::AsyncMutex> connection_lock_for(const std::string& plugin_id) {
  static std::mutex mutex;  // "connection lock map"
  static std::map<std::string, std::shared_ptr<common::async::AsyncMutex>> locks;
  std::lock_guard guard(mutex);
  auto& lock = locks[plugin_id];
  if (!lock) lock = std::make_shared<common::async::AsyncMutex>();
  return lock;
}

Json list_installed_plugin_connections(const DataFolderSource& data_folder, const secret_store::SecretStoreState* secrets) {
  Json answer = Json::array();
  auto root = open_plugin_store(data_folder);
  if (!root) {
    warn_plugin_store_once("root_unavailable");
    return answer;
  }
  std::optional<ConnectionReader> reader;
  if (secrets != nullptr) {
    if (auto store = secret_store::require_secret_store(*secrets)) {
      reader = [store = *store](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
        auto value = store->get_string(key);
        if (!value) return std::unexpected(std::string("secret store read failed"));
        return std::move(*value);
      };
    }
  }
  for (const auto& entry : list_plugin_connections(list_installed_manifests(*root), reader ? &*reader : nullptr))
    answer.push_back(core::records::to_json(entry));
  return answer;
}

}  // namespace vellumo::core::plugins
