// Loopback sockets for the tests and their fake peers: a listener on 127.0.0.1 at a port the
// kernel picks, a client connection to such a port, and one plain HTTP/1.1 GET over it.
#pragma once

#include <arpa/inet.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vellumo::tests::fakes {

struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};

// A listening TCP socket on 127.0.0.1 (close-on-exec); throws when the kernel refuses one.
inline LoopbackListener listen_on_loopback(int backlog, const std::string& who = "fake peer") {
  LoopbackListener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd < 0) throw std::runtime_error(who + ": socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd, backlog) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener.fd);
    throw std::runtime_error(who + ": bind failed");
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
inline std::uint16_t unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A TCP connection to 127.0.0.1:port (close-on-exec), or -1.
inline int connect_to_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One HTTP/1.1 GET of `target` on 127.0.0.1:port; the whole answer, read until the peer closes,
// or "connect failed".
inline std::string http_get_on_loopback(std::uint16_t port, const std::string& target,
                                        const std::string& host = "127.0.0.1") {
  const int fd = connect_to_loopback(port);
  if (fd < 0) return "connect failed";
  // A peer that accepts and never answers or closes fails the caller's check instead of holding
  // the test until its time limit.
  const timeval limit{20, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  const bool timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  ::close(fd);
  if (timed_out) return answer + "[no answer within 20 s]";
  return answer;
}

}  // namespace vellumo::tests::fakes
