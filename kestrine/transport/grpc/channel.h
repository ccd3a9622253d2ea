// Shared gRPC channels: one per endpoint in the process, so that every service
// connection to one server rides on one HTTP/2 connection. A record carries a
// generation (1 when built, +1 per reconnect, 0 once given up) with which many
// calls that see one break cost one reconnect.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.h"
#include "common/clock/clock.h"
#include "kestrine/transport/error/error.h"
#include "kestrine/transport/grpc/settings.h"

namespace grpc {
class Channel;
class ChannelCredentials;
}

namespace kestrine::transport::grpc {

// What owns the channel's users: told when the channel is given up, so that
// the connection cache no longer hands that connection out.
class ChannelOwner {
 public:
  virtual ~ChannelOwner() = default;
  virtual void mark_closed() = 0;
};

inline constexpr std::uint64_t RECONNECT_FIRST_DELAY_MS = 1000;
inline constexpr std::uint64_t RECONNECT_MAX_DELAY_MS = 30000;
// Waits between tries; the first try does not wait, so 11 tries in all.
inline constexpr std::uint64_t RECONNECT_RETRIES = 10;

class SharedChannel {
 public:
  SharedChannel(Endpoint endpoint, std::weak_ptr<ChannelOwner> owner, std::shared_ptr<::grpc::Channel> channel);

  const Endpoint& endpoint() const { return endpoint_; }
  // A clone of the current channel (all clones share its connection).
  std::shared_ptr<::grpc::Channel> current() const;
  std::uint32_t generation() const { return generation_.load(std::memory_order_acquire); }
  // One more user of the shared record: told too when the channel is given
  // up (every connection riding on it, not only the one that built it).
  void add_owner(std::weak_ptr<ChannelOwner> owner);

  // Replaces a broken channel once per observed generation: a record already
  // past `observed` answers at once; a given-up record (0) is Disconnected;
  // otherwise up to 11 tries (1 s doubling to 30 s between them). Giving up
  // sets the generation to 0 and marks every owner closed.
  friend boost::asio::awaitable<TransportOutcome<std::shared_ptr<::grpc::Channel>>> reconnect_channel(
      std::shared_ptr<SharedChannel> record, std::uint32_t observed);

 private:
  Endpoint endpoint_;
  // Brief sections only.
  std::mutex owners_mutex_;
  std::vector<std::weak_ptr<ChannelOwner>> owners_;
  mutable std::mutex channel_mutex_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::atomic<std::uint32_t> generation_{1};
  vellumo::common::async::AsyncMutex reconnect_lock_;
};

boost::asio::awaitable<TransportOutcome<std::shared_ptr<::grpc::Channel>>> reconnect_channel(
    std::shared_ptr<SharedChannel> record, std::uint32_t observed);

// The channel for a remote URL text: from the process-wide table when
// `use_shared` (built by the first caller, the others waiting for it), else a
// private one. A connect that fails or gets no answer in 5 s is Disconnected
// with "gRPC connection to {} failed: {}".
boost::asio::awaitable<TransportOutcome<std::shared_ptr<SharedChannel>>> grpc_channel(
    std::string remote, std::weak_ptr<ChannelOwner> owner, bool use_shared);

// Builds and connects one channel to the endpoint (on the network runtime).
boost::asio::awaitable<TransportOutcome<std::shared_ptr<::grpc::Channel>>> connect_endpoint(Endpoint endpoint);

// Verified TLS (grpc's roots variable, else the system's bundle) or plain.
std::shared_ptr<::grpc::ChannelCredentials> transport_channel_credentials(bool tls);
// Blocks until the channel is ready, has failed, or `limit` has passed: the
// failure's text, or empty when ready.
std::string wait_channel_ready(const std::shared_ptr<::grpc::Channel>& channel, std::chrono::milliseconds limit);

// Starts the gRPC library once and keeps it for the process.
void keep_grpc_initialised();

// The clock of reconnect waits (tests set a manual one).
void set_reconnect_clock(const vellumo::common::Clock* clock);

}  // namespace kestrine::transport::grpc
