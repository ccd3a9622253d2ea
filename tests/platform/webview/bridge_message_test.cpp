/*
 * Checks how one JSON text from the page becomes a bridge call or a refusal. Accepted texts are
 * compared field by field, and refused ones by their whole error string. Malformed JSON is
 * reported with line and column, a key mismatch as coming from outside the bridge, and a bad id or
 * command by its own text.
 */
#include "platform/webview/bridge_message.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumo::platform::webview {
namespace {

// The JSON texts below spell this key out, and the expected columns count its 16 characters.
constexpr std::string_view kKey = "0123456789abcdef";

// Brackets are balanced, so depth 3 gives [[[]]] and only the nesting can be the reason for a
// refusal.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BridgeMessage, DecodesACallAndARawBodyCall) {
  auto call = parse_bridge_message(R"({"key":"0123456789abcdef","id":4,"cmd":"get_x","args":{"a":[1]}})", kKey);
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->id, 4u);
  EXPECT_EQ(call->command, "get_x");
  EXPECT_EQ(call->args, Json::parse(R"({"a":[1]})"));
  EXPECT_FALSE(call->body_base64);

  auto raw = parse_bridge_message(
      R"({"key":"0123456789abcdef","id":5,"cmd":"upload","body_base64":"aGk=","headers":{"X-Name":"a.png","n":1}})",
      kKey);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->body_base64, "aGk=");
  EXPECT_TRUE(raw->args.is_null());
  // The header name comes back in lower case, and the entry whose value is the number 1 is
  // dropped, not turned into text.
  EXPECT_EQ(raw->headers, (std::map<std::string, std::string>{{"x-name", "a.png"}}));
}

// The page bridge refuses what the automation channel refuses, with the same reader's texts.
TEST(BridgeMessage, RefusesHostileAndForeignMessages) {
  // Left open on purpose: the case that uses it adds the value and the closing brace. The
  // enclosing object takes one of the 128 levels, so the 128th array is refused here, against the
  // 129th when the arrays stand alone.
  const std::string prefix = R"({"key":"0123456789abcdef","id":1,"cmd":"x","args":)";
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"a million nested arrays", nested_arrays(1'000'000),
       "a bridge message that is not JSON: recursion limit exceeded at line 1 column 129"},
      {"a million nested arrays as arguments", prefix + nested_arrays(1'000'000) + "}",
       "a bridge message that is not JSON: recursion limit exceeded at line 1 column " +
           std::to_string(prefix.size() + 128)},
      {"a repeated command", R"({"key":"0123456789abcdef","id":1,"cmd":"x","cmd":"y"})",
       "a bridge message that is not JSON: duplicate field `cmd` at line 1 column 48"},
      {"a repeated key", R"({"key":"other","id":1,"cmd":"x","key":"0123456789abcdef"})",
       "a bridge message that is not JSON: duplicate field `key` at line 1 column 37"},
      {"a NUL after the message", std::string(R"({"key":"0123456789abcdef","id":1,"cmd":"x"})") + '\0' + "{}",
       "a bridge message that is not JSON: trailing characters at line 1 column 44"},
      {"another key", R"({"key":"fedcba9876543210","id":1,"cmd":"x"})", "a bridge message from outside the bridge"},
      {"no key", R"({"id":1,"cmd":"x"})", "a bridge message from outside the bridge"},
      {"not an object", R"([1])", "a bridge message from outside the bridge"},
      {"a negative id", R"({"key":"0123456789abcdef","id":-1,"cmd":"x"})", "a bridge message without id or command"},
      {"no command", R"({"key":"0123456789abcdef","id":1})", "a bridge message without id or command"},
  };
  for (const Case& c : cases) {
    auto message = parse_bridge_message(c.text, kKey);
    ASSERT_FALSE(message) << c.name;
    EXPECT_EQ(message.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace vellumo::platform::webview
