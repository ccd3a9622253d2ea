// The local server's listener: binding the loopback address, accepting, the peer check, and
// telling HTTP/2 (prior knowledge) from HTTP/1.1 by the first bytes of each connection.
#include "src/core/server/http_server.h"

#include "common/text/ascii.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <spdlog/spdlog.h>

#include <charconv>
#include <memory>

#include "common/async/timer.h"
#include "common/os_error/os_error.h"
#include "src/core/logging/handled_report.h"
#include "platform/net/loopback_peer.h"
#include "src/core/server/connection.h"

namespace vellumo::core::server {
namespace {

namespace beast = boost::beast;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using detail::ConnectionDeadline;
using detail::close_socket;

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
std::error_code errno_code() { return common::os_error_code(errno); }

// --- One connection -------------------------------------------------------------------------

asio::awaitable<void> serve_connection(detail::Socket socket, ServerContext context, const ServerOptions& options) {
  // The peer check comes first: a connection from another local user gets 403 for every request.
  std::optional<uid_t> peer = options.peer_uid ? options.peer_uid(socket.native_handle())
                                               : platform::net::loopback_peer_uid_of_socket(socket.native_handle());
  uid_t own = options.own_uid.value_or(::geteuid());
  bool admitted = peer.has_value() && *peer == own;
  const common::Clock& clock = options.clock ? *options.clock : common::system_clock();

  // Read until the HTTP/2 preface matches or a byte differs, within one deadline for the whole
  // preface.
  auto deadline = std::make_shared<ConnectionDeadline>(socket.get_executor(), clock);
  deadline->start([&socket] { close_socket(socket); }, kRequestHeadLimit);
  struct Finish {
    std::shared_ptr<ConnectionDeadline>& deadline;
    ~Finish() { deadline->finish(); }
  } finish{deadline};

  beast::flat_buffer buffer(kConnectionBufferLimit);
  bool is_http2 = false;
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::size_t n = std::min(data.size(), kHttp2Preface.size());
    if (data.substr(0, n) != kHttp2Preface.substr(0, n)) break;
    if (n == kHttp2Preface.size()) {
      is_http2 = true;
      break;
    }
    beast::error_code ec;
    std::size_t got = co_await socket.async_read_some(buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;  // closed without a request: nothing to serve
    buffer.commit(got);
  }
  if (is_http2) {
    deadline->disarm();
    co_await detail::serve_http2(std::move(socket), buffer, std::move(context), admitted, clock, deadline);
  } else {
    co_await detail::serve_http1(socket, buffer, context, admitted, *deadline);
  }
}

// Accepts until the accept stream fails, serving every connection on its own task.
asio::awaitable<void> accept_connections(tcp::acceptor listener, ServerContext context, ServerOptions options) {
  auto shared_options = std::make_shared<ServerOptions>(std::move(options));
  // Connections get strands of the io_context itself, not of the type-erased executor.
  const auto listener_executor = listener.get_executor();
  const auto* context_executor = listener_executor.target<asio::io_context::executor_type>();
  const common::Clock& clock = shared_options->clock ? *shared_options->clock : common::system_clock();
  beast::error_code error;
  for (;;) {
    beast::error_code ec;
    if (!context_executor) {
      error = asio::error::operation_not_supported;
      break;
    }
    // Each connection gets its own strand, or its lane's: its reads, writes and HTTP/2 streams
    // never race. A lane is chosen once the connection has come, so that it counts the
    // connections that closed while the accept waited.
    ConnectionLanes::Lease lease;
    detail::Socket socket(shared_options->lanes ? shared_options->lanes->strand(0)
                                                : asio::make_strand(*context_executor));
    if (shared_options->lanes) {
      tcp::socket arrived(*context_executor);
      co_await listener.async_accept(arrived, asio::redirect_error(use_awaitable, ec));
      if (!ec) {
        lease = shared_options->lanes->admit();
        socket = detail::Socket(shared_options->lanes->strand(lease.index()));
        const auto protocol = arrived.local_endpoint(ec).protocol();
        const int fd = ec ? -1 : arrived.release(ec);
        if (!ec) socket.assign(protocol, fd, ec);
        // A connection that cannot be moved to its lane is dropped; serving goes on.
        if (ec) {
          if (fd >= 0 && !socket.is_open()) ::close(fd);
          continue;
        }
      }
    } else {
      co_await listener.async_accept(socket, asio::redirect_error(use_awaitable, ec));
    }
    if (ec) {
      // Transient accept failures (a peer that went away, descriptor pressure) do not end serving.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system) {
        co_await common::async::sleep_for(clock, kAcceptRetryPause);
        continue;
      }
      if (ec == asio::error::operation_aborted && !listener.is_open()) break;  // the accept stream ended
      error = ec;
      break;
    }
    // Answers go out in several writes (a streamed body's head, then each chunk as it is taken):
    // without this, each write after the first waits for the client's delayed acknowledgement.
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    asio::co_spawn(
        executor,
        [socket = std::move(socket), context, shared_options, lease = std::move(lease)]() mutable
        -> asio::awaitable<void> {
          try {
            co_await serve_connection(std::move(socket), std::move(context), *shared_options);
          } catch (const std::exception& failure) {
            spdlog::debug("[blender-server] connection ended: {}", failure.what());
          }
        },
        asio::detached);
  }
  if (error) {
    std::string text = common::os_error_text(error);
    spdlog::warn("[blender-server] exited with error: {}", text);
    logging::report_handled_error("local_server", "serve_loop_exited", text);
  } else {
    spdlog::info("[blender-server] shut down cleanly");
  }
}

void log_listening(const std::string& address_text) {
  spdlog::info("[blender-server] listening on http://{}", address_text);
}

}  // namespace

// --- Binding --------------------------------------------------------------------------------

std::expected<BoundListener, std::error_code> bind_loopback(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || ptr != port_text.data() + port_text.size() || port > 65535)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (v6) host = host.substr(1, host.size() - 2);

  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1)
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1)
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    length = sizeof *a;
  }
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_code());
  auto fail = [&]() -> std::unexpected<std::error_code> {
    auto error = errno_code();
    ::close(fd);
    return std::unexpected(error);
  };
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) return fail();
  if (::listen(fd, 1024) != 0) return fail();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) return fail();
  BoundListener listener;
  listener.fd = fd;
  listener.port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return listener;
}

std::expected<BoundListener, std::error_code> bind_local_server(std::string_view preferred, std::string_view fallback) {
  auto first = bind_loopback(preferred);
  if (first) return first;
  auto second = bind_loopback(fallback);
  if (!second) return std::unexpected(second.error());
  second->fallback_error = first.error();
  return second;
}

std::expected<BoundListener, std::error_code> bind_local_server() {
  return bind_local_server(kPreferredAddress, kFallbackAddress);
}

std::uint16_t preferred_port(std::string_view preferred_address) {
  auto colon = preferred_address.rfind(':');
  if (colon == std::string_view::npos) return 1337;
  std::string_view text = preferred_address.substr(colon + 1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint16_t port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size()) return 1337;
  return port;
}

std::string listener_address_text(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return std::string(kPreferredAddress);
  char text[INET6_ADDRSTRLEN] = {};
  if (bound.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&bound);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (bound.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return std::string(kPreferredAddress);
}

// --- Serving --------------------------------------------------------------------------------

asio::awaitable<void> run_local_server(BoundListener listener, std::string address_text, ServerContext context,
                                       ServerOptions options) {
  // The address was bound: say so even when the runtime cannot take the listener.
  log_listening(address_text);
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  beast::error_code ec;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &length);
  acceptor.assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener.fd, ec);
  if (ec) {
    ::close(listener.fd);
    std::string text = common::os_error_text(ec);
    spdlog::warn("[blender-server] exited with error: {}", text);
    logging::report_handled_error("local_server", "serve_loop_exited", text);
    co_return;
  }
  co_await accept_connections(std::move(acceptor), std::move(context), std::move(options));
}

void start_local_server(const asio::any_io_executor& executor, BoundListener listener, ServerContext context,
                        ServerOptions options) {
  std::string address_text = listener_address_text(listener.fd);
  asio::co_spawn(executor, run_local_server(listener, std::move(address_text), std::move(context), std::move(options)),
                 asio::detached);
}

}  // namespace vellumo::core::server

