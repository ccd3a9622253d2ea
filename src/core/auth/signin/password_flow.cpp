/*
 * Signs in or registers with email and password, and requests password reset mails. Sign-in and
 * registration each build a token request and hand it to one shared runner, which opens the secret
 * store, races the request against the cancel signal, stores the session and turns the outcome
 * into a result. The reset request uses neither store nor cancel signal; it posts once through the
 * retry helper and maps the answer itself. In all three, the checks on an answer run from the most
 * specific to the general status error, so their order decides which error the user sees.
 */
#include "src/core/auth/signin/password_flow.h"

#include "common/async/race.h"
#include "src/core/auth/response_redaction.h"
#include "src/core/auth/signin/signin_session.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::auth::signin {

namespace {

// Changes only A to Z, whatever the locale, and leaves the bytes of multi-byte UTF-8 characters
// alone. "Weak Password" becomes "weak password".
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A braced list of pairs that each start with a string becomes a JSON object, not an array.
nlohmann::json credentials_body(const std::string& email, const std::string& password) {
  return nlohmann::json{{"email", email}, {"password", password}};
}

using TokenOutcome = std::expected<SupabaseTokenResponse, AuthError>;

// `inner` is a lazy awaitable: the request it stands for does not start until the race awaits it.
// `operation` is only a view, so its text must outlive every suspension here; both callers pass a
// string literal.
asio::awaitable<PasswordFlowResult> run_password_command(std::string_view operation, SigninContext context,
                                                         std::shared_ptr<const secret_store::SecretStoreState> state,
                                                         std::shared_ptr<OauthCancel> cancel, std::string email,
                                                         asio::awaitable<TokenOutcome> inner) {
  auto store = open_secret_store(*state);
  // Returning here drops `inner` before it has run, so no credentials are sent when there is
  // nowhere to keep the session. The cancel signal is not installed yet and needs no clearing.
  if (!store) {
    PasswordFlowResult result;
    result.error = store.error();
    co_return result;
  }
  auto signal = cancel->install_sign_in_cancel();
  // The lambda holds `signal` by reference, which works because `signal` lives in this coroutine's
  // frame until the race is over.
  auto cancelled = [&] { return signal->fired(); };
  auto race = common::async::biased_race(std::move(cancelled), signal->wait(), std::move(inner));
  auto raced = co_await std::move(race);
  // A default expected<void> counts as success, so each branch below has to assign it, failures
  // above all.
  std::expected<void, AuthError> outcome;
  if (raced.signalled) {
    outcome = std::unexpected(AuthError::of(AuthErrorKind::cancelled));
  } else if (!raced.value) {
    // A race that ends with neither a signal nor a value is reported as cancelled too, which also
    // keeps the dereferences below valid.
    outcome = std::unexpected(AuthError::of(AuthErrorKind::cancelled));
  } else if (!*raced.value) {
    outcome = std::unexpected(raced.value->error());
  } else {
    // A token alone is not yet a sign-in: if storing it fails, that error becomes the outcome of
    // the whole command.
    outcome = store_signed_in_session(**store, **raced.value, context.listeners);
  }
  // Cleared on success and failure alike, and only after the session has been stored.
  cancel->clear_sign_in_cancel();
  if (outcome) {
    // Recorded only once the session is stored; the callback is optional.
    if (context.record_password_sign_in) context.record_password_sign_in(email);
    PasswordFlowResult result;
    result.ok = true;
    co_return result;
  }
  report_auth_failure(operation, outcome.error());
  co_return password_flow_failure(outcome.error());
}

}  // namespace

asio::awaitable<std::expected<SupabaseTokenResponse, AuthError>> password_grant(SigninContext context, std::string email,
                                                                                std::string password) {
  auto url = trimmed_project_url(context.settings) + std::string(kPasswordGrantPath);
  auto post_json_with_retry_awaitable = post_json_with_retry(*context.client, SupabaseOp::password_grant, true,
                                                             std::move(url), context.settings.api_key,
                                                             credentials_body(email, password), context.retry);
  auto answer = co_await std::move(post_json_with_retry_awaitable);
  // No usable answer came back at all, so there is no status or body to classify.
  if (!answer) co_return std::unexpected(AuthError::network_error(std::move(answer.error())));
  // Runs before the success test and the general error, so that a refusal it recognises keeps its
  // own error kind. What it does not recognise falls through.
  if (auto refused = classify_password_grant_failure(answer->status, answer->body)) co_return std::unexpected(*refused);
  if (is_success(answer->status)) {
    auto token = read_token_response(answer->body);
    if (!token) {
      // A success status with a body that cannot be read as a token is a failed exchange, not a
      // network error.
      co_return std::unexpected(AuthError::of(
          AuthErrorKind::token_exchange, unreadable_answer_text("parse password response", token.error(), answer->body)));
    }
    co_return std::move(*token);
  }
  // Reached for statuses outside 200 to 299 that the classifier did not claim; the number of
  // attempts goes into the error text.
  co_return std::unexpected(AuthError::network_error(
      supabase_status_error(SupabaseOp::password_grant, answer->attempts, answer->status, answer->body)));
}

asio::awaitable<std::expected<SupabaseTokenResponse, AuthError>> sign_up(SigninContext context, std::string email,
                                                                         std::string password) {
  auto url = trimmed_project_url(context.settings) + std::string(kSignupPath);
  auto post_json_with_retry_awaitable = post_json_with_retry(*context.client, SupabaseOp::signup, false, std::move(url),
                                                             context.settings.api_key,
                                                             credentials_body(email, password), context.retry);
  auto answer = co_await std::move(post_json_with_retry_awaitable);
  if (!answer) co_return std::unexpected(AuthError::network_error(std::move(answer.error())));
  if (auto refused = classify_auth_config_rejection(answer->status, answer->body)) co_return std::unexpected(*refused);
  if (is_success(answer->status)) {
    auto token = read_token_response(answer->body);
    if (!token) {
      co_return std::unexpected(AuthError::of(
          AuthErrorKind::token_exchange, unreadable_answer_text("parse signup response", token.error(), answer->body)));
    }
    co_return std::move(*token);
  }
  // Only these two statuses have their body searched. A 400 or 422 that matches neither test below
  // falls through to the general status error.
  if (answer->status == 400 || answer->status == 422) {
    // Lowering the body first makes the searches independent of case, so "User already registered"
    // matches "already registered".
    const auto lower = ascii_lower(answer->body);
    if (lower.find("already registered") != std::string::npos || lower.find("user_already_exists") != std::string::npos) {
      co_return std::unexpected(AuthError::of(AuthErrorKind::email_already_registered));
    }
    // Both words must occur, anywhere and in either order: "Password is too weak" matches,
    // "Invalid password" does not. A body that also says the address is registered never gets this
    // far.
    if (lower.find("password") != std::string::npos && lower.find("weak") != std::string::npos) {
      // The service's explanation is shown to the user: through the redactor, like every body.
      co_return std::unexpected(AuthError::of(AuthErrorKind::weak_password, redact_response_body(answer->body)));
    }
  }
  co_return std::unexpected(
      AuthError::network_error(supabase_status_error(SupabaseOp::signup, answer->attempts, answer->status, answer->body)));
}

asio::awaitable<PasswordFlowResult> signin_with_password(SigninContext context,
                                                         std::shared_ptr<const secret_store::SecretStoreState> state,
                                                         std::shared_ptr<OauthCancel> cancel, std::string email,
                                                         std::string password) {
  // `context` and `email` are copied into the request here, because both are moved into the runner
  // below. Building the request after those moves would read emptied values.
  auto inner = password_grant(context, email, std::move(password));
  constexpr std::string_view operation = "signin_with_password";
  auto run_password_command_awaitable = run_password_command(operation, std::move(context), std::move(state),
                                                             std::move(cancel), std::move(email), std::move(inner));
  co_return co_await std::move(run_password_command_awaitable);
}

asio::awaitable<PasswordFlowResult> register_with_password(SigninContext context,
                                                           std::shared_ptr<const secret_store::SecretStoreState> state,
                                                           std::shared_ptr<OauthCancel> cancel, std::string email,
                                                           std::string password) {
  // Takes its copies before the moves below, as the sign-in does; only the request and the
  // operation name differ between the two commands.
  auto inner = sign_up(context, email, std::move(password));
  constexpr std::string_view operation = "register_with_password";
  auto run_password_command_awaitable = run_password_command(operation, std::move(context), std::move(state),
                                                             std::move(cancel), std::move(email), std::move(inner));
  co_return co_await std::move(run_password_command_awaitable);
}

// All three keys are always present, with null for an absent value. A rate limit of 60 seconds
// gives {"ok":false,"error":null,"retry_after_secs":60}, so a null error does not by itself mean
// success.
nlohmann::ordered_json to_json(const PasswordResetResult& result) {
  nlohmann::ordered_json out;
  out["ok"] = result.ok;
  out["error"] = result.error ? nlohmann::ordered_json(*result.error) : nlohmann::ordered_json(nullptr);
  out["retry_after_secs"] =
      result.retry_after_secs ? nlohmann::ordered_json(*result.retry_after_secs) : nlohmann::ordered_json(nullptr);
  return out;
}

asio::awaitable<PasswordResetResult> request_password_reset(SigninContext context, std::string email) {
  // The redirect address is appended straight to the path constant. Percent-encoding keeps a "&"
  // or "#" inside it from being read as part of the outer URL.
  const std::string url = trimmed_project_url(context.settings) + std::string(kRecoverPath) +
                          percent_encode(context.settings.reset_redirect_url);
  nlohmann::json body = nlohmann::json::object();
  body["email"] = email;
  auto post_json_with_retry_awaitable = post_json_with_retry(*context.client, SupabaseOp::recover, true, url,
                                                             context.settings.api_key, std::move(body), context.retry);
  auto answer = co_await std::move(post_json_with_retry_awaitable);
  std::optional<AuthError> failure;
  if (!answer) {
    failure = AuthError::network_error(std::move(answer.error()));
  } else if (auto refused = classify_auth_config_rejection(answer->status, answer->body)) {
    failure = *refused;
  } else if (is_success(answer->status)) {
    co_return PasswordResetResult{true, std::nullopt, std::nullopt};
  } else if (auto seconds = email_rate_limit_retry_secs(answer->status, answer->body)) {
    // A rate limit is reported as a handled warning and returns its waiting time without an error
    // text, bypassing the failure report at the end.
    logging::ReportMap extras;
    extras["retry_after_secs"] = *seconds;
    logging::report_handled_warning_with_detail("desktop_auth", "request_password_reset rate limited", std::nullopt,
                                                std::nullopt, extras);
    co_return PasswordResetResult{false, std::nullopt, *seconds};
  } else {
    failure = AuthError::network_error(
        supabase_status_error(SupabaseOp::recover, answer->attempts, answer->status, answer->body));
  }
  // `failure` is set on every path that gets here: the success and rate-limit branches have
  // already returned, and the other three assign it.
  report_auth_failure("request_password_reset", *failure);
  co_return PasswordResetResult{false, auth_error_text(*failure), std::nullopt};
}

}  // namespace vellumo::core::auth::signin
