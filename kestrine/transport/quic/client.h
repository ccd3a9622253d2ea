// The QUIC storage client's connection: the per-connection records, the
// command exchange on up to eight command streams, the client identification,
// connecting (resolution and the race of attempts) and the reconnection that
// replaces a lost connection in place.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/async/one_shot.h"
#include "common/async/semaphore.h"
#include "common/clock/clock.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/transport/quic/command_header.h"
#include "kestrine/transport/quic/quic_connection.h"
#include "kestrine/transport/quic/response_reader.h"
#include "kestrine/transport/quic/tls_config.h"

namespace kestrine::transport::quic {

inline constexpr std::size_t MAX_COMMAND_STREAMS = 8;
inline constexpr std::uint16_t DEFAULT_QUIC_PORT = 41337;
inline constexpr std::chrono::milliseconds ATTEMPT_STAGGER{250};
inline constexpr std::size_t MAX_ATTEMPTS_IN_FLIGHT = 10;
inline constexpr std::chrono::seconds HANDSHAKE_LIMIT{5};
inline constexpr std::uint64_t RECONNECT_DELAY_MS = 1000;
inline constexpr std::uint64_t RECONNECT_MAX_DELAY_MS = 30'000;
inline constexpr std::uint64_t RECONNECT_MAX_ATTEMPTS = 10;
inline constexpr float RECONNECT_JITTER = 0.5f;
// The most addresses tried for one host.
inline constexpr std::size_t MAX_RESOLVED_ADDRESSES = 64;

inline constexpr std::string_view CLIENT_LOG_TARGET = "kestrine_transport::quic::client";
inline constexpr std::string_view READER_LOG_TARGET = "kestrine_transport::quic::response_reader";
inline constexpr std::string_view STORAGE_LOG_TARGET = "kestrine_transport::quic::storage_service::client";

using Reply = std::expected<SharedBytes, QuicCommandError>;

// Commands registered on one stream, waiting for their replies.
class PendingCommands {
 public:
  // Registers the sender under `id` (replacing an entry there); false when the
  // stream's reader has ended (nothing registered).
  bool insert(std::uint32_t id, vellumo::common::async::OneShotSender<Reply> sender);
  // Takes the sender of `id` out; none when not registered.
  std::optional<vellumo::common::async::OneShotSender<Reply>> take(std::uint32_t id);
  void erase(std::uint32_t id);
  // Gives up the command of `id` (no reply in time): its sender goes, and the
  // reply if it comes late is dropped once instead of ending the stream.
  void abandon(std::uint32_t id);
  // Whether `id` was abandoned (forgotten now: a second reply is unexpected).
  bool take_abandoned(std::uint32_t id);
  // Refuses later registrations and fails every registered command with `error`.
  void close_with(const QuicCommandError& error);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<std::uint32_t, vellumo::common::async::OneShotSender<Reply>> entries_;
  std::unordered_set<std::uint32_t> abandoned_;
};

// The response reader of one stream: decodes what the stream receives and
// hands each reply to its command. Once ended it is dead: the stream is never
// chosen again and later registrations on it are refused.
class ResponseReader final : public StreamHandler {
 public:
  ResponseReader(std::size_t index, std::uint64_t max_message_size, bool v4_headers,
                 std::shared_ptr<std::atomic<std::uint64_t>> last_receive_ms,
                 vellumo::common::MonotonicTime connected_at, const vellumo::common::Clock& clock);

  void on_data(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  void on_end(const StreamEnd& end) override;

  const std::shared_ptr<PendingCommands>& pending() const { return pending_; }
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  // What the reader stopped with (none: end of stream or local close).
  std::optional<QuicCommandError> result() const;
  // Completes once the reader has ended.
  boost::asio::awaitable<void> wait_ended();

 private:
  // Ends the reader: its commands fail Terminated (CrytpoError after a
  // cryptography failure), or with `result` itself when `refused_reply`.
  void stop(std::optional<QuicCommandError> result, bool refused_reply = false);

  std::size_t index_;
  ResponseDecoder decoder_;
  std::shared_ptr<PendingCommands> pending_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_receive_ms_;
  vellumo::common::MonotonicTime connected_at_;
  const vellumo::common::Clock* clock_;
  std::atomic<bool> ended_{false};
  mutable std::mutex mutex_;
  std::optional<QuicCommandError> result_;
  vellumo::common::async::OneShotSender<bool> ended_sender_;
  std::shared_ptr<vellumo::common::async::OneShotReceiver<bool>> ended_receiver_;
};

struct ReaderHandle {
  std::shared_ptr<ResponseReader> reader;
  std::shared_ptr<std::atomic<std::uint32_t>> next_command_id;
};

struct CommandStream {
  std::shared_ptr<QuicConnection> connection;
  std::int64_t stream_id = -1;
};

struct ConnectionSlot {
  std::vector<std::shared_ptr<CommandStream>> streams;
  std::vector<ReaderHandle> readers;
  std::shared_ptr<QuicConnection> connection;
};

struct ConnectionState {
  ConnectionState(std::shared_ptr<QuicConnection> connection, const vellumo::common::Clock& clock);

  const vellumo::common::Clock& clock;
  std::optional<std::uint32_t> reconnect_limit;
  vellumo::common::MonotonicTime connected_at;
  std::atomic<std::uint64_t> last_send_ms{0};
  std::shared_ptr<std::atomic<std::uint64_t>> last_receive_ms;
  // Brief sections only: never held across a wait.
  mutable std::mutex slot_mutex;
  ConnectionSlot slot;
  vellumo::common::async::Semaphore reconnect_lock{1};
  std::atomic<std::uint32_t> generation{1};
  std::atomic<std::uint32_t> stream_count{0};
  std::atomic<std::uint32_t> command_counter{0};
  std::array<std::atomic<std::uint64_t>, MAX_COMMAND_STREAMS> stream_loads{};
  std::uint64_t max_message_size = MAX_MESSAGE_SIZE;
  bool v4_headers = true;

  std::uint64_t elapsed_ms() const;
};

// A command: the body after the header, and where it goes.
struct CommandRequest {
  std::vector<SendBytes> body;
  std::shared_ptr<ConnectionState> connection;
  std::uint32_t session_id = 0;
  std::uint8_t code = 0;
  bool v4 = true;
  // Every open stream is a candidate (the variant of get that may use streams 0 and 1).
  bool all_streams = false;
};

// The candidate with the smallest load among [start, count), start 0 when
// `all` or fewer than 3 streams, else 2; ties to the lowest index; `dead`
// streams are never chosen. None when no candidate is alive.
std::optional<std::size_t> least_loaded_stream(std::span<const std::uint64_t> loads, std::size_t count, bool all,
                                               std::span<const bool> dead);

boost::asio::awaitable<Reply> send_command(CommandRequest request);
// A command's failure as the transport's plain error with `text`: a command the
// server took and left unanswered stays marked so (`error_set::is_no_reply`)
// whatever text is put around it, so that no caller takes the silence for a
// lost connection and asks again.
TransportError command_failure(std::string text, const QuicCommandError& error,
                               std::source_location site = std::source_location::current());
// Opens one more command stream (at most 8); the index of the newest stream.
std::expected<std::size_t, QuicCommandError> add_stream(ConnectionState& state);
// Opens a command stream on the current connection; StreamOpen on failure.
std::expected<void, QuicCommandError> open_command_stream(ConnectionState& state);

boost::asio::awaitable<Reply> send_client_identify(const std::string& user_agent,
                                                   std::shared_ptr<ConnectionState> state);
boost::asio::awaitable<std::expected<void, TransportError>> identify_client(const std::string& user_agent,
                                                                             std::shared_ptr<ConnectionState> state);

// What every connect and reconnect is given.
struct ConnectParameters {
  std::string host;
  std::string auth_remote;
  std::string supplied_identity;
  std::string user_agent;
  std::array<std::uint8_t, 16> partition{};
  std::function<TlsFiles()> tls_files = storage_tls_files;
};

// Resolver order into alternating families, starting with the first's.
std::vector<boost::asio::ip::udp::endpoint> interleave_address_families(
    const std::vector<boost::asio::ip::udp::endpoint>& addresses);

// Starts a handshake with the first address, then one more every 250 ms (or
// at once when every running attempt has failed), at most 10 at a time; the
// first to finish its handshake wins and the others are closed. None when no
// attempt succeeds (each waits at most 5 s on `clock`).
boost::asio::awaitable<std::shared_ptr<QuicConnection>> race_connection_attempts(
    std::vector<boost::asio::ip::udp::endpoint> addresses, std::string host_text, std::string server_name,
    std::shared_ptr<const TlsClientConfig> tls, QuicTransportValues values, const vellumo::common::Clock& clock);

// Resolves the URL's host and races handshakes over its addresses.
boost::asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, TransportError>> establish_connection(
    const std::string& remote_url, std::string_view protocol, const QuicTransportOptions& options,
    std::uint16_t default_port, const TlsFiles& tls_files, const vellumo::common::Clock& clock);

enum class ReconnectError { Failed, AuthorizationFailed };

// Replaces the connection in place (or finds it replaced since `gen_at_send`).
boost::asio::awaitable<std::expected<void, ReconnectError>> reconnect(std::shared_ptr<ConnectionState> state,
                                                                      std::shared_ptr<const ConnectParameters> params,
                                                                      std::string remote_url,
                                                                      QuicTransportOptions options,
                                                                      std::uint32_t gen_at_send);

}  // namespace kestrine::transport::quic
