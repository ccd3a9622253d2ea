/*
 * Gives storage code a client for one repository's remote that can connect again after a failure
 * without being replaced itself. The connection object and its client share one slot, and each
 * storage call forwards to the pending session it finds there. Resolving that session for the
 * first time runs `start_from_slot`, which refreshes the connection, stores it back in the slot
 * and opens a session on it. `reset_connection` swaps in a fresh pending session, so calls under
 * way keep the old one while later calls start anew.
 */
#include "kestrine/transport/storage_connection.h"

#include <algorithm>
#include <utility>

#include "kestrine/storage/compression_encode.h"


namespace kestrine::transport {

// What the storage connection and its client share: the connection the next
// start uses and the repository's current pending session. A reset swaps in a
// new pending session, so a call that starts after it never sees the old
// session's kept outcome.
struct StorageSessionSlot {
  // Guards `connection` and `session`, which change after construction. The other fields are
  // filled in by the `StorageConnection` constructor and only read afterwards, so they need no
  // lock. It is held for a copy or a swap, never across a `co_await`.
  std::mutex mutex;
  std::shared_ptr<Connection> connection;
  std::shared_ptr<RemoteSession> session;
  RepositoryId repository_id{};
  std::string session_name;
  ConnectorRegistry* registry = nullptr;

  // Returns a handle of its own, so a reset that swaps the slot's session during the caller's
  // operation does not take the session away from it.
  std::shared_ptr<RemoteSession> current() {
    std::lock_guard lock(mutex);
    return session;
  }
  std::shared_ptr<Connection> current_connection() {
    std::lock_guard lock(mutex);
    return connection;
  }
};

namespace {

// The pending session's start: the repository's connection refreshed (the
// same one while it is live, a new one once it failed), then the next
// session of the repository's pool on it.
boost::asio::awaitable<RemoteSession::StartResult> start_from_slot(std::weak_ptr<StorageSessionSlot> weak) {
  // The slot is gone once the storage connection and its client have been released; a start that
  // runs after that answers with an error and does not connect.
  std::shared_ptr<StorageSessionSlot> slot = weak.lock();
  if (!slot) co_return std::unexpected(transport_error_internal("connection cancelled"));
  std::shared_ptr<Connection> current = slot->current_connection();
  auto refreshing = refresh_connection(std::move(current), slot->repository_id, *slot->registry);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  {
    // Stored before the session is opened, so that even when the opening fails the next start
    // refreshes this connection and not the one it replaced.
    std::lock_guard lock(slot->mutex);
    slot->connection = *refreshed;
  }
  std::shared_ptr<Connection> connection = *refreshed;
  // Copied out because the slot is let go before the next wait: a start that is still waiting for
  // its session then does not keep the slot alive.
  std::string name = slot->session_name;
  const RepositoryId id = slot->repository_id;
  slot.reset();
  auto opening = storage_session(std::move(connection), std::move(name), id);
  auto session = co_await std::move(opening);
  co_return session;
}

std::shared_ptr<RemoteSession> new_pending_session(const std::shared_ptr<StorageSessionSlot>& slot) {
  // The slot owns the pending session and the session owns this start function, so a strong
  // pointer here would close a cycle and neither would be freed.
  std::weak_ptr<StorageSessionSlot> weak = slot;
  return RemoteSession::pending([weak]() { return start_from_slot(weak); });
}

// The storage path's client: every call goes through the repository's
// current pending session (the session id it is given is that client's own,
// 0, and is not used).
class SessionStorageClient final : public storage::RemoteStorageClient {
 public:
  explicit SessionStorageClient(std::shared_ptr<StorageSessionSlot> slot) : slot_(std::move(slot)) {}

  boost::asio::awaitable<storage::TransportResult<void>> copy(std::uint32_t, base::AddressContext source_partition,
                                                              base::Address source,
                                                              base::AddressContext target_context) override {
    // Taken on each call and not once in the constructor, so a client handed out before a reset
    // uses the new session on its next call.
    std::shared_ptr<RemoteSession> session = slot_->current();
    auto call = session_copy(std::move(session), source_partition, source, target_context);
    co_return co_await std::move(call);
  }
  boost::asio::awaitable<storage::TransportResult<void>> put(std::uint32_t, base::Address address,
                                                             base::Fragment fragment,
                                                             io::SharedBytes payload) override {
    std::shared_ptr<RemoteSession> session = slot_->current();
    auto call = session_put(std::move(session), address, fragment, std::move(payload));
    co_return co_await std::move(call);
  }
  boost::asio::awaitable<storage::TransportResult<void>> put_resolved(std::uint32_t, base::Hash marker,
                                                                      base::Address address, base::Fragment fragment,
                                                                      io::SharedBytes payload) override {
    std::shared_ptr<RemoteSession> session = slot_->current();
    auto call = session_put_resolved(std::move(session), marker, address, fragment, std::move(payload));
    co_return co_await std::move(call);
  }
  boost::asio::awaitable<storage::TransportResult<storage::RemoteFragment>> get(std::uint32_t,
                                                                                base::Address address) override {
    std::shared_ptr<RemoteSession> session = slot_->current();
    auto call = session_get(std::move(session), address);
    co_return co_await std::move(call);
  }
  boost::asio::awaitable<storage::TransportResult<storage::RemoteFragment>> get_alternate(
      std::uint32_t, base::Address address) override {
    std::shared_ptr<RemoteSession> session = slot_->current();
    auto call = session_get_alternate(std::move(session), address);
    co_return co_await std::move(call);
  }
  boost::asio::awaitable<storage::TransportResult<storage::RemoteVerifyAnswer>> verify(std::uint32_t,
                                                                                       base::Address address,
                                                                                       bool heal) override {
    std::shared_ptr<RemoteSession> session = slot_->current();
    auto call = session_verify(std::move(session), address, heal);
    co_return co_await std::move(call);
  }

 private:
  // Shared, so a client that storage code still holds keeps its slot after the `StorageConnection`
  // is destroyed.
  std::shared_ptr<StorageSessionSlot> slot_;
};

// The id must have room for all of the partition's bytes, since `std::copy` does not check the
// target; bytes it does not reach stay zero.
RepositoryId repository_id_of(const base::AddressContext& partition) {
  RepositoryId id{};
  std::copy(partition.bytes.begin(), partition.bytes.end(), id.begin());
  return id;
}

}  // namespace

StorageConnection::StorageConnection(std::shared_ptr<Connection> connection, RepositoryId repository_id,
                                     std::string session_name, ConnectorRegistry& registry)
    : slot_(std::make_shared<StorageSessionSlot>()) {
  slot_->connection = std::move(connection);
  slot_->repository_id = repository_id;
  slot_->session_name = std::move(session_name);
  slot_->registry = &registry;
  // Starts nothing yet: the start function runs when a call first resolves the session, by which
  // time the slot is complete.
  slot_->session = new_pending_session(slot_);
  client_ = std::make_shared<SessionStorageClient>(slot_);
}

StorageConnection::~StorageConnection() = default;

// Never empty, and no sign that the remote can be reached. The 0 only fills the id field, which
// `SessionStorageClient` ignores.
std::optional<storage::RemoteSession> StorageConnection::established_session() const {
  return storage::RemoteSession{client_, 0};
}

boost::asio::awaitable<storage::TransportResult<storage::PendingRemoteSession>> StorageConnection::start_session() {
  co_return storage::PendingRemoteSession{storage::RemoteSession{client_, 0}};
}

boost::asio::awaitable<storage::TransportResult<void>> StorageConnection::ensure_repository_access(
    base::AddressContext partition) {
  std::shared_ptr<RemoteSession> session = slot_->current();
  auto asking = has_repository_access(std::move(session), repository_id_of(partition));
  const bool allowed = co_await std::move(asking);
  if (!allowed) co_return std::unexpected(transport_error_not_authorized());
  co_return storage::TransportResult<void>{};
}

void StorageConnection::reset_connection() {
  std::shared_ptr<RemoteSession> replaced;
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(slot_->mutex);
    // Moved out rather than overwritten, so that the old session is not released under the lock.
    // If this is its last handle, it is destroyed at the end, after the connection's table is
    // emptied.
    replaced = std::move(slot_->session);
    slot_->session = new_pending_session(slot_);
    connection = slot_->connection;
  }
  // As a session reset does: the connection's started-session table is
  // emptied, so that pools nobody else holds go with the old session and the
  // next start opens new sessions.
  if (connection) connection->started_sessions.clear();
  replaced.reset();
}

std::shared_ptr<Connection> StorageConnection::connection() const { return slot_->current_connection(); }

std::shared_ptr<RemoteSession> StorageConnection::session() const { return slot_->current(); }

boost::asio::awaitable<TransportOutcome<std::shared_ptr<StorageConnection>>> connect_storage_remote(
    RemoteConnectRequest request, ConnectorRegistry& registry) {
  // `repository_id` and `session_name` are needed again for the result, so they are not moved out
  // with the other settings.
  auto opening = open_connection(request.repository_id, std::move(request.remote_url), std::move(request.identity),
                                 std::move(request.identity_token), std::move(request.access_token),
                                 request.max_connections, registry);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The first preference of 1, 2 or 4 any connection states becomes the
  // process's payload compression; others and later ones change nothing.
  const auto& config = (*opened)->server_config;
  // The server may state no configuration or no mode. A zero or negative value is dropped before
  // the cast, which would turn -1 into 4294967295.
  if (config && config->compression_mode && *config->compression_mode > 0) {
    (void)storage::set_preferred_compression_mode(static_cast<std::uint32_t>(*config->compression_mode));
  }
  co_return std::make_shared<StorageConnection>(std::move(*opened), request.repository_id,
                                                std::move(request.session_name), registry);
}

}  // namespace kestrine::transport
