// Connectors: what builds the storage client and the service clients for one
// kind of remote. A connector is stateless and shared. Every operation first
// receives a weak reference to the connection that will own the client (empty
// for the environment client, which is made before any connection exists).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/url.h"
#include "kestrine/error-set/sets.h"

namespace kestrine::transport {

using error_set::TransportError;

// 16 bytes; all zero stands for no repository.
using RepositoryId = std::array<std::uint8_t, 16>;

class Connection;
class SuppliedCredentials;
// The storage client interface (connection/remote_storage.h).
class RemoteStorage;
// The service clients; the environment client is the gRPC one
// (grpc/environment_client.h), the others come with their services.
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

  // The remote's storage client, the `index`-th of the connection (from 0).
  virtual TransportResult<RemoteStorage> connect(std::weak_ptr<Connection> owner, std::string service_url,
                                                 std::string auth_url, std::string identity,
                                                 RepositoryId repository_id, std::uint64_t index,
                                                 std::shared_ptr<SuppliedCredentials> credentials) const = 0;
  virtual TransportResult<RevisionClient> revision_client(std::weak_ptr<Connection> owner, std::string service_url,
                                                          std::string auth_url, std::string identity,
                                                          RepositoryId repository_id,
                                                          std::shared_ptr<SuppliedCredentials> credentials) const = 0;
  virtual TransportResult<RepositoryClient> repository_client(
      std::weak_ptr<Connection> owner, std::string service_url, std::string auth_url, std::string identity,
      std::shared_ptr<SuppliedCredentials> credentials) const = 0;
  // The administration service (obliterate).
  virtual TransportResult<AdminClient> admin_client(std::weak_ptr<Connection> owner, std::string service_url,
                                                    std::string auth_url, std::string identity,
                                                    RepositoryId repository_id,
                                                    std::shared_ptr<SuppliedCredentials> credentials) const = 0;
  virtual TransportResult<LockClient> lock_client(std::weak_ptr<Connection> owner, std::string service_url,
                                                  std::string auth_url, std::string identity,
                                                  RepositoryId repository_id,
                                                  std::shared_ptr<SuppliedCredentials> credentials) const = 0;
  virtual TransportResult<EnvironmentClient> environment_client(std::weak_ptr<Connection> owner,
                                                                std::string remote) const = 0;
};

// The five service clients, the same gRPC clients for every connector: each
// opens the remote's shared channel; all but the environment client then
// authorize it (in the owning connection's cache) for the repository, the
// repository client for none.
class ServiceClientConnector : public TransportConnector {
 public:
  TransportResult<RevisionClient> revision_client(std::weak_ptr<Connection> owner, std::string service_url,
                                                  std::string auth_url, std::string identity,
                                                  RepositoryId repository_id,
                                                  std::shared_ptr<SuppliedCredentials> credentials) const override;
  TransportResult<RepositoryClient> repository_client(
      std::weak_ptr<Connection> owner, std::string service_url, std::string auth_url, std::string identity,
      std::shared_ptr<SuppliedCredentials> credentials) const override;
  TransportResult<AdminClient> admin_client(std::weak_ptr<Connection> owner, std::string service_url,
                                            std::string auth_url, std::string identity, RepositoryId repository_id,
                                            std::shared_ptr<SuppliedCredentials> credentials) const override;
  TransportResult<LockClient> lock_client(std::weak_ptr<Connection> owner, std::string service_url,
                                          std::string auth_url, std::string identity, RepositoryId repository_id,
                                          std::shared_ptr<SuppliedCredentials> credentials) const override;
  TransportResult<EnvironmentClient> environment_client(std::weak_ptr<Connection> owner,
                                                        std::string remote) const override;
};

// Storage over the QUIC storage protocol; the other services over gRPC.
class QuicConnector final : public ServiceClientConnector {
 public:
  TransportResult<RemoteStorage> connect(std::weak_ptr<Connection> owner, std::string service_url,
                                         std::string auth_url, std::string identity, RepositoryId repository_id,
                                         std::uint64_t index,
                                         std::shared_ptr<SuppliedCredentials> credentials) const override;
};

// Everything over gRPC, storage included (grpc/storage_client.h).
class GrpcConnector final : public ServiceClientConnector {
 public:
  TransportResult<RemoteStorage> connect(std::weak_ptr<Connection> owner, std::string service_url,
                                         std::string auth_url, std::string identity, RepositoryId repository_id,
                                         std::uint64_t index,
                                         std::shared_ptr<SuppliedCredentials> credentials) const override;
};

// Opens the QUIC storage connection to the remote (quic_storage.cpp): connects,
// identifies the client with the transport's user agent and answers the
// storage client, whose session starts carry the exchange's access token for
// the repository. `auth_url` and `identity` are the token store's key and the
// supplied identity; the repository id is the connection's partition.
// QuicConnector's `connect` answers exactly its result.
TransportResult<RemoteStorage> quic_connect(std::weak_ptr<Connection> owner, std::string service_url,
                                            std::string auth_url, std::string identity, RepositoryId repository_id,
                                            std::uint64_t index, std::shared_ptr<SuppliedCredentials> credentials);

}  // namespace kestrine::transport
