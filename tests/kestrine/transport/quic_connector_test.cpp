// The QUIC connector against the fake QUIC storage server started in the test
// process on 127.0.0.1:0: the storage client it answers names itself with the
// transport's user agent, its session starts carry the exchange's access token
// for the repository (the supplied one here, so no store is read), and every
// storage operation of the sessions' interface reaches the server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "common/async/runtime.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/connector.h"
#include "kestrine/transport/grpc/settings.h"
#include "kestrine/transport/quic_storage.h"
#include "kestrine/transport/registry.h"
#include "tests/fakes/kestrine_remote/quic/fake_quic_storage_server.h"

namespace kestrine::transport {
namespace {

namespace asio = boost::asio;
using fakes::quic::FakeQuicStorageServer;
using namespace std::chrono_literals;

constexpr std::uint8_t AUTHORIZE = 0;
constexpr std::uint8_t PUT_RESOLVED = 13;

// Different seeds give different hashes and contexts, as the first byte of both is the seed
// itself. Seed 1 gives the hash bytes 1, 2, 3 and so on, and the context bytes 1, 0, 3, 2 and so
// on.
base::Address address_of(std::uint8_t seed) {
  base::Address address;
  for (std::size_t i = 0; i < 32; ++i) address.hash.bytes[i] = static_cast<std::uint8_t>(seed + i);
  for (std::size_t i = 0; i < 16; ++i) address.context.bytes[i] = static_cast<std::uint8_t>(seed ^ i);
  return address;
}

RepositoryId repository_of(std::uint8_t seed) {
  RepositoryId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

// The session-start body: 0, the partition, the name, the token (u16 length).
struct SessionStartBody {
  RepositoryId partition{};
  std::string name;
  std::string token;
};

// Answers nothing unless the body is consumed exactly. The partition is at bytes 1 to 16, the
// name's length n at 17, the name from 18, the token's length at 18 + n and the token from 20 + n.
// With the name "corr-7" and no token, n is 6 and the body is 26 bytes.
std::optional<SessionStartBody> parse_session_start(const std::vector<std::uint8_t>& body) {
  // 20 is the size with an empty name and token: 1 + 16 + 1 + 2. Below it the fixed offsets would
  // read past the end.
  if (body.size() < 20 || body[0] != 0) return std::nullopt;
  SessionStartBody out;
  std::copy(body.begin() + 1, body.begin() + 17, out.partition.begin());
  const std::size_t n = body[17];
  // n comes from the body and may be up to 255, so the size is checked again before the name and
  // the two length bytes after it are read.
  if (body.size() < 20 + n) return std::nullopt;
  out.name.assign(body.begin() + 18, body.begin() + 18 + static_cast<std::ptrdiff_t>(n));
  // The low byte comes first: the bytes 0x08 0x01 mean 264.
  const std::size_t m = body[18 + n] | static_cast<std::size_t>(body[19 + n]) << 8;
  if (body.size() != 20 + n + m) return std::nullopt;
  out.token.assign(body.begin() + 20 + static_cast<std::ptrdiff_t>(n), body.end());
  return out;
}

// Each test gets its own folder, certificates and server, but connects by itself, since the auth
// URL and credentials differ between tests. The client is kept in storage_ so that TearDown can
// release it even when an assertion ended the test early.
class QuicConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kestrine-quic-connector-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    folder_ = made;
    certificates_ = fakes::quic::make_ca_signed_server(folder_);
    ::setenv("KESTRINE_QUIC_CA_FILE", certificates_.ca.c_str(), 1);
    server_ = std::make_unique<FakeQuicStorageServer>(certificates_);
  }
  void TearDown() override {
    // The client goes first, while its server and the runtime still run; the runtime is shut down
    // last.
    storage_.reset();
    server_.reset();
    runtime_.shutdown();
    ::unsetenv("KESTRINE_QUIC_CA_FILE");
    // With an error code the removal reports a failure instead of throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Runs a coroutine on the fixture's runtime and blocks the test's thread until it ends; get()
  // also rethrows what the task threw. On a time-out there is no T to return and the task may
  // still be using the test's locals, so the process is aborted rather than the test failed.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 30s) {
    auto future = runtime_.spawn_future(std::move(task));
    if (future.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "a task did not end within %lld s\n", static_cast<long long>(limit.count()));
      std::abort();
    }
    return future.get();
  }

  // Goes through the process-wide registry, as a caller with only a URL would. A fatal assertion
  // cannot be used in a function that returns a value, so a failure is recorded and null returned:
  // callers have to check the result before using it.
  std::shared_ptr<RemoteStorage> connect(std::string auth_url, std::string identity,
                                         std::shared_ptr<SuppliedCredentials> credentials) {
    auto resolved = resolve_remote_url(server_->url());
    EXPECT_TRUE(resolved);
    if (!resolved) return nullptr;
    auto connected = run(resolved->connector->connect({}, server_->url(), std::move(auth_url), std::move(identity),
                                               repository_, 0, std::move(credentials)));
    if (!connected) {
      ADD_FAILURE() << connected.error().display();
      return nullptr;
    }
    return *connected;
  }

  std::filesystem::path folder_;
  fakes::quic::CertificateFiles certificates_;
  std::unique_ptr<FakeQuicStorageServer> server_;
  // Declared before storage_, so that a client still held at destruction is destroyed while the
  // runtime exists.
  vellumo::common::async::Runtime runtime_{4, "quic-connector-test"};
  std::shared_ptr<RemoteStorage> storage_;
  RepositoryId repository_ = repository_of(0x30);
};

// Walks one session from start to end. The later steps depend on the put: the gets, the check and
// the copy all name the address it stored.
TEST_F(QuicConnectorTest, StorageThroughTheConnectorReachesTheServer) {
  storage_ = connect("", "", std::make_shared<SuppliedCredentials>("", ""));
  ASSERT_TRUE(storage_);
  ASSERT_NE(dynamic_cast<QuicRemoteStorage*>(storage_.get()), nullptr);
  EXPECT_EQ(server_->user_agents(), std::vector<std::string>{grpc::transport_user_agent()});

  auto session = run(storage_->session_start(repository_, "corr-7"));
  ASSERT_TRUE(session) << session.error().display();
  const std::uint32_t s = *session;
  // The server records the other commands as well, so the list is cut down to session starts.
  // Finding exactly one also shows that connecting started no session of its own.
  auto starts = server_->commands();
  std::erase_if(starts, [](const auto& c) { return c.code != AUTHORIZE; });
  ASSERT_EQ(starts.size(), 1u);
  auto body = parse_session_start(starts[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->partition, repository_);
  EXPECT_EQ(body->name, "corr-7");
  EXPECT_EQ(body->token, "") << "no auth URL: the server decides";

  const base::Address a = address_of(1);
  // Flags 0, then two sizes that are both the 5 bytes of "hello".
  const base::Fragment fragment{0, 5, 5};
  ASSERT_TRUE(run(storage_->put(s, a, fragment, io::SharedBytes::copy_of(std::string_view("hello")))));
  for (bool alternate : {false, true}) {
    auto got = run(alternate ? storage_->get_alternate(s, a) : storage_->get(s, a));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->fragment, fragment);
    EXPECT_EQ(got->payload.text(), "hello");
  }
  auto missing = run(storage_->get(s, address_of(9)));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().holds<error_set::NotFound>()) << missing.error().display();

  auto verified = run(storage_->verify(s, a, true));
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_FALSE(verified->corrupted);
  EXPECT_EQ(verified->healed, std::optional<bool>(true));

  // The repository's own id serves as the source partition, so the copy stays within the
  // repository and only the context changes.
  base::AddressContext source_partition{};
  std::copy(repository_.begin(), repository_.end(), source_partition.bytes.begin());
  base::AddressContext target{};
  target.bytes[0] = 9;
  ASSERT_TRUE(run(storage_->copy(s, source_partition, a, target)));
  // The copy keeps the hash, so reading the same hash under the new context shows that it arrived
  // there.
  base::Address copied = a;
  copied.context = target;
  auto copied_get = run(storage_->get(s, copied));
  ASSERT_TRUE(copied_get) << copied_get.error().display();
  EXPECT_EQ(copied_get->payload.text(), "hello");

  ASSERT_TRUE(run(storage_->session_end(s)));
  run(storage_->close());
}

// The server's heal report: 0 and 1 are no and yes, anything else says nothing.
TEST_F(QuicConnectorTest, VerifyAnswersKeepTheServersHealReport) {
  storage_ = connect("", "", nullptr);
  ASSERT_TRUE(storage_);
  auto session = run(storage_->session_start(repository_, "v"));
  ASSERT_TRUE(session) << session.error().display();
  constexpr std::uint8_t VERIFY = 6;
  struct Case {
    std::vector<std::uint8_t> reply;
    bool corrupted;
    std::optional<bool> healed;
  };
  // The first reply byte is the corruption flag and the second the heal report. In {1, 2} the 2 is
  // neither no nor yes, so the fragment is corrupted and healed stays empty; 200 shows the same
  // for a value far from both.
  const Case cases[] = {
      {{0, 0}, false, false},
      {{1, 1}, true, true},
      {{1, 2}, true, std::nullopt},
      {{0, 200}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same entry, so nothing has to be cleared in between. The fixed
    // reply also means that the address asked about need not exist on the server.
    server_->update_knobs([&](fakes::quic::FakeKnobs& knobs) { knobs.reply_for[VERIFY] = c.reply; });
    auto answer = run(storage_->verify(*session, address_of(3), false));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->corrupted, c.corrupted);
    EXPECT_EQ(answer->healed, c.healed) << int(c.reply[1]);
  }
}

TEST_F(QuicConnectorTest, SessionStartCarriesTheExchangedAccessToken) {
  // A supplied access token is what the exchange answers, read at each start.
  auto credentials = std::make_shared<SuppliedCredentials>("", "access-1");
  // The .invalid domain is reserved and never resolves, so the session starts can succeed only by
  // using the supplied token.
  storage_ = connect("https://auth.invalid", "alice", credentials);
  ASSERT_TRUE(storage_);
  ASSERT_TRUE(run(storage_->session_start(repository_, "one")));
  // The shared credentials change after the connect: a client that had copied the token back then
  // would send "access-1" twice.
  credentials->adopt("", "access-2");
  ASSERT_TRUE(run(storage_->session_start(repository_, "two")));

  std::vector<std::string> tokens;
  for (const auto& command : server_->commands()) {
    if (command.code != AUTHORIZE) continue;
    auto body = parse_session_start(command.body);
    ASSERT_TRUE(body);
    tokens.push_back(body->token);
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"access-1", "access-2"}));
}

}  // namespace
}  // namespace kestrine::transport

namespace kestrine::transport {
namespace {

// Full-size fragments put from the caller's buffers (sent from them, many
// datagrams each) and fetched back by many callers at once, through the
// sessions' interface; a resolved put carries its payload whole too.
TEST_F(QuicConnectorTest, FullSizeFragmentsPutFromTheCallersBuffersReadBackEqual) {
  storage_ = connect("", "", nullptr);
  ASSERT_TRUE(storage_);
  auto session = run(storage_->session_start(repository_, "big"));
  ASSERT_TRUE(session) << session.error().display();
  const std::uint32_t s = *session;
  constexpr std::size_t SIZE = 0x40000;
  constexpr int COUNT = 24;
  std::vector<io::SharedBytes> payloads;
  for (int i = 0; i < COUNT; ++i) {
    io::GrowableBuffer bytes(SIZE);
    // The i * 7 term makes the payloads differ, so that an answer delivered to the wrong caller is
    // noticed: byte 1 is 131 >> 3 = 16 in payload 0 and 138 >> 3 = 17 in payload 1.
    for (std::size_t b = 0; b < SIZE; ++b) bytes.data()[b] = static_cast<std::uint8_t>((b * 131 + i * 7) >> 3);
    payloads.emplace_back(std::move(bytes));
  }
  const base::Fragment fragment{0, static_cast<std::uint32_t>(SIZE), SIZE};
  // The lambda captures nothing and takes its arguments by value, so each coroutine frame owns
  // what it uses. Captures would live in the closure object, which the frame does not keep.
  auto exchange = [](std::shared_ptr<RemoteStorage> storage, std::uint32_t session, int i, io::SharedBytes payload,
                     base::Fragment fragment) -> asio::awaitable<bool> {
    const base::Address address = address_of(static_cast<std::uint8_t>(40 + i));
    auto put_awaitable = storage->put(session, address, fragment, payload);
    auto put = co_await std::move(put_awaitable);
    if (!put) co_return false;
    auto get_awaitable = storage->get(session, address);
    auto got = co_await std::move(get_awaitable);
    co_return got && got->fragment == fragment && got->payload.text() == payload.text();
  };
  std::vector<std::future<bool>> workers;
  for (int i = 0; i < COUNT; ++i) {
    // All exchanges are started before the first is waited for, so they overlap on one session.
    // Their seeds run from 40 to 63, clear of the 90 used afterwards.
    workers.push_back(runtime_.spawn_future(exchange(storage_, s, i, payloads[i], fragment)));
  }
  int matched = 0;
  for (auto& worker : workers) {
    // The bounded wait comes first because get() alone would block for good on a lost reply.
    ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);
    matched += worker.get() ? 1 : 0;
  }
  EXPECT_EQ(matched, COUNT);

  // A view into a caller's buffer, as long as a resolved put's body allows.
  const base::Address resolved = address_of(90);
  // The view begins 64 bytes into its buffer, so sending from the buffer's start instead of the
  // view's would show in the comparison below.
  const io::SharedBytes part = payloads[3].slice(64, SIZE - 64);
  const base::Fragment part_fragment{0, static_cast<std::uint32_t>(part.size()), part.size()};
  auto put_resolved = run(storage_->put_resolved(s, resolved.hash, resolved, part_fragment, part));
  ASSERT_TRUE(put_resolved) << put_resolved.error().display();
  auto commands = server_->commands();
  std::erase_if(commands, [](const auto& c) { return c.code != PUT_RESOLVED; });
  ASSERT_EQ(commands.size(), 1u);
  // 96 bytes come before the payload. The size is asserted first because the comparison below
  // reads as many bytes from part as the body has left.
  ASSERT_EQ(commands[0].body.size(), 96 + part.size());
  EXPECT_TRUE(std::equal(commands[0].body.begin() + 96, commands[0].body.end(), part.data()))
      << "the payload ends the resolved put's body";
  ASSERT_TRUE(run(storage_->session_end(s)));
  run(storage_->close());
}

}  // namespace
}  // namespace kestrine::transport
