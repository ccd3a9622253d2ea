/*
 * Registers a new repository with a remote's repository service and hands back the identity it was
 * registered under. The steps run strictly in sequence, each using what the one before produced: a
 * connection, a client built on it, then the create call. The first failure ends the run with that
 * step's message attached.
 */
#include "kestrine/revision/local_repository/create_on_server.h"

#include <algorithm>
#include <utility>

#include "kestrine/error-set/wrappers.h"
#include "kestrine/transport/grpc/repository_client.h"

namespace kestrine::revision::local_repository {

namespace {

// Copies byte for byte without a length check, so the wire type must hold at least as many bytes
// as the id.
transport::RepositoryId wire_id(const base::AddressContext& id) {
  transport::RepositoryId bytes{};
  std::copy(id.bytes.begin(), id.bytes.end(), bytes.begin());
  return bytes;
}

// Call only with a result that holds an error: `error()` is read unconditionally.
template <class T, class Source>
repository::LibraryErrorKind failed_step(std::expected<T, Source> result, std::string_view message) {
  return error_set::with_context<repository::LibraryErrorKind>(std::move(result), message).error();
}

}  // namespace

boost::asio::awaitable<repository::ServiceOutcome<CachedAuth>> cached_auth_identity(std::string remote_url) {
  auto connecting = repository::service_connection_for(transport::RepositoryId{}, std::move(remote_url));
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // Braces evaluate left to right, so the identity is read before the connection is moved away.
  co_return CachedAuth{(*connection)->identity(), std::move(*connection)};
}

boost::asio::awaitable<repository::RepositoryResult<std::string>> create_on_server(ServerCreate request) {
  auto authorizing = cached_auth_identity(request.remote_url);
  auto auth = co_await std::move(authorizing);
  if (!auth) co_return std::unexpected(failed_step(std::move(auth), "connecting to remote"));
  // Copied out because it is needed twice, as the creator sent and as the answer.
  const std::string creator = auth->identity;
  auto acquiring = transport::repository_service_client(std::move(auth->connection));
  auto client = co_await std::move(acquiring);
  if (!client) co_return std::unexpected(failed_step(std::move(client), "acquiring repository service"));
  transport::BranchId default_branch{};
  std::copy(request.default_branch.bytes.begin(), request.default_branch.bytes.end(), default_branch.begin());
  // `client` must outlive the await below, as the call receives the object it points to.
  auto creating = transport::repository_create(**client, wire_id(request.id), std::move(request.name),
                                               std::move(request.description), default_branch,
                                               std::move(request.default_branch_name), creator,
                                               request.created_millis);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(failed_step(std::move(created), "creating repository on server"));
  co_return creator;
}

}  // namespace kestrine::revision::local_repository
