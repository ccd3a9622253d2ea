/*
 * Exercises whole-file locks between descriptors and between real processes, and the lookup that
 * names whoever holds one. The locking tests work in a fresh temporary folder: one side takes the
 * lock, a second open or a waiting coroutine is shown to be shut out, and then the holder
 * releases, exits or is killed. Pipes order the steps between processes, and timers on the
 * waiter's own io_context order them within one. The table tests feed fixed text to the parsers,
 * so they need neither files nor locks.
 */
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/sysmacros.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrine/base/log.h"
#include "kestrine/io/file_lock.h"

// Handed to posix_spawnp so that the started shell gets this process's environment and can find
// its commands through PATH.
extern char** environ;

namespace kestrine::io {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string
    // and holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "kestrine-lock-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // The temporary folder may itself be reached through a link. Tests compare whole messages that
    // contain paths, so dir_ is kept in its resolved form.
    dir_ = fs::canonical(pattern);
  }
  void TearDown() override {
    base::set_host_log_callback(nullptr, nullptr);
    fs::remove_all(dir_);
  }

  // Drives one coroutine on a context of its own. io.run() returns only when no work is left, so
  // the future is ready by then, and get() also rethrows an exception that escaped the coroutine.
  template <class T>
  T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return future.get();
  }

  fs::path dir_;
};

// Collects warnings for a test to inspect. The log callback is a plain function pointer, so record
// is static and finds its object through the user pointer. The mutex covers items because a test
// may read them while logging is still possible.
struct Records {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> items;
  static void record(std::uint32_t level, const char* target, std::size_t target_len,
                     const char* message, std::size_t message_len, void* user) {
    // Warnings only: the wait's first record (who holds the lock) is info or debug.
    if (level != 4u) return;
    auto* self = static_cast<Records*>(user);
    std::lock_guard lock(self->mutex);
    // Target and message arrive as pointer and length, so the strings are built from both and do
    // not count on a terminating zero.
    self->items.emplace_back(std::string(target, target_len), std::string(message, message_len));
  }
};

// An flock lock belongs to the open file description, so a descriptor that survived exec in a
// child would keep the lock held after the holder had closed its own.
bool fd_is_cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The suffix is appended to the whole name, not put in place of the extension: tokens.toml is
// guarded by tokens.toml.lock.
TEST_F(FileLockTest, FreeLockIsTakenAtOnceBesideTheProtectedFile) {
  Records records;
  base::set_host_log_callback(&Records::record, &records);
  auto guard = run(acquire_file_lock(dir_ / "tokens.toml", false));
  ASSERT_TRUE(guard.has_value()) << guard.error().to_string();
  EXPECT_TRUE(fs::exists(dir_ / "tokens.toml.lock"));
  EXPECT_TRUE(fd_is_cloexec(guard->fd()));
  EXPECT_TRUE(records.items.empty());
  guard->release();
  // The lock file stays after release. If it were deleted, one process could hold a lock on the
  // removed file while another locked a new file under the same path.
  EXPECT_TRUE(fs::exists(dir_ / "tokens.toml.lock"));
}

// flock treats two separate opens of one file as rivals even inside one process, which is why a
// single process is enough to produce contention here.
TEST_F(FileLockTest, SecondDescriptorInTheSameProcessWaitsForTheFirst) {
  auto first = run(acquire_file_lock(dir_ / "store", false));
  ASSERT_TRUE(first.has_value());
  auto second = open_lock_file(dir_ / "store.lock");
  ASSERT_TRUE(second.has_value());
  auto attempt = try_lock_exclusive(second->fd());
  ASSERT_FALSE(attempt.has_value());
  EXPECT_TRUE(is_lock_violation(attempt.error()));

  // A waiter gets it once the first guard is dropped.
  asio::io_context io;
  auto future = asio::co_spawn(io, wait_for_file_lock(dir_ / "store.lock"), asio::use_future);
  asio::steady_timer release_timer(io);
  release_timer.expires_after(std::chrono::milliseconds(5));
  // The release runs on the same thread as the waiter, so it can only happen if the wait suspends
  // between attempts. A wait that blocked the thread would hang io.run().
  release_timer.async_wait([&](auto) { first->release(); });
  io.run();
  auto got = future.get();
  EXPECT_TRUE(got.has_value());
}

TEST_F(FileLockTest, AnotherProcessIsExcluded) {
  const fs::path lock_path = dir_ / "config.toml.lock";
  // The ready pipe tells the parent that the child has the lock, and the stop pipe keeps the child
  // alive until the parent has seen the lock refused.
  int ready[2];
  int stop[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child uses the bare system calls, so the exclusion is tested against a holder that does
    // not go through the code under test.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(2);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) _exit(3);
    if (::read(stop[0], &c, 1) < 0) _exit(4);
    // _exit skips destructors and exit handlers, which belong to the parent's copy of the test
    // run. The kernel drops the lock as the process ends.
    _exit(0);
  }
  char c;
  // The child writes its byte only after flock has succeeded, so the lock is certainly held once
  // this read returns.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto file = open_lock_file(lock_path);
  ASSERT_TRUE(file.has_value());
  auto attempt = try_lock_exclusive(file->fd());
  ASSERT_FALSE(attempt.has_value());
  EXPECT_TRUE(is_lock_violation(attempt.error()));

  asio::io_context io;
  auto future = asio::co_spawn(io, acquire_file_lock(dir_ / "config.toml", false), asio::use_future);
  asio::steady_timer stop_timer(io);
  stop_timer.expires_after(std::chrono::milliseconds(5));
  // Lets the child's read return, and with it the child ends. Until then the coroutine finds the
  // lock taken.
  stop_timer.async_wait([&](auto) { ASSERT_EQ(::write(stop[1], "s", 1), 1); });
  io.run();
  EXPECT_TRUE(future.get().has_value());
  int status = 0;
  waitpid(child, &status, 0);
  // The child's exit codes 2, 3 and 4 stand for a failed lock, write and read, so a zero status
  // confirms that it went through every step.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], stop[0], stop[1]}) ::close(fd);
}

// Reads one pid from a pipe (or -1 when the writer closed it first).
pid_t read_pid(int fd) {
  pid_t pid = -1;
  // A write this small reaches a pipe in one piece, so a short count means end of file or an
  // error, not half a pid.
  if (::read(fd, &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) return -1;
  return pid;
}

TEST_F(FileLockTest, ChildStartedWhileHeldDoesNotKeepTheLock) {
  // A holder starts a long-lived child, then ends without letting go (as a
  // crashing process does). Only a descriptor the child inherited could keep
  // the lock held now.
  int report[2];
  // Carries the pid of the long-lived child back to the test, which has no other way to learn it
  // because the holder in between started that child.
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    asio::io_context io;
    auto future = asio::co_spawn(io, acquire_file_lock(dir_ / "state", false), asio::use_future);
    io.run();
    auto guard = future.get();
    if (!guard) _exit(2);
    // The child says when it runs its own code: its start (and the closing of
    // close-on-exec descriptors) is complete by then.
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0) _exit(3);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so the child keeps its standard output although both
    // ends of the pipe were opened with O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, started[1], STDOUT_FILENO);
    pid_t child;
    // The shell reports first and then turns into sleep through exec, which keeps its pid. The pid
    // sent to the test is therefore the one of the process that stays.
    const char* argv[] = {"sh", "-c", "echo started; exec sleep 30", nullptr};
    if (posix_spawnp(&child, "sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) _exit(4);
    ::close(started[1]);
    char line[8];
    if (::read(started[0], line, sizeof line) <= 0) _exit(5);
    if (::write(report[1], &child, sizeof child) != static_cast<ssize_t>(sizeof child)) _exit(6);
    _exit(0);  // the guard is never dropped
  }
  ::close(report[1]);
  // The parent has closed its own write end, so a holder that fails early produces end of file
  // here and -1 as the pid instead of a read that never returns.
  pid_t child = read_pid(report[0]);
  ::close(report[0]);
  int status = 0;
  // The holder must be gone before the lock is tried. Its own descriptor is closed by then, which
  // leaves an inherited copy as the one thing that could still hold the lock.
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_GT(child, 0);
  auto other = open_lock_file(dir_ / "state.lock");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(try_lock_exclusive(other->fd()).has_value()) << "the started child keeps the lock";
  // Ends the sleeper now, since it would otherwise run on for the rest of its 30 seconds.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST_F(FileLockTest, KilledHolderReleases) {
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    asio::io_context io;
    auto future = asio::co_spawn(io, acquire_file_lock(dir_ / "store", false), asio::use_future);
    io.run();
    auto guard = future.get();
    if (!guard) _exit(2);
    pid_t self = getpid();
    // Sent after the guard exists, so the pid doubles as the signal that the lock is held.
    if (::write(ready[1], &self, sizeof self) != static_cast<ssize_t>(sizeof self)) _exit(3);
    // pause returns after any handled signal, hence the loop: the holder must not end by itself,
    // or the release would not come from the kill.
    for (;;) pause();
  }
  ::close(ready[1]);
  ASSERT_EQ(read_pid(ready[0]), holder);
  ::close(ready[0]);
  auto file = open_lock_file(dir_ / "store.lock");
  ASSERT_TRUE(file.has_value());
  auto attempt = try_lock_exclusive(file->fd());
  ASSERT_FALSE(attempt.has_value());
  EXPECT_TRUE(is_lock_violation(attempt.error()));

  // SIGKILL cannot be caught, so no destructor runs in the holder and the release is left entirely
  // to the kernel.
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  int status = 0;
  // kill only sends the signal. Waiting for the process makes sure that its descriptors are closed
  // before the lock is taken again.
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  auto guard = run(acquire_file_lock(dir_ / "store", false));
  EXPECT_TRUE(guard.has_value());
}

TEST_F(FileLockTest, LongWaitIsReportedOnceAfterFiveSeconds) {
  Records records;
  base::set_host_log_callback(&Records::record, &records);
  auto holder = run(acquire_file_lock(dir_ / "busy", false));
  ASSERT_TRUE(holder.has_value());
  // A clock that moves one second per reading: the report comes after a few
  // polls; the holder lets go once it has been made.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  // The time point sits behind a shared pointer, so copies of the clock advance one common time.
  // Five seconds of waiting pass in a handful of readings instead of in real time.
  LockClock clock = [now] { return *now += std::chrono::seconds(1); };
  asio::io_context io;
  auto future = asio::co_spawn(io, wait_for_file_lock(dir_ / "busy.lock", clock), asio::use_future);
  // Declared before it is assigned because the timer handler has to call it again to arm the next
  // check.
  std::function<void()> poll;
  asio::steady_timer timer(io);
  poll = [&] {
    timer.expires_after(std::chrono::milliseconds(2));
    timer.async_wait([&](auto) {
      bool seen;
      {
        std::lock_guard lock(records.mutex);
        seen = !records.items.empty();
      }
      // The lock is let go only after the warning was seen, so the waiter cannot succeed before it
      // has reported. Not arming the timer again lets io.run() return once the waiter is done as
      // well.
      if (seen) {
        holder->release();
      } else {
        poll();
      }
    });
  };
  poll();
  io.run();
  ASSERT_TRUE(future.get().has_value());
  std::lock_guard lock(records.mutex);
  // Exactly one record is expected, however many attempts the waiter made around the report.
  ASSERT_EQ(records.items.size(), 1u);
  EXPECT_EQ(records.items[0].first, "kestrine_base::fs::lock");
  EXPECT_EQ(records.items[0].second, "Still waiting for lock \"" + (dir_ / "busy.lock").string() +
                                         "\" held by another process after 5 seconds");
}

TEST_F(FileLockTest, PathRules) {
  // The root path has no file name to which the suffix could be added, so it is refused with a
  // message of its own.
  auto root = run(acquire_file_lock("/", false));
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().to_string(), "Acquiring file lock on path with no file");

  // With false as the second argument missing parent folders are an error, and with true, as in
  // the next case, the whole chain of folders is created.
  auto missing = run(acquire_file_lock(dir_ / "no" / "such" / "file", false));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().raw_os_error(), ENOENT);

  auto created = run(acquire_file_lock(dir_ / "made" / "deep" / "file", true));
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(fs::exists(dir_ / "made" / "deep" / "file.lock"));

  // Two spellings of one folder lock the same file.
  fs::create_directory(dir_ / "sub");
  auto a = lock_path_for(dir_ / "sub" / ".." / "sub" / "x", false);
  auto b = lock_path_for(dir_ / "sub" / "x", false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->filename(), "x.lock");
}

// A link in the lock file's place, to nothing, to itself or to a free lock file elsewhere: no
// lock is taken through it, nothing is created or truncated through it, the link stays, and the
// refusal names the file and what the link holds.
TEST_F(FileLockTest, LinkInPlaceOfTheLockFileIsRefusedNamingIt) {
  struct Kind {
    const char* name;
    fs::path target;
  };
  const fs::path outside = dir_ / "outside.lock";
  // The relative target "f.lock" resolves beside the link, which is the link itself, and so makes
  // a loop. The other two targets are absolute.
  const Kind kinds[] = {{"missing", dir_ / "target-does-not-exist"}, {"loop", "f.lock"}, {"outside", outside}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const fs::path lock_path = dir_ / "f.lock";
    // Removes the link itself and not what it names. In the first round there is nothing to
    // remove, which is not an error.
    fs::remove(lock_path);
    std::FILE* made = std::fopen(outside.c_str(), "w");
    ASSERT_NE(made, nullptr);
    // These 14 bytes are the size checked below. An open that truncated through the link would
    // leave 0.
    std::fputs("held elsewhere", made);
    std::fclose(made);
    fs::create_symlink(kind.target, lock_path);
    auto file = open_lock_file(lock_path);
    ASSERT_FALSE(file.has_value());
    const std::string text = file.error().to_string();
    EXPECT_NE(text.find("\"" + lock_path.string() + "\" is a symbolic link (to \"" + kind.target.string() + "\")"),
              std::string::npos)
        << text;
    // exists follows links, so the target is checked by its own path. Creating a file through the
    // dangling link would have made it appear here.
    EXPECT_FALSE(fs::exists(dir_ / "target-does-not-exist"));
    EXPECT_EQ(fs::file_size(outside), 14u) << "the file the link names was truncated";
    EXPECT_TRUE(fs::is_symlink(lock_path));
    // The free file the link names is not locked through it (another open takes it at once).
    auto other = open_lock_file(outside);
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(try_lock_exclusive(other->fd()).has_value());
    // The wait gives the same refusal, and so does a lock of the protected file beside it.
    auto waited = run(wait_for_file_lock(lock_path));
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().to_string(), text);
    auto acquired = run(acquire_file_lock(dir_ / "f", false));
    ASSERT_FALSE(acquired.has_value());
    // Acquiring puts its own sentence in front of the refusal, while the plain wait above passes
    // the text on unchanged.
    EXPECT_EQ(acquired.error().to_string(), "Failed to acquire lock file \"" + lock_path.string() + "\": " + text);
  }
}

TEST_F(FileLockTest, MissingLockFileIsCreatedAndAFifoDoesNotBlock) {
  auto file = open_lock_file(dir_ / "new.lock");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(fs::is_regular_file(dir_ / "new.lock"));
  EXPECT_TRUE(fd_is_cloexec(file->fd()));
  ASSERT_EQ(mkfifo((dir_ / "pipe.lock").c_str(), 0600), 0);
  auto fifo = open_lock_file(dir_ / "pipe.lock");  // would wait for a writer without O_NONBLOCK
  EXPECT_TRUE(fifo.has_value());
}

TEST_F(FileLockTest, BothOpensFailingIsReportedWithThePathAndTheCause) {
  // With ".lock" the name has 305 characters, beyond the 255 bytes that common Linux file systems
  // allow, so opening fails with ENAMETOOLONG.
  const std::string name(300, 'x');  // longer than a name may be
  auto guard = run(acquire_file_lock(dir_ / name, false));
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error().to_string(), "Failed to acquire lock file \"" + (dir_ / (name + ".lock")).string() +
                                           "\": " + IoError::from_errno(ENAMETOOLONG).to_string());
}

TEST(LockTable, TheHolderOfAFileIsFoundByDeviceAndInode) {
  // The table writes device numbers in hexadecimal and the inode in decimal. Minor 0x21 is 33, so
  // a parser that read "21" as decimal would miss every row for this file.
  const std::uint64_t device = makedev(0x08, 0x21);
  const std::uint64_t inode = 424242;
  struct Case {
    const char* name;
    std::string table;
    std::optional<long> holder;
  };
  // In "after other files" the first line is a POSIX lock, the second has another inode and the
  // third another minor number, so only pid 14 fits, on a last line without a newline. A waiter's
  // "->" moves the later fields by one place. Lines that are cut short or hold unusable numbers
  // count as no match.
  const Case cases[] = {
      {"the holder", "1: FLOCK  ADVISORY  WRITE 4321 08:21:424242 0 EOF\n", 4321},
      {"after other files", "1: POSIX  ADVISORY  WRITE 11 08:21:424242 0 EOF\n"
                            "2: FLOCK  ADVISORY  WRITE 12 08:21:999 0 EOF\n"
                            "3: FLOCK  ADVISORY  WRITE 13 08:22:424242 0 EOF\n"
                            "4: FLOCK  ADVISORY  WRITE 14 08:21:424242 0 EOF", 14},
      {"a waiter is not the holder", "1: -> FLOCK  ADVISORY  WRITE 20 08:21:424242 0 EOF\n"
                                     "1: FLOCK  ADVISORY  WRITE 21 08:21:424242 0 EOF\n", 21},
      {"hexadecimal device numbers", "7: FLOCK ADVISORY WRITE 5 08:21:424242 0 EOF", 5},
      {"nobody", "1: FLOCK  ADVISORY  WRITE 4321 08:21:1 0 EOF\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"cut line", "1: FLOCK  ADVISORY  WRITE 4321", std::nullopt},
      {"no inode", "1: FLOCK  ADVISORY  WRITE 4321 08:21 0 EOF", std::nullopt},
      {"pid not a number", "1: FLOCK  ADVISORY  WRITE 43x1 08:21:424242 0 EOF", std::nullopt},
      {"pid zero", "1: FLOCK  ADVISORY  WRITE 0 08:21:424242 0 EOF", std::nullopt},
      {"overflowing pid", "1: FLOCK  ADVISORY  WRITE 99999999999999999999999 08:21:424242 0 EOF", std::nullopt},
      {"overflowing inode", "1: FLOCK  ADVISORY  WRITE 3 08:21:999999999999999999999999 0 EOF", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lock_holder_in_table(c.table, device, inode), c.holder);
  }
}

// Where fstat's device is not the one the lock table shows (a btrfs subvolume has a device of its
// own, the table names the file system's), the holder is found by the mount's device, and where
// that is not known either, by the inode alone while only one device has a file of that inode.
TEST(LockTable, TheHolderIsFoundByTheMountsDeviceOrByTheInodeAlone) {
  // Three identities are in play: 00:3a is the device fstat would give, 00:2d the one of the
  // mount, and any other number belongs to an unrelated file system.
  const std::uint64_t subvolume = makedev(0, 0x3a);
  const std::uint64_t file_system = makedev(0, 0x2d);
  const std::uint64_t inode = 257;
  struct Case {
    const char* name;
    std::string table;
    std::optional<std::uint64_t> mount_device;
    std::optional<long> holder;
  };
  // The order of preference shows in the third case: pid 50 comes first in the table with the
  // right inode on 00:2e, yet 42 wins because its 00:2d is the mount's device. By inode alone, two
  // holders on one device give the first, 45, while holders on two devices give nobody, since
  // either file could be meant.
  const Case cases[] = {
      {"fstat's device", "1: FLOCK  ADVISORY  WRITE 40 00:3a:257 0 EOF\n", file_system, 40},
      {"the mount's device", "1: FLOCK  ADVISORY  WRITE 41 00:2d:257 0 EOF\n", file_system, 41},
      {"the mount's device before the inode alone",
       "1: FLOCK  ADVISORY  WRITE 50 00:2e:257 0 EOF\n2: FLOCK  ADVISORY  WRITE 42 00:2d:257 0 EOF\n", file_system,
       42},
      {"the inode alone, no mount known", "1: FLOCK  ADVISORY  WRITE 43 00:2d:257 0 EOF\n", std::nullopt, 43},
      {"the inode alone, the mount not in the table", "1: FLOCK  ADVISORY  WRITE 44 00:2d:257 0 EOF\n",
       makedev(0, 0x99), 44},
      {"the inode alone, shared holders of one file",
       "1: FLOCK  ADVISORY  READ 45 00:2d:257 0 EOF\n1: FLOCK  ADVISORY  READ 46 00:2d:257 0 EOF\n", std::nullopt, 45},
      {"the inode on two devices is nobody's",
       "1: FLOCK  ADVISORY  WRITE 47 00:2d:257 0 EOF\n2: FLOCK  ADVISORY  WRITE 48 00:2e:257 0 EOF\n", std::nullopt,
       std::nullopt},
      {"a waiter is not the holder", "1: -> FLOCK  ADVISORY  WRITE 49 00:2d:257 0 EOF\n", std::nullopt, std::nullopt},
      {"a POSIX lock is not a whole-file lock", "1: POSIX  ADVISORY  WRITE 51 00:2d:257 0 EOF\n", std::nullopt,
       std::nullopt},
      {"another inode", "1: FLOCK  ADVISORY  WRITE 52 00:2d:258 0 EOF\n", file_system, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_lock_holder(c.table, LockedFileIds{subvolume, inode, c.mount_device}), c.holder);
  }
}

// The lookup takes two steps: the descriptor's fdinfo gives the mount id, 312 here, and the line
// with that id in the mount table gives the device.
TEST(LockTable, TheMountsDeviceIsReadFromTheFilesMountId) {
  const std::string fdinfo = "pos:\t0\nflags:\t02400000\nmnt_id:\t312\nino:\t257\nlock:\t1: FLOCK ADVISORY WRITE 7 "
                             "00:2d:257 0 EOF\n";
  EXPECT_EQ(mount_id_in_fdinfo(fdinfo), 312u);
  EXPECT_EQ(mount_id_in_fdinfo("pos:\t0\nflags:\t02400000\n"), std::nullopt);
  EXPECT_EQ(mount_id_in_fdinfo("mnt_id:\tx12\n"), std::nullopt);
  EXPECT_EQ(mount_id_in_fdinfo(""), std::nullopt);
  const std::string mountinfo =
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "312 22 0:45 /@home /home rw,relatime shared:160 - btrfs /dev/loop0 rw,space_cache=v2,subvolid=256\n"
      "313 22 0:46 / /tmp rw,nosuid shared:161 - tmpfs tmpfs rw\n";
  // Unlike the lock table, the mount table writes devices in decimal: 0:45 here is the device that
  // the lock table shows as 00:2d.
  EXPECT_EQ(mount_device_in_table(mountinfo, 312), makedev(0, 45));
  EXPECT_EQ(mount_device_in_table(mountinfo, 22), makedev(259, 2));
  // 31 is the beginning of both 312 and 313, so this fails if ids are compared by prefix instead
  // of as whole fields.
  EXPECT_EQ(mount_device_in_table(mountinfo, 31), std::nullopt);
  // A hexadecimal prefix makes the device unreadable, and the result is no device rather than a
  // partly parsed one.
  EXPECT_EQ(mount_device_in_table("312 22 0x45 / /x rw - btrfs /dev/loop0 rw\n", 312), std::nullopt);
  EXPECT_EQ(mount_device_in_table("312 22\n", 312), std::nullopt);
  EXPECT_EQ(mount_device_in_table("", 312), std::nullopt);
}

// A waiter says at once that it waits and for whom: another process by its
// pid and name, the lock held by a second descriptor of this one as this
// process.
TEST_F(FileLockTest, AWaitNamesTheHolder) {
  // Keeps the level of each record instead of filtering by it, because the level differs with the
  // kind of holder.
  struct Info {
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::string>> items;
    static void record(std::uint32_t level, const char*, std::size_t, const char* message, std::size_t length,
                       void* user) {
      auto* self = static_cast<Info*>(user);
      std::lock_guard lock(self->mutex);
      self->items.emplace_back(level, std::string(message, length));
    }
  };
  static auto* records = new Info;  // the runtime of another test may still log
  base::set_host_log_callback(&Info::record, records);
  const fs::path lock_path = dir_ / "store.lock";

  int ready[2];
  int stop[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Gives the child a name of its own, as the forked process would otherwise carry the test
    // program's. The kernel keeps at most 15 characters, and this one has 11.
    prctl(PR_SET_NAME, "lock-holder");
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(2);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) _exit(3);
    if (::read(stop[0], &c, 1) < 0) _exit(4);
    _exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // The description is asked through a fresh descriptor that holds no lock, which is the position
  // a waiter is in.
  EXPECT_EQ(describe_lock_holder(open_lock_file(lock_path)->fd()),
            "process " + std::to_string(child) + " (lock-holder)");
  asio::io_context io;
  auto future = asio::co_spawn(io, wait_for_file_lock(lock_path), asio::use_future);
  asio::steady_timer stop_timer(io);
  // The child has to live until the waiter's first attempt has failed and the holder's name has
  // been looked up, since a process that has ended can no longer be named.
  stop_timer.expires_after(std::chrono::milliseconds(20));
  stop_timer.async_wait([&](auto) { ASSERT_EQ(::write(stop[1], "s", 1), 1); });
  io.run();
  // This guard stays alive on purpose: it is the holder in the second half of the test.
  auto held = future.get();
  ASSERT_TRUE(held.has_value());
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], stop[0], stop[1]}) ::close(fd);
  {
    std::lock_guard lock(records->mutex);
    // The waiter names the holder once, not at every attempt.
    ASSERT_EQ(records->items.size(), 1u);
    EXPECT_EQ(records->items[0].first, 3u);
    EXPECT_EQ(records->items[0].second, "Waiting for lock \"" + lock_path.string() + "\" held by process " +
                                            std::to_string(child) + " (lock-holder)");
    // Emptied so that the count of one below refers to the second wait alone.
    records->items.clear();
  }

  // Held by this process, through the guard just taken.
  auto second = open_lock_file(lock_path);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(describe_lock_holder(second->fd()), "this process");
  asio::io_context again;
  auto waiting = asio::co_spawn(again, wait_for_file_lock(lock_path), asio::use_future);
  asio::steady_timer release_timer(again);
  release_timer.expires_after(std::chrono::milliseconds(5));
  release_timer.async_wait([&](auto) { held->release(); });
  again.run();
  EXPECT_TRUE(waiting.get().has_value());
  std::lock_guard lock(records->mutex);
  ASSERT_EQ(records->items.size(), 1u);
  // Waiting for this very process is logged at level 2, below the level 3 used for another
  // process.
  EXPECT_EQ(records->items[0].first, 2u);
  EXPECT_EQ(records->items[0].second, "Waiting for lock \"" + lock_path.string() + "\" held by this process");
}

}  // namespace
}  // namespace kestrine::io
