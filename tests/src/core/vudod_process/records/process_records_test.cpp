/*
 * Checks the JSON form of the process records in both directions: field names and their order,
 * null for absent values, and the exact texts of reading errors. Records read from text report a
 * line and column, while those read from parsed JSON give the message alone. Because the texts are
 * compared in full, a change of wording, field order or number range in a record shows up here.
 */
#include "src/core/vudod_process/records/process_records.h"

#include <gtest/gtest.h>

#include "tests/src/core/records/record_test_support.h"

namespace vellumo::core::vudod_process::records {
namespace {

using layer::read_text;
using layer::to_compact;
using namespace layer::testing;

TEST(ProcessRecords, Pidfile) {
  expect_pretty_round_trip<PidfileContents>(
      "{\n  \"version\": 1,\n  \"processes\": [\n    {\n      \"pid\": 4242,\n      \"startTime\": 1700000000123,\n"
      "      \"exe\": \"/opt/vudod/bin/vudod\"\n    }\n  ]\n}");
  // A missing exe is accepted on reading but written back as null, so the written record has all
  // three fields.
  auto entry = read_text<PidfileEntry>(R"({"pid":1,"startTime":2})");
  ASSERT_TRUE(entry);
  EXPECT_EQ(to_compact(*entry), R"({"pid":1,"startTime":2,"exe":null})");
  // The column is where reading stopped. The first text is 9 characters long and the missing field
  // is noticed at its closing brace, so column 9. In the second, 7 characters stand before the
  // number and 10 digits follow, so column 17; 4294967296 is one more than a u32 can hold.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {R"({"pid":1})", "missing field `startTime` at line 1 column 9"},
      {R"({"pid":4294967296,"startTime":1})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"pid":-1,"startTime":1})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"pid":1,"startTime":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 24"},
      {R"({"pid":1,"startTime":1,"exe":7})", "invalid type: integer `7`, expected path string at line 1 column 30"},
  };
  for (const auto& [text, expected] : errors) EXPECT_EQ(error_text<PidfileEntry>(text), expected) << text;
  // A record may also be an array with its fields in declared order: version first, then
  // processes. An array that is too short is an error, not a record with defaults.
  auto positional = read_text<PidfileContents>("[1,[]]");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->version, 1u);
  EXPECT_TRUE(positional->processes.empty());
  EXPECT_EQ(error_text<PidfileContents>("[1]"),
            "invalid length 1, expected struct PidfileContents with 2 elements at line 1 column 3");
  // The tolerant reader does not check the version, so 7 still yields its entry. Text that is not
  // JSON, or that lacks the processes field, yields an empty list and no error.
  EXPECT_EQ(retained_processes_from(R"({"version":7,"processes":[{"pid":3,"startTime":4}]})").size(), 1u);
  EXPECT_TRUE(retained_processes_from("not json").empty());
  EXPECT_TRUE(retained_processes_from(R"({"version":1})").empty());
  EXPECT_EQ(pidfile_write_failed_line("disk full"), "[vudod-process] pidfile write failed: disk full");
}

TEST(ProcessRecords, StdioEvents) {
  // Output travels as an array of byte values, here 104 and 105 for "hi", so it need not be valid
  // text.
  EXPECT_EQ(to_compact(VudodProcessStdioEvent::stdout_bytes({104, 105})),
            R"({"event":"Stdout","payload":[104,105]})");
  EXPECT_EQ(to_compact(VudodProcessStdioEvent::stderr_bytes({})), R"({"event":"Stderr","payload":[]})");
  EXPECT_EQ(to_compact(VudodProcessStdioEvent::terminated({0, std::nullopt})),
            R"({"event":"Terminated","payload":{"code":0,"signal":null}})");
  EXPECT_EQ(to_compact(VudodProcessStdioEvent::terminated({std::nullopt, 9})),
            R"({"event":"Terminated","payload":{"code":null,"signal":9}})");
}

TEST(ProcessRecords, WriteData) {
  // Two input forms lead to the same bytes: a JSON string and an array of numbers.
  auto text = layer::read_value<VudodProcessWriteData>(layer::Json("hi"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->bytes(), (std::vector<std::uint8_t>{104, 105}));
  auto bytes = layer::read_value<VudodProcessWriteData>(layer::Json::parse("[104,105]"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->bytes(), (std::vector<std::uint8_t>{104, 105}));
  // Array elements must be numbers from 0 to 255, so 256, -1 and "h" all fail. The message is the
  // same for each bad input because it speaks of the whole type and not of one form.
  for (const char* bad : {"5", "{}", "[256]", "[-1]", "null", "[\"h\"]"}) {
    EXPECT_EQ(value_error_text<VudodProcessWriteData>(bad),
              "data did not match any variant of untagged enum VudodProcessWriteData")
        << bad;
  }
}

TEST(ProcessRecords, VerdictAndResults) {
  auto verdict = layer::read_value<VudodProcessClientVerdict>(layer::Json::parse(R"({"retain":true})"));
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(verdict->retain);
  // reason may be absent, as the successful read above shows; retain may not, and the string "yes"
  // is not turned into a boolean.
  EXPECT_EQ(value_error_text<VudodProcessClientVerdict>(R"({"reason":"r"})"), "missing field `retain`");
  EXPECT_EQ(value_error_text<VudodProcessClientVerdict>(R"({"retain":"yes"})"),
            "invalid type: string \"yes\", expected a boolean");

  // Absent values are written as null and not left out, so a reader finds the same fields in a
  // refusal as in a success.
  EXPECT_EQ(to_compact(VudodProcessSpawnResult{false, std::nullopt, std::nullopt, std::nullopt, "no_session"}),
            R"({"ok":false,"processKey":null,"pid":null,"launch":null,"reason":"no_session"})");
  EXPECT_EQ(to_compact(VudodProcessSpawnResult{true, "k1", 42, "1.ab", std::nullopt}),
            R"({"ok":true,"processKey":"k1","pid":42,"launch":"1.ab","reason":null})");
  EXPECT_EQ(to_compact(VudodProcessKillResult{true, 2}), R"({"exited":true,"killedDescendants":2})");
  EXPECT_EQ(to_compact(VudodProcessBindResult{true, 7, std::nullopt}), R"({"ok":true,"generation":7,"reason":null})");
  EXPECT_EQ(to_compact(VudodProcessUnbindResult{false}), R"({"ok":false})");
  // An empty reason stays an empty string here; it does not turn into null.
  EXPECT_EQ(to_compact(VudodProcessCheckinResult{true, "", 0}), R"({"retain":true,"reason":"","latchEvents":0})");
  EXPECT_EQ(to_compact(VudodProcessCheckoutResult{true, "idle", 3, 1500, 60}),
            R"({"ok":true,"reason":"idle","retainedTurnIndex":3,"idleGapMs":1500,"processAgeS":60})");
  EXPECT_EQ(to_compact(VudodProcessHeartbeatResult{false, std::nullopt}), R"({"enabled":false,"reason":null})");
}

}  // namespace
}  // namespace vellumo::core::vudod_process::records
