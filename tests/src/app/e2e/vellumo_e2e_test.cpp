// Starts the real program in a private home and drives it through the automation channel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/prctl.h>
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

#include "tests/fakes/services_api/fake_services_api.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// GET /health on the local server's port; the whole answer (head and body).
std::string local_server_health(std::uint16_t port) {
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
std::string local_server_request(std::uint16_t port, const std::string& request) {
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

constexpr auto kStartDeadline = std::chrono::seconds(60);
constexpr auto kExitDeadline = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr auto kGroupEndDeadline = std::chrono::seconds(10);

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
  ~Program() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!status_) ::waitpid(pid_, nullptr, 0);
    const auto until = Clock::now() + kGroupEndDeadline;
    while (Clock::now() < until) {
      while (::waitpid(-pid_, nullptr, WNOHANG) > 0) {
      }
      if (::kill(-pid_, 0) != 0) break;
      ::kill(-pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool started() const { return pid_ > 0; }
  bool running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return false;
    }
    return true;
  }
  void signal(int number) { ::kill(pid_, number); }
  // The exit status, or nothing when the program did not end in time.
  std::optional<int> wait_exit(std::chrono::seconds deadline) {
    const auto until = Clock::now() + deadline;
    while (running()) {
      if (Clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(kPollInterval);
    }
    if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    return 128 + WTERMSIG(*status_);
  }

 private:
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
  // The next line, or nothing at the end of the stream or after the deadline.
  std::optional<json> next(std::chrono::seconds deadline = std::chrono::seconds(30)) {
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
    for (;;) {
      auto line = next();
      if (!line) return std::nullopt;
      if (line->contains("event")) {
        events_.push_back(*line);
        continue;
      }
      if (line->value("id", json()) == json(id)) return line;
    }
  }
  std::optional<json> call(int id, const std::string& command, const json& args) {
    send({{"id", id}, {"cmd", command}, {"args", args}});
    return answer(id);
  }
  std::vector<json>& events() { return events_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  std::vector<json> events_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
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
    for (const char* folder : {"home", "data", "state", "config", "cache", "sockets"}) fs::create_directories(root_ / folder);
    ::chmod((root_ / "sockets").c_str(), 0700);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::map<std::string, std::string> environment() const {
    return {{"HOME", (root_ / "home").string()},        {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_STATE_HOME", (root_ / "state").string()}, {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_CACHE_HOME", (root_ / "cache").string()}, {"VELLUMO_CREDENTIAL_BACKEND", "file"}};
  }
  // Waits for the automation channel of a starting program and connects to it.
  static std::unique_ptr<Connection> open_channel(Program& program, const fs::path& socket_path) {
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
  fs::path log_file() const { return root_ / "data" / "Tovra" / "data" / "logs" / "app-2.1.25.log"; }

  fs::path root_;
};

TEST_F(VellumoEndToEnd, InstallerFlagsEndAtOnceWithoutAWindow) {
  for (const char* flag : {"--install-lineage-stage-msi", "--install-lineage-commit-msi", "--install-lineage-commit-nsis"}) {
    Program program({flag}, environment(), {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait_exit(kExitDeadline), 0) << flag;
  }
  EXPECT_FALSE(fs::exists(root_ / "data" / "Tovra")) << "nothing started";
}

TEST_F(VellumoEndToEnd, CommandsThroughTheAutomationChannel) {
  const fs::path socket_path = root_ / "sockets" / "automation.sock";
  auto env = environment();
  env["VELLUMO_AUTOMATION_SOCKET"] = socket_path.string();
  Program program({}, env);
  ASSERT_TRUE(program.started());

  // The channel takes connections once the set-up hook has returned.
  std::unique_ptr<Connection> connected;
  const auto until = Clock::now() + kStartDeadline;
  while (program.running() && Clock::now() < until) {
    if (fs::exists(socket_path)) {
      connected = std::make_unique<Connection>(socket_path);
      if (connected->connected()) break;
      connected.reset();
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  ASSERT_TRUE(connected) << "the channel did not open";
  Connection& connection = *connected;
  struct stat socket_status {};
  ASSERT_EQ(::stat(socket_path.c_str(), &socket_status), 0);
  EXPECT_EQ(socket_status.st_mode & 0777, 0600u);
  struct stat folder_status {};
  ASSERT_EQ(::stat((root_ / "sockets").c_str(), &folder_status), 0);
  EXPECT_EQ(folder_status.st_mode & 0777, 0700u);

  const std::string data_folder = (root_ / "data" / "Tovra" / "data").string();

  auto configuration = connection.call(1, "get_app_configurations", json::object());
  ASSERT_TRUE(configuration);
  EXPECT_EQ(*configuration, json({{"id", 1}, {"ok", true}, {"result", {{"data_folder", data_folder}}}}));

  auto token = connection.call(2, "app_token", json::object());
  ASSERT_TRUE(token);
  ASSERT_TRUE((*token)["result"].is_string());
  EXPECT_EQ((*token)["result"].get<std::string>().size(), 32u);

  // The local server listens on the port the command answers (1337, or a fall-back port).
  auto port = connection.call(3, "local_server_port", json::object());
  ASSERT_TRUE(port);
  ASSERT_TRUE((*port)["result"].is_number_unsigned()) << port->dump();
  std::string health = local_server_health((*port)["result"].get<std::uint16_t>());
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
  EXPECT_TRUE(health.ends_with(R"({"status":"ok","service":"vellumo-local"})")) << health;
  EXPECT_EQ(connection.call(4, "App_token", json::object()),
            json({{"id", 4}, {"ok", false}, {"error", "Command App_token not found"}}));
  EXPECT_EQ(connection.call(5, "change_app_data_folder", {{"newDataFolder", 7}}),
            json({{"id", 5},
                  {"ok", false},
                  {"error",
                   "invalid args `newDataFolder` for command `change_app_data_folder`: invalid type: integer `7`, "
                   "expected a string"}}));

  // Move the data folder, then read it back.
  const fs::path moved = root_ / "moved-data";
  EXPECT_EQ(connection.call(6, "change_app_data_folder", {{"newDataFolder", moved.string()}}),
            json({{"id", 6}, {"ok", true}, {"result", nullptr}}));
  EXPECT_EQ(connection.call(7, "get_tovra_data_folder_path", json::object()),
            json({{"id", 7}, {"ok", true}, {"result", moved.string()}}));
  EXPECT_TRUE(fs::exists(moved / "logs" / "app-2.1.25.log"));
  EXPECT_EQ(read_file(root_ / "data" / "Tovra" / "settings.json"), json({{"data_folder", moved.string()}}).dump());

  // SIGTERM runs the exit sequence: the window hears "app-shutting-down" and the log says so.
  program.signal(SIGTERM);
  bool shutting_down = false;
  for (const auto& event : connection.events()) shutting_down |= event["event"] == "app-shutting-down";
  while (!shutting_down) {
    auto line = connection.next();
    if (!line) break;
    connection.events().push_back(*line);
    shutting_down = line->value("event", "") == "app-shutting-down" && (*line)["payload"].is_null();
  }
  EXPECT_TRUE(shutting_down);
  // Log records reach the window (and so the channel) as "log://log" events.
  bool logged = false;
  for (const auto& event : connection.events()) {
    if (event.value("event", "") != "log://log") continue;
    logged |= event["payload"].value("message", "").find("Copying data from") != std::string::npos &&
              event["payload"].value("level", 0) == 3;
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  EXPECT_NE(read_file(log_file()).find("App cleanup completed"), std::string::npos);
  EXPECT_FALSE(fs::exists(socket_path)) << "the socket is removed at exit";
}

// base64url without padding.
std::string base64url(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

TEST_F(VellumoEndToEnd, StoredSessionSurvivesARestartEncrypted) {
  const fs::path socket_path = root_ / "sockets" / "automation.sock";
  auto env = environment();
  env["VELLUMO_AUTOMATION_SOCKET"] = socket_path.string();
  const std::string payload = base64url(R"({"sub":"user-e2e","session_id":"session-e2e","email":"e2e@example.test"})");
  const std::string signature = "c2lnbmF0dXJlLW9mLXRoZS1lMmUtc2Vzc2lvbg";
  const std::string session = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + payload + "." + signature;

  {
    Program program({}, env);
    ASSERT_TRUE(program.started());
    auto connection = open_channel(program, socket_path);
    ASSERT_TRUE(connection) << "the channel did not open";
    EXPECT_EQ(connection->call(1, "get_session_token", json::object()),
              json({{"id", 1}, {"ok", true}, {"result", nullptr}}));
    // No session: no launch ticket.
    auto refused = connection->call(2, "begin_vudod_launch", json::object());
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["result"]["ok"], false) << refused->dump();
    EXPECT_EQ(connection->call(3, "set_session_token", {{"token", session}}),
              json({{"id", 3}, {"ok", true}, {"result", nullptr}}));
    EXPECT_EQ(connection->call(4, "get_session_token", json::object()),
              json({{"id", 4}, {"ok", true}, {"result", session}}));
    // A signed-in session gives a launch ticket "<epoch>.<64 hex digits>".
    auto launch = connection->call(5, "begin_vudod_launch", json::object());
    ASSERT_TRUE(launch);
    EXPECT_EQ((*launch)["result"]["ok"], true) << launch->dump();
    const std::string ticket = (*launch)["result"].value("launch", "");
    const auto dot = ticket.find('.');
    ASSERT_NE(dot, std::string::npos) << ticket;
    EXPECT_EQ(ticket.size() - dot - 1, 64u) << ticket;
    EXPECT_EQ(connection->call(6, "revoke_relay_key", {{"key", "not-a-key"}}),
              json({{"id", 6}, {"ok", true}, {"result", false}}));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  }
  {
    Program program({}, env);
    ASSERT_TRUE(program.started());
    auto connection = open_channel(program, socket_path);
    ASSERT_TRUE(connection) << "the channel did not open after the restart";
    EXPECT_EQ(connection->call(1, "get_session_token", json::object()),
              json({{"id", 1}, {"ok", true}, {"result", session}}));
    EXPECT_EQ(connection->call(2, "clear_session_token", json::object()),
              json({{"id", 2}, {"ok", true}, {"result", nullptr}}));
    EXPECT_EQ(connection->call(3, "get_session_token", json::object()),
              json({{"id", 3}, {"ok", true}, {"result", nullptr}}));
    EXPECT_EQ(connection->call(4, "set_session_token", {{"token", session}}),
              json({{"id", 4}, {"ok", true}, {"result", nullptr}}));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  }
  // The store keeps the session encrypted: neither the token nor its claims appear in any file.
  bool store_written = false;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file()) continue;
    store_written |= entry.path().filename() == "secrets.vezivuzare";
    const std::string text = read_file(entry.path());
    EXPECT_EQ(text.find(payload), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(signature), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("session-e2e"), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(store_written);
}

// The helper program run from a shell: its standard output and exit status ("#<status>").
std::string run_helper(const std::string& endpoint) {
  const std::string command = std::string("'") + KERROWIN_PROGRAM + "' '" + endpoint + "'; echo \"#$?\"";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "re"), ::pclose);
  std::string text;
  char chunk[512];
  while (pipe && std::fgets(chunk, sizeof chunk, pipe.get()) != nullptr) text += chunk;
  return text;
}

// A stand-in agent process: a shell that runs the helper each time it reads a line, so the
// helper's parent is the agent.
class FakeAgent {
 public:
  explicit FakeAgent(const std::string& endpoint) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const std::string script =
          std::string("while read line; do '") + KERROWIN_PROGRAM + "' '" + endpoint + "'; echo \"#$?\"; done";
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // also here: no window where the group does not exist yet
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~FakeAgent() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      // The shell and a helper it may be running.
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      while (::waitpid(-pid_, nullptr, WNOHANG) > 0) {
      }
    }
    if (from_ >= 0) ::close(from_);
  }
  pid_t pid() const { return pid_; }
  // Runs the helper once: what it printed, then "#<exit status>".
  std::string run_helper() {
    if (::write(to_, "go\n", 3) != 3) return {};
    std::string text;
    char c;
    while (::read(from_, &c, 1) == 1) {
      text.push_back(c);
      if (c == '\n' && text.find('#') != std::string::npos) break;
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

TEST_F(VellumoEndToEnd, HelperInTheAgentReceivesTheRelayKey) {
  const fs::path socket_path = root_ / "sockets" / "automation.sock";
  auto env = environment();
  env["VELLUMO_AUTOMATION_SOCKET"] = socket_path.string();
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program, socket_path);
  ASSERT_TRUE(connection) << "the channel did not open";

  const std::string session = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              base64url(R"({"sub":"user-helper","session_id":"session-helper"})") + ".c2ln";
  EXPECT_EQ(connection->call(1, "set_session_token", {{"token", session}}),
            json({{"id", 1}, {"ok", true}, {"result", nullptr}}));
  auto port = connection->call(2, "local_server_port", json::object());
  ASSERT_TRUE(port && (*port)["result"].is_number_unsigned()) << (port ? port->dump() : "");
  const auto bound_port = (*port)["result"].get<std::uint16_t>();
  auto launch = connection->call(3, "begin_vudod_launch", json::object());
  ASSERT_TRUE(launch && (*launch)["result"]["ok"] == true) << (launch ? launch->dump() : "");

  // The agent's home sends its model requests to this program's local server.
  const fs::path home = root_ / "vudod-home";
  fs::create_directories(home);
  const std::string base = "http://127.0.0.1:" + std::to_string(bound_port);
  std::ofstream(home / "config.toml") << "model_provider = \"vellumo\"\n"
                                      << "chatgpt_base_url = \"" << base << "/chatgpt-unsupported\"\n"
                                      << "[model_providers.vellumo]\nbase_url = \"" << base << "/v1\"\n";
  const std::string endpoint = "\\\\.\\pipe\\vellumo-kerrowin-e2e-" + std::to_string(::getpid());
  FakeAgent agent(endpoint);
  ASSERT_GT(agent.pid(), 0);

  auto started = connection->call(4, "start_kerrowin_listener",
                                  {{"vudodHome", home.string()},
                                   {"vudodPid", agent.pid()},
                                   {"scopedTokenCommand", {{"command", KERROWIN_PROGRAM}, {"args", {endpoint}}}},
                                   {"launch", (*launch)["result"]["launch"]}});
  ASSERT_TRUE(started);
  ASSERT_EQ((*started)["result"]["ok"], true) << started->dump();
  const std::string listener_id = (*started)["result"]["listenerId"].get<std::string>();

  // The helper started by the agent prints the relay key; the listener may still be coming up.
  std::string answer;
  const auto until = Clock::now() + std::chrono::seconds(10);
  do {
    answer = agent.run_helper();
  } while (answer.find("#0") == std::string::npos && Clock::now() < until);
  ASSERT_NE(answer.find("#0"), std::string::npos) << answer;
  const std::string key = answer.substr(0, answer.find('\n'));
  EXPECT_EQ(std::count(key.begin(), key.end(), '.'), 2) << "a relay key has three segments";

  // A helper outside the agent's ancestry gets nothing.
  const std::string outsider = run_helper(endpoint);
  EXPECT_EQ(outsider.find(key), std::string::npos);
  EXPECT_EQ(outsider.find("#0"), std::string::npos) << outsider;

  EXPECT_EQ(connection->call(5, "stop_kerrowin_listener", {{"listenerId", listener_id}}),
            json({{"id", 5}, {"ok", true}, {"result", {{"error", nullptr}, {"ok", true}}}}));
  // The stopped listener's key is revoked.
  EXPECT_EQ(connection->call(6, "revoke_relay_key", {{"key", key}}),
            json({{"id", 6}, {"ok", true}, {"result", false}}));

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  EXPECT_EQ(read_file(log_file()).find(key), std::string::npos) << "the key is never logged";
}

TEST_F(VellumoEndToEnd, NoChannelWithoutTheVariable) {
  Program program({}, environment(), {"VELLUMO_AUTOMATION_SOCKET"});
  ASSERT_TRUE(program.started());
  // The log file is opened by the set-up hook.
  const auto until = Clock::now() + kStartDeadline;
  while (!fs::exists(log_file()) && program.running() && Clock::now() < until) {
    std::this_thread::sleep_for(kPollInterval);
  }
  ASSERT_TRUE(program.running());
  EXPECT_TRUE(fs::is_empty(root_ / "sockets"));
  program.signal(SIGINT);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  EXPECT_TRUE(fs::is_empty(root_ / "sockets"));
}

// The agent's model request through the local server to a fake services API: the relay key is
// exchanged for a minted token, a stream that ends early leaves its turn stop for the front end.
TEST_F(VellumoEndToEnd, AnAgentsModelRequestIsRelayedWithTheMintedToken) {
  using vellumo::tests::fakes::FakeServicesApi;
  using vellumo::tests::fakes::ServicesAnswer;
  FakeServicesApi fake;
  fake.enqueue(FakeServicesApi::kResponsesPath,
               ServicesAnswer::sse({"event: response.created\ndata: {\"type\":\"response.created\"}\n\n"}));
  const fs::path socket_path = root_ / "sockets" / "automation.sock";
  auto env = environment();
  env["VELLUMO_AUTOMATION_SOCKET"] = socket_path.string();
  env["VELLUMO_API_BASE_URL"] = fake.base_url();
  env["VELLUMO_SERVICES_API_BASE_URL"] = fake.base_url();
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program, socket_path);
  ASSERT_TRUE(connection) << "the channel did not open";

  const std::string session = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              base64url(R"({"sub":"user-relay","session_id":"session-relay"})") + ".c2ln";
  EXPECT_EQ(connection->call(1, "set_session_token", {{"token", session}}),
            json({{"id", 1}, {"ok", true}, {"result", nullptr}}));
  auto port = connection->call(2, "local_server_port", json::object());
  ASSERT_TRUE(port && (*port)["result"].is_number_unsigned()) << (port ? port->dump() : "");
  const auto bound_port = (*port)["result"].get<std::uint16_t>();
  auto launch = connection->call(3, "begin_vudod_launch", json::object());
  ASSERT_TRUE(launch && (*launch)["result"]["ok"] == true) << (launch ? launch->dump() : "");

  const fs::path home = root_ / "vudod-home";
  fs::create_directories(home);
  const std::string base = "http://127.0.0.1:" + std::to_string(bound_port);
  std::ofstream(home / "config.toml") << "model_provider = \"vellumo\"\n"
                                      << "chatgpt_base_url = \"" << base << "/chatgpt-unsupported\"\n"
                                      << "[model_providers.vellumo]\nbase_url = \"" << base << "/v1\"\n";
  const std::string endpoint = "\\\\.\\pipe\\vellumo-kerrowin-relay-" + std::to_string(::getpid());
  FakeAgent agent(endpoint);
  ASSERT_GT(agent.pid(), 0);
  auto started = connection->call(4, "start_kerrowin_listener",
                                  {{"vudodHome", home.string()},
                                   {"vudodPid", agent.pid()},
                                   {"scopedTokenCommand", {{"command", KERROWIN_PROGRAM}, {"args", {endpoint}}}},
                                   {"launch", (*launch)["result"]["launch"]}});
  ASSERT_TRUE(started);
  ASSERT_EQ((*started)["result"]["ok"], true) << started->dump();
  std::string answer;
  const auto until = Clock::now() + std::chrono::seconds(10);
  do {
    answer = agent.run_helper();
  } while (answer.find("#0") == std::string::npos && Clock::now() < until);
  ASSERT_NE(answer.find("#0"), std::string::npos) << answer;
  const std::string key = answer.substr(0, answer.find('\n'));

  const std::string body = R"({"model":"m","input":[],"stream":true})";
  const std::string relayed = local_server_request(
      bound_port, "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
                      "\r\nx-vellumo-turn-id: turn-e2e\r\ncontent-type: application/json\r\ncontent-length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_NE(relayed.find("HTTP/1.1 200"), std::string::npos) << relayed;
  EXPECT_NE(relayed.find("response.created"), std::string::npos) << relayed;
  auto seen = fake.requests_to(FakeServicesApi::kResponsesPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + fake.minted_token(1));
  EXPECT_EQ(seen[0].header("x-vellumo-turn-id"), "turn-e2e");

  EXPECT_EQ(connection->call(5, "take_recorded_agent_turn_stop", {{"turnId", "turn-e2e"}}),
            json({{"id", 5}, {"ok", true}, {"result", {{"code", "gateway_stream_failed"}}}}));
  EXPECT_EQ(connection->call(6, "take_recorded_agent_turn_stop", {{"turnId", "turn-e2e"}}),
            json({{"id", 6}, {"ok", true}, {"result", nullptr}}));
  auto registered = connection->call(
      7, "register_provider_config",
      {{"request",
        {{"provider", "e2e-provider"}, {"api_key", "sk-provider-secret"}, {"base_url", nullptr},
         {"custom_headers", json::array()}, {"models", {"m-1"}}}}});
  ASSERT_TRUE(registered);
  EXPECT_EQ((*registered)["ok"], true) << registered->dump();
  auto listed = connection->call(8, "list_provider_configs", json::object());
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->dump().find("e2e-provider"), std::string::npos) << listed->dump();

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  const std::string log = read_file(log_file());
  EXPECT_NE(log.find("[api-base] broker (compile-time) and chat proxy (runtime) agree: " + fake.base_url()),
            std::string::npos);
  for (const std::string& secret : {key, fake.minted_token(1), session, std::string("sk-provider-secret")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log";
  }
}

}  // namespace
