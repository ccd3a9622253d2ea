/*
 * Checks the rules that turn MCP configuration text into typed values and back. Text is parsed to
 * a JSON document, from which separate functions read the settings, the launch parameters of a
 * server, its start flag and its bridge port; a document is written back in a fixed layout.
 * Malformed settings fall back to the defaults, while an entry without usable launch parameters is
 * refused. The tests share no state, and several walk a table of inputs and expected results.
 */
#include "src/core/mcp/config/mcp_config.h"

#include <gtest/gtest.h>

#include <limits>

namespace vellumo::core::mcp {
namespace {

using nlohmann::json;

TEST(McpConfigDefaultText, SevenInactiveEntriesInTheirOrderAndTheDefaultSettings) {
  const std::string text = default_mcp_config_text("https://exa.example.test/mcp");
  auto document = parse_config_text(text);
  ASSERT_TRUE(document) << document.error();
  const json& servers = (*document)["mcpServers"];
  std::vector<std::string> visited;
  // nlohmann::json keeps object members in a std::map, so this walk sees the keys in byte order,
  // with the capital T before the lower-case names. The order in the text itself is checked
  // further down by positions in the string.
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    visited.push_back(it.key());
    EXPECT_FALSE(should_start_entry(it.value())) << it.key();
  }
  EXPECT_EQ(visited, (std::vector<std::string>{"Tovra Browser MCP", "browsermcp", "exa", "fetch", "filesystem",
                                               "sequential-thinking", "serper"}));
  EXPECT_EQ(read_mcp_settings(&(*document)["mcpSettings"]), McpSettings{});
  EXPECT_EQ(servers["exa"]["url"], "https://exa.example.test/mcp");
  EXPECT_EQ(entry_bridge_port(servers["Tovra Browser MCP"]), std::optional<std::uint16_t>(17389));
  // Order of appearance in the text: the entries as shipped, "type" and "url" first in "exa",
  // "backoffMultiplier" written with its decimal point, no trailing line feed.
  const auto at = [&](std::string_view needle) { return text.find(needle); };
  EXPECT_LT(at("\"Tovra Browser MCP\""), at("\"exa\""));
  EXPECT_LT(at("\"exa\""), at("\"browsermcp\""));
  EXPECT_LT(at("\"fetch\""), at("\"serper\""));
  EXPECT_LT(at("\"serper\""), at("\"filesystem\""));
  EXPECT_LT(at("\"filesystem\""), at("\"sequential-thinking\""));
  EXPECT_NE(at("    \"exa\": {\n      \"type\": \"http\",\n      \"url\": \"https://exa.example.test/mcp\",\n      \"command\": \"\",\n"
               "      \"args\": [],\n      \"env\": {},\n      \"active\": false\n    },"),
            std::string::npos);
  EXPECT_NE(at("      \"active\": false,\n      \"official\": true\n"), std::string::npos);
  EXPECT_NE(at("\"backoffMultiplier\": 2.0,"), std::string::npos);
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  EXPECT_TRUE(is_exa_placeholder(kExaMcpUrlPlaceholder));
}

TEST(McpConfigSettings, TheSettingsRule) {
  struct Case {
    const char* member;  // nullptr: absent
    McpSettings expected;
  };
  McpSettings zero_timeout;
  zero_timeout.tool_call_timeout_seconds = 0;
  McpSettings backoff_three;
  backoff_three.backoff_multiplier = 3.0;
  McpSettings positional;
  positional.tool_call_timeout_seconds = 5;
  positional.base_restart_delay_ms = 6;
  McpSettings known_keys;
  known_keys.router_model_id = "m";
  // One wrong member discards the whole settings object: 30000.0 is refused for an integer field,
  // and the valid zero timeout beside it is lost too. Unknown keys are ignored, and an integer is
  // accepted for the multiplier. An array is read by position, so [5,6] sets the first two fields,
  // while nine elements are refused.
  const Case cases[] = {
      {nullptr, McpSettings{}},
      {R"({})", McpSettings{}},
      {R"({"toolCallTimeoutSeconds":0})", zero_timeout},
      {R"({"maxRestartDelayMs":-5})", McpSettings{}},
      {R"({"maxRestartDelayMs":30.5})", McpSettings{}},
      {R"({"maxRestartDelayMs":30000.0,"toolCallTimeoutSeconds":0})", McpSettings{}},
      {R"({"backoffMultiplier":3})", backoff_three},
      {R"({"routerModelId":"m","somethingElse":[1]})", known_keys},
      {R"({"enableSmartToolRouting":"yes"})", McpSettings{}},
      {R"([5,6])", positional},
      {R"([1,2,3,2.0,true,false,"","",9])", McpSettings{}},
      {R"("text")", McpSettings{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member ? c.member : "absent");
    if (c.member == nullptr) {
      EXPECT_EQ(read_mcp_settings(nullptr), c.expected);
      continue;
    }
    const json member = json::parse(c.member);
    EXPECT_EQ(read_mcp_settings(&member), c.expected);
  }
  // The reader keeps a stored zero as zero; it is raised to one second only here, where the
  // timeout is put to use.
  EXPECT_EQ(effective_tool_call_timeout(zero_timeout), std::chrono::seconds(1));
  EXPECT_EQ(effective_tool_call_timeout(McpSettings{}), std::chrono::seconds(30));
  // Written with the eight keys.
  EXPECT_EQ(mcp_settings_json(McpSettings{}).size(), 8u);
}

TEST(McpConfigSettings, ReconnectDelays) {
  const McpSettings defaults;
  std::vector<std::uint64_t> delays;
  for (std::uint32_t attempt = 1; attempt <= 8; ++attempt) delays.push_back(reconnect_delay_ms(defaults, attempt));
  // The delay is the base times the multiplier to the power of attempt minus one: attempt 5 gives
  // 1000 * 16 = 16000, and attempt 6 would give 32000 but is cut to the maximum of 30000.
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  McpSettings constant;
  constant.backoff_multiplier = 1.0;
  EXPECT_EQ(reconnect_delay_ms(constant, 1), 1000u);
  EXPECT_EQ(reconnect_delay_ms(constant, 40), 1000u);
  McpSettings negative;
  negative.backoff_multiplier = -3.0;
  // 1000 * -3 lies below zero and the result is unsigned, so the delay is held at 0.
  EXPECT_EQ(reconnect_delay_ms(negative, 2), 0u);
  McpSettings nan;
  nan.backoff_multiplier = std::numeric_limits<double>::quiet_NaN();
  // NaN compares false with every number, so a plain minimum and maximum cannot be relied on to
  // catch it; the expected delay is 0.
  EXPECT_EQ(reconnect_delay_ms(nan, 2), 0u);
  McpSettings huge;
  huge.max_restart_delay_ms = std::numeric_limits<std::uint64_t>::max();
  huge.backoff_multiplier = 1e300;
  // 1e300 squared overflows a double to infinity. Converting that to an integer is undefined in
  // C++, so the cap has to apply before the conversion.
  EXPECT_EQ(reconnect_delay_ms(huge, 3), std::numeric_limits<std::uint64_t>::max());
}

// These cases need a string command and an array of args, and headers or env must be objects when
// present. A breach refuses the entry as a whole instead of giving a partly filled one.
TEST(McpConfigEntries, LaunchParametersAllOrNothing) {
  EXPECT_FALSE(read_server_entry(json::parse(R"({"command":"x"})")));
  EXPECT_FALSE(read_server_entry(json::parse(R"({"args":[]})")));
  EXPECT_FALSE(read_server_entry(json::parse(R"({"command":1,"args":[]})")));
  EXPECT_FALSE(read_server_entry(json::parse(R"({"command":"x","args":[],"headers":"h"})")));
  EXPECT_FALSE(read_server_entry(json::parse(R"({"command":"x","args":[],"env":[]})")));
  EXPECT_FALSE(read_server_entry(json::parse(R"([])")));
  auto minimal = read_server_entry(json::parse(R"({"command":"x","args":[]})"));
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->args.empty());
  EXPECT_FALSE(minimal->url || minimal->type || minimal->timeout);
  EXPECT_TRUE(minimal->env.empty() && minimal->headers.empty());
  struct TimeoutCase {
    const char* value;
    std::optional<std::uint64_t> expected;
  };
  // A timeout of the wrong kind does not refuse the entry, it just reads as absent. 30.0 is such a
  // case because the JSON parser stores it as a floating-point number.
  for (const auto& c : {TimeoutCase{"30", 30}, TimeoutCase{"0", 0}, TimeoutCase{"2.5", std::nullopt},
                        TimeoutCase{"-1", std::nullopt}, TimeoutCase{"\"30\"", std::nullopt},
                        TimeoutCase{"30.0", std::nullopt}}) {
    auto entry = read_server_entry(json::parse(std::string(R"({"command":"x","args":[],"timeout":)") + c.value + "}"));
    ASSERT_TRUE(entry) << c.value;
    EXPECT_EQ(entry->timeout, c.expected) << c.value;
  }
  auto full = read_server_entry(json::parse(
      R"({"command":"npx","args":["-y",1,null],"type":7,"url":"u","env":{"B":"2","A":1},"headers":{"h":"v"}})"));
  ASSERT_TRUE(full);
  // Args that are not strings stay in the entry at this stage, and a type of 7 reads as absent.
  // The env keys come out sorted, so A is first although the text names B first.
  EXPECT_EQ(full->args.size(), 3u);
  EXPECT_FALSE(full->type);
  EXPECT_EQ(full->url, "u");
  EXPECT_EQ(full->env.begin()->first, "A");
}

TEST(McpConfigEntries, StartRule) {
  // Only the JSON boolean false holds an entry back here. The string "false", an absent flag and
  // even an entry that is not an object all count as to be started.
  EXPECT_TRUE(should_start_entry(json::parse(R"({"command":"x"})")));
  EXPECT_TRUE(should_start_entry(json::parse(R"({"active":"false"})")));
  EXPECT_TRUE(should_start_entry(json::parse(R"({"active":true})")));
  EXPECT_TRUE(should_start_entry(json::parse(R"(5)")));
  EXPECT_FALSE(should_start_entry(json::parse(R"({"active":false})")));
  EXPECT_EQ(entry_active_flag(json::parse(R"({"active":"true"})")), std::nullopt);
}

TEST(McpConfigEntries, BridgePort) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> expected;
  };
  // The text has to be digits only and fit in 16 bits: 65535 is the last value taken, and signs,
  // blanks and trailing letters are refused. The zero-padded 000017389 is refused although its
  // value would fit.
  for (const auto& c : {Case{"17389", 17389}, Case{"0", 0}, Case{"65535", 65535}, Case{"65536", std::nullopt},
                        Case{"70000", std::nullopt}, Case{"", std::nullopt}, Case{"+17389", std::nullopt},
                        Case{"-1", std::nullopt}, Case{"17a", std::nullopt}, Case{" 1", std::nullopt},
                        Case{"000017389", std::nullopt}}) {
    EXPECT_EQ(parse_bridge_port(c.text), c.expected) << c.text;
  }
  // A BRIDGE_PORT given as a JSON number yields no port, even when the number itself is in range.
  EXPECT_EQ(entry_bridge_port(json::parse(R"({"env":{"BRIDGE_PORT":17389}})")), std::nullopt);
  EXPECT_EQ(entry_bridge_port(json::parse(R"({"env":"x"})")), std::nullopt);
  EXPECT_EQ(entry_bridge_port(json::parse(R"({})")), std::nullopt);
}

TEST(McpConfigPhrases, TransportAndExtensionTexts) {
  struct Case {
    const char* text;
    bool transport;
    bool extension;
  };
  const Case cases[] = {
      {"Transport closed", true, false},
      {"Broken Pipe", true, false},
      {"Broken pipe (os error 32)", true, false},
      {"Connection reset by peer (os error 104)", true, false},
      {"os error 321", true, false},  // a substring match
      {"Connection refused (os error 10061)", false, false},
      {"Transport error: message too large", true, false},
      {"The Browser extension is NOT CONNECTED", false, true},
      {"tool xyz not found", false, true},
      {"Not responding to ping", false, true},
      {"timed out waiting for the browser", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_transport_failure_text(c.text), c.transport) << c.text;
    EXPECT_EQ(is_extension_disconnected_text(c.text), c.extension) << c.text;
  }
}

TEST(McpConfigPhrases, FirstTextContent) {
  EXPECT_EQ(first_text_content(json::parse(R"({"content":[{"type":"text","text":"pong"},{"type":"text","text":"x"}]})")),
            "pong");
  // Only the first content item counts: an image in front gives no text, even though a text item
  // follows it.
  EXPECT_EQ(first_text_content(json::parse(R"({"content":[{"type":"image","data":""},{"type":"text","text":"x"}]})")),
            std::nullopt);
  EXPECT_EQ(first_text_content(json::parse(R"({"content":[]})")), std::nullopt);
  EXPECT_EQ(first_text_content(json::parse(R"({})")), std::nullopt);
}

TEST(McpConfigText, ParsingAndWriting) {
  EXPECT_FALSE(parse_config_text("{"));
  // 200 nested arrays are well-formed JSON, so this refusal comes from a depth limit in the
  // reader.
  EXPECT_FALSE(parse_config_text(std::string(200, '[') + std::string(200, ']')));
  auto repeated = parse_config_text(R"({"a":1,"a":2})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ((*repeated)["a"], 2);
  auto written = serialize_config(json::parse(R"({"b":{},"a":[],"c":[1]})"));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1\n  ]\n}");
  // The byte 0xff is never valid in UTF-8, which makes a plain nlohmann dump throw; the writer has
  // to return an error value instead.
  EXPECT_FALSE(serialize_config(json(std::string("\xff"))));
}

}  // namespace
}  // namespace vellumo::core::mcp
