/*
 * Compares the process table and the signal probe with facts the test can establish itself: its
 * own pid, parent and identity, and the state of a child it forks and reaps.
 */
#include "platform/process/process_table.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/process/process_identity.h"

namespace vellumo::platform::process {
namespace {

TEST(ProcessTable, ListsThisProcessWithItsParentExecutableAndStartTime) {
  const auto rows = read_process_table();
  ASSERT_TRUE(rows);
  const auto own = static_cast<std::uint32_t>(::getpid());
  const auto identity = probe_identity(own);
  ASSERT_TRUE(identity && identity->exe);
  bool found = false;
  for (const ProcessRow& row : *rows) {
    if (row.pid != own) continue;
    found = true;
    EXPECT_EQ(row.parent_pid, static_cast<std::uint32_t>(::getppid()));
    EXPECT_EQ(row.exe, *identity->exe);
    EXPECT_EQ(row.start_ticks, identity->start_ticks);
  }
  EXPECT_TRUE(found);
  // The argument caps the number of rows returned.
  EXPECT_LE(read_process_table(1)->size(), 1u);
}

TEST(SignalProbe, RunningZombieAndGone) {
  const auto own = probe_process_signal(::getpid());
  EXPECT_EQ(own.result, 0);
  EXPECT_FALSE(own.zombie);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Not reaped yet: it runs nothing any more.
  bool zombie = false;
  // A zombie still has a pid that can be signalled, so the result alone cannot tell it from a
  // running process. The flag is polled for up to 500 × 10 ms, five seconds, while the child
  // exits.
  for (int attempt = 0; attempt < 500 && !zombie; ++attempt) {
    zombie = probe_process_signal(child).zombie;
    if (!zombie) ::usleep(10'000);
  }
  EXPECT_TRUE(zombie);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const auto gone = probe_process_signal(child);
  EXPECT_EQ(gone.result, -1);
  EXPECT_EQ(gone.error, ESRCH);
}

}  // namespace
}  // namespace vellumo::platform::process
