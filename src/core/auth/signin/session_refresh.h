// Renewing the stored session with its refresh token. At most one refresh request of the
// process is under way at a time: the refresher holds one process-wide lock and hands it to the
// refresh task, which keeps it until the new session is stored (also when the caller stops
// waiting). A caller that waited for another caller's refresh does not refresh again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/core/auth/signin/auth_error.h"
#include "src/core/auth/signin/signin_context.h"

namespace vellumo::core::auth::signin {

namespace asio = boost::asio;

inline constexpr std::string_view kRefreshPath = "/auth/v1/token?grant_type=refresh_token";
inline constexpr std::string_view kRefreshTaskLost = "the session refresh task ended without a result";

// One refresh request and the reading of its answer (nothing is stored).
asio::awaitable<std::expected<SupabaseTokenResponse, AuthError>> request_refresh(SigninContext context,
                                                                                 std::string refresh_token);

// The single-flight refresh of the stored session.
asio::awaitable<std::expected<void, AuthError>> refresh_stored_session(SigninContext context,
                                                                       std::shared_ptr<secret_store::SecretStore> store);

struct RefreshResult {
  bool ok = false;
  std::optional<std::string> error;
  bool denied = false;
  std::optional<std::string> net_error_kind;
};
nlohmann::ordered_json to_json(const RefreshResult& result);

// The front-end command `refresh_session_token`.
asio::awaitable<RefreshResult> refresh_session_token(SigninContext context,
                                                     std::shared_ptr<const secret_store::SecretStoreState> state);

}  // namespace vellumo::core::auth::signin
