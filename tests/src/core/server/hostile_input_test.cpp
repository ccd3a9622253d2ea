// Hostile inputs on both protocols of the local server: each case checks the answer and that
// the process goes on serving with bounded memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <nlohmann/json.hpp>

#include "common/clock/clock.h"
#include "tests/src/core/server/raw_clients.h"
#include "tests/src/core/server/server_test_support.h"
#include "tests/support/http1_framing_cases.h"

namespace vellumo::core::server {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::closed_without_answer;
using testing::curl_h2;
using testing::flood_exchange;
using testing::H2Answer;
using testing::Http1Client;
using testing::parse_http1_answer;
using testing::RawH2Client;
using testing::resident_bytes;
using testing::RunningServer;

constexpr const char* kHealthBody = R"({"status":"ok","service":"vellumo-local"})";
constexpr std::size_t kMiB = 1024 * 1024;

ServerContext hostile_context() {
  auto handlers = std::make_shared<RouteHandlers>();
  handlers->checkpoints_bisect = [](const Request&, PipelineInput input) -> asio::awaitable<Response> {
    co_return json_response(200, nlohmann::json{{"bytes", input.body.size()}}.dump());
  };
  // Answers without reading the body.
  handlers->model_relay = [](Request&) -> asio::awaitable<Response> { co_return json_response(200, R"({"relayed":true})"); };
  ServerContext context;
  context.handlers = handlers;
  return context;
}

ServerOptions stranger(ServerOptions options = {}) {
  options.peer_uid = [](int) -> std::optional<uid_t> { return ::geteuid() + 1; };
  return options;
}

ServerOptions on_clock(const common::Clock& clock) {
  ServerOptions options;
  options.clock = &clock;
  return options;
}

// --- Early answers: every POST family answers before reading a 20 MB body, and the client
// that sends it gets the answer.

struct EarlyCase {
  std::string name, target;
  std::map<std::string, std::string> headers;
  unsigned status;
  std::string text;  // found in the body
};

std::vector<EarlyCase> early_cases() {
  return {
      {"media image over its limit", "/v1/media/image", {}, 413, "Invalid image generation request."},
      {"video submit over its limit", "/v1/media/video", {}, 413, "Invalid video generation request."},
      {"video status over its limit", "/v1/media/video/status", {}, 413, "Invalid video generation request."},
      {"blender over its limit", "/v1/blender", {}, 413, "Request body exceeds 4194304 bytes"},
      {"managed blender over its limit", "/v1/blender/managed", {}, 413, "Request body exceeds 8392704 bytes"},
      {"plug-in over its limit", "/v1/plugins/tool", {}, 413, "Request body exceeds 4194304 bytes"},
      {"managed plug-in over its limit", "/v1/plugins/tool/managed", {}, 413, "Request body exceeds 8392704 bytes"},
      {"checkpoint over its limit", "/v1/checkpoints/restore", {}, 413, "Request body exceeds 262144 bytes"},
      {"foreign origin", "/v1/checkpoints/bisect", {{"origin", "http://evil.example"}}, 403, ""},
      {"MCP placeholder", "/mcp", {}, 501, "not_implemented"},
      {"trace export placeholder", "/v1/vudod-otel-traces", {}, 501, "not_implemented"},
      {"prompt before set-up", "/v1/prompt", {}, 503, "app_not_ready"},
      {"relay answering without reading", "/v1/responses", {}, 200, "relayed"},
  };
}

constexpr std::size_t kLargeBody = 20 * 1000 * 1000;

TEST(EarlyAnswers, ReachAnHttp1ClientThatSendsItsWholeBodyFirst) {
  RunningServer server(hostile_context());
  const std::string body(kLargeBody, 'x');
  for (const auto& c : early_cases()) {
    try {
      Http1Client client(server.port);
      Answer answer = client.send("POST", c.target, c.headers, body);
      EXPECT_EQ(answer.status, c.status) << c.name;
      EXPECT_NE(answer.body.find(c.text), std::string::npos) << c.name << ": " << answer.body;
    } catch (const std::exception& error) {
      ADD_FAILURE() << c.name << ": " << error.what();
    }
  }
  // Another user's connection is closed before its request is read at all.
  RunningServer refusing(hostile_context(), stranger());
  EXPECT_TRUE(closed_without_answer(
      refusing.port, "POST /v1/checkpoints/bisect HTTP/1.1\r\nhost: x\r\ncontent-length: 20000000\r\n\r\n" +
                         std::string(64 * 1024, 'x')));
}

TEST(EarlyAnswers, ReachAnHttp2ClientThatSendsItsWholeBodyFirst) {
  RunningServer server(hostile_context());
  for (const auto& c : early_cases()) {
    RawH2Client client(server.port);
    std::vector<std::pair<std::string, std::string>> headers(c.headers.begin(), c.headers.end());
    client.send_request(1, "POST", c.target, false, headers);
    // The whole body, as the windows allow, whatever the server answers meanwhile.
    EXPECT_EQ(client.send_body({1}, kLargeBody, 5s), kLargeBody) << c.name;
    if (!client.answer(1).reset) client.send_frame(RawH2Client::kData, RawH2Client::kEndStream, 1, "");
    H2Answer answer = client.read_answer(1);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_TRUE(answer.ended) << c.name;
    EXPECT_NE(answer.body.find(c.text), std::string::npos) << c.name << ": " << answer.body;
    EXPECT_FALSE(answer.reset) << c.name;
  }
}

TEST(EarlyAnswers, ReachCurlOverHttp2) {
  RunningServer server(hostile_context());
  const std::string body(kLargeBody, 'x');
  for (const auto& c : early_cases()) {
    // This curl keeps uploading after a success and never ends the transfer; refusals stop it.
    if (c.status < 400) continue;
    Answer answer = curl_h2(server.port, "POST", c.target, c.headers, body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_NE(answer.body.find(c.text), std::string::npos) << c.name << ": " << answer.body;
  }
  RunningServer refusing(hostile_context(), stranger());
  EXPECT_EQ(curl_h2(refusing.port, "POST", "/v1/checkpoints/bisect", {}, body).status, 0u);
}

TEST(EarlyAnswers, Http2ResetsAnUploadPastTheDiscardBoundOnlyAfterTheAnswer) {
  RunningServer server(hostile_context());
  RawH2Client client(server.port);
  client.send_request(1, "POST", "/v1/checkpoints/restore", false);
  std::size_t sent = client.send_body({1}, kEarlyAnswerDrainLimit + 8 * kMiB, 5s);
  EXPECT_LT(sent, kEarlyAnswerDrainLimit + 8 * kMiB);
  H2Answer answer = client.read_answer(1);
  EXPECT_EQ(answer.status, 413u);
  EXPECT_TRUE(answer.ended);
  EXPECT_NE(answer.body.find("Request body exceeds 262144 bytes"), std::string::npos);
  EXPECT_EQ(answer.reset, 0u);
  // The connection goes on.
  client.send_request(3, "GET", "/health", true);
  EXPECT_EQ(client.read_answer(3).body, kHealthBody);
}

// --- Header bombs.

// A header block that stores one 4000-byte field in the decoder's table, then refers to it
// `references` times with one byte each.
std::string header_bomb(std::size_t references) {
  std::string block = "\x82\x86\x04\x07/health\x01\x01x";  // GET, http, :path "/health", :authority "x"
  block += "\x40\x06x-bomb";                     // a new name, indexed
  block += "\x7f\xa1\x1e";                        // value length 4000
  block += std::string(4000, 'v');
  block += std::string(references, '\xbe');       // dynamic index 62, again and again
  return block;
}

void send_header_block(RawH2Client& client, std::int32_t stream, const std::string& block) {
  constexpr std::size_t kFrame = 16384;
  for (std::size_t at = 0; at < block.size(); at += kFrame) {
    bool first = at == 0;
    bool last = at + kFrame >= block.size();
    std::uint8_t flags = static_cast<std::uint8_t>((last ? RawH2Client::kEndHeaders : 0) |
                                                   (first ? RawH2Client::kEndStream : 0));
    client.send_frame(first ? RawH2Client::kHeaders : RawH2Client::kContinuation, flags, stream,
                      std::string_view(block).substr(at, kFrame));
  }
}

TEST(HeaderBombs, Http2HeaderListOverTheLimitIsRefusedWithoutGrowing) {
  RunningServer server(hostile_context());
  RawH2Client client(server.port);
  const std::size_t before = resident_bytes();
  send_header_block(client, 1, header_bomb(32 * 1024));  // 128 MiB once decoded
  H2Answer answer = client.read_answer(1, 20s);
  EXPECT_EQ(answer.status, 431u);
  EXPECT_LT(resident_bytes(), before + 32 * kMiB);
  // The decoder stayed in step: the connection serves the next request.
  client.send_frame(RawH2Client::kHeaders, RawH2Client::kEndHeaders | RawH2Client::kEndStream, 3,
                    std::string("\x82\x86\x04\x07/health\x01\x01x", 14));
  EXPECT_EQ(client.read_answer(3).body, kHealthBody);
}

TEST(HeaderBombs, AnotherUsersHeaderBombKeepsNothingAndEndsTheConnection) {
  RunningServer server(hostile_context(), stranger());
  RawH2Client client(server.port);
  const std::size_t before = resident_bytes();
  send_header_block(client, 1, header_bomb(32 * 1024));
  // Closed as soon as it was accepted: no answer, no GOAWAY, nothing decoded.
  EXPECT_TRUE(client.wait_closed(10s));
  EXPECT_FALSE(client.got_goaway());
  EXPECT_EQ(client.answer(1).status, 0u);
  EXPECT_LT(resident_bytes(), before + 32 * kMiB);
}

TEST(HeaderBombs, Http1HeadOverTheLimitIsAnswered431) {
  RunningServer server(hostile_context());
  auto [status, body] = parse_http1_answer(
      flood_exchange(server.port, "GET /health HTTP/1.1\r\nhost: x\r\nx-long: ", 1 * kMiB, 'a', "\r\n\r\n"));
  EXPECT_EQ(status, 431u);
  EXPECT_EQ(testing::http1(server.port, "GET", "/health").status, 200u);
}

// --- Chunked bodies whose framing lines never end.

TEST(ChunkFloods, ExtensionAndTrailerLinesAreBounded) {
  RunningServer server(hostile_context());
  const std::string head =
      "POST /v1/checkpoints/bisect HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, before, after;
  };
  std::vector<Case> cases = {
      {"chunk extension", head + "1;ext=", "\r\nx\r\n0\r\n\r\n"},
      {"trailer line", head + "1\r\nx\r\n0\r\nx-trailer: ", "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const std::size_t before = resident_bytes();
    auto [status, body] = parse_http1_answer(flood_exchange(server.port, c.before, 24 * kMiB, 'e', c.after));
    EXPECT_EQ(status, 400u) << c.name;
    EXPECT_NE(body.find("Failed to read request body"), std::string::npos) << c.name << ": " << body;
    EXPECT_LT(resident_bytes(), before + 16 * kMiB) << c.name;
  }
  // A well-formed chunked body with small extensions and a trailer still passes.
  auto [status, body] = parse_http1_answer(flood_exchange(
      server.port, head + "3;a=b\r\nabc\r\n0\r\nx-t: 1\r\n\r\n", 0, ' ', ""));
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(body, R"({"bytes":3})");
}

// --- Body framing: every spelling of Transfer-Encoding is either read exactly or refused, and a
// refusal is the connection's last answer (the request pipelined behind it is not read).

TEST(Framing, EveryTransferEncodingIsReadExactlyOrRefusedAndTheConnectionEnds) {
  namespace framing = vellumo::tests::http1_framing;
  RunningServer server(hostile_context());
  const std::string body = "hello";
  std::map<unsigned, int> tally;
  for (const auto& c : framing::framing_cases()) {
    const unsigned refusal = framing::expected_refusal(c);
    const std::string received =
        framing::exchange_until_closed(server.port, framing::request_bytes(c, "/v1/checkpoints/bisect", "", body));
    const auto answers = framing::answers_in(received);
    std::string got;
    for (const auto& [status, text] : answers) got += (got.empty() ? "" : " ") + std::to_string(status);
    std::printf("%-90s expected %-8s got %s\n", c.name.c_str(), refusal == 0 ? "200 200" : std::to_string(refusal).c_str(),
                got.c_str());
    ++tally[refusal];
    if (refusal == 0) {
      EXPECT_EQ(answers.size(), 2u) << c.name << ": " << framing::printable(received);
      if (answers.size() != 2u) continue;
      EXPECT_EQ(answers[0].first, 200u) << c.name;
      EXPECT_EQ(answers[0].second, R"({"bytes":5})") << c.name;
      EXPECT_EQ(answers[1].first, 200u) << c.name;
      EXPECT_EQ(answers[1].second, kHealthBody) << c.name;
    } else {
      EXPECT_EQ(answers.size(), 1u) << c.name << ": " << framing::printable(received);
      if (answers.size() != 1u) continue;
      EXPECT_EQ(answers[0].first, refusal) << c.name;
    }
  }
  std::printf("served %d, refused 400: %d, refused 501: %d\n", tally[0], tally[400], tally[501]);
  EXPECT_GT(tally[0], 0);
  EXPECT_GT(tally[400], 0);
  EXPECT_GT(tally[501], 0);
}

// --- The expectation of a 100 (Continue): an HTTP/1.0 client knows no interim answer, so its
// expectation is ignored and its first answer is the final one. An HTTP/1.1 client that asks
// for one gets it before its final answer. Each request has a second one pipelined behind it.

TEST(Framing, AnInterimContinueGoesOnlyToAnHttp11ClientThatExpectsIt) {
  namespace framing = vellumo::tests::http1_framing;
  RunningServer server(hostile_context());
  struct Case {
    std::string version, expect;
    bool interim;  // the model: a 100 first only on HTTP/1.1 with the expectation
  };
  std::vector<Case> cases;
  for (const std::string version : {"HTTP/1.0", "HTTP/1.1"}) {
    for (const std::string expect : {"", "100-continue", "100-Continue"}) {
      cases.push_back({version, expect, version == "HTTP/1.1" && !expect.empty()});
    }
  }
  for (const auto& c : cases) {
    std::string bytes = "POST /v1/checkpoints/bisect " + c.version + "\r\nhost: x\r\ncontent-length: 5\r\n";
    if (c.version == "HTTP/1.0") bytes += "connection: keep-alive\r\n";
    if (!c.expect.empty()) bytes += "expect: " + c.expect + "\r\n";
    bytes += "\r\nhello";
    bytes += "GET /health " + c.version + "\r\nhost: x\r\nconnection: close\r\n\r\n";
    const std::string received = framing::exchange_until_closed(server.port, bytes);
    std::vector<unsigned> statuses;
    for (const auto& [status, text] : framing::answers_in(received)) statuses.push_back(status);
    std::vector<unsigned> expected = {200, 200};
    if (c.interim) expected.insert(expected.begin(), 100u);
    std::string got;
    for (unsigned status : statuses) got += (got.empty() ? "" : " ") + std::to_string(status);
    std::printf("%s expect '%s': got %s\n", c.version.c_str(), c.expect.c_str(), got.c_str());
    EXPECT_EQ(statuses, expected) << c.version << " expect '" << c.expect << "': " << framing::printable(received);
  }
}

// --- Chunk framing: a body whose chunks read exactly is served and the request pipelined
// behind it answered; one whose chunk lines do not read (a size that is no hexadecimal or does
// not fit, data not followed by its line end, a bare LF) gets one refusal and the close.

TEST(Framing, EveryChunkLineIsReadExactlyOrTheConnectionEnds) {
  namespace framing = vellumo::tests::http1_framing;
  RunningServer server(hostile_context());
  struct Case {
    std::string name, chunks;
    bool served;
    std::size_t bytes = 5;  // the body's length when served
  };
  const std::vector<Case> cases = {
      {"plain", "5\r\nhello\r\n0\r\n\r\n", true},
      {"two chunks", "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", true},
      {"upper-case hex", "A\r\nhelloworld\r\n0\r\n\r\n", true, 10},
      {"leading zeros", "000000000000000000000005\r\nhello\r\n0\r\n\r\n", true},
      {"extension on a chunk and on the last", "5;a=b\r\nhello\r\n0;c=\"d\"\r\n\r\n", true},
      {"a trailer", "5\r\nhello\r\n0\r\nx-t: 1\r\n\r\n", true},
      {"size past 64 bits", "10000000000000005\r\nhello\r\n0\r\n\r\n", false},
      {"negative size", "-5\r\nhello\r\n0\r\n\r\n", false},
      {"signed size", "+5\r\nhello\r\n0\r\n\r\n", false},
      {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", false},
      {"data longer than its size", "5\r\nhelloXX\r\n0\r\n\r\n", false},
      {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", false},
      {"bare CR after the size", "5\rhello\r\n0\r\n\r\n", false},
      {"no size", "\r\nhello\r\n0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    const std::string bytes = "POST /v1/checkpoints/bisect HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n" +
                              c.chunks + "GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
    const std::string received = framing::exchange_until_closed(server.port, bytes);
    const auto answers = framing::answers_in(received);
    std::string got;
    for (const auto& [status, text] : answers) got += (got.empty() ? "" : " ") + std::to_string(status);
    std::printf("%-40s expected %-8s got %s\n", c.name.c_str(), c.served ? "200 200" : "one 4xx", got.c_str());
    EXPECT_EQ(answers.size(), c.served ? 2u : 1u) << c.name << ": " << framing::printable(received);
    if (answers.empty()) continue;
    if (c.served) {
      EXPECT_EQ(answers[0].first, 200u) << c.name;
      EXPECT_EQ(answers[0].second, R"({"bytes":)" + std::to_string(c.bytes) + "}") << c.name;
    } else {
      EXPECT_GE(answers[0].first, 400u) << c.name;
      EXPECT_LT(answers[0].first, 500u) << c.name;
    }
  }
}

// --- The Host field: an HTTP/1.1 request without one, any request with two, and a value that is
// no `host [":" port]` are answered 400, and that answer is the connection's last (RFC 9112,
// 3.2). Every version x count x spelling; the model is RFC 3986's authority grammar without
// user-info, written as a regular expression.

TEST(Framing, ARequestWithoutOneValidHostIsRefused) {
  namespace framing = vellumo::tests::http1_framing;
  RunningServer server(hostile_context());
  const std::regex authority(
      R"(^(\[[0-9A-Fa-f:.vV]+\]|([A-Za-z0-9\-._~!$&'()*+,;=]|%[0-9A-Fa-f]{2})+)(:[0-9]*)?$)");
  const std::vector<std::string> values = {"",        "x",     "127.0.0.1:1337", "[::1]:1337", "a b",   "user@x",
                                           "x:",      "x:80a", ":80",            "[::1",       "[]",    "%41x",
                                           "%4",      "x/y",   "x?y",            "[::1]x",     "a,b:1", "x:-1"};
  std::size_t refused_cases = 0, served_cases = 0;
  for (const std::string version : {"HTTP/1.0", "HTTP/1.1"}) {
    for (const int count : {0, 1, 2}) {
      for (const std::string& value : values) {
        if (count == 0 && !value.empty()) continue;
        for (const bool differ : {false, true}) {
          if (differ && count < 2) continue;
          std::string fields;
          for (int i = 0; i < count; ++i) fields += "host: " + (differ && i == 1 ? std::string("y") : value) + "\r\n";
          const bool valid = value.empty() || std::regex_match(value, authority);
          const bool served = count == 0 ? version == "HTTP/1.0" : count == 1 && valid;
          const std::string keep = version == "HTTP/1.0" ? "connection: keep-alive\r\n" : "";
          const std::string bytes = "POST /v1/checkpoints/bisect " + version + "\r\n" + fields + keep +
                                    "content-length: 5\r\n\r\nhello" + "GET /health " + version +
                                    "\r\nhost: x\r\nconnection: close\r\n\r\n";
          const std::string received = framing::exchange_until_closed(server.port, bytes);
          const auto answers = framing::answers_in(received);
          std::string got;
          for (const auto& [status, text] : answers) got += (got.empty() ? "" : " ") + std::to_string(status);
          std::printf("%s %d host(s)%s '%s': expected %-7s got %s\n", version.c_str(), count,
                      differ ? " (different)" : "", value.c_str(), served ? "200 200" : "400", got.c_str());
          (served ? served_cases : refused_cases) += 1;
          EXPECT_EQ(answers.size(), served ? 2u : 1u) << version << " '" << value << "': " << framing::printable(received);
          if (answers.empty()) continue;
          EXPECT_EQ(answers[0].first, served ? 200u : 400u) << version << " " << count << " '" << value << "'";
        }
      }
    }
  }
  std::printf("host cases: %zu served, %zu refused\n", served_cases, refused_cases);
}

// --- HEAD and bodiless answers.

TEST(Head, Http1AnswerHasNoBodyAndTheConnectionStaysInStep) {
  RunningServer server(hostile_context());
  const std::string get_body = testing::http1(server.port, "GET", "/v1/blender").body;
  // Two requests in one write: the second answer must follow the first head directly.
  std::string bytes = flood_exchange(server.port,
                                     "HEAD /v1/blender HTTP/1.1\r\nhost: x\r\n\r\n"
                                     "GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n",
                                     0, ' ', "");
  auto end = bytes.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  std::string head = bytes.substr(0, end);
  EXPECT_EQ(head.rfind("HTTP/1.1 405", 0), 0u) << head;
  EXPECT_NE(head.find("content-length: " + std::to_string(get_body.size())), std::string::npos) << head;
  auto [status, body] = parse_http1_answer(bytes.substr(end + 4));
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(body, kHealthBody);
}

TEST(Head, Http2AnswerEndsWithItsHeaders) {
  RunningServer server(hostile_context());
  RawH2Client client(server.port);
  client.send_request(1, "HEAD", "/v1/blender", true);
  H2Answer head = client.read_answer(1);
  EXPECT_EQ(head.status, 405u);
  EXPECT_TRUE(head.ended);
  EXPECT_TRUE(head.body.empty());
  EXPECT_TRUE(head.headers.count("content-length"));
  client.send_request(3, "GET", "/health", true);
  H2Answer next = client.read_answer(3);
  EXPECT_EQ(next.body, kHealthBody);
  EXPECT_FALSE(client.answer(1).data_after_end);
}

TEST(Head, NoContentAnswersCarryNoLength) {
  RunningServer server(hostile_context());
  Answer h1 = testing::http1(server.port, "OPTIONS", "/v1/media/image", {{"origin", "http://localhost:1420"}});
  EXPECT_EQ(h1.status, 204u);
  EXPECT_FALSE(h1.has("content-length"));
  RawH2Client client(server.port);
  client.send_request(1, "OPTIONS", "/v1/media/image", true, {{"origin", "http://localhost:1420"}});
  H2Answer h2 = client.read_answer(1);
  EXPECT_EQ(h2.status, 204u);
  EXPECT_TRUE(h2.ended);
  EXPECT_FALSE(h2.headers.count("content-length"));
}

// --- Time limits on the server's clock.

TEST(TimeLimits, PingsDoNotKeepAnIdleHttp2ConnectionOpen) {
  common::ManualClock clock;
  RunningServer server(hostile_context(), on_clock(clock));
  RawH2Client client(server.port);
  client.send_request(1, "GET", "/health", true);
  ASSERT_EQ(client.read_answer(1).status, 200u);
  ASSERT_TRUE(clock.wait_for_waiters(2));
  for (int i = 0; i < 7 && !client.connection_ended(); ++i) {
    client.send_frame(RawH2Client::kPing, 0, 0, std::string(8, 'p'));
    while (auto frame = client.read_frame(2s))
      if (frame->type == RawH2Client::kPing) break;
    clock.advance(10s);
  }
  EXPECT_TRUE(client.wait_closed(10s));
}

TEST(TimeLimits, ThePrefaceHasOneDeadline) {
  common::ManualClock clock;
  RunningServer server(hostile_context(), on_clock(clock));
  testing::RawSocket socket(server.port);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  socket.send("PRI");
  clock.advance(20s);
  socket.send(" * HTTP");
  EXPECT_FALSE(socket.wait_closed(100ms));
  clock.advance(15s);
  EXPECT_TRUE(socket.wait_closed(10s));
}

TEST(TimeLimits, AnotherUsersHttp2ConnectionEndsBeforeAnyAnswer) {
  RunningServer server(hostile_context(), stranger());
  RawH2Client client(server.port);
  client.send_request(1, "GET", "/health", true);
  EXPECT_TRUE(client.wait_closed(1s));
  EXPECT_FALSE(client.got_goaway());
  EXPECT_EQ(client.answer(1).status, 0u);
}

// --- Request-body memory of one HTTP/2 connection.

TEST(BodyMemory, OneHttp2ConnectionHoldsAtMostItsWindow) {
  common::ManualClock clock;
  RunningServer server(hostile_context(), on_clock(clock));
  RawH2Client client(server.port);
  // Enough stalled 8 MiB bodies to overrun the connection's window.
  std::vector<std::int32_t> streams;
  for (std::size_t i = 0; i < kHttp2ConnectionBodyLimit / (8 * kMiB) + 2; ++i) {
    streams.push_back(static_cast<std::int32_t>(2 * i + 1));
  }
  for (auto id : streams) client.send_request(id, "POST", "/v1/blender/managed", false);
  // Each body stays under the route's limit and never ends: the routes hold what they read.
  std::size_t sent = client.send_body(streams, 8 * kMiB, 1s);
  EXPECT_LE(sent, kHttp2ConnectionBodyLimit);
  EXPECT_GE(sent, kHttp2StreamWindow);
  // The stalled requests time out on the server's clock and are answered.
  ASSERT_TRUE(clock.wait_for_waiters(streams.size()));
  clock.advance(kBodyChunkLimit + 1s);
  for (auto id : streams) {
    H2Answer answer = client.read_answer(id);
    EXPECT_EQ(answer.status, 400u) << id;
    EXPECT_NE(answer.body.find("Failed to read request body"), std::string::npos) << answer.body;
  }
  EXPECT_EQ(testing::http1(server.port, "GET", "/health").status, 200u);
}

}  // namespace
}  // namespace vellumo::core::server
