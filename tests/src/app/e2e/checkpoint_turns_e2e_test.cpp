// The main road of the checkpoints through the real program: eight agent turns against a fake
// Blender scene, each ending with its checkpoint and the preview events in order; a restore the
// agent asks for and the user confirms; the user's own restore; a bisect the agent runs by halving
// with the user's answers; and an exit while Blender holds a capture unanswered.
#include <openssl/sha.h>

#include <fstream>
#include <future>
#include <set>

#include "tests/fakes/blender_extension/fake_blender_extension.h"
#include "tests/fakes/blender_extension/fake_scene.h"
#include "tests/src/app/e2e/e2e_harness.h"

namespace {

using vellumo::tests::fakes::FakeBlenderExtension;
using vellumo::tests::fakes::FakeScene;

// 8 MiB scenes keep eight commits and two restores quick; the capture path does not depend on size.
constexpr std::uint64_t kSceneBytes = 8ull << 20;
// Turn 5 sets this byte: the "broken" scene the bisect looks for.
constexpr std::size_t kMarkerOffset = 4096;
constexpr int kMarker = 77;

// A signed-in session ({"sub":"user-checkpoints","session_id":"session-checkpoints"}), which the
// agent's start needs.
constexpr const char* kSessionToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2VyLWNoZWNrcG9pbnRzIiwic2Vzc2lvbl9pZCI6InNlc3Npb24tY2hlY2twb2ludHMifQ.c2ln";

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

struct HttpAnswer {
  int status = 0;
  json body;
};

// One POST of JSON to the local server, as the agent sends it.
HttpAnswer post(std::uint16_t port, const std::string& path, const json& body) {
  const std::string text = body.dump();
  const std::string raw = local_server_request(
      port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
  HttpAnswer answer;
  if (raw.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::atoi(raw.c_str() + 9);
  const auto split = raw.find("\r\n\r\n");
  if (split != std::string::npos) answer.body = json::parse(raw.substr(split + 4), nullptr, false);
  return answer;
}

class CheckpointTurns : public VellumoEndToEnd {
 protected:
  void SetUp() override {
    VellumoEndToEnd::SetUp();
    user_file_ = root_ / "home" / "art" / "scene.blend";
    fs::create_directories(user_file_.parent_path());
    FakeScene::Options options;
    options.user_file = user_file_;
    options.scene_bytes = kSceneBytes;
    scene_ = std::make_unique<FakeScene>(bridge_, options);
    bridge_.start();
  }
  void TearDown() override {
    bridge_.stop();
    VellumoEndToEnd::TearDown();
  }
  std::map<std::string, std::string> checkpoint_environment() const {
    auto env = automation_environment();
    const fs::path agent = root_ / "resources-root" / "resources" / "vudod-package" / "bin" / "vudod";
    fs::create_directories(agent.parent_path());
    if (!fs::exists(agent)) fs::copy_file(FAKE_AGENT_PROGRAM, agent);
    fs::permissions(agent, fs::perms::owner_all);
    env["VELLUMO_RESOURCE_DIR"] = (root_ / "resources-root").string();
    env["VELLUMO_VUDOD_RETAIN_PROCESS"] = "1";
    env["VELLUMO_BLENDER_BRIDGE_PORT"] = std::to_string(bridge_.port());
    return env;
  }
  // Reads the channel until `done` holds for the events seen since `from`.
  template <class Done>
  bool events_until(Connection& connection, std::size_t from, Done done, std::chrono::seconds deadline) {
    const auto until = Clock::now() + deadline;
    for (;;) {
      std::vector<json> seen(connection.events().begin() + static_cast<std::ptrdiff_t>(from), connection.events().end());
      if (done(seen)) return true;
      if (Clock::now() > until) return false;
      auto line = connection.next(std::chrono::seconds(1));
      if (line && line->contains("event")) connection.events().push_back(*line);
      if (line && line->contains("channel")) connection.messages().push_back(*line);
    }
  }
  // The agent as the application starts it (the resource agent, retained), its standard streams
  // on a channel of the automation connection.
  void start_agent(Connection& connection) {
    ASSERT_TRUE(connection.call(next_id_++, "set_session_token", {{"token", kSessionToken}}));
    auto opened = connection.call(next_id_++, "__open_channel__", json::object());
    ASSERT_TRUE(opened && (*opened)["result"].is_string());
    const std::string name = (*opened)["result"].get<std::string>();
    agent_channel_ = std::stoull(name.substr(name.find(':') + 1));
    const fs::path home = root_ / "vudod-home";
    fs::create_directories(home);
    auto spawn = connection.call(next_id_++, "vudod_process_spawn", {{"env", {{"VUDOD_HOME", home.string()}}}, {"stdio", name}});
    ASSERT_TRUE(spawn && (*spawn)["result"]["ok"] == true) << (spawn ? spawn->dump() : "");
    agent_key_ = (*spawn)["result"]["processKey"].get<std::string>();
  }
  // Has the agent post `body` to the local server; answers at once (the agent posts beside its input).
  void agent_post(Connection& connection, std::uint16_t port, const std::string& path, const json& body) {
    // The front end's heartbeat, as the window sends it while it runs: without it the registry
    // ends an agent that is between turns once 30 s have passed (a slow, instrumented run).
    auto beat = connection.call(next_id_++, "vudod_process_heartbeat", {{"epoch", "checkpoint-turns"}});
    ASSERT_TRUE(beat && !beat->contains("error")) << (beat ? beat->dump() : "");
    const std::string line = "post 127.0.0.1:" + std::to_string(port) + " " + path + " " + body.dump() + "\n";
    auto written = connection.call(next_id_++, "vudod_process_write", {{"processKey", agent_key_}, {"data", line}});
    ASSERT_TRUE(written && !written->contains("error")) << (written ? written->dump() : "");
  }
  // The newest payload of `name` among the events since `from`.
  static json last_payload(Connection& connection, std::size_t from, const std::string& name) {
    json found;
    for (std::size_t i = from; i < connection.events().size(); ++i)
      if (connection.events()[i]["event"] == name) found = connection.events()[i]["payload"];
    return found;
  }
  // The agent asks to restore `checkpoint`, the user confirms: the agent's answer.
  std::optional<HttpAnswer> confirmed_restore(Connection& connection, std::uint16_t port, const std::string& checkpoint) {
    const std::size_t from = connection.events().size();
    agent_post(connection, port, "/v1/checkpoints/restore", {{"checkpointId", checkpoint}});
    if (!events_until(connection, from, [](const std::vector<json>& seen) { return has_event(seen, "checkpoints:confirm-restore"); },
                      std::chrono::seconds(30)))
      return std::nullopt;
    const json confirm = last_payload(connection, from, "checkpoints:confirm-restore");
    auto resolved = connection.call(next_id_++, "checkpoints_resolve_restore", {{"requestId", confirm["requestId"]}, {"confirmed", true}});
    if (!resolved || resolved->contains("error")) return std::nullopt;
    return agent_answer(connection);
  }
  // The agent's next printed answer: "status=N BODY" as the status and the body's JSON.
  std::optional<HttpAnswer> agent_answer(Connection& connection, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::string text;
    auto lines = [&](const std::vector<json>& messages) {
      text.clear();
      for (const auto& message : messages) {
        if (message["channel"] != agent_channel_ || message["message"].value("event", "") != "Stdout") continue;
        for (const auto& byte : message["message"]["payload"]) text.push_back(static_cast<char>(byte.get<int>()));
      }
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    if (!connection.read_until([&](const std::vector<json>& messages) { return lines(messages) > agent_lines_; }, deadline))
      return std::nullopt;
    std::size_t at = 0;
    for (std::size_t i = 0; i < agent_lines_; ++i) at = text.find('\n', at) + 1;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    ++agent_lines_;
    HttpAnswer answer;
    if (line.rfind("status=", 0) != 0) return std::nullopt;
    answer.status = std::atoi(line.c_str() + 7);
    const auto space = line.find(' ');
    if (space != std::string::npos) answer.body = json::parse(line.substr(space + 1), nullptr, false);
    return answer;
  }
  static bool checkpoint_event_seen(const std::vector<json>& events) {
    return std::ranges::any_of(events, [](const json& e) { return e["event"].get<std::string>().rfind("checkpoints:", 0) == 0; });
  }
  static bool has_event(const std::vector<json>& events, const std::string& name) {
    return std::ranges::any_of(events, [&](const json& e) { return e["event"] == name; });
  }
  // One agent turn: the trace opens, the agent's edit reaches Blender, the front end ends the turn.
  json finish_input(int k) const {
    return {{"turnId", "t" + std::to_string(k)},
            {"status", "ok"},
            {"events", json::array()},
            {"prompt", "  edit " + std::to_string(k) + "  "},
            {"chatId", "chat-1"},
            {"previewOwner", {{"messageId", "m" + std::to_string(k)}, {"attemptId", "a1"}, {"generationId", "g1"}}}};
  }

  FakeBlenderExtension bridge_;
  std::unique_ptr<FakeScene> scene_;
  fs::path user_file_;
  int next_id_ = 100;
  std::uint64_t agent_channel_ = 0;
  std::string agent_key_;
  std::size_t agent_lines_ = 0;
};

TEST_F(CheckpointTurns, EightTurnsCommitRestoreAndBisectToTheFirstBrokenOne) {
  Program program({}, checkpoint_environment());
  ASSERT_TRUE(program.started());
  auto connected = open_channel(program);
  ASSERT_TRUE(connected) << "the channel did not open";
  Connection& connection = *connected;
  const std::uint16_t port = local_server_port_of(connection);
  ASSERT_NE(port, 0);
  start_agent(connection);
  if (HasFatalFailure()) return;

  // A turn that never reached Blender: no event, no checkpoint.
  {
    const std::size_t from = connection.events().size();
    ASSERT_TRUE(connection.call(2, "start_turn_trace", {{"turnId", "t0"}}));
    auto finished = connection.call(3, "finish_turn_trace", {{"input", finish_input(0)}});
    ASSERT_TRUE(finished && finished->contains("result") && (*finished)["result"].is_null()) << finished->dump();
    EXPECT_FALSE(events_until(connection, from, checkpoint_event_seen,
                              std::chrono::seconds(2)));
    EXPECT_EQ(bridge_.count("capture_checkpoint"), 0);
  }

  std::map<int, std::string> scene_sha;
  std::map<int, std::string> checkpoint_of;
  for (int k = 1; k <= 8; ++k) {
    const std::string turn = "t" + std::to_string(k);
    auto started = connection.call(next_id_++, "start_turn_trace", {{"turnId", turn}});
    ASSERT_TRUE(started && (*started)["result"].is_string()) << started->dump();
    // The turn's trace is open: its start answers the agent's trace token for it.
    const std::string token = (*started)["result"].get<std::string>();
    EXPECT_EQ(token.size(), 64u) << token;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    std::string code = "scatter " + std::to_string(k);
    if (k == 5) code += "\nbyte " + std::to_string(kMarkerOffset) + " " + std::to_string(kMarker);  // the bug
    agent_post(connection, port, "/v1/blender", {{"type", "execute_code"}, {"params", {{"code", code}}}});
    const auto edited = agent_answer(connection);
    ASSERT_TRUE(edited) << "turn " << k;
    ASSERT_EQ(edited->status, 200) << edited->body.dump();
    scene_sha[k] = sha256_hex(scene_->bytes());
    const std::size_t from = connection.events().size();
    const int captures = bridge_.count("capture_checkpoint");
    auto finished = connection.call(next_id_++, "finish_turn_trace", {{"input", finish_input(k)}});
    ASSERT_TRUE(finished && (*finished)["result"].is_null()) << finished->dump();
    ASSERT_TRUE(events_until(connection, from, [&](const std::vector<json>& seen) { return has_event(seen, "checkpoints:updated"); },
                             std::chrono::seconds(60)))
        << "turn " << k;
    std::vector<json> seen(connection.events().begin() + static_cast<std::ptrdiff_t>(from), connection.events().end());
    std::vector<std::string> order;
    for (const auto& event : seen) {
      if (event["event"] == "checkpoints:preview") {
        EXPECT_EQ(event["payload"]["turnId"], turn);
        EXPECT_EQ(event["payload"]["owner"]["messageId"], "m" + std::to_string(k));
        order.push_back(event["payload"]["phase"].get<std::string>());
        if (event["payload"]["phase"] == "preview-ready") {
          EXPECT_EQ(event["payload"]["imageDataUrl"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
        }
        if (event["payload"]["phase"] == "committed") checkpoint_of[k] = event["payload"]["checkpointId"];
      } else if (event["event"] == "checkpoints:updated") {
        order.push_back("updated");
        EXPECT_TRUE(event["payload"].is_null());
      }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"pending", "preview-ready", "committed", "updated"})) << "turn " << k;
    EXPECT_EQ(bridge_.count("capture_checkpoint"), captures + 1);
    ASSERT_TRUE(checkpoint_of.count(k)) << "turn " << k;
  }

  // Ended again without touching the scene: nothing.
  {
    const std::size_t from = connection.events().size();
    auto finished = connection.call(next_id_++, "finish_turn_trace", {{"input", finish_input(9)}});
    ASSERT_TRUE(finished && (*finished)["result"].is_null());
    EXPECT_FALSE(events_until(connection, from, checkpoint_event_seen,
                              std::chrono::seconds(2)));
  }
  // A touch that changed nothing: skipped as unchanged, no checkpoints:updated.
  {
    const auto read = post(port, "/v1/blender", {{"type", "execute_code"}, {"params", {{"code", ""}}}});
    ASSERT_EQ(read.status, 200) << read.body.dump();
    const std::size_t from = connection.events().size();
    auto finished = connection.call(next_id_++, "finish_turn_trace", {{"input", finish_input(10)}});
    ASSERT_TRUE(finished && (*finished)["result"].is_null());
    ASSERT_TRUE(events_until(connection, from, [](const std::vector<json>& seen) {
      return std::ranges::any_of(seen, [](const json& e) { return e["payload"].is_object() && e["payload"].value("phase", "") == "skipped"; });
    }, std::chrono::seconds(60)));
    std::vector<json> seen(connection.events().begin() + static_cast<std::ptrdiff_t>(from), connection.events().end());
    EXPECT_FALSE(has_event(seen, "checkpoints:updated"));
    for (const auto& e : seen) {
      if (e["payload"].is_object() && e["payload"].value("phase", "") == "skipped") {
        EXPECT_EQ(e["payload"]["reason"], "unchanged");
      }
    }
  }

  // The project's id: the first 16 bytes of the SHA-256 of the file's path.
  const std::string project = sha256_hex(user_file_.string()).substr(0, 32);
  auto history = connection.call(next_id_++, "checkpoints_history", json::object());
  ASSERT_TRUE(history && (*history)["result"].is_array()) << history->dump();
  std::vector<std::string> prompts;
  for (const auto& row : (*history)["result"]) prompts.push_back(row["prompt"].get<std::string>());
  EXPECT_EQ(prompts, (std::vector<std::string>{"edit 8", "edit 7", "edit 6", "edit 5", "edit 4", "edit 3", "edit 2", "edit 1"}));
  agent_post(connection, port, "/v1/checkpoints/history", json::object());
  const auto listed = agent_answer(connection);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body.dump();
  ASSERT_EQ(listed->body["checkpoints"].size(), 8u) << listed->body.dump();
  std::vector<std::string> titles;
  for (const auto& row : listed->body["checkpoints"]) titles.push_back(row["title"].get<std::string>());
  EXPECT_EQ(titles, prompts);

  // The agent asks to restore C3; the user confirms.
  const std::size_t before_restore = connection.events().size();
  agent_post(connection, port, "/v1/checkpoints/restore", {{"checkpointId", checkpoint_of[3]}});
  ASSERT_TRUE(events_until(connection, before_restore, [](const std::vector<json>& seen) {
    return has_event(seen, "checkpoints:confirm-restore");
  }, std::chrono::seconds(30)));
  json confirm;
  for (std::size_t i = before_restore; i < connection.events().size(); ++i)
    if (connection.events()[i]["event"] == "checkpoints:confirm-restore") confirm = connection.events()[i]["payload"];
  EXPECT_EQ(confirm["requestId"], "restore-1") << confirm.dump();
  const auto second = post(port, "/v1/checkpoints/restore", {{"checkpointId", checkpoint_of[2]}});
  EXPECT_NE(second.body.dump().find("restore_in_progress"), std::string::npos) << second.body.dump();
  const std::size_t before_confirm = connection.events().size();
  auto resolved = connection.call(next_id_++, "checkpoints_resolve_restore", {{"requestId", "restore-1"}, {"confirmed", true}});
  ASSERT_TRUE(resolved && !resolved->contains("error")) << resolved->dump();
  const auto restored = agent_answer(connection);
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->status, 200);
  EXPECT_EQ(restored->body["restored"], true) << restored->body.dump();
  EXPECT_EQ(restored->body["reverted"], true) << restored->body.dump();
  EXPECT_TRUE(events_until(connection, before_confirm, [](const std::vector<json>& seen) {
    return has_event(seen, "checkpoints:updated");
  }, std::chrono::seconds(30)));
  EXPECT_EQ(sha256_hex(read_file(user_file_)), scene_sha[3]);
  EXPECT_EQ(sha256_hex(scene_->bytes()), scene_sha[3]);
  EXPECT_GE(bridge_.count("revert_mainfile_if_project"), 1);
  auto after = connection.call(next_id_++, "checkpoints_history", json::object());
  ASSERT_TRUE(after && (*after)["result"].is_array());
  EXPECT_EQ((*after)["result"][0]["kind"], "pre_restore") << (*after)["result"][0].dump();

  // The next turn commits over the restored scene.
  {
    ASSERT_TRUE(connection.call(next_id_++, "start_turn_trace", {{"turnId", "t11"}}));
    agent_post(connection, port, "/v1/blender", {{"type", "execute_code"}, {"params", {{"code", "scatter 11"}}}});
    const auto edited = agent_answer(connection);
    ASSERT_TRUE(edited && edited->status == 200);
    const std::size_t from = connection.events().size();
    ASSERT_TRUE(connection.call(next_id_++, "finish_turn_trace", {{"input", finish_input(11)}}));
    ASSERT_TRUE(events_until(connection, from, [](const std::vector<json>& seen) {
      return std::ranges::any_of(seen, [](const json& e) { return e["payload"].is_object() && e["payload"].value("phase", "") == "committed"; });
    }, std::chrono::seconds(60)));
  }

  // The user's own restore of C2.
  auto own = connection.call(next_id_++, "checkpoints_restore", {{"projectId", project}, {"checkpointId", checkpoint_of[2]}});
  ASSERT_TRUE(own && (*own)["result"].is_object()) << own->dump();
  EXPECT_EQ((*own)["result"]["reverted"], true);
  EXPECT_EQ(sha256_hex(read_file(user_file_)), scene_sha[2]);
  EXPECT_EQ(sha256_hex(scene_->bytes()), scene_sha[2]);

  // Bisect over the eight: the agent restores each candidate, asks the user, the user looks at the
  // restored file. Known: C1 fine, C8 broken.
  auto broken_file = [&] {
    const std::string bytes = read_file(user_file_);
    return bytes.size() > kMarkerOffset && static_cast<unsigned char>(bytes[kMarkerOffset]) == kMarker;
  };
  int fine = 1, broken = 8;
  std::vector<int> asked;
  while (broken - fine > 1) {
    const int candidate = (fine + broken) / 2;
    asked.push_back(candidate);
    const auto restored_candidate = confirmed_restore(connection, port, checkpoint_of[candidate]);
    ASSERT_TRUE(restored_candidate && restored_candidate->body["restored"] == true) << "C" << candidate;
    ASSERT_EQ(sha256_hex(read_file(user_file_)), scene_sha[candidate]);
    const std::size_t from = connection.events().size();
    agent_post(connection, port, "/v1/checkpoints/bisect", {{"checkpointId", checkpoint_of[candidate]}, {"question", "Is the marker there?"}});
    ASSERT_TRUE(events_until(connection, from, [](const std::vector<json>& seen) { return has_event(seen, "checkpoints:ask-bisect"); },
                             std::chrono::seconds(30)));
    const json question = last_payload(connection, from, "checkpoints:ask-bisect");
    EXPECT_EQ(question["requestId"].get<std::string>().rfind("bisect-", 0), 0u) << question.dump();
    EXPECT_EQ(question["checkpointId"], checkpoint_of[candidate]);
    const std::string verdict = broken_file() ? "broken" : "fine";
    ASSERT_TRUE(connection.call(next_id_++, "checkpoints_resolve_bisect", {{"requestId", question["requestId"]}, {"answer", verdict}}));
    const auto answered = agent_answer(connection);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body["answer"], verdict);
    (verdict == "broken" ? broken : fine) = candidate;
  }
  EXPECT_EQ(asked, (std::vector<int>{4, 6, 5}));
  EXPECT_EQ(broken, 5) << "the first broken checkpoint";
  const auto back = confirmed_restore(connection, port, checkpoint_of[4]);
  ASSERT_TRUE(back && back->body["restored"] == true);
  EXPECT_EQ(sha256_hex(read_file(user_file_)), scene_sha[4]);
  EXPECT_EQ(sha256_hex(scene_->bytes()), scene_sha[4]);

  // A second question while one is open: the first is answered "cancelled".
  {
    const std::size_t from = connection.events().size();
    agent_post(connection, port, "/v1/checkpoints/bisect", {{"checkpointId", checkpoint_of[4]}, {"question", "first"}});
    ASSERT_TRUE(events_until(connection, from, [](const std::vector<json>& seen) { return has_event(seen, "checkpoints:ask-bisect"); },
                             std::chrono::seconds(30)));
    const std::size_t second_from = connection.events().size();
    agent_post(connection, port, "/v1/checkpoints/bisect", {{"checkpointId", checkpoint_of[4]}, {"question", "second"}});
    const auto first = agent_answer(connection);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body["answer"], "cancelled");
    ASSERT_TRUE(events_until(connection, second_from, [](const std::vector<json>& seen) { return has_event(seen, "checkpoints:ask-bisect"); },
                             std::chrono::seconds(30)));
    const json second_question = last_payload(connection, second_from, "checkpoints:ask-bisect");
    ASSERT_TRUE(connection.call(next_id_++, "checkpoints_resolve_bisect", {{"requestId", second_question["requestId"]}, {"answer", "fine"}}));
    const auto second_answer = agent_answer(connection);
    ASSERT_TRUE(second_answer);
    EXPECT_EQ(second_answer->body["answer"], "fine");
  }

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
}

// Blender holds the turn's capture unanswered: the program still ends at once.
// Two variations of one set posted by the agent after its edits: one set id, the scene back at the
// set's base after each, rows carrying the variation; keeping one replays only the code of its own
// turn (the earlier turn's finish emptied the recorded commands).
TEST_F(CheckpointTurns, VariationsShareTheirSetResetTheSceneAndKeepingOneReplaysItsRecipe) {
  Program program({}, checkpoint_environment());
  ASSERT_TRUE(program.started());
  auto connected = open_channel(program);
  ASSERT_TRUE(connected) << "the channel did not open";
  Connection& connection = *connected;
  const std::uint16_t port = local_server_port_of(connection);
  ASSERT_NE(port, 0);
  start_agent(connection);
  if (HasFatalFailure()) return;
  auto edit = [&](const std::string& code) {
    agent_post(connection, port, "/v1/blender", {{"type", "execute_code"}, {"params", {{"code", code}}}});
    const auto edited = agent_answer(connection);
    ASSERT_TRUE(edited);
    ASSERT_EQ(edited->status, 200) << edited->body.dump();
  };

  // Turn 1 commits the set's base and ends with its recorded command.
  ASSERT_TRUE(connection.call(next_id_++, "start_turn_trace", {{"turnId", "t1"}}));
  edit("scatter 1");
  if (HasFatalFailure()) return;
  const std::string base = sha256_hex(scene_->bytes());
  {
    const std::size_t from = connection.events().size();
    ASSERT_TRUE(connection.call(next_id_++, "finish_turn_trace", {{"input", finish_input(1)}}));
    ASSERT_TRUE(events_until(connection, from, [](const std::vector<json>& seen) { return has_event(seen, "checkpoints:updated"); },
                             std::chrono::seconds(60)));
  }

  // Turn 2 builds two alternatives from that base.
  ASSERT_TRUE(connection.call(next_id_++, "start_turn_trace", {{"turnId", "t2"}}));
  std::map<std::string, std::string> variation_of;
  std::map<std::string, std::string> scene_of;
  std::string set_id;
  for (const auto& [name, code] : std::vector<std::pair<std::string, std::string>>{{"warm", "scatter 2"}, {"cold", "scatter 3"}}) {
    edit(code);
    if (HasFatalFailure()) return;
    scene_of[name] = sha256_hex(scene_->bytes());
    const int reverts = bridge_.count("revert_mainfile_if_project");
    agent_post(connection, port, "/v1/checkpoints/variation", {{"setLabel", "lamps"}, {"variationName", name}});
    const auto recorded = agent_answer(connection);
    ASSERT_TRUE(recorded) << name;
    ASSERT_EQ(recorded->status, 200) << recorded->body.dump();
    ASSERT_EQ(recorded->body["skipped"], false) << recorded->body.dump();
    EXPECT_EQ(recorded->body["name"], name);
    if (set_id.empty()) set_id = recorded->body["setId"].get<std::string>();
    EXPECT_EQ(recorded->body["setId"], set_id) << "one label, one set";
    variation_of[name] = recorded->body["variationId"].get<std::string>();
    EXPECT_EQ(bridge_.count("revert_mainfile_if_project"), reverts + 1);
    EXPECT_EQ(sha256_hex(scene_->bytes()), base) << "the scene is back at the set's base after " << name;
  }
  const std::string project = sha256_hex(user_file_.string()).substr(0, 32);
  EXPECT_EQ(set_id, sha256_hex(project + std::string(1, '\0') + "lamps").substr(0, 24));

  auto history = connection.call(next_id_++, "checkpoints_history", {{"projectId", project}});
  ASSERT_TRUE(history && (*history)["result"].is_array()) << history->dump();
  std::map<std::string, json> rows;
  for (const auto& row : (*history)["result"]) rows[row["id"].get<std::string>()] = row;
  for (const auto& [name, id] : variation_of) {
    ASSERT_TRUE(rows.count(id)) << name;
    ASSERT_TRUE(rows[id].contains("variation")) << rows[id].dump();
    EXPECT_EQ(rows[id]["variation"]["setId"], set_id);
    EXPECT_EQ(rows[id]["variation"]["setLabel"], "lamps");
    EXPECT_EQ(rows[id]["variation"]["name"], name);
    EXPECT_EQ(rows[id]["variation"]["resolved"], false);
  }

  // Keeping "warm" replays its one command over the base and resolves the set.
  const int executed = bridge_.count("execute_code");
  auto kept = connection.call(next_id_++, "checkpoints_keep_variation",
                              {{"projectId", project}, {"setId", set_id}, {"keptId", variation_of["warm"]}});
  ASSERT_TRUE(kept && (*kept)["result"].is_object()) << (kept ? kept->dump() : "");
  EXPECT_EQ((*kept)["result"]["keptId"], variation_of["warm"]);
  EXPECT_EQ(bridge_.count("execute_code"), executed + 1) << "only the second turn's code is replayed";
  EXPECT_EQ(sha256_hex(scene_->bytes()), scene_of["warm"]);
  history = connection.call(next_id_++, "checkpoints_history", {{"projectId", project}});
  ASSERT_TRUE(history && (*history)["result"].is_array());
  for (const auto& row : (*history)["result"]) {
    if (row["id"] != variation_of["warm"]) continue;
    EXPECT_EQ(row["variation"]["resolved"], true);
    EXPECT_EQ(row["variation"]["keptId"], variation_of["warm"]);
  }
}

// Six turns, then one byte flipped in the store where the first turn's scene was written: the
// checkpoints that share the damaged piece are named by every verify (the same answer each time)
// and by every restore's health, stay listed and marked, and fail to restore saying so; every
// other checkpoint restores byte-exact, nothing is quarantined, and the next turn commits.
TEST_F(CheckpointTurns, ADamagedPieceIsNamedEverywhereAndTheWholeCheckpointsStay) {
  Program program({}, checkpoint_environment());
  ASSERT_TRUE(program.started());
  auto connected = open_channel(program);
  ASSERT_TRUE(connected) << "the channel did not open";
  Connection& connection = *connected;
  const std::uint16_t port = local_server_port_of(connection);
  ASSERT_NE(port, 0);
  const std::string project = sha256_hex(user_file_.string()).substr(0, 32);
  const fs::path project_dir = root_ / "data" / "Tovra" / "data" / "kestrine-checkpoints" / project;
  auto packfiles = [&] {
    std::map<fs::path, std::uintmax_t> sizes;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(project_dir, error); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file() && it->path().string().find("pack") != std::string::npos) sizes[it->path()] = it->file_size();
    }
    return sizes;
  };
  // One turn: an edit, the turn's end, its committed checkpoint.
  auto turn = [&](int k, std::string& committed) {
    ASSERT_TRUE(connection.call(next_id_++, "start_turn_trace", {{"turnId", "t" + std::to_string(k)}}));
    const auto edited = post(port, "/v1/blender", {{"type", "execute_code"}, {"params", {{"code", "scatter " + std::to_string(k)}}}});
    ASSERT_EQ(edited.status, 200) << edited.body.dump();
    const std::size_t from = connection.events().size();
    ASSERT_TRUE(connection.call(next_id_++, "finish_turn_trace", {{"input", finish_input(k)}}));
    ASSERT_TRUE(events_until(connection, from, [](const std::vector<json>& seen) {
      return std::ranges::any_of(seen, [](const json& e) { return e["payload"].is_object() && e["payload"].value("phase", "") == "committed"; });
    }, std::chrono::seconds(60))) << "turn " << k;
    committed = last_payload(connection, from, "checkpoints:preview")["checkpointId"].get<std::string>();
  };
  std::vector<std::string> ids(6);
  std::vector<std::string> shas(6);
  std::map<fs::path, std::uintmax_t> after_first;
  for (int k = 1; k <= 6; ++k) {
    turn(k, ids[k - 1]);
    if (HasFatalFailure()) return;
    shas[k - 1] = sha256_hex(scene_->bytes());
    if (k == 1) after_first = packfiles();
  }
  // The middle of what the first turn wrote to its largest packfile: a piece of the first scene.
  fs::path target;
  for (const auto& [path, size] : after_first) {
    if (target.empty() || size > after_first[target]) target = path;
  }
  ASSERT_FALSE(target.empty()) << "no packfile under " << project_dir;
  {
    std::fstream pack(target, std::ios::binary | std::ios::in | std::ios::out);
    const auto at = static_cast<std::streamoff>(after_first[target] / 2);
    pack.seekg(at);
    char byte = 0;
    pack.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0xff);
    pack.seekp(at);
    pack.write(&byte, 1);
  }

  // Verify names the damaged ones, the same answer every time.
  std::vector<std::string> damaged;
  std::string detail;
  for (int ask = 0; ask < 2; ++ask) {
    auto verified = connection.call(next_id_++, "checkpoints_verify", {{"projectId", project}});
    ASSERT_TRUE(verified && (*verified)["result"].is_object()) << (verified ? verified->dump() : "");
    const json& outcome = (*verified)["result"];
    EXPECT_EQ(outcome["ok"], false) << outcome.dump();
    EXPECT_EQ(outcome["unrecoverable"], false) << outcome.dump();
    ASSERT_TRUE(outcome["detail"].is_string()) << outcome.dump();
    if (ask == 0) {
      detail = outcome["detail"].get<std::string>();
      for (const auto& id : ids) {
        if (detail.find(id) != std::string::npos) damaged.push_back(id);
      }
    }
    EXPECT_EQ(outcome["detail"], detail) << "asked again";
  }
  ASSERT_FALSE(damaged.empty()) << detail;
  ASSERT_LT(damaged.size(), ids.size()) << "the flipped piece should not be one every checkpoint shares: " << detail;
  EXPECT_FALSE(fs::exists(project_dir.parent_path() / ".quarantine"));
  auto is_damaged = [&](const std::string& id) { return std::find(damaged.begin(), damaged.end(), id) != damaged.end(); };

  auto listing = [&] {
    auto history = connection.call(next_id_++, "checkpoints_history", {{"projectId", project}});
    EXPECT_TRUE(history && (*history)["result"].is_array()) << (history ? history->dump() : "");
    std::map<std::string, json> rows;
    if (history && (*history)["result"].is_array()) {
      for (const auto& row : (*history)["result"]) rows[row["id"].get<std::string>()] = row;
    }
    return rows;
  };
  auto rows = listing();
  for (const auto& id : ids) {
    ASSERT_TRUE(rows.count(id)) << "every checkpoint stays listed: " << id;
    EXPECT_EQ(rows[id].value("damaged", false), is_damaged(id)) << rows[id].dump();
  }

  // Every whole checkpoint restores byte-exact, with the damage in its health; a damaged one says so.
  // The user's file holds the newest scene, as Blender saved it: the restores' own commits store
  // nothing that could bring the lost piece back.
  {
    const std::string newest = scene_->bytes();
    std::ofstream saved(user_file_, std::ios::binary | std::ios::trunc);
    saved.write(newest.data(), static_cast<std::streamsize>(newest.size()));
  }
  for (std::size_t k = 0; k < ids.size(); ++k) {
    auto restored = connection.call(next_id_++, "checkpoints_restore", {{"projectId", project}, {"checkpointId", ids[k]}});
    ASSERT_TRUE(restored);
    if (is_damaged(ids[k])) {
      ASSERT_TRUE(restored->contains("error")) << restored->dump();
      EXPECT_NE(restored->dump().find("checkpoint " + ids[k] + " is damaged"), std::string::npos) << restored->dump();
      continue;
    }
    ASSERT_TRUE((*restored)["result"].is_object()) << restored->dump();
    EXPECT_EQ(sha256_hex(read_file(user_file_)), shas[k]) << "checkpoint " << k + 1;
    const json& health = (*restored)["result"]["health"];
    EXPECT_EQ(health["ok"], false) << health.dump();
    EXPECT_EQ(health["unrecoverable"], false) << health.dump();
    for (const auto& id : damaged) {
      EXPECT_NE(health["detail"].dump().find(id), std::string::npos) << "restore of " << k + 1 << ": " << health.dump();
    }
  }

  // The next turn with a changed scene commits, and the damage is still named.
  std::string next;
  turn(7, next);
  if (HasFatalFailure()) return;
  EXPECT_EQ(std::find(ids.begin(), ids.end(), next), ids.end());
  rows = listing();
  EXPECT_TRUE(rows.count(next));
  for (const auto& id : ids) EXPECT_TRUE(rows.count(id)) << id;
  auto again = connection.call(next_id_++, "checkpoints_verify", {{"projectId", project}});
  ASSERT_TRUE(again && (*again)["result"].is_object());
  for (const auto& id : damaged) EXPECT_NE((*again)["result"]["detail"].dump().find(id), std::string::npos) << again->dump();

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
}

TEST_F(CheckpointTurns, ExitDoesNotWaitForACaptureBlenderHolds) {
  bridge_.set_handler("capture_checkpoint", [](const json&) { return FakeBlenderExtension::Action::silent(); });
  Program program({}, checkpoint_environment());
  ASSERT_TRUE(program.started());
  auto connected = open_channel(program);
  ASSERT_TRUE(connected) << "the channel did not open";
  Connection& connection = *connected;
  const std::uint16_t port = local_server_port_of(connection);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(connection.call(2, "start_turn_trace", {{"turnId", "t1"}}));
  ASSERT_EQ(post(port, "/v1/blender", {{"type", "execute_code"}, {"params", {{"code", "scatter 1"}}}}).status, 200);
  ASSERT_TRUE(connection.call(3, "finish_turn_trace", {{"input", finish_input(1)}}));
  ASSERT_TRUE(bridge_.wait_for("capture_checkpoint", 1, std::chrono::seconds(30)));

  const auto asked = Clock::now();
  program.signal(SIGTERM);
  const auto status = program.wait_exit(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value()) << "the program still ran 5 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5));
}

}  // namespace
