/*
 * Counts what passes on both legs of a relayed session, fixes its outcome once, and reports it
 * when it ends. The caller creates the stats with a clock, feeds requests and messages in as they
 * happen, and calls ws_relay_closed at the end. That call also leaves a small entry in a
 * process-wide, mutex-guarded store keyed by turn id. If the same turn later arrives over HTTP,
 * record_transport_fallback takes the entry out and reports how the WebSocket ended and how long
 * ago.
 */
#include "src/core/server/model_relay/ws_relay_stats.h"

#include <array>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/server/model_relay/relay_log_fields.h"

namespace vellumo::core::server::model_relay {

namespace {

// Indexed by the enum's numeric value, so the order must match WsRelayOutcome exactly. A new
// outcome needs its name at the same position and a larger array size.
constexpr std::array<std::string_view, 13> kOutcomeNames = {
    "vudod_close_frame", "api_close_frame",   "vudod_stream_end",  "api_stream_end",
    "vudod_eof",         "vudod_recv_error",  "api_recv_error",    "api_send_failed",
    "vudod_send_failed", "api_unresponsive",  "retained_turn_end", "retained_generation_mismatch",
    "relay_key_revoked"};

// Rounds down, so 1.9 ms gives 1. Zero and negative spans give 0, because a negative count cast to
// an unsigned type would become enormous.
unsigned __int128 whole_ms(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  return static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

unsigned __int128 unix_ms(const common::Clock& clock) {
  return whole_ms(clock.wall_now().time_since_epoch());
}

// Trace attributes are signed 64-bit, so larger values are held at INT64_MAX instead of turning
// negative.
std::int64_t as_i64(unsigned __int128 value) {
  constexpr auto kMax = static_cast<unsigned __int128>(INT64_MAX);
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}
std::int64_t as_i64(std::uint64_t value) { return as_i64(static_cast<unsigned __int128>(value)); }

// The first `limit` characters (code points) of a reason.
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

// `slots` and `queue` hold the same turn ids, the queue in order of insertion for eviction. An
// empty optional marks a turn whose close was already taken, which differs from a turn that is not
// in the map. std::less<> allows lookups by string_view without building a string.
struct LastWsCloses {
  std::mutex mutex;
  std::map<std::string, std::optional<LastWsClose>, std::less<>> slots;
  std::deque<std::string> queue;
};

LastWsCloses& last_ws_closes() {
  static LastWsCloses store;
  return store;
}

void store_last_ws_close(std::string_view turn_id, LastWsClose entry) {
  auto& store = last_ws_closes();
  std::lock_guard lock(store.mutex);
  if (auto found = store.slots.find(turn_id); found != store.slots.end()) {
    // Refilling an emptied slot would let one turn report its fallback twice. A full slot takes
    // the newer close but keeps its place in the queue.
    if (found->second) found->second = std::move(entry);  // an emptied slot stays empty
    return;
  }
  // Makes room before inserting, so the map holds at most 64 turns: the 65th pushes out the one
  // inserted first, whether or not it was reported.
  while (store.slots.size() >= kLastWsCloseSlots && !store.queue.empty()) {
    store.slots.erase(store.queue.front());
    store.queue.pop_front();
  }
  store.queue.emplace_back(turn_id);
  store.slots.emplace(std::string(turn_id), std::move(entry));
}

}  // namespace

std::string_view ws_relay_outcome_name(WsRelayOutcome outcome) {
  return kOutcomeNames[static_cast<std::size_t>(outcome)];
}

WsRelayStats ws_relay_stats_new(const common::Clock& clock) {
  WsRelayStats stats;
  // Only the address is kept, so the clock must outlive the stats.
  stats.clock = &clock;
  stats.started_at = clock.monotonic_now();
  return stats;
}

void ws_stats_note_request(WsRelayStats& stats) {
  // Until the first answer arrives, each new request restarts the measurement; afterwards the time
  // is fixed. Requests at 0 ms and 500 ms with an answer at 800 ms give 300 ms.
  if (!stats.ttft_ms) stats.request_at = stats.clock->monotonic_now();
}

// Every message counts as a frame, but only text and binary payloads add bytes. The last close on
// the leg wins.
void ws_leg_count(WsLegStats& leg, const WsMessage& message) {
  leg.frames += 1;
  switch (message.kind) {
    case WsMessage::Kind::text:
    case WsMessage::Kind::binary:
      leg.bytes += message.payload.size();
      break;
    case WsMessage::Kind::close:
      if (message.close) {
        leg.close_code = message.close->code;
        // The peer's reason, redacted whole before the cut that fits it to the log.
        leg.close_reason = first_characters(logging::redact_secrets(message.close->reason), kCloseReasonLogLimit);
      } else {
        // A close without a body clears what an earlier close left, so the report does not pair
        // the last close with an old code.
        leg.close_code.reset();
        leg.close_reason.reset();
      }
      break;
    default:
      break;
  }
}

void ws_stats_note_api_message(WsRelayStats& stats, const WsMessage& message) {
  const bool data = message.kind == WsMessage::Kind::text || message.kind == WsMessage::Kind::binary;
  // Only data counts as an answer, so a ping or close does not set the time, nor does data that
  // comes before a request was noted.
  if (!stats.ttft_ms && data && stats.request_at) {
    stats.ttft_ms = whole_ms(stats.clock->monotonic_now() - *stats.request_at);
  }
  ws_leg_count(stats.api, message);
}

void ws_stats_set_outcome(WsRelayStats& stats, WsRelayOutcome outcome) {
  // The first outcome stands. Teardown can cause further errors, and these must not hide what
  // ended the session or move its end time.
  if (stats.outcome) return;
  stats.outcome = outcome;
  // Wall time is stored for comparison with a later request, while the duration uses the monotonic
  // clock and is unaffected by clock changes.
  stats.closed_at_ms = unix_ms(*stats.clock);
  stats.duration_ms = whole_ms(stats.clock->monotonic_now() - stats.started_at);
}

void add_ws_leg_close_attributes(const TurnTrace& trace, std::string_view leg_name, const WsLegStats& leg) {
  if (leg.close_code) logging::turn_trace_set_attribute(trace, fmt::format("ws.close_code_{}", leg_name), *leg.close_code);
  if (leg.close_reason) logging::turn_trace_set_attribute(trace, fmt::format("ws.close_reason_{}", leg_name), *leg.close_reason);
}

void ws_relay_closed(WsRelayStats& stats, const TurnTrace& trace, std::optional<std::string_view> turn_id) {
  // A default only: it takes effect when nothing set an outcome earlier, and guarantees that the
  // dereference below has a value.
  ws_stats_set_outcome(stats, WsRelayOutcome::api_stream_end);
  const std::string_view outcome = ws_relay_outcome_name(*stats.outcome);
  logging::turn_trace_set_attribute(trace, "ws.outcome", outcome);
  add_ws_leg_close_attributes(trace, "vudod", stats.vudod);
  add_ws_leg_close_attributes(trace, "api", stats.api);
  logging::turn_trace_set_attribute(trace, "ws.frames_up", as_i64(stats.vudod.frames));
  logging::turn_trace_set_attribute(trace, "ws.frames_down", as_i64(stats.api.frames));
  logging::turn_trace_set_attribute(trace, "ws.bytes_up", as_i64(stats.vudod.bytes));
  logging::turn_trace_set_attribute(trace, "ws.bytes_down", as_i64(stats.api.bytes));
  if (stats.ttft_ms) logging::turn_trace_set_attribute(trace, "ws.ttft_ms", as_i64(*stats.ttft_ms));

  // Skips building the text arguments when info logging is off. The attributes above and the entry
  // below do not depend on the log level.
  if (spdlog::should_log(spdlog::level::info)) {
    spdlog::info(
        "[agent-messages-ws] ws_relay_closed diagnostic_schema={} turn_id={} outcome={} close_code_vudod={} "
        "close_reason_vudod={} close_code_api={} close_reason_api={} frames_up={} frames_down={} bytes_up={} "
        "bytes_down={} duration_ms={} ttft_ms={}",
        kTransportDiagnosticSchema, text_or_dash(turn_id), outcome, u16_or_dash(stats.vudod.close_code),
        text_or_dash(stats.vudod.close_reason), u16_or_dash(stats.api.close_code), text_or_dash(stats.api.close_reason),
        stats.vudod.frames, stats.api.frames, stats.vudod.bytes, stats.api.bytes, u128_text(stats.duration_ms),
        u128_or_dash(stats.ttft_ms));
  }

  // Only a valid turn id gets an entry, which keeps arbitrary text from taking up the limited
  // slots.
  if (turn_id && is_valid_turn_id(*turn_id)) {
    store_last_ws_close(*turn_id, LastWsClose{std::string(outcome), stats.closed_at_ms, stats.api.frames,
                                              stats.vudod.close_code, stats.api.close_code});
  }
}

// Returns nothing, and reports nothing, for a missing or unknown turn or one whose entry was
// already taken.
std::optional<LastWsClose> record_transport_fallback(std::optional<std::string_view> turn_id, const TurnTrace& trace,
                                                     const common::Clock& clock) {
  if (!turn_id) return std::nullopt;
  std::optional<LastWsClose> entry;
  {
    auto& store = last_ws_closes();
    // The lock covers only the lookup and the take, so two requests for one turn cannot both get
    // the entry, and logging runs without holding it.
    std::lock_guard lock(store.mutex);
    auto found = store.slots.find(*turn_id);
    if (found == store.slots.end() || !found->second) return std::nullopt;
    entry = std::move(found->second);
    // Moving out of the optional leaves it engaged, so the reset is what marks the slot as taken.
    // The key stays in the map to block a second report until it is evicted.
    found->second.reset();
  }
  const unsigned __int128 now_ms = unix_ms(clock);
  // The wall clock may have been set back since the close; an unsigned subtraction would then wrap
  // to a huge gap, so the gap is 0 instead.
  const unsigned __int128 gap_ms = now_ms > entry->closed_at_ms ? now_ms - entry->closed_at_ms : 0;

  logging::turn_trace_add_event(trace, "transport_fallback");
  logging::turn_trace_set_attribute(trace, "fallback.prev_ws_outcome", entry->outcome);
  if (entry->close_code_vudod) logging::turn_trace_set_attribute(trace, "fallback.prev_ws_close_code_vudod", *entry->close_code_vudod);
  if (entry->close_code_api) logging::turn_trace_set_attribute(trace, "fallback.prev_ws_close_code_api", *entry->close_code_api);
  logging::turn_trace_set_attribute(trace, "fallback.prev_ws_frames_down", as_i64(entry->frames_down));
  logging::turn_trace_set_attribute(trace, "fallback.gap_ms", as_i64(gap_ms));

  const std::string detail = fmt::format(
      "diagnostic_schema={} turn_id={} prev_ws_outcome={} prev_ws_close_code_vudod={} prev_ws_close_code_api={} "
      "prev_ws_frames_down={} gap_ms={}",
      kTransportDiagnosticSchema, *turn_id, entry->outcome, u16_or_dash(entry->close_code_vudod),
      u16_or_dash(entry->close_code_api), entry->frames_down, u128_text(gap_ms));
  spdlog::info("[agent-messages] transport_fallback {}", detail);
  logging::report_handled_warning("agent_proxy", "agent transport fell back from websocket to http", detail);
  return entry;
}

namespace detail {
// Both containers are cleared under one lock, since eviction relies on them listing the same
// turns.
void reset_last_ws_closes() {
  auto& store = last_ws_closes();
  std::lock_guard lock(store.mutex);
  store.slots.clear();
  store.queue.clear();
}
}  // namespace detail

}  // namespace vellumo::core::server::model_relay
