// The verdict on an unanswered Blender bridge, as an index into the capability report's bridge
// state table: what the probe saw, which Blenders run, and whether the bridge's owner is gone.
#pragma once

#include <optional>
#include <vector>

namespace vellumo::core::blender {

enum class BridgeProbeVerdict { unreachable, port_conflict, extension_outdated, extension_needs_restart, disconnected };

// A running Blender's version when it is known.
struct RunningBlenderVersion {
  int major = 0;
  int minor = 0;
};

// 4 port conflict, 5 extension outdated, 6 needs restart, 8 disconnected; for an unreachable
// bridge: 7 when the owner is lost, 8 without a process list, 1 with no Blender running, 2 when
// any running Blender is of unknown version or 4.2 or newer, else 3.
int classify_bridge_state(BridgeProbeVerdict probe,
                          const std::optional<std::vector<std::optional<RunningBlenderVersion>>>& running,
                          bool owner_lost);

}  // namespace vellumo::core::blender
