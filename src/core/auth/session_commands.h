// The stored session and the front-end commands that read, set and clear it. Every change of
// the stored session is passed on to the listeners (the session-change check that revokes the
// old session's scoped tokens, the relay's retained session record, the link-email
// coordinator); components that are not there yet leave their listener empty.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "src/secret_store/secret_store.h"

namespace vellumo::core::auth {

inline constexpr std::string_view kSecureStorageUnavailable = "Secure storage failed to initialize. Restart Vellumo.";

struct SessionListeners {
  // The previous and the new session token (none when cleared); revokes scoped tokens of a
  // session that is no longer current.
  std::function<void(const std::optional<std::string>& previous, const std::optional<std::string>& next)> session_changed;
  // The relay's retained session record, with the store's version.
  std::function<void(const std::optional<std::string>& token, std::uint64_t version)> retain_session_report;
  std::function<void(const std::string& token)> link_email_enqueue_token;
  std::function<void()> link_email_clear_session;
  // Ends the old session at the sign-in service and revokes its scoped tokens, in the
  // background (given its tokens); called whenever either token was stored.
  std::function<void(const std::optional<std::string>& session_token, const std::optional<std::string>& refresh_token)>
      sign_out_upstream;
};

// The stored session token, trimmed; none when absent or blank; the error text otherwise.
std::expected<std::optional<std::string>, std::string> load_session_token(secret_store::SecretStore& store);

// The front-end commands.
std::expected<std::optional<std::string>, std::string> get_session_token(const secret_store::SecretStoreState& state,
                                                                         const SessionListeners& listeners = {});
std::expected<void, std::string> set_session_token(const secret_store::SecretStoreState& state, const std::string& token,
                                                   const SessionListeners& listeners = {});
std::expected<void, std::string> clear_session_token(const secret_store::SecretStoreState& state,
                                                     const SessionListeners& listeners = {});

}  // namespace vellumo::core::auth
