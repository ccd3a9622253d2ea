/*
 * Checks the header rules the relay applies to an agent's request and to the services' answer:
 * which credential is taken, which turn id and forwarded values are acceptable, and which header
 * names may cross. headers_of adds repeated names in order, which the test of the first acceptable
 * value relies on. A rejected value comes back as nullopt, not in an altered form. The logging
 * test captures the log to show that a credential is noted by its presence alone.
 */
#include "src/core/server/model_relay/relay_headers.h"

#include <gtest/gtest.h>

#include "tests/src/core/server/model_relay/log_capture.h"

namespace vellumo::core::server::model_relay {
namespace {

Headers headers_of(std::initializer_list<std::pair<std::string, std::string>> fields) {
  Headers headers;
  for (const auto& [name, value] : fields) headers.add(name, value);
  return headers;
}

TEST(AgentCredential, Table) {
  // Each row goes to both agent_credential and relay_bearer_of, which must agree. A blank
  // x-api-key is not skipped in favour of a good bearer: "   " with "Bearer good" gives nothing.
  // Two credentials are accepted when equal, as in "same", and refused when they differ.
  const struct {
    std::initializer_list<std::pair<std::string, std::string>> fields;
    std::optional<std::string> expected;
  } cases[] = {
      {{{"authorization", "Bearer tok"}}, "tok"},
      {{{"authorization", "bearer tok"}}, "tok"},
      {{{"authorization", "BEARER tok"}}, std::nullopt},
      {{{"authorization", "Bearer  tok"}}, std::nullopt},
      {{{"authorization", "Bearer to k"}}, std::nullopt},
      {{{"authorization", "Bearer "}}, std::nullopt},
      {{{"authorization", "Basic abc"}}, std::nullopt},
      {{{"x-api-key", "key"}}, "key"},
      {{{"x-api-key", "same"}, {"authorization", "Bearer same"}}, "same"},
      {{{"x-api-key", "one"}, {"authorization", "Bearer two"}}, std::nullopt},
      {{{"x-api-key", "   "}, {"authorization", "Bearer good"}}, std::nullopt},
      {{{"x-api-key", ""}}, std::nullopt},
      {{{"x-api-key", "k\x80"}}, std::nullopt},
      {{{"authorization", "Bearer t\x01k"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const Headers headers = headers_of(c.fields);
    // The row without fields has no first value to print, so the message uses empty text instead
    // of dereferencing begin().
    EXPECT_EQ(agent_credential(headers), c.expected) << (c.fields.size() ? c.fields.begin()->second : "");
    EXPECT_EQ(relay_bearer_of(headers), c.expected);
  }
}

TEST(TurnId, RulesAndTrimming) {
  EXPECT_TRUE(is_valid_turn_id("a"));
  EXPECT_TRUE(is_valid_turn_id("9-a.b/c:d_e"));
  // The limit is 128 characters: 128 pass and 129 fail. The first character is held to a stricter
  // rule than the rest, since "-" may stand inside "9-a.b/c:d_e" but not open "-abc".
  EXPECT_TRUE(is_valid_turn_id(std::string(128, 'x')));
  EXPECT_FALSE(is_valid_turn_id(std::string(129, 'x')));
  EXPECT_FALSE(is_valid_turn_id(""));
  EXPECT_FALSE(is_valid_turn_id("-abc"));
  EXPECT_FALSE(is_valid_turn_id("~rp.abc"));
  EXPECT_FALSE(is_valid_turn_id("a b"));
  // Spaces and tabs are trimmed before the id is checked, so one that would fail for its padding
  // is accepted as turn-1.
  EXPECT_EQ(agent_turn_id(headers_of({{"x-vellumo-turn-id", "  turn-1 \t"}})), "turn-1");
  EXPECT_EQ(agent_turn_id(headers_of({{"x-vellumo-turn-id", std::string(129, 'a')}})), std::nullopt);
  EXPECT_EQ(agent_turn_id(headers_of({{"x-vellumo-turn-id", "-abc"}})), std::nullopt);
  EXPECT_EQ(turn_id_of(headers_of({{"x-vellumo-turn-id", "t\x80"}})), std::nullopt);
  EXPECT_EQ(turn_id_of(headers_of({})), std::nullopt);
}

TEST(FindForwardedHeader, FirstAcceptableValueUntrimmedWithItsName) {
  const Headers headers = headers_of({{"thread-id", " spaced"}, {"thread-id", "a/b"}, {"thread-id", "good:1_2.3-4"}});
  using Pair = std::pair<std::string, std::string>;
  // The first value fails for its space and the second for its slash, so the third is returned. A
  // slash is fine in a turn id but not here, and the leading dash refused there is accepted below.
  EXPECT_EQ(find_forwarded_header(headers, "thread-id"), (Pair{"thread-id", "good:1_2.3-4"}));
  EXPECT_EQ(find_forwarded_header(headers_of({{"session-id", std::string(129, 'a')}}), "session-id"), std::nullopt);
  EXPECT_EQ(find_forwarded_header(headers_of({{"session-id", std::string(128, 'a')}}), "session-id"),
            (Pair{"session-id", std::string(128, 'a')}));
  EXPECT_EQ(find_forwarded_header(headers_of({{"session-id", "-leading"}}), "session-id"), (Pair{"session-id", "-leading"}));
  EXPECT_EQ(find_forwarded_header(headers_of({{"session-id", " padded"}, {"session-id", "later"}}), "session-id"),
            (Pair{"session-id", "later"}))
      << "no trimming: a padded value is passed over";
  EXPECT_EQ(find_forwarded_header(headers_of({{"session-id", "a/b"}, {"session-id", ""}}), "session-id"), std::nullopt);
  EXPECT_EQ(client_request_id(headers_of({{"x-client-request-id", "req-1"}})), "req-1");
  EXPECT_EQ(client_request_id(headers_of({})), std::nullopt);
}

TEST(HeaderLists, Exactly) {
  for (auto name : {"accept", "user-agent", "openai-beta", "traceparent", "tracestate", "x-vellumo-turn-id",
                    "x-request-id", "Accept"}) {
    // "Accept" in the list shows that names are matched without regard to case.
    EXPECT_TRUE(is_forwarded_request_header(name)) << name;
  }
  for (auto name : {"authorization", "x-api-key", "content-type", "cookie", "x-client-request-id", "session-id"}) {
    EXPECT_FALSE(is_forwarded_request_header(name)) << name;
  }
  EXPECT_FALSE(is_forwarded_models_request_header("x-vellumo-turn-id"));
  EXPECT_TRUE(is_forwarded_models_request_header("x-request-id"));
  for (auto name : {"cache-control", "content-type", "etag", "x-models-etag", "x-vellumo-request-id", "x-request-id"}) {
    EXPECT_TRUE(is_relayed_response_header(name)) << name;
  }
  EXPECT_FALSE(is_relayed_response_header("set-cookie"));
  EXPECT_FALSE(is_relayed_response_header("content-length"));
}

TEST(InboundRequest, LogsPresenceOnly) {
  Request request;
  request.method = "POST";
  request.target = "/v1/responses?x=1";
  request.headers = headers_of({{"authorization", "Bearer secret-token"}, {"x-vellumo-turn-id", "t1"}});
  LogCapture log;
  log_inbound_request(request);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[agent-messages] inbound request: method=POST path=/v1/responses content_length=(none) "
                             "has_x_api_key=false has_authorization=true turn_id_present=true"})
      << log.text();
  EXPECT_TRUE(log.contains("info [agent-messages] inbound request:")) << log.text();
  EXPECT_FALSE(log.contains("secret-token"));

  // With info lines off nothing is written.
  LogCapture quiet;
  // The default logger is shared by the whole process, so its level is saved here and put back
  // right after the call.
  const auto level = spdlog::default_logger()->level();
  spdlog::default_logger()->set_level(spdlog::level::warn);
  log_inbound_request(request);
  spdlog::default_logger()->set_level(level);
  EXPECT_EQ(quiet.text(), "");
}

TEST(LogKeyHash, FirstTwelveHexOfSha256) {
  // Twelve of the 64 hex digits are kept. Empty text gives the hash of zero bytes, not an empty
  // result.
  EXPECT_EQ(log_key_hash(""), "e3b0c44298fc");
  EXPECT_EQ(log_key_hash("abc"), "ba7816bf8f01");
  EXPECT_EQ(payload_wall_key_hash("abc"), "ba7816bf8f01");
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
