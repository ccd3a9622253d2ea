// The timer of a gRPC call authorization: every 60 s of the injectable clock
// the authorization is renewed through the exchange, so the fake remote's
// authentication service sees a new exchange once the clock passes 60 s, and
// none before.
#include <gtest/gtest.h>

#include <chrono>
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

template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::net_runtime_handle().block_on(std::move(task));
}

std::uint64_t seconds_from_now(std::int64_t delta) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<std::uint64_t>(now + delta);
}

// Polls (real time, at most 5 s) until the server has seen `count` exchanges.
bool wait_for_exchanges(const FakeKestrineRemote& remote, std::size_t count) {
  for (int i = 0; i < 500; ++i) {
    if (remote.calls("ExchangeUserTokenForMultiresourceToken") >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The cache is written by the exchange on the net runtime: it is emptied under
// its own lock.
boost::asio::awaitable<void> forget_tokens(AccessTokenCache& tokens) {
  auto guard = co_await tokens.lock.lock();
  run(forget_tokens(tokens));
}

TEST(AuthorizationRefresh, TheTimerRenewsThroughTheExchangeOnceTheClockPassesSixtySeconds) {
  vellumo::common::ManualClock clock;
  set_authorization_refresh_clock(&clock);
  credential::testing::TempFolder folder;
  FakeKestrineRemote remote;
  // Access tokens that are expired by the time the timer fires, so that the
  // renewal finds none stored and asks the server.
  remote.set_token_lifetime(2s);
  credential::TokenStoreOptions options;
  options.environment = credential::testing::environment_of(
      {{"KESTRINE_AUTH_PATH", folder.path.string()}, {"KESTRINE_AUTH_STORE", "fallback"}});
  credential::TokenStoreState store(std::move(options));
  const std::string user_token = fake_unsigned_jwt("http://auth", "alice", seconds_from_now(3600), {"127.0.0.1"});
  ASSERT_TRUE(run(credential::merge_user_token(store, remote.auth_url(), "alice", user_token,
                                               std::vector<std::string>{"127.0.0.1"})));
  AccessTokenCache tokens;
  ExchangeEnvironment environment{&store, &tokens};
  RepositoryId repository{};
  repository[0] = 0x3C;

  AuthorizationCache cache;
  auto credentials = std::make_shared<SuppliedCredentials>("", "");
  auto authorization = run(authorize_grpc_call(cache, "grpc://127.0.0.1:1", remote.auth_url(), "alice", repository,
                                               credentials, environment));
  ASSERT_TRUE(authorization);
  ASSERT_TRUE(wait_for_exchanges(remote, 1));
  EXPECT_FALSE(authorization->access_token().empty());
  // The renewal must reach the server, not the process's token cache.
  tokens.tokens.clear();

  std::this_thread::sleep_for(2100ms);
  clock.advance(59s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(remote.calls("ExchangeUserTokenForMultiresourceToken"), 1u) << "renewed before its time";
  clock.advance(2s);
  EXPECT_TRUE(wait_for_exchanges(remote, 2)) << "no renewal after 61 s";
  EXPECT_FALSE(authorization->access_token().empty());
  authorization.reset();
  cache.entries.clear();
  clock.advance(61s);  // the renewal task ends with its authorization
  // It ends on the net runtime: the clock, the store and the cache it was
  // given stay until it no longer waits on the clock.
  for (int i = 0; i < 500 && clock.waiting_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clock.waiting_count(), 0u);
  std::this_thread::sleep_for(50ms);
  set_authorization_refresh_clock(nullptr);
}

}  // namespace
}  // namespace kestrine::transport::auth
