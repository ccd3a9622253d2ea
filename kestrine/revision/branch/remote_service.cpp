/*
 * Turns a repository context into the service clients of its remote: first the transport
 * connection, then a revision or administration client bound to the context's partition. The
 * revision path asks service_calls() for its client on each call and keeps nothing here. The
 * administration path looks in a process-wide cache first and fills it after a successful
 * creation. The cache's mutex is taken for each look-up and insertion, but not while a client is
 * being made.
 */
#include "kestrine/revision/branch/remote_service.h"

#include <map>
#include <mutex>
#include <utility>

#include "kestrine/storage/remote_connection.h"
#include "kestrine/transport/service_calls/service_calls.h"

namespace kestrine::revision::remote {
namespace {

transport::RepositoryId repository_id_of(const base::AddressContext& partition) {
  transport::RepositoryId id{};
  std::copy(partition.bytes.begin(), partition.bytes.end(), id.begin());
  return id;
}

// The administration clients made so far, by connection and partition. An
// entry whose connection is gone is dropped when next looked at.
struct AdminKey {
  // The address serves as a map key and is not dereferenced. A later connection can get the same
  // address once this one is destroyed, which is why the entry also carries its owner.
  const transport::Connection* connection = nullptr;
  transport::RepositoryId partition{};
  friend auto operator<=>(const AdminKey&, const AdminKey&) = default;
};
struct AdminEntry {
  // Weak, so this field does not keep the connection alive, and its expiry tells when the entry
  // can go.
  std::weak_ptr<transport::Connection> owner;
  std::shared_ptr<transport::AdminClient> client;
};
struct AdminCache {
  std::mutex lock;
  std::map<AdminKey, AdminEntry> entries;
};
AdminCache& admin_cache() {
  static AdminCache cache;
  return cache;
}

std::shared_ptr<transport::AdminClient> cached_admin(const std::shared_ptr<transport::Connection>& connection,
                                                     const transport::RepositoryId& partition) {
  AdminCache& cache = admin_cache();
  std::lock_guard hold(cache.lock);
  // Each look-up sweeps the expired entries of all connections. erase returns the following
  // iterator, so the loop advances on either branch.
  for (auto it = cache.entries.begin(); it != cache.entries.end();) {
    it = it->second.owner.expired() ? cache.entries.erase(it) : std::next(it);
  }
  auto found = cache.entries.find(AdminKey{connection.get(), partition});
  // The owner must be the very connection asked for; an equal address alone would not prove that.
  if (found == cache.entries.end() || found->second.owner.lock() != connection) return nullptr;
  return found->second.client;
}

void cache_admin(const std::shared_ptr<transport::Connection>& connection, const transport::RepositoryId& partition,
                 std::shared_ptr<transport::AdminClient> client) {
  AdminCache& cache = admin_cache();
  std::lock_guard hold(cache.lock);
  cache.entries.insert_or_assign(AdminKey{connection.get(), partition}, AdminEntry{connection, std::move(client)});
}

}  // namespace

bool is_no_remote(const error_set::TransportError& error) { return error.holds<error_set::NoRemote>(); }

boost::asio::awaitable<ServiceOutcome<std::shared_ptr<transport::Connection>>> service_connection(
    const repository::RepositoryContext& context) {
  auto connected = co_await repository::connection(context);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  std::shared_ptr<transport::Connection> service = (*connected)->service_connection();
  if (!service) co_return std::unexpected(error_set::transport_error_internal("remote has no service connection"));
  co_return service;
}

boost::asio::awaitable<ServiceOutcome<std::shared_ptr<transport::RevisionClient>>> revision_client_on(
    std::shared_ptr<transport::Connection> connection, const repository::RepositoryContext& context) {
  const transport::RepositoryId partition = repository_id_of(context.partition());
  auto made = transport::service_calls().revision_client_for(std::move(connection), partition);
  co_return co_await std::move(made);
}

boost::asio::awaitable<ServiceOutcome<std::shared_ptr<transport::RevisionClient>>> revision_client(
    const repository::RepositoryContext& context) {
  auto service = co_await service_connection(context);
  if (!service) co_return std::unexpected(std::move(service.error()));
  auto made = revision_client_on(std::move(*service), context);
  co_return co_await std::move(made);
}

boost::asio::awaitable<ServiceOutcome<std::shared_ptr<transport::AdminClient>>> admin_client(
    const repository::RepositoryContext& context) {
  auto service = co_await service_connection(context);
  if (!service) co_return std::unexpected(std::move(service.error()));
  std::shared_ptr<transport::Connection> connection = std::move(*service);
  const transport::RepositoryId partition = repository_id_of(context.partition());
  if (auto cached = cached_admin(connection, partition)) co_return cached;
  // The connection is passed by copy because the cache entry below still needs it. No lock is held
  // across the wait, so two calls that both miss each make a client; the later insertion replaces
  // the earlier entry, and each caller keeps its own client through the shared_ptr.
  auto making = transport::service_calls().admin_client_for(connection, partition);
  auto client = co_await std::move(making);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // Reached after success alone, so a failed creation leaves no entry and the next call tries
  // again.
  cache_admin(connection, partition, *client);
  co_return std::move(*client);
}

}  // namespace kestrine::revision::remote
