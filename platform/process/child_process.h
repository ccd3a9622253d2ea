// The one way the program starts a child process.
//
// Every child is forked by one long-lived spawner thread (the parent-death signal fires when the
// forking *thread* ends). Before it runs the program, the child resets every signal to its
// default with an empty mask, moves into a process group of its own (`setpgid`, never a new
// session) and, unless it is detached, asks for SIGKILL when its parent dies (checking with
// `getppid()` that the parent is still there). A close-on-exec status pipe tells the parent
// whether that containment step or the exec failed; a spawn that returns has a running program.
// What goes wrong after a successful exec is the program's own end: one whose libraries cannot be
// loaded (a missing library, no descriptor left to open one) ends with status 127 and the
// loader's complaint on its standard error, as it would when started from a shell.
// The wait for that report is bounded: a child that neither execs nor reports within its start
// limit is killed and reaped, and the spawn answers an error, so no child holds the spawner.
//
// A child is reached only through its pidfd: its exit is observed without reaping it, so its id
// (and the id of its group) cannot pass to another process while the `ChildProcess` lives, just
// as an open process handle pins a process. The child is reaped (`waitid(P_PIDFD)`) when its
// `ChildProcess` is released; a child still running then is killed and reaped by the spawner.
// Releasing a `ChildProcess` closes its job: with `Containment::group` the whole process group
// is killed, with `Containment::breakaway` only the child itself.
//
// Writing to a pipe whose reader has gone raises SIGPIPE; the program ignores it from the start
// of `main`, so a failed write is an error value (EPIPE).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/clock/clock.h"
#include "common/unique_fd/unique_fd.h"
#include "platform/process/process_identity.h"

namespace vellumo::platform::process {

namespace asio = boost::asio;

// An owned file descriptor, closed when released.
using UniqueFd = common::UniqueFd;

// How one standard stream of a child is set up.
enum class StdioMode {
  inherit,  // the child shares ours
  null,     // /dev/null
  pipe,     // a new pipe; our end is handed back with the child
};

// What ends when a child's job is closed.
enum class Containment {
  group,      // the child's whole process group
  breakaway,  // the child alone; processes it starts may outlive it
};

// How long a child may take from its fork to its exec (or to reporting the step that failed),
// unless its spec says otherwise. Those steps take microseconds; the limit only ends a child that
// will never get there.
inline constexpr std::chrono::nanoseconds kChildStartLimit = std::chrono::seconds(60);

// Environment variables in the order they are given to the child.
using Environment = std::vector<std::pair<std::string, std::string>>;

struct ChildSpec {
  // A path, or a bare name (no "/") looked up in the PATH the child will have (our own PATH
  // when `env` is none).
  std::string program;
  // The arguments after the program's name (argv[0] is `program`).
  std::vector<std::string> args;
  // None: the child inherits our environment; otherwise exactly these variables.
  std::optional<Environment> env;
  // The child's working folder; none: ours.
  std::optional<std::string> cwd;
  StdioMode stdin_mode = StdioMode::null;
  StdioMode stdout_mode = StdioMode::null;
  StdioMode stderr_mode = StdioMode::null;
  Containment containment = Containment::group;
  // Fault injection for tests: when non-zero, the child's containment step fails with this
  // errno, so the spawn answers `JobAssignFailed` as a failing containment would.
  int containment_fault = 0;
  // A child that has neither exec'ed nor reported a failed step this long after its fork is
  // killed and reaped, and the spawn answers `SpawnFailed` with ETIMEDOUT. Measured on
  // `start_clock` (none: the system's clock).
  std::chrono::nanoseconds start_limit = kChildStartLimit;
  const common::Clock* start_clock = nullptr;
  // Fault injection for tests: when set, the child stops just before its exec and never
  // reports, as a child waiting for ever on a lock it inherited from the fork would.
  bool start_stall_fault = false;
};

enum class SpawnErrorKind {
  SpawnFailed,      // the program could not be started (bad input, fork, exec, working folder,
                    // a child past its start limit)
  JobAssignFailed,  // the child could not be contained (group, death signal, pidfd)
};

struct SpawnError {
  SpawnErrorKind kind = SpawnErrorKind::SpawnFailed;
  int os_error = 0;  // the errno behind it
  // The system's text ("No such file or directory (os error 2)"); a pidfd that cannot be opened
  // gives "open_process: " followed by it.
  std::string text;
};

// How a child ended: `code` after an exit, `signal` after a signal; both none when waiting for it
// failed (another part of the program reaped it).
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// One started child: its pidfd, its job and its exit. Thread-safe: `terminate`, `close_job` and
// the waits may be called from any thread while the object lives.
class ChildProcess {
 public:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Closes the job and reaps the child (a child still running is reaped by the spawner once the
  // kill has ended it).
  ~ChildProcess();

  std::uint32_t pid() const noexcept;
  Containment containment() const noexcept;

  // Sends SIGKILL to the child alone through its pidfd. False, and nothing is sent, once its exit
  // has been observed (or the signal could not be sent).
  bool terminate();
  // Closes the job: kills the process group (`group`) or the child (`breakaway`). The child is
  // not reaped yet, so its group id still names only its own group. Idempotent.
  void close_job();

  // The exit when the child has ended; none while it runs. Does not block.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child has ended.
  ExitStatus wait();
  // Waits on the runtime until the child has ended. Cancellable (the child is left as it was).
  asio::awaitable<ExitStatus> async_wait();

 private:
  std::unique_ptr<State> state_;
};

// A started child and our ends of the pipes asked for (invalid for other modes).
struct Child {
  ChildProcess process;
  UniqueFd stdin_pipe;   // we write
  UniqueFd stdout_pipe;  // we read
  UniqueFd stderr_pipe;  // we read
};

// Starts a child as described at the top. Blocks while the spawner forks and the child execs;
// callers on the runtime move it to a blocking worker.
std::expected<Child, SpawnError> spawn_child(const ChildSpec& spec);

// Starts a program that is meant to outlive us: its own process group, no death signal, every
// standard stream on /dev/null (the given stream modes and containment are not used); the
// spawner reaps it when it ends. Answers its pid.
std::expected<std::uint32_t, SpawnError> start_detached(const ChildSpec& spec);

// The end of a bounded run.
struct RunOutcome {
  ExitStatus status;
  bool timed_out = false;  // the limit passed first: the group was killed
};

// Runs a child to its end. With a limit, the wait is bounded on `clock`; when the limit passes
// first the job is closed (with `Containment::group`, the whole group is killed) and the child
// is waited for. The job is closed at the end in every case, so with `Containment::group` nothing
// of the group is left. The child's streams must be inherited or null (a pipe is refused with
// EINVAL: nobody would read it).
asio::awaitable<std::expected<RunOutcome, SpawnError>> run_child(ChildSpec spec, const common::Clock& clock,
                                                                 std::optional<std::chrono::nanoseconds> limit);

// Signals a process that is not our child, only when it is still the recorded one: opens a
// pidfd for the pid, re-reads the identity of the process it names (pid, start time, executable,
// compared as `is_same_live_process` does) and sends `signal` through the pidfd. Since the pidfd
// was opened first, a process that took the pid over later is never signalled.
enum class SignalRefusal {
  gone,              // no process has the pid
  identity_changed,  // the pid names another process (or one whose executable is unknown)
  failed,            // the signal could not be sent (os_error)
};
struct SignalError {
  SignalRefusal refusal = SignalRefusal::gone;
  int os_error = 0;
};
std::expected<void, SignalError> signal_verified_process(const ProcessIdentity& recorded, int signal);

// Raises this process's descriptor soft limit to its hard limit (a desktop session's 1,024 is soon
// reached by a server with many clients). Every child started afterwards gets the soft limit the
// process had before, as a program started from the session would: a program that still waits
// with select() cannot take descriptors above 1,023. Call it once, at the start, before any child.
// After a restart of the program (an exec of its own image) the limit it first started with
// comes from `kStartedDescriptorLimitVariable`, which this removes from the environment in every
// case. The value counts only when it names this very process (its pid and start time, which an
// exec keeps); any other value (absent, damaged, left by the user or copied from another process's
// environment) is ignored, and the limit this process started with is the children's.
void raise_descriptor_limit_for_this_process();

// Carries the limit the program first started with across an exec of its own image, as
// "<pid>:<start time in clock ticks since boot>:<limit>".
inline constexpr std::string_view kStartedDescriptorLimitVariable = "VELLUMO_STARTED_DESCRIPTOR_LIMIT";
// Puts the limit into the environment, for the image an exec starts next (nothing before
// `raise_descriptor_limit_for_this_process`, nor when /proc cannot tell this process's start).
// Call it only right before that exec.
void hand_descriptor_limit_to_the_next_image();

// Hands every child this process has to the spawner, which reaps each once it ends. At the start
// of the program these can only be what an earlier image left (after a restart: its web
// processes, a child killed with the thread that started it), which nothing in this image waits
// for. Call it at the start, before anything starts a child of this image. The count handed over.
std::size_t reap_children_of_an_earlier_image();

// The first executable regular file named `name` in the folders of `path_value` (a PATH text;
// empty entries are skipped). ENOENT when there is none, EACCES when only files that may not be
// run were found.
std::expected<std::string, int> find_program_in_path(const std::string& name, const std::string& path_value);

// The most bytes one read of a child's pipe gives.
inline constexpr std::size_t kPipeReadMaxBytes = 65536;

// Our reading end of a child's stdout or stderr, on the runtime.
class PipeReader {
 public:
  PipeReader(const asio::any_io_executor& executor, UniqueFd fd);
  // One read of at most 65,536 bytes (whatever is ready, waiting when nothing is); an empty
  // chunk at the end of the stream; the system's error otherwise. Cancellable.
  asio::awaitable<std::expected<std::vector<std::uint8_t>, std::error_code>> read_chunk();
  void close();

 private:
  asio::posix::stream_descriptor descriptor_;
  std::vector<std::uint8_t> buffer_;
};

// Our writing end of a child's stdin, on the runtime.
class PipeWriter {
 public:
  PipeWriter(const asio::any_io_executor& executor, UniqueFd fd);
  // Writes all bytes; EPIPE when the child closed its end.
  asio::awaitable<std::expected<void, std::error_code>> write_all(std::span<const std::uint8_t> bytes);
  void close();

 private:
  asio::posix::stream_descriptor descriptor_;
};

}  // namespace vellumo::platform::process
