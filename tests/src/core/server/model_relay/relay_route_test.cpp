// The relay's routes served by a real local server and relayed to the services fake: what the
// fake receives (token, headers, path), how answers come back over HTTP/1.1 and h2c, the auth
// retry and its back-off, the body ceiling, and a key revoked while the upstream is silent.
#include "src/core/server/model_relay/relay_route.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/async/runtime.h"
#include "common/async/timer.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/payload_fallback.h"
#include "common/clock/clock.h"
#include "src/core/server/model_relay/retained_sessions.h"
#include "src/core/server/model_relay/turn_stores.h"
#include "src/core/server/model_relay/ws_frames.h"
#include "src/core/server/model_relay/ws_relay_stats.h"
#include "src/core/server/model_relay/ws_session.h"
#include "src/core/server/otel_export/otlp_export.h"
#include "src/core/server/otel_export/turn_traces.h"
#include "tests/fakes/sanitizer_slowdown.h"
#include "tests/fakes/services_api/fake_services_api.h"
#include "tests/src/core/server/model_relay/log_capture.h"
#include "tests/src/core/server/raw_clients.h"
#include "tests/src/core/server/server_test_support.h"

namespace vellumo::core::server::model_relay {
namespace {

using namespace std::chrono_literals;
using tests::fakes::FakeServicesApi;
using tests::fakes::Hold;
using tests::fakes::ServicesAnswer;
using server::testing::Answer;

// Two whole server-sent events, each closed by its blank line. Tests look for response.created or
// response.completed to tell how far a stream has got, and the second marks it as finished:
// without it a turn is recorded as cut.
constexpr const char* kCompleted = "event: response.completed\ndata: {\"type\":\"response.completed\"}\n\n";
constexpr const char* kCreated = "event: response.created\ndata: {\"type\":\"response.created\"}\n\n";

// Numbers its tokens so that a test can tell which mint a request carries: the first is
// upstream-token-1, the second upstream-token-2. The counter is atomic because minting happens
// away from the test's thread.
class CountingMinter final : public UpstreamMinter {
 public:
  std::atomic<int> calls{0};
  asio::awaitable<std::expected<MintedToken, MinterError>> mint(AccountIdentity) override {
    const int n = ++calls;
    co_return MintedToken{"upstream-token-" + std::to_string(n), 3600, nullptr};
  }
};

enum class Protocol { h1, h2c };

// Starts a real server in front of the services fake for each test and runs the same test over
// HTTP/1.1 or h2c by parameter. The authority works on the manual clock, so its time moves when a
// test advances it and not by itself. Derived fixtures change the set-up through the last three
// fields.
class RelayRoutes : public ::testing::TestWithParam<Protocol> {
 protected:
  common::ManualClock clock;
  FakeServicesApi fake;
  std::shared_ptr<CountingMinter> minter = std::make_shared<CountingMinter>();
  common::async::Runtime auth_runtime{1};
  std::shared_ptr<RelayAuth> auth = RelayAuth::create(auth_runtime.executor(), clock, minter);
  std::unique_ptr<server::testing::RunningServer> server;
  std::shared_ptr<UpstreamWsConnector> ws_connector;  // Beast when none
  const common::Clock* ws_clock = nullptr;             // the system clock when none
  std::string services_url;                            // the fake's when empty

  // The fields are copied into the settings here, so a derived fixture must fill ws_connector,
  // ws_clock and services_url before it calls this; a later change has no effect on the running
  // server.
  void SetUp() override {
    RelaySettings settings;
    // The base URL ends in a slash here and not in the shared-client fixture; requests must reach
    // the same paths either way, with no doubled slash.
    settings.base_url = (services_url.empty() ? fake.base_url() : services_url) + "/";
    settings.authority = auth;
    settings.ws_connector = ws_connector;
    settings.clock = ws_clock;
    ServerContext context;
    context.relay_auth = auth;
    context.handlers = route_handlers_with_relay(RouteHandlers{}, settings);
    server = std::make_unique<server::testing::RunningServer>(std::move(context));
  }
  // Stops the server while the derived fixture's members still live. Left to the destructors, a
  // runtime declared in a derived class would go first, with the server still using its executor.
  void TearDown() override { server.reset(); }

  // The identity must be set before a ticket is asked for, and the ticket is exchanged for the
  // key. lease->key() is then what an agent presents as its bearer.
  std::shared_ptr<RelayKeyLease> issue_key() {
    auth->set_identity(AccountIdentity{"user-1", "session-1"});
    auto ticket = auth->launch_ticket();
    EXPECT_TRUE(ticket);
    auto lease = auth->issue_key(format_launch(*ticket));
    EXPECT_TRUE(lease);
    return *lease;
  }

  Answer send(const std::string& method, const std::string& target, std::map<std::string, std::string> headers,
              const std::string& body = "") {
    // GetParam needs a parameterised test. The lanes fixture's tests are plain TEST_F, so they
    // talk through their own clients instead of this method.
    if (GetParam() == Protocol::h2c) return server::testing::curl_h2(server->port, method, target, headers, body);
    return server::testing::http1(server->port, method, target, headers, body);
  }
};

TEST_P(RelayRoutes, APassThroughBearerAndOnlyTheAllowedHeadersReachTheServicesAndTheStreamComesBack) {
  fake.enqueue(FakeServicesApi::kResponsesPath, ServicesAnswer::sse({kCreated, kCompleted}));
  Answer answer = send("POST", "/v1/responses",
                       {{"x-api-key", "sk-agent-own"},
                        {"accept", "text/event-stream"},
                        {"x-secret-note", "not for the services"},
                        {"session-id", "s-1"},
                        {"x-client-request-id", "thread-1"},
                        {"content-type", "application/json"}},
                       R"({"model":"m","input":[]})");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, std::string(kCreated) + kCompleted);
  EXPECT_EQ(answer.headers["content-type"], "text/event-stream");

  auto seen = fake.requests_to(FakeServicesApi::kResponsesPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-agent-own");
  EXPECT_EQ(seen[0].header("session-id"), "s-1");
  EXPECT_EQ(seen[0].header("x-client-request-id"), "thread-1");
  EXPECT_EQ(seen[0].body, R"({"model":"m","input":[]})");
  // A header outside these names fails the test, which catches x-secret-note as well as the
  // agent's x-api-key, whose value has moved into authorization.
  for (const auto& name : seen[0].header_names()) {
    EXPECT_TRUE(name == "host" || name == "content-length" || name == "authorization" || name == "content-type" ||
                name == "user-agent" ||
                name == "accept" || name == "session-id" || name == "x-client-request-id")
        << name;
  }
  EXPECT_TRUE(fake.violations().empty());
}

// A traced turn: the services see the proxy span's trace context in place of the agent's own,
// then the finished span arrives once at the trace export, a child of the turn's span.
TEST_P(RelayRoutes, ATracedTurnSendsItsTraceparentUpstreamThenOneSpan) {
  common::async::Runtime export_runtime{1};
  // The exporter is set for the whole process and runs on this test's own runtime, so the previous
  // one is kept and put back at the end, before export_runtime is destroyed.
  auto previous = otel_export::set_span_exporter(std::make_shared<otel_export::OtlpSpanExporter>(
      export_runtime.executor(), otel_export::OtlpExportSettings{std::string(48, 'e'), "1.0"},
      [executor = export_runtime.executor()] { return utils::http_client::HttpClient::create(executor); }));
  // The parameter's number keeps the two protocol runs apart: turn-traced-0 over HTTP/1.1 and
  // turn-traced-1 over h2c, so the second finds no transport history from the first.
  const std::string turn = "turn-traced-" + std::to_string(static_cast<int>(GetParam()));
  ASSERT_TRUE(otel_export::register_turn_trace(turn));
  const auto context = otel_export::lookup_turn_trace(turn);
  ASSERT_TRUE(context);
  // The turn used the WebSocket transport before: this request is its fallback to HTTP.
  logging::ScopedRecordingSink reports;
  // Closing these statistics under the turn's id leaves a record that its WebSocket ended. The
  // HTTP request that follows is then counted as a fallback, which gives the span's
  // transport_fallback event and the one report counted below.
  WsRelayStats closed = ws_relay_stats_new();
  ws_stats_set_outcome(closed, WsRelayOutcome::vudod_close_frame);
  ws_relay_closed(closed, nullptr, turn);
  fake.enqueue(FakeServicesApi::kResponsesPath, ServicesAnswer::sse({kCreated, kCompleted}));
  Answer answer = send("POST", "/v1/responses",
                       {{"x-api-key", "sk-agent-own"},
                        {"x-vellumo-turn-id", turn},
                        {"traceparent", "00-11111111111111111111111111111111-2222222222222222-01"},
                        {"content-type", "application/json"}},
                       R"({"model":"m","input":[]})");
  EXPECT_EQ(answer.status, 200u);
  auto seen = fake.requests_to(FakeServicesApi::kResponsesPath);
  ASSERT_EQ(seen.size(), 1u);
  std::vector<std::string> traceparents;
  // Goes through the raw list instead of header(), so that a second traceparent would be seen: the
  // agent's own must be replaced, not sent beside the relay's.
  for (const auto& [name, value] : seen[0].headers)
    if (name == "traceparent") traceparents.push_back(value);
  ASSERT_EQ(traceparents.size(), 1u);
  const std::string prefix = "00-" + context->trace_id + "-";
  ASSERT_EQ(traceparents[0].rfind(prefix, 0), 0u) << traceparents[0];
  // A traceparent is version, 32-digit trace id, 16-digit span id and flags, joined by dashes. The
  // prefix is therefore 3 + 32 + 1 = 36 characters, and the span id takes the next 16.
  const std::string span_id = traceparents[0].substr(prefix.size(), 16);

  ASSERT_TRUE(fake.wait_for_requests_to(FakeServicesApi::kTracesPath, 1, 5000ms));
  auto exports = fake.requests_to(FakeServicesApi::kTracesPath);
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(exports[0].header("x-vellumo-otlp"), std::string(48, 'e'));
  auto span = nlohmann::json::parse(exports[0].body)["resourceSpans"][0]["scopeSpans"][0]["spans"][0];
  EXPECT_EQ(span["traceId"], context->trace_id);
  EXPECT_EQ(span["spanId"], span_id);
  EXPECT_EQ(span["parentSpanId"], context->parent_span_id);
  EXPECT_EQ(span["name"], "app.proxy /v1/responses");
  EXPECT_EQ(span["status"]["code"], 1);
  bool status_seen = false;
  for (const auto& attribute : span["attributes"])
    status_seen = status_seen || (attribute["key"] == "http.response.status_code" &&
                                  attribute["value"]["stringValue"] == "200");
  EXPECT_TRUE(status_seen);
  std::vector<std::string> events;
  for (const auto& event : span["events"]) events.push_back(event["name"]);
  EXPECT_EQ(events, (std::vector<std::string>{"transport_fallback", "first_byte", "stream_completed"}));
  std::size_t fallbacks = 0;
  for (const auto& report : reports.events()) fallbacks += report.failure.find("fell_back") != std::string::npos ||
                                                           report.failure.find("fell back") != std::string::npos;
  EXPECT_EQ(fallbacks, 1u);
  // Waits for something that must not come: a second export within 200 ms would mean the span was
  // ended or sent twice.
  EXPECT_FALSE(fake.wait_for_requests_to(FakeServicesApi::kTracesPath, 2, 200ms));
  otel_export::take_turn_trace(turn);
  otel_export::set_span_exporter(previous);
  EXPECT_TRUE(fake.violations().empty());
}

// Under load every info line costs every output (the console flushes each one, the window): a
// relayed request leaves one line at info, the request as it came in, and one summary line at debug
// (a turn's first request adds its own line at info, once).
TEST_P(RelayRoutes, ARelayedRequestLeavesItsInboundLineAtInfoAndOneSummaryLine) {
  model_relay::testing::LogCapture log;
  fake.enqueue(FakeServicesApi::kResponsesPath, ServicesAnswer::sse({kCreated, kCompleted}));
  Answer answer = send("POST", "/v1/responses", {{"x-api-key", "sk-agent-own"}},
                       R"({"model":"m","input":[{"type":"message","role":"user","content":"hi"}]})");
  ASSERT_EQ(answer.status, 200u);
  const std::string summary = "debug [agent-messages] upstream stream ended after 2 chunks/";
  // The summary may be written after the agent has its answer, so it is awaited for up to two
  // seconds (100 times 20 ms).
  for (int i = 0; i < 100 && !log.contains(summary); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(50ms);  // a line logged after the summary would show here
  std::vector<std::string> relay_lines;
  for (const auto& line : log.lines()) {
    if (line.starts_with("[agent-messages]")) relay_lines.push_back(line);
  }
  // The debug summary carries the same tag, so the count of one also relies on lines() leaving
  // debug lines out; contains() and count() match it with its level in front.
  ASSERT_EQ(relay_lines.size(), 1u) << log.text();
  EXPECT_TRUE(relay_lines[0].starts_with("[agent-messages] inbound request: method=POST path=/v1/responses "))
      << relay_lines[0];
  EXPECT_TRUE(relay_lines[0].ends_with(" has_x_api_key=true has_authorization=false turn_id_present=false"))
      << relay_lines[0];
  EXPECT_FALSE(log.contains("sk-agent-own")) << log.text();
  EXPECT_EQ(log.count(summary), 1u) << log.text();
  EXPECT_TRUE(log.contains("status=200 path=/v1/responses content_type=text/event-stream")) << log.text();
}

TEST_P(RelayRoutes, ARelayKeyIsReplacedByTheMintedTokenAndNeverLeavesTheMachine) {
  auto lease = issue_key();
  // The fake accepts the first minted token alone, so the 200 proves the exchange; the loop
  // further down then looks for the key's text in the headers that were sent.
  fake.require_bearer(FakeServicesApi::kResponsesPath, "upstream-token-1");
  fake.enqueue(FakeServicesApi::kResponsesPath, ServicesAnswer::sse({kCompleted}));
  Answer answer = send("POST", "/v1/responses",
                       {{"authorization", "Bearer " + lease->key()}, {"x-vellumo-turn-id", "turn-1"}}, "{}");
  EXPECT_EQ(answer.status, 200u);
  auto seen = fake.requests_to(FakeServicesApi::kResponsesPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-vellumo-turn-id"), "turn-1");
  for (const auto& [name, value] : seen[0].headers) EXPECT_EQ(value.find(lease->key()), std::string::npos) << name;
  EXPECT_TRUE(fake.violations().empty());

  // The same key without a turn is refused before anything is sent.
  Answer refused = send("POST", "/v1/responses", {{"authorization", "Bearer " + lease->key()}}, "{}");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "Missing x-vellumo-turn-id: relay-authenticated Responses calls must belong to a turn.");
  // The count is still one: the request without a turn was refused before it reached the services,
  // although its key is valid.
  EXPECT_EQ(fake.requests_to(FakeServicesApi::kResponsesPath).size(), 1u);
}

TEST_P(RelayRoutes, TwoRefusalsRelayTheSecond401AndHoldMintsBackForThirtySeconds) {
  auto lease = issue_key();
  fake.require_bearer(FakeServicesApi::kResponsesPath, "a-token-never-minted");
  const std::map<std::string, std::string> headers{{"authorization", "Bearer " + lease->key()},
                                                   {"x-vellumo-turn-id", "turn-2"}};
  // The first request uses upstream-token-1, is refused, mints upstream-token-2 and is refused
  // again: two requests, two mints, and the second 401 goes to the agent. The request after it
  // finds minting held back, so both counts stay at two and the answer is the relay's own
  // session-ended body.
  Answer first = send("POST", "/v1/responses", headers, "{}");
  EXPECT_EQ(first.status, 401u);
  EXPECT_EQ(fake.requests_to(FakeServicesApi::kResponsesPath).size(), 2u);
  EXPECT_EQ(minter->calls.load(), 2);

  Answer held = send("POST", "/v1/responses", headers, "{}");
  EXPECT_EQ(held.status, 401u);  // the hold-back counts as a refused session
  EXPECT_NE(held.body.find("invalid_scoped_token"), std::string::npos);
  EXPECT_EQ(fake.requests_to(FakeServicesApi::kResponsesPath).size(), 2u);
  EXPECT_EQ(minter->calls.load(), 2);

  // One second past the thirty of the hold-back. The authority reads this manual clock, so until
  // here no real delay could have ended the hold. The next request repeats the whole cycle and
  // takes both counts from two to four.
  clock.advance(31s);
  send("POST", "/v1/responses", headers, "{}");  // minted again, refused twice again
  EXPECT_EQ(minter->calls.load(), 4);
  EXPECT_EQ(fake.requests_to(FakeServicesApi::kResponsesPath).size(), 4u);
}

TEST_P(RelayRoutes, TheCompactPathReachesTheServicesAtItsOwnPathAndOtherSubPathsAreNotFound) {
  fake.enqueue(FakeServicesApi::kCompactPath, ServicesAnswer::json(200, R"({"output":[]})"));
  Answer compact = send("POST", "/v1/responses/compact", {{"x-api-key", "sk-own"}}, "{}");
  EXPECT_EQ(compact.status, 200u);
  EXPECT_EQ(compact.body, R"({"output":[]})");
  EXPECT_EQ(fake.requests_to(FakeServicesApi::kCompactPath).size(), 1u);

  Answer fresh = send("POST", "/v1/responses/fresh", {{"x-api-key", "sk-own"}}, "{}");
  EXPECT_EQ(fresh.status, 404u);
  // Counts the fake's requests on whatever path, so the 404 is known to be the relay's own: the
  // one request is the compact call above.
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_P(RelayRoutes, TheModelsRouteKeepsTheQueryAndRelaysTheAnswer) {
  fake.enqueue(FakeServicesApi::kModelsPath, ServicesAnswer::json(200, R"({"models":["m"]})"));
  Answer answer = send("GET", "/v1/models?client_version=1.2", {{"authorization", "Bearer sk-own"}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"models":["m"]})");
  auto seen = fake.requests_to(FakeServicesApi::kModelsPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/models?client_version=1.2");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-own");

  Answer missing = send("GET", "/v1/models", {});
  EXPECT_EQ(missing.status, 401u);
  EXPECT_EQ(missing.body, "Missing scoped token. Expected x-api-key or Authorization: Bearer.");
}

// The services get the agent's body byte for byte, whatever the pieces it was read in (one,
// exactly the server's chunk, one byte past it, many).
TEST_P(RelayRoutes, TheBodyReachesTheServicesByteForByteAtEverySize) {
  // The JSON around the text adds 24 bytes, so 16350, 16351 and 16352 give bodies of 16374, 16375
  // and 16376 bytes, one on either side of the middle size.
  for (std::size_t text_size : {std::size_t{1}, std::size_t{16350}, std::size_t{16351}, std::size_t{16352},
                                std::size_t{40000}, std::size_t{200000}}) {
    std::string text(text_size, 'x');
    // Gives a pattern in place of a run of one letter, so that a lost, repeated or swapped piece
    // shows. Steps of 7 visit all 26 letters before repeating, and i / 26 shifts the next round by
    // one: index 0 is 'a', 1 is 'h', 26 is 'b'.
    for (std::size_t i = 0; i < text_size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    const std::string body = R"({"model":"m","input":")" + text + R"("})";
    const bool chunked_ways[] = {false, true};
    for (bool chunked : chunked_ways) {
      // Chunked transfer coding belongs to HTTP/1.1; HTTP/2 has its own framing, so that
      // combination is left out.
      if (chunked && GetParam() == Protocol::h2c) continue;
      fake.enqueue(FakeServicesApi::kResponsesPath, ServicesAnswer::sse({kCompleted}));
      Answer answer = GetParam() == Protocol::h2c
                          ? send("POST", "/v1/responses", {{"x-api-key", "sk-own"}}, body)
                          : server::testing::Http1Client(server->port)
                                .send("POST", "/v1/responses", {{"x-api-key", "sk-own"}}, body, chunked);
      EXPECT_EQ(answer.status, 200u) << body.size() << (chunked ? " chunked" : "");
      auto seen = fake.requests_to(FakeServicesApi::kResponsesPath);
      ASSERT_FALSE(seen.empty());
      // Compared with == inside EXPECT_TRUE, so that a mismatch prints the sizes and not up to
      // 200000 bytes of text.
      EXPECT_TRUE(seen.back().body == body) << body.size() << (chunked ? " chunked" : "") << ": "
                                            << seen.back().body.size() << " bytes arrived";
    }
  }
}

TEST_P(RelayRoutes, AStreamWithoutCompletionRecordsTheTurnStop) {
  fake.enqueue(FakeServicesApi::kResponsesPath, ServicesAnswer::sse({kCreated}));
  Answer answer = send("POST", "/v1/responses", {{"x-api-key", "sk-own"}, {"x-vellumo-turn-id", "turn-cut"}}, "{}");
  EXPECT_EQ(answer.body, kCreated);
  // Taking the stop removes it, as the second call shows with null. That also lets the h2c run use
  // the same turn id with nothing left over from the first.
  EXPECT_EQ(take_recorded_agent_turn_stop("turn-cut").dump(), R"({"code":"gateway_stream_failed"})");
  EXPECT_TRUE(take_recorded_agent_turn_stop("turn-cut").is_null());
}

// The application's relay shares one upstream client: requests after the first reuse its connection.
class RelayRoutesSharedClient : public RelayRoutes {
 protected:
  common::async::Runtime client_runtime{1};
  void SetUp() override {
    RelaySettings settings;
    settings.base_url = fake.base_url();
    // The relay takes its upstream client from here. The factory is made once for the fixture's
    // life, on client_runtime, which is what lets a connection survive from one request to the
    // next.
    settings.make_client = shared_upstream_client(client_runtime.executor());
    ServerContext context;
    context.handlers = route_handlers_with_relay(RouteHandlers{}, settings);
    server = std::make_unique<server::testing::RunningServer>(std::move(context));
  }
};

TEST_P(RelayRoutesSharedClient, LaterRequestsReuseTheServicesConnection) {
  for (int i = 0; i < 3; ++i) {
    fake.enqueue(FakeServicesApi::kResponsesPath, ServicesAnswer::sse({kCompleted}));
    Answer answer = send("POST", "/v1/responses", {{"x-api-key", "sk-own"}}, "{}");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_NE(answer.body.find("response.completed"), std::string::npos);
  }
  EXPECT_EQ(fake.requests_to(FakeServicesApi::kResponsesPath).size(), 3u);
  EXPECT_EQ(fake.connections_accepted(), 1u);
}

std::string post_head(const std::string& path, std::size_t length, const std::string& extra);

// The application's serving: connections on the runtime's lanes (an io_context and a thread
// each), each request on its lane's client, which runs on the lane's strand itself.
class RelayRoutesOnLanes : public RelayRoutes {
 protected:
  common::async::Runtime lane_runtime{1, "lanes-rt", {}, 3};
  std::shared_ptr<ConnectionLanes> lanes = ConnectionLanes::of_runtime(lane_runtime);
  // What one call of make_client saw. lane stays empty when the executor belongs to no lane, and
  // client is kept just to compare addresses, not to be used.
  struct Pick {
    std::optional<std::size_t> lane;
    bool on_lane_strand = false;
    const void* client = nullptr;
    std::thread::id thread;
  };
  // Guards picks: the entries are written on lane threads and read from the test's thread.
  std::mutex mutex;
  std::vector<Pick> picks;

  void SetUp() override {
    RelaySettings settings;
    settings.base_url = fake.base_url();
    // Made once and captured, so that the clients it keeps for the lanes are the same from request
    // to request. The wrapper records the call and returns what inner gave, unchanged.
    auto inner = lane_upstream_client(lanes, lane_runtime.executor());
    settings.make_client = [this, inner](asio::any_io_executor executor) {
      auto client = inner(executor);
      Pick pick;
      pick.lane = lanes->lane_of(executor);
      // Must be asked here, inside the call: the strand test and the thread id describe the thread
      // that is running make_client. The && also keeps an empty lane from being dereferenced.
      pick.on_lane_strand = pick.lane && lanes->strand(*pick.lane).running_in_this_thread();
      pick.client = client.get();
      pick.thread = std::this_thread::get_id();
      std::lock_guard lock(mutex);
      picks.push_back(pick);
      return client;
    };
    ServerContext context;
    context.handlers = route_handlers_with_relay(RouteHandlers{}, settings);
    ServerOptions options;
    options.lanes = lanes;
    server = std::make_unique<server::testing::RunningServer>(std::move(context), std::move(options));
  }
  void TearDown() override { server.reset(); }
};

TEST_F(RelayRoutesOnLanes, RequestsOfOneConnectionRunOnItsLaneAndReuseOneServicesConnection) {
  server::testing::Http1Client agent(server->port);
  for (int i = 0; i < 3; ++i) {
    fake.enqueue(FakeServicesApi::kResponsesPath, ServicesAnswer::sse({kCreated, kCompleted}));
    Answer answer = agent.send("POST", "/v1/responses", {{"x-api-key", "sk-own"}}, "{}");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, std::string(kCreated) + kCompleted);
  }
  EXPECT_EQ(fake.connections_accepted(), 1u);
  std::lock_guard lock(mutex);
  ASSERT_EQ(picks.size(), 3u);
  for (const Pick& pick : picks) {
    ASSERT_TRUE(pick.lane.has_value());
    EXPECT_EQ(*pick.lane, *picks[0].lane);
    EXPECT_TRUE(pick.on_lane_strand);
    EXPECT_EQ(pick.client, picks[0].client);
    EXPECT_EQ(pick.thread, picks[0].thread);
  }
}

TEST_F(RelayRoutesOnLanes, ConnectionsAtOnceGoOnDifferentLanesWithClientsOfTheirOwn) {
  // Each agent connection holds its request open (the services hold the answer) while the next
  // connects, so each is counted on its lane when the next one is placed.
  std::vector<std::shared_ptr<Hold>> holds;
  // The sockets stay open in the vector until the test ends. Were one closed early, its lane would
  // count as free and the next connection could land on it.
  std::vector<std::unique_ptr<server::testing::RawSocket>> agents;
  for (std::size_t i = 0; i < lanes->size(); ++i) {
    auto hold = std::make_shared<Hold>();
    ServicesAnswer answer = ServicesAnswer::sse({kCreated, kCompleted});
    // Hold number 0 stops the services before the first frame, so the request is under way with
    // none of the stream's events sent.
    answer.holds[0] = hold;
    fake.enqueue(FakeServicesApi::kResponsesPath, answer);
    agents.push_back(std::make_unique<server::testing::RawSocket>(server->port));
    ASSERT_TRUE(agents.back()->send(post_head("/v1/responses", 2, "x-api-key: sk-own\r\n") + "{}"));
    ASSERT_TRUE(hold->wait_reached(10s));
    holds.push_back(hold);
  }
  for (std::size_t i = 0; i < lanes->size(); ++i) EXPECT_EQ(lanes->open_connections(i), 1u) << "lane " << i;
  for (auto& hold : holds) hold->release();
  for (auto& agent : agents) {
    std::string answer;
    for (int i = 0; i < 100 && answer.find("response.completed\"}") == std::string::npos; ++i) {
      answer += agent->receive(65536, 100ms);
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("response.completed\"}"), std::string::npos) << answer;
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(picks.size(), lanes->size());
  std::set<std::size_t> used;
  std::set<const void*> clients;
  std::set<std::thread::id> threads;
  for (const Pick& pick : picks) {
    ASSERT_TRUE(pick.lane.has_value());
    EXPECT_TRUE(pick.on_lane_strand);
    used.insert(*pick.lane);
    clients.insert(pick.client);
    threads.insert(pick.thread);
  }
  // A set drops repeats, so a size equal to the number of lanes means that no lane, client or
  // thread served two of the connections.
  EXPECT_EQ(used.size(), lanes->size());
  EXPECT_EQ(clients.size(), lanes->size());
  EXPECT_EQ(threads.size(), lanes->size());
}

INSTANTIATE_TEST_SUITE_P(Protocols, RelayRoutesSharedClient, ::testing::Values(Protocol::h1, Protocol::h2c),
                         [](const auto& info) { return info.param == Protocol::h1 ? "http1" : "h2c"; });


INSTANTIATE_TEST_SUITE_P(Protocols, RelayRoutes, ::testing::Values(Protocol::h1, Protocol::h2c),
                         [](const auto& info) { return info.param == Protocol::h1 ? "http1" : "h2c"; });

// The tests that read raw HTTP/1.1 bytes off a socket get a suite of their own, which is then run
// for h1 alone.
class RelayRoutesHttp1 : public RelayRoutes {};

// Lines in extra must bring their own CRLF, since the final one added here closes the head. With
// an empty extra and a length of 2, the head ends in content-length: 2, CRLF, CRLF.
std::string post_head(const std::string& path, std::size_t length, const std::string& extra) {
  return "POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: " + std::to_string(length) + "\r\n" +
         extra + "\r\n";
}

TEST_P(RelayRoutesHttp1, AFrameReachesTheAgentWhileTheServicesHoldTheNext) {
  auto hold = std::make_shared<Hold>();
  ServicesAnswer answer = ServicesAnswer::sse({kCreated, kCompleted});
  // Hold number 1 sits between the two frames: response.created goes out and response.completed
  // waits for the release. A relay that gathered the whole answer first would leave the loop below
  // without its frame.
  answer.holds[1] = hold;
  fake.enqueue(FakeServicesApi::kResponsesPath, answer);
  server::testing::RawSocket agent(server->port);
  ASSERT_TRUE(agent.send(post_head("/v1/responses", 2, "x-api-key: sk-own\r\n") + "{}"));
  ASSERT_TRUE(hold->wait_reached(10s));
  std::string seen;
  for (int i = 0; i < 100 && seen.find("response.created\"}") == std::string::npos; ++i) {
    seen += agent.receive(65536, 100ms);
  }
  EXPECT_NE(seen.find("response.created\"}"), std::string::npos);
  EXPECT_EQ(seen.find("response.completed"), std::string::npos);
  hold->release();
  for (int i = 0; i < 100 && seen.find("0\r\n\r\n") == std::string::npos; ++i) seen += agent.receive(65536, 100ms);
  EXPECT_NE(seen.find("response.completed"), std::string::npos);
}

TEST_P(RelayRoutesHttp1, ARevocationWhileTheServicesAreSilentFailsTheBody) {
  auto lease = issue_key();
  auto hold = std::make_shared<Hold>();
  ServicesAnswer answer = ServicesAnswer::sse({kCreated, kCompleted});
  answer.holds[1] = hold;
  fake.enqueue(FakeServicesApi::kResponsesPath, answer);
  server::testing::RawSocket agent(server->port);
  ASSERT_TRUE(agent.send(post_head("/v1/responses", 2,
                                   "authorization: Bearer " + lease->key() + "\r\nx-vellumo-turn-id: turn-r\r\n") +
                         "{}"));
  ASSERT_TRUE(hold->wait_reached(10s));
  std::string seen;
  for (int i = 0; i < 100 && seen.find("response.created\"}") == std::string::npos; ++i) {
    seen += agent.receive(65536, 100ms);
  }
  // The first frame has arrived and the services are held, so it is the revocation that must end
  // the stream. The hold is released after the checks, or response.completed could finish the body
  // normally.
  auth->revoke_lease_keys(*lease, "test");
  std::string rest;
  EXPECT_TRUE(agent.wait_closed(10s, &rest));
  seen += rest;
  // The leading CRLF ties the zero to the start of a line, so a chunk size that merely ends in 0
  // is not taken for the last chunk.
  EXPECT_EQ(seen.find("\r\n0\r\n\r\n"), std::string::npos);  // no last chunk: the body failed
  hold->release();
}

// An agent that leaves while the services are silent ends the stream at once: its upstream
// transfer is cancelled rather than left waiting for the next frame.
TEST_P(RelayRoutesHttp1, AnAgentLeavingWhileTheServicesAreSilentEndsTheStream) {
  model_relay::testing::LogCapture log;
  auto hold = std::make_shared<Hold>();
  ServicesAnswer answer = ServicesAnswer::sse({kCreated, kCompleted});
  answer.holds[1] = hold;
  fake.enqueue(FakeServicesApi::kResponsesPath, answer);
  {
    // The socket lives in this block; its destructor at the closing brace is the agent leaving.
    // The frame is read first, so the relay has passed on exactly one chunk, the number in the log
    // line awaited below.
    server::testing::RawSocket agent(server->port);
    ASSERT_TRUE(agent.send(post_head("/v1/responses", 2, "x-api-key: sk-own\r\n") + "{}"));
    ASSERT_TRUE(hold->wait_reached(10s));
    std::string seen;
    for (int i = 0; i < 100 && seen.find("response.created\"}") == std::string::npos; ++i) {
      seen += agent.receive(65536, 100ms);
    }
    ASSERT_NE(seen.find("response.created\"}"), std::string::npos);
  }
  // With the agent gone, the log is where the test can see the stream end. It is polled for up to
  // ten seconds, and the hold is released after that, so the end cannot come from the services
  // finishing.
  const auto ended = [&] {
    for (const auto& line : log.lines()) {
      if (line.starts_with("[agent-messages] client disconnected after 1 chunks")) return true;
    }
    return false;
  };
  for (int i = 0; i < 200 && !ended(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ended()) << "the stream still waits on the silent services\n" << log.text();
  hold->release();
}

// The services' answer breaks off mid-body: the agent's body fails as well (no last chunk and
// the connection closed), so the agent never takes a cut answer for a whole one.
TEST_P(RelayRoutesHttp1, AServicesFailureMidStreamFailsTheAgentsBody) {
  // The 200 and the first frame are already out when the services' answer breaks off, so the
  // status can no longer tell the agent; an unfinished body is what does.
  fake.enqueue(FakeServicesApi::kResponsesPath, ServicesAnswer::cut(200, kCreated));
  server::testing::RawSocket agent(server->port);
  ASSERT_TRUE(agent.send(post_head("/v1/responses", 2, "x-api-key: sk-own\r\n") + "{}"));
  std::string seen;
  EXPECT_TRUE(agent.wait_closed(10s, &seen));
  EXPECT_NE(seen.find("HTTP/1.1 200 OK"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\r\n0\r\n\r\n"), std::string::npos) << seen;
}

// The ceiling: exactly 128 MiB is forwarded, one byte more gets each of the three refusals.
TEST_P(RelayRoutesHttp1, TheBodyCeilingForwardsItsLimitAndRefusesOneByteMore) {
  const std::string limit(kResponsesBodyCeiling, 'a');
  fake.enqueue(FakeServicesApi::kResponsesPath, ServicesAnswer::sse({kCompleted}));
  Answer forwarded = server::testing::http1(server->port, "POST", "/v1/responses", {{"x-api-key", "sk-own"}}, limit);
  EXPECT_EQ(forwarded.status, 200u);
  auto seen = fake.requests_to(FakeServicesApi::kResponsesPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body_size, kResponsesBodyCeiling);

  // The refusal's form goes by the request: a turn id gives the 400 JSON answer and a recorded
  // stop, an event-stream accept without a turn gives a 200 stream with an error event, and
  // neither gives the plain 413.
  const std::string over = limit + "a";
  Answer with_turn = server::testing::http1(server->port, "POST", "/v1/responses",
                                    {{"x-api-key", "sk-own"}, {"x-vellumo-turn-id", "turn-big"}}, over);
  EXPECT_EQ(with_turn.status, 400u);
  EXPECT_EQ(with_turn.body,
            R"({"error_code":"payload_too_large","message":"This chat is too large to send.","reason":"http_body_limit","request_id":"local-proxy","retryable":false})");
  // The turn's stop says why, so the WebSocket fallback of the same turn can clear it.
  EXPECT_EQ(take_recorded_agent_turn_stop("turn-big").dump(),
            R"({"code":"payload_too_large","reason":"http_body_limit","retryable":false})");
  Answer event_stream = server::testing::http1(server->port, "POST", "/v1/responses",
                                       {{"x-api-key", "sk-own"}, {"accept", "text/event-stream"}}, over);
  EXPECT_EQ(event_stream.status, 200u);
  EXPECT_NE(event_stream.body.find("request_too_large"), std::string::npos);
  Answer plain = server::testing::http1(server->port, "POST", "/v1/responses", {{"x-api-key", "sk-own"}}, over);
  EXPECT_EQ(plain.status, 413u);
  EXPECT_EQ(plain.body, "request body too large");
  EXPECT_EQ(fake.requests_to(FakeServicesApi::kResponsesPath).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Http1, RelayRoutesHttp1, ::testing::Values(Protocol::h1));

// ---- An agent that leaves before the answer head ---------------------------------------------

std::size_t open_descriptors() {
  std::size_t count = 0;
  // Reading /proc/self/fd opens a descriptor that is itself listed. It is counted in each call
  // alike, so the difference between two calls is not affected. The path exists on Linux.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// How an agent leaves a request whose answer head has not come.
enum class Leaving { http1_close, h2_stream_reset, h2_connection_close };

struct LeavingCase {
  Leaving how;
  // Becomes the test's name, so it must be unique among the cases and made of letters, digits and
  // underscores.
  const char* name;
  // Connections served on lanes, each request on its lane's client (as the application serves).
  bool on_lanes = false;
};

// The application's set-up: one shared upstream client.
class RelayAbandoned : public ::testing::TestWithParam<LeavingCase> {
 protected:
  FakeServicesApi fake;
  common::async::Runtime client_runtime{1, "abandon-rt", {}, 2};
  std::unique_ptr<server::testing::RunningServer> server;

  void SetUp() override {
    RelaySettings settings;
    settings.base_url = fake.base_url();
    ServerOptions options;
    if (GetParam().on_lanes) {
      options.lanes = ConnectionLanes::of_runtime(client_runtime);
      settings.make_client = lane_upstream_client(options.lanes, client_runtime.executor());
    } else {
      settings.make_client = shared_upstream_client(client_runtime.executor());
    }
    ServerContext context;
    context.handlers = route_handlers_with_relay(RouteHandlers{}, settings);
    server = std::make_unique<server::testing::RunningServer>(std::move(context), std::move(options));
  }
  void TearDown() override { server.reset(); }

  // Sends one responses request the services never answer, then leaves as the case says once the
  // services have the request.
  void send_and_leave(Leaving how, std::size_t already_seen) {
    // The agent must not leave before its request has reached the services, or there would be no
    // upstream request to give up. The fake's count runs on over the whole test, hence one more
    // than already_seen.
    const auto wait_seen = [&] {
      ASSERT_TRUE(fake.wait_for_requests_to(FakeServicesApi::kResponsesPath, already_seen + 1, 10s));
    };
    if (how == Leaving::http1_close) {
      server::testing::RawSocket agent(server->port);
      ASSERT_TRUE(agent.send(post_head("/v1/responses", 2, "x-api-key: sk-own\r\n") + "{}"));
      wait_seen();
      return;  // the socket closes here
    }
    server::testing::RawH2Client agent(server->port);
    // HEADERS go out without the end flag, then DATA with it closes the agent's side. The request
    // is complete, so what follows is the agent giving up and not an unfinished upload.
    agent.send_request(1, "POST", "/v1/responses", false, {{"x-api-key", "sk-own"}, {"content-length", "2"}});
    agent.send_frame(server::testing::RawH2Client::kData, server::testing::RawH2Client::kEndStream, 1, "{}");
    wait_seen();
    if (how == Leaving::h2_stream_reset) {
      // The length is given because the text starts with zero bytes, at which a plain C string
      // would end. The four bytes are the error code 8, high byte first.
      const std::string cancel("\x00\x00\x00\x08", 4);  // CANCEL
      agent.send_frame(server::testing::RawH2Client::kRstStream, 0, 1, cancel);
      // The connection stays open: only the stream was given up.
      ASSERT_TRUE(fake.wait_for_abandoned(fake.abandoned_count() + 1, 10s));
    }
  }
};

// The services never answer; the agent leaves. Its request must end there: the services see the
// relay give it up, and the descriptors it held come back (left behind, a few hundred such
// requests stopped the whole server).
TEST_P(RelayAbandoned, TheRequestEndsAndItsDescriptorsComeBack) {
  const Leaving how = GetParam().how;
  // One request first, so that what stays for the process's life (the shared client) is counted.
  fake.enqueue(FakeServicesApi::kResponsesPath, ServicesAnswer::sse({kCompleted}));
  ASSERT_EQ(server::testing::http1(server->port, "POST", "/v1/responses", {{"x-api-key", "sk-own"}}, "{}").status,
            200u);
  const std::size_t before = open_descriptors();
  constexpr std::size_t kLeaving = 8;
  for (std::size_t i = 0; i < kLeaving; ++i) {
    fake.enqueue(FakeServicesApi::kResponsesPath, ServicesAnswer::silent());
    // i + 1 counts the first, answered request too: for i = 0 the fake has seen one request and
    // must reach two.
    send_and_leave(how, i + 1);
  }
  EXPECT_TRUE(fake.wait_for_abandoned(kLeaving, 10s)) << fake.abandoned_count() << " of " << kLeaving;
  std::size_t now = open_descriptors();
  // Descriptors may close a little after the services see the request given up, so the count is
  // polled for up to five seconds. One extra is tolerated; eight requests that each kept a
  // descriptor would stay well above it.
  for (int i = 0; i < 200 && now > before + 1; ++i) {
    std::this_thread::sleep_for(25ms);
    now = open_descriptors();
  }
  EXPECT_LE(now, before + 1);
  // The server still answers.
  EXPECT_EQ(server::testing::http1(server->port, "GET", "/health").status, 200u);
}

INSTANTIATE_TEST_SUITE_P(Leaving, RelayAbandoned,
                         ::testing::Values(LeavingCase{Leaving::http1_close, "http1_close"},
                                           LeavingCase{Leaving::h2_stream_reset, "h2_stream_reset"},
                                           LeavingCase{Leaving::h2_connection_close, "h2_connection_close"},
                                           LeavingCase{Leaving::http1_close, "http1_close_on_lanes", true},
                                           LeavingCase{Leaving::h2_stream_reset, "h2_stream_reset_on_lanes", true},
                                           LeavingCase{Leaving::h2_connection_close, "h2_connection_close_on_lanes",
                                                       true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same holds over h2c: a frame is a DATA frame, a failed body a RST_STREAM.
class RelayRoutesH2c : public RelayRoutes {
 protected:
  // Stream 1 is fixed, so an agent can post once per connection. headers is taken by value because
  // content-length is added to it.
  void post(server::testing::RawH2Client& agent, std::vector<std::pair<std::string, std::string>> headers) {
    headers.emplace_back("content-length", "2");
    agent.send_request(1, "POST", "/v1/responses", false, headers);
    agent.send_frame(server::testing::RawH2Client::kData, server::testing::RawH2Client::kEndStream, 1, "{}");
  }
  // Stops at the frame, at the end of the connection or after a hundred reads, whichever comes
  // first. It reports nothing itself: callers check the body afterwards.
  static void read_until_created(server::testing::RawH2Client& agent) {
    for (int i = 0; i < 100 && agent.answer(1).body.find("response.created\"}") == std::string::npos; ++i) {
      if (!agent.read_frame(100ms) && agent.connection_ended()) break;
    }
  }
};

TEST_P(RelayRoutesH2c, AFrameReachesTheAgentWhileTheServicesHoldTheNext) {
  auto hold = std::make_shared<Hold>();
  ServicesAnswer answer = ServicesAnswer::sse({kCreated, kCompleted});
  answer.holds[1] = hold;
  fake.enqueue(FakeServicesApi::kResponsesPath, answer);
  server::testing::RawH2Client agent(server->port);
  post(agent, {{"x-api-key", "sk-own"}});
  ASSERT_TRUE(hold->wait_reached(10s));
  read_until_created(agent);
  EXPECT_NE(agent.answer(1).body.find("response.created\"}"), std::string::npos);
  EXPECT_EQ(agent.answer(1).body.find("response.completed"), std::string::npos);
  EXPECT_FALSE(agent.answer(1).ended);
  hold->release();
  const auto& done = agent.read_answer(1);
  EXPECT_TRUE(done.ended);
  EXPECT_NE(done.body.find("response.completed"), std::string::npos);
}

TEST_P(RelayRoutesH2c, ARevocationWhileTheServicesAreSilentFailsTheBody) {
  auto lease = issue_key();
  auto hold = std::make_shared<Hold>();
  ServicesAnswer answer = ServicesAnswer::sse({kCreated, kCompleted});
  answer.holds[1] = hold;
  fake.enqueue(FakeServicesApi::kResponsesPath, answer);
  server::testing::RawH2Client agent(server->port);
  post(agent, {{"authorization", "Bearer " + lease->key()}, {"x-vellumo-turn-id", "turn-r2"}});
  ASSERT_TRUE(hold->wait_reached(10s));
  read_until_created(agent);
  ASSERT_NE(agent.answer(1).body.find("response.created\"}"), std::string::npos);
  auth->revoke_lease_keys(*lease, "test");
  const auto& failed = agent.read_answer(1);
  EXPECT_FALSE(failed.ended);  // no END_STREAM: the body failed
  EXPECT_TRUE(failed.reset.has_value() || failed.connection_ended);
  EXPECT_EQ(failed.body.find("response.completed"), std::string::npos);
  hold->release();
}

// A body at the ceiling fits the connection's flow-control window: it is forwarded whole.
TEST_P(RelayRoutesH2c, TheBodyCeilingIsForwarded) {
  fake.enqueue(FakeServicesApi::kResponsesPath, ServicesAnswer::sse({kCompleted}));
  Answer forwarded = server::testing::curl_h2(server->port, "POST", "/v1/responses", {{"x-api-key", "sk-own"}},
                                              std::string(kResponsesBodyCeiling, 'a'));
  EXPECT_EQ(forwarded.status, 200u);
  auto seen = fake.requests_to(FakeServicesApi::kResponsesPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body_size, kResponsesBodyCeiling);
}

INSTANTIATE_TEST_SUITE_P(H2c, RelayRoutesH2c, ::testing::Values(Protocol::h2c));

// ---- The WebSocket form ------------------------------------------------------------------

namespace websocket = boost::beast::websocket;

// The agent's side of a relayed WebSocket.
struct AgentWebSocket {
  // Declared before ws, which is built on it and must be destroyed first. The calls in this struct
  // block and do not need it to be run; a test that uses async_read has to run it itself.
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> ws{io};
  websocket::response_type answer;  // the relay's answer to the upgrade
  boost::system::error_code error;

  // Reports a failed connection or handshake through error, which a test checks before going on. A
  // declined upgrade shows there too, and answer then holds the relay's status and body.
  AgentWebSocket(std::uint16_t port, std::map<std::string, std::string> headers) {
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    ws.next_layer().connect(endpoint, error);
    if (error) return;
    // Set before the handshake, which calls the decorator to fill in the upgrade request. The
    // headers are captured by copy, so the decorator does not depend on the argument's life.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    ws.handshake(answer, "127.0.0.1", "/v1/responses", error);
  }
  std::string exchange(const std::string& text) {
    ws.text(true);
    ws.write(boost::asio::buffer(text), error);
    boost::beast::flat_buffer buffer;
    ws.read(buffer, error);
    return boost::beast::buffers_to_string(buffer.data());
  }
};

// Waits (bounded) until the fake has received a Close.
std::vector<std::pair<unsigned, std::string>> wait_for_close(FakeServicesApi& fake) {
  // Gives up after five seconds (200 times 25 ms) and returns what is there, possibly nothing, so
  // callers check the size before they look at an entry.
  for (int i = 0; i < 200 && fake.ws_closes().empty(); ++i) std::this_thread::sleep_for(25ms);
  return fake.ws_closes();
}

// Runs the WebSocket tests over HTTP/1.1 alone; the agent's handshake is an HTTP/1.1 upgrade
// whatever the parameter says.
class RelayWebSocket : public RelayRoutes {};

TEST_P(RelayWebSocket, MessagesGoBothWaysAndTheAgentsCloseReachesTheServices) {
  AgentWebSocket agent(server->port, {{"x-api-key", "sk-agent-own"}, {"x-vellumo-turn-id", "turn-ws"}});
  ASSERT_FALSE(agent.error) << agent.error.message();
  const std::string reply = agent.exchange(R"({"type":"response.create","model":"m"})");
  ASSERT_FALSE(agent.error) << agent.error.message();
  EXPECT_NE(reply.find("response.completed"), std::string::npos);
  EXPECT_EQ(fake.ws_messages(), std::vector<std::string>{R"({"type":"response.create","model":"m"})"});
  auto upgrades = fake.requests_to(FakeServicesApi::kResponsesPath);
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_TRUE(upgrades[0].websocket);
  EXPECT_EQ(upgrades[0].header("authorization"), "Bearer sk-agent-own");
  EXPECT_EQ(upgrades[0].header("x-api-key"), std::nullopt);

  agent.ws.close(websocket::close_code::normal, agent.error);
  auto closes = wait_for_close(fake);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].first, 1000u);
}

TEST_P(RelayWebSocket, AnAgentGoneAfterACancelClosesTheServicesLegWith4020) {
  // The cancel is recorded before the session starts, so the relay finds it when the agent's
  // connection drops. No Close frame comes from the agent, so the relay picks the code itself;
  // 4020 lies in the range WebSocket leaves to applications.
  record_agent_turn_cancel("turn-cancelled");
  {
    AgentWebSocket agent(server->port, {{"x-api-key", "sk-agent-own"}, {"x-vellumo-turn-id", "turn-cancelled"}});
    ASSERT_FALSE(agent.error) << agent.error.message();
    agent.exchange(R"({"type":"response.create"})");
    agent.ws.next_layer().close();  // gone without a closing handshake
  }
  auto closes = wait_for_close(fake);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], (std::pair<unsigned, std::string>{4020, "user_cancelled"}));
}

TEST_P(RelayWebSocket, AThreadBehindThePayloadWallIsSentToHttpWithANotice) {
  // The record is kept by thread id outside this fixture, so the test removes it at its end. The
  // request has to name the same thread in x-client-request-id for the relay to find it.
  logging::record_payload_fallback("thread-wall", "turn-wall", 1, 20 * 1048576,
                                   static_cast<std::uint8_t>(WallEvidence::payload_close));
  AgentWebSocket agent(server->port, {{"x-api-key", "sk-agent-own"},
                                      {"x-vellumo-turn-id", "turn-wall"},
                                      {"x-client-request-id", "thread-wall"}});
  EXPECT_EQ(agent.error, websocket::error::upgrade_declined);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_FALSE(take_recorded_agent_turn_transport_notice("turn-wall", std::string("thread-wall")).is_null());
  logging::forget_payload_fallback("thread-wall");
}

// The exported spans of the WebSocket relay, waited for (bounded) until `count` have arrived.
std::vector<nlohmann::json> exported_spans(FakeServicesApi& fake, std::size_t count) {
  (void)fake.wait_for_requests_to(FakeServicesApi::kTracesPath, count, 5000ms);
  // Takes the first span of each export request, which fits an exporter that sends one span at a
  // time. If fewer than count arrive in five seconds, the shorter list is returned and the
  // caller's size check fails.
  std::vector<nlohmann::json> spans;
  for (const auto& request : fake.requests_to(FakeServicesApi::kTracesPath))
    spans.push_back(nlohmann::json::parse(request.body)["resourceSpans"][0]["scopeSpans"][0]["spans"][0]);
  return spans;
}

// Reads the value as text, so a status is compared as a string such as "101". A missing attribute
// gives nullopt and therefore fails an equality check instead of throwing.
std::optional<std::string> span_attribute(const nlohmann::json& span, std::string_view key) {
  for (const auto& attribute : span["attributes"])
    if (attribute["key"] == key) return attribute["value"]["stringValue"].get<std::string>();
  return std::nullopt;
}

// A traced turn over the WebSocket transport: the services' handshake carries the upgrade span's
// trace context, and the span is exported once, when the session ends, with its statistics; a
// refused upgrade ends it with the refusal's status.
TEST_P(RelayWebSocket, ATracedTurnSendsItsTraceparentToTheServicesAndEndsOneSpan) {
  common::async::Runtime export_runtime{1};
  auto previous = otel_export::set_span_exporter(std::make_shared<otel_export::OtlpSpanExporter>(
      export_runtime.executor(), otel_export::OtlpExportSettings{std::string(48, 'e'), "1.0"},
      [executor = export_runtime.executor()] { return utils::http_client::HttpClient::create(executor); }));
  const std::string turn = "turn-ws-traced";
  ASSERT_TRUE(otel_export::register_turn_trace(turn));
  const auto context = otel_export::lookup_turn_trace(turn);
  ASSERT_TRUE(context);
  {
    // The session is opened and closed within this block because its span is exported at the end
    // of the session; without the close there would be no export to wait for.
    AgentWebSocket agent(server->port, {{"x-api-key", "sk-agent-own"},
                                        {"x-vellumo-turn-id", turn},
                                        {"traceparent", "00-11111111111111111111111111111111-2222222222222222-01"}});
    ASSERT_FALSE(agent.error) << agent.error.message();
    agent.exchange(R"({"type":"response.create","model":"m"})");
    agent.ws.close(websocket::close_code::normal, agent.error);
  }
  auto upgrades = fake.requests_to(FakeServicesApi::kResponsesPath);
  ASSERT_EQ(upgrades.size(), 1u);
  const std::string prefix = "00-" + context->trace_id + "-";
  const std::string traceparent = upgrades[0].header("traceparent").value_or("");
  ASSERT_EQ(traceparent.rfind(prefix, 0), 0u) << traceparent;
  auto spans = exported_spans(fake, 1);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["name"], "app.proxy.ws /v1/responses");
  EXPECT_EQ(spans[0]["traceId"], context->trace_id);
  EXPECT_EQ(spans[0]["spanId"], traceparent.substr(prefix.size(), 16));
  EXPECT_EQ(spans[0]["parentSpanId"], context->parent_span_id);
  EXPECT_EQ(span_attribute(spans[0], "http.response.status_code"), "101");
  EXPECT_EQ(span_attribute(spans[0], "ws.outcome"), "vudod_close_frame");
  EXPECT_EQ(span_attribute(spans[0], "ws.frames_up"), "2");  // the request and the Close

  // Refused (the thread is behind the payload wall): the span ends with the fallback's 426.
  logging::record_payload_fallback("thread-traced", turn, 1, 20 * 1048576,
                                   static_cast<std::uint8_t>(WallEvidence::payload_close));
  {
    AgentWebSocket refused(server->port, {{"x-api-key", "sk-agent-own"},
                                          {"x-vellumo-turn-id", turn},
                                          {"x-client-request-id", "thread-traced"}});
    EXPECT_EQ(refused.error, websocket::error::upgrade_declined);
  }
  logging::forget_payload_fallback("thread-traced");
  // The fake's count includes the first span, so two are awaited and the refused upgrade is at
  // index 1. The turn's trace is not taken until both have been exported.
  spans = exported_spans(fake, 2);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1]["name"], "app.proxy.ws /v1/responses");
  EXPECT_EQ(span_attribute(spans[1], "http.response.status_code"), "426");
  EXPECT_FALSE(fake.wait_for_requests_to(FakeServicesApi::kTracesPath, 3, 200ms));
  otel_export::take_turn_trace(turn);
  otel_export::set_span_exporter(previous);
}

// The agent stops reading while a large reply is relayed to it: the write to its leg blocks, and
// the key's revocation still ends the session, closing the services' leg.
TEST_P(RelayWebSocket, ARevocationCutsAWriteBlockedOnAnAgentThatStopsReading) {
  // 64 MiB (64 << 20 = 67108864 bytes), meant to be far more than the sockets' buffers on the way
  // can hold, so the relay cannot finish its write while the agent does not read.
  fake.set_ws_replies({std::string(64u << 20, 'r')});
  auto lease = issue_key();
  AgentWebSocket agent(server->port, {{"authorization", "Bearer " + lease->key()}, {"x-vellumo-turn-id", "turn-stuck"}});
  ASSERT_FALSE(agent.error) << agent.error.message();
  // A small receive window, so that the kernel cannot absorb the reply.
  agent.ws.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(4096), agent.error);
  ASSERT_FALSE(agent.error) << agent.error.message();
  agent.ws.text(true);
  agent.ws.write(boost::asio::buffer(std::string(R"({"type":"response.create"})")), agent.error);
  ASSERT_FALSE(agent.error) << agent.error.message();
  for (int i = 0; i < 200 && fake.ws_messages().empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(fake.ws_messages().size(), 1u);
  // The reply reaches the relay and its write to the agent starts, then blocks.
  for (int i = 0; i < 400 * tests::kSanitizerSlowdown && agent.ws.next_layer().available() == 0; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  // Bytes are waiting in the agent's socket and the test does not read them. The pause then lets
  // the buffers fill up, and the missing Close shows that the session is still open before the key
  // is revoked.
  ASSERT_GT(agent.ws.next_layer().available(), 0u);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fake.ws_closes().empty());
  auth->revoke_lease_keys(*lease, "test");
  auto closes = wait_for_close(fake);
  ASSERT_EQ(closes.size(), 1u) << "the blocked write held the session past the revocation";
  EXPECT_EQ(closes[0], (std::pair<unsigned, std::string>{1000, "session_ended"}));
}

// A retained process whose turn ends while its relayed WebSocket is idle.
class OneCellHooks final : public RetentionHooks {
 public:
  // Hands out the same cell for whatever request it is asked about, and refuses nothing, so the
  // test steers the session through the cell's binding alone.
  explicit OneCellHooks(std::shared_ptr<TurnCell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<TurnCell> note_request(std::string_view) override { return cell_; }
  bool refuse(std::string_view, RetainedStage) override { return false; }
  void latch(std::string_view, const RetainedLatchEvent&) override {}
  void trip_unrewritten_key() override {}
  void session_report(const std::optional<AccountIdentity>&, std::uint64_t) override {}

 private:
  std::shared_ptr<TurnCell> cell_;
};

TEST_P(RelayWebSocket, ARetainedTurnEndingClosesAnIdleSessionOnBothLegs) {
  // The retention hooks are process-wide, so the state is cleared before they are installed and
  // again at the end, where other tests would otherwise meet this cell.
  detail::reset_retained_state();
  auto cell = std::make_shared<TurnCell>();
  cell->set_binding("turn-retained", 3);
  ASSERT_TRUE(install_retention_hooks(std::make_shared<OneCellHooks>(cell)));
  // The id sent starts with "~", which is_valid_turn_id refuses; the services must see
  // turn-retained instead, the id bound in the cell.
  AgentWebSocket agent(server->port, {{"x-api-key", "sk-agent-own"},
                                      {"x-vellumo-turn-id", "~rp.0123456789abcdef0123456789abcdef"}});
  ASSERT_FALSE(agent.error) << agent.error.message();
  EXPECT_NE(agent.exchange(R"({"type":"response.create"})").find("response.completed"), std::string::npos);
  ASSERT_EQ(fake.requests_to(FakeServicesApi::kResponsesPath).at(0).header("x-vellumo-turn-id"), "turn-retained");

  // The agent sends nothing more: the turn's end alone closes the session.
  cell->set_binding(std::nullopt, 0);
  boost::beast::flat_buffer buffer;
  bool read_ended = false;
  // An asynchronous read, so that run_for can bound the wait: a blocking read would hang if the
  // session stayed open. restart clears a stopped state, in which run_for would return at once.
  agent.ws.async_read(buffer, [&](boost::system::error_code error, std::size_t) {
    agent.error = error;
    read_ended = true;
  });
  agent.io.restart();
  agent.io.run_for(10s);
  ASSERT_TRUE(read_ended) << "the session is still open";
  // This error means that a Close frame was received, as opposed to a dropped connection; reason()
  // then holds the relay's code and text.
  EXPECT_EQ(agent.error, websocket::error::closed) << agent.error.message();
  EXPECT_EQ(agent.ws.reason().code, 1000u);
  EXPECT_EQ(std::string(agent.ws.reason().reason.c_str()), "turn_end");
  auto closes = wait_for_close(fake);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], (std::pair<unsigned, std::string>{1000, "turn_end"}));
  detail::reset_retained_state();
}

// Opens the services' leg, then revokes the agent's key before the relay answers the agent.
class RevokingConnector final : public UpstreamWsConnector {
 public:
  // Runs between the services' answer to the handshake and the relay learning of it, a narrow
  // moment that a test could not hit reliably by timing from outside. Left empty, it is skipped.
  std::function<void()> after_open;
  asio::awaitable<std::expected<ConnectedUpstream, HandshakeError>> open(UpstreamWsRequest request) override {
    auto connector = beast_upstream_connector();
    auto open_awaitable = connector->open(std::move(request));
    auto opened = co_await std::move(open_awaitable);
    if (after_open) after_open();
    co_return opened;
  }
};

class RelayWebSocketRevoked : public RelayWebSocket {
 protected:
  std::shared_ptr<RevokingConnector> revoking = std::make_shared<RevokingConnector>();
  void SetUp() override {
    // Set before the base SetUp, which copies the connector into the relay's settings.
    ws_connector = revoking;
    RelayWebSocket::SetUp();
  }
};

TEST_P(RelayWebSocketRevoked, AKeyRevokedAfterTheServicesAcceptedEndsTheirLegAndRefusesTheAgent) {
  auto lease = issue_key();
  // Filled in before the agent connects, since the constructor below runs the whole handshake. It
  // captures by reference; lease and the fixture outlive that blocking call.
  revoking->after_open = [&] { auth->revoke_lease_keys(*lease, "test"); };
  AgentWebSocket agent(server->port, {{"authorization", "Bearer " + lease->key()}, {"x-vellumo-turn-id", "turn-rv"}});
  EXPECT_EQ(agent.error, websocket::error::upgrade_declined);
  auto closes = wait_for_close(fake);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], (std::pair<unsigned, std::string>{1000, "session_ended"}));
}

// Answers the first handshake with 401 and every later one with 503 (which the handshake loop
// retries after its delays).
class RefusingConnector final : public UpstreamWsConnector {
 public:
  std::atomic<int> opens{0};
  asio::awaitable<std::expected<ConnectedUpstream, HandshakeError>> open(UpstreamWsRequest) override {
    // ++opens returns the new count, so call one gives 401 and calls two, three and so on give
    // 503. The 401 starts the retry with the relay key; the 503s then keep that retry busy until a
    // deadline stops it.
    const unsigned status = ++opens == 1 ? 401u : 503u;
    HandshakeError refused;
    refused.response = HandshakeResponse{status, {}, "{}"};
    refused.text = "status " + std::to_string(status);
    co_return std::unexpected(std::move(refused));
  }
};

class RelayWebSocketRetry : public RelayWebSocket {
 protected:
  std::shared_ptr<RefusingConnector> connector = std::make_shared<RefusingConnector>();
  void SetUp() override {
    ws_connector = connector;
    ws_clock = &clock;
    RelayWebSocket::SetUp();
  }
};

TEST_P(RelayWebSocketRetry, TheRetryAfterA401EndsTwentySecondsAfterItStarted) {
  model_relay::testing::LogCapture log;
  auto lease = issue_key();
  // The handshake blocks, and this thread is needed to move the clock, so the agent connects on
  // another.
  auto agent = std::async(std::launch::async, [&] {
    return std::make_unique<AgentWebSocket>(
        server->port, std::map<std::string, std::string>{{"authorization", "Bearer " + lease->key()},
                                                         {"x-vellumo-turn-id", "turn-rd"}});
  });
  // However the test ends, the handshake then runs out of its budget and the agent's side returns.
  struct Unblock {
    // The object is declared after agent and so destroyed before it. That order matters: the
    // future from std::async waits in its destructor for the handshake, which can end once the
    // clock has been moved on.
    common::ManualClock& clock;
    ~Unblock() { clock.advance(1h); }
  } unblock{clock};
  // The second open belongs to the retry after the 401. The clock has not moved yet, so the twenty
  // seconds are counted from here.
  for (int i = 0; i < 200 && connector->opens < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(connector->opens, 2);
  // The retried handshake keeps meeting 503s: the loop would go on for its whole 45 seconds.
  for (int second = 1; second < 20; ++second) {
    // Both timers must be waiting again before the clock moves, or an advance could pass while the
    // loop is between two delays. Nineteen rounds bring the clock to 19 s; the advance after the
    // check brings it to 20 s.
    ASSERT_TRUE(clock.wait_for_waiters(2));  // the retry deadline and the loop's delay
    clock.advance(1s);
  }
  EXPECT_EQ(agent.wait_for(200ms), std::future_status::timeout) << "ended before its deadline";
  ASSERT_TRUE(clock.wait_for_waiters(2));
  clock.advance(1s);
  ASSERT_EQ(agent.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(agent.get()->error, websocket::error::upgrade_declined);
  EXPECT_TRUE(log.contains("handshake_auth_retry outcome=failed_again reason=retry_deadline")) << log.text();
}

// ---- Liveness on the services' leg, on the manual clock ---------------------------------

// What the relay sent as pings on the services' leg. The test's own probes (pings from the
// agent, relayed) never reach the services, so their pongs are no activity; with `mute` the
// relay's liveness pings are swallowed too, and the services never answer them.
struct PingLog {
  std::mutex mutex;
  std::vector<std::string> pings;
  bool mute = false;
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return pings;
  }
  std::size_t count(std::string_view payload) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(pings.begin(), pings.end(), payload));
  }
};

// Sits between the relay and the real leg: receive and abort pass straight through, and pings in
// send are noted and sometimes dropped.
class PingWatchingLeg final : public UpstreamWebSocket {
 public:
  PingWatchingLeg(std::shared_ptr<UpstreamWebSocket> inner, std::shared_ptr<PingLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  asio::awaitable<UpstreamWsItem> receive() override {
    auto receiving = inner_->receive();
    co_return co_await std::move(receiving);
  }
  asio::awaitable<boost::system::error_code> send(WsMessage message) override {
    if (message.kind == WsMessage::Kind::ping) {
      std::lock_guard lock(log_->mutex);
      log_->pings.push_back(message.payload);
      // Reports success for a ping that goes no further, so the relay takes it as sent and starts
      // waiting for the pong.
      if (log_->mute || message.payload.starts_with("probe-")) co_return boost::system::error_code{};
    }
    auto sending = inner_->send(std::move(message));
    co_return co_await std::move(sending);
  }
  void abort() override { inner_->abort(); }

 private:
  std::shared_ptr<UpstreamWebSocket> inner_;
  std::shared_ptr<PingLog> log_;
};

class PingWatchingConnector final : public UpstreamWsConnector {
 public:
  std::shared_ptr<PingLog> log = std::make_shared<PingLog>();
  asio::awaitable<std::expected<ConnectedUpstream, HandshakeError>> open(UpstreamWsRequest request) override {
    auto opening = beast_upstream_connector()->open(std::move(request));
    auto opened = co_await std::move(opening);
    // Wraps a leg that opened; a failed handshake has no socket and is handed on as it is.
    if (opened) opened->socket = std::make_shared<PingWatchingLeg>(opened->socket, log);
    co_return opened;
  }
};

class RelayWebSocketLiveness : public RelayWebSocket {
 protected:
  std::shared_ptr<PingWatchingConnector> watching = std::make_shared<PingWatchingConnector>();
  void SetUp() override {
    ws_connector = watching;
    ws_clock = &clock;
    RelayWebSocket::SetUp();
  }

  // Sends one message and gets its reply, so the session starts with fresh activity from the
  // services. That is why the first tick in the tests sends no ping. On a failed connection the
  // agent is returned early for the caller to check.
  std::unique_ptr<AgentWebSocket> open_session() {
    auto agent = std::make_unique<AgentWebSocket>(server->port, std::map<std::string, std::string>{
                                                                    {"x-api-key", "sk-agent-own"},
                                                                    {"x-vellumo-turn-id", "turn-live"}});
    if (agent->error) return agent;
    agent->exchange(R"({"type":"response.create"})");
    return agent;
  }

  // One liveness tick, once the session's ticker waits on the clock again; then the agent's own
  // ping crosses the relay, which shows the loop has handled the tick and still relays.
  void tick(AgentWebSocket& agent, int n) {
    // An advance made while the ticker is not waiting could be lost on it, so its wait is checked
    // first. The second check, after the advance, looks for the ticker to be armed again before
    // the probe is sent.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(kLivenessTick);
    ASSERT_TRUE(clock.wait_for_waiters(1));
    const std::string probe = "probe-" + std::to_string(n);
    agent.ws.ping(websocket::ping_data(probe.c_str()), agent.error);
    ASSERT_FALSE(agent.error) << agent.error.message();
    // Awaits the probe for up to ten seconds. The count must be exactly one, so n must not repeat
    // within a session.
    for (int i = 0; i < 400 && watching->log->count(probe) == 0; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(watching->log->count(probe), 1u) << "the session no longer relays at tick " << n;
  }
};

TEST_P(RelayWebSocketLiveness, AnsweredPingsKeepAnIdleSessionOpen) {
  model_relay::testing::LogCapture log;
  auto agent = open_session();
  ASSERT_FALSE(agent->error) << agent->error.message();
  // The services' reply was activity: the first tick sends nothing.
  tick(*agent, 1);
  EXPECT_EQ(watching->log->count(kLivenessMarker), 0u);
  // Tick 1 found the reply's activity; tick 2 is the first to find silence, so the first liveness
  // ping goes out here.
  tick(*agent, 2);
  EXPECT_EQ(watching->log->count(kLivenessMarker), 1u);
  for (int n = 3; n <= 10; ++n) tick(*agent, n);  // two minutes of silence, every ping answered
  EXPECT_GE(watching->log->count(kLivenessMarker), 2u);
  EXPECT_FALSE(log.contains("liveness ping unanswered")) << log.text();
  const std::string reply = agent->exchange(R"({"type":"response.create"})");
  ASSERT_FALSE(agent->error) << agent->error.message();
  EXPECT_NE(reply.find("response.completed"), std::string::npos);
  EXPECT_TRUE(fake.ws_closes().empty());
}

TEST_P(RelayWebSocketLiveness, APingUnansweredForSixtySecondsEndsTheSession) {
  model_relay::testing::LogCapture log;
  watching->log->mute = true;
  auto agent = open_session();
  ASSERT_FALSE(agent->error) << agent->error.message();
  tick(*agent, 1);  // the reply's activity
  tick(*agent, 2);  // the ping goes out, unanswered
  ASSERT_EQ(watching->log->count(kLivenessMarker), 1u);
  for (int n = 3; n <= 5; ++n) tick(*agent, n);  // 15, 30 and 45 seconds: still waiting for the pong
  // Still one: while a ping is unanswered the relay sends no other, so the sixty seconds run from
  // the first.
  EXPECT_EQ(watching->log->count(kLivenessMarker), 1u);
  EXPECT_FALSE(log.contains("liveness ping unanswered"));

  // Advances by hand, not through tick: this tick ends the session, so a probe would not come
  // through. With ticks of 15 s, the ping of tick 2 is now 4 x 15 = 60 s old.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(kLivenessTick);  // 60 seconds
  // A bounded read: a relay that never closes fails the test instead of hanging it.
  boost::beast::flat_buffer buffer;
  bool read = false;
  agent->ws.async_read(buffer, [&](boost::system::error_code error, std::size_t) {
    agent->error = error;
    read = true;
  });
  agent->io.restart();
  agent->io.run_for(10s);
  if (!read) {
    // Closing the socket makes the pending read fail, and the short run delivers its handler.
    // Otherwise the read would still refer to buffer and read when the test returns.
    agent->ws.next_layer().close();
    agent->io.run_for(1s);
  }
  ASSERT_TRUE(read) << "the session outlived its unanswered ping";
  EXPECT_EQ(agent->error, websocket::error::closed) << agent->error.message();
  EXPECT_EQ(agent->ws.reason().code, 1000u);
  EXPECT_TRUE(log.contains("liveness ping unanswered")) << log.text();
  EXPECT_EQ(watching->log->count(kLivenessMarker), 1u);
}

// ---- Services that never answer the upgrade, on a real socket ----------------------------

// A services peer on loopback that reads each upgrade's head and then either holds the
// connection without a word until destroyed, or closes it.
class MuteServices {
 public:
  enum class Act { hold, close };
  // Port 0 lets the system pick a free one, read back below for base_url. The thread starts in the
  // constructor's body, when the members it uses are already built.
  explicit MuteServices(Act act) : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, act] {
      // Owned by the thread's function, so the held connections close when the loop returns.
      std::vector<boost::asio::ip::tcp::socket> held;
      for (;;) {
        boost::asio::ip::tcp::socket socket(io_);
        boost::system::error_code error;
        acceptor_.accept(socket, error);
        // Checked before accepted is raised, so the destructor's own connection is not counted.
        if (error || stopping_) return;
        ++accepted;
        boost::beast::flat_buffer buffer;
        boost::beast::http::request<boost::beast::http::empty_body> upgrade;
        boost::beast::http::read(socket, buffer, upgrade, error);
        if (act == Act::hold) {
          held.push_back(std::move(socket));
        } else {
          socket.close(error);
        }
      }
    });
  }
  // The flag comes first, then a connection to itself wakes the blocking accept, then the thread
  // is joined. Without that connection the thread would stay in accept and the join would not
  // return.
  ~MuteServices() {
    stopping_ = true;
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ignored);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> accepted{0};

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

constexpr std::string_view kFallbackText =
    "Responses websocket relay is not enabled in this local proxy; falling back to HTTP.";

class RelayWebSocketMute : public RelayWebSocket {
 protected:
  std::unique_ptr<MuteServices> mute;
  // Puts the peer's address and the clock in place before the base SetUp copies them. A test must
  // call this before it connects, since server is null until then.
  void start(MuteServices::Act act) {
    mute = std::make_unique<MuteServices>(act);
    services_url = mute->base_url();
    ws_clock = &clock;
    RelayWebSocket::SetUp();
  }
  void SetUp() override {}  // each test starts the server against its own peer
  void TearDown() override {
    // The relay's connection to the peer ends before the peer is stopped.
    clock.advance(1h);
    // The hour on the clock lets the relay's pending timers run out; the server then stops here,
    // and the peer goes last.
    RelayWebSocket::TearDown();
    mute.reset();
  }
};

TEST_P(RelayWebSocketMute, ServicesThatCloseWithoutAnAnswerSendTheAgentToHttp) {
  model_relay::testing::LogCapture log;
  start(MuteServices::Act::close);
  AgentWebSocket agent(server->port, {{"x-api-key", "sk-agent-own"}, {"x-vellumo-turn-id", "turn-mute"}});
  EXPECT_EQ(agent.error, websocket::error::upgrade_declined) << agent.error.message();
  EXPECT_EQ(agent.answer.result_int(), 426u);
  EXPECT_EQ(agent.answer.body(), kFallbackText);
  // A close is treated as the services being unreachable: one connection, no second try, and the
  // agent is told to fall back.
  EXPECT_EQ(mute->accepted.load(), 1) << "a close without an answer is not retried";
  EXPECT_TRUE(log.contains("api websocket unreachable")) << log.text();
}

TEST_P(RelayWebSocketMute, ServicesThatNeverAnswerTimeOutAfterFifteenSeconds) {
  model_relay::testing::LogCapture log;
  start(MuteServices::Act::hold);
  auto agent = std::async(std::launch::async, [&] {
    return std::make_unique<AgentWebSocket>(
        server->port, std::map<std::string, std::string>{{"x-api-key", "sk-agent-own"}, {"x-vellumo-turn-id", "turn-mute"}});
  });
  // First the connection, then the timer: the clock may move once the peer has accepted and the
  // relay waits on its timeout. 14 s leave it one second short; one more makes 15.
  for (int i = 0; i < 400 && mute->accepted.load() < 1; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(mute->accepted.load(), 1);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(14s);
  EXPECT_EQ(agent.wait_for(200ms), std::future_status::timeout) << "gave up before fifteen seconds";
  clock.advance(1s);
  ASSERT_EQ(agent.wait_for(10s), std::future_status::ready);
  auto answered = agent.get();
  EXPECT_EQ(answered->error, websocket::error::upgrade_declined) << answered->error.message();
  EXPECT_EQ(answered->answer.result_int(), 426u);
  EXPECT_EQ(answered->answer.body(), kFallbackText);
  EXPECT_TRUE(log.contains("api websocket handshake timed out")) << log.text();
}

// These suites derive from a parameterised fixture, so each needs its own instantiation, or its
// tests would not run. h1 is the one value, as the upgrade used here belongs to HTTP/1.1.
INSTANTIATE_TEST_SUITE_P(Http1, RelayWebSocketMute, ::testing::Values(Protocol::h1));
INSTANTIATE_TEST_SUITE_P(Http1, RelayWebSocket, ::testing::Values(Protocol::h1));
INSTANTIATE_TEST_SUITE_P(Http1, RelayWebSocketRevoked, ::testing::Values(Protocol::h1));
INSTANTIATE_TEST_SUITE_P(Http1, RelayWebSocketRetry, ::testing::Values(Protocol::h1));
INSTANTIATE_TEST_SUITE_P(Http1, RelayWebSocketLiveness, ::testing::Values(Protocol::h1));

}  // namespace
}  // namespace vellumo::core::server::model_relay
