/*
 * Finds the connection that service clients use for a remote and the lock client that runs on it.
 * A repository's own connection is tried first, and opening one by URL is the fallback, with the
 * identity and limits of the running call. Lock clients are kept in the connection by repository
 * id, so later callers with the same connection find them there.
 */
#include "kestrine/revision/repository/service_connection.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "kestrine/api/execution_context.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/storage/remote_connection.h"
#include "kestrine/transport/connector.h"
#include "kestrine/transport/grpc/environment_client.h"
#include "kestrine/transport/grpc/lock_client.h"

namespace kestrine::revision::repository {

namespace {

// Looks at the cell's present state only; a cell in any other state passes, and the connect step
// then gives the result.
bool cell_says_no_remote(const RepositoryContext& context) {
  std::shared_ptr<RemoteConnectionCell> cell = context.remote_cell();
  if (!cell) return true;
  return std::holds_alternative<NoRemoteState>(cell->state());
}

}  // namespace

boost::asio::awaitable<ServiceOutcome<std::shared_ptr<transport::Connection>>> service_connection_for(
    transport::RepositoryId repository_id, std::string remote_url) {
  if (remote_url.empty()) co_return std::unexpected(error_set::transport_error_no_remote());
  std::string identity;
  std::string identity_token;
  std::string access_token;
  std::uint32_t max_connections = 0;
  // With no current call the strings stay empty and the limit 0, and the connection is opened with
  // those values.
  if (std::shared_ptr<api::ExecutionContext> call = api::ExecutionContext::try_current()) {
    const api::KestrineGlobalArgs& globals = call->globals();
    identity = std::string(globals.identity.view());
    identity_token = std::string(globals.identity_token.view());
    access_token = std::string(globals.access_token.view());
    max_connections = globals.max_connections;
  }
  auto opening = transport::open_connection(repository_id, std::move(remote_url), std::move(identity),
                                            std::move(identity_token), std::move(access_token), max_connections);
  co_return co_await std::move(opening);
}

boost::asio::awaitable<ServiceOutcome<std::shared_ptr<transport::Connection>>> service_connection(
    const RepositoryContext& context) {
  std::optional<std::string> url = context.remote_url();
  // Tested before connecting, so a context without a usable remote gets the no-remote error and no
  // attempt is made.
  if (cell_says_no_remote(context) || !url || url->empty()) {
    co_return std::unexpected(error_set::transport_error_no_remote());
  }
  // The repository's own connection (the one its storage uses, opened with
  // the settings of the call that opened it); its failure is the answer.
  auto connecting = connection(context);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  // Success can still carry a null connection, or one without a service connection; both fall
  // through to the URL.
  if (*connected) {
    if (std::shared_ptr<transport::Connection> service = (*connected)->service_connection()) co_return service;
  }
  // A remote that serves storage only: the process connection of its URL.
  transport::RepositoryId id{};
  const base::AddressContext own = context.id();
  // Copies as many bytes as the context's id has, so the transport id must be at least that long.
  std::copy(own.bytes.begin(), own.bytes.end(), id.begin());
  auto opening = service_connection_for(id, std::move(*url));
  co_return co_await std::move(opening);
}

boost::asio::awaitable<ServiceOutcome<std::shared_ptr<transport::LockClient>>> lock_service(
    std::shared_ptr<transport::Connection> connection, transport::RepositoryId repository_id) {
  // Set-up must finish before the lookup below, since it may itself supply the client. Its failure
  // also marks the connection failed.
  auto ready = co_await connection->lock_cell->wait();
  if (!ready) {
    connection->mark_failed();
    co_return std::unexpected(std::move(ready.error()));
  }
  if (auto found = connection->lock_clients.find(repository_id)) co_return *found;
  // The client is stored in the connection's own map, so a strong pointer handed to it could form
  // a cycle that keeps both alive.
  std::weak_ptr<transport::Connection> owner = connection;
  std::string service_url = connection->url().as_string();
  std::string auth_url;
  if (connection->environment) {
    // An empty lock URL counts as absent and leaves the connection's own URL in place.
    if (connection->environment->lock_url && !connection->environment->lock_url->empty()) {
      service_url = *connection->environment->lock_url;
    }
    if (connection->environment->auth_url) auth_url = *connection->environment->auth_url;
  }
  auto made = connection->connector()->lock_client(std::move(owner), std::move(service_url), std::move(auth_url),
                                                   connection->identity(), repository_id,
                                                   connection->credentials());
  auto client = co_await std::move(made);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // Another caller may have stored a client during the wait above; this one then replaces it in
  // the map. A failed attempt stores nothing, so the next call tries again.
  connection->lock_clients.insert_or_assign(repository_id, *client);
  co_return std::move(*client);
}

}  // namespace kestrine::revision::repository
