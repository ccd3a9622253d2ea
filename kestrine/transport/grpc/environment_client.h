// The environment service: where a server's other services live and how it
// wants to be used. Its calls carry no call context at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kestrine/proto/environment.pb.h"
#include "kestrine/transport/error/error.h"
#include "kestrine/transport/grpc/call.h"
#include "kestrine/transport/grpc/channel.h"

namespace kestrine::transport {

inline constexpr std::string_view NO_ENVIRONMENT_DATA = "get: No environment config data in response";

// The server's service addresses; an empty text on the wire is absent here.
struct EnvironmentEndpoints {
  std::optional<std::string> auth_url;
  std::optional<std::string> repository_url;
  std::optional<std::string> storage_url;
  std::optional<std::string> revision_url;
  std::optional<std::string> lock_url;
  std::optional<std::string> notification_url;
  friend bool operator==(const EnvironmentEndpoints&, const EnvironmentEndpoints&) = default;
};

struct EnvironmentServerConfig {
  std::optional<std::uint32_t> max_query_batch;  // absent when 0
  std::optional<std::int32_t> compression_mode;  // the server's number, unread here
  friend bool operator==(const EnvironmentServerConfig&, const EnvironmentServerConfig&) = default;
};

struct EnvironmentReply {
  std::optional<EnvironmentEndpoints> endpoint;
  std::optional<EnvironmentServerConfig> config;
};

// A reply without an environment: Internal "get: No environment config data
// in response".
TransportOutcome<EnvironmentReply> environment_from_wire(const kestrine::environment::v1::EnvironmentGetResponse& reply);

// The environment connection: the shared channel and its client.
class EnvironmentClient final : public grpc::ServiceConnection {
 public:
  using grpc::ServiceConnection::ServiceConnection;
};

// Opens the environment connection on the shared channel for `remote`.
boost::asio::awaitable<TransportOutcome<std::shared_ptr<EnvironmentClient>>> environment_connection(
    std::string remote, std::weak_ptr<grpc::ChannelOwner> owner);

// EnvironmentGet under the service discipline; UNAVAILABLE naming maintenance
// (any case) is Maintenance at once.
boost::asio::awaitable<TransportOutcome<EnvironmentReply>> environment_get(EnvironmentClient& client);

}  // namespace kestrine::transport
