// A small program that tests run as a child. It carries out its arguments as steps, in order:
//   echo                   copy standard input to standard output until its end
//   write N                write N bytes ("x") to standard output at once
//   stderr TEXT            write TEXT to standard error
//   env NAME               print "NAME=value" (or "NAME unset") on a line of standard output
//   grandchild S [FILE]    start a grandchild that keeps our streams and sleeps S seconds; print
//                          "grandchild=<pid>" and, with FILE, write the pid into FILE
//   sleep S                sleep S seconds
//   exit CODE              exit with CODE
//   signal N               end by signal N
//   spawn-contained FILE PROGRAM ARGS...   start PROGRAM through the child-process layer, write
//   spawn-detached FILE PROGRAM ARGS...    its pid into FILE and sleep until killed (the rest of
//                                          the arguments belong to PROGRAM)
// Without an exit step it exits with 0 after the last step.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/child_process.h"

namespace {

namespace proc = vellumo::platform::process;

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::exit(70);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_text(int fd, const std::string& text) { write_all(fd, text.data(), text.size()); }

// Writes `text` to `path` through a temporary name, so a reader never sees half of it.
void write_file(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) std::exit(71);
  std::fputs(text.c_str(), file);
  std::fclose(file);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) std::exit(72);
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

[[noreturn]] void spawn_and_wait(bool detached, const std::string& file, const std::vector<std::string>& command) {
  proc::ChildSpec spec;
  spec.program = command.at(0);
  spec.args.assign(command.begin() + 1, command.end());
  std::uint32_t pid = 0;
  if (detached) {
    auto started = proc::start_detached(spec);
    if (!started) {
      write_text(2, started.error().text + "\n");
      std::exit(73);
    }
    pid = *started;
  } else {
    auto started = proc::spawn_child(spec);
    if (!started) {
      write_text(2, started.error().text + "\n");
      std::exit(73);
    }
    pid = started->process.pid();
    write_file(file, std::to_string(pid) + "\n");
    sleep_forever();  // the child is released only when we die
  }
  write_file(file, std::to_string(pid) + "\n");
  sleep_forever();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string_view step = args[at];
    auto next = [&]() -> const std::string& {
      if (at + 1 >= args.size()) {
        write_text(2, "fake_agent: missing value after " + std::string(step) + "\n");
        std::exit(64);
      }
      return args[++at];
    };
    if (step == "echo") {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        write_all(1, buffer, static_cast<std::size_t>(n));
      }
    } else if (step == "write") {
      const std::string bytes(std::stoul(next()), 'x');
      write_all(1, bytes.data(), bytes.size());
    } else if (step == "stderr") {
      write_text(2, next());
    } else if (step == "env") {
      const std::string& name = next();
      const char* value = std::getenv(name.c_str());
      write_text(1, value != nullptr ? name + "=" + value + "\n" : name + " unset\n");
    } else if (step == "grandchild") {
      const unsigned seconds = static_cast<unsigned>(std::stoul(next()));
      const bool has_file = at + 1 < args.size() && args[at + 1].find('/') != std::string::npos;
      const std::string file = has_file ? args[++at] : std::string();
      const pid_t pid = ::fork();
      if (pid < 0) return 74;
      if (pid == 0) {
        ::sleep(seconds);
        ::_exit(0);
      }
      if (has_file) write_file(file, std::to_string(pid) + "\n");
      write_text(1, "grandchild=" + std::to_string(pid) + "\n");
    } else if (step == "sleep") {
      ::sleep(static_cast<unsigned>(std::stoul(next())));
    } else if (step == "exit") {
      return std::stoi(next());
    } else if (step == "signal") {
      const int number = std::stoi(next());
      ::signal(number, SIG_DFL);
      ::raise(number);
      return 75;
    } else if (step == "spawn-contained" || step == "spawn-detached") {
      const std::string& file = next();
      std::vector<std::string> command(args.begin() + static_cast<std::ptrdiff_t>(at + 1), args.end());
      if (command.empty()) return 64;
      spawn_and_wait(step == "spawn-detached", file, command);
    } else {
      write_text(2, "fake_agent: unknown step " + std::string(step) + "\n");
      return 64;
    }
  }
  return 0;
}
