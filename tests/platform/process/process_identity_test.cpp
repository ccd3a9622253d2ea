/*
 * Checks how process facts are read from /proc and how a live process is matched against an
 * identity taken earlier. Parser cases use fixed text; the others look at the test process itself
 * or at forked children, whose state depends on when they exit and when the parent reaps them. A
 * child has to be reaped before a test can expect its pid to be gone.
 */
#include "platform/process/process_identity.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <string>

namespace vellumo::platform::process {
namespace {

TEST(ParseStatStartTicks, CountsFieldsAfterTheLastParenthesis) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  // After the name come the state and 18 numbers, so 123456 is field 22 of the line, the start
  // time in ticks. A name may itself hold spaces and parentheses: in "42 (odd) name (x) y)"
  // counting from the first ")" would land on the wrong field.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 123456 19 20\n";
  std::vector<Case> cases = {
      {"42 (bash)" + tail, 123456},
      {"42 (odd) name (x) y)" + tail, 123456},
      {"42 (a b c)" + tail, 123456},
      {"42 (bash) S 1 2", std::nullopt},
      {"no parenthesis at all", std::nullopt},
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 notanumber 19", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::parse_stat_start_ticks(c.text), c.expected) << c.text;
}

TEST(ProbeIdentity, ReadsOwnProcess) {
  auto self = probe_identity(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, static_cast<std::uint32_t>(::getpid()));
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  ASSERT_TRUE(self->exe);
  // readlink adds no terminating NUL, so the string is built from the returned length.
  EXPECT_EQ(*self->exe, std::string(exe, static_cast<std::size_t>(n)));
  EXPECT_GE(self->start_time, boot_time_seconds());
  auto again = probe_identity(self->pid);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->start_ticks, self->start_ticks);
  EXPECT_EQ(again->start_time, self->start_time);
  EXPECT_TRUE(is_same_live_process(*self));
}

TEST(ProbeIdentity, EndedProcessIsNone) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and the buffered output copied from the parent.
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(probe_identity(static_cast<std::uint32_t>(child)));
  EXPECT_FALSE(probe_identity(0));
}

TEST(RunningProcessStartTicks, AZombieHasExited) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  const auto pid = static_cast<std::uint32_t>(child);
  // Not reaped yet: the entry stays in /proc, in state "Z", until waitpid.
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so the zombie is certain and not a
  // matter of timing.
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(detail::parse_stat_state(*read_proc_file("/proc/" + std::to_string(pid) + "/stat")), 'Z');
  EXPECT_TRUE(process_start_ticks(pid));
  EXPECT_FALSE(running_process_start_ticks(pid));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(running_process_start_ticks(static_cast<std::uint32_t>(::getpid())),
            process_start_ticks(static_cast<std::uint32_t>(::getpid())));
  EXPECT_EQ(detail::parse_stat_state("1 (a) b) R 0"), 'R');
  EXPECT_FALSE(detail::parse_stat_state("1 (a)"));
}

TEST(ProcessFacts, ParentAndUserOfALiveChild) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  const auto pid = static_cast<std::uint32_t>(child);
  EXPECT_EQ(parent_pid(pid), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(process_uid(pid), static_cast<std::uint32_t>(::getuid()));
  // The child was forked without an exec, so it still runs the same executable as the test.
  EXPECT_EQ(read_proc_link("/proc/" + std::to_string(pid) + "/exe"), read_proc_link("/proc/self/exe"));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  EXPECT_FALSE(parent_pid(pid));
  EXPECT_FALSE(process_uid(pid));
  EXPECT_FALSE(read_proc_file("/proc/" + std::to_string(pid) + "/stat"));
}

TEST(IsSameLiveProcess, RefusesOtherStartTimeOrExecutable) {
  auto self = probe_identity(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  // Each copy differs from the live identity in one field, which shows that a matching pid is not
  // enough. An absent executable is refused as well, not treated as a wildcard.
  auto other_time = *self;
  other_time.start_time += 1;
  EXPECT_FALSE(is_same_live_process(other_time));
  auto other_exe = *self;
  other_exe.exe = "/usr/bin/something-else";
  EXPECT_FALSE(is_same_live_process(other_exe));
  auto no_exe = *self;
  no_exe.exe.reset();
  EXPECT_FALSE(is_same_live_process(no_exe));
}

TEST(ProcessSession, HasTheLinuxSessionForm) {
  auto session = process_session(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->rfind("linux-session-", 0), 0u);
}

TEST(ToValidUtf8, ReplacesInvalidSequences) {
  EXPECT_EQ(detail::to_valid_utf8("abc"), "abc");
  EXPECT_EQ(detail::to_valid_utf8("a\xC3\xA9"), "a\xC3\xA9");
  // The literal is split because "\xFFb" would take the b as another hex digit. EF BF BD is the
  // replacement character U+FFFD.
  EXPECT_EQ(detail::to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(detail::to_valid_utf8("\xC3"), "\xEF\xBF\xBD");
  // C0 80 is an overlong form and gives one replacement per byte, two in all.
  EXPECT_EQ(detail::to_valid_utf8("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vellumo::platform::process
