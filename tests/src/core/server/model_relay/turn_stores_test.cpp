/*
 * Covers the per-turn stores: stops, cancels, largest request sizes and transport notices, with
 * their limits in age, number and id form. Taking an entry removes it, so a test that needs two
 * looks at the same state uses two ids or records again. The payload fallback ties the parts
 * together: a size recorded for a thread goes into the shared memory, and a fallback based on that
 * record drops the turn's stop, logs, reports and leaves a notice to be taken.
 */
#include "src/core/server/model_relay/turn_stores.h"

#include <gtest/gtest.h>

#include "src/core/logging/handled_report.h"
#include "src/core/server/model_relay/relay_headers.h"
#include "tests/src/core/server/model_relay/log_capture.h"

namespace vellumo::core::server::model_relay {
namespace {

using namespace std::chrono_literals;

struct StoresFixture : ::testing::Test {
  // Declared first because memory and stores are built on it; members are destroyed in reverse, so
  // the clock outlives both. Each test gets a fresh set.
  common::ManualClock clock;
  logging::PayloadFallbackMemory memory{clock};
  TurnStores stores{clock, memory};
};

TEST_F(StoresFixture, StopIsTakenOnceAndOnlyValidIdsAreStored) {
  stores.record_turn_stop("turn-1", new_turn_stop("turn_expired"));
  // This id is not of the accepted form, so the call stores nothing and the later take finds
  // nothing.
  stores.record_turn_stop("~rp.0123", new_turn_stop("turn_expired"));
  auto stop = stores.take_stop("turn-1");
  ASSERT_TRUE(stop);
  EXPECT_EQ(core::records::to_compact(*stop), R"({"code":"turn_expired"})");
  EXPECT_FALSE(stores.take_stop("turn-1"));
  EXPECT_FALSE(stores.take_stop("~rp.0123"));
}

TEST_F(StoresFixture, ServiceRestartStopAgesOutOthersDoNot) {
  // Two copies are needed because a take removes the entry: a is taken at exactly 120 s and is
  // still there, b at 121 s is gone. The turn_expired stop survives more than an hour.
  RecordedTurnStop restart = new_turn_stop("service_restart");
  stores.record_turn_stop("a", restart);
  stores.record_turn_stop("b", restart);
  stores.record_turn_stop("c", new_turn_stop("turn_expired"));
  clock.advance(120s);
  EXPECT_TRUE(stores.take_stop("a"));
  clock.advance(1s);
  EXPECT_FALSE(stores.take_stop("b"));
  clock.advance(1h);
  EXPECT_TRUE(stores.take_stop("c"));
}

TEST_F(StoresFixture, ProtectedStopsSurviveUnboundAndRestartStops) {
  stores.record_turn_stop("t", new_turn_stop("turn_budget_exceeded"));
  // A budget stop is kept over the unbound one, while the gateway_stream_failed stop below gives
  // way to it.
  stores.record_unbound_stop("t", "http_send");
  EXPECT_EQ(stores.take_stop("t")->code, "turn_budget_exceeded");
  stores.record_turn_stop("t", new_turn_stop("gateway_stream_failed"));
  // The reason is not a valid token, so it is left out and the stop is stored without it.
  stores.record_unbound_stop("t", "Not A Reason");
  auto stop = stores.take_stop("t");
  ASSERT_TRUE(stop);
  EXPECT_EQ(core::records::to_compact(*stop), R"({"code":"retained_process_unbound","retryable":true})");
  stores.record_unbound_stop("t", "unbound");
  EXPECT_EQ(stores.take_stop("t")->reason, "unbound");
}

TEST_F(StoresFixture, CancelsEvictTheOldestAndAgeAtSixtySeconds) {
  // 129 cancels are one more than the store keeps, so turn-0, the oldest, is dropped and turn-1
  // stays.
  for (int i = 0; i < 129; ++i) stores.record_cancel("turn-" + std::to_string(i));
  EXPECT_FALSE(stores.recently_cancelled("turn-0"));
  EXPECT_TRUE(stores.recently_cancelled("turn-1"));
  stores.record_cancel("again");
  clock.advance(30s);
  // Recording again restarts the age. At the first check 90 s have passed since the first record
  // but 60 s since this one, which still counts; one more millisecond does not.
  stores.record_cancel("again");
  clock.advance(60s);
  EXPECT_TRUE(stores.recently_cancelled("again"));
  clock.advance(1ms);
  EXPECT_FALSE(stores.recently_cancelled("again"));
}

TEST_F(StoresFixture, RequestBytesKeepTheLargest) {
  stores.record_request_bytes("t", 10);
  stores.record_request_bytes("t", 5);
  EXPECT_EQ(stores.take_request_bytes("t"), 10u);
  EXPECT_EQ(stores.take_request_bytes("t"), std::nullopt);
  stores.record_request_bytes("bad id", 5);
  EXPECT_EQ(stores.take_request_bytes("bad id"), std::nullopt);
}

TEST_F(StoresFixture, PayloadWallFallbackTurnScopeDropsTheBodyLimitStopAndReportsOnce) {
  logging::ScopedRecordingSink reports;
  LogCapture log;
  stores.record_turn_stop("turn-1", RecordedTurnStop{"payload_too_large", "http_body_limit", false, {}, {}});
  // 20 MiB falls in the 16to32 size bucket. The stores write this record into the memory object
  // that the next line reads.
  stores.record_thread_payload("thread-1", "turn-1", 20 * 1048576, WallEvidence::frame_resource_limit);
  auto record = memory.recent("thread-1");
  ASSERT_TRUE(record);
  // The record was made by the same turn that now falls back, so the scope is turn; thread-2
  // further down records under turn-a, falls back in turn-b and gets the scope thread.
  stores.record_payload_wall_fallback("thread-1", *record, "turn-1");
  EXPECT_FALSE(stores.take_stop("turn-1"));
  const std::string detail =
      "route=/v1/responses transport=ws->http stage=handshake status=426 scope=turn size_bucket=16to32 "
      "wall_evidence=frame_resource_limit thread_hash=" +
      log_key_hash("thread-1");
  EXPECT_TRUE(log.contains("warning [agent-messages-ws] payload_wall_http_fallback " + detail)) << log.text();
  ASSERT_EQ(reports.events().size(), 1u);
  EXPECT_EQ(reports.events()[0].failure, "payload_wall_http_fallback");

  auto notice = stores.take_transport_notice("turn-1", std::nullopt);
  ASSERT_TRUE(notice);
  EXPECT_EQ(core::records::to_compact(*notice), R"({"kind":"payload_http_fallback","scope":"turn","sizeBucket":"16to32"})");
  // The turn's notice is gone after one take, but the call with a thread id below can still answer
  // from the thread's record.
  EXPECT_FALSE(stores.take_transport_notice("turn-1", std::nullopt));
  // Asking with the thread gives the thread-scoped notice while the record is young.
  notice = stores.take_transport_notice("turn-1", std::string_view("thread-1"));
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->scope, "thread");
  clock.advance(6h);
  EXPECT_FALSE(stores.take_transport_notice("turn-1", std::string_view("thread-1")));

  // A second fallback for the same record logs at info level only.
  stores.record_thread_payload("thread-2", "turn-a", std::nullopt, WallEvidence::payload_close);
  stores.record_payload_wall_fallback("thread-2", *memory.recent("thread-2"), "turn-b");
  stores.record_payload_wall_fallback("thread-2", *memory.recent("thread-2"), "turn-b");
  // One report came from thread-1 and one from thread-2, so the repeated fallback added none.
  EXPECT_EQ(reports.events().size(), 2u);
  EXPECT_EQ(log.count("info [agent-messages-ws] payload_wall_http_fallback"), 1u);
  EXPECT_EQ(stores.take_transport_notice("turn-b", std::nullopt)->scope, "thread");
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
