#include "src/core/auth/signin/upstream_sign_out.h"

#include "tests/src/core/auth/signin/signin_fixture.h"

namespace vellumo::core::auth::signin {
namespace {

using tests::fakes::FakeSigninService;

constexpr std::uint64_t kNow = 1'800'000'000;

class UpstreamSignOutTest : public testing::SigninFixture {
 protected:
  std::string token_expiring_at(std::uint64_t exp) { return testing::make_jwt({{"sub", "u1"}, {"exp", exp}}); }
  SignOutOutcome sign_out(std::optional<std::string> access, std::optional<std::string> refresh) {
    return run(sign_out_upstream(context_, std::move(access), std::move(refresh), kNow));
  }
};

TEST_F(UpstreamSignOutTest, LiveTokenLogsOutWithIt) {
  const auto live = token_expiring_at(kNow + 100);
  service_->answer(FakeSigninService::kLogout, 204, "");
  auto outcome = sign_out(live, "rt");
  EXPECT_EQ(outcome.kind, SignOutOutcomeKind::signed_out);
  EXPECT_FALSE(outcome.refreshed);
  auto logouts = service_->requests_to(FakeSigninService::kLogout);
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].headers["authorization"], "Bearer " + live);
  EXPECT_TRUE(service_->requests_to(FakeSigninService::kRefresh).empty());
  EXPECT_TRUE(service_->violations().empty());
}

TEST_F(UpstreamSignOutTest, TokenWithinTheMarginIsRefreshedFirst) {
  const auto fresh = token_expiring_at(kNow + 3600);
  service_->answer(FakeSigninService::kRefresh, 200, nlohmann::json{{"access_token", fresh}}.dump());
  service_->answer(FakeSigninService::kLogout, 200, "");
  auto outcome = sign_out(token_expiring_at(kNow + 5), "rt-secret");
  EXPECT_EQ(outcome.kind, SignOutOutcomeKind::signed_out);
  EXPECT_TRUE(outcome.refreshed);
  auto logouts = service_->requests_to(FakeSigninService::kLogout);
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].headers["authorization"], "Bearer " + fresh);
  EXPECT_FALSE(stored("session_token"));  // the new tokens are not stored
  log_sign_out_outcome(outcome);
  EXPECT_EQ(log_lines_.back(), "[supabase-auth] session signed out upstream: refreshed=true");
}

TEST_F(UpstreamSignOutTest, Outcomes) {
  struct Case {
    std::optional<int> refresh_status;
    std::string refresh_body;
    std::optional<int> logout_status;
    SignOutOutcomeKind kind;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", 401, SignOutOutcomeKind::already_ended, ""},
      {std::nullopt, "", 403, SignOutOutcomeKind::already_ended, ""},
      {std::nullopt, "", 404, SignOutOutcomeKind::already_ended, ""},
      {std::nullopt, "", 402, SignOutOutcomeKind::failed, "logout status=402"},
      {std::nullopt, "", 500, SignOutOutcomeKind::failed, "logout status=500"},
      {400, R"({"error_code":"refresh_token_not_found"})", std::nullopt, SignOutOutcomeKind::already_ended, ""},
      {400, R"({"error_code":"bad_json"})", std::nullopt, SignOutOutcomeKind::failed, "refresh status=400"},
      {401, R"({"message":"Invalid API Key"})", std::nullopt, SignOutOutcomeKind::failed, "refresh auth_config_invalid"},
      {200, R"({"nothing":1})", std::nullopt, SignOutOutcomeKind::failed, "refresh error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure + c.refresh_body);
    service_.emplace(testing::kTestApiKey);
    context_.settings.project_url = service_->base_url();
    if (c.refresh_status) service_->answer(FakeSigninService::kRefresh, *c.refresh_status, c.refresh_body);
    if (c.logout_status) service_->answer(FakeSigninService::kLogout, *c.logout_status, "");
    auto outcome = c.refresh_status ? sign_out(token_expiring_at(kNow - 1), "rt") : sign_out(token_expiring_at(kNow + 60), std::nullopt);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.failure, c.failure);
    if (c.refresh_status) {
      EXPECT_TRUE(service_->requests_to(FakeSigninService::kLogout).empty());
    }
    EXPECT_TRUE(service_->violations().empty());
  }
}

TEST_F(UpstreamSignOutTest, ExpiredTokenWithoutRefreshTokenIsSkipped) {
  auto outcome = sign_out(token_expiring_at(kNow - 10), std::nullopt);
  EXPECT_EQ(outcome.kind, SignOutOutcomeKind::skipped);
  EXPECT_TRUE(service_->requests().empty());
  log_sign_out_outcome(outcome);
  EXPECT_EQ(log_lines_, std::vector<std::string>{"[supabase-auth] sign_out skipped: no live credential"});
}

TEST_F(UpstreamSignOutTest, UnreachableServiceAndFailureReport) {
  {
    FakeSigninService closed(testing::kTestApiKey);
    context_.settings.project_url = closed.base_url();
  }
  auto outcome = sign_out(token_expiring_at(kNow + 60), std::nullopt);
  EXPECT_EQ(outcome.failure, "logout network connect_refused");
  log_sign_out_outcome(outcome);
  EXPECT_EQ(log_lines_.back(), "[supabase-auth] sign_out_failed: logout network connect_refused");
  ASSERT_EQ(reports_->events().size(), 1u);
  EXPECT_EQ(reports_->events()[0].area, "supabase_auth");
  EXPECT_EQ(reports_->events()[0].failure, "sign_out_failed");
  log_sign_out_outcome(SignOutOutcome{SignOutOutcomeKind::timed_out, false, {}});
  EXPECT_EQ(log_lines_.back(), "[supabase-auth] sign_out_failed: timeout");
}

TEST_F(UpstreamSignOutTest, BackgroundTaskRunsOnlyWithATokenAndLogsItsOutcome) {
  start_upstream_sign_out(io_.get_executor(), context_, std::nullopt, std::nullopt);
  io_.restart();
  io_.run();
  EXPECT_TRUE(log_lines_.empty());
  const auto live = token_expiring_at(static_cast<std::uint64_t>(std::time(nullptr)) + 600);
  service_->answer(FakeSigninService::kLogout, 200, "");
  auto listener = make_upstream_sign_out_listener(io_.get_executor(), context_);
  listener(live, std::nullopt);
  io_.restart();
  io_.run();
  EXPECT_EQ(log_lines_, std::vector<std::string>{"[supabase-auth] session signed out upstream: refreshed=false"});
  expect_no_secret_in_logs({live});
}

}  // namespace
}  // namespace vellumo::core::auth::signin
