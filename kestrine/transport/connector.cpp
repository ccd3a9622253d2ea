#include "kestrine/transport/connector.h"

namespace kestrine::transport {

namespace {

// The answer of every operation whose transport does not exist yet.
template <class T>
TransportResult<T> not_connected() {
  co_return std::unexpected(error_set::transport_error_internal("not connected"));
}

}  // namespace

TransportResult<RevisionClient> ServiceClientConnector::revision_client(const base::Url&) const {
  return not_connected<RevisionClient>();
}

TransportResult<RepositoryClient> ServiceClientConnector::repository_client(const base::Url&) const {
  return not_connected<RepositoryClient>();
}

TransportResult<AdminClient> ServiceClientConnector::admin_client(const base::Url&) const {
  return not_connected<AdminClient>();
}

TransportResult<LockClient> ServiceClientConnector::lock_client(const base::Url&) const {
  return not_connected<LockClient>();
}

TransportResult<EnvironmentClient> ServiceClientConnector::environment_client(const base::Url&) const {
  return not_connected<EnvironmentClient>();
}

TransportResult<StorageConnection> QuicConnector::connect_storage(const base::Url& remote) const {
  return quic_connect(remote);
}

TransportResult<StorageConnection> GrpcConnector::connect_storage(const base::Url&) const {
  return not_connected<StorageConnection>();
}

TransportResult<StorageConnection> quic_connect(const base::Url&) {
  return not_connected<StorageConnection>();
}

}  // namespace kestrine::transport
