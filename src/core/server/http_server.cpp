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

#include <array>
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

// `admitted`: the accept found the peer to be our own user (a stranger's connection gets 403 for
// every request; the accept loop closes those before they get here).
asio::awaitable<void> serve_connection(detail::Socket socket, ServerContext context, const ServerOptions& options,
                                       bool admitted) {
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
    auto serve_http2_awaitable = detail::serve_http2(std::move(socket), buffer, std::move(context), admitted, clock,
                                                     deadline);
    co_await std::move(serve_http2_awaitable);
  } else {
    co_await detail::serve_http1(socket, buffer, context, admitted, *deadline);
  }
}

// Descriptors kept aside for accepting when the process has no other left: given up, they let
// one waiting connection be taken and its peer looked up (ours is served, a stranger's closed)
// instead of leaving the whole queue to wait for a descriptor to come free.
class ReserveDescriptors {
 public:
  ReserveDescriptors() { refill(); }
  ~ReserveDescriptors() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  ReserveDescriptors(const ReserveDescriptors&) = delete;
  ReserveDescriptors& operator=(const ReserveDescriptors&) = delete;
  // Gives the reserve up; false when there was none to give.
  bool spend() {
    bool spent = false;
    for (int& fd : fds_) {
      if (fd < 0) continue;
      ::close(fd);
      fd = -1;
      spent = true;
    }
    return spent;
  }
  // Takes descriptors back as they come free again.
  void refill() {
    for (int& fd : fds_) {
      if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
  }

 private:
  // One for the connection, one for the look-up of its peer's user.
  std::array<int, 2> fds_{-1, -1};
};

bool is_descriptor_pressure(int error) { return error == EMFILE || error == ENFILE; }
bool is_resource_pressure(int error) { return is_descriptor_pressure(error) || error == ENOBUFS || error == ENOMEM; }

// Takes one waiting connection: close-on-exec and non-blocking from the start. At the
// descriptor limit the reserve is spent on it. -1 with `error` set when none was taken.
int accept_waiting(int listen_fd, ReserveDescriptors& reserve, int& error) {
  reserve.refill();
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  error = fd < 0 ? errno : 0;
  if (fd < 0 && is_descriptor_pressure(error) && reserve.spend()) {
    fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    error = fd < 0 ? errno : 0;
  }
  return fd;
}

// Accepts until the accept stream fails, serving every connection on its own task. A connection
// of another user is closed as soon as it is accepted: it never holds a descriptor or a task.
asio::awaitable<void> accept_connections(tcp::acceptor listener, ServerContext context, ServerOptions options) {
  auto shared_options = std::make_shared<ServerOptions>(std::move(options));
  // Connections get strands of the io_context itself, not of the type-erased executor.
  const auto listener_executor = listener.get_executor();
  const auto* context_executor = listener_executor.target<asio::io_context::executor_type>();
  const common::Clock& clock = shared_options->clock ? *shared_options->clock : common::system_clock();
  const uid_t own = shared_options->own_uid.value_or(::geteuid());
  beast::error_code error;
  beast::error_code endpoint_error;
  const auto protocol = listener.local_endpoint(endpoint_error).protocol();
  ReserveDescriptors reserve;
  std::uint64_t strangers_refused = 0;
  for (;;) {
    if (!context_executor || endpoint_error) {
      error = context_executor ? endpoint_error : beast::error_code(asio::error::operation_not_supported);
      break;
    }
    beast::error_code ec;
    co_await listener.async_wait(tcp::acceptor::wait_read, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted && !listener.is_open()) break;  // the accept stream ended
      error = ec;
      break;
    }
    // Every connection waiting now, then back to waiting.
    bool pressure = false;
    for (;;) {
      int accept_error = 0;
      const int fd = accept_waiting(listener.native_handle(), reserve, accept_error);
      if (fd < 0) {
        // Transient failures (a peer that went away, descriptor or memory pressure) do not end serving.
        if (accept_error == EINTR || accept_error == ECONNABORTED || accept_error == EPROTO) continue;
        if (accept_error == EAGAIN || accept_error == EWOULDBLOCK) break;
        if (is_resource_pressure(accept_error)) {
          pressure = true;
          break;
        }
        error = beast::error_code(accept_error, boost::system::system_category());
        break;
      }
      auto look_up_peer = [&shared_options](int accepted) {
        return shared_options->peer_uid ? shared_options->peer_uid(accepted)
                                        : platform::net::loopback_peer_uid_of_socket(accepted);
      };
      std::optional<uid_t> peer = look_up_peer(fd);
      // The look-up itself needs a descriptor: at the limit it is given the reserve's.
      if (!peer && reserve.spend()) peer = look_up_peer(fd);
      if (!peer || *peer != own) {
        ::close(fd);
        // One line per power of two: a flood is told without filling the log.
        const std::uint64_t refused = ++strangers_refused;
        if ((refused & (refused - 1)) == 0) {
          spdlog::warn("[blender-server] closed a connection of another user at once ({} so far)", strangers_refused);
        }
        continue;
      }
      // Each connection gets its own strand, or its lane's: its reads, writes and HTTP/2 streams
      // never race. A lane is chosen once the connection has come, so that it counts the
      // connections that closed while the accept waited.
      ConnectionLanes::Lease lease;
      std::optional<detail::Socket> socket;
      if (shared_options->lanes) {
        lease = shared_options->lanes->admit();
        socket.emplace(shared_options->lanes->strand(lease.index()));
      } else {
        socket.emplace(asio::make_strand(*context_executor));
      }
      beast::error_code assigned;
      socket->assign(protocol, fd, assigned);
      // A connection that cannot be handed to its strand is dropped; serving goes on.
      if (assigned) {
        ::close(fd);
        continue;
      }
      // Answers go out in several writes (a streamed body's head, then each chunk as it is taken):
      // without this, each write after the first waits for the client's delayed acknowledgement.
      boost::system::error_code ignored;
      socket->set_option(asio::ip::tcp::no_delay(true), ignored);
      auto executor = socket->get_executor();
      asio::co_spawn(
          executor,
          [socket = std::move(*socket), context, shared_options, lease = std::move(lease)]() mutable
          -> asio::awaitable<void> {
            try {
              auto serve_connection_awaitable = serve_connection(std::move(socket), std::move(context), *shared_options,
                                                                 true);
              co_await std::move(serve_connection_awaitable);
            } catch (const std::exception& failure) {
              spdlog::debug("[blender-server] connection ended: {}", failure.what());
            }
          },
          asio::detached);
    }
    if (error) break;
    // The queue stays readable while its connections wait for a descriptor: waiting again at
    // once would spin.
    if (pressure) co_await common::async::sleep_for(clock, kAcceptRetryPause);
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
  auto accept_connections_awaitable = accept_connections(std::move(acceptor), std::move(context), std::move(options));
  co_await std::move(accept_connections_awaitable);
}

void start_local_server(const asio::any_io_executor& executor, BoundListener listener, ServerContext context,
                        ServerOptions options) {
  std::string address_text = listener_address_text(listener.fd);
  asio::co_spawn(executor, run_local_server(listener, std::move(address_text), std::move(context), std::move(options)),
                 asio::detached);
}

}  // namespace vellumo::core::server

