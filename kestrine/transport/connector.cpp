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

TransportResult<RemoteStorage> QuicConnector::connect(std::weak_ptr<Connection> owner, std::string service_url,
                                                      std::string auth_url, std::string identity,
                                                      RepositoryId repository_id, std::uint64_t index,
                                                      std::shared_ptr<SuppliedCredentials> credentials) const {
  return quic_connect(std::move(owner), std::move(service_url), std::move(auth_url), std::move(identity),
                      repository_id, index, std::move(credentials));
}

TransportResult<RemoteStorage> GrpcConnector::connect(std::weak_ptr<Connection>, std::string, std::string,
                                                      std::string, RepositoryId, std::uint64_t,
                                                      std::shared_ptr<SuppliedCredentials>) const {
  return not_connected<RemoteStorage>();
}

}  // namespace kestrine::transport
