// The gRPC storage client: the six streamed storage operations ride on one
// long-lived bidirectional stream per (session, kind), shared by every caller
// of that session and kind. A reply is matched to its waiters by address (or
// by request identifier); identical requests in flight at the same time are
// sent once and answered together. A broken stream is replaced on demand, at
// most 8 transmissions per request; the storage connection's attempts (3, one
// channel reconnect after each Disconnected) wrap that.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/support/byte_buffer.h>

#include "common/async/semaphore.h"
#include "kestrine/base/types.h"
#include "kestrine/io/driver/buffers.h"
#include "kestrine/transport/connection/remote_storage.h"
#include "kestrine/transport/error/error.h"
#include "kestrine/transport/grpc/channel.h"
#include "kestrine/transport/grpc/metadata.h"

namespace kestrine::transport::grpc {

inline constexpr std::string_view STORAGE_LOG_TARGET = "kestrine_transport::grpc::storage_client";
inline constexpr std::size_t STORAGE_REQUEST_PERMITS = 10000;
inline constexpr std::size_t STREAM_QUEUE_CAPACITY = 32768;
inline constexpr int STREAM_TRANSMISSIONS = 8;
inline constexpr int STORAGE_CALL_ATTEMPTS = 3;
inline constexpr std::string_view SESSION_NOT_FOUND = "gRPC session not found";

enum class StreamKind : std::uint8_t { Get = 0, GetMetadata = 1, Put = 2, Copy = 3, GetResolved = 4, PutResolved = 5 };
inline constexpr std::size_t STREAM_KINDS = 6;

std::string_view stream_kind_name(StreamKind kind);
// "/kestrine.storage.v1.StorageService/<Method>".
const std::string& stream_method_path(StreamKind kind);
inline bool is_address_keyed(StreamKind kind) { return static_cast<std::uint8_t>(kind) <= 3; }

// What a stream hands its waiter: the fragment and payload of a get (a get
// reply's payload is the received message's own slices, never gathered by the
// stream's reader), the resolved hash of a resolved get; nothing for the
// stores.
struct StreamReply {
  std::optional<base::Fragment> fragment;
  io::SharedSlices payload;
  std::string resolved;
};
using StreamOutcome = TransportOutcome<StreamReply>;

// One request as queued: its encoding (copies share the slices) and its key.
struct StreamRequest {
  ::grpc::ByteBuffer message;
  base::Address address;         // address-keyed kinds
  std::uint64_t request_id = 0;  // identifier-keyed kinds
};

class StorageStream;
// Shared by the registry and the callers using the stream; when the last
// reference goes, the stream's request half is closed.
class StreamHandle {
 public:
  explicit StreamHandle(std::shared_ptr<StorageStream> stream) : stream_(std::move(stream)) {}
  ~StreamHandle();
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;
  StorageStream& stream() const { return *stream_; }
  bool established() const;

 private:
  std::shared_ptr<StorageStream> stream_;
};

struct AddressHash {
  std::size_t operator()(const base::Address& address) const noexcept;
};

class StorageClient {
 public:
  explicit StorageClient(std::shared_ptr<SharedChannel> channel);
  ~StorageClient();

  const std::shared_ptr<SharedChannel>& channel() const { return channel_; }
  // 1, 2, 3, … shared by resolved gets and puts.
  std::uint64_t next_request_id() { return request_ids_.fetch_add(1, std::memory_order_relaxed) + 1; }
  vellumo::common::async::Semaphore& permits() { return permits_; }

  // One request's outcome, over the stream of (session, kind), opened with
  // `context` when there is none: up to 8 transmissions, replacing an
  // established stream that broke; a stream that never got its call accepted
  // is removed and the request answers Disconnected.
  boost::asio::awaitable<StreamOutcome> submit_request(std::uint32_t session, StreamKind kind,
                                                       StreamRequest request, CallSession context);
  // Forgets the session's streams of every kind.
  void drop_session_streams(std::uint32_t session);

  // Streams opened since the client was built (tests).
  std::uint64_t streams_opened() const { return streams_opened_.load(std::memory_order_relaxed); }

 private:
  using Key = std::pair<std::uint32_t, StreamKind>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      return (static_cast<std::size_t>(key.first) << 3) ^ static_cast<std::size_t>(key.second);
    }
  };
  std::shared_ptr<StreamHandle> find_stream(const Key& key) const;
  std::shared_ptr<StreamHandle> get_or_replace_stream(const Key& key, const StreamHandle* stale,
                                                      const CallSession& context);
  void remove_stream_if_same(const Key& key, const StreamHandle* handle);
  std::shared_ptr<StreamHandle> open_stream(StreamKind kind, const CallSession& context);

  std::shared_ptr<SharedChannel> channel_;
  mutable std::mutex registry_mutex_;
  std::unordered_map<Key, std::shared_ptr<StreamHandle>, KeyHash> streams_;
  std::atomic<std::uint64_t> request_ids_{0};
  std::atomic<std::uint64_t> streams_opened_{0};
  vellumo::common::async::Semaphore permits_{STORAGE_REQUEST_PERMITS};
};

// ---------------------------------------------------------------------------
// The storage connection over gRPC, behind the sessions' storage interface.

struct VerifyResult {
  bool corrupted = false;
  std::uint8_t healed = 0;  // 0 none, 1 repaired, 2 anything else
};

// What a session start asks: the repository access token for the partition.
using SessionTokenSource = std::function<boost::asio::awaitable<std::string>(RepositoryId)>;

class GrpcStorage final : public RemoteStorage {
 public:
  GrpcStorage(std::shared_ptr<SharedChannel> channel, SessionTokenSource token_source);

  StorageCall<std::uint32_t> session_start(RepositoryId repository_id, std::string name) override;
  StorageCall<void> session_end(std::uint32_t session) override;
  StorageCall<RemoteFragment> get(std::uint32_t session, base::Address address) override;
  StorageCall<RemoteFragment> get_alternate(std::uint32_t session, base::Address address) override;
  StorageCall<void> put(std::uint32_t session, base::Address address, base::Fragment fragment,
                        io::SharedBytes payload) override;
  StorageCall<RemoteVerifyAnswer> verify(std::uint32_t session, base::Address address, bool heal) override;
  StorageCall<void> copy(std::uint32_t session, base::AddressContext source_partition, base::Address source,
                         base::AddressContext target_context) override;
  StorageCall<void> put_resolved(std::uint32_t session, base::Hash marker, base::Address address,
                                 base::Fragment fragment, io::SharedBytes payload) override;

  // The operations the storage interface does not carry (yet).
  StorageCall<base::Fragment> get_metadata(std::uint32_t session, base::Address address);
  struct Resolved {
    base::Hash resolved;
    base::Fragment fragment;
    io::SharedBytes payload;
  };
  StorageCall<Resolved> get_resolved(std::uint32_t session, base::Hash key, base::AddressContext context,
                                     std::uint32_t lookup_value);
  StorageCall<io::SharedBytes> query(std::uint32_t session, std::vector<base::Address> addresses) override;
  StorageCall<VerifyResult> verify_fragment(std::uint32_t session, base::Address address, bool heal);
  StorageCall<base::Hash> mutable_load(std::uint32_t session, base::Hash key, std::uint32_t key_partition);
  StorageCall<void> mutable_store(std::uint32_t session, base::Hash key, base::Hash value,
                                  std::uint32_t key_partition);
  StorageCall<base::Hash> mutable_cas(std::uint32_t session, base::Hash key, base::Hash expected,
                                      base::Hash replacement, std::uint32_t key_partition);

  StorageClient& client() { return client_; }

 private:
  TransportOutcome<std::shared_ptr<const CallSession>> session_for_id(std::uint32_t session) const;
  // The storage call discipline: up to 3 attempts, a channel reconnect after
  // each Disconnected.
  template <class T, class Attempt>
  StorageCall<T> storage_call(std::uint32_t session, Attempt attempt);
  StorageCall<StreamReply> fetch_attempt(std::shared_ptr<const CallSession> session, std::uint32_t id,
                                         base::Address address, StreamKind kind);

  std::shared_ptr<SharedChannel> channel_;
  SessionTokenSource token_source_;
  StorageClient client_;
  mutable std::mutex sessions_mutex_;
  std::unordered_map<std::uint32_t, std::shared_ptr<const CallSession>> sessions_;
  std::atomic<std::uint32_t> next_session_{1};
};

}  // namespace kestrine::transport::grpc
