// The authorization a gRPC client's calls carry, and the call metadata it
// gives: the bearer of the repository token (with the repository identifier)
// on calls bound to a repository, of the user token on the others.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "kestrine/base/sharded_map.h"
#include "kestrine/transport/connector.h"
#include "kestrine/transport/error/error.h"
#include "kestrine/transport/grpc/metadata.h"

namespace grpc {
class Channel;
}

namespace kestrine::transport {

// The authorization a gRPC client's calls carry: its tokens are read (copied)
// under the read lock and replaced by the background refresh.
class SharedAuthorization {
 public:
  SharedAuthorization(std::string remote_host, std::string user_token, std::string access_token)
      : remote_host_(std::move(remote_host)), user_token_(std::move(user_token)),
        access_token_(std::move(access_token)) {}
  std::string user_token() const {
    std::shared_lock lock(mutex_);
    return user_token_;
  }
  std::string access_token() const {
    std::shared_lock lock(mutex_);
    return access_token_;
  }
  const std::string& remote_host() const { return remote_host_; }
  void replace(std::string user_token, std::string access_token) {
    std::unique_lock lock(mutex_);
    user_token_ = std::move(user_token);
    access_token_ = std::move(access_token);
  }

 private:
  mutable std::shared_mutex mutex_;
  const std::string remote_host_;
  std::string user_token_;
  std::string access_token_;
};

// (auth URL, identity asked for, repository hex, credentials supplied).
using GrpcAuthorizationKey = std::tuple<std::string, std::string, std::string, bool>;
struct GrpcAuthorizationKeyHash {
  std::size_t operator()(const GrpcAuthorizationKey& key) const noexcept;
};

// One per connection: its credentials are the connection's, so an
// authorization is never shared between two sets of supplied tokens.
class AuthorizationCache {
 public:
  base::ShardedMap<GrpcAuthorizationKey, std::shared_ptr<SharedAuthorization>, GrpcAuthorizationKeyHash> entries;
  // The background refreshes started for this cache's authorizations that
  // have not ended yet (each still uses the exchange environment and the
  // clock it was given). Shared with the refreshes, which may outlive the cache.
  std::size_t refreshes_running() const { return refreshes_->load(std::memory_order_acquire); }
  const std::shared_ptr<std::atomic<std::size_t>>& refresh_count() const { return refreshes_; }

 private:
  std::shared_ptr<std::atomic<std::size_t>> refreshes_ = std::make_shared<std::atomic<std::size_t>>(0);
};

namespace grpc {

// The metadata of a repository-service call: the user token's bearer.
std::expected<CallMetadata, RemoteStatus> auth_metadata(const SharedAuthorization& authorization);
// The metadata of a revision, lock or administration call: the repository
// token's bearer and, unless it is all zero, the repository identifier.
std::expected<CallMetadata, RemoteStatus> repository_auth_metadata(const SharedAuthorization& authorization,
                                                                   const RepositoryId& repository_id);

inline constexpr int SESSION_MAX_RESPONSE_BYTES = 32 << 20;

// What the calls of one session go through: the channel, the session's
// authorization and partition, and a count of the calls in progress shared by
// every copy.
struct GrpcSessionClient {
  std::shared_ptr<::grpc::Channel> channel;
  std::shared_ptr<const SharedAuthorization> authorization;
  RepositoryId partition{};
  std::shared_ptr<std::atomic<std::uint64_t>> calls_in_progress;

  std::expected<CallMetadata, RemoteStatus> metadata() const {
    return repository_auth_metadata(*authorization, partition);
  }
};
GrpcSessionClient new_grpc_session_client(std::shared_ptr<::grpc::Channel> channel,
                                          std::shared_ptr<const SharedAuthorization> authorization,
                                          RepositoryId partition);

}  // namespace grpc
}  // namespace kestrine::transport
