// The accounts as the application puts them together (store, relay-key authority, revocation,
// agent token provider, sign-in wiring): what sign-out reaches, and that the whole graph is freed
// when its owner lets it go.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "src/core/auth/accounts.h"
#include "src/core/auth/signin/signin_wiring.h"
#include "src/core/auth/signin/upstream_sign_out.h"
#include "tests/src/core/auth/signin/signin_fixture.h"

namespace vellumo::core::auth::signin {
namespace {

namespace fs = std::filesystem;
using tests::fakes::FakeHttpServer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeResponse;
using tests::fakes::FakeSigninService;

class AccountsWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "accounts-wiring-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
    ::setenv("VELLUMO_CREDENTIAL_BACKEND", "file", 1);
    ::setenv("VELLUMO_SERVICES_API_BASE_URL", services_.base_url().c_str(), 1);
    settings_.project_url = signin_.base_url();
    settings_.api_key = testing::kTestApiKey;
  }
  void TearDown() override {
    ::unsetenv("VELLUMO_SERVICES_API_BASE_URL");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The application's wiring, with the sign-in service's settings pointed at the fake.
  AccountsWiring wiring() {
    AccountsWiring wiring;
    auto settings = settings_;
    auto executor = io_.get_executor();
    wiring.session_refresher = [settings](const Accounts& accounts, std::shared_ptr<secret_store::SecretStore> store) {
      auto context = signin_context_for(accounts);
      context.settings = settings;
      return agent_session_refresher(std::move(context), std::move(store));
    };
    wiring.upstream_sign_out = [settings, executor](const Accounts& accounts) {
      auto context = signin_context_for(accounts);
      context.settings = settings;
      return make_upstream_sign_out_listener(executor, std::move(context));
    };
    return wiring;
  }

  Accounts open() { return open_accounts(root_ / "data", root_ / "config", io_.get_executor(), wiring()); }

  void run_background_work() {
    io_.restart();
    io_.run();
  }

  fs::path root_;
  boost::asio::io_context io_;
  FakeSigninService signin_{testing::kTestApiKey};
  FakeHttpServer services_{[](const FakeRequest&) { return FakeResponse{200, "OK", {}, "{}"}; }};
  SigninSettings settings_;
};

TEST_F(AccountsWiringTest, SignOutWithOnlyARefreshTokenRevokesAndEndsTheSessionUpstream) {
  auto accounts = open();
  ASSERT_TRUE(accounts.secret_store_state->ready()) << accounts.open_error.value_or("");
  auto store = *secret_store::require_secret_store(*accounts.secret_store_state);
  ASSERT_TRUE(store->set("refresh_token", "rt-only"));
  // A scoped token was delivered for the session before its session token was lost.
  accounts.revocation->record_live_credential("scoped-live-token", 600, server::AccountIdentity{"u1", "s1"});
  const std::string fresh = testing::make_jwt({{"sub", "u1"}, {"exp", 4'000'000'000u}});
  signin_.answer(FakeSigninService::kRefresh, 200, nlohmann::json{{"access_token", fresh}}.dump());
  signin_.answer(FakeSigninService::kLogout, 204, "");

  ASSERT_TRUE(clear_session_token(*accounts.secret_store_state, accounts.session_listeners));
  run_background_work();

  auto revocations = services_.requests();
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0].target, std::string(kRevokeSessionPath));
  EXPECT_EQ(revocations[0].headers["authorization"], "Bearer scoped-live-token");
  auto refreshes = signin_.requests_to(FakeSigninService::kRefresh);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, R"({"refresh_token":"rt-only"})");
  auto logouts = signin_.requests_to(FakeSigninService::kLogout);
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].headers["authorization"], "Bearer " + fresh);
  EXPECT_TRUE(signin_.violations().empty());
  EXPECT_FALSE(*store->get_string("refresh_token"));
}

TEST_F(AccountsWiringTest, SignOutRevokesTheRelayKeys) {
  auto accounts = open();
  ASSERT_TRUE(accounts.secret_store_state->ready()) << accounts.open_error.value_or("");
  ASSERT_TRUE(set_session_token(*accounts.secret_store_state,
                                testing::make_jwt({{"sub", "u1"}, {"session_id", "s1"}}), accounts.session_listeners));
  auto ticket = accounts.relay_auth->launch_ticket();
  ASSERT_TRUE(ticket);
  auto lease = accounts.relay_auth->issue_key(server::format_launch(*ticket));
  ASSERT_TRUE(lease);
  ASSERT_TRUE(accounts.relay_auth->lookup_relay_key((*lease)->key()));
  signin_.answer(FakeSigninService::kLogout, 204, "");

  ASSERT_TRUE(clear_session_token(*accounts.secret_store_state, accounts.session_listeners));
  EXPECT_FALSE(accounts.relay_auth->lookup_relay_key((*lease)->key()));
  EXPECT_TRUE((*lease)->signal().fired());
  run_background_work();
}

// The authority reaches the store through its minter and the store announces changes to the
// authority: neither may keep the other alive, or the store's guarded key is never freed.
TEST_F(AccountsWiringTest, LettingTheAccountsGoFreesTheAuthorityAndTheStore) {
  std::weak_ptr<server::RelayAuth> authority;
  std::weak_ptr<secret_store::SecretStore> store;
  std::shared_ptr<server::RelayKeyLease> lease;
  {
    auto accounts = open();
    ASSERT_TRUE(accounts.secret_store_state->ready()) << accounts.open_error.value_or("");
    authority = accounts.relay_auth;
    store = *secret_store::require_secret_store(*accounts.secret_store_state);
    // Signed in with a relay key out: every edge of the graph exists.
    ASSERT_TRUE(set_session_token(*accounts.secret_store_state,
                                  testing::make_jwt({{"sub", "u1"}, {"session_id", "s1"}}), accounts.session_listeners));
    auto ticket = accounts.relay_auth->launch_ticket();
    ASSERT_TRUE(ticket);
    auto issued = accounts.relay_auth->issue_key(server::format_launch(*ticket));
    ASSERT_TRUE(issued);
    lease = *issued;
    EXPECT_FALSE(authority.expired());
    EXPECT_FALSE(store.expired());
  }
  run_background_work();
  EXPECT_TRUE(authority.expired());
  EXPECT_TRUE(store.expired());
  // A lease that outlives the authority lets go without it.
  lease.reset();
}

}  // namespace
}  // namespace vellumo::core::auth::signin
