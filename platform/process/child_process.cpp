#include "platform/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <mutex>

#include "common/async/race.h"
#include "common/os_error/os_error.h"
#include "common/async/runtime.h"
#include "platform/process/spawner.h"

namespace vellumo::platform::process {

// --- ChildProcess -------------------------------------------------------------------------------

struct ChildProcess::State {
  pid_t pid = 0;
  UniqueFd pidfd;
  Containment containment = Containment::group;
  std::mutex mutex;
  std::optional<ExitStatus> exit;  // observed, not reaped
  bool ours = true;                // not reaped yet: the pid and the group id are still ours
  bool job_closed = false;

  // Observes the exit without reaping. Caller holds `mutex`.
  std::optional<ExitStatus> observe_locked() {
    if (exit) return exit;
    siginfo_t info{};
    int result;
    do {
      result = ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
      // Someone else reaped it: nothing of it is ours any more.
      ours = false;
      exit = ExitStatus{};
      return exit;
    }
    if (info.si_pid == 0) return std::nullopt;
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
      status.code = info.si_status;
    } else {
      status.signal = info.si_status;
    }
    exit = status;
    return exit;
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess released(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!state_) return;
  close_job();
  std::lock_guard lock(state_->mutex);
  if (!state_->ours) return;
  if (state_->observe_locked() && state_->ours) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(state_->pidfd.get()), &info, WEXITED) < 0 && errno == EINTR) {
    }
    return;
  }
  detail::reap_when_ended(std::move(state_->pidfd));
}

std::uint32_t ChildProcess::pid() const noexcept { return static_cast<std::uint32_t>(state_->pid); }

Containment ChildProcess::containment() const noexcept { return state_->containment; }

bool ChildProcess::terminate() {
  std::lock_guard lock(state_->mutex);
  if (state_->observe_locked()) return false;
  return ::pidfd_send_signal(state_->pidfd.get(), SIGKILL, nullptr, 0) == 0;
}

void ChildProcess::close_job() {
  std::lock_guard lock(state_->mutex);
  if (state_->job_closed) return;
  state_->job_closed = true;
  if (!state_->ours) return;
  if (state_->containment == Containment::group) {
    // The leader is not reaped, so no other group can have this id.
    ::kill(-state_->pid, SIGKILL);
  }
  if (!state_->exit) ::pidfd_send_signal(state_->pidfd.get(), SIGKILL, nullptr, 0);
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  std::lock_guard lock(state_->mutex);
  return state_->observe_locked();
}

ExitStatus ChildProcess::wait() {
  for (;;) {
    if (auto status = try_wait()) return *status;
    pollfd ready{state_->pidfd.get(), POLLIN, 0};
    ::poll(&ready, 1, -1);
  }
}

asio::awaitable<ExitStatus> ChildProcess::async_wait() {
  if (auto status = try_wait()) co_return *status;
  const int watched = ::fcntl(state_->pidfd.get(), F_DUPFD_CLOEXEC, 0);
  if (watched < 0) {
    // Without a descriptor to wait on, wait on a blocking worker instead.
    auto blocking = [this] { return wait(); };
    auto blocking_2 = common::async::run_blocking(std::move(blocking));
    co_return co_await std::move(blocking_2);
  }
  asio::posix::stream_descriptor readiness(co_await asio::this_coro::executor, watched);
  for (;;) {
    co_await readiness.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    if (auto status = try_wait()) co_return *status;
  }
}

// --- starting children ------------------------------------------------------------------------

std::expected<Child, SpawnError> spawn_child(const ChildSpec& spec) {
  auto forked = detail::fork_child(spec, false);
  if (!forked) return std::unexpected(std::move(forked.error()));
  auto state = std::make_unique<ChildProcess::State>();
  state->pid = forked->pid;
  state->pidfd = std::move(forked->pidfd);
  state->containment = spec.containment;
  return Child{ChildProcess(std::move(state)), std::move(forked->stdin_pipe), std::move(forked->stdout_pipe),
               std::move(forked->stderr_pipe)};
}

std::expected<std::uint32_t, SpawnError> start_detached(const ChildSpec& spec) {
  auto forked = detail::fork_child(spec, true);
  if (!forked) return std::unexpected(std::move(forked.error()));
  const auto pid = static_cast<std::uint32_t>(forked->pid);
  detail::reap_when_ended(std::move(forked->pidfd));
  return pid;
}

asio::awaitable<std::expected<RunOutcome, SpawnError>> run_child(ChildSpec spec, const common::Clock& clock,
                                                                 std::optional<std::chrono::nanoseconds> limit) {
  if (spec.stdin_mode == StdioMode::pipe || spec.stdout_mode == StdioMode::pipe ||
      spec.stderr_mode == StdioMode::pipe) {
    co_return std::unexpected(SpawnError{SpawnErrorKind::SpawnFailed, EINVAL, common::os_error_text(EINVAL)});
  }
  auto start = [spec = std::move(spec)] { return spawn_child(spec); };
  auto blocking = common::async::run_blocking(std::move(start));
  auto spawned = co_await std::move(blocking);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  ChildProcess& child = spawned->process;
  RunOutcome outcome;
  if (limit) {
    auto waited = co_await common::async::with_timeout(clock, *limit, child.async_wait());
    if (waited) {
      outcome.status = *waited;
    } else {
      outcome.timed_out = true;
      child.close_job();
      outcome.status = co_await child.async_wait();
    }
  } else {
    outcome.status = co_await child.async_wait();
  }
  child.close_job();
  co_return outcome;
}

// --- signalling what is not our child ------------------------------------------------------------

std::expected<void, SignalError> signal_verified_process(const ProcessIdentity& recorded, int signal) {
  if (recorded.pid == 0) return std::unexpected(SignalError{SignalRefusal::gone, ESRCH});
  UniqueFd pidfd(::pidfd_open(static_cast<pid_t>(recorded.pid), 0));
  if (!pidfd.valid()) {
    const int error = errno;
    if (error == ESRCH) return std::unexpected(SignalError{SignalRefusal::gone, error});
    return std::unexpected(SignalError{SignalRefusal::failed, error});
  }
  // The pidfd names the process that had the pid when it was opened; the identity read now is
  // that process's only if it is still the recorded one.
  const auto now = probe_identity(recorded.pid);
  if (!now) return std::unexpected(SignalError{SignalRefusal::gone, ESRCH});
  if (!recorded.exe || !now->exe || *now->exe != *recorded.exe || now->start_time != recorded.start_time ||
      (recorded.start_ticks != 0 && now->start_ticks != recorded.start_ticks)) {
    return std::unexpected(SignalError{SignalRefusal::identity_changed, 0});
  }
  if (::pidfd_send_signal(pidfd.get(), signal, nullptr, 0) != 0) {
    const int error = errno;
    if (error == ESRCH) return std::unexpected(SignalError{SignalRefusal::gone, error});
    return std::unexpected(SignalError{SignalRefusal::failed, error});
  }
  return {};
}

std::expected<std::string, int> find_program_in_path(const std::string& name, const std::string& path_value) {
  int error = ENOENT;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    if (end > start) {
      std::string candidate = path_value.substr(start, end - start);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        error = EACCES;
      }
    }
    start = end + 1;
  }
  return std::unexpected(error);
}

// --- pipes --------------------------------------------------------------------------------------

namespace {

std::error_code to_std(const boost::system::error_code& error) {
  return std::error_code(error.value(), std::system_category());
}

}  // namespace

PipeReader::PipeReader(const asio::any_io_executor& executor, UniqueFd fd)
    : descriptor_(executor, fd.release()), buffer_(kPipeReadMaxBytes) {}

asio::awaitable<std::expected<std::vector<std::uint8_t>, std::error_code>> PipeReader::read_chunk() {
  boost::system::error_code error;
  const std::size_t count = co_await descriptor_.async_read_some(asio::buffer(buffer_.data(), kPipeReadMaxBytes),
                                                                 asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::eof) co_return std::vector<std::uint8_t>{};
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error) co_return std::unexpected(to_std(error));
  co_return std::vector<std::uint8_t>(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
}

void PipeReader::close() {
  boost::system::error_code ignored;
  descriptor_.close(ignored);
}

PipeWriter::PipeWriter(const asio::any_io_executor& executor, UniqueFd fd) : descriptor_(executor, fd.release()) {}

asio::awaitable<std::expected<void, std::error_code>> PipeWriter::write_all(std::span<const std::uint8_t> bytes) {
  boost::system::error_code error;
  co_await asio::async_write(descriptor_, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error) co_return std::unexpected(to_std(error));
  co_return std::expected<void, std::error_code>{};
}

void PipeWriter::close() {
  boost::system::error_code ignored;
  descriptor_.close(ignored);
}

}  // namespace vellumo::platform::process
