// A child process that holds the exclusive lock (flock) of one file until it is killed, as another
// program holding a folder's lock does; killed, its lock goes with it, as after a crash.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace vellumo::tests {

class LockHolder {
 public:
  // Returns once the child holds the lock of the file at `path`, made there when missing (never
  // through a link: a link at `path` makes the child fail, and the constructor throw).
  explicit LockHolder(const std::filesystem::path& path) {
    const std::string text = path.string();
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      throw std::runtime_error("fork");
    }
    if (pid_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(text.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool got = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!got) {
      kill();
      throw std::runtime_error("the lock holder did not start");
    }
  }
  ~LockHolder() { kill(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // A crash of the holder: its lock goes with it. Nothing once it is gone.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace vellumo::tests
