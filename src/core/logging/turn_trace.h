// The turn's trace span as the relay sees it. A span is optional everywhere: without an open
// span (a null pointer, the default) every operation does nothing. The exporter that records
// and sends spans implements `TurnTraceSpan`.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

namespace vellumo::core::logging {

using TraceAttributeValue = std::variant<std::string_view, std::int64_t>;

class TurnTraceSpan {
 public:
  virtual ~TurnTraceSpan() = default;
  // Appends an event with the current time.
  virtual void add_event(std::string_view name) = 0;
  // Sets an attribute unless the span has ended.
  virtual void set_attribute(std::string_view name, TraceAttributeValue value) = 0;
  // Ends the span with http.response.status_code; 500 or more marks it failed.
  virtual void finish_http(unsigned status) = 0;
};

using TurnTrace = std::shared_ptr<TurnTraceSpan>;

inline void turn_trace_add_event(TurnTraceSpan* span, std::string_view name) {
  if (span != nullptr) span->add_event(name);
}
inline void turn_trace_set_attribute(TurnTraceSpan* span, std::string_view name, TraceAttributeValue value) {
  if (span != nullptr) span->set_attribute(name, value);
}
inline void turn_trace_finish_http(TurnTraceSpan* span, unsigned status) {
  if (span != nullptr) span->finish_http(status);
}
inline void turn_trace_add_event(const TurnTrace& span, std::string_view name) { turn_trace_add_event(span.get(), name); }
inline void turn_trace_set_attribute(const TurnTrace& span, std::string_view name, TraceAttributeValue value) {
  turn_trace_set_attribute(span.get(), name, value);
}
inline void turn_trace_finish_http(const TurnTrace& span, unsigned status) { turn_trace_finish_http(span.get(), status); }

}  // namespace vellumo::core::logging
