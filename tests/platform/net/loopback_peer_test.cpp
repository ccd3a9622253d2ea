/*
 * Opens real loopback TCP connections within the test process and checks that the uid lookups name
 * its own effective uid as the peer's. The parameterised test builds a listener, a client and an
 * accepted socket, then asks by socket, through /proc and through sock_diag, and finally about an
 * unused port. The table parser is tested apart on fixed text, which pins down which direction of
 * a connection counts as the peer.
 */
#include "platform/net/loopback_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace vellumo::platform::net {
namespace {

// Owns its descriptors, with -1 for one not opened yet, so a failed assertion halfway through
// connect_pair leaks nothing. Pass it by reference: a copy would close the same descriptors twice.
struct Pair {
  int listener = -1, client = -1, server = -1;
  ~Pair() {
    for (int fd : {listener, client, server})
      if (fd >= 0) ::close(fd);
  }
};

// Connects a client to a listener on the loopback address of the family; `mapped` connects a v4
// client to a dual-stack v6 listener.
void connect_pair(Pair& p, bool v6_listener, bool v4_client) {
  p.listener = ::socket(v6_listener ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(p.listener, 0);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6_listener) {
    // Turning V6ONLY off lets the v6 listener take v4 clients too, whose address then appears as
    // ::ffff:127.0.0.1.
    int off = 0;
    ::setsockopt(p.listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    // The wildcard address is needed for the mapped case, since a socket bound to ::1 would not
    // receive connections to 127.0.0.1.
    a->sin6_addr = in6addr_any;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *a;
  }
  ASSERT_EQ(::bind(p.listener, reinterpret_cast<sockaddr*>(&storage), length), 0);
  ASSERT_EQ(::listen(p.listener, 4), 0);
  // The port was left at zero for bind, so the kernel chose a free one; this reads it back for the
  // client.
  ASSERT_EQ(::getsockname(p.listener, reinterpret_cast<sockaddr*>(&storage), &length), 0);
  std::uint16_t port = v6_listener ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  if (v4_client) {
    p.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(p.client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  } else {
    p.client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::connect(p.client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  // One thread can connect first and accept afterwards because the kernel completes the handshake
  // into the listen backlog.
  p.server = ::accept4(p.listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(p.server, 0);
}

bool ipv6_loopback_available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Creating a v6 socket can succeed on a host without ::1 configured, so binding to that address
  // is the real test.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Shape {
  bool v6_listener, v4_client;
};

class LoopbackPeerUid : public ::testing::TestWithParam<Shape> {};

TEST_P(LoopbackPeerUid, NamesOurOwnUidByEveryLookup) {
  if (GetParam().v6_listener && !ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  Pair p;
  connect_pair(p, GetParam().v6_listener, GetParam().v4_client);
  // A fatal assertion inside connect_pair leaves just that function, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;
  EXPECT_EQ(loopback_peer_uid_of_socket(p.server), ::geteuid());

  sockaddr_storage local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  ::getsockname(p.server, reinterpret_cast<sockaddr*>(&local), &ll);
  ::getpeername(p.server, reinterpret_cast<sockaddr*>(&remote), &rl);
  // Both ends are seen from the accepted socket: l is the server's end and r the client's, whose
  // owner is wanted.
  auto l = SocketEnd::from_sockaddr(reinterpret_cast<sockaddr*>(&local));
  auto r = SocketEnd::from_sockaddr(reinterpret_cast<sockaddr*>(&remote));
  EXPECT_EQ(detail::peer_uid_by_proc(l, r), ::geteuid());
  // The sock_diag answer, where the kernel offers it, must agree.
  auto diag = detail::peer_uid_by_sock_diag(l, r);
  if (diag) {
    EXPECT_EQ(*diag, ::geteuid());
  } else {
    std::printf("sock_diag gave no answer; /proc fallback used\n");
  }
  // A port nobody uses has no entry: a stranger.
  auto nobody = r;
  // XOR with a non-zero constant cannot give the same port back: 40000 (0x9C40) becomes 51477
  // (0xC915).
  nobody.port = static_cast<std::uint16_t>(r.port ^ 0x5555);
  EXPECT_FALSE(loopback_peer_uid(l, nobody));
}

INSTANTIATE_TEST_SUITE_P(Families, LoopbackPeerUid,
                         ::testing::Values(Shape{false, true}, Shape{true, false}, Shape{true, true}));

TEST(PeerUidFromProcTable, MatchesClientEntryOnly) {
  // 127.0.0.1:40000 -> 127.0.0.1:1337, uid 1000; and the server's own entry (reversed), uid 0.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0539 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
      "   1: 0100007F:9C40 0100007F:0539 01 00000000:00000000 00:00000000 00000000  1000        0 222 1\n";
  SocketEnd server, client;
  server.address = {127, 0, 0, 1};
  server.port = 1337;
  client.address = {127, 0, 0, 1};
  client.port = 40000;
  // The client end goes first here, unlike the local-then-remote order of the lookups above. Row 1
  // has the client as its local address and gives 1000; matching the reversed row 0 would give 0.
  EXPECT_EQ(detail::peer_uid_from_proc_table(table, false, client, server), 1000u);
  // The server's end still occurs in both rows, so a match on that end alone would wrongly find a
  // uid.
  client.port = 40001;
  EXPECT_FALSE(detail::peer_uid_from_proc_table(table, false, client, server));
}

}  // namespace
}  // namespace vellumo::platform::net
