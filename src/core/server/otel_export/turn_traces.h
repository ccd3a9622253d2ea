// The turn traces: one trace per agent turn, held under the turn id from the turn's start until
// its finish takes it. The relay looks a turn up to open its proxy spans as children of the
// turn's own span. Entries 1,800 s old or older are pruned whenever a turn registers.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "src/core/server/otel_export/otel_export.h"

namespace vellumo::core::server::otel_export {

inline constexpr std::size_t kMaxTurnIdBytes = 128;
inline constexpr std::chrono::seconds kTurnTraceMaxAge{1800};

struct TurnTrace {
  UnixNanos start = 0;
  std::string trace_id;  // 32 lowercase hex characters, never all zero
  std::string span_id;   // 16 lowercase hex characters, never all zero
};

// 1 to 128 bytes, each an ASCII letter, digit, "-", ".", ":" or "_".
bool is_turn_trace_id(std::string_view turn_id);

class TurnTraceRegistry {
 public:
  explicit TurnTraceRegistry(const common::Clock& clock = common::system_clock()) : clock_(&clock) {}
  // A fresh trace for `turn_id`, replacing an earlier one; false (nothing kept) for an id that
  // is not a turn-trace id.
  bool register_turn(std::string_view turn_id);
  // The turn's trace id and turn-span id; the entry stays.
  std::optional<TurnTraceContext> lookup(std::string_view turn_id) const;
  // The turn's trace, removed from the registry.
  std::optional<TurnTrace> take(std::string_view turn_id);
  std::size_t size() const;

 private:
  UnixNanos now() const;
  const common::Clock* clock_;
  mutable std::mutex mutex_;
  std::map<std::string, TurnTrace, std::less<>> traces_;
};

// The process-wide registry (on the system clock).
TurnTraceRegistry& turn_trace_registry();
bool register_turn_trace(std::string_view turn_id);
std::optional<TurnTraceContext> lookup_turn_trace(std::string_view turn_id);
std::optional<TurnTrace> take_turn_trace(std::string_view turn_id);

}  // namespace vellumo::core::server::otel_export
