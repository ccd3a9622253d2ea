#include "src/core/server/records/agent_records.h"

#include <gtest/gtest.h>

#include "tests/src/core/records/record_test_support.h"

namespace vellumo::core::server::records {
namespace {

using layer::read_text;
using layer::to_compact;
using namespace layer::testing;

TEST(AgentRecords, PersistedApp) {
  auto empty = read_text<PersistedApp>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, PersistedApp{});
  EXPECT_EQ(to_compact(*empty),
            R"({"configured_at_ms":null,"last_seen_at_ms":null,"last_task_at_ms":null,"tasks_today":0,"tasks_day":null,"client_name":null})");
  expect_round_trip<PersistedApp>(
      R"({"configured_at_ms":1,"last_seen_at_ms":2,"last_task_at_ms":3,"tasks_today":4,"tasks_day":"2024-02-29","client_name":"claude-code","installPath":"/x"})");
  auto positional = read_text<PersistedApp>("[5]");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->configured_at_ms, 5u);
  EXPECT_EQ(error_text<PersistedApp>(R"({"tasks_today":null})"),
            "invalid type: null, expected u32 at line 1 column 19");
}

TEST(AgentRecords, CalendarDates) {
  struct Case {
    std::string day;
    std::string expected;
  };
  const std::string prefix = R"({"tasks_day":")";
  for (const Case& c : std::vector<Case>{
           {"2024-02-29", "<read>"},
           {"2000-02-29", "<read>"},
           {"2023-02-29", "input is out of range at line 1 column 25"},
           {"1900-02-29", "input is out of range at line 1 column 25"},
           {"2024-02-30", "input is out of range at line 1 column 25"},
           {"2024-04-31", "input is out of range at line 1 column 25"},
           {"2024-12-31", "<read>"},
           {"2024-13-01", "input is out of range at line 1 column 25"},
           {"2024-00-10", "input is out of range at line 1 column 25"},
           {"2024-01-00", "input is out of range at line 1 column 25"},
           {"2024-1-01", "input contains invalid characters at line 1 column 24"},
           {"2024-01", "premature end of input at line 1 column 22"},
           {"2024-01-011", "trailing input at line 1 column 26"},
           {"today", "input contains invalid characters at line 1 column 20"},
       }) {
    EXPECT_EQ(error_text<PersistedApp>(prefix + c.day + "\"}"), c.expected) << c.day;
  }
  EXPECT_EQ(error_text<PersistedApp>(R"({"tasks_day":20240101})"),
            "invalid type: integer `20240101`, expected a formatted date string at line 1 column 21");
  EXPECT_TRUE(layer::is_leap_year(2024));
  EXPECT_FALSE(layer::is_leap_year(2100));
  EXPECT_EQ(layer::days_in_month(2024, 2), 29u);
  EXPECT_EQ(layer::format_calendar_date({987, 3, 4}), "0987-03-04");
}

TEST(AgentRecords, Registry) {
  auto empty = read_text<PersistedState>("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->apps.entries.empty());
  EXPECT_EQ(to_compact(*empty), R"({"apps":{}})");
  auto state = registry_from(
      R"({"apps":{"other":{},"notAnApp":{"tasks_today":1},"claudeCode":{"client_name":"c"},"cursor":{}}})");
  ASSERT_EQ(state.apps.entries.size(), 3u);
  EXPECT_EQ(state.apps.entries.at(ExternalApp::claude_code).client_name, "c");
  const std::string written = to_compact(state);
  EXPECT_LT(written.find("claudeCode"), written.find("cursor"));
  EXPECT_LT(written.find("cursor"), written.find("other"));
  EXPECT_EQ(written.find("notAnApp"), std::string::npos);
  EXPECT_TRUE(registry_from("[").apps.entries.empty());
  EXPECT_TRUE(registry_from(R"({"apps":{"vudod":{"tasks_day":"2023-02-29"}}})").apps.entries.empty());
  EXPECT_EQ(external_app_from_id("grok"), ExternalApp::grok);
  EXPECT_FALSE(external_app_from_id("Grok"));
}

TEST(AgentRecords, AppConnectionView) {
  PersistedApp entry;
  entry.tasks_today = 4;
  entry.tasks_day = CalendarDate{2026, 5, 1};
  entry.configured_at_ms = 10;
  EXPECT_EQ(to_compact(app_connection(ExternalApp::vudod, entry, {2026, 5, 1})),
            R"({"app":"vudod","clientName":null,"configuredAtMs":10,"lastSeenAtMs":null,"lastTaskAtMs":null,"tasksToday":4})");
  entry.install_path = layer::PathString{"/c/ComfyUI-Vellumo"};
  EXPECT_EQ(to_compact(app_connection(ExternalApp::comfyui, entry, {2026, 5, 2})),
            R"({"app":"comfyui","clientName":null,"installPath":"/c/ComfyUI-Vellumo","configuredAtMs":10,"lastSeenAtMs":null,"lastTaskAtMs":null,"tasksToday":0})");
}

TEST(AgentRecords, PromptRoute) {
  auto empty = read_text<PromptHttpRequest>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->prompt, "");
  EXPECT_FALSE(empty->app);
  EXPECT_TRUE(read_text<PromptHttpRequest>(R"({"prompt":"p","x":1})"));
  EXPECT_EQ(error_text<PromptHttpRequest>(R"({"prompt":null})"),
            "invalid type: null, expected a string at line 1 column 14");
  EXPECT_EQ(error_body_from(R"({"error":"busy","message":"Try later"})").message, "Try later");
  EXPECT_FALSE(error_body_from("oops").error);
}

TEST(AgentRecords, DesktopFiles) {
  auto yaml = read_desktop_yaml("comfyui:\n  base_path: /home/u/ComfyUI\n  is_default: true\nother: 1\n");
  ASSERT_TRUE(yaml) << yaml.error().text();
  ASSERT_TRUE(yaml->comfyui);
  EXPECT_EQ(yaml->comfyui->base_path->value, "/home/u/ComfyUI");
  auto empty = read_desktop_yaml("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->comfyui);
  auto sequence = read_desktop_yaml("comfyui:\n  - /srv/ComfyUI\n");
  ASSERT_TRUE(sequence) << sequence.error().text();
  EXPECT_EQ(sequence->comfyui->base_path->value, "/srv/ComfyUI");
  auto wrong = read_desktop_yaml("comfyui:\n  base_path: 12\n");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "invalid type: integer `12`, expected path string");
  auto quoted = read_desktop_yaml("comfyui:\n  base_path: \"12\"\n");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->comfyui->base_path->value, "12");
  EXPECT_FALSE(read_desktop_yaml("comfyui: [unclosed\n"));

  auto installations = read_text<std::vector<DesktopInstallation>>(R"([{"installPath":"/a"},{"installPath":"/b","x":1}])");
  ASSERT_TRUE(installations);
  EXPECT_EQ((*installations)[1].install_path.value, "/b");
  EXPECT_EQ(error_text<std::vector<DesktopInstallation>>(R"([{}])"), "missing field `installPath` at line 1 column 3");
  EXPECT_EQ(error_text<DesktopInstallation>("[]"),
            "invalid length 0, expected struct DesktopInstallation with 1 element at line 1 column 2");
  EXPECT_EQ(error_text<DesktopSettings>(R"({"installdir":"/x"})"), "missing field `installDir` at line 1 column 19");
}

TEST(AgentRecords, TurnStops) {
  EXPECT_EQ(to_compact(RecordedTurnStop{"turn_expired", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
            R"({"code":"turn_expired"})");
  EXPECT_EQ(to_compact(RecordedTurnStop{"turn_budget_exceeded", "r", false, 0, 10}),
            R"({"code":"turn_budget_exceeded","reason":"r","retryable":false,"modelCallsStarted":0,"maxModelCalls":10})");
  using V = layer::Value;
  auto top = recorded_turn_stop_from_error_body(V::parse(R"({"errorCode":"payload_too_large","reason":"big"})"));
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, (RecordedTurnStop{"payload_too_large", "big", std::nullopt, std::nullopt, std::nullopt}));
  auto nested = recorded_turn_stop_from_error_body(V::parse(
      R"({"error":{"error_code":"turn_budget_exceeded","retryable":true,"model_calls_started":3,"maxModelCalls":5}})"));
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, (RecordedTurnStop{"turn_budget_exceeded", std::nullopt, true, 3, 5}));
  // The counters are bounded counts (at most 100,000); a present but unacceptable snake-case
  // value is not replaced by the camel-case one.
  const std::pair<const char*, std::optional<std::uint32_t>> counters[] = {
      {R"("model_calls_started":100000)", 100000u},
      {R"("model_calls_started":100001)", std::nullopt},
      {R"("model_calls_started":4294967295)", std::nullopt},
      {R"("model_calls_started":-1)", std::nullopt},
      {R"("model_calls_started":1.5)", std::nullopt},
      {R"("model_calls_started":"3")", std::nullopt},
      {R"("model_calls_started":null,"modelCallsStarted":4)", std::nullopt},
      {R"("model_calls_started":"x","modelCallsStarted":4)", std::nullopt},
      {R"("modelCallsStarted":4)", 4u},
  };
  for (const auto& [fields, expected] : counters) {
    auto stop = recorded_turn_stop_from_error_body(
        V::parse(std::string(R"({"error_code":"turn_expired",)") + fields + "}"));
    ASSERT_TRUE(stop) << fields;
    EXPECT_EQ(stop->model_calls_started, expected) << fields;
  }
  EXPECT_FALSE(recorded_turn_stop_from_error_body(V::parse(R"({"error_code":"rate_limited"})")));
  // A service restart is recorded from the WebSocket side only, never read from an answer.
  EXPECT_FALSE(recorded_turn_stop_from_error_body(V::parse(R"({"error_code":"service_restart"})")));
  EXPECT_EQ(kRecordedTurnStopCodes.back(), "service_restart");
  EXPECT_FALSE(recorded_turn_stop_from_error_body(V::parse(R"({"error":"turn_expired"})")));
  EXPECT_FALSE(recorded_turn_stop_from_error_body(V::parse("[]")));
}

TEST(AgentRecords, SizeBuckets) {
  struct Case {
    std::optional<std::uint64_t> bytes;
    std::string_view bucket;
  };
  for (const Case& c : {Case{std::nullopt, "unknown"}, Case{0, "lt16"}, Case{16777215, "lt16"},
                        Case{16777216, "16to32"}, Case{33554432, "16to32"}, Case{33554433, "32to64"},
                        Case{67108864, "32to64"}, Case{67108865, "gt64"}}) {
    EXPECT_EQ(size_bucket(c.bytes), c.bucket) << (c.bytes ? std::to_string(*c.bytes) : "none");
  }
  EXPECT_EQ(to_compact(payload_http_fallback_notice("thread", 33554432)),
            R"({"kind":"payload_http_fallback","scope":"thread","sizeBucket":"16to32"})");
}

TEST(AgentRecords, RouteInvariantSignal) {
  auto signal = layer::read_value<VudodRouteInvariantSignal>(layer::Json::parse(
      R"({"methodClass":"turn_start","modelClass":"missing","providerClass":"unexpected","requestKind":"fresh"})"));
  ASSERT_TRUE(signal);
  EXPECT_EQ(signal->model_class, VudodRouteInvariantModelClass::missing);
  EXPECT_EQ(value_error_text<VudodRouteInvariantSignal>(
                R"({"methodClass":"turn_start","modelClass":"missing","providerClass":"blank","requestKind":"resume"})"),
            "unknown variant `resume`, expected `fresh` or `trusted_legacy_resume_fallback`");
  EXPECT_EQ(value_error_text<VudodRouteInvariantSignal>(R"({"methodClass":"turn_start"})"),
            "missing field `modelClass`");
}

TEST(AgentRecords, ToolCall) {
  auto params = read_text<ToolCallParams>(R"({"name":"vellumo","arguments":{"task":"t","threadId":"th"},"_meta":{"b":1,"a":2}})");
  ASSERT_TRUE(params) << params.error().text();
  EXPECT_EQ(params->arguments.thread_id, "th");
  EXPECT_EQ(layer::write_compact(layer::Json(*params->meta)), R"({"a":2,"b":1})");
  EXPECT_EQ(error_text<ToolArguments>(R"({"task":"t","extra":1})"),
            "unknown field `extra`, expected `task` or `threadId` at line 1 column 19");
  EXPECT_EQ(error_text<ToolCallParams>(R"({"name":"n"})"), "missing field `arguments` at line 1 column 12");
  EXPECT_EQ(error_text<ToolCallParams>(R"({"name":"n","arguments":{"task":"t"},"id":1})"),
            "unknown field `id`, expected one of `name`, `arguments`, `_meta` at line 1 column 41");
}

TEST(BoundedCount, AcceptsOnlySmallNonNegativeIntegers) {
  const std::vector<std::pair<Value, std::optional<std::uint64_t>>> cases = {
      {Value(0), 0},
      {Value(100000), 100000},
      {Value(100001), std::nullopt},
      {Value(5.0), std::nullopt},
      {Value(-1), std::nullopt},
      {Value("5"), std::nullopt},
      {Value(true), std::nullopt},
      {Value(nullptr), std::nullopt},
      {Value::array({1}), std::nullopt},
      {Value::object(), std::nullopt},
      {Value::parse("18446744073709551615"), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(bounded_count(&value), expected) << value.dump();
  }
  EXPECT_EQ(bounded_count(nullptr), std::nullopt);
}

}  // namespace
}  // namespace vellumo::core::server::records
