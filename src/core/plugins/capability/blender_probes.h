// The Blender evaluation's outside calls over the real locator, version probe, process scan,
// bridge probe and owner liveness.
#pragma once

#include "src/core/blender/bridge/shared_connection.h"
#include "src/core/plugins/capability/plugin_capability.h"
#include "src/secret_store/secret_store.h"

namespace vellumo::core::plugins::capability {

// The locator's override is the stored Blender path (from `secrets` when given); the bridge
// owner is the process that `connection` (when given) names as holding the bridge. The bridge
// probe only opens a connection, so every failure of it counts as an unreachable bridge.
BlenderProbes system_blender_probes(const secret_store::SecretStoreState* secrets,
                                    blender::SharedConnection connection);

}  // namespace vellumo::core::plugins::capability
