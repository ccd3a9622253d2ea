// The socket side of the bridge client: connect, exchange, handshake, probe and the kept-stream
// check. The decisions live in reply_frame.cpp; this file moves bytes and applies the limits.
#include "src/core/blender/connection/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/async/race.h"
#include "common/async/close_on_exec_socket.h"
#include "common/os_error/os_error.h"
#include "kestrine/base/memory/reused_room.h"
#include "kestrine/base/memory/sanitizer_heap.h"
#include "platform/net/loopback_peer.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::blender {

namespace {

// Completion errors come back as values beside the result and are not thrown. A cancelled
// operation therefore arrives as an ordinary error value, which is why the code below tests for
// operation_aborted and throws it on by hand.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// An Asio error as the operating system's error number where it is one.
std::error_code os_error_of(const boost::system::error_code& error) {
  // Just these two categories carry plain errno numbers. An error from another category, such as
  // Asio's end-of-file or a resolver failure, has numbers of its own and would get the wrong text
  // if read as an errno, so it passes through with its category.
  if (error.category() == boost::system::system_category() || error.category() == boost::system::generic_category())
    return common::os_error_code(error.value());
  return error;
}

// Shared by every connection in the process: the first reload failure sets it, and later ones stay
// silent until it is reset.
std::atomic<bool> g_reload_reported{false};

std::chrono::nanoseconds seconds_limit(std::uint64_t seconds) {
  // Far beyond any real limit, and no overflow of the clock arithmetic.
  constexpr std::uint64_t kCap = 100ull * 365 * 24 * 3600;
  // The cap is 3,153,600,000 s, about 3.15e18 ns, against a 64-bit maximum near 9.22e18, so a
  // clock reading can still be added. Without it a setting of 2^64 - 1 would become -1 s in the
  // cast.
  return std::chrono::seconds(static_cast<std::int64_t>(seconds > kCap ? kCap : seconds));
}

BlenderBridgeError exchange_error(std::string message, DeliveryPhase phase, BridgeIoErrorKind kind) {
  BlenderBridgeError error;
  error.message = std::move(message);
  error.delivery_phase = phase;
  error.io_error_kind = kind;
  return error;
}

// Elapsed time since the exchange began, and the read limit used.
BlenderBridgeError stamp_bridge_error(BlenderBridgeError error, common::MonotonicTime started,
                                      const BlenderConnection& settings, const common::Clock& clock) {
  error.elapsed = clock.monotonic_now() - started;
  error.read_timeout_s = settings.response_timeout_secs;
  return error;
}

// Accepts a null stream, and ignores errors because the peer may already be gone. The pointer
// stays set afterwards; it is the socket behind it that is closed, which check_stale_stream then
// reports as "socket_error".
void close_stream(BlenderStream& stream) {
  if (!stream) return;
  boost::system::error_code ignored;
  stream->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream->close(ignored);
}

using ReadOutcome = std::expected<BlenderResponse, BlenderBridgeError>;

// Reads what the socket holds now into `into`, without waiting: the count (0: the peer closed),
// none when nothing is there yet, or the error.
std::optional<std::pair<boost::system::error_code, std::size_t>> read_now(asio::ip::tcp::socket& socket, char* into,
                                                                          std::size_t size) {
  while (true) {
    // MSG_DONTWAIT applies to this one call, so it returns at once whatever mode the descriptor is
    // in.
    const ssize_t got = ::recv(socket.native_handle(), into, size, MSG_DONTWAIT);
    if (got >= 0) return std::pair{boost::system::error_code{}, static_cast<std::size_t>(got)};
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return std::nullopt;
    return std::pair{boost::system::error_code(error, boost::system::system_category()), std::size_t{0}};
  }
}

// The read loop of one reply, without its overall limit.
//
// The first read is tried at once on the calling thread: a reply already there is taken without
// the event loop. Asio's own read would complete it too, but through the scheduler's queue, and
// on a runtime of several threads that wakes another thread to carry the exchange on (measured:
// slower, although it saves one failed read when the reply is not there yet). Otherwise the wait
// goes through the reactor, whose thread then carries the exchange on.
asio::awaitable<ReadOutcome> read_reply(BlenderStream& stream) {
  ReplyBuffer buffer;
  ReplyAccumulator accumulator;
  bool first = true;
  while (true) {
    std::optional<std::pair<boost::system::error_code, std::size_t>> ready;
    // Just the first pass tries the direct read. Once that finds nothing, or a chunk did not
    // complete the reply, each further read waits through async_read_some.
    if (first) ready = read_now(*stream, buffer.room(), kReplyReadChunk);
    first = false;
    if (!ready) {
      auto [waited_error, waited_count] =
          co_await stream->async_read_some(asio::buffer(buffer.room(), kReplyReadChunk), kUseTuple);
      ready.emplace(waited_error, waited_count);
    }
    auto [error, count] = *ready;
    // A count of 0 from recv is how the peer's close shows up, while Asio reports it as an error.
    // Mapping the first to the second gives both read paths one form for the end of the stream.
    if (!error && count == 0) error = asio::error::eof;
    if (error && error != asio::error::eof) {
      // Cancellation says nothing about the link, so it leaves as an exception and does not turn
      // into a read failure that the caller would report as a delivery problem.
      if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
      co_return std::unexpected(exchange_error(fmt::format("Failed to read response: {}", common::os_error_text(os_error_of(error))),
                                               DeliveryPhase::read, bridge_io_error_kind_of(os_error_of(error))));
    }
    // The end of the stream is handed on as an empty chunk, so the accumulator decides whether
    // what came before it is a full reply or a failure. The next pass reads into the start of the
    // same buffer, so the view given here holds good for this call alone.
    auto step = accumulator.add(buffer.hold(error ? 0 : count));
    if (step.response) co_return std::move(*step.response);
    if (step.failure)
      co_return std::unexpected(exchange_error(std::move(step.failure->first), DeliveryPhase::read, step.failure->second));
  }
}

asio::awaitable<std::expected<void, boost::system::error_code>> write_all(BlenderStream& stream, std::string_view bytes) {
  auto [error, written] = co_await asio::async_write(*stream, asio::buffer(bytes.data(), bytes.size()), kUseTuple);
  (void)written;
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error) co_return std::unexpected(error);
  co_return std::expected<void, boost::system::error_code>{};
}

// Writes what the socket takes at once, without waiting: the count written (short of the whole
// when the socket's buffer is full), or the error. A request nearly always fits whole, so the
// exchange needs neither a timer nor a trip through the event loop for it.
std::expected<std::size_t, boost::system::error_code> write_now(asio::ip::tcp::socket& socket, std::string_view bytes) {
  // Example: of a 10,000-byte request the socket takes 6,000 bytes and then reports EAGAIN. The
  // result is 6,000, and exchange passes the remaining 4,000 to write_all. A full buffer is thus a
  // short count and not an error.
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE. Without it the process
    // would get SIGPIPE, whose default action ends it.
    const ssize_t sent = ::send(socket.native_handle(), bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent == 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    return std::unexpected(boost::system::error_code(error, boost::system::system_category()));
  }
  return done;
}

// The limit of one wait: the phase's own, or what is left before the caller's deadline when that
// comes first (a tie goes to the deadline).
struct WaitLimit {
  std::chrono::nanoseconds limit{0};
  bool deadline_first = false;
};
// With an own limit of 30 s, a deadline 12 s away gives 12 s and deadline_first, and one 40 s away
// gives 30 s without it. A deadline already passed gives a zero limit, not a negative one. The
// flag lets exchange tell afterwards which of the two ran out.
WaitLimit wait_limit(std::chrono::nanoseconds own, const std::optional<common::MonotonicTime>& deadline,
                     common::MonotonicTime now) {
  if (!deadline) return WaitLimit{own, false};
  const auto left = *deadline > now ? std::chrono::nanoseconds(*deadline - now) : std::chrono::nanoseconds(0);
  if (left <= own) return WaitLimit{left, true};
  return WaitLimit{own, false};
}

// Shares the timed_out kind with a phase's own time-out; deadline_passed is what tells them apart.
// It carries no elapsed time or read limit, since the caller's budget ended the wait and not a
// limit of the exchange.
BlenderBridgeError deadline_cut(DeliveryPhase phase) {
  BlenderBridgeError error = exchange_error("Blender bridge deadline passed", phase, BridgeIoErrorKind::timed_out);
  error.deadline_passed = true;
  return error;
}

BlenderBridgeError send_failure(const boost::system::error_code& error) {
  return exchange_error(fmt::format("Failed to send command: {}", common::os_error_text(os_error_of(error))),
                        DeliveryPhase::write, bridge_io_error_kind_of(os_error_of(error)));
}

asio::awaitable<std::expected<BlenderResponse, BlenderBridgeError>> exchange(
    const BlenderConnection& settings, BlenderStream& stream, const BlenderCommand& command, DeliveryProgress& progress,
    std::optional<common::MonotonicTime> deadline, const common::Clock& clock) {
  // 1. The request: compact JSON and one line feed.
  std::string request;
  try {
    // Nothing has been sent at this point, so a command that cannot be serialised fails in the
    // serialize phase, and the progress is not yet raised to write.
    request = bridge_request_line(command);
  } catch (const std::exception& error) {
    co_return std::unexpected(BlenderBridgeError::other(fmt::format("Failed to serialize command: {}", error.what()),
                                                        DeliveryPhase::serialize));
  }
  // Raised before the first byte goes out. From here on part of the request may have reached
  // Blender, so a caller that abandons the exchange must already see the write phase.
  progress.raise(DeliveryPhase::write);
  // Taken once, before the write, so the elapsed time stamped on a read failure covers the write
  // as well.
  const auto started = clock.monotonic_now();
  // 2. The write: what the socket takes at once, the rest within its limit.
  auto direct = write_now(*stream, request);
  if (!direct) co_return std::unexpected(stamp_bridge_error(send_failure(direct.error()), started, settings, clock));
  if (*direct < request.size()) {
    const WaitLimit limit = wait_limit(seconds_limit(settings.write_timeout_secs), deadline, clock.monotonic_now());
    const std::string_view rest = std::string_view(request).substr(*direct);
    // Two layers come back: an empty outer value means the limit ran out, and an error in the
    // inner one means the socket failed. The outer one has to be tested first, because the inner
    // one exists only when the write finished in time.
    auto written = co_await within_limit_on(clock, limit.limit, *stream, write_all(stream, rest));
    if (!written && limit.deadline_first) co_return std::unexpected(deadline_cut(DeliveryPhase::write));
    if (!written) {
      co_return std::unexpected(stamp_bridge_error(
          exchange_error("Send to Blender timed out", DeliveryPhase::write, BridgeIoErrorKind::timed_out), started,
          settings, clock));
    }
    if (!*written) co_return std::unexpected(stamp_bridge_error(send_failure(written->error()), started, settings, clock));
  }
  // Reached only when the socket has taken the whole request. A failure from here on therefore
  // counts as submitted, no longer as possibly submitted.
  progress.raise(DeliveryPhase::read);
  // 3. The reply; its limit counts from the end of the write.
  const WaitLimit limit = wait_limit(seconds_limit(settings.response_timeout_secs), deadline, clock.monotonic_now());
  auto reply = co_await within_limit_on(clock, limit.limit, *stream, read_reply(stream));
  // The same expired wait has two meanings: the caller's budget is used up, or Blender was silent
  // for the full response limit. Only the second may say "timed out after", since the seconds
  // named there are those of the setting.
  if (!reply && limit.deadline_first) co_return std::unexpected(deadline_cut(DeliveryPhase::read));
  if (!reply) {
    co_return std::unexpected(stamp_bridge_error(
        exchange_error(fmt::format("Blender response timed out after {}s", settings.response_timeout_secs),
                       DeliveryPhase::read, BridgeIoErrorKind::timed_out),
        started, settings, clock));
  }
  if (!*reply) co_return std::unexpected(stamp_bridge_error(std::move(reply->error()), started, settings, clock));
  co_return std::move(**reply);
}

}  // namespace

BridgeIoErrorKind bridge_io_error_kind_of(const std::error_code& error) noexcept {
  switch (common::os_error_kind(error)) {
    case common::OsErrorKind::timed_out: return BridgeIoErrorKind::timed_out;
    case common::OsErrorKind::connection_reset: return BridgeIoErrorKind::connection_reset;
    case common::OsErrorKind::connection_aborted: return BridgeIoErrorKind::connection_aborted;
    case common::OsErrorKind::broken_pipe: return BridgeIoErrorKind::broken_pipe;
    case common::OsErrorKind::unexpected_eof: return BridgeIoErrorKind::unexpected_eof;
    default: return BridgeIoErrorKind::other;
  }
}

BlenderConnection BlenderConnection::default_settings() {
  // The environment is read on the first call and kept for the life of the process, so a later
  // change of the variables has no effect and the warnings are logged once. Initialisation of a
  // function's static is serialised by the language, so concurrent first callers are fine.
  static const BridgeEndpoint endpoint = [] {
    auto read = [](std::string_view name) -> std::optional<std::string_view> {
      const char* value = std::getenv(std::string(name).c_str());
      if (value == nullptr) return std::nullopt;
      return std::string_view(value);
    };
    BridgeEndpoint found = bridge_endpoint_from(read(kBridgeHostVariable), read(kBridgePortVariable));
    for (const auto& line : found.warnings) spdlog::warn("{}", line);
    return found;
  }();
  static const std::optional<std::uint64_t> launch_window = []() -> std::optional<std::uint64_t> {
    const char* value = std::getenv(std::string(kLaunchWindowVariable).c_str());
    if (value == nullptr) return std::nullopt;
    auto seconds = launch_window_from(value);
    // A value that cannot be used is logged and then treated like a missing one: the settings keep
    // the launch window they are constructed with.
    if (!seconds) {
      spdlog::warn("{}", seconds.error());
      return std::nullopt;
    }
    return *seconds;
  }();
  BlenderConnection settings;
  settings.host = endpoint.host;
  settings.port = endpoint.port;
  if (launch_window) settings.launch_window_secs = *launch_window;
  return settings;
}

bool peer_is_own_user(const BlenderConnection& settings, int connected_fd) {
  // A peer_owner function in the settings replaces the system lookup, and own_uid replaces the
  // effective user id. When the owner cannot be found the answer is false, so connect_bridge
  // refuses that listener just as it does one of another user.
  const std::optional<uid_t> owner = settings.peer_owner ? settings.peer_owner(connected_fd)
                                                         : platform::net::loopback_peer_uid_of_socket(connected_fd);
  return owner.has_value() && *owner == settings.own_uid.value_or(::geteuid());
}

asio::awaitable<std::expected<BlenderStream, std::string>> connect_bridge(const BlenderConnection& settings,
                                                                          const common::Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  const std::string address = fmt::format("{}:{}", settings.host, settings.port);
  auto unreachable = [&](const boost::system::error_code& error) {
    return fmt::format("Cannot reach Blender at {}: {}. {}", address, common::os_error_text(os_error_of(error)),
                       kStartBlenderAdvice);
  };
  // Reaches the settings, the address and the executor by reference. That holds because
  // connect_bridge awaits the attempt before it returns; handed to something that outlives this
  // frame, it would be left with dangling references.
  auto attempt = [&]() -> asio::awaitable<std::expected<BlenderStream, std::string>> {
    auto stream = std::make_unique<asio::ip::tcp::socket>(executor);
    boost::system::error_code parse_error;
    auto literal = asio::ip::make_address(settings.host, parse_error);
    if (!parse_error) {
      const asio::ip::tcp::endpoint endpoint(literal, settings.port);
      const boost::system::error_code error = co_await common::async::connect_close_on_exec(*stream, endpoint);
      if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
      if (error) co_return std::unexpected(unreachable(error));
    } else {
      asio::ip::tcp::resolver resolver(executor);
      const auto service = std::to_string(settings.port);
      auto [resolve_error, results] = co_await resolver.async_resolve(settings.host, service, kUseTuple);
      if (resolve_error == asio::error::operation_aborted) throw boost::system::system_error(resolve_error);
      if (resolve_error) co_return std::unexpected(unreachable(resolve_error));
      auto [error, endpoint] = co_await common::async::connect_any_close_on_exec(*stream, results);
      (void)endpoint;
      if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
      if (error) co_return std::unexpected(unreachable(error));
    }
    // Checked on the connected socket and before anything is written, so neither the handshake nor
    // a command goes to a listener of another user.
    if (!peer_is_own_user(settings, stream->native_handle())) {
      close_stream(stream);
      co_return std::unexpected(fmt::format(
          "Cannot reach Blender at {}: the listener there belongs to another user. Start Blender 4.2+ with the vellumo "
          "extension enabled.",
          address));
    }
    boost::system::error_code ignored;
    // A request is small and waits for its answer. Without this option its last segment could be
    // held back until earlier data is acknowledged.
    stream->set_option(asio::ip::tcp::no_delay(true), ignored);  // a failure here is harmless
    co_return std::move(stream);
  };
  // One limit spans name resolution, connecting and the owner check together. An empty outcome is
  // the time-out; otherwise the outcome holds the stream or the attempt's own error text.
  auto outcome = co_await common::async::with_timeout(clock, seconds_limit(settings.connect_timeout_secs), attempt());
  if (!outcome)
    co_return std::unexpected(fmt::format("Connection to Blender at {} timed out after {}s", address,
                                          settings.connect_timeout_secs));
  co_return std::move(*outcome);
}

// These two hand the exchange itself to the caller: no coroutine frame of their own.
asio::awaitable<std::expected<BlenderResponse, BlenderBridgeError>> send_and_receive(
    const BlenderConnection& settings, BlenderStream& stream, const BlenderCommand& command, DeliveryProgress& progress,
    const common::Clock& clock) {
  // No deadline is passed, so only the write and response limits of the settings apply. The
  // arguments are kept by reference and must live until the returned awaitable has finished.
  return exchange(settings, stream, command, progress, std::nullopt, clock);
}

asio::awaitable<std::expected<BlenderResponse, BlenderBridgeError>> send_and_receive(
    const BlenderConnection& settings, BlenderStream& stream, const BlenderCommand& command, DeliveryProgress& progress,
    common::MonotonicTime deadline, const common::Clock& clock) {
  // The deadline shortens a wait when it comes before the phase's own limit, and does not lengthen
  // one.
  return exchange(settings, stream, command, progress, deadline, clock);
}

asio::awaitable<std::expected<BlenderResponse, BlenderBridgeError>> send_and_receive(const BlenderConnection& settings,
                                                                                     BlenderStream& stream,
                                                                                     const BlenderCommand& command,
                                                                                     const common::Clock& clock) {
  // Because the progress is a local, this overload has to be a coroutine itself: returning the
  // inner awaitable directly would leave it with a reference to a destroyed object.
  DeliveryProgress progress;
  co_return co_await send_and_receive(settings, stream, command, progress, clock);
}

asio::awaitable<std::expected<void, std::string>> bridge_handshake(const BlenderConnection& settings,
                                                                   BlenderStream& stream, const common::Clock& clock) {
  const BlenderCommand handshake = records::handshake_command();
  // Uses the overload with a progress of its own. The caller's progress therefore stays at
  // handshake while these bytes travel, and a failure here cannot look like a command that may
  // have been submitted.
  auto reply = co_await send_and_receive(settings, stream, handshake, clock);
  if (!reply) {
    BlenderBridgeError& failure = reply.error();
    // A listener that takes the connection and then stays silent is named as such.
    if (failure.io_error_kind == BridgeIoErrorKind::timed_out && failure.delivery_phase == DeliveryPhase::read)
      failure.message += ": the Blender extension accepted the connection but never answered the handshake";
    co_return std::unexpected(std::move(failure.message));
  }
  auto verdict = judge_handshake_reply(*reply);
  if (verdict.kind == HandshakeVerdict::Kind::passed) {
    // A failed reload on the Blender side is reported but does not fail the handshake; the link is
    // used all the same.
    report_extension_reload_failure(reply->result);
    co_return std::expected<void, std::string>{};
  }
  if (verdict.kind == HandshakeVerdict::Kind::failed) co_return std::unexpected(std::move(verdict.message));
  spdlog::warn("Blender extension does not support handshake; falling back to legacy get_blender_info probe");
  // Reached when the verdict is neither passed nor failed. The older probe goes over the same
  // stream, and there is no further fallback: whatever its verdict is other than passed ends the
  // handshake with that message.
  BlenderCommand legacy{"get_blender_info", records::Value::object()};
  auto legacy_reply = co_await send_and_receive(settings, stream, legacy, clock);
  if (!legacy_reply) co_return std::unexpected(std::move(legacy_reply.error().message));
  auto legacy_verdict = judge_legacy_probe_reply(*legacy_reply);
  if (legacy_verdict.kind != HandshakeVerdict::Kind::passed) co_return std::unexpected(std::move(legacy_verdict.message));
  report_extension_reload_failure(legacy_reply->result);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<StreamAndResponse, BlenderBridgeError>> send_command(const BlenderConnection& settings,
                                                                                   const BlenderCommand& command,
                                                                                   DeliveryProgress& progress,
                                                                                   const common::Clock& clock) {
  // The progress is raised before each stage starts, so a caller that gives up midway can read
  // from it which stage was under way. The write and read phases are raised inside exchange.
  progress.raise(DeliveryPhase::connect);
  auto stream = co_await connect_bridge(settings, clock);
  if (!stream) co_return std::unexpected(BlenderBridgeError::other(std::move(stream.error()), DeliveryPhase::connect));
  progress.raise(DeliveryPhase::handshake);
  auto shaken = co_await bridge_handshake(settings, *stream, clock);
  if (!shaken) {
    close_stream(*stream);
    co_return std::unexpected(BlenderBridgeError::other(std::move(shaken.error()), DeliveryPhase::handshake));
  }
  auto reply = co_await send_and_receive(settings, *stream, command, progress, clock);
  if (!reply) {
    // A late reply could still arrive on this link, and the next command would take it for its
    // own. The stream is therefore closed and not given back.
    close_stream(*stream);
    co_return std::unexpected(std::move(reply.error()));
  }
  // On success the stream is handed over open and already past its handshake, so the caller may
  // keep it for the next command.
  co_return StreamAndResponse{std::move(*stream), std::move(*reply)};
}

asio::awaitable<std::expected<void, BridgeProbeFailure>> probe_bridge_connection(const BlenderConnection& settings,
                                                                                const common::Clock& clock) {
  auto stream = co_await connect_bridge(settings, clock);
  if (!stream) co_return std::unexpected(BridgeProbeFailure{BridgeProbeFailureKind::unreachable, std::move(stream.error())});
  auto shaken = co_await bridge_handshake(settings, *stream, clock);
  // Closed before the result is looked at, so success and failure both release the link; a probe
  // leaves no stream behind.
  close_stream(*stream);
  if (!shaken) {
    // Classified first, because the next line moves the text out of the result.
    const auto kind = classify_probe_failure(shaken.error());
    co_return std::unexpected(BridgeProbeFailure{kind, std::move(shaken.error())});
  }
  co_return std::expected<void, BridgeProbeFailure>{};
}

// An empty result means the stream can be used; otherwise the text names the reason to drop it. It
// is meant for an idle stream between commands, where nothing should be waiting to be read.
std::optional<std::string_view> check_stale_stream(BlenderStream& stream) {
  if (!stream || !stream->is_open()) return "socket_error";
  char byte = 0;
  // Takes the byte out of the socket and does not just peek. That costs nothing, since a stream
  // with a byte waiting is reported as unexpected_data, for instance when an earlier reply came
  // late, and drop_stale_cached_stream then closes it.
  const ssize_t got = ::recv(stream->native_handle(), &byte, 1, MSG_DONTWAIT);
  if (got == 0) return "peer_closed";
  if (got == 1) return "unexpected_data";
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return std::nullopt;
  return "socket_error";
}

// Takes ownership of the stream: it either comes back unchanged or is closed here, so the caller
// has nothing to clean up.
std::optional<BlenderStream> drop_stale_cached_stream(BlenderStream stream, std::string_view tag) {
  auto reason = check_stale_stream(stream);
  if (!reason) return std::optional<BlenderStream>(std::move(stream));
  spdlog::warn("{}. dropping cached Blender stream before write: {}", tag, *reason);
  close_stream(stream);
  return std::nullopt;
}

void report_extension_reload_failure(const std::optional<records::Value>& result) {
  auto text = extension_reload_failure_text(result);
  if (!text) return;
  // Swapping the flag in one step lets a single caller through even when several connections see
  // the failure together. The text plays no part, so a later failure with a different one is not
  // reported either.
  if (g_reload_reported.exchange(true, std::memory_order_acq_rel)) return;
  spdlog::warn("[blender] extension hot-reload failed on the Blender side: {}", *text);
  logging::report_handled_error("blender_bridge", "extension_reload_failed", *text);
}

namespace {
// The reply buffer this thread gave back last.
thread_local std::unique_ptr<char[]> spare_reply_buffer;
}  // namespace

// Moving the spare out leaves the thread's slot empty, so a second buffer alive on the same thread
// gets its own allocation. A new chunk is left uninitialised, as hold shows only the bytes that
// were read.
ReplyBuffer::ReplyBuffer()
    : bytes_(spare_reply_buffer ? std::move(spare_reply_buffer)
                                : std::make_unique_for_overwrite<char[]>(kReplyReadChunk)) {}

ReplyBuffer::~ReplyBuffer() {
  // hold may have closed part of the chunk, so the whole of it is opened again before the memory
  // is freed or kept for reuse.
  kestrine::base::open_room(bytes_.get(), kReplyReadChunk);
  // At most one chunk stays with each thread, and it goes to the thread that destroys the buffer,
  // which after a wait may not be the one that created it. Under the address sanitizer the chunk
  // is freed, because reuse would hide an access after the buffer's end.
  if (!spare_reply_buffer && !kestrine::base::address_sanitizer_watches_heap()) spare_reply_buffer = std::move(bytes_);
}

char* ReplyBuffer::room() noexcept {
  // Undoes the last hold, so room has to be called before each read into the buffer.
  kestrine::base::open_room(bytes_.get(), kReplyReadChunk);
  return bytes_.get();
}

// The view points into the buffer itself and lasts until the next read into it or its destruction.
// The count must not exceed kReplyReadChunk.
std::string_view ReplyBuffer::hold(std::size_t count) noexcept {
  kestrine::base::close_room(bytes_.get(), count, kReplyReadChunk);
  return std::string_view(bytes_.get(), count);
}

namespace detail {
// Clears the once-per-process mark, so the next reload failure is reported again.
void reset_extension_reload_report() { g_reload_reported.store(false); }
}  // namespace detail

}  // namespace vellumo::core::blender
