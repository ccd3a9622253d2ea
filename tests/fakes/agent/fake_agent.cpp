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
//   close-stdin            close standard input
//   run PROGRAM ARGS... [--]   run PROGRAM with our streams, wait for it and print "exit=<code>"
//   app-server [--listen X]   the same as serve (how the application starts its agent)
//   serve                  read lines from standard input until its end, one step per line:
//                          "say TEXT" prints TEXT, "env NAME", "run PROGRAM ARGS...", "exit CODE",
//                          "close-stdin", "post HOST:PORT PATH JSON" (one HTTP/1.1 POST of JSON to
//                          a loopback server, run beside the following lines; prints
//                          "status=N BODY", or "status=0 error TEXT"); any other line is echoed
//                          back as it came. At the end of the input, posts still running are
//                          waited for.
//   spawn-contained FILE PROGRAM ARGS...   start PROGRAM through the child-process layer, write
//   spawn-detached FILE PROGRAM ARGS...    its pid into FILE and sleep until killed (the rest of
//                                          the arguments belong to PROGRAM)
// Without an exit step it exits with 0 after the last step.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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

std::mutex g_output_mutex;  // posts print from their own threads

void write_text(int fd, const std::string& text) {
  std::lock_guard lock(g_output_mutex);
  write_all(fd, text.data(), text.size());
}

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

// Starts `command` through the layer, writes its pid into `file` and sleeps until killed; a
// contained child's handle (and so its job) stays in this frame until we die.
[[noreturn]] void spawn_and_wait(bool detached, const std::string& file, const std::vector<std::string>& command) {
  proc::ChildSpec spec;
  spec.program = command.at(0);
  spec.args.assign(command.begin() + 1, command.end());
  if (detached) {
    auto started = proc::start_detached(spec);
    if (!started) {
      write_text(2, started.error().text + "\n");
      std::exit(73);
    }
    write_file(file, std::to_string(*started) + "\n");
    sleep_forever();
  }
  auto started = proc::spawn_child(spec);
  if (!started) {
    write_text(2, started.error().text + "\n");
    std::exit(73);
  }
  write_file(file, std::to_string(started->process.pid()) + "\n");
  sleep_forever();
}

void print_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  write_text(1, value != nullptr ? name + "=" + value + "\n" : name + " unset\n");
}

// Runs a program with our streams (a plain fork, so it is our child and we its ancestor).
void run_program(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  std::vector<std::string> text(command);
  for (auto& arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) std::exit(74);
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  write_text(1, "exit=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + "\n");
}

// --- post: one HTTP/1.1 request to a loopback server --------------------------------------------

constexpr std::size_t kMaxAnswer = 16 * 1024 * 1024;
constexpr int kAnswerWaitSeconds = 600;  // a restore waits for the user, then for the restore

struct PostAnswer {
  unsigned status = 0;
  std::string body;
  std::string error;
};

// The answer's status and body from the bytes read so far; none while it is incomplete.
bool parse_answer(const std::string& bytes, bool ended, PostAnswer& answer) {
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const std::string head = bytes.substr(0, head_end);
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) {
    answer.error = "malformed status line";
    return true;
  }
  answer.status = static_cast<unsigned>(std::strtoul(head.c_str() + head.find(' ') + 1, nullptr, 10));
  std::string lower;
  for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const std::string rest = bytes.substr(head_end + 4);
  if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    const std::size_t length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    if (rest.size() < length) {
      if (ended) answer.error = "answer ended early";
      return ended;
    }
    answer.body = rest.substr(0, length);
    return true;
  }
  if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    std::size_t at = 0;
    std::string body;
    while (true) {
      const std::size_t line_end = rest.find("\r\n", at);
      if (line_end == std::string::npos) break;
      const std::size_t size = std::strtoul(rest.c_str() + at, nullptr, 16);
      if (size == 0) {
        answer.body = std::move(body);
        return true;
      }
      if (rest.size() < line_end + 2 + size + 2) break;
      body.append(rest, line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    if (ended) answer.error = "answer ended early";
    return ended;
  }
  if (!ended) return false;  // the body runs to the end of the connection
  answer.body = rest;
  return true;
}

PostAnswer post_json(const std::string& host_port, const std::string& path, const std::string& json) {
  PostAnswer answer;
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) {
    answer.error = "expected HOST:PORT";
    return answer;
  }
  std::string host = host_port.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::strtoul(host_port.c_str() + colon + 1, nullptr, 10)));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    answer.error = "only loopback addresses are served";
    return answer;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    answer.error = "socket failed";
    return answer;
  }
  timeval wait{kAnswerWaitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    answer.error = "connect failed";
    ::close(fd);
    return answer;
  }
  const std::string request = "POST " + path + " HTTP/1.1\r\nhost: " + host_port +
                              "\r\ncontent-type: application/json\r\ncontent-length: " +
                              std::to_string(json.size()) + "\r\nconnection: close\r\n\r\n" + json;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      answer.error = "send failed";
      ::close(fd);
      return answer;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string bytes;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      answer.error = "no answer in time";
      break;
    }
    if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxAnswer) {
      answer.error = "answer too large";
      break;
    }
    if (parse_answer(bytes, n == 0, answer)) break;
    if (n == 0) {
      answer.error = "connection closed without an answer";
      break;
    }
  }
  ::close(fd);
  return answer;
}

void print_post(const std::string& host_port, const std::string& path, const std::string& json) {
  const PostAnswer answer = post_json(host_port, path, json);
  std::string body = answer.body;
  for (char& c : body)
    if (c == '\n' || c == '\r') c = ' ';  // one line per answer
  if (!answer.error.empty()) {
    write_text(1, "status=" + std::to_string(answer.status) + " error " + answer.error + "\n");
    return;
  }
  write_text(1, "status=" + std::to_string(answer.status) + " " + body + "\n");
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// Line commands from standard input; lines longer than 64 KiB are cut.
[[noreturn]] void serve() {
  constexpr std::size_t kMaxLine = 65536;
  std::string pending;
  std::vector<std::thread> posts;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      for (auto& post : posts) post.join();
      std::exit(0);
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos || pending.size() > kMaxLine) {
      const std::size_t cut = newline != std::string::npos ? newline : kMaxLine;
      const std::string line = pending.substr(0, cut);
      pending.erase(0, newline != std::string::npos ? cut + 1 : cut);
      const auto words = words_of(line);
      if (words.size() >= 1 && words[0] == "say") {
        write_text(1, line.substr(std::min<std::size_t>(4, line.size())) + "\n");
      } else if (words.size() >= 4 && words[0] == "post") {
        // The JSON is the rest of the line after the path; it may hold spaces.
        const std::size_t path_at = line.find(words[2], line.find(words[1]) + words[1].size());
        const std::string json = line.substr(path_at + words[2].size() + 1);
        posts.emplace_back(print_post, words[1], words[2], json);
      } else if (words.size() == 2 && words[0] == "env") {
        print_env(words[1]);
      } else if (words.size() >= 2 && words[0] == "run") {
        run_program(std::vector<std::string>(words.begin() + 1, words.end()));
      } else if (words.size() == 2 && words[0] == "exit") {
        std::exit(std::stoi(words[1]));
      } else if (words.size() == 1 && words[0] == "close-stdin") {
        ::close(0);
        sleep_forever();
      } else {
        write_text(1, line + "\n");
      }
    }
  }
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
      print_env(next());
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
    } else if (step == "close-stdin") {
      ::close(0);
    } else if (step == "run") {
      std::vector<std::string> command;
      while (at + 1 < args.size() && args[at + 1] != "--") command.push_back(args[++at]);
      if (at + 1 < args.size()) ++at;  // the "--"
      if (command.empty()) return 64;
      run_program(command);
    } else if (step == "serve") {
      serve();
    } else if (step == "app-server") {
      // How the application starts its agent ("app-server --listen stdio://"): serve lines.
      if (at + 2 < args.size() && args[at + 1] == "--listen") at += 2;
      serve();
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
