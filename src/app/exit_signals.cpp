#include "src/app/exit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "src/app/exit_sequence.h"

namespace vellumo::app {

namespace {

// The write end of the self-pipe; the handler only writes one byte to it.
int g_signal_pipe_write = -1;

// An exit signal arrived; the restart is under way (after this, a signal ends the process at once).
std::atomic<bool> g_exit_signalled{false};
std::atomic<bool> g_restart_committed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads these");

void on_signal(int signal_number) {
  g_exit_signalled.store(true);
  // The old image has run its exit sequence in full: the signal only keeps the next one from
  // starting, which ending here (before or during the exec) does.
  if (g_restart_committed.load()) ::_exit(0);
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  (void)!::write(g_signal_pipe_write, &byte, 1);
  errno = saved_errno;
}

}  // namespace

bool ExitSequenceOnce::try_claim() {
  std::lock_guard lock(mutex_);
  if (claimed_flag_) return false;
  claimed_flag_ = true;
  claimed_.set_value();
  return true;
}

void ExitSequenceOnce::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  finished_changed_.notify_all();
}

bool ExitSequenceOnce::run_or_wait(const std::function<void()>& sequence) {
  if (try_claim()) {
    sequence();
    finish();
    return true;
  }
  std::unique_lock lock(mutex_);
  finished_changed_.wait(lock, [this] { return finished_; });
  return false;
}

ExitSequenceOnce& process_exit_sequence() {
  static ExitSequenceOnce* once = new ExitSequenceOnce();  // never destroyed: the signal thread may outlive main
  return *once;
}

void exit_on_first_signal(ExitSequenceOnce& once, const SignalledExitActions& actions, const common::Clock& clock,
                          std::chrono::nanoseconds pickup_limit) {
  actions.request_exit();
  if (wait_within(once.claimed(), pickup_limit, clock)) return;  // the main thread runs the exit
  // The main thread is held up: the exit goes on without it.
  if (!once.try_claim()) return;
  actions.run_exit_sequence();
  once.finish();
  actions.end_process(0);
}

int forced_exit_status(int signal_number) { return 128 + signal_number; }

bool commit_to_restart() {
  g_restart_committed.store(true);
  return !g_exit_signalled.load();
}

bool install_exit_signal_handlers(std::function<void()> on_exit_signal, std::function<void(int)> on_second_signal) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // Only the handler's end is non-blocking: a full pipe drops the byte instead of hanging.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_signal_pipe_write = fds[1];

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0) return false;

  // The reader hands the first signal to a thread of its own (its work may wait on the exit
  // sequence) and stays free to act on the second one.
  std::thread([read_fd = fds[0], first = std::move(on_exit_signal), second = std::move(on_second_signal)] {
    int seen = 0;
    for (;;) {
      unsigned char byte = 0;
      const ssize_t got = ::read(read_fd, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      ++seen;
      if (seen == 1) {
        std::thread(first).detach();
      } else if (seen == 2) {
        second(static_cast<int>(byte));
      }
    }
  }).detach();
  return true;
}

}  // namespace vellumo::app
