#include "src/core/server/mcp_route/mcp_route.h"

#include <gtest/gtest.h>

#include "common/base64/base64.h"

namespace vellumo::core::server::mcp_route {
namespace {

Headers headers_of(const std::vector<std::pair<std::string, std::string>>& fields) {
  Headers headers;
  for (const auto& [name, value] : fields) headers.add(name, value);
  return headers;
}

TEST(McpChecks, OriginMustBeLoopback) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false},
      {"http://127.0.0.1:1420", false},
      {"http://127.0.0.2:9", false},
      {"https://127.255.0.1", false},
      {"http://LOCALHOST:3000", false},
      {"http://app.localhost", false},
      {"http://[::1]:8080", false},
      {"http://[0:0:0:0:0:0:0:1]", false},
      {"ftp://user@localhost/x", false},
      {"null", true},
      {"http://example.com", true},
      {"http://localhost.example.com", true},
      {"http://128.0.0.1", true},
      {"http://127.0.0", true},
      {"http://[::2]", true},
      {"localhost", true},
      {"mailto:localhost", true},
      {"http://", true},
      {std::string("http://local\x01host"), true},
  };
  for (const auto& [origin, forbidden] : cases) {
    Headers headers;
    if (origin) headers.add("origin", *origin);
    EXPECT_EQ(is_forbidden_origin(headers), forbidden) << origin.value_or("(none)");
  }
}

Json body_of(std::string_view text) { return Json::parse(text); }

TEST(McpChecks, HeadersAgainstTheBody) {
  using Kind = HeaderCheck::Kind;
  const std::string modern_meta = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})";
  const std::string legacy_meta = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}})";
  const std::string plain = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vellumo","arguments":{"task":"x"}}})";
  const std::string call_no_name = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{"task":"x"}}})";
  const std::string bad_meta = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":5}}})";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Kind kind;
  };
  const std::string wrapped = "=?base64?" + common::base64_encode("vellumo") + "?=";
  const std::vector<Case> cases = {
      {{{"mcp-protocol-version", "2025-06-18"}}, plain, Kind::agree},
      {{{"mcp-protocol-version", "2026-07-28"}}, plain, Kind::mismatch},
      {{}, modern_meta, Kind::mismatch},
      {{{"mcp-protocol-version", "2026-07-28"}}, modern_meta, Kind::agree},
      {{{"mcp-protocol-version", "2025-06-18"}}, legacy_meta, Kind::unsupported},
      {{{"mcp-protocol-version", "2025-06-18"}}, modern_meta, Kind::mismatch},
      {{}, bad_meta, Kind::mismatch},
      {{{"mcp-method", "tools/list"}}, plain, Kind::mismatch},
      {{{"mcp-method", "initialize"}}, plain, Kind::agree},
      {{{"mcp-method", std::string("initialize\x01")}}, plain, Kind::mismatch},
      {{}, call, Kind::agree},
      {{}, call_no_name, Kind::mismatch},
      {{{"mcp-name", "vellumo"}}, call, Kind::agree},
      {{{"mcp-name", "blender"}}, call, Kind::mismatch},
      {{{"mcp-name", wrapped}}, call, Kind::agree},
      {{{"mcp-name", "=?base64?not base64!?="}}, call, Kind::mismatch},
      {{{"mcp-name", "=?base64?" + common::base64_encode("\xff\xfe") + "?="}}, call, Kind::mismatch},
  };
  for (const auto& c : cases) {
    const auto check = check_mcp_headers(headers_of(c.headers), body_of(c.body));
    EXPECT_EQ(check.kind, c.kind) << c.body << " " << (c.headers.empty() ? "" : c.headers[0].second);
  }
  EXPECT_EQ(check_mcp_headers(headers_of({{"mcp-protocol-version", "2025-06-18"}}), body_of(legacy_meta)).requested,
            "2025-06-18");
}

TEST(McpChecks, ClientNameShapeAndAccept) {
  EXPECT_EQ(client_name(body_of(R"({"params":{"clientInfo":{"name":"cursor"}}})")), "cursor");
  EXPECT_EQ(client_name(body_of(
                R"({"params":{"_meta":{"io.modelcontextprotocol/clientInfo":{"name":"claude-code"}},"clientInfo":{"name":"x"}}})")),
            "claude-code");
  // The meta member wins even without a usable name: no fall-back.
  EXPECT_EQ(client_name(body_of(
                R"({"params":{"_meta":{"io.modelcontextprotocol/clientInfo":{"name":5}},"clientInfo":{"name":"x"}}})")),
            std::nullopt);
  EXPECT_EQ(client_name(body_of(R"({"params":[1]})")), std::nullopt);
  EXPECT_TRUE(is_modern(body_of(R"({"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})")));
  EXPECT_FALSE(is_modern(body_of(R"({"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}})")));
  EXPECT_TRUE(accepts_event_stream(headers_of({{"accept", "application/json, Text/Event-Stream;q=0.9"}})));
  EXPECT_TRUE(accepts_event_stream(headers_of({{"accept", "application/json"}, {"accept", " text/event-stream "}})));
  EXPECT_FALSE(accepts_event_stream(headers_of({{"accept", "text/event-streams"}})));
  EXPECT_FALSE(accepts_event_stream(headers_of({})));
}

TEST(McpMethods, InitializeVersionAndToolArguments) {
  EXPECT_EQ(initialize_protocol_version(body_of(R"({"params":{"protocolVersion":"2024-11-05"}})")), "2024-11-05");
  EXPECT_EQ(initialize_protocol_version(body_of(R"({"params":{"protocolVersion":"2026-07-28"}})")), "2025-06-18");
  EXPECT_EQ(initialize_protocol_version(body_of(R"({"params":{}})")), "2025-06-18");
  struct Case {
    std::string params;
    std::string message;  // empty: valid
  };
  const std::vector<Case> cases = {
      {R"({"name":"vellumo","arguments":{"task":"  a cube  "}})", ""},
      {R"(["vellumo",{"task":"a cube"},null])", ""},
      {R"(["vellumo",{"task":"a cube"}])", "Vellumo: invalid tool arguments: invalid length 2"},
      {R"({"name":"vellumo","arguments":{"task":"x","threadId":null}})", ""},
      {R"({"name":"blender","arguments":{"task":"x"}})", "Vellumo: unknown tool 'blender'. Only vellumo is available."},
      {R"({"name":"vellumo","arguments":{"task":"   "}})", "Vellumo: task must not be empty."},
      {R"({"name":"vellumo","arguments":{"task":"","threadId":"t"}})",
       "Vellumo: continuing a specific thread is not supported yet."},
      {R"({"name":"vellumo","arguments":{"task":"x","threadId":""}})",
       "Vellumo: continuing a specific thread is not supported yet."},
      {R"({"name":"vellumo"})", "Vellumo: invalid tool arguments: missing field `arguments`"},
      {R"(null)", "Vellumo: invalid tool arguments: "},
      {R"({"name":"vellumo","arguments":{"task":5}})", "Vellumo: invalid tool arguments: "},
  };
  for (const auto& c : cases) {
    auto validated = validate_tool_call(Json::parse(c.params));
    if (c.message.empty()) {
      ASSERT_TRUE(validated) << c.params << " " << validated.error().message;
      EXPECT_TRUE(validated->task == "a cube" || validated->task == "x") << validated->task;
    } else {
      ASSERT_FALSE(validated) << c.params;
      EXPECT_EQ(validated.error().code, -32602);
      EXPECT_TRUE(validated.error().message.starts_with(c.message)) << validated.error().message;
    }
  }
  const std::vector<std::pair<std::string, std::optional<Json>>> tokens = {
      {R"("progressToken":7)", Json(7)},
      {R"("progressToken":"p")", Json("p")},
      {R"("progressToken":1.5)", std::nullopt},
      {R"("other":1)", std::nullopt},
  };
  for (const auto& [meta, token] : tokens) {
    auto validated = validate_tool_call(
        Json::parse(R"({"name":"vellumo","arguments":{"task":"x"},"_meta":{)" + meta + "}}"));
    ASSERT_TRUE(validated) << meta;
    EXPECT_EQ(validated->progress_token, token) << meta;
  }
  const Json descriptor = vellumo_tool_descriptor();
  EXPECT_EQ(descriptor["name"], "vellumo");
  EXPECT_EQ(descriptor["inputSchema"]["required"], Json::array({"task"}));
  const std::string description = descriptor["description"].get<std::string>();
  EXPECT_EQ(std::count(description.begin(), description.end(), '\n'), 6);  // four paragraphs
}

TEST(McpMethods, EnvelopesAndFrames) {
  const RequestId seven(Json(7));
  EXPECT_EQ(jsonrpc_result(seven, Json::object({{"a", 1}}), true).text(),
            R"({"jsonrpc":"2.0","id":7,"result":{"a":1,"resultType":"complete"}})");
  EXPECT_EQ(jsonrpc_result(seven, Json::object({{"a", 1}}), false).text(), R"({"jsonrpc":"2.0","id":7,"result":{"a":1}})");
  EXPECT_EQ(jsonrpc_error(RequestId{}, -32700, "Parse error").text(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_EQ(sse_message_frame(jsonrpc_error(seven, -32000, "x")),
            "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32000,\"message\":\"x\"}}\n\n");
  EXPECT_EQ(sse_message_frame(Json::object({{"x", 1}})), "event: message\ndata: {\"x\":1}\n\n");
}

TEST(McpRunner, PromptFailureMessages) {
  struct Case {
    unsigned status;
    std::string body;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {403, R"({"error":"email_verification_required","message":"x"})",
       "Vellumo is locked until you confirm your email. Open Vellumo and use the link we sent to your inbox. This "
       "task did not use a turn."},
      {401, R"({"error":"invalid_token","message":"x"})", "Vellumo: not signed in, or the token is wrong."},
      {403, R"({"error":"external_agents_disabled","message":"x"})", "Vellumo: not signed in, or the token is wrong."},
      {409, R"({"error":"rejected","message":"Open a NO CHAT first"})", "Vellumo: the app is not open."},
      {409, R"({"error":"rejected","message":"Please Sign In"})", "Vellumo: not signed in, or the token is wrong."},
      {409, R"({"error":"turn_in_flight","message":"Vellumo is already working on a turn. Retry when it finishes."})",
       "Vellumo: already working on a turn. Retry shortly."},
      {409, "not json", "Vellumo: already working on a turn. Retry shortly."},
      {503, "{}", "Vellumo: the app is not open."},
      {413, R"({"error":"prompt_too_large","message":"The prompt is larger than 64 KiB."})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(prompt_failure_message(c.status, c.body), c.message) << c.body;
}

}  // namespace
}  // namespace vellumo::core::server::mcp_route
