/*
 * Fixes the JSON form of the records exchanged about Blender: what is accepted, the exact error
 * texts, and the exact text written. Reading tests pass a text through the record's reader and
 * compare either the error or the compact form written back. Writing tests build a record in code
 * and compare the whole output, so field order, key spelling and the treatment of absent values
 * are all part of the check. The last test covers log lines and the flag that limits how often
 * they are written.
 */
#include "src/core/blender/records/blender_records.h"

#include <gtest/gtest.h>

#include "tests/src/core/records/record_test_support.h"

namespace vellumo::core::blender::records {
namespace {

using layer::read_text;
using layer::to_compact;
using namespace layer::testing;

TEST(BlenderRecords, CommandAndResponse) {
  // An unknown field is dropped on reading, so "extra" does not appear in the text written back.
  auto command = read_text<BlenderCommand>(R"({"type": "get_scene_info", "params": {}, "extra": 1})");
  ASSERT_TRUE(command);
  EXPECT_EQ(to_compact(*command), R"({"type":"get_scene_info","params":{}})");
  // The position is where the object ended without the field: the closing brace is the 12th
  // character.
  EXPECT_EQ(error_text<BlenderCommand>(R"({"type":"x"})"), "missing field `params` at line 1 column 12");
  // A null counts as a present value, so only leaving params out is an error.
  auto null_params = read_text<BlenderCommand>(R"({"type":"x","params":null})");
  ASSERT_TRUE(null_params);
  EXPECT_TRUE(null_params->params.is_null());
  // A record may also be given as an array with its fields in order, so the 1 is taken as the type
  // and refused for not being a string.
  EXPECT_EQ(error_text<BlenderCommand>("[1]"),
            "invalid type: integer `1`, expected a string at line 1 column 2");
  EXPECT_EQ(error_text<BlenderCommand>(R"(["x"])"),
            "invalid length 1, expected struct BlenderCommand with 2 elements at line 1 column 5");
  // The longer raw string delimiter is needed because the text itself contains a closing
  // parenthesis followed by a quote, which would end the plain form early.
  expect_round_trip<BlenderCommand>(R"j({"type":"execute_code","params":{"code":"print(1)","z":[1,{"a":1,"b":2}]}})j");
  // Carried values hold their objects ordered by key, at every level.
  auto unordered = read_text<BlenderCommand>(R"({"params":{"z":1,"a":{"y":2,"b":3}},"type":"t"})");
  ASSERT_TRUE(unordered);
  EXPECT_EQ(to_compact(*unordered), R"({"type":"t","params":{"a":{"b":3,"y":2},"z":1}})");
  EXPECT_EQ(to_compact(handshake_command()),
            R"({"type":"handshake","params":{"bridge_protocol":"1.0.0","client_version":"0.1.0"}})");

  // Optional fields that were absent stay absent when written, instead of turning into null.
  expect_round_trip<BlenderResponse>(R"({"status":"success"})");
  expect_round_trip<BlenderResponse>(R"({"status":"success","result":{"objects":[]},"message":"ok"})");
  auto newer = read_text<BlenderResponse>(R"({"status":"error","error":"e","added_later":true})");
  ASSERT_TRUE(newer);
  EXPECT_EQ(error_text<BlenderResponse>(R"({"result":1})"), "missing field `status` at line 1 column 12");
  // The same text is written under both message and error, so a reader of either key finds it.
  EXPECT_EQ(to_compact(BlenderResponse::failure("Blender is busy")),
            R"({"status":"error","message":"Blender is busy","error":"Blender is busy"})");
  const std::string owned = "owned";
  EXPECT_EQ(BlenderResponse::failure(owned).error, "owned");
}

TEST(BlenderRecords, ManagedActions) {
  struct Case {
    std::string text;
    std::string managed;
    std::string plugin;
  };
  // Each row holds a text and the outcome expected from the two readers, where "<read>" marks a
  // text that is read without error. Faults in the tag carry a line and column, while faults in
  // the fields behind it do not. The two types differ in their rules: health exists only for
  // ManagedAction, and submit takes three fields there but only a ticket in PluginManagedAction.
  // In the array form the tag comes first and is not counted, so ["submit"] has length 0.
  const std::vector<Case> cases = {
      {R"({"action": "status", "ticket": "t1", "key": "k"})",
       "unknown field `key`, expected `ticket`", "unknown field `key`, expected `ticket`"},
      {R"({"action": "health"})", "<read>",
       "unknown variant `health`, expected one of `reserve`, `submit`, `status`, `result` at line 1 column 19"},
      {R"({"action": "health", "x": 1})", "unknown field `x`, there are no fields",
       "unknown variant `health`, expected one of `reserve`, `submit`, `status`, `result` at line 1 column 19"},
      {R"({"action": "Reserve", "key": "k"})",
       "unknown variant `Reserve`, expected one of `health`, `reserve`, `submit`, `status`, `result` at line 1 column 20",
       "unknown variant `Reserve`, expected one of `reserve`, `submit`, `status`, `result` at line 1 column 20"},
      {R"({"action": "submit", "ticket": "t", "command_json": "{}", "digest": "d"})", "<read>",
       "unknown field `command_json`, expected `ticket`"},
      {R"({"ticket": "t"})", "missing field `action` at line 1 column 15",
       "missing field `action` at line 1 column 15"},
      {R"({"action": 1})", "invalid type: integer `1`, expected variant identifier at line 1 column 12",
       "invalid type: integer `1`, expected variant identifier at line 1 column 12"},
      {R"("status")",
       "invalid type: string \"status\", expected internally tagged enum ManagedAction at line 1 column 8",
       "invalid type: string \"status\", expected internally tagged enum PluginManagedAction at line 1 column 8"},
      {R"({"action": "reserve", "key": "k", "command_type": "execute_code"})",
       "missing field `digest`",
       "unknown field `command_type`, expected one of `key`, `command_json`, `digest`"},
      {R"({"action": "status", "ticket": 5})", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string"},
      {R"(["result", "t"])", "<read>", "<read>"},
      {R"(["submit"])", "invalid length 0, expected struct variant ManagedAction::Submit with 3 elements",
       "invalid length 0, expected struct variant PluginManagedAction::Submit with 1 element"},
      {R"({"action":"status","action":"result","ticket":"t"})",
       "duplicate field `action` at line 1 column 27", "duplicate field `action` at line 1 column 27"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text<ManagedAction>(c.text), c.managed) << c.text;
    EXPECT_EQ(error_text<PluginManagedAction>(c.text), c.plugin) << c.text;
  }
  // The digest stands before the action, so fields must be accepted before it is known which
  // variant they belong to.
  auto submit = read_text<ManagedAction>(
      R"({"digest":"d","action":"submit","ticket":"t","command_json":"{\"type\":\"x\"}"})");
  ASSERT_TRUE(submit);
  const auto& body = std::get<ManagedSubmit>(*submit);
  EXPECT_EQ(body.ticket, "t");
  // The command travels as a string. Reading removes the escapes but does not parse the JSON
  // inside.
  EXPECT_EQ(body.command_json, R"({"type":"x"})");
  // The plugin's reserve takes command_json, the very field that ManagedAction takes with submit
  // instead.
  auto reserve = read_text<PluginManagedAction>(R"({"action":"reserve","key":"k","command_json":"{}","digest":"d"})");
  ASSERT_TRUE(reserve);
  EXPECT_EQ(std::get<PluginManagedReserve>(*reserve).key, "k");
}

TEST(BlenderRecords, StatusWriters) {
  // Unlike BlenderResponse, this record writes every absent value as null, so all its keys are
  // present even in a default status.
  EXPECT_EQ(to_compact(BlenderStatus{}),
            R"({"connected":false,"restartRequired":false,"detected":false,"version":null,"compatible":null,"diagnosis":"unknown","runningVersion":null,"portOwner":null,"health":null})");
  BlenderStatus status;
  status.connected = true;
  status.detected = true;
  status.version = "4.2.1";
  status.compatible = true;
  status.diagnosis = BlenderDiagnosis::incompatible_blender_running;
  // The values are given by position. An unknown heartbeat or running count becomes null, while a
  // known queue length of 0 is written as 0.
  status.health = BlenderHealthSnapshot{true, std::nullopt, 1500, 2, 0, std::nullopt,
                                        MainThreadState::responsive};
  EXPECT_EQ(to_compact(status),
            R"({"connected":true,"restartRequired":false,"detected":true,"version":"4.2.1","compatible":true,"diagnosis":"incompatible_blender_running","runningVersion":null,"portOwner":null,"health":{"listenerResponding":true,"heartbeatSeen":null,"heartbeatAgeMs":1500,"activeOperationCount":2,"queuedCount":0,"runningCount":null,"mainThreadState":"responsive"}})");
  // A missing response is written as null here as well.
  EXPECT_EQ(to_compact(BlenderSceneObjects{false, std::nullopt}), R"({"connected":false,"response":null})");
  EXPECT_EQ(to_compact(BlenderDiagnostics{{"/opt/blender"}, {}, true}),
            R"({"installed":["/opt/blender"],"running":[],"connected":true})");
}

TEST(BlenderRecords, DiagnosticsReport) {
  // Builds a row with a fixed detail text and gives it a remedy unless its status is pass.
  auto row = [](std::string_view id, std::string_view label, DiagnosticStatus status) {
    return DiagnosticRow{std::string(id), std::string(label), status, "detail",
                         status == DiagnosticStatus::pass ? std::nullopt
                                                          : std::optional<std::string>("fix it")};
  };
  auto all = DiagnosticsReport::from_rows(
      {row(kCheckBlenderVersionId, kCheckBlenderVersionLabel, DiagnosticStatus::pass),
       row(kCheckBridgeRunningId, kCheckBridgeRunningLabel, DiagnosticStatus::pass),
       row(kCheckFirewallId, kCheckFirewallLabel, DiagnosticStatus::pass)});
  EXPECT_TRUE(all.all_pass);
  // A single warning is enough to make all_pass false, even though nothing failed.
  auto warned = DiagnosticsReport::from_rows(
      {row(kCheckBlenderVersionId, kCheckBlenderVersionLabel, DiagnosticStatus::warn),
       row(kCheckBridgeRunningId, kCheckBridgeRunningLabel, DiagnosticStatus::pass),
       row(kCheckFirewallId, kCheckFirewallLabel, DiagnosticStatus::pass)});
  EXPECT_FALSE(warned.all_pass);
  // The key all_pass keeps its underscore, unlike the camel-case keys of BlenderStatus.
  EXPECT_EQ(to_compact(DiagnosticsReport::from_rows({row("firewall", "Localhost port is not blocked",
                                                         DiagnosticStatus::fail)})),
            R"({"rows":[{"id":"firewall","label":"Localhost port is not blocked","status":"fail","detail":"detail","remedy":"fix it"}],"all_pass":false})");
}

TEST(BlenderRecords, TaggedWriters) {
  // A variant without data writes just its tag. The tag's key is "status" for an install and
  // "outcome" for a restart, and the variant's own fields follow it in the same object.
  EXPECT_EQ(to_compact(InstallStatus(InstallPending{})), R"({"status":"pending"})");
  EXPECT_EQ(to_compact(InstallStatus(InstallInstalled{"1.2.0"})),
            R"({"status":"installed","version":"1.2.0"})");
  EXPECT_EQ(to_compact(InstallStatus(InstallFailed{"no file", InstallFailureCode::install_verify_missing})),
            R"({"status":"failed","reason":"no file","code":"install_verify_missing"})");
  EXPECT_EQ(to_compact(RestartOutcome(RestartLaunched{})), R"({"outcome":"launched"})");
  // An unknown scene path is still written, as null, so the key is there in either case.
  EXPECT_EQ(to_compact(RestartOutcome(RestartNeedsConfirmation{std::nullopt})),
            R"({"outcome":"needs_confirmation","scene_path":null})");
  EXPECT_EQ(to_compact(RestartOutcome(RestartStillRunning{})), R"({"outcome":"still_running"})");
  EXPECT_EQ(to_compact(RestartOutcome(RestartRestarted{"/s.blend", true})),
            R"({"outcome":"restarted","scene_path":"/s.blend","saved":true})");
  // The error is a plain record without a tag, and its code is written as a word.
  EXPECT_EQ(to_compact(RestartBlenderError{RestartErrorCode::scan_unavailable, "no scan"}),
            R"({"code":"scan_unavailable","message":"no scan"})");
}

TEST(BlenderRecords, ReconnectEvents) {
  // The line is a fixed sequence of key=value pairs separated by spaces, with the three arguments
  // filling outcome, failure and retry_scheduled.
  EXPECT_EQ(contended_event_line(ContendedOutcome::bridge_busy, BridgeFailureKind::timeout, true),
            "diagnostic_schema=blender_bridge_reconnect_v1 event=connection_lock_contended "
            "outcome=bridge_busy failure=timeout failure_stage=lock_acquire retry_scheduled=true");
  EXPECT_EQ(settled_event_line(),
            "diagnostic_schema=blender_bridge_reconnect_v1 "
            "event=connection_lock_contention_settled outcome=recovered");
  // Both calls report whether they changed the flag. From clear, mark gives true and then false,
  // and release gives true and then false, so one stretch of contention yields one contended event
  // and one settled event, however many requests meet it.
  ContentionFlag flag;
  EXPECT_FALSE(flag.clear_on_release());  // a release without contention logs nothing
  EXPECT_TRUE(flag.mark_contended());
  EXPECT_FALSE(flag.mark_contended());  // the second request logs no second event
  EXPECT_TRUE(flag.clear_on_release());
  EXPECT_FALSE(flag.clear_on_release());
}

}  // namespace
}  // namespace vellumo::core::blender::records
