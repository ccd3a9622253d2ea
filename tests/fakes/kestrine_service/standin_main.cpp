// A stand-in for the service program: started by the client under test as
// "<program> service run", it reports what it was started with (its standard
// streams, its process group, its signal state, the descriptors it holds) as a
// log event to the first call, then ends. KESTRINE_FAKE_SERVICE_SOCKET_PATH
// names where it listens; KESTRINE_FAKE_SERVICE_MODE=exit1 makes it end at
// once with status 1 instead, =silent keeps it running a few seconds without
// listening.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fakes/kestrine_service/fake_kestrine_service.h"

namespace {

std::string streams_fact() {
  struct stat null_device {};
  if (::stat("/dev/null", &null_device) != 0) return "unknown";
  std::string out;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat info {};
    bool is_null = ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == null_device.st_rdev;
    if (!out.empty()) out += ",";
    out += is_null ? "null" : "other";
  }
  return out;
}

std::string group_fact() { return ::getpgrp() == ::getpid() ? "own" : "inherited"; }

std::string mask_fact() {
  sigset_t mask;
  sigemptyset(&mask);
  if (::sigprocmask(SIG_BLOCK, nullptr, &mask) != 0) return "unknown";
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&mask, signal) == 1) return "blocked";
  }
  return "empty";
}

// What the starter left of signal handling: an ignored signal is the one disposition that passes
// through exec (a handler cannot). Handlers seen here are the program's own run-time's (the
// sanitizers install theirs for SIGSEGV, SIGBUS and SIGFPE before main).
std::string dispositions_fact() {
  for (int signal = 1; signal < 32; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_IGN) return "changed";
  }
  return "default";
}

std::string descriptors_fact() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return "unknown";
  int own = ::dirfd(folder);
  std::vector<int> open;
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) open.push_back(fd);
  }
  ::closedir(folder);
  std::string out;
  for (int fd : open) {
    if (!out.empty()) out += ",";
    out += std::to_string(fd);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "service") != 0 || std::strcmp(argv[2], "run") != 0) return 64;
  const char* mode = std::getenv("KESTRINE_FAKE_SERVICE_MODE");
  if (mode != nullptr && std::strcmp(mode, "exit1") == 0) return 1;
  if (mode != nullptr && std::strcmp(mode, "silent") == 0) {
    // Runs without ever listening, for a while.
    ::sleep(3);
    return 0;
  }
  const char* path = std::getenv("KESTRINE_FAKE_SERVICE_SOCKET_PATH");
  if (path == nullptr) return 65;
  // Observed before anything is opened here.
  std::string facts = "streams=" + streams_fact() + " group=" + group_fact() + " mask=" + mask_fact() +
                      " signals=" + dispositions_fact() + " descriptors=" + descriptors_fact();
  using vellumo::tests::fakes::FakeKestrineService;
  using vellumo::tests::fakes::ServiceScript;
  ServiceScript script;
  auto event = FakeKestrineService::log_event(facts);
  script.replies = {FakeKestrineService::event_frame(event), FakeKestrineService::result_frame(0)};
  kestrine::api::release_event(event);
  // The script is in place before the socket listens: the client's first call gets the facts.
  std::vector<ServiceScript> scripts;
  scripts.push_back(std::move(script));
  FakeKestrineService service{std::string(path), std::move(scripts)};
  // One call, then the stand-in ends (also when none comes in time).
  service.wait_for_connections(1);
  service.stop();
  return 0;
}
