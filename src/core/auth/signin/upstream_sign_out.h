// Ending a cleared session at the sign-in service, in the background: log out with the access
// token while it is live, else refresh first and log out with the new token. The outcome is only
// logged (and reported when it failed); the user has already been signed out locally.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/clock/clock.h"
#include "src/core/auth/signin/auth_error.h"
#include "src/core/auth/signin/signin_context.h"

namespace vellumo::core::auth::signin {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kSignOutLimit{15};
inline constexpr std::string_view kLogoutPath = "/auth/v1/logout?scope=local";

enum class SignOutOutcomeKind { signed_out, already_ended, skipped, failed, timed_out };

struct SignOutOutcome {
  SignOutOutcomeKind kind = SignOutOutcomeKind::skipped;
  bool refreshed = false;  // signed_out
  std::string failure;     // failed
};

asio::awaitable<SignOutOutcome> sign_out_upstream(SigninContext context, std::optional<std::string> access_token,
                                                  std::optional<std::string> refresh_token, std::uint64_t now_seconds);
std::string refresh_failure_text(const AuthError& error);
void log_sign_out_outcome(const SignOutOutcome& outcome);

// Starts the detached upstream task (nothing when both tokens are absent) and returns at once.
void start_upstream_sign_out(asio::any_io_executor executor, SigninContext context,
                             std::optional<std::string> access_token, std::optional<std::string> refresh_token,
                             const common::Clock& clock = common::system_clock());

// The listener that the session-clearing command calls with the removed tokens.
std::function<void(const std::optional<std::string>&, const std::optional<std::string>&)> make_upstream_sign_out_listener(
    asio::any_io_executor executor, SigninContext context);

}  // namespace vellumo::core::auth::signin
