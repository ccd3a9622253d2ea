// Reading an upstream answer for the terminal error that ends a turn. The services API says why
// a turn stopped inside the answer it streams to the agent, as a JSON error body or as an event
// of a server-sent event stream; the relay forwards the answer unchanged and records the stop
// for the front end. Only the first 64 KiB of an answer are examined; an answer cut there is
// still searched for its code without being parsed.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/core/server/model_relay/turn_stores.h"

namespace vellumo::core::server::model_relay {

inline constexpr std::size_t kStopScanWindow = 65536;
inline constexpr std::uint32_t kMaxModelCallCount = 100000;

// The codes an upstream answer may carry, in the order of the raw-text search.
inline constexpr std::array<std::string_view, 5> kUpstreamStopCodes = {
    "turn_expired", "turn_budget_exceeded", "gateway_stream_failed", "payload_too_large", "retained_process_unbound"};

struct SseEvent {
  std::optional<std::string> event;
  std::string data;
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// The first block (text before the earlier of "\n\n" and "\r\n\r\n") and the text after its
// separator; none when there is no separator.
std::optional<std::pair<std::string_view, std::string_view>> split_sse_block(std::string_view text);
// Lines at "\n" without trailing "\r"; "event:" (trimmed, the last wins) and "data:" (leading
// white space removed, joined with "\n"); none without either.
std::optional<SseEvent> parse_sse_block(std::string_view block);

// The stop a JSON text asks for; a text that does not parse is searched raw when `truncated`.
std::optional<RecordedTurnStop> turn_stop_from_json(std::string_view text, bool truncated);
// The stop a parsed JSON value asks for.
std::optional<RecordedTurnStop> turn_stop_from_value(const nlohmann::json& value);
// What the event-stream observer needs from one event's data, read in a single bounded pass
// without building the value: its string member "type" and the stop it asks for, exactly as
// `parse_bounded_json` and `turn_stop_from_value` would give them (a repeated member counts
// with its last value). None when the data is not one JSON value nested at most 128 deep.
struct EventDataFacts {
  std::optional<std::string> type;
  std::optional<RecordedTurnStop> stop;
};
std::optional<EventDataFacts> read_event_data(std::string_view data);
std::optional<RecordedTurnStop> turn_stop_from_sse_block(std::string_view block, bool truncated);
// Whether the cut-off JSON object `text` (from its first non-white-space byte) holds `code` as
// its "error_code"/"errorCode", or as that of its "error" object.
bool raw_text_has_code(std::string_view text, std::string_view code);
// The stop of an upstream answer (a JSON body or an event stream), within the scan window.
std::optional<RecordedTurnStop> extract_turn_stop(std::string_view body);

// Writers into the turn-stop store (an invalid turn id records nothing).
void record_turn_stop(std::string_view turn_id, RecordedTurnStop stop);
void record_turn_stop_from_body(std::string_view turn_id, std::string_view body);
void record_payload_too_large_stop(std::string_view turn_id);
// {"service_restart", reason when a reason token, retryable true}; keeps a recorded budget,
// expiry or payload stop.
void record_service_restart_stop(std::string_view turn_id, std::string_view reason);

// The same writers under the names the request handler uses.
inline void record_turn_upstream_error(std::string_view turn_id, std::string_view body) {
  record_turn_stop_from_body(turn_id, body);
}
inline void record_turn_upstream_error(std::string_view turn_id, RecordedTurnStop stop) {
  record_turn_stop(turn_id, std::move(stop));
}
inline void record_turn_payload_too_large(std::string_view turn_id) { record_payload_too_large_stop(turn_id); }
inline void record_turn_service_restart(std::string_view turn_id, std::string_view reason) {
  record_service_restart_stop(turn_id, reason);
}

}  // namespace vellumo::core::server::model_relay
