// The fake services API itself: the scoped-token mint as the accounts code calls it, scripted
// refusals, the WebSocket on "/v1/responses", and its strictness.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <string>

#include "common/async/runtime.h"
#include "src/core/auth/agent_token.h"
#include "tests/fakes/services_api/fake_services_api.h"
#include "utils/http_client/http_client.h"

namespace vellumo::tests::fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Both sides are real: an HTTP client on the runtime talks to the fake through its own port.
class FakeServices : public ::testing::Test {
 protected:
  common::async::Runtime runtime{2, "fake-test"};
  // Uses `runtime`, so it must be declared after it: members are initialized in the order of their
  // declaration.
  std::shared_ptr<utils::http_client::HttpClient> client = utils::http_client::HttpClient::create(runtime.executor());
  FakeServicesApi fake;

  // Each call sends one request to the fake and waits for the outcome. The base URL is passed with
  // a slash at its end.
  auto mint() {
    return runtime.block_on(core::auth::request_scoped_token(*client, "session-token", fake.base_url() + "/"));
  }
};

// Scripted answers are used up one per request, and then normal minting resumes. Refused requests
// do not advance the token number, so the fourth request gets token 2.
TEST_F(FakeServices, MintsScopedTokensAsTheAccountsCodeAsksAndRefusesAsScripted) {
  auto first = mint();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->access_token, fake.minted_token(1));
  EXPECT_EQ(first->expires_in, 900u);
  fake.enqueue(FakeServicesApi::kMintPath, ServicesAnswer::json(401, "{}"));
  fake.enqueue(FakeServicesApi::kMintPath, ServicesAnswer::json(401, "{}"));
  for (int i = 0; i < 2; ++i) {
    auto refused = mint();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, core::auth::MintError::Kind::Unauthorized);
  }
  auto again = mint();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->access_token, fake.minted_token(2));
  auto seen = fake.requests_to(FakeServicesApi::kMintPath);
  // One success, two refusals and one more success make four requests, so a 401 is not retried
  // behind the caller's back.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer session-token");
  EXPECT_TRUE(seen[0].header("x-vellumo-scoped-token-max-ttl").has_value());
  EXPECT_TRUE(fake.violations().empty());
}

TEST_F(FakeServices, AnswersUnknownRequestsAndWrongBearersAsViolations) {
  fake.require_bearer(FakeServicesApi::kResponsesPath, fake.minted_token(1));
  utils::http_client::Request request;
  request.method = "POST";
  // Begins with a known path but is not equal to it, so the fake answers 404.
  request.url = fake.base_url() + "/v1/responses/fresh";
  request.body = "{}";
  auto unknown = runtime.block_on(client->send(request));
  // An error status still counts as a completed request: the result has a value, and the refusal
  // shows only in `status`.
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->status, 404);
  request.url = fake.base_url() + "/v1/responses";
  request.headers = {{"authorization", "Bearer relay-key"}};
  auto wrong = runtime.block_on(client->send(request));
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->status, 401);
  // One violation for the unknown path and one for the wrong bearer.
  EXPECT_EQ(fake.violations().size(), 2u);
}

TEST_F(FakeServices, ServesAWebSocketOnResponsesAfterAScriptedRefusal) {
  // Applies to the next handshake only, so the second connection below is accepted.
  fake.enqueue_ws_refusal(ServicesAnswer::json(503, R"({"error":"busy"})"));
  fake.set_ws_replies({R"({"type":"response.created"})", R"({"type":"response.completed"})"});
  asio::io_context io;
  {
    websocket::stream<asio::ip::tcp::socket> refused(io);
    refused.next_layer().connect({asio::ip::make_address("127.0.0.1"), fake.port()});
    websocket::response_type answer;
    beast::error_code ec;
    // The overload with an error code does not throw when the upgrade is refused, and `answer`
    // keeps the HTTP response so its status can be checked.
    refused.handshake(answer, "127.0.0.1", "/v1/responses", ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(answer.result_int(), 503u);
  }
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), fake.port()});
  // Must be set before the handshake, because it edits the upgrade request that the handshake
  // sends.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set("authorization", "Bearer scoped-token-1"); }));
  ws.handshake("127.0.0.1", "/v1/responses?stream=1");
  ws.text(true);
  // The temporary string lives until the end of this statement, which is enough because write
  // returns only once the message is sent.
  ws.write(asio::buffer(std::string(R"({"type":"response.create"})")));
  beast::flat_buffer first, second;
  // Each read returns one whole message, so the two scripted replies take two reads.
  ws.read(first);
  ws.read(second);
  EXPECT_EQ(beast::buffers_to_string(first.data()), R"({"type":"response.created"})");
  EXPECT_EQ(beast::buffers_to_string(second.data()), R"({"type":"response.completed"})");
  EXPECT_EQ(fake.ws_messages(), std::vector<std::string>{R"({"type":"response.create"})"});
  auto seen = fake.requests_to(FakeServicesApi::kResponsesPath);
  // The refused handshake is recorded too, so the accepted one is at index 1. Its target keeps the
  // query, although the lookup is by path alone.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].websocket);
  EXPECT_EQ(seen[1].target, "/v1/responses?stream=1");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer scoped-token-1");
  ws.close(websocket::close_code::normal);
}

}  // namespace
}  // namespace vellumo::tests::fakes
