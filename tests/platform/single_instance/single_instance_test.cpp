#include "platform/single_instance/single_instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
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
