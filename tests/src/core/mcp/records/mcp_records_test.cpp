/*
 * Checks how the lock file record and the settings record are read from JSON text and written
 * back, down to the exact error texts. The lock file needs all of its fields, while the settings
 * take a default for whatever is left out.
 */
#include "src/core/mcp/records/mcp_records.h"

#include <gtest/gtest.h>

#include "tests/src/core/records/record_test_support.h"

namespace vellumo::core::mcp::records {
namespace {

using layer::read_text;
using layer::to_compact;
using layer::to_pretty;
using namespace layer::testing;

TEST(McpRecords, LockFile) {
  const std::string text =
      "{\n  \"pid\": 4242,\n  \"port\": 8765,\n  \"server_name\": \"blender\",\n  \"created_at\": \"2026-01-01T00:00:00Z\",\n"
      "  \"hostname\": \"box\"\n}";
  expect_pretty_round_trip<McpLockFile>(text);
  // The column points at the last character of the offending value: {"pid":1,"port":70000 is 21
  // characters long, so the error stands at column 21.
  EXPECT_EQ(error_text<McpLockFile>(
                R"({"pid":1,"port":70000,"server_name":"s","created_at":"c","hostname":"h"})"),
            "invalid value: integer `70000`, expected u16 at line 1 column 21");
  EXPECT_EQ(error_text<McpLockFile>(
                R"({"pid":-1,"port":1,"server_name":"s","created_at":"c","hostname":"h"})"),
            "invalid value: integer `-1`, expected u32 at line 1 column 9");
  EXPECT_TRUE(read_text<McpLockFile>(
      R"({"pid":1,"port":1,"server_name":"s","created_at":"c","hostname":"h","extra":[]})"));
  // That a field is absent is known only once the object closes, so the position is that of the
  // closing brace, column 53.
  EXPECT_EQ(error_text<McpLockFile>(R"({"pid":1,"port":1,"server_name":"s","created_at":"c"})"),
            "missing field `hostname` at line 1 column 53");
  EXPECT_EQ(error_text<McpLockFile>(R"([1,2,"s","c"])"),
            "invalid length 4, expected struct McpLockFile with 5 elements at line 1 column 13");
  EXPECT_EQ(mcp_lock_file_name(8765), "mcp_lock_8765.json");
}

TEST(McpRecords, Settings) {
  auto defaults = read_text<McpSettings>("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, McpSettings{});
  EXPECT_EQ(defaults->tool_call_timeout_seconds, 30u);
  EXPECT_EQ(defaults->backoff_multiplier, 2.0);
  EXPECT_TRUE(defaults->enable_smart_tool_routing);
  EXPECT_EQ(to_compact(*defaults),
            R"({"toolCallTimeoutSeconds":30,"baseRestartDelayMs":1000,"maxRestartDelayMs":30000,"backoffMultiplier":2.0,)"
            R"("enableSmartToolRouting":true,"useLightweightRouterModel":false,"routerModelProvider":"","routerModelId":""})");
  // null is not the same as an absent key: it is a value of the wrong type and gives an error
  // rather than the default.
  EXPECT_EQ(error_text<McpSettings>(R"({"routerModelId":null})"),
            "invalid type: null, expected a string at line 1 column 21");
  // Settings accept an array shorter than their field list and fill up the rest with defaults,
  // whereas the lock file refused four of five elements above.
  auto short_array = read_text<McpSettings>("[5]");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->tool_call_timeout_seconds, 5u);
  EXPECT_EQ(short_array->max_restart_delay_ms, 30000u);
  auto from_value = layer::read_value<McpSettings>(layer::Json::parse(R"({"backoffMultiplier":3})"));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->backoff_multiplier, 3.0);
  expect_round_trip<McpSettings>(
      R"({"toolCallTimeoutSeconds":60,"baseRestartDelayMs":10,"maxRestartDelayMs":20,"backoffMultiplier":1.5,)"
      R"("enableSmartToolRouting":false,"useLightweightRouterModel":true,"routerModelProvider":"p","routerModelId":"m"})");
}

}  // namespace
}  // namespace vellumo::core::mcp::records
