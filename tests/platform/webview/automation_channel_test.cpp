/*
 * Tests the automation channel from outside, over a real Unix socket in a temporary folder. Client
 * writes one JSON request per line; the channel parses it and calls FakeHandler on a thread other
 * than the test's, and the Responder's answer returns as a line with the same id. Messages of
 * opened channels and mirrored events use the same connection. The fixture owns the folder, the
 * handler and the channel, and stops the channel before the other two go away. Other tests cover
 * refused folders and peers, hostile input, the connection cap and a shortage of descriptors, the
 * last in a forked child.
 */
#include "platform/webview/automation_channel.h"

#include <fcntl.h>
#include <malloc.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace vellumo::platform::webview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the machine may be busy, and a sanitized build reads a 64 MiB line many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kDeadline = 120s;
#else
constexpr auto kDeadline = 20s;
#endif

// A connected client speaking JSON lines.
class Client {
 public:
  // Does not fail the test itself: the outcome is kept for connected(). A successful connect only
  // means that the kernel queued the connection, not that the channel accepted it.
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed address supplies the
    // terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  int fd() const { return fd_; }
  bool connected() const { return connected_; }
  // Closes only the sending half, so that read() can still receive answers.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // For peers that must still be there: a failed send fails the test. The assertion leaves only
  // this function, not the calling test.
  void send(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
      // One call may take only part of a long line, hence the loop. MSG_NOSIGNAL turns a closed
      // peer into an error return instead of a SIGPIPE that would end the test process.
      ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      ASSERT_GT(sent, 0) << std::strerror(errno);
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Sends a line to a peer that may already have closed the connection: false when it did.
  bool try_send(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // The next line, or nothing when the peer closed or the deadline passed.
  std::optional<Json> read() {
    // One deadline for the whole line, so a peer that trickles bytes cannot extend the wait.
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (true) {
      // Looks in the buffer before polling, because one recv can bring several lines. If two
      // events arrive together, the second is returned by the next call without touching the
      // socket.
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return Json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd polled{fd_, POLLIN, 0};
      if (::poll(&polled, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      // An unfinished line left in the buffer at the end of the stream is not returned.
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// A fake command handler: answers at once, or holds "slow" calls until released.
struct FakeHandler {
  // Guards seen and held, which the channel's thread fills while the test's thread reads them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CommandRequest> seen;
  std::vector<Responder> held;

  void invoke(CommandRequest request, Responder responder) {
    std::lock_guard lock(mutex);
    // Recorded before the command is looked at, so unknown commands count as having reached the
    // handler too.
    seen.push_back(request);
    changed.notify_all();
    if (request.command == "echo") {
      responder.resolve(request.args);
    } else if (request.command == "slow") {
      // The stored copy keeps the call open until a test takes it out and resolves it.
      held.push_back(responder);
    } else if (request.command == "fails") {
      responder.reject(Json("it failed"));
    } else if (request.command == "fails_with_object") {
      responder.reject(Json{{"code", "not_found"}, {"kind", "missing"}});
    } else if (request.command == "raw") {
      responder.resolve(Json{{"body", request.raw_body.value_or("<none>")}, {"headers", request.headers},
                             {"args_null", request.args.is_null()}});
    } else if (request.command == "whoami") {
      responder.resolve(Json{{"window", request.window_label}, {"origin", request.origin}});
    } else if (request.command == "stream") {
      // The argument is the channel's text form, prefix and number: cutting the prefix off
      // "__CHANNEL__:5" leaves 5.
      std::string text = request.args.at("onEvent").get<std::string>();
      auto id = std::stoull(text.substr(kChannelPrefix.size()));
      Channel channel = request.channel(id);
      channel.send(Json{{"n", 1}});
      channel.send(Json{{"n", 2}});
      // Answered after both messages, so the client can expect n 1, n 2 and then the result, in
      // that order.
      responder.resolve(nullptr);
    } else {
      responder.reject(Json("Command " + request.command + " not found"));
    }
  }
};

class AutomationChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp creates the folder with mode 0700, which the channel insists on before it puts a
    // socket there.
    char folder_template[] = "/tmp/vellumo-automation-XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    folder_ = folder_template;
    path_ = folder_ + "/automation.sock";
  }
  void TearDown() override {
    // Stopped first: its invoke callback uses handler_, and its socket lies in the folder removed
    // next.
    channel_.reset();
    fs::remove_all(folder_);
  }

  AutomationOptions options() {
    AutomationOptions options;
    options.socket_path = path_;
    // Captures the fixture, so a channel started with these options must not outlive it.
    options.invoke = [this](CommandRequest request, Responder responder) {
      handler_.invoke(std::move(request), std::move(responder));
    };
    return options;
  }

  void start() {
    auto channel = AutomationChannel::start(options());
    ASSERT_TRUE(channel) << channel.error();
    channel_ = std::move(*channel);
  }

  std::string folder_;
  std::string path_;
  FakeHandler handler_;
  // Declared after handler_, so it is also destroyed before it if a test leaves it running.
  std::unique_ptr<AutomationChannel> channel_;
};

TEST_F(AutomationChannelTest, SocketHasMode0600AndIsRemovedWhenStopped) {
  start();
  struct stat facts {};
  ASSERT_EQ(::lstat(path_.c_str(), &facts), 0);
  EXPECT_TRUE(S_ISSOCK(facts.st_mode));
  EXPECT_EQ(facts.st_mode & 0777, 0600u);
  channel_.reset();
  EXPECT_NE(::lstat(path_.c_str(), &facts), 0);
}

TEST_F(AutomationChannelTest, RefusesAFolderWithLooseModeOrAnotherOwner) {
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  auto loose = AutomationChannel::start(options());
  ASSERT_FALSE(loose);
  EXPECT_NE(loose.error().find("0700"), std::string::npos);
  // Restored so that the cases below are refused for their own reason and not for the mode.
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);

  auto other_owner = options();
  // The expected owner is moved instead of the folder's real one, since changing a folder's owner
  // needs privileges.
  other_owner.own_uid = ::getuid() + 1;
  EXPECT_FALSE(AutomationChannel::start(other_owner));
  // A refused start must not leave a socket file behind.
  EXPECT_FALSE(fs::exists(path_));

  auto missing = options();
  missing.socket_path = folder_ + "/absent/automation.sock";
  EXPECT_FALSE(AutomationChannel::start(missing));
}

TEST_F(AutomationChannelTest, EnvironmentVariableIsTakenOnceAndRemoved) {
  ::unsetenv("VELLUMO_AUTOMATION_SOCKET");
  EXPECT_FALSE(take_automation_socket_path_from_environment());
  ::setenv("VELLUMO_AUTOMATION_SOCKET", path_.c_str(), 1);
  // Reading it also removes it, so processes started later do not inherit the path and a second
  // call finds nothing.
  EXPECT_EQ(take_automation_socket_path_from_environment(), path_);
  EXPECT_EQ(std::getenv("VELLUMO_AUTOMATION_SOCKET"), nullptr);
  EXPECT_FALSE(take_automation_socket_path_from_environment());
}

TEST_F(AutomationChannelTest, AnswersCallsAsTheMainWindowOfOurOrigin) {
  start();
  Client client(path_);
  ASSERT_TRUE(client.connected());
  client.send(R"({"id":1,"cmd":"echo","args":{"a":[1,2]}})");
  EXPECT_EQ(client.read(), Json::parse(R"({"id":1,"ok":true,"result":{"a":[1,2]}})"));
  // Ids may be strings and come back with their type unchanged; args may be left out.
  client.send(R"({"id":"two","cmd":"whoami"})");
  EXPECT_EQ(client.read(), Json::parse(R"({"id":"two","ok":true,"result":{"window":"main","origin":"vellumo://localhost"}})"));
  client.send(R"({"id":3,"cmd":"fails","args":{}})");
  EXPECT_EQ(client.read(), Json::parse(R"({"id":3,"ok":false,"error":"it failed"})"));
  // A rejection can carry any JSON value, which is passed on as it is and not turned into text.
  client.send(R"({"id":4,"cmd":"fails_with_object","args":{}})");
  EXPECT_EQ(client.read(), Json::parse(R"({"id":4,"ok":false,"error":{"code":"not_found","kind":"missing"}})"));
  client.send(R"({"id":5,"cmd":"nope","args":{}})");
  EXPECT_EQ(client.read(), Json::parse(R"({"id":5,"ok":false,"error":"Command nope not found"})"));
}

TEST_F(AutomationChannelTest, RawBodyAndLowerCaseHeaders) {
  start();
  Client client(path_);
  // Four characters give three bytes: "AAH/" is 00 01 ff, and "aGk=" is the two letters "hi".
  // Header names are lowered, values are kept.
  client.send(R"({"id":1,"cmd":"raw","body_base64":"AAH/aGk=","headers":{"X-Chat-Id":"c1","x-file-name":"a.png"}})");
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["result"]["headers"], Json::parse(R"({"x-chat-id":"c1","x-file-name":"a.png"})"));
  // With a raw body the arguments are null, unlike a plain call without args, which gets an empty
  // object.
  EXPECT_EQ((*answer)["result"]["args_null"], true);
  std::lock_guard lock(handler_.mutex);
  ASSERT_EQ(handler_.seen.size(), 1u);
  // The length is given because the literal starts with a NUL; without it the string would be
  // empty.
  EXPECT_EQ(handler_.seen[0].raw_body, std::string("\x00\x01\xffhi", 5));
}

TEST_F(AutomationChannelTest, MalformedLinesAreAnsweredAndTheConnectionStaysOpen) {
  start();
  Client client(path_);
  const char* lines[] = {
      "not json",
      "[1,2]",
      R"({"cmd":"echo"})",
      R"({"id":1})",
      R"({"id":1,"cmd":5})",
      R"({"id":1.5,"cmd":"echo"})",
      R"({"id":1,"cmd":"echo","args":[1]})",
      R"({"id":1,"cmd":"raw","body_base64":"***"})",
      R"({"id":1,"cmd":"raw","body_base64":"aGk"})",    // padding missing
      R"({"id":1,"cmd":"raw","body_base64":"aGl="})",   // stray bits after the last byte
      R"({"id":1,"cmd":"raw","body_base64":"aG=k"})",   // padding inside
      R"({"id":1,"cmd":"raw","headers":{"a":1}})",
  };
  for (const char* line : lines) {
    client.send(line);
    auto answer = client.read();
    ASSERT_TRUE(answer) << line;
    // The id is null even for lines that carry a usable id of 1, so a client cannot match these
    // answers by id.
    EXPECT_TRUE((*answer)["id"].is_null()) << line;
    EXPECT_EQ((*answer)["ok"], false) << line;
    EXPECT_TRUE((*answer)["error"].get<std::string>().starts_with("invalid automation request: ")) << *answer;
  }
  client.send(R"({"id":9,"cmd":"echo","args":{}})");
  EXPECT_EQ(client.read(), Json::parse(R"({"id":9,"ok":true,"result":{}})"));
  std::lock_guard lock(handler_.mutex);
  EXPECT_EQ(handler_.seen.size(), 1u);  // no malformed line reached the handler
}

TEST_F(AutomationChannelTest, AnswersComeOutOfOrderMatchedById) {
  start();
  Client client(path_);
  client.send(R"({"id":1,"cmd":"slow","args":{}})");
  client.send(R"({"id":2,"cmd":"echo","args":{"fast":true}})");
  // Arrives first although it was sent second: an open call does not block later ones on the same
  // connection.
  EXPECT_EQ(client.read(), Json::parse(R"({"id":2,"ok":true,"result":{"fast":true}})"));
  Responder held;
  {
    std::unique_lock lock(handler_.mutex);
    // Waits for the held call itself, so the test does not depend on the order in which the two
    // calls reached the handler.
    ASSERT_TRUE(handler_.changed.wait_for(lock, kDeadline, [&] { return !handler_.held.empty(); }));
    held = handler_.held.front();
  }
  // Resolved on a foreign thread, to check that an answer given there still reaches the
  // connection.
  std::thread([held] { held.resolve("late"); }).join();
  EXPECT_EQ(client.read(), Json::parse(R"({"id":1,"ok":true,"result":"late"})"));
}

TEST_F(AutomationChannelTest, APeerThatStopsSendingStillGetsItsAnswers) {
  start();
  Client client(path_);
  client.send(R"({"id":1,"cmd":"slow","args":{}})");
  client.send(R"({"id":2,"cmd":"echo","args":{}})");
  // The channel sees the end of the input while call 1 is still open; closing at that point would
  // lose its answer.
  client.finish_sending();
  EXPECT_EQ(client.read(), Json::parse(R"({"id":2,"ok":true,"result":{}})"));
  Responder held;
  {
    std::unique_lock lock(handler_.mutex);
    ASSERT_TRUE(handler_.changed.wait_for(lock, kDeadline, [&] { return !handler_.held.empty(); }));
    held = handler_.held.front();
  }
  // Resolved after the lock is released, from the copy taken above.
  held.resolve(1);
  EXPECT_EQ(client.read(), Json::parse(R"({"id":1,"ok":true,"result":1})"));
  EXPECT_FALSE(client.read());  // then the connection is closed
}

TEST_F(AutomationChannelTest, ChannelsCarryMessagesToTheirConnection) {
  start();
  Client client(path_);
  // Answered by the channel itself: FakeHandler has no such command and would reject it.
  client.send(R"({"id":1,"cmd":"__open_channel__"})");
  auto opened = client.read();
  ASSERT_TRUE(opened);
  std::string channel = (*opened)["result"].get<std::string>();
  ASSERT_TRUE(channel.starts_with("__CHANNEL__:")) << channel;
  // 12 is the length of "__CHANNEL__:"; what follows is the number that later tags each message.
  auto id = std::stoull(channel.substr(12));
  // The doubled braces make args an object with one key; a single pair would be read as an array
  // of two strings.
  client.send(Json{{"id", 2}, {"cmd", "stream"}, {"args", {{"onEvent", channel}}}}.dump());
  // The outer parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(client.read(), (Json{{"channel", id}, {"message", {{"n", 1}}}}));
  EXPECT_EQ(client.read(), (Json{{"channel", id}, {"message", {{"n", 2}}}}));
  EXPECT_EQ(client.read(), Json::parse(R"({"id":2,"ok":true,"result":null})"));
}

TEST_F(AutomationChannelTest, EventsAreMirroredToEveryConnection) {
  start();
  Client first(path_), second(path_);
  // A round trip on each makes sure both connections were accepted.
  first.send(R"({"id":1,"cmd":"echo","args":{}})");
  second.send(R"({"id":1,"cmd":"echo","args":{}})");
  ASSERT_TRUE(first.read());
  ASSERT_TRUE(second.read());
  channel_->mirror_event("checkpoints:updated", nullptr);
  channel_->mirror_event("theme-changed", "dark");
  // Both events must come in the order they were mirrored, on each connection.
  for (Client* client : {&first, &second}) {
    EXPECT_EQ(client->read(), Json::parse(R"({"event":"checkpoints:updated","payload":null})"));
    EXPECT_EQ(client->read(), Json::parse(R"({"event":"theme-changed","payload":"dark"})"));
  }
}

TEST_F(AutomationChannelTest, PeersOfAnotherUserAreRefused) {
  auto opts = options();
  // Replaces the lookup of the peer's user id, so that this process looks like another user's.
  opts.peer_uid = [](int) -> std::optional<uid_t> { return ::getuid() + 1; };
  auto channel = AutomationChannel::start(opts);
  ASSERT_TRUE(channel);
  Client client(path_);
  client.try_send(R"({"id":1,"cmd":"echo","args":{}})");  // it may be closed already
  EXPECT_FALSE(client.read());  // closed without an answer
  std::lock_guard lock(handler_.mutex);
  EXPECT_TRUE(handler_.seen.empty());
}

TEST_F(AutomationChannelTest, AStaleSocketFileIsReplacedButAnotherFileIsNot) {
  start();
  channel_.reset();
  {
    // Leave a socket file behind, as a crashed run would.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    // Bind creates the file, and closing the descriptor does not remove it, so a socket file with
    // no listener stays behind.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  start();
  // Stopping removes the socket, which frees the path for the plain file below.
  channel_.reset();
  { std::ofstream(path_) << "keep me"; }
  // Only a socket may be replaced; the user's file must survive the refused start.
  EXPECT_FALSE(AutomationChannel::start(options()));
  EXPECT_TRUE(fs::is_regular_file(path_));
}

// The resident set of this process, in bytes.
// AddressSanitizer keeps freed blocks in its quarantine and ThreadSanitizer grows its shadow
// memory, so under either the resident size says nothing about what the channel holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerKeepsFreedMemory = true;
#else
constexpr bool kSanitizerKeepsFreedMemory = false;
#endif

// Takes the second field of statm, which counts pages: 2560 resident pages of 4096 bytes are 10
// MiB.
std::size_t resident_bytes() {
  ::malloc_trim(0);  // what the allocator keeps for later is not held by the channel
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Opens and closes the same number of arrays: a depth of 2 gives "[[]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every hostile line gets its answer on the same connection, nothing reaches the handler, the
// channel goes on serving and keeps no buffer of the lines it refused.
TEST_F(AutomationChannelTest, HostileLinesAreAnsweredAndTheChannelLives) {
  start();
  Client client(path_);
  ASSERT_TRUE(client.connected());
  const std::string deep_args_prefix = R"({"id":1,"cmd":"echo","args":{"a":)";
  std::string over_long = R"({"id":1,"cmd":"echo","pad":")";
  // Leaves room for the two closing characters. The prefix has 28, so 67108864 + 1 - 28 - 2 =
  // 67108835 letters are added and the line ends up at 67108865 bytes, its newline not counted.
  over_long.append(kMaxAutomationLineBytes + 1 - over_long.size() - 2, 'x');
  over_long += "\"}";
  ASSERT_EQ(over_long.size(), kMaxAutomationLineBytes + 1);
  struct Case {
    std::string name;
    // The lines with a NUL are built with an explicit length, as a plain literal would be cut at
    // that byte.
    std::string line;
    // Columns count from 1 and point at the byte where reading stopped. For the repeated "cmd", 21
    // bytes come before the key and its closing quote is byte 26.
    std::string error;
  };
  const std::string refused = "invalid automation request: ";
  // Nesting may go 128 deep, so the 129th bracket fails. Inside the arguments two objects are
  // already open, so the 127th bracket fails there: 33 bytes of prefix + 127 = column 160. The
  // checks stop the parser before the depth can use up the stack.
  const Case cases[] = {
      {"a million nested arrays", nested_arrays(1'000'000), refused + "recursion limit exceeded at line 1 column 129"},
      {"a million nested arrays as an argument", deep_args_prefix + nested_arrays(1'000'000) + "}}",
       refused + "recursion limit exceeded at line 1 column " + std::to_string(deep_args_prefix.size() + 127)},
      {"a repeated key", R"({"id":1,"cmd":"echo","cmd":"other"})", refused + "duplicate field `cmd` at line 1 column 26"},
      {"a repeated key in the arguments", R"({"id":1,"cmd":"echo","args":{"a":1,"a":2}})",
       refused + "duplicate field `a` at line 1 column 38"},
      {"a NUL after the request", std::string("{\"id\":1,\"cmd\":\"echo\"}\0", 22),
       refused + "trailing characters at line 1 column 22"},
      {"a NUL inside a string", std::string("{\"id\":1,\"cmd\":\"ec\0ho\"}", 22),
       refused + "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      {"a NUL alone", std::string("\0", 1), refused + "EOF while parsing a value at line 1 column 1"},
      {"a line one byte over the limit", over_long, refused + "line longer than 67108864 bytes"},
  };
  // Taken after the cases are built, so that the test's own copies of the long lines are part of
  // the baseline and not of the growth.
  const std::size_t resident_before = resident_bytes();
  for (const Case& c : cases) {
    client.send(c.line);
    auto answer = client.read();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(*answer, (Json{{"id", nullptr}, {"ok", false}, {"error", c.error}})) << c.name;
    // Nothing of a refused line is held for the connection while it stays open (a kept buffer
    // of the over-long line alone would be 64 MiB).
    if (!kSanitizerKeepsFreedMemory) {
      // The margin is half the size of the over-long line, so a kept buffer of it would be
      // noticed.
      EXPECT_LT(resident_bytes(), resident_before + 32u * 1024 * 1024) << c.name;
    }
    // A valid call after each refusal shows that the rest of the bad line was skipped and the next
    // line is read from its start.
    client.send(R"({"id":2,"cmd":"echo","args":{"alive":true}})");
    EXPECT_EQ(client.read(), Json::parse(R"({"id":2,"ok":true,"result":{"alive":true}})")) << c.name;
  }
  // A line of exactly the limit is still read.
  std::string at_limit = R"({"id":3,"cmd":"fails","pad":")";
  // The same sum without the extra byte, so the finished line has exactly the permitted length.
  // The unknown "pad" field is ignored and the call reaches the handler.
  at_limit.append(kMaxAutomationLineBytes - at_limit.size() - 2, 'y');
  at_limit += "\"}";
  client.send(at_limit);
  EXPECT_EQ(client.read(), Json::parse(R"({"id":3,"ok":false,"error":"it failed"})"));
  std::lock_guard lock(handler_.mutex);
  // One valid echo per case plus the line at the limit; a refused line that got through would
  // raise the count.
  ASSERT_EQ(handler_.seen.size(), std::size(cases) + 1);
  for (const auto& seen : handler_.seen) EXPECT_TRUE(seen.command == "echo" || seen.command == "fails");
}

TEST_F(AutomationChannelTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  start();
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < kMaxAutomationConnections; ++i) {
    clients.push_back(std::make_unique<Client>(path_));
    // The round trip proves that this connection was accepted and counted before the next one is
    // opened, so the cap is reached exactly.
    clients.back()->send(R"({"id":1,"cmd":"echo","args":{}})");
    ASSERT_TRUE(clients.back()->read()) << i;
  }
  Client extra(path_);
  ASSERT_TRUE(extra.connected());  // the kernel queues it; the channel closes it unanswered
  extra.try_send(R"({"id":1,"cmd":"echo","args":{}})");  // it may be closed already
  EXPECT_FALSE(extra.read());
  // The open connections are served as before.
  clients.front()->send(R"({"id":2,"cmd":"echo","args":{}})");
  EXPECT_EQ(clients.front()->read(), Json::parse(R"({"id":2,"ok":true,"result":{}})"));
  // Once one ends there is room again.
  clients.pop_back();
  auto until = std::chrono::steady_clock::now() + kDeadline;
  bool served = false;
  // The channel learns of the closed connection on its own thread, some time after the close here,
  // hence the retries.
  while (!served && std::chrono::steady_clock::now() < until) {
    // Closed again at the end of each turn, so refused attempts do not add up against the cap.
    Client again(path_);
    // Until the channel has seen the end, a new connection is still one too many and closed.
    served = again.try_send(R"({"id":3,"cmd":"echo","args":{}})") && again.read().has_value();
  }
  EXPECT_TRUE(served);
}

// The checks of the child process below; each failure ends it with its own status.
enum ChildFailure : int {
  kChildOk = 0,
  // The values after this one count up from it, so an exit status of 13 means kChildSpins.
  // Starting at 10 keeps them apart from small statuses with other causes.
  kChildNoChannel = 10,
  kChildFirstCallFailed,
  kChildNoShortage,
  kChildSpins,
  kChildLoggedMoreThanOnce,
  kChildNotServedAfterwards,
};

// Counts the CPU time of all threads in the process, so the channel's own thread is included while
// a sleeping one adds nothing.
double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs in a forked child: starts the channel, uses up every descriptor the (lowered) limit
// allows, connects one more peer, and checks that the channel waits instead of spinning, logs
// the spell once, and serves the waiting peer once a descriptor is free again.
int run_out_of_descriptors(const std::string& path, FakeHandler& handler) {
  // Declared before the channel and so destroyed after it, since the log sink only refers to this
  // stream.
  auto logged = std::make_shared<std::ostringstream>();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("child", std::make_shared<spdlog::sinks::ostream_sink_mt>(*logged)));
  AutomationOptions options;
  options.socket_path = path;
  options.invoke = [&handler](CommandRequest request, Responder responder) {
    handler.invoke(std::move(request), std::move(responder));
  };
  auto channel = AutomationChannel::start(options);
  if (!channel) return kChildNoChannel;
  // Stays connected: the channel's descriptors do not change while the limit is reached.
  Client first(path);
  first.send(R"({"id":1,"cmd":"echo","args":{}})");
  if (!first.read()) return kChildFirstCallFailed;
  // A low limit is reached with few open files. It applies to this process only, which is one
  // reason for running in a child.
  rlimit limit{64, 64};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> fillers;
  // Opens files until open fails, which is the sign that no descriptor is left.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  // One descriptor for the waiting peer's own end; the channel has none left to accept it.
  ::close(fillers.back());
  // Taken off the list, because its number is about to be reused by the waiting client and the
  // loop below would close that connection.
  fillers.pop_back();
  Client waiting(path);
  if (!waiting.connected()) return kChildNoShortage;
  // The kernel keeps these bytes with the queued connection until the channel can accept it.
  waiting.send(R"({"id":7,"cmd":"echo","args":{"after":"shortage"}})");

  const double cpu_before = process_cpu_seconds();
  std::this_thread::sleep_for(600ms);
  // The main thread sleeps through the 0.6 s, so what is measured comes almost wholly from the
  // channel. Spinning would use about 0.6 s, three times the bound below.
  const double cpu_used = process_cpu_seconds() - cpu_before;
  // A channel that polls the still readable listen socket again at once burns the whole time.
  if (cpu_used > 0.2) return kChildSpins;
  std::string text = logged->str();
  std::size_t mentions = 0;
  for (std::size_t at = 0; (at = text.find("cannot accept connections", at)) != std::string::npos; ++at) ++mentions;
  // None would mean that the shortage was not reported, and more than one that each retry writes
  // its own line.
  if (mentions != 1) {
    std::fprintf(stderr, "log of the child:\n%s\n", text.c_str());
    return kChildLoggedMoreThanOnce;
  }

  // Ends the shortage; the channel must notice by itself, as no new connection arrives to wake it.
  for (int fd : fillers) ::close(fd);
  auto answer = waiting.read();
  if (!answer || *answer != Json::parse(R"({"id":7,"ok":true,"result":{"after":"shortage"}})")) {
    return kChildNotServedAfterwards;
  }
  return kChildOk;
}

TEST_F(AutomationChannelTest, RunningOutOfDescriptorsPausesAcceptingWithoutSpinning) {
#if defined(VELLUMO_UBSAN_BUILD) || defined(__SANITIZE_THREAD__)
  // UndefinedBehaviorSanitizer needs descriptors of its own to check virtual calls and to
  // report; ThreadSanitizer does not follow a child forked from a process with threads.
  GTEST_SKIP() << "the sanitizer cannot run in a forked child that has no descriptor left";
#endif
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The fixture's channel is not started here, so the child runs the only one. _exit skips the
  // fixture's teardown in the child, which would otherwise delete the folder under the parent.
  if (child == 0) ::_exit(run_out_of_descriptors(path_, handler_));
  int status = 0;
  auto until = std::chrono::steady_clock::now() + kDeadline;
  pid_t done = 0;
  // Polls instead of blocking, so that a child that hangs fails the test at the deadline rather
  // than stopping the whole run.
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  // Still running: it is killed and then waited for, so that no process is left behind.
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child process did not finish";
  }
  // Told apart from a failed check: a child ended by a signal has no exit status to compare.
  ASSERT_TRUE(WIFEXITED(status)) << "the child process died, status " << status;
  EXPECT_EQ(WEXITSTATUS(status), kChildOk);
}

TEST(AutomationLine, DecodesTheRequestForms) {
  // Unknown fields such as "extra" are accepted and ignored.
  auto call = parse_automation_line(R"({"id":7,"cmd":"x","args":{"k":"v"},"extra":1})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->command, "x");
  EXPECT_EQ(call->args, Json::parse(R"({"k":"v"})"));
  EXPECT_FALSE(call->raw_body);
  auto no_args = parse_automation_line(R"({"id":7,"cmd":"x"})");
  ASSERT_TRUE(no_args);
  // Absent args become an empty object, so a handler can look up keys without checking for null
  // first.
  EXPECT_EQ(no_args->args, Json::object());
}

}  // namespace
}  // namespace vellumo::platform::webview
