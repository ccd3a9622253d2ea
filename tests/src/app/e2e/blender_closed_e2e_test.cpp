// A new user's normal state through the real program: no Blender runs and nothing listens on
// the bridge port. Every checkpoint command and the agent's Blender route answer within two
// seconds, one by one and four at once, and every error names Blender and what to do.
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

TEST_F(VellumoEndToEnd, BlenderClosedEveryCheckpointCommandAndTheAgentRouteAnswerAtOnceNamingBlender) {
  auto env = automation_environment();
  env["VELLUMO_BLENDER_BRIDGE_PORT"] = std::to_string(vellumo::tests::fakes::unused_loopback_port());
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  auto port_answer = connection->call(1, "local_server_port", json::object());
  ASSERT_TRUE(port_answer && (*port_answer)["result"].is_number_unsigned());
  const auto port = (*port_answer)["result"].get<std::uint16_t>();

  struct Case {
    const char* command;
    json args;
    bool null_result;  // answers null; otherwise an error that names Blender
  };
  const std::vector<Case> cases = {
      {"checkpoints_current_project", json::object(), true},
      {"checkpoints_history", json::object(), false},
      {"checkpoints_snapshot", {{"prompt", "turn"}, {"executedCode", json::array()}}, false},
      {"checkpoints_keep_variation", {{"setId", "set-1"}, {"keptId", "kept-1"}}, false},
  };
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto started = Clock::now();
    auto answer = connection->call(id++, c.command, c.args);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(answer);
    EXPECT_LT(took, kQuick);
    if (c.null_result) {
      EXPECT_TRUE(answer->contains("result") && (*answer)["result"].is_null()) << answer->dump();
    } else {
      EXPECT_TRUE(names_blender(error_of(answer))) << answer->dump();
    }
  }

  // Four at once, as a front end that opens its panels together: all of them within the bound.
  const auto together = Clock::now();
  for (std::size_t i = 0; i < cases.size(); ++i) connection->send({{"id", 100 + i}, {"cmd", cases[i].command}, {"args", cases[i].args}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto answer = connection->answer(static_cast<int>(100 + i));
    ASSERT_TRUE(answer) << cases[i].command;
    if (!cases[i].null_result) EXPECT_TRUE(names_blender(error_of(answer))) << answer->dump();
  }
  EXPECT_LT(Clock::now() - together, kQuick);

  // The agent's route: a refused port with no Blender process at all is not retried for minutes.
  for (const char* type : {"get_scene_info", "execute_code"}) {
    SCOPED_TRACE(type);
    const auto started = Clock::now();
    const json reply = post_blender(port, {{"type", type}, {"params", json::object()}});
    EXPECT_LT(Clock::now() - started, kQuick);
    EXPECT_EQ(reply.value("status", ""), "error") << reply.dump();
    EXPECT_TRUE(names_blender(reply.value("message", ""))) << reply.dump();
  }

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  const std::string log = read_file(log_file());
  EXPECT_EQ(log.find("managed_owner_unobservable"), std::string::npos);
}

}  // namespace
