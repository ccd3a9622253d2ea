#include "platform/process/spawner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/clock/clock.h"
#include "common/os_error/os_error.h"

extern char** environ;

namespace vellumo::platform::process {
namespace {
// The descriptor soft limit the program first started with, restored in every child; 0 until
// the limit was raised.
std::atomic<rlim_t> children_descriptor_soft_limit{0};

// Reads the decimal of digits only at `text`, up to `end` or the end of the text, into `value`;
// false when there is none or it does not fit. `text` moves past it.
bool read_decimal(const char*& text, char end, std::uint64_t& value) {
  value = 0;
  const char* start = text;
  for (; *text != '\0' && *text != end; ++text) {
    if (*text < '0' || *text > '9' || value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(*text - '0');
  }
  return text != start;
}

// This process as the hand-over names it: its pid and its start in clock ticks since boot, both
// kept by an exec of a new image; none when /proc cannot tell the start.
std::optional<std::pair<std::uint64_t, std::uint64_t>> this_process() {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto ticks = process_start_ticks(pid);
  if (!ticks) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(pid, *ticks);
}

// The soft limit an earlier image of this very process handed over ("<pid>:<start ticks>:<limit>"
// with the pid and start of this process), when it is one this process may have (1..hard); none
// for anything else: a value in the environment of a first start names another process, or none,
// and is not this process's own.
std::optional<rlim_t> carried_descriptor_limit(rlim_t hard) {
  const char* text = std::getenv(std::string(kStartedDescriptorLimitVariable).c_str());
  if (text == nullptr) return std::nullopt;
  std::uint64_t pid = 0, ticks = 0, value = 0;
  if (!read_decimal(text, ':', pid) || *text++ != ':' || !read_decimal(text, ':', ticks) || *text++ != ':' ||
      !read_decimal(text, '\0', value)) {
    return std::nullopt;
  }
  const auto self = this_process();
  if (!self || self->first != pid || self->second != ticks) return std::nullopt;
  if (value == 0 || value >= RLIM_INFINITY || (hard != RLIM_INFINITY && value > hard)) return std::nullopt;
  return static_cast<rlim_t>(value);
}
}  // namespace

void raise_descriptor_limit_for_this_process() {
  rlimit limit{};
  const bool known = ::getrlimit(RLIMIT_NOFILE, &limit) == 0;
  // After a restart the soft limit is the raised one: the first start's comes from the image
  // before. The variable goes in every case, so that no child sees it.
  const std::optional<rlim_t> carried = known ? carried_descriptor_limit(limit.rlim_max) : std::nullopt;
  ::unsetenv(std::string(kStartedDescriptorLimitVariable).c_str());
  if (!known) return;
  const rlim_t started_with = carried.value_or(limit.rlim_cur);
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::perror("raising the descriptor limit failed");
      return;
    }
  }
  children_descriptor_soft_limit.store(started_with);
}

void hand_descriptor_limit_to_the_next_image() {
  const rlim_t started_with = children_descriptor_soft_limit.load();
  if (started_with == 0) return;
  const auto self = this_process();
  if (!self) return;
  const std::string text =
      std::to_string(self->first) + ":" + std::to_string(self->second) + ":" + std::to_string(started_with);
  ::setenv(std::string(kStartedDescriptorLimitVariable).c_str(), text.c_str(), 1);
}

std::size_t reap_children_of_an_earlier_image() {
  const pid_t self = ::getpid();
  DIR* folder = ::opendir("/proc");
  if (folder == nullptr) return 0;
  std::size_t handed = 0;
  while (const dirent* entry = ::readdir(folder)) {
    pid_t pid = 0;
    bool number = entry->d_name[0] != '\0';
    for (const char* at = entry->d_name; *at != '\0' && number; ++at) {
      number = *at >= '0' && *at <= '9' && pid < (INT_MAX - 9) / 10;
      if (number) pid = pid * 10 + (*at - '0');
    }
    if (!number || pid == self) continue;
    // The parent is the field after the state, which follows the last ")" of the name.
    char text[512];
    const std::string stat_path = std::string("/proc/") + entry->d_name + "/stat";
    const int stat_fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (stat_fd < 0) continue;
    const ssize_t got = ::read(stat_fd, text, sizeof text - 1);
    ::close(stat_fd);
    if (got <= 0) continue;
    text[got] = '\0';
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int parent = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &parent) != 2 || parent != self) continue;
    // Our own child, not reaped: its number cannot pass to another process meanwhile.
    UniqueFd pidfd(::pidfd_open(pid, 0));
    if (!pidfd.valid()) continue;
    detail::reap_when_ended(std::move(pidfd));
    ++handed;
  }
  ::closedir(folder);
  return handed;
}
}  // namespace vellumo::platform::process

namespace vellumo::platform::process::detail {
namespace {

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
// The exit status of a child whose set-up failed before its program ran.
constexpr int kSetUpFailedExit = 127;

// What a child reports on its status pipe when it cannot run its program; nothing (end of file
// at exec) means the program runs.
enum class FailedStage : int { containment = 1, exec = 2 };
struct StatusReport {
  FailedStage stage;
  int errnum;
};

SpawnError spawn_failed(int errnum) {
  return SpawnError{SpawnErrorKind::SpawnFailed, errnum, common::os_error_text(errnum)};
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Everything the child needs, prepared before the fork: after it the child may only make
// async-signal-safe calls, so it allocates nothing.
struct LaunchPlan {
  std::string path;
  std::vector<std::string> argv_text;
  std::vector<std::string> envp_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::optional<std::string> cwd;
  std::array<UniqueFd, 3> child_ends;  // dup2'ed onto 0, 1, 2; invalid: inherit
  bool death_signal = true;
  int containment_fault = 0;
  bool start_stall_fault = false;
  rlim_t descriptor_soft_limit = 0;  // set in the child when not 0
};

std::optional<std::string> variable_of(const std::optional<Environment>& env, std::string_view name) {
  if (!env) {
    const char* value = std::getenv(std::string(name).c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  for (const auto& [key, value] : *env) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The sanitizers' run-time options, which an instrumented build hands to every child, a
// cleared environment's too: an instrumented child (the helper program, a test's fake peer)
// then writes its reports where the run that started us collects them
// (tests/sanitizers/run_checked.sh), and a report of the child fails that run. An entry the
// caller gives keeps its value. Nothing of the kind in a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::array<std::string_view, 4> kSanitizerOptions = {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
                                                               "UBSAN_OPTIONS"};
#else
constexpr std::array<std::string_view, 0> kSanitizerOptions = {};
#endif

std::expected<UniqueFd, int> open_null() {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

// Keeps a child's end of a stream above 2, so that putting the three ends onto 0, 1 and 2 in
// the child never overwrites one that is still to be placed.
std::expected<UniqueFd, int> above_standard(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno);
  return UniqueFd(moved);
}

// Sets up stream `index`; `ours` receives our end of a pipe.
std::expected<void, int> plan_stream(StdioMode mode, int index, LaunchPlan& plan, UniqueFd& ours) {
  if (mode == StdioMode::inherit) return {};
  UniqueFd child_end;
  if (mode == StdioMode::null) {
    auto null = open_null();
    if (!null) return std::unexpected(null.error());
    child_end = std::move(*null);
  } else {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    if (index == 0) {
      child_end = std::move(read_end);
      ours = std::move(write_end);
    } else {
      child_end = std::move(write_end);
      ours = std::move(read_end);
    }
  }
  auto placed = above_standard(std::move(child_end));
  if (!placed) return std::unexpected(placed.error());
  plan.child_ends[static_cast<std::size_t>(index)] = std::move(*placed);
  return {};
}

std::expected<LaunchPlan, SpawnError> make_plan(const ChildSpec& spec, bool detached, ForkedChild& out) {
  LaunchPlan plan;
  if (spec.program.empty()) return std::unexpected(spawn_failed(ENOENT));
  if (has_nul(spec.program) || (spec.cwd && has_nul(*spec.cwd))) return std::unexpected(spawn_failed(EINVAL));
  for (const auto& arg : spec.args) {
    if (has_nul(arg)) return std::unexpected(spawn_failed(EINVAL));
  }
  if (spec.program.find('/') != std::string::npos) {
    plan.path = spec.program;
  } else {
    auto found = find_program_in_path(spec.program,
                                      variable_of(spec.env, "PATH").value_or(std::string(kDefaultPath)));
    if (!found) return std::unexpected(spawn_failed(found.error()));
    plan.path = std::move(*found);
  }
  plan.argv_text.push_back(spec.program);
  plan.argv_text.insert(plan.argv_text.end(), spec.args.begin(), spec.args.end());
  if (spec.env) {
    for (const auto& [name, value] : *spec.env) {
      if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
        return std::unexpected(spawn_failed(EINVAL));
      }
      plan.envp_text.push_back(name + "=" + value);
    }
    for (const std::string_view name : kSanitizerOptions) {
      if (variable_of(spec.env, name)) continue;
      if (auto ours = variable_of(std::nullopt, name)) plan.envp_text.push_back(std::string(name) + "=" + *ours);
    }
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) plan.envp_text.emplace_back(*entry);
  }
  for (auto& text : plan.argv_text) plan.argv.push_back(text.data());
  plan.argv.push_back(nullptr);
  for (auto& text : plan.envp_text) plan.envp.push_back(text.data());
  plan.envp.push_back(nullptr);
  plan.cwd = spec.cwd;
  plan.death_signal = !detached;
  plan.descriptor_soft_limit = children_descriptor_soft_limit.load();
  plan.containment_fault = spec.containment_fault;
  plan.start_stall_fault = spec.start_stall_fault;

  const std::array<StdioMode, 3> modes =
      detached ? std::array<StdioMode, 3>{StdioMode::null, StdioMode::null, StdioMode::null}
               : std::array<StdioMode, 3>{spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
  std::array<UniqueFd*, 3> ours{&out.stdin_pipe, &out.stdout_pipe, &out.stderr_pipe};
  for (int index = 0; index < 3; ++index) {
    auto planned = plan_stream(modes[static_cast<std::size_t>(index)], index, plan, *ours[static_cast<std::size_t>(index)]);
    if (!planned) return std::unexpected(spawn_failed(planned.error()));
  }
  return plan;
}

[[noreturn]] void report_and_exit(int status_fd, FailedStage stage, int errnum) {
  const StatusReport report{stage, errnum};
  [[maybe_unused]] ssize_t written = ::write(status_fd, &report, sizeof report);
  ::_exit(kSetUpFailedExit);
}

// The child's side, between the fork and the exec: async-signal-safe calls only.
[[noreturn]] void become_child(const LaunchPlan& plan, int status_fd, pid_t parent) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    ::sigaction(signal_number, &default_action, nullptr);  // the C library's own signals refuse: fine
  }

  int containment_error = plan.containment_fault;
  if (containment_error == 0 && ::setpgid(0, 0) != 0) containment_error = errno;
  if (containment_error == 0 && plan.death_signal) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      containment_error = errno;
    } else if (::getppid() != parent) {
      ::_exit(kSetUpFailedExit);  // the parent died before the death signal was armed
    }
  }
  if (containment_error != 0) report_and_exit(status_fd, FailedStage::containment, containment_error);

  for (int index = 0; index < 3; ++index) {
    const int fd = plan.child_ends[static_cast<std::size_t>(index)].get();
    if (fd >= 0 && ::dup2(fd, index) < 0) report_and_exit(status_fd, FailedStage::exec, errno);
  }
  // Whatever a library opened without close-on-exec stays with us.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (plan.descriptor_soft_limit != 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = plan.descriptor_soft_limit;
      ::setrlimit(RLIMIT_NOFILE, &limit);  // a child at the raised limit is no worse off
    }
  }
  if (plan.cwd && ::chdir(plan.cwd->c_str()) != 0) report_and_exit(status_fd, FailedStage::exec, errno);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.start_stall_fault) {
    for (;;) ::pause();
  }
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  report_and_exit(status_fd, FailedStage::exec, errno);
}

// Reads the child's report: none when the pipe reached its end at the exec. Waits until `limit`
// has passed on `clock` at most; ETIMEDOUT then (another errno when the pipe cannot be waited on).
std::expected<std::optional<StatusReport>, int> read_report(int status_fd, const common::Clock& clock,
                                                            std::chrono::nanoseconds limit) {
  const auto deadline = clock.monotonic_now() + limit;
  // A clock driven by hand says when the deadline is reached through this descriptor. The wake
  // owns it too, so a wake that runs late never writes into a descriptor closed and reused.
  std::shared_ptr<UniqueFd> deadline_reached;
  common::ManualClock::WakeCanceller cancel_wake;
  common::ManualClock* const manual = clock.as_manual();
  if (manual != nullptr) {
    deadline_reached = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!deadline_reached->valid()) return std::unexpected(errno);
    cancel_wake = manual->canceller(manual->call_at(deadline, [deadline_reached] {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t written = ::write(deadline_reached->get(), &one, sizeof one);
    }));
  }
  struct Cancel {
    common::ManualClock::WakeCanceller& cancel;
    ~Cancel() { cancel(); }
  } cancel_on_return{cancel_wake};

  StatusReport report{};
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&report);
  for (;;) {
    int timeout_ms = -1;
    if (manual == nullptr) {
      const auto left = deadline - clock.monotonic_now();
      if (left <= std::chrono::nanoseconds::zero()) return std::unexpected(ETIMEDOUT);
      const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left_ms, INT_MAX));
    }
    std::array<pollfd, 2> ready{pollfd{status_fd, POLLIN, 0},
                                pollfd{deadline_reached ? deadline_reached->get() : -1, POLLIN, 0}};
    const int count = ::poll(ready.data(), ready.size(), timeout_ms);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (ready[0].revents != 0) {
      const ssize_t n = ::read(status_fd, bytes + got, sizeof report - got);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return std::nullopt;  // the exec closed the pipe (or the child ended mid-report)
      got += static_cast<std::size_t>(n);
      if (got == sizeof report) return report;
      continue;
    }
    if (ready[1].revents != 0) return std::unexpected(ETIMEDOUT);
  }
}

std::string limit_text(std::chrono::nanoseconds limit) {
  if (limit % std::chrono::seconds(1) == std::chrono::nanoseconds::zero()) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
  }
  return std::to_string(std::chrono::ceil<std::chrono::milliseconds>(limit).count()) + " ms";
}

void reap_blocking(pid_t pid, int pidfd) {
  siginfo_t info{};
  if (pidfd >= 0) {
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
    }
    return;
  }
  // Our own child, not reaped yet: its pid cannot have passed to another process.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer takes its run-time's locks around a fork only in the C library's atfork
// handlers, which `_Fork` skips, and in its own clone(): a child forked while another thread
// holds one of those locks would wait for it for ever in the first call the run-time sees
// (`sigaction`, `dup2`, ...), before its exec. clone() without CLONE_VM forks as `_Fork` does and
// runs no atfork handlers either; the run-time holds its locks across it and ignores what its
// child does until the exec.
struct CloneArgs {
  const LaunchPlan* plan;
  int status_fd;
  pid_t parent;
};

int run_cloned_child(void* raw) {
  const auto* args = static_cast<const CloneArgs*>(raw);
  become_child(*args->plan, args->status_fd, args->parent);
}

pid_t fork_for(const LaunchPlan& plan, int status_fd, pid_t parent) {
  // The child's stack until its exec: the parent's block, copied with the rest at the fork. Only
  // the spawner thread forks.
  constexpr std::size_t kStackBytes = std::size_t{1} << 20;
  static const auto stack = std::make_unique<std::byte[]>(kStackBytes);
  CloneArgs args{&plan, status_fd, parent};
  return ::clone(run_cloned_child, stack.get() + kStackBytes, SIGCHLD, &args);
}
#else
pid_t fork_for(const LaunchPlan& plan, int status_fd, pid_t parent) {
  const pid_t pid = ::_Fork();
  if (pid == 0) become_child(plan, status_fd, parent);
  return pid;
}
#endif

// Runs on the spawner thread.
std::expected<ForkedChild, SpawnError> fork_on_this_thread(LaunchPlan& plan, const common::Clock& clock,
                                                           std::chrono::nanoseconds start_limit, ForkedChild& out) {
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected(spawn_failed(errno));
  UniqueFd status_read(status_pipe[0]);
  UniqueFd status_write(status_pipe[1]);

  const pid_t parent = ::getpid();
  const pid_t pid = fork_for(plan, status_write.get(), parent);
  if (pid < 0) return std::unexpected(spawn_failed(errno));

  status_write.reset();
  for (auto& end : plan.child_ends) end.reset();
  const int pidfd = ::pidfd_open(pid, 0);
  const int pidfd_error = pidfd < 0 ? errno : 0;
  UniqueFd owned_pidfd(pidfd);
  const auto waited = read_report(status_read.get(), clock, start_limit);
  if (!waited) {
    // Not reaped yet, so the pid still names our own child; the spawner reaps it once the kill
    // has ended it.
    ::kill(pid, SIGKILL);
    if (owned_pidfd.valid()) {
      reap_when_ended(std::move(owned_pidfd));
    } else {
      reap_blocking(pid, -1);
    }
    if (waited.error() != ETIMEDOUT) return std::unexpected(spawn_failed(waited.error()));
    return std::unexpected(SpawnError{SpawnErrorKind::SpawnFailed, ETIMEDOUT,
                                      "the child neither ran its program nor reported why within " +
                                          limit_text(start_limit) + ", and was killed"});
  }
  const auto& report = *waited;

  if (report) {
    // Nothing is left for the child to do but exit; killed, it needs nothing of its own to end
    // (an instrumented build's exit could wait on a lock held at the fork).
    ::kill(pid, SIGKILL);
    reap_blocking(pid, owned_pidfd.get());
    const auto kind = report->stage == FailedStage::containment ? SpawnErrorKind::JobAssignFailed
                                                                : SpawnErrorKind::SpawnFailed;
    return std::unexpected(SpawnError{kind, report->errnum, common::os_error_text(report->errnum)});
  }
  if (!owned_pidfd.valid()) {
    // Not reaped yet, so the pid still names our own child.
    ::kill(pid, SIGKILL);
    reap_blocking(pid, -1);
    return std::unexpected(SpawnError{SpawnErrorKind::JobAssignFailed, pidfd_error,
                                      "open_process: " + common::os_error_text(pidfd_error)});
  }
  out.pid = pid;
  out.pidfd = std::move(owned_pidfd);
  return std::move(out);
}

// One long-lived thread that forks every child (the death signal is tied to it) and reaps the
// children handed over. It lives until the process ends and is never joined.
class Spawner {
 public:
  Spawner() : owner_(::getpid()) {
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_.valid() || !wake_.valid()) {
      std::fprintf(stderr, "[process] spawner set-up failed: %s\n", common::last_os_error_text().c_str());
      std::abort();
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event);
    std::thread([this] { loop(); }).detach();
  }

  pid_t owner() const noexcept { return owner_; }

  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  void loop() {
    // No signal handler ever runs here, and so none runs in a child between fork and reset.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    ::pthread_setname_np(::pthread_self(), "vellumo-spawner");
    for (;;) {
      std::array<epoll_event, 16> events{};
      const int count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
      if (count < 0) continue;  // EINTR
      for (int index = 0; index < count; ++index) {
        const int fd = events[static_cast<std::size_t>(index)].data.fd;
        if (fd == wake_.get()) {
          run_jobs();
        } else {
          reap(fd);
        }
      }
    }
  }

  void run_jobs() {
    std::uint64_t drained = 0;
    [[maybe_unused]] ssize_t read_bytes = ::read(wake_.get(), &drained, sizeof drained);
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
  }

 public:
  // Spawner thread only.
  void watch(UniqueFd pidfd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = pidfd.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd.get(), &event) != 0) {
      const int fd = pidfd.release();
      std::thread([fd] {
        reap_blocking(0, fd);
        ::close(fd);
      }).detach();
      return;
    }
    const int fd = pidfd.get();
    waiting_.emplace(fd, std::move(pidfd));
  }

 private:
  void reap(int fd) {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    waiting_.erase(fd);
  }

  const pid_t owner_;
  UniqueFd epoll_;
  UniqueFd wake_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::map<int, UniqueFd> waiting_;  // spawner thread only
};

// The spawner of this process. A process forked from us (a test's parent, say) has no spawner
// thread, so it gets one of its own; the old object is left alone.
Spawner& spawner() {
  static std::mutex mutex;
  static Spawner* current = nullptr;
  std::lock_guard lock(mutex);
  if (current == nullptr || current->owner() != ::getpid()) current = new Spawner();
  return *current;
}

}  // namespace

std::expected<ForkedChild, SpawnError> fork_child(const ChildSpec& spec, bool detached) {
  ForkedChild out;
  auto plan = make_plan(spec, detached, out);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto done = std::make_shared<std::promise<std::expected<ForkedChild, SpawnError>>>();
  auto result = done->get_future();
  auto* planned = &*plan;
  auto* forked = &out;
  const common::Clock* clock = spec.start_clock != nullptr ? spec.start_clock : &common::system_clock();
  const auto start_limit = spec.start_limit;
  spawner().submit([done, planned, forked, clock, start_limit] {
    try {
      done->set_value(fork_on_this_thread(*planned, *clock, start_limit, *forked));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return result.get();
}

void reap_when_ended(UniqueFd pidfd) {
  auto shared = std::make_shared<UniqueFd>(std::move(pidfd));
  auto& owner = spawner();
  owner.submit([&owner, shared] { owner.watch(std::move(*shared)); });
}

}  // namespace vellumo::platform::process::detail
