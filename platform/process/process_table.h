// The machine's process table as /proc shows it, and whether one process id still names a
// process (kill(pid, 0) and the process state): the process queries of the Blender side.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellumo::platform::process {

// One row of the process table.
struct ProcessRow {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string exe;                // the executable's path
  std::uint64_t start_ticks = 0;  // the kernel's start time (clock ticks since boot); 0 unknown
  std::optional<std::uint32_t> uid;  // the user the process runs as (its /proc folder's owner)
};

// The processes in /proc whose executable can be read (at most `max_rows`; another user's
// processes, kernel threads and replaced executables ("<path> (deleted)") are not listed); none
// when /proc cannot be listed.
std::optional<std::vector<ProcessRow>> read_process_table(std::size_t max_rows = 65536);

// What kill(pid, 0) said, and whether the process has ended and waits to be reaped.
struct SignalProbe {
  int result = 0;  // 0 or -1
  int error = 0;   // errno when -1
  bool zombie = false;
};
SignalProbe probe_process_signal(pid_t pid);

}  // namespace vellumo::platform::process
