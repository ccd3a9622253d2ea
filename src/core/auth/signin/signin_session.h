// How the sign-in flows read the refresh token and store the session they obtained: a sign-in
// writes its tokens in one batch; a refresh writes only while the stored session is still the
// one that was refreshed. Every stored change is passed on to the session listeners.
#pragma once

#include <expected>
#include <string>

#include "src/core/auth/session_commands.h"
#include "src/core/auth/signin/auth_error.h"
#include "src/secret_store/secret_store.h"

namespace vellumo::core::auth::signin {

// The stored refresh token as it is (not trimmed); `no_auth_code` when none is stored.
std::expected<std::string, AuthError> load_refresh_token(secret_store::SecretStore& store);

std::expected<void, AuthError> store_signed_in_session(secret_store::SecretStore& store, const SupabaseTokenResponse& answer,
                                                       const SessionListeners& listeners);
// `session_changed` when the stored session is no longer the one that was refreshed.
std::expected<void, AuthError> store_refreshed_session(secret_store::SecretStore& store,
                                                       const SupabaseTokenResponse& answer,
                                                       const SessionListeners& listeners);

}  // namespace vellumo::core::auth::signin

namespace vellumo::core::auth::signin {

// The open store, or the text that explains why it is not open.
std::expected<std::shared_ptr<secret_store::SecretStore>, std::string> open_secret_store(
    const secret_store::SecretStoreState& state);

}  // namespace vellumo::core::auth::signin
