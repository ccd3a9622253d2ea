// The browser sign-in: PKCE (S256) with a redirect to the loopback callback listener, up to five
// minutes of waiting for the browser, one token exchange, and the session stored.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/clock/clock.h"
#include "src/core/auth/signin/auth_error.h"
#include "src/core/auth/signin/sign_in_cancel.h"
#include "src/core/auth/signin/signin_context.h"

namespace vellumo::core::auth::signin {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kOauthCallbackLimit{300};
inline constexpr std::string_view kPkceTokenPath = "/auth/v1/token?grant_type=pkce";
inline constexpr std::chrono::seconds kAuthSubsystemTimeout{15};

struct PkcePair {
  std::string verifier;   // 43 Base64url characters of 32 random bytes
  std::string challenge;  // Base64url of the SHA-256 of the verifier
};
PkcePair generate_pkce_pair();

asio::awaitable<std::expected<SupabaseTokenResponse, AuthError>> exchange_pkce_code(SigninContext context,
                                                                                    std::string code,
                                                                                    std::string verifier);

struct OauthHooks {
  // Opens the URL in the default browser; the error text on failure.
  std::function<std::expected<void, std::string>(const std::string& url)> open_browser;
  // Brings the main window forward after a successful sign-in ("oauth_success").
  std::function<void()> focus_main_window;
  const common::Clock* clock = &common::system_clock();
};

// Opens `url` with the desktop's opener (xdg-open), as a child with default signals.
std::expected<void, std::string> open_in_default_browser(const std::string& url);

struct OauthFlowResult {
  bool ok = false;
  std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const OauthFlowResult& result);

// The front-end command `start_oauth_flow`.
asio::awaitable<OauthFlowResult> start_oauth_flow(SigninContext context,
                                                  std::shared_ptr<const secret_store::SecretStoreState> state,
                                                  std::shared_ptr<OauthCancel> cancel, std::string provider,
                                                  OauthHooks hooks);

}  // namespace vellumo::core::auth::signin
