// Decisions about the frames that end or test a relayed WebSocket session: the relay's own
// liveness pong, what a close from the services says (payload wall, restart), which errors mean
// the peer just dropped the connection, and which close the relay sends upstream when the
// agent's side ends.
#pragma once

#include "src/core/server/model_relay/turn_stores.h"  // WallEvidence

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "src/core/server/model_relay/ws_relay_stats.h"

namespace vellumo::core::server::model_relay {

inline constexpr std::string_view kLivenessMarker = "vellumo-relay-liveness";
inline constexpr std::chrono::seconds kLivenessPongLimit{60};

// What a close says about the payload wall; `relay_ceiling` is the pump's own size ceiling.
std::string_view wall_evidence_name(WallEvidence evidence);

// A close as received: a close without a frame body has neither code nor reason.
struct ReceivedClose {
  std::optional<std::uint16_t> code;
  std::optional<std::string> reason;
};
ReceivedClose received_close(const WsMessage& message);

bool is_liveness_pong(const WsMessage& message);
bool is_payload_too_large_close(const ReceivedClose& close);
std::optional<WallEvidence> payload_wall_evidence(const ReceivedClose& close);
// 0 for a payload too large, 1 for the client frame resource limit, none otherwise.
std::optional<std::uint8_t> payload_wall_close_class(const ReceivedClose& close);
// For 1012 only: "api_restart" (no reason), "upstream_closed_no_frame", else "other".
std::optional<std::string_view> api_restart_label(const ReceivedClose& close);

// A receive error that means the peer dropped the connection without a closing handshake.
bool is_peer_reset(const boost::system::error_code& error);
bool is_teardown_reset(const boost::system::error_code& error);
std::string ws_error_text(const boost::system::error_code& error);

// Logs the close the relay sends to the services, for 1001 and 4020 only.
void note_api_leg_close_labelled(std::optional<std::string_view> turn_id, const CloseFrame& close);

// The close sent upstream when the agent's side of a session ended or failed.
std::optional<CloseFrame> upstream_close_frame(WsRelayOutcome outcome, std::optional<std::string_view> turn_id,
                                               bool app_exiting);

// The pump's teardown closes.
CloseFrame turn_end_close();       // 1000 "turn_end" on the agent leg
CloseFrame session_ended_close();  // 1000 "session_ended" on both legs

// The liveness tick: skip (activity seen since the last tick), send (no ping outstanding),
// wait (the outstanding ping is younger than 60 s) or unanswered.
enum class LivenessAction { skip, send, wait, unanswered };
LivenessAction liveness_check(bool activity_seen, std::optional<common::MonotonicTime> ping_sent_at,
                              common::MonotonicTime now);

// Tracks one leg's liveness across ticks: any received message counts as activity, the relay's
// own pong also clears the outstanding ping.
class LivenessState {
 public:
  void note_message(const WsMessage& message);
  // Decides at a tick; on `send` the caller sends a ping with the marker and the state records
  // it as outstanding from `now`.
  LivenessAction tick(common::MonotonicTime now);

 private:
  bool activity_ = false;
  std::optional<common::MonotonicTime> ping_sent_at_;
};

}  // namespace vellumo::core::server::model_relay
