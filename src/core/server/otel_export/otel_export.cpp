#include "src/core/server/otel_export/otel_export.h"

#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

namespace vellumo::core::server::otel_export {

namespace {

std::mutex g_exporter_mutex;
std::shared_ptr<SpanExporter> g_exporter;

std::string decimal(UnixNanos value) {
  if (value == 0) return "0";
  std::string text;
  while (value > 0) {
    text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return text;
}

}  // namespace

std::shared_ptr<SpanExporter> set_span_exporter(std::shared_ptr<SpanExporter> exporter) {
  std::lock_guard lock(g_exporter_mutex);
  std::swap(g_exporter, exporter);
  return exporter;
}

std::shared_ptr<SpanExporter> span_exporter() {
  std::lock_guard lock(g_exporter_mutex);
  return g_exporter;
}

std::string random_hex_id(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> buffer(bytes);
  while (true) {
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) throw std::runtime_error("random bytes");
    bool all_zero = true;
    for (unsigned char b : buffer) all_zero = all_zero && b == 0;
    if (!all_zero || bytes == 0) break;
  }
  std::string text;
  for (unsigned char b : buffer) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

UnixNanos unix_time_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<UnixNanos>(nanos);
}

std::string format_traceparent(std::string_view trace_id, std::string_view span_id) {
  return "00-" + std::string(trace_id) + "-" + std::string(span_id) + "-01";
}

std::shared_ptr<TraceSpan> start_trace_span(TurnTraceContext parent, std::string export_base_url, std::string_view name) {
  SpanRecord record;
  record.span_id = random_hex_id(8);
  record.name = std::string(name);
  record.start_time = unix_time_nanos();
  record.trace_id = std::move(parent.trace_id);
  record.parent_span_id = std::move(parent.parent_span_id);
  record.export_base_url = std::move(export_base_url);
  return std::make_shared<TraceSpan>(std::move(record));
}

std::shared_ptr<TraceSpan> start_responses_span(TurnTraceContext parent, std::string export_base_url) {
  return start_trace_span(std::move(parent), std::move(export_base_url), kResponsesSpanName);
}

std::optional<std::string> span_traceparent(const TraceSpan& span) { return span.traceparent(); }

void TraceSpan::add_event(std::string_view name) {
  std::lock_guard lock(mutex_);
  record_.events.push_back(SpanEvent{std::string(name), unix_time_nanos()});
}

void TraceSpan::set_attribute(std::string_view name, logging::TraceAttributeValue value) {
  std::lock_guard lock(mutex_);
  if (!record_.export_base_url) return;
  std::string text = std::holds_alternative<std::string_view>(value) ? std::string(std::get<std::string_view>(value))
                                                                     : std::to_string(std::get<std::int64_t>(value));
  record_.attributes.emplace_back(std::string(name), std::move(text));
}

void TraceSpan::finish_http(unsigned status) {
  std::string base_url;
  SpanRecord finished;
  {
    std::lock_guard lock(mutex_);
    if (!record_.export_base_url) return;  // ends once
    base_url = std::move(*record_.export_base_url);
    record_.export_base_url.reset();
    record_.end_time = unix_time_nanos();
    if (status >= 500) record_.error = true;
    record_.attributes.emplace_back("http.response.status_code", std::to_string(status));
    finished = record_;
  }
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (auto exporter = span_exporter()) exporter->export_span(base_url, std::move(finished));
}

SpanRecord TraceSpan::snapshot() const {
  std::lock_guard lock(mutex_);
  return record_;
}

std::optional<std::string> TraceSpan::traceparent() const {
  std::lock_guard lock(mutex_);
  if (!record_.export_base_url) return std::nullopt;
  return format_traceparent(record_.trace_id, record_.span_id);
}

nlohmann::ordered_json otlp_span_json(const SpanRecord& span) {
  nlohmann::ordered_json json;
  json["traceId"] = span.trace_id;
  json["spanId"] = span.span_id;
  json["name"] = span.name;
  json["kind"] = span.kind;
  json["startTimeUnixNano"] = decimal(span.start_time);
  json["endTimeUnixNano"] = decimal(span.end_time);
  auto events = nlohmann::ordered_json::array();
  for (const auto& event : span.events) events.push_back({{"name", event.name}, {"timeUnixNano", decimal(event.time)}});
  json["events"] = std::move(events);
  auto attributes = nlohmann::ordered_json::array();
  for (const auto& [key, value] : span.attributes) attributes.push_back({{"key", key}, {"value", {{"stringValue", value}}}});
  json["attributes"] = std::move(attributes);
  json["status"] = {{"code", span.error ? 2 : 1}};
  if (!span.parent_span_id.empty()) json["parentSpanId"] = span.parent_span_id;
  return json;
}

}  // namespace vellumo::core::server::otel_export
