// A connection: the library's link to one remote server for one identity,
// shared by every caller that asks for the same remote, identity and kind of
// credentials through the process-wide connection cache. Its clients are opened
// in the background; four once-completed cells tell the waiters when each kind
// is ready (or why it failed).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.h"
#include "common/async/watch.h"
#include "kestrine/base/sharded_map.h"
#include "kestrine/base/url.h"
#include "kestrine/transport/connection/remote_storage.h"
#include "kestrine/transport/connector.h"
#include "kestrine/transport/error/error.h"
#include "kestrine/transport/grpc/authorization.h"
#include "kestrine/transport/grpc/channel.h"
#include "kestrine/transport/grpc/environment_client.h"
#include "kestrine/transport/registry.h"

namespace kestrine::transport {

inline constexpr std::string_view CONNECTION_LOG_TARGET = "kestrine_transport::connection";
inline constexpr std::uint64_t MAX_STORAGE_CONNECTIONS = 10;
// What `Connection::refresh` asks for.
inline constexpr std::uint32_t REFRESH_MAX_CONNECTIONS = 10;

// The repository identifier as 32 lower-case hexadecimal digits.
std::string repository_id_text(const RepositoryId& id);
bool is_zero(const RepositoryId& id);

struct RepositoryIdHash {
  std::size_t operator()(const RepositoryId& id) const noexcept;
};

// The key of a session pool: (repository id, name).
struct SessionKey {
  RepositoryId repository_id{};
  std::string name;
  friend bool operator==(const SessionKey&, const SessionKey&) = default;
};
struct SessionKeyHash {
  std::size_t operator()(const SessionKey& key) const noexcept;
};

// The credentials a call supplied, shared by the connection and its clients.
// Each adoption of a different pair moves the generation up by one and wakes
// every watcher.
class SuppliedCredentials {
 public:
  struct Pair {
    std::string identity_token;
    std::string access_token;
    friend bool operator==(const Pair&, const Pair&) = default;
  };

  SuppliedCredentials(std::string identity_token, std::string access_token);

  Pair get() const;
  bool has_any() const;
  std::uint64_t generation() const { return generation_.get(); }
  // The pair now, and a receiver that wakes on later adoptions only.
  std::pair<Pair, vellumo::common::async::WatchReceiver<std::uint64_t>> watch() const;
  // Both empty: nothing. The same pair: nothing. Otherwise the pair is
  // replaced as a whole (logged at debug level) and watchers are woken.
  // Returns whether it changed.
  bool adopt(std::string identity_token, std::string access_token);

 private:
  mutable std::mutex mutex_;
  Pair pair_;
  vellumo::common::async::Watch<std::uint64_t> generation_{0};
};

// Unset, then Ready or Failed, once: the first completion wins.
class ClientCell {
 public:
  void complete(TransportOutcome<void> outcome);
  // Waits until completed (no time limit); a failure is a copy of the error.
  boost::asio::awaitable<TransportOutcome<void>> wait() const;
  std::optional<TransportOutcome<void>> peek() const;

 private:
  vellumo::common::async::Watch<std::shared_ptr<const TransportOutcome<void>>> outcome_{nullptr};
};

class RemoteSession;

// The started sessions of one (repository id, name) on one connection, handed
// out in turn.
class SessionPool {
 public:
  explicit SessionPool(std::vector<std::shared_ptr<RemoteSession>> sessions) : sessions_(std::move(sessions)) {}
  // One rotation step (shared by all threads). An empty pool is Internal
  // "empty session pool".
  TransportOutcome<std::shared_ptr<RemoteSession>> next_session();
  const std::vector<std::shared_ptr<RemoteSession>>& sessions() const { return sessions_; }

 private:
  std::vector<std::shared_ptr<RemoteSession>> sessions_;
  std::atomic<std::uint64_t> next_{0};
};

// What the session start remembers per (repository id, name): the sessions it
// started and, weakly, the pool built from them.
struct SessionRegistryEntry {
  std::vector<std::uint32_t> session_ids;
  std::vector<std::weak_ptr<RemoteStorage>> clients;
  std::weak_ptr<SessionPool> pool;
};

// The connection's open storage clients (1 to 10) and what the session start
// keeps about them.
class ConnectedStorage {
 public:
  explicit ConnectedStorage(std::vector<std::shared_ptr<RemoteStorage>> clients) : clients(std::move(clients)) {}
  const std::vector<std::shared_ptr<RemoteStorage>> clients;
  base::ShardedMap<SessionKey, SessionRegistryEntry, SessionKeyHash> registry;
  base::ShardedSet<RepositoryId, RepositoryIdHash> refused_repositories;
  base::ShardedSet<RepositoryId, RepositoryIdHash> authorized_repositories;

  // Into the authorized set, out of the refused one.
  void mark_repository_authorized(const RepositoryId& id);
};

class Connection final : public grpc::ChannelOwner, public std::enable_shared_from_this<Connection> {
 public:
  Connection(base::Url url, std::string identity, std::shared_ptr<SuppliedCredentials> credentials,
             std::shared_ptr<const TransportConnector> connector);
  // The last holder's release: the set-up's tasks are told to stop and every
  // unset cell fails with Internal "connection cancelled".
  ~Connection() override;

  const base::Url& url() const { return url_; }
  // The URL for messages and logs: without user information.
  const std::string& display_url() const { return display_url_; }
  const std::string& identity() const { return identity_; }
  const std::shared_ptr<SuppliedCredentials>& credentials() const { return credentials_; }
  const std::shared_ptr<const TransportConnector>& connector() const { return connector_; }

  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // The channel was given up: the connection is failed and evicted, so the
  // next caller builds a new one (which connects once the server is back).
  void mark_closed() override { mark_failed(); }
  // Sets `failed` once; the first caller evicts and logs "Connection to {} failed".
  void mark_failed();

  const std::shared_ptr<ClientCell> storage_cell = std::make_shared<ClientCell>();
  const std::shared_ptr<ClientCell> revision_cell = std::make_shared<ClientCell>();
  const std::shared_ptr<ClientCell> lock_cell = std::make_shared<ClientCell>();
  const std::shared_ptr<ClientCell> repository_cell = std::make_shared<ClientCell>();

  // The connected storage, or Internal "not connected".
  TransportOutcome<std::shared_ptr<ConnectedStorage>> connected_client() const;
  void set_connected_storage(std::shared_ptr<ConnectedStorage> storage);

  std::optional<EnvironmentEndpoints> environment;
  // What the server's environment says about how it wants to be used.
  std::optional<EnvironmentServerConfig> server_config;
  base::ShardedMap<RepositoryId, std::shared_ptr<RevisionClient>, RepositoryIdHash> revision_clients;
  base::ShardedMap<RepositoryId, std::shared_ptr<LockClient>, RepositoryIdHash> lock_clients;
  vellumo::common::async::AsyncMutex repository_client_lock;
  std::shared_ptr<RepositoryClient> repository_client;  // under repository_client_lock
  vellumo::common::async::AsyncMutex pending_storage_lock;
  std::optional<std::vector<std::shared_ptr<RemoteStorage>>> pending_storage;  // under pending_storage_lock

  // (repository id, name) to its live pool.
  base::ShardedMap<SessionKey, std::shared_ptr<SessionPool>, SessionKeyHash> started_sessions;
  // Stores the pool unless this very pool is stored for the key already.
  void register_session(const RepositoryId& id, const std::string& name, std::shared_ptr<SessionPool> pool);
  void remove_session(const RepositoryId& id, const std::string& name);

  // The authorizations of this connection's gRPC calls, one per key.
  AuthorizationCache authorizations;

  // Set when the connection is released: its set-up tasks complete nothing more.
  const std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

 private:
  base::Url url_;
  std::string display_url_;
  std::string identity_;
  std::shared_ptr<SuppliedCredentials> credentials_;
  std::shared_ptr<const TransportConnector> connector_;
  mutable std::mutex storage_mutex_;
  std::shared_ptr<ConnectedStorage> connected_;
  std::atomic<bool> failed_{false};
};

// ---------------------------------------------------------------------------
// The process-wide connection cache: (URL text, identity, credentials
// supplied) to a live connection.
std::shared_ptr<Connection> cached_connection(const std::string& url, const std::string& identity,
                                              bool credentials_supplied);
void cache_connection(const std::string& url, const std::string& identity, bool credentials_supplied,
                      std::shared_ptr<Connection> connection);
// Removes every entry whose value is this very connection.
void evict_connection(const Connection& connection);

// ---------------------------------------------------------------------------
// How a new connection settles its identity and pre-authorizes: the
// authentication exchange installs itself here. Without it the identity is
// the one asked for and a repository on an authenticating server is
// NotAuthenticated unless an access token was supplied.
struct IdentityRequest {
  std::string remote_host;
  std::string auth_url;
  std::string identity;
  std::string identity_token;
  std::string access_token;
  RepositoryId repository_id{};
};
struct ConnectionAuthorizer {
  std::function<boost::asio::awaitable<TransportOutcome<std::string>>(IdentityRequest)> settle_identity;
  std::function<boost::asio::awaitable<AuthOutcome<std::string>>(IdentityRequest)> exchange;
};
void set_connection_authorizer(ConnectionAuthorizer authorizer);
ConnectionAuthorizer connection_authorizer();

// ---------------------------------------------------------------------------
// The connection-level operations.

// The live connection of the remote (from the cache, or made, authorized and
// cached): an empty remote is NoRemote without touching the cache.
boost::asio::awaitable<TransportOutcome<std::shared_ptr<Connection>>> open_connection(
    RepositoryId repository_id, std::string remote_url, std::string identity, std::string identity_token,
    std::string access_token, std::uint32_t max_connections,
    ConnectorRegistry& registry = process_connector_registry());

// Reads the server's environment, settles the identity, makes the connection,
// starts its set-up and enters it into the cache.
boost::asio::awaitable<TransportOutcome<std::shared_ptr<Connection>>> authorize_connection(
    ResolvedRemote remote, std::string identity, std::string identity_token, std::string access_token,
    RepositoryId repository_id, std::uint32_t max_connections);

// The same connection while it is live; a new one once it failed.
boost::asio::awaitable<TransportOutcome<std::shared_ptr<Connection>>> refresh_connection(
    std::shared_ptr<Connection> connection, RepositoryId repository_id,
    ConnectorRegistry& registry = process_connector_registry());

// Waits for the storage clients; a failure marks the connection failed.
boost::asio::awaitable<TransportOutcome<void>> wait_connected(std::shared_ptr<Connection> connection);
boost::asio::awaitable<TransportOutcome<std::shared_ptr<RevisionClient>>> revision_client_for(
    std::shared_ptr<Connection> connection, RepositoryId repository_id);
boost::asio::awaitable<TransportOutcome<std::shared_ptr<RepositoryClient>>> repository_service_client(
    std::shared_ptr<Connection> connection);

// The set-up's number of storage connections: 0 gives 1, more than 10 gives 10.
std::uint64_t storage_connection_count(std::uint32_t max_connections);

}  // namespace kestrine::transport
