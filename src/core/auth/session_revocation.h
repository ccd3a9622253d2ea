// Revocation of a session's scoped tokens when the user signs out or the stored session is
// replaced by another account's or another session's: the last delivered scoped token is kept
// as the live credential, and a background task asks the services API to revoke the old
// session with it (or with the old session token), within 3 s.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "src/core/server/relay_auth.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::auth {

namespace asio = boost::asio;

enum class RevocationTrigger : std::uint8_t { sign_out = 0, account_switch = 1, session_switch = 2 };
enum class CredentialKind : std::uint8_t { scoped_token = 0, session_jwt = 1 };
std::string_view revocation_trigger_text(RevocationTrigger trigger);
std::string_view credential_kind_text(CredentialKind kind);

inline constexpr std::chrono::seconds kRevocationLimit{3};
inline constexpr std::chrono::seconds kCredentialMinimumLife{5};
inline constexpr std::string_view kRevokeSessionPath = "/v1/auth/scoped-token/revoke-session";

// The "exp" claim of a token is more than 5 s after `now_seconds`.
bool token_is_live(std::string_view token, std::uint64_t now_seconds);

class SessionRevocation : public std::enable_shared_from_this<SessionRevocation> {
 public:
  static std::shared_ptr<SessionRevocation> create(asio::any_io_executor executor,
                                                   std::shared_ptr<utils::http_client::HttpClient> client,
                                                   std::string base_url,
                                                   const common::Clock& clock = common::system_clock());

  void record_live_credential(std::string_view token, std::uint64_t expires_in, const server::AccountIdentity& identity);
  void check_session_change(const std::optional<std::string>& previous, const std::optional<std::string>& next);
  // Starts the background revocation and returns at once.
  void revoke_session(RevocationTrigger trigger, const std::optional<std::string>& previous_session_token);

 private:
  SessionRevocation(asio::any_io_executor executor, std::shared_ptr<utils::http_client::HttpClient> client,
                    std::string base_url, const common::Clock& clock);
  struct LiveCredential {
    std::string token;
    common::MonotonicTime expiry;
    server::AccountIdentity identity;
  };
  asio::awaitable<void> revoke_session_task(RevocationTrigger trigger, std::optional<std::string> scoped,
                                            std::optional<std::string> session_token);

  asio::any_io_executor executor_;
  std::shared_ptr<utils::http_client::HttpClient> client_;
  std::string base_url_;
  const common::Clock& clock_;
  std::mutex mutex_;
  std::optional<LiveCredential> slot_;
};

}  // namespace vellumo::core::auth
