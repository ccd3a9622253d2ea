/*
 * Checks the event-stream reader on split input, comments, multi-line data and its size limit,
 * then how an endpoint reference is resolved and which header names and values are accepted.
 */
#include "src/core/mcp/client/sse_parser.h"

#include <gtest/gtest.h>

#include "src/core/mcp/client/http_transport.h"

namespace vellumo::core::mcp::client {
namespace {

TEST(SseParser, EventsAcrossChunksCommentsAndMultiLineData) {
  SseParser parser(1024);
  std::vector<SseEvent> events;
  EXPECT_TRUE(parser.feed(": keepalive\n\nevent: endpoint\ndata: /messages?s", events));
  EXPECT_TRUE(events.empty());
  // The first piece ends in the middle of a data line, so the parser has to keep "/messages?s"
  // until "=1" completes it. Line ends may be CRLF or LF, two data lines join with a line feed,
  // and an event without a name becomes "message".
  EXPECT_TRUE(parser.feed("=1\r\n\r\ndata: {\"a\":\ndata:1}\n\n", events));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (SseEvent{"endpoint", "/messages?s=1"}));
  EXPECT_EQ(events[1], (SseEvent{"message", "{\"a\":\n1}"}));
}

TEST(SseParser, AnEventOverTheLimitEndsTheStream) {
  SseParser parser(16);
  std::vector<SseEvent> events;
  EXPECT_FALSE(parser.feed("data: " + std::string(32, 'x') + "\n", events));
  EXPECT_TRUE(parser.failed());
  SseParser unterminated(16);
  EXPECT_FALSE(unterminated.feed(std::string(40, 'y'), events));
}

TEST(SseTransport, EndpointResolution) {
  EXPECT_EQ(resolve_endpoint("http://127.0.0.1:5/sse", "/messages?x=1"), "http://127.0.0.1:5/messages?x=1");
  EXPECT_EQ(resolve_endpoint("http://127.0.0.1:5/a/sse", "messages"), "http://127.0.0.1:5/a/messages");
  EXPECT_EQ(resolve_endpoint("http://127.0.0.1:5/sse", "http://other/x"), "http://other/x");
  EXPECT_TRUE(is_valid_header_name("X-Api-Key"));
  EXPECT_FALSE(is_valid_header_name("X Api"));
  EXPECT_FALSE(is_valid_header_name(""));
  EXPECT_FALSE(is_valid_header_value("a\nb"));
}

}  // namespace
}  // namespace vellumo::core::mcp::client
