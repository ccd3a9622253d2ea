#include "src/core/server/model_relay/relay_seams.h"

#include <mutex>

#include "src/core/server/model_relay/turn_stores.h"

namespace vellumo::core::server::model_relay {

namespace {
std::mutex g_evidence_mutex;
RelayTurnEvidence g_evidence;
}  // namespace

void set_relay_turn_evidence(RelayTurnEvidence evidence) {
  std::lock_guard lock(g_evidence_mutex);
  g_evidence = std::move(evidence);
}

bool turn_recently_cancelled(std::string_view turn_id) {
  std::function<bool(std::string_view)> check;
  {
    std::lock_guard lock(g_evidence_mutex);
    check = g_evidence.turn_recently_cancelled;
  }
  return check ? check(turn_id) : turn_stores().recently_cancelled(turn_id);
}

void record_unbound_stop(std::string_view turn_id, const records::RecordedTurnStop& stop) {
  std::function<void(std::string_view, const records::RecordedTurnStop&)> record;
  {
    std::lock_guard lock(g_evidence_mutex);
    record = g_evidence.record_unbound_stop;
  }
  if (record) {
    record(turn_id, stop);
  } else {
    turn_stores().record_protected_stop(turn_id, stop);
  }
}

}  // namespace vellumo::core::server::model_relay
