// The client side of the Blender bridge: the connection settings, opening a stream, the protocol
// handshake (with its fall-back for old extensions), one request/reply exchange with its framing,
// size cap and time limits, the structured error of a failed command with the phase it reached,
// the reachability probe, the kept-stream check and the once-per-run extension reload report.
//
// Nothing here keeps state between calls except the process-wide flag of the reload report; the
// caller holds the stream, decides on retries and serialises commands on the link.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock/clock.h"
#include "src/core/blender/records/blender_records.h"

namespace vellumo::core::blender {

namespace asio = boost::asio;
using records::BlenderCommand;
using records::BlenderResponse;

inline constexpr std::string_view kBridgeProtocol = "1.0.0";
inline constexpr std::string_view kClientVersion = "0.1.0";
inline constexpr std::string_view kDefaultBridgeHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultBridgePort = 9875;
inline constexpr std::string_view kBridgeHostVariable = "VELLUMO_BLENDER_BRIDGE_HOST";
inline constexpr std::string_view kBridgePortVariable = "VELLUMO_BLENDER_BRIDGE_PORT";
inline constexpr std::string_view kLaunchWindowVariable = "VELLUMO_BLENDER_LAUNCH_WINDOW_SECS";
// The longest launch window the variable may set (a day).
inline constexpr std::uint64_t kMaxLaunchWindowSecs = 86400;
// What the refused port's answer tells the user to do when no Blender runs.
inline constexpr std::string_view kStartBlenderAdvice = "Start Blender 4.2+ with the vellumo extension enabled.";
// A reply may be at most this long; a reply of exactly this size is accepted (the line feed
// after it does not count).
inline constexpr std::size_t kMaxReplyBytes = 1048576;
// Replies are read this many bytes at a time.
inline constexpr std::size_t kReplyReadChunk = 65536;
inline constexpr std::string_view kConnectionLogTarget = "app_lib::core::blender::connection";

// How far one command got.
enum class DeliveryPhase : std::uint8_t { serialize = 0, connect = 1, handshake = 2, write = 3, read = 4 };
// "serialize", "connect", "handshake", "write", "read".
std::string_view delivery_phase_label(DeliveryPhase phase) noexcept;

// The phase one command reached, shared between the running command and its caller. It only
// rises: a value once reached is never lowered.
class DeliveryProgress {
 public:
  void raise(DeliveryPhase phase) noexcept;
  DeliveryPhase get() const noexcept { return static_cast<DeliveryPhase>(value_.load(std::memory_order_acquire)); }

 private:
  std::atomic<std::uint8_t> value_{0};
};
using SharedDeliveryProgress = std::shared_ptr<DeliveryProgress>;
inline SharedDeliveryProgress new_delivery_progress() { return std::make_shared<DeliveryProgress>(); }

// The class of a failed exchange.
enum class BridgeIoErrorKind : std::uint8_t {
  timed_out = 0,
  connection_reset = 1,
  connection_aborted = 2,
  broken_pipe = 3,
  unexpected_eof = 4,
  frame_decode = 5,
  other = 6,
};
// "timed_out", "connection_reset", …, "other".
std::string_view bridge_io_error_kind_label(BridgeIoErrorKind kind) noexcept;
// An operating-system error by its kind: time-out, reset, aborted, broken pipe, end of file;
// anything else is `other`.
BridgeIoErrorKind bridge_io_error_kind_of(const std::error_code& error) noexcept;

// The error of a bridge command.
struct BlenderBridgeError {
  std::string message;
  // Time since the exchange began (just before the write); only for write and read failures.
  std::optional<std::chrono::nanoseconds> elapsed;
  std::uint64_t read_timeout_s = 0;
  DeliveryPhase delivery_phase = DeliveryPhase::serialize;
  BridgeIoErrorKind io_error_kind = BridgeIoErrorKind::other;
  // The exchange was cut by its caller's overall deadline (`send_and_receive`'s `deadline`)
  // before its own write or read limit; the message is then not for display.
  bool deadline_passed = false;

  // A failure with kind `other`, no elapsed time and no read time-out.
  static BlenderBridgeError other(std::string message, DeliveryPhase phase);
};

// The failed outcome of a reachability probe.
enum class BridgeProbeFailureKind { unreachable, transport_broken, protocol_mismatch, extension_stale, handshake_failed };
struct BridgeProbeFailure {
  BridgeProbeFailureKind kind = BridgeProbeFailureKind::handshake_failed;
  std::string message;
};

// An open TCP stream to the extension (no-delay on). One exchange at a time. Held by pointer so
// that it moves freely through coroutine results; never null once connected.
using BlenderStream = std::unique_ptr<asio::ip::tcp::socket>;

// Who owns the listening end of a connected stream; none when no answer can be had (a stranger).
using PeerOwnerLookup = std::optional<uid_t> (*)(int connected_fd);

// The connection settings (copied freely; all limits are whole seconds).
struct BlenderConnection {
  std::string host = std::string(kDefaultBridgeHost);
  std::uint16_t port = kDefaultBridgePort;
  std::uint64_t connect_timeout_secs = 5;
  std::uint64_t write_timeout_secs = 5;
  std::uint64_t response_timeout_secs = 120;
  std::uint64_t operation_deadline_secs = 120;
  // How long after its start a Blender (ours or one of our user's) counts as being launched: a
  // refused port is retried within the budget only then.
  std::uint64_t launch_window_secs = 120;
  // The bridge is a loopback listener any local user could hold: a stream is used only when its
  // listening end belongs to `own_uid` (none: our effective uid), as `peer_owner` reports it
  // (null: the kernel's socket table).
  PeerOwnerLookup peer_owner = nullptr;
  std::optional<uid_t> own_uid;

  // The defaults, with host and port taken from VELLUMO_BLENDER_BRIDGE_HOST / _PORT and the
  // launch window from VELLUMO_BLENDER_LAUNCH_WINDOW_SECS when set.
  // The variables are read once per process; a value that is not usable is logged once and the
  // built-in default is kept.
  static BlenderConnection default_settings();

  friend bool operator==(const BlenderConnection&, const BlenderConnection&) = default;
};

// Host and port from the two variables' values (absent = unset). Pure: answers the endpoint and
// the warning lines to log for refused values.
struct BridgeEndpoint {
  std::string host;
  std::uint16_t port = kDefaultBridgePort;
  std::vector<std::string> warnings;
};
BridgeEndpoint bridge_endpoint_from(std::optional<std::string_view> host, std::optional<std::string_view> port);
// The launch window of the variable's value: whole seconds from 0 to `kMaxLaunchWindowSecs`; any
// other value is the warning line to log (the default is kept).
std::expected<std::uint64_t, std::string> launch_window_from(std::string_view value);

// Runs `operation` (whose waits are on `socket`) within `limit`: none when the limit passed first.
// On the system clock a timer cancels the socket's operations at the limit (no extra task per
// call); on a manual clock the wait is raced against the clock. The operation must treat a
// cancelled socket operation as cancellation (Asio's operation_aborted).
template <typename T>
asio::awaitable<std::optional<T>> within_limit_on(const common::Clock& clock, std::chrono::nanoseconds limit,
                                                  asio::ip::tcp::socket& socket, asio::awaitable<T> operation);

// Whether the listening end of a connected stream belongs to our own user. Nothing is written
// to, or read from, a stream that fails this.
bool peer_is_own_user(const BlenderConnection& settings, int connected_fd);

// Opens TCP to host:port within `connect_timeout_secs`, refuses a listener of another user and
// switches no-delay on.
asio::awaitable<std::expected<BlenderStream, std::string>> connect_bridge(const BlenderConnection& settings,
                                                                          const common::Clock& clock = common::system_clock());

// One exchange on an open stream that is past its handshake: raises `progress` to write and read.
asio::awaitable<std::expected<BlenderResponse, BlenderBridgeError>> send_and_receive(
    const BlenderConnection& settings, BlenderStream& stream, const BlenderCommand& command, DeliveryProgress& progress,
    const common::Clock& clock = common::system_clock());
asio::awaitable<std::expected<BlenderResponse, BlenderBridgeError>> send_and_receive(
    const BlenderConnection& settings, BlenderStream& stream, const BlenderCommand& command,
    const common::Clock& clock = common::system_clock());
// The same exchange with each wait also ending at `deadline` (the caller's overall budget), so
// that no second timer runs around it: a failure cut by the deadline has `deadline_passed` set.
asio::awaitable<std::expected<BlenderResponse, BlenderBridgeError>> send_and_receive(
    const BlenderConnection& settings, BlenderStream& stream, const BlenderCommand& command, DeliveryProgress& progress,
    common::MonotonicTime deadline, const common::Clock& clock);

// The protocol handshake on a fresh stream; the failure is a plain text.
asio::awaitable<std::expected<void, std::string>> bridge_handshake(const BlenderConnection& settings, BlenderStream& stream,
                                                                   const common::Clock& clock = common::system_clock());

// Connect, handshake and one exchange on a new stream; on success the stream goes to the caller.
struct StreamAndResponse {
  BlenderStream stream;
  BlenderResponse response;
};
asio::awaitable<std::expected<StreamAndResponse, BlenderBridgeError>> send_command(
    const BlenderConnection& settings, const BlenderCommand& command, DeliveryProgress& progress,
    const common::Clock& clock = common::system_clock());

// Connects and runs the handshake; the stream is closed in both cases.
asio::awaitable<std::expected<void, BridgeProbeFailure>> probe_bridge_connection(
    const BlenderConnection& settings, const common::Clock& clock = common::system_clock());

// Sorts a handshake failure message.
BridgeProbeFailureKind classify_probe_failure(std::string_view message) noexcept;

// Reads at most one byte without waiting: none when the stream looks usable, else
// "peer_closed", "unexpected_data" or "socket_error".
std::optional<std::string_view> check_stale_stream(BlenderStream& stream);
// The stream when the check found nothing; otherwise logs "{tag}. dropping cached Blender stream
// before write: {reason}", closes it and answers none.
std::optional<BlenderStream> drop_stale_cached_stream(BlenderStream stream, std::string_view tag);

// Logs and reports the extension's own failed reload, once per process.
void report_extension_reload_failure(const std::optional<records::Value>& result);

// --- The pure pieces of the exchange (no socket) ----------------------------------------------

// The request line of a command: its compact record form ({"type":…,"params":…}) and one line
// feed, written in one buffer straight from the command.
std::string bridge_request_line(const BlenderCommand& command);

// What the reply read so far amounts to.
struct ReplyDecode {
  enum class State { complete, incomplete, invalid };
  State state = State::incomplete;
  BlenderResponse response;  // complete
  std::string error;         // invalid: the decoder's text
};
// Decodes the whole accumulation as one reply; input that merely ended too early is incomplete.
ReplyDecode decode_reply(std::string_view accumulated);
// A reply as the extension writes it (one object, no key twice at any depth, "status" a string,
// "message" and "error" strings or null, anything as "result") read in one pass into the
// response; none for any other text, which the record reader then judges. Where it answers, it
// answers what the record reader would.
std::optional<BlenderResponse> read_plain_reply(std::string_view text);

// What a text read so far amounts to as JSON: `open` when it is the start of one JSON text and
// more bytes could finish it (a cut anywhere: inside a UTF-8 sequence, an escape, a literal, a
// number), `whole` when it is one JSON value with only whitespace around it, `broken` when no
// continuation can make it valid. Needs no memory beyond one byte per open bracket.
enum class JsonPrefix { open, whole, broken };
JsonPrefix classify_json_prefix(std::string_view text);

namespace detail {
class JsonPrefixScanner;
}  // namespace detail

// The buffer one reply is read into, kReplyReadChunk bytes, reused: each thread keeps the last one
// given back, so an exchange allocates nothing for its reads. Its bytes are uninitialised; a read
// fills what it reports. Where AddressSanitizer watches the heap, none is kept: each buffer is a
// block of its own, freed with it, so a view of a reply's bytes kept past its read is a use after
// free instead of the next reply's bytes. Where it is compiled in, what lies past the bytes of the
// last read (an earlier, longer read's) is poisoned until the next read, so a step of the reply's
// parser past them is reported.
class ReplyBuffer {
 public:
  ReplyBuffer();
  ~ReplyBuffer();
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;

  // Opens the whole buffer, kReplyReadChunk bytes, for the next read; answers where it begins.
  char* room() noexcept;
  // The first `count` bytes, those the read filled; the rest stays poisoned until `room`.
  std::string_view hold(std::size_t count) noexcept;

 private:
  std::unique_ptr<char[]> bytes_;
};

// Accumulates reply bytes with the cap, as the exchange does after each read. A reply that comes
// whole in its first read is decoded where it lies, without a copy; bytes are kept only while a
// reply spans reads, and each byte is scanned once however the reply is cut.
class ReplyAccumulator {
 public:
  ReplyAccumulator();
  ~ReplyAccumulator();
  ReplyAccumulator(ReplyAccumulator&&) noexcept;
  ReplyAccumulator& operator=(ReplyAccumulator&&) noexcept;
  // Takes one read's bytes (a read of 0 bytes means the peer closed). Answers the reply once
  // complete, nothing while more bytes are needed, or the failure (message and kind).
  struct Step {
    std::optional<BlenderResponse> response;
    std::optional<std::pair<std::string, BridgeIoErrorKind>> failure;
  };
  Step add(std::string_view chunk);
  // The bytes held from earlier reads.
  std::size_t size() const noexcept { return buffer_.size(); }

 private:
  std::string buffer_;
  // Made when a reply does not come whole in one read; it has seen every byte of `buffer_`.
  std::unique_ptr<detail::JsonPrefixScanner> scanner_;
  bool broken_ = false;
};

// The verdict on a handshake reply.
struct HandshakeVerdict {
  enum class Kind { passed, failed, legacy_probe };
  Kind kind = Kind::failed;
  std::string message;  // failed
};
HandshakeVerdict judge_handshake_reply(const BlenderResponse& reply);
HandshakeVerdict judge_legacy_probe_reply(const BlenderResponse& reply);
// The detail of a failed reply: message, else error, else "no detail provided".
std::string failed_reply_detail(const BlenderResponse& reply);

// The extension's reload failure text in a handshake or health result, when it reports one.
std::optional<std::string> extension_reload_failure_text(const std::optional<records::Value>& result);

// "{n}s", "{n}ms", "{n}µs" …: a duration with its unit, as the bridge messages print it.
std::string format_duration(std::chrono::nanoseconds duration);

namespace detail {
// Lets the next reload report act again (tests only).
void reset_extension_reload_report();
}  // namespace detail

}  // namespace vellumo::core::blender

#include "src/core/blender/connection/within_limit.h"
