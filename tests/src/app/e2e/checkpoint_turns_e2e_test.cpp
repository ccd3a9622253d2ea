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
#include "tests/src/core/checkpoints/engine/keyed_store_files.h"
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

// A sample of the damage campaign through the real program: three or four turns (the project's
// folder copied after the second, as a backup tool or a sync client copies it), the program
// stopped, one file of the project's folder damaged as a disk, a crash or a user's hand damages
// one (or put back from the copy), the program started again; then the checkpoint panel's list,
// verify (twice), a restore of every checkpoint and the next turn. Some samples first damage a
// piece of the store and have the program find it (verify writes its damage record) before the
// damage the sample is about, which then lands on the record. Every answer is judged against a
// small model of what the program acknowledged (each checkpoint with its scene and its number,
// the user's files): nothing is moved aside and no new history begins (a listing that answers
// lists every acknowledged checkpoint, the next turn is numbered above them); no number is given
// to two checkpoints; every failure names the file or a checkpoint; no verify says ok and no
// restore's health says ok while an acknowledged checkpoint cannot be restored; every checkpoint
// verify does not name restores byte-exact; no file of the user's is gone after an answer of ok.
// With the head damaged, a turn on the same scene is no "unchanged": it commits, and its
// checkpoint restores the scene.
class CheckpointDamage : public CheckpointTurns {
 protected:
  // What a sample's damage is given: the project's folder, the checkpoints' ids, the packfile
  // sizes before the last turn, the copy of the project's folder (empty where none was taken).
  struct Context {
    fs::path project_dir;
    std::vector<std::string> ids;
    std::map<fs::path, std::uintmax_t> before_last;
    fs::path copy;
  };
  struct Sample {
    // The damaged file below the project's folder, whose name a failure may give instead of a
    // checkpoint's (none: a piece of the store, which is told by the checkpoints it holds).
    fs::path file;
    std::function<void(const Context&)> damage;
    // The newest checkpoint's own records are damaged, and the ones before it must still be
    // listed and restore byte-exact, the newest named damaged.
    bool older_stay_whole = false;
    int turns = 3;
    // The turn after which the project's folder is copied (0: none).
    int copy_after = 0;
    // A damage done, and found by the program's verify, before the sample's own.
    std::function<void(const Context&)> found_before;
    // Where the sample fails today for a cause a mend on its way removes: its faults are shown
    // as known while this names the cause.
    std::string known;
    // The turn on the same scene comes right after the listing, before any verify.
    bool turn_before_verify = false;
  };

  std::string project_id() const { return sha256_hex(user_file_.string()).substr(0, 32); }
  fs::path project_dir() const {
    return root_ / "data" / "Tovra" / "data" / "kestrine-checkpoints" / project_id();
  }
  // The user's other files beside the scene, which no answer of the program may take.
  std::map<fs::path, std::string> user_files() const {
    return {{user_file_.parent_path() / "wood.png", "PNG-the-user's-texture"},
            {user_file_.parent_path() / "notes.txt", "the user's notes"}};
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
    for (const auto& [path, bytes] : user_files()) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    Context context;
    context.ids.resize(static_cast<std::size_t>(sample.turns));
    std::vector<std::string> shas(static_cast<std::size_t>(sample.turns));
    context.project_dir = project_dir();
    {
      Program program({}, checkpoint_environment());
      ASSERT_TRUE(program.started());
      auto connected = open_channel(program);
      ASSERT_TRUE(connected) << "the channel did not open";
      const std::uint16_t port = local_server_port_of(*connected);
      ASSERT_NE(port, 0);
      for (int k = 1; k <= sample.turns; ++k) {
        if (k == sample.turns) context.before_last = packfile_sizes();
        const json ended = turn(*connected, port, k, "scatter " + std::to_string(k));
        ASSERT_EQ(ended.value("phase", ""), "committed") << ended.dump();
        context.ids[k - 1] = ended["checkpointId"].get<std::string>();
        shas[k - 1] = sha256_hex(scene_->bytes());
        if (k == sample.copy_after) {
          // Copied while the program runs, as a backup tool copies a folder in use.
          context.copy = root_ / "project-copy";
          fs::copy(project_dir(), context.copy, fs::copy_options::recursive);
        }
      }
      program.signal(SIGTERM);
      ASSERT_EQ(program.wait_exit(kExitDeadline), 0);
    }
    if (sample.found_before) {
      sample.found_before(context);
      if (HasFatalFailure()) return;
      Program program({}, checkpoint_environment());
      ASSERT_TRUE(program.started());
      auto connected = open_channel(program);
      ASSERT_TRUE(connected) << "the channel did not open";
      auto verified = connected->call(next_id_++, "checkpoints_verify", {{"projectId", project_id()}});
      ASSERT_TRUE(verified && (*verified)["result"].is_object()) << (verified ? verified->dump() : "");
      ASSERT_EQ((*verified)["result"].value("ok", true), false) << "the damage found first was not found: " << verified->dump();
      program.signal(SIGTERM);
      ASSERT_EQ(program.wait_exit(kExitDeadline), 0);
    }
    ASSERT_TRUE(sample.file.empty() || fs::exists(fs::symlink_status(project_dir() / sample.file))) << sample.file;
    sample.damage(context);
    if (HasFatalFailure()) return;
    const std::vector<std::string>& ids = context.ids;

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
    // The faults of the sample, held against `sample.known` at the end.
    std::vector<std::string> faults;
    auto fault = [&](const std::string& text) { faults.push_back(text); };
    auto names_file = [&](const std::string& text) {
      if (sample.file.empty()) return false;
      return text.find(tail) != std::string::npos || (name.size() >= 6 && text.find(name) != std::string::npos);
    };
    // The model: every checkpoint acknowledged, with its scene's digest and its number.
    std::vector<std::string> acknowledged = ids;
    std::map<std::string, std::string> scene_of;
    for (std::size_t k = 0; k < ids.size(); ++k) scene_of[ids[k]] = shas[k];
    std::map<std::uint64_t, std::string> numbers;
    auto numbered = [&](const json& checkpoint, const std::string& where) {
      if (!checkpoint.is_object() || !checkpoint["seq"].is_number() || !checkpoint["id"].is_string()) return;
      const auto seq = checkpoint["seq"].get<std::uint64_t>();
      const std::string id = checkpoint["id"].get<std::string>();
      auto [at, added] = numbers.emplace(seq, id);
      if (!added && at->second != id) fault(where + " gave the number " + std::to_string(seq) + " to " + id + ", already given to " + at->second);
    };
    auto names_damage = [&](const std::string& text) {
      return names_file(text) ||
             std::ranges::any_of(acknowledged, [&](const std::string& id) { return text.find(id) != std::string::npos; });
    };
    auto user_files_whole = [&](const std::string& where) {
      for (const auto& [path, bytes] : user_files()) {
        if (!fs::is_regular_file(fs::symlink_status(path)) || read_file(path) != bytes) {
          fault(where + " answered ok and the user's " + path.filename().string() + " is gone or changed");
        }
      }
      if (!fs::is_regular_file(fs::symlink_status(user_file_))) fault(where + " answered ok and the user's scene is gone");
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
      if (!history) {
        fault(where + " got no answer");
        return rows;
      }
      told(where, *history);
      if (!(*history)["result"].is_array()) {
        if (!names_damage(history->dump())) fault(where + " failed naming neither the file nor a checkpoint: " + history->dump());
        return rows;
      }
      for (const auto& row : (*history)["result"]) {
        rows[row["id"].get<std::string>()] = row;
        numbered(row, where);
      }
      for (const auto& id : acknowledged) {
        if (!rows.count(id)) fault(where + " leaves out " + id + ", and no error");
      }
      return rows;
    };
    auto verify = [&](const std::string& where) {
      auto verified = connection.call(next_id_++, "checkpoints_verify", {{"projectId", project}});
      if (!verified) {
        fault(where + " got no answer");
        return json();
      }
      told(where, *verified);
      if (!(*verified)["result"].is_object()) {
        if (!names_damage(verified->dump())) fault(where + " failed naming neither the file nor a checkpoint: " + verified->dump());
        return *verified;
      }
      const json& outcome = (*verified)["result"];
      if (outcome.value("ok", false)) {
        said_sound.push_back(where + " ok");
      } else if (!names_damage(outcome.dump())) {
        fault(where + " names neither the file nor a checkpoint: " + outcome.dump());
      }
      if (outcome.dump().find("quarantined") != std::string::npos) fault(where + " set the history aside: " + outcome.dump());
      return outcome;
    };
    auto restore_all = [&](const std::string& where, const json& verified) {
      std::size_t lost = 0;
      std::set<std::string> restored_ok;
      const std::vector<std::string> to_restore = acknowledged;
      for (std::size_t k = 0; k < to_restore.size(); ++k) {
        const std::string& id = to_restore[k];
        if (!scene_of.count(id)) continue;
        // The user's file holds the newest scene, as Blender saved it.
        {
          const std::string newest = scene_->bytes();
          std::ofstream saved(user_file_, std::ios::binary | std::ios::trunc);
          saved.write(newest.data(), static_cast<std::streamsize>(newest.size()));
        }
        const std::string saved_sha = sha256_hex(scene_->bytes());
        const std::string step = where + " " + std::to_string(k + 1);
        auto restored = connection.call(next_id_++, "checkpoints_restore", {{"projectId", project}, {"checkpointId", id}});
        if (!restored) {
          fault(step + " got no answer");
          continue;
        }
        told(step, *restored);
        if (!(*restored)["result"].is_object()) {
          ++lost;
          if (!names_damage(restored->dump())) fault(step + " failed naming neither the file nor a checkpoint: " + restored->dump());
          // Verify named this checkpoint, or the same damage the restore's failure names.
          const bool same_damage = std::ranges::any_of(acknowledged, [&](const std::string& other) {
            return restored->dump().find(other) != std::string::npos && verified.dump().find(other) != std::string::npos;
          });
          const bool named = verified.dump().find(id) != std::string::npos ||
                             (!verified.value("ok", false) && (names_file(restored->dump()) || same_damage));
          if (!named) fault(step + " failed, but verify did not name it: " + restored->dump() + " / " + verified.dump());
          continue;
        }
        if (sha256_hex(read_file(user_file_)) != scene_of[id]) fault(step + " restored other bytes");
        user_files_whole(step);
        restored_ok.insert(id);
        const json& result = (*restored)["result"];
        numbered(result["pre_restore"], step);
        if (result["pre_restore"].is_object() && result["pre_restore"]["id"].is_string()) {
          const std::string made = result["pre_restore"]["id"].get<std::string>();
          if (!scene_of.count(made)) {
            acknowledged.push_back(made);
            scene_of[made] = saved_sha;
          }
        }
        const json& health = result["health"];
        if (health.value("ok", false)) {
          said_sound.push_back(step + " health ok");
        } else if (!names_damage(health.dump())) {
          fault(step + " health names neither the file nor a checkpoint: " + health.dump());
        }
      }
      if (lost > 0) {
        for (const auto& answer : said_sound) fault(answer + " while " + std::to_string(lost) + " checkpoint(s) cannot be restored");
      }
      if (sample.older_stay_whole) {
        for (std::size_t k = 0; k + 1 < ids.size(); ++k) {
          if (!restored_ok.count(ids[k])) fault("checkpoint " + std::to_string(k + 1) + " does not restore");
        }
      }
      said_sound.clear();
    };

    const auto rows = listing("the listing");
    // The project stays in the panel's list of projects, or the list fails naming the damage.
    {
      auto projects = connection.call(next_id_++, "checkpoints_projects", json::object());
      if (!projects) {
        fault("the project list got no answer");
      } else if (!(*projects)["result"].is_array()) {
        told("the project list", *projects);
        if (!names_damage(projects->dump())) fault("the project list failed naming neither the file nor a checkpoint: " + projects->dump());
      } else if (std::ranges::none_of((*projects)["result"], [&](const json& p) { return p.value("project_id", "") == project; })) {
        told("the project list", *projects);
        fault("the project list leaves the project out, and no error");
      }
    }
    if (sample.older_stay_whole) {
      for (std::size_t k = 0; k + 1 < ids.size(); ++k) {
        if (!rows.count(ids[k])) fault("checkpoint " + std::to_string(k + 1) + " is not listed");
      }
      if (rows.count(ids.back()) && rows.at(ids.back()).value("damaged", false) != true) fault("the newest is not named damaged");
    }
    auto same_scene_turn = [&] {
      // The scene is the head's, unchanged: with the head damaged the turn stores it again.
      const std::string scene = sha256_hex(scene_->bytes());
      ASSERT_EQ(scene, shas.back());
      const std::string bytes = scene_->bytes();
      const json ended = turn(connection, port, sample.turns + 1, "byte 0 " + std::to_string(static_cast<unsigned char>(bytes[0])));
      ASSERT_EQ(sha256_hex(scene_->bytes()), scene) << "the turn changed the scene";
      told("a turn on the same scene", ended);
      if (ended.value("phase", "") != "committed") fault("a turn on the damaged head's scene: " + ended.dump());
      if (ended.value("phase", "") == "committed") {
        const std::string made = ended["checkpointId"].get<std::string>();
        if (std::find(ids.begin(), ids.end(), made) != ids.end()) fault("the damaged head answered again");
        auto restored = connection.call(next_id_++, "checkpoints_restore", {{"projectId", project}, {"checkpointId", made}});
        if (!restored || !(*restored)["result"].is_object()) {
          fault("the new checkpoint does not restore: " + (restored ? restored->dump() : std::string()));
        } else if (sha256_hex(read_file(user_file_)) != scene) {
          fault("the new checkpoint does not hold the scene");
        }
        acknowledged.push_back(made);
        scene_of[made] = scene;
      }
    };
    if (unchanged_turn_next && sample.turn_before_verify) same_scene_turn();
    if (HasFatalFailure()) return;
    const json first = verify("verify 1");
    const json second = verify("verify 2");
    if (first != second) fault("verify 2 differs from verify 1: " + first.dump() + " / " + second.dump());
    if (unchanged_turn_next && !sample.turn_before_verify) same_scene_turn();
    if (HasFatalFailure()) return;
    restore_all("restore", second);
    if (!unchanged_turn_next) {
      // A changed turn, numbered above every checkpoint before it.
      const json ended = turn(connection, port, sample.turns + 1, "scatter " + std::to_string(sample.turns + 1));
      told("a changed turn", ended);
      if (ended.value("phase", "") == "committed") {
        const std::string made = ended["checkpointId"].get<std::string>();
        user_files_whole("the changed turn");
        if (std::find(acknowledged.begin(), acknowledged.end(), made) != acknowledged.end()) {
          fault("the turn answered an earlier checkpoint");
        }
        auto listed = listing("the listing after the turn");
        if (!listed.count(made)) fault("the new checkpoint is not listed");
        for (const auto& id : acknowledged) {
          if (listed.count(id) && listed.count(made) && listed[made]["seq"] <= listed[id]["seq"]) {
            fault("the turn is numbered at or below checkpoint " + id + ": a new history began");
          }
        }
        acknowledged.push_back(made);
      } else {
        // A turn that cannot commit leaves the damage named where the user looks.
        if (ended.value("phase", "") != "failed") fault("the changed turn answered " + ended.dump());
        const json after = verify("verify after the failed turn");
        if (after.value("ok", true)) fault("verify after the failed turn: " + after.dump());
      }
    }
    verify("verify at the end");
    if (fs::exists(project_dir().parent_path() / ".quarantine")) fault("the project was moved aside");
    listing("the last listing");
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(kExitDeadline), 0);

    for (const auto& text : faults) std::printf("  fault: %s\n", text.c_str());
    if (!sample.known.empty()) {
      // Shown as known while its mend is on its way; once the sample holds, the cause goes.
      if (faults.empty()) {
        ADD_FAILURE() << "the sample holds: its known cause (" << sample.known << ") is mended, take it out";
      } else {
        std::printf("  known: %s\n", sample.known.c_str());
      }
      return;
    }
    for (const auto& text : faults) ADD_FAILURE() << text;
  }

  static void cut_to(const fs::path& file, std::uintmax_t size) { fs::resize_file(file, size); }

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
  // The bytes of a 64-character hexadecimal id.
  static std::string id_bytes(const std::string& hex_id) {
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex_id.size(); at += 2) {
      bytes.push_back(static_cast<char>(std::stoi(hex_id.substr(at, 2), nullptr, 16)));
    }
    return bytes;
  }
  // The keyed store's bucket files (below the project's folder) that name the newest checkpoint
  // now and named the second in the copy taken after it: the records of the head.
  static std::vector<fs::path> head_bucket_files(const Context& context) {
    std::vector<fs::path> found;
    const fs::path store = context.project_dir / "repo" / ".kestrine" / "mutable" / "index";
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(store, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (!it->is_regular_file() || !it->path().filename().string().starts_with("index_")) continue;
      const fs::path relative = it->path().lexically_relative(context.project_dir);
      const fs::path copied = context.copy / relative;
      if (!fs::is_regular_file(copied)) continue;
      if (read_file(it->path()).find(id_bytes(context.ids.back())) == std::string::npos) continue;
      if (read_file(copied).find(id_bytes(context.ids[1])) == std::string::npos) continue;
      found.push_back(relative);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  // The newest checkpoint's own piece of the scene (the middle of what the last turn added to its
  // packfile) flipped.
  void flip_the_heads_piece(const Context& context) {
    fs::path grown;
    std::uintmax_t from = 0, to = 0;
    for (const auto& [path, size] : packfile_sizes()) {
      const auto was = context.before_last.count(path) ? context.before_last.at(path) : 0;
      if (size > was && size - was > to - from) {
        grown = path;
        from = was;
        to = size;
      }
    }
    ASSERT_FALSE(grown.empty()) << "the last turn wrote no packfile";
    flip_byte(grown, (from + to) / 2);
  }

  // A branch head put back to an older copy of itself through the real program: four turns, the
  // project's folder copied after the second (the program stopped), then `put_back` puts back
  // from the copy what the row puts back (given the store folder and its copy; it names the
  // repair the log must tell) and the program is started again. Judged against what was
  // acknowledged: the checkpoint panel lists all four with their numbers, the next turn is
  // checkpoint 5 (never a number given before), verify says ok only because all four are reached
  // again, checkpoints 3 and 4 restore byte-exact with a sound health, and the log tells the repair.
  void judge_put_back(const std::function<void(const fs::path& dot, const fs::path& copy_dot,
                                               const std::vector<std::string>& ids, std::string* repair)>& put_back) {
    fs::remove_all(project_dir());
    std::vector<std::string> ids;
    std::vector<std::string> shas;
    const fs::path copy = root_ / ("copy-" + std::to_string(++put_back_rows_));
    for (const int first : {1, 3}) {
      Program program({}, checkpoint_environment());
      ASSERT_TRUE(program.started());
      auto connected = open_channel(program);
      ASSERT_TRUE(connected) << "the channel did not open";
      const std::uint16_t port = local_server_port_of(*connected);
      ASSERT_NE(port, 0);
      for (int k = first; k < first + 2; ++k) {
        const json ended = turn(*connected, port, k, "scatter " + std::to_string(k) + " " + std::to_string(put_back_rows_));
        ASSERT_EQ(ended.value("phase", ""), "committed") << ended.dump();
        ids.push_back(ended["checkpointId"].get<std::string>());
        shas.push_back(sha256_hex(scene_->bytes()));
      }
      program.signal(SIGTERM);
      ASSERT_EQ(program.wait_exit(kExitDeadline), 0);
      if (first == 1) fs::copy(project_dir(), copy, fs::copy_options::recursive);
    }
    const fs::path dot = project_dir() / "repo" / ".kestrine";
    // What the row put back tells the repair the log must name.
    std::string repair;
    put_back(dot, copy / "repo" / ".kestrine", ids, &repair);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(repair.empty()) << "the row names no repair";
    // The log from here on is this row's.
    std::error_code no_log;
    const std::uintmax_t log_before = fs::exists(log_file()) ? fs::file_size(log_file(), no_log) : 0;

    Program program({}, checkpoint_environment());
    ASSERT_TRUE(program.started());
    auto connected = open_channel(program);
    ASSERT_TRUE(connected) << "the channel did not open";
    Connection& connection = *connected;
    const std::uint16_t port = local_server_port_of(connection);
    ASSERT_NE(port, 0);
    const std::string project = project_id();
    // The model: what was acknowledged (id to its number), every number given.
    std::map<std::string, std::uint64_t> acknowledged;
    for (std::size_t k = 0; k < ids.size(); ++k) acknowledged[ids[k]] = k + 1;
    std::uint64_t given = ids.size();
    auto listing = [&](const std::string& where) {
      auto history = connection.call(next_id_++, "checkpoints_history", {{"projectId", project}});
      ASSERT_TRUE(history && (*history)["result"].is_array()) << where << ": " << (history ? history->dump() : "");
      std::map<std::string, std::uint64_t> rows;
      for (const auto& entry : (*history)["result"]) rows[entry["id"].get<std::string>()] = entry["seq"].get<std::uint64_t>();
      EXPECT_EQ(rows, acknowledged) << where;
      std::printf("  %s: %zu rows\n", where.c_str(), rows.size());
    };
    listing("the listing");
    const json ended = turn(connection, port, 5, std::string("scatter 5") + " " + std::to_string(put_back_rows_));
    ASSERT_EQ(ended.value("phase", ""), "committed") << ended.dump();
    const std::string made = ended["checkpointId"].get<std::string>();
    acknowledged[made] = ++given;
    std::printf("  the next turn: %s\n", ended.dump().substr(0, 200).c_str());
    listing("the listing after the turn");
    EXPECT_EQ(acknowledged[made], 5u) << "the next turn is not checkpoint 5";
    for (int round = 1; round <= 2; ++round) {
      auto verified = connection.call(next_id_++, "checkpoints_verify", {{"projectId", project}});
      ASSERT_TRUE(verified && (*verified)["result"].is_object()) << (verified ? verified->dump() : "");
      EXPECT_TRUE((*verified)["result"].value("ok", false)) << "verify " << round << ": " << verified->dump();
      std::printf("  verify %d: %s\n", round, (*verified)["result"].dump().c_str());
    }
    for (const std::size_t k : {std::size_t{2}, std::size_t{3}}) {
      auto restored = connection.call(next_id_++, "checkpoints_restore", {{"projectId", project}, {"checkpointId", ids[k]}});
      ASSERT_TRUE(restored && (*restored)["result"].is_object()) << (restored ? restored->dump() : "");
      EXPECT_EQ(sha256_hex(read_file(user_file_)), shas[k]) << "restore " << k + 1 << " restored other bytes";
      EXPECT_TRUE((*restored)["result"]["health"].value("ok", false)) << restored->dump();
      const json& safety = (*restored)["result"]["pre_restore"];
      ASSERT_TRUE(safety.is_object() && safety.contains("id")) << restored->dump();
      acknowledged[safety["id"].get<std::string>()] = ++given;
      std::printf("  restore %zu: ok\n", k + 1);
    }
    listing("the last listing");
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
    const std::string whole_log = read_file(log_file());
    const std::string log = whole_log.size() >= log_before ? whole_log.substr(log_before) : whole_log;
    EXPECT_NE(log.find(repair), std::string::npos) << "the log does not tell the repair: " << repair;
  }
  int put_back_rows_ = 0;
};


TEST_F(CheckpointDamage, ACutIdentityFile) {
  run_sample({"repo/.kestrine/id", [](const Context& c) { cut_to(c.project_dir / "repo/.kestrine/id", 8); }}, false);
}

TEST_F(CheckpointDamage, ACutProjectFile) {
  Sample sample{"project.json",
                [](const Context& c) { cut_to(c.project_dir / "project.json", fs::file_size(c.project_dir / "project.json") / 2); }};
  run_sample(sample, false);
}

// project.json cut short with the engine's copy of it lost too: the project Blender has open is
// listed whole (its file written again from Blender's), and every checkpoint restores.
TEST_F(CheckpointDamage, ACutProjectFileWithItsCopyLost) {
  run_sample({"project.json",
              [](const Context& c) {
                cut_to(c.project_dir / "project.json", fs::file_size(c.project_dir / "project.json") / 2);
                fs::remove(c.project_dir / "project_copy.json");
              }},
             false);
}

// The newest checkpoint's revision state: its index entry found by its id in the store's bucket
// files, one byte flipped in the middle of what its packfile holds for it.
TEST_F(CheckpointDamage, AFlippedByteInTheNewestState) {
  run_sample({"",
              [](const Context& c) {
                const auto place = stored_block(c.project_dir / "repo" / ".kestrine" / "immutable", c.ids.back());
                ASSERT_TRUE(place) << "no index entry holds " << c.ids.back();
                flip_byte(place->packfile, place->offset + place->size / 2);
              }},
             false);
}

// The same, held to the sound behaviour: the checkpoints before the newest do not need its state,
// so they stay listed and restore byte-exact, and the newest is named damaged.
TEST_F(CheckpointDamage, AFlippedByteInTheNewestStateLeavesTheOlderCheckpointsWhole) {
  Sample sample{"", [](const Context& c) {
                  const auto place = stored_block(c.project_dir / "repo" / ".kestrine" / "immutable", c.ids.back());
                  ASSERT_TRUE(place) << "no index entry holds " << c.ids.back();
                  flip_byte(place->packfile, place->offset + place->size / 2);
                }};
  sample.older_stay_whole = true;
  run_sample(sample, false);
}

// The newest checkpoint's own piece of the scene flipped; verify names the head, and a turn on
// the same scene follows.
TEST_F(CheckpointDamage, ADamagedHeadThenATurnOnTheSameScene) {
  run_sample({"", [this](const Context& c) { flip_the_heads_piece(c); }}, true);
}

// Four turns, the folder copied after the second; bucket files of the keyed store put back from
// the copy, as a sync client or a partial restore puts them back. Which file holds the branch
// head and which the working copy's anchor record is found at run time (the instance's random
// keys place them: one file, or two), and each row puts back in turn the head's file, the
// anchor's, both, and every file that names the head. The model: the engine's own records (the
// newest checkpoint, the working copy's scene, the newest acknowledged turn) still name
// checkpoint 4, so every row is repaired and reported, nothing refused: a head put back is moved
// forward to checkpoint 4 (the reset that moves it takes an anchor record put back with it as it
// stands), logged "moved forward to it"; an anchor record put back alone, in a file apart from
// the head, is refused by the library as older than its witness and taken as it stands over the
// head, logged "taken as it stands". Either way the answers are those of `judge_put_back`.
TEST_F(CheckpointDamage, TheHeadsBucketFilesPutBackFromACopy) {
  namespace keyed_store = vellumo::tests::checkpoints::keyed_store;
  enum class Chosen { head, anchor, both, naming_the_head };
  const std::pair<Chosen, const char*> rows[] = {{Chosen::head, "the head's bucket file"},
                                                 {Chosen::anchor, "the anchor's bucket file"},
                                                 {Chosen::both, "the head's and the anchor's bucket files"},
                                                 {Chosen::naming_the_head, "every bucket file naming the head"}};
  std::vector<std::string> matrix;
  for (const auto& [chosen, name] : rows) {
    SCOPED_TRACE(name);
    std::printf("%s put back\n", name);
    std::string cell;
    judge_put_back([&, chosen = chosen](const fs::path& dot, const fs::path& copy_dot, const std::vector<std::string>& ids,
                                        std::string* repair) {
      const auto head = keyed_store::mutable_bucket_holding(dot, keyed_store::branch_head_record_key(dot, "main"));
      ASSERT_TRUE(head) << "no bucket file holds the branch head";
      const auto anchor = keyed_store::mutable_bucket_holding(
          dot, keyed_store::anchor_record_key(dot, "anchor-current"));
      ASSERT_TRUE(anchor) << "no bucket file holds the working copy's anchor record";
      std::set<fs::path> files;
      if (chosen == Chosen::head || chosen == Chosen::both) files.insert(head->lexically_relative(dot));
      if (chosen == Chosen::anchor || chosen == Chosen::both) files.insert(anchor->lexically_relative(dot));
      if (chosen == Chosen::naming_the_head) {
        // The ones that name checkpoint 4 now and named checkpoint 2 in the copy.
        Context context;
        context.project_dir = dot.parent_path().parent_path();
        context.ids = ids;
        context.copy = copy_dot.parent_path().parent_path();
        for (const fs::path& file : head_bucket_files(context)) files.insert(file.lexically_relative("repo/.kestrine"));
      }
      ASSERT_FALSE(files.empty());
      for (const fs::path& file : files) {
        ASSERT_TRUE(fs::is_regular_file(copy_dot / file)) << file;
        std::printf("  put back from the copy: %s\n", file.c_str());
        fs::copy_file(copy_dot / file, dot / file, fs::copy_options::overwrite_existing);
      }
      // The model.
      const bool head_put_back = files.contains(head->lexically_relative(dot));
      const bool anchor_put_back = files.contains(anchor->lexically_relative(dot));
      *repair = head_put_back ? "moved forward to it" : "taken as it stands";
      cell = std::string(*head == *anchor ? "head and anchor in one file" : "head and anchor apart") + ", " +
             std::to_string(files.size()) + " file(s), head " + (head_put_back ? "put back" : "kept") + ", anchor " +
             (anchor_put_back ? "put back" : "kept") + ": model " + *repair;
    });
    if (HasFatalFailure()) return;
    matrix.push_back(std::string(name) + ": " + cell);
  }
  std::printf("the keyed store's bucket files put back from a copy after turn 2 (model: repaired and reported):\n");
  for (const std::string& line : matrix) std::printf("  %s\n", line.c_str());
}

// The same with the whole keyed store put back from the copy.
TEST_F(CheckpointDamage, TheWholeKeyedStorePutBackFromACopy) {
  Sample sample{"", [](const Context& c) {
                  const fs::path store = fs::path("repo") / ".kestrine" / "mutable";
                  fs::remove_all(c.project_dir / store);
                  fs::copy(c.copy / store, c.project_dir / store, fs::copy_options::recursive);
                }};
  sample.turns = 4;
  sample.copy_after = 2;
  run_sample(sample, false);
}

// The head's own piece damaged and found (verify writes the damage record), then the record
// itself damaged in each way that leaves it readable or gone: one digit of an id turned into
// another (it still parses), the record put back as an empty list, the record deleted with the
// mark written beside it. A turn on the head's scene then commits, as with the record whole.
class CheckpointDamageRecord : public CheckpointDamage, public ::testing::WithParamInterface<std::string> {};

TEST_P(CheckpointDamageRecord, ADamagedRecordStillTellsTheDamagedHead) {
  Sample sample{"damaged.json", [kind = GetParam()](const Context& c) {
                  const fs::path record = c.project_dir / "damaged.json";
                  const fs::path mark = c.project_dir / "damage_seen";
                  ASSERT_TRUE(fs::is_regular_file(record)) << "verify wrote no damage record";
                  ASSERT_TRUE(fs::is_regular_file(mark)) << "verify wrote no mark beside the record";
                  std::string text = read_file(record);
                  if (kind == "flipped") {
                    const auto at = text.find_first_of("0123456789abcdef", text.find('"'));
                    ASSERT_NE(at, std::string::npos) << text;
                    text[at] = text[at] == '0' ? '1' : '0';
                    std::ofstream(record, std::ios::binary | std::ios::trunc) << text;
                  } else if (kind == "empty-list") {
                    std::ofstream(record, std::ios::binary | std::ios::trunc) << "[]\n";
                  } else {
                    fs::remove(record);
                    fs::remove(mark);
                  }
                }};
  sample.found_before = [this](const Context& c) { flip_the_heads_piece(c); };
  sample.turn_before_verify = true;
  run_sample(sample, true);
}

INSTANTIATE_TEST_SUITE_P(EachWay, CheckpointDamageRecord, ::testing::Values("flipped", "empty-list", "deleted-with-its-mark"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (const char c : info.param) name.push_back(c == '-' ? '_' : c);
                           return name;
                         });


// A branch head put back to an older copy of itself through the real program: the keyed store's
// bucket file that holds the branch head, or the whole keyed store, put back from the copy (the
// judge is `judge_put_back`'s); the head is moved forward to what it lost.
TEST_F(CheckpointDamage, AHeadPutBackToAnOlderCopyHidesNoCheckpoint) {
  namespace keyed_store = vellumo::tests::checkpoints::keyed_store;
  for (const bool whole_keyed_store : {false, true}) {
    const std::string row = whole_keyed_store ? "the whole keyed store put back" : "the head's bucket file put back";
    SCOPED_TRACE(row);
    std::printf("%s\n", row.c_str());
    judge_put_back([&](const fs::path& dot, const fs::path& copy_dot, const std::vector<std::string>&, std::string* repair) {
      if (whole_keyed_store) {
        fs::remove_all(dot / "mutable");
        fs::copy(copy_dot / "mutable", dot / "mutable", fs::copy_options::recursive);
      } else {
        const auto bucket = keyed_store::mutable_bucket_holding(dot, keyed_store::branch_head_record_key(dot, "main"));
        ASSERT_TRUE(bucket) << "no bucket file holds the branch head";
        const fs::path older = copy_dot / bucket->lexically_relative(dot);
        ASSERT_TRUE(fs::is_regular_file(older)) << older;
        ASSERT_NE(read_file(older), read_file(*bucket)) << "the head's bucket file did not change after the copy";
        fs::copy_file(older, *bucket, fs::copy_options::overwrite_existing);
      }
      *repair = "moved forward to it";
    });
    if (HasFatalFailure()) return;
  }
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
