// The agent's bearer as the relay uses it: passed through, or a relay key resolved through the
// relay authority; and dropping the cached upstream token the services refused.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "src/core/server/relay_auth.h"

namespace vellumo::core::server::model_relay {

// A bearer that does not look like a relay key passes through; a relay key is looked up (a
// rejection is reported with the route and transport label "http" or "websocket"); without an
// authority every relay key is rejected as "unknown_key".
std::expected<AgentCredential, KeyRejection> resolve_relay_bearer(std::string_view bearer,
                                                                  const std::shared_ptr<RelayAuth>& authority,
                                                                  std::string_view route, std::string_view transport);

// When the request used a relay key and the relay's cached upstream token, drops that token so
// that the next wait mints a fresh one.
void drop_refused_token(const AgentCredential& credential, const TokenWaitOutcome& outcome,
                        const std::shared_ptr<RelayAuth>& authority);

}  // namespace vellumo::core::server::model_relay
