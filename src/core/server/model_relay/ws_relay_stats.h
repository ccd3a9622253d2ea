// The accounting of one relayed Responses WebSocket session: frames, bytes and the last close on
// each leg ("vudod": agent to local server, "api": local server to services), the first-answer
// time and the session's outcome. At its end a session becomes one log line, trace attributes
// and a short per-turn entry that a later HTTP request of the same turn reports as a fallback.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "src/core/server/model_relay/relay_seams.h"

namespace vellumo::core::server::model_relay {

// A close frame: code (RFC 6455) and reason.
struct CloseFrame {
  std::uint16_t code = 1000;
  std::string reason;
  bool operator==(const CloseFrame&) const = default;
};

// One WebSocket message as the relay sees it on either leg.
struct WsMessage {
  enum class Kind { text, binary, ping, pong, close };
  Kind kind = Kind::text;
  std::string payload;              // text, binary, ping and pong
  std::optional<CloseFrame> close;  // close: none for a close without a frame body
};

enum class WsRelayOutcome {
  vudod_close_frame,
  api_close_frame,
  vudod_stream_end,
  api_stream_end,
  vudod_eof,
  vudod_recv_error,
  api_recv_error,
  api_send_failed,
  vudod_send_failed,
  api_unresponsive,
  retained_turn_end,
  retained_generation_mismatch,
  relay_key_revoked,
};
std::string_view ws_relay_outcome_name(WsRelayOutcome outcome);

inline constexpr std::size_t kCloseReasonLogLimit = 200;
inline constexpr std::size_t kLastWsCloseSlots = 64;

struct WsLegStats {
  std::optional<std::uint16_t> close_code;
  std::optional<std::string> close_reason;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
};

struct WsRelayStats {
  const common::Clock* clock = nullptr;
  std::optional<unsigned __int128> ttft_ms;
  WsLegStats vudod;  // reported as "up"
  WsLegStats api;    // reported as "down"
  common::MonotonicTime started_at{};
  std::optional<common::MonotonicTime> request_at;
  unsigned __int128 closed_at_ms = 0;
  unsigned __int128 duration_ms = 0;
  std::optional<WsRelayOutcome> outcome;
};

struct LastWsClose {
  std::string outcome;
  unsigned __int128 closed_at_ms = 0;
  std::uint64_t frames_down = 0;
  std::optional<std::uint16_t> close_code_vudod;
  std::optional<std::uint16_t> close_code_api;
};

WsRelayStats ws_relay_stats_new(const common::Clock& clock = common::system_clock());
void ws_stats_note_request(WsRelayStats& stats);
void ws_stats_note_api_message(WsRelayStats& stats, const WsMessage& message);
void ws_leg_count(WsLegStats& leg, const WsMessage& message);
void ws_stats_set_outcome(WsRelayStats& stats, WsRelayOutcome outcome);
// Reports the ended session: trace attributes, the "ws_relay_closed" line, the turn's entry.
void ws_relay_closed(WsRelayStats& stats, const TurnTrace& trace, std::optional<std::string_view> turn_id);
void add_ws_leg_close_attributes(const TurnTrace& trace, std::string_view leg_name, const WsLegStats& leg);
// The turn's last WebSocket close, taken out of its slot (reported at most once per slot).
std::optional<LastWsClose> record_transport_fallback(std::optional<std::string_view> turn_id, const TurnTrace& trace,
                                                     const common::Clock& clock = common::system_clock());

namespace detail {
void reset_last_ws_closes();
}  // namespace detail

}  // namespace vellumo::core::server::model_relay
