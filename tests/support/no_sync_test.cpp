// The preloaded flush (no_sync.c) answers as the C library's own call would for every kind of
// descriptor a program can hand it, bar the wait: the real calls are the oracle, reached in the
// C library itself past the preload.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Flush = int (*)(int);

// A match needs the same return value and the same errno, since the defaulted comparison covers
// both fields.
struct Answer {
  int result = 0;
  int error = 0;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Clearing errno first keeps a value left by an earlier call out of the answer. On success the
// error is recorded as 0, because a call that succeeds may leave errno at anything and two equal
// answers would then differ.
Answer ask(Flush flush, int fd) {
  errno = 0;
  const int result = flush(fd);
  return {result, result == 0 ? 0 : errno};
}

std::string text(const Answer& answer) {
  return answer.result == 0 ? "0" : std::string("-1 ") + std::strerror(answer.error);
}

TEST(NoSyncPreload, EveryKindOfDescriptorIsAnsweredAsTheRealCallAnswersIt) {
  // RTLD_NOLOAD yields a handle only to the C library already in this process. A lookup through
  // that handle starts in the library itself, not in the global search order, where a preloaded
  // symbol comes first.
  void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr) << ::dlerror();
  struct Call {
    const char* name;
    Flush real;
    Flush called;
  };
  // The dlsym column reaches the C library, while `&::fsync` binds as in any ordinary program and
  // so lands on the preloaded or linked function when there is one.
  const std::vector<Call> calls = {
      {"fsync", reinterpret_cast<Flush>(::dlsym(libc, "fsync")), &::fsync},
      {"fdatasync", reinterpret_cast<Flush>(::dlsym(libc, "fdatasync")), &::fdatasync},
  };
  for (const Call& call : calls) ASSERT_NE(call.real, nullptr) << call.name;
  // A plain build preloads the stand-in; a sanitized build links it into this program.
#ifdef VELLUMO_TEST_NO_SYNC_LINKED
  const bool preloaded = true;
#else
  const char* preload = std::getenv("LD_PRELOAD");
  const bool preloaded = preload != nullptr && std::string(preload).find("no_sync") != std::string::npos;
#endif
  // With both pointers equal, the matrix below would compare a function with itself and pass
  // without testing anything.
  if (preloaded) {
    EXPECT_NE(calls[0].real, calls[0].called) << "the preload does not stand in for fsync";
  }

  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "no-sync-test";
  std::filesystem::create_directories(folder);
  const std::string file = (folder / "file").string();
  {
    std::FILE* made = std::fopen(file.c_str(), "w");
    ASSERT_NE(made, nullptr);
    std::fputs("bytes", made);
    std::fclose(made);
  }
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  struct Kind {
    std::string name;
    int fd;
  };
  // The pipe and the socket pair lend one end each; their other ends are closed separately at the
  // end. The number 1 << 20 (1048576) is taken as one this process has not opened.
  std::vector<Kind> kinds = {
      {"file read-only", ::open(file.c_str(), O_RDONLY | O_CLOEXEC)},
      {"file for writing", ::open(file.c_str(), O_WRONLY | O_CLOEXEC)},
      {"folder", ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)},
      {"file as a path only", ::open(file.c_str(), O_PATH | O_CLOEXEC)},
      {"folder as a path only", ::open(folder.c_str(), O_PATH | O_CLOEXEC)},
      {"pipe", pipe_ends[0]},
      {"socket", sockets[0]},
      {"/dev/null", ::open("/dev/null", O_RDWR | O_CLOEXEC)},
      {"/proc file", ::open("/proc/self/status", O_RDONLY | O_CLOEXEC)},
      {"not open", 1 << 20},
      {"negative", -1},
  };
  std::string matrix = std::string("flushes, the preload ") + (preloaded ? "in force" : "not in force") +
                       " (call, descriptor: real / preloaded):\n";
  for (const Kind& kind : kinds) {
    // A failed open would give -1, for which both calls answer EBADF: the row would agree without
    // its kind ever being tested. The two deliberately bad descriptors are exempt.
    if (kind.name != "not open" && kind.name != "negative") {
      ASSERT_GE(kind.fd, 0) << kind.name;
    }
    for (const Call& call : calls) {
      const Answer real = ask(call.real, kind.fd);
      const Answer called = ask(call.called, kind.fd);
      EXPECT_EQ(real, called) << call.name << " of " << kind.name << ": real " << text(real) << ", preloaded "
                              << text(called);
      char line[160];
      std::snprintf(line, sizeof line, "  %-9s %-22s %-26s / %-26s %s\n", call.name, kind.name.c_str(),
                    text(real).c_str(), text(called).c_str(), real == called ? "" : "DIFFERENT");
      matrix += line;
    }
  }
  std::printf("%s", matrix.c_str());
  for (const Kind& kind : kinds) {
    // Skips the two numbers that were never opened here.
    if (kind.fd >= 0 && kind.fd < (1 << 20)) ::close(kind.fd);
  }
  ::close(pipe_ends[1]);
  ::close(sockets[1]);
  std::filesystem::remove_all(folder);
}

}  // namespace
