// The external-agent pieces the shell keeps as managed state: the connections store (loaded at
// start-up) and the prompt coordinator (registered with its emitter once the server is bound).
#pragma once

#include <memory>

#include "src/core/server/external_agent/external_agent.h"

namespace vellumo::app {

struct ExternalAgentRegistry {
  std::shared_ptr<core::server::external_agent::ConnectionsStore> store;
};

struct PromptCoordinatorState {
  std::shared_ptr<core::server::external_agent::PromptCoordinator> coordinator;
};

}  // namespace vellumo::app
