// The remote's service calls as the revision code makes them, reached through
// one table that the transport fills when it makes a connection. Code that only
// reads and writes local data therefore references none of the gRPC, QUIC and
// credential code, and a program that never connects anywhere loads none of
// their shared libraries (a local run's start-up was mostly the loader binding
// their symbols). Every call here needs a connection or one of its clients, so
// the table is filled before the first of them; should a program call one
// without any connection made, it answers Internal "no remote transport".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/transport/connector.h"
#include "kestrine/transport/error/error.h"
#include "kestrine/transport/grpc/revision_client.h"

namespace kestrine::transport {

struct ServiceCalls {
  // The connection's revision client for the repository (connection.h).
  boost::asio::awaitable<TransportOutcome<std::shared_ptr<RevisionClient>>> (*revision_client_for)(
      std::shared_ptr<Connection> connection, RepositoryId repository_id);
  // A new administration client: waits for the revision service's readiness
  // (a failure marks the connection failed) and asks the connection's connector.
  boost::asio::awaitable<TransportOutcome<std::shared_ptr<AdminClient>>> (*admin_client_for)(
      std::shared_ptr<Connection> connection, RepositoryId repository_id);
  RevisionCall<Hash32> (*branch_create)(RevisionClient& client, BranchId id, std::string name, std::string category,
                                        std::string creator, std::vector<BranchPoint> stack);
  RevisionCall<RemoteBranch> (*branch_get)(RevisionClient& client, std::optional<BranchId> id,
                                           std::optional<std::string> name);
  RevisionCall<RevisionPage> (*revision_list)(RevisionClient& client, RevisionListQuery query);
  // Whether the remote's storage holds `address`: one metadata query over a
  // session named `session_name`. A session that does not start or a query
  // that fails is that failure: the caller cannot tell "absent" from it.
  boost::asio::awaitable<TransportOutcome<bool>> (*storage_holds)(std::shared_ptr<Connection> connection, std::string session_name,
                                                RepositoryId repository_id, base::Address address);
};

// The installed table, else the one whose every entry answers Internal.
const ServiceCalls& service_calls();
// Called by every connection's construction (connection.cpp); idempotent.
void install_grpc_service_calls();

namespace detail {
// Makes `calls` (which must outlive the process) the installed table.
void install_service_calls(const ServiceCalls& calls);
}  // namespace detail

}  // namespace kestrine::transport
