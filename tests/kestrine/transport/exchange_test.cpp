#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/clock/clock.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/credential/resolve.h"
#include "kestrine/transport/auth/exchange/exchange.h"
#include "kestrine/transport/auth/vesk_auth/vesk_auth.h"
#include "tests/fakes/kestrine_remote/fake_connector.h"
#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"
#include "tests/fakes/kestrine_remote/library_logs.h"
#include "tests/kestrine/credential/harness.h"

namespace kestrine::transport::auth {
namespace {

using vellumo::tests::fakes::FakeKestrineRemote;
using vellumo::tests::fakes::LibraryLogs;
using vellumo::tests::fakes::fake_unsigned_jwt;

template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::net_runtime_handle().block_on(std::move(task));
}

RepositoryId repository(std::uint8_t seed) {
  RepositoryId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

std::uint64_t seconds_from_now(std::int64_t delta) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return static_cast<std::uint64_t>(now + delta);
}

// A fake authentication service, a token store in a temporary folder holding
// the user's token, and a cache of the test's own ("this process").
struct ExchangeFixture {
  ExchangeFixture() {
    store = make_store();
    auto stored = run(credential::merge_user_token(*store, remote.auth_url(), "alice", user_token,
                                                   std::vector<std::string>{"127.0.0.1"}));
    EXPECT_TRUE(stored) << error_set::display(stored.error());
  }

  std::unique_ptr<credential::TokenStoreState> make_store() {
    credential::TokenStoreOptions options;
    options.environment = credential::testing::environment_of(
        {{"KESTRINE_AUTH_PATH", folder.path.string()}, {"KESTRINE_AUTH_STORE", "fallback"}});
    return std::make_unique<credential::TokenStoreState>(std::move(options));
  }
  // The next process: a fresh cache and a fresh view of the same store.
  void next_process() {
    cache = std::make_unique<AccessTokenCache>();
    store = make_store();
  }
  ExchangeEnvironment environment() { return ExchangeEnvironment{store.get(), cache.get()}; }
  ExchangeRequest request(std::string identity = "alice") {
    return ExchangeRequest{"127.0.0.1", remote.auth_url(), std::move(identity), "", "", repository(1)};
  }
  AuthOutcome<std::string> exchange(ExchangeRequest r) { return run(auth_exchange(std::move(r), environment())); }
  std::size_t server_exchanges() { return remote.calls("ExchangeUserTokenForMultiresourceToken"); }

  credential::testing::TempFolder folder;
  FakeKestrineRemote remote;
  std::string user_token = fake_unsigned_jwt("http://auth", "alice", seconds_from_now(3600), {"127.0.0.1"});
  std::unique_ptr<credential::TokenStoreState> store;
  std::unique_ptr<AccessTokenCache> cache = std::make_unique<AccessTokenCache>();
};

TEST(AuthUrls, Normalisation) {
  const std::pair<std::string, std::string> cases[] = {
      {"vesk-auth://auth.example:9000/p", "https://auth.example:9000/p"},
      {"https://auth.example", "https://auth.example"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://127.1.2.3", "http://127.1.2.3"},
      {"http://[::1]:80", "http://[::1]:80"},
      {"http://LOCALHOST:7", "http://LOCALHOST:7"},
      {"http://auth.example", "https://auth.example"},
      {"http://u:p@127.0.0.1", "https://u:p@127.0.0.1"},
      {"HTTP://127.0.0.1:9000", "https://127.0.0.1:9000"},
      {"auth.example/x", "https://auth.example/x"},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(normalize_auth_url(given), expected) << given;
  }
  RepositoryId counting{};
  for (std::size_t i = 0; i < 16; ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(repository_resource_name(counting), "quorvil-000102030405060708090a0b0c0d0e0f");
}

TEST(AuthImplementations, ThreeSchemesOneInstance) {
  auto a = find_auth_implementation("vesk-auth://h");
  auto b = find_auth_implementation("https://h");
  auto c = find_auth_implementation("http://h");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(b->get(), c->get());
  auto other = find_auth_implementation("ftp://h");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().display().starts_with("no authentication implementation registered for scheme 'ftp'"));
  auto bare = find_auth_implementation("h");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().display(), "invalid auth URL (missing scheme): 'h'");
}

TEST(AuthImplementations, BearerAndReplies) {
  FakeKestrineRemote remote;
  VeskAuth vesk;
  auto refused = run(vesk.exchange_user_token_for_multiresource_token(remote.auth_url(), "line\nfeed",
                                                                       repository_resource_name(repository(1))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid metadata value: failed to parse metadata value");
  EXPECT_EQ(remote.calls("ExchangeUserTokenForMultiresourceToken"), 0u);

  auto user = run(vesk.get_user_id(remote.auth_url(), "tok", repository(1), "bob"));
  ASSERT_TRUE(user && *user);
  EXPECT_EQ((*user)->user_id, "id-bob");
  auto call = remote.received().back();
  EXPECT_EQ(call.metadata.find("authorization")->second, "Bearer tok");

  auto not_supported = run(vesk.refresh_authentication());
  ASSERT_FALSE(not_supported);
  EXPECT_EQ(not_supported.error().display(), "Operation not supported: refresh_authentication");

  remote.fail_next(14, "down", 1);
  auto down = run(vesk.get_user_id(remote.auth_url(), "tok", repository(1), "bob"));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().holds<error_set::Disconnected>());

  auto unreachable = run(vesk.get_user_id("http://127.0.0.1:1", "tok", repository(1), "bob"));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().display().starts_with("failed to connect to auth endpoint: "));
}

TEST(Exchange, OrderOfTheEarlyAnswers) {
  ExchangeFixture f;
  ExchangeRequest supplied{"h", "", "", "", "given-access", repository(1)};
  EXPECT_EQ(*f.exchange(supplied), "given-access");
  auto no_url = f.exchange(ExchangeRequest{"h", "", "", "", "", repository(1)});
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error().display(), "Operation not supported: No authentication configured on server");
  auto no_identity = f.exchange(f.request(""));
  ASSERT_FALSE(no_identity);
  EXPECT_TRUE(no_identity.error().holds<error_set::NotAuthenticated>());
  auto no_user_token = f.exchange(f.request("carol"));
  ASSERT_FALSE(no_user_token);
  EXPECT_TRUE(no_user_token.error().holds<error_set::NotAuthenticated>());
  EXPECT_EQ(f.server_exchanges(), 0u);
}

TEST(Exchange, TwoConcurrentExchangesMakeOneServerCall) {
  ExchangeFixture f;
  auto executor = base::net_runtime_handle().executor();
  auto a = boost::asio::co_spawn(executor, auth_exchange(f.request(), f.environment()), boost::asio::use_future);
  auto b = boost::asio::co_spawn(executor, auth_exchange(f.request(), f.environment()), boost::asio::use_future);
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(f.server_exchanges(), 1u);
  // The bearer was the stored user token, for the repository's resource.
  auto call = f.remote.received().back();
  EXPECT_EQ(call.metadata.find("authorization")->second, "Bearer " + f.user_token);
}

TEST(Exchange, StoredTokenServesTheNextProcessUntilItExpires) {
  ExchangeFixture f;
  auto first = f.exchange(f.request());
  ASSERT_TRUE(first) << first.error().display();
  f.next_process();
  auto reused = f.exchange(f.request());
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, *first);
  EXPECT_EQ(f.server_exchanges(), 1u);

  // A token that has expired by the next process is exchanged again.
  ExchangeFixture g;
  g.remote.set_token_lifetime(std::chrono::seconds(-60));
  ASSERT_TRUE(g.exchange(g.request()));
  g.next_process();
  g.remote.set_token_lifetime(std::chrono::seconds(3600));
  auto renewed = g.exchange(g.request());
  ASSERT_TRUE(renewed);
  EXPECT_EQ(g.server_exchanges(), 2u);
}

TEST(Exchange, TokenForAnotherHostIsNeitherCachedNorStored) {
  LibraryLogs log;
  ExchangeFixture f;
  f.remote.set_token_audience({"elsewhere.example"});
  auto refused = f.exchange(f.request());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("The token is not suitable for what you intend to do: "))
      << refused.error().display();
  EXPECT_FALSE(f.exchange(f.request()));
  EXPECT_EQ(f.server_exchanges(), 2u);
  f.next_process();
  f.remote.set_token_audience({"127.0.0.1"});
  ASSERT_TRUE(f.exchange(f.request()));
  EXPECT_EQ(f.server_exchanges(), 3u);
}

TEST(Exchange, RefusalIsNotAuthorized) {
  ExchangeFixture f;
  f.remote.set_refuse_exchange(true);
  auto refused = f.exchange(f.request());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::NotAuthorized>());
}

TEST(Exchange, SilentServiceReleasesTheLockAtTheDeadline) {
  ExchangeFixture f;
  set_auth_call_deadline(std::chrono::milliseconds(300));
  f.remote.set_silent(true);
  const auto started = std::chrono::steady_clock::now();
  auto silent = f.exchange(f.request());
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().display().starts_with("Failed to exchange token: ")) << silent.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  f.remote.set_silent(false);
  auto next = f.exchange(f.request());
  set_auth_call_deadline(AUTH_CALL_DEADLINE);
  ASSERT_TRUE(next) << next.error().display();
}

TEST(GrpcCallAuthorization, OnePerKeyAndAdoptedCredentialsReauthorizeAtOnce) {
  LibraryLogs log;
  vellumo::common::ManualClock clock;
  set_authorization_refresh_clock(&clock);
  ExchangeFixture f;
  AuthorizationCache cache;
  auto credentials = std::make_shared<SuppliedCredentials>("", "access-1");
  auto first = run(authorize_grpc_call(cache, "grpc://127.0.0.1:1", f.remote.auth_url(), "alice", repository(1),
                                       credentials, f.environment()));
  auto again = run(authorize_grpc_call(cache, "grpc://127.0.0.1:1", f.remote.auth_url(), "alice", repository(1),
                                       credentials, f.environment()));
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(first->access_token(), "access-1");
  auto without = run(authorize_grpc_call(cache, "grpc://127.0.0.1:1", f.remote.auth_url(), "alice", repository(1),
                                         std::make_shared<SuppliedCredentials>("", ""), f.environment()));
  EXPECT_NE(without.get(), first.get());

  credentials->adopt("", "access-2");
  for (int i = 0; i < 500 && first->access_token() != "access-2"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(first->access_token(), "access-2");
  EXPECT_EQ(log.count("Credentials replaced, refreshing the authorization now"), 1u);
  // Released, the refreshes end before the clock, the store and the cache
  // they use go.
  first.reset();
  again.reset();
  without.reset();
  cache.entries.clear();
  for (int i = 0; i < 500 && cache.refreshes_running() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(cache.refreshes_running(), 0u);
  set_authorization_refresh_clock(nullptr);
}

TEST(ConnectionsThroughTheExchange, PreAuthorizeOnceAndSuppliedAccessTokensNeedNoServer) {
  ExchangeFixture f;
  const ConnectionAuthorizer previous = connection_authorizer();
  install_exchange_authorizer(f.environment());
  ConnectorRegistry registry([](ConnectorRegistry&) {});
  auto connector = std::make_shared<vellumo::tests::fakes::FakeConnector>();
  registry.register_connector("grpc", connector);

  auto connection = run(open_connection(repository(1), f.remote.remote_url(), "alice", "", "", 2, registry));
  ASSERT_TRUE(connection) << connection.error().display();
  auto ready = run(wait_connected(*connection));
  EXPECT_TRUE(ready) << ready.error().display();
  EXPECT_EQ(f.server_exchanges(), 1u);

  // An identity nobody stored a token for fails every cell with NotAuthenticated.
  auto stranger = run(open_connection(repository(2), f.remote.remote_url(), "mallory", "", "", 2, registry));
  ASSERT_TRUE(stranger);
  auto refused = run(wait_connected(*stranger));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::NotAuthenticated>()) << refused.error().display();

  auto supplied =
      run(open_connection(repository(3), f.remote.remote_url(), "alice", "", "given-access", 2, registry));
  ASSERT_TRUE(supplied);
  EXPECT_TRUE(run(wait_connected(*supplied)));
  EXPECT_EQ(f.server_exchanges(), 1u);
  set_connection_authorizer(previous);
}

}  // namespace
}  // namespace kestrine::transport::auth
