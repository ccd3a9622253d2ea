// The MCP client against the fake MCP server: over its standard streams and over loopback HTTP.
#include "src/core/mcp/client/mcp_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>
#include <fstream>
#include <filesystem>
#include <thread>

#include "common/async/race.h"
#include "common/async/runtime.h"
#include "platform/process/child_process.h"
#include "src/core/mcp/client/http_transport.h"
#include "tests/fakes/mcp_server/fake_remote_mcp.h"
#include "src/core/mcp/client/stdio_transport.h"

namespace vellumo::core::mcp::client {
namespace {

namespace process = platform::process;
using nlohmann::json;

// Owns a new directory for one test's recordings and removes it with its contents at the end of
// the scope. The tests place the fake's record files in it and read them back through recorded().
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string and not a
    // literal. TMPDIR decides the parent directory where it is set, /tmp otherwise.
    std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/mcp-client-XXXXXX";
    // The pointer mkdtemp gives back points into `pattern`, which dies with the constructor;
    // assigning it to path_ copies the text out in time.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Parses a record file of one JSON value per line, in the order written. A file that cannot be
// opened gives an empty vector, so callers check the size before they index; a line that is not
// JSON throws and so fails the test.
std::vector<json> recorded(const std::filesystem::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));
  return out;
}

// Holds what the client tests share: the runtime their coroutines run on and a folder for
// recordings. gtest builds a new fixture for each test, and a session local to a test body is
// destroyed before the runtime it was connected on.
class McpClientTest : public ::testing::Test {
 protected:
  // As the program does from the start of main: a write to a gone reader is an error value.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  struct Started {
    process::Child child;
    std::shared_ptr<McpSession> session;
  };

  // Starts the fake server with its whole scenario as one JSON argument. Input and output are
  // pipes because they carry the protocol; error output is discarded. An empty object leaves the
  // fake at its default behaviour.
  static std::expected<process::Child, process::SpawnError> spawn_fake(json scenario) {
    process::ChildSpec spec;
    spec.program = FAKE_MCP_SERVER;
    spec.args = {scenario.dump()};
    spec.stdin_mode = process::StdioMode::pipe;
    spec.stdout_mode = process::StdioMode::pipe;
    spec.stderr_mode = process::StdioMode::null;
    return process::spawn_child(spec);
  }

  // Moves the child's two pipe ends into the transport and blocks until the handshake has
  // succeeded or failed. From then on the transport owns the child's input, so the test keeps
  // `child` for its process alone, for example to wait for its exit.
  std::expected<std::shared_ptr<McpSession>, McpError> connect(process::Child& child) {
    auto transport = std::make_unique<StdioTransport>(runtime_.executor(), std::move(child.stdin_pipe),
                                                      std::move(child.stdout_pipe));
    return runtime_.block_on(McpSession::connect(runtime_.executor(), std::move(transport), ClientInfo{"test", "1"}));
  }

  common::async::Runtime runtime_{2};
  TempFolder temp_;
};

TEST_F(McpClientTest, HandshakePagedListingCallsAndErrors) {
  const auto record = temp_.path() / "record.jsonl";
  // Five tools at two a page make three pages: a and b, then c and echo, then error alone. That
  // gives a first request without a cursor and two that carry one.
  auto child = spawn_fake({{"tools", {"a", "b", "c", "echo", "error"}}, {"page_size", 2}, {"record", record.string()}});
  ASSERT_TRUE(child);
  auto session = connect(*child);
  ASSERT_TRUE(session) << session.error().text;
  EXPECT_EQ((*session)->server_info()["serverInfo"]["name"], "fake-mcp");

  auto tools = runtime_.block_on((*session)->list_tools());
  ASSERT_TRUE(tools) << tools.error().text;
  std::vector<std::string> names;
  for (const auto& tool : *tools) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "echo", "error"}));

  auto echoed = runtime_.block_on((*session)->call_tool("echo", json{{"text", "hello"}}));
  ASSERT_TRUE(echoed) << echoed.error().text;
  EXPECT_EQ((*echoed)["content"][0]["text"], "hello");

  auto failed = runtime_.block_on((*session)->call_tool("error", std::nullopt));
  ASSERT_FALSE(failed);
  // The server's own JSON-RPC error must arrive as kind rpc with its code and text kept, apart
  // from a failure of the transport. -32000 lies in the range JSON-RPC leaves to servers.
  EXPECT_EQ(failed.error().kind, McpError::Kind::rpc);
  EXPECT_EQ(failed.error().code, -32000);
  EXPECT_NE(failed.error().text.find("tool failed"), std::string::npos);

  // What the server saw: initialize with our client information and the protocol version, then
  // the initialized notification, then three pages asked with the cursors it gave.
  auto messages = recorded(record);
  // The two tool calls are recorded as well, so this is a lower bound. It guards the indexing
  // below, which reaches messages[4].
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages[0]["method"], "initialize");
  EXPECT_EQ(messages[0]["params"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(messages[0]["params"]["clientInfo"]["name"], "test");
  EXPECT_EQ(messages[1]["method"], "notifications/initialized");
  // A JSON-RPC message without an id is a notification: the server owes it no answer, and the
  // client must not wait for one.
  EXPECT_FALSE(messages[1].contains("id"));
  // Holds both where "params" has no cursor and where it is missing, since indexing a missing key
  // gives null and null contains nothing.
  EXPECT_FALSE(messages[2]["params"].contains("cursor"));
  // The fake's cursors count the tools already listed: "2" after the first page, "4" after the
  // second. The client has to hand them back as the strings it was given.
  EXPECT_EQ(messages[3]["params"]["cursor"], "2");
  EXPECT_EQ(messages[4]["params"]["cursor"], "4");
}

TEST_F(McpClientTest, AServerThatExitsMidCallFailsTheCallAndLaterCallsWithTransportClosed) {
  auto child = spawn_fake(json::object());
  ASSERT_TRUE(child);
  auto session = connect(*child);
  ASSERT_TRUE(session) << session.error().text;
  // The fake ends without answering, so the waiting call can be settled only by the end of its
  // output. The listing after it starts on a transport already closed and must fail with the same
  // text instead of waiting.
  auto call = runtime_.block_on((*session)->call_tool("exit", std::nullopt));
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().text, "Transport closed");
  auto later = runtime_.block_on((*session)->list_tools());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text, "Transport closed");
  // Neither the call cut off midway nor the one made too late may leave an entry in the table of
  // waiting requests.
  EXPECT_EQ((*session)->pending_requests(), 0u);
}

TEST_F(McpClientTest, TheServersPingIsAnsweredAndAnAbandonedCallIsCancelledAtTheServer) {
  const auto record = temp_.path() / "record.jsonl";
  auto child = spawn_fake({{"ping_client", true}, {"record", record.string()}});
  ASSERT_TRUE(child);
  auto session = connect(*child);
  ASSERT_TRUE(session) << session.error().text;
  // The fake would take 3000 ms and the limit is 100 ms, so the timeout drops the call while its
  // request is still open. Dropping it must both remove the waiting entry and tell the server.
  auto abandoned = runtime_.block_on(common::async::with_timeout(
      common::system_clock(), std::chrono::milliseconds(100), (*session)->call_tool("slow", json{{"ms", 3000}})));
  EXPECT_FALSE(abandoned);
  EXPECT_EQ((*session)->pending_requests(), 0u);
  // The session still works, and the server heard both the ping answer and the cancellation.
  ASSERT_TRUE(runtime_.block_on((*session)->call_tool("echo", json{{"text", "x"}})));
  bool pong = false;
  std::optional<json> cancelled;
  for (const auto& message : recorded(record)) {
    // The default null keeps messages without an id from matching. Asking for "result" as well
    // tells the client's answer from another message that carries the same id.
    if (message.value("id", json()) == "server-ping-1" && message.contains("result")) pong = true;
    if (message.value("method", "") == "notifications/cancelled") cancelled = message;
  }
  EXPECT_TRUE(pong);
  ASSERT_TRUE(cancelled);
  // The id is the client's own choice, so only its type is checked. A missing requestId would read
  // as null here and fail the expectation.
  EXPECT_TRUE((*cancelled)["params"]["requestId"].is_number_integer());
}

TEST_F(McpClientTest, CancellingTheSessionFailsPendingCallsAndClosesTheServersInput) {
  auto child = spawn_fake(json::object());
  ASSERT_TRUE(child);
  auto session = connect(*child);
  ASSERT_TRUE(session) << session.error().text;
  // The call runs on the runtime while this thread goes on to cancel the session. The loop below
  // waits until the request is registered; cancelling earlier would test a call on a closed
  // session, not a pending one.
  auto pending = runtime_.spawn_future((*session)->call_tool("slow", json{{"ms", 5000}}));
  while ((*session)->pending_requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  runtime_.block_on((*session)->cancel());
  // Returns once the cancellation has settled the call, well before the fake's 5000 ms are over.
  auto outcome = pending.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "Transport closed");
  // Its input closed, the fake ends by itself.
  EXPECT_EQ(child->process.wait().code, std::optional<int>(0));
}

// Drives the transport alone over two pipes, without a session or a fake. It shows that a line
// that is not JSON is passed over, while one longer than the limit ends the reading with an error.
TEST_F(McpClientTest, ALineOverTheLimitEndsTheTransport) {
  int to_us[2];
  int from_us[2];
  ASSERT_EQ(::pipe2(to_us, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_us, O_CLOEXEC), 0);
  // The transport takes its write end and its read end and closes them itself; the other two ends
  // stay with the test. The last argument limits a line to 64 bytes: the valid message has 30, the
  // text after it 8, and the long one 200.
  StdioTransport transport(runtime_.executor(), common::UniqueFd(from_us[1]), common::UniqueFd(to_us[0]), 64);
  std::thread writer([fd = to_us[1]] {
    const std::string ok = "{\"jsonrpc\":\"2.0\",\"method\":\"x\"}\nnot json\n";
    // No newline follows these 200 bytes, so the limit must also hold for a line that never ends.
    const std::string big(200, 'x');
    (void)!::write(fd, ok.data(), ok.size());
    (void)!::write(fd, big.data(), big.size());
    ::close(fd);
  });
  auto first = runtime_.block_on(transport.receive());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["method"], "x");
  // One receive covers two lines: it skips "not json" and then meets the oversized one.
  auto second = runtime_.block_on(transport.receive());
  writer.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "Transport error: message too large");
  ::close(from_us[0]);
}

TEST_F(McpClientTest, StreamableHttpWithASessionIdEndedByDelete) {
  for (bool sse : {false, true}) {
    SCOPED_TRACE(sse ? "event-stream answers" : "JSON answers");
    // Both rounds share the fixture's folder. A file for each keeps the last record checked below
    // from belonging to the other round.
    const auto record = temp_.path() / (sse ? "http-sse.jsonl" : "http.jsonl");
    process::ChildSpec spec;
    spec.program = FAKE_MCP_SERVER;
    spec.args = {json{{"http", true}, {"sse_responses", sse}, {"record", record.string()}}.dump()};
    spec.stdin_mode = process::StdioMode::pipe;
    spec.stdout_mode = process::StdioMode::pipe;
    auto child = process::spawn_child(spec);
    ASSERT_TRUE(child);
    // The fake names its address on its first output line. Reading byte by byte blocks until that
    // line is complete and takes nothing after it. If the fake exits early, the loop ends and the
    // check for "URL " fails.
    std::string first_line;
    char c = 0;
    while (::read(child->stdout_pipe.get(), &c, 1) == 1 && c != '\n') first_line.push_back(c);
    ASSERT_TRUE(first_line.starts_with("URL ")) << first_line;
    HttpTransportOptions options;
    options.url = first_line.substr(4);
    options.headers = {{"x-api-key", "k"}};
    auto http = utils::http_client::HttpClient::create(runtime_.executor());
    auto session = runtime_.block_on(McpSession::connect(
        runtime_.executor(), make_streamable_http_transport(runtime_.executor(), http, options), std::nullopt));
    ASSERT_TRUE(session) << session.error().text;
    auto tools = runtime_.block_on((*session)->list_tools());
    ASSERT_TRUE(tools) << tools.error().text;
    // The scenario names no tools, so the fake lists its own default set of four.
    EXPECT_EQ(tools->size(), 4u);
    auto echoed = runtime_.block_on((*session)->call_tool("echo", json{{"text", "over http"}}));
    ASSERT_TRUE(echoed) << echoed.error().text;
    EXPECT_EQ((*echoed)["content"][0]["text"], "over http");
    runtime_.block_on((*session)->cancel());
    auto messages = recorded(record);
    ASSERT_FALSE(messages.empty());
    // The DELETE must carry the session id the server gave out and be the last thing it heard.
    // This relies on cancel() completing only after the request has reached the server.
    EXPECT_EQ(messages.back(), (json{{"http", "DELETE"}, {"session", "fake-session-1"}}));
    // Assigning an empty descriptor closes the pipe, so the fake sees the end of its input. This
    // has to come before the wait.
    child->stdin_pipe = common::UniqueFd();
    child->process.wait();
  }
}


// A minimal SSE MCP server: GET opens the event stream (its first event names the POST address);
// every POSTed request is accepted with 202 and answered on the stream.
class SseServer {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back for url(). The thread starts last, when the socket is listening and the members it
  // uses are set.
  SseServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listen_fd_, 8);
    socklen_t length = sizeof(address);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket wakes the thread blocked in accept4, which then fails and
  // ends serve(); closing alone would not wake it on Linux. The stream is closed after the join
  // because the thread writes to it until then.
  ~SseServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
    if (stream_fd_ >= 0) ::close(stream_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sse"; }
  // Returns a copy taken under the lock, since the server's thread may still be appending.
  std::vector<std::string> posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  // Reads until the head and the whole body have arrived, because one read may bring just a part
  // of them. Without a Content-Length, as for a GET, the request ends with its head. At the end of
  // input or on an error it returns what it has.
  static std::string read_request(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t body_length = 0;
    for (;;) {
      const auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto at = data.find("content-length: ");
        const auto at_upper = data.find("Content-Length: ");
        const auto pos = at != std::string::npos ? at : at_upper;
        // The header's name with its colon and space is 16 characters long, and stoul stops at the
        // carriage return. The comparison with head_end ignores the same words inside a body.
        if (pos != std::string::npos && pos < head_end) body_length = std::stoul(data.substr(pos + 16));
        // The 4 is the blank line's "\r\n\r\n". With the head ending at 100 and a body of 20
        // bytes, the request is complete at 124.
        if (data.size() >= head_end + 4 + body_length) return data;
      }
      const auto got = ::read(fd, buffer, sizeof(buffer));
      if (got <= 0) return data;
      data.append(buffer, static_cast<std::size_t>(got));
    }
  }
  // With MSG_NOSIGNAL a client that has gone away gives an error value and no SIGPIPE; the result
  // is ignored.
  void send_all(int fd, const std::string& text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // Handles connections one after the other on a single thread. The GET stays open as the event
  // stream, while a POST is accepted and closed at once with its result going to that stream, so a
  // client has to open the stream before it posts a request.
  void serve() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const std::string request = read_request(fd);
      if (request.starts_with("GET ")) {
        stream_fd_ = fd;
        // The line starting with a colon is an SSE comment, which the client must skip. The
        // endpoint is a path without a host, so the client has to resolve it against the stream's
        // own address.
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n"
                     ": hello\n\nevent: endpoint\ndata: /messages?session=1\n\n");
        continue;
      }
      const std::string body = request.substr(request.find("\r\n\r\n") + 4);
      {
        std::lock_guard lock(mutex_);
        // Searching from index 5 skips the space after "POST" and finds the one after the path,
        // which leaves "POST /messages?session=1" before the body. It is stored before the 202
        // goes out, so a request the client knows to be accepted is already in posted().
        posted_.push_back(request.substr(0, request.find(' ', 5)) + " " + body);
      }
      send_all(fd, "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ::close(fd);
      // Parsing without exceptions gives a discarded value for bad text, which is no object and is
      // skipped; an exception leaving this thread would end the whole test program. A notification
      // has no id and gets nothing on the stream.
      const json message = json::parse(body, nullptr, false);
      if (!message.is_object() || !message.contains("id")) continue;
      json result = json::object();
      if (message["method"] == "initialize") result = {{"serverInfo", {{"name", "sse-fake"}}}};
      // The extra pair of braces makes the value an array holding one object.
      if (message["method"] == "tools/list") result = {{"tools", {{{"name", "echo"}}}}};
      if (message["method"] == "tools/call") result = {{"content", {{{"type", "text"}, {"text", "via sse"}}}}};
      // The request's id goes back with the result so that the client can pair them. The dump
      // holds no line break, so one data line carries it, and the blank line ends the event.
      send_all(stream_fd_, "event: message\ndata: " + json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump() + "\n\n");
    }
  }
  int listen_fd_ = -1;
  int stream_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> posted_;
};

TEST_F(McpClientTest, SseTransportPostsToTheAnnouncedEndpointAndReadsAnswersFromTheStream) {
  SseServer server;
  HttpTransportOptions options;
  options.url = server.url();
  auto http = utils::http_client::HttpClient::create(runtime_.executor());
  auto transport = runtime_.block_on(start_sse_transport(runtime_.executor(), http, options));
  ASSERT_TRUE(transport) << transport.error().text;
  auto session = runtime_.block_on(
      McpSession::connect(runtime_.executor(), std::move(*transport), ClientInfo{"Tovra SSE Client", "0.0.1"}));
  ASSERT_TRUE(session) << session.error().text;
  EXPECT_EQ((*session)->server_info()["serverInfo"]["name"], "sse-fake");
  auto called = runtime_.block_on((*session)->call_tool("echo", std::nullopt));
  ASSERT_TRUE(called) << called.error().text;
  EXPECT_EQ((*called)["content"][0]["text"], "via sse");
  runtime_.block_on((*session)->cancel());
  const auto posted = server.posted();
  // The count is exact, so it also shows that cancelling the session posted nothing more.
  ASSERT_EQ(posted.size(), 3u);  // initialize, initialized, tools/call
  for (const auto& request : posted) EXPECT_TRUE(request.starts_with("POST /messages?session=1 ")) << request;
}

// Counts the descriptors of the whole process through Linux's /proc. The directory being read adds
// one of its own to each count, which cancels out when two counts are compared.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST_F(McpClientTest, AServerFloodingPingsGetsItsAnswersOnABoundedSetOfConnections) {
  constexpr std::size_t kFlood = 3000;
  for (const bool sse : {false, true}) {
    SCOPED_TRACE(sse ? "sse" : "streamable http");
    tests::fakes::FakeRemoteMcpServer server({.send_endpoint = true, .flood = kFlood});
    // Taken once the fake is running, so its own listening descriptors are part of the base and
    // the later difference covers the client and its connections.
    const std::size_t before = open_descriptors();
    HttpTransportOptions options;
    options.url = server.base_url() + (sse ? "/sse" : "/mcp");
    auto http = utils::http_client::HttpClient::create(runtime_.executor());
    std::unique_ptr<Transport> transport;
    if (sse) {
      auto started = runtime_.block_on(start_sse_transport(runtime_.executor(), http, options));
      ASSERT_TRUE(started) << started.error().text;
      transport = std::move(*started);
    } else {
      transport = make_streamable_http_transport(runtime_.executor(), http, options);
    }
    auto session = runtime_.block_on(McpSession::connect(runtime_.executor(), std::move(transport), std::nullopt));
    ASSERT_TRUE(session) << session.error().text;
    // The listing's answer comes after every ping, so once it is here all of them were read.
    auto listed = runtime_.block_on((*session)->list_tools());
    ASSERT_TRUE(listed) << listed.error().text;
    std::size_t peak = open_descriptors();
    std::size_t answers = server.ping_answers();
    // Waits until the count of answers has stood still for ten readings 20 ms apart, about 200 ms,
    // and gives up after 1000 readings, about 20 seconds. The descriptors are sampled in the same
    // loop to catch a peak while answers are still going out.
    for (int quiet = 0, i = 0; quiet < 10 && i < 1000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      peak = std::max(peak, open_descriptors());
      const std::size_t now = server.ping_answers();
      quiet = now == answers ? quiet + 1 : 0;
      answers = now;
    }
    // How many answers arrive is left open: at least one, and never more than one for each ping.
    EXPECT_GE(answers, 1u);
    EXPECT_LE(answers, kFlood);
    // Ours and the fake's ends of every connection live in this process.
    EXPECT_LE(server.accepted_connections(), 8u);
    // Eight connections with both ends in this process take 16 descriptors, so 40 leaves room for
    // the client's own. A connection for each of the 3000 pings would go far beyond it.
    EXPECT_LE(peak, before + 40);
    // The session is still sound after the flood.
    auto again = runtime_.block_on((*session)->list_tools());
    EXPECT_TRUE(again) << again.error().text;
    runtime_.block_on((*session)->cancel());
  }
}

TEST(McpHttpPeer, OnlyOurOwnUserIsAdmittedOnLoopback) {
  struct Case {
    std::string remote_ip;
    std::optional<uid_t> owner;  // what the look-up answers
    bool admitted;
    bool asked;  // whether the owner was looked up at all
  };
  // For a loopback address, including all of 127.x.x.x and IPv4 written inside IPv6, the owner is
  // looked up and must be user 1000: another user, root or an unknown owner is refused. Other
  // addresses are admitted without a look-up, and text that is no address is refused without one.
  const std::vector<Case> cases = {
      {"127.0.0.1", 1000, true, true},
      {"127.0.0.1", 1001, false, true},
      {"127.0.0.1", std::nullopt, false, true},
      {"127.9.9.9", 0, false, true},
      {"::1", 1000, true, true},
      {"::1", 1001, false, true},
      {"::ffff:127.0.0.1", 1001, false, true},
      {"::ffff:127.0.0.1", 1000, true, true},
      {"192.0.2.7", 1001, true, false},
      {"2001:db8::1", std::nullopt, true, false},
      {"not an address", 1000, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote_ip);
    bool asked = false;
    platform::net::SocketEnd seen_ours, seen_theirs;
    // Stands in for the system's look-up: it notes that it was asked and with which ends, then
    // answers with the owner the case names.
    LoopbackPeerUid lookup = [&](const platform::net::SocketEnd& ours, const platform::net::SocketEnd& theirs) {
      asked = true;
      seen_ours = ours;
      seen_theirs = theirs;
      return c.owner;
    };
    const bool v6 = c.remote_ip.find(':') != std::string::npos;
    utils::http_client::ConnectionEnds ends{v6 ? "::1" : "127.0.0.1", 40001, c.remote_ip, 8080};
    EXPECT_EQ(admits_connection(ends, 1000, lookup), c.admitted);
    EXPECT_EQ(asked, c.asked);
    if (asked) {
      // The order of the two ends matters. Swapped, the look-up would find the owner of our own
      // socket, which is our user, and admit any server.
      EXPECT_EQ(seen_ours.port, 40001);
      EXPECT_EQ(seen_theirs.port, 8080);
    }
  }
  // With no way to tell the owner, a loopback server is a stranger.
  EXPECT_FALSE(admits_connection({"127.0.0.1", 1, "127.0.0.1", 2}, 1000, nullptr));
}

TEST_F(McpClientTest, ALoopbackServerOfAnotherUserGetsNoByteOfAnyRequest) {
  for (const bool sse : {false, true}) {
    SCOPED_TRACE(sse ? "sse" : "streamable http");
    tests::fakes::FakeRemoteMcpServer server({});
    HttpTransportOptions options;
    options.url = server.base_url() + (sse ? "/sse" : "/mcp");
    // One above our own user id differs from it whoever runs the test, so the fake looks like
    // another user's server.
    options.peer_uid = [](const platform::net::SocketEnd&, const platform::net::SocketEnd&) -> std::optional<uid_t> {
      return ::getuid() + 1;
    };
    auto http = utils::http_client::HttpClient::create(runtime_.executor());
    if (sse) {
      auto started = runtime_.block_on(start_sse_transport(runtime_.executor(), http, options));
      // The SSE transport sends its GET while starting, so the refusal comes from there. The
      // streamable one sends nothing until the handshake, so there the refusal comes from
      // connecting the session.
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().text, "Transport error: peer refused");
    } else {
      auto session = runtime_.block_on(McpSession::connect(
          runtime_.executor(), make_streamable_http_transport(runtime_.executor(), http, options), std::nullopt));
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().text, "Transport error: peer refused");
    }
    EXPECT_EQ(server.requests(), 0u);
    // The real look-up finds this process as the owner of the fake: admitted.
    options.peer_uid = nullptr;
    // A null peer_uid in the options selects the real look-up, unlike a null look-up passed
    // straight to admits_connection, which refuses loopback.
    auto ours = runtime_.block_on(McpSession::connect(
        runtime_.executor(),
        sse ? std::move(*runtime_.block_on(start_sse_transport(runtime_.executor(), http, options)))
            : make_streamable_http_transport(runtime_.executor(), http, options),
        std::nullopt));
    ASSERT_TRUE(ours) << ours.error().text;
    // The same server now counts requests, so the zero above came from the refusal and not from a
    // counter that never moves.
    EXPECT_GT(server.requests(), 0u);
    runtime_.block_on((*ours)->cancel());
  }
}

}  // namespace
}  // namespace vellumo::core::mcp::client
