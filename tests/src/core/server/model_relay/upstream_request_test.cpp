/*
 * Checks the plain HTTP request sent upstream: its URL, the exact list and order of its headers,
 * its shared body and how bad input is refused. build_upstream_post_request and
 * build_responses_request both return a request that carries its own error, so a caller has to
 * look at error before using the rest. A retry is a new request with another token and the same
 * body and agent headers.
 */
#include "src/core/server/model_relay/upstream_request.h"

#include <gtest/gtest.h>

namespace vellumo::core::server::model_relay {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(UpstreamUrl, TrailingSlashesAndQuery) {
  // All trailing slashes of the base are removed, so the join has a single one. The query of the
  // agent's target is dropped here, whereas the WebSocket upgrade keeps it.
  EXPECT_EQ(upstream_url("https://api.example.test//", "/v1/responses"), "https://api.example.test/v1/responses");
  EXPECT_EQ(upstream_url("https://api.example.test", "/v1/responses/compact"),
            "https://api.example.test/v1/responses/compact");
  EXPECT_EQ(upstream_url("https://api.example.test/", "/v1/responses?stream=1"), "https://api.example.test/v1/responses");
}

TEST(UpstreamPostRequest, ExactlyItsHeadersInOrder) {
  Headers agent;
  // The agent's own credentials and cookie must not go upstream; the scoped token replaces them,
  // and the content type is set to JSON whatever the agent sent.
  agent.add("authorization", "Bearer relay-key");
  agent.add("x-api-key", "relay-key");
  agent.add("content-type", "text/plain");
  agent.add("cookie", "c=1");
  agent.add("accept", "text/event-stream");
  agent.add("x-vellumo-turn-id", "turn-1");
  // Both thread-id values are dropped, this one for its 129 characters and the later one for its
  // space.
  agent.add("thread-id", std::string(129, 't'));
  agent.add("accept", "application/\x80json");
  agent.add("session-id", "sess-1");
  agent.add("x-request-id", "req-1");
  agent.add("thread-id", "has space");
  agent.add("x-client-request-id", "client-1");
  const auto request = build_upstream_post_request("https://api.example.test/v1/responses", "scoped", agent, "{}");
  EXPECT_FALSE(request.error);
  EXPECT_EQ(request.method, "POST");
  ASSERT_TRUE(request.body);
  EXPECT_EQ(*request.body, "{}");
  // The order is fixed by header name and not by the agent: x-request-id precedes session-id
  // although it was added later. Both accept values stay in their own order, the one with a
  // non-ASCII byte as an empty value.
  EXPECT_EQ(request.headers, (Fields{{"authorization", "Bearer scoped"},
                                     {"content-type", "application/json"},
                                     {"accept", "text/event-stream"},
                                     {"accept", ""},
                                     {"x-vellumo-turn-id", "turn-1"},
                                     {"x-request-id", "req-1"},
                                     {"session-id", "sess-1"},
                                     {"x-client-request-id", "client-1"}}));
  // The retry with a new token differs only in the authorization.
  const auto retry = build_responses_request("https://api.example.test/v1/responses", "scoped-2", "{}", agent);
  EXPECT_EQ(retry.headers.front().second, "Bearer scoped-2");
  EXPECT_TRUE(std::equal(retry.headers.begin() + 1, retry.headers.end(), request.headers.begin() + 1));
}

// A retry sends the body the first send held: one copy in memory, however large it is.
TEST(UpstreamPostRequest, TheRetryHoldsTheSameBody) {
  const Headers none;
  auto body = std::make_shared<const std::string>(1 << 20, 'b');
  const auto first = build_responses_request("https://h/v1/responses", "t1", body, none);
  const auto retry = build_responses_request("https://h/v1/responses", "t2", body, none);
  // Compares addresses, not contents; a copy of the 1 MiB string would be equal and still fail.
  EXPECT_EQ(first.body.get(), body.get());
  EXPECT_EQ(retry.body.get(), body.get());
}

TEST(UpstreamPostRequest, ErrorsAreCarriedNotThrown) {
  const Headers none;
  EXPECT_TRUE(build_upstream_post_request("not a url", "t", none, "{}").error);
  EXPECT_TRUE(build_upstream_post_request("ftp://host/x", "t", none, "{}").error);
  // A line break in the token would begin a second header, so the build fails and leaves no
  // headers behind. A tab is allowed inside a header value, hence no error for the next token.
  const auto bad_token = build_upstream_post_request("https://h/v1/responses", "t\r\nx: y", none, "{}");
  ASSERT_TRUE(bad_token.error);
  EXPECT_TRUE(bad_token.headers.empty());
  const auto tab_token = build_upstream_post_request("https://h/v1/responses", "t\tx", none, "{}");
  EXPECT_FALSE(tab_token.error);
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
