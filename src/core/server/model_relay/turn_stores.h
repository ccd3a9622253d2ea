// What the relay learns about a turn and the front end asks for after it: why the turn stopped,
// how large its largest request was, whether it fell back from WebSocket to HTTP, and whether
// the user cancelled it a moment ago. Each fact lives in its own small store keyed by turn id
// (at most 128 turns each, the oldest evicted first, one lock per store and never two held at
// once); an invalid turn id is never stored and finds nothing. Nothing is written to disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "src/core/logging/payload_fallback.h"
#include "src/core/records/records.h"
#include "src/core/server/records/agent_records.h"

namespace vellumo::core::server::model_relay {

using records::RecordedTurnStop;
using records::TurnTransportNotice;

inline constexpr std::size_t kTurnStoreCapacity = 128;
// A "service_restart" stop older than this is not handed out any more.
inline constexpr std::chrono::seconds kServiceRestartStopLifetime{120};
// A cancel at most this old counts as recent.
inline constexpr std::chrono::seconds kRecentCancelWindow{60};

// Why the payload hit the wall on the WebSocket path: the flag of its payload-fallback record.
enum class WallEvidence : std::uint8_t { payload_close = 0, frame_resource_limit = 1, relay_ceiling = 2 };
std::string_view wall_evidence_name(std::uint8_t flag);
// The carried marker of a payload-fallback record once its fallback has been reported.
inline constexpr std::uint8_t kPayloadFallbackReported = 1;

// A stop with only a code.
RecordedTurnStop new_turn_stop(std::string_view code);
// 1 to 64 bytes of ASCII digits, lower-case letters and "_".
bool is_reason_token(std::string_view text);

// A map keyed by turn id with its keys queued in insertion order.
template <class V>
class TurnMap {
 public:
  V* find(const std::string& key) {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  // Replaces in place, or evicts the oldest while full and inserts.
  void put(const std::string& key, V value) {
    if (V* existing = find(key)) {
      *existing = std::move(value);
      return;
    }
    while (values_.size() >= kTurnStoreCapacity && !order_.empty()) {
      values_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    values_.emplace(key, std::move(value));
  }
  std::optional<V> take(const std::string& key) {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    V value = std::move(it->second);
    values_.erase(it);
    for (auto queued = order_.begin(); queued != order_.end(); ++queued) {
      if (*queued == key) {
        order_.erase(queued);
        break;
      }
    }
    return value;
  }
  std::size_t size() const { return values_.size(); }

 private:
  std::map<std::string, V> values_;
  std::deque<std::string> order_;
};

class TurnStores {
 public:
  explicit TurnStores(const common::Clock& clock = common::system_clock(),
                      logging::PayloadFallbackMemory& payload_memory = logging::payload_fallback_memory())
      : clock_(clock), payload_memory_(payload_memory) {}

  // Replaces the turn's stop (and its time), or inserts it.
  void record_turn_stop(std::string_view turn_id, RecordedTurnStop stop);
  // As `record_turn_stop`, but a recorded "turn_budget_exceeded", "turn_expired" or
  // "payload_too_large" stop is kept and the new one dropped.
  void record_protected_stop(std::string_view turn_id, RecordedTurnStop stop);
  // {"retained_process_unbound", reason = the stage when a reason token, retryable true},
  // protected.
  void record_unbound_stop(std::string_view turn_id, std::string_view stage);
  // Removes and gives the turn's stop; a "service_restart" stop older than 120 s gives none.
  std::optional<RecordedTurnStop> take_stop(std::string_view turn_id);

  void record_cancel(std::string_view turn_id);
  // A cancel at most 60 s old; an older entry is removed.
  bool recently_cancelled(std::string_view turn_id);

  // Keeps the larger of the stored and the given size.
  void record_request_bytes(std::string_view turn_id, std::uint64_t bytes);
  std::optional<std::uint64_t> take_request_bytes(std::string_view turn_id);

  // The turn's notice (removed), else the thread-scoped notice while the thread's payload
  // record is younger than six hours, else none.
  std::optional<TurnTransportNotice> take_transport_notice(std::string_view turn_id,
                                                           std::optional<std::string_view> thread_id);

  // Remembers that the thread's payload hit the wall on the WebSocket path.
  void record_thread_payload(std::string_view thread_id, std::optional<std::string_view> turn_id,
                             std::optional<std::uint64_t> request_bytes, WallEvidence evidence);
  // The WebSocket upgrade answered 426 because the thread's payload hit the wall: stores the
  // turn's notice, drops a now-obsolete HTTP body-limit stop, and reports the fallback once per
  // payload record.
  void record_payload_wall_fallback(std::string_view thread_id, const logging::PayloadFallbackRecord& record,
                                    std::optional<std::string_view> turn_id);

  const common::Clock& clock() const { return clock_; }

 private:
  struct StopEntry {
    RecordedTurnStop stop;
    common::MonotonicTime at;
  };
  void put_stop(std::string_view turn_id, RecordedTurnStop stop, bool keep_protected);

  const common::Clock& clock_;
  logging::PayloadFallbackMemory& payload_memory_;
  std::mutex stops_mutex_;
  TurnMap<StopEntry> stops_;
  std::mutex cancels_mutex_;
  TurnMap<common::MonotonicTime> cancels_;
  std::mutex bytes_mutex_;
  TurnMap<std::uint64_t> request_bytes_;
  std::mutex notices_mutex_;
  TurnMap<TurnTransportNotice> notices_;
};

// The process-wide stores (system clock, process-wide payload memory).
TurnStores& turn_stores();

// The four front-end commands (synchronous; an invalid turn id gives null).
void record_agent_turn_cancel(const std::string& turn_id);
records::Json take_recorded_agent_turn_stop(const std::string& turn_id);
records::Json take_recorded_agent_turn_request_bytes(const std::string& turn_id);
records::Json take_recorded_agent_turn_transport_notice(const std::string& turn_id,
                                                        const std::optional<std::string>& thread_id);

// Names of the relay's other helpers for the same stores.
inline void record_turn_request_size(std::string_view turn_id, std::uint64_t bytes) {
  turn_stores().record_request_bytes(turn_id, bytes);
}
inline void record_request_bytes(std::string_view turn_id, std::uint64_t bytes) {
  turn_stores().record_request_bytes(turn_id, bytes);
}
inline void record_unbound_stop(std::string_view turn_id, std::string_view stage) {
  turn_stores().record_unbound_stop(turn_id, stage);
}
// The thread's payload record while it is younger than six hours.
inline std::optional<logging::PayloadFallbackRecord> turn_trace_lookup(std::string_view thread_id) {
  return logging::recent_payload_fallback(thread_id);
}
inline void record_payload_wall_fallback(std::string_view thread_id, const logging::PayloadFallbackRecord& record,
                                         std::optional<std::string_view> turn_id) {
  turn_stores().record_payload_wall_fallback(thread_id, record, turn_id);
}

// A thread's WebSocket refused because its payload hit the wall.
struct PayloadWallFallback {
  std::string_view scope;  // "turn" or "thread"
  std::string_view size_bucket;
  std::string_view wall_evidence;
  std::string_view thread_id;
};
// "route=/v1/responses transport=ws->http stage=handshake status=426 scope=... size_bucket=...
// wall_evidence=... thread_hash=<log hash of the thread id>".
std::string payload_wall_fallback_detail(const PayloadWallFallback& fallback);
// The warning line and the handled warning "payload_wall_http_fallback" with that detail.
void report_payload_wall_http_fallback(const PayloadWallFallback& fallback);

}  // namespace vellumo::core::server::model_relay
