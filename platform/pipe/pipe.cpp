/*
 * Carries byte streams over Unix domain sockets whose file names are derived from endpoint names,
 * with a deadline on connecting, reading and writing. A listener holds a lock file for its whole
 * life, publishes its socket by rename and hands out accepted connections; a client computes the
 * same path from the same endpoint and retries while the listener is busy. The sockets are
 * non-blocking: an operation is tried first and poll is entered only when it would block.
 * Deadlines are absolute times, so retries and partial writes share one limit instead of starting
 * a new one.
 */
#include "platform/pipe/pipe.h"

#include "common/os_error/os_error.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/runtime_folder/runtime_folder.h"

namespace vellumo::platform::pipe {

namespace {

// Rounds up so that poll does not wake just before the deadline: 2.7 ms left gives 3. Less than
// one whole millisecond gives 0, and waits are capped at 1,000,000 ms to fit an int.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left) + 1;
}

// Waits for `events` on `fd` until `deadline`; false on time-out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The clock decides the time-out, not poll's result: when poll returns 0, the loop comes back
    // here and waits again if time is left.
    if (Clock::now() >= deadline) return false;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;  // let the following call report the error
    if (ready > 0) return true;
  }
}

bool fill_address(const std::filesystem::path& socket, sockaddr_un& address) {
  const std::string text = socket.string();
  // Equality is refused as well, because the terminating zero needs the last byte of sun_path. A
  // longer path must fail rather than be cut, since a cut path would name another file.
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

bool is_valid_endpoint(std::string_view endpoint) {
  if (endpoint.substr(0, kEndpointPrefix.size()) != kEndpointPrefix) return false;
  // Cannot throw: the prefix has just matched, so the endpoint is at least that long.
  const auto suffix = endpoint.substr(kEndpointPrefix.size());
  if (suffix.size() < kSuffixMinBytes || suffix.size() > kSuffixMaxBytes) return false;
  for (char c : suffix) {
    // Explicit ASCII ranges keep the answer independent of the locale.
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// The name is "k-" plus the first 16 digest bytes in hexadecimal, 34 characters whatever the
// endpoint's length, so a long endpoint cannot push the path past the socket limit. Listener and
// client must derive it identically or they will not meet.
std::filesystem::path socket_path_in(const std::filesystem::path& runtime_folder, std::string_view endpoint) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(endpoint.data()), endpoint.size(), digest);
  std::string name = "k-";
  static constexpr char digits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    name.push_back(digits[digest[i] >> 4]);
    name.push_back(digits[digest[i] & 15]);
  }
  return runtime_folder / name;
}

std::expected<std::filesystem::path, std::string> socket_path(std::string_view endpoint) {
  auto folder = runtime_folder::runtime_folder();
  if (!folder) return std::unexpected(folder.error());
  return socket_path_in(*folder, endpoint);
}

// The descriptor held so far is closed before the new one is taken over. Without the self check, a
// self-move would close the descriptor and keep its number.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Fd, ConnectFailure> connect_socket(const std::filesystem::path& socket, Clock::time_point deadline) {
  sockaddr_un address{};
  if (!fill_address(socket, address)) return std::unexpected(ConnectFailure::other);
  for (;;) {
    if (Clock::now() >= deadline) return std::unexpected(ConnectFailure::timed_out);
    // Every attempt starts with a fresh socket; the one from a failed attempt is closed when `fd`
    // leaves scope.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(ConnectFailure::other);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    const int error = errno;
    // On a non-blocking Unix socket EAGAIN means the listener's queue is full. If the pause would
    // reach the deadline, the rest of the time is slept away and the call times out without
    // another attempt.
    if (error == EAGAIN) {
      auto pause_end = Clock::now() + kBusyRetryPause;
      if (pause_end >= deadline) {
        std::this_thread::sleep_until(deadline);
        return std::unexpected(ConnectFailure::timed_out);
      }
      std::this_thread::sleep_until(pause_end);
      continue;
    }
    // Either no socket file exists, or one exists that nobody listens on, such as a leftover of an
    // ended process.
    if (error == ENOENT || error == ECONNREFUSED) return std::unexpected(ConnectFailure::no_such_pipe);
    return std::unexpected(ConnectFailure::other);
  }
}

// Returns 0 at the end of the stream, and a reset by the peer counts as such an end. Receiving
// comes before the deadline check, so data already waiting is delivered even when the deadline has
// passed.
std::expected<std::size_t, IoFailure> read_some(int fd, void* buffer, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE) return std::size_t{0};
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoFailure::failed);
    if (!wait_for(fd, POLLIN, deadline)) return std::unexpected(IoFailure::timed_out);
  }
}

std::expected<std::size_t, IoFailure> write_some(int fd, const void* data, std::size_t size,
                                                 Clock::time_point deadline) {
  for (;;) {
    // May send only part of the data; the count tells how much. MSG_NOSIGNAL turns a vanished
    // reader into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoFailure::failed);
    if (!wait_for(fd, POLLOUT, deadline)) return std::unexpected(IoFailure::timed_out);
  }
}

// One deadline covers the whole text. After a failure the caller does not learn how much was sent,
// so the stream cannot be resumed at a known place.
std::expected<void, IoFailure> write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    auto written = write_some(fd, data.data(), data.size(), deadline);
    if (!written) return std::unexpected(written.error());
    // No progress on non-empty data is a failure; otherwise this loop could spin forever.
    if (*written == 0) return std::unexpected(IoFailure::failed);
    data.remove_prefix(*written);
  }
  return {};
}

// The kernel recorded these values when the connection was made; they are not sent by the peer.
std::optional<PeerCredentials> peer_credentials(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
    return std::nullopt;
  }
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

std::expected<PipeListener, std::string> PipeListener::bind(const std::filesystem::path& socket) {
  PipeListener listener;
  listener.path_ = socket;
  auto lock_path = socket;
  lock_path += ".lock";
  // Close-on-exec matters for the lock: flock belongs to the open file, so a descriptor inherited
  // by a started program would keep it held after this listener is gone.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    return std::unexpected(fmt::format("cannot open the pipe lock {}: {}", lock_path.string(), common::os_error_text(errno)));
  }
  // The lock must come before any socket file is touched, since the steps below remove and replace
  // files that a live listener may own. It does not wait: a second listener fails at once.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(fmt::format("the pipe {} is held by another process: {}", socket.string(), common::os_error_text(errno)));
  }
  // The socket is bound and listening under a temporary name first, then renamed into place
  // (which also replaces a stale socket): a helper never finds the socket before it accepts.
  auto temporary = socket;
  temporary += ".new";
  sockaddr_un address{};
  // The temporary name is four characters longer than the final one, so a path that passes here
  // also fits when clients connect to it.
  if (!fill_address(temporary, address)) return std::unexpected(fmt::format("socket path too long: {}", socket.string()));
  ::unlink(temporary.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(fmt::format("cannot create a socket: {}", common::os_error_text(errno)));
  // The socket file is created with mode 0777 & ~0177 = 0600, leaving no moment in which others
  // could open it. The mask applies to the whole process, so it is restored right after the bind.
  const mode_t previous = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  ::umask(previous);
  if (bound != 0) {
    return std::unexpected(
        fmt::format("cannot bind {}: {}", socket.string(), common::os_error_text(bind_error)));
  }
  ::chmod(temporary.c_str(), 0600);
  // One pending connection: further helpers see the pipe busy and retry.
  if (::listen(fd.get(), 0) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(fmt::format("cannot listen on {}: {}", socket.string(), common::os_error_text(error)));
  }
  if (::rename(temporary.c_str(), socket.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(fmt::format("cannot bind {}: {}", socket.string(), common::os_error_text(error)));
  }
  // Only now does the listener own a socket. On the earlier error returns socket_ is still empty,
  // so its destructor leaves the file at path_ alone, which may belong to the lock's holder.
  listener.lock_ = std::move(lock);
  listener.socket_ = std::move(fd);
  return listener;
}

PipeListener::~PipeListener() {
  // The socket goes while the lock is still held. The lock file stays: removing it would let one
  // listener lock the old file (opened before the removal) and the next create and lock a new
  // one, and both would bind.
  if (socket_) ::unlink(path_.c_str());
}

// None stands for a passed deadline, a stop request or a failure alike. A connection already
// queued is returned before deadline or stop_fd is looked at.
std::optional<Fd> PipeListener::accept(std::optional<Clock::time_point> deadline, int stop_fd) {
  for (;;) {
    int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    // ECONNABORTED concerns one client that left before it was accepted; the listener itself goes
    // on.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    pollfd entries[2] = {{socket_.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // A negative stop_fd means there is none, and without a deadline the wait is unlimited.
    const nfds_t count = stop_fd >= 0 ? 2 : 1;
    int timeout = deadline ? remaining_ms(*deadline) : -1;
    if (deadline && timeout == 0) return std::nullopt;
    int ready = ::poll(entries, count, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    // Any event counts as a stop, including the hang-up seen when the other end of a stop pipe is
    // closed. It wins over a connection that arrives in the same wake-up.
    if (count == 2 && entries[1].revents != 0) return std::nullopt;
  }
}

}  // namespace vellumo::platform::pipe
