#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "common/clock/clock.h"
#include "kestrine/base/url.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/grpc/channel.h"
#include "kestrine/transport/grpc/environment_client.h"
#include "kestrine/transport/session/session.h"
#include "tests/fakes/kestrine_remote/fake_connector.h"
#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"
#include "tests/fakes/kestrine_remote/library_logs.h"
#include "tests/fakes/kestrine_remote/tls_material.h"

namespace kestrine::transport {
namespace {

using vellumo::tests::fakes::FakeConnector;
using vellumo::tests::fakes::FakeKestrineRemote;
using vellumo::tests::fakes::LibraryLogs;
namespace env = kestrine::environment::v1;

const auto* const tls_environment =
    ::testing::AddGlobalTestEnvironment(new vellumo::tests::fakes::FakeRemoteTlsEnvironment());

template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::net_runtime_handle().block_on(std::move(task));
}

RepositoryId repository(std::uint8_t seed) {
  RepositoryId id{};
  id[0] = seed;
  id[15] = 0x5A;
  return id;
}

// A fake remote for the environment, and a registry whose schemes all go to
// the fake connector.
struct Fixture {
  explicit Fixture(bool authenticates = false,
                   FakeKestrineRemote::Security security = FakeKestrineRemote::Security::Plain)
      : remote(security), registry([](ConnectorRegistry&) {}) {
    if (!authenticates) {
      remote.set_environment(env::Environment{});
    }
    for (const char* scheme : {"grpc", "grpcs", "kestrine", "kestrines"}) {
      registry.register_connector(scheme, connector);
    }
  }

  TransportOutcome<std::shared_ptr<Connection>> open(std::string remote_url, RepositoryId id,
                                                     std::uint32_t max_connections = 3, std::string identity = "",
                                                     std::string identity_token = "", std::string access_token = "") {
    return run(open_connection(id, std::move(remote_url), std::move(identity), std::move(identity_token),
                               std::move(access_token), max_connections, registry));
  }

  FakeKestrineRemote remote;
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  ConnectorRegistry registry;
};

TEST(Connections, SchemelessAndExplicitRemoteShareOneConnection) {
  Fixture f(false, FakeKestrineRemote::Security::Tls);
  const std::string bare = "127.0.0.1:" + std::to_string(f.remote.port());
  auto first = f.open(bare, repository(1));
  ASSERT_TRUE(first) << first.error().display();
  auto second = f.open("kestrines://" + bare, repository(1));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->url().as_string(), "kestrines://" + bare);
  EXPECT_EQ(f.remote.calls("EnvironmentGet"), 1u);
  // Supplied credentials never share a connection with none.
  auto supplied = f.open(bare, repository(1), 3, "", "", "access");
  ASSERT_TRUE(supplied);
  EXPECT_NE(supplied->get(), first->get());
}

TEST(Connections, EmptyRemoteIsNoRemote) {
  Fixture f;
  auto none = f.open("", repository(1));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().holds<error_set::NoRemote>());
  EXPECT_EQ(f.remote.calls("EnvironmentGet"), 0u);
}

TEST(Connections, FailedStorageCellEvictsLogsOnceAndRefreshBuildsAnewWithTen) {
  LibraryLogs log;
  Fixture f;
  {
    std::lock_guard lock(f.connector->mutex);
    f.connector->failing_indices = {1};
  }
  const std::string url = "grpc://user:secret@127.0.0.1:" + std::to_string(f.remote.port());
  auto connection = f.open(url, repository(2), 3);
  ASSERT_TRUE(connection);
  for (int i = 0; i < 2; ++i) {
    auto ready = run(wait_connected(*connection));
    ASSERT_FALSE(ready);
    EXPECT_TRUE(ready.error().holds<error_set::Disconnected>());
  }
  EXPECT_TRUE((*connection)->failed());
  EXPECT_EQ(log.count("Connection to "), 1u);
  EXPECT_EQ(log.count("secret"), 0u);
  EXPECT_EQ(log.count("Connection to grpc://127.0.0.1:"), 1u);

  {
    std::lock_guard lock(f.connector->mutex);
    f.connector->failing_indices.clear();
    f.connector->connected_indices.clear();
  }
  auto refreshed = run(refresh_connection(*connection, repository(2), f.registry));
  ASSERT_TRUE(refreshed);
  EXPECT_NE(refreshed->get(), connection->get());
  ASSERT_TRUE(run(wait_connected(*refreshed)));
  std::lock_guard lock(f.connector->mutex);
  EXPECT_EQ(f.connector->connected_indices.size(), 10u);
  auto again = run(refresh_connection(*refreshed, repository(2), f.registry));
  EXPECT_EQ(again->get(), refreshed->get());
}

TEST(Connections, StorageConnectionCounts) {
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {{0, 1}, {1, 1}, {3, 3}, {10, 10}, {25, 10}};
  for (const auto& [asked, opened] : cases) {
    EXPECT_EQ(storage_connection_count(asked), opened) << asked;
  }
}

TEST(Connections, PreAuthorizationFailureFailsEveryCellWithItsKind) {
  Fixture f(true);
  auto connection = f.open(f.remote.remote_url(), repository(3));
  ASSERT_TRUE(connection);
  for (const auto& cell : {(*connection)->storage_cell, (*connection)->revision_cell, (*connection)->lock_cell,
                           (*connection)->repository_cell}) {
    auto outcome = run(cell->wait());
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().holds<error_set::NotAuthenticated>());
    EXPECT_EQ(*outcome.error().trace().locations.back().context, "authorization failure");
  }
  std::lock_guard lock(f.connector->mutex);
  EXPECT_TRUE(f.connector->connected_indices.empty());
}

TEST(Connections, NoRepositoryMeansReadyServiceCellsAndTheEnvironmentChoosesAddresses) {
  Fixture f;
  env::Environment environment;
  environment.mutable_endpoint()->set_storage_url("grpc://storage.example:1");
  f.remote.set_environment(environment);
  auto connection = f.open(f.remote.remote_url(), RepositoryId{}, 2);
  ASSERT_TRUE(connection);
  EXPECT_TRUE(run((*connection)->revision_cell->wait()));
  EXPECT_TRUE(run((*connection)->lock_cell->wait()));
  ASSERT_TRUE(run(wait_connected(*connection)));
  std::lock_guard lock(f.connector->mutex);
  ASSERT_EQ(f.connector->service_urls.size(), 2u);
  EXPECT_EQ(f.connector->service_urls[0], "grpc://storage.example:1");
}

TEST(ConnectionCache, LookupRules) {
  auto url = base::parse_url("grpc://cache-rules.example:1");
  ASSERT_TRUE(url);
  auto make = [&](std::string identity) {
    return std::make_shared<Connection>(*url, identity, std::make_shared<SuppliedCredentials>("", ""), nullptr);
  };
  const std::string text = url->as_string();
  auto named = make("alice");
  cache_connection(text, "alice", false, named);
  EXPECT_EQ(cached_connection(text, "", false), named);
  EXPECT_EQ(cached_connection(text, "", true), nullptr);
  EXPECT_EQ(cached_connection(text, "bob", false), nullptr);
  auto exact = make("");
  cache_connection(text, "", false, exact);
  EXPECT_EQ(cached_connection(text, "", false), exact);
  exact->mark_failed();
  EXPECT_EQ(cached_connection(text, "", false), named);
  evict_connection(*named);
  EXPECT_EQ(cached_connection(text, "", false), nullptr);

  // A replaced entry is never answered from a thread's memo of the old one.
  auto older = make("dave");
  cache_connection(text, "dave", false, older);
  EXPECT_EQ(cached_connection(text, "dave", false), older);
  auto newer = make("dave");
  cache_connection(text, "dave", false, newer);
  EXPECT_EQ(cached_connection(text, "dave", false), newer);
  // The cache is the process's: the next test (or the next run of this one)
  // starts without these entries.
  evict_connection(*older);
  evict_connection(*newer);
  EXPECT_EQ(cached_connection(text, "dave", false), nullptr);
}

TEST(ConnectionCache, AGivenUpSharedChannelFailsAndEvictsEveryConnectionOnItAndTheNextConnects) {
  LibraryLogs log;
  FakeKestrineRemote remote;
  const std::string text = remote.remote_url();
  auto url = base::parse_url(text);
  ASSERT_TRUE(url);
  auto make = [&](std::string identity) {
    return std::make_shared<Connection>(*url, identity, std::make_shared<SuppliedCredentials>("", ""), nullptr);
  };
  // The shared record is built by a caller that owns nothing (as the
  // environment client is, before any connection exists); two connections
  // then ride on it.
  auto built = run(grpc::grpc_channel(text, {}, true));
  ASSERT_TRUE(built) << built.error().display();
  auto alice = make("alice");
  auto bob = make("bob");
  cache_connection(text, "alice", false, alice);
  cache_connection(text, "bob", false, bob);
  auto for_alice = run(grpc::grpc_channel(text, alice, true));
  auto for_bob = run(grpc::grpc_channel(text, bob, true));
  ASSERT_TRUE(for_alice && for_bob);
  ASSERT_EQ(for_alice->get(), built->get());
  ASSERT_EQ(for_bob->get(), built->get());

  // The server goes away; the reconnects give up (their waits on the manual
  // clock are moved on as soon as they wait).
  remote.stop();
  vellumo::common::ManualClock clock;
  grpc::set_reconnect_clock(&clock);
  auto giving_up = std::async(std::launch::async, [&] {
    return run(grpc::reconnect_channel(*built, (*built)->generation()));
  });
  for (int round = 0; round < 1000 && giving_up.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
       ++round) {
    if (clock.wait_for_waiters(1, std::chrono::milliseconds(50))) clock.advance(std::chrono::minutes(1));
  }
  ASSERT_EQ(giving_up.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  grpc::set_reconnect_clock(nullptr);
  auto given_up = giving_up.get();
  ASSERT_FALSE(given_up);
  EXPECT_TRUE(given_up.error().holds<error_set::Disconnected>());
  EXPECT_EQ((*built)->generation(), 0u);
  EXPECT_TRUE(alice->failed());
  EXPECT_TRUE(bob->failed());
  EXPECT_EQ(cached_connection(text, "alice", false), nullptr);
  EXPECT_EQ(cached_connection(text, "bob", false), nullptr);
  EXPECT_EQ(log.count("Connection to " + text + " failed"), 2u);

  // Once the server is back, the next caller gets a channel that connects.
  remote.restart();
  auto carol = make("carol");
  auto fresh = run(environment_connection(text, carol));
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_NE((*fresh)->record().get(), built->get());
  auto answered = run(environment_get(**fresh));
  EXPECT_TRUE(answered) << answered.error().display();
  EXPECT_EQ((*fresh)->record()->generation(), 1u);
}

TEST(SuppliedCredentialsAdoption, OnlyADifferentNonEmptyPairReplaces) {
  SuppliedCredentials credentials("id", "access");
  auto [pair, changes] = credentials.watch();
  EXPECT_FALSE(credentials.adopt("", ""));
  EXPECT_FALSE(credentials.adopt("id", "access"));
  EXPECT_EQ(credentials.generation(), 0u);
  EXPECT_TRUE(credentials.adopt("", "other"));
  EXPECT_EQ(credentials.get(), (SuppliedCredentials::Pair{"", "other"}));
  EXPECT_EQ(credentials.generation(), 1u);
}

TEST(ClientCells, FirstCompletionWins) {
  ClientCell cell;
  EXPECT_FALSE(cell.peek());
  cell.complete(TransportOutcome<void>{});
  cell.complete(std::unexpected(transport_error_disconnected()));
  EXPECT_TRUE(run(cell.wait()));
}

TEST(ClientCells, ReleasedConnectionCancelsItsUnsetCells) {
  auto url = base::parse_url("grpc://released.example:1");
  auto connection = std::make_shared<Connection>(*url, "", std::make_shared<SuppliedCredentials>("", ""), nullptr);
  connection->revision_cell->complete(TransportOutcome<void>{});
  auto storage = connection->storage_cell;
  auto revision = connection->revision_cell;
  connection.reset();
  auto cancelled = run(storage->wait());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().display(), "connection cancelled");
  EXPECT_TRUE(run(revision->wait()));
}

// ---------------------------------------------------------------------------

TEST(SessionPools, RotateAndRefuseToBeEmpty) {
  SessionPool empty({});
  auto none = empty.next_session();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "empty session pool");

  std::vector<std::shared_ptr<RemoteSession>> sessions;
  for (std::uint32_t id = 1; id <= 3; ++id) {
    sessions.push_back(RemoteSession::started(nullptr, nullptr, std::make_shared<const std::string>("n"), {}, id));
  }
  SessionPool pool(sessions);
  std::vector<std::uint32_t> order;
  for (int i = 0; i < 4; ++i) order.push_back((*pool.next_session())->session_id());
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3, 1}));
}

struct SessionFixture : Fixture {
  SessionFixture() {
    auto opened = open(remote.remote_url(), repository(7), 3);
    EXPECT_TRUE(opened);
    connection = *opened;
  }
  // The connection cache is the process's: a later fixture whose fake remote
  // gets the same port must not find this fixture's connection (and ledger).
  ~SessionFixture() {
    if (connection) evict_connection(*connection);
  }
  std::shared_ptr<Connection> connection;
};

TEST(Sessions, StorageSessionsComeFromOnePoolInTurn) {
  SessionFixture f;
  auto first = run(storage_session(f.connection, "main", repository(7)));
  auto second = run(storage_session(f.connection, "main", repository(7)));
  ASSERT_TRUE(first && second);
  EXPECT_NE((*first)->session_id(), (*second)->session_id());
  std::lock_guard lock(f.connector->ledger->mutex);
  EXPECT_EQ(f.connector->ledger->start_calls, 3u);
}

TEST(Sessions, ForwardedCallsCarryTheResolvedSessionId) {
  SessionFixture f;
  auto started = run(storage_session(f.connection, "main", repository(7)));
  ASSERT_TRUE(started);
  auto connection = f.connection;
  auto pending = RemoteSession::pending([connection]() -> boost::asio::awaitable<RemoteSession::StartResult> {
    auto storage_session_awaitable = storage_session(connection, "main", repository(7));
    auto session = co_await std::move(storage_session_awaitable);
    co_return session;
  });
  ASSERT_TRUE(run(session_get(*started, base::Address{})));
  ASSERT_TRUE(run(session_get(pending, base::Address{})));
  auto resolved = run(resolve_session(pending));
  ASSERT_TRUE(resolved);
  // A call the client does not carry is NotSupported, unchanged.
  auto verify = run(session_verify(*started, base::Address{}, false));
  ASSERT_FALSE(verify);
  EXPECT_TRUE(verify.error().holds<error_set::NotSupported>());
  std::lock_guard lock(f.connector->ledger->mutex);
  EXPECT_EQ(f.connector->ledger->gets, (std::vector<std::uint32_t>{(*started)->session_id(), resolved->second}));
  EXPECT_NE(resolved->second, (*started)->session_id());
}

TEST(Sessions, PendingSessionStartsOnceForConcurrentFirstUsers) {
  SessionFixture f;
  std::atomic<int> starts{0};
  auto connection = f.connection;
  auto pending = RemoteSession::pending([&starts, connection]() -> boost::asio::awaitable<RemoteSession::StartResult> {
    ++starts;
    auto storage_session_awaitable = storage_session(connection, "main", repository(7));
    auto session = co_await std::move(storage_session_awaitable);
    co_return session;
  });
  auto executor = base::net_runtime_handle().executor();
  auto a = boost::asio::co_spawn(executor, resolve_session(pending), boost::asio::use_future);
  auto b = boost::asio::co_spawn(executor, resolve_session(pending), boost::asio::use_future);
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->second, second->second);
  EXPECT_EQ(starts.load(), 1);
}

TEST(Sessions, PendingOutcomesAreKeptExceptSlowDownUntilReset) {
  struct Case {
    TransportError error;
    int starts_after_two;
  };
  const Case cases[] = {{transport_error_not_authorized(), 1}, {transport_error_slow_down(), 2}};
  for (const Case& c : cases) {
    std::atomic<int> starts{0};
    TransportError error = c.error;
    auto pending = RemoteSession::pending([&starts, error]() -> boost::asio::awaitable<RemoteSession::StartResult> {
      ++starts;
      co_return std::unexpected(error);
    });
    EXPECT_FALSE(run(resolve_session(pending)));
    auto again = run(resolve_session(pending));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind_name(), c.error.kind_name());
    EXPECT_EQ(starts.load(), c.starts_after_two) << c.error.kind_name();
    run(reset_session(pending));
    EXPECT_FALSE(run(resolve_session(pending)));
    EXPECT_EQ(starts.load(), c.starts_after_two + 1);
  }
}

TEST(Sessions, NestedPendingSessionIsInternal) {
  auto inner = RemoteSession::pending([]() -> boost::asio::awaitable<RemoteSession::StartResult> {
    co_return std::unexpected(transport_error_slow_down());
  });
  auto outer = RemoteSession::pending([inner]() -> boost::asio::awaitable<RemoteSession::StartResult> {
    co_return inner;
  });
  auto resolved = run(resolve_session(outer));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().display(), "nested pending session");
}

TEST(Sessions, RefusalIsRememberedWithoutAServerCall) {
  struct Case {
    TransportError refusal;
    std::string_view first_kind;
  };
  const Case cases[] = {{transport_error_not_authorized(), "NotAuthorized"},
                        {transport_error_not_authenticated(), "NotAuthenticated"}};
  std::uint8_t seed = 20;
  for (const Case& c : cases) {
    SessionFixture f;
    const RepositoryId other = repository(++seed);
    {
      std::lock_guard lock(f.connector->ledger->mutex);
      f.connector->ledger->refusals.emplace_back(other, c.refusal);
    }
    auto first = run(authorize_repository(f.connection, "main", other));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind_name(), c.first_kind);
    std::size_t calls = 0;
    {
      std::lock_guard lock(f.connector->ledger->mutex);
      calls = f.connector->ledger->start_calls;
    }
    auto second = run(authorize_repository(f.connection, "main", other));
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().holds<error_set::NotAuthorized>());
    std::lock_guard lock(f.connector->ledger->mutex);
    EXPECT_EQ(f.connector->ledger->start_calls, calls);
  }
}

TEST(Sessions, AccessCheckOfASession) {
  SessionFixture f;
  auto session = run(storage_session(f.connection, "main", repository(7)));
  ASSERT_TRUE(session);
  EXPECT_TRUE(run(has_repository_access(*session, repository(7))));
  const RepositoryId refused = repository(99);
  {
    std::lock_guard lock(f.connector->ledger->mutex);
    f.connector->ledger->refusals.emplace_back(refused, transport_error_not_authorized());
  }
  EXPECT_FALSE(run(has_repository_access(*session, refused)));
  EXPECT_FALSE(run(has_repository_access(*session, refused)));
  EXPECT_TRUE(run(has_repository_access(*session, repository(8))));
}

TEST(Sessions, FailedStartEndsTheSessionsItsOtherTasksOpened) {
  SessionFixture f;
  {
    std::lock_guard lock(f.connector->ledger->mutex);
    f.connector->ledger->failing_calls.emplace_back(1, transport_error_disconnected());
  }
  auto pool = run(start_sessions(f.connection, "main", repository(7)));
  ASSERT_FALSE(pool);
  EXPECT_TRUE(pool.error().holds<error_set::Disconnected>());
  EXPECT_TRUE(f.connector->ledger->wait_for_ends(2, std::chrono::seconds(10)));
  std::lock_guard lock(f.connector->ledger->mutex);
  EXPECT_EQ(f.connector->ledger->starts.size(), 2u);
  std::vector<std::uint32_t> ends = f.connector->ledger->ends;
  std::sort(ends.begin(), ends.end());
  std::vector<std::uint32_t> starts = f.connector->ledger->starts;
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(ends, starts);
}

TEST(Sessions, ReleasedStartedSessionsEndOnTheServerAndResetStartsAnew) {
  SessionFixture f;
  auto session = run(storage_session(f.connection, "main", repository(7)));
  ASSERT_TRUE(session);
  run(reset_session(*session));
  EXPECT_EQ(f.connection->started_sessions.size(), 0u);
  session->reset();
  EXPECT_TRUE(f.connector->ledger->wait_for_ends(3, std::chrono::seconds(10)));
  auto fresh = run(storage_session(f.connection, "main", repository(7)));
  ASSERT_TRUE(fresh);
  std::lock_guard lock(f.connector->ledger->mutex);
  EXPECT_EQ(f.connector->ledger->start_calls, 6u);
}

// A started session holds its connection and the connection's table holds the
// session's pool: once the connection leaves the cache, that loop must not keep
// it (and its server sessions) alive after the last outside holder lets go.
TEST(Sessions, AConnectionThatLeftTheCacheGoesWithItsLastHolderAndEndsItsSessions) {
  const std::vector<std::pair<std::string, std::function<void(Connection&)>>> ways_out = {
      {"evicted", [](Connection& c) { evict_connection(c); }},
      {"failed", [](Connection& c) { c.mark_failed(); }},
  };
  for (const auto& [way, leave] : ways_out) {
    SCOPED_TRACE(way);
    SessionFixture f;
    auto session = run(storage_session(f.connection, "main", repository(7)));
    ASSERT_TRUE(session);
    session->reset();
    std::weak_ptr<Connection> watched = f.connection;
    leave(*f.connection);
    f.connection.reset();
    EXPECT_TRUE(f.connector->ledger->wait_for_ends(3, std::chrono::seconds(10)));
    for (int i = 0; i < 1000 && !watched.expired(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(watched.expired());
  }
}

}  // namespace
}  // namespace kestrine::transport
