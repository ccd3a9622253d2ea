// The one closed error set of the sign-in side, its user texts, the classifiers that turn an
// answer of the sign-in service into one of its kinds, the token answer reader, the password
// flows' result record and the error report of a failed sign-in command.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/core/auth/supabase_net.h"

namespace vellumo::core::auth::signin {

// The secret store's name as the sign-in texts show it.
inline constexpr std::string_view kSecretStoreName = "vezivuzare";

enum class AuthErrorKind : std::uint8_t {
  unsupported_provider = 0,
  loopback_bind = 1,
  browser_open = 2,
  timeout = 3,
  cancelled = 4,
  invalid_credentials = 5,
  auth_config_invalid = 6,
  email_already_registered = 7,
  email_rate_limited = 8,
  weak_password = 9,
  no_auth_code = 10,
  token_exchange = 11,
  network = 12,
  session_expired = 13,
  secret_store_failure = 14,
  session_changed = 15,
};

struct AuthError {
  AuthErrorKind kind = AuthErrorKind::token_exchange;
  std::string detail;               // the text payload of the kinds that carry one
  std::uint64_t retry_after_secs = 0;  // email_rate_limited
  std::optional<SupabaseNetError> net;  // network

  static AuthError of(AuthErrorKind kind, std::string detail = {}) { return AuthError{kind, std::move(detail), 0, {}}; }
  static AuthError network_error(SupabaseNetError error) {
    return AuthError{AuthErrorKind::network, {}, 0, std::move(error)};
  }
  static AuthError rate_limited(std::uint64_t seconds) {
    return AuthError{AuthErrorKind::email_rate_limited, {}, seconds, {}};
  }
  // The net error kind of a network failure, when known.
  std::optional<std::string> net_error_kind() const;
};

// The user text of an error.
std::string auth_error_text(const AuthError& error);

// Accepts exactly "google", "apple" and "email".
std::expected<void, AuthError> check_oauth_provider(std::string_view provider);

// 401/403 whose body mentions an API key.
std::optional<AuthError> classify_auth_config_rejection(std::uint16_t status, std::string_view body);
// The above, else 400/401 as wrong credentials.
std::optional<AuthError> classify_password_grant_failure(std::uint16_t status, std::string_view body);
// The service refused the refresh token itself (the session is over upstream).
bool is_refresh_rejected(std::uint16_t status, std::string_view body);
// The seconds to wait of a 429 e-mail rate-limit answer.
std::optional<std::uint64_t> email_rate_limit_retry_secs(std::uint16_t status, std::string_view body);

// The sign-in service's token answer.
struct SupabaseTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
};
// Reads a token answer; the error is the reader's text (it never quotes the body).
std::expected<SupabaseTokenResponse, std::string> read_token_response(std::string_view body);
// "{prefix}: {reader error} — body={redacted body}", for a 2xx answer that is not a token answer.
std::string unreadable_answer_text(std::string_view prefix, std::string_view reader_error, std::string_view body);

// The answer of the password sign-in and sign-up commands.
struct PasswordFlowResult {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::optional<std::string> net_error_kind;
};
nlohmann::ordered_json to_json(const PasswordFlowResult& result);
PasswordFlowResult password_flow_failure(const AuthError& error);

// Logs "[auth] {operation} failed: {code}" and files a handled error report for the kinds that
// are reported; the other kinds return at once.
void report_auth_failure(std::string_view operation, const AuthError& error);
// The failure code under which a kind is reported; none for the kinds that are not reported.
std::optional<std::string> auth_failure_code(const AuthError& error);

}  // namespace vellumo::core::auth::signin
