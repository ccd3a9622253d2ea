// Facts about one live process read from /proc: its id, start time, executable and login session.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vellumo::platform::process {

// The identity of one process. Two readings name the same process only when pid and start time
// agree; `start_ticks` is the kernel's own value (clock ticks since boot), stable for the life of
// the process and finer than `start_time`.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;   // seconds since 1970-01-01 UTC (boot time + start ticks)
  std::uint64_t start_ticks = 0;  // field 22 of /proc/<pid>/stat
  std::optional<std::string> exe; // readlink(/proc/<pid>/exe), invalid UTF-8 replaced; none if unreadable
};

// Reads the identity of the process that currently has `pid`; none when there is no such process.
// Blocking (reads /proc); callers on the async runtime move it to a blocking worker.
std::optional<ProcessIdentity> probe_identity(std::uint32_t pid);

// The start time in clock ticks since boot of `pid` (field 22 of /proc/<pid>/stat, read after the
// last ")"), or none when there is no such process.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid);

// As `process_start_ticks`, but none also when the process has exited and waits to be reaped
// (a zombie, state "Z", or a dead entry, "X"): it runs nothing any more.
std::optional<std::uint64_t> running_process_start_ticks(std::uint32_t pid);

// True only when the process with the recorded pid is alive, started at the same time and runs
// the same executable (both paths known and equal byte for byte).
bool is_same_live_process(const ProcessIdentity& recorded);

// "linux-session-<n>" with n from /proc/<pid>/sessionid (4294967295 when there is no login
// session is an ordinary value); none when unreadable.
std::optional<std::string> process_session(std::uint32_t pid);

// The boot time of the machine in seconds since 1970 (`btime` of /proc/stat), read once per run.
std::uint64_t boot_time_seconds();

// The parent's pid (field 4 of /proc/<pid>/stat), or none when there is no such process.
std::optional<std::uint32_t> parent_pid(std::uint32_t pid);

// The real user id of `pid` (first value of the "Uid:" line of /proc/<pid>/status), or none.
std::optional<std::uint32_t> process_uid(std::uint32_t pid);

// Reads a whole /proc file (at most 64 MiB); none when it cannot be opened or read.
std::optional<std::string> read_proc_file(const std::string& path);

// The target of the link at `path` (e.g. /proc/<pid>/exe, /proc/<pid>/fd/<n>); none when unreadable.
std::optional<std::string> read_proc_link(const std::string& path);

namespace detail {
// Parses the contents of /proc/<pid>/stat and returns field 22 (start time in ticks); the command
// name in parentheses may itself hold ")" and blanks, so fields are counted after the last ")".
std::optional<std::uint64_t> parse_stat_start_ticks(const std::string& stat_text);
// Field 3 of /proc/<pid>/stat, the process state ("R", "S", "Z", ...); none when unreadable.
std::optional<char> parse_stat_state(const std::string& stat_text);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string to_valid_utf8(const std::string& bytes);
}  // namespace detail

}  // namespace vellumo::platform::process
