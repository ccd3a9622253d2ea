// The QUIC storage client against the fake storage server, started inside the
// test process on 127.0.0.1 with certificates made in a temporary folder: the
// round trip of every command, how streams are opened and chosen, server
// statuses and malformed replies, refusals before anything is sent, dead
// streams, lost connections, reconnection and its failures, handshakes that
// never finish, and the TLS checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/async/race.h"
#include "common/async/runtime.h"
#include "common/clock/clock.h"
#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/transport/grpc/settings.h"
#include "kestrine/transport/quic/storage_client.h"
#include "tests/fakes/kestrine_remote/library_logs.h"
#include "tests/fakes/kestrine_remote/quic/fake_quic_storage_server.h"

namespace kestrine::transport::quic {
namespace {

namespace asio = boost::asio;
using fakes::quic::CertificateFiles;
using fakes::quic::FakeQuicStorageServer;
using vellumo::tests::fakes::LibraryLogs;
using namespace std::chrono_literals;

base::Address address_of(std::uint8_t seed) {
  base::Address address;
  for (std::size_t i = 0; i < 32; ++i) address.hash.bytes[i] = static_cast<std::uint8_t>(seed + i);
  for (std::size_t i = 0; i < 16; ++i) address.context.bytes[i] = static_cast<std::uint8_t>(seed ^ i);
  return address;
}

SharedBytes bytes_of(const std::string& text) { return std::make_shared<const ByteVector>(text.begin(), text.end()); }

class QuicStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrine-quic-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    folder_ = made;
    certificates_ = fakes::quic::make_ca_signed_server(folder_);
    server_ = std::make_unique<FakeQuicStorageServer>(certificates_);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    runtime_.shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  QuicStorageOptions options(const vellumo::common::Clock& clock = vellumo::common::system_clock()) {
    QuicStorageOptions out;
    out.partition[0] = 0x42;
    out.user_agent = "quic-test/1";
    const auto ca = certificates_.ca;
    out.tls_files = [ca] { return TlsFiles{ca, std::nullopt}; };
    out.clock = &clock;
    out.mark_owner_closed = [this] { owner_closed_ = true; };
    return out;
  }

  // Runs a task on the test's runtime; a task that does not end in time fails
  // the whole run (its frame would outlive the fixture).
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 30s) {
    auto future = runtime_.spawn_future(std::move(task));
    if (future.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "a task did not end within %lld s\n", static_cast<long long>(limit.count()));
      std::abort();
    }
    return future.get();
  }

  std::shared_ptr<QuicStorageClient> connect(QuicStorageOptions opts) {
    auto connected = run(connect_quic_storage(server_->url(), std::move(opts)));
    if (!connected) {
      ADD_FAILURE() << connected.error().display();
      return nullptr;
    }
    return *connected;
  }

  std::shared_ptr<QuicStorageClient> connect() { return connect(options()); }

  // The server closes the client's connection; returns once the client has seen it.
  void drop_connection() {
    server_->close_connections();
    const auto state = client_->connection_state();
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(state->slot_mutex);
        if (state->slot.connection->is_closed()) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the client did not see its connection closed";
  }

  std::filesystem::path folder_;
  CertificateFiles certificates_;
  std::unique_ptr<FakeQuicStorageServer> server_;
  vellumo::common::async::Runtime runtime_{4, "quic-test"};
  std::shared_ptr<QuicStorageClient> client_;
  std::atomic<bool> owner_closed_{false};
  LibraryLogs logs_;
};

TEST_F(QuicStorageTest, EveryCommandRoundTrips) {
  client_ = connect();
  ASSERT_TRUE(client_);
  auto& c = *client_;
  Partition partition{};
  partition[0] = 0x42;
  auto session = run(c.session_start(partition, "corr-1"));
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(*session, 1u);
  const std::uint32_t s = *session;

  const base::Address a = address_of(1);
  const base::Fragment fragment{0, 5, 5};
  ASSERT_TRUE(run(c.put(s, a, fragment, bytes_of("hello"))));
  auto got = run(c.get(s, a));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->fragment, fragment);
  EXPECT_EQ(std::string(got->payload.bytes().begin(), got->payload.bytes().end()), "hello");
  auto any = run(c.get_any_stream(s, a));
  ASSERT_TRUE(any);
  EXPECT_EQ(any->payload.size, 5u);
  auto metadata = run(c.get_metadata(s, a));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(*metadata, fragment);

  auto queried = run(c.query(s, {a, address_of(2)}));
  ASSERT_TRUE(queried);
  EXPECT_EQ(*queried, (std::vector<std::uint8_t>{0, 5}));
  auto empty_query = run(c.query(s, {}));
  ASSERT_TRUE(empty_query);
  EXPECT_TRUE(empty_query->empty());

  auto verified = run(c.verify(s, a, 1));
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, (VerifyOutcome{false, 1}));

  base::AddressContext target{};
  target.bytes[0] = 9;
  ASSERT_TRUE(run(c.copy(s, partition, a, target)));
  base::Address copied = a;
  copied.context = target;
  auto copied_get = run(c.get(s, copied));
  ASSERT_TRUE(copied_get);
  EXPECT_EQ(copied_get->payload.size, 5u);

  base::Hash resolved;
  resolved.bytes.fill(0x77);
  const base::Address b = address_of(3);
  ASSERT_TRUE(run(c.put_resolved(s, resolved, b, base::Fragment{0, 2, 2}, bytes_of("ok"))));
  auto resolved_get = run(c.get_resolved(s, b.hash, b.context, 7));
  ASSERT_TRUE(resolved_get) << resolved_get.error().display();
  EXPECT_EQ(resolved_get->fragment, (base::Fragment{0, 2, 2}));
  EXPECT_EQ(resolved_get->payload.size, 2u);

  Key32 key{};
  key[0] = 1;
  Key32 value{};
  value[0] = 2;
  Key32 next{};
  next[0] = 3;
  ASSERT_TRUE(run(c.mutable_store(s, key, value, 258)));
  auto loaded = run(c.mutable_load(s, key, 258));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, value);
  auto swapped = run(c.mutable_cas(s, key, value, next, 258));
  ASSERT_TRUE(swapped);
  EXPECT_EQ(*swapped, value);
  EXPECT_EQ(*run(c.mutable_load(s, key, 258)), next);
  auto missing = run(c.mutable_load(s, key, 1));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().holds<error_set::NotFound>());
  run(c.session_end(s));

  // What the server saw: the identification first, 12-byte headers carrying
  // the session, the key type's low byte, the session end's one byte.
  const auto commands = server_->commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front().code, 14);
  EXPECT_EQ(server_->user_agents(), (std::vector<std::string>{"quic-test/1"}));
  for (const auto& command : commands) {
    if (command.code == 8) {
      EXPECT_EQ(command.body.size(), 33u);
    }
    if (command.code == 9) {
      EXPECT_EQ(command.body.back(), 0x02);  // key type 258
    }
    const bool before_session = command.code == 14 || (command.code == 0 && command.body[0] == 0);
    if (!before_session) {
      EXPECT_EQ(command.session_id, s);
    }
  }
  EXPECT_EQ(commands.back().code, 0);
  EXPECT_EQ(commands.back().body, (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(commands[1].body.size(), 20u + 6u);  // session start: "corr-1", no token
}

TEST_F(QuicStorageTest, CommandsOpenStreamsUpToEight) {
  client_ = connect();
  ASSERT_TRUE(client_);
  const auto& state = client_->connection_state();
  auto stream_count = [&] {
    std::lock_guard lock(state->slot_mutex);
    return state->slot.streams.size();
  };
  EXPECT_EQ(stream_count(), 1u);
  for (std::size_t i = 1; i <= 9; ++i) {
    ASSERT_TRUE(run(client_->query(1, {address_of(1)})));
    EXPECT_EQ(stream_count(), std::min<std::size_t>(i + 1, 8)) << "after command " << i;
  }
  // One after the other, every command finds stream 2 (of three or more) idle.
  std::set<std::int64_t> streams;
  for (const auto& command : server_->commands()) streams.insert(command.stream_id);
  EXPECT_EQ(streams.size(), 2u);
}

TEST_F(QuicStorageTest, ServerStatusesFailOnlyTheirCommand) {
  client_ = connect();
  ASSERT_TRUE(client_);
  struct Row {
    std::uint8_t code;
    std::uint32_t status;
    std::string expected;
  };
  const std::vector<Row> rows{
      {1, 100, "SlowDown"},
      {11, 4, "NotFound"},
      {2, 5, "Oversized: put: server rejected oversized fragment"},
      {1, 7, "get: Failed sending command: Server returned error code 7"},
      {3, 2, "NotAuthorized"},
  };
  for (const auto& row : rows) {
    server_->update_knobs([&](auto& knobs) { knobs.status_for = {{row.code, row.status}}; });
    std::expected<void, TransportError> outcome;
    switch (row.code) {
      case 1: {
        auto r = run(client_->get(1, address_of(1)));
        outcome = r ? std::expected<void, TransportError>{} : std::unexpected(r.error());
        break;
      }
      case 11: {
        auto r = run(client_->get_metadata(1, address_of(1)));
        outcome = r ? std::expected<void, TransportError>{} : std::unexpected(r.error());
        break;
      }
      case 2: outcome = run(client_->put(1, address_of(1), base::Fragment{0, 1, 1}, bytes_of("x"))); break;
      case 3: {
        auto r = run(client_->query(1, {address_of(1)}));
        outcome = r ? std::expected<void, TransportError>{} : std::unexpected(r.error());
        break;
      }
    }
    ASSERT_FALSE(outcome) << row.expected;
    const std::string text = outcome.error().is_internal() || outcome.error().holds<error_set::Oversized>()
                                 ? outcome.error().display()
                                 : std::string(outcome.error().kind_name());
    EXPECT_EQ(text, row.expected);
    // The connection stays usable: the next command succeeds.
    server_->update_knobs([](auto& knobs) { knobs.status_for.clear(); });
    ASSERT_TRUE(run(client_->query(1, {address_of(1)})));
  }
  EXPECT_EQ(logs_.count("Reconnecting to"), 0u);
}

TEST_F(QuicStorageTest, MalformedRepliesAreRefused) {
  client_ = connect();
  ASSERT_TRUE(client_);
  server_->update_knobs([](auto& knobs) {
    knobs.reply_for = {{11, std::vector<std::uint8_t>(17, 0)},
                       {8, {}},
                       {10, std::vector<std::uint8_t>(31, 0)},
                       {6, {0, 0, 0}},
                       {0, {1, 2, 3}},
                       {3, {1}},
                       {9, {5, 5, 5}}};
  });
  EXPECT_EQ(run(client_->get_metadata(1, address_of(1))).error().display(),
            "get_metadata: expected 16 bytes for Fragment, got 17");
  EXPECT_EQ(run(client_->mutable_load(1, Key32{}, 0)).error().display(),
            "mutable_load: Invalid server response, expected 32 bytes got 0");
  EXPECT_EQ(run(client_->mutable_cas(1, Key32{}, Key32{}, Key32{}, 0)).error().display(),
            "mutable_cas: Invalid server response, expected 32 bytes got 31");
  EXPECT_EQ(run(client_->verify(1, address_of(1), 0)).error().display(),
            "verify: Invalid server payload for address " + base::fmt_address(address_of(1)) + ", got 3 bytes");
  EXPECT_EQ(run(client_->session_start(Partition{}, "")).error().display(),
            "session_start: expected 4-byte response, got 3 bytes");
  EXPECT_EQ(run(client_->query(1, {address_of(1), address_of(2)})).error().display(),
            "query: Server returned query payload of wrong size, expected 2 got 1");
  EXPECT_TRUE(run(client_->mutable_store(1, Key32{}, Key32{}, 0)));  // any answer body
}

TEST_F(QuicStorageTest, RefusalsBeforeAnythingIsSent) {
  std::atomic<int> token_calls{0};
  std::string token;
  auto opts = options();
  opts.auth_remote = "remote-key";
  opts.session_token = [&](SessionTokenRequest request) -> asio::awaitable<std::string> {
    ++token_calls;
    EXPECT_EQ(request.auth_remote, "remote-key");
    EXPECT_FALSE(request.host.empty());
    co_return token;
  };
  client_ = connect(std::move(opts));
  ASSERT_TRUE(client_);
  const std::size_t before = server_->commands().size();

  auto long_id = run(client_->session_start(Partition{}, std::string(256, 'c')));
  ASSERT_FALSE(long_id);
  EXPECT_TRUE(long_id.error().is_internal());
  EXPECT_EQ(token_calls.load(), 0);

  token = std::string(65'536, 't');
  auto long_token = run(client_->session_start(Partition{}, "id"));
  ASSERT_FALSE(long_token);
  EXPECT_TRUE(long_token.error().is_internal());
  EXPECT_EQ(token_calls.load(), 1);

  auto many = run(client_->query(1, std::vector<base::Address>(1'366, address_of(1))));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().display(), "query: Invalid address batch count: 1366");

  const std::size_t limit_body = MAX_MESSAGE_SIZE - 64;
  auto too_big = run(client_->put(1, address_of(1), base::Fragment{0, 1, 1},
                                  std::make_shared<const ByteVector>(limit_body + 1, 0)));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(),
            "put: Failed sending command: The client did not send the message because it is larger than the agreed "
            "chunk size");
  EXPECT_EQ(server_->commands().size(), before);

  // The limits themselves are sent.
  token = std::string(65'535, 't');
  auto at_limit = run(client_->session_start(Partition{}, std::string(255, 'c')));
  ASSERT_TRUE(at_limit) << at_limit.error().display();
  EXPECT_EQ(server_->commands().back().body.size(), 20u + 255u + 65'535u);
  ASSERT_TRUE(run(client_->put(1, address_of(1), base::Fragment{0, 1, 1},
                               std::make_shared<const ByteVector>(limit_body, 0))));
  auto full_query = run(client_->query(1, std::vector<base::Address>(1'365, address_of(1))));
  ASSERT_TRUE(full_query);
  EXPECT_EQ(server_->commands().back().body.size(), 65'520u);
}

TEST_F(QuicStorageTest, AStreamWhoseReaderStoppedIsNeverChosenAgain) {
  client_ = connect();
  ASSERT_TRUE(client_);
  // From now on the server ends each stream after its first answer: every
  // reader stops, one after the other, and then the connection is useless.
  server_->update_knobs([](auto& knobs) { knobs.end_stream_after_reply = true; });
  for (int i = 0; i < 12; ++i) {
    auto outcome = run(client_->query(1, {address_of(1)}), 20s);
    ASSERT_TRUE(outcome) << "command " << i << ": " << outcome.error().display();
  }
  EXPECT_GE(logs_.count("Reconnecting to"), 1u);
}

TEST_F(QuicStorageTest, DroppedConnectionReconnectsOnceAndResendsBoth) {
  client_ = connect();
  ASSERT_TRUE(client_);
  ASSERT_TRUE(run(client_->put(1, address_of(1), base::Fragment{0, 1, 1}, bytes_of("x"))));
  server_->update_knobs([](auto& knobs) { knobs.drop_on_request = true; });
  auto first = runtime_.spawn_future(client_->get(1, address_of(1)));
  auto second = runtime_.spawn_future(client_->get(1, address_of(1)));
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  auto a = first.get();
  auto b = second.get();
  // The server lost its store with the connection? No: only the connection.
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(logs_.count("Reconnecting to " + server_->url() + " attempt 1 / 10"), 1u);
  EXPECT_EQ(logs_.count("Reconnected to"), 1u);
  // The second command found the connection replaced and did not close it again.
  EXPECT_EQ(logs_.count("QUIC lost connection"), 1u);
  EXPECT_EQ(client_->connection_state()->generation.load(), 2u);
}

TEST_F(QuicStorageTest, ARefusedReplyFailsItsCommandAsAProtocolErrorWithoutReconnecting) {
  struct Row {
    const char* name;
    std::function<void(fakes::quic::FakeKnobs&)> fault;
    const char* shown;
  };
  const std::vector<Row> rows = {
      {"above the message limit",
       [](auto& knobs) { knobs.reply_for = {{3, std::vector<std::uint8_t>(MAX_MESSAGE_SIZE + 1, 0)}}; },
       "query: Failed sending command: Server sent an invalid response: "},
      {"command id 0", [](auto& knobs) { knobs.answer_with_id = 0u; },
       "query: Failed sending command: Server sent an invalid response: "},
      {"an id never used", [](auto& knobs) { knobs.answer_with_id = 777'777u; },
       "query: Failed sending command: Server sent an unexpected response, command not pending: "},
      {"the next answer's id unknown", [](auto& knobs) { knobs.answer_unknown_id = true; },
       "query: Failed sending command: Server sent an unexpected response, command not pending: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    client_ = connect();
    ASSERT_TRUE(client_);
    const std::size_t handshakes = server_->handshakes();
    const std::size_t queries = server_->command_count(3);
    server_->update_knobs(row.fault);
    // Every answer is refused for as long as the fault lasts: the command
    // fails once, sent once, and the connection is kept.
    auto refused = run(client_->query(1, {address_of(1)}), 20s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_internal());
    EXPECT_EQ(refused.error().display().rfind(row.shown, 0), 0u) << refused.error().display();
    EXPECT_EQ(server_->command_count(3), queries + 1);
    EXPECT_EQ(server_->handshakes(), handshakes);
    EXPECT_EQ(client_->connection_state()->generation.load(), 1u);
    EXPECT_FALSE(owner_closed_.load());
    // Once the server answers soundly again, the client goes on.
    server_->update_knobs([](auto& knobs) {
      knobs.reply_for.clear();
      knobs.answer_with_id.reset();
      knobs.answer_unknown_id = false;
    });
    auto after = run(client_->query(1, {address_of(1)}), 20s);
    ASSERT_TRUE(after) << after.error().display();
    run(client_->terminate());
    client_.reset();
  }
}

TEST_F(QuicStorageTest, ACommandTheServerNeverAnswersEndsAtTheReplyDeadlineOnTheClock) {
  vellumo::common::ManualClock clock;
  client_ = connect(options(clock));
  ASSERT_TRUE(client_);
  // The server takes the command and keeps its answer back.
  server_->update_knobs([](auto& knobs) { knobs.hold_replies = true; });
  const std::size_t waiting = clock.waiting_count();
  auto future = runtime_.spawn_future(client_->query(1, {address_of(1)}));
  ASSERT_TRUE(clock.wait_for_waiters(waiting + 1));
  clock.advance(grpc::STORAGE_REPLY_DEADLINE - 1s);
  EXPECT_NE(future.wait_for(200ms), std::future_status::ready);
  clock.advance(2s);
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto outcome = future.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_internal());
  EXPECT_EQ(outcome.error().display(), "query: Failed sending command: The server sent no reply in time");
  EXPECT_TRUE(error_set::is_no_reply(outcome.error())) << "told apart from a lost connection";
  EXPECT_EQ(server_->command_count(3), 1u) << "a time-out is not resent";
  EXPECT_EQ(server_->handshakes(), 1u);

  // The reply that comes late is dropped; the stream it arrives on goes on.
  server_->update_knobs([](auto& knobs) { knobs.hold_replies = false; });
  for (int i = 0; i < 10; ++i) {
    auto later = run(client_->query(1, {address_of(1)}));
    ASSERT_TRUE(later) << i << ": " << later.error().display();
  }
  EXPECT_EQ(server_->handshakes(), 1u);
  EXPECT_EQ(logs_.count("Server sent an unexpected response"), 0u);
}

TEST_F(QuicStorageTest, NoLogLineNamesTheRemotesUserInformation) {
  const std::string port = std::to_string(server_->port());
  const std::string secret_url = "kestrines://alice:hunter2@127.0.0.1:" + port;
  auto connected = run(connect_quic_storage(secret_url, options()));
  ASSERT_TRUE(connected) << connected.error().display();
  client_ = *connected;
  ASSERT_TRUE(run(client_->query(1, {address_of(1)})));
  // A lost connection and its reconnect log the remote several times.
  drop_connection();
  ASSERT_TRUE(run(client_->query(1, {address_of(1)}), 25s));
  EXPECT_EQ(logs_.count("Reconnected to kestrines://127.0.0.1:" + port), 1u);
  EXPECT_GE(logs_.count("kestrines://127.0.0.1:" + port), 4u);
  // A remote that does not parse is named without it too.
  auto invalid = run(connect_quic_storage("kestrines://alice:hunter2@[::1", options()));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display().find("hunter2"), std::string::npos) << invalid.error().display();
  EXPECT_EQ(logs_.count("hunter2"), 0u);
  EXPECT_EQ(logs_.count("alice"), 0u);
}

TEST_F(QuicStorageTest, RetriedIdentificationFailureThenSwap) {
  client_ = connect();
  ASSERT_TRUE(client_);
  // The next identification (on the reconnect) answers "slow down": the
  // reconnect retries on another connection while the first one still stands.
  server_->update_knobs([](auto& knobs) { knobs.identify_statuses = {100}; });
  drop_connection();
  auto outcome = run(client_->query(1, {address_of(1)}), 25s);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(logs_.count("Reconnect authorization failed, retry"), 1u);
  EXPECT_EQ(logs_.count("Reconnected to"), 1u);
}

TEST_F(QuicStorageTest, RefusedIdentificationOnReconnectGivesUp) {
  client_ = connect();
  ASSERT_TRUE(client_);
  server_->update_knobs([](auto& knobs) { knobs.identify_statuses = {2}; });
  drop_connection();
  auto outcome = run(client_->query(1, {address_of(1)}));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().holds<error_set::Disconnected>());
  EXPECT_EQ(logs_.count("Failed to reconnect, authorization failed: Not authorized"), 1u);
  EXPECT_TRUE(owner_closed_.load());
  EXPECT_EQ(client_->connection_state()->generation.load(), 0u);
  // Later commands fail at once, with no new handshake.
  const std::size_t handshakes = server_->handshakes();
  auto later = run(client_->get(1, address_of(1)));
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().holds<error_set::Disconnected>());
  EXPECT_EQ(server_->handshakes(), handshakes);
}

TEST_F(QuicStorageTest, PeerClosingWithATlsAlertIsDisconnected) {
  client_ = connect();
  ASSERT_TRUE(client_);
  server_->update_knobs([](auto& knobs) { knobs.close_on_request_with_transport_code = 0x128; });
  auto outcome = run(client_->query(1, {address_of(1)}));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().holds<error_set::Disconnected>());
  EXPECT_EQ(logs_.count("Reconnecting to"), 0u);
}

TEST_F(QuicStorageTest, ServerRestartOnTheSamePortReconnects) {
  client_ = connect();
  ASSERT_TRUE(client_);
  ASSERT_TRUE(run(client_->query(1, {address_of(1)})));
  const std::uint16_t port = server_->port();
  server_.reset();
  server_ = std::make_unique<FakeQuicStorageServer>(certificates_, port);
  auto outcome = run(client_->query(1, {address_of(1)}), 25s);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(logs_.count("Reconnected to"), 1u);
  EXPECT_EQ(server_->user_agents().size(), 1u);
}

TEST_F(QuicStorageTest, TerminateClosesAndTheNextCommandReconnects) {
  client_ = connect();
  ASSERT_TRUE(client_);
  run(client_->terminate());
  EXPECT_EQ(logs_.count("stats:"), 1u);
  auto outcome = run(client_->query(1, {address_of(1)}));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(logs_.count("Reconnected to"), 1u);
  // A session end with no stream sends nothing.
  run(client_->terminate());
  const std::size_t before = server_->commands().size();
  run(client_->session_end(1));
  EXPECT_EQ(server_->commands().size(), before);
}

TEST_F(QuicStorageTest, HandshakeThatNeverFinishesTimesOutOnTheClock) {
  server_->update_knobs([](auto& knobs) { knobs.silent = true; });
  vellumo::common::ManualClock clock;
  auto future = runtime_.spawn_future(connect_quic_storage(server_->url(), options(clock)));
  // The handshake limit and the stagger timer wait on the clock.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(4s);
  EXPECT_NE(future.wait_for(200ms), std::future_status::ready);
  clock.advance(2s);
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto outcome = future.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().holds<error_set::Disconnected>());
  EXPECT_EQ(logs_.count("QUIC handshake timeout to 127.0.0.1:" + std::to_string(server_->port())), 1u);
  EXPECT_EQ(logs_.count("QUIC connect failed " + server_->url()), 1u);
}

TEST_F(QuicStorageTest, UntrustedCertificateAndOtherProtocolAreRefused) {
  // A server whose certificate no trusted CA signed, under either scheme.
  const CertificateFiles self_signed = fakes::quic::make_self_signed_server(folder_);
  FakeQuicStorageServer stranger(self_signed);
  for (const std::string scheme : {"kestrine", "kestrines"}) {
    auto outcome = run(connect_quic_storage(stranger.url(scheme), options()));
    ASSERT_FALSE(outcome) << scheme;
    EXPECT_TRUE(outcome.error().holds<error_set::Disconnected>());
  }
  EXPECT_EQ(stranger.handshakes(), 0u);

  // A trusted server that speaks another protocol.
  FakeQuicStorageServer other(certificates_);
  other.update_knobs([](auto& knobs) { knobs.alpn = "other-protocol/1"; });
  auto outcome = run(connect_quic_storage(other.url(), options()));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().holds<error_set::Disconnected>());
  EXPECT_GE(logs_.count("Failed QUIC connecting to"), 3u);

  // A certificate from the trusted CA that names another host.
  const CertificateFiles elsewhere = fakes::quic::make_ca_signed_server(folder_, "elsewhere-", "DNS:other.example");
  FakeQuicStorageServer misnamed(elsewhere);
  auto misnamed_options = options();
  misnamed_options.tls_files = [ca = elsewhere.ca] { return TlsFiles{ca, std::nullopt}; };
  auto wrong_name = run(connect_quic_storage(misnamed.url(), std::move(misnamed_options)));
  ASSERT_FALSE(wrong_name);
  EXPECT_TRUE(wrong_name.error().holds<error_set::Disconnected>());
}

TEST_F(QuicStorageTest, TheCaFileComesFromTheSetting) {
  ::unsetenv(QUIC_CA_FILE_SETTING);
  EXPECT_FALSE(storage_tls_files().ca_file);
  ::setenv(QUIC_CA_FILE_SETTING, "", 1);
  EXPECT_FALSE(storage_tls_files().ca_file);
  ::setenv(QUIC_CA_FILE_SETTING, certificates_.ca.c_str(), 1);
  EXPECT_EQ(storage_tls_files().ca_file, certificates_.ca);
  auto opts = options();
  opts.tls_files = storage_tls_files;
  client_ = connect(std::move(opts));
  EXPECT_TRUE(client_);
  ::setenv(QUIC_CA_FILE_SETTING, (folder_ / "missing.pem").c_str(), 1);
  auto refused = run(connect_quic_storage(server_->url(), [&] {
    auto o = options();
    o.tls_files = storage_tls_files;
    return o;
  }()));
  ::unsetenv(QUIC_CA_FILE_SETTING);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("failed to read certificate file: "), std::string::npos);
}

}  // namespace
}  // namespace kestrine::transport::quic

namespace kestrine::transport::quic {
namespace {

// Advances a manual clock in steps from a thread of its own until stopped.
class ClockDriver {
 public:
  ClockDriver(vellumo::common::ManualClock& clock, std::chrono::milliseconds step)
      : thread_([this, &clock, step] {
          while (!stop_) {
            clock.advance(step);
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~ClockDriver() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(QuicStorageTest, RaceStartsTheNextAddressAfterTheStagger) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::udp;
  FakeQuicStorageServer silent(certificates_);
  silent.update_knobs([](auto& knobs) { knobs.silent = true; });
  FakeQuicStorageServer answering(certificates_);
  auto tls = build_quic_tls_config(STORAGE_PROTOCOL, TlsFiles{certificates_.ca, std::nullopt});
  ASSERT_TRUE(tls);
  auto values = quic_transport_values(QuicTransportOptions{});
  ASSERT_TRUE(values);
  const udp::endpoint silent_at(make_address("127.0.0.1"), silent.port());
  const udp::endpoint answering_at(make_address("127.0.0.1"), answering.port());

  // The first address answers: only one attempt is ever started.
  {
    vellumo::common::ManualClock clock;
    auto winner = run(race_connection_attempts({answering_at, silent_at}, "127.0.0.1", "127.0.0.1", *tls, *values, clock));
    ASSERT_TRUE(winner);
    EXPECT_EQ(winner->remote_endpoint(), answering_at);
    EXPECT_EQ(logs_.count("QUIC connecting to 127.0.0.1 at"), 1u);
  }
  // The first address is silent: the second starts once 250 ms have passed on
  // the clock, and wins; the silent attempt is closed.
  vellumo::common::ManualClock clock;
  auto future = runtime_.spawn_future(
      race_connection_attempts({silent_at, answering_at}, "127.0.0.1", "127.0.0.1", *tls, *values, clock));
  ASSERT_TRUE(clock.wait_for_waiters(2));  // the stagger and the first handshake limit
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logs_.count("QUIC connecting to 127.0.0.1 at"), 2u);
  clock.advance(249ms);
  EXPECT_NE(future.wait_for(100ms), std::future_status::ready);
  EXPECT_EQ(answering.handshakes(), 1u);
  clock.advance(1ms);
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto winner = future.get();
  ASSERT_TRUE(winner);
  EXPECT_EQ(winner->remote_endpoint(), answering_at);
  for (int i = 0; i < 200 && answering.handshakes() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(answering.handshakes(), 2u);
  EXPECT_EQ(logs_.count("QUIC connecting to 127.0.0.1 at"), 3u);
  EXPECT_EQ(logs_.count("Success QUIC connecting to 127.0.0.1:" + std::to_string(answering.port())), 2u);
}

TEST_F(QuicStorageTest, UnreachableServerExhaustsTheReconnectTries) {
  vellumo::common::ManualClock clock;
  client_ = connect(options(clock));
  ASSERT_TRUE(client_);
  const auto state = client_->connection_state();
  drop_connection();
  server_.reset();
  std::expected<std::vector<std::uint8_t>, TransportError> outcome;
  {
    ClockDriver driver(clock, 500ms);
    outcome = run(client_->query(1, {address_of(1)}), 60s);
  }
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().holds<error_set::Disconnected>());
  for (int attempt = 1; attempt <= 11; ++attempt) {
    EXPECT_EQ(logs_.count(fmt::format(" attempt {} / 10", attempt)), 1u) << attempt;
  }
  EXPECT_EQ(logs_.count(" attempt 12 / 10"), 0u);
  EXPECT_EQ(logs_.count("Reconnect attempts exhausted, giving up"), 1u);
  EXPECT_EQ(state->generation.load(), 0u);
  EXPECT_TRUE(owner_closed_.load());
  auto later = run(client_->query(1, {address_of(1)}), 5s);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().holds<error_set::Disconnected>());
}

}  // namespace
}  // namespace kestrine::transport::quic

namespace kestrine::transport::quic {
namespace {

TEST_F(QuicStorageTest, BracketedIpv6HostConnectsAndVerifiesTheAddress) {
  FakeQuicStorageServer v6(certificates_, 0, fakes::quic::LoopbackFamily::V6);
  auto connected = run(connect_quic_storage(v6.url(), options()));
  ASSERT_TRUE(connected) << connected.error().display();
  client_ = *connected;
  ASSERT_TRUE(run(client_->put(1, address_of(5), base::Fragment{0, 2, 2}, bytes_of("v6"))));
  auto got = run(client_->get(1, address_of(5)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload.size, 2u);
  EXPECT_EQ(logs_.count("QUIC connecting to [::1] at [::1]:" + std::to_string(v6.port())), 1u);
  client_.reset();
}

}  // namespace
}  // namespace kestrine::transport::quic

namespace kestrine::transport::quic {
namespace {

TEST_F(QuicStorageTest, IdentificationRefusedAtConnectFailsTheConnect) {
  server_->update_knobs([](auto& knobs) { knobs.identify_statuses = {2}; });
  auto outcome = run(connect_quic_storage(server_->url(), options()));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_internal());
  EXPECT_EQ(outcome.error().display(), "sending ClientIdentify: Not authorized");
  auto invalid = run(connect_quic_storage("not a url", options()));
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().display().find("remote not a url is invalid"), std::string::npos);
}

}  // namespace
}  // namespace kestrine::transport::quic

namespace kestrine::transport::quic {
namespace {

asio::awaitable<std::size_t> put_then_get_all(std::shared_ptr<QuicStorageClient> client, int count) {
  std::size_t matched = 0;
  for (int i = 0; i < count; ++i) {
    auto payload = std::make_shared<ByteVector>(static_cast<std::size_t>(base::FRAGMENT_SIZE_THRESHOLD));
    for (std::size_t b = 0; b < payload->size(); ++b) (*payload)[b] = static_cast<std::uint8_t>(b * 31 + i);
    const base::Fragment fragment{0, static_cast<std::uint32_t>(payload->size()), payload->size()};
    SharedBytes shared = payload;
    auto put_awaitable = client->put(1, address_of(static_cast<std::uint8_t>(100 + i)), fragment, shared);
    auto put = co_await std::move(put_awaitable);
    if (!put) co_return 0;
    auto get_awaitable = client->get(1, address_of(static_cast<std::uint8_t>(100 + i)));
    auto got = co_await std::move(get_awaitable);
    if (got && got->payload.size == payload->size() &&
        std::equal(got->payload.bytes().begin(), got->payload.bytes().end(), payload->begin())) {
      ++matched;
    }
  }
  co_return matched;
}

TEST_F(QuicStorageTest, LargePayloadsTravelIntactOnConcurrentStreams) {
  client_ = connect();
  ASSERT_TRUE(client_);
  std::vector<std::future<std::size_t>> workers;
  for (int w = 0; w < 16; ++w) {
    workers.push_back(runtime_.spawn_future(put_then_get_all(client_, 4)));
  }
  std::size_t matched = 0;
  for (auto& worker : workers) {
    ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);
    matched += worker.get();
  }
  EXPECT_EQ(matched, 64u);
  std::lock_guard lock(client_->connection_state()->slot_mutex);
  EXPECT_EQ(client_->connection_state()->slot.streams.size(), 8u);
}

}  // namespace
}  // namespace kestrine::transport::quic

namespace kestrine::transport::quic {
namespace {

TEST_F(QuicStorageTest, ACallerThatGaveUpLeavesTheStreamUsable) {
  vellumo::common::ManualClock clock;
  client_ = connect(options(clock));
  ASSERT_TRUE(client_);
  ASSERT_TRUE(run(client_->put(1, address_of(1), base::Fragment{0, 1, 1}, bytes_of("x"))));
  // The server holds its answer; the caller waits on the clock and gives up.
  server_->update_knobs([](auto& knobs) { knobs.hold_replies = true; });
  auto client = client_;
  auto abandoned = runtime_.spawn_future([](std::shared_ptr<QuicStorageClient> c,
                                            const vellumo::common::Clock* clk) -> asio::awaitable<bool> {
    auto get = c->get(1, address_of(1));
    auto outcome = co_await vellumo::common::async::with_timeout(*clk, 10s, std::move(get));
    co_return !outcome.has_value();
  }(client, &clock));
  // Two waits on the clock: the caller's, and the client's own for the reply (which ends later).
  ASSERT_TRUE(clock.wait_for_waiters(2));
  for (int i = 0; i < 400 && server_->command_count(1) == 0; ++i) std::this_thread::sleep_for(5ms);
  clock.advance(10s);
  ASSERT_EQ(abandoned.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(abandoned.get());
  // The late answer is dropped; the reader goes on with the next replies.
  server_->update_knobs([](auto& knobs) { knobs.hold_replies = false; });
  auto next = run(client_->get(1, address_of(1)));
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(next->payload.size, 1u);
  for (int i = 0; i < 400 && logs_.count("Failed to transfer QUIC command result back to reader") == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(logs_.count("Failed to transfer QUIC command result back to reader"), 1u);
  EXPECT_EQ(logs_.count("Reconnecting to"), 0u);
}

}  // namespace
}  // namespace kestrine::transport::quic

namespace kestrine::transport::quic {
namespace {

TEST_F(QuicStorageTest, AnswersArrivingInSmallPiecesAreWhole) {
  client_ = connect();
  ASSERT_TRUE(client_);
  std::string payload(3000, 'p');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(run(client_->put(1, address_of(9), base::Fragment{0, 3000, 3000}, bytes_of(payload))));
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{13}}) {
    server_->update_knobs([piece](auto& knobs) { knobs.stream_piece = piece; });
    auto got = run(client_->get(1, address_of(9)));
    ASSERT_TRUE(got) << piece << ": " << got.error().display();
    EXPECT_EQ(std::string(got->payload.bytes().begin(), got->payload.bytes().end()), payload) << piece;
    auto queried = run(client_->query(1, {address_of(9), address_of(10)}));
    ASSERT_TRUE(queried);
    EXPECT_EQ(*queried, (std::vector<std::uint8_t>{0, 5}));
  }
}

}  // namespace
}  // namespace kestrine::transport::quic

namespace kestrine::transport::quic {
namespace {

TEST_F(QuicStorageTest, AUrlWithoutPortUsesTheDefaultPortAndNoAddressMeansNoAttempt) {
  vellumo::common::ManualClock clock;
  std::expected<std::shared_ptr<QuicConnection>, TransportError> outcome;
  {
    ClockDriver driver(clock, 500ms);
    outcome = run(establish_connection("kestrine://127.0.0.1", STORAGE_PROTOCOL, QuicTransportOptions{},
                                       DEFAULT_QUIC_PORT, TlsFiles{certificates_.ca, std::nullopt}, clock));
  }
  EXPECT_EQ(logs_.count("QUIC connecting to 127.0.0.1 at 127.0.0.1:41337"), 1u);
  if (!outcome) {
    EXPECT_TRUE(outcome.error().holds<error_set::Disconnected>());
  }
  auto tls = build_quic_tls_config(STORAGE_PROTOCOL, TlsFiles{});
  ASSERT_TRUE(tls);
  auto none = run(race_connection_attempts({}, "nowhere", "nowhere", *tls, *quic_transport_values({}), clock));
  EXPECT_FALSE(none);
  EXPECT_EQ(logs_.count("QUIC connecting to nowhere"), 0u);
}

}  // namespace
}  // namespace kestrine::transport::quic
