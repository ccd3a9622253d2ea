// The turn-trace registry on a manual clock, and the OTLP export of a finished span reaching the
// services fake: its path, headers and payload.
#include "src/core/server/otel_export/turn_traces.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/runtime.h"
#include "common/clock/clock.h"
#include "src/core/server/otel_export/otlp_export.h"
#include "tests/fakes/services_api/fake_services_api.h"

namespace vellumo::core::server::otel_export {
namespace {

using namespace std::chrono_literals;
using tests::fakes::FakeServicesApi;
using tests::fakes::ServicesAnswer;

// An all-zero id is refused as well, since W3C Trace Context treats one as invalid.
bool is_lower_hex(const std::string& text, std::size_t size) {
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string::npos &&
         text.find_first_not_of('0') != std::string::npos;
}

TEST(TurnTraceRegistry, RegistersLooksUpAndTakesOnce) {
  common::ManualClock clock;
  TurnTraceRegistry registry(clock);
  ASSERT_TRUE(registry.register_turn("turn-1"));
  auto context = registry.lookup("turn-1");
  ASSERT_TRUE(context);
  EXPECT_TRUE(is_lower_hex(context->trace_id, 32));
  EXPECT_TRUE(is_lower_hex(context->parent_span_id, 16));
  EXPECT_EQ(registry.lookup("turn-1")->trace_id, context->trace_id);  // lookup leaves the entry

  ASSERT_TRUE(registry.register_turn("turn-1"));  // a second start replaces the trace
  EXPECT_NE(registry.lookup("turn-1")->trace_id, context->trace_id);

  auto taken = registry.take("turn-1");
  ASSERT_TRUE(taken);
  // The start is the wall time at registration, in nanoseconds. The manual clock has not moved
  // since, so an exact comparison works.
  EXPECT_EQ(taken->start, static_cast<UnixNanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                     clock.wall_now().time_since_epoch())
                                                     .count()));
  // take removes the entry, so a turn's trace can be handed out once and lookup no longer finds
  // it.
  EXPECT_FALSE(registry.take("turn-1"));
  EXPECT_FALSE(registry.lookup("turn-1"));
}

TEST(TurnTraceRegistry, RefusesIdsOutsideTheIdentifierRule) {
  common::ManualClock clock;
  TurnTraceRegistry registry(clock);
  // The rows are an empty id, one character over 128, a space, a slash, a non-ASCII letter and a
  // NUL. The last needs the explicit length 2, or the string would end before the NUL and be a
  // plain "t".
  const std::string refused[] = {"", std::string(129, 'a'), "turn 1", "turn/1", "t\xc3\xa9", std::string("t\0", 2)};
  for (const auto& id : refused) EXPECT_FALSE(registry.register_turn(id)) << id;
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_TRUE(registry.register_turn(std::string(128, 'a')));
  EXPECT_TRUE(registry.register_turn("a.b:c_d-9"));
}

TEST(TurnTraceRegistry, ARegistrationPrunesTracesThirtyMinutesOld) {
  common::ManualClock clock;
  TurnTraceRegistry registry(clock);
  ASSERT_TRUE(registry.register_turn("old"));
  clock.advance(1799s);
  ASSERT_TRUE(registry.register_turn("younger"));
  EXPECT_TRUE(registry.lookup("old"));
  clock.advance(1s);
  // Pruning happens on registration: "old" has reached 1800 s and goes, "younger" is 1 s old and
  // stays. The size of 2 shows that the entry is erased, not just hidden from lookup.
  ASSERT_TRUE(registry.register_turn("new"));
  EXPECT_FALSE(registry.lookup("old"));
  EXPECT_TRUE(registry.lookup("younger"));
  EXPECT_EQ(registry.size(), 2u);
}

TEST(RandomIds, AreNeverAllZeroAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    // Eight bytes give 16 hex digits; a repeat among 64 such random ids is too unlikely to matter.
    auto id = random_hex_id(8);
    EXPECT_TRUE(is_lower_hex(id, 16)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(OtlpExport, TheUrlLosesEveryTrailingSlash) {
  // Both slashes go before the path is added, so the URL has no empty segment.
  EXPECT_EQ(otlp_traces_url("http://h:1//"), "http://h:1/otlp/v1/traces");
  EXPECT_EQ(otlp_traces_url("http://h:1"), "http://h:1/otlp/v1/traces");
}

class OtlpExportToFake : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the fake outlives the runtime that sends requests
  // to it.
  FakeServicesApi fake;
  common::async::Runtime runtime{1};
  const std::string token = std::string(48, 'c');
};

TEST_F(OtlpExportToFake, AFinishedProxySpanIsPostedOnceWithTheTokenAndItsPayload) {
  fake.require_otlp_token(token);
  auto exporter = std::make_shared<OtlpSpanExporter>(
      runtime.executor(), OtlpExportSettings{token, "9.8.7"},
      [executor = runtime.executor()] { return utils::http_client::HttpClient::create(executor); });
  auto previous = set_span_exporter(exporter);
  // The two extra slashes must not reach the request target, checked below as /otlp/v1/traces.
  auto span = start_responses_span({"4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7"}, fake.base_url() + "//");
  span->add_event("first_byte");
  span->set_attribute("req.body_bytes", std::int64_t{42});
  span->finish_http(503);
  // The span has already ended with 503, so this second finish must add no request or attribute.
  span->finish_http(200);
  set_span_exporter(previous);

  // The export runs on the runtime's executor, so the test waits up to 5 s for the request before
  // reading it.
  ASSERT_TRUE(fake.wait_for_requests_to(FakeServicesApi::kTracesPath, 1, 5000ms));
  auto seen = fake.requests_to(FakeServicesApi::kTracesPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/otlp/v1/traces");
  EXPECT_EQ(seen[0].header("x-vellumo-otlp"), token);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  auto payload = nlohmann::json::parse(seen[0].body);
  const auto& resource = payload["resourceSpans"][0];
  // JSON arrays compare in order, so this pins the sequence of the resource attributes as well as
  // their values.
  EXPECT_EQ(resource["resource"]["attributes"],
            nlohmann::json::parse(R"([{"key":"service.name","value":{"stringValue":"vellumo-app"}},
                                      {"key":"platform","value":{"stringValue":"linux"}},
                                      {"key":"app_version","value":{"stringValue":"9.8.7"}}])"));
  EXPECT_EQ(resource["scopeSpans"][0]["scope"]["name"], "vellumo-client");
  const auto& exported = resource["scopeSpans"][0]["spans"];
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(exported[0]["traceId"], "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(exported[0]["parentSpanId"], "00f067aa0ba902b7");
  EXPECT_EQ(exported[0]["name"], "app.proxy /v1/responses");
  EXPECT_EQ(exported[0]["status"]["code"], 2);
  EXPECT_EQ(exported[0]["events"][0]["name"], "first_byte");
  // The integer 42 goes out as a string value. The status comes second because finishing appends
  // its attribute after those set earlier.
  EXPECT_EQ(exported[0]["attributes"][0]["value"]["stringValue"], "42");
  EXPECT_EQ(exported[0]["attributes"][1]["value"]["stringValue"], "503");
  EXPECT_TRUE(fake.violations().empty());
}

TEST_F(OtlpExportToFake, AnExportThatFailsIsDroppedWithoutRetry) {
  fake.enqueue(FakeServicesApi::kTracesPath, ServicesAnswer::json(500, "{}"));
  auto client = utils::http_client::HttpClient::create(runtime.executor());
  std::vector<SpanRecord> spans(1);
  spans[0].trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  spans[0].span_id = "00f067aa0ba902b7";
  // An empty span list must send nothing. With the export below it could make two requests, so the
  // later wait for a second one catches an empty export as well as a retry.
  export_spans(runtime.executor(), client, fake.base_url(), kRelayServiceName, {}, OtlpExportSettings{token, "1"});
  export_spans(runtime.executor(), client, fake.base_url(), kRelayServiceName, spans, OtlpExportSettings{token, "1"});
  ASSERT_TRUE(fake.wait_for_requests_to(FakeServicesApi::kTracesPath, 1, 5000ms));
  // Here the timeout is the expected result: the wait runs its 300 ms without seeing a second
  // request.
  EXPECT_FALSE(fake.wait_for_requests_to(FakeServicesApi::kTracesPath, 2, 300ms));
}

TEST(OtlpExport, TheRequestCarriesTheFiveSecondLimitAndOnlyItsTwoHeaders) {
  auto request = otlp_export_request("http://h/otlp/v1/traces", "{}", "tok");
  EXPECT_EQ(request.timeout, 5000ms);
  EXPECT_TRUE(request.exact_headers);
  // Comparing the whole header list means that an extra header would fail the test.
  EXPECT_EQ(request.headers, (utils::http_client::Headers{{"content-type", "application/json"}, {"x-vellumo-otlp", "tok"}}));
  EXPECT_EQ(default_otlp_export_token().size(), 48u);
}

}  // namespace
}  // namespace vellumo::core::server::otel_export
