#include "platform/single_instance/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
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
    runtime_ = folder_ / "runtime";
    fs::create_directories(runtime_);
    for (const char* name : {"one", "two", "strict", "x"}) fs::create_directories(folder_ / name);
  }
  // The configuration folder of one user's copies.
  fs::path config(std::string_view name) const { return folder_ / name; }
  void TearDown() override { fs::remove_all(folder_); }

  std::unique_ptr<Primary> take(std::string_view name) { return take_in(runtime_, name); }
  std::unique_ptr<Primary> take_in(const fs::path& runtime, std::string_view name) {
    auto outcome = acquire(runtime, config(name), SecondInstance{{"vellumo"}, "/"}, [this](SecondInstance second) {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(second));
      changed_.notify_all();
    });
    EXPECT_TRUE(outcome) << outcome.error().text;
    if (!outcome || !std::holds_alternative<std::unique_ptr<Primary>>(*outcome)) return nullptr;
    return std::move(std::get<std::unique_ptr<Primary>>(*outcome));
  }

  fs::path folder_;
  fs::path runtime_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SecondInstance> received_;
};

TEST_F(SingleInstanceTest, ALaterStartIsHandedToTheFirst) {
  auto primary = take("one");
  ASSERT_TRUE(primary);
  struct stat facts {};
  ASSERT_EQ(::lstat(primary->socket_path().c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0600u);
  EXPECT_EQ(primary->socket_path(), runtime_ / (instance_name(config("one").native()) + ".sock"));
  EXPECT_EQ(instance_name("/config/one").size(), 3u + 32u);

  // The later copy finds the socket through the lock file, even from another runtime folder.
  fs::create_directories(folder_ / "other-runtime");
  SecondInstance second{{"vellumo", "vellumo://open?x=1", "ü"}, "/home/someone"};
  auto outcome =
      acquire(folder_ / "other-runtime", config("one"), second, [](SecondInstance) { ADD_FAILURE() << "not the first"; });
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*outcome));
  std::unique_lock lock(mutex_);
  ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return !received_.empty(); }));
  EXPECT_EQ(received_[0].args, second.args);
  EXPECT_EQ(received_[0].cwd, second.cwd);
  lock.unlock();

  // A start handed over leaves the first copy's lock file as it found it: the next one is
  // handed over too.
  SecondInstance third{{"vellumo", "third"}, "/"};
  auto again = acquire(runtime_, config("one"), third, [](SecondInstance) { ADD_FAILURE() << "not the first"; });
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*again));
  lock.lock();
  ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return received_.size() == 2; }));
  EXPECT_EQ(received_[1].args, third.args);
}

// A start message is read by the strict reader: a repeated key or a NUL is not taken.
TEST_F(SingleInstanceTest, AStartMessageWithARepeatedKeyIsDropped) {
  auto primary = take("strict");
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
  auto outcome = acquire(runtime_, config("strict"), SecondInstance{{"vellumo", "c"}, "/"}, [](SecondInstance) {});
  ASSERT_TRUE(outcome) << outcome.error().text;
  std::unique_lock lock(mutex_);
  ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return !received_.empty(); }));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].args, (std::vector<std::string>{"vellumo", "c"}));
}

TEST_F(SingleInstanceTest, OtherConfigurationFoldersRunSideBySideAndTheLockIsReleasedAtTheEnd) {
  auto first = take("one");
  auto other = take("two");
  ASSERT_TRUE(first);
  ASSERT_TRUE(other);
  auto socket = first->socket_path();
  first.reset();
  EXPECT_FALSE(fs::exists(socket));
  auto again = take("one");  // the lock is free again; a new first copy
  EXPECT_TRUE(again);
}

// Start after start, nothing piles up: the runtime folder holds only the sockets of copies that
// run, the configuration folder its one lock file, emptied when its copy ends.
TEST_F(SingleInstanceTest, NothingAccumulatesAcrossRuns) {
  auto entries = [](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
  };
  for (int run = 0; run < 3; ++run) {
    auto primary = take("one");
    ASSERT_TRUE(primary);
    EXPECT_EQ(entries(runtime_).size(), 1u);
    primary.reset();
  }
  EXPECT_TRUE(entries(runtime_).empty());
  EXPECT_EQ(entries(config("one")), std::vector<std::string>{std::string(kLockFileName)});
  EXPECT_EQ(fs::file_size(config("one") / kLockFileName), 0u);
}

// A copy whose exit has begun takes no later start but holds the lock to its very end: a start
// meanwhile neither runs beside it nor is handed to it, and takes the lock once it has ended.
TEST_F(SingleInstanceTest, AnEndingCopyHoldsTheLockToItsEndAndTakesNoStart) {
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const fs::path socket_path = runtime_ / (instance_name(config("one").native()) + ".sock");
  const pid_t ending = ::fork();
  ASSERT_GE(ending, 0);
  if (ending == 0) {
    auto outcome = acquire(runtime_, config("one"), SecondInstance{{"vellumo"}, "/"}, [](SecondInstance) {});
    if (!outcome || !std::holds_alternative<std::unique_ptr<Primary>>(*outcome)) ::_exit(2);
    auto primary = std::move(std::get<std::unique_ptr<Primary>>(*outcome));
    primary->keep_lock_to_process_end();  // the exit begins
    primary.reset();
    char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    if (::read(go[0], &byte, 1) != 1) ::_exit(4);  // the rest of the exit, then the end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  // Still held, nothing published, no socket to hand a start to.
  const int probe = ::open((config("one") / kLockFileName).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the lock was let go while the copy still ends";
  EXPECT_EQ(fs::file_size(config("one") / kLockFileName), 0u);
  EXPECT_FALSE(fs::exists(socket_path));
  ::close(probe);

  // A start now waits for the lock; the ending copy ends; the start takes the lock.
  auto later = std::async(std::launch::async, [this] {
    return acquire(runtime_, config("one"), SecondInstance{{"vellumo", "later"}, "/"}, [](SecondInstance) {});
  });
  EXPECT_EQ(later.wait_for(300ms), std::future_status::timeout);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(ending, &status, 0), ending);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto outcome = later.get();
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Primary>>(*outcome)) << "the start was handed to the ended copy";
  ::close(ready[0]);
  ::close(go[1]);
}

TEST_F(SingleInstanceTest, AHeldLockWithNobodyListeningIsAnErrorNotAHang) {
  // A lock held without a socket (a copy that crashed half-way would not hold it; this is a
  // copy still starting or stuck): the later copy gives up after its deadline, and says that
  // another copy holds the lock.
  auto primary = take("x");
  ASSERT_TRUE(primary);
  fs::remove(primary->socket_path());
  auto outcome = acquire(runtime_, config("x"), SecondInstance{{"vellumo"}, "/"}, [](SecondInstance) {});
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().held_by_another_copy);
  EXPECT_TRUE(fs::exists(config("x") / kLockFileName));
}

// A lock file that names no socket, or is not a plain small file, is refused, never followed.
TEST_F(SingleInstanceTest, ALockFileOfAnotherShapeIsRefused) {
  const fs::path lock = config("x") / kLockFileName;
  auto primary = take("x");
  ASSERT_TRUE(primary);
  struct Case {
    std::string content;
    std::string expected;
  } cases[] = {
      {"relative/socket\n", "the lock file names no socket"},
      {std::string(kMaxLockFileBytes + 1, '/'), "the lock file is too large"},
  };
  for (const auto& c : cases) {
    {
      std::ofstream out(lock, std::ios::binary | std::ios::trunc);  // the holder's descriptor keeps the lock
      out << c.content;
    }
    auto outcome = acquire(runtime_, config("x"), SecondInstance{{"vellumo"}, "/"}, [](SecondInstance) {});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, c.expected);
    EXPECT_TRUE(outcome.error().held_by_another_copy);
  }
}

// How a holder of the lock, in a process of its own, meets the next start.
enum class HolderEnd {
  killed_before_accepting,  // killed -9 while the start's connection waits in its queue
  killed_after_accepting,   // killed -9 after it read the start, before it answered
  closes_then_lingers,      // reads the start, closes without an answer, keeps the lock 300 ms, ends
  answers,                  // lives and takes the start
};

// A holder of `configuration`'s lock in a child process, written from the lock's file format
// (lock file, socket in the runtime folder, its path and a newline in the lock file). Each step
// it reaches is told on a pipe: 'r' listening, 'q' a start waits, 'a' accepted and read, 'o'
// answered. The child makes system calls only.
class ChildHolder {
 public:
  ChildHolder(const fs::path& runtime, const fs::path& configuration, HolderEnd end) {
    const std::string lock_path = (configuration / kLockFileName).native();
    const std::string socket_path = (runtime / (instance_name(configuration.native()) + ".sock")).native();
    const std::string published = socket_path + "\n";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    int steps[2];
    if (::pipe2(steps, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) {
      ::close(steps[1]);
      steps_ = steps[0];
      return;
    }
    auto tell = [&](char step) { (void)!::write(steps[1], &step, 1); };
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) ::_exit(2);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(socket_path.c_str());
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 || ::ftruncate(lock, 0) != 0 ||
        ::pwrite(lock, published.data(), published.size(), 0) != static_cast<ssize_t>(published.size()))
      ::_exit(3);
    tell('r');
    pollfd waiting{listener, POLLIN, 0};
    ::poll(&waiting, 1, -1);
    tell('q');
    if (end == HolderEnd::killed_before_accepting) for (;;) ::pause();
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char line[4096];
    std::size_t held = 0;
    while (held < sizeof line) {
      const ssize_t got = ::recv(connection, line + held, sizeof line - held, 0);
      if (got <= 0) break;
      held += static_cast<std::size_t>(got);
      if (std::memchr(line, '\n', held) != nullptr) break;
    }
    tell('a');
    if (end == HolderEnd::killed_after_accepting) for (;;) ::pause();
    if (end == HolderEnd::answers) {
      (void)!::send(connection, "ok\n", 3, MSG_NOSIGNAL);
      ::close(connection);
      tell('o');
      for (;;) ::pause();
    }
    ::close(connection);
    ::close(listener);
    ::usleep(300 * 1000);
    ::_exit(0);
  }
  ~ChildHolder() {
    kill();
    if (steps_ >= 0) ::close(steps_);
  }
  bool started() const { return pid_ > 0; }
  // Waits (at most 20 s) until the child tells `step`.
  bool reached(char step) {
    for (;;) {
      pollfd readable{steps_, POLLIN, 0};
      if (::poll(&readable, 1, 20000) <= 0) return false;
      char told = 0;
      if (::read(steps_, &told, 1) != 1) return false;
      if (told == step) return true;
    }
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int steps_ = -1;
};

// A start made while its holder dies, in every window of the hand-over, starts as the first copy;
// a holder that lives still takes the start.
TEST_F(SingleInstanceTest, AStartAfterItsHolderDiedInAnyWindowTakesTheLock) {
  struct Case {
    const char* name;
    HolderEnd end;
    char kill_at;  // the step after which the test kills the holder; 0: it is not killed
    bool handed_over;
  } cases[] = {
      {"killed before accepting", HolderEnd::killed_before_accepting, 'q', false},
      {"killed after accepting", HolderEnd::killed_after_accepting, 'a', false},
      {"closes without answer, then ends", HolderEnd::closes_then_lingers, 0, false},
      {"live holder", HolderEnd::answers, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildHolder holder(runtime_, config("one"), c.end);
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(holder.reached('r'));
    auto starting = std::async(std::launch::async, [&] {
      return acquire(runtime_, config("one"), SecondInstance{{"vellumo", "again"}, "/"}, [](SecondInstance) {});
    });
    if (c.kill_at != 0) {
      ASSERT_TRUE(holder.reached(c.kill_at));
      holder.kill();
    }
    auto outcome = starting.get();
    if (!outcome) {
      ADD_FAILURE() << outcome.error().text;
      continue;
    }
    if (c.handed_over) {
      EXPECT_TRUE(std::holds_alternative<Forwarded>(*outcome));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Primary>>(*outcome));
    // It is the first copy now: the next start is handed to it.
    auto next = acquire(runtime_, config("one"), SecondInstance{{"vellumo", "next"}, "/"}, [](SecondInstance) {});
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*next));
  }
}

}  // namespace
}  // namespace vellumo::platform::single_instance
