/*
 * Checks a local HTTP server from the outside: tests start an in-process RunningServer on a
 * loopback port, send it real HTTP/1.1 or HTTP/2 requests and compare status, headers and exact
 * body text. Stub handlers from echo_context stand behind some routes and report what reached
 * them, while the routes left without one show the placeholder answers. The peer and descriptor
 * tests go lower: they swap the uid lookup, fork clients and lower the process's own descriptor
 * limit, so they must put the limit back before they end. The last groups call the reporting,
 * binding and route matching functions directly, without a running server.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "common/async/timer.h"
#include "src/core/logging/handled_report.h"
#include "src/core/server/dispatcher.h"
#include "tests/src/core/server/server_test_support.h"

namespace vellumo::core::server {
namespace {

using testing::Answer;
using testing::closed_without_answer;
using testing::kHttp2Opening;
using testing::curl_h2;
using testing::http1;
using testing::Http1Client;
using testing::RunningServer;

// Compared byte for byte, so key order and spacing count. The text is 41 bytes long, and the
// health test asserts that size as well; a change here has to change both.
constexpr const char* kHealthBody = R"({"status":"ok","service":"vellumo-local"})";

// Handlers that echo what the pipeline handed over, so the tests can see the body and origin.
ServerContext echo_context() {
  // Only four handlers are set. The empty ones matter as much: the placeholder test posts to
  // /v1/blender and /v1/checkpoints/history and expects 501 because nothing is installed there.
  // Filling in another handler here changes what that test sees.
  auto handlers = std::make_shared<RouteHandlers>();
  auto echo = [](const Request& request, PipelineInput input) -> asio::awaitable<Response> {
    // The body comes back as a byte count, not as content, which lets the limit tests check a body
    // of over 8 MB against a short answer. ordered_json keeps the keys in the order written.
    nlohmann::ordered_json body = {{"path", request.path()}, {"bytes", input.body.size()},
                                   {"origin", input.allowed_origin ? *input.allowed_origin : ""}};
    co_return json_response(200, body.dump());
  };
  handlers->checkpoints_bisect = echo;
  handlers->blender_managed = echo;
  handlers->media_image = echo;
  // A fixed marker takes the place of a real relay, so a test can tell from the body alone that a
  // request was routed here.
  handlers->model_relay = [](Request&) -> asio::awaitable<Response> {
    co_return json_response(200, R"({"relayed":true})");
  };
  ServerContext context;
  context.handlers = handlers;
  return context;
}

// googletest builds a new fixture object for each test, so each one gets its own server and no
// connection or state carries over from the test before.
class LocalServer : public ::testing::Test {
 protected:
  RunningServer server{echo_context()};
};

TEST_F(LocalServer, HealthAnswersTheFixedBodyWithItsHeaders) {
  // Run once without an origin and once with a foreign one, expecting the same answer: /health is
  // open to any origin (the header is "*") and skips the origin check that guards the POST routes.
  // The ?x=1 shows that the query takes no part in matching the path.
  for (auto headers : {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"origin", "http://evil.example"}}}) {
    Answer answer = http1(server.port, "GET", "/health?x=1", headers);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, kHealthBody);
    EXPECT_EQ(answer.body.size(), 41u);
    EXPECT_EQ(answer.headers["content-type"], "application/json");
    EXPECT_EQ(answer.headers["access-control-allow-origin"], "*");
    EXPECT_EQ(answer.headers["access-control-allow-methods"], "GET");
  }
}

TEST_F(LocalServer, UnmatchedRequestsAnswerNotFound) {
  struct Case {
    std::string method, target;
    std::map<std::string, std::string> headers;
  };
  // Near misses of real routes. Paths match exactly, with case and trailing slash counted. GET on
  // /v1/media/image or on a plug-in path gives 404, whereas the checkpoint and blender routes
  // answer a wrong method with 405. The second GET /v1/responses names websocket in its upgrade
  // header, but its connection header lacks the upgrade token, so it does not count as an upgrade
  // and finds no route.
  std::vector<Case> cases = {
      {"HEAD", "/health", {}},
      {"POST", "/health", {}},
      {"GET", "/Health", {}},
      {"GET", "/health/", {}},
      {"GET", "/v1/media/image", {}},
      {"GET", "/v1/plugins/foo", {}},
      {"POST", "/v1/prompt/", {}},
      {"POST", "/v1/blender/", {}},
      {"GET", "/v1/responses", {}},
      {"GET", "/v1/responses", {{"upgrade", "websocket"}, {"connection", "keep-alive"}}},
      {"POST", "/v1/models", {}},
      {"GET", "/v1/responses/x", {}},
      {"POST", "/v1/responses/fresh", {}},
      {"POST", "/v1/responses/compact/", {}},
      {"GET", "/v1/responses/compact", {}},
      {"GET", "/nothing", {}},
  };
  for (const auto& c : cases) {
    Answer answer = http1(server.port, c.method, c.target, c.headers);
    EXPECT_EQ(answer.status, 404u) << c.method << " " << c.target;
    // An answer to HEAD carries no body in HTTP, so there is only the status to compare.
    if (c.method != "HEAD") {
      EXPECT_EQ(answer.body, "Not Found") << c.target;
    }
    EXPECT_FALSE(answer.has("content-type")) << c.target;
  }
}

TEST_F(LocalServer, PreflightAnswers) {
  // The answer repeats the caller's own origin instead of "*", and it has no body, as 204
  // requires.
  Answer allowed = http1(server.port, "OPTIONS", "/v1/media/image", {{"origin", "http://localhost:1420"}});
  EXPECT_EQ(allowed.status, 204u);
  EXPECT_EQ(allowed.headers["access-control-allow-origin"], "http://localhost:1420");
  EXPECT_EQ(allowed.headers["access-control-allow-methods"], "POST, OPTIONS");
  EXPECT_EQ(allowed.headers["access-control-allow-headers"], "content-type");
  EXPECT_TRUE(allowed.body.empty());

  // A preflight needs an origin to be allowed, although a plain POST does not: the body limit
  // tests post without one and get 200.
  Answer no_origin = http1(server.port, "OPTIONS", "/v1/blender");
  EXPECT_EQ(no_origin.status, 403u);
  EXPECT_TRUE(no_origin.body.empty());
  EXPECT_FALSE(no_origin.has("access-control-allow-origin"));

  // The application's own scheme is on the allowed list next to the http loopback origins.
  Answer app_origin = http1(server.port, "OPTIONS", "/v1/checkpoints/restore", {{"origin", "vellumo://localhost"}});
  EXPECT_EQ(app_origin.status, 204u);
  // A plug-in route's preflight is the same answer.
  Answer plugin = http1(server.port, "OPTIONS", "/v1/plugins/scatter/managed", {{"origin", "http://localhost:1420"}});
  EXPECT_EQ(plugin.status, 204u);
  EXPECT_EQ(plugin.headers["access-control-allow-origin"], "http://localhost:1420");
  EXPECT_EQ(plugin.headers["access-control-allow-methods"], "POST, OPTIONS");
  EXPECT_EQ(plugin.headers["access-control-allow-headers"], "content-type");
  EXPECT_TRUE(plugin.body.empty());
  // The comparison is exact and case-sensitive.
  Answer upper = http1(server.port, "OPTIONS", "/v1/checkpoints/restore", {{"origin", "HTTP://localhost:1420"}});
  EXPECT_EQ(upper.status, 403u);
}

TEST(LocalServerOrigins, ForeignOriginIsRefusedBeforeTheBodyIsReadAndRecorded) {
  // This test needs its own blender handler and denial callback, so it builds a context instead of
  // using the fixture. Both lambdas capture locals by reference; denied and handler_ran are
  // declared before the server and therefore outlive it, an order to keep when editing.
  auto handlers = std::make_shared<RouteHandlers>();
  std::vector<std::string> denied;
  bool handler_ran = false;
  handlers->blender = [&](const Request&, PipelineInput) -> asio::awaitable<Response> {
    handler_ran = true;
    co_return json_response(200, "{}");
  };
  handlers->blender_origin_denied = [&](std::string_view origin) { denied.emplace_back(origin); };
  ServerContext context;
  context.handlers = handlers;
  RunningServer server(context);
  // The refusal shows in three places: a 403 with an empty body, a handler that did not run, and
  // exactly one recorded origin. The answer still names the allowed methods but leaves out
  // access-control-allow-origin, so a browser would not hand it to the calling page.
  Answer answer = http1(server.port, "POST", "/v1/blender", {{"origin", "http://evil.example"}}, std::string(1000, 'x'));
  EXPECT_EQ(answer.status, 403u);
  EXPECT_TRUE(answer.body.empty());
  EXPECT_EQ(answer.headers["access-control-allow-methods"], "POST, OPTIONS");
  EXPECT_FALSE(answer.has("access-control-allow-origin"));
  EXPECT_FALSE(handler_ran);
  EXPECT_EQ(denied, std::vector<std::string>{"http://evil.example"});
}

TEST_F(LocalServer, MethodRefusalsInTheRouteFamilyShape) {
  struct Case {
    std::string method, target, body;
  };
  // Each route family words its 405 in the shape its clients already parse, so the reason sits
  // under different keys: "reason" for most checkpoint routes, "error" for snapshot, both
  // "message" and "error" for blender. /v1/blender/managed gives the short "Use POST" without a
  // path. The comparison is on raw text, so reordering keys in the server fails the test.
  std::vector<Case> cases = {
      {"PUT", "/v1/checkpoints/history", R"({"checkpoints":[],"reason":"Use POST /v1/checkpoints/history"})"},
      {"GET", "/v1/checkpoints/snapshot", R"({"error":"Use POST /v1/checkpoints/snapshot","reason":"failed","skipped":true})"},
      {"GET", "/v1/checkpoints/variation", R"({"reason":"Use POST /v1/checkpoints/variation","skipped":true})"},
      {"GET", "/v1/checkpoints/bisect", R"({"answer":"cancelled","reason":"Use POST /v1/checkpoints/bisect"})"},
      {"DELETE", "/v1/checkpoints/restore", R"({"reason":"Use POST /v1/checkpoints/restore","restored":false})"},
      {"GET", "/v1/blender", R"({"status":"error","message":"Use POST /v1/blender","error":"Use POST /v1/blender"})"},
      {"GET", "/v1/blender/managed", R"({"status":"error","message":"Use POST","error":"Use POST"})"},
      // Method names are case-sensitive, and an unknown method is no POST either.
      {"post", "/v1/checkpoints/history", R"({"checkpoints":[],"reason":"Use POST /v1/checkpoints/history"})"},
      {"PURGE", "/v1/checkpoints/variation", R"({"reason":"Use POST /v1/checkpoints/variation","skipped":true})"},
  };
  for (const auto& c : cases) {
    Answer answer = http1(server.port, c.method, c.target);
    EXPECT_EQ(answer.status, 405u) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
    EXPECT_EQ(answer.headers["content-type"], "application/json") << c.target;
  }
}

TEST_F(LocalServer, PlaceholdersAnswerNotImplemented) {
  struct Case {
    std::string method, target, body;
  };
  // These routes match, but echo_context installs nothing for them, and the answer is 501 in the
  // family's own shape. None of the requests carries an origin, which shows that a missing origin
  // does not stop a POST.
  std::vector<Case> cases = {
      {"POST", "/v1/blender", R"({"status":"error","message":"not_implemented","error":"not_implemented"})"},
      {"POST", "/v1/plugins/abc/managed", R"({"status":"error","message":"not_implemented","error":"not_implemented"})"},
      {"POST", "/v1/checkpoints/history", R"({"checkpoints":[],"reason":"not_implemented"})"},
      {"POST", "/v1/media/video", R"({"status":"error","code":"not_implemented","message":"not_implemented"})"},
      {"GET", "/mcp", R"({"error":"not_implemented"})"},
      {"POST", "/v1/vudod-otel-traces", R"({"error":"not_implemented"})"},
  };
  for (const auto& c : cases) {
    Answer answer = http1(server.port, c.method, c.target, {}, "{}");
    EXPECT_EQ(answer.status, 501u) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
  }
}

TEST_F(LocalServer, PromptBeforeTheApplicationIsSetUpIsNotReady) {
  // Prompt differs from the placeholders: with no application behind it the answer is 503, a state
  // that passes, and not 501.
  Answer answer = http1(server.port, "POST", "/v1/prompt", {}, "{}");
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(answer.body, R"({"error":"app_not_ready","message":"Vellumo is still starting."})");
  EXPECT_EQ(answer.headers["content-type"], "application/json");
}

TEST_F(LocalServer, WebSocketUpgradeOfResponsesGoesToTheRelay) {
  // The upgrade value is matched without regard to case, and connection is read as a list of
  // tokens, so "keep-alive, Upgrade" qualifies. The status is 200 and not 101 because the stub
  // relay answers with plain JSON.
  Answer answer = http1(server.port, "GET", "/v1/responses",
                        {{"upgrade", "WebSocket"}, {"connection", "keep-alive, Upgrade"}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"relayed":true})");
  // The other relayed pairs of method and path. Each has a neighbour in the unmatched list: POST
  // /v1/models and GET /v1/responses/compact both give 404.
  EXPECT_EQ(http1(server.port, "GET", "/v1/models").body, R"({"relayed":true})");
  EXPECT_EQ(http1(server.port, "POST", "/v1/responses", {}, "{}").body, R"({"relayed":true})");
  EXPECT_EQ(http1(server.port, "POST", "/v1/responses/compact", {}, "{}").body, R"({"relayed":true})");
}

// A route and the largest body, in bytes, that it accepts; one byte more must be refused.
struct LimitCase {
  std::string target;
  std::size_t limit;
};

class BodyLimits : public ::testing::TestWithParam<LimitCase> {
 protected:
  RunningServer server{echo_context()};
};

TEST_P(BodyLimits, ExactBoundaryOverHttp1) {
  const auto& c = GetParam();
  // The fitting body goes out once with a content length and once chunked, because with chunks the
  // server learns the size only while reading. The client is kept for a second request; had part
  // of the body been left unread, its bytes would be taken for the start of that request.
  for (bool chunked : {false, true}) {
    Http1Client client(server.port);
    Answer fits = client.send("POST", c.target, {}, std::string(c.limit, 'a'), chunked);
    EXPECT_EQ(fits.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(fits.body)["bytes"], c.limit);
    // The connection stays usable after a fully read body.
    EXPECT_EQ(client.send("GET", "/health").status, 200u);

    // The oversized body gets a connection of its own, so whatever the server does with unread
    // bytes cannot disturb the kept client. For a limit of 16384 this sends 16385 bytes.
    Answer over = http1(server.port, "POST", c.target, {}, std::string(c.limit + 1, 'a'));
    EXPECT_EQ(over.status, 413u);
    auto body = nlohmann::json::parse(over.body);
    std::string text = "Request body exceeds " + std::to_string(c.limit) + " bytes";
    // The families put the text under different keys, and the keys present tell them apart:
    // "answer" belongs to bisect, "code" to media, and what remains is blender with its "message".
    if (body.contains("answer")) {
      EXPECT_EQ(body["reason"], text);
    } else if (body.contains("code")) {
      // The media routes answer their own code in place of the reader's text.
      EXPECT_EQ(body["code"], "invalid_request");
      EXPECT_EQ(body["message"], "Invalid image generation request.");
    } else {
      EXPECT_EQ(body["message"], text);
    }
  }
}

TEST_P(BodyLimits, ExactBoundaryOverHttp2) {
  const auto& c = GetParam();
  std::string version;
  // The last argument is filled with the protocol that was really spoken. Without checking it, a
  // silent fall-back to HTTP/1.1 would let this test pass without touching HTTP/2.
  Answer fits = curl_h2(server.port, "POST", c.target, {}, std::string(c.limit, 'a'), &version);
  EXPECT_EQ(version, "HTTP/2");
  EXPECT_EQ(fits.status, 200u);
  // Parsing an empty text throws, so a lost answer stops the test here with a clear message.
  ASSERT_FALSE(fits.body.empty());
  EXPECT_EQ(nlohmann::json::parse(fits.body)["bytes"], c.limit);
  Answer over = curl_h2(server.port, "POST", c.target, {}, std::string(c.limit + 1, 'a'));
  EXPECT_EQ(over.status, 413u);
  // The media route replaces the reader's text with its own, so only its status can be compared.
  if (c.target != "/v1/media/image") {
    EXPECT_NE(over.body.find("Request body exceeds " + std::to_string(c.limit) + " bytes"), std::string::npos);
  }
}

// Each row runs through both tests above, once per protocol. The limits are 256 KiB, 8 MiB plus
// 4096 bytes (8388608 + 4096 = 8392704) and 16 KiB; a changed limit in the server has to be
// changed here as well.
INSTANTIATE_TEST_SUITE_P(Routes, BodyLimits,
                         ::testing::Values(LimitCase{"/v1/checkpoints/bisect", 262144},
                                           LimitCase{"/v1/blender/managed", 8392704},
                                           LimitCase{"/v1/media/image", 16384}));

TEST_F(LocalServer, KeepAliveRequestsAreAnsweredInOrder) {
  // One connection carries all four requests, and neighbouring answers differ, so a skipped or
  // repeated answer shows up as a wrong body or status. It also shows that a 404 does not close
  // the connection.
  Http1Client client(server.port);
  EXPECT_EQ(client.send("GET", "/health").body, kHealthBody);
  EXPECT_EQ(client.send("GET", "/missing").status, 404u);
  auto echo = client.send("POST", "/v1/checkpoints/bisect", {{"origin", "http://127.0.0.1:1421"}}, "12345");
  EXPECT_EQ(echo.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(echo.body)["origin"], "http://127.0.0.1:1421");
  EXPECT_EQ(client.send("GET", "/health").status, 200u);
}

TEST_F(LocalServer, AConnectionClosedWithoutARequestDoesNotEndServing) {
  {
    // Each block ends by destroying its socket, which closes the connection from the client's side
    // before the next step begins.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port});
  }
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port});
    // These are 16 of the 24 bytes that open an HTTP/2 connection, so the server is still waiting
    // for more when the peer goes away. The temporary string lives until the end of the statement,
    // which is long enough because write is synchronous.
    boost::asio::write(socket, boost::asio::buffer(std::string("PRI * HTTP/2.0\r\n")));  // half a preface
  }
  EXPECT_EQ(http1(server.port, "GET", "/health").status, 200u);
}

TEST_F(LocalServer, Http2AndHttp1ShareThePort) {
  std::string version;
  // The protocol is chosen per connection from its first bytes, so the same port serves curl here
  // and a plain HTTP/1.1 client at the end, and both take the same routes and origin rules.
  Answer h2 = curl_h2(server.port, "GET", "/health", {}, "", &version);
  EXPECT_EQ(version, "HTTP/2");
  EXPECT_EQ(h2.status, 200u);
  EXPECT_EQ(h2.body, kHealthBody);
  EXPECT_EQ(h2.headers["access-control-allow-methods"], "GET");
  EXPECT_EQ(curl_h2(server.port, "GET", "/nope").status, 404u);
  Answer preflight = curl_h2(server.port, "OPTIONS", "/v1/media/image", {{"origin", "http://localhost:1420"}});
  EXPECT_EQ(preflight.status, 204u);
  EXPECT_EQ(preflight.headers["access-control-allow-origin"], "http://localhost:1420");
  EXPECT_EQ(http1(server.port, "GET", "/health").status, 200u);
}

// --- The peer check.

class PeerCheck : public ::testing::Test {
 protected:
  // Replaces the lookup of the connecting user by one that reports our uid plus one, which cannot
  // equal our own. The tests can thus act as another user without root.
  static ServerOptions stranger() {
    ServerOptions options;
    options.peer_uid = [](int) -> std::optional<uid_t> { return ::geteuid() + 1; };
    return options;
  }
};

// Another user's connection is closed as soon as it is accepted, whatever it sends and also when
// it sends nothing: it never waits out a head limit holding one of our descriptors.
TEST_F(PeerCheck, AnotherUsersConnectionIsClosedAtOnceWithNoAnswer) {
  RunningServer server(echo_context(), stranger());
  // The openings cover the points at which a server could wait or answer: no bytes, a whole
  // request, an unfinished head and the start of HTTP/2. The outcome has to be the same for all of
  // them, since the check depends on the peer and not on what it sends.
  const std::vector<std::pair<const char*, std::string>> openings = {
      {"silent", ""},
      {"GET /health", "GET /health HTTP/1.1\r\nhost: x\r\n\r\n"},
      {"GET a route", "GET /v1/checkpoints/bisect HTTP/1.1\r\nhost: x\r\n\r\n"},
      {"half a head", "GET /nothing HTTP/1.1\r\nho"},
      {"HTTP/2", std::string(kHttp2Opening)},
  };
  for (const auto& [name, bytes] : openings) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_without_answer(server.port, bytes, std::chrono::seconds(2))) << name;
    // The helper is given up to two seconds, but the close has to come within one. Without this
    // bound, a server that closed only after some timeout could still pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << name;
  }
  // Status 0 with an empty body is what curl_h2 yields when no HTTP answer arrived.
  Answer h2 = curl_h2(server.port, "GET", "/health");
  EXPECT_EQ(h2.status, 0u);
  EXPECT_TRUE(h2.body.empty());
}

TEST_F(PeerCheck, UnknownPeerIsAStranger) {
  ServerOptions options;
  // A lookup that cannot name the user is treated like a foreign uid: the connection is refused,
  // not let through.
  options.peer_uid = [](int) -> std::optional<uid_t> { return std::nullopt; };
  RunningServer server(echo_context(), options);
  EXPECT_TRUE(closed_without_answer(server.port, "GET /health HTTP/1.1\r\nhost: x\r\n\r\n"));
}

TEST_F(PeerCheck, OwnUidIsAdmittedByTheKernelsAnswer) {
  // No options are passed, so the server's default lookup runs. Client and server are one process
  // and share a uid, hence the request is served.
  RunningServer server(echo_context());
  EXPECT_EQ(http1(server.port, "GET", "/health").status, 200u);
}

TEST_F(PeerCheck, AForkedClientOfAnotherUidIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another uid needs root";
  RunningServer server(echo_context());
  // The child reports its finding through this pipe.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // fork copies only the calling thread, so the child is purely a client and the server goes on in
  // the parent. The child leaves through _exit, which skips destructors and the rest of the test
  // run in the copied process.
  if (child == 0) {
    ::close(pipe_fds[0]);
    unsigned status = 0;
    // The group goes first: once the uid is dropped, the process may no longer change its gid. If
    // either call fails, status stays 0 and the parent reports that the uid could not be dropped.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      status = closed_without_answer(server.port, "GET /health HTTP/1.1\r\nhost: x\r\n\r\n") ? 1 : 2;
    }
    ::write(pipe_fds[1], &status, sizeof status);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  unsigned status = 0;
  // The parent has closed its own write end by now, so a child that dies without reporting ends
  // this read with 0 bytes and fails the assertion instead of hanging.
  ASSERT_EQ(::read(pipe_fds[0], &status, sizeof status), static_cast<ssize_t>(sizeof status));
  ::close(pipe_fds[0]);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  EXPECT_EQ(status, 1u) << "1: closed with no answer; 2: answered or left open; 0: the child could not drop its uid";
  // And our own uid is still served.
  EXPECT_EQ(http1(server.port, "GET", "/health").status, 200u);
}

// --- Descriptors running out.

// A raw loopback connection; -1 when it cannot be made.
int connect_raw(std::uint16_t port) {
  // A plain socket costs exactly one descriptor per connection, which the descriptor tests need in
  // order to fill the limit. The caller owns the returned descriptor and closes it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status of a GET /health on a new connection within 5 s; 0 when none came.
unsigned raw_health(std::uint16_t port) {
  int fd = connect_raw(port);
  if (fd < 0) return 0;
  static constexpr char kRequest[] = "GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
  unsigned status = 0;
  // The length minus one leaves out the terminating zero of the literal. MSG_NOSIGNAL turns a
  // closed peer into an error return; otherwise SIGPIPE would end the process.
  if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1)) {
    char answer[16] = {};
    std::size_t got = 0;
    pollfd readable{fd, POLLIN, 0};
    // Twelve bytes are enough for "HTTP/1.1 200": nine up to and including the space, then three
    // digits. The buffer is zeroed and longer than that, so atoi below meets a terminator right
    // after the digits. The loop is needed because the bytes may arrive in pieces.
    while (got < 12 && ::poll(&readable, 1, 5000) == 1) {
      const ssize_t n = ::recv(fd, answer + got, 12 - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == 12 && std::string_view(answer, 9) == "HTTP/1.1 ") status = static_cast<unsigned>(std::atoi(answer + 9));
  }
  ::close(fd);
  return status;
}

// The server's process runs out of descriptors while clients hold connections; once they let go,
// the server answers again. The clients are a forked child (its own limit), the server keeps a
// limit just above what it had open.
TEST(Descriptors, ExhaustedThenBackTheServerAnswersHealthAgain) {
  // UndefinedBehaviorSanitizer checks a polymorphic object's type the first time it meets the
  // pair, and reads the object through a pipe to do so: a process out of descriptors fails that
  // read and reports a bad object. The accept retry's pause is what the starved server makes,
  // so it is met once here, while descriptors are free.
  {
    boost::asio::io_context warm_up;
    boost::asio::co_spawn(warm_up, common::async::sleep_for(common::system_clock(), std::chrono::milliseconds(1)),
                          boost::asio::detached);
    warm_up.run();
  }
  RunningServer server(echo_context());
  ASSERT_EQ(http1(server.port, "GET", "/health").status, 200u);
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
  std::size_t open = 0;
  // The listing includes the descriptor that the iterator itself holds, so the count is one higher
  // than what stays open afterwards.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++open;
  }
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  rlimit low = previous;
  // Only the soft limit is lowered, so it can be raised again without privileges. With a count of
  // 20 the limit is 36: 19 descriptors remain after the listing, the two pipes add four, and about
  // 13 are left for accepted connections, far fewer than the 128 the child tries to open.
  low.rlim_cur = open + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // Only the parent's ends stay open elsewhere: a parent that dies ends the child's reads.
    ::close(to_child[1]);
    ::close(to_parent[0]);
    ::setrlimit(RLIMIT_NOFILE, &previous);
    // The child has lifted its own limit back, so it can hold far more connections than the server
    // can accept. Those beyond the server's reach wait in the listen queue; the loop ends at the
    // first that cannot be made.
    int held[128];
    int count = 0;
    for (; count < 128; ++count) {
      held[count] = connect_raw(server.port);
      if (held[count] < 0) break;
    }
    // The value is not looked at by the parent; the arrival of the byte says that the connections
    // are now held.
    char byte = static_cast<char>(count);
    (void)!::write(to_parent[1], &byte, 1);
    (void)!::read(to_child[0], &byte, 1);  // the server has been starved for a while
    for (int i = 0; i < count; ++i) ::close(held[i]);
    unsigned status = 0;
    // The server comes back by retrying accept after a pause, so health gets up to 20 attempts
    // with 100 ms between them.
    for (int attempt = 0; attempt < 20 && status != 200; ++attempt) {
      status = raw_health(server.port);
      if (status != 200) ::usleep(100000);
    }
    byte = status == 200 ? 'y' : 'n';
    (void)!::write(to_parent[1], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  // When fork has failed there is no child to read from; the flag stays false and the clean-up
  // below still runs.
  const bool connected = child > 0 && ::read(to_parent[0], &byte, 1) == 1;
  // Starved: every descriptor the server may open is taken, and it keeps trying to accept.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  (void)!::write(to_child[1], &byte, 1);
  char verdict = 0;
  const bool answered = connected && ::read(to_parent[0], &verdict, 1) == 1;
  ::setrlimit(RLIMIT_NOFILE, &previous);
  if (child > 0) {
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
  }
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
  // The assertions wait until the limit is restored, the child is reaped and the pipes are closed.
  // ASSERT returns from the test at once, and returning earlier would leave the low limit in force
  // for the tests that follow.
  ASSERT_TRUE(connected);
  EXPECT_EQ(verdict, 'y');
  EXPECT_TRUE(answered);
  EXPECT_EQ(http1(server.port, "GET", "/health").status, 200u);
}

// At its descriptor limit the server still takes our own user's next connection (and looks its
// peer up) with the descriptors it keeps in reserve, instead of leaving it in the queue.
TEST(Descriptors, AtTheLimitOurOwnNextConnectionIsStillServed) {
  {
    // The same warm-up as in the test above, for the same reason.
    boost::asio::io_context warm_up;
    boost::asio::co_spawn(warm_up, common::async::sleep_for(common::system_clock(), std::chrono::milliseconds(1)),
                          boost::asio::detached);
    warm_up.run();
  }
  RunningServer server(echo_context());
  ASSERT_EQ(http1(server.port, "GET", "/health").status, 200u);
  // This pipe is made before the count, so its two ends are already included in it.
  int to_parent[2];
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
  std::size_t open = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++open;
  }
  rlimit low = previous;
  // The margin of eight only has to let the fillers start; they use up whatever is left.
  low.rlim_cur = open + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor left is taken: the server's accept meets the limit.
  std::vector<int> fillers;
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    fillers.push_back(fd);
  }
  // Saved at once, because fork and the calls after it may overwrite errno. It is checked later to
  // prove that the loop stopped at the process limit and not for some other reason.
  const int filled_errno = errno;
  pid_t child = ::fork();
  if (child == 0) {
    ::setrlimit(RLIMIT_NOFILE, &previous);  // the client has descriptors of its own
    // A single attempt with no retry: the server has to answer while the parent still holds all
    // its fillers.
    const unsigned status = raw_health(server.port);
    const char byte = status == 200 ? 'y' : 'n';
    (void)!::write(to_parent[1], &byte, 1);
    ::_exit(0);
  }
  char verdict = 0;
  const bool answered = child > 0 && ::read(to_parent[0], &verdict, 1) == 1;
  // The fillers stay open until the verdict is in, so the server was at its limit for the whole
  // exchange.
  for (const int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &previous);
  if (child > 0) ::waitpid(child, nullptr, 0);
  ::close(to_parent[0]);
  ::close(to_parent[1]);
  EXPECT_EQ(filled_errno, EMFILE);
  ASSERT_TRUE(answered);
  EXPECT_EQ(verdict, 'y') << "our own connection waited in the queue while the server had no descriptor";
  EXPECT_EQ(http1(server.port, "GET", "/health").status, 200u);
}

// --- Unmatched-route reports.

TEST(UnmatchedRoutes, ReportedOncePerTextCutAt120BytesAndBounded) {
  logging::ScopedRecordingSink sink;
  // The remembered texts belong to the process, not to a server, and 404s from earlier tests may
  // have left some behind.
  detail::reset_unmatched_routes();
  report_unmatched_route("GET", "/a");
  report_unmatched_route("GET", "/a");
  report_unmatched_route("POST", "/a");
  std::string long_path = "/" + std::string(200, 'p');
  // Both calls give the same text once cut: "GET " takes 4 bytes, which leaves 116 for the path,
  // and the different tail begins after byte 205. Together with GET /a and POST /a that makes
  // three events from five calls.
  report_unmatched_route("GET", long_path);
  report_unmatched_route("GET", long_path + "different-tail");
  auto events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].area, "local_server");
  EXPECT_EQ(events[0].failure, "unmatched_route");
  EXPECT_EQ(events[0].extras["detail"], "GET /a");
  EXPECT_EQ(events[2].extras["detail"], ("GET " + long_path).substr(0, 120));

  // The set forgets its oldest texts once it holds more than its bound.
  sink.sink().clear();
  // Clearing the sink drops the recorded events but not the remembered texts. The loop adds ten
  // more texts than the memory holds, which pushes out the old ones. It records bound + 10 events,
  // /a adds one more, and the last call adds none, hence bound + 11.
  for (std::size_t i = 0; i < kUnmatchedRouteMemory + 10; ++i) report_unmatched_route("GET", "/n" + std::to_string(i));
  report_unmatched_route("GET", "/a");  // forgotten by now: reported again
  report_unmatched_route("GET", "/n" + std::to_string(kUnmatchedRouteMemory + 5));  // still remembered
  EXPECT_EQ(sink.events().size(), kUnmatchedRouteMemory + 11);
  detail::reset_unmatched_routes();
}

// --- Binding.

TEST(Binding, TheListeningLineIsLoggedEvenWhenTheHandOverFails) {
  logging::ScopedRecordingSink sink;
  std::ostringstream lines;
  auto previous = spdlog::default_logger();
  // The default logger is global to the process, so it is swapped for one that writes into the
  // string stream and put back before the first assertion.
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines)));
  boost::asio::io_context io;
  BoundListener broken;
  broken.fd = -1;  // no descriptor the runtime could take
  start_local_server(io.get_executor(), broken, ServerContext{});
  // Returns by itself, since the failed hand-over ends the serve loop and leaves the context
  // without work.
  io.run();
  spdlog::set_default_logger(previous);
  // Nothing in this test sets a port, so the 1337 in the line is a default. The failure must
  // appear both in the log and as exactly one reported event.
  EXPECT_NE(lines.str().find("[blender-server] listening on http://127.0.0.1:1337"), std::string::npos) << lines.str();
  EXPECT_NE(lines.str().find("[blender-server] exited with error"), std::string::npos) << lines.str();
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].failure, "serve_loop_exited");
}

TEST(Binding, PreferredPortParsing) {
  // A leading plus sign is accepted. 99999 lies beyond the largest port, 65535, and "nonsense" has
  // no port at all; both give the default 1337 instead of an error.
  EXPECT_EQ(preferred_port("127.0.0.1:1337"), 1337);
  EXPECT_EQ(preferred_port("127.0.0.1:+8080"), 8080);
  EXPECT_EQ(preferred_port("127.0.0.1:99999"), 1337);
  EXPECT_EQ(preferred_port("nonsense"), 1337);
}

TEST(Binding, FallsBackWhenThePreferredAddressIsTaken) {
  // Port 0 lets the kernel pick a free one, so the test does not depend on a fixed port. The
  // holder stays open to keep that address occupied.
  auto holder = bind_loopback("127.0.0.1:0");
  ASSERT_TRUE(holder);
  std::string taken = "127.0.0.1:" + std::to_string(holder->port);
  // The second address is tried when the first cannot be bound. The result then carries the first
  // error, so a caller can tell a fall-back from a normal start.
  auto bound = bind_local_server(taken, "127.0.0.1:0");
  ASSERT_TRUE(bound);
  EXPECT_NE(bound->port, holder->port);
  ASSERT_TRUE(bound->fallback_error);
  EXPECT_EQ(*bound->fallback_error, std::errc::address_in_use);
  // This text is read back from the descriptor, so it confirms that the reported port is the one
  // really bound.
  EXPECT_EQ(listener_address_text(bound->fd), "127.0.0.1:" + std::to_string(bound->port));
  ::close(bound->fd);
  ::close(holder->fd);
}

TEST(RouteTable, MediaVideoRoutesTakeExactPathsOnPostAndPreflight) {
  const Headers none;
  struct Case {
    std::string_view method;
    std::string_view path;
    RouteKind kind;
  };
  // A preflight resolves to the same kind as the POST it asks about. The longer "videos" and the
  // trailing slash show that no prefix matching takes place, and GET counts as unmatched, not as a
  // wrong method.
  for (const Case& c : {Case{"POST", "/v1/media/video", RouteKind::kMediaVideo},
                        Case{"POST", "/v1/media/video/status", RouteKind::kMediaVideoStatus},
                        Case{"OPTIONS", "/v1/media/video/status", RouteKind::kMediaVideoStatus},
                        Case{"POST", "/v1/media/video/", RouteKind::kNotFound},
                        Case{"POST", "/v1/media/videos", RouteKind::kNotFound},
                        Case{"GET", "/v1/media/video", RouteKind::kNotFound}}) {
    EXPECT_EQ(match_route(c.method, c.path, none).kind, c.kind) << c.method << " " << c.path;
  }
}

TEST(RouteTable, PromptRequestIsAnExactPostToThePromptPath) {
  struct Case {
    const char* method;
    const char* target;
    bool prompt;
  };
  // The target may carry a query, which is ignored; the path and the upper-case method must match
  // exactly. A preflight to the same path is not a prompt request.
  for (const Case& c : {Case{"POST", "/v1/prompt", true}, Case{"POST", "/v1/prompt?thread=1", true},
                        Case{"GET", "/v1/prompt", false}, Case{"OPTIONS", "/v1/prompt", false},
                        Case{"post", "/v1/prompt", false}, Case{"POST", "/v1/prompt/", false},
                        Case{"POST", "/v1/prompts", false}}) {
    Request request;
    request.method = c.method;
    request.target = c.target;
    EXPECT_EQ(is_prompt_request(request), c.prompt) << c.method << " " << c.target;
  }
}

TEST(IsNotPost, OnlyUpperCasePostIsPost) {
  EXPECT_FALSE(is_not_post("POST"));
  for (const char* method : {"GET", "OPTIONS", "PUT", "PURGE", "post", ""}) EXPECT_TRUE(is_not_post(method)) << method;
}

}  // namespace
}  // namespace vellumo::core::server
