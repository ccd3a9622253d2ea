/*
 * Connects the repository layer to the transport. Installation registers a callback with the
 * repository code; when that callback runs, it turns the repository's arguments into a transport
 * request, awaits the storage connection and returns it as the storage layer's connection type, or
 * passes the error on.
 */
#include "kestrine/transport/repository_remote.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "kestrine/revision/repository/repository.h"
#include "kestrine/transport/auth/exchange/exchange.h"
#include "kestrine/transport/storage_connection.h"

namespace kestrine::transport {

namespace {

// The arguments are taken by value so that the coroutine frame owns them across the suspension.
boost::asio::awaitable<revision::repository::ConnectOutcome> connect_repository_remote(
    revision::repository::RemoteConnectArgs args) {
  RemoteConnectRequest request;
  request.remote_url = std::move(args.remote_url);
  std::copy(args.repository_id.bytes.begin(), args.repository_id.bytes.end(), request.repository_id.begin());
  request.identity = std::move(args.identity);
  request.identity_token = std::move(args.identity_token);
  request.access_token = std::move(args.access_token);
  request.max_connections = args.max_connections;
  request.session_name = std::move(args.session_name);
  auto connecting = connect_storage_remote(std::move(request));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return std::shared_ptr<storage::RemoteConnection>(std::move(*connected));
}

}  // namespace

void install_repository_remote() {
  static std::once_flag once;
  // If either step throws, the flag stays unset and a later call repeats both. The authorizer goes
  // in first so that it is in place before a repository can connect through the callback.
  std::call_once(once, [] {
    auth::install_exchange_authorizer();
    revision::repository::set_remote_connector(
        [](revision::repository::RemoteConnectArgs args) { return connect_repository_remote(std::move(args)); });
  });
}

}  // namespace kestrine::transport
