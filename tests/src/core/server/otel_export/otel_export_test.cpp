/*
 * Follows one responses span from start to finish: its open snapshot and traceparent, then the
 * single record that reaches the exporter and the OTLP JSON made from it. The exporter is set
 * globally, so the test installs a recorder and puts back the previous one at the end.
 */
#include "src/core/server/otel_export/otel_export.h"

#include <gtest/gtest.h>

namespace vellumo::core::server::otel_export {
namespace {

class RecordingExporter : public SpanExporter {
 public:
  void export_span(const std::string& base_url, SpanRecord span) override { exported.emplace_back(base_url, std::move(span)); }
  std::vector<std::pair<std::string, SpanRecord>> exported;
};

TEST(TraceSpans, OpenSpanCarriesTheContextAndEndsOnce) {
  auto exporter = std::make_shared<RecordingExporter>();
  auto previous = set_span_exporter(exporter);
  auto span = start_responses_span({"4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7"}, "http://services.test/");
  auto record = span->snapshot();
  EXPECT_EQ(record.name, "app.proxy /v1/responses");
  EXPECT_EQ(record.name.size(), 23u);
  EXPECT_EQ(std::string(kResponsesWebSocketSpanName).size(), 26u);
  EXPECT_EQ(record.kind, 3);
  EXPECT_EQ(record.end_time, 0u);
  EXPECT_TRUE(record.events.empty());
  EXPECT_TRUE(record.attributes.empty());
  EXPECT_EQ(record.parent_span_id, "00f067aa0ba902b7");
  ASSERT_EQ(record.span_id.size(), 16u);
  EXPECT_EQ(record.span_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The context's trace id is joined with this span's own id, so a receiver sees this span as its
  // parent. Once finished, the span gives no traceparent.
  EXPECT_EQ(span_traceparent(*span), "00-4bf92f3577b34da6a3ce929d0e0e4736-" + record.span_id + "-01");
  // The first finish wins: 502 becomes status code 2, OTLP's error, and the later 200 neither
  // changes nor exports anything.
  span->finish_http(502);
  span->finish_http(200);
  EXPECT_FALSE(span_traceparent(*span).has_value());
  ASSERT_EQ(exporter->exported.size(), 1u);
  EXPECT_EQ(exporter->exported[0].first, "http://services.test");
  auto json = otlp_span_json(exporter->exported[0].second);
  EXPECT_EQ(json["status"]["code"], 2);
  EXPECT_EQ(json["attributes"][0]["key"], "http.response.status_code");
  EXPECT_EQ(json["attributes"][0]["value"]["stringValue"], "502");
  EXPECT_NE(json["endTimeUnixNano"], "0");
  set_span_exporter(previous);
}

}  // namespace
}  // namespace vellumo::core::server::otel_export
