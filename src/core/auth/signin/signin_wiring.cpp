#include "src/core/auth/signin/signin_wiring.h"

#include "src/core/auth/signin/session_refresh.h"

namespace vellumo::core::auth::signin {

SigninContext signin_context_for(const Accounts& accounts) {
  SigninContext context;
  context.client = accounts.http_client;
  context.listeners = accounts.session_listeners;
  return context;
}

MintError mint_error_of_refresh_failure(const AuthError& error) {
  switch (error.kind) {
    case AuthErrorKind::no_auth_code:
    case AuthErrorKind::session_changed: return MintError{MintError::Kind::NoSession, {}};
    case AuthErrorKind::session_expired: return MintError{MintError::Kind::Unauthorized, {}};
    case AuthErrorKind::secret_store_failure: return MintError{MintError::Kind::SecretStoreRead, error.detail};
    case AuthErrorKind::token_exchange:
      return MintError{MintError::Kind::Upstream, "session refresh failed: " + error.detail};
    case AuthErrorKind::network:
      return MintError{MintError::Kind::Upstream,
                       "session refresh failed: " + (error.net ? error.net->message : error.detail)};
    default: return MintError{MintError::Kind::Upstream, "session refresh failed: " + auth_error_text(error)};
  }
}

namespace {

asio::awaitable<std::expected<void, MintError>> refresh_for_mint(SigninContext context,
                                                                 std::shared_ptr<secret_store::SecretStore> store) {
  auto refresh_stored_session_awaitable = refresh_stored_session(std::move(context), std::move(store));
  auto outcome = co_await std::move(refresh_stored_session_awaitable);
  if (!outcome) co_return std::unexpected(mint_error_of_refresh_failure(outcome.error()));
  co_return std::expected<void, MintError>{};
}

}  // namespace

SessionRefresher agent_session_refresher(SigninContext context, std::shared_ptr<secret_store::SecretStore> store) {
  // The coroutine owns copies of what it needs, so it does not depend on this function object.
  return [context = std::move(context), store = std::move(store)] { return refresh_for_mint(context, store); };
}

}  // namespace vellumo::core::auth::signin
