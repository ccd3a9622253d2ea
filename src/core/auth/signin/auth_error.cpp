/*
 * Turns failures of the sign-in side into user texts, result records and reports, and reads the
 * service's answers. The classifiers take an HTTP status and body and give an error or nothing, so
 * a caller can try one after another and fall back to its own handling. Bodies are parsed without
 * exceptions, and a body that is not the expected JSON simply does not match. An AuthError then
 * goes through auth_error_text, which both the password flow's record and the error report use for
 * their wording. The functions share no mutable state.
 */
#include "src/core/auth/signin/auth_error.h"

#include <spdlog/spdlog.h>

#include <limits>

#include "src/core/auth/response_redaction.h"
#include "src/core/logging/handled_report.h"
#include "src/core/records/records.h"

namespace vellumo::core::auth::signin {

namespace {

// Changes ASCII letters only and ignores the locale; bytes of multi-byte characters pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string capitalised(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// The `false` turns parse exceptions off: bad JSON comes back as a discarded value, which becomes
// nullopt here.
std::optional<nlohmann::json> parse_lenient(std::string_view body) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace

// Empty for any other kind of error, for a network error without details, and for details whose
// own kind is unknown.
std::optional<std::string> AuthError::net_error_kind() const {
  if (kind != AuthErrorKind::network || !net) return std::nullopt;
  return net->net_error_kind;
}

std::string auth_error_text(const AuthError& error) {
  switch (error.kind) {
    case AuthErrorKind::unsupported_provider: return "Unsupported provider: " + error.detail;
    case AuthErrorKind::loopback_bind: return "Failed to bind loopback listener: " + error.detail;
    case AuthErrorKind::browser_open: return "Failed to open browser: " + error.detail;
    case AuthErrorKind::timeout: return "OAuth flow timed out after 5 minutes";
    case AuthErrorKind::cancelled: return "Sign-in cancelled";
    case AuthErrorKind::invalid_credentials: return "Wrong email or password";
    case AuthErrorKind::auth_config_invalid:
      return "auth_config_invalid: This build's account configuration is invalid. Your password was not checked.";
    case AuthErrorKind::email_already_registered: return "This email is already registered. Sign in instead.";
    case AuthErrorKind::email_rate_limited:
      return "Email rate limited; retry in " + std::to_string(error.retry_after_secs) + "s";
    case AuthErrorKind::weak_password: return "Password is too weak: " + error.detail;
    case AuthErrorKind::no_auth_code: return "Supabase returned no auth code";
    case AuthErrorKind::token_exchange: return "Token exchange failed: " + error.detail;
    // Shares its wording with token_exchange; the text comes from the network details when there
    // are any, else from `detail`.
    case AuthErrorKind::network: return "Token exchange failed: " + (error.net ? error.net->message : error.detail);
    case AuthErrorKind::session_expired: return "Session expired: " + error.detail;
    case AuthErrorKind::secret_store_failure:
      return capitalised(kSecretStoreName) + " write failed: " + error.detail;
    case AuthErrorKind::session_changed: return "The session changed while it was being refreshed";
  }
  // The switch has no default and lists each kind, so only a value outside the enum gets the empty
  // text.
  return {};
}

std::expected<void, AuthError> check_oauth_provider(std::string_view provider) {
  // The match is exact and case-sensitive: "Google" is refused, and the refused name becomes the
  // error's detail.
  if (provider == "google" || provider == "apple" || provider == "email") return {};
  return std::unexpected(AuthError::of(AuthErrorKind::unsupported_provider, std::string(provider)));
}

std::optional<AuthError> classify_auth_config_rejection(std::uint16_t status, std::string_view body) {
  if (status != 401 && status != 403) return std::nullopt;
  const auto lower = ascii_lower(body);
  // The body is searched as plain text, so it need not be JSON. "Invalid API key" matches in any
  // letter case, while a 401 without such words yields nothing.
  if (lower.find("api key") != std::string::npos || lower.find("apikey") != std::string::npos) {
    return AuthError::of(AuthErrorKind::auth_config_invalid);
  }
  return std::nullopt;
}

std::optional<AuthError> classify_password_grant_failure(std::uint16_t status, std::string_view body) {
  // This must come first: a 401 can also mean a refused API key, and the next line would tell the
  // user that the password was wrong.
  if (auto config = classify_auth_config_rejection(status, body)) return config;
  if (status == 400 || status == 401) return AuthError::of(AuthErrorKind::invalid_credentials);
  return std::nullopt;
}

bool is_refresh_rejected(std::uint16_t status, std::string_view body) {
  // Other statuses, such as 429 or 500, do not speak about the refresh token itself, so the
  // session is not taken as over.
  if (status != 400 && status != 401 && status != 403 && status != 404) return false;
  auto parsed = parse_lenient(body);
  if (!parsed || !parsed->is_object()) return false;
  // A string "error_code" decides alone, and "error" is read only without one. "bad_json" is a
  // complaint about the request rather than the token, so it does not count as a rejection.
  if (auto it = parsed->find("error_code"); it != parsed->end() && it->is_string()) {
    return it->get<std::string>() != "bad_json";
  }
  if (auto it = parsed->find("error"); it != parsed->end() && it->is_string()) {
    return it->get<std::string>() != "bad_json";
  }
  // With neither code present, either of these message fields is enough, whatever its value.
  return parsed->contains("msg") || parsed->contains("error_description");
}

std::optional<std::uint64_t> email_rate_limit_retry_secs(std::uint16_t status, std::string_view body) {
  if (status != 429) return std::nullopt;
  auto parsed = parse_lenient(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto code = parsed->find("error_code");
  // A 429 for another reason is not an e-mail limit and yields nothing.
  if (code == parsed->end() || !code->is_string() || code->get<std::string>() != "over_email_send_rate_limit") {
    return std::nullopt;
  }
  auto msg = parsed->find("msg");
  if (msg == parsed->end() || !msg->is_string()) return std::nullopt;
  const auto text = msg->get<std::string>();
  // Takes the first run of digits in the message: "after 42 seconds, or 60" gives 42. A message
  // without digits gives none.
  std::size_t i = 0;
  while (i < text.size() && (text[i] < '0' || text[i] > '9')) ++i;
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // Stops at the largest value instead of wrapping. Once there, each further digit keeps it
    // there, because kMax is above (kMax - digit) / 10.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

std::expected<SupabaseTokenResponse, std::string> read_token_response(std::string_view body) {
  auto parsed = ::vellumo::core::records::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error().text());
  const auto& value = *parsed;
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected a token answer object"));
  SupabaseTokenResponse answer;
  auto access = value.find("access_token");
  if (access == value.end()) return std::unexpected(std::string("missing field `access_token`"));
  if (!access->is_string()) return std::unexpected(std::string("invalid type for `access_token`: expected a string"));
  answer.access_token = access->get<std::string>();
  // For the two optional fields null means the same as absent, but a wrong type fails the whole
  // answer.
  if (auto refresh = value.find("refresh_token"); refresh != value.end() && !refresh->is_null()) {
    if (!refresh->is_string()) return std::unexpected(std::string("invalid type for `refresh_token`: expected a string"));
    answer.refresh_token = refresh->get<std::string>();
  }
  if (auto expires = value.find("expires_in"); expires != value.end() && !expires->is_null()) {
    if (expires->is_number_unsigned()) {
      answer.expires_in = expires->get<std::uint64_t>();
    } else if (expires->is_number_integer() && expires->get<std::int64_t>() >= 0) {
      answer.expires_in = static_cast<std::uint64_t>(expires->get<std::int64_t>());
    } else {
      return std::unexpected(std::string("invalid value for `expires_in`: expected an unsigned integer"));
    }
  }
  return answer;
}

std::string unreadable_answer_text(std::string_view prefix, std::string_view reader_error, std::string_view body) {
  // The reader's text is redacted as well as the body, so neither reaches the message unfiltered.
  return std::string(prefix) + ": " + redact_response_body(reader_error) + " \u2014 body=" + redact_response_body(body);
}

nlohmann::ordered_json to_json(const PasswordFlowResult& result) {
  nlohmann::ordered_json out;
  out["ok"] = result.ok;
  // "error" is written even when empty, as null, while the two code fields are left out when
  // unset.
  out["error"] = result.error ? nlohmann::ordered_json(*result.error) : nlohmann::ordered_json(nullptr);
  if (result.error_code) out["errorCode"] = *result.error_code;
  if (result.net_error_kind) out["netErrorKind"] = *result.net_error_kind;
  return out;
}

PasswordFlowResult password_flow_failure(const AuthError& error) {
  PasswordFlowResult result;
  result.error = auth_error_text(error);
  if (error.kind == AuthErrorKind::auth_config_invalid) {
    result.error_code = "auth_config_invalid";
  } else if (auto kind = error.net_error_kind()) {
    result.error_code = "network";
    result.net_error_kind = *kind;
  }
  return result;
}

std::optional<std::string> auth_failure_code(const AuthError& error) {
  switch (error.kind) {
    case AuthErrorKind::unsupported_provider: return "unsupported_provider";
    case AuthErrorKind::loopback_bind: return "loopback_bind";
    case AuthErrorKind::browser_open: return "browser_open";
    case AuthErrorKind::auth_config_invalid: return "auth_config_invalid";
    case AuthErrorKind::no_auth_code: return "no_code";
    case AuthErrorKind::token_exchange:
    // Network failures are reported under the code of the exchange they interrupted; the extras in
    // report_auth_failure tell them apart.
    case AuthErrorKind::network: return "token_exchange";
    case AuthErrorKind::secret_store_failure: return std::string(kSecretStoreName);
    // The remaining kinds, such as cancelled, timeout or wrong credentials, are not reported.
    default: return std::nullopt;
  }
}

void report_auth_failure(std::string_view operation, const AuthError& error) {
  auto code = auth_failure_code(error);
  if (!code) return;
  // The log line carries only the code; the full text goes into the report.
  spdlog::warn("[auth] {} failed: {}", operation, *code);
  const std::string message = std::string(operation) + ": " + auth_error_text(error);
  std::optional<logging::ReportMap> extras;
  if (error.kind == AuthErrorKind::network && error.net) {
    logging::ReportMap detail;
    detail["endpoint"] = std::string(supabase_op_name(error.net->endpoint));
    detail["attempts"] = std::to_string(error.net->attempts);
    if (error.net->net_error_kind) detail["net_error_kind"] = *error.net->net_error_kind;
    if (error.net->http_status) detail["http_status"] = std::to_string(*error.net->http_status);
    extras = std::move(detail);
  }
  logging::report_handled_error_with_detail("desktop_auth", *code, message, std::nullopt, extras);
}

}  // namespace vellumo::core::auth::signin
