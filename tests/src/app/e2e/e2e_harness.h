// The end-to-end harness: the real program started in a private home (its own XDG folders,
// HOME and Blender search scope), its automation channel, and plain loopback requests to the
// local server.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/sanitizer_slowdown.h"
#include "tests/support/socket_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// GET /health on the local server's port; the whole answer (head and body).
[[maybe_unused]] std::string local_server_health(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// One request to the local server on its own connection; the whole answer (head and body).
[[maybe_unused]] std::string local_server_request(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// An instrumented program runs several times slower, its start and its exit included (at exit
// the leak check walks the whole heap of a program that ran a real window): its limits grow by
// the same factor as the test's own time limit.
using vellumo::tests::kSanitizerSlowdown;
constexpr auto kStartDeadline = std::chrono::seconds(60 * kSanitizerSlowdown);
constexpr auto kExitDeadline = std::chrono::seconds(30 * kSanitizerSlowdown);
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr auto kGroupEndDeadline = std::chrono::seconds(10 * kSanitizerSlowdown);

class Program {
 public:
  Program(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& overrides,
          const std::vector<std::string>& removed = {}) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const auto equals = text.find('=');
      if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& name : removed) environment.erase(name);
    for (const auto& [name, value] : overrides) environment[name] = value;
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : environment) env_texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_texts = arguments;
    argv_texts.insert(argv_texts.begin(), VELLUMO_PROGRAM);
    std::vector<char*> argv;
    for (auto& text : argv_texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Its own process group, so that the web processes it starts end with it.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    const int spawned = posix_spawn(&pid_, VELLUMO_PROGRAM, nullptr, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) pid_ = -1;
  }
  // Ends the program's whole process group: the program if it still runs and whatever it
  // started that outlived it (web processes, helpers). Those left without a parent come to
  // this process (a subreaper) and are reaped here, so none of them outlives the test.
  // The group is signalled only while it is certainly ours: its leader, the program, is never
  // reaped before the end (`running` looks at its end without reaping it), so its number can
  // name no other process group meanwhile; once the rest of the group has gone the leader is
  // reaped last, and nothing is signalled after that.
  ~Program() {
    if (pid_ <= 0) return;
    const auto until = Clock::now() + kGroupEndDeadline;
    for (;;) {
      if (!leader_unreaped()) return;  // reaped elsewhere: its number may be anyone's by now
      ::kill(-pid_, SIGKILL);
      if (!reap_group_members() || Clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Whether the program still runs. Its end is read without reaping it (see ~Program).
  bool running() {
    if (status_) return false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      return false;
    }
    return true;
  }
  void signal(int number) {
    if (running()) ::kill(pid_, number);
  }
  // The exit status (128 + the signal's number for a program a signal ended), or nothing when
  // the program did not end in time.
  std::optional<int> wait_exit(std::chrono::seconds deadline) {
    const auto until = Clock::now() + deadline;
    while (running()) {
      if (Clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(kPollInterval);
    }
    return status_;
  }

 private:
  // Whether the program, running or ended, is still this process's unreaped child: while it is,
  // no other process can have its number, as process or as group.
  bool leader_unreaped() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  }
  // Reaps the members of the program's group other than the program that have ended and came to
  // this process; whether any member other than the program is left.
  bool reap_group_members() const {
    bool left = false;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t member = static_cast<pid_t>(std::stol(name));
      if (member == pid_) continue;
      // Read with the plain calls: a process that ends meanwhile fails the read (ESRCH), which
      // the standard streams would throw.
      std::string text(512, '\0');
      const int stat_fd = ::open((it->path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
      const ssize_t got = stat_fd >= 0 ? ::read(stat_fd, text.data(), text.size()) : -1;
      if (stat_fd >= 0) ::close(stat_fd);
      if (got <= 0) continue;
      text.resize(static_cast<std::size_t>(got));
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      // After the name: state, parent, group.
      std::istringstream fields(text.substr(close + 1));
      char state = 0;
      pid_t parent = 0, group = 0;
      if (!(fields >> state >> parent >> group) || group != pid_) continue;
      if (parent == ::getpid() && ::waitpid(member, nullptr, WNOHANG) == member) continue;
      left = true;
    }
    return left;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// One connection to the automation channel, reading JSON lines.
class Connection {
 public:
  explicit Connection(const fs::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void send(const json& request) {
    const std::string line = request.dump() + "\n";
    ASSERT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }
  // Sends `request` where the channel may have ended already; whether all of it went.
  bool try_send(const json& request) {
    const std::string line = request.dump() + "\n";
    return ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }
  // The next line, or nothing at the end of the stream or after the deadline.
  std::optional<json> next(std::chrono::seconds deadline = std::chrono::seconds(30 * kSanitizerSlowdown)) {
    const auto until = Clock::now() + deadline;
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        const std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd descriptor{fd_, POLLIN, 0};
      if (::poll(&descriptor, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  // The answer with this id; events and other answers met on the way are kept.
  std::optional<json> answer(int id) {
    if (auto kept = answers_.find(id); kept != answers_.end()) {
      json line = std::move(kept->second);
      answers_.erase(kept);
      return line;
    }
    for (;;) {
      auto line = next();
      if (!line) return std::nullopt;
      if (line->contains("event")) {
        events_.push_back(*line);
        continue;
      }
      if (line->contains("channel")) {
        messages_.push_back(*line);
        continue;
      }
      const json line_id = line->value("id", json());
      if (line_id == json(id)) return line;
      if (line_id.is_number_integer()) answers_[line_id.get<int>()] = std::move(*line);
    }
  }
  std::optional<json> call(int id, const std::string& command, const json& args) {
    send({{"id", id}, {"cmd", command}, {"args", args}});
    return answer(id);
  }
  std::vector<json>& events() { return events_; }
  // Messages of opened channels ({"channel":K,"message":...}), in their order.
  std::vector<json>& messages() { return messages_; }
  // Reads on until `done` holds for the channel messages, or the deadline passes.
  template <class Done>
  bool read_until(Done done, std::chrono::seconds deadline) {
    const auto until = Clock::now() + deadline;
    while (!done(messages_)) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      auto line = next(std::max(left, std::chrono::seconds(1)));
      if (!line) return done(messages_);
      if (line->contains("event")) {
        events_.push_back(*line);
      } else if (line->contains("channel")) {
        messages_.push_back(*line);
      }
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::string buffer_;
  std::vector<json> events_;
  std::vector<json> messages_;
  std::map<int, json> answers_;  // answers read while waiting for another one
};

[[maybe_unused]] std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The local server's port as the program answers it (request id 1); 0 when it does not.
inline std::uint16_t local_server_port_of(Connection& connection) {
  auto answer = connection.call(1, "local_server_port", json::object());
  if (!answer || !(*answer)["result"].is_number_unsigned()) return 0;
  return (*answer)["result"].get<std::uint16_t>();
}

class VellumoEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Processes orphaned by the program come to us, so Program can reap them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vellumo-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* folder : {"home", "data", "state", "config", "cache", "bin", "system"}) {
      fs::create_directories(root_ / folder);
    }
    // The folders that hold sockets (the automation channel's, the single-instance guard's) are
    // short whatever TMPDIR is, so their paths stay within a socket address.
    short_root_ = vellumo::tests::make_socket_folder("ve-");
    ASSERT_FALSE(short_root_.empty());
    for (const fs::path& folder : {sockets_folder(), runtime_folder()}) {
      fs::create_directories(folder);
      ::chmod(folder.c_str(), 0700);
    }
    // A Blender on PATH, as on a machine with Debian's package installed: no outcome may depend
    // on it. It answers the version probe like the real one and records any other start.
    const fs::path blender = root_ / "bin" / "blender";
    std::ofstream(blender) << "#!/bin/sh\n"
                              "if [ \"$1\" = --version ]; then echo 'Blender 3.4.1'; exit 0; fi\n"
                              "echo \"$@\" >> '" << (root_ / "bin" / "blender-started").string() << "'\n"
                              "exit 0\n";
    fs::permissions(blender, fs::perms::owner_all);
  }
  void TearDown() override {
    if (HasFailure()) print_program_logs();
    if (!root_.empty()) fs::remove_all(root_);
    if (!short_root_.empty()) fs::remove_all(short_root_);
  }

  // XDG_RUNTIME_DIR of the program under test, and the folder of the automation socket.
  fs::path runtime_folder() const { return short_root_ / "r"; }
  fs::path sockets_folder() const { return short_root_ / "s"; }

  std::map<std::string, std::string> environment() const {
    return {{"HOME", (root_ / "home").string()},        {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_STATE_HOME", (root_ / "state").string()}, {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_CACHE_HOME", (root_ / "cache").string()}, {"VELLUMO_CREDENTIAL_BACKEND", "file"},
            {"XDG_RUNTIME_DIR", runtime_folder().string()}, {"PATH", path_with_fake_blender()},
            // The Blender search sees only what a test gives it: not the machine's disk, PATH or processes.
            {"VELLUMO_BLENDER_SYSTEM_PREFIX", (root_ / "system").string()}, {"VELLUMO_BLENDER_SEARCH_PATH", ""},
            {"VELLUMO_BLENDER_PROCESS_SCOPE", root_.string()}};
  }
  std::string path_with_fake_blender() const {
    const char* path = std::getenv("PATH");
    return (root_ / "bin").string() + ":" + (path != nullptr && *path != '\0' ? path : "/usr/bin:/bin");
  }
  // The automation channel's socket, and the test environment that turns the channel on.
  fs::path automation_socket() const { return sockets_folder() / "automation.sock"; }
  std::map<std::string, std::string> automation_environment() const {
    auto env = environment();
    env["VELLUMO_AUTOMATION_SOCKET"] = automation_socket().string();
    return env;
  }

  // Waits until the running program's automation channel accepts a connection.
  std::unique_ptr<Connection> open_channel(Program& program) const {
    const fs::path socket_path = automation_socket();
    const auto until = Clock::now() + kStartDeadline;
    while (program.running() && Clock::now() < until) {
      if (fs::exists(socket_path)) {
        auto connection = std::make_unique<Connection>(socket_path);
        if (connection->connected()) return connection;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    return nullptr;
  }
  // The channel of the image a restart started, once the old image's has ended: a connection
  // that answers. One made while the old image's channel was closing is ended, before it could
  // take the question (the old image's listener closed after the connection reached it) or
  // unanswered, and is made again.
  std::unique_ptr<Connection> open_channel_after_restart(Program& program) const {
    const auto until = Clock::now() + kStartDeadline;
    while (Clock::now() < until) {
      auto connection = open_channel(program);
      if (!connection) return nullptr;
      if (connection->try_send({{"id", 1}, {"cmd", "local_server_port"}, {"args", json::object()}})) {
        const auto answer = connection->answer(1);
        if (answer && (*answer)["result"].is_number_unsigned() && (*answer)["result"] != 0) return connection;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    return nullptr;
  }
  fs::path log_file() const { return root_ / "data" / "Tovra" / "data" / "logs" / "app-2.1.25.log"; }
  // A failed test shows the end of each log its programs wrote (their folder goes with the test):
  // where a start stalled or a step failed is read there.
  void print_program_logs() const {
    constexpr std::size_t kShownLines = 200;
    std::error_code error;
    for (fs::directory_iterator it(log_file().parent_path(), error), end; !error && it != end; it.increment(error)) {
      if (!it->is_regular_file()) continue;
      std::vector<std::string> lines;
      std::ifstream in(it->path());
      for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
      const std::size_t from = lines.size() > kShownLines ? lines.size() - kShownLines : 0;
      std::fprintf(stderr, "--- %s (%zu lines, the last %zu shown)\n", it->path().c_str(), lines.size(), lines.size() - from);
      for (std::size_t i = from; i < lines.size(); ++i) std::fprintf(stderr, "%s\n", lines[i].c_str());
      std::fprintf(stderr, "--- end of %s\n", it->path().filename().c_str());
    }
  }

  fs::path root_;
  fs::path short_root_;  // the socket folders: see SetUp
};

}  // namespace
