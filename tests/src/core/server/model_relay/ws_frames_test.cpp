/*
 * Pins the decisions the relay takes around WebSocket frames: which close frame goes upstream, how
 * a received close is classed, when a silent leg counts as dead, and how the log fields are
 * written. Most checks are tables of inputs and expected results run through one function. Two
 * things carry state between calls: the turn evidence, which CancelledTurns installs for its own
 * lifetime, and LivenessState, where the order of messages and ticks matters. Time comes from a
 * manual clock or fixed values, so limits are tested to the second without waiting.
 */
#include "src/core/server/model_relay/ws_frames.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "src/core/server/model_relay/relay_log_fields.h"
#include "src/core/server/model_relay/relay_seams.h"
#include "tests/src/core/server/model_relay/log_capture.h"

namespace vellumo::core::server::model_relay {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// Turns listed here count as cancelled within the last minute.
class CancelledTurns {
 public:
  // The list moves into the lambda, which then owns it for as long as the evidence stays
  // installed.
  explicit CancelledTurns(std::vector<std::string> turns) {
    set_relay_turn_evidence(RelayTurnEvidence{
        [turns = std::move(turns)](std::string_view turn) {
          return std::find(turns.begin(), turns.end(), turn) != turns.end();
        },
        nullptr});
  }
  // Installs empty evidence, so turns listed by one test don't count as cancelled in the next.
  ~CancelledTurns() { set_relay_turn_evidence({}); }
};

// For the outcomes that can yield a frame, a cancelled turn wins over app exit, and app exit wins
// over turn_end: a generation mismatch gives 1000 normally but 1001 while exiting. The api_
// outcomes, a revoked key and a close frame from vudod give no frame even when the turn is
// cancelled and the app is exiting.
TEST(UpstreamCloseFrame, ChoosesByOutcomeCancelAndExit) {
  // The malformed id is listed on purpose: its case below then gets no frame because of the id
  // check, not because the evidence lacks it.
  CancelledTurns cancelled({"turn-cancelled", "bad id!"});
  using O = WsRelayOutcome;
  struct Case {
    O outcome;
    std::optional<std::string_view> turn;
    bool exiting;
    std::optional<CloseFrame> expected;
  };
  const std::vector<Case> cases = {
      {O::vudod_eof, "turn-cancelled", true, CloseFrame{4020, "user_cancelled"}},
      {O::vudod_eof, "turn-cancelled", false, CloseFrame{4020, "user_cancelled"}},
      {O::vudod_eof, "turn-live", true, CloseFrame{1001, "app_exit"}},
      {O::vudod_eof, "turn-live", false, std::nullopt},
      {O::vudod_stream_end, std::nullopt, true, CloseFrame{1001, "app_exit"}},
      {O::vudod_recv_error, std::nullopt, false, std::nullopt},
      {O::vudod_send_failed, "turn-cancelled", false, CloseFrame{4020, "user_cancelled"}},
      {O::retained_turn_end, std::nullopt, false, CloseFrame{1000, "turn_end"}},
      {O::retained_generation_mismatch, "turn-live", false, CloseFrame{1000, "turn_end"}},
      {O::retained_generation_mismatch, "turn-live", true, CloseFrame{1001, "app_exit"}},
      {O::api_close_frame, "turn-cancelled", true, std::nullopt},
      {O::api_recv_error, "turn-cancelled", true, std::nullopt},
      {O::api_unresponsive, "turn-cancelled", true, std::nullopt},
      {O::relay_key_revoked, "turn-cancelled", true, std::nullopt},
      {O::vudod_close_frame, "turn-cancelled", true, std::nullopt},
      // An id that is not a valid turn id never counts as cancelled.
      {O::vudod_eof, "bad id!", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upstream_close_frame(c.outcome, c.turn, c.exiting), c.expected)
        << ws_relay_outcome_name(c.outcome) << " " << (c.turn ? *c.turn : "-") << " " << c.exiting;
  }
}

// Code 4009 is a payload close with any reason, and the reason payload_too_large is one even with
// code 1000. Code 1009 counts only with its exact reason, so a trailing blank is enough to miss.
// Only 1012 gets a restart label: an empty or absent reason gives api_restart, the known reason is
// kept, and other text becomes "other", so it isn't copied into the label.
TEST(CloseClasses, PayloadWallAndRestart) {
  struct Case {
    std::optional<std::uint16_t> code;
    std::optional<std::string> reason;
    std::optional<WallEvidence> evidence;
    std::optional<std::string_view> restart;
  };
  const std::vector<Case> cases = {
      {4009, "anything", WallEvidence::payload_close, std::nullopt},
      {1000, "payload_too_large", WallEvidence::payload_close, std::nullopt},
      {1009, "client_frame_resource_limit", WallEvidence::frame_resource_limit, std::nullopt},
      {1009, "client_frame_resource_limit ", std::nullopt, std::nullopt},
      {1009, std::nullopt, std::nullopt, std::nullopt},
      {1012, "", std::nullopt, "api_restart"},
      {1012, std::nullopt, std::nullopt, "api_restart"},
      {1012, "upstream_closed_no_frame", std::nullopt, "upstream_closed_no_frame"},
      {1012, "maintenance", std::nullopt, "other"},
      {1011, "", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const ReceivedClose close{c.code, c.reason};
    EXPECT_EQ(payload_wall_evidence(close), c.evidence) << c.code.value_or(0) << " " << c.reason.value_or("-");
    EXPECT_EQ(api_restart_label(close), c.restart) << c.code.value_or(0) << " " << c.reason.value_or("-");
  }
  EXPECT_EQ(payload_wall_close_class(ReceivedClose{4009, std::nullopt}), 0);
  EXPECT_EQ(payload_wall_close_class(ReceivedClose{1009, "client_frame_resource_limit"}), 1);
}

TEST(Liveness, OnlyTheExactMarkerPongCounts) {
  EXPECT_TRUE(is_liveness_pong(WsMessage{WsMessage::Kind::pong, "vellumo-relay-liveness", std::nullopt}));
  EXPECT_FALSE(is_liveness_pong(WsMessage{WsMessage::Kind::pong, "vellumo-relay-liveness!", std::nullopt}));
  EXPECT_FALSE(is_liveness_pong(WsMessage{WsMessage::Kind::ping, "vellumo-relay-liveness", std::nullopt}));
  EXPECT_FALSE(is_liveness_pong(WsMessage{WsMessage::Kind::pong, "", std::nullopt}));
}

// A message marks the leg as active and the next tick uses that mark up, which is why the second
// tick already sends a ping. The limit is inclusive: 59 seconds after the ping the answer is still
// wait, and at 60 it is unanswered.
TEST(Liveness, SilentLegIsUnansweredAfterSixtySecondsOnTheClock) {
  common::ManualClock clock;
  LivenessState state;
  // Activity since the last tick: nothing to do.
  state.note_message(WsMessage{WsMessage::Kind::text, "x", std::nullopt});
  EXPECT_EQ(state.tick(clock.monotonic_now()), LivenessAction::skip);
  // Silence: a ping goes out, then the relay waits for its pong.
  EXPECT_EQ(state.tick(clock.monotonic_now()), LivenessAction::send);
  clock.advance(59s);
  EXPECT_EQ(state.tick(clock.monotonic_now()), LivenessAction::wait);
  clock.advance(1s);
  EXPECT_EQ(state.tick(clock.monotonic_now()), LivenessAction::unanswered);
}

TEST(Liveness, TheMarkerPongClearsTheOutstandingPing) {
  common::ManualClock clock;
  LivenessState state;
  // No message has been noted yet, so a fresh state counts as silent and pings at once.
  EXPECT_EQ(state.tick(clock.monotonic_now()), LivenessAction::send);
  clock.advance(30s);
  state.note_message(WsMessage{WsMessage::Kind::pong, std::string(kLivenessMarker), std::nullopt});
  EXPECT_EQ(state.tick(clock.monotonic_now()), LivenessAction::skip);
  // This is 120 seconds after the first ping. Had the pong not cleared it, the tick would give
  // unanswered instead of send.
  clock.advance(90s);
  // A new silence starts a new ping rather than counting the answered one.
  EXPECT_EQ(state.tick(clock.monotonic_now()), LivenessAction::send);
}

// The arguments are whether there was activity, when the outstanding ping was sent, and the
// present time. Activity is checked first, so a ping 120 seconds old still gives skip.
TEST(Liveness, CheckTable) {
  const common::MonotonicTime now{std::chrono::seconds(1000)};
  EXPECT_EQ(liveness_check(true, now - 120s, now), LivenessAction::skip);
  EXPECT_EQ(liveness_check(false, std::nullopt, now), LivenessAction::send);
  EXPECT_EQ(liveness_check(false, now - 59s, now), LivenessAction::wait);
  EXPECT_EQ(liveness_check(false, now - 60s, now), LivenessAction::unanswered);
}

// An end of stream counts as a reset because the peer left without a close frame. A completed
// WebSocket close, a refused connection and an error code holding no error don't count.
TEST(PeerReset, ResetAndEndWithoutCloseOnly) {
  EXPECT_TRUE(is_peer_reset(boost::asio::error::connection_reset));
  EXPECT_TRUE(is_peer_reset(boost::asio::error::eof));
  EXPECT_TRUE(is_teardown_reset(boost::asio::error::connection_reset));
  EXPECT_FALSE(is_peer_reset(boost::beast::websocket::error::closed));
  EXPECT_FALSE(is_peer_reset(boost::asio::error::connection_refused));
  EXPECT_FALSE(is_peer_reset({}));
}

TEST(LegCloseLabel, OnlyGoingAwayAndUserCancelAreLogged) {
  LogCapture log;
  note_api_leg_close_labelled(std::nullopt, CloseFrame{1000, "turn_end"});
  // A normal 1000 close writes nothing, so the two lines expected below come from the later calls
  // alone.
  EXPECT_EQ(log.text(), "");
  note_api_leg_close_labelled("t-1", CloseFrame{4020, "user_cancelled"});
  note_api_leg_close_labelled(std::nullopt, CloseFrame{1001, "app_exit"});
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[agent-messages-ws] api_leg_close_labelled diagnostic_schema=app_proxy_transport_v1 turn_id=t-1 "
                "close_code_api_sent=4020 close_reason_api_sent=user_cancelled",
                "[agent-messages-ws] api_leg_close_labelled diagnostic_schema=app_proxy_transport_v1 turn_id=- "
                "close_code_api_sent=1001 close_reason_api_sent=app_exit"}));
}

TEST(LogFields, DashFamilyAndKeyHash) {
  EXPECT_EQ(text_or_dash(std::optional<std::string>{}), "-");
  EXPECT_EQ(text_or_dash(std::optional<std::string>{"x"}), "x");
  EXPECT_EQ(u16_or_dash(std::nullopt), "-");
  // Zero is a value and prints as 0; only an absent number prints as a dash.
  EXPECT_EQ(u128_or_dash(0), "0");
  EXPECT_EQ(u128_or_dash(std::nullopt), "-");
  // The cast comes before the multiplication, which would otherwise wrap at 64 bits. The product
  // needs more than 64 bits, so it shows that the upper half is printed too.
  EXPECT_EQ(u128_text(static_cast<unsigned __int128>(UINT64_MAX) * 10), "184467440737095516150");
  // SHA-256 of the empty input starts e3b0c44298fc.
  EXPECT_EQ(log_key_hash(""), "e3b0c44298fc");
}

// An id has 1 to 128 characters. Dash, dot, underscore, slash and colon are accepted after the
// first character, but a leading dash or tilde is refused, as is a blank anywhere in the id.
TEST(LogFields, TurnIdRule) {
  EXPECT_TRUE(is_valid_turn_id("a"));
  EXPECT_TRUE(is_valid_turn_id("T1-._/:z"));
  EXPECT_TRUE(is_valid_turn_id(std::string(128, 'a')));
  EXPECT_FALSE(is_valid_turn_id(std::string(129, 'a')));
  EXPECT_FALSE(is_valid_turn_id(""));
  EXPECT_FALSE(is_valid_turn_id("-a"));
  EXPECT_FALSE(is_valid_turn_id("~rp.abc"));
  EXPECT_FALSE(is_valid_turn_id("a b"));
}

TEST(PlainText, EmptyBodyKeepsTheContentType) {
  const Response response = plain_text_response(204, "");
  EXPECT_EQ(response.status, 204u);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.headers.find("content-type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
