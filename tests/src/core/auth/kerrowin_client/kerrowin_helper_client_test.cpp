#include "src/core/auth/kerrowin_client/kerrowin_helper_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "platform/pipe/pipe.h"

namespace vellumo::core::auth {
namespace {

namespace pipe = platform::pipe;

std::string unique_endpoint() {
  std::random_device random;
  return std::string(pipe::kEndpointPrefix) + "test-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

// A listener on the endpoint's socket that serves one connection with a script: it reads the
// request (and records it), then runs `script` on the connection.
class ScriptedListener {
 public:
  using Script = std::function<void(int fd)>;
  ScriptedListener(const std::string& endpoint, Script script) {
    auto path = pipe::socket_path(endpoint);
    EXPECT_TRUE(path);
    auto bound = pipe::PipeListener::bind(*path);
    EXPECT_TRUE(bound) << bound.error();
    listener_.emplace(std::move(*bound));
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this, script = std::move(script)] {
      auto connection = listener_->accept(std::nullopt, stop_[0]);
      if (!connection) return;
      char buffer[64];
      while (request_.size() < kMintRequestLine.size()) {
        auto got = pipe::read_some(connection->get(), buffer, sizeof buffer, pipe::Clock::now() + std::chrono::seconds(5));
        if (!got || *got == 0) break;
        request_.append(buffer, *got);
      }
      script(connection->get());
    });
  }
  ~ScriptedListener() {
    finish();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  // Stops waiting for a connection and waits for the script to end.
  void finish() {
    if (!thread_.joinable()) return;
    [[maybe_unused]] auto written = ::write(stop_[1], "x", 1);
    thread_.join();
  }
  const std::string& request() const { return request_; }

 private:
  std::optional<pipe::PipeListener> listener_;
  int stop_[2] = {-1, -1};
  std::string request_;
  std::thread thread_;
};

void send_bytes(int fd, std::string_view bytes) {
  ASSERT_TRUE(pipe::write_all(fd, bytes, pipe::Clock::now() + std::chrono::seconds(5)));
}

// Waits until the peer closes (or 5 s pass).
void wait_peer_close(int fd) {
  char c;
  (void)pipe::read_some(fd, &c, 1, pipe::Clock::now() + std::chrono::seconds(5));
}

struct ReplyCase {
  const char* name;
  std::string sent;  // sent in one write, then the connection closes
  std::expected<std::string, HelperClientError> expected;
};

class ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTest, ReplyLineIsCheckedAsSent) {
  const auto& c = GetParam();
  const auto endpoint = unique_endpoint();
  std::expected<std::string, HelperClientError> result;
  {
    ScriptedListener listener(endpoint, [&](int fd) {
      if (!c.sent.empty()) send_bytes(fd, c.sent);
    });
    result = mint_scoped_token(endpoint);
  }
  EXPECT_EQ(result.has_value(), c.expected.has_value()) << c.name;
  if (result && c.expected) {
    EXPECT_EQ(*result, *c.expected) << c.name;
  }
  if (!result && !c.expected) {
    EXPECT_EQ(helper_client_error_name(result.error()), helper_client_error_name(c.expected.error())) << c.name;
  }
}

std::string repeated(std::size_t count) { return std::string(count, 'a'); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyTest,
    ::testing::Values(
        ReplyCase{"plain", "abc\n", std::string("abc\n")},
        ReplyCase{"lone_line_feed", "\n", std::string("\n")},
        ReplyCase{"carriage_return_kept", "abc\r\n", std::string("abc\r\n")},
        ReplyCase{"exactly_4096", repeated(4095) + "\n", repeated(4095) + "\n"},
        ReplyCase{"line_feed_as_byte_4097", repeated(4096) + "\n", std::unexpected(HelperClientError::ResponseTooLarge)},
        ReplyCase{"too_large_without_line_feed", repeated(5000), std::unexpected(HelperClientError::ResponseTooLarge)},
        ReplyCase{"bytes_after_line_feed", "abc\nx", std::unexpected(HelperClientError::InvalidResponse)},
        ReplyCase{"invalid_utf8", "ab\xff\n", std::unexpected(HelperClientError::InvalidResponse)},
        ReplyCase{"closed_before_anything", "", std::unexpected(HelperClientError::ResponseUnterminated)},
        ReplyCase{"closed_without_line_feed", "abc", std::unexpected(HelperClientError::ResponseUnterminated)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HelperClientTest, SendsExactlyTheMintRequest) {
  const auto endpoint = unique_endpoint();
  ScriptedListener listener(endpoint, [&](int fd) { send_bytes(fd, "k\n"); });
  ASSERT_TRUE(mint_scoped_token(endpoint));
  listener.finish();
  EXPECT_EQ(listener.request(), "{\"method\":\"mint\"}\n");
}

TEST(HelperClientTest, LaterBytesAfterTheLineAreRefused) {
  const auto endpoint = unique_endpoint();
  std::expected<std::string, HelperClientError> result;
  {
    ScriptedListener listener(endpoint, [&](int fd) {
      send_bytes(fd, "abc\n");
      send_bytes(fd, "x");
      wait_peer_close(fd);
    });
    result = mint_scoped_token(endpoint);
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), HelperClientError::InvalidResponse);
}

TEST(HelperClientTest, ResetAfterTheLineCountsAsEndOfStream) {
  const auto endpoint = unique_endpoint();
  std::expected<std::string, HelperClientError> result;
  {
    ScriptedListener listener(endpoint, [&](int fd) {
      send_bytes(fd, "tok\n");
      linger hard{1, 0};  // close with a reset
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
    result = mint_scoped_token(endpoint);
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "tok\n");
}

TEST(HelperClientTest, MissingPipeFailsAtOnce) {
  auto result = mint_scoped_token(unique_endpoint());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), HelperClientError::ConnectFailed);
}

TEST(HelperClientTest, EndpointRule) {
  const std::string prefix(pipe::kEndpointPrefix);
  struct Case {
    std::string endpoint;
    bool valid;
  };
  const std::vector<Case> cases = {
      {prefix + "a", true},
      {prefix + std::string(96, 'Z'), true},
      {prefix + "A-z_09", true},
      {prefix + std::string(97, 'a'), false},
      {prefix, false},
      {prefix + "a.b", false},
      {prefix + "a b", false},
      {prefix + "\xc3\xa9", false},
      {"\\\\.\\PIPE\\vellumo-kerrowin-a", false},
      {"\\\\.\\pipe\\Vellumo-kerrowin-a", false},
  };
  for (const auto& c : cases) {
    auto checked = validate_pipe_endpoint(c.endpoint);
    EXPECT_EQ(checked.has_value(), c.valid) << c.endpoint;
    if (!c.valid) {
      EXPECT_EQ(mint_scoped_token(c.endpoint).error(), HelperClientError::InvalidEndpoint) << c.endpoint;
    }
  }
}

// --- bounded waits (each of these waits out one 2-second step) ------------------------------

TEST(HelperClientWaitTest, SilentListenerIsAReadFailure) {
  const auto endpoint = unique_endpoint();
  std::expected<std::string, HelperClientError> result;
  {
    ScriptedListener listener(endpoint, [&](int fd) { wait_peer_close(fd); });
    result = mint_scoped_token(endpoint);
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), HelperClientError::ReadFailed);
}

TEST(HelperClientWaitTest, SilenceAfterTheLineIsAnInvalidResponse) {
  const auto endpoint = unique_endpoint();
  std::expected<std::string, HelperClientError> result;
  {
    ScriptedListener listener(endpoint, [&](int fd) {
      send_bytes(fd, "abc\n");
      wait_peer_close(fd);
    });
    result = mint_scoped_token(endpoint);
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), HelperClientError::InvalidResponse);
}

TEST(HelperClientWaitTest, BusyPipeUntilTheDeadlineIsAConnectFailure) {
  const auto endpoint = unique_endpoint();
  auto path = pipe::socket_path(endpoint);
  ASSERT_TRUE(path);
  auto listener = pipe::PipeListener::bind(*path);
  ASSERT_TRUE(listener);
  // Fill the one pending slot; nobody accepts.
  auto first = pipe::connect_socket(*path, pipe::Clock::now() + std::chrono::seconds(1));
  ASSERT_TRUE(first);
  auto result = mint_scoped_token(endpoint);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), HelperClientError::ConnectFailed);
}

// --- the program ------------------------------------------------------------------------------

struct RunResult {
  int status = -1;
  std::string out, err;
};

RunResult run_kerrowin(const std::vector<std::string>& args) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> argv;
    std::string program = KERROWIN_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  RunResult result;
  auto drain = [](int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      into.append(buffer, n);
    }
    ::close(fd);
  };
  std::thread err_reader([&] { drain(err[0], result.err); });
  drain(out[0], result.out);
  err_reader.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(KerrowinProgramTest, ArgumentFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string good = unique_endpoint();
  const std::vector<Case> cases = {
      {{}, "kerrowin failed: InvalidArgs\n"},
      {{good, good}, "kerrowin failed: InvalidArgs\n"},
      {{"\xed\xa0\x80"}, "kerrowin failed: InvalidArgs\n"},  // an encoded lone surrogate
      {{"\\\\.\\pipe\\VELLUMO-kerrowin-a"}, "kerrowin failed: InvalidEndpoint\n"},
      {{good}, "kerrowin failed: ConnectFailed\n"},
  };
  for (const auto& c : cases) {
    auto run = run_kerrowin(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST(KerrowinProgramTest, PrintsTheReplyLineUnchanged) {
  const auto endpoint = unique_endpoint();
  RunResult run;
  {
    ScriptedListener listener(endpoint, [&](int fd) { send_bytes(fd, "abc\n"); });
    run = run_kerrowin({endpoint});
  }
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "abc\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace vellumo::core::auth
