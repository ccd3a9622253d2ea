#include "src/core/auth/session_commands.h"

#include "common/text/ascii.h"

#include "src/core/auth/kerrowin_client/kerrowin_helper_client.h"

namespace vellumo::core::auth {

namespace {

std::expected<std::shared_ptr<secret_store::SecretStore>, std::string> open_store(
    const secret_store::SecretStoreState& state) {
  auto store = secret_store::require_secret_store(state);
  if (!store) {
    return std::unexpected(store.error().empty() ? std::string(kSecureStorageUnavailable) : store.error());
  }
  return *store;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> load_session_token(secret_store::SecretStore& store) {
  auto value = store.get_string(secret_store::kSessionTokenName);
  if (!value) return std::unexpected(value.error().text());
  if (!*value) return std::optional<std::string>{};
  if (!is_valid_utf8(**value)) return std::unexpected(std::string("non-utf8 session token: invalid utf-8 sequence"));
  auto trimmed = common::text::trim(**value);
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(trimmed));
}

std::expected<std::optional<std::string>, std::string> get_session_token(const secret_store::SecretStoreState& state,
                                                                         const SessionListeners& listeners) {
  auto store = open_store(state);
  if (!store) return std::unexpected(store.error());
  auto value = (*store)->get_string(secret_store::kSessionTokenName);
  if (!value) return std::unexpected(value.error().text());
  if (!*value) return std::optional<std::string>{};
  if (!is_valid_utf8(**value)) return std::unexpected(std::string("invalid utf-8 sequence"));
  if (!(*value)->empty() && listeners.link_email_enqueue_token) listeners.link_email_enqueue_token(**value);
  return *value;
}

std::expected<void, std::string> set_session_token(const secret_store::SecretStoreState& state, const std::string& token,
                                                   const SessionListeners& listeners) {
  auto store = open_store(state);
  if (!store) return std::unexpected(store.error());
  auto previous = load_session_token(**store);
  auto version = (*store)->set_many({{std::string(secret_store::kSessionTokenName), token}});
  if (!version) return std::unexpected(version.error().text());
  if (listeners.session_changed) {
    listeners.session_changed(previous ? *previous : std::nullopt, std::optional<std::string>(token));
  }
  if (*version && listeners.retain_session_report) listeners.retain_session_report(token, **version);
  if (listeners.link_email_enqueue_token) listeners.link_email_enqueue_token(token);
  return {};
}

std::expected<void, std::string> clear_session_token(const secret_store::SecretStoreState& state,
                                                     const SessionListeners& listeners) {
  auto store = open_store(state);
  if (!store) return std::unexpected(store.error());
  auto previous = load_session_token(**store);
  auto stored_session = (*store)->get_string(secret_store::kSessionTokenName);
  auto refresh = (*store)->get_string(secret_store::kRefreshTokenName);
  auto version = (*store)->delete_many(
      {std::string(secret_store::kSessionTokenName), std::string(secret_store::kRefreshTokenName)});
  // Unfinished snapshot writes hold older sessions that the current key still opens.
  (*store)->remove_write_leftovers();
  if (!version) return std::unexpected(version.error().text());
  const std::optional<std::string> old_session = previous ? *previous : std::nullopt;
  const std::optional<std::string> old_refresh = refresh ? *refresh : std::nullopt;
  // Either stored token means a session to end: a refresh token alone can still be exchanged
  // for one, and the scoped tokens delivered for it are revoked all the same.
  const bool session_stored = (stored_session && *stored_session) || old_refresh;
  if (listeners.sign_out_upstream && session_stored) listeners.sign_out_upstream(old_session, old_refresh);
  if (listeners.session_changed) listeners.session_changed(old_session, std::nullopt);
  if (*version && listeners.retain_session_report) listeners.retain_session_report(std::nullopt, **version);
  if (listeners.link_email_clear_session) listeners.link_email_clear_session();
  return {};
}

}  // namespace vellumo::core::auth
