// The agent's trace tokens on a manual clock, and the trace route wired to them: a failed
// apply_patch tool result becomes one handled-error report with hashed ids, within its limits.
#include "src/core/server/otel_export/agent_trace_tokens.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <map>
#include <string>

#include "common/clock/clock.h"
#include "common/text/hex.h"
#include "src/core/logging/handled_report.h"
#include "src/core/server/vudod_otel_route.h"

namespace vellumo::core::server::otel_export {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// nlohmann reads a braced list of pairs that each start with a string as an object, so this yields
// an object with a key and a value member, not nested arrays.
json attribute(std::string key, json value) { return {{"key", std::move(key)}, {"value", std::move(value)}}; }
json text(std::string value) { return {{"stringValue", std::move(value)}}; }

// One tool-result event; `success` null leaves the attribute out.
json tool_event(const std::string& call_id, json success = {{"boolValue", false}},
                const std::string& tool = "apply_patch", const std::string& conversation = "conv-1") {
  json attributes = json::array({attribute("event.name", text("vudod.tool_result")), attribute("tool_name", text(tool)),
                                 attribute("conversation.id", text(conversation))});
  // An empty call id drops the attribute, while an empty conversation is still written as an empty
  // string, so the cases can test an absent id and an empty one.
  if (!call_id.empty()) attributes.push_back(attribute("call_id", text(call_id)));
  if (!success.is_null()) attributes.push_back(attribute("success", std::move(success)));
  return {{"name", "tool"}, {"attributes", std::move(attributes)}};
}

// The events share one span in one scope of one resource. The explicit json::array keeps these
// single-element levels arrays, which the reader needs: it treats a level that is not an array as
// empty.
json export_of(std::vector<json> events) {
  return {{"resourceSpans", json::array({{{"scopeSpans", json::array({{{"spans", json::array({{{"events", events}}})}}})}}})}};
}

// SHA-256 of the token text, as the route computes it.
TokenDigest digest_of(const std::string& token) {
  TokenDigest digest{};
  const Digest route_digest = sha256_digest(token);
  // std::copy does not check its target, so TokenDigest must be at least as long as the route's
  // Digest.
  std::copy(route_digest.begin(), route_digest.end(), digest.begin());
  return digest;
}

// A member of the wrong type, a missing key and a parent that is not an object give an empty
// result rather than an exception, so callers can loop over it without checking each level first.
TEST(JsonArrayAt, AnswersOnlyAnArrayMemberOfAnObject) {
  const json value = json::parse(R"({"a":[1,2],"s":"x","o":{}})");
  EXPECT_EQ(json_array_at(value, "a").size(), 2u);
  EXPECT_TRUE(json_array_at(value, "s").empty());
  EXPECT_TRUE(json_array_at(value, "o").empty());
  EXPECT_TRUE(json_array_at(value, "missing").empty());
  EXPECT_TRUE(json_array_at(json::array({1}), "a").empty());
  EXPECT_TRUE(json_array_at(json("a"), "a").empty());
}

TEST(ApplyPatchFailures, OnlyAFailedApplyPatchResultWithBothIdsCounts) {
  struct Case {
    const char* what;
    json event;
    std::size_t found;
  };
  json repeated = tool_event("call-1");
  repeated["attributes"].push_back(attribute("event.name", text("other")));  // the later element wins
  // Most rows change one thing in a failed apply_patch result. The failure may be the boolean
  // false or the string "false", but a missing success does not count as one, and an id that is
  // absent or empty rules the event out.
  const Case cases[] = {
      {"bool false", tool_event("call-1"), 1},
      {"string false", tool_event("call-1", text("false")), 1},
      {"bool true", tool_event("call-1", json{{"boolValue", true}}), 0},
      {"no success", tool_event("call-1", json()), 0},
      {"no call id", tool_event(""), 0},
      {"empty conversation", tool_event("call-1", json{{"boolValue", false}}, "apply_patch", ""), 0},
      {"another tool", tool_event("call-1", json{{"boolValue", false}}, "shell"), 0},
      {"event name replaced", repeated, 0},
      {"attributes not an array", json{{"attributes", "x"}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(find_apply_patch_failures(export_of({c.event})).size(), c.found) << c.what;

  auto failures = find_apply_patch_failures(export_of({tool_event("call-1")}));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].call_id_hash, hashed_id("call-1"));
  EXPECT_EQ(failures[0].call_id_hash.size(), 32u);
  EXPECT_EQ(failures[0].conversation_id_hash, hashed_id("conv-1"));
  // Missing levels count as empty arrays, whatever the top-level value is.
  for (const char* body : {"[]", "null", R"({"resourceSpans":{}})", R"({"resourceSpans":[{"scopeSpans":[1]}]})"})
    EXPECT_TRUE(find_apply_patch_failures(json::parse(body)).empty()) << body;
}

TEST(AgentTraceTokens, LiveUntilShortenedReplacedOrPushedOut) {
  common::ManualClock clock;
  AgentTraceTokenRegistry registry(clock);
  const std::string first = registry.issue("turn-1");
  ASSERT_EQ(first.size(), 64u);
  EXPECT_TRUE(common::text::is_lower_hex(first, 64));
  EXPECT_TRUE(registry.is_live(digest_of(first)));

  const std::string second = registry.issue("turn-1");  // a new start of the same turn
  EXPECT_FALSE(registry.is_live(digest_of(first)));
  EXPECT_TRUE(registry.is_live(digest_of(second)));

  // Shortening leaves a brief grace: the token is live 1 s later and dead at exactly 2 s.
  registry.shorten("turn-1");
  clock.advance(1s);
  EXPECT_TRUE(registry.is_live(digest_of(second)));
  clock.advance(1s);
  EXPECT_FALSE(registry.is_live(digest_of(second)));

  // Without shortening a token lasts 1800 s: still live at 1799, dead once its age reaches the
  // limit.
  const std::string aged = registry.issue("turn-aged");
  clock.advance(1799s);
  EXPECT_TRUE(registry.is_live(digest_of(aged)));
  clock.advance(1s);
  EXPECT_FALSE(registry.is_live(digest_of(aged)));

  std::vector<std::string> tokens;
  // The clock stands still here, so none of these tokens can age out. The cap is 128, and the
  // 129th issue pushes out the oldest, turn-0.
  for (int i = 0; i < 129; ++i) tokens.push_back(registry.issue("turn-" + std::to_string(i)));
  EXPECT_FALSE(registry.is_live(digest_of(tokens[0])));
  EXPECT_TRUE(registry.is_live(digest_of(tokens[1])));
  EXPECT_TRUE(registry.is_live(digest_of(tokens[128])));
}

TEST(AgentTraceTokens, ReportsAreDedupedAndLimitedPerTokenAndPerMinute) {
  common::ManualClock clock;
  AgentTraceTokenRegistry registry(clock);
  logging::ScopedRecordingSink sink;
  const auto token = digest_of(registry.issue("turn-a"));
  EXPECT_EQ(registry.ingest(export_of({tool_event("c1"), tool_event("c1")}), token), 1u);
  EXPECT_EQ(registry.ingest(export_of({tool_event("c1")}), token), 0u);
  // One token may file four reports. c1 used the first, so c2, c3 and c4 go through and c5 is
  // dropped.
  EXPECT_EQ(registry.ingest(export_of({tool_event("c2"), tool_event("c3"), tool_event("c4"), tool_event("c5")}), token),
            3u);
  EXPECT_EQ(sink.events().size(), 4u);
  EXPECT_EQ(registry.ingest(export_of({tool_event("c1")}), digest_of(std::string(64, 'a'))), 0u);

  // 26 more across other tokens fill the window of 30; the 31st waits for the window to pass.
  std::size_t filed = 0;
  // Four new calls from each of seven tokens make 28, none held back by the per-token limit or as
  // repeats. Four of the 30 places are already taken, so six tokens file 24 and the seventh only
  // 2.
  for (int t = 0; t < 7; ++t) {
    const auto other = digest_of(registry.issue("turn-b" + std::to_string(t)));
    std::vector<json> events;
    for (int i = 0; i < 4; ++i) events.push_back(tool_event("call-" + std::to_string(t) + "-" + std::to_string(i)));
    filed += registry.ingest(export_of(events), other);
  }
  EXPECT_EQ(filed, 26u);
  clock.advance(59s);
  const auto late = digest_of(registry.issue("turn-late"));
  // At 59 s the earlier reports still fill the window. The refused call is not remembered as a
  // repeat, which is why the same id is filed one second later, at 60 s.
  EXPECT_EQ(registry.ingest(export_of({tool_event("late-1")}), late), 0u);
  clock.advance(1s);
  EXPECT_EQ(registry.ingest(export_of({tool_event("late-1")}), late), 1u);
  EXPECT_EQ(sink.events().size(), 31u);
}

// The reports field is how many this one request added to the sink, not the sink's total, so
// several posts can share one sink.
struct Posted {
  unsigned status;
  std::size_t reports;
};

Posted post(const WholeRequestHandler& route, std::map<std::string, std::string> headers, std::string body,
            logging::ScopedRecordingSink& sink) {
  const std::size_t before = sink.events().size();
  Request request;
  request.method = "POST";
  request.target = "/v1/vudod-otel-traces";
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  request.body = std::make_shared<StringBodySource>(std::move(body));
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, route(request), boost::asio::use_future);
  // run() returns when the coroutine has finished, so get() below does not block, and it rethrows
  // whatever the route threw. The request lives in this frame until then.
  io.run();
  Response response = future.get();
  return {response.status, sink.events().size() - before};
}

TEST(AgentTraceRoute, AFailedApplyPatchSpanFilesOneReportWithHashedIds) {
  common::ManualClock clock;
  AgentTraceTokenRegistry registry(clock);
  logging::ScopedRecordingSink sink;
  // Both callbacks hold the registry by reference, so it must outlive the route. They get only the
  // token's digest: the first answers whether it is live, the second files reports and drops the
  // returned count.
  auto route = make_vudod_otel_traces_route(
      [&registry](const Digest& digest) {
        TokenDigest key{};
        std::copy(digest.begin(), digest.end(), key.begin());
        return registry.is_live(key);
      },
      [&registry](const json& traces, const Digest& digest) {
        TokenDigest key{};
        std::copy(digest.begin(), digest.end(), key.begin());
        registry.ingest(traces, key);
      });
  const std::string token = registry.issue("turn-42");
  const std::string body = export_of({tool_event("call-9", json{{"boolValue", false}}, "apply_patch", "conv-7")}).dump();
  const std::map<std::string, std::string> headers{{"x-vellumo-vudod-otel", token}, {"content-type", "application/json"}};

  Posted first = post(route, headers, body, sink);
  EXPECT_EQ(first.status, 200u);
  // This check must be fatal, because back() on an empty list is undefined behaviour.
  ASSERT_EQ(first.reports, 1u);
  const auto event = sink.events().back();
  EXPECT_EQ(event.area, "prompt");
  EXPECT_EQ(event.failure, "vudod_apply_patch_failed");
  EXPECT_FALSE(event.keep_context);
  EXPECT_EQ(event.tags.at("signal_source"), "vudod_otel_trace");
  EXPECT_EQ(event.tags.at("tool_success"), "false");
  EXPECT_EQ(event.extras.at("call_id_hash"), hashed_id("call-9"));
  EXPECT_EQ(event.extras.at("conversation_id_hash"), hashed_id("conv-7"));
  // The body holds no turn id; the registry gets it from the token issued for turn-42.
  EXPECT_EQ(event.extras.at("turn_id_hash"), hashed_id("turn-42"));
  for (const auto& [key, value] : event.extras) {
    EXPECT_EQ(value.find("call-9"), std::string::npos) << key;
    EXPECT_EQ(value.find("conv-7"), std::string::npos) << key;
  }

  EXPECT_EQ(post(route, headers, body, sink).reports, 0u);  // the same failure again
  EXPECT_EQ(post(route, {{"x-vellumo-vudod-otel", token}, {"content-type", "text/plain"}}, body, sink).status, 415u);
  // Token and content type are valid here, so the 413 comes from the size, one byte past the
  // limit.
  EXPECT_EQ(post(route, headers, std::string(kTraceBodyLimit + 1, ' '), sink).status, 413u);
  EXPECT_EQ(post(route, {{"x-vellumo-vudod-otel", std::string(64, 'f')}, {"content-type", "application/json"}}, body,
                 sink).status,
            401u);
  // 3 s is past the 2 s grace, so a token that worked before is now answered like an unknown one.
  registry.shorten("turn-42");
  clock.advance(3s);
  EXPECT_EQ(post(route, headers, body, sink).status, 401u);
}

}  // namespace
}  // namespace vellumo::core::server::otel_export
