// How the running program hands the sign-in flows what they need, and what the flows hand back
// to the rest of the accounts side: the context built from the opened accounts, the upstream
// sign-out listener and the agent token provider's session refresh.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "src/core/auth/accounts.h"
#include "src/core/auth/agent_token.h"
#include "src/core/auth/mint_error.h"
#include "src/core/auth/signin/auth_error.h"
#include "src/core/auth/signin/signin_context.h"

namespace vellumo::core::auth::signin {

// The sign-in context on the accounts' outbound HTTP client and session listeners.
SigninContext signin_context_for(const Accounts& accounts);

// The agent token provider's refresh: `refresh_stored_session` with its failure mapped onto the
// mint's error set.
SessionRefresher agent_session_refresher(SigninContext context, std::shared_ptr<secret_store::SecretStore> store);
MintError mint_error_of_refresh_failure(const AuthError& error);

}  // namespace vellumo::core::auth::signin
