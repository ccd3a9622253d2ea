// Which local user owns the other end of a loopback TCP connection.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vellumo::platform::net {

// One end of a TCP connection: an IPv4 or IPv6 address (IPv4 kept in its 4-byte form) and a port.
struct SocketEnd {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // first 4 bytes used for IPv4
  std::uint16_t port = 0;

  static SocketEnd from_sockaddr(const sockaddr* addr);
};

// The uid that owns the peer socket of a connection accepted on `local` from `remote`.
// Asks the kernel with one exact NETLINK_SOCK_DIAG query (the client socket is local = remote,
// remote = local); falls back to /proc/net/tcp{,6}. None when no entry is found or any look-up
// fails: the caller treats that as a stranger.
std::optional<uid_t> loopback_peer_uid(const SocketEnd& local, const SocketEnd& remote);

// The same, for an accepted socket descriptor (reads both ends with getsockname/getpeername).
std::optional<uid_t> loopback_peer_uid_of_socket(int fd);

namespace detail {
std::optional<uid_t> peer_uid_by_sock_diag(const SocketEnd& local, const SocketEnd& remote);
// Searches the text of /proc/net/tcp or /proc/net/tcp6 for the entry whose local end is
// `client` and whose remote end is `server`; returns its uid column.
std::optional<uid_t> peer_uid_from_proc_table(const std::string& table_text, bool table_is_v6,
                                              const SocketEnd& client, const SocketEnd& server);
std::optional<uid_t> peer_uid_by_proc(const SocketEnd& local, const SocketEnd& remote);
}  // namespace detail

}  // namespace vellumo::platform::net
