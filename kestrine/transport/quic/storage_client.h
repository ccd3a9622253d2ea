// The storage service over QUIC: `QuicStorageClient`, one method per storage
// command, each run through one procedure (a permit, the send, reconnect and
// resend, and the conversion of the client's errors into the transport's),
// and `connect_quic_storage`, which turns a remote URL into a connected,
// identified client.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.h"
#include "kestrine/base/types.h"
#include "kestrine/transport/quic/client.h"
#include "kestrine/transport/quic/storage_replies.h"

namespace kestrine::transport::quic {

inline constexpr std::size_t COMMAND_PERMITS = 10'000;
inline constexpr std::size_t QUERY_BATCH_LIMIT = 1'365;
using Key32 = std::array<std::uint8_t, 32>;

// What the session start asks of the authentication exchange.
struct SessionTokenRequest {
  Partition partition{};
  std::string auth_remote;
  std::string host;
  std::string supplied_identity;
};
// The session token for a session start: the exchange's access token, empty
// when there is none (the server then decides). Never fails.
using SessionTokenSource = std::function<boost::asio::awaitable<std::string>(SessionTokenRequest)>;

struct VerifyOutcome {
  bool corrupted = false;
  std::uint8_t healed = 0;  // 0, 1 or 2
  friend bool operator==(const VerifyOutcome&, const VerifyOutcome&) = default;
};

// What connect_quic_storage is given beside the URL.
struct QuicStorageOptions {
  std::string auth_remote;
  std::string supplied_identity;
  std::optional<std::string> user_agent;  // the transport's user agent when absent
  Partition partition{};
  SessionTokenSource session_token;        // none: every session starts with an empty token
  std::function<void()> mark_owner_closed;  // called when reconnecting fails for good
  std::function<TlsFiles()> tls_files = storage_tls_files;
  const vellumo::common::Clock* clock = &vellumo::common::system_clock();
};

template <class T>
using StorageResult = boost::asio::awaitable<std::expected<T, TransportError>>;

class QuicStorageClient {
 public:
  QuicStorageClient(std::string remote_url, QuicStorageOptions options, std::shared_ptr<ConnectionState> state,
                    std::shared_ptr<const ConnectParameters> params);

  StorageResult<std::uint32_t> session_start(Partition partition, std::string correlation_id);
  boost::asio::awaitable<void> session_end(std::uint32_t session_id);
  StorageResult<FetchedFragment> get(std::uint32_t session_id, base::Address address);
  StorageResult<FetchedFragment> get_any_stream(std::uint32_t session_id, base::Address address);
  StorageResult<base::Fragment> get_metadata(std::uint32_t session_id, base::Address address);
  StorageResult<void> put(std::uint32_t session_id, base::Address address, base::Fragment fragment,
                          SendBytes payload);
  StorageResult<std::vector<std::uint8_t>> query(std::uint32_t session_id, std::vector<base::Address> addresses);
  StorageResult<VerifyOutcome> verify(std::uint32_t session_id, base::Address address, std::uint8_t heal);
  StorageResult<void> copy(std::uint32_t session_id, Partition source_partition, base::Address source,
                           base::AddressContext target_context);
  StorageResult<ResolvedFragment> get_resolved(std::uint32_t session_id, base::Hash hash, base::AddressContext context,
                                               std::uint32_t value);
  StorageResult<void> put_resolved(std::uint32_t session_id, base::Hash resolved, base::Address address,
                                   base::Fragment fragment, SendBytes payload);
  StorageResult<Key32> mutable_load(std::uint32_t session_id, Key32 key, std::uint32_t key_type);
  StorageResult<void> mutable_store(std::uint32_t session_id, Key32 key, Key32 value, std::uint32_t key_type);
  StorageResult<Key32> mutable_cas(std::uint32_t session_id, Key32 key, Key32 expected, Key32 new_value,
                                   std::uint32_t key_type);
  boost::asio::awaitable<void> terminate();

  const std::shared_ptr<ConnectionState>& connection_state() const { return state_; }
  const std::string& remote_url() const { return remote_url_; }

 private:
  StorageResult<SharedBytes> execute_command(CommandCode code, std::uint32_t session_id,
                                             std::vector<SendBytes> body, bool all_streams = false);
  StorageResult<FetchedFragment> fetch(std::uint32_t session_id, base::Address address, bool all_streams);

  std::string remote_url_;
  QuicStorageOptions options_;
  std::shared_ptr<ConnectionState> state_;
  std::shared_ptr<const ConnectParameters> params_;
  QuicTransportOptions transport_options_;
  vellumo::common::async::Semaphore command_permits_{COMMAND_PERMITS};
};

// Connects, opens the first command stream and identifies the client.
StorageResult<std::shared_ptr<QuicStorageClient>> connect_quic_storage(std::string remote_url,
                                                                       QuicStorageOptions options);

}  // namespace kestrine::transport::quic
