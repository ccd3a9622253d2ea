#include "src/core/server/otel_export/turn_traces.h"

#include "common/text/ascii.h"

namespace vellumo::core::server::otel_export {

bool is_turn_trace_id(std::string_view turn_id) {
  return !turn_id.empty() && turn_id.size() <= kMaxTurnIdBytes && !common::text::has_non_identifier_char(turn_id);
}

UnixNanos TurnTraceRegistry::now() const {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->wall_now().time_since_epoch()).count();
  return nanos < 0 ? 0 : static_cast<UnixNanos>(nanos);
}

bool TurnTraceRegistry::register_turn(std::string_view turn_id) {
  if (!is_turn_trace_id(turn_id)) return false;
  const UnixNanos now_ns = now();
  TurnTrace trace{now_ns, random_hex_id(16), random_hex_id(8)};
  const auto max_age = static_cast<UnixNanos>(std::chrono::nanoseconds(kTurnTraceMaxAge).count());
  std::lock_guard lock(mutex_);
  for (auto it = traces_.begin(); it != traces_.end();) {
    const UnixNanos age = now_ns > it->second.start ? now_ns - it->second.start : 0;
    it = age >= max_age ? traces_.erase(it) : std::next(it);
  }
  traces_.insert_or_assign(std::string(turn_id), std::move(trace));
  return true;
}

std::optional<TurnTraceContext> TurnTraceRegistry::lookup(std::string_view turn_id) const {
  std::lock_guard lock(mutex_);
  auto found = traces_.find(turn_id);
  if (found == traces_.end()) return std::nullopt;
  return TurnTraceContext{found->second.trace_id, found->second.span_id};
}

std::optional<TurnTrace> TurnTraceRegistry::take(std::string_view turn_id) {
  std::lock_guard lock(mutex_);
  auto found = traces_.find(turn_id);
  if (found == traces_.end()) return std::nullopt;
  TurnTrace trace = std::move(found->second);
  traces_.erase(found);
  return trace;
}

std::size_t TurnTraceRegistry::size() const {
  std::lock_guard lock(mutex_);
  return traces_.size();
}

TurnTraceRegistry& turn_trace_registry() {
  static TurnTraceRegistry registry;
  return registry;
}

bool register_turn_trace(std::string_view turn_id) { return turn_trace_registry().register_turn(turn_id); }
std::optional<TurnTraceContext> lookup_turn_trace(std::string_view turn_id) {
  return turn_trace_registry().lookup(turn_id);
}
std::optional<TurnTrace> take_turn_trace(std::string_view turn_id) { return turn_trace_registry().take(turn_id); }

}  // namespace vellumo::core::server::otel_export
