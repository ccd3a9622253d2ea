// How the secret store, the relay-key authority and the agent token provider meet: the
// authority as the store's session authority, and the stored session token as the provider's
// input.
#pragma once

#include <memory>

#include "src/core/auth/agent_token.h"
#include "src/core/server/relay_auth.h"
#include "src/secret_store/secret_store.h"

namespace vellumo::core::auth {

// Announces the store's session changes to the relay-key authority, without keeping it alive
// (the authority holds the store through its minter; the owner of the accounts holds both).
std::shared_ptr<secret_store::SessionAuthority> relay_session_authority(std::weak_ptr<server::RelayAuth> authority);

// The session identity of a token ("sub", "session_id").
std::optional<secret_store::SessionIdentity> session_identity_of_token(std::string_view token);

// The stored "session_token" (none when absent; the store's error text on failure; bytes that
// are not UTF-8 are a failure).
SessionTokenLoader stored_session_token_loader(std::shared_ptr<secret_store::SecretStore> store);

}  // namespace vellumo::core::auth
