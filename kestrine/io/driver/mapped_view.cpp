#include "kestrine/io/driver/mapped_view.h"

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <mutex>

#include <pthread.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrine::io {

namespace {

// The guarded touch a thread is in: where its view lies and where to go back
// to when a page of it is gone.
struct Guard {
  sigjmp_buf back;
  const std::uint8_t* from = nullptr;
  const std::uint8_t* to = nullptr;
};

// Plain pointers only: read by the handler, which may run at any point.
thread_local Guard* active_guard = nullptr;

struct sigaction previous_action {};
std::once_flag installing;
bool installed = false;

void forward(int signal, siginfo_t* info, void* context) {
  if ((previous_action.sa_flags & SA_SIGINFO) != 0 && previous_action.sa_sigaction != nullptr) {
    previous_action.sa_sigaction(signal, info, context);
    return;
  }
  if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
    previous_action.sa_handler(signal);
    return;
  }
  // The fault was not ours and nobody else takes it: the system's own action
  // (the instruction faults again on return and the process ends as it would
  // have without us; an ignored bus error cannot be ignored).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
}

void on_bus_error(int signal, siginfo_t* info, void* context) {
  Guard* guard = active_guard;
  const auto* at = static_cast<const std::uint8_t*>(info->si_addr);
  if (guard != nullptr && at >= guard->from && at < guard->to) siglongjmp(guard->back, 1);
  forward(signal, info, context);
}

bool guard_in_place() {
  std::call_once(installing, [] {
    struct sigaction action {};
    action.sa_sigaction = &on_bus_error;
    // Not deferred: the jump back leaves the handler without restoring the
    // mask, so the signal must not be blocked while it runs.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    installed = ::sigaction(SIGBUS, &action, &previous_action) == 0;
  });
  if (!installed) return false;
  struct sigaction now {};
  if (::sigaction(SIGBUS, nullptr, &now) != 0) return false;
  return (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == &on_bus_error;
}

}  // namespace

std::optional<MappedView> MappedView::map(int fd, std::uint64_t length) {
  if (length == 0 || length > static_cast<std::uint64_t>(SIZE_MAX)) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (!guard_in_place()) return std::nullopt;
  void* at = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) return std::nullopt;
  return MappedView(fd, static_cast<const std::uint8_t*>(at), length);
}

namespace {

std::uint64_t page_size() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

MappedView::~MappedView() {
  if (data_ != nullptr && released_ < size_) {
    ::munmap(const_cast<std::uint8_t*>(data_ + released_), static_cast<std::size_t>(size_ - released_));
  }
}

void MappedView::release_before(std::uint64_t offset) {
  const std::uint64_t page = page_size();
  const std::uint64_t until = std::min(offset, size_) / page * page;
  if (until <= released_) return;
  ::munmap(const_cast<std::uint8_t*>(data_ + released_), static_cast<std::size_t>(until - released_));
  released_ = until;
}

bool MappedView::read_guarded(void (*touch)(void*), void* arg) const {
  // A bus error raised while it is blocked ends the process whatever the
  // handler: a thread that blocks every signal (as a thread started from one
  // that does inherits) lets this one through. Blocking a fault signal never
  // held it back, so nothing else changes for the thread.
  sigset_t bus;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  ::pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
  Guard guard;
  guard.from = data_;
  guard.to = data_ + size_;
  Guard* const outer = active_guard;
  if (sigsetjmp(guard.back, 0) != 0) {
    active_guard = outer;
    return false;
  }
  active_guard = &guard;
  touch(arg);
  active_guard = outer;
  return true;
}

bool MappedView::still_holds_length() const {
  struct stat info {};
  return ::fstat(fd_, &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= size_;
}

}  // namespace kestrine::io
