#include "src/core/auth/signin/password_flow.h"

#include "tests/src/core/auth/signin/signin_fixture.h"

namespace vellumo::core::auth::signin {
namespace {

using tests::fakes::FakeSigninService;

class PasswordFlowTest : public testing::SigninFixture {
 protected:
  PasswordFlowResult sign_in(const std::string& email = "a@b.c", const std::string& password = "pw-secret") {
    return run(signin_with_password(context_, state_, cancel_, email, password));
  }
  PasswordFlowResult sign_up_now(const std::string& email = "a@b.c", const std::string& password = "pw-secret") {
    return run(register_with_password(context_, state_, cancel_, email, password));
  }
  bool failure_logged() const {
    for (const auto& line : log_lines_) {
      if (line.rfind("[auth] ", 0) == 0 && line.find(" failed: ") != std::string::npos) return true;
    }
    return false;
  }
  std::shared_ptr<OauthCancel> cancel_ = std::make_shared<OauthCancel>();
};

TEST_F(PasswordFlowTest, SignInStoresTheSessionAndSendsExactlyTheCredentials) {
  service_->answer(FakeSigninService::kPasswordGrant, 200,
                   R"({"access_token":"u1/s1.access-secret","refresh_token":"refresh-secret","expires_in":3600})");
  auto result = sign_in("", "");
  EXPECT_EQ(to_json(result).dump(), R"({"ok":true,"error":null})");
  EXPECT_EQ(stored("session_token"), std::optional<std::string>("u1/s1.access-secret"));
  EXPECT_EQ(stored("refresh_token"), std::optional<std::string>("refresh-secret"));
  auto requests = service_->requests_to(FakeSigninService::kPasswordGrant);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"email":"","password":""})");
  EXPECT_EQ(recorded_sign_ins_, std::vector<std::string>{""});
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0].second, std::optional<std::string>("u1/s1.access-secret"));
  EXPECT_TRUE(service_->violations().empty());
  expect_no_secret_in_logs({"access-secret", "refresh-secret", "pw-secret"});
}

TEST_F(PasswordFlowTest, AnswerWithoutRefreshTokenKeepsTheStoredOne) {
  store_tokens("u0/s0.old", "old-refresh");
  service_->answer(FakeSigninService::kSignup, 200, R"({"access_token":"u1/s1.new"})");
  EXPECT_TRUE(sign_up_now().ok);
  EXPECT_EQ(stored("session_token"), std::optional<std::string>("u1/s1.new"));
  EXPECT_EQ(stored("refresh_token"), std::optional<std::string>("old-refresh"));
}

struct FailureCase {
  bool signup;
  int status;
  std::string body;
  std::string error;
  std::string json_tail;  // what follows "error" in the JSON answer
  bool reported;
};

TEST_F(PasswordFlowTest, EachRefusalHasItsText) {
  const std::string config_text =
      "auth_config_invalid: This build's account configuration is invalid. Your password was not checked.";
  const std::vector<FailureCase> cases = {
      {false, 400, R"({"error":"invalid_grant"})", "Wrong email or password", "", false},
      {false, 401, "Invalid API key", config_text, R"(,"errorCode":"auth_config_invalid")", true},
      {true, 403, R"({"message":"No API KEY"})", config_text, R"(,"errorCode":"auth_config_invalid")", true},
      {true, 422, R"({"msg":"User already registered"})", "This email is already registered. Sign in instead.", "", false},
      {true, 400, R"({"error_code":"user_already_exists"})", "This email is already registered. Sign in instead.", "",
       false},
      {true, 400, R"({"msg":"Password is too WEAK"})", "Password is too weak: {\"msg\":\"Password is too WEAK\"}", "",
       false},
      // The weak-password text shows the service's body, redacted like every other.
      {true, 422,
       R"({"msg":"Password is weak","refresh_token":"rt-leaked-secret","hint":"eyJhbGciOiJIUzI1NiJ9.eyJsZWFrZWQiOjF9.bGVha2VkLXNpZ25hdHVyZQ"})",
       "Password is too weak: {\"msg\":\"Password is weak\",\"refresh_token\":\"[REDACTED]\",\"hint\":\"[REDACTED]\"}", "",
       false},
      {true, 400, R"({"msg":"weak"})",
       "Token exchange failed: supabase signup returned 400 Bad Request: {\"msg\":\"weak\"}", "", true},
      {true, 500, R"({"msg":"User already registered"})",
       "Token exchange failed: supabase signup returned 500 Internal Server Error: {\"msg\":\"User already registered\"}",
       "", true},
      {false, 500, R"({"access_token":"u9/s9.leaked-secret"})",
       "Token exchange failed: supabase password grant returned 500 Internal Server Error: "
       "{\"access_token\":\"[REDACTED]\"}",
       "", true},
      {true, 200, R"({"user":{}})",
       "Token exchange failed: parse signup response: missing field `access_token` \u2014 body={\"user\":{}}", "", true},
      {false, 200, R"({"refresh_token":"rt-leaked-secret"})",
       "Token exchange failed: parse password response: missing field `access_token` \u2014 "
       "body={\"refresh_token\":\"[REDACTED]\"}",
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    log_lines_.clear();
    reports_->sink().clear();
    service_->answer(c.signup ? FakeSigninService::kSignup : FakeSigninService::kPasswordGrant, c.status, c.body);
    auto result = c.signup ? sign_up_now() : sign_in();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, std::optional<std::string>(c.error));
    std::string expected = nlohmann::ordered_json{{"ok", false}, {"error", c.error}}.dump();
    expected.pop_back();
    EXPECT_EQ(to_json(result).dump(), expected + c.json_tail + "}");
    EXPECT_EQ(failure_logged(), c.reported);
    EXPECT_EQ(reports_->events().size(), c.reported ? 1u : 0u);
    EXPECT_FALSE(stored("session_token"));
    // The next case scripts its own answer.
    service_.emplace(testing::kTestApiKey);
    context_.settings.project_url = service_->base_url();
  }
  expect_no_secret_in_logs({"leaked-secret", "pw-secret", "eyJsZWFrZWQiOjF9"});
}

TEST_F(PasswordFlowTest, TransportFailureCarriesItsKind) {
  std::string url;
  {
    tests::fakes::FakeSigninService closed(testing::kTestApiKey);
    url = closed.base_url();
  }
  context_.settings.project_url = url;
  auto result = sign_in();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_code, std::optional<std::string>("network"));
  EXPECT_EQ(result.net_error_kind, std::optional<std::string>("connect_refused"));
  EXPECT_EQ(result.error->rfind("Token exchange failed: HTTP send: ", 0), 0u);
  ASSERT_EQ(reports_->events().size(), 1u);
  EXPECT_EQ(reports_->events()[0].failure, "token_exchange");
}

TEST_F(PasswordFlowTest, CancelBeforeTheAnswerEndsTheCommandAndStoresNothing) {
  service_->answer(FakeSigninService::kPasswordGrant, 200, R"({"access_token":"u1/s1.a","refresh_token":"r"})");
  // The cancel reaches the signal that the command installs, before the request is answered.
  service_->on_request([this](const auto&) { cancel_->cancel_oauth_flow(); });
  auto result = sign_in();
  EXPECT_EQ(result.error, std::optional<std::string>("Sign-in cancelled"));
  EXPECT_TRUE(reports_->events().empty());
  EXPECT_FALSE(stored("session_token"));
}

TEST_F(PasswordFlowTest, UnopenedStoreAnswersAtOnce) {
  state_ = std::make_shared<secret_store::SecretStoreState>(std::string());
  auto result = sign_in();
  EXPECT_EQ(to_json(result).dump(), R"({"ok":false,"error":"Secure storage failed to initialize. Restart Vellumo."})");
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(PasswordFlowTest, ResetRequest) {
  service_->answer(FakeSigninService::kRecover, 200, "");
  auto ok = run(request_password_reset(context_, "a@b.c"));
  EXPECT_EQ(to_json(ok).dump(), R"({"ok":true,"error":null,"retry_after_secs":null})");
  auto requests = service_->requests_to(FakeSigninService::kRecover);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/auth/v1/recover?redirect_to=https%3A%2F%2Fapp.example.test%2Fauth%2Freset-password");
  EXPECT_EQ(requests[0].body, R"({"email":"a@b.c"})");

  service_->answer(FakeSigninService::kRecover, 429, R"({"error_code":"over_email_send_rate_limit","msg":"after 37 seconds"})");
  auto limited = run(request_password_reset(context_, "a@b.c"));
  EXPECT_EQ(to_json(limited).dump(), R"({"ok":false,"error":null,"retry_after_secs":37})");
  ASSERT_EQ(reports_->events().size(), 1u);
  EXPECT_EQ(reports_->events()[0].failure, "request_password_reset_rate_limited");  // normalised by the report client
  EXPECT_TRUE(log_lines_.empty());

  service_->answer(FakeSigninService::kRecover, 401, R"({"message":"Invalid API key"})");
  auto config = run(request_password_reset(context_, "a@b.c"));
  EXPECT_EQ(config.error, std::optional<std::string>("auth_config_invalid: This build's account configuration is "
                                                     "invalid. Your password was not checked."));

  service_->answer(FakeSigninService::kRecover, 429, R"({"error_code":"over_request_rate_limit","msg":"37"})");
  auto other = run(request_password_reset(context_, "a@b.c"));
  EXPECT_EQ(to_json(other).dump(),
            R"({"ok":false,"error":"Token exchange failed: supabase recover returned 429 Too Many Requests: {\"error_code\":\"over_request_rate_limit\",\"msg\":\"37\"}","retry_after_secs":null})");
  EXPECT_TRUE(service_->violations().empty());
}

}  // namespace
}  // namespace vellumo::core::auth::signin
