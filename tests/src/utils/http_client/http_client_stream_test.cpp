// Streamed exchanges of the HTTP client against the fake services API: the head before the body,
// curl paused while a chunk waits, exactly the request's headers, connection reuse, bounded waits
// and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <cstdio>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/runtime.h"
#include "common/clock/clock.h"
#include "tests/fakes/services_api/fake_services_api.h"
#include "utils/http_client/http_client.h"

namespace vellumo::utils::http_client {
namespace {

using namespace std::chrono_literals;
using tests::fakes::FakeServicesApi;
using tests::fakes::Hold;
using tests::fakes::ServicesAnswer;

// Every case runs with a client on a strand of its own and with one on a strand it was given.
enum class ClientStrand { own, given };

class StreamedExchange : public ::testing::TestWithParam<ClientStrand> {
 protected:
  common::async::Runtime runtime{2, "http-test"};
  asio::strand<asio::io_context::executor_type> given_strand = asio::make_strand(runtime.context().get_executor());
  std::shared_ptr<HttpClient> client = GetParam() == ClientStrand::own
                                           ? HttpClient::create(runtime.executor())
                                           : HttpClient::create_serial(asio::any_io_executor(given_strand));
  FakeServicesApi fake;

  Request post(std::string path = "/v1/responses") {
    Request request;
    request.method = "POST";
    request.url = fake.base_url() + path;
    request.headers = {{"authorization", "Bearer scoped-token-1"}, {"content-type", "application/json"}};
    request.body = "{}";
    return request;
  }
  std::unique_ptr<StreamedResponse> open(Request request, StreamLimits limits = {}) {
    auto opened = runtime.block_on(client->open(std::move(request), limits));
    if (!opened) ADD_FAILURE() << opened.error().message;
    return opened ? std::move(*opened) : nullptr;
  }
  std::expected<std::optional<std::string>, Error> next(StreamedResponse& response) {
    return runtime.block_on(response.next_chunk());
  }
  // Reads until `bytes` has grown to `size` bytes or the body ended.
  std::string read_bytes(StreamedResponse& response, std::size_t size) {
    std::string bytes;
    while (bytes.size() < size) {
      auto chunk = next(response);
      if (!chunk || !*chunk) break;
      bytes += **chunk;
    }
    return bytes;
  }
};

TEST_P(StreamedExchange, TheHeadArrivesBeforeTheBodyAndEachFrameBeforeTheNextIsSent) {
  auto answer = ServicesAnswer::sse({"data: one\n\n", "data: two\n\n"});
  auto before_first = std::make_shared<Hold>();
  auto before_second = std::make_shared<Hold>();
  answer.holds = {{0, before_first}, {1, before_second}};
  fake.enqueue("/v1/responses", answer);
  auto response = open(post());
  ASSERT_TRUE(response);
  // The fake writes the head and only then reaches the hold, so this waits for it; still held,
  // it has sent nothing of the body, yet the head is here.
  EXPECT_TRUE(before_first->wait_reached(10s));
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header("content-type"), "text/event-stream");
  before_first->release();
  EXPECT_EQ(read_bytes(*response, 11), "data: one\n\n");
  EXPECT_TRUE(before_second->wait_reached(10s));
  before_second->release();
  EXPECT_EQ(read_bytes(*response, 11), "data: two\n\n");
  auto end = next(*response);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST_P(StreamedExchange, APausedTransferHoldsTheSenderUntilTheChunkIsTaken) {
  const std::size_t kFrames = 1024;
  const std::string frame(64 * 1024, 'f');
  auto answer = ServicesAnswer::sse(std::vector<std::string>(kFrames, frame));
  auto at_end = std::make_shared<Hold>();
  answer.holds = {{kFrames, at_end}};
  fake.enqueue("/v1/responses", answer);
  auto response = open(post());
  ASSERT_TRUE(response);
  ASSERT_FALSE(read_bytes(*response, 1).empty());
  // 64 MiB would be written in no time were the client to buffer them; it takes one chunk at a
  // time, so the fake stays blocked in its writes.
  EXPECT_FALSE(at_end->wait_reached(500ms));
  std::size_t total = 0;
  std::thread release([&] {
    at_end->wait_reached(60s);
    at_end->release();
  });
  for (;;) {
    auto chunk = next(*response);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
    if (!*chunk) break;
    EXPECT_LE((*chunk)->size(), std::size_t{16384});
    total += (*chunk)->size();
  }
  release.join();
  EXPECT_GE(total + 64 * 1024, kFrames * frame.size());
}

TEST_P(StreamedExchange, TheRequestCarriesExactlyItsOwnHeaders) {
  auto request = post();
  request.headers.emplace_back("x-vellumo-turn-id", "turn-1");
  request.headers.emplace_back("accept", "text/event-stream");
  request.headers.emplace_back("accept", "application/json");
  auto response = open(std::move(request));
  ASSERT_TRUE(response);
  read_bytes(*response, 1 << 20);
  auto seen = fake.requests_to("/v1/responses");
  ASSERT_EQ(seen.size(), 1u);
  auto names = seen[0].header_names();
  std::multiset<std::string> got(names.begin(), names.end());
  std::multiset<std::string> wanted = {"host",         "content-length",    "authorization", "content-type",
                                       "x-vellumo-turn-id", "accept", "accept"};
  EXPECT_EQ(got, wanted);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body_size, 2u);
  EXPECT_TRUE(fake.violations().empty());
}

TEST_P(StreamedExchange, WithoutAnAcceptOrContentTypeCurlAddsNone) {
  Request request;
  request.method = "POST";
  request.url = fake.base_url() + "/v1/responses/compact";
  request.headers = {{"authorization", "Bearer t"}};
  request.body = std::string(2 * 1024 * 1024, 'b');  // large enough for curl to ask for 100-continue
  auto response = open(std::move(request));
  ASSERT_TRUE(response);
  read_bytes(*response, 1 << 20);
  auto seen = fake.requests_to("/v1/responses/compact");
  ASSERT_EQ(seen.size(), 1u);
  auto names = seen[0].header_names();
  std::multiset<std::string> got(names.begin(), names.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"host", "content-length", "authorization"}));
  EXPECT_EQ(seen[0].body_size, 2u * 1024 * 1024);
}

TEST_P(StreamedExchange, AWholeExchangeCanAskForExactHeadersAndSendsEmptyValues) {
  Request request = post("/v1/responses");
  request.exact_headers = true;
  request.headers.emplace_back("accept", "");
  auto answer = runtime.block_on(client->send(std::move(request)));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  auto seen = fake.requests_to("/v1/responses");
  ASSERT_EQ(seen.size(), 1u);
  auto names = seen[0].header_names();
  std::multiset<std::string> got(names.begin(), names.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"host", "content-length", "authorization", "content-type", "accept"}));
  EXPECT_EQ(seen[0].header("accept"), "");
}

TEST_P(StreamedExchange, ConnectionsAreReused) {
  for (int i = 0; i < 3; ++i) {
    auto response = open(post());
    ASSERT_TRUE(response);
    auto end = read_bytes(*response, 1 << 20);
    EXPECT_NE(end.find("response.completed"), std::string::npos);
  }
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(fake.connections_accepted(), 1u);
  EXPECT_EQ(seen[2].connection, 1u);
}

// One after another on one client (so on the one handle it keeps), each request goes out as
// asked: nothing of the one before (its method, body, headers, encoding or limits) stays.
TEST_P(StreamedExchange, AKeptHandleSendsEachRequestAsItsOwn) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
    bool streamed;
    bool exact;
    std::chrono::milliseconds timeout;
    std::size_t body_size;  // as the peer read it
    bool accept_encoding;   // curl's own, asked for by a whole exchange without exact headers
  };
  const std::vector<Case> cases = {
      {"POST", std::string(3000, 'p'), true, true, 0ms, 3000, false},
      {"GET", std::nullopt, false, false, 0ms, 0, true},
      {"POST", std::string("{}"), false, false, 5000ms, 2, true},
      {"PUT", std::nullopt, false, true, 0ms, 0, false},
      {"POST", std::nullopt, false, true, 0ms, 0, false},
      {"DELETE", std::nullopt, false, false, 0ms, 0, true},
      {"GET", std::nullopt, true, true, 0ms, 0, false},
      {"POST", std::string(10, 'q'), true, true, 0ms, 10, false},
      {"GET", std::nullopt, false, true, 0ms, 0, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Request request;
    request.method = c.method;
    request.url = fake.base_url() + "/v1/responses";
    request.headers = {{"authorization", "Bearer t"}, {"x-case", std::to_string(i)}};
    request.body = c.body;
    request.exact_headers = c.exact;
    request.timeout = c.timeout;
    if (c.streamed) {
      auto response = open(std::move(request));
      ASSERT_TRUE(response) << "case " << i;
      read_bytes(*response, 1 << 20);
    } else {
      auto answer = runtime.block_on(client->send(std::move(request)));
      ASSERT_TRUE(answer.has_value()) << "case " << i << ": " << answer.error().message;
    }
  }
  auto seen = fake.requests_to("/v1/responses");
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(seen[i].method, cases[i].method);
    EXPECT_EQ(seen[i].header("x-case"), std::to_string(i));
    EXPECT_EQ(seen[i].body_size, cases[i].body_size);
    if (cases[i].body) { EXPECT_EQ(seen[i].body, *cases[i].body); }
    EXPECT_EQ(seen[i].header("accept-encoding").has_value(), cases[i].accept_encoding);
    // curl's own content type only where exact headers were not asked for.
    if (cases[i].exact || cases[i].streamed) { EXPECT_FALSE(seen[i].header("content-type").has_value()); }
  }
  // (The fake notes the methods it does not serve on this path; their answers are not looked at.)
}

TEST_P(StreamedExchange, AnAnswerCutMidBodyFailsWithItsStatus) {
  fake.enqueue("/v1/responses", ServicesAnswer::cut(200, "data: partial"));
  auto response = open(post());
  ASSERT_TRUE(response);
  std::string bytes;
  for (;;) {
    auto chunk = next(*response);
    if (!chunk) {
      EXPECT_EQ(chunk.error().kind, ErrorKind::body);
      EXPECT_EQ(chunk.error().status, 200);
      break;
    }
    ASSERT_TRUE(chunk->has_value()) << "the cut body must not end normally";
    bytes += **chunk;
  }
  EXPECT_EQ(bytes, "data: partial");
}

TEST_P(StreamedExchange, ASilentPeerTimesOutTheHeadWait) {
  fake.enqueue("/v1/responses", ServicesAnswer::silent());
  common::ManualClock clock;
  StreamLimits head_limit;
  head_limit.head_timeout = 15s;
  head_limit.clock = &clock;
  auto opening = runtime.spawn_future(client->open(post(), head_limit));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  ASSERT_TRUE(fake.wait_for_requests_to("/v1/responses", 1, 10s));
  clock.advance(15s);
  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
  auto opened = opening.get();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ErrorKind::timeout);
}

TEST_P(StreamedExchange, ASilentPeerTimesOutTheChunkWait) {
  common::ManualClock clock;
  auto answer = ServicesAnswer::sse({"data: one\n\n", "data: two\n\n"});
  auto hold = std::make_shared<Hold>();
  answer.holds = {{1, hold}};
  fake.enqueue("/v1/responses", answer);
  StreamLimits chunk_limit;
  chunk_limit.chunk_timeout = 30s;
  chunk_limit.clock = &clock;
  auto response = open(post(), chunk_limit);
  ASSERT_TRUE(response);
  EXPECT_EQ(read_bytes(*response, 11), "data: one\n\n");
  ASSERT_TRUE(hold->wait_reached(10s));
  auto waiting = runtime.spawn_future(response->next_chunk());
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(30s);
  auto timed_out = waiting.get();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, ErrorKind::timeout);
  hold->release();
}

TEST_P(StreamedExchange, AfterAHeadWaitCutByItsLimitTheNextExchangeConnectsAndAnswers) {
  fake.enqueue("/v1/responses", ServicesAnswer::silent());
  common::ManualClock clock;
  StreamLimits head_limit;
  head_limit.head_timeout = 15s;
  head_limit.clock = &clock;
  auto opening = runtime.spawn_future(client->open(post(), head_limit));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // The request is at the peer: the cut falls on a connection mid-exchange.
  ASSERT_TRUE(fake.wait_for_requests_to("/v1/responses", 1, 10s));
  clock.advance(15s);
  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
  auto cut = opening.get();
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, ErrorKind::timeout);
  // The same client at once: the next exchange must not wait on anything of the cut one.
  auto again = runtime.spawn_future(client->open(post(), StreamLimits{}));
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready) << "the next exchange stalled";
  auto opened = again.get();
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ((*opened)->status(), 200);
  EXPECT_NE(read_bytes(**opened, 1 << 20).find("response.completed"), std::string::npos);
  // The silent connection was left mid-exchange, so the answer came on a new one.
  auto seen = fake.requests_to("/v1/responses");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].connection, seen[0].connection);
}

TEST_P(StreamedExchange, CancellingEndsTheTransferAndTheWait) {
  auto answer = ServicesAnswer::sse({"data: one\n\n", "data: two\n\n"});
  auto hold = std::make_shared<Hold>();
  answer.holds = {{1, hold}};
  fake.enqueue("/v1/responses", answer);
  auto response = open(post());
  ASSERT_TRUE(response);
  EXPECT_EQ(read_bytes(*response, 11), "data: one\n\n");
  auto waiting = runtime.spawn_future(response->next_chunk());
  response->cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
  hold->release();
  // The client goes on serving.
  auto again = open(post());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status(), 200);
}

// Frames of distinct bytes, so that a lost, doubled or reordered piece shows in the content.
std::vector<std::string> numbered_frames(std::size_t count, std::size_t size) {
  std::vector<std::string> frames;
  for (std::size_t i = 0; i < count; ++i) {
    std::string frame(size, static_cast<char>('a' + i % 26));
    char number[16];
    const int length = std::snprintf(number, sizeof number, "%08zu", i);
    frame.replace(0, std::min<std::size_t>(size, static_cast<std::size_t>(length)), number,
                  std::min<std::size_t>(size, static_cast<std::size_t>(length)));
    frames.push_back(std::move(frame));
  }
  return frames;
}

TEST_P(StreamedExchange, WithCoalescingWhatCameMeanwhileIsOneChunkAndTheHoldStaysBounded) {
  constexpr std::size_t kJoin = 256 * 1024;
  const auto frames = numbered_frames(1024, 64 * 1024);
  std::string expected;
  for (const auto& frame : frames) expected += frame;
  auto answer = ServicesAnswer::sse(frames);
  auto at_end = std::make_shared<Hold>();
  answer.holds = {{frames.size(), at_end}};
  fake.enqueue("/v1/responses", answer);
  Request request = post();
  request.coalesce_bytes = kJoin;
  auto response = open(std::move(request));
  ASSERT_TRUE(response);
  std::string bytes = read_bytes(*response, 1);
  ASSERT_FALSE(bytes.empty());
  // Not taking chunks: the client joins up to its limit and pauses; 64 MiB stay at the peer.
  EXPECT_FALSE(at_end->wait_reached(500ms));
  std::thread release([&] {
    at_end->wait_reached(60s);
    at_end->release();
  });
  std::size_t largest = 0;
  for (;;) {
    auto chunk = next(*response);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
    if (!*chunk) break;
    // The waiting chunk's successor: the joined bytes plus at most one delivery of curl's.
    EXPECT_LE((*chunk)->size(), kJoin + 64 * 1024);
    largest = std::max(largest, (*chunk)->size());
    bytes += **chunk;
  }
  release.join();
  EXPECT_GT(largest, std::size_t{64 * 1024}) << "nothing was joined while the consumer waited";
  ASSERT_EQ(bytes.size(), expected.size());
  EXPECT_TRUE(bytes == expected) << "the joined chunks lost, doubled or reordered bytes";
}

TEST_P(StreamedExchange, WithCoalescingBytesJoinedWhenTheTransferEndsComeLast) {
  // Small frames sent at once: the transfer may well end while joined bytes still wait.
  const auto frames = numbered_frames(64, 1000);
  std::string expected;
  for (const auto& frame : frames) expected += frame;
  for (int round = 0; round < 5; ++round) {
    auto answer = ServicesAnswer::sse(frames);
    auto at_end = std::make_shared<Hold>();
    answer.holds = {{frames.size(), at_end}};
    fake.enqueue("/v1/responses", answer);
    Request request = post();
    request.coalesce_bytes = 256 * 1024;
    auto response = open(std::move(request));
    ASSERT_TRUE(response);
    ASSERT_TRUE(at_end->wait_reached(10s));
    at_end->release();
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    std::string bytes;
    for (;;) {
      auto chunk = next(*response);
      ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
      if (!*chunk) break;
      bytes += **chunk;
    }
    EXPECT_TRUE(bytes == expected) << "round " << round << ": " << bytes.size() << " of " << expected.size();
  }
}

// A client on a given strand does its work there: a caller on that strand starts its exchange
// and gets its bytes without a hop to another strand.
TEST_P(StreamedExchange, TheBodyArrivesOnTheClientsStrand) {
  std::atomic<int> on_given{0};
  std::atomic<int> elsewhere{0};
  Request request = post();
  request.on_data = [&](std::string_view) {
    (given_strand.running_in_this_thread() ? on_given : elsewhere)++;
    return true;
  };
  auto exchange = [](std::shared_ptr<HttpClient> client, Request request) -> asio::awaitable<std::expected<Response, Error>> {
    auto sending = client->send(std::move(request));
    co_return co_await std::move(sending);
  };
  auto sent = asio::co_spawn(given_strand, exchange(client, std::move(request)), asio::use_future);
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  auto response = sent.get();
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  if (GetParam() == ClientStrand::given) {
    EXPECT_GT(on_given.load(), 0);
    EXPECT_EQ(elsewhere.load(), 0);
  } else {
    EXPECT_EQ(on_given.load(), 0);
    EXPECT_GT(elsewhere.load(), 0);
  }
}

// A peer that answers each connection's first request with a keep-alive answer and then closes
// that connection while it is idle: the client finds each kept connection dead at its next
// request, and the new one it opens usually gets the same descriptor number.
class ClosesIdleConnections {
 public:
  ClosesIdleConnections() : acceptor_(context_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ClosesIdleConnections() {
    stopping_ = true;
    boost::system::error_code ignored;
    asio::ip::tcp::socket wake(context_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
  int connections() const { return connections_.load(); }
  // True once `count` connections were answered and closed (waits up to 10 s).
  bool wait_closed(int count) const {
    for (int i = 0; i < 1000 && closed_.load() < count; ++i) std::this_thread::sleep_for(10ms);
    return closed_.load() >= count;
  }

 private:
  void serve() {
    while (!stopping_) {
      asio::ip::tcp::socket socket(context_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) break;
      ++connections_;
      std::string received;
      char buffer[4096];
      // Head and body ("{}", two bytes) of one request.
      while (received.find("\r\n\r\n") == std::string::npos ||
             received.size() < received.find("\r\n\r\n") + 4 + 2) {
        const std::size_t got = socket.read_some(asio::buffer(buffer), ec);
        if (ec) break;
        received.append(buffer, got);
      }
      if (ec) continue;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 9\r\n\r\ndata: ok\n";
      asio::write(socket, asio::buffer(answer), ec);
      std::this_thread::sleep_for(20ms);  // the client has the answer and keeps the connection
      socket.close(ec);
      ++closed_;
    }
  }

  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// The sockets of kept connections stay registered between transfers; one the peer closed while
// idle must not leave anything behind that the next socket (the same number) would trip over.
TEST_P(StreamedExchange, ConnectionsThePeerClosedWhileIdleAreReplacedEveryTime) {
  ClosesIdleConnections peer;
  constexpr int kExchanges = 6;
  for (int i = 0; i < kExchanges; ++i) {
    Request request = post();
    request.url = peer.url();
    if (i % 2 == 0) {
      auto response = open(std::move(request));
      ASSERT_TRUE(response) << "exchange " << i;
      EXPECT_EQ(response->status(), 200);
      EXPECT_EQ(read_bytes(*response, 1 << 20), "data: ok\n") << "exchange " << i;
    } else {
      auto sending = runtime.spawn_future(client->send(std::move(request)));
      ASSERT_EQ(sending.wait_for(10s), std::future_status::ready) << "exchange " << i << " stalled";
      auto response = sending.get();
      ASSERT_TRUE(response) << "exchange " << i << ": " << response.error().message;
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "data: ok\n");
    }
    ASSERT_TRUE(peer.wait_closed(i + 1));
  }
  EXPECT_EQ(peer.connections(), kExchanges);
}

INSTANTIATE_TEST_SUITE_P(Strands, StreamedExchange, ::testing::Values(ClientStrand::own, ClientStrand::given),
                         [](const auto& info) { return info.param == ClientStrand::own ? "own" : "given"; });

// Sends one request and forgets it, holding the client as a caller of the program does.
asio::awaitable<void> send_and_forget(std::shared_ptr<HttpClient> client, Request request) {
  auto send_awaitable = client->send(std::move(request));
  auto result = co_await std::move(send_awaitable);
  (void)result;
}

// A request under way when its context shuts down goes with it: the coroutine waiting for the
// answer holds the client, whose transfer holds that coroutine, and neither may outlive the context
// (a trace sent as the program ends).
TEST(HttpClientShutdown, ARequestUnderWayWhenTheContextShutsDownReleasesItsClient) {
  // A listener that never accepts: the kernel takes the connection and the request, and no answer
  // ever comes.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  std::weak_ptr<HttpClient> weak;
  {
    common::async::Runtime runtime{1, "http-test"};
    auto client = HttpClient::create(runtime.executor());
    weak = client;
    Request request;
    request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/never";
    auto task = send_and_forget(std::move(client), std::move(request));
    asio::co_spawn(runtime.context(), std::move(task), asio::detached);
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10000), 1) << "the request never connected";
  }
  ::close(listener);
  EXPECT_TRUE(weak.expired()) << "the client and its waiting coroutine outlived their context";
}

}  // namespace
}  // namespace vellumo::utils::http_client
