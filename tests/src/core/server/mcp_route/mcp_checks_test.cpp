/*
 * Tests the pieces of an MCP endpoint one by one and then its reading of a request as a whole.
 * Header, origin and tool argument checks run as tables of inputs and expected outcomes, built
 * with headers_of and body_of. The number tests compare the code with an independent model: texts
 * from jsonrpc_ids pass through read_request_body or, by way of SplitBody and answer_to, through
 * the complete handler, and ids and progress tokens must come out as their client spelled them.
 * The rest fixes the exact text of envelopes, event frames and failure messages.
 */
#include "src/core/server/mcp_route/mcp_route.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "common/base64/base64.h"
#include "tests/support/jsonrpc_id_cases.h"

namespace vellumo::core::server::mcp_route {
namespace {

// Uses add, so a name given twice yields two fields; the accept test depends on that.
Headers headers_of(const std::vector<std::pair<std::string, std::string>>& fields) {
  Headers headers;
  for (const auto& [name, value] : fields) headers.add(name, value);
  return headers;
}

TEST(McpChecks, OriginMustBeLoopback) {
  // The flag says whether the origin is forbidden. No origin header at all is allowed. The whole
  // 127.x.x.x range counts as loopback, as do localhost in any case, names ending in .localhost
  // and ::1 in short or long form; scheme, port and user part do not matter. Refused are
  // look-alikes such as localhost.example.com, the incomplete address 127.0.0, texts without a
  // host part and a host with a control character.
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
  // The bodies differ in where they state a protocol version: in "_meta" as the modern, the legacy
  // or a non-string value, or not at all. The two tools/call bodies differ only in whether a tool
  // name is present.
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
  // A header value may come wrapped as =?base64?...?= and is then decoded before it is compared
  // with the name in the body.
  const std::string wrapped = "=?base64?" + common::base64_encode("vellumo") + "?=";
  // Version rows: a modern version must stand in both header and body, so one without the other is
  // a mismatch. A legacy version in the header alone is fine, but the same legacy version in both
  // places is unsupported, because "_meta" carries only modern ones. Method and name headers may
  // be absent, yet when present they have to equal the body. A tools/call without a name fails
  // even with no header, and so do invalid base64 and bytes that are not UTF-8.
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
  // An unsupported result also carries the version that was asked for, so the answer can name it.
  EXPECT_EQ(check_mcp_headers(headers_of({{"mcp-protocol-version", "2025-06-18"}}), body_of(legacy_meta)).requested,
            "2025-06-18");
}

TEST(McpChecks, ClientNameShapeAndAccept) {
  // The name is looked up in "_meta" first and in clientInfo after that, as the two following
  // cases show.
  EXPECT_EQ(client_name(body_of(R"({"params":{"clientInfo":{"name":"cursor"}}})")), "cursor");
  EXPECT_EQ(client_name(body_of(
                R"({"params":{"_meta":{"io.modelcontextprotocol/clientInfo":{"name":"claude-code"}},"clientInfo":{"name":"x"}}})")),
            "claude-code");
  // The meta member wins even without a usable name: no fall-back.
  EXPECT_EQ(client_name(body_of(
                R"({"params":{"_meta":{"io.modelcontextprotocol/clientInfo":{"name":5}},"clientInfo":{"name":"x"}}})")),
            std::nullopt);
  // Params given as an array have no members to look up, so there is no name and no error.
  EXPECT_EQ(client_name(body_of(R"({"params":[1]})")), std::nullopt);
  EXPECT_TRUE(is_modern(body_of(R"({"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})")));
  EXPECT_FALSE(is_modern(body_of(R"({"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}})")));
  // Media types are compared without regard to case, surrounding blanks or parameters such as q,
  // across all accept fields of the request. The match covers the whole type: "text/event-streams"
  // does not count.
  EXPECT_TRUE(accepts_event_stream(headers_of({{"accept", "application/json, Text/Event-Stream;q=0.9"}})));
  EXPECT_TRUE(accepts_event_stream(headers_of({{"accept", "application/json"}, {"accept", " text/event-stream "}})));
  EXPECT_FALSE(accepts_event_stream(headers_of({{"accept", "text/event-streams"}})));
  EXPECT_FALSE(accepts_event_stream(headers_of({})));
}

TEST(McpMethods, InitializeVersionAndToolArguments) {
  // A known older version is repeated to the client. The modern version is not agreed through
  // initialize, so asking for it gives 2025-06-18, the same as asking for none.
  EXPECT_EQ(initialize_protocol_version(body_of(R"({"params":{"protocolVersion":"2024-11-05"}})")), "2024-11-05");
  EXPECT_EQ(initialize_protocol_version(body_of(R"({"params":{"protocolVersion":"2026-07-28"}})")), "2025-06-18");
  EXPECT_EQ(initialize_protocol_version(body_of(R"({"params":{}})")), "2025-06-18");
  struct Case {
    std::string params;
    // Compared as a prefix, so rows ending in "invalid tool arguments: " leave the detail after it
    // open.
    std::string message;  // empty: valid
  };
  // Params may be an object or an array, but the array needs three elements; two give "invalid
  // length 2". A null threadId counts as absent, while an empty one counts as given. The row with
  // both an empty task and a threadId gets the thread message, so that check comes before the one
  // for the task.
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
      // The surrounding blanks of "  a cube  " must be gone: the validated task is the trimmed
      // text.
      EXPECT_TRUE(validated->task == "a cube" || validated->task == "x") << validated->task;
    } else {
      ASSERT_FALSE(validated) << c.params;
      // -32602 is the JSON-RPC code for invalid params; all refusals here share it, the unknown
      // tool included.
      EXPECT_EQ(validated.error().code, -32602);
      EXPECT_TRUE(validated.error().message.starts_with(c.message)) << validated.error().message;
    }
  }
  // A call whose "_meta" names a progress token validates as any other.
  EXPECT_TRUE(validate_tool_call(Json::parse(R"({"name":"vellumo","arguments":{"task":"x"},"_meta":{"progressToken":[1]}})")));
  const Json descriptor = vellumo_tool_descriptor();
  EXPECT_EQ(descriptor["name"], "vellumo");
  EXPECT_EQ(descriptor["inputSchema"]["required"], Json::array({"task"}));
  const std::string description = descriptor["description"].get<std::string>();
  // Four paragraphs have three gaps of two line breaks each, which makes six.
  EXPECT_EQ(std::count(description.begin(), description.end(), '\n'), 6);  // four paragraphs
}

// The model of an integer written in JSON: the digits that fall after the point once the
// exponent has moved it are all zeros (a number with no digit there is an integer).
bool integer_by_model(const std::string& text) {
  // All digits without the point, whose position is kept apart. Moving the point is then plain
  // addition and needs no arithmetic on the number itself, so any length works.
  std::string digits;
  long long point = -1;  // digits before the point
  std::size_t at = text[0] == '-' ? 1 : 0;
  // Stops at the e or E, or at the end of the text.
  for (; at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.'); ++at) {
    if (text[at] == '.') {
      point = static_cast<long long>(digits.size());
    } else {
      digits += text[at];
    }
  }
  // With no point written, it stands after the last digit.
  if (point < 0) point = static_cast<long long>(digits.size());
  long long exponent = 0;
  if (at < text.size()) {
    // Past a million places the point has left every digit a body can hold behind.
    std::string written = text.substr(at + 1);
    const bool negative = written[0] == '-';
    if (written[0] == '-' || written[0] == '+') written.erase(0, 1);
    // The cap also keeps stoll from overflowing on exponents like 99999999999999999999. stoll
    // throws when no digit follows, as in "1e+", so callers first sort out the texts that JSON
    // does not allow.
    exponent = written.size() > 7 ? 1000000 : std::stoll(written);
    if (negative) exponent = -exponent;
  }
  // For 12300e-3 the point moves from 5 to 2, leaving "300" behind it, so the number is no
  // integer; for 12300e-2 it leaves "00", and it is one. For 1.5e1 the point moves from 1 to 2,
  // past the last digit, and nothing is left. The clamp keeps far exponents inside the digits, so
  // 0.000e-7 is judged on its four zeros.
  const long long end = std::clamp(point + exponent, 0LL, static_cast<long long>(digits.size()));
  return digits.find_first_not_of('0', static_cast<std::size_t>(end)) == std::string::npos;
}

// The progress token of a streamed call, for every JSON kind and size and every spelling of a
// number: a string or an integer (of any size, with an exponent or a point) is kept as its client
// wrote it; anything else gives none, as a missing token does.
TEST(McpMethods, AProgressTokenIsKeptAsWrittenWhenAStringOrAnInteger) {
  namespace ids = vellumo::tests::jsonrpc_ids;
  std::vector<std::string> texts;
  for (const auto& c : ids::id_cases()) texts.push_back(c.text);
  for (const char* text : {"100e-2", "1.5e1", "1.25e1", "12300e-2", "12300e-3", "2.0", "-5E+3", "0.000e-7", "1e-2",
                           "7e0", "1e99999999999999999999", "1e-99999999999999999999", "-0.10e1"}) {
    texts.emplace_back(text);
  }
  for (auto& spelling : ids::number_spellings()) texts.push_back(std::move(spelling));
  int kept = 0, none = 0, unread = 0;
  for (const auto& text : texts) {
    // Supplies the expected outcome for the text; a refusal code of -32700 means that a body
    // holding it is not valid JSON.
    const ids::IdCase kind = ids::id_case(text);
    const bool number = text[0] == '-' || std::isdigit(static_cast<unsigned char>(text[0]));
    // The model: a string, or a number (of any size) that writes an integer.
    const bool keep = kind.refusal_code != -32700 && (text[0] == '"' || (number && integer_by_model(text)));
    // The blanks around the colon and after the token are deliberate input: the kept token must be
    // the bare text without them.
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vellumo",)"
                             R"("arguments":{"task":"x"},"_meta":{"progressToken" : )" + text + R"( }}})";
    auto document = read_request_body(body);
    // A text that JSON does not allow spoils the whole body, so there is no document to take a
    // token from, and the model must have foreseen it.
    if (!document) {
      std::printf("token %-34s expected %-6s got a body that does not read\n", ids::shown(text).c_str(),
                  kind.refusal_code == -32700 ? "unread" : keep ? "kept" : "none");
      EXPECT_EQ(kind.refusal_code, -32700) << text;
      ++unread;
      continue;
    }
    EXPECT_NE(kind.refusal_code, -32700) << text;
    const std::optional<std::string> token = progress_token_of(*document);
    std::printf("token %-34s expected %-6s got %s\n", ids::shown(text).c_str(), keep ? "kept" : "none",
                token ? ids::shown(*token).c_str() : "(none)");
    // Checked for strings and other kinds too, for which the answer has to be false.
    EXPECT_EQ(is_integer_number_text(text), number && integer_by_model(text)) << text;
    if (keep) {
      ASSERT_TRUE(token) << text;
      EXPECT_EQ(*token, text);
      // The token's text goes into the notification as it stands, not through a double. The line
      // after this reads the result back, to show that even a token such as 1e99999999999999999999
      // leaves a readable message.
      EXPECT_EQ(progress_notification_text(*token, 5),
                R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" + text +
                    R"(,"progress":5}})");
      EXPECT_TRUE(read_request_body(progress_notification_text(*token, 5))) << text;
      ++kept;
    } else {
      EXPECT_EQ(token, std::nullopt) << text;
      ++none;
    }
  }
  std::printf("%d kept, %d none, %d bodies that do not read\n", kept, none, unread);
  // Where the token is missing, or "params" or "_meta" is not an object: none.
  for (const char* body : {R"({"params":{"_meta":{}}})", R"({"params":{}})", R"({"params":[1]})", R"({"params":{"_meta":7}})",
                           R"({"params":{"_meta":{"progresstoken":1}}})", R"([{"params":{"_meta":{"progressToken":1}}}])"}) {
    auto document = common::json_reader::parse_document(body);
    ASSERT_TRUE(document) << body;
    EXPECT_EQ(progress_token_of(*document), std::nullopt) << body;
  }
  // A repeated key: the later token is the call's.
  auto repeated = common::json_reader::parse_document(R"({"params":{"_meta":{"progressToken":1,"progressToken":2e1}}})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(progress_token_of(*repeated), "2e1");
}

// --- Reading a request ------------------------------------------------------------------------

// A body delivered in two pieces, split before byte `at` (an empty piece is not sent).
class SplitBody final : public BodySource {
 public:
  // Splitting at 0 or at the full length gives one piece holding the whole body, and an empty body
  // gives none.
  SplitBody(const std::string& body, std::size_t at) {
    if (at > 0) pieces_.push_back(body.substr(0, at));
    if (at < body.size()) pieces_.push_back(body.substr(at));
  }
  asio::awaitable<std::expected<std::optional<std::string>, BodyChunkError>> next_chunk() override {
    std::optional<std::string> piece;
    // Once the pieces are used up the optional stays empty, which tells the reader that the body
    // has ended; further calls give the same result.
    if (next_ < pieces_.size()) piece = pieces_[next_++];
    co_return piece;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

// The endpoint's answer to a POST whose body arrives split before byte `split`.
Response answer_to(const std::string& body, std::size_t split) {
  // The bearer value equals the context's token, so the request gets past authorization and the
  // answer depends on the body alone. The request is a local that has to live until io.run
  // returns, because the handler works on it during that call.
  Request request;
  request.method = "POST";
  request.target = "/mcp";
  request.headers.add("authorization", "Bearer tok");
  request.body = std::make_shared<SplitBody>(body, split);
  McpContext context;
  context.token = "tok";
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, handle_mcp_request(request, std::move(context)), boost::asio::use_future);
  // Everything runs on this thread. When run returns, the coroutine has finished and get does not
  // block; an exception thrown in the handler is thrown again there.
  io.run();
  return future.get();
}

// Every spelling of a number, as a ping's id: one that JSON allows, however large or small, is
// echoed as its client wrote it; one that JSON does not allow fails the reading (-32700). The
// outcomes come from the model of the JSON number.
TEST(McpReading, EveryNumberSpellingOfAnIdIsEchoedAsWrittenOrFailsTheReading) {
  namespace ids = vellumo::tests::jsonrpc_ids;
  std::vector<std::string> texts = ids::number_spellings();
  for (const auto& c : ids::id_cases()) texts.push_back(c.text);
  std::map<std::string, int> tally;
  for (const auto& text : texts) {
    const ids::IdCase c = ids::id_case(text);
    const std::string body = ids::ping_body(c);
    // Splitting at the full length delivers the body in one piece; the split test below covers the
    // others.
    const Response answer = answer_to(body, body.size());
    // Code 0 stands for an accepted id, answered with 200. A refused one gives 400 and a body with
    // the JSON-RPC error.
    const unsigned status = c.refusal_code == 0 ? 200 : 400;
    std::printf("id %-40s expected %u %-7s got %u %s\n", ids::shown(text).c_str(), status,
                c.refusal_code == 0 ? "echoed" : std::to_string(c.refusal_code).c_str(), answer.status,
                ids::shown(answer.body).c_str());
    EXPECT_EQ(answer.status, status) << text;
    EXPECT_EQ(answer.body, ids::expected_ping_reply(c)) << text;
    ++tally[c.refusal_code == 0 ? "echoed" : std::to_string(c.refusal_code)];
  }
  for (const auto& [outcome, count] : tally) std::printf("%s: %d\n", outcome.c_str(), count);
  // Guards against a list that no longer covers both outcomes, in which case the loop could pass
  // while proving only half.
  EXPECT_GT(tally["echoed"], 0);
  EXPECT_GT(tally["-32700"], 0);
}

// However the body arrives, split at any byte, an id beyond a double (or one JSON does not allow)
// gives the answer the whole body gives.
TEST(McpReading, AnIdSplitAtAnyByteGivesTheSameAnswer) {
  namespace ids = vellumo::tests::jsonrpc_ids;
  // Numbers too large through exponent or digits, one too small, and two that JSON does not allow:
  // a leading zero and an exponent without digits. A split may fall inside the number, where a
  // reader working piece by piece would see a shorter and still valid one, such as 1e4 from 1e400.
  for (const std::string text : {"1e400", "-1.5E+400", "123456789012345678901234567890e300",
                                 "1e99999999999999999999", "1e-400", "01e400", "1e+"}) {
    const ids::IdCase c = ids::id_case(text);
    const std::string body = ids::ping_body(c);
    int same = 0;
    // Runs from 0 up to and including the length, so the undivided body is tried at both ends:
    // size + 1 runs in all.
    for (std::size_t split = 0; split <= body.size(); ++split) {
      const Response answer = answer_to(body, split);
      EXPECT_EQ(answer.body, ids::expected_ping_reply(c)) << text << " split before byte " << split;
      if (answer.body == ids::expected_ping_reply(c)) ++same;
    }
    std::printf("id %-40s %d of %zu splits answer %s\n", text.c_str(), same, body.size() + 1,
                ids::expected_ping_reply(c).c_str());
  }
}

// A number beyond a double reads as the infinity of its sign, in its place and with its text;
// the same bytes in a string, and every other value, read as the JSON reader reads them.
TEST(McpReading, ANumberBeyondADoubleReadsAsInfinityInItsPlace) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // The string holds an escaped quote followed by the same spellings. A scan that took the quote
  // for the end of the string would treat them as numbers. 1e-400 is the opposite case: too small
  // for a double, it reads as zero and not as an infinity.
  const std::string text =
      R"({"a":[1e400, -1E+400,{"b":123456789012345678901234567890e300}],"s":"x\"1e400 -1e400","c":2.5,"d":1e-400})";
  auto document = read_request_body(text);
  ASSERT_TRUE(document) << document.error().text();
  EXPECT_EQ(document->text, text);
  const Json& value = document->value;
  EXPECT_EQ(value["a"][0].get<double>(), kInfinity);
  EXPECT_EQ(value["a"][1].get<double>(), -kInfinity);
  EXPECT_EQ(value["a"][2]["b"].get<double>(), kInfinity);
  EXPECT_EQ(value["s"], "x\"1e400 -1e400");
  EXPECT_EQ(value["c"], 2.5);
  EXPECT_EQ(value["d"], 0.0);
  // The source tree follows the value's shape, so child 0 is the member "a". Start and end are
  // byte offsets into the text, with end just past the last byte, and they have to point at the
  // client's spelling and not at a replacement.
  const auto& a = document->source.children[0];
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& node = a.children[i];
    EXPECT_EQ(text.substr(node.start, node.end - node.start), i == 0 ? "1e400" : "-1E+400");
  }
  const auto& b = a.children[2].children[0];
  EXPECT_EQ(text.substr(b.start, b.end - b.start), "123456789012345678901234567890e300");
  // Without such a number the reading is the JSON reader's own, failures included.
  for (const std::string plain : {R"({"id":1,"x":[1.5e300,"1e400"]})", R"({"id":01})", R"({"id":1e})", "[1.5,]",
                                  R"({"id":1 1})", R"({"id":-})"}) {
    // None of these holds a number beyond a double; the first has 1e400 only inside a string. For
    // the broken ones the position of the error must agree as well, so a client is told the same
    // place.
    auto ours = read_request_body(plain);
    auto reader = common::json_reader::parse_document(plain);
    ASSERT_EQ(ours.has_value(), reader.has_value()) << plain;
    if (ours) {
      EXPECT_EQ(ours->value, reader->value) << plain;
    } else {
      EXPECT_EQ(ours.error().position(), reader.error().position()) << plain;
    }
  }
  // An integer that fills a whole body of the largest size reads, its text kept.
  const std::string head = R"({"jsonrpc":"2.0","method":"ping","id":)";
  // The head, "-9", the ones and the closing brace add up to the limit exactly: the 3 taken off
  // the filler stands for the two characters of "-9" and the brace.
  const std::string largest = head + "-9" + std::string(kMcpBodyLimit - head.size() - 3, '1') + "}";
  ASSERT_EQ(largest.size(), kMcpBodyLimit);
  auto large = read_request_body(largest);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->value["id"].get<double>(), -kInfinity);
  const auto id = RequestId::of_body(*large);
  ASSERT_TRUE(id);
  // The value has become an infinity, so the digits survive only in the text. It is what lies
  // between the head and the final brace, hence the length minus one.
  EXPECT_EQ(id->text(), largest.substr(head.size(), largest.size() - head.size() - 1));
}

TEST(McpMethods, EnvelopesAndFrames) {
  const RequestId seven(Json(7));
  // With the flag set, "resultType" is added after the members of the result; without it the
  // result stays as given.
  EXPECT_EQ(jsonrpc_result(seven, Json::object({{"a", 1}}), true).text(),
            R"({"jsonrpc":"2.0","id":7,"result":{"a":1,"resultType":"complete"}})");
  EXPECT_EQ(jsonrpc_result(seven, Json::object({{"a", 1}}), false).text(), R"({"jsonrpc":"2.0","id":7,"result":{"a":1}})");
  // A default RequestId is written as null, which JSON-RPC asks for when the id of a request could
  // not be read.
  EXPECT_EQ(jsonrpc_error(RequestId{}, -32700, "Parse error").text(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  // The empty line at the end closes the event; without it a client would keep waiting for more of
  // the same one.
  EXPECT_EQ(sse_message_frame(jsonrpc_error(seven, -32000, "x")),
            "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32000,\"message\":\"x\"}}\n\n");
  // Plain JSON can be framed as well as a finished envelope.
  EXPECT_EQ(sse_message_frame(Json::object({{"x", 1}})), "event: message\ndata: {\"x\":1}\n\n");
}

TEST(McpRunner, PromptFailureMessages) {
  struct Case {
    unsigned status;
    std::string body;
    std::optional<std::string> message;
  };
  // The error code and message in the body refine what the status says. Under 409, a rejection
  // mentioning "no chat" or "sign in", in any case, gets its own message, while an unreadable body
  // falls back to "already working". A 403 means an unconfirmed email or a sign-in problem,
  // depending on its code. The 413 has no message of its own here, which the empty optional tells
  // the caller.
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
