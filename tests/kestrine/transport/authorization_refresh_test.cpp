// The timer of a gRPC call authorization: every 60 s of the injectable clock
// the authorization is renewed through the exchange, so the fake remote's
// authentication service sees a new exchange once the clock passes 60 s, and
// none before. A released authorization's refresh ends at once, and is counted
// as running until it no longer uses the exchange environment and the clock it
// was given.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/clock/clock.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/credential/resolve.h"
#include "kestrine/transport/auth/exchange/exchange.h"
#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"
#include "tests/kestrine/credential/harness.h"

namespace kestrine::transport::auth {
namespace {

using namespace std::chrono_literals;
using vellumo::tests::fakes::FakeKestrineRemote;
using vellumo::tests::fakes::fake_unsigned_jwt;

constexpr std::string_view EXCHANGE_METHOD = "ExchangeUserTokenForMultiresourceToken";

template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::net_runtime_handle().block_on(std::move(task));
}

std::uint64_t seconds_from_now(std::int64_t delta) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<std::uint64_t>(now + delta);
}

// Polls (real time, at most 5 s) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The cache is written by the exchange on the net runtime: it is emptied under
// its own lock.
boost::asio::awaitable<void> forget_tokens(AccessTokenCache& tokens) {
  auto guard = co_await tokens.lock.lock();
  tokens.tokens.clear();
}

// A user token for "alice" in a token store of its own, a fake remote whose
// access tokens are expired by the time the timer fires (so that a renewal
// finds none stored and asks the server), and the manual clock of the refresh.
// It ends only once every refresh it started has ended: they use its store,
// token cache and clock.
struct RefreshFixture {
  RefreshFixture() {
    set_authorization_refresh_clock(&clock);
    remote.set_token_lifetime(2s);
    const std::string user_token =
        fake_unsigned_jwt("http://auth", "alice", seconds_from_now(3600), {"127.0.0.1"});
    stored = static_cast<bool>(run(credential::merge_user_token(store, remote.auth_url(), "alice", user_token,
                                                                std::vector<std::string>{"127.0.0.1"})));
    repository[0] = 0x3C;
  }
  ~RefreshFixture() {
    cache.entries.clear();
    if (!eventually([this] { return cache.refreshes_running() == 0; })) {
      // A refresh that missed its release still waits on the clock: end it the
      // slow way before what it holds goes.
      clock.advance(2 * AUTHORIZATION_REFRESH_PERIOD);
      eventually([this] { return cache.refreshes_running() == 0; });
    }
    set_authorization_refresh_clock(nullptr);
  }

  std::shared_ptr<SharedAuthorization> authorize() {
    auto credentials = std::make_shared<SuppliedCredentials>("", "");
    return run(authorize_grpc_call(cache, "grpc://127.0.0.1:1", remote.auth_url(), "alice", repository,
                                   std::move(credentials), environment));
  }

  credential::TokenStoreOptions store_options() const {
    credential::TokenStoreOptions options;
    options.environment = credential::testing::environment_of(
        {{"KESTRINE_AUTH_PATH", folder.path.string()}, {"KESTRINE_AUTH_STORE", "fallback"}});
    return options;
  }

  vellumo::common::ManualClock clock;
  credential::testing::TempFolder folder;
  FakeKestrineRemote remote;
  credential::TokenStoreState store{store_options()};
  AccessTokenCache tokens;
  ExchangeEnvironment environment{&store, &tokens};
  RepositoryId repository{};
  bool stored = false;
  AuthorizationCache cache;
};

TEST(AuthorizationRefresh, TheTimerRenewsThroughTheExchangeOnceTheClockPassesSixtySeconds) {
  RefreshFixture f;
  ASSERT_TRUE(f.stored);
  auto authorization = f.authorize();
  ASSERT_TRUE(authorization);
  EXPECT_EQ(f.remote.calls(EXCHANGE_METHOD), 1u);
  const std::string first_token = authorization->access_token();
  EXPECT_FALSE(first_token.empty());
  // The renewal must reach the server, not the process's token cache.
  run(forget_tokens(f.tokens));
  // The clock moves only once the refresh waits on it.
  ASSERT_TRUE(f.clock.wait_for_waiters(1));

  std::this_thread::sleep_for(2100ms);
  f.clock.advance(59s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.remote.calls(EXCHANGE_METHOD), 1u) << "renewed before its time";
  f.clock.advance(2s);
  EXPECT_TRUE(eventually([&] { return f.remote.calls(EXCHANGE_METHOD) >= 2; })) << "no renewal after 61 s";
  EXPECT_TRUE(eventually([&] { return authorization->access_token() != first_token; }))
      << "the renewed token was not adopted";
  EXPECT_FALSE(authorization->access_token().empty());
  EXPECT_EQ(f.cache.refreshes_running(), 1u);
}

// Released at each step of its cycle, the refresh ends without the clock
// moving: at once while it waits, after the renewal it is in (which it
// completes, store write included) otherwise.
TEST(AuthorizationRefresh, AReleasedAuthorizationsRefreshEndsWithoutWaitingOutItsPeriod) {
  enum class ReleasedWhile { Waiting, Renewing };
  for (const ReleasedWhile step : {ReleasedWhile::Waiting, ReleasedWhile::Renewing}) {
    SCOPED_TRACE(step == ReleasedWhile::Waiting ? "released while waiting" : "released while renewing");
    RefreshFixture f;
    ASSERT_TRUE(f.stored);
    auto authorization = f.authorize();
    ASSERT_TRUE(authorization);
    ASSERT_TRUE(f.clock.wait_for_waiters(1));
    EXPECT_EQ(f.cache.refreshes_running(), 1u);
    std::size_t exchanges = 1;
    if (step == ReleasedWhile::Renewing) {
      run(forget_tokens(f.tokens));
      std::this_thread::sleep_for(2100ms);
      f.clock.advance(61s);
      ASSERT_TRUE(eventually([&] { return f.remote.calls(EXCHANGE_METHOD) >= 2; }));
      exchanges = 2;
    }
    authorization.reset();
    f.cache.entries.clear();
    EXPECT_TRUE(eventually([&] { return f.cache.refreshes_running() == 0; }))
        << "the refresh outlived its authorization";
    EXPECT_EQ(f.clock.waiting_count(), 0u);
    f.clock.advance(61s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.remote.calls(EXCHANGE_METHOD), exchanges) << "renewed after its release";
  }
}

}  // namespace
}  // namespace kestrine::transport::auth
