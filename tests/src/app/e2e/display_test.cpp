// The virtual display the GUI tests run under (tests/with_display.sh) keeps every client it has
// accepted. One test program starts the application many times over on one display: each start
// connects while the previous run's processes (its web processes last) are still leaving, so the
// display must never drop a connection because its last set-up client went.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// The display's local socket, from DISPLAY (":N" or ":N.S"); nothing when DISPLAY names another form.
std::optional<std::string> display_socket_path() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] != ':') return std::nullopt;
  std::string number(display + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return "/tmp/.X11-unix/X" + number;
}

class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Sends the connection set-up (little-endian, protocol 11.0, no authorisation) and reads the
  // first byte of the answer: "accepted", "refused", "authenticate", or what ended the connection.
  std::string set_up() {
    if (!send_set_up()) return std::string("the set-up could not be sent: ") + std::strerror(errno);
    return answer();
  }
  bool send_set_up() {
    const unsigned char request[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return ::send(fd_, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request);
  }
  // The first byte of the answer to the set-up, read as set_up() tells it.
  std::string answer() {
    if (!readable(std::chrono::seconds(30))) return "no answer to the set-up within 30 s";
    unsigned char status = 0;
    const ssize_t got = ::recv(fd_, &status, 1, 0);
    if (got == 0) return "the server closed the connection";
    if (got < 0) return std::string("the connection failed: ") + std::strerror(errno);
    switch (status) {
      case 0: return "refused";
      case 1: return "accepted";
      case 2: return "authenticate";
      default: return "answered " + std::to_string(status);
    }
  }
  // Whether the server has closed a connection that sent nothing (it has nothing else to say).
  bool closed_by_server(std::chrono::milliseconds within) {
    if (!readable(within)) return false;
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

 private:
  bool readable(std::chrono::milliseconds within) const {
    pollfd descriptor{fd_, POLLIN, 0};
    return ::poll(&descriptor, 1, static_cast<int>(within.count())) > 0;
  }
  int fd_ = -1;
};

// The last set-up client leaves while the next one has connected but not yet sent its set-up (a
// program starting while the previous one ends): the next one is still served. A server that
// resets once its last client has gone drops it, and that program fails to open its display.
TEST(VirtualDisplay, KeepsAClientThatConnectsWhileTheLastOneLeaves) {
  const auto path = display_socket_path();
  ASSERT_TRUE(path) << "DISPLAY does not name a local display; run this under tests/with_display.sh";

  Client first(*path);
  ASSERT_TRUE(first.connected()) << *path;
  ASSERT_EQ(first.set_up(), "accepted");
  Client next(*path);
  ASSERT_TRUE(next.connected());
  // The server takes connections in their order: once a later one is answered, `next` has been
  // taken too, and waits in its set-up.
  Client later(*path);
  ASSERT_TRUE(later.connected());
  ASSERT_EQ(later.set_up(), "accepted");

  first.close();
  later.close();
  EXPECT_FALSE(next.closed_by_server(std::chrono::seconds(2)))
      << "the display dropped a connection in its set-up when its last client left";
  EXPECT_EQ(next.set_up(), "accepted");

  // And a client that comes after everything has gone is served as well.
  next.close();
  Client after(*path);
  ASSERT_TRUE(after.connected());
  EXPECT_EQ(after.set_up(), "accepted");
}

// As a program's start meets the previous one's end: each next client connects and sends its
// set-up at once (as Xlib does) just before the last one leaves, round after round. A server
// that resets drops about half of them.
TEST(VirtualDisplay, EveryStartThatMeetsTheLastClientsEndIsServed) {
  const auto path = display_socket_path();
  ASSERT_TRUE(path) << "DISPLAY does not name a local display; run this under tests/with_display.sh";
  constexpr int kRounds = 200;
  std::unique_ptr<Client> last;
  int dropped = 0;
  std::string how;
  for (int round = 0; round < kRounds; ++round) {
    auto next = std::make_unique<Client>(*path);
    ASSERT_TRUE(next->connected()) << "round " << round;
    ASSERT_TRUE(next->send_set_up()) << "round " << round;
    last.reset();
    if (const std::string answer = next->answer(); answer != "accepted") {
      ++dropped;
      how = answer;
      next = std::make_unique<Client>(*path);
      ASSERT_EQ(next->set_up(), "accepted") << "round " << round;
    }
    last = std::move(next);
  }
  EXPECT_EQ(dropped, 0) << "of " << kRounds << " starts, the last one: " << how;
}

}  // namespace
