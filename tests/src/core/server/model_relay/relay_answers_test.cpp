/*
 * Checks the answers the relay makes itself, when it refuses or fails a request, down to status,
 * content type and body bytes. Headers built by headers_of go into the response builders, and
 * expect_answer compares the result. The request headers steer which request id is echoed and
 * which form a refusal takes. The last test uses a real RelayAuth, whose key is issued, looked up,
 * accepted and then revoked, because the refusal depends on the key's state at the moment of
 * sending.
 */
#include "src/core/server/model_relay/relay_answers.h"

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "tests/src/core/server/model_relay/log_capture.h"

namespace vellumo::core::server::model_relay {
namespace {

Headers headers_of(std::initializer_list<std::pair<std::string, std::string>> fields) {
  Headers headers;
  for (const auto& [name, value] : fields) headers.add(name, value);
  return headers;
}

// The header count must be exactly one, so an answer that gains another header fails here even
// when its status, content type and body still match.
void expect_answer(const Response& response, unsigned status, std::string_view content_type, std::string_view body) {
  EXPECT_EQ(response.status, status);
  EXPECT_EQ(response.headers.find("content-type"), content_type);
  EXPECT_EQ(response.headers.fields().size(), 1u);
  EXPECT_EQ(response.body, body);
}

TEST(RelayAnswers, RequestIdChoice) {
  EXPECT_EQ(relay_request_id(headers_of({{"x-request-id", "a"}, {"x-vellumo-request-id", "b"}})), "a");
  EXPECT_EQ(relay_request_id(headers_of({{"x-vellumo-request-id", "b"}})), "b");
  // An x-request-id with a byte outside ASCII is unusable, and the choice then goes straight to
  // "local-proxy" without trying the second header, which holds a good "b". Spaces, as in the next
  // line, are acceptable and kept.
  EXPECT_EQ(relay_request_id(headers_of({{"x-request-id", "a\x80"}, {"x-vellumo-request-id", "b"}})), "local-proxy");
  EXPECT_EQ(relay_request_id(headers_of({{"x-request-id", " a "}})), " a ");
  EXPECT_EQ(relay_request_id(headers_of({})), "local-proxy");
}

TEST(RelayAnswers, OversizedBodyByteExact) {
  // The accept value matches despite its capitals and its q parameter, so the agent gets the error
  // as an event in a 200 stream.
  expect_answer(request_too_large_response(headers_of({{"accept", "Text/Event-Stream; q=1"}, {"x-request-id", "r1"}})),
                200, "text/event-stream",
                "event: error\ndata: {\"error\":{\"error_code\":\"request_too_large\",\"message\":\"Request body "
                "exceeded the local proxy OOM ceiling.\",\"request_id\":\"r1\",\"type\":\"api_error\"},\"type\":"
                "\"error\"}\n\n");
  expect_answer(oversized_body_reply(headers_of({{"accept", "application/json"}})), 413, "text/plain; charset=utf-8",
                "request body too large");
  expect_answer(request_too_large_response(headers_of({})), 413, "text/plain; charset=utf-8", "request body too large");
  expect_answer(request_too_large_response(headers_of({{"accept", "text/event-stream\x80"}})), 413,
                "text/plain; charset=utf-8", "request body too large");
}

TEST(RelayAnswers, PayloadTooLargeByteExact) {
  expect_answer(body_limit_reply(headers_of({{"x-vellumo-request-id", "v-2"}})), 400, "application/json",
                R"({"error_code":"payload_too_large","message":"This chat is too large to send.","reason":)"
                R"("http_body_limit","request_id":"v-2","retryable":false})");
  const auto stop = payload_too_large_stop();
  EXPECT_EQ(core::records::to_compact(stop), R"({"code":"payload_too_large","reason":"http_body_limit","retryable":false})");
}

TEST(RelayAnswers, SessionEndedAndMintFailuresByteExact) {
  const std::string session_ended =
      R"({"error_code":"invalid_scoped_token","message":"Your Vellumo session ended. Sign in again.","request_id":"local-proxy"})";
  expect_answer(session_ended_reply(), 401, "application/json", session_ended);
  // The class decides before the reason: mint_network under unauthorized gives the session-ended
  // 401, while the same reason under transient gives a 502 below.
  expect_answer(mint_failure_reply(MintFailure{MintFailureClass::unauthorized, "mint_network"}), 401,
                "application/json", session_ended);
  // These reasons add the code in parentheses to the sentence; mint_server_error further down
  // gives the same sentence without it.
  for (auto reason : {"mint_network", "mint_timeout", "mint_deadline", "retry_deadline", "handshake_timeout"}) {
    expect_answer(mint_failure_response(MintFailure{MintFailureClass::transient, reason}), 502,
                  "text/plain; charset=utf-8",
                  "Couldn't reach the Vellumo servers. Check your internet connection and try again. "
                  "(relay_upstream_unreachable)");
  }
  expect_answer(mint_failure_response(MintFailure{MintFailureClass::transient, "mint_server_error"}), 502,
                "text/plain; charset=utf-8",
                "Couldn't reach the Vellumo servers. Check your internet connection and try again.");
  expect_answer(plain_text_response(503, "x"), 503, "text/plain; charset=utf-8", "x");
}

TEST(RelayAnswers, WithdrawnRelayKeyGivesTheSessionEndedAnswer) {
  common::ManualClock clock;
  common::async::Runtime runtime{1};
  auto auth = RelayAuth::create(runtime.executor(), clock);
  auth->set_identity(AccountIdentity{"user-1", "session-1"});
  auto lease = auth->issue_key(format_launch(*auth->launch_ticket()));
  ASSERT_TRUE(lease);
  auto key = auth->lookup_relay_key((*lease)->key());
  ASSERT_TRUE(key);
  const AgentCredential pass_through = PassThroughCredential{"sk-x"};
  // A pass-through token has no key to revoke, and a live key is let through. Both calls come
  // before the revocation, so the refusal below can be put down to it.
  EXPECT_FALSE(refuse_if_relay_key_revoked(pass_through, auth, "/v1/responses", "send1"));
  EXPECT_FALSE(refuse_if_relay_key_revoked(AgentCredential(*key), auth, "/v1/responses", "send1"));
  ASSERT_TRUE(auth->revoke_by_owner((*lease)->key()));
  LogCapture log;
  // The credential was resolved while the key was live; the refusal shows that the state is
  // checked again at this point, not taken from the lookup.
  auto refused = refuse_if_relay_key_revoked(AgentCredential(*key), auth, "/v1/models", "models_send1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
  EXPECT_EQ(refused->body, session_ended_reply().body);
  EXPECT_TRUE(log.contains("warning [agent-messages] relay key no longer authorized before send: reason=revoked_key "
                           "route=/v1/models"))
      << log.text();
  // A relay key with no authority to vouch for it is refused the same way.
  auto orphaned = refuse_if_relay_key_revoked(AgentCredential(*key), nullptr, "/v1/responses", "http_send");
  ASSERT_TRUE(orphaned);
  EXPECT_EQ(orphaned->body, session_ended_reply().body);
  EXPECT_TRUE(log.contains("reason=no_authority route=/v1/responses")) << log.text();
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
