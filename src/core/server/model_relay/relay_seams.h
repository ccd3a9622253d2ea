// What the WebSocket side of the relay needs from its neighbours that live elsewhere: the
// turn's trace span (the logging module's), and the per-turn evidence (recent cancels, recorded stops). Each is an
// interface whose default does nothing, so the building blocks here stay plain functions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/logging/turn_trace.h"
#include "src/core/server/records/agent_records.h"

namespace vellumo::core::server::model_relay {

// The open trace span of one agent turn: null when the turn has no open trace, and the
// `logging::turn_trace_*` helpers then do nothing.
using TurnTrace = logging::TurnTrace;

// The per-turn evidence stores the WebSocket side reads and writes.
struct RelayTurnEvidence {
  // Whether the user cancelled the turn no more than 60 seconds ago.
  std::function<bool(std::string_view turn_id)> turn_recently_cancelled;
  // Records a "retained_process_unbound" stop for the turn (an existing protected stop stays).
  std::function<void(std::string_view turn_id, const records::RecordedTurnStop& stop)> record_unbound_stop;
};

// Replaces the stores (tests). By default these read and write the process-wide turn stores
// (`turn_stores()`), the same ones the front end's turn commands read.
void set_relay_turn_evidence(RelayTurnEvidence evidence);
bool turn_recently_cancelled(std::string_view turn_id);
void record_unbound_stop(std::string_view turn_id, const records::RecordedTurnStop& stop);

}  // namespace vellumo::core::server::model_relay
