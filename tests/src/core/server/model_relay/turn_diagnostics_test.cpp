/*
 * Checks the diagnostics written around a relayed turn: the hashed turn id, the once-per-turn
 * first-request line, the report gate, the auth retry record and the report of upstream error
 * statuses. TurnDiagnostics keeps state between calls and takes its time from a ManualClock, so
 * the order of the calls and the clock steps between them decide the results. The other functions
 * are called on their own, and their output is compared as text.
 */
#include "src/core/server/model_relay/turn_diagnostics.h"

#include <gtest/gtest.h>

#include "src/core/logging/handled_report.h"
#include "tests/src/core/server/model_relay/log_capture.h"

namespace vellumo::core::server::model_relay {
namespace {

using namespace std::chrono_literals;

// The empty id leaves the FNV-1a starting value untouched, and for ASCII a UTF-16 unit equals the
// byte, so 'a' gives the usual FNV-1a result.
TEST(TurnIdHash, Fnv1aOverUtf16Units) {
  EXPECT_EQ(turn_id_hash(""), "811c9dc5");
  EXPECT_EQ(turn_id_hash("a"), "e40c292c");
  // U+1F600 is the surrogate pair D83D DE00.
  std::uint32_t h = 0x811C9DC5u;
  // Each 16-bit unit is mixed in whole with one multiply, not as two bytes; hashing the four UTF-8
  // bytes would give another value.
  for (std::uint32_t unit : {0xD83Du, 0xDE00u}) {
    h ^= unit;
    h *= 0x01000193u;
  }
  // Eight hex digits and the terminating NUL; %08x keeps leading zeros, so the hash has a fixed
  // width.
  char expected[9];
  std::snprintf(expected, sizeof expected, "%08x", h);
  EXPECT_EQ(turn_id_hash("\xF0\x9F\x98\x80"), expected);
}

TEST(FirstRequest, OncePerTurnAndAgainAfter128Others) {
  common::ManualClock clock;
  TurnDiagnostics diagnostics(clock);
  LogCapture log;
  RequestSummary no_generate;
  no_generate.generate = false;
  // A request with generate set to false is not recorded and does not use up the turn: the next
  // call for turn-1 still counts as its first.
  EXPECT_FALSE(diagnostics.record_first_request("turn-1", no_generate, "http", 5));
  EXPECT_TRUE(diagnostics.record_first_request("turn-1", std::nullopt, "http_compact", 1700000000000));
  EXPECT_FALSE(diagnostics.record_first_request("turn-1", RequestSummary{}, "http", 1));
  // An id with a leading hyphen is refused, so nothing is recorded for it.
  EXPECT_FALSE(diagnostics.record_first_request("-bad", std::nullopt, "http", 1));
  EXPECT_TRUE(log.contains("info [agent-messages] turn_first_request diagnostic_schema=vudod_turn_lifecycle_v1 "
                           "event=first_request turn_id_hash=" + turn_id_hash("turn-1") +
                           " transport=http_compact received_unix_ms=1700000000000"))
      << log.text();
  // The raw id must not stand in the line; the hash takes its place.
  EXPECT_FALSE(log.contains("turn-1 "));
  // 128 other turns push turn-1 out of the remembered set, so it is taken as new again afterwards.
  for (int i = 0; i < 128; ++i) diagnostics.record_first_request("other-" + std::to_string(i), std::nullopt, "http", 1);
  EXPECT_TRUE(diagnostics.record_first_request("turn-1", std::nullopt, "websocket", 1));
  EXPECT_EQ(http_transport_name("/v1/responses/compact"), "http_compact");
  EXPECT_EQ(http_transport_name("/v1/responses"), "http");
}

TEST(ReportGate, OncePerMinute) {
  common::ManualClock clock;
  TurnDiagnostics diagnostics(clock);
  EXPECT_TRUE(diagnostics.report_gate_open());
  clock.advance(59900ms);
  EXPECT_FALSE(diagnostics.report_gate_open());
  // 59.9 s + 0.1 s makes exactly 60 s since the first opening, which is enough. The refused call
  // in between did not restart the minute.
  clock.advance(100ms);
  EXPECT_TRUE(diagnostics.report_gate_open());
}

TEST(AuthRetryDiagnostic, FixedKeysAndLists) {
  auto record = auth_retry_diagnostic("/v1/responses", R"({"model":"kelvo-4-orrin","reasoning":{"effort":"xhigh"}})",
                                      true, MintFailure{MintFailureClass::transient, "mint_network"});
  // The dump has its keys in alphabetical order, and the status and attempt are strings, not
  // numbers; only turn_id_present is a boolean.
  EXPECT_EQ(record.dump(),
            R"({"auth_retry_reason":"mint_failed","diagnostic_schema":"agent_proxy_auth_retry_v2",)"
            R"("initial_upstream_status":"401","mint_failure":"mint_network","mint_failure_class":"transient",)"
            R"("model":"kelvo-4-orrin","reasoning_effort":"xhigh","retry_attempt":"1","route":"/v1/responses",)"
            R"("turn_id_present":true})");
  // Values outside the accepted lists become '(other)', so text chosen by the caller does not
  // reach the record. A body that is not JSON gives '(unparseable)' and an absent model
  // '(missing)', which keeps the three causes apart.
  record = auth_retry_diagnostic("/v1/models", R"({"model":"gpt-x","model_reasoning_effort":"max"})", false,
                                 MintFailure{MintFailureClass::unauthorized, "denied"});
  EXPECT_EQ(record["model"], "(other)");
  EXPECT_EQ(record["reasoning_effort"], "(other)");
  EXPECT_EQ(record["mint_failure_class"], "unauthorized");
  record = auth_retry_diagnostic("/v1/responses", "not json", false, MintFailure{});
  EXPECT_EQ(record["model"], "(unparseable)");
  EXPECT_EQ(record["reasoning_effort"], "(unparseable)");
  EXPECT_EQ(auth_retry_diagnostic("/v1/responses", "{}", false, MintFailure{})["model"], "(missing)");
}

TEST(UpstreamErrorStatus, WhichStatusesAreReported) {
  logging::ScopedRecordingSink reports;
  Headers headers;
  headers.add("content-type", "text/html");
  for (unsigned status : {200u, 204u, 299u, 402u, 409u, 429u}) EXPECT_FALSE(report_upstream_error_status(status, headers, "/p"));
  for (unsigned status : {302u, 400u, 404u, 500u, 503u}) EXPECT_TRUE(report_upstream_error_status(status, headers, "/p"));
  ASSERT_EQ(reports.events().size(), 5u);
  // Events keep call order, so index 1 is the 400 that followed the 302.
  EXPECT_EQ(reports.events()[1].extras.at("detail"), "status=400 content_type=text/html path=/p");
  report_upstream_error_status(500, Headers{}, "/v1/responses");
  EXPECT_EQ(reports.events().back().extras.at("detail"), "status=500 content_type=(none) path=/v1/responses");
}

TEST(UnixMsNow, FromTheWallClock) {
  common::ManualClock clock;
  EXPECT_EQ(unix_ms_now(clock), 1767225600000u);
  // One second before the epoch has no unsigned millisecond value; the result is empty and does
  // not wrap to a huge number.
  clock.set_wall(common::WallTime{} - std::chrono::seconds(1));
  EXPECT_EQ(unix_ms_now(clock), std::nullopt);
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
