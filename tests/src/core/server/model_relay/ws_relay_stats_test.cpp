/*
 * Drives the websocket relay's counters by hand on a manual clock and checks what they yield: a
 * closing log line, span attributes, and a close record that a later HTTP request of the same turn
 * can claim once. Messages go in through the count and note calls, an outcome is set, and
 * ws_relay_closed writes the output and stores the record by turn id. record_transport_fallback
 * takes that record back out. The records outlive the stats objects, so the fixture clears them
 * around each test.
 */
#include "src/core/server/model_relay/ws_relay_stats.h"

#include <gtest/gtest.h>

#include <map>

#include "src/core/logging/handled_report.h"
#include "tests/src/core/server/model_relay/log_capture.h"

namespace vellumo::core::server::model_relay {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

WsMessage text(std::string payload) { return WsMessage{WsMessage::Kind::text, std::move(payload), std::nullopt}; }
WsMessage ping() { return WsMessage{WsMessage::Kind::ping, "p", std::nullopt}; }
WsMessage close(std::optional<CloseFrame> frame) { return WsMessage{WsMessage::Kind::close, "", std::move(frame)}; }

// A span that keeps what it was told.
class RecordingSpan final : public logging::TurnTraceSpan {
 public:
  void add_event(std::string_view name) override { events.emplace_back(name); }
  void set_attribute(std::string_view name, logging::TraceAttributeValue value) override {
    if (const auto* text = std::get_if<std::string_view>(&value)) {
      texts[std::string(name)] = *text;
    } else {
      // std::get throws std::bad_variant_access if the value is neither a string view nor a 64-bit
      // integer, so another type cannot be recorded as something it is not.
      integers[std::string(name)] = std::get<std::int64_t>(value);
    }
  }
  void finish_http(unsigned status) override { finished = status; }
  std::vector<std::string> events;
  std::map<std::string, std::string> texts;
  std::map<std::string, std::int64_t> integers;
  std::optional<unsigned> finished;
};

class WsRelayStatsTest : public ::testing::Test {
 protected:
  // The store is shared by the tests in one process. Without the reset, turn-7, once claimed,
  // would stay marked as consumed, and turn ids used again, such as turn-0, would meet old
  // records.
  void SetUp() override { detail::reset_last_ws_closes(); }
  void TearDown() override { detail::reset_last_ws_closes(); }
  common::ManualClock clock;
};

TEST_F(WsRelayStatsTest, CountsLegsFirstAnswerTimeAndReportsTheSession) {
  auto trace = std::make_shared<RecordingSpan>();
  WsRelayStats stats = ws_relay_stats_new(clock);
  ws_leg_count(stats.vudod, text("hello"));
  ws_stats_note_request(stats);
  clock.advance(250ms);
  ws_stats_note_api_message(stats, ping());  // a ping is no answer
  EXPECT_FALSE(stats.ttft_ms);
  clock.advance(100ms);
  // 350 ms after the request, 250 + 100, the first text fixes ttft_ms.
  ws_stats_note_api_message(stats, text("abc"));
  ws_stats_note_request(stats);  // a later request no longer moves the first-answer time
  clock.advance(1s);
  ws_stats_note_api_message(stats, text("defg"));
  ws_stats_note_api_message(stats, close(CloseFrame{1000, std::string(300, 'r')}));
  // The first outcome also stops the duration: 250 + 100 + 1000 gives 1350 ms, and the 5 s that
  // follow are not added.
  ws_stats_set_outcome(stats, WsRelayOutcome::api_close_frame);
  clock.advance(5s);
  ws_stats_set_outcome(stats, WsRelayOutcome::vudod_eof);  // the first outcome stays

  LogCapture log;
  ws_relay_closed(stats, trace, "turn-1");
  // The down leg counts four frames: the ping, two texts and the close. Its seven bytes are 3 + 4
  // from the texts, so neither the ping's payload nor the close reason adds to them. The
  // 300-character reason is cut to 200, and fields without a value print as a dash.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[agent-messages-ws] ws_relay_closed diagnostic_schema=app_proxy_transport_v1 "
                             "turn_id=turn-1 outcome=api_close_frame close_code_vudod=- close_reason_vudod=- "
                             "close_code_api=1000 close_reason_api=" +
                             std::string(200, 'r') +
                             " frames_up=1 frames_down=4 bytes_up=5 bytes_down=7 duration_ms=1350 ttft_ms=350"});
  EXPECT_EQ(trace->texts.at("ws.outcome"), "api_close_frame");
  EXPECT_EQ(trace->integers.at("ws.close_code_api"), 1000);
  EXPECT_EQ(trace->integers.count("ws.close_code_vudod"), 0u);
  EXPECT_EQ(trace->integers.at("ws.frames_down"), 4);
  EXPECT_EQ(trace->integers.at("ws.bytes_up"), 5);
  EXPECT_EQ(trace->integers.at("ws.ttft_ms"), 350);
}

TEST_F(WsRelayStatsTest, UnsetOutcomeIsStreamEndAndACloseWithoutBodyClearsTheCode) {
  WsRelayStats stats = ws_relay_stats_new(clock);
  ws_leg_count(stats.vudod, close(CloseFrame{4000, "x"}));
  // The last close decides: one without a frame wipes code 4000 and its reason, yet both closes
  // count as frames.
  ws_leg_count(stats.vudod, close(std::nullopt));
  EXPECT_FALSE(stats.vudod.close_code);
  EXPECT_FALSE(stats.vudod.close_reason);
  EXPECT_EQ(stats.vudod.frames, 2u);
  LogCapture log;
  ws_relay_closed(stats, nullptr, std::nullopt);
  EXPECT_TRUE(log.contains("turn_id=- outcome=api_stream_end")) << log.text();
  EXPECT_TRUE(log.contains("ttft_ms=-")) << log.text();
}

TEST_F(WsRelayStatsTest, HttpRequestOfTheTurnReportsTheFallbackOnce) {
  logging::ScopedRecordingSink reports;
  WsRelayStats stats = ws_relay_stats_new(clock);
  ws_stats_note_api_message(stats, text("a"));
  ws_leg_count(stats.vudod, close(CloseFrame{1001, "bye"}));
  ws_stats_set_outcome(stats, WsRelayOutcome::vudod_close_frame);
  ws_relay_closed(stats, nullptr, "turn-7");
  clock.advance(2s);

  auto trace = std::make_shared<RecordingSpan>();
  LogCapture log;
  // The gap runs from the end of the websocket relay to this request: 2 s on the clock gives
  // gap_ms=2000.
  auto entry = record_transport_fallback("turn-7", trace, clock);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->outcome, "vudod_close_frame");
  const std::string detail =
      "diagnostic_schema=app_proxy_transport_v1 turn_id=turn-7 prev_ws_outcome=vudod_close_frame "
      "prev_ws_close_code_vudod=1001 prev_ws_close_code_api=- prev_ws_frames_down=1 gap_ms=2000";
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[agent-messages] transport_fallback " + detail});
  EXPECT_EQ(trace->events, std::vector<std::string>{"transport_fallback"});
  EXPECT_EQ(trace->integers.at("fallback.gap_ms"), 2000);
  EXPECT_EQ(trace->integers.at("fallback.prev_ws_close_code_vudod"), 1001);
  ASSERT_EQ(reports.events().size(), 1u);
  EXPECT_EQ(reports.events()[0].area, "agent_proxy");

  // Consumed: a second request records nothing, and a later close of the turn is not stored.
  EXPECT_FALSE(record_transport_fallback("turn-7", nullptr, clock));
  WsRelayStats again = ws_relay_stats_new(clock);
  ws_relay_closed(again, nullptr, "turn-7");
  // Had the second close been stored, this call would find it; the claimed turn keeps its mark.
  EXPECT_FALSE(record_transport_fallback("turn-7", nullptr, clock));
  EXPECT_FALSE(record_transport_fallback(std::nullopt, nullptr, clock));
}

TEST_F(WsRelayStatsTest, KeepsSixtyFourTurnsAndNeverAnInvalidId) {
  for (int i = 0; i < 65; ++i) {
    WsRelayStats stats = ws_relay_stats_new(clock);
    ws_relay_closed(stats, nullptr, "turn-" + std::to_string(i));
  }
  // The 65 closes above already pushed out turn-0. If this refused id took a slot, turn-1 would go
  // as well, which the check on turn-1 rules out.
  WsRelayStats invalid = ws_relay_stats_new(clock);
  ws_relay_closed(invalid, nullptr, "not valid");
  EXPECT_FALSE(record_transport_fallback("turn-0", nullptr, clock));
  EXPECT_TRUE(record_transport_fallback("turn-1", nullptr, clock));
  EXPECT_TRUE(record_transport_fallback("turn-64", nullptr, clock));
  EXPECT_FALSE(record_transport_fallback("not valid", nullptr, clock));
}

TEST_F(WsRelayStatsTest, OverwritingAFilledSlotKeepsItsPlaceInTheQueue) {
  for (int i = 0; i < 64; ++i) {
    WsRelayStats stats = ws_relay_stats_new(clock);
    ws_relay_closed(stats, nullptr, "turn-" + std::to_string(i));
  }
  // The 64 slots are full and turn-0 is the oldest. Writing it again must not renew its age:
  // turn-64 then evicts turn-0, whereas a move to the back would cost turn-1 its slot.
  WsRelayStats newer = ws_relay_stats_new(clock);
  ws_stats_set_outcome(newer, WsRelayOutcome::relay_key_revoked);
  ws_relay_closed(newer, nullptr, "turn-0");  // overwritten in place, still the oldest
  WsRelayStats next = ws_relay_stats_new(clock);
  ws_relay_closed(next, nullptr, "turn-64");
  EXPECT_FALSE(record_transport_fallback("turn-0", nullptr, clock));
  EXPECT_TRUE(record_transport_fallback("turn-1", nullptr, clock));
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
