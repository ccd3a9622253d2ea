// The storage path's view of a repository's remote, made of the transport's
// connection and sessions. One `StorageConnection` serves one opened
// repository: its storage client is a pending session whose start takes the
// repository's connection (the same one while it is live, a new one once it
// failed), waits for its storage clients and hands out the next session of the
// repository's pool. Nothing connects before the first storage call needs it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kestrine/storage/remote_connection.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/session/session.h"

namespace kestrine::transport {

// What a repository open hands the transport to reach its remote.
struct RemoteConnectRequest {
  std::string remote_url;
  RepositoryId repository_id{};
  std::string identity;
  std::string identity_token;
  std::string access_token;
  std::uint32_t max_connections = 0;
  // The text the repository's sessions are started with.
  std::string session_name;
};

struct StorageSessionSlot;

class StorageConnection final : public storage::RemoteConnection {
 public:
  // `registry` must outlive the connection (the process registry does).
  StorageConnection(std::shared_ptr<Connection> connection, RepositoryId repository_id, std::string session_name,
                    ConnectorRegistry& registry = process_connector_registry());

  // Always the pending session's client: it resolves, and so connects, on its
  // first call; a failed start is answered by that call.
  std::optional<storage::RemoteSession> established_session() const override;
  boost::asio::awaitable<storage::TransportResult<storage::PendingRemoteSession>> start_session() override;
  // True for the repository itself; otherwise the connection's check of the
  // other repository (a refusal is remembered): NotAuthorized "Not authorized
  // to access repository" when refused.
  boost::asio::awaitable<storage::TransportResult<void>> ensure_repository_access(
      base::AddressContext partition) override;
  // Forgets the started session, so that the next call refreshes the
  // connection (a new one once it failed) and starts again.
  void reset_connection() override;

  // The connection the next start uses (it moves on after a refresh).
  std::shared_ptr<Connection> connection() const;
  // The same connection, for the remote's revision, admin and lock services.
  std::shared_ptr<Connection> service_connection() const override { return connection(); }
  // The repository's current pending session.
  std::shared_ptr<RemoteSession> session() const;
  ~StorageConnection() override;

 private:
  std::shared_ptr<StorageSessionSlot> slot_;
  std::shared_ptr<storage::RemoteStorageClient> client_;
};

// The connection of a repository's remote: `open_connection` with the
// request's settings, and over it the storage path's connection. The server's
// stated compression preference is adopted for the process (once).
boost::asio::awaitable<TransportOutcome<std::shared_ptr<StorageConnection>>> connect_storage_remote(
    RemoteConnectRequest request, ConnectorRegistry& registry = process_connector_registry());

}  // namespace kestrine::transport
