/*
 * Maps a probe verdict to a state number. Only an unreachable probe goes on to the owner and
 * process checks, in that order, so a lost owner outranks the process list.
 */
#include "src/core/blender/types/bridge_state.h"

namespace vellumo::core::blender {

int classify_bridge_state(BridgeProbeVerdict probe,
                          const std::optional<std::vector<std::optional<RunningBlenderVersion>>>& running,
                          bool owner_lost) {
  switch (probe) {
    case BridgeProbeVerdict::port_conflict: return 4;
    case BridgeProbeVerdict::extension_outdated: return 5;
    case BridgeProbeVerdict::extension_needs_restart: return 6;
    case BridgeProbeVerdict::disconnected: return 8;
    case BridgeProbeVerdict::unreachable: break;
  }
  if (owner_lost) return 7;
  if (!running) return 8;
  if (running->empty()) return 1;
  // One entry decides: 3.6 beside 4.2 gives 2, 3.6 alone gives 3.
  for (const auto& version : *running) {
    if (!version || version->major > 4 || (version->major == 4 && version->minor >= 2)) return 2;
  }
  return 3;
}

}  // namespace vellumo::core::blender
