/*
 * Serves reads and writes of user tokens through the map slot and the key in a TokenStoreState;
 * the overloads without a state pass on the process's own. A lookup fills the map slot from disk
 * if it is empty, copies the sealed text out, lets go of the slot and only then asks for the key
 * and decrypts. A merge goes the other way round: key first, then the map slot, then the map's
 * lock file. Both orders keep to one rule, that the key is not waited for while the map slot is
 * held.
 */
#include "kestrine/credential/resolve.h"

#include "kestrine/base/log.h"
#include "kestrine/credential/jwt.h"

namespace kestrine::credential {

namespace {

using base::LogLevel;

template <class... Args>
void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  base::kestrine_log(level, TOKEN_STORE_LOG_TARGET, format, std::forward<Args>(args)...);
}

// The readers' protocol: with the map slot held, an empty slot is filled from the file under its
// lock; a lock or load failure leaves it empty and is not reported.
boost::asio::awaitable<void> fill_map_slot(TokenStoreState& state) {
  // A filled slot is used as it stands, so the readers here do not see later changes to the file
  // until something refreshes the slot. The caller must hold `map_mutex`, since `state.map` is
  // tested and assigned here without locking. After a failure the slot stays empty and the next
  // reader tries again.
  if (state.map) co_return;
  auto file_lock = co_await lock_token_map(state);
  if (!file_lock) co_return;
  auto loaded = co_await load_token_map(state.environment());
  if (loaded) state.map = std::move(*loaded);
}

}  // namespace

boost::asio::awaitable<TokenResult> resolve_user_token(TokenStoreState& state, std::string domain,
                                                       std::string auth_endpoint, std::string identity,
                                                       std::string identity_token, std::string access_token) {
  // This test comes first, so a caller with both kinds of token gets the identity token back
  // unchanged, with neither the store nor `domain` consulted.
  if (!identity_token.empty()) {
    log(LogLevel::Debug, "Using the supplied identity token for {}", identity);
    co_return identity_token;
  }
  // Not found is returned here even when the store holds a fitting token for this user.
  if (!access_token.empty()) {
    log(LogLevel::Debug, "Only an access token was supplied, not reading an authentication token from the store for {}",
        identity);
    co_return std::unexpected(token_not_found());
  }
  auto load_user_token_awaitable = load_user_token(state, std::move(domain), std::move(auth_endpoint),
                                                   std::move(identity));
  co_return co_await std::move(load_user_token_awaitable);
}

boost::asio::awaitable<TokenResult> resolve_user_token(std::string domain, std::string auth_endpoint,
                                                       std::string identity, std::string identity_token,
                                                       std::string access_token) {
  auto resolve_user_token_awaitable = resolve_user_token(token_store_state(), std::move(domain),
                                                         std::move(auth_endpoint), std::move(identity),
                                                         std::move(identity_token), std::move(access_token));
  co_return co_await std::move(resolve_user_token_awaitable);
}

boost::asio::awaitable<TokenResult> load_user_token(TokenStoreState& state, std::string domain,
                                                    std::string auth_endpoint, std::string identity) {
  // The view points into `auth_endpoint`, which lives in the coroutine frame, so it stays valid
  // across the awaits below. The loop drops every trailing slash: "host//" is looked up as "host",
  // and "/" becomes empty and ends as not found.
  std::string_view key = auth_endpoint;
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  if (key.empty()) {
    log(LogLevel::Debug, "Load user token failed, no auth endpoint provided");
    co_return std::unexpected(token_not_found());
  }
  if (identity.empty()) {
    log(LogLevel::Debug, "Load user token failed, no identity");
    co_return std::unexpected(token_not_found());
  }
  std::optional<std::string> blob;
  {
    // The inner block releases the map slot before the key is requested. Keeping the guard longer
    // would break the lock order, in which the key slot comes before the map slot.
    auto map_guard = co_await state.map_mutex.lock();
    co_await fill_map_slot(state);
    if (state.map) {
      for (const auto& remote : state.map->remotes) {
        if (remote.remote != key) continue;
        for (const auto& token : remote.token) {
          // An empty domain list means the token fits any domain; otherwise `domain` has to match
          // one of the listed ones.
          bool acceptable =
              token.acceptable_root_domains.empty() || domain_matches_any(domain, token.acceptable_root_domains);
          if (acceptable && token.user_id == identity) {
            // The sealed text is copied, because another task may replace the map once the slot is
            // released.
            blob = token.token;
            break;
          }
        }
        // Only the first entry with this name is searched, even if none of its tokens fits.
        break;
      }
    }
  }
  // A miss ends before the key is touched, so looking for an absent token never loads or creates a
  // key.
  if (!blob) co_return std::unexpected(token_not_found());
  auto token_key = co_await load_tokenstore_key(state);
  if (!token_key) co_return std::unexpected(TokenStoreError(std::move(token_key.error())));
  auto text = decrypt_user_token(*token_key, *blob);
  if (!text) co_return std::unexpected(TokenStoreError(std::move(text.error())));
  co_return std::move(*text);
}

boost::asio::awaitable<TokenResult> load_user_token(std::string domain, std::string auth_endpoint,
                                                    std::string identity) {
  auto load_user_token_awaitable = load_user_token(token_store_state(), std::move(domain), std::move(auth_endpoint),
                                                   std::move(identity));
  co_return co_await std::move(load_user_token_awaitable);
}

boost::asio::awaitable<std::vector<std::string>> stored_user_ids(TokenStoreState& state, std::string endpoint) {
  // The list comes back empty both when the map could not be loaded and when the endpoint has no
  // entry; callers cannot tell the two apart.
  std::vector<std::string> users;
  auto map_guard = co_await state.map_mutex.lock();
  co_await fill_map_slot(state);
  if (state.map) {
    for (const auto& remote : state.map->remotes) {
      if (remote.remote != endpoint) continue;
      for (const auto& token : remote.token) users.push_back(token.user_id);
      break;
    }
  }
  co_return users;
}

boost::asio::awaitable<std::vector<std::string>> stored_user_ids(std::string endpoint) {
  auto stored_user_ids_awaitable = stored_user_ids(token_store_state(), std::move(endpoint));
  co_return co_await std::move(stored_user_ids_awaitable);
}

boost::asio::awaitable<TracedResult<void>> merge_user_token(TokenStoreState& state, std::string remote,
                                                            std::string user_id, std::string token,
                                                            std::vector<std::string> acceptable_root_domains) {
  auto token_key = co_await load_tokenstore_key(state);
  if (!token_key) co_return std::unexpected(std::move(token_key.error()));
  auto sealed = encrypt_user_token(*token_key, token);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  auto map_guard = co_await state.map_mutex.lock();
  auto file_lock = co_await lock_token_map(state);
  if (!file_lock) co_return std::unexpected(std::move(file_lock.error()));
  // Reloading under both locks picks up what other processes stored since the slot was filled, so
  // the write below keeps their entries. If the reload fails, the slot's earlier content is the
  // base, or an empty map if there was none.
  co_await reload_token_map(state.environment(), state.map);
  TokenMap map = state.map.value_or(TokenMap{});
  // The new entry replaces the user's earlier one whole, so its refresh token becomes empty and
  // its domains are the ones passed in.
  merge_identity_token(map, remote,
                       IdentityToken{std::move(user_id), std::move(*sealed), std::move(acceptable_root_domains), {}});
  auto stored = co_await store_token_map(state.environment(), state.replace_file(), map);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // The slot is changed only after the file was written; a failed store leaves the merged copy to
  // be dropped.
  state.map = std::move(map);
  co_return TracedResult<void>{};
}

}  // namespace kestrine::credential
