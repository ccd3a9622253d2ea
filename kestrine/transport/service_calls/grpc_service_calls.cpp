// The table of service calls over the gRPC clients, the session start and the
// gRPC storage client.
#include <utility>

#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/grpc/admin_client.h"
#include "kestrine/transport/grpc/storage_client.h"
#include "kestrine/transport/service_calls/service_calls.h"
#include "kestrine/transport/session/session.h"
#include "kestrine/transport/storage_query.h"

namespace kestrine::transport {
namespace {

// Only a failed readiness wait marks the connection failed. An error from the connector's own
// admin_client call goes back to the caller without that mark.
boost::asio::awaitable<TransportOutcome<std::shared_ptr<AdminClient>>> make_admin_client(
    std::shared_ptr<Connection> connection, RepositoryId repository_id) {
  // The administration service is set up with the revision service: wait for
  // the same readiness before making its client.
  auto ready = co_await connection->revision_cell->wait();
  if (!ready) {
    connection->mark_failed();
    co_return std::unexpected(std::move(ready.error()));
  }
  std::string service_url = connection->url().as_string();
  // Stays empty when the connection has no environment or the environment names no auth URL.
  std::string auth_url;
  if (connection->environment && connection->environment->auth_url) auth_url = *connection->environment->auth_url;
  // The connector gets a weak reference, so this call hands the new client no ownership of the
  // connection.
  std::weak_ptr<Connection> owner = connection;
  auto making = connection->connector()->admin_client(std::move(owner), std::move(service_url), std::move(auth_url),
                                                      connection->identity(), repository_id,
                                                      connection->credentials());
  co_return co_await std::move(making);
}

// Asks about a list of one address and reads the first answer. An empty answer list counts as not
// held, and a failed query is returned as an error, not as false.
boost::asio::awaitable<TransportOutcome<bool>> query_holds(std::shared_ptr<Connection> connection,
                                                           std::string session_name, RepositoryId repository_id,
                                                           base::Address address) {
  std::vector<base::Address> asked{address};
  auto querying = remote_holds(std::move(connection), std::move(session_name), repository_id, std::move(asked));
  auto held = co_await std::move(querying);
  if (!held) co_return std::unexpected(std::move(held.error()));
  co_return !held->empty() && held->front();
}

// The entries are positional and must follow the member order of ServiceCalls. The table has
// static storage because installation keeps only its address.
constexpr ServiceCalls GRPC_CALLS{revision_client_for, make_admin_client, branch_create,
                                  branch_get,          revision_list,     query_holds};

}  // namespace

// Repeated calls store the same address again, which makes the installation idempotent.
void install_grpc_service_calls() { detail::install_service_calls(GRPC_CALLS); }

}  // namespace kestrine::transport
