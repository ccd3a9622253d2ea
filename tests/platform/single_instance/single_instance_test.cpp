#include "platform/single_instance/single_instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace vellumo::platform::single_instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder_template[] = "/tmp/vellumo-si-XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    folder_ = folder_template;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::unique_ptr<Primary> take(std::string_view data_folder) {
    auto outcome = acquire(folder_, data_folder, SecondInstance{{"vellumo"}, "/"}, [this](SecondInstance second) {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(second));
      changed_.notify_all();
    });
    EXPECT_TRUE(outcome) << outcome.error();
    if (!outcome || !std::holds_alternative<std::unique_ptr<Primary>>(*outcome)) return nullptr;
    return std::move(std::get<std::unique_ptr<Primary>>(*outcome));
  }

  fs::path folder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SecondInstance> received_;
};

TEST_F(SingleInstanceTest, ALaterStartIsHandedToTheFirst) {
  auto primary = take("/data/one");
  ASSERT_TRUE(primary);
  struct stat facts {};
  ASSERT_EQ(::lstat(primary->socket_path().c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0600u);
  EXPECT_EQ(primary->socket_path().filename().string(), instance_name("/data/one") + ".sock");
  EXPECT_EQ(instance_name("/data/one").size(), 3u + 32u);

  SecondInstance second{{"vellumo", "vellumo://open?x=1", "ü"}, "/home/someone"};
  auto outcome = acquire(folder_, "/data/one", second, [](SecondInstance) { ADD_FAILURE() << "not the first"; });
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*outcome));
  std::unique_lock lock(mutex_);
  ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return !received_.empty(); }));
  EXPECT_EQ(received_[0].args, second.args);
  EXPECT_EQ(received_[0].cwd, second.cwd);
}

// A start message is read by the strict reader: a repeated key or a NUL is not taken.
TEST_F(SingleInstanceTest, AStartMessageWithARepeatedKeyIsDropped) {
  auto primary = take("/data/strict");
  ASSERT_TRUE(primary);
  const std::string messages[] = {
      R"({"args":["vellumo","a"],"cwd":"/","args":["vellumo","b"]})" "\n",
      std::string(R"({"args":["vellumo"],"cwd":"/"})") + '\0' + "x\n",
  };
  for (const std::string& message : messages) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, primary->socket_path().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    char reply[16];
    EXPECT_EQ(::recv(fd, reply, sizeof reply, 0), 0) << "closed without \"ok\"";
    ::close(fd);
  }
  // A proper start after them is still taken, and it is the only one.
  auto outcome = acquire(folder_, "/data/strict", SecondInstance{{"vellumo", "c"}, "/"}, [](SecondInstance) {});
  ASSERT_TRUE(outcome) << outcome.error();
  std::unique_lock lock(mutex_);
  ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return !received_.empty(); }));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].args, (std::vector<std::string>{"vellumo", "c"}));
}

TEST_F(SingleInstanceTest, OtherDataFoldersRunSideBySideAndTheLockIsReleasedAtTheEnd) {
  auto first = take("/data/one");
  auto other = take("/data/two");
  ASSERT_TRUE(first);
  ASSERT_TRUE(other);
  auto socket = first->socket_path();
  first.reset();
  EXPECT_FALSE(fs::exists(socket));
  auto again = take("/data/one");  // the lock is free again; a new first copy
  EXPECT_TRUE(again);
}

TEST_F(SingleInstanceTest, AHeldLockWithNobodyListeningIsAnErrorNotAHang) {
  // A lock held without a socket (a copy that crashed half-way would not hold it; this is a
  // copy still starting): the later copy gives up after its deadline.
  auto lock_path = folder_ / (instance_name("/data/x") + ".lock");
  auto primary = take("/data/x");
  ASSERT_TRUE(primary);
  fs::remove(primary->socket_path());
  auto outcome = acquire(folder_, "/data/x", SecondInstance{{"vellumo"}, "/"}, [](SecondInstance) {});
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(fs::exists(lock_path));
}

}  // namespace
}  // namespace vellumo::platform::single_instance
