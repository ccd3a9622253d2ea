#include "kestrine/transport/connector.h"

#include "kestrine/transport/grpc/environment_client.h"

namespace kestrine::transport {

namespace {

// The answer of every operation whose transport does not exist yet.
template <class T>
TransportResult<T> not_connected() {
  co_return std::unexpected(error_set::transport_error_internal("not connected"));
}

}  // namespace

TransportResult<RevisionClient> ServiceClientConnector::revision_client(std::weak_ptr<Connection>, std::string,
                                                                        std::string, std::string, RepositoryId,
                                                                        std::shared_ptr<SuppliedCredentials>) const {
  return not_connected<RevisionClient>();
}

TransportResult<RepositoryClient> ServiceClientConnector::repository_client(
    std::weak_ptr<Connection>, std::string, std::string, std::string, std::shared_ptr<SuppliedCredentials>) const {
  return not_connected<RepositoryClient>();
}

TransportResult<AdminClient> ServiceClientConnector::admin_client(std::weak_ptr<Connection>, std::string, std::string,
                                                                  std::string, RepositoryId,
                                                                  std::shared_ptr<SuppliedCredentials>) const {
  return not_connected<AdminClient>();
}

TransportResult<LockClient> ServiceClientConnector::lock_client(std::weak_ptr<Connection>, std::string, std::string,
                                                                std::string, RepositoryId,
                                                                std::shared_ptr<SuppliedCredentials>) const {
  return not_connected<LockClient>();
}

TransportResult<EnvironmentClient> ServiceClientConnector::environment_client(std::weak_ptr<Connection>,
                                                                              std::string remote) const {
  return environment_connection(std::move(remote), {});
}

TransportResult<RemoteStorage> QuicConnector::connect(std::weak_ptr<Connection>, std::string, std::string,
                                                      std::string, RepositoryId, std::uint64_t,
                                                      std::shared_ptr<SuppliedCredentials>) const {
  return not_connected<RemoteStorage>();
}

TransportResult<RemoteStorage> GrpcConnector::connect(std::weak_ptr<Connection>, std::string, std::string,
                                                      std::string, RepositoryId, std::uint64_t,
                                                      std::shared_ptr<SuppliedCredentials>) const {
  return not_connected<RemoteStorage>();
}

TransportResult<StorageConnection> quic_connect(const base::Url&) {
  return not_connected<StorageConnection>();
}

}  // namespace kestrine::transport
