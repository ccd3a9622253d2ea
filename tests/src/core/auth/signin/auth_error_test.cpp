/*
 * Pins down how sign-in failures are classified and worded. The classifiers take an HTTP status
 * and body and give either a failure or nothing, the text function turns a failure into its
 * message, and the password flow result turns it into JSON. Expected texts are compared whole, so
 * a change of wording, field or key order fails here. The last tests cover reading a token answer
 * and quoting one that cannot be read.
 */
#include "src/core/auth/signin/auth_error.h"

#include <gtest/gtest.h>

#include <limits>

namespace vellumo::core::auth::signin {
namespace {

TEST(AuthErrorTest, EveryKindHasItsText) {
  // An answer with an HTTP status has no network error kind; the kind is for failures such as DNS,
  // as a later test shows.
  SupabaseNetError net{"supabase signup returned 500 Internal Server Error: x", std::nullopt, 500, 1, SupabaseOp::signup};
  // Kinds with a detail put it at the end of their text, and the others ignore it. A network error
  // shares the "Token exchange failed" prefix with the token_exchange kind.
  const std::vector<std::pair<AuthError, std::string>> cases = {
      {AuthError::of(AuthErrorKind::unsupported_provider, "Google"), "Unsupported provider: Google"},
      {AuthError::of(AuthErrorKind::loopback_bind, "e"), "Failed to bind loopback listener: e"},
      {AuthError::of(AuthErrorKind::browser_open, "e"), "Failed to open browser: e"},
      {AuthError::of(AuthErrorKind::timeout), "OAuth flow timed out after 5 minutes"},
      {AuthError::of(AuthErrorKind::cancelled), "Sign-in cancelled"},
      {AuthError::of(AuthErrorKind::invalid_credentials), "Wrong email or password"},
      {AuthError::of(AuthErrorKind::auth_config_invalid),
       "auth_config_invalid: This build's account configuration is invalid. Your password was not checked."},
      {AuthError::of(AuthErrorKind::email_already_registered), "This email is already registered. Sign in instead."},
      {AuthError::rate_limited(37), "Email rate limited; retry in 37s"},
      {AuthError::of(AuthErrorKind::weak_password, "b"), "Password is too weak: b"},
      {AuthError::of(AuthErrorKind::no_auth_code), "Supabase returned no auth code"},
      {AuthError::of(AuthErrorKind::token_exchange, "t"), "Token exchange failed: t"},
      {AuthError::network_error(net), "Token exchange failed: supabase signup returned 500 Internal Server Error: x"},
      {AuthError::of(AuthErrorKind::session_expired, "s"), "Session expired: s"},
      {AuthError::of(AuthErrorKind::secret_store_failure, "io error: full"), "Vezivuzare write failed: io error: full"},
      {AuthError::of(AuthErrorKind::session_changed), "The session changed while it was being refreshed"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(auth_error_text(error), text);
}

// Matching is case-sensitive, and the refused name is repeated in the error as it was given.
TEST(AuthErrorTest, ProvidersAreComparedExactly) {
  EXPECT_TRUE(check_oauth_provider("google"));
  EXPECT_TRUE(check_oauth_provider("apple"));
  EXPECT_TRUE(check_oauth_provider("email"));
  auto refused = check_oauth_provider("Google");
  ASSERT_FALSE(refused);
  EXPECT_EQ(auth_error_text(refused.error()), "Unsupported provider: Google");
}

TEST(AuthErrorTest, ConfigRejectionAndPasswordGrantFailures) {
  // A configuration rejection needs both a 401 or 403 status and a body that names the API key, in
  // either spelling and any of the letter cases shown. The same body with a 400 gives nothing.
  EXPECT_EQ(classify_auth_config_rejection(401, "Invalid API KEY")->kind, AuthErrorKind::auth_config_invalid);
  EXPECT_EQ(classify_auth_config_rejection(403, "no apikey found")->kind, AuthErrorKind::auth_config_invalid);
  EXPECT_FALSE(classify_auth_config_rejection(400, "Invalid API KEY"));
  // For the password grant a 400 means wrong credentials, even when the body speaks of the API
  // key.
  EXPECT_EQ(classify_password_grant_failure(400, "Invalid API KEY")->kind, AuthErrorKind::invalid_credentials);
  EXPECT_EQ(classify_password_grant_failure(401, "{}")->kind, AuthErrorKind::invalid_credentials);
  // An empty result means that the status says nothing about the password, so the caller has to
  // report the failure in another way.
  EXPECT_FALSE(classify_password_grant_failure(403, "forbidden"));
  EXPECT_FALSE(classify_password_grant_failure(500, "{}"));
}

TEST(AuthErrorTest, RefreshRejection) {
  // Each row is status, body and whether the refresh token counts as rejected. The error_code
  // field is consulted before error: with refresh_token_not_found in the first and bad_json in the
  // second, the answer is a rejection. In the 401 row the presence of error_description is enough,
  // although its value is null. A 402 or 500 is no rejection even with invalid_grant in the body.
  const std::vector<std::tuple<int, std::string, bool>> cases = {
      {402, R"({"error":"invalid_grant"})", false},
      {400, "not json", false},
      {400, R"({"error_code":"bad_json"})", false},
      {400, R"({"error_code":"refresh_token_not_found","error":"bad_json"})", true},
      {400, R"({"error":"invalid_grant"})", true},
      {400, R"({"error":"bad_json"})", false},
      {404, R"({"msg":"gone"})", true},
      {401, R"({"error_description":null})", true},
      {403, R"({"other":1})", false},
      {500, R"({"error":"invalid_grant"})", false},
  };
  for (const auto& [status, body, rejected] : cases) {
    EXPECT_EQ(is_refresh_rejected(static_cast<std::uint16_t>(status), body), rejected) << status << " " << body;
  }
}

TEST(AuthErrorTest, EmailRateLimitSeconds) {
  // The first run of digits in the message is taken, so "wait 12 then 30" gives 12.
  EXPECT_EQ(email_rate_limit_retry_secs(429, R"({"error_code":"over_email_send_rate_limit","msg":"wait 12 then 30"})"),
            std::optional<std::uint64_t>(12));
  // The 24 digits exceed what 64 bits can hold, so the result stops at the largest value instead
  // of wrapping round to a short wait.
  EXPECT_EQ(email_rate_limit_retry_secs(
                429, R"({"error_code":"over_email_send_rate_limit","msg":"after 123456789012345678901234 s"})"),
            std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max()));
  // Status 429, the right error_code and a number in the message are all required; each of these
  // three lines leaves one of them out.
  EXPECT_FALSE(email_rate_limit_retry_secs(429, R"({"error_code":"other","msg":"12"})"));
  EXPECT_FALSE(email_rate_limit_retry_secs(429, R"({"error_code":"over_email_send_rate_limit","msg":"soon"})"));
  EXPECT_FALSE(email_rate_limit_retry_secs(400, R"({"error_code":"over_email_send_rate_limit","msg":"12"})"));
}

TEST(AuthErrorTest, PasswordFlowResultCarriesCodesOnlyWhereTheyApply) {
  // The key order is part of the comparison: ok comes first, where a default nlohmann::json object
  // would sort error before it.
  EXPECT_EQ(to_json(password_flow_failure(AuthError::of(AuthErrorKind::auth_config_invalid))).dump(),
            R"({"ok":false,"error":"auth_config_invalid: This build's account configuration is invalid. Your password was not checked.","errorCode":"auth_config_invalid"})");
  SupabaseNetError dns{"HTTP send: x", "dns", std::nullopt, 3, SupabaseOp::password_grant};
  EXPECT_EQ(to_json(password_flow_failure(AuthError::network_error(dns))).dump(),
            R"({"ok":false,"error":"Token exchange failed: HTTP send: x","errorCode":"network","netErrorKind":"dns"})");
  // A failure that came with an HTTP status and no kind gets neither errorCode nor netErrorKind.
  SupabaseNetError status{"supabase x", std::nullopt, 500, 1, SupabaseOp::password_grant};
  EXPECT_EQ(to_json(password_flow_failure(AuthError::network_error(status))).dump(),
            R"({"ok":false,"error":"Token exchange failed: supabase x"})");
  // On success error is written as null, while the two code fields are left out altogether.
  EXPECT_EQ(to_json(PasswordFlowResult{true, std::nullopt, std::nullopt, std::nullopt}).dump(), R"({"ok":true,"error":null})");
}

TEST(AuthErrorTest, TokenAnswerReading) {
  // The unknown user field is ignored, and only access_token is required: the second answer below
  // passes with a null refresh token, read as absent.
  auto full = read_token_response(R"({"access_token":"a","refresh_token":"r","expires_in":3600,"user":{}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->access_token, "a");
  EXPECT_EQ(full->refresh_token, std::optional<std::string>("r"));
  EXPECT_EQ(full->expires_in, std::optional<std::uint64_t>(3600));
  auto bare = read_token_response(R"({"access_token":"a","refresh_token":null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->refresh_token);
  // Refused are a missing access token, a negative or fractional lifetime, a repeated key, a body
  // that is not an object, and text that is not JSON. A plain nlohmann parse would accept the
  // repeated key and keep one value.
  for (const char* bad : {R"({"refresh_token":"r"})", R"({"access_token":"a","expires_in":-1})",
                          R"({"access_token":"a","expires_in":1.5})", R"({"access_token":"a","access_token":"b"})",
                          "[]", "not json"}) {
    EXPECT_FALSE(read_token_response(bad)) << bad;
  }
}

TEST(AuthErrorTest, UnreadableAnswerTextRedactsTokens) {
  const auto text = unreadable_answer_text("parse signup response", "missing field `access_token`",
                                           R"({"refresh_token":"rt-secret-value"})");
  // The key name stays readable for diagnosis; only the token's value is replaced.
  EXPECT_EQ(text, "parse signup response: missing field `access_token` \u2014 body={\"refresh_token\":\"[REDACTED]\"}");
}

}  // namespace
}  // namespace vellumo::core::auth::signin
