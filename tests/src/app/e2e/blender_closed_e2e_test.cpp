// A new user's normal state through the real program: no Blender runs and nothing listens on
// the bridge port. Every checkpoint command and the agent's Blender route answer within two
// seconds, one by one and four at once, and every error names Blender and what to do. The same
// with Blender open and our extension not listening, which names that diagnosis; and a launch
// of the program's own, which the route waits for.
#include <future>

#include "tests/fakes/blender_extension/fake_blender_extension.h"
#include "tests/fakes/loopback/loopback_socket.h"
#include "tests/src/app/e2e/e2e_harness.h"

namespace {

constexpr auto kQuick = std::chrono::milliseconds(2000 * kSanitizerSlowdown);
// The bridge's own text for a refused port.
constexpr const char* kBlenderTextStart = "Cannot reach Blender at 127.0.0.1:";
constexpr const char* kBlenderTextEnd = "Start Blender 4.2+ with the vellumo extension enabled.";

struct Timed {
  std::optional<json> answer;
  std::chrono::milliseconds took{0};
};

// The error text of an answer, or its result dumped when it has none.
std::string error_of(const std::optional<json>& answer) {
  if (!answer) return "(no answer)";
  if (answer->contains("error") && (*answer)["error"].is_string()) return (*answer)["error"].get<std::string>();
  return answer->dump();
}

bool names_blender(const std::string& text) {
  return text.rfind(kBlenderTextStart, 0) == 0 && text.ends_with(kBlenderTextEnd);
}

// The agent's POST /v1/blender with one command; the answer's body.
json post_blender(std::uint16_t port, const json& command) {
  const std::string body = command.dump();
  const std::string raw = local_server_request(
      port, "POST /v1/blender HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  const auto split = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 200", 0) != 0 || split == std::string::npos) return json{{"raw", raw}};
  return json::parse(raw.substr(split + 4), nullptr, false);
}

// The checkpoint commands a front end sends at start: the current project answers null, the
// others an error.
struct CheckpointCommand {
  const char* command;
  json args;
  bool null_result;
};
const std::vector<CheckpointCommand>& checkpoint_commands() {
  static const std::vector<CheckpointCommand> commands = {
      {"checkpoints_current_project", json::object(), true},
      {"checkpoints_history", json::object(), false},
      {"checkpoints_snapshot", {{"prompt", "turn"}, {"executedCode", json::array()}}, false},
      {"checkpoints_keep_variation", {{"setId", "set-1"}, {"keptId", "kept-1"}}, false},
  };
  return commands;
}

// Each checkpoint command in turn (ids from `first_id`) answers within `bound`: null, or an
// error whose text `named` accepts.
void expect_checkpoint_commands_answer(Connection& connection, int first_id, std::chrono::milliseconds bound,
                                       bool (*named)(const std::string&)) {
  int id = first_id;
  for (const auto& c : checkpoint_commands()) {
    SCOPED_TRACE(c.command);
    const auto started = Clock::now();
    auto answer = connection.call(id++, c.command, c.args);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(answer);
    EXPECT_LT(took, bound);
    if (c.null_result) {
      EXPECT_TRUE(answer->contains("result") && (*answer)["result"].is_null()) << answer->dump();
    } else {
      EXPECT_TRUE(named(error_of(answer))) << answer->dump();
    }
  }
}

// The agent's route with a reading and a scene-changing command: each answers an error whose
// message `named` accepts within `bound`.
void expect_route_refuses(std::uint16_t port, std::chrono::milliseconds bound, bool (*named)(const std::string&)) {
  for (const char* type : {"get_scene_info", "execute_code"}) {
    SCOPED_TRACE(type);
    const auto started = Clock::now();
    const json reply = post_blender(port, {{"type", type}, {"params", json::object()}});
    EXPECT_LT(Clock::now() - started, bound);
    EXPECT_EQ(reply.value("status", ""), "error") << reply.dump();
    EXPECT_TRUE(named(reply.value("message", ""))) << reply.dump();
  }
}

TEST_F(VellumoEndToEnd, BlenderClosedEveryCheckpointCommandAndTheAgentRouteAnswerAtOnceNamingBlender) {
  auto env = automation_environment();
  env["VELLUMO_BLENDER_BRIDGE_PORT"] = std::to_string(vellumo::tests::fakes::unused_loopback_port());
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  const std::uint16_t port = local_server_port_of(*connection);
  ASSERT_NE(port, 0);

  expect_checkpoint_commands_answer(*connection, 10, kQuick, names_blender);

  // Four at once, as a front end that opens its panels together: all of them within the bound.
  const auto together = Clock::now();
  const auto& cases = checkpoint_commands();
  for (std::size_t i = 0; i < cases.size(); ++i) connection->send({{"id", 100 + i}, {"cmd", cases[i].command}, {"args", cases[i].args}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto answer = connection->answer(static_cast<int>(100 + i));
    ASSERT_TRUE(answer) << cases[i].command;
    if (!cases[i].null_result) {
      EXPECT_TRUE(names_blender(error_of(answer))) << answer->dump();
    }
  }
  EXPECT_LT(Clock::now() - together, kQuick);

  // The agent's route: a refused port with no Blender process at all is not retried for minutes.
  expect_route_refuses(port, kQuick, names_blender);

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  const std::string log = read_file(log_file());
  EXPECT_EQ(log.find("managed_owner_unobservable"), std::string::npos);
}

// The refused port's text when a Blender of 4.2 or later runs without our extension listening.
constexpr const char* kNotEnabledEnd =
    "Blender is running, but the vellumo extension is not listening (extension_not_enabled): enable the vellumo "
    "extension in Blender's preferences, or restart Blender.";
constexpr const char* kBusyText = "Blender bridge is busy with another command; retry after it finishes";
constexpr auto kWithinBound = std::chrono::milliseconds(3000 * kSanitizerSlowdown);

bool names_not_enabled(const std::string& text) {
  return text.rfind(kBlenderTextStart, 0) == 0 && text.ends_with(kNotEnabledEnd);
}

// Starts `program` with no arguments as a child of the test; its id.
pid_t start_process(const fs::path& program) {
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp) != 0) return -1;
  return pid;
}

// Ends every process that runs the executable at `path` (the program's own launches outlive it,
// as the user's Blender does), and reaps those that are ours.
void end_processes_of(const fs::path& path) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) != path || error) continue;
    const pid_t pid = std::stoi(entry.path().filename().string());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST_F(VellumoEndToEnd, BlenderOpenWithoutOurExtensionAnswersAtOnceAndOurOwnLaunchIsWaitedFor) {
  // How long after its start a Blender counts as being launched (the budget stays 120 s).
  const auto window = std::chrono::seconds(6 * kSanitizerSlowdown);
  const fs::path folder = root_ / "home" / "blender-4.2.3-linux-x64";
  fs::create_directories(folder);
  const fs::path blender = folder / "blender";
  fs::copy_file(FAKE_BLENDER_PATH, blender);
  struct EndedAtTheEnd {
    fs::path path;
    ~EndedAtTheEnd() { end_processes_of(path); }
  } ended{blender};
  // A plain start stays open as Blender's window does; the version probe and the extension
  // commands end.
  std::ofstream(folder / "fake_blender.json") << R"({"version_output": "Blender 4.2.3\n", "hang_on": [""]})";
  // The user's Blender, opened before the program and never given our extension.
  const pid_t users_blender = start_process(blender);
  ASSERT_GT(users_blender, 0);
  const auto opened_at = Clock::now();

  const std::uint16_t bridge_port = vellumo::tests::fakes::unused_loopback_port();
  auto env = automation_environment();
  env["VELLUMO_BLENDER_BRIDGE_PORT"] = std::to_string(bridge_port);
  env["VELLUMO_BLENDER_LAUNCH_WINDOW_SECS"] = std::to_string(window.count());
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  const std::uint16_t port = local_server_port_of(*connection);
  ASSERT_NE(port, 0);

  // Open for longer than a launch takes: nothing will open the port by waiting.
  std::this_thread::sleep_until(opened_at + window + std::chrono::seconds(1));
  auto status = connection->call(2, "get_blender_status", json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["result"].value("diagnosis", ""), "extension_not_enabled") << status->dump();

  expect_checkpoint_commands_answer(*connection, 10, kWithinBound, names_not_enabled);
  expect_route_refuses(port, kWithinBound, names_not_enabled);

  // The program opens Blender itself: the agent's route waits for its bridge.
  auto launched = connection->call(30, "open_blender", json::object());
  ASSERT_TRUE(launched);
  ASSERT_EQ((*launched)["ok"], true) << launched->dump();
  const auto asked = Clock::now();
  auto routed = std::async(std::launch::async, [port] {
    return post_blender(port, {{"type", "get_scene_info"}, {"params", json::object()}});
  });
  // Meanwhile the checkpoint panel's questions do not wait for the route's retries.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  connection->send({{"id", 31}, {"cmd", "checkpoints_current_project"}, {"args", json::object()}});
  connection->send({{"id", 32}, {"cmd", "checkpoints_history"}, {"args", json::object()}});
  const auto questions = Clock::now();
  auto current = connection->answer(31);
  auto history = connection->answer(32);
  EXPECT_LT(Clock::now() - questions, kWithinBound);
  ASSERT_TRUE(current && history);
  EXPECT_TRUE(current->contains("result") && (*current)["result"].is_null()) << current->dump();
  EXPECT_EQ(error_of(history), kBusyText) << history->dump();
  EXPECT_EQ(routed.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the route still waits";

  // The launched Blender's extension starts listening, well inside the window.
  std::this_thread::sleep_until(asked + std::chrono::seconds(3));
  vellumo::tests::fakes::FakeBlenderExtension bridge;
  bridge.start(bridge_port);
  ASSERT_EQ(routed.wait_for(window), std::future_status::ready);
  const json reply = routed.get();
  EXPECT_EQ(reply.value("status", ""), "success") << reply.dump();
  EXPECT_EQ(bridge.count("get_scene_info"), 1);
  bridge.stop();

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
}

// The refused port's text when the only Blender running is older than the extension supports.
bool names_too_old(const std::string& text) {
  return text.rfind(kBlenderTextStart, 0) == 0 &&
         text.ends_with("The running Blender 3.4 is older than 4.2 (incompatible_blender_running): start Blender 4.2+ "
                        "with the vellumo extension enabled.");
}

TEST_F(VellumoEndToEnd, ABlenderTooOldOpenedJustNowAnswersAtOnceWithTheDiagnosis) {
  // Debian's Blender, at a path that names no version: only its version probe tells.
  const fs::path folder = root_ / "home" / "usr" / "bin";
  fs::create_directories(folder);
  const fs::path blender = folder / "blender";
  fs::copy_file(FAKE_BLENDER_PATH, blender);
  struct EndedAtTheEnd {
    fs::path path;
    ~EndedAtTheEnd() { end_processes_of(path); }
  } ended{blender};
  std::ofstream(folder / "fake_blender.json") << R"({"version_output": "Blender 3.4.1\n", "hang_on": [""]})";

  // The launch window stays its default (two minutes): the Blender below is well inside it.
  auto env = automation_environment();
  env["VELLUMO_BLENDER_BRIDGE_PORT"] = std::to_string(vellumo::tests::fakes::unused_loopback_port());
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  const std::uint16_t port = local_server_port_of(*connection);
  ASSERT_NE(port, 0);

  // The user opens it a moment before the agent asks; the status already tells what it is.
  const pid_t users_blender = start_process(blender);
  ASSERT_GT(users_blender, 0);
  const auto opened_at = Clock::now();
  std::string diagnosis;
  for (int id = 2; id < 200 && Clock::now() - opened_at < std::chrono::seconds(20); ++id) {
    auto status = connection->call(id, "get_blender_status", json::object());
    ASSERT_TRUE(status);
    diagnosis = (*status)["result"].value("diagnosis", "");
    if (diagnosis == "incompatible_blender_running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(diagnosis, "incompatible_blender_running");
  EXPECT_LT(Clock::now() - opened_at, std::chrono::seconds(30)) << "the Blender is still a young one";

  expect_route_refuses(port, kWithinBound, names_too_old);
  expect_checkpoint_commands_answer(*connection, 300, kWithinBound, names_too_old);

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
}

}  // namespace
