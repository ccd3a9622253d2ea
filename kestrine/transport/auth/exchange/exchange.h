// The authentication exchange: which identity a caller uses for a remote, its
// user token, and the repository access token exchanged for it. Access tokens
// are reused from the process-wide cache, then from the token store (checked:
// undecodable, expired or not meant for the remote host means a new exchange),
// and only then asked of the server's authentication service; a fresh token is
// checked before it is cached and written back. One exchange runs at a time
// in the process (lock order: this cache, the credential state, the store file).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.h"
#include "common/clock/clock.h"
#include "kestrine/base/sharded_map.h"
#include "kestrine/credential/key_store.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/connector.h"
#include "kestrine/transport/error/error.h"

namespace kestrine::transport::auth {

inline constexpr std::string_view EXCHANGE_LOG_TARGET = "kestrine_transport::auth::exchange";
inline constexpr std::chrono::seconds AUTHORIZATION_REFRESH_PERIOD{60};

struct ExchangeRequest {
  std::string remote_host;
  std::string auth_url;
  std::string identity;
  std::string supplied_identity_token;
  std::string supplied_access_token;
  RepositoryId repository_id{};
};

// (auth URL, identity, repository hex, remote host, digest of the supplied
// identity token or empty): two supplied tokens never share an access token.
using AccessTokenCacheKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;

class AccessTokenCache {
 public:
  vellumo::common::async::AsyncMutex lock;
  std::map<AccessTokenCacheKey, std::string> tokens;  // under `lock`
};

// Where an exchange keeps what it learns: the process's own by default; tests
// give a token store in a temporary folder and a cache of their own (a fresh
// cache over the same store is the next process).
struct ExchangeEnvironment {
  credential::TokenStoreState* store = nullptr;
  AccessTokenCache* cache = nullptr;
};
ExchangeEnvironment process_exchange_environment();

// The access token for the repository, or why there is none: a supplied access
// token as it is; no auth URL NotSupported; no identity or no user token
// NotAuthenticated; a refusal by the service NotAuthorized.
boost::asio::awaitable<AuthOutcome<std::string>> auth_exchange(
    ExchangeRequest request, ExchangeEnvironment environment = process_exchange_environment());

struct Authorization {
  std::string user_token;
  std::string access_token;
  std::string identity;
  friend bool operator==(const Authorization&, const Authorization&) = default;
};

// The tokens of one identity; never fails (an empty field says what is missing).
boost::asio::awaitable<Authorization> authorize_identity(
    ExchangeRequest request, ExchangeEnvironment environment = process_exchange_environment());

// The tokens for the repository: of the identity given, else of the first
// identity stored under the auth URL that succeeds. Never fails. This is what
// a session start on any transport calls before it opens a repository session.
boost::asio::awaitable<Authorization> authorize(std::string auth_url, std::string remote_host, std::string identity,
                                                RepositoryId repository_id, std::string supplied_identity_token,
                                                std::string supplied_access_token,
                                                ExchangeEnvironment environment = process_exchange_environment());

// ---------------------------------------------------------------------------
// The authorization a gRPC client's calls carry (SharedAuthorization, kept per
// connection in its AuthorizationCache), kept fresh in the background: every
// 60 s, and at once when the connection adopts new credentials.

// The shared authorization for the key, made (and its refresh task started)
// on first use. Never fails.
boost::asio::awaitable<std::shared_ptr<SharedAuthorization>> authorize_grpc_call(
    AuthorizationCache& cache, std::string server_url, std::string auth_url, std::string identity,
    RepositoryId repository_id, std::shared_ptr<SuppliedCredentials> credentials,
    ExchangeEnvironment environment = process_exchange_environment());

// The clock of the refresh tasks (tests set a manual one).
void set_authorization_refresh_clock(const vellumo::common::Clock* clock);

// Makes new connections settle their identity and pre-authorize through this
// exchange (with the process's token store and cache unless given).
void install_exchange_authorizer(ExchangeEnvironment environment = process_exchange_environment());

}  // namespace kestrine::transport::auth
