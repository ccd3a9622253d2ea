// The server half of a repository create: the authorization of the remote
// (whose identity becomes the creator) and the repository service's create,
// run before anything of the new repository reaches the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/repository/service_connection.h"

namespace kestrine::revision::local_repository {

// The authorization of a remote for the running call's identity (empty: the
// one the connection settles on): the identity the server knows the caller
// by, and the connection it holds.
struct CachedAuth {
  std::string identity;
  std::shared_ptr<transport::Connection> connection;
};

// The remote's cached connection outside any repository (the repository
// service is not bound to one), made with the call's identity and tokens.
boost::asio::awaitable<repository::ServiceOutcome<CachedAuth>> cached_auth_identity(std::string remote_url);

struct ServerCreate {
  std::string remote_url;
  std::string identity;  // the call's identity global, possibly empty
  base::AddressContext id;
  std::string name;
  std::string description;  // empty: none
  base::AddressContext default_branch;
  std::string default_branch_name;
  std::uint64_t created_millis = 0;
};

// `cached_auth_identity` ("connecting to remote"), the repository service
// ("acquiring repository service") and its create with, in order, the id, the
// name, the description, the default branch's id and name, the creator (the
// authorization's identity) and the time ("creating repository on server").
// Answers the authorization's identity.
boost::asio::awaitable<repository::RepositoryResult<std::string>> create_on_server(ServerCreate request);

}  // namespace kestrine::revision::local_repository
