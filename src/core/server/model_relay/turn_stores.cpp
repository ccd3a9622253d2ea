#include "src/core/server/model_relay/turn_stores.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "src/core/logging/handled_report.h"
#include "src/core/server/model_relay/relay_headers.h"

namespace vellumo::core::server::model_relay {

namespace {

bool is_protected_code(std::string_view code) {
  return code == "turn_budget_exceeded" || code == "turn_expired" || code == "payload_too_large";
}

std::optional<std::uint64_t> known_size(const logging::PayloadFallbackRecord& record) {
  if (record.size_kind != 1) return std::nullopt;
  return record.size;
}

}  // namespace

std::string_view wall_evidence_name(std::uint8_t flag) {
  switch (flag) {
    case static_cast<std::uint8_t>(WallEvidence::payload_close):
      return "payload_close";
    case static_cast<std::uint8_t>(WallEvidence::frame_resource_limit):
      return "frame_resource_limit";
    case static_cast<std::uint8_t>(WallEvidence::relay_ceiling):
      return "relay_ceiling";
    default:
      return "unknown";
  }
}

RecordedTurnStop new_turn_stop(std::string_view code) {
  RecordedTurnStop stop;
  stop.code = std::string(code);
  return stop;
}

bool is_reason_token(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

void TurnStores::put_stop(std::string_view turn_id, RecordedTurnStop stop, bool keep_protected) {
  if (!is_valid_turn_id(turn_id)) return;
  const std::string key(turn_id);
  const common::MonotonicTime now = clock_.monotonic_now();
  std::lock_guard lock(stops_mutex_);
  if (keep_protected) {
    if (StopEntry* current = stops_.find(key); current && is_protected_code(current->stop.code)) return;
  }
  stops_.put(key, StopEntry{std::move(stop), now});
}

void TurnStores::record_turn_stop(std::string_view turn_id, RecordedTurnStop stop) {
  put_stop(turn_id, std::move(stop), false);
}

void TurnStores::record_protected_stop(std::string_view turn_id, RecordedTurnStop stop) {
  put_stop(turn_id, std::move(stop), true);
}

void TurnStores::record_unbound_stop(std::string_view turn_id, std::string_view stage) {
  RecordedTurnStop stop = new_turn_stop("retained_process_unbound");
  if (is_reason_token(stage)) stop.reason = std::string(stage);
  stop.retryable = true;
  record_protected_stop(turn_id, std::move(stop));
}

std::optional<RecordedTurnStop> TurnStores::take_stop(std::string_view turn_id) {
  if (!is_valid_turn_id(turn_id)) return std::nullopt;
  const common::MonotonicTime now = clock_.monotonic_now();
  std::optional<StopEntry> entry;
  {
    std::lock_guard lock(stops_mutex_);
    entry = stops_.take(std::string(turn_id));
  }
  if (!entry) return std::nullopt;
  if (entry->stop.code == "service_restart" && now - entry->at > kServiceRestartStopLifetime) return std::nullopt;
  return std::move(entry->stop);
}

void TurnStores::record_cancel(std::string_view turn_id) {
  if (!is_valid_turn_id(turn_id)) return;
  const common::MonotonicTime now = clock_.monotonic_now();
  std::lock_guard lock(cancels_mutex_);
  cancels_.put(std::string(turn_id), now);
}

bool TurnStores::recently_cancelled(std::string_view turn_id) {
  if (!is_valid_turn_id(turn_id)) return false;
  const common::MonotonicTime now = clock_.monotonic_now();
  const std::string key(turn_id);
  std::lock_guard lock(cancels_mutex_);
  common::MonotonicTime* at = cancels_.find(key);
  if (at == nullptr) return false;
  if (now - *at <= kRecentCancelWindow) return true;
  cancels_.take(key);
  return false;
}

void TurnStores::record_request_bytes(std::string_view turn_id, std::uint64_t bytes) {
  if (!is_valid_turn_id(turn_id)) return;
  const std::string key(turn_id);
  std::lock_guard lock(bytes_mutex_);
  if (std::uint64_t* stored = request_bytes_.find(key)) {
    if (bytes > *stored) *stored = bytes;
    return;
  }
  request_bytes_.put(key, bytes);
}

std::optional<std::uint64_t> TurnStores::take_request_bytes(std::string_view turn_id) {
  if (!is_valid_turn_id(turn_id)) return std::nullopt;
  std::lock_guard lock(bytes_mutex_);
  return request_bytes_.take(std::string(turn_id));
}

std::optional<TurnTransportNotice> TurnStores::take_transport_notice(std::string_view turn_id,
                                                                     std::optional<std::string_view> thread_id) {
  if (!is_valid_turn_id(turn_id)) return std::nullopt;
  {
    std::lock_guard lock(notices_mutex_);
    if (auto notice = notices_.take(std::string(turn_id))) return notice;
  }
  if (!thread_id) return std::nullopt;
  const auto record = payload_memory_.recent(*thread_id);
  if (!record) return std::nullopt;
  return records::payload_http_fallback_notice("thread", known_size(*record));
}

void TurnStores::record_thread_payload(std::string_view thread_id, std::optional<std::string_view> turn_id,
                                       std::optional<std::uint64_t> request_bytes, WallEvidence evidence) {
  payload_memory_.record(thread_id, std::string(turn_id.value_or("")), request_bytes ? 1 : 0,
                         request_bytes.value_or(0), static_cast<std::uint8_t>(evidence));
}

void TurnStores::record_payload_wall_fallback(std::string_view thread_id,
                                              const logging::PayloadFallbackRecord& record,
                                              std::optional<std::string_view> turn_id) {
  const bool turn_scope = turn_id && !record.label.empty() && *turn_id == record.label;
  const std::string_view scope = turn_scope ? "turn" : "thread";
  const std::string_view bucket = logging::payload_size_bucket(record.size_kind, record.size);
  if (turn_scope && is_valid_turn_id(*turn_id)) {
    std::lock_guard lock(stops_mutex_);
    const std::string key(*turn_id);
    if (StopEntry* entry = stops_.find(key);
        entry && entry->stop.code == "payload_too_large" && entry->stop.reason == "http_body_limit") {
      stops_.take(key);
    }
  }
  if (turn_id && is_valid_turn_id(*turn_id)) {
    std::lock_guard lock(notices_mutex_);
    notices_.put(std::string(*turn_id),
                 TurnTransportNotice{std::string(records::kPayloadHttpFallback), std::string(scope), std::string(bucket)});
  }
  const PayloadWallFallback fallback{scope, bucket, wall_evidence_name(record.flag), thread_id};
  if (payload_memory_.set_carried_marker(thread_id, kPayloadFallbackReported)) {
    report_payload_wall_http_fallback(fallback);
  } else {
    spdlog::info("[agent-messages-ws] payload_wall_http_fallback {}", payload_wall_fallback_detail(fallback));
  }
}

std::string payload_wall_fallback_detail(const PayloadWallFallback& fallback) {
  return fmt::format(
      "route=/v1/responses transport=ws->http stage=handshake status=426 scope={} size_bucket={} wall_evidence={} "
      "thread_hash={}",
      fallback.scope, fallback.size_bucket, fallback.wall_evidence, log_key_hash(fallback.thread_id));
}

void report_payload_wall_http_fallback(const PayloadWallFallback& fallback) {
  const std::string detail = payload_wall_fallback_detail(fallback);
  spdlog::warn("[agent-messages-ws] payload_wall_http_fallback {}", detail);
  logging::report_handled_warning("agent_proxy", "payload_wall_http_fallback", detail);
}

TurnStores& turn_stores() {
  static TurnStores stores;
  return stores;
}

void record_agent_turn_cancel(const std::string& turn_id) { turn_stores().record_cancel(turn_id); }

records::Json take_recorded_agent_turn_stop(const std::string& turn_id) {
  auto stop = turn_stores().take_stop(turn_id);
  if (!stop) return nullptr;
  return core::records::to_json(*stop);
}

records::Json take_recorded_agent_turn_request_bytes(const std::string& turn_id) {
  auto bytes = turn_stores().take_request_bytes(turn_id);
  if (!bytes) return nullptr;
  return *bytes;
}

records::Json take_recorded_agent_turn_transport_notice(const std::string& turn_id,
                                                        const std::optional<std::string>& thread_id) {
  std::optional<std::string_view> thread;
  if (thread_id) thread = *thread_id;
  auto notice = turn_stores().take_transport_notice(turn_id, thread);
  if (!notice) return nullptr;
  return core::records::to_json(*notice);
}

}  // namespace vellumo::core::server::model_relay
