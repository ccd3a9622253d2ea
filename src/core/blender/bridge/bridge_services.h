// The bridge's side of the Blender operations that the shell and the process side call through
// `src/core/blender/types`: the endpoint settings and the reachability probe.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/core/blender/bridge/shared_connection.h"
#include "src/core/blender/types/blender_types.h"
#include "src/core/blender/types/process_calls.h"

namespace vellumo::core::blender {

// The endpoint of `BlenderConnection::default_settings` with a connect limit of `connect_timeout`
// rounded up to whole seconds.
BlenderConnection bridge_connection_for(const BridgeSettings& settings);

// Opens a TCP connection to the bridge within the connect limit and closes it again: no answer
// is asked for. The failure texts are the connection's ("Connection to Blender at {} timed out
// after {}s", "Cannot reach Blender at {}: {}. Start Blender 4.2+ …").
boost::asio::awaitable<std::expected<void, std::string>> probe_bridge(BridgeSettings settings);

// Owner liveness as the admission reads it: NotRunning is Exited.
OwnerLiveness owner_liveness_of(PidLiveness liveness) noexcept;

// Puts the bridge's settings and probe into the installed Blender services, keeping the others.
void install_bridge_services();

}  // namespace vellumo::core::blender
