#include "src/core/auth/signin/signin_session.h"

#include <spdlog/spdlog.h>

#include "src/core/auth/kerrowin_client/kerrowin_helper_client.h"

namespace vellumo::core::auth::signin {

namespace {

std::vector<std::pair<std::string, std::string>> entries_of(const SupabaseTokenResponse& answer) {
  std::vector<std::pair<std::string, std::string>> entries{{std::string(secret_store::kSessionTokenName), answer.access_token}};
  if (answer.refresh_token) entries.emplace_back(std::string(secret_store::kRefreshTokenName), *answer.refresh_token);
  return entries;
}

void tell_listeners(const std::optional<std::string>& previous, const SupabaseTokenResponse& answer,
                    std::optional<std::uint64_t> version, const SessionListeners& listeners) {
  if (listeners.session_changed) listeners.session_changed(previous, std::optional<std::string>(answer.access_token));
  if (version && listeners.retain_session_report) listeners.retain_session_report(answer.access_token, *version);
  if (listeners.link_email_enqueue_token) listeners.link_email_enqueue_token(answer.access_token);
}

std::optional<std::string> previous_token(secret_store::SecretStore& store) {
  auto previous = load_session_token(store);
  return previous ? *previous : std::nullopt;
}

}  // namespace

std::expected<std::string, AuthError> load_refresh_token(secret_store::SecretStore& store) {
  auto value = store.get_string(secret_store::kRefreshTokenName);
  if (!value) return std::unexpected(AuthError::of(AuthErrorKind::secret_store_failure, value.error().text()));
  if (!*value) return std::unexpected(AuthError::of(AuthErrorKind::no_auth_code));
  if (!is_valid_utf8(**value)) {
    return std::unexpected(
        AuthError::of(AuthErrorKind::secret_store_failure, "non-utf8 refresh token: invalid utf-8 sequence"));
  }
  return std::move(**value);
}

std::expected<void, AuthError> store_signed_in_session(secret_store::SecretStore& store, const SupabaseTokenResponse& answer,
                                                       const SessionListeners& listeners) {
  auto previous = previous_token(store);
  auto version = store.set_many(entries_of(answer));
  if (!version) return std::unexpected(AuthError::of(AuthErrorKind::secret_store_failure, version.error().text()));
  tell_listeners(previous, answer, *version, listeners);
  return {};
}

std::expected<void, AuthError> store_refreshed_session(secret_store::SecretStore& store,
                                                       const SupabaseTokenResponse& answer,
                                                       const SessionListeners& listeners) {
  auto previous = previous_token(store);
  auto version = store.set_many_if_same_session(entries_of(answer));
  if (!version) return std::unexpected(AuthError::of(AuthErrorKind::secret_store_failure, version.error().text()));
  // The store answers "no version" both for a refused write and for a write made without a
  // relay-key authority; the stored token tells the two apart.
  if (!*version && previous_token(store) != std::optional<std::string>(answer.access_token)) {
    spdlog::info("[oauth] refresh result dropped: the session changed meanwhile");
    return std::unexpected(AuthError::of(AuthErrorKind::session_changed));
  }
  tell_listeners(previous, answer, *version, listeners);
  return {};
}

}  // namespace vellumo::core::auth::signin

namespace vellumo::core::auth::signin {

std::expected<std::shared_ptr<secret_store::SecretStore>, std::string> open_secret_store(
    const secret_store::SecretStoreState& state) {
  auto store = secret_store::require_secret_store(state);
  if (!store) return std::unexpected(store.error().empty() ? std::string(kSecureStorageUnavailable) : store.error());
  return *store;
}

}  // namespace vellumo::core::auth::signin
