/*
 * Drives an Application without opening a window and checks three parts of it: state kept per
 * type, commands routed to handlers, and events. A command goes in through invoke, passes the
 * origin check, reaches the handler or a plugin, and comes back through a Responder that writes
 * into a shared Answer. The tests then compare the count, the outcome and the JSON text of that
 * answer.
 */
#include "platform/webview/webview.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vellumo::platform::webview {
namespace {

struct Answer {
  int count = 0;
  bool ok = false;
  std::string json;
};

// A responder that records what it delivered.
Responder recording(const std::string& command, std::shared_ptr<Answer> answer) {
  // The callback holds its own share of the answer, so the test can still read it after the last
  // Responder is gone.
  return Responder(command, [answer](bool ok, std::string json) {
    // Counted rather than flagged, so that a second delivery would show up as 2.
    ++answer->count;
    answer->ok = ok;
    answer->json = std::move(json);
  });
}

// Builds a call that passes the origin check; the remote case below changes nothing but the
// origin.
CommandRequest own_call(std::string command, Json args = Json::object()) {
  CommandRequest request;
  request.command = std::move(command);
  request.args = std::move(args);
  request.window_label = "main";
  request.origin = std::string(kAppOrigin);
  return request;
}

struct Counter {
  int value = 0;
};
struct Port {
  std::optional<std::uint16_t> port;
};

TEST(ManagedState, OneValuePerTypeRegisteredOnce) {
  Application app({});
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  EXPECT_TRUE(app.try_manage(Counter{1}));
  // A refused registration leaves the first value in place: the value read below is 1, not 2.
  EXPECT_FALSE(app.try_manage(Counter{2}));
  ASSERT_NE(app.try_state<Counter>(), nullptr);
  EXPECT_EQ(app.state<Counter>().value, 1);
  app.state<Counter>().value = 5;  // shared by reference
  EXPECT_EQ(app.try_state<Counter>()->value, 5);
  EXPECT_EQ(app.try_state<Port>(), nullptr);
  app.manage(Port{1337});
  EXPECT_EQ(app.state<Port>().port, 1337);
}

TEST(ManagedStateDeathTest, SecondRegistrationAndMissingLookUpAreFatal) {
  Application app({});
  app.manage(Counter{1});
  // EXPECT_EXIT runs its statement in a child process, so the exit does not end the test and this
  // app still holds Counter{1} afterwards.
  EXPECT_EXIT(app.manage(Counter{2}), ::testing::ExitedWithCode(101), "already being managed");
  EXPECT_EXIT(app.state<Port>(), ::testing::ExitedWithCode(101), "state not managed");
}

TEST(CommandBridge, RoutesAdmitsAndAnswersOnce) {
  Application app({});
  std::vector<std::string> handled;
  app.set_command_handler([&](Application&, const CommandRequest& request, Responder responder) {
    // False means "not mine" and becomes the "not found" answer. The comparison is exact, so
    // "Known" falls through here.
    if (request.command != "known" && request.command != "twice") return false;
    handled.push_back(request.command);
    responder.resolve(Json{{"echo", request.args}});
    // The second answer must be dropped: the "twice" case expects ok, the echoed arguments and a
    // count of 1.
    if (request.command == "twice") responder.reject(Json("ignored"));
    return true;
  });
  ASSERT_TRUE(app.register_plugin(Plugin{"rag", {}, {}, [](Application&, const CommandRequest& request, Responder responder) {
    // The plugin sees the bare name: "plugin:rag|parse_document" arrives here as "parse_document".
    if (request.command != "parse_document") return false;
    responder.resolve("parsed");
    return true;
  }}));

  struct Case {
    CommandRequest request;
    bool ok;
    std::string json;
  } cases[] = {
      {own_call("known", {{"a", 1}}), true, R"({"echo":{"a":1}})"},
      {own_call("twice"), true, R"({"echo":{}})"},
      {own_call("Known"), false, R"("Command Known not found")"},
      {own_call("plugin:rag|parse_document"), true, R"("parsed")"},
      {own_call("plugin:rag|other"), false, R"("Command plugin:rag|other not found")"},
      {own_call("plugin:nothing|x"), false, R"("Command plugin:nothing|x not found")"},
  };
  for (auto& c : cases) {
    auto answer = std::make_shared<Answer>();
    std::string name = c.request.command;
    // The handlers above answer before they return, so the answer can be checked right after the
    // call without waiting.
    app.invoke(c.request, recording(name, answer));
    EXPECT_EQ(answer->count, 1) << name;
    EXPECT_EQ(answer->ok, c.ok) << name;
    EXPECT_EQ(answer->json, c.json) << name;
  }

  // A remote page never reaches the handler.
  auto remote = own_call("known");
  remote.origin = "https://example.com";
  auto answer = std::make_shared<Answer>();
  app.invoke(remote, recording("known", answer));
  EXPECT_EQ(answer->json, R"("Command known not allowed by ACL")");
  EXPECT_EQ(handled, (std::vector<std::string>{"known", "twice"}));
}

TEST(CommandBridge, ResponderAnswersExactlyOnceFromAnyThread) {
  auto answer = std::make_shared<Answer>();
  {
    Responder responder = recording("race", answer);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([responder, i] {
        // Odd threads resolve and even ones reject through copies of one Responder. Which one wins
        // is open, so only the count is checked.
        if (i % 2) responder.resolve(i);
        else responder.reject(Json("e"));
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(responder.answered());
  }
  // Checked after the block, so that destroying an already answered Responder is also shown to add
  // no further answer.
  EXPECT_EQ(answer->count, 1);

  // Dropped unanswered: the caller still gets one answer.
  auto dropped = std::make_shared<Answer>();
  { Responder responder = recording("lost", dropped); }
  EXPECT_EQ(dropped->count, 1);
  EXPECT_FALSE(dropped->ok);
  EXPECT_EQ(dropped->json, R"("command lost returned no answer")");
}

TEST(Events, NameRuleAndMirror) {
  Application app({});
  std::vector<std::pair<std::string, Json>> mirrored;
  app.set_event_mirror([&](std::string_view name, const Json& payload) { mirrored.emplace_back(name, payload); });
  EXPECT_TRUE(app.emit("checkpoints:updated", nullptr));
  EXPECT_TRUE(app.emit("download-a_b/c", Json{{"transferred", 1}, {"total", 2}}));
  for (std::string_view bad : {"", "download-a b", "x.y", "é", "a?"}) {
    auto result = app.emit(bad, nullptr);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names: " + std::string(bad));
  }
  // Only the two accepted names were mirrored; the five refused ones left no trace.
  ASSERT_EQ(mirrored.size(), 2u);
  EXPECT_EQ(mirrored[0].first, "checkpoints:updated");
  EXPECT_TRUE(mirrored[0].second.is_null());
  // Without windows, a named window is not found.
  EXPECT_FALSE(app.emit_to("main", "app-shutting-down", nullptr));
  EXPECT_FALSE(app.get_window("main"));
}

}  // namespace
}  // namespace vellumo::platform::webview
