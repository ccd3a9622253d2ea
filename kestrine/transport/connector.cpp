#include "kestrine/transport/connector.h"

#include "kestrine/transport/auth/exchange/exchange.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/grpc/admin_client.h"
#include "kestrine/transport/grpc/environment_client.h"
#include "kestrine/transport/grpc/lock_client.h"
#include "kestrine/transport/grpc/repository_client.h"
#include "kestrine/transport/grpc/revision_client.h"
#include "kestrine/transport/grpc/storage_client.h"

namespace kestrine::transport {

namespace {

// A connection bound to a repository: the shared channel of the remote, then
// the authorization its calls carry (kept in the owning connection's cache;
// it waits, it never fails here).
template <class Client>
TransportResult<Client> authorized_client(std::weak_ptr<Connection> owner, std::string service_url,
                                          std::string auth_url, std::string identity, RepositoryId repository_id,
                                          std::shared_ptr<SuppliedCredentials> credentials) {
  std::weak_ptr<grpc::ChannelOwner> channel_owner = owner;
  auto grpc_channel_awaitable = grpc::grpc_channel(service_url, std::move(channel_owner), true);
  auto record = co_await std::move(grpc_channel_awaitable);
  if (!record) {
    co_return std::unexpected(std::move(record.error()));
  }
  if (!credentials) {
    credentials = std::make_shared<SuppliedCredentials>(std::string(), std::string());
  }
  std::shared_ptr<Connection> connection = owner.lock();
  AuthorizationCache unowned;
  AuthorizationCache& cache = connection ? connection->authorizations : unowned;
  auto authorize_grpc_call_awaitable = auth::authorize_grpc_call(cache, std::move(service_url), std::move(auth_url),
                                                                 std::move(identity), repository_id,
                                                                 std::move(credentials));
  auto authorization = co_await std::move(authorize_grpc_call_awaitable);
  co_return std::make_shared<Client>(std::move(*record), std::move(authorization), repository_id);
}

// The repository access token a storage session carries.
boost::asio::awaitable<std::string> session_token(std::weak_ptr<Connection> owner,
                                                  std::shared_ptr<AuthorizationCache> own_cache,
                                                  std::string service_url, std::string auth_url,
                                                  std::string identity, RepositoryId repository_id,
                                                  std::shared_ptr<SuppliedCredentials> credentials) {
  std::shared_ptr<Connection> connection = owner.lock();
  AuthorizationCache& cache = connection ? connection->authorizations : *own_cache;
  auto authorize_grpc_call_awaitable = auth::authorize_grpc_call(cache, std::move(service_url), std::move(auth_url),
                                                                 std::move(identity), repository_id,
                                                                 std::move(credentials));
  auto authorization = co_await std::move(authorize_grpc_call_awaitable);
  co_return authorization->access_token();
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

// The storage connection over gRPC: the first storage client of a connection
// rides on the remote's shared channel, every further one on a channel of its
// own (its own HTTP/2 connection). Each session start asks the authorization
// (kept in the owning connection's cache) for the session's repository token.
TransportResult<RemoteStorage> GrpcConnector::connect(std::weak_ptr<Connection> owner, std::string service_url,
                                                      std::string auth_url, std::string identity,
                                                      RepositoryId repository_id, std::uint64_t index,
                                                      std::shared_ptr<SuppliedCredentials> credentials) const {
  (void)repository_id;
  std::weak_ptr<grpc::ChannelOwner> channel_owner = owner;
  const bool use_shared = index == 0;
  auto grpc_channel_awaitable = grpc::grpc_channel(service_url, std::move(channel_owner), use_shared);
  auto record = co_await std::move(grpc_channel_awaitable);
  if (!record) {
    co_return std::unexpected(std::move(record.error()));
  }
  if (!credentials) {
    credentials = std::make_shared<SuppliedCredentials>(std::string(), std::string());
  }
  auto own_cache = std::make_shared<AuthorizationCache>();
  grpc::SessionTokenSource tokens = [owner, own_cache, service_url, auth_url, identity,
                                     credentials](RepositoryId repository) {
    return session_token(owner, own_cache, service_url, auth_url, identity, repository, credentials);
  };
  auto storage = std::make_shared<grpc::GrpcStorage>(std::move(*record), std::move(tokens));
  co_return std::shared_ptr<RemoteStorage>(std::move(storage));
}

}  // namespace kestrine::transport
