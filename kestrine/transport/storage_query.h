// Whether a remote holds content: the storage query asked over one of the
// connection's storage sessions, the same for a gRPC and a QUIC storage.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/transport/connection/connection.h"

namespace kestrine::transport {

// Addresses asked in one query: the most a QUIC command carries.
inline constexpr std::size_t STORAGE_QUERY_BATCH = 1365;

// One answer per address, in the order asked: true when the server answered
// code 0 for it. An address the server sent no code for counts as not held.
// The session (named `name`) is opened for `repository_id` on first use; its
// failure, or a failed query, is the result.
boost::asio::awaitable<TransportOutcome<std::vector<bool>>> remote_holds(std::shared_ptr<Connection> connection,
                                                                         std::string name,
                                                                         RepositoryId repository_id,
                                                                         std::vector<base::Address> addresses);

}  // namespace kestrine::transport
