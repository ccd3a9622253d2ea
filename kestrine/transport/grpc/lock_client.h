// The lock service: taking, inspecting and releasing server-side locks on
// (branch, hash) resources. Every operation is one unary call under the
// service discipline, logged once per attempt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/proto/lock.pb.h"
#include "kestrine/transport/grpc/service_connection.h"

namespace kestrine::transport {

inline constexpr std::string_view LOCK_LOG_TARGET = "kestrine_transport::grpc::lock_client";

struct ResourceInfo {
  std::array<std::uint8_t, 16> branch{};
  std::array<std::uint8_t, 32> hash{};
  std::string description;
  friend bool operator==(const ResourceInfo&, const ResourceInfo&) = default;
};

struct LockInfo {
  ResourceInfo resource;
  std::string owner;
  std::uint64_t locked_at = 0;  // ms since 1970; 0 when the server sent no time
  friend bool operator==(const LockInfo&, const LockInfo&) = default;
};

// Conversions. Short branch or hash bytes read as all zero, longer ones as
// their first 16 or 32 bytes; an absent resource or time reads as zero.
quorvil::lock::Resource resource_to_wire(const ResourceInfo& resource);
ResourceInfo resource_from_wire(const quorvil::lock::Resource& resource);
LockInfo lock_from_wire(const quorvil::lock::Lock& lock);

class LockClient final : public grpc::AuthorizedConnection {
 public:
  using grpc::AuthorizedConnection::AuthorizedConnection;
};

// Lock without an owner, AdminLock with one (an empty owner too).
boost::asio::awaitable<TransportOutcome<std::vector<LockInfo>>> lock_resources(
    LockClient& client, std::vector<ResourceInfo> resources, std::optional<std::string> owner);
boost::asio::awaitable<TransportOutcome<std::vector<LockInfo>>> query_locks(
    LockClient& client, std::optional<std::array<std::uint8_t, 16>> branch, std::optional<std::string> first_filter,
    std::optional<std::string> second_filter);
boost::asio::awaitable<TransportOutcome<std::vector<LockInfo>>> lock_status(LockClient& client,
                                                                           std::vector<ResourceInfo> resources);
boost::asio::awaitable<TransportOutcome<std::vector<ResourceInfo>>> unlock_resources(
    LockClient& client, std::vector<ResourceInfo> resources);

}  // namespace kestrine::transport
