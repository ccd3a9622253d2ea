#include "src/core/auth/signin/session_refresh.h"
#include "src/core/auth/signin/signin_wiring.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include "tests/src/core/auth/signin/signin_fixture.h"

namespace vellumo::core::auth::signin {
namespace {

using tests::fakes::FakeSigninService;

class SessionRefreshTest : public testing::SigninFixture {
 protected:
  std::pair<RefreshResult, RefreshResult> refresh_twice_at_once() {
    auto a = boost::asio::co_spawn(io_, refresh_session_token(context_, state_), boost::asio::use_future);
    auto b = boost::asio::co_spawn(io_, refresh_session_token(context_, state_), boost::asio::use_future);
    io_.restart();
    io_.run();
    return {a.get(), b.get()};
  }
};

TEST_F(SessionRefreshTest, TwoCallersAtOnceSendOneRequestWhenTheRefreshTokenRotates) {
  store_tokens("u1/s1.old-access", "rt-one-secret");
  service_->answer(FakeSigninService::kRefresh, 200, R"({"access_token":"u1/s1.new-access","refresh_token":"rt-two-secret"})");
  auto [first, second] = refresh_twice_at_once();
  EXPECT_EQ(to_json(first).dump(), R"({"ok":true,"error":null,"denied":false})");
  EXPECT_TRUE(second.ok);
  auto requests = service_->requests_to(FakeSigninService::kRefresh);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"refresh_token":"rt-one-secret"})");
  EXPECT_EQ(stored("session_token"), std::optional<std::string>("u1/s1.new-access"));
  EXPECT_EQ(stored("refresh_token"), std::optional<std::string>("rt-two-secret"));
  EXPECT_TRUE(service_->violations().empty());
  expect_no_secret_in_logs({"rt-one-secret", "rt-two-secret", "new-access", "old-access"});
}

TEST_F(SessionRefreshTest, TwoCallersRefreshOneAfterTheOtherWhenTheRefreshTokenStays) {
  store_tokens("u1/s1.old", "rt-same");
  service_->answer(FakeSigninService::kRefresh, 200, R"({"access_token":"u1/s1.new","refresh_token":"rt-same"})");
  auto [first, second] = refresh_twice_at_once();
  EXPECT_TRUE(first.ok);
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(service_->requests_to(FakeSigninService::kRefresh).size(), 2u);
}

TEST_F(SessionRefreshTest, NoRefreshTokenIsDenied) {
  auto result = run(refresh_session_token(context_, state_));
  EXPECT_EQ(to_json(result).dump(), R"({"ok":false,"error":"Supabase returned no auth code","denied":true})");
  ASSERT_EQ(log_lines_.size(), 1u);
  EXPECT_EQ(log_lines_[0], "[auth] session refresh failed (denied=true, net_error_kind=none): Supabase returned no auth code");
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(SessionRefreshTest, RefusalsAndStatusErrors) {
  struct Case {
    int status;
    std::string body;
    std::string error;
    bool denied;
  };
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid_grant"})",
       "Session expired: supabase refresh returned 400 Bad Request: {\"error\":\"invalid_grant\"}", true},
      {500, R"({"error":"invalid_grant"})",
       "Token exchange failed: supabase refresh returned 500 Internal Server Error: {\"error\":\"invalid_grant\"}", false},
      {400, "not json", "Token exchange failed: supabase refresh returned 400 Bad Request: not json", false},
      {401, R"({"message":"Invalid API key"})",
       "auth_config_invalid: This build's account configuration is invalid. Your password was not checked.", false},
      {200, R"({"token_type":"bearer"})",
       "Token exchange failed: parse refresh response: missing field `access_token` \u2014 body={\"token_type\":\"bearer\"}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    store_tokens("u1/s1.a", "rt");
    service_->answer(FakeSigninService::kRefresh, c.status, c.body);
    auto result = run(refresh_session_token(context_, state_));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, std::optional<std::string>(c.error));
    EXPECT_EQ(result.denied, c.denied);
    EXPECT_FALSE(result.net_error_kind);
    EXPECT_EQ(stored("session_token"), std::optional<std::string>("u1/s1.a"));
  }
}

TEST_F(SessionRefreshTest, SignOutDuringTheRequestDropsTheResult) {
  store_tokens("u1/s1.a", "rt");
  service_->answer(FakeSigninService::kRefresh, 200, R"({"access_token":"u1/s1.b","refresh_token":"rt2"})");
  // The user signs out through the session-clearing command while the request is under way.
  service_->on_request([this](const auto&) { ASSERT_TRUE(clear_session_token(*state_)); });
  auto result = run(refresh_session_token(context_, state_));
  EXPECT_EQ(to_json(result).dump(),
            R"({"ok":false,"error":"The session changed while it was being refreshed","denied":false})");
  EXPECT_FALSE(stored("session_token"));
  EXPECT_FALSE(stored("refresh_token"));
  EXPECT_TRUE(changes_.empty());
}

TEST_F(SessionRefreshTest, SignInAsSomeoneElseDuringTheRequestDropsTheResult) {
  store_tokens("u1/s1.a", "rt");
  service_->answer(FakeSigninService::kRefresh, 200, R"({"access_token":"u1/s1.b","refresh_token":"rt2"})");
  service_->on_request([this](const auto&) {
    ASSERT_TRUE(store_->set_many({{"session_token", "u2/s9.other"}, {"refresh_token", "rt-other"}}));
  });
  auto result = run(refresh_session_token(context_, state_));
  EXPECT_EQ(result.error, std::optional<std::string>("The session changed while it was being refreshed"));
  EXPECT_EQ(stored("session_token"), std::optional<std::string>("u2/s9.other"));
}

TEST_F(SessionRefreshTest, TransportFailureNamesItsKind) {
  store_tokens("u1/s1.a", "rt");
  {
    FakeSigninService closed(testing::kTestApiKey);
    context_.settings.project_url = closed.base_url();
  }
  auto result = run(refresh_session_token(context_, state_));
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.denied);
  EXPECT_EQ(result.net_error_kind, std::optional<std::string>("connect_refused"));
  bool warned = false;
  for (const auto& line : log_lines_) {
    warned |= line.rfind("[auth] session refresh failed (denied=false, net_error_kind=connect_refused): ", 0) == 0;
  }
  EXPECT_TRUE(warned);
}

TEST_F(SessionRefreshTest, CallerThatStopsWaitingLeavesTheRefreshToFinish) {
  store_tokens("u1/s1.a", "rt");
  service_->answer(FakeSigninService::kRefresh, 200, R"({"access_token":"u1/s1.b","refresh_token":"rt2"})");
  boost::asio::cancellation_signal stop;
  service_->on_request([&](const auto&) {
    boost::asio::post(io_, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  });
  auto abandoned = boost::asio::co_spawn(io_, refresh_stored_session(context_, store_),
                                         boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::use_future));
  io_.restart();
  io_.run();
  EXPECT_THROW(abandoned.get(), boost::system::system_error);
  // The refresh task finished on its own and stored the new session.
  EXPECT_EQ(stored("session_token"), std::optional<std::string>("u1/s1.b"));
  EXPECT_EQ(stored("refresh_token"), std::optional<std::string>("rt2"));
  // And it let go of the lock: the next refresh runs.
  service_->answer(FakeSigninService::kRefresh, 200, R"({"access_token":"u1/s1.c","refresh_token":"rt3"})");
  EXPECT_TRUE(run(refresh_session_token(context_, state_)).ok);
  EXPECT_EQ(stored("refresh_token"), std::optional<std::string>("rt3"));
}

TEST_F(SessionRefreshTest, AgentTokenProviderRefreshMapsFailuresOntoTheMintErrors) {
  auto refresher = agent_session_refresher(context_, store_);
  auto none = run(refresher());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, MintError::Kind::NoSession);

  store_tokens("u1/s1.a", "rt");
  service_->answer(FakeSigninService::kRefresh, 400, R"({"error":"invalid_grant"})");
  auto refused = run(refresher());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, MintError::Kind::Unauthorized);

  service_->answer(FakeSigninService::kRefresh, 500, "{}");
  auto upstream = run(refresher());
  ASSERT_FALSE(upstream);
  EXPECT_EQ(upstream.error().kind, MintError::Kind::Upstream);
  EXPECT_EQ(upstream.error().text, "session refresh failed: supabase refresh returned 500 Internal Server Error: {}");

  service_->answer(FakeSigninService::kRefresh, 200, R"({"access_token":"u1/s1.b","refresh_token":"rt2"})");
  EXPECT_TRUE(run(refresher()));
  EXPECT_EQ(stored("session_token"), std::optional<std::string>("u1/s1.b"));

  EXPECT_EQ(mint_error_of_refresh_failure(AuthError::of(AuthErrorKind::session_changed)).kind, MintError::Kind::NoSession);
  auto store_failure = mint_error_of_refresh_failure(AuthError::of(AuthErrorKind::secret_store_failure, "io error: x"));
  EXPECT_EQ(store_failure.kind, MintError::Kind::SecretStoreRead);
  EXPECT_EQ(store_failure.text, "io error: x");
  EXPECT_EQ(mint_error_of_refresh_failure(AuthError::of(AuthErrorKind::token_exchange, "t")).text,
            "session refresh failed: t");
  EXPECT_EQ(mint_error_of_refresh_failure(AuthError::of(AuthErrorKind::auth_config_invalid)).text,
            "session refresh failed: auth_config_invalid: This build's account configuration is invalid. Your password "
            "was not checked.");
}

}  // namespace
}  // namespace vellumo::core::auth::signin
