// The local server's listener and serve task: binds 127.0.0.1:1337 (or a free loopback port),
// accepts connections, admits only peers of our own uid, and serves each connection on its own
// task as HTTP/1.1 (keep-alive) or cleartext HTTP/2 (prior knowledge), handing every request to
// the dispatcher.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/clock/clock.h"
#include "src/core/server/connection_lanes.h"
#include "src/core/server/dispatcher.h"

namespace vellumo::core::server {

inline constexpr std::string_view kPreferredAddress = "127.0.0.1:1337";
inline constexpr std::string_view kFallbackAddress = "127.0.0.1:0";

// Bounded waits on peers: the request head, and the idle time between keep-alive requests.
inline constexpr std::chrono::seconds kRequestHeadLimit{30};
inline constexpr std::chrono::seconds kKeepAliveIdleLimit{60};
// Each read of a request body chunk and each write of an answer.
inline constexpr std::chrono::seconds kBodyChunkLimit{30};
inline constexpr std::chrono::seconds kAnswerWriteLimit{60};
// The decoded request head (HTTP/1.1) and header list (HTTP/2, as advertised) of one request.
inline constexpr std::size_t kRequestHeaderLimit = 64 * 1024;
// The pause after an accept failure caused by descriptor or memory pressure.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{50};
// The bytes an HTTP/1.1 connection buffers ahead of the parser: a request head, a chunk-size line
// with its extensions, or a trailer line longer than this ends the request.
inline constexpr std::size_t kConnectionBufferLimit = kRequestHeaderLimit + 16 * 1024;
// After an answer sent before the request body was read, the connection stops sending and
// discards what the client still sends, for at most this long and this much, before it closes
// (closing at once would reset the connection and lose the answer).
inline constexpr std::chrono::seconds kEarlyAnswerDrainTime{5};
inline constexpr std::size_t kEarlyAnswerDrainLimit = 32 * 1024 * 1024;
// HTTP/2: the request-body bytes one connection may hold (received and not yet released by a
// finished request); it is the connection's flow-control window, so a peer can never send more.
// It must take the largest body a route accepts whole (the model relay's 128 MiB) plus one stream
// window, or such a request would stall with its window spent before its body ends.
inline constexpr std::size_t kHttp2ConnectionBodyLimit = 144 * 1024 * 1024;
inline constexpr std::size_t kHttp2StreamWindow = 1024 * 1024;
inline constexpr std::uint32_t kHttp2MaxConcurrentStreams = 128;

// A bound, listening, non-blocking TCP socket on the loopback interface.
struct BoundListener {
  int fd = -1;
  std::uint16_t port = 0;
  std::optional<std::error_code> fallback_error;  // the preferred address's error, when it failed
};

// Binds a listening socket to "host:port" (IPv4 or a bracketed IPv6 address), switches it to
// non-blocking mode and reads back its port. The socket is closed when any step fails.
std::expected<BoundListener, std::error_code> bind_loopback(std::string_view address);

// "127.0.0.1:1337", and "127.0.0.1:0" when that fails (keeping the first error).
std::expected<BoundListener, std::error_code> bind_local_server();
// The same with other addresses (tests).
std::expected<BoundListener, std::error_code> bind_local_server(std::string_view preferred,
                                                                std::string_view fallback);

// The port named in the bind reports: the number after the last ":" of the preferred address
// (a leading "+" accepted), 1337 when unreadable.
std::uint16_t preferred_port(std::string_view preferred_address = kPreferredAddress);

// The listener's local address as "a.b.c.d:port"; "127.0.0.1:1337" when unreadable.
std::string listener_address_text(int fd);

// Who may talk to the server: the uid owning the peer socket of an accepted connection.
using PeerUidSource = std::function<std::optional<uid_t>(int accepted_fd)>;

struct ServerOptions {
  // Default: the kernel's answer for the loopback peer (sock_diag, then /proc/net/tcp).
  PeerUidSource peer_uid;
  // Default: our effective uid.
  std::optional<uid_t> own_uid;
  // Every time limit of the server runs on this clock. Default: the system clock.
  const common::Clock* clock = nullptr;
  // When set (lanes of the listener's io_context), connections are served on these lanes instead
  // of a strand each (see `ConnectionLanes`).
  std::shared_ptr<ConnectionLanes> lanes;
};

// The serve task: logs the listening line, hands the bound listener to the runtime (one it
// cannot take is closed), accepts until the accept stream fails and serves every connection on
// its own task. Ending with an error logs and reports "serve_loop_exited".
asio::awaitable<void> run_local_server(BoundListener listener, std::string address_text, ServerContext context,
                                       ServerOptions options = {});

// Reads the address text and starts the serve task, detached, on `executor`. Never fails: a
// listener that cannot be handed to the runtime is closed and reported by the task.
void start_local_server(const asio::any_io_executor& executor, BoundListener listener, ServerContext context,
                        ServerOptions options = {});

}  // namespace vellumo::core::server
