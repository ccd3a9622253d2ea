#include "src/app/exit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vellumo::app {

namespace {

// The write end of the self-pipe; the handler only writes one byte to it.
int g_signal_pipe_write = -1;

void on_signal(int signal_number) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  (void)!::write(g_signal_pipe_write, &byte, 1);
  errno = saved_errno;
}

}  // namespace

bool install_exit_signal_handlers(std::function<void()> on_exit_signal) {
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

  std::thread([read_fd = fds[0], callback = std::move(on_exit_signal)] {
    bool called = false;
    for (;;) {
      unsigned char byte = 0;
      const ssize_t got = ::read(read_fd, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      if (!called) {
        called = true;
        callback();
      }
    }
  }).detach();
  return true;
}

}  // namespace vellumo::app
