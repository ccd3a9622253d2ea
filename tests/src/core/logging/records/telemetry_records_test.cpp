/*
 * Checks how telemetry records are read from JSON text, from already parsed JSON values and from
 * encoded receipts, and how they are written back compactly. Error messages are compared whole, so
 * wording, field order and columns are part of the contract. Failures in text end with a line and
 * column, while those in parsed values carry no position.
 */
#include "src/core/logging/records/telemetry_records.h"

#include <gtest/gtest.h>

#include "tests/src/core/records/record_test_support.h"

namespace vellumo::core::logging::records {
namespace {

using layer::read_text;
using layer::to_compact;
using namespace layer::testing;

// Both arguments are spliced in unescaped, so extra must bring its own leading comma. The
// receipt's text starts at column 32, which the expected columns below depend on.
std::string pending(const std::string& receipt, const std::string& extra = "") {
  return R"({"schema_version":1,"receipt":")" + receipt +
         R"(","original_artifact_version":"1.0.0","consumed_at_unix_seconds":1700000000)" + extra + "}";
}

TEST(TelemetryRecords, PendingRecordReceipts) {
  auto record = read_text<PendingRecord>(pending("dmVsbHVtby1yZWNlaXB0OnYxOmFiYw"));
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->receipt.text, "vellumo-receipt:v1:abc");
  // Encoding must give back the exact input, without padding.
  EXPECT_EQ(encode_receipt(record->receipt), "dmVsbHVtby1yZWNlaXB0OnYxOmFiYw");

  struct Case {
    std::string receipt;
    std::string message;
  };
  // The two runs of 'A' pin the length limit: 1367 characters are refused for length, while 1366
  // pass that check and fail only on the decoded text.
  for (const Case& c : std::vector<Case>{
           {"", "invalid encoded receipt length"},
           {std::string(1367, 'A'), "invalid encoded receipt length"},
           {"dmVsbHVtbw==", "invalid encoded receipt"},
           {"dmVsbHVtbw=", "invalid encoded receipt"},
           {"dmVs+HVtbw", "invalid encoded receipt"},
           {"dmVsbHVtb", "invalid encoded receipt"},
           {"__4", "invalid encoded receipt bytes"},
           {"bGluZQpmZWVk", "invalid decoded receipt"},
           {"Y2Fmw6k", "invalid decoded receipt"},
           {std::string(1366, 'A'), "invalid decoded receipt"},
       }) {
    const auto result = decode_receipt(c.receipt);
    ASSERT_FALSE(result) << c.receipt;
    EXPECT_EQ(result.error(), c.message) << c.receipt;
  }
  // The column is that of the receipt's closing quote: 31 characters up to its opening quote, 12
  // of receipt, then the quote at 44.
  EXPECT_EQ(error_text<PendingRecord>(pending("bGluZQpmZWVk")), "invalid decoded receipt at line 1 column 44");
  EXPECT_EQ(error_text<PendingRecord>(
                R"({"schema_version":256,"receipt":"YQ","original_artifact_version":"1","consumed_at_unix_seconds":1})"),
            "invalid value: integer `256`, expected u8 at line 1 column 21");
  EXPECT_EQ(error_text<PendingRecord>(pending("YQ", R"(,"extra":true)")),
            "unknown field `extra`, expected one of `schema_version`, `receipt`, `original_artifact_version`, "
            "`consumed_at_unix_seconds` at line 1 column 116");
  // A record may also come as an array, its fields taken by position, so a short one fails on its
  // length.
  EXPECT_EQ(error_text<PendingRecord>(R"([1,"YQ","1"])"),
            "invalid length 3, expected struct PendingRecord with 4 elements at line 1 column 12");
}

TEST(TelemetryRecords, FrontEndInputs) {
  auto trace = layer::read_value<FinishTurnTraceInput>(layer::Json::parse(
      R"({"turnId":"t","status":"ok","events":[{"name":"a","epochMs":1700000000000},{"name":"b","epochMs":1.7e12}]})"));
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->prompt, "");
  // An integer and an exponent form of the same number must read as equal times.
  EXPECT_EQ(trace->events[0].epoch_ms, trace->events[1].epoch_ms);
  // Leaving prompt out gives an empty string, but an explicit null is an error, unlike the null
  // tags below, which read as absent.
  EXPECT_EQ(value_error_text<FinishTurnTraceInput>(R"({"turnId":"t","status":"ok","events":[],"prompt":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(value_error_text<FinishTurnTraceInput>(R"({"turnId":"t","status":"ok","events":[{"name":"a"}]})"),
            "missing field `epochMs`");
  EXPECT_EQ(value_error_text<TurnTraceEventInput>(R"(["a"])"),
            "invalid length 1, expected struct TurnTraceEventInput with 2 elements");
  auto handled = layer::read_value<HandledSentryInput>(
      layer::Json::parse(R"({"area":"chat","failure":"send_failed","extras":{"b":1,"a":{"d":1,"c":2}},"tags":null})"));
  ASSERT_TRUE(handled);
  // Keys come out sorted at each level, whatever their input order.
  EXPECT_EQ(layer::to_compact(*handled->extras), R"({"a":{"c":2,"d":1},"b":1})");
  EXPECT_FALSE(handled->tags);
  EXPECT_EQ(value_error_text<HandledSentryInput>(R"({"area":"a","failure":"f","extras":[]})"),
            "invalid type: sequence, expected a map");
}

TEST(TelemetryRecords, DeviceEventPlugins) {
  // An absent version is left out, not written as null.
  EXPECT_EQ(to_compact(DeviceEventAgentPlugin{"polyhaven", std::nullopt}), R"({"id":"polyhaven"})");
  EXPECT_EQ(to_compact(DeviceEventAgentPlugin{"polyhaven", "1.0"}), R"({"id":"polyhaven","version":"1.0"})");
}

}  // namespace
}  // namespace vellumo::core::logging::records
