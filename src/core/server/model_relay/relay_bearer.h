// The agent's bearer as the relay uses it: passed through, or a relay key resolved through the
// relay authority; and dropping the cached upstream token the services refused.
#pragma once

#include <expected>
#include <memory>
#include <optional>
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

// Before an upstream send: when the request's relay key no longer counts, reports the identity
// change for the stage and route, logs it and gives the rejection (the caller answers with the
// session-ended reply); none for a key that still counts and for a pass-through bearer.
std::optional<KeyRejection> check_identity_before_send(const AgentCredential& credential,
                                                       const std::shared_ptr<RelayAuth>& authority,
                                                       std::string_view route, std::string_view stage);

}  // namespace vellumo::core::server::model_relay
