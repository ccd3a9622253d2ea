/*
 * Checks how a remote's text leads to a connector. resolve_remote_url completes and parses the
 * text, looks its scheme up in a registry and answers the connector together with the normalised
 * URL; when parsing or the look-up fails, that error becomes the source of an "is invalid" error.
 * Tests that build their own ConnectorRegistry can register and replace connectors without
 * touching the process-wide table, which has a test of its own. The last test calls a gRPC
 * connector directly, without any registry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <barrier>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrine/error-set/traced.h"
#include "kestrine/transport/registry.h"

namespace kestrine::transport {
namespace {

// The kinds are told apart by dynamic type. A null connector counts as neither, since the cast of
// a null pointer is null.
bool is_quic(const std::shared_ptr<const TransportConnector>& c) {
  return dynamic_cast<const QuicConnector*>(c.get()) != nullptr;
}
bool is_grpc(const std::shared_ptr<const TransportConnector>& c) {
  return dynamic_cast<const GrpcConnector*>(c.get()) != nullptr;
}

TEST(ResolveRemoteUrl, SchemesSelectTheirConnector) {
  struct Case {
    std::string remote;
    bool quic;
    std::string url;
  };
  const Case cases[] = {
      {"store.example:4433/team/repo", true, "kestrines://store.example:4433/team/repo"},
      {"kestrine://store.example/repo", true, "kestrine://store.example/repo"},
      {"kestrines://store.example/repo", true, "kestrines://store.example/repo"},
      {"quorvil://store.example/repo", true, "quorvil://store.example/repo"},
      {"QUORVILS://store.example/repo", true, "quorvils://store.example/repo"},
      {"grpc://store.example:50051/repo", false, "grpc://store.example:50051/repo"},
      {"grpcs://store.example/repo", false, "grpcs://store.example/repo"},
      {"GRPCS://store.example/repo", false, "grpcs://store.example/repo"},
  };
  ConnectorRegistry registry;
  for (const auto& c : cases) {
    auto resolved = resolve_remote_url(c.remote, registry);
    ASSERT_TRUE(resolved.has_value()) << c.remote << ": " << resolved.error().display();
    EXPECT_EQ(is_quic(resolved->connector), c.quic) << c.remote;
    // Both kinds are checked, so a connector of some third type cannot pass as gRPC merely by not
    // being QUIC.
    EXPECT_EQ(is_grpc(resolved->connector), !c.quic) << c.remote;
    EXPECT_EQ(resolved->url.as_string(), c.url);
  }
}

// An empty remote has an error kind of its own, so callers can tell "nothing configured" from a
// remote that is wrong.
TEST(ResolveRemoteUrl, EmptyRemoteIsNoRemote) {
  ConnectorRegistry registry;
  auto resolved = resolve_remote_url("", registry);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_TRUE(resolved.error().holds<error_set::NoRemote>());
  EXPECT_EQ(resolved.error().display(), "No remote configured");
}

TEST(ResolveRemoteUrl, UnknownSchemeIsAnInvalidRemoteOverTheLookupsError) {
  struct Case {
    std::string remote;
    std::string scheme;
  };
  const Case cases[] = {
      {"https://store.example/repo", "https"},
      {"http://store.example/repo", "http"},
      {"Ssh://store.example/repo", "ssh"},
  };
  ConnectorRegistry registry;
  for (const auto& c : cases) {
    auto resolved = resolve_remote_url(c.remote, registry);
    ASSERT_FALSE(resolved.has_value()) << c.remote;
    const TransportError& error = resolved.error();
    ASSERT_TRUE(error.is_internal());
    const std::string invalid = "remote " + c.remote + " is invalid";
    const std::string unknown = "protocol " + c.scheme + " was not recognized";
    EXPECT_EQ(error.display(), invalid + ": " + unknown);
    // The outer message is the newest context and the look-up's error stays reachable as the
    // source, so display() is the two joined by a colon.
    const std::string* context = error_set::newest_context(error.trace());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(*context, invalid);
    ASSERT_NE(error.source(), nullptr);
    EXPECT_EQ(error.source()->display(), unknown);
    // The trace holds the look-up's location and the resolution's.
    EXPECT_EQ(error.trace().locations.size(), 2u);
  }
}

TEST(ResolveRemoteUrl, UnparsableRemoteIsAnInvalidRemoteOverTheParsersError) {
  struct Case {
    std::string remote;
    std::string message;
    std::string source;
  };
  // 99999 is above the highest port, 65535, and its message already shows the added scheme. The
  // second row has a port but no host. "://repo" gets no default scheme and is parsed as it
  // stands.
  const Case cases[] = {
      {"store.example:99999/repo", "remote kestrines://store.example:99999/repo is invalid",
       "invalid port number"},
      {"grpcs://:443/repo", "remote grpcs://:443/repo is invalid", "empty host"},
      {"://repo", "remote ://repo is invalid", "relative URL without a base"},
  };
  ConnectorRegistry registry;
  for (const auto& c : cases) {
    auto resolved = resolve_remote_url(c.remote, registry);
    ASSERT_FALSE(resolved.has_value()) << c.remote;
    ASSERT_TRUE(resolved.error().is_internal());
    EXPECT_EQ(resolved.error().display(), c.message + ": " + c.source) << c.remote;
    ASSERT_NE(resolved.error().source(), nullptr);
    EXPECT_EQ(resolved.error().source()->display(), c.source);
  }
}

// The "remote … is invalid" message of a remote that does not resolve (an unknown scheme, a
// remote that does not parse) names the remote as its display form does: without its user-info.
TEST(ResolveRemoteUrl, AnInvalidRemotesMessageKeepsNoPieceOfItsPassword) {
  const std::string password = "Hunt3rTw0Secret";
  const std::vector<std::string> remotes = {
      "https://alice:" + password + "@store.example/repo",            // unknown scheme
      "ssh://alice:" + password + "@store.example/repo",              // unknown scheme
      "kestrines://alice:" + password + "@store.example:99999/repo",  // invalid port
      "alice:" + password + "@store.example:99999/repo",              // no scheme, invalid port
  };
  ConnectorRegistry registry;
  std::size_t leaks = 0;
  for (const auto& remote : remotes) {
    auto resolved = resolve_remote_url(remote, registry);
    ASSERT_FALSE(resolved.has_value()) << remote;
    const std::string shown = resolved.error().display();
    // The host has to remain visible; otherwise an empty message would pass the search for the
    // password too.
    EXPECT_NE(shown.find("store.example"), std::string::npos) << shown;
    bool leaked = false;
    // Every run of five characters is searched for, not just the whole password, so a message that
    // cuts or splits it is caught as well. Its 15 characters give 11 such runs.
    for (std::size_t at = 0; at + 5 <= password.size(); ++at) {
      if (shown.find(password.substr(at, 5)) != std::string::npos) leaked = true;
    }
    std::printf("  %-52s %s\n", remote.c_str(), leaked ? ("leaks: " + shown).c_str() : "clean");
    if (leaked) ++leaks;
  }
  EXPECT_EQ(leaks, 0u) << "of " << remotes.size() << " remotes";
}

// The registry itself does not fold case: "GRPCS" fails here and resolves above only because
// resolve_remote_url puts the scheme in lower case first.
TEST(ConnectorRegistry, LookupIsExactAndUnknownSchemesFail) {
  ConnectorRegistry registry;
  auto found = registry.connector_for_scheme("grpcs");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(is_grpc(*found));
  auto upper = registry.connector_for_scheme("GRPCS");
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().display(), "protocol GRPCS was not recognized");
  // The six are kestrine, kestrines, quorvil, quorvils, grpc and grpcs; the failed look-up added
  // no row.
  EXPECT_EQ(registry.size(), 6u);
}

TEST(ConnectorRegistry, EachDefaultRowHasItsOwnConnectorAndARegistrationReplaces) {
  ConnectorRegistry registry;
  auto plain = registry.connector_for_scheme("kestrine");
  auto secured = registry.connector_for_scheme("kestrines");
  ASSERT_TRUE(plain && secured);
  EXPECT_NE(plain->get(), secured->get());
  EXPECT_EQ(registry.connector_for_scheme("kestrine")->get(), plain->get());

  auto replacement = std::make_shared<GrpcConnector>();
  // Registering a scheme that is already present swaps its row instead of adding one, so the size
  // stays at six.
  registry.register_connector("kestrine", replacement);
  EXPECT_EQ(registry.connector_for_scheme("kestrine")->get(), replacement.get());
  EXPECT_EQ(registry.size(), 6u);
}

TEST(ConnectorRegistry, ManyThreadsRegisterTheDefaultsOnce) {
  std::atomic<int> registrations{0};
  ConnectorRegistry registry([&](ConnectorRegistry& r) {
    // Counted inside the callback, so a second run by a racing thread would show as 2 or more.
    registrations.fetch_add(1);
    // Slow enough that the other threads arrive while it runs.
    std::this_thread::yield();
    register_default_connectors(r);
  });
  constexpr int THREADS = 16;
  // The barrier releases all 16 threads together, so that their first look-ups collide.
  std::barrier start(THREADS);
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<const TransportConnector*> seen(THREADS, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto found = registry.connector_for_scheme(i % 2 ? "grpcs" : "kestrines");
      seen[i] = found ? found->get() : nullptr;
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(registrations.load(), 1);
  EXPECT_EQ(registry.size(), 6u);
  for (int i = 0; i < THREADS; ++i) {
    ASSERT_NE(seen[i], nullptr) << i;
    // Even threads asked for "kestrines" and odd ones for "grpcs", so each is compared with thread
    // 0 or 1. A repeated registration could have given some of them another object.
    EXPECT_EQ(seen[i], seen[i % 2]) << i;
  }
}

TEST(ProcessRegistry, ResolvesThroughTheProcessTable) {
  auto resolved = resolve_remote_url("store.example/repo");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_TRUE(is_quic(resolved->connector));
  auto found = connector_for_scheme("grpc");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(is_grpc(*found));
}

// Every connector operation is real: the environment, revision, repository,
// administration and lock clients and both storage clients reach a fake
// server in their own tests (service_clients_test, grpc_storage_test,
// quic_connector_test). Here: the gRPC storage connect answers the channel's
// own failure for a port nobody listens on, never "not connected".
TEST(Connectors, GrpcStorageConnectAnswersTheChannelsFailure) {
  boost::asio::io_context io;
  // Stays empty if the coroutine never gets to its end, which is told apart below from either
  // outcome of the connect.
  std::optional<std::string> answer;
  auto run_all = [&]() -> boost::asio::awaitable<void> {
    // The connector and the id are locals of the coroutine, so they outlive the connect that is
    // awaited.
    const GrpcConnector connector;
    const RepositoryId id{};
    auto storage = connector.connect({}, "grpc://127.0.0.1:1", "", "", id, 1, nullptr);
    auto result = co_await std::move(storage);
    answer = result.has_value() ? std::string("connected") : result.error().display();
    if (!result) {
      EXPECT_TRUE(result.error().holds<error_set::Disconnected>()) << *answer;
    }
  };
  auto done = boost::asio::co_spawn(io, run_all(), boost::asio::use_future);
  // Runs the coroutine on this thread and returns once no work is left; get() then rethrows an
  // exception that left it.
  io.run();
  done.get();
  ASSERT_TRUE(answer);
  EXPECT_NE(*answer, "not connected");
  EXPECT_NE(*answer, "connected");
}

}  // namespace
}  // namespace kestrine::transport
