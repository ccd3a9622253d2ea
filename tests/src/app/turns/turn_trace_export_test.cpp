// The turn's own span: its milestones' times, its status, and its export through the finisher to
// the services fake (one POST per finished turn, nothing for a turn never started); and the
// finisher emptying the turn's recorded Blender commands.
#include "src/app/turns/turn_traces.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "common/async/runtime.h"
#include "src/core/blender/bridge/connection_state.h"
#include "src/core/server/blender_route.h"
#include "src/core/server/otel_export/turn_traces.h"
#include "tests/fakes/services_api/fake_services_api.h"

namespace vellumo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tests::fakes::FakeServicesApi;
namespace otel = core::server::otel_export;

constexpr otel::UnixNanos kMaxNanos = std::numeric_limits<otel::UnixNanos>::max();

TEST(TurnSpan, MilestoneTimesAreWholeMillisecondsInNanoseconds) {
  const struct {
    json epoch_ms;
    otel::UnixNanos expected;
  } cases[] = {
      {json(1700000000123.9), static_cast<otel::UnixNanos>(1700000000123) * 1'000'000},
      {json(5), 5'000'000},
      {json(0.4), 0},
      {json(-12.5), 0},
      {json("12"), 0},
      {json(nullptr), 0},
      {json(std::nan("")), 0},
      {json(1e40), kMaxNanos},
      {json(std::numeric_limits<double>::infinity()), kMaxNanos},
  };
  for (const auto& c : cases) EXPECT_TRUE(turn_event_time(c.epoch_ms) == c.expected) << c.epoch_ms.dump();
}

TEST(TurnSpan, OnlyTheExactStatusErrorFailsTheTurn) {
  const otel::TurnTrace trace{42, "4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7"};
  for (const auto& [status, failed] : std::vector<std::pair<std::string, bool>>{
           {"error", true}, {"Error", false}, {"failed", false}, {"ok", false}, {"", false}}) {
    FinishTurnTraceInput input;
    input.turn_id = "t";
    input.status = status;
    input.events = json::array({{{"name", "first_token"}, {"epochMs", 2.5}}, {{"name", "done"}}});
    const auto span = build_turn_span(trace, input, 99);
    EXPECT_EQ(span.error, failed) << status;
    EXPECT_EQ(otel::otlp_span_json(span)["status"]["code"], failed ? 2 : 1);
  }
  FinishTurnTraceInput input;
  input.turn_id = "turn-7";
  input.status = "ok";
  input.events = json::array({{{"name", "first_token"}, {"epochMs", 2.5}}, {{"name", "done"}}});
  const auto span = build_turn_span(trace, input, 99);
  EXPECT_EQ(span.name, "user.turn");
  EXPECT_EQ(span.kind, 1);
  EXPECT_EQ(span.start_time, 42u);
  EXPECT_EQ(span.end_time, 99u);
  EXPECT_TRUE(span.parent_span_id.empty());
  EXPECT_EQ(span.attributes, (std::vector<std::pair<std::string, std::string>>{{"turn.id", "turn-7"}}));
  ASSERT_EQ(span.events.size(), 2u);
  EXPECT_EQ(span.events[0].name, "first_token");
  EXPECT_TRUE(span.events[0].time == 2'000'000);
  EXPECT_EQ(span.events[1].name, "done");
  EXPECT_TRUE(span.events[1].time == 0);
}

class TurnTraceExport : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.require_otlp_token(token);
    app.manage(otlp_turn_trace_hooks(
        runtime.executor(), fake.base_url() + "//", otel::OtlpExportSettings{token, "3.2.1"},
        [executor = runtime.executor()] { return utils::http_client::HttpClient::create(executor); }));
  }
  json finish_input(const std::string& turn_id, const std::string& status) const {
    return {{"turnId", turn_id},
            {"status", status},
            {"prompt", "edit"},
            {"events", json::array({{{"name", "submitted"}, {"epochMs", 1700000000001.75}}})}};
  }

  FakeServicesApi fake;
  common::async::Runtime runtime{1};
  platform::webview::Application app{platform::webview::ApplicationConfig{}};
  const std::string token = std::string(48, 'a');
};

TEST_F(TurnTraceExport, AFinishedTurnPostsItsOwnSpanOnce) {
  const std::string agent_token = start_turn_trace(app, "export-turn-1");
  EXPECT_EQ(agent_token.size(), 64u);
  const auto context = otel::lookup_turn_trace("export-turn-1");
  ASSERT_TRUE(context);

  ASSERT_TRUE(finish_turn_trace(app, finish_input("export-turn-1", "error")));
  ASSERT_TRUE(finish_turn_trace(app, finish_input("export-turn-1", "error")));  // the trace is already taken
  ASSERT_TRUE(finish_turn_trace(app, finish_input("never-started", "ok")));
  ASSERT_TRUE(fake.wait_for_requests_to(FakeServicesApi::kTracesPath, 1, 5000ms));
  EXPECT_FALSE(fake.wait_for_requests_to(FakeServicesApi::kTracesPath, 2, 300ms));
  EXPECT_FALSE(otel::lookup_turn_trace("export-turn-1"));

  const auto seen = fake.requests_to(FakeServicesApi::kTracesPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/otlp/v1/traces");
  EXPECT_EQ(seen[0].header("x-vellumo-otlp"), token);
  const auto payload = json::parse(seen[0].body);
  const auto& resource = payload["resourceSpans"][0];
  EXPECT_EQ(resource["resource"]["attributes"][0],
            json::parse(R"({"key":"service.name","value":{"stringValue":"vellumo-webview"}})"));
  const auto& spans = resource["scopeSpans"][0]["spans"];
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["traceId"], context->trace_id);
  EXPECT_EQ(spans[0]["spanId"], context->parent_span_id);
  EXPECT_FALSE(spans[0].contains("parentSpanId"));
  EXPECT_EQ(spans[0]["name"], "user.turn");
  EXPECT_EQ(spans[0]["kind"], 1);
  EXPECT_EQ(spans[0]["status"]["code"], 2);
  EXPECT_EQ(spans[0]["attributes"], json::parse(R"([{"key":"turn.id","value":{"stringValue":"export-turn-1"}}])"));
  EXPECT_EQ(spans[0]["events"], json::parse(R"([{"name":"submitted","timeUnixNano":"1700000000001000000"}])"));
  EXPECT_TRUE(fake.violations().empty());
}

// A turn that reached Blender takes its recorded commands with it, so the next turn's variation
// holds only the next turn's code; a turn that did not reach Blender leaves the log alone.
TEST_F(TurnTraceExport, TheFinishOfATouchedTurnEmptiesItsRecordedCommands) {
  core::blender::ScenePreviewFlag flag;
  app.manage(flag);
  auto log = std::make_shared<core::server::VariationRecipeLog>();
  app.manage(core::server::VariationRecipeLogState{log});
  auto run = [&](const std::string& code) {
    core::blender::records::BlenderCommand command;
    command.type = "execute_code";
    command.params = json{{"code", code}};
    core::server::record_executed_code(*log, command);
    flag.flag->store(true);
  };

  run("edit 1");
  ASSERT_TRUE(finish_turn_trace(app, finish_input("recipe-turn-1", "ok")));
  EXPECT_TRUE(log->entries().empty());
  run("edit 2");
  flag.flag->store(false);  // the finisher sees a turn that did not reach Blender
  ASSERT_TRUE(finish_turn_trace(app, finish_input("recipe-turn-2", "ok")));
  const auto recipe = log->take();
  ASSERT_EQ(recipe.size(), 1u);
  EXPECT_EQ(recipe[0]["params"]["code"], "edit 2");
}

}  // namespace
}  // namespace vellumo::app
