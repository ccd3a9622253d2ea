// The making of a connection: the server's environment, the identity, the
// connection record and its background set-up, which pre-authorizes once and
// then opens 1 to 10 storage clients and the service clients in parallel
// tasks, each kind completing its cell.
#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/grpc/settings.h"

namespace kestrine::transport {

using base::LogLevel;

namespace {

// What the set-up and its tasks hold: the connection only weakly, so that its
// release is not held up by a task; the parts the tasks complete strongly.
struct SetupState {
  std::weak_ptr<Connection> connection;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<const TransportConnector> connector;
  std::shared_ptr<SuppliedCredentials> credentials;
  std::shared_ptr<ClientCell> storage_cell, revision_cell, lock_cell, repository_cell;
  std::string url;
  std::string auth_url;
  std::string identity;
  std::string remote_host;
  RepositoryId repository_id{};
  std::uint64_t storage_count = 1;
  std::optional<EnvironmentEndpoints> environment;
  std::shared_ptr<EnvironmentClient> environment_client;

  bool stopped() const { return cancelled->load(std::memory_order_acquire); }

  std::string address(std::optional<std::string> EnvironmentEndpoints::*field) const {
    if (environment && (*environment).*field && !((*environment).*field)->empty()) {
      return *((*environment).*field);
    }
    return url;
  }
};

struct StorageTally {
  explicit StorageTally(std::uint64_t count) : remaining(count) {}
  std::atomic<std::uint64_t> remaining;
  std::mutex mutex;
  std::optional<TransportError> first_error;
};

void spawn_on_net(boost::asio::awaitable<void> task) {
  base::net_runtime_handle().spawn(std::move(task), base::current_task_context());
}

boost::asio::awaitable<void> connect_storage_client(std::shared_ptr<SetupState> state,
                                                    std::shared_ptr<StorageTally> tally, std::uint64_t index) {
  auto made = state->connector->connect(state->connection, state->address(&EnvironmentEndpoints::storage_url),
                                        state->auth_url, state->identity, state->repository_id, index,
                                        state->credentials);
  auto client = co_await std::move(made);
  if (state->stopped()) {
    co_return;
  }
  if (client) {
    if (auto connection = state->connection.lock()) {
      auto guard = co_await connection->pending_storage_lock.lock();
      if (!connection->pending_storage) {
        connection->pending_storage.emplace();
      }
      connection->pending_storage->push_back(std::move(*client));
    }
  } else {
    std::lock_guard lock(tally->mutex);
    if (!tally->first_error) {
      tally->first_error.emplace(std::move(client.error()));
    }
  }
  if (tally->remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    co_return;
  }
  std::optional<TransportError> failure;
  {
    std::lock_guard lock(tally->mutex);
    failure.swap(tally->first_error);
  }
  if (failure) {
    state->storage_cell->complete(std::unexpected(std::move(*failure)));
    co_return;
  }
  if (auto connection = state->connection.lock()) {
    std::optional<std::vector<std::shared_ptr<RemoteStorage>>> list;
    {
      auto guard = co_await connection->pending_storage_lock.lock();
      list.swap(connection->pending_storage);
    }
    if (list && !list->empty()) {
      connection->set_connected_storage(std::make_shared<ConnectedStorage>(std::move(*list)));
    }
  }
  state->storage_cell->complete(TransportOutcome<void>{});
}

boost::asio::awaitable<void> connect_revision_client(std::shared_ptr<SetupState> state) {
  auto made = state->connector->revision_client(state->connection, state->address(&EnvironmentEndpoints::revision_url),
                                                state->auth_url, state->identity, state->repository_id,
                                                state->credentials);
  auto client = co_await std::move(made);
  if (state->stopped()) {
    co_return;
  }
  if (!client) {
    state->revision_cell->complete(std::unexpected(std::move(client.error())));
    co_return;
  }
  if (auto connection = state->connection.lock()) {
    connection->revision_clients.insert_or_assign(state->repository_id, std::move(*client));
  }
  state->revision_cell->complete(TransportOutcome<void>{});
}

boost::asio::awaitable<void> connect_lock_client(std::shared_ptr<SetupState> state) {
  auto made = state->connector->lock_client(state->connection, state->address(&EnvironmentEndpoints::lock_url),
                                            state->auth_url, state->identity, state->repository_id,
                                            state->credentials);
  auto client = co_await std::move(made);
  if (state->stopped()) {
    co_return;
  }
  if (!client) {
    state->lock_cell->complete(std::unexpected(std::move(client.error())));
    co_return;
  }
  if (auto connection = state->connection.lock()) {
    connection->lock_clients.insert_or_assign(state->repository_id, std::move(*client));
  }
  state->lock_cell->complete(TransportOutcome<void>{});
}

boost::asio::awaitable<void> connect_repository_client(std::shared_ptr<SetupState> state) {
  auto made = state->connector->repository_client(state->connection,
                                                  state->address(&EnvironmentEndpoints::repository_url),
                                                  state->auth_url, state->identity, state->credentials);
  auto client = co_await std::move(made);
  if (state->stopped()) {
    co_return;
  }
  if (!client) {
    state->repository_cell->complete(std::unexpected(std::move(client.error())));
    co_return;
  }
  if (auto connection = state->connection.lock()) {
    auto guard = co_await connection->repository_client_lock.lock();
    connection->repository_client = std::move(*client);
  }
  state->repository_cell->complete(TransportOutcome<void>{});
}

boost::asio::awaitable<void> run_connection_setup(std::shared_ptr<SetupState> state) {
  if (!is_zero(state->repository_id)) {
    if (state->auth_url.empty()) {
      base::kestrine_log(LogLevel::Debug, CONNECTION_LOG_TARGET, "Unauthenticated server, no token exchange");
    } else {
      SuppliedCredentials::Pair pair = state->credentials->get();
      IdentityRequest request{state->remote_host, state->auth_url,          state->identity,
                              pair.identity_token, pair.access_token,       state->repository_id};
      ConnectionAuthorizer authorizer = connection_authorizer();
      auto exchange_awaitable = authorizer.exchange(std::move(request));
      auto exchanged = co_await std::move(exchange_awaitable);
      if (state->stopped()) {
        co_return;
      }
      if (!exchanged) {
        base::kestrine_log(LogLevel::Debug, CONNECTION_LOG_TARGET, "Auth exchange failed: {}",
                           exchanged.error().display());
        AuthOutcome<void> failed = std::unexpected(std::move(exchanged.error()));
        auto wrapped = with_transport_context<TransportError>(std::move(failed), "authorization failure");
        TransportError error = std::move(wrapped.error());
        state->storage_cell->complete(std::unexpected(error));
        state->revision_cell->complete(std::unexpected(error));
        state->lock_cell->complete(std::unexpected(error));
        state->repository_cell->complete(std::unexpected(std::move(error)));
        co_return;
      }
    }
  }
  auto tally = std::make_shared<StorageTally>(state->storage_count);
  for (std::uint64_t index = 0; index < state->storage_count; ++index) {
    spawn_on_net(connect_storage_client(state, tally, index));
  }
  if (!is_zero(state->repository_id)) {
    spawn_on_net(connect_revision_client(state));
    spawn_on_net(connect_lock_client(state));
  } else {
    state->revision_cell->complete(TransportOutcome<void>{});
    state->lock_cell->complete(TransportOutcome<void>{});
  }
  spawn_on_net(connect_repository_client(state));
}

}  // namespace

boost::asio::awaitable<TransportOutcome<std::shared_ptr<Connection>>> authorize_connection(
    ResolvedRemote remote, std::string identity, std::string identity_token, std::string access_token,
    RepositoryId repository_id, std::uint32_t max_connections) {
  const std::string url_text = remote.url.as_string();
  const std::string shown = grpc::redacted_remote(url_text);
  std::weak_ptr<Connection> nobody;
  auto opened = remote.connector->environment_client(std::move(nobody), url_text);
  auto environment_client = co_await std::move(opened);
  if (!environment_client) {
    co_return std::unexpected(push_transport_context(std::move(environment_client.error()),
                                                     fmt::format("connect: {}", shown)));
  }
  auto environment = co_await environment_get(**environment_client);
  if (!environment) {
    co_return std::unexpected(
        push_transport_context(std::move(environment.error()), "failed to get environment config"));
  }
  std::string auth_url;
  if (environment->endpoint && environment->endpoint->auth_url) {
    auth_url = *environment->endpoint->auth_url;
  }
  std::string remote_host = base::remote_domain(url_text);
  IdentityRequest request{remote_host, auth_url, identity, identity_token, access_token, repository_id};
  ConnectionAuthorizer authorizer = connection_authorizer();
  auto settling = authorizer.settle_identity(std::move(request));
  auto settled = co_await std::move(settling);
  if (!settled) {
    co_return std::unexpected(push_transport_context(std::move(settled.error()), "loading user token"));
  }
  identity = std::move(*settled);
  const bool supplied = !identity_token.empty() || !access_token.empty();
  if (auto cached = cached_connection(url_text, identity, supplied)) {
    if (!identity.empty()) {
      cached->credentials()->adopt(std::move(identity_token), std::move(access_token));
    }
    co_return cached;
  }
  auto credentials = std::make_shared<SuppliedCredentials>(std::move(identity_token), std::move(access_token));
  auto connection = std::make_shared<Connection>(remote.url, identity, credentials, remote.connector);
  connection->environment = environment->endpoint;
  connection->server_config = environment->config;

  auto state = std::make_shared<SetupState>();
  state->connection = connection;
  state->cancelled = connection->cancelled;
  state->connector = remote.connector;
  state->credentials = credentials;
  state->storage_cell = connection->storage_cell;
  state->revision_cell = connection->revision_cell;
  state->lock_cell = connection->lock_cell;
  state->repository_cell = connection->repository_cell;
  state->url = url_text;
  state->auth_url = auth_url;
  state->identity = identity;
  state->remote_host = std::move(remote_host);
  state->repository_id = repository_id;
  state->storage_count = storage_connection_count(max_connections);
  state->environment = environment->endpoint;
  state->environment_client = std::move(*environment_client);
  spawn_on_net(run_connection_setup(std::move(state)));
  cache_connection(url_text, identity, supplied, connection);
  co_return connection;
}

}  // namespace kestrine::transport
