#include "platform/pipe/pipe.h"
#include "tests/support/socket_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace vellumo::platform::pipe {
namespace {

namespace fs = std::filesystem;

class PipeListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = vellumo::tests::make_socket_folder("pipe-");
    ASSERT_FALSE(folder_.empty()) << std::strerror(errno);
    socket_ = socket_path_in(folder_, "\\\\.\\pipe\\vellumo-kerrowin-test");
    lock_ = socket_;
    lock_ += ".lock";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // A caller reaches `listener` (which takes the connection off its queue).
  bool serves(PipeListener& listener) const {
    auto connected = connect_socket(socket_, Clock::now() + std::chrono::seconds(2));
    if (!connected) return false;
    return listener.accept(Clock::now() + std::chrono::seconds(2)).has_value();
  }
  bool nobody_listens() const {
    auto connected = connect_socket(socket_, Clock::now() + std::chrono::seconds(2));
    return !connected && connected.error() == ConnectFailure::no_such_pipe;
  }

  fs::path folder_, socket_, lock_;
};

TEST_F(PipeListenerTest, OneListenerPerEndpointAndTheLockFileOutlivesIt) {
  std::optional<PipeListener> first;
  {
    auto bound = PipeListener::bind(socket_);
    ASSERT_TRUE(bound) << bound.error();
    first.emplace(std::move(*bound));
  }
  EXPECT_TRUE(serves(*first));

  // A second listener fails while the first lives, and leaves the first's socket alone.
  auto second = PipeListener::bind(socket_);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("is held by another process"), std::string::npos) << second.error();
  EXPECT_TRUE(serves(*first));

  // A listener that opened the lock file before the first ended (it is about to lock it).
  const int early = ::open(lock_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(early, 0);

  first.reset();
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_TRUE(fs::exists(lock_));
  EXPECT_TRUE(nobody_listens());

  // The next listener binds, and it locks the very file the early one opened: only one of them
  // can hold the endpoint.
  auto third = PipeListener::bind(socket_);
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(serves(*third));
  EXPECT_NE(::flock(early, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(early);
  EXPECT_FALSE(PipeListener::bind(socket_));
}

TEST_F(PipeListenerTest, AStaleSocketFileIsReplacedByTheLockHolder) {
  {
    auto bound = PipeListener::bind(socket_);
    ASSERT_TRUE(bound) << bound.error();
  }
  // A socket file whose listener died without removing it.
  const int stale = ::open(socket_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(stale, 0);
  ::close(stale);
  auto bound = PipeListener::bind(socket_);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_TRUE(serves(*bound));
}

}  // namespace
}  // namespace vellumo::platform::pipe
