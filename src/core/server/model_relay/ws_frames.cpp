/*
 * Classifies closes, errors and quiet periods of a relayed WebSocket session, so the relay can
 * tell a payload wall from a restart, a dropped peer or a dead leg. Received closes are first
 * reduced to ReceivedClose, which the wall and restart checks then read. In the other direction,
 * the session's outcome selects the close to send upstream. Apart from LivenessState, which
 * carries activity and the outstanding ping from tick to tick, the functions keep no state here.
 */
#include "src/core/server/model_relay/ws_frames.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <spdlog/spdlog.h>

#include "src/core/server/model_relay/relay_log_fields.h"
#include "src/core/server/model_relay/relay_seams.h"

namespace vellumo::core::server::model_relay {

std::string_view wall_evidence_name(WallEvidence evidence) {
  // The cast selects the overload taking the raw number; without it this function would call
  // itself.
  return wall_evidence_name(static_cast<std::uint8_t>(evidence));
}

ReceivedClose received_close(const WsMessage& message) {
  if (message.kind != WsMessage::Kind::close || !message.close) return {};
  return ReceivedClose{message.close->code, message.close->reason};
}

// The payload must equal the relay's marker exactly. Another pong is still activity but does not
// answer the relay's ping.
bool is_liveness_pong(const WsMessage& message) {
  return message.kind == WsMessage::Kind::pong && message.payload == kLivenessMarker;
}

// Either sign is enough: code 4009 with some other reason, or this reason under another code.
bool is_payload_too_large_close(const ReceivedClose& close) {
  return close.code == 4009 || close.reason == "payload_too_large";
}

// The payload test comes first, so 1009 with "payload_too_large" is a payload close. 1009 counts
// as the frame limit only with its exact reason; otherwise it is no evidence.
std::optional<WallEvidence> payload_wall_evidence(const ReceivedClose& close) {
  if (is_payload_too_large_close(close)) return WallEvidence::payload_close;
  if (close.code == 1009 && close.reason == "client_frame_resource_limit") return WallEvidence::frame_resource_limit;
  return std::nullopt;
}

std::optional<std::uint8_t> payload_wall_close_class(const ReceivedClose& close) {
  auto evidence = payload_wall_evidence(close);
  if (!evidence) return std::nullopt;
  return *evidence == WallEvidence::payload_close ? 0 : 1;
}

std::optional<std::string_view> api_restart_label(const ReceivedClose& close) {
  if (close.code != 1012) return std::nullopt;
  if (!close.reason || close.reason->empty()) return "api_restart";
  if (*close.reason == "upstream_closed_no_frame") return "upstream_closed_no_frame";
  return "other";
}

bool is_peer_reset(const boost::system::error_code& error) {
  // A connection reset, or the stream ending without a close frame (Beast reports the plain
  // end of stream; a TLS stream reports it as truncated).
  return error == boost::asio::error::connection_reset || error == boost::asio::error::eof ||
         error == boost::asio::ssl::error::stream_truncated;
}

bool is_teardown_reset(const boost::system::error_code& error) { return is_peer_reset(error); }

std::string ws_error_text(const boost::system::error_code& error) { return error.message(); }

void note_api_leg_close_labelled(std::optional<std::string_view> turn_id, const CloseFrame& close) {
  if (close.code != 1001 && close.code != 4020) return;
  spdlog::info(
      "[agent-messages-ws] api_leg_close_labelled diagnostic_schema={} turn_id={} close_code_api_sent={} "
      "close_reason_api_sent={}",
      kTransportDiagnosticSchema, text_or_dash(turn_id), close.code, close.reason);
}

// Gives a close only for the listed agent-side and retained outcomes. Among those, a cancelled
// turn outranks app exit, which outranks the normal end of a retained turn; a plain agent drop
// with neither cancel nor exit gives none.
std::optional<CloseFrame> upstream_close_frame(WsRelayOutcome outcome, std::optional<std::string_view> turn_id,
                                               bool app_exiting) {
  const bool retained = outcome == WsRelayOutcome::retained_turn_end ||
                        outcome == WsRelayOutcome::retained_generation_mismatch;
  const bool agent_side = retained || outcome == WsRelayOutcome::vudod_stream_end ||
                          outcome == WsRelayOutcome::vudod_eof || outcome == WsRelayOutcome::vudod_recv_error ||
                          outcome == WsRelayOutcome::vudod_send_failed;
  if (!agent_side) return std::nullopt;
  if (turn_id && is_valid_turn_id(*turn_id) && turn_recently_cancelled(*turn_id)) {
    return CloseFrame{4020, "user_cancelled"};
  }
  if (app_exiting) return CloseFrame{1001, "app_exit"};
  if (retained) return CloseFrame{1000, "turn_end"};
  return std::nullopt;
}

CloseFrame turn_end_close() { return CloseFrame{1000, "turn_end"}; }
CloseFrame session_ended_close() { return CloseFrame{1000, "session_ended"}; }

LivenessAction liveness_check(bool activity_seen, std::optional<common::MonotonicTime> ping_sent_at,
                              common::MonotonicTime now) {
  if (activity_seen) return LivenessAction::skip;
  if (!ping_sent_at) return LivenessAction::send;
  // The limit itself is already too late: a ping 59 s old still waits, one exactly 60 s old is
  // unanswered.
  if (now - *ping_sent_at < kLivenessPongLimit) return LivenessAction::wait;
  return LivenessAction::unanswered;
}

void LivenessState::note_message(const WsMessage& message) {
  activity_ = true;
  if (is_liveness_pong(message)) ping_sent_at_.reset();
}

// Activity covers one interval, so it is read before being cleared. On wait the original send time
// stays: with a ping sent at 0 s and silence after, a tick at 30 s waits and one at 60 s reports
// unanswered.
LivenessAction LivenessState::tick(common::MonotonicTime now) {
  const LivenessAction action = liveness_check(activity_, ping_sent_at_, now);
  activity_ = false;
  // Any message proves the leg alive, so an older ping is forgotten and the next quiet tick sends
  // a fresh one.
  if (action == LivenessAction::skip) ping_sent_at_.reset();
  if (action == LivenessAction::send) ping_sent_at_ = now;
  return action;
}

}  // namespace vellumo::core::server::model_relay
