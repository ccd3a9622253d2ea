// The endpoint on the real listener, spoken to as an MCP client does, over HTTP/1.1 and over
// HTTP/2 with prior knowledge.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "src/core/server/mcp_route/mcp_route.h"
#include "tests/src/core/server/raw_clients.h"
#include "tests/src/core/server/server_test_support.h"
#include "tests/support/jsonrpc_id_cases.h"

namespace vellumo::core::server::mcp_route {
namespace {

namespace fs = std::filesystem;
namespace ea = external_agent;
using testing::Answer;

// SetUp writes these characters to the token file and post() sends them by default, so a request
// is authorized unless its test passes another authorization header or removes the file.
constexpr std::string_view kToken = "0123456789abcdef";

// The parameter of both fixtures. Helpers and streaming tests branch on it, so each expectation is
// checked over both protocols.
enum class Transport { h1, h2c };

// Gives each test its own temporary folder, server and manual clock. The usual pattern is to send
// a request, wait until the server side waits on clock_, change the files, then advance the clock.
// Advancing before the wait has begun could leave that wait without the step meant to end it, and
// the test would hang or fail.
class McpListenerTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mcp-listener-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and root_ can
    // take the name only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ASSERT_TRUE(ea::write_external_agent_token(root_ / "external-agent-token", kToken));
    // The front end accepts every prompt at once into thread "H".
    coordinator_ = std::make_shared<ea::PromptCoordinator>(
        [this](const ea::ExternalAgentPromptEvent& event) {
          {
            // The lock covers only the push and is released before resolve(), so the coordinator
            // is never called with this mutex held. Recording comes before answering: once a test
            // sees the effect of an accepted prompt, prompts() already contains it.
            std::lock_guard hold(prompts_mutex_);
            prompts_.push_back(event);
          }
          // coordinator_ is read through `this` when a prompt arrives, after make_shared's result
          // has been assigned. Capturing the shared pointer itself would make the coordinator own
          // itself. The "H" here must match the folder append_line() writes to, or the route would
          // watch a different thread.
          if (answer_prompts_) coordinator_->resolve(event.request_id, ea::PromptOutcome{ea::PromptOutcome::Kind::accepted, "H", "turn-1", ""});
        },
        clock_);
    // Each path lies under root_, so tests share no token, thread or connection state. The clock
    // is handed over as a pointer and stays owned by the fixture.
    ExternalAgentRoutes routes;
    routes.token_path = root_ / "external-agent-token";
    routes.threads_folder = root_ / "threads";
    routes.coordinator = coordinator_;
    routes.connections = std::make_shared<ea::ConnectionsStore>(root_ / "connections.json", clock_);
    routes.clock = &clock_;
    ServerContext context;
    context.handlers = route_handlers_with_external_agents(RouteHandlers{}, std::move(routes));
    server_ = std::make_unique<testing::RunningServer>(std::move(context));
  }
  void TearDown() override {
    // The server goes first, while the clock, the coordinator and the files its routes use still
    // exist; only then is the folder deleted.
    server_.reset();
    fs::remove_all(root_);
  }

  // Plays the part of the assistant writing to thread "H". The folder is made on the first call,
  // and append mode keeps earlier lines. The stream closes on return, so the line is in the file
  // before the test advances the clock for the next poll.
  void append_line(std::string_view line) {
    fs::create_directories(root_ / "threads" / "H");
    std::ofstream out(root_ / "threads" / "H" / "messages.jsonl", std::ios::app);
    out << line << '\n';
  }

  // Sends one request to /mcp and blocks until the whole answer is there. The defaults are added
  // only for absent keys, and the keys are compared as written, so callers must use lower-case
  // names: "Authorization" would be sent next to the default instead of replacing it.
  Answer post(std::map<std::string, std::string> headers, const std::string& body, const std::string& method = "POST") {
    if (!headers.count("authorization")) headers["authorization"] = "Bearer " + std::string(kToken);
    if (!headers.count("content-type")) headers["content-type"] = "application/json";
    if (GetParam() == Transport::h1) return testing::http1(server_->port, method, "/mcp", headers, body);
    return testing::curl_h2(server_->port, method, "/mcp", headers, body);
  }

  static Json json_of(const Answer& answer) { return Json::parse(answer.body); }

  fs::path root_;
  // Declared before server_, as is coordinator_: members are destroyed in reverse order, so both
  // outlive the server that uses them.
  common::ManualClock clock_;
  std::shared_ptr<ea::PromptCoordinator> coordinator_;
  // The prompts the front end was given: the sink runs on the server's threads, the test reads
  // them through `prompts()`.
  std::vector<ea::ExternalAgentPromptEvent> prompts() {
    // Returns a copy made under the lock, so a test can index the result while server threads may
    // still be adding prompts.
    std::lock_guard hold(prompts_mutex_);
    return prompts_;
  }
  // Guards prompts_, which the sink fills and prompts() copies. answer_prompts_ is atomic instead,
  // because it is read outside this lock.
  std::mutex prompts_mutex_;
  std::vector<ea::ExternalAgentPromptEvent> prompts_;
  // False: the front end leaves prompts unanswered (the slot stays taken while the route waits).
  std::atomic<bool> answer_prompts_{true};
  std::unique_ptr<testing::RunningServer> server_;
};

TEST_P(McpListenerTest, InitializeAndToolsListInBothShapes) {
  // A client that names an older protocol version gets that version back; the second request below
  // names none and gets 2025-06-18.
  auto first = post({}, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","clientInfo":{"name":"Cursor"}}})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers["content-type"], "application/json");
  const auto session = first.headers["mcp-session-id"];
  EXPECT_EQ(session.size(), 36u);
  const Json result = json_of(first)["result"];
  EXPECT_EQ(result["protocolVersion"], "2024-11-05");
  EXPECT_EQ(result["serverInfo"], Json::parse(R"({"name":"vellumo","version":"2.1.25"})"));
  EXPECT_EQ(result["capabilities"], Json::parse(R"({"tools":{}})"));
  // Every session identifier is new; an invented one on a later request changes nothing.
  auto second = post({{"mcp-session-id", "invented"}}, R"({"jsonrpc":"2.0","id":2,"method":"initialize"})");
  EXPECT_NE(second.headers["mcp-session-id"], session);
  EXPECT_EQ(json_of(second)["result"]["protocolVersion"], "2025-06-18");

  auto legacy = post({}, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  ASSERT_EQ(legacy.status, 200);
  const Json legacy_result = json_of(legacy)["result"];
  // The older result shape holds `tools` and nothing else. The next request names 2026-07-28 in
  // both its header and its _meta, and its result also carries ttlMs, cacheScope and resultType.
  EXPECT_EQ(legacy_result.size(), 1u);
  EXPECT_EQ(legacy_result["tools"][0]["name"], "vellumo");
  auto modern = post({{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/list"}},
                     R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})");
  ASSERT_EQ(modern.status, 200) << modern.body;
  const Json modern_result = json_of(modern)["result"];
  EXPECT_EQ(modern_result["ttlMs"], 60000);
  EXPECT_EQ(modern_result["cacheScope"], "private");
  EXPECT_EQ(modern_result["resultType"], "complete");
  // Sent without a version header or _meta, so a client can ask which versions are supported
  // before it has chosen one.
  auto discover = post({}, R"({"jsonrpc":"2.0","id":5,"method":"server/discover"})");
  EXPECT_EQ(json_of(discover)["result"]["supportedVersions"], Json::array({"2026-07-28"}));
}

TEST_P(McpListenerTest, RefusalsInTheirOrder) {
  struct Case {
    std::map<std::string, std::string> headers;
    std::string body;
    std::string method;
    unsigned status;
    std::string reply;  // the exact body
  };
  // One text serves both 401 rows: a wrong token and a lower-case "bearer" scheme get the same
  // answer.
  const std::string unauthorized =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Vellumo: not signed in, or the token is wrong."}})";
  const std::vector<Case> cases = {
      // 401 comes before 403, also with a foreign Origin.
      {{{"authorization", "Bearer wrong-token-00"}, {"origin", "http://evil.example"}}, "{}", "POST", 401, unauthorized},
      {{{"authorization", "bearer " + std::string(kToken)}}, "{}", "POST", 401, unauthorized},
      {{{"origin", "http://evil.example"}}, "{}", "POST", 403,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Forbidden origin"}})"},
      {{{"origin", "http://127.0.0.2:5"}}, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "POST", 200, ""},
      {{}, "", "PUT", 405, ""},
      {{}, "", "DELETE", 405, ""},
      {{}, "", "post", 405, ""},
      {{}, "{not json", "POST", 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {{}, R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])", "POST", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {{}, R"({"jsonrpc":"1.0","id":9,"method":"tools/list"})", "POST", 400,
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {{}, R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", "POST", 404,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"},
      {{}, R"({"jsonrpc":"2.0","method":"resources/list"})", "POST", 202, ""},
      // A liveness probe gets an empty result in either shape, never a refusal.
      {{}, R"({"jsonrpc":"2.0","id":11,"method":"ping"})", "POST", 200, R"({"jsonrpc":"2.0","id":11,"result":{}})"},
      {{{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "ping"}},
       R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       "POST", 200, R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {{}, R"({"jsonrpc":"2.0","method":"ping"})", "POST", 202, ""},
      {{}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "POST", 202, ""},
      {{{"mcp-method", "tools/list"}}, R"({"jsonrpc":"2.0","id":8,"method":"initialize"})", "POST", 400,
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32020,"message":"Header mismatch"}})"},
      {{{"mcp-protocol-version", "2025-06-18"}},
       R"({"jsonrpc":"2.0","id":6,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}})",
       "POST", 400,
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"2025-06-18"}}})"},
      {{}, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"blender","arguments":{"task":"x"}}})", "POST",
       200, R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Vellumo: unknown tool 'blender'. Only vellumo is available."}})"},
      {{}, R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"vellumo","arguments":{"task":"  "}}})", "POST",
       400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"Vellumo: task must not be empty."}})"},
  };
  // The checks are EXPECTs, so one failing row doesn't hide the rows after it; the request body in
  // the message tells which row it was.
  for (const auto& c : cases) {
    auto answer = post(c.headers, c.body, c.method);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.body;
    // An empty reply means that the body isn't compared, as in the 200 row for the loopback
    // origin. For 405 and 202 the block below demands an empty body and no content type.
    if (!c.reply.empty()) { EXPECT_EQ(answer.body, c.reply) << c.body; }
    if (c.status == 405 || c.status == 202) {
      EXPECT_EQ(answer.body, "");
      EXPECT_FALSE(answer.has("content-type"));
    }
  }
  // Without a token file every request is refused.
  fs::remove(root_ / "external-agent-token");
  // The server is already running and has accepted this same token in the rows above, so the 401
  // shows that the file's removal takes effect without a restart.
  EXPECT_EQ(post({}, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").status, 401);
}

// Every id comes back as its client wrote it, in a result and in an error; an id that is not a
// string, a number or null is refused, with the id null.
TEST_P(McpListenerTest, EveryIdIsEchoedAsWrittenOrRefused) {
  namespace ids = vellumo::tests::jsonrpc_ids;
  // A refusal_code of 0 marks an id that must be accepted. Such an id is tried twice, in a ping
  // result and in a "Method not found" error, because the two replies differ in form. A refused id
  // is tried only with the ping.
  for (const auto& c : ids::id_cases()) {
    const Answer ping = post({}, ids::ping_body(c));
    const unsigned status = c.refusal_code == 0 ? 200 : 400;
    std::printf("id %-34s expected %u %-40s got %u %s\n", ids::shown(c.text).c_str(), status,
                ids::shown(c.echoed).c_str(), ping.status, ids::shown(ping.body).c_str());
    EXPECT_EQ(ping.status, status) << c.text;
    EXPECT_EQ(ping.body, ids::expected_ping_reply(c)) << c.text;
    if (c.refusal_code != 0) continue;
    // The id's text is spliced in unchanged. Building the body from a parsed value could respell a
    // number before it reached the server.
    const Answer unknown = post({}, R"({"id":)" + c.text + R"(,"jsonrpc":"2.0","method":"nope"})");
    EXPECT_EQ(unknown.status, 404) << c.text;
    EXPECT_EQ(unknown.body, R"({"jsonrpc":"2.0","id":)" + c.echoed + R"(,"error":{"code":-32601,"message":"Method not found"}})")
        << c.text;
  }
  // A repeated id: the later one is the request's.
  const Answer repeated = post({}, R"({"jsonrpc":"2.0","id":1,"method":"ping","id":18446744073709551616})");
  EXPECT_EQ(repeated.body, R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{}})");
}

TEST_P(McpListenerTest, BodiesUpToOneMebibyte) {
  // A valid request padded with blanks to exactly the limit, then one byte more.
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // Blanks after the closing brace are valid JSON whitespace, so only the size changes. With a
  // limit of 1048576 the 46-byte request gets 1048530 blanks; the extra blank sent below makes
  // 1048577 bytes and must give 413.
  std::string at_limit = request + std::string(kMcpBodyLimit - request.size(), ' ');
  auto accepted = post({}, at_limit);
  EXPECT_EQ(accepted.status, 200);
  auto refused = post({}, at_limit + " ");
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request body exceeds 1048576 bytes"}})");
  // An id of digits that fills the body to the limit is echoed whole; one digit more is refused.
  const std::string head = R"({"jsonrpc":"2.0","method":"ping","id":)";
  // The 1 leaves room for the closing brace. With a limit of 1048576 and the 38-byte head that
  // makes 1048537 nines, and 38 + 1048537 + 1 is exactly the limit.
  const std::string digits(kMcpBodyLimit - head.size() - 1, '9');
  auto echoed = post({}, head + digits + "}");
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body, R"({"jsonrpc":"2.0","id":)" + digits + R"(,"result":{}})");
  EXPECT_EQ(post({}, head + digits + "9}").status, 413);
}

TEST_P(McpListenerTest, PlainToolCallAndNotification) {
  // Filled by the caller thread and read only after join(), which orders the two accesses. It
  // stays empty if post() never returned an answer.
  std::optional<Answer> answer;
  // post() blocks until the tool call is answered, and the answer needs the line and the clock
  // step that this thread supplies below, so the call must run on another thread.
  std::thread caller([&] {
    answer = post({{"mcp-name", "vellumo"}},
                  R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"vellumo","arguments":{"task":"a red cube"},"_meta":{"io.modelcontextprotocol/clientInfo":{"name":"claude-code"}}}})");
  });
  ASSERT_TRUE(clock_.wait_for_waiters(1));  // the runner polls the thread
  append_line(R"({"role":"assistant","content":"A red cube stands at the origin."})");
  // One poll interval is enough: the runner wakes, reads the new line and replies.
  clock_.advance(kTurnPollInterval);
  caller.join();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body,
            R"({"jsonrpc":"2.0","id":11,"result":{"content":[{"type":"text","text":"A red cube stands at the origin."}]}})");
  const auto first = prompts();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].prompt, "a red cube");
  EXPECT_EQ(first[0].app, "claudeCode");  // the app key, not the client name

  // A notification is answered with 202 before its run has finished, so this post() needs no
  // thread of its own.
  auto notified = post({}, R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"vellumo","arguments":{"task":"again"}}})");
  EXPECT_EQ(notified.status, 202);
  EXPECT_EQ(notified.body, "");
  // The thread file still holds the first reply at this point, yet the new run is expected to keep
  // waiting: an older line must not count as its answer.
  ASSERT_TRUE(clock_.wait_for_waiters(1));  // the background run waits for its reply
  EXPECT_EQ(prompts().size(), 2u);
  // Gives the background run a reply of its own, so it isn't left waiting on the clock when the
  // test ends.
  append_line(R"({"role":"assistant","content":"done again"})");
  clock_.advance(kTurnPollInterval);
}

// Runs the tests above once per transport, with h1 or h2c in their names. It doesn't cover the
// derived fixture, which has its own instantiation at the end.
INSTANTIATE_TEST_SUITE_P(Transports, McpListenerTest, ::testing::Values(Transport::h1, Transport::h2c),
                         [](const auto& info) { return info.param == Transport::h1 ? "h1" : "h2c"; });

// --- Streams: read frame by frame ----------------------------------------------------------------

class McpStreamTest : public McpListenerTest {
 protected:
  // A streamed call with `token` as its progress token: a progress notification per tick that
  // carries the token as written, then the reply.
  void streamed_call_sends_progress_then_the_reply(const std::string& token);
};

// The disconnect tests send this text as it stands; the progress helper first swaps the 7 for
// another token. The final reply is recognized by id 21.
constexpr std::string_view kStreamedCall =
    R"({"jsonrpc":"2.0","id":21,"method":"tools/call","params":{"name":"vellumo","arguments":{"task":"a sphere"},"_meta":{"progressToken":7}}})";

// Reads until `needle` is among the bytes received so far.
template <class Read>
bool read_until(std::string& received, std::string_view needle, Read read) {
  // Stops when the needle is found, when `read` reports the end of the connection, or after 200
  // reads, roughly 20 s if each one waits its full 100 ms. The search after the loop still counts
  // bytes delivered by the very read that reported the end.
  for (int i = 0; i < 200 && received.find(needle) == std::string::npos; ++i) {
    if (!read(received)) break;
  }
  return received.find(needle) != std::string::npos;
}

// Drives one streamed call in fixed steps: head, first progress, second progress, reply, end of
// stream. Before each advance it waits for two waiters, the pump and the runner, because a step
// taken while one of them is still busy could be missed.
void McpStreamTest::streamed_call_sends_progress_then_the_reply(const std::string& token) {
  std::string call(kStreamedCall);
  // Replaces the member as text, so the token keeps its spelling and may be a quoted string. It
  // must happen before content-length is computed from call.size().
  call.replace(call.find(R"("progressToken":7)"), std::string_view(R"("progressToken":7)").size(), R"("progressToken":)" + token);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"authorization", "Bearer " + std::string(kToken)},
      {"content-type", "application/json"},
      {"accept", "application/json, text/event-stream"}};
  std::string received;
  // The two branches assign different lambdas to this one variable. They capture the clients by
  // reference, so socket and h2 are declared out here and outlive the branch.
  std::function<bool(std::string&)> read;
  std::unique_ptr<testing::RawSocket> socket;
  std::unique_ptr<testing::RawH2Client> h2;
  if (GetParam() == Transport::h1) {
    socket = std::make_unique<testing::RawSocket>(server_->port);
    std::string head = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "content-length: " + std::to_string(call.size()) + "\r\n\r\n";
    ASSERT_TRUE(socket->send(head + call));
    // Appends raw bytes, so `received` also holds the response head and the chunk framing. A
    // needle is found only if no chunk boundary falls inside it.
    read = [&](std::string& into) {
      auto bytes = socket->receive(65536, std::chrono::milliseconds(100));
      into += bytes;
      return !socket->ended();
    };
  } else {
    h2 = std::make_unique<testing::RawH2Client>(server_->port);
    h2->send_request(1, "POST", "/mcp", false, headers);
    // The request headers left stream 1 open; this DATA frame carries the whole body and closes
    // the client's side.
    h2->send_frame(testing::RawH2Client::kData, testing::RawH2Client::kEndStream, 1, call);
    read = [&](std::string& into) {
      auto frame = h2->read_frame(std::chrono::milliseconds(100));
      // Replaces the text instead of appending, because answer(1) already gathers the body of all
      // frames so far.
      into = h2->answer(1).body;
      // The head adds nothing to the body, so a single blank stands for its arrival and gives the
      // first read_until() something to find. The next read overwrites it with the real body.
      if (h2->answer(1).status != 0 && into.empty() && received.empty()) into = " ";  // the head arrived
      return !h2->connection_ended();
    };
  }
  // The head, then the pump and the runner wait on the clock.
  ASSERT_TRUE(read_until(received, GetParam() == Transport::h1 ? "text/event-stream" : " ", read));
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  clock_.advance(kStreamTick);
  // The needle is a complete event with its closing blank line and the token exactly as sent. One
  // tick reports progress 5, the second one below 10.
  ASSERT_TRUE(read_until(received,
                         R"(event: message)" "\n" R"(data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" +
                             token + R"(,"progress":5}})" "\n\n",
                         read))
      << received;
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  clock_.advance(kStreamTick);
  ASSERT_TRUE(read_until(received, R"("progress":10})", read)) << received;
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  // Written only when both waiters are back on the clock, so the next poll is the one that finds
  // the reply.
  append_line(R"({"role":"assistant","content":"A sphere."})");
  clock_.advance(kTurnPollInterval);
  ASSERT_TRUE(read_until(
      received,
      R"(data: {"jsonrpc":"2.0","id":21,"result":{"content":[{"type":"text","text":"A sphere."}]}})" "\n\n", read))
      << received;
  if (GetParam() == Transport::h1) {
    // The zero-length chunk that ends a chunked HTTP/1.1 body.
    ASSERT_TRUE(read_until(received, "0\r\n\r\n", read));  // the stream ended
  } else {
    // The end of the stream may come in a later frame than the last event, so reading goes on for
    // up to 50 frames. The content type is checked here because only the HTTP/1.1 branch had it in
    // its first needle.
    for (int i = 0; i < 50 && !h2->answer(1).ended; ++i) h2->read_frame(std::chrono::milliseconds(100));
    EXPECT_TRUE(h2->answer(1).ended);
    EXPECT_EQ(h2->answer(1).headers.at("content-type"), "text/event-stream");
    EXPECT_EQ(h2->answer(1).headers.at("x-accel-buffering"), "no");
  }
}

TEST_P(McpStreamTest, StreamedToolCallSendsProgressThenTheReply) { streamed_call_sends_progress_then_the_reply("7"); }

// A token no 64-bit integer holds (nor a double), or written with an exponent, is carried as written.
TEST_P(McpStreamTest, AProgressTokenOfAnySizeOrSpellingIsCarriedAsWritten) {
  // The first two are 2^64 written in two ways. -1E+400 and the 30-digit number with e300, about
  // 1.2e329, exceed the largest double, about 1.8e308. The last is a string whose escape must come
  // back as an escape, not as the character it denotes.
  for (const std::string token : {"18446744073709551616", "1.8446744073709551616e19", "-1E+400",
                                  "123456789012345678901234567890e300", R"("p\u00e9")"}) {
    SCOPED_TRACE(token);
    streamed_call_sends_progress_then_the_reply(token);
    // A failed ASSERT leaves only the helper, not this test, so the loop has to stop itself before
    // the next token runs against a disturbed state.
    if (HasFatalFailure()) return;
  }
}

TEST_P(McpStreamTest, GetStreamSendsKeepAlives) {
  const std::vector<std::pair<std::string, std::string>> headers = {{"authorization", "Bearer " + std::string(kToken)}};
  std::string received;
  if (GetParam() == Transport::h1) {
    testing::RawSocket socket(server_->port);
    ASSERT_TRUE(socket.send("GET /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + std::string(kToken) +
                            "\r\n\r\n"));
    auto read = [&](std::string& into) {
      into += socket.receive(65536, std::chrono::milliseconds(100));
      return !socket.ended();
    };
    // The first keep-alive arrives before the clock has moved at all; only the second one needs an
    // interval to pass.
    ASSERT_TRUE(read_until(received, ": keepalive\n\n", read)) << received;
    EXPECT_NE(received.find("cache-control: no-store"), std::string::npos);
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    clock_.advance(kKeepAliveInterval);
    // Counts over all bytes received. read_until() would be satisfied at once by the first
    // keep-alive, which is still in the buffer.
    auto count = [&] {
      std::size_t n = 0;
      for (auto at = received.find(": keepalive"); at != std::string::npos; at = received.find(": keepalive", at + 1)) ++n;
      return n;
    };
    for (int i = 0; i < 50 && count() < 2; ++i) read(received);
    EXPECT_EQ(count(), 2u);
  } else {
    testing::RawH2Client h2(server_->port);
    h2.send_request(1, "GET", "/mcp", true, headers);
    for (int i = 0; i < 50 && h2.answer(1).body.empty(); ++i) h2.read_frame(std::chrono::milliseconds(100));
    EXPECT_EQ(h2.answer(1).status, 200u);
    EXPECT_EQ(h2.answer(1).body, ": keepalive\n\n");
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    clock_.advance(kKeepAliveInterval);
    // One keep-alive is 13 bytes, so 26 means that two have arrived. The comparison below then
    // also rules out anything extra.
    for (int i = 0; i < 50 && h2.answer(1).body.size() < 26; ++i) h2.read_frame(std::chrono::milliseconds(100));
    EXPECT_EQ(h2.answer(1).body, ": keepalive\n\n: keepalive\n\n");
  }
}

TEST_P(McpStreamTest, AClientThatGoesAwayEndsThePumpAndTheWait) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"authorization", "Bearer " + std::string(kToken)},
      {"content-type", "application/json"},
      {"accept", "text/event-stream"}};
  {
    // Owned by this block, so its closing brace destroys the client and drops the connection while
    // the call is still running.
    std::unique_ptr<testing::RawSocket> socket;
    std::unique_ptr<testing::RawH2Client> h2;
    if (GetParam() == Transport::h1) {
      socket = std::make_unique<testing::RawSocket>(server_->port);
      std::string head = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\n";
      for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
      head += "content-length: " + std::to_string(kStreamedCall.size()) + "\r\n\r\n";
      ASSERT_TRUE(socket->send(head + std::string(kStreamedCall)));
    } else {
      h2 = std::make_unique<testing::RawH2Client>(server_->port);
      h2->send_request(1, "POST", "/mcp", false, headers);
      h2->send_frame(testing::RawH2Client::kData, testing::RawH2Client::kEndStream, 1, kStreamedCall);
    }
    ASSERT_TRUE(clock_.wait_for_waiters(2));  // the pump's tick and the runner's poll
    ASSERT_EQ(prompts().size(), 1u);  // the turn was started
  }  // the client goes away
  // At the next ticks the pump finds the client gone, stops, and takes the runner's wait with it.
  // (A poll in flight leaves the clock briefly without waiters: "ended" means none for 200 ms.)
  auto nobody_waits = [&] {
    // Forty looks 5 ms apart make up the 200 ms; a single waiter seen at any look ends the check
    // with false.
    for (int i = 0; i < 40; ++i) {
      if (clock_.waiting_count() != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  // Each round looks before it advances, so the clock stands still once the waits have ended. No
  // reply line is ever written here, so the runner can't finish by getting an answer.
  for (int tick = 0; tick < 10 && !nobody_waits(); ++tick) clock_.advance(kStreamTick);
  EXPECT_TRUE(nobody_waits());
}

TEST_P(McpStreamTest, AClientThatGivesUpWhileThePromptWaitsFreesTheSlot) {
  // Set before the request is sent, so the sink records the prompt but never resolves it, and the
  // call stays at the stage before any turn exists.
  answer_prompts_ = false;
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"authorization", "Bearer " + std::string(kToken)},
      {"content-type", "application/json"},
      {"accept", "text/event-stream"}};
  {
    std::unique_ptr<testing::RawSocket> socket;
    std::unique_ptr<testing::RawH2Client> h2;
    if (GetParam() == Transport::h1) {
      socket = std::make_unique<testing::RawSocket>(server_->port);
      std::string head = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\n";
      for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
      head += "content-length: " + std::to_string(kStreamedCall.size()) + "\r\n\r\n";
      ASSERT_TRUE(socket->send(head + std::string(kStreamedCall)));
    } else {
      h2 = std::make_unique<testing::RawH2Client>(server_->port);
      h2->send_request(1, "POST", "/mcp", false, headers);
      h2->send_frame(testing::RawH2Client::kData, testing::RawH2Client::kEndStream, 1, kStreamedCall);
    }
    ASSERT_TRUE(clock_.wait_for_waiters(2));  // the pump's tick and the prompt's wait for the front end
    ASSERT_EQ(prompts().size(), 1u);
    // The client goes away with a reset, so the pump's next write fails at once.
    const int fd = socket ? socket->fd() : h2->socket().fd();
    // Lingering switched on with a time of zero makes close() send a reset instead of an orderly
    // shutdown. After an orderly one, the server's first write could still succeed. It must be set
    // before the block ends and closes the socket.
    const ::linger abort_close{1, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close), 0);
  }  // before the front end answers
  auto nobody_waits = [&] {
    for (int i = 0; i < 40; ++i) {
      if (clock_.waiting_count() != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  // Short of the prompt's own limit: only the client's departure can end its wait.
  if (!nobody_waits()) clock_.advance(kStreamTick);
  bool ended = false;
  // The server gets real time to react, at least 5 s over 250 rounds, while the manual clock stays
  // where it is.
  for (int i = 0; i < 250 && !ended; ++i) {
    ended = nobody_waits();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ended);
  // The next prompt is admitted and runs to its reply.
  answer_prompts_ = true;
  std::optional<Answer> answer;
  std::thread caller([&] {
    answer = post({}, R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"vellumo","arguments":{"task":"a cone"}}})");
  });
  // Kept in a variable and asserted only after join(): an ASSERT that returned here would destroy
  // a joinable std::thread, which terminates the process. One waiter is enough, as a plain call
  // has no pump.
  const bool polling = clock_.wait_for_waiters(1);
  append_line(R"({"role":"assistant","content":"A cone."})");
  clock_.advance(kTurnPollInterval);
  caller.join();
  ASSERT_TRUE(polling);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"jsonrpc":"2.0","id":12,"result":{"content":[{"type":"text","text":"A cone."}]}})");
  // The abandoned prompt and this one. The second could reach the front end only because the first
  // no longer held the slot.
  EXPECT_EQ(prompts().size(), 2u);
}

// The derived fixture is a suite of its own and needs its own instantiation. Only the tests
// declared with McpStreamTest run here; those of the base fixture aren't repeated.
INSTANTIATE_TEST_SUITE_P(Transports, McpStreamTest, ::testing::Values(Transport::h1, Transport::h2c),
                         [](const auto& info) { return info.param == Transport::h1 ? "h1" : "h2c"; });

}  // namespace
}  // namespace vellumo::core::server::mcp_route
