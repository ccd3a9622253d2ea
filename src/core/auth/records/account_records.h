// Account, token and provider records: the sign-in service's and services API's token answers,
// the sign-in commands' results, plugin OAuth connections, remote provider configurations, the
// scoped-token helper's request line, relay-key and launch results, the install-to-account
// link and the proxy of a model download.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/records/records.h"

namespace vellumo::core::auth::records {

namespace layer = ::vellumo::core::records;
using layer::Json;
using layer::Tag;
using layer::Value;

// Answer of the services API to the scoped-token request.
struct ScopedTokenResponse {
  std::string access_token;
  std::string token_type;
  std::uint64_t expires_in = 0;
  std::string scope;
  std::optional<Value> desktop_features;

  // The agent-process keep-alive switch: true only when desktop_features is an object whose
  // member "vudod_keep_alive" is the boolean true.
  bool keep_alive() const;
};
constexpr auto describe(Tag<ScopedTokenResponse>) {
  using R = ScopedTokenResponse;
  return layer::record<R>("ScopedTokenResponse", layer::field("access_token", &R::access_token),
                          layer::field("token_type", &R::token_type),
                          layer::field("expires_in", &R::expires_in),
                          layer::field("scope", &R::scope),
                          layer::field("desktop_features", &R::desktop_features));
}

// Session tokens from the sign-in service (password, refresh, PKCE exchange, sign-up).
struct SupabaseTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
};
constexpr auto describe(Tag<SupabaseTokenResponse>) {
  using R = SupabaseTokenResponse;
  return layer::record<R>("SupabaseTokenResponse",
                          layer::field("access_token", &R::access_token),
                          layer::field("refresh_token", &R::refresh_token).defaulted(),
                          layer::field("expires_in", &R::expires_in).defaulted());
}

// The class of a network failure.
enum class NetErrorKind {
  dns,
  connect_refused,
  connect_reset,
  connect_timeout,
  connect_other,
  timeout,
  tls,
  body,
  other,
};
constexpr auto describe(Tag<NetErrorKind>) {
  return layer::enumeration<NetErrorKind>("NetErrorKind", "dns", "connect_refused",
                                          "connect_reset", "connect_timeout", "connect_other",
                                          "timeout", "tls", "body", "other");
}

// Result of start_oauth_flow.
struct OauthFlowResult {
  bool ok = false;
  std::optional<std::string> error;
};
constexpr auto describe(Tag<OauthFlowResult>) {
  using R = OauthFlowResult;
  return layer::record<R>("OauthFlowResult", layer::field("ok", &R::ok),
                          layer::field("error", &R::error));
}

// Result of refresh_session_token.
struct RefreshResult {
  bool ok = false;
  std::optional<std::string> error;
  bool denied = false;
  std::optional<NetErrorKind> net_error_kind;
};
constexpr auto describe(Tag<RefreshResult>) {
  using R = RefreshResult;
  return layer::record<R>("RefreshResult", layer::field("ok", &R::ok),
                          layer::field("error", &R::error), layer::field("denied", &R::denied),
                          layer::field("netErrorKind", &R::net_error_kind).omit_when_absent());
}

// Result of signin_with_password and register_with_password.
struct PasswordFlowResult {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::optional<NetErrorKind> net_error_kind;
};
constexpr auto describe(Tag<PasswordFlowResult>) {
  using R = PasswordFlowResult;
  return layer::record<R>("PasswordFlowResult", layer::field("ok", &R::ok),
                          layer::field("error", &R::error),
                          layer::field("errorCode", &R::error_code).omit_when_absent(),
                          layer::field("netErrorKind", &R::net_error_kind).omit_when_absent());
}

// Result of request_password_reset.
struct PasswordResetResult {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::uint64_t> retry_after_secs;
};
constexpr auto describe(Tag<PasswordResetResult>) {
  using R = PasswordResetResult;
  return layer::record<R>("PasswordResetResult", layer::field("ok", &R::ok),
                          layer::field("error", &R::error),
                          layer::field("retry_after_secs", &R::retry_after_secs));
}

// Result of get_supabase_config_status: a bare JSON string.
enum class SupabaseConfigStatus { ok, missing_or_placeholder, project_mismatch };
constexpr auto describe(Tag<SupabaseConfigStatus>) {
  return layer::enumeration<SupabaseConfigStatus>("SupabaseConfigStatus", "ok",
                                                  "missing_or_placeholder", "project_mismatch");
}
// The start-up log line for a status other than "ok" (empty for "ok").
std::string supabase_config_log_line(SupabaseConfigStatus status);

// Answer of a plugin's OAuth token endpoint.
struct RawTokenResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> scope;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> error;

  // `scopes` when present, else `scope` split at its spaces, else nothing.
  std::vector<std::string> granted_scopes() const;
};
constexpr auto describe(Tag<RawTokenResponse>) {
  using R = RawTokenResponse;
  return layer::record<R>("RawTokenResponse", layer::field("access_token", &R::access_token),
                          layer::field("refresh_token", &R::refresh_token),
                          layer::field("expires_in", &R::expires_in),
                          layer::field("scope", &R::scope), layer::field("scopes", &R::scopes),
                          layer::field("error", &R::error));
}

// Seconds before expiry at which a stored connection is renewed.
inline constexpr std::uint64_t kConnectionRenewMarginSecs = 60;

// A plugin's OAuth connection, kept in the secret store.
struct StoredConnection {
  std::string provider;
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;
  std::vector<std::string> scopes;
  std::optional<std::string> account_id;
  std::optional<std::string> account_name;

  friend bool operator==(const StoredConnection&, const StoredConnection&) = default;
};
constexpr auto describe(Tag<StoredConnection>) {
  using R = StoredConnection;
  return layer::record<R>("StoredConnection", layer::field("provider", &R::provider),
                          layer::field("access_token", &R::access_token),
                          layer::field("refresh_token", &R::refresh_token),
                          layer::field("expires_at", &R::expires_at),
                          layer::field("scopes", &R::scopes),
                          layer::field("account_id", &R::account_id),
                          layer::field("account_name", &R::account_name));
}
// now + expires_in, saturating at the largest u64.
std::uint64_t connection_expires_at(std::uint64_t now_secs, std::uint64_t expires_in);
// The token is renewed once now + 60 s has reached expires_at.
bool connection_needs_renewal(const StoredConnection& connection, std::uint64_t now_secs);

// One extra HTTP header sent to a remote provider.
struct ProviderCustomHeader {
  std::string header;
  std::string value;
  friend bool operator==(const ProviderCustomHeader&, const ProviderCustomHeader&) = default;
};
constexpr auto describe(Tag<ProviderCustomHeader>) {
  using R = ProviderCustomHeader;
  return layer::record<R>("ProviderCustomHeader", layer::field("header", &R::header),
                          layer::field("value", &R::value));
}

// Argument `request` of register_provider_config.
struct RegisterProviderRequest {
  std::string provider;
  std::optional<std::string> api_key;
  std::vector<std::string> api_keys;
  std::optional<std::string> base_url;
  std::vector<ProviderCustomHeader> custom_headers;
  std::vector<std::string> models;
};
constexpr auto describe(Tag<RegisterProviderRequest>) {
  using R = RegisterProviderRequest;
  return layer::record<R>("RegisterProviderRequest", layer::field("provider", &R::provider),
                          layer::field("api_key", &R::api_key),
                          layer::field("api_keys", &R::api_keys).defaulted(),
                          layer::field("base_url", &R::base_url),
                          layer::field("custom_headers", &R::custom_headers),
                          layer::field("models", &R::models));
}

// The stored form of a registered provider.
struct ProviderConfig {
  std::string provider;
  std::optional<std::string> api_key;
  std::vector<std::string> api_keys;
  std::optional<std::string> base_url;
  std::vector<ProviderCustomHeader> custom_headers;
  std::vector<std::string> models;
  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};
constexpr auto describe(Tag<ProviderConfig>) {
  using R = ProviderConfig;
  return layer::record<R>("ProviderConfig", layer::field("provider", &R::provider),
                          layer::field("api_key", &R::api_key),
                          layer::field("api_keys", &R::api_keys),
                          layer::field("base_url", &R::base_url),
                          layer::field("custom_headers", &R::custom_headers),
                          layer::field("models", &R::models));
}

// Argument `scopedTokenCommand` of start_kerrowin_listener and vudod_process_spawn.
struct ScopedTokenCommandIpc {
  std::vector<std::string> args;
  std::string command;
  std::optional<std::uint64_t> refresh_interval_ms;
  std::optional<std::uint64_t> timeout_ms;
};
constexpr auto describe(Tag<ScopedTokenCommandIpc>) {
  using R = ScopedTokenCommandIpc;
  return layer::record<R>("ScopedTokenCommandIpc", layer::field("args", &R::args).defaulted(),
                          layer::field("command", &R::command),
                          layer::field("refreshIntervalMs", &R::refresh_interval_ms),
                          layer::field("timeoutMs", &R::timeout_ms));
}

// The longest request line the helper listener parses.
inline constexpr std::size_t kHelperRequestMaxBytes = 1024;

// The request line kerrowin writes into the application's pipe. Unknown keys are refused and
// the method is read as written (an escape sequence fails).
struct HelperRequestWire {
  layer::RawString method;
};
constexpr auto describe(Tag<HelperRequestWire>) {
  using R = HelperRequestWire;
  return layer::record<R>("HelperRequestWire", layer::field("method", &R::method))
      .refuse_unknown_keys();
}

// Result of issue_relay_key.
struct RelayKeyIpcResult {
  bool ok = false;
  std::optional<std::string> key;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
};
constexpr auto describe(Tag<RelayKeyIpcResult>) {
  using R = RelayKeyIpcResult;
  return layer::record<R>("RelayKeyIpcResult", layer::field("ok", &R::ok),
                          layer::field("key", &R::key), layer::field("error", &R::error),
                          layer::field("error_code", &R::error_code).omit_when_absent());
}

// Result of begin_vudod_launch.
struct VudodLaunchIpcResult {
  bool ok = false;
  std::optional<std::string> launch;
  std::optional<std::string> error_code;
};
constexpr auto describe(Tag<VudodLaunchIpcResult>) {
  using R = VudodLaunchIpcResult;
  return layer::record<R>("VudodLaunchIpcResult", layer::field("ok", &R::ok),
                          layer::field("launch", &R::launch),
                          layer::field("error_code", &R::error_code).omit_when_absent());
}

// Body of the install-to-account link request.
struct Registration {
  std::string os;
  std::string app_version;
  std::string arch;
};
constexpr auto describe(Tag<Registration>) {
  using R = Registration;
  return layer::record<R>("Registration", layer::field("os", &R::os),
                          layer::field("app_version", &R::app_version),
                          layer::field("arch", &R::arch));
}

// The proxy of one download item.
struct ProxyConfig {
  std::string url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::vector<std::string>> no_proxy;
  std::optional<bool> ignore_ssl;
};
constexpr auto describe(Tag<ProxyConfig>) {
  using R = ProxyConfig;
  return layer::record<R>("ProxyConfig", layer::field("url", &R::url),
                          layer::field("username", &R::username),
                          layer::field("password", &R::password),
                          layer::field("no_proxy", &R::no_proxy),
                          layer::field("ignore_ssl", &R::ignore_ssl));
}

}  // namespace vellumo::core::auth::records
