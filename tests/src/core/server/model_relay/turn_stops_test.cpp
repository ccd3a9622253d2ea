/*
 * Pins down how a turn stop is found in an upstream answer: from parsed JSON, from the blocks of
 * an event stream, or by a raw search in text that was cut off. extract_turn_stop is the entry
 * that chooses among these, and the helpers it relies on are also tested directly. The writers
 * then put stops into process-wide stores, from which take_stop removes them. The last test holds
 * the event-data pass to the result of the bounded parser.
 */
#include "src/core/server/model_relay/turn_stops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/core/server/model_relay/bounded_json.h"

namespace vellumo::core::server::model_relay {
namespace {

TEST(TurnStopFromJson, FieldsTakenFromTheErrorObject) {
  // The second argument says whether the text may be cut off; false demands complete JSON.
  auto stop = turn_stop_from_json(
      R"({"error":{"error_code":"turn_budget_exceeded","reason":"budget_spent","retryable":false,"max_model_calls":40}})",
      false);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, "turn_budget_exceeded");
  EXPECT_EQ(stop->reason, "budget_spent");
  EXPECT_EQ(stop->retryable, false);
  EXPECT_EQ(stop->max_model_calls, 40u);
  EXPECT_EQ(stop->model_calls_started, std::nullopt);
}

TEST(TurnStopFromJson, RejectedFieldValues) {
  // The flags say whether each field survives. A refused field is dropped by itself while the stop
  // and its code remain. Capitals, spaces and 65 characters spoil a reason; a count must be a
  // whole number from the allowed range, where 100000 passes and 200000 does not. In the last row
  // the null under max_model_calls hides the valid maxModelCalls, as a present key wins whatever
  // it holds.
  const struct {
    std::string fields;
    bool reason, max_calls;
  } cases[] = {
      {R"("reason":"Budget","max_model_calls":200000)", false, false},
      {R"("reason":"a b","max_model_calls":-1)", false, false},
      {R"("reason":"ok_1","max_model_calls":2.5)", true, false},
      {R"("reason":")" + std::string(65, 'a') + R"(","maxModelCalls":100000)", false, true},
      {R"("max_model_calls":null,"maxModelCalls":3)", false, false},
  };
  for (const auto& c : cases) {
    auto stop = turn_stop_from_json(R"({"error_code":"turn_expired",)" + c.fields + "}", false);
    ASSERT_TRUE(stop) << c.fields;
    EXPECT_EQ(stop->reason.has_value(), c.reason) << c.fields;
    EXPECT_EQ(stop->max_model_calls.has_value(), c.max_calls) << c.fields;
  }
}

TEST(TurnStopFromJson, CodesOutsideTheListAndShapes) {
  EXPECT_FALSE(turn_stop_from_json(R"({"error_code":"rate_limited"})", false));
  // A service_restart stop is written by the relay's own writer and is not accepted when an
  // upstream body claims it.
  EXPECT_FALSE(turn_stop_from_json(R"({"error_code":"service_restart"})", false));
  EXPECT_FALSE(turn_stop_from_json(R"({"error":"turn_expired"})", false));
  EXPECT_FALSE(turn_stop_from_json(R"(["turn_expired"])", false));
  // A present but non-string error_code hides errorCode.
  EXPECT_FALSE(turn_stop_from_json(R"({"error_code":1,"errorCode":"turn_expired"})", false));
  EXPECT_TRUE(turn_stop_from_json(R"({"errorCode":"turn_expired"})", false));
  // The closing brace is missing: refused as complete JSON, but found by the raw search once the
  // text is declared cut.
  EXPECT_FALSE(turn_stop_from_json(R"({"error_code":"turn_expired")", false));
  EXPECT_TRUE(turn_stop_from_json(R"({"error_code":"turn_expired")", true));
}

TEST(SseBlocks, SplitAndParse) {
  // The earliest blank line wins, whichever line ending it uses, and the rest is handed back
  // unchanged with its own separators still in it.
  auto split = split_sse_block("a\r\n\r\nb\n\nc");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "a");
  EXPECT_EQ(split->second, "b\n\nc");
  split = split_sse_block("a\n\nb\r\n\r\n");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "a");
  // Two single line ends are not a blank line, so the block is still incomplete.
  EXPECT_FALSE(split_sse_block("a\nb\r\n"));

  // The later event name replaces the earlier one, surrounding spaces are trimmed, and the two
  // data lines are joined by a newline. The id and comment lines leave no trace.
  auto event = parse_sse_block("event: one\r\nid: 3\nevent:  two \ndata:  x\r\n: comment\ndata:y");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event, "two");
  EXPECT_EQ(event->data, "x\ny");
  // A block with neither an event nor a data line gives nothing, whereas an event line alone gives
  // an event with empty data.
  EXPECT_FALSE(parse_sse_block("id: 1\nretry: 5"));
  event = parse_sse_block("event: only");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->data, "");
}

TEST(ExtractTurnStop, EventStreamWhateverTheEventName) {
  for (const char* separator : {"\n\n", "\r\n\r\n"}) {
    const std::string body = std::string("event: response.created\ndata: {\"type\":\"response.created\"}") +
                             separator + "event: anything\ndata: {\"error_code\":\"turn_expired\"}" + separator;
    auto stop = extract_turn_stop(body);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->code, "turn_expired");
  }
  // The last block has no blank line after it and is still read, so a stream that ends early does
  // not lose its stop.
  auto last = extract_turn_stop("data: {\"type\":\"x\"}\n\ndata: {\"error\":{\"errorCode\":\"payload_too_large\"}}");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->code, "payload_too_large");
  EXPECT_FALSE(extract_turn_stop("data: {\"error_code\":\"nope\"}\n\n"));
}

// Builds an object that opens a string and never closes it, exactly total bytes long. before_code
// must end in a comma, and total must not be less than the text before the padding, because the
// subtraction is unsigned.
std::string padded_object(const std::string& before_code, std::size_t total) {
  std::string body = "{" + before_code;
  body += R"("padding":")";
  body.append(total - body.size(), 'x');
  return body;  // cut inside the string: not JSON
}

TEST(ExtractTurnStop, CutBodyFoundByRawSearch) {
  // 70,000 bytes exceed the 65,536-byte window, so the body counts as cut and the raw search runs
  // on it.
  const std::string cut = padded_object(R"("id":"r1","error_code":"turn_expired",)", 70000);
  ASSERT_EQ(cut.size(), 70000u);
  auto stop = extract_turn_stop(cut);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, "turn_expired");
  EXPECT_EQ(stop->reason, std::nullopt);
  EXPECT_EQ(stop->retryable, std::nullopt);

  // Nested once inside "error".
  stop = extract_turn_stop(padded_object(R"("error":{"type":"x","errorCode":"turn_budget_exceeded"},)", 70000));
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, "turn_budget_exceeded");

  // The code after an array that the window cuts off: not found.
  std::string after_array = R"({"items":[")" + std::string(70000, 'y') + R"("],"error_code":"turn_expired"})";
  // This body is complete JSON, but the window ends inside the 70,000 y's of the array, before the
  // code is reached.
  EXPECT_FALSE(extract_turn_stop(after_array));
}

TEST(ExtractTurnStop, WindowBoundary) {
  // Exactly 65,536 bytes counts as truncated; one byte less does not.
  const std::string at_window = padded_object(R"("error_code":"turn_expired",)", kStopScanWindow);
  EXPECT_TRUE(extract_turn_stop(at_window));
  // At 65,535 bytes the body is taken as complete, and its unclosed string then makes it invalid
  // JSON, so no raw search rescues it.
  const std::string below = padded_object(R"("error_code":"turn_expired",)", kStopScanWindow - 1);
  EXPECT_FALSE(extract_turn_stop(below));
}

TEST(RawSearch, EscapedCodeAndOddValues) {
  EXPECT_TRUE(raw_text_has_code(R"(  {"a":[1,{"b":"]"}],"n":-1.5e3,"t":true,"z":null,"error_code":"turn\u005fexpired")",
                                "turn_expired"));
  // Codes count at the top level or one level down inside "error"; under another key, or two
  // errors deep, they are passed over.
  EXPECT_FALSE(raw_text_has_code(R"({"a":{"error_code":"turn_expired"}})", "turn_expired"));
  EXPECT_FALSE(raw_text_has_code(R"({"error":{"error":{"error_code":"turn_expired"}}})", "turn_expired"));
  // A value that is not JSON ends the search, even though a good code follows it.
  EXPECT_FALSE(raw_text_has_code(R"({"a":bogus,"error_code":"turn_expired"})", "turn_expired"));
  EXPECT_FALSE(raw_text_has_code(R"(["error_code","turn_expired"])", "turn_expired"));
}

TEST(TurnStopWriters, RecordIntoTheProcessStores) {
  // These stores outlive the test, so each part takes its stop out again before the next one
  // writes.
  record_turn_stop_from_body("writer-turn", R"({"error_code":"gateway_stream_failed"})");
  auto stop = turn_stores().take_stop("writer-turn");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, "gateway_stream_failed");

  record_payload_too_large_stop("writer-turn");
  record_service_restart_stop("writer-turn", "Upstream Reset");
  stop = turn_stores().take_stop("writer-turn");
  ASSERT_TRUE(stop);
  // The payload stop recorded first is still the one kept after the restart call.
  EXPECT_EQ(stop->code, "payload_too_large");

  record_service_restart_stop("writer-turn", "api_restart");
  stop = turn_stores().take_stop("writer-turn");
  ASSERT_TRUE(stop);
  // With the slot empty the restart stop is stored, and the writer marks it retryable.
  EXPECT_EQ(core::records::to_compact(*stop), R"({"code":"service_restart","reason":"api_restart","retryable":true})");
}

// The event-data pass gives what the parsed value gives: the same refusals (grammar, depth,
// numbers out of a double's range) and the same type and stop, numbers read as the parser
// reads them.
TEST(EventData, ReadsWhatTheParsedValueHolds) {
  // 127 arrays around one object make 128 levels; the text below has 129. The loop asks that both
  // readers agree on each and does not itself state which one passes.
  const std::string deep_ok = std::string(127, '[') + "{\"type\":\"t\"}" + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + "{}" + std::string(128, ']');
  const std::vector<std::string> cases = {
      R"({"type":"response.output_text.delta","delta":"xxxx"})",
      R"({"type":"response.completed","response":{"id":"r","output":[1,2.5,-3,true,null]}})",
      R"({"error_code":"turn_budget_exceeded","reason":"budget_exceeded","retryable":false,)"
      R"("model_calls_started":12,"max_model_calls":12})",
      R"({"error":{"errorCode":"turn_expired","modelCallsStarted":-0,"maxModelCalls":100000}})",
      R"({"error":{"error_code":"turn_expired","model_calls_started":100001,"max_model_calls":-1}})",
      R"({"error_code":"payload_too_large","model_calls_started":1e2,"max_model_calls":18446744073709551616})",
      R"({"error_code":"payload_too_large","model_calls_started":18446744073709551615})",
      R"({"error_code":"payload_too_large","model_calls_started":-9223372036854775809})",
      R"({"type":"x","n":1e400})",
      R"({"type":"x","n":-1E+309})",
      R"({"type":"x","n":1e-400})",
      "{\"type\":\"x\",\"n\":" + std::string(320, '9') + "}",
      "{\"type\":\"x\",\"n\":" + std::string(200, '9') + "}",
      R"({"type":"\u0072esponse.created","typ\u0065":"second wins"})",
      R"({"error":"flat","error_code":"turn_expired"})",
      R"({"error":{"error_code":"turn_expired"},"error":[1]})",
      R"({"type":"x" "y"})",
      R"({"type":01})",
      R"({"type":"x",})",
      R"(["type","x"])",
      "\xEF\xBB\xBF{\"type\":\"bom\"}",
      R"("just text")",
      "{\"type\":\"tab\there\"}",
      deep_ok,
      too_deep,
  };
  for (const std::string& data : cases) {
    SCOPED_TRACE(data.substr(0, 120));
    const auto facts = read_event_data(data);
    const auto parsed = parse_bounded_json(data);
    ASSERT_EQ(facts.has_value(), parsed.has_value());
    // Both readers refused the text, so there is nothing further to compare.
    if (!parsed) continue;
    // A top-level array or string has no type field; end() stands for absent there, and a type
    // that is not a string is treated the same way below.
    const auto type = parsed->is_object() ? parsed->find("type") : parsed->end();
    const std::optional<std::string> expected_type =
        type != parsed->end() && type->is_string() ? std::optional(type->get<std::string>()) : std::nullopt;
    EXPECT_EQ(facts->type, expected_type);
    EXPECT_EQ(facts->stop, turn_stop_from_value(*parsed));
  }
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
