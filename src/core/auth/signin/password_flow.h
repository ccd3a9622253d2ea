// Password sign-in, sign-up and the password-reset e-mail against the sign-in service.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/core/auth/signin/auth_error.h"
#include "src/core/auth/signin/sign_in_cancel.h"
#include "src/core/auth/signin/signin_context.h"

namespace vellumo::core::auth::signin {

namespace asio = boost::asio;

inline constexpr std::string_view kPasswordGrantPath = "/auth/v1/token?grant_type=password";
inline constexpr std::string_view kSignupPath = "/auth/v1/signup";
inline constexpr std::string_view kRecoverPath = "/auth/v1/recover?redirect_to=";

asio::awaitable<std::expected<SupabaseTokenResponse, AuthError>> password_grant(SigninContext context, std::string email,
                                                                                std::string password);
asio::awaitable<std::expected<SupabaseTokenResponse, AuthError>> sign_up(SigninContext context, std::string email,
                                                                         std::string password);

// The front-end commands `signin_with_password` and `register_with_password`.
asio::awaitable<PasswordFlowResult> signin_with_password(SigninContext context,
                                                         std::shared_ptr<const secret_store::SecretStoreState> state,
                                                         std::shared_ptr<OauthCancel> cancel, std::string email,
                                                         std::string password);
asio::awaitable<PasswordFlowResult> register_with_password(SigninContext context,
                                                           std::shared_ptr<const secret_store::SecretStoreState> state,
                                                           std::shared_ptr<OauthCancel> cancel, std::string email,
                                                           std::string password);

struct PasswordResetResult {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::uint64_t> retry_after_secs;
};
nlohmann::ordered_json to_json(const PasswordResetResult& result);

// The front-end command `request_password_reset`.
asio::awaitable<PasswordResetResult> request_password_reset(SigninContext context, std::string email);

}  // namespace vellumo::core::auth::signin
