// The storage path's connection of one repository against the fake remote:
// the environment service on TCP port p (TLS) and the fake QUIC storage
// server on UDP port p. Concurrent first calls share one session start, a
// reset makes the next call start a new session on the same live connection,
// and the repository's own id needs no further check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/storage/compression_encode.h"
#include "kestrine/transport/storage_connection.h"
#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"
#include "tests/fakes/kestrine_remote/quic/fake_quic_storage_server.h"
#include "tests/fakes/kestrine_remote/quic_remote_site.h"
#include "tests/fakes/kestrine_remote/tls_material.h"

namespace kestrine::transport {
namespace {

namespace fs = std::filesystem;
namespace env = kestrine::environment::v1;
using fakes::quic::FakeQuicStorageServer;
using vellumo::tests::fakes::FakeKestrineRemote;
using vellumo::tests::fakes::QuicRemoteSite;

// The initializer runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, and this pointer must not be deleted.
const auto* const tls_environment =
    ::testing::AddGlobalTestEnvironment(new vellumo::tests::fakes::FakeRemoteTlsEnvironment());

constexpr std::uint8_t SESSION_COMMAND = 0;

// The session starts the server saw (the session command with operation 0;
// operation 1 ends a session).
std::size_t session_starts(const FakeQuicStorageServer& server) {
  std::size_t n = 0;
  // The whole condition is one bool, added as 0 or 1. The empty check has to come before body[0],
  // so a session command without a body is skipped instead of being read past its end.
  for (const auto& c : server.commands()) n += c.code == SESSION_COMMAND && !c.body.empty() && c.body[0] == 0;
  return n;
}

// Blocks the calling test thread until the coroutine has finished on the network runtime, then
// hands back its result, so test bodies can stay plain functions.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::net_runtime_handle().block_on(std::move(task));
}

class StorageConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_unique<QuicRemoteSite>("kestrine-storage-connection");
    quic_ = &site_->start_storage();
    repository_[0] = 0x61;
    repository_[15] = 0x16;
    RemoteConnectRequest request;
    request.remote_url = site_->url();
    request.repository_id = repository_;
    request.max_connections = 1;  // one storage client: one start per session
    request.session_name = "wiring";
    auto connected = run(connect_storage_remote(std::move(request)));
    // A failure here skips the test body, but TearDown still runs, so it must cope with an empty
    // connection_.
    ASSERT_TRUE(connected) << connected.error().display();
    connection_ = *connected;
  }
  void TearDown() override {
    // The connection goes first, while the server it talks to still exists. quic_ points into the
    // site, so it is cleared before the site is destroyed.
    connection_.reset();
    quic_ = nullptr;
    site_.reset();
  }

  // Takes the shared_ptr by value so the coroutine frame keeps the connection alive across its
  // suspensions. A failed session start comes back as the error of the get itself.
  static boost::asio::awaitable<storage::TransportResult<storage::RemoteFragment>> get(
      std::shared_ptr<StorageConnection> connection, base::Address address) {
    auto session = co_await storage::remote_session_get_or_start(*connection);
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto fetching = session->client->get(session->session_id, address);
    co_return co_await std::move(fetching);
  }

  std::unique_ptr<QuicRemoteSite> site_;
  FakeQuicStorageServer* quic_ = nullptr;  // the site's
  RepositoryId repository_{};
  std::shared_ptr<StorageConnection> connection_;
};

TEST_F(StorageConnectionTest, ConcurrentFirstCallsShareOneSessionStart) {
  EXPECT_EQ(session_starts(*quic_), 0u) << "nothing starts before a call needs it";
  auto executor = base::net_runtime_handle().executor();
  base::Address address;
  address.hash.bytes[0] = 1;
  // Both coroutines are spawned before either future is waited on, so the second call need not
  // find a session the first has already finished starting.
  auto a = boost::asio::co_spawn(executor, get(connection_, address), boost::asio::use_future);
  auto b = boost::asio::co_spawn(executor, get(connection_, address), boost::asio::use_future);
  auto first = a.get();
  auto second = b.get();
  for (const auto* answer : {&first, &second}) {
    // No fragment was stored at this address, so NotFound is the expected answer. It shows that
    // both calls got past the session start and reached the lookup.
    ASSERT_FALSE(*answer);
    EXPECT_TRUE(answer->error().holds<error_set::NotFound>()) << answer->error().display();
  }
  EXPECT_EQ(session_starts(*quic_), 1u);
}

TEST_F(StorageConnectionTest, AResetStartsANewSessionOnTheLiveConnection) {
  base::Address address;
  address.hash.bytes[0] = 2;
  (void)run(get(connection_, address));
  ASSERT_EQ(session_starts(*quic_), 1u);
  // Taken before the reset, to compare with the connection in use afterwards.
  const auto live = connection_->connection();
  (void)run(get(connection_, address));
  EXPECT_EQ(session_starts(*quic_), 1u) << "the kept session serves the next call";

  // The reset drops the kept session but not the connection: the next get raises the count from 1
  // to 2 while connection() still equals live.
  connection_->reset_connection();
  (void)run(get(connection_, address));
  EXPECT_EQ(session_starts(*quic_), 2u);
  EXPECT_EQ(connection_->connection(), live) << "a live connection is refreshed to itself";
}

TEST_F(StorageConnectionTest, RepositoryAccessOfItsOwnIdAndOfARefusedOne) {
  base::AddressContext own;
  std::copy(repository_.begin(), repository_.end(), own.bytes.begin());
  EXPECT_TRUE(run(connection_->ensure_repository_access(own)));
  // A baseline rather than a fixed number: the checks below compare counts before and after the
  // other repository is asked for.
  const std::size_t starts = session_starts(*quic_);
  // Another repository: the server is asked once; a refusal is remembered.
  quic_->update_knobs([](fakes::quic::FakeKnobs& knobs) { knobs.status_for[SESSION_COMMAND] = 2; });
  base::AddressContext other;
  other.bytes[0] = 0x99;
  auto refused = run(connection_->ensure_repository_access(other));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::NotAuthorized>()) << refused.error().display();
  const std::size_t asked = session_starts(*quic_);
  EXPECT_GT(asked, starts);
  // The second refusal must leave the count at asked, which shows that it was answered without
  // another session command.
  EXPECT_FALSE(run(connection_->ensure_repository_access(other)));
  EXPECT_EQ(session_starts(*quic_), asked);
}

// The server's stated compression: the first of 1, 2 or 4 is the process's,
// 0 and 3 leave it unset, and a later preference changes nothing.
TEST(ServerCompression, TheFirstStatedPreferenceIsAdoptedOnce) {
  // The preference belongs to the process, so a value left by an earlier test would otherwise
  // count as the first one stated. It is reset again at the end for the tests that follow.
  storage::reset_preferred_compression_mode_for_tests();
  // A writable array, because mkdtemp replaces the X characters in place; folder is built from it
  // only after that.
  char pattern[] = "/tmp/kestrine-storage-compression-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  const auto certificates = fakes::quic::make_ca_signed_server(folder);
  ::setenv("KESTRINE_QUIC_CA_FILE", certificates.ca.c_str(), 1);
  struct Row {
    int stated;
    storage::ServerCompressionMode after;
  };
  // The order of the rows matters. 0 and 3 come first, while nothing is adopted, and leave the
  // mode NotSpecified; 2 then sets Lz4, and 4 finds it set and changes nothing. With 4 ahead of 2,
  // the expected values would no longer hold.
  const Row rows[] = {
      {0, storage::ServerCompressionMode::NotSpecified},
      {3, storage::ServerCompressionMode::NotSpecified},
      {2, storage::ServerCompressionMode::Lz4},
      {4, storage::ServerCompressionMode::Lz4},
  };
  for (const Row& row : rows) {
    FakeKestrineRemote remote(FakeKestrineRemote::Security::Tls);
    env::Environment environment;
    environment.mutable_config()->set_compression_mode(row.stated);
    remote.set_environment(environment);
    RemoteConnectRequest request;
    request.remote_url = "kestrines://127.0.0.1:" + std::to_string(remote.port());
    // Gives the rows different, nonzero ids: stated 0, 3, 2 and 4 become 1, 4, 3 and 5.
    request.repository_id[0] = static_cast<std::uint8_t>(row.stated + 1);
    auto connected = run(connect_storage_remote(std::move(request)));
    ASSERT_TRUE(connected) << connected.error().display();
    EXPECT_EQ(storage::preferred_compression_mode(), row.after) << row.stated;
  }
  storage::reset_preferred_compression_mode_for_tests();
  ::unsetenv("KESTRINE_QUIC_CA_FILE");
  // With an error code passed in, a failed removal is ignored instead of throwing out of the test.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace kestrine::transport
