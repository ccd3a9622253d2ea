// Connectors: what builds the connections and service clients for one kind of
// remote. A connector is stateless and shared; it receives the whole remote URL
// and picks the secured form of its transport from the scheme itself.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/url.h"
#include "kestrine/error-set/sets.h"

namespace kestrine::transport {

using error_set::TransportError;

// The remote's storage connection and its service clients. Their transports
// define them; until then they are only named.
class StorageConnection;
class RevisionClient;
class RepositoryClient;
class AdminClient;
class LockClient;
class EnvironmentClient;

template <class T>
using TransportResult = boost::asio::awaitable<std::expected<std::shared_ptr<T>, TransportError>>;

class TransportConnector {
 public:
  virtual ~TransportConnector() = default;

  // The remote's storage connection.
  virtual TransportResult<StorageConnection> connect_storage(const base::Url& remote) const = 0;
  virtual TransportResult<RevisionClient> revision_client(const base::Url& remote) const = 0;
  virtual TransportResult<RepositoryClient> repository_client(const base::Url& remote) const = 0;
  // The administration service (obliterate).
  virtual TransportResult<AdminClient> admin_client(const base::Url& remote) const = 0;
  virtual TransportResult<LockClient> lock_client(const base::Url& remote) const = 0;
  virtual TransportResult<EnvironmentClient> environment_client(const base::Url& remote) const = 0;
};

// The five service clients, the same gRPC clients for every connector.
class ServiceClientConnector : public TransportConnector {
 public:
  TransportResult<RevisionClient> revision_client(const base::Url& remote) const override;
  TransportResult<RepositoryClient> repository_client(const base::Url& remote) const override;
  TransportResult<AdminClient> admin_client(const base::Url& remote) const override;
  TransportResult<LockClient> lock_client(const base::Url& remote) const override;
  TransportResult<EnvironmentClient> environment_client(const base::Url& remote) const override;
};

// Storage over the QUIC storage protocol; the other services over gRPC.
class QuicConnector final : public ServiceClientConnector {
 public:
  TransportResult<StorageConnection> connect_storage(const base::Url& remote) const override;
};

// Everything over gRPC.
class GrpcConnector final : public ServiceClientConnector {
 public:
  TransportResult<StorageConnection> connect_storage(const base::Url& remote) const override;
};

// Opens the QUIC storage connection to the remote (QuicConnector's
// connect_storage). Until the QUIC transport exists it answers Internal
// "not connected".
TransportResult<StorageConnection> quic_connect(const base::Url& remote);

}  // namespace kestrine::transport
