/*
 * Checks the port lookup against live sockets opened by the test process itself, and the helpers
 * for parsing and matching against fixed texts. A small listener type holds a loopback port for as
 * long as it is in scope, so a test can look at the port both while it is taken and after it is
 * freed.
 */
#include "utils/ports/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vellumo::utils::ports {
namespace {

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // The address starts zeroed, so the port asked for is 0 and the kernel picks a free one.
  // getsockname then reads the chosen port back, in network byte order.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// The expected owner is this very process, so the name must match the test binary; renaming the
// binary breaks these checks.
TEST(Ports, ListenerOfThisProcessIsFoundAndThePortIsTaken) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  EXPECT_FALSE(is_port_available(listener.port));
  auto owner = find_port_processes(listener.port);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(owner->name, "utils_ports_test");
  ASSERT_FALSE(owner->command_line.empty());
  EXPECT_NE(owner->command_line.front().find("utils_ports_test"), std::string::npos);
  EXPECT_EQ(port_owner_names(listener.port), std::vector<std::string>{"utils_ports_test"});
}

// The inner scope closes the socket before the checks run. No connection was ever made on it, so
// nothing keeps the port busy afterwards.
TEST(Ports, FreedPortHasNoOwner) {
  std::uint16_t port = 0;
  {
    Listener listener;
    port = listener.port;
  }
  EXPECT_TRUE(is_port_available(port));
  EXPECT_FALSE(find_port_processes(port));
  EXPECT_TRUE(port_owner_names(port).empty());
}

// Ports and states in the table are hexadecimal: 1F90 is 8080, 0050 is 80, and state 0A means
// listening. Port 80 yields only 8002, since the other row with that port has state 01, and port 8
// must not match as part of 80.
TEST(ListeningInodes, WholePortMatchOnListeningEntriesOnly) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 80801\n"
      "   1: 0100007F:0050 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 8001\n"
      "   2: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 8002\n";
  EXPECT_EQ(detail::listening_inodes(table, 80), std::vector<std::uint64_t>{8002});
  EXPECT_EQ(detail::listening_inodes(table, 8080), std::vector<std::uint64_t>{80801});
  EXPECT_TRUE(detail::listening_inodes(table, 8).empty());
}

// "search-mcp-server" under python3 fails on the name, and npx with "something" fails on the
// command. The upper-case "NODE" shows that case is ignored for the name.
TEST(IsMcpServerProcess, NameAndCommandMustBothMatch) {
  struct Case {
    ProcessInfo info;
    bool expected;
  };
  std::vector<Case> cases = {
      {{"node", {"node", "/srv/server.js"}, 1}, true},
      {{"python3", {"python3", "search-mcp-server"}, 2}, false},
      {{"bun", {"bun", "run", "x"}, 3}, true},
      {{"npx", {"npx", "tovra-mcp"}, 4}, true},
      {{"npx", {"npx", "something"}, 5}, false},
      {{"NODE", {"NODE", "x"}, 6}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_mcp_server_process(c.info), c.expected) << c.info.name;
}

TEST(SplitWhiteSpace, SplitsAtUnicodeWhiteSpaceAndKeepsQuotes) {
  // The bytes E2 80 83 are U+2003, a space outside ASCII. The literal is split before "c" because
  // the hex escape would otherwise take that letter as another digit. Quotes do not group words.
  EXPECT_EQ(detail::split_white_space("\"C:\\Program Files\\x.exe\"  -a\t-b\xE2\x80\x83" "c"),
            (std::vector<std::string>{"\"C:\\Program", "Files\\x.exe\"", "-a", "-b", "c"}));
  EXPECT_TRUE(detail::split_white_space("   ").empty());
  EXPECT_EQ(detail::to_lower("N\xC3\x89ODE"), "n\xC3\xA9ode");
}

}  // namespace
}  // namespace vellumo::utils::ports
