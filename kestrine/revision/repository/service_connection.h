// The transport connection of a repository's remote, for the service clients
// (repository create, locks): the process-wide cached connection of the remote,
// opened with the running call's identity and tokens, so that every caller for
// one remote and identity shares one connection with the storage path.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/error/error.h"

namespace kestrine::revision::repository {

class RepositoryContext;

template <class T>
using ServiceOutcome = transport::TransportOutcome<T>;

// NoRemote when the context has no remote in use (no cell, a cell settled as
// no remote, no URL or an empty one); else the service connection of the
// context's own remote cell (its failure when the cell failed to connect),
// or, for a remote that serves storage only, the connection of its URL for
// the context's repository id.
boost::asio::awaitable<ServiceOutcome<std::shared_ptr<transport::Connection>>> service_connection(
    const RepositoryContext& context);

// The same for a remote URL (an empty one is NoRemote) and a repository id
// (all zero: none), outside any repository.
boost::asio::awaitable<ServiceOutcome<std::shared_ptr<transport::Connection>>> service_connection_for(
    transport::RepositoryId repository_id, std::string remote_url);

// The connection's lock client for the repository: the one its set-up made,
// else one made now and kept for the next caller.
boost::asio::awaitable<ServiceOutcome<std::shared_ptr<transport::LockClient>>> lock_service(
    std::shared_ptr<transport::Connection> connection, transport::RepositoryId repository_id);

}  // namespace kestrine::revision::repository
