/*
 * Finds the uid behind the far end of a TCP connection by looking up the client's own socket on
 * this machine. An accepted descriptor becomes two SocketEnd values, which go first to a netlink
 * socket query and then, if that yields no uid, to a search of the /proc TCP tables. The client's
 * socket sees the connection from the other side, so both look-ups swap the ends: our remote is
 * its local. Addresses are held as network-order bytes and ports in host order, and v4-mapped
 * addresses are reduced to plain v4 before comparison.
 */
#include "platform/net/loopback_peer.h"

#include "platform/process/process_identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

namespace vellumo::platform::net {
namespace {

// A v4 address as it appears in a v6 table (::ffff:a.b.c.d).
std::array<std::uint8_t, 16> v4_mapped(const SocketEnd& end) {
  std::array<std::uint8_t, 16> out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, end.address.data(), 4);
  return out;
}

bool is_v4_mapped(const std::array<std::uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

// Normalises a v4-mapped v6 end to plain v4, so both forms compare alike.
SocketEnd normalise(SocketEnd end) {
  if (end.v6 && is_v4_mapped(end.address)) {
    SocketEnd v4;
    v4.v6 = false;
    std::memcpy(v4.address.data(), end.address.data() + 12, 4);
    v4.port = end.port;
    return v4;
  }
  return end;
}

// Gives -1 for a character that is no hexadecimal digit, on which parse_proc_end refuses the whole
// entry.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Parses "0100007F:0539" (v4) or the 32-digit v6 form. The kernel prints the address as
// host-order 32-bit words in hexadecimal.
std::optional<SocketEnd> parse_proc_end(const std::string& text, bool v6) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string addr = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  std::size_t words = v6 ? 4 : 1;
  // The exact lengths keep the digit indexing below inside the string: 8 digits for v4, 32 for v6,
  // 4 for the port.
  if (addr.size() != words * 8 || port.size() != 4) return std::nullopt;
  SocketEnd end;
  end.v6 = v6;
  // On a little-endian machine the text 0100007F becomes the word 0x0100007F, whose bytes in
  // memory are 7F 00 00 01, that is 127.0.0.1.
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      int d = hex_digit(addr[w * 8 + k]);
      if (d < 0) return std::nullopt;
      value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    // value is the host-order word; its memory bytes are the network bytes.
    std::memcpy(end.address.data() + w * 4, &value, 4);
  }
  // The port is printed as a plain number and needs no byte swap: 0539 gives 5 * 256 + 57 = 1337.
  std::uint32_t p = 0;
  for (char c : port) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    p = (p << 4) | static_cast<std::uint32_t>(d);
  }
  end.port = static_cast<std::uint16_t>(p);
  return normalise(end);
}

bool same_end(const SocketEnd& a, const SocketEnd& b) {
  SocketEnd x = normalise(a), y = normalise(b);
  if (x.v6 != y.v6 || x.port != y.port) return false;
  return std::memcmp(x.address.data(), y.address.data(), x.v6 ? 16 : 4) == 0;
}

}  // namespace

SocketEnd SocketEnd::from_sockaddr(const sockaddr* addr) {
  SocketEnd end;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    std::memcpy(end.address.data(), &in->sin_addr, 4);
    end.port = ntohs(in->sin_port);
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    end.v6 = true;
    std::memcpy(end.address.data(), &in6->sin6_addr, 16);
    end.port = ntohs(in6->sin6_port);
  }
  return end;
}

namespace detail {

std::optional<uid_t> peer_uid_by_sock_diag(const SocketEnd& local, const SocketEnd& remote) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  // Limits each receive to one second, so a query that gets no answer ends in the /proc fallback
  // instead of blocking.
  struct timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  // The client's socket: its source is the connection's remote end, its destination ours.
  // The kernel matches exactly on the family the socket was created with, so a v4 client on a
  // v6 listener is looked up both as AF_INET and (when that fails) as a mapped AF_INET6.
  auto query = [&](bool as_v6) -> std::optional<uid_t> {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag the request asks for the one socket that matches the id below, not for a
    // listing.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = as_v6 ? AF_INET6 : AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    SocketEnd src = normalise(remote), dst = normalise(local);
    message.request.id.idiag_sport = htons(src.port);
    message.request.id.idiag_dport = htons(dst.port);
    // No cookie is known for the client's socket, so this value tells the kernel to match on
    // addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    auto fill = [&](const SocketEnd& end, __be32* out) {
      if (as_v6) {
        auto bytes = end.v6 ? end.address : v4_mapped(end);
        std::memcpy(out, bytes.data(), 16);
      } else {
        std::memcpy(out, end.address.data(), 4);
      }
    };
    // A true v6 address has no 4-byte form; giving up here, before anything is sent, leaves the
    // look-up to the v6 attempt.
    if (!as_v6 && (src.v6 || dst.v6)) return std::nullopt;
    fill(src, message.request.id.idiag_src);
    fill(dst, message.request.id.idiag_dst);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return std::nullopt;
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      // The kernel reports a socket it did not find as an error message, so this is the ordinary
      // "no entry" answer too.
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* reply = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(reply->id.idiag_sport) != src.port || ntohs(reply->id.idiag_dport) != dst.port) continue;
      return static_cast<uid_t>(reply->idiag_uid);
    }
    return std::nullopt;
  };
  auto uid = query(false);
  // Runs after any empty first answer, not just "not found". A found uid of 0 is still a value and
  // skips it.
  if (!uid) uid = query(true);
  ::close(fd);
  return uid;
}

std::optional<uid_t> peer_uid_from_proc_table(const std::string& table_text, bool table_is_v6,
                                              const SocketEnd& client, const SocketEnd& server) {
  std::istringstream lines(table_text);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    // The queue pair and the timer pair are each joined by a colon and read as one field, which
    // makes uid the eighth. A line with fewer fields is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    auto l = parse_proc_end(local, table_is_v6);
    auto r = parse_proc_end(remote, table_is_v6);
    if (!l || !r) continue;
    if (!same_end(*l, client) || !same_end(*r, server)) continue;
    try {
      return static_cast<uid_t>(std::stoul(uid));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<uid_t> peer_uid_by_proc(const SocketEnd& local, const SocketEnd& remote) {
  for (auto [path, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    auto text = platform::process::read_proc_file(path);
    if (!text) continue;
    // The ends change places here: the connection's remote end is the client's local column in the
    // table. A table that could not be read or has no match leaves the other one to be tried.
    if (auto uid = peer_uid_from_proc_table(*text, v6, remote, local)) return uid;
  }
  return std::nullopt;
}

}  // namespace detail

std::optional<uid_t> loopback_peer_uid(const SocketEnd& local, const SocketEnd& remote) {
  if (auto uid = detail::peer_uid_by_sock_diag(local, remote)) return uid;
  return detail::peer_uid_by_proc(local, remote);
}

// sockaddr_storage has room for either address family. getpeername fails once the connection is no
// longer connected, and the result is then none, without a look-up.
std::optional<uid_t> loopback_peer_uid_of_socket(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t local_len = sizeof local, remote_len = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0) return std::nullopt;
  return loopback_peer_uid(SocketEnd::from_sockaddr(reinterpret_cast<sockaddr*>(&local)),
                           SocketEnd::from_sockaddr(reinterpret_cast<sockaddr*>(&remote)));
}

}  // namespace vellumo::platform::net
