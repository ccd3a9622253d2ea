/*
 * Checks how application events are named, serialised and delivered. The first test sends events
 * through a real Application and watches them in its mirror, both directly and through an emitter
 * bound to it. The others replace the application with a recorder that keeps each name and dumped
 * payload in call order, and can be told to fail.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/events/emitters.h"
#include "src/app/events/emit.h"

namespace vellumo::app {
namespace {

TEST(EmitAppEvent, NameRuleAndPayloadsReachTheMirror) {
  platform::webview::Application app(platform::webview::ApplicationConfig{});
  std::vector<std::pair<std::string, std::string>> seen;
  // The name is copied because a string_view may not outlive the call.
  app.set_event_mirror([&](std::string_view name, const nlohmann::json& payload) {
    seen.emplace_back(std::string(name), payload.dump());
  });

  // The refused names cover a space, a dot, bytes outside ASCII and a trailing newline, which a
  // loosely anchored pattern would let through.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"checkpoints:updated", true},
      {"external-agent-prompt", true},
      {"download-task_1/part:2", true},
      {"onModelValidationStarted", true},
      {"download-a b", false},
      {"download-a.b", false},
      {"download-\xc3\xa9", false},
      {"theme changed", false},
      {"x\n", false},
  };
  for (const auto& [name, valid] : cases) {
    const auto emitted = emit_app_event(app, name, nlohmann::json{{"k", 1}});
    EXPECT_EQ(emitted.has_value(), valid) << name;
    if (!valid) {
      EXPECT_EQ(emitted.error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names: " + name);
    }
  }
  // Four of the nine names are valid, so a fifth entry would mean a refused name got out.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"checkpoints:updated", R"({"k":1})"}));

  // A payload the serialiser refuses (a string that is not UTF-8) fails and reaches nobody.
  const auto refused = emit_app_event(app, "mcp-update", nlohmann::json("\xff"));
  EXPECT_FALSE(refused.has_value());
  // Still four: serialising failed before the mirror was called.
  EXPECT_EQ(seen.size(), 4u);

  // The emitters bound to the application use the same path.
  make_emit_checkpoints_updated(app_event_emitter(app))();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4], (std::pair<std::string, std::string>{"checkpoints:updated", "null"}));
}

struct Recorder {
  std::vector<std::pair<std::string, std::string>> events;
  // The function returned holds a pointer to this recorder, which must outlive every emitter made
  // from it. The event is stored before the failure is returned, so failed emits are counted too.
  EmitFunction emit(bool fail = false) {
    return [this, fail](std::string_view name, const nlohmann::json& payload) -> std::expected<void, std::string> {
      events.emplace_back(std::string(name), payload.dump());
      if (fail) return std::unexpected(std::string("closed"));
      return {};
    };
  }
};

// The arguments go in as r1, p1, c1, yet checkpointId comes out first, as the JSON library's
// default object sorts its keys. An absent app or threadId is written as null, not left out.
TEST(Emitters, PayloadsCarryTheirKeysInSortedOrder) {
  Recorder recorder;
  make_emit_confirm_restore(recorder.emit())("r1", "p1", "c1", "Title", "12:00");
  make_emit_checkpoints_updated(recorder.emit())();
  make_emit_ask_bisect(recorder.emit())("r2", "c2", "Is it fixed?");
  make_emit_external_agent_prompt(recorder.emit())("r3", "hello", std::nullopt, std::nullopt);
  make_emit_external_agent_prompt(recorder.emit())("r4", "hi", std::string("t1"), std::string("claude-code"));
  make_emit_external_agent_connection(recorder.emit())(nlohmann::json{{"app", "grok"}});

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"checkpoints:confirm-restore",
       R"({"checkpointId":"c1","projectId":"p1","requestId":"r1","time":"12:00","title":"Title"})"},
      {"checkpoints:updated", "null"},
      {"checkpoints:ask-bisect", R"({"checkpointId":"c2","question":"Is it fixed?","requestId":"r2"})"},
      {"external-agent-prompt", R"({"app":null,"prompt":"hello","requestId":"r3","threadId":null})"},
      {"external-agent-prompt", R"({"app":"claude-code","prompt":"hi","requestId":"r4","threadId":"t1"})"},
      {"external-agent-connection", R"({"app":"grok"})"},
  };
  EXPECT_EQ(recorder.events, expected);
}

// The emitter gives its caller no result to check. Two recorded events show that the first failure
// neither throws nor stops the second emit.
TEST(Emitters, AFailedEmitIsDropped) {
  Recorder recorder;
  const auto emitter = make_emit_checkpoints_updated(recorder.emit(/*fail=*/true));
  emitter();
  emitter();
  EXPECT_EQ(recorder.events.size(), 2u);
}

}  // namespace
}  // namespace vellumo::app
