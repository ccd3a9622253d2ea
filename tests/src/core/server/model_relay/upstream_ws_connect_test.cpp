/*
 * Tests the upstream WebSocket connection at three levels. The retry loop runs on a scripted
 * connector and a fake clock, which makes waits, attempt counts and log lines exact. The Beast
 * connector then meets real loopback peers that relay, refuse, reset or close. Finally an open
 * connection faces a slow consumer and a peer that stops reading, to show bounded memory and sends
 * that can be given up. Server threads are joined in destructors, so each peer must be able to
 * finish before its scope ends.
 */
#include "src/core/server/model_relay/upstream_ws_connect.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "common/async/runtime.h"
#include "common/async/race.h"
#include "common/async/timer.h"
#include "common/clock/clock.h"
#include "tests/src/core/server/model_relay/log_capture.h"

namespace vellumo::core::server::model_relay {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// --- The retry loop on a fake connector and the fake clock ----------------------------------

enum class Step { refused, reset, status_401, status_500, status_502, status_503, connected, hang };

// Stands in for the network: each open() plays the next step, and the last step repeats for good,
// so a script of one refusal serves all eight attempts. The script needs at least one step. The
// clock is held by reference and must outlive the connector.
class ScriptedConnector final : public UpstreamWsConnector {
 public:
  ScriptedConnector(const common::Clock& clock, std::vector<Step> script) : clock_(clock), script_(std::move(script)) {}

  asio::awaitable<std::expected<ConnectedUpstream, HandshakeError>> open(UpstreamWsRequest) override {
    const Step step = script_.at(std::min(calls, script_.size() - 1));
    calls += 1;
    // An HTTP refusal carries a response and an empty error code; the network failures below do
    // the reverse. The label, and with it the retry, depends on that difference.
    auto refused_with = [](unsigned status) {
      return std::unexpected(HandshakeError{HandshakeResponse{status, {}, "busy"}, {}, "declined"});
    };
    switch (step) {
      case Step::refused:
        co_return std::unexpected(HandshakeError{std::nullopt, asio::error::connection_refused, "refused"});
      case Step::reset:
        co_return std::unexpected(HandshakeError{std::nullopt, asio::error::connection_reset, "reset"});
      case Step::status_401:
        co_return refused_with(401);
      case Step::status_500:
        co_return refused_with(500);
      case Step::status_502:
        co_return refused_with(502);
      case Step::status_503:
        co_return refused_with(503);
      case Step::connected:
        // The socket is null because the loop tests look at the outcome's kind and never use the
        // connection.
        co_return ConnectedUpstream{nullptr, HandshakeResponse{101, {}, ""}};
      case Step::hang:
        // A day on the fake clock is far beyond the loop's limits, so the caller cuts this wait
        // and the line after the switch is not reached in these tests.
        co_await common::async::sleep_for(clock_, 24h);
        break;
    }
    co_return std::unexpected(HandshakeError{std::nullopt, asio::error::timed_out, "unreachable"});
  }

  std::size_t calls = 0;

 private:
  const common::Clock& clock_;
  std::vector<Step> script_;
};

// Carries results out of run_loop, whose clock, connector and log end with the call.
struct LoopRun {
  UpstreamConnectOutcome outcome;
  std::chrono::milliseconds elapsed;
  std::size_t calls;
  std::vector<std::string> lines;
};

// Runs the loop on this thread, moving the fake clock a millisecond whenever nothing else can run.
LoopRun run_loop(std::vector<Step> script, std::optional<std::string> turn_id = "turn-1") {
  // The start time is taken before the coroutine is spawned, and the spawned work first runs at
  // poll() below, so elapsed counts from the first attempt.
  common::ManualClock clock;
  auto connector = std::make_shared<ScriptedConnector>(clock, std::move(script));
  LogCapture log;
  asio::io_context io;
  const auto start = clock.monotonic_now();
  auto future = asio::co_spawn(io, connect_upstream_websocket(UpstreamWsRequest{}, std::move(turn_id), ConnectParameters{},
                                                              connector, clock),
                               asio::use_future);
  // 200,000 steps of 1 ms are 200 s of fake time, well past the 45 s budget, and bound the loop if
  // the coroutine never ends.
  for (int step = 0; step < 200000; ++step) {
    // poll() leaves the context stopped when it runs out of work; without restart() the later
    // polls would return at once and run nothing.
    io.restart();
    io.poll();
    if (future.wait_for(0s) == std::future_status::ready) break;
    // Time moves after ready work has run and the future was checked, so a finish at 45 s is seen
    // at exactly 45,000 ms and not a step later.
    clock.advance(1ms);
  }
  EXPECT_EQ(future.wait_for(0s), std::future_status::ready);
  LoopRun run{future.get(), std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - start),
              connector->calls, log.lines()};
  return run;
}

// The attempt number is that of the attempt about to start, so the first retry line says 2. The
// turn id is fixed to run_loop's default.
std::string retry_line(int attempt, std::string_view status, int wait_ms) {
  return "[agent-messages-ws] api_handshake_retry attempt=" + std::to_string(attempt) + " status=" +
         std::string(status) + " wait_ms=" + std::to_string(wait_ms) +
         " diagnostic_schema=app_proxy_transport_v1 turn_id=turn-1";
}

TEST(HandshakeLoop, FirstAttemptConnectsSilently) {
  const LoopRun run = run_loop({Step::connected});
  EXPECT_EQ(run.outcome.kind, UpstreamConnectOutcome::Kind::connected);
  EXPECT_EQ(run.calls, 1u);
  EXPECT_TRUE(run.lines.empty());
}

TEST(HandshakeLoop, EveryAttemptRefusedExhaustsTheBudget) {
  const LoopRun run = run_loop({Step::refused});
  EXPECT_EQ(run.outcome.kind, UpstreamConnectOutcome::Kind::failed);
  ASSERT_TRUE(run.outcome.error);
  EXPECT_EQ(run.outcome.error->code, asio::error::connection_refused);
  EXPECT_EQ(run.calls, 8u);
  // The seven waits add up to 39 s, when the eighth attempt fails. Another 8 s would end at 47 s,
  // past the budget, so the loop ends at 45 s and logs the exhausted line in place of an eighth
  // retry line.
  EXPECT_EQ(run.elapsed, 45000ms);
  std::vector<std::string> expected;
  int attempt = 2;
  for (int wait : {1000, 2000, 4000, 8000, 8000, 8000, 8000}) expected.push_back(retry_line(attempt++, "connection_refused", wait));
  expected.push_back(
      "[agent-messages-ws] api_handshake_exhausted after_ms=45000 attempts=8 last_status=connection_refused "
      "diagnostic_schema=app_proxy_transport_v1 turn_id=turn-1");
  EXPECT_EQ(run.lines, expected);
}

TEST(HandshakeLoop, TwoServiceUnavailableThenSwitchingProtocols) {
  const LoopRun run = run_loop({Step::status_503, Step::status_503, Step::connected});
  EXPECT_EQ(run.outcome.kind, UpstreamConnectOutcome::Kind::connected);
  EXPECT_EQ(run.calls, 3u);
  // The recovered line counts the waits, 1 s + 2 s, as the time taken, and includes the successful
  // attempt in its three.
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           retry_line(2, "503", 1000), retry_line(3, "503", 2000),
                           "[agent-messages-ws] api_handshake_recovered after_ms=3000 attempts=3 "
                           "diagnostic_schema=app_proxy_transport_v1 turn_id=turn-1"}));
}

TEST(HandshakeLoop, AHangingFirstAttemptTimesOutAfterFifteenSeconds) {
  const LoopRun run = run_loop({Step::hang});
  EXPECT_EQ(run.outcome.kind, UpstreamConnectOutcome::Kind::timed_out);
  // An attempt that hangs is cut after 15 s and ends the loop: a time-out is not retried, although
  // 30 s of budget remain.
  EXPECT_EQ(run.elapsed, 15000ms);
  EXPECT_EQ(run.calls, 1u);
  EXPECT_TRUE(run.lines.empty());
}

TEST(HandshakeLoop, BadGatewayThenAHangTimesOutAndDropsTheStoredFailure) {
  const LoopRun run = run_loop({Step::status_502, Step::hang});
  EXPECT_EQ(run.outcome.kind, UpstreamConnectOutcome::Kind::timed_out);
  // The 502 came at 0 s, the second attempt began at 1 s and was cut 15 s later, at 16 s. The
  // time-out is the result, and the earlier 502 is not passed on with it.
  EXPECT_FALSE(run.outcome.error);
  EXPECT_EQ(run.elapsed, 16000ms);
  EXPECT_EQ(run.lines, std::vector<std::string>{retry_line(2, "502", 1000)});
}

TEST(HandshakeLoop, BadGatewaysThenAHangCutByTheBudgetGiveTheStoredFailure) {
  // Seven failures use up 39 s of waits, so the hanging eighth attempt could run until 54 s by its
  // own limit. The 45 s budget cuts it first, and then the last real failure is the result, unlike
  // in the test above.
  std::vector<Step> script(7, Step::status_502);
  script.push_back(Step::hang);
  const LoopRun run = run_loop(script);
  EXPECT_EQ(run.outcome.kind, UpstreamConnectOutcome::Kind::failed);
  ASSERT_TRUE(run.outcome.error && run.outcome.error->response);
  EXPECT_EQ(run.outcome.error->response->status, 502u);
  EXPECT_EQ(run.elapsed, 45000ms);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(),
            "[agent-messages-ws] api_handshake_exhausted after_ms=45000 attempts=8 last_status=502 "
            "diagnostic_schema=app_proxy_transport_v1 turn_id=turn-1");
}

TEST(HandshakeLoop, RefusalsWithoutALabelEndAtOnce) {
  for (Step step : {Step::status_401, Step::status_500}) {
    // The second step would connect, so a wrong retry would show as a success and a second call.
    const LoopRun run = run_loop({step, Step::connected}, std::nullopt);
    EXPECT_EQ(run.outcome.kind, UpstreamConnectOutcome::Kind::failed);
    EXPECT_EQ(run.calls, 1u);
    EXPECT_EQ(run.elapsed, 0ms);
    EXPECT_TRUE(run.lines.empty());
  }
}

TEST(HandshakeLoop, ResetIsRetriedAndAnAbsentTurnReadsDash) {
  const LoopRun run = run_loop({Step::reset, Step::connected}, std::nullopt);
  EXPECT_EQ(run.outcome.kind, UpstreamConnectOutcome::Kind::connected);
  // One line for the retry and one for the recovery.
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0],
            "[agent-messages-ws] api_handshake_retry attempt=2 status=connection_reset wait_ms=1000 "
            "diagnostic_schema=app_proxy_transport_v1 turn_id=-");
}

TEST(HandshakeLabels, Table) {
  auto with_status = [](unsigned status) { return HandshakeError{HandshakeResponse{status, {}, ""}, {}, ""}; };
  EXPECT_EQ(handshake_failure_label(with_status(502)), "502");
  EXPECT_EQ(handshake_failure_label(with_status(503)), "503");
  EXPECT_EQ(handshake_failure_label(with_status(504)), "504");
  EXPECT_EQ(handshake_failure_label(with_status(426)), std::nullopt);
  EXPECT_EQ(handshake_failure_label(with_status(500)), std::nullopt);
  EXPECT_EQ(handshake_failure_label(HandshakeError{std::nullopt, asio::error::connection_refused, ""}),
            "connection_refused");
  // A name that cannot be resolved has no label, so the loop does not retry it.
  EXPECT_EQ(handshake_failure_label(HandshakeError{std::nullopt, asio::error::host_not_found, ""}), std::nullopt);
}

// --- A real connection against a loopback Beast server --------------------------------------

// A one-connection server on its own thread, running `serve` on the accepted socket.
class LoopbackServer {
 public:
  // Port 0 lets the system choose a free port, read back before the thread starts. The acceptor
  // listens from its construction, so a client may connect before accept() is running.
  explicit LoopbackServer(std::function<void(tcp::socket&)> serve)
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, serve = std::move(serve)] {
      tcp::socket socket(io_);
      beast::error_code error;
      acceptor_.accept(socket, error);
      if (!error) {
        // An exception leaving the thread would terminate the process; its message is kept in
        // failure for the test to check.
        try {
          serve(socket);
        } catch (const std::exception& e) {
          failure = e.what();
        }
      }
    });
  }
  // Waits for serve to return, and for a connection if none has come, so a test has to connect
  // once before this object goes.
  ~LoopbackServer() { thread_.join(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string failure;

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

Request agent_upgrade() {
  Request request;
  request.method = "GET";
  // The query is there to show that the upgrade passes it on.
  request.target = "/v1/responses?q=1";
  request.headers.add("x-vellumo-turn-id", "turn-1");
  return request;
}

// Connects, answers the first text with "abc", and collects what arrives until the read side ends.
asio::awaitable<std::vector<UpstreamWsItem>> echo_session(UpstreamWsRequest request) {
  const ConnectParameters parameters;
  auto connector = beast_upstream_connector();
  auto connect_upstream_websocket_awaitable = connect_upstream_websocket(std::move(request), "turn-1", parameters,
                                                                         std::move(connector));
  auto outcome = co_await std::move(connect_upstream_websocket_awaitable);
  std::vector<UpstreamWsItem> items;
  // No items at all means that the connection failed; the caller's count check then fails.
  if (outcome.kind != UpstreamConnectOutcome::Kind::connected) co_return items;
  auto socket = outcome.connected->socket;
  // Eight receives are more than the server sends, and they bound the session if the end never
  // comes.
  for (int i = 0; i < 8; ++i) {
    auto item = co_await socket->receive();
    // The failed read is stored too, so the last item shows how the read side ended.
    items.push_back(item);
    if (!item) break;
    if (item->kind == WsMessage::Kind::text) {
      // Named before the await: g++ 12 destroys a temporary argument of an await in a branch twice.
      WsMessage reply{WsMessage::Kind::text, "abc", std::nullopt};
      auto sending = socket->send(std::move(reply));
      (void)co_await std::move(sending);
    }
  }
  co_return items;
}

TEST(BeastUpstream, RelaysMessagesControlFramesAndTheClose) {
  // Declared before the server, so they still exist while its thread writes to them.
  std::string seen_target;
  std::string seen_authorization;
  std::string seen_fallback;
  LoopbackServer server([&](tcp::socket& socket) {
    websocket::stream<tcp::socket&> ws(socket);
    beast::flat_buffer buffer;
    http::request<http::empty_body> upgrade;
    // The upgrade is read by hand so that its target and headers can be recorded; accept() then
    // takes the request already read.
    http::read(socket, buffer, upgrade);
    seen_target = std::string(upgrade.target());
    seen_authorization = std::string(upgrade[http::field::authorization]);
    seen_fallback = std::string(upgrade["x-vellumo-payload-fallback"]);
    ws.accept(upgrade);
    ws.ping("srv");
    ws.text(true);
    ws.write(boost::asio::buffer(std::string("hello")));
    beast::flat_buffer message;
    // Waits for the client's "abc", which the next write sends back as binary. This fixes the
    // order of the items: ping, text, binary, close.
    ws.read(message);
    ws.binary(true);
    ws.write(message.data());
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(4009), "payload_too_large"));
  });

  common::async::Runtime runtime(2);
  auto request = build_upstream_ws_request(server.base_url(), agent_upgrade(), "scoped-token", std::nullopt);
  ASSERT_TRUE(request);
  auto future = runtime.spawn_future(echo_session(*request));
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  const auto items = future.get();
  EXPECT_EQ(server.failure, "");
  EXPECT_EQ(seen_target, "/v1/responses?q=1");
  EXPECT_EQ(seen_authorization, "Bearer scoped-token");
  // The agent's upgrade had no such header; building the upstream request added it.
  EXPECT_EQ(seen_fallback, "v1");
  ASSERT_EQ(items.size(), 5u);
  ASSERT_TRUE(items[0]);
  EXPECT_EQ(items[0]->kind, WsMessage::Kind::ping);
  EXPECT_EQ(items[0]->payload, "srv");
  ASSERT_TRUE(items[1]);
  EXPECT_EQ(items[1]->kind, WsMessage::Kind::text);
  EXPECT_EQ(items[1]->payload, "hello");
  ASSERT_TRUE(items[2]);
  EXPECT_EQ(items[2]->kind, WsMessage::Kind::binary);
  EXPECT_EQ(items[2]->payload, "abc");
  ASSERT_TRUE(items[3]);
  EXPECT_EQ(items[3]->kind, WsMessage::Kind::close);
  EXPECT_EQ(items[3]->close, (CloseFrame{4009, "payload_too_large"}));
  // After the close has been delivered as an item, the next receive reports the end of the
  // connection.
  EXPECT_FALSE(items[4]);
}

TEST(BeastUpstream, ARefusedUpgradeCarriesTheServicesAnswer) {
  LoopbackServer server([](tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::request<http::empty_body> upgrade;
    http::read(socket, buffer, upgrade);
    http::response<http::string_body> answer{http::status::unauthorized, 11};
    answer.set(http::field::content_type, "application/json");
    answer.body() = "{\"error\":1}";
    // Sets the content length, so that the client knows where the body ends.
    answer.prepare_payload();
    http::write(socket, answer);
  });
  common::async::Runtime runtime(1);
  auto request = build_upstream_ws_request(server.base_url(), agent_upgrade(), "t", std::nullopt);
  ASSERT_TRUE(request);
  auto future = runtime.spawn_future(
      connect_upstream_websocket(*request, std::nullopt, ConnectParameters{}, beast_upstream_connector()));
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  const auto outcome = future.get();
  EXPECT_EQ(outcome.kind, UpstreamConnectOutcome::Kind::failed);
  ASSERT_TRUE(outcome.error && outcome.error->response);
  EXPECT_EQ(outcome.error->response->status, 401u);
  EXPECT_EQ(outcome.error->response->body, "{\"error\":1}");
  // A 401 has no label, so the loop stops after one attempt, which is as many connections as this
  // server accepts.
  EXPECT_EQ(handshake_failure_label(*outcome.error), std::nullopt);
}

// --- Services that fail the handshake without an HTTP answer, on a real socket -------------

// How a hostile services peer treats each upgrade it reads.
enum class PeerAct { reset, close, answer_503 };

// Accepts connections until destroyed; reads each upgrade's head, then acts.
class HostilePeer {
 public:
  explicit HostilePeer(PeerAct act) : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, act] {
      for (;;) {
        tcp::socket socket(io_);
        beast::error_code error;
        acceptor_.accept(socket, error);
        // The flag is checked after accept() because the destructor's own connection arrives here;
        // it is neither counted nor answered.
        if (error || stopping_) return;
        ++accepted;
        beast::flat_buffer buffer;
        http::request<http::empty_body> upgrade;
        // Takes the error code overload, so a broken connection does not throw out of the thread.
        // Reading the head first means that the client has sent its upgrade before the peer acts.
        http::read(socket, buffer, upgrade, error);
        if (act == PeerAct::reset) {
          socket.set_option(boost::asio::socket_base::linger(true, 0), error);  // RST on close
        } else if (act == PeerAct::answer_503) {
          http::response<http::string_body> answer{http::status::service_unavailable, 11};
          answer.body() = "busy";
          answer.prepare_payload();
          http::write(socket, answer, error);
        }
        socket.close(error);
      }
    });
  }
  // The thread sits in a blocking accept(). The flag is set first and then a connection is made to
  // wake it; in the other order the thread could miss the flag and wait again, and join() would
  // hang.
  ~HostilePeer() {
    stopping_ = true;
    beast::error_code ignored;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ignored);
    thread_.join();
  }
  UpstreamWsRequest request() const {
    UpstreamWsRequest request;
    request.host = "127.0.0.1";
    request.port = std::to_string(port_);
    request.target = "/v1/responses";
    return request;
  }
  // Atomic because the peer's thread counts while the test reads.
  std::atomic<int> accepted{0};

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One attempt against the peer: only a real answer is an answer (Beast presets its response to
// 500, which a reset must not turn into a "500" from the services).
TEST(BeastUpstream, AHandshakeEndedWithoutAnAnswerCarriesNoStatus) {
  struct Case {
    PeerAct act;
    std::optional<unsigned> status;
    std::optional<std::string_view> label;
  };
  // A plain close gives neither a status nor a label, so unlike a reset it would not be retried.
  const std::vector<Case> cases = {
      {PeerAct::reset, std::nullopt, "connection_reset"},
      {PeerAct::close, std::nullopt, std::nullopt},
      {PeerAct::answer_503, 503u, "503"},
  };
  common::async::Runtime runtime(1);
  auto connector = beast_upstream_connector();
  for (const auto& c : cases) {
    HostilePeer peer(c.act);
    // Calls the connector directly, without the retry loop, so each case is a single attempt.
    auto future = runtime.spawn_future(connector->open(peer.request()));
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    const auto result = future.get();
    ASSERT_FALSE(result) << static_cast<int>(c.act);
    EXPECT_EQ(result.error().response.has_value(), c.status.has_value()) << static_cast<int>(c.act);
    if (result.error().response && c.status) {
      EXPECT_EQ(result.error().response->status, *c.status);
    }
    EXPECT_EQ(handshake_failure_label(result.error()), c.label) << static_cast<int>(c.act);
  }
}

// A peer that resets every handshake is tried again after 1, 2, 4 and 8 s while the 45 s budget
// lasts; the outcome is the reset, never an answer.
TEST(BeastUpstream, AResetHandshakeIsRetriedWithinTheBudget) {
  HostilePeer peer(PeerAct::reset);
  common::ManualClock clock;
  common::async::Runtime runtime(1);
  auto future = runtime.spawn_future(
      connect_upstream_websocket(peer.request(), std::nullopt, ConnectParameters{}, beast_upstream_connector(), clock));
  // The retry waits are on the fake clock; the connections are real.
  for (int i = 0; i < 3000 && future.wait_for(0s) != std::future_status::ready; ++i) {
    std::this_thread::sleep_for(2ms);
    clock.advance(50ms);
  }
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto outcome = future.get();
  EXPECT_EQ(outcome.kind, UpstreamConnectOutcome::Kind::failed);
  ASSERT_TRUE(outcome.error);
  EXPECT_FALSE(outcome.error->response);
  EXPECT_EQ(handshake_failure_label(*outcome.error), "connection_reset");
  // A lower bound and not an exact count, because the fake clock moves on while the real
  // connections are made.
  EXPECT_GE(peer.accepted.load(), 5);  // 0, 1, 3, 7, 15 s and on
}

TEST(BeastUpstream, AClosedPortIsRefused) {
  unsigned short port = 0;
  {
    boost::asio::io_context io;
    // Takes a free port and gives it up at the end of the block, which leaves a number that nobody
    // listens on.
    tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  common::async::Runtime runtime(1);
  auto connector = beast_upstream_connector();
  UpstreamWsRequest request;
  request.host = "127.0.0.1";
  request.port = std::to_string(port);
  request.target = "/v1/responses";
  auto future = runtime.spawn_future(connector->open(request));
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  const auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(handshake_failure_label(result.error()), "connection_refused");
}


// --- Back-pressure and cut writes on an open connection, against hostile peers ---------------

// Resident memory of this process, from /proc/self/statm.
std::int64_t resident_bytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  long total = 0;
  long resident = 0;
  const int read = std::fscanf(file, "%ld %ld", &total, &resident);
  std::fclose(file);
  // statm counts pages, and its second field is the resident part. The result is 0 if the file
  // cannot be opened or the two fields cannot be read.
  return read == 2 ? static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE) : 0;
}

// Opens a WebSocket on a loopback server and returns its open connection.
std::shared_ptr<UpstreamWebSocket> open_on(common::async::Runtime& runtime, const LoopbackServer& server) {
  auto request = build_upstream_ws_request(server.base_url(), agent_upgrade(), "t", std::nullopt);
  // Each failure on the way, a time-out included, comes back as null, so callers check the pointer
  // before they use it.
  if (!request) return nullptr;
  auto future = runtime.spawn_future(beast_upstream_connector()->open(*request));
  if (future.wait_for(30s) != std::future_status::ready) return nullptr;
  auto opened = future.get();
  return opened ? opened->socket : nullptr;
}

// A services peer that sends 40 messages of 8 MiB as fast as it may, to a consumer that stops
// taking them: what our side holds stays near one message, the rest waits in the peer.
TEST(BeastUpstream, ASlowConsumerHoldsOneMessageAtATime) {
  constexpr int kMessages = 40;
  // 40 messages of 8 MiB make 320 MiB. Buffering them all would go far beyond the 96 MiB allowed
  // below, while a message or two with their buffers stay under it.
  constexpr std::size_t kSize = 8u << 20;
  const std::string big(kSize, 'x');
  LoopbackServer server([&](tcp::socket& socket) {
    websocket::stream<tcp::socket&> ws(socket);
    ws.accept();
    ws.binary(true);
    // A blocking write: when the socket buffers are full the peer's thread stops here, and that is
    // the back-pressure under test.
    for (int i = 0; i < kMessages; ++i) ws.write(boost::asio::buffer(big));
    ws.close(websocket::close_code::normal);
  });
  common::async::Runtime runtime(2);
  auto leg = open_on(runtime, server);
  ASSERT_NE(leg, nullptr);
  // One message is taken first, so the connection is known to be delivering before memory is
  // measured.
  auto first = runtime.spawn_future(leg->receive());
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  auto item = first.get();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->payload.size(), kSize);
  // Drops the 8 MiB just received, so that it is not part of the baseline. The peer's own string
  // lives in this process too, but existed before the measurement and does not count as growth.
  item->payload = std::string();
  const std::int64_t before = resident_bytes();
  std::this_thread::sleep_for(1500ms);  // the consumer is busy elsewhere; the peer keeps sending
  const std::int64_t growth = resident_bytes() - before;
  EXPECT_LT(growth, std::int64_t{96} << 20) << "held " << (growth >> 20) << " MiB while nobody read";

  // Every message still arrives, whole and in order, then the peer's close.
  int received = 1;
  bool closed = false;
  while (!closed) {
    auto next = runtime.spawn_future(leg->receive());
    ASSERT_EQ(next.wait_for(30s), std::future_status::ready);
    auto got = next.get();
    ASSERT_TRUE(got) << got.error().message();
    if (got->kind == WsMessage::Kind::close) {
      closed = true;
    } else if (got->kind == WsMessage::Kind::binary) {
      EXPECT_EQ(got->payload.size(), kSize);
      ++received;
    }
  }
  EXPECT_EQ(received, kMessages);
  leg->abort();
  EXPECT_EQ(server.failure, "");
}

// A peer that accepts and then neither reads nor answers a Close: a send given up (time-out,
// revocation) ends the connection, so the send returns and the wait is bounded.
TEST(BeastUpstream, AGivenUpSendToAPeerThatStopsReadingReturns) {
  struct Case {
    const char* name;
    WsMessage message;
  };
  const std::vector<Case> cases = {
      {"large message", WsMessage{WsMessage::Kind::binary, std::string(64u << 20, 'y'), std::nullopt}},
      {"close", WsMessage{WsMessage::Kind::close, "", CloseFrame{1000, "session_ended"}}},
  };
  for (const auto& c : cases) {
    std::promise<void> release;
    // Shared because the lambda is stored in a std::function, which needs a copyable callable, and
    // a plain future cannot be copied.
    auto released = release.get_future().share();
    LoopbackServer server([released](tcp::socket& socket) {
      websocket::stream<tcp::socket&> ws(socket);
      ws.accept();
      released.wait_for(20s);  // never reads
    });
    common::ManualClock clock;
    common::async::Runtime runtime(2);
    // However the case ends, the peer lets go first, so that nothing waits on it.
    struct Release {
      std::promise<void>& promise;
      ~Release() { promise.set_value(); }
    } on_exit{release};
    auto leg = open_on(runtime, server);
    ASSERT_NE(leg, nullptr) << c.name;
    auto sending = runtime.spawn_future(common::async::with_timeout(clock, 5s, leg->send(c.message)));
    // The time-out must be registered on the fake clock before time moves; an earlier advance
    // would not count towards its 5 s.
    ASSERT_TRUE(clock.wait_for_waiters(1)) << c.name;
    std::this_thread::sleep_for(100ms);  // the write is under way and blocked
    EXPECT_EQ(sending.wait_for(0s), std::future_status::timeout) << c.name << ": did not block";
    clock.advance(5s);
    ASSERT_EQ(sending.wait_for(10s), std::future_status::ready) << c.name << ": the send was not cut";
    const auto sent = sending.get();
    // Holds when the time-out gave no value, or when the send returned one that converts to true,
    // an error.
    EXPECT_TRUE(!sent || *sent) << c.name << ": a cut send reads as sent";
    // The connection is over: the next read ends instead of waiting for the silent peer.
    auto next = runtime.spawn_future(leg->receive());
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_FALSE(next.get()) << c.name;
  }
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
