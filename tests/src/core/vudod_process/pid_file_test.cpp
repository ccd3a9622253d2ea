/*
 * Tests the file that lists retained processes and the sweep that later reads it back. The sweep
 * tests start a real sleeping child, record its probed identity, run check_retained_orphans with a
 * callback that ends a process, and then compare the counts, the reports, the log and the state of
 * the child. The other tests edit the file through append_pid_entry and remove_pid_entry and
 * compare its exact text, or take fingerprints of rollout files. Each test works in its own
 * temporary folder, which TearDown deletes.
 */
#include "src/core/vudod_process/pid_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/src/core/vudod_process/registry_test_support.h"

// POSIX leaves this declaration to the program. posix_spawn below passes the test's environment on
// to the child.
extern char** environ;

namespace vellumo::core::vudod_process::testing {
namespace {

// A missing file reads as an empty string, so tests that care about the difference check for
// existence instead.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A verified end as the child-process layer does it: a pidfd first, the identity re-read while
// holding it, the signal only through it.
bool signal_through_pidfd(const PidfileEntry& entry) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(entry.pid), 0));
  if (fd < 0) return false;
  bool sent = false;
  // With the pidfd already open, a number reused before the open fails the identity check, and a
  // process that ends after it makes the signal fail. Checking first and then signalling by number
  // could hit a stranger.
  if (is_same_live_process(entry)) sent = ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
  ::close(fd);
  return sent;
}

// A plain child that sleeps until it is ended; reaped by the destructor.
class SleepingChild {
 public:
  SleepingChild() {
    char program[] = "/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {program, seconds, nullptr};
    // posix_spawn returns the error number itself, so a non-zero result is the failure. The -1
    // keeps the destructor from calling kill, where -1 would address every process the test may
    // signal.
    if (::posix_spawn(&pid_, program, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~SleepingChild() {
    // Once the child is reaped its number may belong to another process, so it must not be
    // signalled again.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // The child's end by SIGKILL, waited for (bounded by the test's own time-out).
  bool killed() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return false;
    // Set for whatever way the child ended, before the status is judged, because the pid is
    // already free at this point.
    reaped_ = true;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  // With WNOHANG, waitpid returns 0 only while the child exists and has not ended.
  bool running() const { return !reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vudod-pidfile-XXXXXX").string();
    // mkdtemp fills in the pattern in place, so folder can be taken from it only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    file = open_pid_file(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::filesystem::path folder;
  std::shared_ptr<PidFile> file;
  RecordingSink sink;
};

// Builds an entry from plain values. Without an exe argument the path is "/x"; passing nullopt
// leaves it unset.
PidfileEntry entry(std::uint32_t pid, std::uint64_t start, std::optional<std::string> exe = "/x") {
  PidfileEntry e{pid, start, std::nullopt};
  if (exe) e.exe = records::PathString{*exe};
  return e;
}

TEST_F(PidFileTest, AMatchingOrphanIsEndedAndCounted) {
  SleepingChild child;
  auto live = probe_identity(child.pid());
  ASSERT_TRUE(live && live->exe);
  // Both entries are counted as recorded, but only the child's is an orphan, hence recorded=2 and
  // orphans=1 below.
  write_pid_file(*file, {entry(child.pid() + 1'000'000, 1), *live});  // the first pid cannot exist
  LogCapture log;
  auto sweep = check_retained_orphans(*file, sink, signal_through_pidfd);
  EXPECT_EQ(sweep.recorded, 2u);
  EXPECT_EQ(sweep.orphans, 1u);
  EXPECT_EQ(sweep.killed, 1u);
  // killed() blocks until the child has ended, so no separate wait is needed, and it also proves
  // that the end came by SIGKILL.
  EXPECT_TRUE(child.killed());
  EXPECT_FALSE(std::filesystem::exists(file->path()));
  EXPECT_EQ(sink.all(), (std::vector<std::pair<std::string, std::string>>{
                            {"retained_process_orphan_swept", "orphans=1 killed=1 recorded=2"}}));
  EXPECT_TRUE(log.has("[vudod-process] event=orphan_sweep recorded=2 orphans=1 killed=1"));
}

// Three near misses of one living pid: a start time one higher, no executable, and a path with an
// "x" appended. Each differs in a single part, so a comparison that skipped one of the parts would
// fail here.
TEST_F(PidFileTest, AnotherStartTimeOrAMissingExecutableIsLeftAlone) {
  SleepingChild child;
  auto live = probe_identity(child.pid());
  ASSERT_TRUE(live && live->exe);
  auto reused = *live;
  reused.start_time += 1;
  auto no_exe = *live;
  no_exe.exe.reset();
  auto other_exe = *live;
  other_exe.exe = records::PathString{live->exe->value + "x"};
  write_pid_file(*file, {reused, no_exe, other_exe});
  int ended = 0;
  LogCapture log;
  // The comma operator counts the call before passing on the result. A final count of 0 shows that
  // the callback was not even asked, which is stronger than a failed kill.
  auto sweep = check_retained_orphans(*file, sink, [&](const PidfileEntry& e) { return ++ended, signal_through_pidfd(e); });
  EXPECT_EQ(sweep.orphans, 0u);
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(child.running());
  EXPECT_TRUE(sink.all().empty());
  EXPECT_TRUE(log.has("event=orphan_sweep recorded=3 orphans=0 killed=0"));
}

TEST_F(PidFileTest, WithoutAnEnderOrphansAreCountedButNotEnded) {
  SleepingChild child;
  write_pid_file(*file, {*probe_identity(child.pid())});
  // With a null callback the match is still counted, giving orphans 1 and killed 0, and the child
  // sleeps on.
  auto sweep = check_retained_orphans(*file, sink, nullptr);
  EXPECT_EQ(sweep.orphans, 1u);
  EXPECT_EQ(sweep.killed, 0u);
  EXPECT_TRUE(child.running());
}

// Unreadable content counts as nothing recorded. The file still goes, but neither the sink nor the
// log hears of it.
TEST_F(PidFileTest, AFileThatIsNotJsonIsDeletedWithoutReportOrLog) {
  write_text(file->path(), "not json");
  LogCapture log;
  auto sweep = check_retained_orphans(*file, sink, signal_through_pidfd);
  EXPECT_EQ(sweep.recorded, 0u);
  EXPECT_FALSE(std::filesystem::exists(file->path()));
  EXPECT_TRUE(sink.all().empty());
  EXPECT_FALSE(log.has("orphan_sweep"));
}

TEST_F(PidFileTest, AppendReplacesTheSameProcessAndRemovalDeletesTheLastEntry) {
  file->append_pid_entry(entry(1, 10, "/a"));
  file->append_pid_entry(entry(2, 20, "/b"));
  // Pid and start time decide what the same process is; the path does not. The entry with "/a" is
  // therefore dropped and the one with "/c" added at the end, which puts pid 2 first in the text
  // below.
  file->append_pid_entry(entry(1, 10, "/c"));
  EXPECT_EQ(read_text(file->path()),
            R"({"version":1,"processes":[{"pid":2,"startTime":20,"exe":"/b"},{"pid":1,"startTime":10,"exe":"/c"}]})");
  EXPECT_FALSE(std::filesystem::exists(file->temporary_path()));
  EXPECT_EQ(file->temporary_path().filename(), "vudod-retained-processes.json.tmp");
  // This entry carries the helper's "/x" while the file lists "/b", so removal too matches without
  // the path. After the next removal the list is empty, and the file is deleted instead of being
  // written with no entries.
  file->remove_pid_entry(entry(2, 20));
  file->remove_pid_entry(entry(1, 10));
  EXPECT_FALSE(std::filesystem::exists(file->path()));
}

TEST_F(PidFileTest, RemovingAnUnlistedEntryDoesNotRewriteTheFile) {
  // The extra spaces reveal a rewrite: append_pid_entry writes compact text, so a file saved again
  // would lose them.
  const std::string spaced = "{ \"version\": 1, \"processes\": [ {\"pid\": 1, \"startTime\": 10, \"exe\": null} ] }";
  write_text(file->path(), spaced);
  file->remove_pid_entry(entry(1, 11));
  file->remove_pid_entry(std::nullopt);
  EXPECT_EQ(read_text(file->path()), spaced);
}

TEST_F(PidFileTest, AFailedWriteKeepsThePreviousFile) {
  file->append_pid_entry(entry(1, 10));
  const std::string before = read_text(file->path());
  // A folder where the temporary file would go makes the write fail.
  std::filesystem::create_directory(file->temporary_path());
  // The entry inside keeps the folder from being removed as an empty directory, so the obstacle
  // stays in place for the write.
  std::filesystem::create_directory(file->temporary_path() / "keep");
  LogCapture log;
  // The failure is logged and not thrown, and the file still holds the first entry alone.
  file->append_pid_entry(entry(2, 20));
  EXPECT_EQ(read_text(file->path()), before);
  EXPECT_TRUE(log.has("[vudod-process] pidfile write failed: "));
}

TEST_F(PidFileTest, OnlyARegularFileHasARolloutFingerprint) {
  const auto rollout = folder / "rollout.jsonl";
  write_text(rollout, "12345");
  auto print = fingerprint_rollout(rollout.string());
  ASSERT_TRUE(print);
  EXPECT_EQ(print->size, 5u);
  struct stat facts {};
  ASSERT_EQ(::stat(rollout.c_str(), &facts), 0);
  // Whole milliseconds, with the rest of the nanoseconds cut off: 5 s and 1,999,999 ns give 5001.
  EXPECT_EQ(print->modified_ms, static_cast<std::uint64_t>(facts.st_mtim.tv_sec) * 1000 + facts.st_mtim.tv_nsec / 1'000'000);
  EXPECT_FALSE(fingerprint_rollout(folder.string()));
  // The link points at a regular file that has a fingerprint of its own, so the refusal shows that
  // links are not followed.
  std::filesystem::create_symlink(rollout, folder / "link");
  EXPECT_FALSE(fingerprint_rollout((folder / "link").string()));
  EXPECT_FALSE(fingerprint_rollout((folder / "missing").string()));
}

}  // namespace
}  // namespace vellumo::core::vudod_process::testing
