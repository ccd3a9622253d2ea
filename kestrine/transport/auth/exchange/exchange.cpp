/*
 * Obtains the user and access tokens for calls to a remote and keeps them renewed while they are
 * in use. auth_exchange finds or fetches the access token for one repository; authorize_identity
 * adds the user token and turns failures into empty fields; authorize chooses the identity.
 * authorize_grpc_call shares the result through a cache and spawns a task that repeats authorize,
 * after a period or a change of credentials, until the result is released. Access tokens are
 * cached in the exchange environment, whose lock auth_exchange holds across its awaits.
 * install_exchange_authorizer offers the same paths to connections as callbacks.
 */
#include "kestrine/transport/auth/exchange/exchange.h"

#include <openssl/sha.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "common/async/cancel_scope.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/base/types.h"
#include "kestrine/base/url.h"
#include "kestrine/credential/jwt.h"
#include "kestrine/credential/resolve.h"
#include "kestrine/transport/auth/vesk_auth/vesk_auth.h"

namespace kestrine::transport::auth {

using base::LogLevel;
namespace credential = kestrine::credential;

namespace {

// Empty text gives an empty digest, not the hash of nothing: auth_exchange reads an empty digest
// as "no identity token supplied".
std::string digest_hex(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::fmt_hex(std::span<const std::uint8_t>(digest, SHA256_DIGEST_LENGTH));
}

// The host of a URL, the whole text when it has none, empty when it is no URL.
std::string url_host_text(std::string_view text) {
  auto parsed = base::parse_url(text);
  if (!parsed) {
    return {};
  }
  return parsed->has_host() ? std::string(parsed->host()) : std::string(text);
}

// The fifth field is the digest of the supplied identity token, so the logged key does not show
// the token itself.
std::string key_debug(const AccessTokenCacheKey& key) {
  return fmt::format("({}, {}, {}, {}, {})", base::debug_quoted(std::get<0>(key)), base::debug_quoted(std::get<1>(key)),
                     base::debug_quoted(std::get<2>(key)), base::debug_quoted(std::get<3>(key)),
                     base::debug_quoted(std::get<4>(key)));
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 counts as 0; cast directly, a negative count would wrap to a huge
  // number and make tokens look expired.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The deadline itself is already too late: with a deadline of 5000, a clock at 5000 gives true and
// one at 4999 gives false.
bool token_expired(std::uint64_t deadline_ms) { return now_ms() >= deadline_ms; }

// As a default argument, the source location is taken where auth_internal is called, so the trace
// points to the failing step and not to this helper.
AuthError auth_internal(std::string source, std::string_view context,
                        std::source_location site = std::source_location::current()) {
  return AuthError(error_set::traced_error_with_context(std::move(source), context, site));
}

// Why a token may not leave for the remote: undecodable, expired, or not
// meant for the host. Empty when it may.
std::string unusable_reason(const std::string& token, const std::string& remote_host, const std::string& key_text,
                            bool& warn) {
  auto claims = credential::read_token_claims(token);
  if (!claims) {
    warn = true;
    return fmt::format("Invalid authz token found for {}", key_text);
  }
  // The exp claim is in seconds and the clock in milliseconds: 1700000000 becomes 1700000000000.
  if (token_expired(claims->exp * 1000)) {
    // Expiry is the ordinary end of a token, so it is logged at debug level; the other two reasons
    // are warnings. As it is tested before the audience, an expired token for another host is
    // reported as expired only.
    warn = false;
    return fmt::format("Authz token for {} has expired", key_text);
  }
  if (auto audience = credential::check_jwt_audience(*claims, remote_host); !audience) {
    warn = true;
    return error_set::display(audience.error());
  }
  return {};
}

}  // namespace

// The cache is created on the first call and never destroyed, so coroutines still running at
// process exit do not meet a dead cache. Callers get pointers to the same store state and the same
// cache, and so share its lock.
ExchangeEnvironment process_exchange_environment() {
  static AccessTokenCache* cache = new AccessTokenCache();
  return ExchangeEnvironment{&credential::token_store_state(), cache};
}

// Tries the sources of an access token from cheapest to dearest: the supplied one, the cache, the
// token store, then an exchange at the auth endpoint. Request and environment are taken by value
// because the coroutine frame must own them across its awaits.
boost::asio::awaitable<AuthOutcome<std::string>> auth_exchange(ExchangeRequest request,
                                                               ExchangeEnvironment environment) {
  const std::string repository_hex = repository_id_text(request.repository_id);
  // A supplied token is returned before the lock is taken, and neither the cache nor the store
  // learns of it.
  if (!request.supplied_access_token.empty()) {
    base::kestrine_log(LogLevel::Debug, EXCHANGE_LOG_TARGET, "Using the supplied access token for repository {}",
                       repository_hex);
    co_return std::move(request.supplied_access_token);
  }
  if (request.auth_url.empty()) {
    base::kestrine_log(LogLevel::Debug, EXCHANGE_LOG_TARGET, "No auth url, unable to perform authz exchange");
    co_return std::unexpected(AuthError::make(error_set::NotSupported{"No authentication configured on server"}));
  }
  if (request.identity.empty()) {
    base::kestrine_log(LogLevel::Debug, EXCHANGE_LOG_TARGET, "No identity, unable to perform authz exchange");
    co_return std::unexpected(AuthError::make(error_set::NotAuthenticated{}));
  }
  const std::string auth_host = url_host_text(request.auth_url);
  // The digest is part of the cache key, so tokens obtained with different supplied identity
  // tokens stay apart even for the same identity and repository. Calls without one share the entry
  // whose digest is empty.
  const std::string supplied_digest = digest_hex(request.supplied_identity_token);
  const bool identity_token_supplied = !supplied_digest.empty();
  const AccessTokenCacheKey key{request.auth_url, request.identity, repository_hex, request.remote_host,
                                supplied_digest};
  const std::string key_text = key_debug(key);

  // Held until the coroutine ends, across the awaits below. A second caller with the same key
  // waits here and then finds the token the first one cached, instead of starting another
  // exchange. Callers with other keys wait too, as there is one lock for the whole cache.
  auto guard = co_await environment.cache->lock.lock();
  std::string candidate;
  if (auto cached = environment.cache->tokens.find(key); cached != environment.cache->tokens.end()) {
    candidate = cached->second;
  }
  const std::string store_remote = request.auth_url + "/" + repository_hex;
  // The store is addressed by auth URL, repository and identity, without the digest. A stored
  // token could therefore stem from another identity token, so the store is neither read here nor
  // written below when one was supplied.
  if (candidate.empty() && !identity_token_supplied) {
    auto load_user_token_awaitable = credential::load_user_token(*environment.store, request.remote_host, store_remote,
                                                                 request.identity);
    auto stored = co_await std::move(load_user_token_awaitable);
    if (stored) {
      candidate = std::move(*stored);
    }
  }
  if (!candidate.empty()) {
    bool warn = false;
    const std::string reason = unusable_reason(candidate, request.remote_host, key_text, warn);
    if (reason.empty()) {
      // Matters for a token that came from the store: later calls then find it in the cache. For
      // one that was already cached it writes the same value again.
      environment.cache->tokens[key] = candidate;
      co_return candidate;
    }
    // An unusable candidate does not end the call; the exchange below runs, and its result
    // overwrites the cache entry. If the exchange fails, the old entry stays and is judged again
    // on the next call.
    base::kestrine_log(warn ? LogLevel::Warn : LogLevel::Debug, EXCHANGE_LOG_TARGET, "{}", reason);
  }

  base::kestrine_log(LogLevel::Debug, credential::JWT_LOG_TARGET, "Get user {} info from {}", request.identity,
                     request.auth_url);
  // Empty by necessity: a request with a supplied access token has already returned at the top.
  std::string no_access_token;
  auto resolve_user_token_awaitable = credential::resolve_user_token(*environment.store, auth_host, request.auth_url,
                                                                     request.identity, request.supplied_identity_token,
                                                                     std::move(no_access_token));
  auto user_token = co_await std::move(resolve_user_token_awaitable);
  // A failed lookup, an empty token and one that cannot be decoded are all reported as not
  // authenticated. The order matters, since user_token may be dereferenced only after the first
  // test.
  if (!user_token || user_token->empty() || !credential::read_token_claims(*user_token)) {
    base::kestrine_log(LogLevel::Debug, EXCHANGE_LOG_TARGET, "Not authenticated, unable to perform authz exchange");
    co_return std::unexpected(AuthError::make(error_set::NotAuthenticated{}));
  }
  auto implementation = find_auth_implementation(request.auth_url);
  if (!implementation) {
    co_return std::unexpected(
        auth_internal(implementation.error().display(), "Unable to connect to auth exchange endpoint"));
  }
  auto call = (*implementation)->exchange_repository_token(request.auth_url, *user_token, request.repository_id, "");
  auto exchanged = co_await std::move(call);
  if (!exchanged) {
    // A refusal keeps its own error kind so that callers can tell it from a failed exchange; other
    // errors are wrapped with context.
    if (exchanged.error().holds<error_set::NotAuthorized>()) {
      co_return std::unexpected(AuthError::make(error_set::NotAuthorized{}));
    }
    co_return std::unexpected(auth_internal(exchanged.error().display(), "Failed to exchange token"));
  }
  std::string token = std::move(exchanged->token);
  if (token.empty()) {
    co_return std::unexpected(AuthError(error_set::traced_error("Empty token response")));
  }
  // The new token has to decode and name the remote host before it is cached or stored, so a
  // rejected one is not left behind for later calls. The claims are used again for the domain
  // list.
  auto claims = credential::read_token_claims(token);
  if (!claims) {
    co_return std::unexpected(auth_internal(claims.error().message, "Could not decode token"));
  }
  if (auto audience = credential::check_jwt_audience(*claims, request.remote_host); !audience) {
    std::string text = error_set::display(audience.error());
    base::kestrine_log(LogLevel::Warn, EXCHANGE_LOG_TARGET, "{}", text);
    co_return std::unexpected(auth_internal(std::move(text), "The token is not suitable for what you intend to do"));
  }
  // Cached before the store is tried: if storing fails, that is only logged, and this caller and
  // later ones still have the token.
  environment.cache->tokens[key] = token;
  if (!identity_token_supplied) {
    std::vector<std::string> domains = credential::acceptable_jwt_domains(*claims);
    // The host of the auth URL joins the domains taken from the claims; the repository suffix in
    // store_remote does not affect it.
    domains.push_back(url_host_text(store_remote));
    auto merge_user_token_awaitable = credential::merge_user_token(*environment.store, store_remote, request.identity,
                                                                   token, std::move(domains));
    auto stored = co_await std::move(merge_user_token_awaitable);
    if (!stored) {
      base::kestrine_log(LogLevel::Warn, EXCHANGE_LOG_TARGET, "Failed to store token: {}",
                         error_set::display(stored.error()));
    }
  }
  co_return token;
}

// ---------------------------------------------------------------------------

namespace {

// The last selection logged, one slot for each kind, so that a renewal with the same outcome does
// not log again. Only the latest is remembered: selections A, A, B, A log three times. The mutex
// guards both slots.
struct SelectionSlots {
  std::mutex mutex;
  std::optional<std::pair<std::string, std::string>> authenticated;
  std::optional<std::tuple<std::string, RepositoryId, std::string>> authorized;
};

// Never destroyed, like the token cache, so a task that logs during process exit still finds the
// mutex.
SelectionSlots& selection_slots() {
  static SelectionSlots* slots = new SelectionSlots();
  return *slots;
}

}  // namespace

// Reports no errors: a failure shows as empty fields. Without a usable user token the whole result
// is empty; with one but a failed exchange, only access_token is empty. Callers must test the
// field they need.
boost::asio::awaitable<Authorization> authorize_identity(ExchangeRequest request, ExchangeEnvironment environment) {
  const std::string repository_hex = repository_id_text(request.repository_id);
  auto resolve_user_token_awaitable = credential::resolve_user_token(*environment.store, request.remote_host,
                                                                     request.auth_url, request.identity,
                                                                     request.supplied_identity_token,
                                                                     request.supplied_access_token);
  auto loaded = co_await std::move(resolve_user_token_awaitable);
  // A failed lookup counts as no token. That ends the attempt only if no access token was
  // supplied, because a supplied one can do without a user token.
  std::string user_token = loaded ? std::move(*loaded) : std::string();
  if (user_token.empty() && request.supplied_access_token.empty()) {
    base::kestrine_log(LogLevel::Debug, EXCHANGE_LOG_TARGET,
                       "Auth exchange failed, no user authentication token found for {}", request.identity);
    co_return Authorization{};
  }
  // Expiry is tested only when the caller supplied neither token. A token that jwt_user_from_token
  // cannot read is not skipped here and goes on to the steps below.
  if (request.supplied_identity_token.empty() && request.supplied_access_token.empty()) {
    if (auto info = credential::jwt_user_from_token(user_token); info && token_expired(info->expires_at_ms)) {
      base::kestrine_log(LogLevel::Debug, EXCHANGE_LOG_TARGET, "Skipping identity {}, authn token is expired",
                         request.identity);
      co_return Authorization{};
    }
  }
  // A zero repository id asks for authentication alone: no exchange takes place and access_token
  // stays empty, which authorize allows for in its own test.
  if (is_zero(request.repository_id)) {
    bool log = false;
    {
      SelectionSlots& slots = selection_slots();
      std::lock_guard lock(slots.mutex);
      auto selection = std::make_pair(request.identity, request.remote_host);
      // An empty slot differs from any value, so the first selection is logged. The lock covers
      // only the comparison and the update; the log call comes after it.
      if (slots.authenticated != selection) {
        slots.authenticated = selection;
        log = true;
      }
    }
    if (log) {
      base::kestrine_log(LogLevel::Debug, EXCHANGE_LOG_TARGET, "Selected identity {}, authenticated for {}",
                         request.identity, request.remote_host);
    }
    co_return Authorization{std::move(user_token), {}, std::move(request.identity)};
  }
  // Copied now because the request is moved into auth_exchange, while the log and the result below
  // still need these values.
  std::string identity = request.identity;
  std::string remote_host = request.remote_host;
  const RepositoryId repository_id = request.repository_id;
  auto auth_exchange_awaitable = auth_exchange(std::move(request), environment);
  auto exchanged = co_await std::move(auth_exchange_awaitable);
  std::string access_token;
  // The error stops here and becomes an empty access token. The user token and identity are still
  // returned, so settle_identity can accept the identity although the exchange failed.
  if (!exchanged) {
    base::kestrine_log(LogLevel::Debug, EXCHANGE_LOG_TARGET, "Auth exchange failed for repository {}: {}",
                       repository_hex, exchanged.error().display());
  } else {
    access_token = std::move(*exchanged);
    bool log = false;
    {
      SelectionSlots& slots = selection_slots();
      std::lock_guard lock(slots.mutex);
      auto selection = std::make_tuple(identity, repository_id, remote_host);
      if (slots.authorized != selection) {
        slots.authorized = selection;
        log = true;
      }
    }
    if (log) {
      base::kestrine_log(LogLevel::Debug, EXCHANGE_LOG_TARGET,
                         "Selected identity {}, authorized for repository {} on {}", identity, repository_hex,
                         remote_host);
    }
  }
  co_return Authorization{std::move(user_token), std::move(access_token), std::move(identity)};
}

boost::asio::awaitable<Authorization> authorize(std::string auth_url, std::string remote_host, std::string identity,
                                                RepositoryId repository_id, std::string supplied_identity_token,
                                                std::string supplied_access_token, ExchangeEnvironment environment) {
  // A named identity gets one attempt, and its result is returned even if empty; other stored
  // identities are not tried in its place.
  if (!identity.empty()) {
    ExchangeRequest request{std::move(remote_host),           std::move(auth_url),
                            std::move(identity),              std::move(supplied_identity_token),
                            std::move(supplied_access_token), repository_id};
    auto authorize_identity_awaitable = authorize_identity(std::move(request), environment);
    auto one = co_await std::move(authorize_identity_awaitable);
    co_return one;
  }
  auto stored_user_ids_awaitable = credential::stored_user_ids(*environment.store, auth_url);
  auto identities = co_await std::move(stored_user_ids_awaitable);
  for (const std::string& candidate : identities) {
    // The two empty fields are the supplied tokens: each stored identity must succeed with what
    // the lookup finds for it. The strings are copied, not moved, because the next round needs
    // them again.
    ExchangeRequest request{remote_host, auth_url, candidate, {}, {}, repository_id};
    auto authorize_identity_awaitable = authorize_identity(std::move(request), environment);
    Authorization result = co_await std::move(authorize_identity_awaitable);
    // The test depends on the goal. With a repository, an identity that has a user token but whose
    // exchange failed is passed over and the next is tried; without one, the user token is enough.
    const bool accepted = is_zero(repository_id) ? !result.user_token.empty() : !result.access_token.empty();
    if (accepted) {
      co_return result;
    }
  }
  if (!is_zero(repository_id)) {
    base::kestrine_log(LogLevel::Debug, EXCHANGE_LOG_TARGET, "No identity could be authorized for repository {}",
                       repository_id_text(repository_id));
  }
  co_return Authorization{};
}

// ---------------------------------------------------------------------------

namespace {

// Null stands for the system clock. The pointer is not owned, so a clock set here must outlive the
// waits that use it.
std::atomic<const vellumo::common::Clock*> refresh_clock{nullptr};

const vellumo::common::Clock& clock_for_refresh() {
  const auto* clock = refresh_clock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : vellumo::common::system_clock();
}

// Counts a refresh among its cache's running ones for as long as it exists.
class RunningRefresh {
 public:
  explicit RunningRefresh(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
    count_->fetch_add(1, std::memory_order_acq_rel);
  }
  RunningRefresh(RunningRefresh&&) noexcept = default;  // the moved-from one no longer counts
  RunningRefresh& operator=(RunningRefresh&&) = delete;
  ~RunningRefresh() {
    // Null after a move, as for the temporary RefreshState that authorize_grpc_call moves into its
    // shared one. The count then drops once for each refresh, when the final holder goes.
    if (count_) {
      count_->fetch_sub(1, std::memory_order_acq_rel);
    }
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// What a refresh task owns. It is the task's alone, so it goes when the task
// has ended (or was never run): only then is the refresh no longer counted.
struct RefreshState {
  std::string auth_url;
  std::string remote_host;
  std::string identity;
  RepositoryId repository_id{};
  std::shared_ptr<SuppliedCredentials> credentials;
  vellumo::common::async::WatchReceiver<std::uint64_t> changes;
  // Weak, so that the task does not keep alive the very object whose release is meant to end it.
  std::weak_ptr<SharedAuthorization> authorization;
  ExchangeEnvironment environment;
  // Cancelled when the authorization is released.
  vellumo::common::async::CancelScope released;
  RunningRefresh running;
};

// Deletes a released authorization and ends its refresh task's wait, so that
// the task stops at once instead of holding the exchange environment and the
// clock until its period has passed.
struct ReleaseAuthorization {
  vellumo::common::async::CancelScope released;
  void operator()(SharedAuthorization* authorization) {
    // The use count is already zero when a deleter runs, so once the cancelled task wakes, it can
    // no longer lock its weak pointer.
    delete authorization;
    released.cancel();
  }
};

// Each round waits first, since authorize_grpc_call has just obtained the first tokens, then
// renews them. If the last outside holder lets go during a renewal, the local pointer below is the
// final one: the deleter runs at the end of that round, and the next wait ends at once.
boost::asio::awaitable<void> authorization_refresh_task(std::shared_ptr<RefreshState> state) {
  for (;;) {
    std::uint64_t seen = state->changes.get();
    auto changed = [seen](std::uint64_t generation) { return generation != seen; };
    const std::chrono::nanoseconds period = AUTHORIZATION_REFRESH_PERIOD;
    auto wait = state->changes.wait_until_for(clock_for_refresh(), period, changed);
    auto run_awaitable = state->released.run(std::move(wait));
    // Two layers: an empty outer value means released; the inner one is true when the credentials'
    // generation changed and false when the period ran out.
    auto woke = co_await std::move(run_awaitable);
    if (!woke) {
      co_return;  // released
    }
    if (*woke) {
      base::kestrine_log(LogLevel::Debug, "kestrine_transport::grpc",
                         "Credentials replaced, refreshing the authorization now");
    }
    // Locked only after the wait. A strong pointer held during the wait would keep an unused
    // authorization alive for a whole period.
    std::shared_ptr<SharedAuthorization> authorization = state->authorization.lock();
    if (!authorization) {
      co_return;
    }
    // Read afresh in each round, so replaced credentials are used from the next renewal on.
    SuppliedCredentials::Pair pair = state->credentials->get();
    auto authorize_awaitable = authorize(state->auth_url, state->remote_host, state->identity,
                                         state->repository_id, std::move(pair.identity_token),
                                         std::move(pair.access_token), state->environment);
    Authorization renewed = co_await std::move(authorize_awaitable);
    // Changes the shared object in place: callers holding the pointer from authorize_grpc_call
    // need not ask again to get the new tokens.
    authorization->replace(std::move(renewed.user_token), std::move(renewed.access_token));
  }
}

}  // namespace


// Takes effect for waits that begin afterwards, as a task looks up the clock at the start of each
// wait. Null brings back the system clock.
void set_authorization_refresh_clock(const vellumo::common::Clock* clock) { refresh_clock.store(clock); }

// A hit returns the shared authorization without any await. A miss runs authorize, builds the
// refresh state and starts its task. The cache is held by reference across an await, so it must
// outlive the call.
boost::asio::awaitable<std::shared_ptr<SharedAuthorization>> authorize_grpc_call(
    AuthorizationCache& cache, std::string server_url, std::string auth_url, std::string identity,
    RepositoryId repository_id, std::shared_ptr<SuppliedCredentials> credentials, ExchangeEnvironment environment) {
  // The last field keeps authorizations made with supplied credentials apart from those that rest
  // on stored tokens alone.
  GrpcAuthorizationKey key{auth_url, identity, repository_id_text(repository_id), credentials->has_any()};
  if (auto found = cache.entries.find(key)) {
    co_return *found;
  }
  std::string remote_host = base::remote_domain(server_url);
  auto [pair, changes] = credentials->watch();
  auto authorize_awaitable = authorize(auth_url, remote_host, identity, repository_id,
                                       std::move(pair.identity_token), std::move(pair.access_token), environment);
  Authorization first = co_await std::move(authorize_awaitable);
  // Takes first.identity, not the one passed in: when the call named none and authorize settled on
  // a stored one, renewals stay with that one. The refresh counts as running from here, even
  // before its task is spawned.
  auto state = std::make_shared<RefreshState>(RefreshState{auth_url, remote_host, first.identity, repository_id,
                                                           credentials, std::move(changes), {}, environment, {},
                                                           RunningRefresh(cache.refresh_count())});
  std::shared_ptr<SharedAuthorization> authorization(
      new SharedAuthorization(std::move(remote_host), std::move(first.user_token), std::move(first.access_token)),
      ReleaseAuthorization{state->released});
  // Set in a second step because the two refer to each other: the deleter needs the state's scope,
  // and the state needs the pointer. It must precede the spawn, since a task that finds no
  // authorization ends.
  state->authorization = authorization;
  base::net_runtime_handle().spawn(authorization_refresh_task(std::move(state)), base::current_task_context());
  // No lock spans the await above, so another call may have filled this key meanwhile. The later
  // result then takes its place, and the earlier caller keeps its own authorization.
  cache.entries.insert_or_assign(std::move(key), authorization);
  co_return authorization;
}

// ---------------------------------------------------------------------------

namespace {

// Decides which identity a connection uses. Without an auth URL there is nothing to ask, so the
// given identity is returned, even an empty one.
boost::asio::awaitable<TransportOutcome<std::string>> settle_identity(IdentityRequest request,
                                                                     ExchangeEnvironment environment) {
  if (request.auth_url.empty()) {
    co_return std::move(request.identity);
  }
  const bool supplied = !request.identity_token.empty() || !request.access_token.empty();
  // Passes copies, because request.identity is still needed if authorize confirms none.
  auto authorize_awaitable = authorize(request.auth_url, request.remote_host, request.identity,
                                       request.repository_id, request.identity_token, request.access_token,
                                       environment);
  Authorization found = co_await std::move(authorize_awaitable);
  if (!found.identity.empty()) {
    co_return std::move(found.identity);
  }
  // A named identity is returned although it could not be confirmed, and supplied tokens excuse a
  // missing one: an empty identity with a supplied access token yields an empty identity, not an
  // error. Only a request with none of these fails.
  if (!request.identity.empty() || supplied) {
    co_return std::move(request.identity);
  }
  co_return std::unexpected(transport_error_not_authenticated());
}

boost::asio::awaitable<AuthOutcome<std::string>> exchange_for_connection(IdentityRequest request,
                                                                         ExchangeEnvironment environment) {
  // Filled by position, and the first five members are all strings: a changed order would still
  // compile but swap, say, the host and the auth URL.
  ExchangeRequest exchange{std::move(request.remote_host),  std::move(request.auth_url),
                           std::move(request.identity),     std::move(request.identity_token),
                           std::move(request.access_token), request.repository_id};
  auto auth_exchange_awaitable = auth_exchange(std::move(exchange), environment);
  auto token = co_await std::move(auth_exchange_awaitable);
  co_return token;
}

}  // namespace

void install_exchange_authorizer(ExchangeEnvironment environment) {
  ConnectionAuthorizer authorizer;
  // Each callback keeps its own copy of the environment, which holds pointers, so the store and
  // cache must outlive the installed authorizer. The lambda is no coroutine itself; it passes the
  // environment by value into one, whose frame then does not depend on the lambda.
  authorizer.settle_identity = [environment](IdentityRequest request) {
    return settle_identity(std::move(request), environment);
  };
  authorizer.exchange = [environment](IdentityRequest request) {
    return exchange_for_connection(std::move(request), environment);
  };
  set_connection_authorizer(std::move(authorizer));
}

}  // namespace kestrine::transport::auth
