/*
 * Pins the exact request the relay builds for the upstream WebSocket and the exact answers the
 * agent gets when that leg fails. The builder tests pass a base URL, a request made by
 * agent_upgrade, a token and an optional trace context, then compare the URL parts and the ordered
 * header list. The answer tests compare status, body and headers, and capture reports or log lines
 * where a call leaves its result there. Such a capture has to exist before the call it observes.
 */
#include "src/core/server/model_relay/relay_headers.h"
#include "src/core/server/model_relay/upstream_ws_request.h"

#include <gtest/gtest.h>

#include "src/core/logging/handled_report.h"
#include "tests/src/core/server/model_relay/log_capture.h"

namespace vellumo::core::server::model_relay {
namespace {

using testing::LogCapture;

// Adds the headers in the order given and passes repeated names on, since the id checks depend on
// several values under one name. The vector is taken by value so that its strings can be moved
// into the request.
Request agent_upgrade(std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  Request request;
  request.method = "GET";
  request.target = std::move(target);
  for (auto& [name, value] : headers) request.headers.add(std::move(name), std::move(value));
  return request;
}

TEST(UpstreamWsRequest, UrlFromTheBaseAndTheAgentsQuery) {
  struct Case {
    std::string base;
    std::string target;
    std::string url;
    bool tls;
    std::string host;
    std::string port;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/", "/v1/responses?x=1&y", "wss://api.example.com/v1/responses?x=1&y", true,
       "api.example.com", "443", "/v1/responses?x=1&y"},
      {"http://127.0.0.1:8080///", "/v1/responses", "ws://127.0.0.1:8080/v1/responses", false, "127.0.0.1", "8080",
       "/v1/responses"},
      {"https://h/base", "/v1/responses", "wss://h/base/v1/responses", true, "h", "443", "/base/v1/responses"},
      {"http://[::1]:9/", "/v1/responses", "ws://[::1]:9/v1/responses", false, "::1", "9", "/v1/responses"},
  };
  for (const Case& c : cases) {
    auto built = build_upstream_ws_request(c.base, agent_upgrade(c.target, {}), "tok", std::nullopt);
    // The error text is read only when the assertion fails, which is when built holds an error.
    ASSERT_TRUE(built) << c.base << ": " << built.error();
    EXPECT_EQ(built->url, c.url);
    EXPECT_EQ(built->tls, c.tls);
    EXPECT_EQ(built->host, c.host);
    EXPECT_EQ(built->port, c.port);
    EXPECT_EQ(built->target, c.path);
  }
}

TEST(UpstreamWsRequest, OtherSchemesAndBrokenUrlsFail) {
  // The blanks around the base don't appear in the error text, so it is trimmed before being
  // reported.
  auto ftp = build_upstream_ws_request(" ftp://x ", agent_upgrade("/v1/responses", {}), "t", std::nullopt);
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error(), "unsupported api base scheme: ftp://x");
  // In turn: no host, a port above 65535, a port that is no number, and a user name before the
  // host.
  for (std::string base : {"http://:80", "http://host:99999", "http://host:x", "http://user@host"}) {
    auto broken = build_upstream_ws_request(base, agent_upgrade("/v1/responses", {}), "t", std::nullopt);
    ASSERT_FALSE(broken) << base;
    EXPECT_TRUE(broken.error().starts_with("invalid upstream ws url: ")) << broken.error();
  }
}

TEST(UpstreamWsRequest, HeadersForwardedInOrderWithIdsAndTraceContext) {
  const std::string long_id(129, 'a');
  // Each header meets its own rule. The cookie isn't forwarded, and traceparent gives way to the
  // relay's own. Of the three x-client-request-id values the first is one character over the limit
  // of 128 and the second has a slash, so thread-9 is taken. The session-id fails on its leading
  // blank and openai-beta on its control byte, while the colon in thread-id is accepted.
  Request agent = agent_upgrade("/v1/responses",
                                {{"user-agent", "vudod/1"},
                                 {"cookie", "secret"},
                                 {"traceparent", "00-agent"},
                                 {"x-vellumo-turn-id", "turn-1"},
                                 {"x-client-request-id", long_id},
                                 {"x-client-request-id", "has/slash"},
                                 {"x-client-request-id", "thread-9"},
                                 {"session-id", " sess"},
                                 {"thread-id", "th:1"},
                                 {"openai-beta", "bad\x01value"}});
  auto built = build_upstream_ws_request("https://api", agent, "scoped", "00-relay");
  ASSERT_TRUE(built);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"authorization", "Bearer scoped"}, {"user-agent", "vudod/1"},      {"x-vellumo-turn-id", "turn-1"},
      {"thread-id", "th:1"},              {"x-client-request-id", "thread-9"}, {"x-vellumo-payload-fallback", "v1"},
      {"traceparent", "00-relay"}};
  // Comparing whole vectors checks order and absence as well: thread-id comes before
  // x-client-request-id although the agent sent them the other way round.
  EXPECT_EQ(built->headers, expected);

  // Without the relay's own trace context the agent's is forwarded unchanged.
  auto untraced = build_upstream_ws_request("https://api", agent, "scoped", std::nullopt);
  ASSERT_TRUE(untraced);
  EXPECT_NE(std::find(untraced->headers.begin(), untraced->headers.end(),
                      std::pair<std::string, std::string>{"traceparent", "00-agent"}),
            untraced->headers.end());
  // A token that is no header value is left out.
  auto no_token = build_upstream_ws_request("https://api", agent, "bad\ntoken", std::nullopt);
  ASSERT_TRUE(no_token);
  // With a usable token authorization would be first, so user-agent at the front shows it was
  // dropped without failing the build.
  EXPECT_EQ(no_token->headers.front().first, "user-agent");
}

// An upstream 426 gets the same body as the fallback. The values 99 and 1000 don't have three
// digits and become 502, while 999 passes unchanged.
TEST(HandshakeAnswers, ByteExact) {
  const Response fallback = ws_fallback_reply();
  EXPECT_EQ(fallback.status, 426u);
  EXPECT_EQ(fallback.body, "Responses websocket relay is not enabled in this local proxy; falling back to HTTP.");
  EXPECT_EQ(fallback.headers.fields(), (std::vector<std::pair<std::string, std::string>>{
                                           {"content-type", "text/plain; charset=utf-8"}, {"upgrade", "websocket"}}));
  EXPECT_EQ(ws_status_reply(426).body, fallback.body);
  EXPECT_EQ(ws_status_reply(1000).status, 502u);
  EXPECT_EQ(ws_status_reply(99).status, 502u);
  EXPECT_EQ(ws_status_reply(999).status, 999u);
  EXPECT_EQ(ws_status_reply(403).body, "api websocket handshake rejected");
  EXPECT_FALSE(ws_status_reply(403).headers.find("upgrade"));
}

// The first argument decides: without a failure text the agent gets 401 and nothing is reported,
// with one it gets the 426 fallback and a single report.
TEST(HandshakeAnswers, UnreachableReportsAndFallsBack) {
  logging::ScopedRecordingSink reports;
  const Response refused = upstream_unreachable_answer(std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, "api websocket handshake rejected");
  EXPECT_TRUE(reports.events().empty());
  const Response unreachable = upstream_unreachable_answer("handshake_timeout", std::nullopt, nullptr);
  EXPECT_EQ(unreachable.status, 426u);
  EXPECT_EQ(unreachable.headers.find("upgrade"), std::optional<std::string_view>("websocket"));
  EXPECT_EQ(unreachable.body, ws_fallback_reply().body);
  // Stops the test on a mismatch, so the index below never reads an empty list.
  ASSERT_EQ(reports.events().size(), 1u);
  EXPECT_EQ(reports.events()[0].failure, "responses_websocket_upstream_unreachable");
  const Response abandoned = abandon_retained_handshake(std::nullopt, nullptr);
  EXPECT_EQ(abandoned.status, 503u);
  EXPECT_EQ(abandoned.body, "retained_process_unbound");
}

TEST(HandshakeAuthRetry, OutcomeAndLine) {
  EXPECT_EQ(classify_retry_result(true, std::nullopt).reason, "none");
  EXPECT_EQ(classify_retry_result(false, 403).reason, "status_403");
  EXPECT_EQ(classify_retry_result(false, std::nullopt).reason, "unreachable");
  LogCapture log;
  handshake_auth_retry(classify_retry_result(false, 401), true, std::nullopt, nullptr);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[agent-messages] handshake_auth_retry outcome=failed_again reason=status_401 "
                             "route=/v1/responses transport=websocket retained=true "
                             "diagnostic_schema=app_proxy_transport_v1 turn_id=-"});
}

// The empty value and the one with a blank are skipped, and 128 characters is the longest id
// accepted.
TEST(HeaderIds, FirstValidValue) {
  Headers headers;
  headers.add("x-client-request-id", "");
  headers.add("x-client-request-id", "a b");
  headers.add("x-client-request-id", std::string(128, 'z'));
  EXPECT_EQ(client_request_id(headers), std::string(128, 'z'));
  EXPECT_FALSE(find_forwarded_header(headers, "thread-id"));
  headers.add("x-vellumo-request-id", "v");
  // The first name is absent here, so the value comes from the second.
  EXPECT_EQ(header_either(headers, "x-request-id", "x-vellumo-request-id"), "v");
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
