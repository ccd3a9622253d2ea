// The relay's trace spans: a client span of a turn's trace, opened from the turn's trace context,
// giving its W3C trace-context value while open, and ended once with the upstream HTTP status,
// which hands a copy to the span exporter. The span is the relay's `TurnTraceSpan`.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/logging/turn_trace.h"

namespace vellumo::core::server::otel_export {

using UnixNanos = unsigned __int128;

struct TurnTraceContext {
  std::string trace_id;
  std::string parent_span_id;
};

struct SpanEvent {
  std::string name;
  UnixNanos time = 0;
};

// One span's record, as opened and as exported.
struct SpanRecord {
  UnixNanos start_time = 0;
  UnixNanos end_time = 0;
  std::string trace_id;
  std::string span_id;
  std::string name;
  std::vector<SpanEvent> events;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string parent_span_id;
  std::int32_t kind = 3;  // client
  bool error = false;
  std::optional<std::string> export_base_url;  // present exactly while the span is open
};

// Where finished spans go: posted to `base_url` joined with "/otlp/v1/traces" under the service
// name "vellumo-app". The default keeps nothing until the OTLP exporter is installed.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual void export_span(const std::string& base_url, SpanRecord span) = 0;
};
std::shared_ptr<SpanExporter> set_span_exporter(std::shared_ptr<SpanExporter> exporter);
std::shared_ptr<SpanExporter> span_exporter();

class TraceSpan final : public logging::TurnTraceSpan {
 public:
  explicit TraceSpan(SpanRecord record) : record_(std::move(record)) {}
  void add_event(std::string_view name) override;
  void set_attribute(std::string_view name, logging::TraceAttributeValue value) override;
  // Ends the span once: end time, error flag for 500 and above, "http.response.status_code".
  void finish_http(unsigned status) override;
  SpanRecord snapshot() const;
  std::optional<std::string> traceparent() const;

 private:
  mutable std::mutex mutex_;
  SpanRecord record_;
};

std::shared_ptr<TraceSpan> start_trace_span(TurnTraceContext parent, std::string export_base_url, std::string_view name);
std::shared_ptr<TraceSpan> start_responses_span(TurnTraceContext parent, std::string export_base_url);
inline constexpr std::string_view kResponsesSpanName = "app.proxy /v1/responses";
inline constexpr std::string_view kResponsesWebSocketSpanName = "app.proxy.ws /v1/responses";
// "00-{trace}-{span}-01" while open; none once ended.
std::optional<std::string> span_traceparent(const TraceSpan& span);

std::string random_hex_id(std::size_t bytes);
UnixNanos unix_time_nanos();
std::string format_traceparent(std::string_view trace_id, std::string_view span_id);
// The OTLP JSON form of one span.
nlohmann::ordered_json otlp_span_json(const SpanRecord& span);

}  // namespace vellumo::core::server::otel_export
