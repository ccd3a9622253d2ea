#include "kestrine/transport/connector.h"

#include "kestrine/transport/auth/exchange/exchange.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/grpc/admin_client.h"
#include "kestrine/transport/grpc/environment_client.h"
#include "kestrine/transport/grpc/lock_client.h"
#include "kestrine/transport/grpc/repository_client.h"
#include "kestrine/transport/grpc/revision_client.h"

namespace kestrine::transport {

namespace {

// The answer of every operation whose transport does not exist yet.
template <class T>
TransportResult<T> not_connected() {
  co_return std::unexpected(error_set::transport_error_internal("not connected"));
}

// A connection bound to a repository: the shared channel of the remote, then
// the authorization its calls carry (kept in the owning connection's cache;
// it waits, it never fails here).
template <class Client>
TransportResult<Client> authorized_client(std::weak_ptr<Connection> owner, std::string service_url,
                                          std::string auth_url, std::string identity, RepositoryId repository_id,
                                          std::shared_ptr<SuppliedCredentials> credentials) {
  std::weak_ptr<grpc::ChannelOwner> channel_owner = owner;
  auto record = co_await grpc::grpc_channel(service_url, std::move(channel_owner), true);
  if (!record) {
    co_return std::unexpected(std::move(record.error()));
  }
  if (!credentials) {
    credentials = std::make_shared<SuppliedCredentials>(std::string(), std::string());
  }
  std::shared_ptr<Connection> connection = owner.lock();
  AuthorizationCache unowned;
  AuthorizationCache& cache = connection ? connection->authorizations : unowned;
  auto authorization = co_await auth::authorize_grpc_call(cache, std::move(service_url), std::move(auth_url),
                                                          std::move(identity), repository_id, std::move(credentials));
  co_return std::make_shared<Client>(std::move(*record), std::move(authorization), repository_id);
}

}  // namespace

TransportResult<RevisionClient> ServiceClientConnector::revision_client(
    std::weak_ptr<Connection> owner, std::string service_url, std::string auth_url, std::string identity,
    RepositoryId repository_id, std::shared_ptr<SuppliedCredentials> credentials) const {
  return authorized_client<RevisionClient>(std::move(owner), std::move(service_url), std::move(auth_url),
                                           std::move(identity), repository_id, std::move(credentials));
}

// The repository service is not bound to one repository: its calls carry the
// user token.
TransportResult<RepositoryClient> ServiceClientConnector::repository_client(
    std::weak_ptr<Connection> owner, std::string service_url, std::string auth_url, std::string identity,
    std::shared_ptr<SuppliedCredentials> credentials) const {
  return authorized_client<RepositoryClient>(std::move(owner), std::move(service_url), std::move(auth_url),
                                             std::move(identity), RepositoryId{}, std::move(credentials));
}

TransportResult<AdminClient> ServiceClientConnector::admin_client(std::weak_ptr<Connection> owner,
                                                                  std::string service_url, std::string auth_url,
                                                                  std::string identity, RepositoryId repository_id,
                                                                  std::shared_ptr<SuppliedCredentials> credentials) const {
  return authorized_client<AdminClient>(std::move(owner), std::move(service_url), std::move(auth_url),
                                        std::move(identity), repository_id, std::move(credentials));
}

TransportResult<LockClient> ServiceClientConnector::lock_client(std::weak_ptr<Connection> owner,
                                                                std::string service_url, std::string auth_url,
                                                                std::string identity, RepositoryId repository_id,
                                                                std::shared_ptr<SuppliedCredentials> credentials) const {
  return authorized_client<LockClient>(std::move(owner), std::move(service_url), std::move(auth_url),
                                       std::move(identity), repository_id, std::move(credentials));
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
