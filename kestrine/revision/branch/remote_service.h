// The service clients of a repository's remote as the revision code reaches
// them: the repository's remote connection (awaited once per call), the
// transport connection behind it, and the revision or administration client
// bound to the repository's partition.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/revision/repository/repository.h"

namespace kestrine::transport {
class Connection;
class RevisionClient;
class AdminClient;
}  // namespace kestrine::transport

namespace kestrine::revision::remote {

template <class T>
using ServiceOutcome = std::expected<T, error_set::TransportError>;

// NoRemote when the repository has no remote; the connect failure when the
// remote could not be reached; Internal "remote has no service connection"
// when the remote serves storage only.
boost::asio::awaitable<ServiceOutcome<std::shared_ptr<transport::Connection>>> service_connection(
    const repository::RepositoryContext& context);

// The revision client for the repository's partition (made once per
// connection and partition, then reused).
boost::asio::awaitable<ServiceOutcome<std::shared_ptr<transport::RevisionClient>>> revision_client(
    const repository::RepositoryContext& context);

// The administration client for the repository's partition, cached on the
// connection like the revision client.
boost::asio::awaitable<ServiceOutcome<std::shared_ptr<transport::AdminClient>>> admin_client(
    const repository::RepositoryContext& context);

// True for the failure that means "no remote configured".
bool is_no_remote(const error_set::TransportError& error);

}  // namespace kestrine::revision::remote

namespace kestrine::revision::remote {

// The revision client of an already obtained connection, for the context's partition.
boost::asio::awaitable<ServiceOutcome<std::shared_ptr<transport::RevisionClient>>> revision_client_on(
    std::shared_ptr<transport::Connection> connection, const repository::RepositoryContext& context);

}  // namespace kestrine::revision::remote
