/*
 * Pins down what the request summary reads from a JSON body, and how that summary reaches log
 * lines, trace attributes and redacted payloads. Most cases build a JSON value, dump it to text
 * and scan that text, so expected sizes refer to the compact dump. The logging cases install a
 * capture first, then call the code and search the captured text. The last two cases test payload
 * redaction and the key matching for images.
 */
#include "src/core/server/model_relay/request_summary.h"

#include <gtest/gtest.h>

#include "src/core/logging/handled_report.h"
#include "tests/src/core/server/model_relay/log_capture.h"

namespace vellumo::core::server::model_relay {
namespace {

using Json = nlohmann::json;

// Dumping sorts object keys, because nlohmann::json stores them in order by default, so members
// are scanned alphabetically and not as a literal lists them. A body that fails to parse is
// reported with its text, and the test goes on with a default summary instead of reading an empty
// optional.
RequestSummary summary_of(const Json& body) {
  auto summary = request_summary_of(body.dump());
  EXPECT_TRUE(summary) << body.dump();
  return summary.value_or(RequestSummary{});
}

TEST(RequestSummary, TopLevelFields) {
  // Several members have the wrong type on purpose: a numeric previous_response_id counts as
  // absent and a string stream as missing. The reasoning object has no effort, so
  // model_reasoning_effort supplies it.
  const Json body = {{"model", "kelvo-4-orrin"},
                     {"previous_response_id", 5},
                     {"reasoning", {{"summary", "auto"}}},
                     {"model_reasoning_effort", "high"},
                     {"store", false},
                     {"stream", "yes"},
                     {"generate", false}};
  const RequestSummary summary = summary_of(body);
  EXPECT_EQ(summary.model, "kelvo-4-orrin");
  EXPECT_EQ(summary.previous_response_id, "absent");
  EXPECT_EQ(summary.reasoning_effort, "high");
  EXPECT_EQ(summary.store, "false");
  EXPECT_EQ(summary.stream, "(missing)");
  EXPECT_EQ(summary.generate, false);
  EXPECT_EQ(replay_kind(summary), "full_replay");
  // The nested effort wins even though model_reasoning_effort sorts first and is therefore scanned
  // before it.
  EXPECT_EQ(summary_of({{"reasoning", {{"effort", "low"}}}, {"model_reasoning_effort", "high"}}).reasoning_effort, "low");
  EXPECT_EQ(summary_of({{"model", 1}}).model, "(missing)");
  // A top-level array is valid JSON, so it gives a summary with its byte count rather than a
  // failure.
  EXPECT_EQ(request_summary_of("[1,2]")->body_bytes, 5u);
}

TEST(RequestSummary, ItemsImagesAndSizes) {
  const std::string s5000(5000, 'a');
  const std::string s4096(4096, 'a');
  // A 5000-character string counts as an image under an image key or in a part typed as an image,
  // whereas the 4096-character url does not count despite its item's type. "metadata" must not
  // match "data", and "Input_IMAGE" shows that the type is compared without regard to case.
  const Json body = {{"previous_response_id", "resp_1"},
                     {"input",
                      {{{"type", "input_image"}, {"image_url", s5000}},
                       {{"type", "input_image"}, {"url", s4096}},
                       {{"type", "message"}, {"content", {{{"data", s5000}}}}},
                       {{"type", "message"}, {"content", {{{"metadata", s5000}}}}},
                       {{"role", "user"}, {"content", "hi"}},
                       {{"x", nullptr}},
                       {{"type", "message"}, {"content", {{{"url", s5000}, {"type", "Input_IMAGE"}}}}},
                       "data:image/png;base64," + s5000}}};
  const RequestSummary summary = summary_of(body);
  EXPECT_EQ(summary.input_items, 8u);
  EXPECT_EQ(summary.input_types.at("input_image"), 2u);
  EXPECT_EQ(summary.input_types.at("message"), 3u);
  // An item without a type is filed under its role. With neither, or when the item is a bare
  // string, it goes under "(unknown)".
  EXPECT_EQ(summary.input_types.at("user"), 1u);
  EXPECT_EQ(summary.input_types.at("(unknown)"), 2u);
  // The image_url (key names an image), "data", the typed nested part and the data URL.
  EXPECT_EQ(summary.image_count, 4u);
  // The data URL prefix is 22 characters long and is counted with its payload, giving 20022 in
  // all.
  EXPECT_EQ(summary.image_bytes, 5000u * 3 + 22 + 5000);
  // {"x":null}: 2 + 1 + 3 + 5.
  EXPECT_EQ(summary.input_type_bytes.at("(unknown)"), 11u + 5000 + 22 + 2);
  // A previous response id makes the request a delta, and input items alongside it turn that into
  // delta_with_input.
  EXPECT_EQ(replay_kind(summary), "delta_with_input");
  EXPECT_EQ(replay_kind(summary_of({{"previous_response_id", "r"}})), "delta");
}

TEST(RequestSummary, ApproximateSizeOfOneItem) {
  const Json body = {{"input", {{{"type", "input_image"}, {"url", std::string(4096, 'a')}}}}};
  const RequestSummary summary = summary_of(body);
  // An object costs 2 for its braces, and each member its key length plus 3 for quotes and colon,
  // plus its value. Commas between members are not counted, so the 4126 here is one less than the
  // dumped length.
  EXPECT_EQ(summary.largest_item_bytes, 2u + (4 + 3 + 13) + (3 + 3 + 4098));
  EXPECT_EQ(summary.image_count, 0u);
  const Json array_item = {{"input", {Json::array({1, true, "ab"})}}};
  // An array costs 2 plus one per element. Numbers are charged a flat 8 whatever their digits,
  // true costs 5 and "ab" costs 4 with its quotes, so the total is 22.
  EXPECT_EQ(summary_of(array_item).largest_item_bytes, 3u + 2 + 8 + 5 + 4);
}

TEST(RequestSummary, ToolNames) {
  Json tools = Json::array();
  for (int i = 0; i < 25; ++i) tools.push_back({{"name", "tool" + std::to_string(i)}});
  tools.push_back({{"function", {{"name", "fn"}}}, {"type", "function"}});
  tools.push_back({{"type", "web_search"}});
  tools.push_back({{"other", 1}});
  const RequestSummary summary = summary_of({{"tools", tools}});
  EXPECT_EQ(summary.tools, 28u);
  // The cap limits only the names kept, in body order; the tool count above still covers all 28.
  ASSERT_EQ(summary.tool_names.size(), 20u);
  EXPECT_EQ(summary.tool_names.front(), "tool0");
  const RequestSummary few = summary_of({{"tools", {{{"function", {{"name", "fn"}}}, {"type", "function"}},
                                                    {{"type", "web_search"}}, {{"other", 1}}}}});
  // A tool with no usable name is counted but adds no placeholder to the names.
  EXPECT_EQ(few.tool_names, (std::vector<std::string>{"fn", "web_search"}));
  EXPECT_EQ(few.tools, 3u);
}

TEST(RequestSummary, ToolNameOfAnItemTakesNameThenFunctionNameThenType) {
  struct Case {
    const char* name;
    ToolItem item;
    std::optional<std::string_view> tool;
  };
  // Presence decides, not content: an empty name is still chosen over the function name, and only
  // nullopt falls through to the next choice.
  const Case cases[] = {
      {"all three", {"n", "f", "t"}, "n"},
      {"function name and type", {std::nullopt, "f", "t"}, "f"},
      {"type only", {std::nullopt, std::nullopt, "t"}, "t"},
      {"an empty name still counts", {"", "f", "t"}, ""},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_name_of(c.item), c.tool) << c.name;
  // Members that are not strings are not names.
  const RequestSummary summary = summary_of({{"tools", {{{"name", 7}, {"function", {{"name", "fn"}}}},
                                                        {{"name", nullptr}, {"type", "t"}},
                                                        {{"function", "not an object"}}}}});
  // The numeric name falls back to the function's name, the null one to the type, and the third
  // tool has nothing to offer.
  EXPECT_EQ(summary.tool_names, (std::vector<std::string>{"fn", "t"}));
}

TEST(RequestSummary, NotJsonOrTooDeep) {
  EXPECT_FALSE(request_summary_of("{\"model\":"));
  EXPECT_FALSE(request_summary_of(""));
  // Depth 128 is the last one accepted, so 129 nested arrays fail although the brackets balance.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_FALSE(request_summary_of(deep));
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(request_summary_of(ok));
  // Far deeper than any stack could take recursively.
  const std::string hostile = "{\"input\":[" + std::string(1000000, '[');
  EXPECT_FALSE(request_summary_of(hostile));
}

TEST(RequestSummary, SummaryLineAndDescriptions) {
  const Json body = {{"model", "kelvo-4.1-orrin"},
                     {"stream", true},
                     {"input", {{{"type", "message"}, {"content", "hi"}}}},
                     {"tools", {{{"name", "a"}}, {{"name", "b"}}}}};
  // The capture has to exist before the call whose output it is searched for.
  LogCapture log;
  auto summary = summarize_http_body(body.dump());
  ASSERT_TRUE(summary);
  EXPECT_TRUE(log.contains(
      "[agent-messages] request model=Vellumo reasoning_effort=(missing) stream=true store=(missing) "
      "previous_response_id=absent input_items=1 input_types={\"message\": 1} tools=2 tool_names=[\"a\", \"b\"] "
      "body_bytes=" + std::to_string(body.dump().size()) +
      " input_type_bytes={\"message\": 32} image_count=0 image_bytes=0 largest_item_bytes=32 replay_kind=full_replay "
      "generate=(missing) transport=http"))
      << log.text();
  // The description shows a display name for the model, while the summary itself keeps the id from
  // the body, as TopLevelFields checks.
  EXPECT_EQ(describe_request("/v1/responses", body.dump(), true),
            "path=/v1/responses body_bytes=" + std::to_string(body.dump().size()) +
                " turn_id_present=true model=Vellumo reasoning_effort=(missing) input_items=1 tools=2");
  // An unparseable body still gets a description, with its real byte count and zero items and
  // tools.
  EXPECT_EQ(describe_request("/v1/responses", "nope", false),
            "path=/v1/responses body_bytes=4 turn_id_present=false model=(unparseable) reasoning_effort=(unparseable) "
            "input_items=0 tools=0");
  // A bad body gives no summary, and the warning carries its length rather than its text.
  EXPECT_FALSE(summarize_http_body("nope"));
  EXPECT_TRUE(log.contains("warning [agent-messages] request body is not valid JSON (4 bytes)"));
  EXPECT_FALSE(log.contains("redacted_request_payload"));
}

TEST(RequestSummary, WebSocketFramesOnlyResponseCreate) {
  LogCapture log;
  // Other frame types are valid JSON but give neither a summary nor a request line.
  EXPECT_FALSE(summarize_ws_frame(R"({"type":"response.cancel","model":"m"})"));
  EXPECT_FALSE(log.contains("request model="));
  auto summary = summarize_ws_frame(R"({"type":"response.create","model":"m"})");
  ASSERT_TRUE(summary);
  EXPECT_TRUE(log.contains("transport=websocket"));
  // Installed just before the malformed frame, so the single event expected below can only come
  // from that frame.
  logging::ScopedRecordingSink reports;
  EXPECT_FALSE(summarize_ws_frame("{"));
  EXPECT_TRUE(log.contains("[agent-messages] ws response.create frame is not valid JSON (1 bytes)"));
  ASSERT_EQ(reports.events().size(), 1u);
  EXPECT_EQ(reports.events()[0].failure, "ws_request_summary_parse_failed");
}

// Stores attributes in call order, so a test compares both their values and their sequence. Names
// and values arrive as views and are copied into owned strings. A value that is not held as a
// string view makes std::get throw, which fails the test.
class RecordingSpan final : public logging::TurnTraceSpan {
 public:
  void add_event(std::string_view) override {}
  void set_attribute(std::string_view name, logging::TraceAttributeValue value) override {
    attributes.emplace_back(std::string(name), std::string(std::get<std::string_view>(value)));
  }
  void finish_http(unsigned) override {}
  std::vector<std::pair<std::string, std::string>> attributes;
};

TEST(RequestSummary, SpanAttributes) {
  RecordingSpan span;
  // Without a summary the body size passed in is still reported, and the image and item figures
  // become "0".
  set_request_span_attributes(&span, 12, std::nullopt);
  EXPECT_EQ(span.attributes, (std::vector<std::pair<std::string, std::string>>{
                                 {"req.body_bytes", "12"}, {"req.image_count", "0"}, {"req.image_bytes", "0"},
                                 {"req.largest_item_bytes", "0"}}));
  // A null span must be accepted quietly; the check is simply that this call returns.
  set_request_span_attributes(nullptr, 12, std::nullopt);
}

TEST(RedactPayload, PathsAndStrings) {
  const Json body = {{"headers", {{"authorization", "Bearer x"}, {"plain", "ok"}}},
                     {"instructions", "be kind"},
                     {"tools", {{{"name", "a"}}}},
                     {"screenshot", {{"w", 1}}},
                     {"model", "kelvo-4-lumen"},
                     {"key", "sk-abc"},
                     {"jwt", "eyJa.b.c"},
                     {"long", std::string(600, 'z')},
                     {"url", "data:image/png;base64,AAA"},
                     {"n", 3}};
  const Json redacted = redact_payload(body);
  EXPECT_EQ(redacted["headers"]["authorization"], "[redacted]");
  EXPECT_EQ(redacted["headers"]["plain"], "ok");
  EXPECT_EQ(redacted["instructions"], "[REDACTED_PROMPT]");
  // The whole object is replaced by a string, so its inner members do not survive.
  EXPECT_EQ(redacted["screenshot"], "[REDACTED_IMAGE]");
  EXPECT_EQ(redacted["model"], "surge");
  EXPECT_EQ(redacted["key"], "[redacted]");
  EXPECT_EQ(redacted["jwt"], "[redacted]");
  // The first 512 characters stay and the rest is only counted: 600 - 512 = 88.
  EXPECT_EQ(redacted["long"], std::string(512, 'z') + "...(+88 chars)");
  // The key "url" is not an image key, yet a short data URL under it is still replaced.
  EXPECT_EQ(redacted["url"], "[REDACTED_IMAGE]");
  EXPECT_EQ(redacted["n"], 3);
  EXPECT_EQ(redacted["tools"][0]["name"], "a");
}

TEST(ImageKeys, Pieces) {
  EXPECT_TRUE(is_image_key("data"));
  EXPECT_TRUE(is_image_key("file.data"));
  EXPECT_TRUE(is_image_key("raw_DATA-x"));
  // "data" has to be a whole piece between separators such as '.', '_' or '-', so it does not
  // match inside a longer word.
  EXPECT_FALSE(is_image_key("metadata"));
  EXPECT_TRUE(is_image_key("PartialImageB64"));
  EXPECT_TRUE(is_image_key("blob_ref"));
  EXPECT_FALSE(is_image_key("url"));
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
