// The main road of the checkpoints through the real program: eight agent turns against a fake
// Blender scene, each ending with its checkpoint and the preview events in order; a restore the
// agent asks for and the user confirms; the user's own restore; a bisect the agent runs by halving
// with the user's answers; and an exit while Blender holds a capture unanswered.
#include <openssl/sha.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <set>

#include "tests/fakes/blender_extension/fake_blender_extension.h"
#include "tests/fakes/blender_extension/fake_scene.h"
#include "tests/kestrine/storage/file_damage.h"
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

// A sample of the damage campaign through the real program: three turns, the program stopped,
// one file of the project's folder damaged as a disk or a crash damages one, the program started
// again; then the checkpoint panel's list, verify (twice), a restore of every checkpoint and the
// next turn. What every case holds: nothing is moved aside and no new history begins (every
// checkpoint stays listed, the next turn is numbered above them); every failure names the file
// or a checkpoint; no verify says ok and no restore's health says ok while a listed checkpoint
// cannot be restored; every checkpoint verify does not name restores byte-exact. With the head
// damaged, a turn on the same scene is no "unchanged": it commits, and its checkpoint restores
// the scene.
class CheckpointDamage : public CheckpointTurns {
 protected:
  struct Sample {
    // The damaged file below the project's folder, whose name a failure may give instead of a
    // checkpoint's (none: a piece of the store, which is told by the checkpoints it holds).
    fs::path file;
    // Given the project's folder, the three checkpoints' ids and the packfile sizes before the
    // third turn.
    std::function<void(const fs::path& project_dir, const std::vector<std::string>& ids,
                       const std::map<fs::path, std::uintmax_t>& before_last)>
        damage;
    // The newest checkpoint's own records are damaged, and the ones before it must still be
    // listed and restore byte-exact, the newest named damaged.
    bool older_stay_whole = false;
    // A second damage, given the project's folder: the program is started over the first one,
    // verify run (what it finds goes on record), the program stopped, and then this.
    std::function<void(const fs::path& project_dir)> after_verify;
    // The turn on the same scene comes right after the listing, before any verify.
    bool turn_before_verify = false;
  };

  std::string project_id() const { return sha256_hex(user_file_.string()).substr(0, 32); }
  fs::path project_dir() const {
    return root_ / "data" / "Tovra" / "data" / "kestrine-checkpoints" / project_id();
  }
  std::map<fs::path, std::uintmax_t> packfile_sizes() const {
    std::map<fs::path, std::uintmax_t> sizes;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(project_dir(), error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (it->is_regular_file() && it->path().parent_path().filename() == "pack") sizes[it->path()] = it->file_size();
    }
    return sizes;
  }
  // One turn: `code` sent to Blender, the turn's end, and the
  // checkpoints:preview payload that ends it (committed, skipped or failed).
  json turn(Connection& connection, std::uint16_t port, int k, const std::string& code) {
    EXPECT_TRUE(connection.call(next_id_++, "start_turn_trace", {{"turnId", "t" + std::to_string(k)}}));
    const auto edited = post(port, "/v1/blender", {{"type", "execute_code"}, {"params", {{"code", code}}}});
    EXPECT_EQ(edited.status, 200) << edited.body.dump();
    const std::size_t from = connection.events().size();
    EXPECT_TRUE(connection.call(next_id_++, "finish_turn_trace", {{"input", finish_input(k)}}));
    auto ended = [](const json& e) {
      if (e["event"] != "checkpoints:preview" || !e["payload"].is_object()) return false;
      const std::string phase = e["payload"].value("phase", "");
      return phase == "committed" || phase == "skipped" || phase == "failed";
    };
    const bool seen = events_until(connection, from, [&](const std::vector<json>& events) { return std::ranges::any_of(events, ended); },
                                   std::chrono::seconds(60));
    EXPECT_TRUE(seen) << "turn " << k << " did not end";
    for (std::size_t i = from; i < connection.events().size(); ++i) {
      if (ended(connection.events()[i])) return connection.events()[i]["payload"];
    }
    return json::object();
  }

  void run_sample(const Sample& sample, bool unchanged_turn_next) {
    std::vector<std::string> ids(3);
    std::vector<std::string> shas(3);
    std::map<fs::path, std::uintmax_t> before_last;
    {
      Program program({}, checkpoint_environment());
      ASSERT_TRUE(program.started());
      auto connected = open_channel(program);
      ASSERT_TRUE(connected) << "the channel did not open";
      const std::uint16_t port = local_server_port_of(*connected);
      ASSERT_NE(port, 0);
      for (int k = 1; k <= 3; ++k) {
        if (k == 3) before_last = packfile_sizes();
        const json ended = turn(*connected, port, k, "scatter " + std::to_string(k));
        ASSERT_EQ(ended.value("phase", ""), "committed") << ended.dump();
        ids[k - 1] = ended["checkpointId"].get<std::string>();
        shas[k - 1] = sha256_hex(scene_->bytes());
      }
      program.signal(SIGTERM);
      ASSERT_EQ(program.wait_exit(kExitDeadline), 0);
    }
    ASSERT_TRUE(sample.file.empty() || fs::exists(project_dir() / sample.file)) << sample.file;
    sample.damage(project_dir(), ids, before_last);
    if (HasFatalFailure()) return;
    if (sample.after_verify) {
      Program program({}, checkpoint_environment());
      ASSERT_TRUE(program.started());
      auto connected = open_channel(program);
      ASSERT_TRUE(connected) << "the channel did not open";
      auto verified = connected->call(next_id_++, "checkpoints_verify", {{"projectId", project_id()}});
      ASSERT_TRUE(verified);
      std::printf("  verify before the second damage: %s\n", verified->dump().substr(0, 400).c_str());
      program.signal(SIGTERM);
      ASSERT_EQ(program.wait_exit(kExitDeadline), 0);
      sample.after_verify(project_dir());
      if (HasFatalFailure()) return;
    }

    Program program({}, checkpoint_environment());
    ASSERT_TRUE(program.started());
    auto connected = open_channel(program);
    ASSERT_TRUE(connected) << "the channel did not open";
    Connection& connection = *connected;
    const std::uint16_t port = local_server_port_of(connection);
    ASSERT_NE(port, 0);
    const std::string project = project_id();
    const std::string name = sample.file.filename().string();
    const std::string tail = (sample.file.parent_path().filename() / sample.file.filename()).string();
    auto names_file = [&](const std::string& text) {
      if (sample.file.empty()) return false;
      return text.find(tail) != std::string::npos || (name.size() >= 6 && text.find(name) != std::string::npos);
    };
    auto names_damage = [&](const std::string& text) {
      return names_file(text) ||
             std::ranges::any_of(ids, [&](const std::string& id) { return text.find(id) != std::string::npos; });
    };
    // Every answer is printed, one line each, the sample's row of the campaign's matrix.
    auto told = [&](const std::string& where, const json& answer) {
      std::string text = answer.dump();
      if (text.size() > 400) text = text.substr(0, 400) + "...";
      std::printf("  %s: %s\n", where.c_str(), text.c_str());
    };
    std::printf("damaged %s\n", sample.file.empty() ? "a piece of the store" : sample.file.c_str());
    // Answers that call the project sound, held to whether every checkpoint restores.
    std::vector<std::string> said_sound;
    auto listing = [&](const std::string& where) {
      std::map<std::string, json> rows;
      auto history = connection.call(next_id_++, "checkpoints_history", {{"projectId", project}});
      EXPECT_TRUE(history) << where;
      if (!history) return rows;
      told(where, *history);
      if (!(*history)["result"].is_array()) {
        EXPECT_TRUE(names_damage(history->dump())) << where << " failed naming neither the file nor a checkpoint: " << history->dump();
        return rows;
      }
      for (const auto& row : (*history)["result"]) rows[row["id"].get<std::string>()] = row;
      for (const auto& id : ids) EXPECT_TRUE(rows.count(id)) << where << " leaves out " << id << ": " << history->dump();
      return rows;
    };
    auto verify = [&](const std::string& where) {
      auto verified = connection.call(next_id_++, "checkpoints_verify", {{"projectId", project}});
      EXPECT_TRUE(verified) << where;
      if (!verified) return json();
      told(where, *verified);
      if (!(*verified)["result"].is_object()) {
        EXPECT_TRUE(names_damage(verified->dump())) << where << " failed naming neither the file nor a checkpoint: " << verified->dump();
        return *verified;
      }
      const json& outcome = (*verified)["result"];
      if (outcome.value("ok", false)) {
        said_sound.push_back(where + " ok");
      } else {
        EXPECT_TRUE(names_damage(outcome.dump())) << where << " names neither the file nor a checkpoint: " << outcome.dump();
      }
      EXPECT_EQ(outcome.dump().find("quarantined"), std::string::npos) << where << ": " << outcome.dump();
      return outcome;
    };
    auto restore_all = [&](const std::string& where, const json& verified) {
      // The user's file holds the newest scene, as Blender saved it.
      {
        const std::string newest = scene_->bytes();
        std::ofstream saved(user_file_, std::ios::binary | std::ios::trunc);
        saved.write(newest.data(), static_cast<std::streamsize>(newest.size()));
      }
      std::size_t lost = 0;
      std::set<std::size_t> restored_ok;
      for (std::size_t k = 0; k < ids.size(); ++k) {
        const std::string step = where + " " + std::to_string(k + 1);
        auto restored = connection.call(next_id_++, "checkpoints_restore", {{"projectId", project}, {"checkpointId", ids[k]}});
        ASSERT_TRUE(restored) << step;
        told(step, *restored);
        if (!(*restored)["result"].is_object()) {
          ++lost;
          EXPECT_TRUE(names_damage(restored->dump())) << step << " failed naming neither the file nor a checkpoint: " << restored->dump();
          // Verify named this checkpoint, or the same damage the restore's failure names.
          const bool same_damage = std::ranges::any_of(ids, [&](const std::string& id) {
            return restored->dump().find(id) != std::string::npos && verified.dump().find(id) != std::string::npos;
          });
          const bool named = verified.dump().find(ids[k]) != std::string::npos ||
                             (!verified.value("ok", false) && (names_file(restored->dump()) || same_damage));
          EXPECT_TRUE(named) << step << " failed, but verify did not name it: " << restored->dump() << " / "
                             << verified.dump();
          continue;
        }
        EXPECT_EQ(sha256_hex(read_file(user_file_)), shas[k]) << step << " restored other bytes";
        restored_ok.insert(k);
        const json& health = (*restored)["result"]["health"];
        if (health.value("ok", false)) {
          said_sound.push_back(step + " health ok");
        } else {
          EXPECT_TRUE(names_damage(health.dump())) << step << " health names neither the file nor a checkpoint: " << health.dump();
        }
      }
      if (lost > 0) {
        for (const auto& answer : said_sound) ADD_FAILURE() << answer << " while " << lost << " checkpoint(s) cannot be restored";
      }
      if (sample.older_stay_whole) {
        for (std::size_t k = 0; k + 1 < ids.size(); ++k) EXPECT_TRUE(restored_ok.count(k)) << "checkpoint " << k + 1 << " does not restore";
      }
      said_sound.clear();
    };

    const auto rows = listing("the listing");
    if (sample.older_stay_whole) {
      for (std::size_t k = 0; k + 1 < ids.size(); ++k) EXPECT_TRUE(rows.count(ids[k])) << "checkpoint " << k + 1 << " is not listed";
      if (rows.count(ids.back())) EXPECT_EQ(rows.at(ids.back()).value("damaged", false), true) << "the newest is not named damaged";
    }
    // The panel: the project Blender has open first (its file is there to rebuild the project's
    // own file from), then the list. The project is never missing, and its three checkpoints are
    // counted unless its damage is named.
    auto panel = [&](const std::string& where, const json& summary) {
      if (!summary.is_object()) {
        ADD_FAILURE() << where << " leaves the project out: " << summary.dump();
        return;
      }
      if (summary.value("checkpoint_count", 0) != 3) {
        EXPECT_TRUE(summary.contains("damage") && names_damage(summary["damage"].dump()))
            << where << " counts " << summary.value("checkpoint_count", 0) << " checkpoints without naming why: "
            << summary.dump();
      }
      if (summary.contains("damage")) {
        EXPECT_TRUE(names_damage(summary["damage"].dump())) << where << ": " << summary.dump();
      }
    };
    {
      auto current = connection.call(next_id_++, "checkpoints_current_project", json::object());
      ASSERT_TRUE(current);
      told("the current project", *current);
      panel("the current project", (*current)["result"]);
      auto projects = connection.call(next_id_++, "checkpoints_projects", json::object());
      ASSERT_TRUE(projects);
      told("the projects", *projects);
      json found;
      if ((*projects)["result"].is_array()) {
        for (const auto& summary : (*projects)["result"]) {
          if (summary.value("project_id", "") == project) found = summary;
        }
      }
      panel("the projects", found);
    }
    auto same_scene_turn = [&]() {
      // The scene is the head's, unchanged: with the head damaged the turn stores it again.
      const std::string scene = sha256_hex(scene_->bytes());
      ASSERT_EQ(scene, shas.back());
      const std::string bytes = scene_->bytes();
      const json ended = turn(connection, port, 4, "byte 0 " + std::to_string(static_cast<unsigned char>(bytes[0])));
      ASSERT_EQ(sha256_hex(scene_->bytes()), scene) << "the turn changed the scene";
      told("a turn on the same scene", ended);
      EXPECT_EQ(ended.value("phase", ""), "committed") << "a turn on the damaged head's scene: " << ended.dump();
      if (ended.value("phase", "") == "committed") {
        const std::string made = ended["checkpointId"].get<std::string>();
        EXPECT_EQ(std::find(ids.begin(), ids.end(), made), ids.end()) << "the damaged head answered again";
        auto restored = connection.call(next_id_++, "checkpoints_restore", {{"projectId", project}, {"checkpointId", made}});
        ASSERT_TRUE(restored && (*restored)["result"].is_object()) << (restored ? restored->dump() : "");
        EXPECT_EQ(sha256_hex(read_file(user_file_)), scene) << "the new checkpoint does not hold the scene";
      }
    };
    if (unchanged_turn_next && sample.turn_before_verify) same_scene_turn();
    const json first = verify("verify 1");
    const json second = verify("verify 2");
    EXPECT_EQ(first, second) << "asked again";
    if (unchanged_turn_next && !sample.turn_before_verify) same_scene_turn();
    restore_all("restore", second);
    if (!unchanged_turn_next) {
      // A changed turn, numbered above every checkpoint before it.
      const json ended = turn(connection, port, 4, "scatter 4");
      told("a changed turn", ended);
      if (ended.value("phase", "") == "committed") {
        const std::string made = ended["checkpointId"].get<std::string>();
        EXPECT_EQ(std::find(ids.begin(), ids.end(), made), ids.end()) << "the turn answered an earlier checkpoint";
        auto rows = listing("the listing after the turn");
        EXPECT_TRUE(rows.count(made)) << "the new checkpoint is not listed";
        for (const auto& id : ids) {
          if (rows.count(id) && rows.count(made)) EXPECT_GT(rows[made]["seq"], rows[id]["seq"]) << "a new history began";
        }
      } else {
        // A turn that cannot commit leaves the damage named where the user looks.
        EXPECT_EQ(ended.value("phase", ""), "failed") << ended.dump();
        const json after = verify("verify after the failed turn");
        EXPECT_FALSE(after.value("ok", true)) << after.dump();
      }
    }
    verify("verify at the end");
    EXPECT_FALSE(fs::exists(project_dir().parent_path() / ".quarantine")) << "the project was moved aside";
    listing("the last listing");
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  }

  static void cut_to(const fs::path& file, std::uintmax_t size) { fs::resize_file(file, size); }

  // The head damaged and put on record by a verify of the program, then its record damaged by
  // `damage` (given the path of damaged.json); the turn on the same scene comes first.
  void run_record_sample(std::function<void(const fs::path& record)> damage) {
    Sample sample{"damaged.json", [this](const fs::path&, const auto&, const auto& before_last) { damage_the_head(before_last); }};
    sample.after_verify = [damage = std::move(damage)](const fs::path& dir) {
      ASSERT_NE(read_file(dir / "damaged.json").find('"'), std::string::npos) << "verify put nothing on record";
      damage(dir / "damaged.json");
    };
    sample.turn_before_verify = true;
    run_sample(sample, true);
  }

  // The newest checkpoint's own piece of the scene damaged: the middle of what the third turn
  // added to its packfile flipped.
  void damage_the_head(const std::map<fs::path, std::uintmax_t>& before_last) {
    fs::path grown;
    std::uintmax_t from = 0, to = 0;
    for (const auto& [path, size] : packfile_sizes()) {
      const auto was = before_last.count(path) ? before_last.at(path) : 0;
      if (size > was && size - was > to - from) {
        grown = path;
        from = was;
        to = size;
      }
    }
    ASSERT_FALSE(grown.empty()) << "the third turn wrote no packfile";
    flip_byte(grown, (from + to) / 2);
  }

  // Where the store keeps the block `hex_id`: found in the bucket files ("index_<YY>": a 16-byte
  // header whose third word counts the entries, an index of 4-byte words, then 96-byte entries:
  // the hash first, the payload's size at 68, its offset at 80 and its packfile at 84), the
  // packfile in the same group's "pack" folder.
  struct StoredBlock {
    fs::path packfile;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  static std::optional<StoredBlock> stored_block(const fs::path& store, const std::string& hex_id) {
    std::string wanted;
    for (std::size_t at = 0; at + 1 < hex_id.size(); at += 2) {
      wanted.push_back(static_cast<char>(std::stoi(hex_id.substr(at, 2), nullptr, 16)));
    }
    auto u32 = [](const std::string& bytes, std::size_t at) {
      std::uint32_t value = 0;
      std::memcpy(&value, bytes.data() + at, 4);
      return value;
    };
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(store, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      const std::string file = it->path().filename().string();
      if (!it->is_regular_file() || file.size() != 8 || !file.starts_with("index_")) continue;
      const std::string bytes = read_file(it->path());
      if (bytes.size() < 16) continue;
      const std::uint32_t count = u32(bytes, 8);
      const std::size_t first = 16 + 4 * static_cast<std::size_t>(count);
      for (std::uint32_t k = 0; k < count; ++k) {
        const std::size_t at = first + k * 96;
        if (at + 96 > bytes.size() || bytes.compare(at, 32, wanted) != 0) continue;
        StoredBlock block;
        block.size = u32(bytes, at + 68);
        block.offset = u32(bytes, at + 80);
        block.packfile = it->path().parent_path() / "pack" / std::to_string(u32(bytes, at + 84));
        if (fs::is_regular_file(block.packfile)) return block;
      }
    }
    return std::nullopt;
  }
  static void flip_byte(const fs::path& file, std::uintmax_t at) {
    std::fstream bytes(file, std::ios::binary | std::ios::in | std::ios::out);
    bytes.seekg(static_cast<std::streamoff>(at));
    char byte = 0;
    bytes.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x5a);
    bytes.seekp(static_cast<std::streamoff>(at));
    bytes.write(&byte, 1);
  }
};

TEST_F(CheckpointDamage, ACutIdentityFile) {
  run_sample({"repo/.kestrine/id", [](const fs::path& dir, const auto&, const auto&) { cut_to(dir / "repo/.kestrine/id", 8); }},
             false);
}

TEST_F(CheckpointDamage, ACutProjectFile) {
  run_sample({"project.json",
              [](const fs::path& dir, const auto&, const auto&) {
                cut_to(dir / "project.json", fs::file_size(dir / "project.json") / 2);
              }},
             false);
}

// The newest checkpoint's revision state: its index entry found by its id in the store's bucket
// files, one byte flipped in the middle of what its packfile holds for it.
TEST_F(CheckpointDamage, AFlippedByteInTheNewestState) {
  run_sample({"",
              [](const fs::path& dir, const std::vector<std::string>& ids, const auto&) {
                const auto place = stored_block(dir / "repo" / ".kestrine" / "immutable", ids.back());
                ASSERT_TRUE(place) << "no index entry holds " << ids.back();
                flip_byte(place->packfile, place->offset + place->size / 2);
              }},
             false);
}

// The same, held to the sound behaviour: the checkpoints before the newest do not need its state,
// so they stay listed and restore byte-exact, and the newest is named damaged.
TEST_F(CheckpointDamage, AFlippedByteInTheNewestStateLeavesTheOlderCheckpointsWhole) {
  Sample sample{"",
                [](const fs::path& dir, const std::vector<std::string>& ids, const auto&) {
                  const auto place = stored_block(dir / "repo" / ".kestrine" / "immutable", ids.back());
                  ASSERT_TRUE(place) << "no index entry holds " << ids.back();
                  flip_byte(place->packfile, place->offset + place->size / 2);
                }};
  sample.older_stay_whole = true;
  run_sample(sample, false);
}

// The newest checkpoint's own piece of the scene (the middle of what the third turn added to its
// packfile) flipped; verify names the head, and a turn on the same scene follows.
TEST_F(CheckpointDamage, ADamagedHeadThenATurnOnTheSameScene) {
  run_sample({"", [this](const fs::path&, const auto&, const auto& before_last) { damage_the_head(before_last); }},
             true);
}

// The head damaged and put on record by verify, then the record of damaged checkpoints flipped,
// emptied, or deleted with its mark that damage was seen: the turn on the same scene, before any
// verify, still commits (the dedupe reads the head's scene whole), its checkpoint restores the
// scene, and the listing that cannot read the record names it.
TEST_F(CheckpointDamage, ADamagedHeadWhoseRecordIsFlippedThenATurnOnTheSameScene) {
  run_record_sample([](const fs::path& record) {
    kestrine::storage::testing::damage_file(record, read_file(record), kestrine::storage::testing::FileDamage::flipped);
  });
}

TEST_F(CheckpointDamage, ADamagedHeadWhoseRecordIsEmptiedThenATurnOnTheSameScene) {
  run_record_sample([](const fs::path& record) {
    kestrine::storage::testing::damage_file(record, read_file(record), kestrine::storage::testing::FileDamage::emptied);
  });
}

TEST_F(CheckpointDamage, ADamagedHeadWhoseRecordIsDeletedWithItsMarkThenATurnOnTheSameScene) {
  run_record_sample([](const fs::path& record) {
    ASSERT_TRUE(fs::remove(record));
    ASSERT_TRUE(fs::remove(record.parent_path() / "damage_seen")) << "verify left no mark that damage was seen";
  });
}

// project.json cut short with the engine's copy of it lost too: the project Blender has open is
// listed whole (its file written again from Blender's), and every checkpoint restores.
TEST_F(CheckpointDamage, ACutProjectFileWithItsCopyLost) {
  run_sample({"project.json",
              [](const fs::path& dir, const auto&, const auto&) {
                cut_to(dir / "project.json", fs::file_size(dir / "project.json") / 2);
                fs::remove(dir / "project_copy.json");
              }},
             false);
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
