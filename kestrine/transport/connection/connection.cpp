/*
 * Opens, shares and retires connections to remote servers. open_connection turns the remote text
 * into a normalised URL and asks the cache for a live connection under that URL, the identity and
 * whether credentials were supplied; on a miss authorize_connection makes one. Set-up results
 * arrive through once-completed cells: the functions that hand out clients wait on the matching
 * cell first and mark the connection failed if it holds an error. A failed connection leaves the
 * cache and its session pools are dropped, so later look-ups pass it by. The cache and the
 * authorizer are process-wide, each behind its own mutex.
 */
#include "kestrine/transport/connection/connection.h"

#include <algorithm>
#include <shared_mutex>
#include <cstring>

#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/base/types.h"
#include "kestrine/transport/grpc/settings.h"
#include "kestrine/transport/service_calls/service_calls.h"

namespace kestrine::transport {

using base::LogLevel;

std::string repository_id_text(const RepositoryId& id) { return base::fmt_hex(id); }

bool is_zero(const RepositoryId& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// Reads bytes 0 to 7 and 8 to 15 through memcpy, so the id needs no particular alignment. The
// shifts fold high bits into the low ones, which helps tables that pick a bucket from the low
// bits. The result depends on byte order, so it is good within a process but not as a stored
// value.
std::size_t RepositoryIdHash::operator()(const RepositoryId& id) const noexcept {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::memcpy(&low, id.data(), 8);
  std::memcpy(&high, id.data() + 8, 8);
  std::uint64_t mixed = low ^ (high * 0x9E3779B97F4A7C15ull);
  mixed ^= mixed >> 29;
  mixed *= 0xBF58476D1CE4E5B9ull;
  mixed ^= mixed >> 32;
  return static_cast<std::size_t>(mixed);
}

std::size_t SessionKeyHash::operator()(const SessionKey& key) const noexcept {
  return RepositoryIdHash{}(key.repository_id) ^ (std::hash<std::string>{}(key.name) * 31);
}

// ---------------------------------------------------------------------------

SuppliedCredentials::SuppliedCredentials(std::string identity_token, std::string access_token)
    : pair_{std::move(identity_token), std::move(access_token)} {}

// Copies both tokens under one lock, so a caller cannot see the identity token of one adoption
// with the access token of another.
SuppliedCredentials::Pair SuppliedCredentials::get() const {
  std::lock_guard lock(mutex_);
  return pair_;
}

bool SuppliedCredentials::has_any() const {
  std::lock_guard lock(mutex_);
  return !pair_.identity_token.empty() || !pair_.access_token.empty();
}

std::pair<SuppliedCredentials::Pair, vellumo::common::async::WatchReceiver<std::uint64_t>>
SuppliedCredentials::watch() const {
  // An adoption stores its pair under this same lock before it moves the generation. A receiver
  // made here therefore either comes with the new pair or is woken for it, and no adoption is
  // missed.
  std::lock_guard lock(mutex_);
  return {pair_, generation_.subscribe()};
}

bool SuppliedCredentials::adopt(std::string identity_token, std::string access_token) {
  // A call without credentials must not wipe those an earlier call supplied. One empty token is
  // different: after ("a", "b"), adopting ("c", "") leaves ("c", ""), and "b" is gone.
  if (identity_token.empty() && access_token.empty()) {
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    if (pair_.identity_token == identity_token && pair_.access_token == access_token) {
      return false;
    }
    base::kestrine_log(LogLevel::Debug, CONNECTION_LOG_TARGET, "Adopting the credentials supplied for this call");
    pair_ = Pair{std::move(identity_token), std::move(access_token)};
  }
  // Comes after the pair is stored, so a watcher woken by the new generation already finds the new
  // pair through get().
  generation_.modify([](std::uint64_t& generation) {
    ++generation;
    return true;
  });
  return true;
}

// ---------------------------------------------------------------------------

void ClientCell::complete(TransportOutcome<void> outcome) {
  auto stored = std::make_shared<const TransportOutcome<void>>(std::move(outcome));
  outcome_.modify([&](std::shared_ptr<const TransportOutcome<void>>& slot) {
    // A filled slot is left alone, so a late completion is dropped. This lets the destructor of
    // Connection complete all four cells without looking: one that is already ready keeps its
    // result.
    if (slot) {
      return false;
    }
    slot = std::move(stored);
    return true;
  });
}

boost::asio::awaitable<TransportOutcome<void>> ClientCell::wait() const {
  auto receiver = outcome_.subscribe();
  auto completed = [](const std::shared_ptr<const TransportOutcome<void>>& slot) { return slot != nullptr; };
  auto wait_until_awaitable = receiver.wait_until(completed);
  auto done = co_await std::move(wait_until_awaitable);
  // The wait ended without a completed value, which is reported as an ordinary error so that
  // callers handle it like a failed set-up.
  if (!done) {
    co_return std::unexpected(transport_error_internal("connection cancelled"));
  }
  // The first dereference gives the shared slot, the second the outcome in it. The outcome is
  // copied because other waiters read the same one.
  co_return **done;
}

std::optional<TransportOutcome<void>> ClientCell::peek() const {
  auto slot = outcome_.get();
  if (!slot) {
    return std::nullopt;
  }
  return *slot;
}

// ---------------------------------------------------------------------------

TransportOutcome<std::shared_ptr<RemoteSession>> SessionPool::next_session() {
  // Must come before the modulo below, which would divide by zero on an empty pool.
  if (sessions_.empty()) {
    return std::unexpected(transport_error_internal("empty session pool"));
  }
  // With three sessions, turns 0, 1, 2, 3 pick sessions 0, 1, 2, 0. Relaxed order is enough: the
  // counter only has to give each caller its own turn, and the vector does not change after
  // construction.
  const std::uint64_t turn = next_.fetch_add(1, std::memory_order_relaxed);
  return sessions_[static_cast<std::size_t>(turn % sessions_.size())];
}

void ConnectedStorage::mark_repository_authorized(const RepositoryId& id) {
  // Inserted before the erase, so a refused repository that becomes authorized is briefly in both
  // sets rather than in neither.
  authorized_repositories.insert(id);
  refused_repositories.erase(id);
}

// ---------------------------------------------------------------------------

Connection::Connection(base::Url url, std::string identity, std::shared_ptr<SuppliedCredentials> credentials,
                       std::shared_ptr<const TransportConnector> connector)
    : url_(std::move(url)),
      display_url_(grpc::redacted_remote(url_.as_string())),
      identity_(std::move(identity)),
      credentials_(std::move(credentials)),
      connector_(std::move(connector)) {
  // The revision code reaches this connection's services through the table.
  install_grpc_service_calls();
}

Connection::~Connection() {
  failed_.store(true, std::memory_order_release);
  // The flag lives in its own shared allocation, so a task that kept a copy of the pointer can
  // still read it after this object is gone. It is set before the cells are completed.
  cancelled->store(true, std::memory_order_release);
  for (const auto& cell : {storage_cell, revision_cell, lock_cell, repository_cell}) {
    cell->complete(std::unexpected(transport_error_internal("connection cancelled")));
  }
}

void Connection::mark_failed() {
  // The exchange lets exactly one caller through, so eviction and the warning happen once however
  // many waiters report the same failure.
  if (failed_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  // failed_ is already set here, so a look-up that runs before the eviction finishes skips this
  // connection, whether it finds it in the map or in a thread's memo.
  evict_connection(*this);
  base::kestrine_log(LogLevel::Warn, CONNECTION_LOG_TARGET, "Connection to {} failed", display_url_);
}

TransportOutcome<std::shared_ptr<ConnectedStorage>> Connection::connected_client() const {
  std::lock_guard lock(storage_mutex_);
  if (!connected_) {
    return std::unexpected(transport_error_internal("not connected"));
  }
  return connected_;
}

void Connection::set_connected_storage(std::shared_ptr<ConnectedStorage> storage) {
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // old storage is torn down with storage_mutex_ already released.
  std::shared_ptr<ConnectedStorage> previous;
  std::lock_guard lock(storage_mutex_);
  previous = std::exchange(connected_, std::move(storage));
}

void Connection::register_session(const RepositoryId& id, const std::string& name,
                                  std::shared_ptr<SessionPool> pool) {
  SessionKey key{id, name};
  if (auto stored = started_sessions.find(key); stored && *stored == pool) {
    return;
  }
  started_sessions.insert_or_assign(std::move(key), std::move(pool));
}

// Drops the table's reference only; whoever still holds the pool can go on using it.
void Connection::remove_session(const RepositoryId& id, const std::string& name) {
  started_sessions.erase(SessionKey{id, name});
}

// ---------------------------------------------------------------------------

namespace {

using CacheKey = std::tuple<std::string, std::string, bool>;

// Look-ups share the lock; every change moves the epoch, so that a thread's
// memo of its last hit stays valid exactly as long as nothing changed.
struct ConnectionCache {
  std::shared_mutex mutex;
  std::map<CacheKey, std::shared_ptr<Connection>> entries;
  // Starts at 1 while a fresh CacheMemo has 0, so a thread that has remembered nothing cannot
  // match.
  std::atomic<std::uint64_t> epoch{1};
};

// Allocated once and not freed, so no destructor runs at exit and threads still running then can
// go on using the cache.
ConnectionCache& connection_cache() {
  static ConnectionCache* cache = new ConnectionCache();
  return *cache;
}

// A started session holds its connection and the connection's table holds the
// pools of its started sessions: while the connection is cached, the cache
// keeps both alive anyway. Once no cache entry names the connection, the table
// lets go of its pools, so that sessions nobody else holds end on the server
// and the connection goes with its last outside holder. A holder that still
// asks for sessions opens new ones.
std::shared_ptr<Connection> slot_holder_of(const ConnectionCache& cache, const Connection& connection) {
  // The caller holds the cache mutex. One connection may be stored under several keys, so the
  // values are scanned by address.
  for (const auto& [key, held] : cache.entries) {
    if (held.get() == &connection) return held;
  }
  return nullptr;
}

// Called after the cache mutex is released, because dropping pools may run the destructors of
// their sessions.
void release_started_sessions(Connection& connection) { connection.started_sessions.clear(); }

struct CacheMemo {
  std::uint64_t epoch = 0;
  std::string url;
  std::string identity;
  bool supplied = false;
  // Weak, so an idle thread's memo does not keep a connection alive after the cache and its users
  // let go.
  std::weak_ptr<Connection> connection;
};
thread_local CacheMemo cache_memo;

std::shared_ptr<Connection> remembered(const std::string& url, const std::string& identity, bool supplied,
                                       std::uint64_t epoch) {
  CacheMemo& memo = cache_memo;
  if (memo.epoch != epoch || memo.supplied != supplied || memo.url != url || memo.identity != identity) {
    return nullptr;
  }
  auto connection = memo.connection.lock();
  // The epoch alone is not enough: mark_failed sets the flag before the eviction moves the epoch,
  // and in between the memo still matches.
  if (!connection || connection->failed()) {
    return nullptr;
  }
  return connection;
}

void remember(const std::string& url, const std::string& identity, bool supplied, std::uint64_t epoch,
              const std::shared_ptr<Connection>& connection) {
  CacheMemo& memo = cache_memo;
  memo.epoch = epoch;
  memo.url = url;
  memo.identity = identity;
  memo.supplied = supplied;
  memo.connection = connection;
}

// The rules of a look-up over the entries; a failed exact entry is reported
// for removal.
std::shared_ptr<Connection> find_live(ConnectionCache& cache, const std::string& url, const std::string& identity,
                                      bool supplied, bool& failed_exact) {
  failed_exact = false;
  auto found = cache.entries.find(CacheKey{url, identity, supplied});
  if (found != cache.entries.end()) {
    if (!found->second->failed()) {
      return found->second;
    }
    failed_exact = true;
  }
  // Only a call with neither identity nor credentials may borrow another entry. It gets the first
  // live one for the URL in key order that was made without supplied credentials: with identities
  // "a" and "b" cached, that is "a", or "b" once "a" has failed.
  if (!identity.empty() || supplied) {
    return nullptr;
  }
  for (const auto& [key, connection] : cache.entries) {
    if (std::get<0>(key) == url && !std::get<2>(key) && !connection->failed()) {
      return connection;
    }
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<Connection> cached_connection(const std::string& url, const std::string& identity,
                                              bool credentials_supplied) {
  ConnectionCache& cache = connection_cache();
  // Fast path: if the epoch still equals the memo's, the last hit is returned without taking the
  // mutex.
  const std::uint64_t epoch = cache.epoch.load(std::memory_order_acquire);
  if (auto hit = remembered(url, identity, credentials_supplied, epoch)) {
    return hit;
  }
  bool failed_exact = false;
  std::shared_ptr<Connection> live;
  // The epoch is read under the lock, so it is the one of the state seen.
  std::uint64_t seen = 0;
  {
    std::shared_lock lock(cache.mutex);
    live = find_live(cache, url, identity, credentials_supplied, failed_exact);
    seen = cache.epoch.load(std::memory_order_acquire);
  }
  std::shared_ptr<Connection> removed;
  if (failed_exact) {
    // A shared lock cannot be upgraded, so it was released first. Another thread may have removed
    // or replaced the entry since, hence the new find and the second failed() check.
    std::unique_lock lock(cache.mutex);
    auto found = cache.entries.find(CacheKey{url, identity, credentials_supplied});
    if (found != cache.entries.end() && found->second->failed()) {
      removed = std::move(found->second);
      cache.entries.erase(found);
      cache.epoch.fetch_add(1, std::memory_order_acq_rel);
      // Another key still names this connection, so its pools stay. The reset cannot destroy it
      // here, since that entry holds a reference.
      if (slot_holder_of(cache, *removed)) removed.reset();
    }
    // Looks again, because a replacement may have been cached between the two locks.
    live = find_live(cache, url, identity, credentials_supplied, failed_exact);
    seen = cache.epoch.load(std::memory_order_acquire);
  }
  if (removed) {
    release_started_sessions(*removed);
  }
  if (live) {
    // Stored with the epoch seen under the lock. If the cache changed after that, the epochs
    // differ and the memo is ignored.
    remember(url, identity, credentials_supplied, seen, live);
  }
  return live;
}

void cache_connection(const std::string& url, const std::string& identity, bool credentials_supplied,
                      std::shared_ptr<Connection> connection) {
  ConnectionCache& cache = connection_cache();
  std::shared_ptr<Connection> previous;
  std::unique_lock lock(cache.mutex);
  // A missing key gives an empty slot, and previous is then null.
  auto& slot = cache.entries[CacheKey{url, identity, credentials_supplied}];
  previous = std::exchange(slot, std::move(connection));
  cache.epoch.fetch_add(1, std::memory_order_acq_rel);
  // Storing the same connection again, or one still cached under another key, must not clear its
  // sessions.
  const bool previous_left = previous && previous != slot && !slot_holder_of(cache, *previous);
  lock.unlock();
  if (previous_left) {
    release_started_sessions(*previous);
  }
}

void evict_connection(const Connection& connection) {
  ConnectionCache& cache = connection_cache();
  std::vector<std::shared_ptr<Connection>> removed;
  std::unique_lock lock(cache.mutex);
  for (auto it = cache.entries.begin(); it != cache.entries.end();) {
    if (it->second.get() == &connection) {
      // Moved out so that no connection is destroyed under the mutex and this one lives until its
      // pools are cleared. All the pointers are equal, so clearing through the front one is
      // enough.
      removed.push_back(std::move(it->second));
      it = cache.entries.erase(it);
    } else {
      ++it;
    }
  }
  cache.epoch.fetch_add(1, std::memory_order_acq_rel);
  lock.unlock();
  if (!removed.empty()) {
    release_started_sessions(*removed.front());
  }
}

// ---------------------------------------------------------------------------

namespace {

std::mutex authorizer_mutex;

boost::asio::awaitable<TransportOutcome<std::string>> identity_as_asked(IdentityRequest request) {
  co_return std::move(request.identity);
}

boost::asio::awaitable<AuthOutcome<std::string>> supplied_access_only(IdentityRequest request) {
  if (!request.access_token.empty()) {
    co_return std::move(request.access_token);
  }
  co_return std::unexpected(AuthError::make(error_set::NotAuthenticated{}));
}

// Callers hold authorizer_mutex. Until another authorizer is installed, the slot holds the two
// defaults above.
ConnectionAuthorizer& authorizer_slot() {
  static ConnectionAuthorizer* slot = new ConnectionAuthorizer{identity_as_asked, supplied_access_only};
  return *slot;
}

}  // namespace

void set_connection_authorizer(ConnectionAuthorizer authorizer) {
  std::lock_guard lock(authorizer_mutex);
  authorizer_slot() = std::move(authorizer);
}

// Returns a copy, so the functions run without the mutex and a later installation does not change
// an exchange under way.
ConnectionAuthorizer connection_authorizer() {
  std::lock_guard lock(authorizer_mutex);
  return authorizer_slot();
}

namespace {

// A remote text this thread resolved, and its normalised URL (a pure function
// of the text; the scheme was registered, and registrations are never removed).
struct RemoteMemo {
  std::string text;
  std::string normalized;
};
thread_local RemoteMemo remote_memo;

const std::string* remembered_remote(const std::string& text) {
  // An empty normalised URL means nothing is remembered yet; without this test an empty remote
  // text would match a fresh memo. The pointer returned is good until this thread's next
  // remember_remote.
  if (remote_memo.normalized.empty() || remote_memo.text != text) {
    return nullptr;
  }
  return &remote_memo.normalized;
}

void remember_remote(const std::string& text, const std::string& normalized) {
  remote_memo.text = text;
  remote_memo.normalized = normalized;
}

}  // namespace

std::uint64_t storage_connection_count(std::uint32_t max_connections) {
  return std::clamp<std::uint64_t>(max_connections, 1, MAX_STORAGE_CONNECTIONS);
}

boost::asio::awaitable<TransportOutcome<std::shared_ptr<Connection>>> open_connection(
    RepositoryId repository_id, std::string remote_url, std::string identity, std::string identity_token,
    std::string access_token, std::uint32_t max_connections, ConnectorRegistry& registry) {
  // Worked out before the tokens are moved from; it is part of the cache key.
  const bool supplied = !identity_token.empty() || !access_token.empty();
  // The common path: a text this thread resolved before, and a live cached
  // connection for it.
  if (const std::string* normalized = remembered_remote(remote_url)) {
    if (auto cached = cached_connection(*normalized, identity, supplied)) {
      // A call without an identity leaves the cached connection's credentials as they are. The
      // tokens are moved only on this returning path, so they are intact for the steps below after
      // a miss.
      if (!identity.empty()) {
        cached->credentials()->adopt(std::move(identity_token), std::move(access_token));
      }
      co_return cached;
    }
  }
  auto resolved = resolve_remote_url(remote_url, registry);
  if (!resolved) {
    co_return std::unexpected(std::move(resolved.error()));
  }
  remember_remote(remote_url, resolved->url.as_string());
  // Needed even for a text new to this thread: another spelling or another thread may have cached
  // the same normalised URL.
  if (auto cached = cached_connection(resolved->url.as_string(), identity, supplied)) {
    if (!identity.empty()) {
      cached->credentials()->adopt(std::move(identity_token), std::move(access_token));
    }
    co_return cached;
  }
  auto authorize_connection_awaitable = authorize_connection(std::move(*resolved), std::move(identity),
                                                             std::move(identity_token), std::move(access_token),
                                                             repository_id, max_connections);
  auto made = co_await std::move(authorize_connection_awaitable);
  co_return made;
}

boost::asio::awaitable<TransportOutcome<std::shared_ptr<Connection>>> refresh_connection(
    std::shared_ptr<Connection> connection, RepositoryId repository_id, ConnectorRegistry& registry) {
  SuppliedCredentials::Pair pair = connection->credentials()->get();
  std::string url = connection->url().as_string();
  std::string identity = connection->identity();
  // Everything needed has been copied, so this reference goes before the wait and does not keep a
  // failed connection alive. Whether the old one is still good is left to the cache look-up in
  // open_connection.
  connection.reset();
  auto open_connection_awaitable = open_connection(repository_id, std::move(url), std::move(identity),
                                                   std::move(pair.identity_token), std::move(pair.access_token),
                                                   REFRESH_MAX_CONNECTIONS, registry);
  auto refreshed = co_await std::move(open_connection_awaitable);
  co_return refreshed;
}

// Taking the pointer by value keeps the connection alive during the wait and through mark_failed,
// whose eviction drops the cache's references.
boost::asio::awaitable<TransportOutcome<void>> wait_connected(std::shared_ptr<Connection> connection) {
  auto ready = co_await connection->storage_cell->wait();
  if (!ready) {
    connection->mark_failed();
  }
  co_return ready;
}

boost::asio::awaitable<TransportOutcome<std::shared_ptr<RevisionClient>>> revision_client_for(
    std::shared_ptr<Connection> connection, RepositoryId repository_id) {
  auto ready = co_await connection->revision_cell->wait();
  if (!ready) {
    connection->mark_failed();
    co_return std::unexpected(std::move(ready.error()));
  }
  if (auto found = connection->revision_clients.find(repository_id)) {
    co_return *found;
  }
  // Weak because the client is stored in the connection's own table: a strong pointer back would
  // form a cycle and neither would be released.
  std::weak_ptr<Connection> owner = connection;
  std::string service_url = connection->url().as_string();
  // The environment's revision URL wins only when present and not empty; otherwise the service is
  // reached at the connection's own URL.
  if (connection->environment && connection->environment->revision_url &&
      !connection->environment->revision_url->empty()) {
    service_url = *connection->environment->revision_url;
  }
  std::string auth_url;
  if (connection->environment && connection->environment->auth_url) {
    auth_url = *connection->environment->auth_url;
  }
  auto made = connection->connector()->revision_client(std::move(owner), std::move(service_url), std::move(auth_url),
                                                       connection->identity(), repository_id,
                                                       connection->credentials());
  auto client = co_await std::move(made);
  // Failing to make one repository's client is returned to the caller but, unlike a failed cell,
  // does not mark the shared connection failed.
  if (!client) {
    co_return std::unexpected(std::move(client.error()));
  }
  connection->revision_clients.insert_or_assign(repository_id, *client);
  co_return std::move(*client);
}

boost::asio::awaitable<TransportOutcome<std::shared_ptr<RepositoryClient>>> repository_service_client(
    std::shared_ptr<Connection> connection) {
  auto ready = co_await connection->repository_cell->wait();
  if (!ready) {
    connection->mark_failed();
    co_return std::unexpected(std::move(ready.error()));
  }
  auto guard = co_await connection->repository_client_lock.lock();
  // The cell can be ready with no client set; that gives an error here and leaves the connection
  // live.
  if (!connection->repository_client) {
    co_return std::unexpected(transport_error_internal("not connected"));
  }
  co_return connection->repository_client;
}

}  // namespace kestrine::transport
