// The administration service: obliterating the stored content of an address.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/proto/admin.pb.h"
#include "kestrine/transport/grpc/service_connection.h"

namespace kestrine::transport {

inline constexpr std::string_view ADMIN_LOG_TARGET = "kestrine_transport::grpc::admin_client";

class AdminClient final : public grpc::AuthorizedConnection {
 public:
  using grpc::AuthorizedConnection::AuthorizedConnection;
};

// Both fields always written: the 32 hash bytes and the 16 context bytes.
quorvil::rpc::ObliterateRequest obliterate_request(const base::Address& address);

// Obliterate under the service discipline; the reply is dropped. Logs
// "Initiating remote obliterate for address {}" once per attempt.
boost::asio::awaitable<TransportOutcome<void>> obliterate(AdminClient& client, base::Address address);

}  // namespace kestrine::transport
