// Descriptors a started program never inherits: the flag set afterwards, sockets opened with it,
// and the close of everything above standard error before a program executes itself again.
#include "common/unique_fd/close_on_exec.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/async/close_on_exec_socket.h"

namespace vellumo::common {
namespace {

namespace asio = boost::asio;

bool has_close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// What a shell started after `prepare` ran in a child sees open above its standard streams.
std::string descriptors_a_started_program_sees(void (*prepare)()) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    prepare();
    // The shell lists its own descriptors; 255 and the listing's own are the shell's.
    ::execl("/bin/sh", "sh", "-c", "cd /proc/self/fd && for fd in *; do [ \"$fd\" -gt 2 ] && echo $fd; done", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string seen;
  char buffer[256];
  ssize_t got = 0;
  while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return seen;
}

// Descriptors opened without the flag, as a library would.
void open_inheritable_descriptors() {
  for (int i = 0; i < 5; ++i) (void)::open("/dev/null", O_RDONLY);
  int pair[2];
  (void)::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
}

TEST(CloseOnExec, TheRestartsCloseLeavesOnlyTheStandardStreams) {
  const std::string kept = descriptors_a_started_program_sees([] {
    open_inheritable_descriptors();
    close_descriptors_above_stderr();
  });
  // The shell's own listing descriptor (3) is the only one above the streams.
  EXPECT_EQ(kept, "3\n");
  const std::string without = descriptors_a_started_program_sees(open_inheritable_descriptors);
  EXPECT_NE(without, "3\n") << "the fixture opened nothing inheritable";
}

TEST(CloseOnExec, TheSweepMarksWhatALibraryOpenedWithoutTheFlag) {
  const std::string kept = descriptors_a_started_program_sees([] {
    open_inheritable_descriptors();
    set_close_on_exec_above_stderr();
  });
  EXPECT_EQ(kept, "3\n");
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(has_close_on_exec(fd));
  EXPECT_TRUE(set_close_on_exec(fd));
  EXPECT_TRUE(has_close_on_exec(fd));
  ::close(fd);
  EXPECT_FALSE(set_close_on_exec(fd));
}

TEST(CloseOnExec, AsioSocketsAreOpenedAndConnectedWithTheFlag) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  asio::io_context io;
  asio::ip::tcp::socket opened(io);
  ASSERT_FALSE(async::open_close_on_exec(opened, asio::ip::tcp::v4()));
  EXPECT_TRUE(has_close_on_exec(opened.native_handle()));

  asio::ip::tcp::socket single(io);
  asio::ip::tcp::socket any(io);
  asio::ip::tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve("127.0.0.1", std::to_string(port));
  auto connected = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<bool> {
        const asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
        const boost::system::error_code first = co_await async::connect_close_on_exec(single, target);
        auto [second, reached] = co_await async::connect_any_close_on_exec(any, endpoints);
        co_return !first && !second && reached.port() == port;
      },
      asio::use_future);
  io.run();
  EXPECT_TRUE(connected.get());
  EXPECT_TRUE(has_close_on_exec(single.native_handle()));
  EXPECT_TRUE(has_close_on_exec(any.native_handle()));
  ::close(listener);
}

}  // namespace
}  // namespace vellumo::common
