/*
 * Checks the record layer from both ends: what it accepts and the exact error text for what it
 * refuses, then the exact bytes it writes. Refusals go mostly through small helpers that turn a
 * read into a plain string, so a table of inputs can be compared with expected messages. Reads
 * from text report a line and column, while reads from an already parsed value have no position to
 * report. The record types come from the sample header, so a change to a field's order or options
 * there changes the messages expected here.
 */
#include "src/core/records/records.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/src/core/records/sample_records.h"

namespace vellumo::core::records {
namespace {

using namespace samples;

// The name appears in the failure output alone; text is what the reader gets and expected is the
// whole message, position included.
struct ErrorCase {
  std::string name;
  std::string text;
  std::string expected;
};

// The marker "<read>" stands for success, so an input that is wrongly accepted shows up as a plain
// text mismatch and error() is not touched on a good result. An instance's address, such as
// &error_of<Header>, serves as the reader of a case table.
template <class T>
std::string error_of(const std::string& text) {
  auto result = read_text<T>(text);
  if (result) return "<read>";
  return result.error().text();
}

// Takes a parsed value instead of text, so the messages it yields end without "at line … column
// …".
template <class T>
std::string value_error_of(const Json& value) {
  auto result = read_value<T>(value);
  if (result) return "<read>";
  return result.error().text();
}

// The reader is a plain function pointer, which lets one table run against one record type chosen
// at the call. EXPECT keeps the loop going, so one run shows every failing row.
void expect_cases(const std::vector<ErrorCase>& cases, std::string (*reader)(const std::string&)) {
  for (const auto& c : cases) {
    EXPECT_EQ(reader(c.text), c.expected) << c.name << ": " << c.text;
  }
}

// The column is that of the repeated key's closing quote. In the first row the brace is column 1,
// the first key fills 2 to 9, its value 11 to 13, and the second key 15 to 22. The third row shows
// that the repetition is reported ahead of the wrong type of the first value, and the skipped row
// that keys inside an ignored value are not checked.
TEST(RecordErrors, DuplicateKeys) {
  expect_cases({{"struct field", R"({"header":"a","header":"b","value":"v"})",
                 "duplicate field `header` at line 1 column 22"},
                {"skipped value", R"({"header":"a","value":"v","x":{"k":1,"k":2}})", "<read>"},
                {"repeated over a bad value", R"({"header":5,"header":"b","value":"v"})",
                 "duplicate field `header` at line 1 column 20"},
                {"before a later fault", R"({"header":"a","header":"b","value":5})",
                 "duplicate field `header` at line 1 column 22"},
                {"second line", "{\"header\":\"a\",\n\"header\":\"b\"}",
                 "duplicate field `header` at line 2 column 8"}},
               &error_of<Header>);
}

TEST(RecordErrors, RepeatedKeysOutsideRecords) {
  // Maps and carried values keep the later value.
  auto map = read_text<std::map<std::string, int>>(R"({"a":1,"b":2,"a":3})");
  // ASSERT rather than EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("a"), 3);
  // The key x is not a declared field, so it lands in the map that collects the rest, where the
  // second value replaces the first.
  auto settings = read_text<Settings>(R"({"data_folder":"/d","x":1,"x":{"y":2}})");
  ASSERT_TRUE(settings);
  EXPECT_EQ(to_compact(*settings), R"({"data_folder":"/d","x":{"y":2}})");
  EXPECT_EQ(error_of<Settings>(R"({"data_folder":"/d","data_folder":"/e"})"),
            "duplicate field `data_folder` at line 1 column 33");
  // The plain strict parse refuses every repeated key.
  auto strict = parse_strict(R"({"a":{"k":1,"k":2}})");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(), "duplicate field `k` at line 1 column 15");
}

// The limit works out as 128: that many nested arrays read, and one more fails at its 129th
// opening bracket, hence column 129.
TEST(RecordErrors, Depth) {
  const auto nest = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_EQ(error_of<Json>(nest(kMaxDepth)), "<read>");
  EXPECT_EQ(error_of<Json>(nest(kMaxDepth + 1)), "recursion limit exceeded at line 1 column 129");
  // Also inside a value that a record skips.
  const std::string deep = R"({"header":"a","value":"v","x":)" + nest(kMaxDepth + 1) + "}";
  // The record's own brace uses up one level. The text before the nested arrays is 30 characters
  // long, so the 128th bracket, at column 30 + 128 = 158, is the one that goes too deep.
  EXPECT_EQ(error_of<Header>(deep), "recursion limit exceeded at line 1 column 158");
  // None of the 200 brackets is closed, yet the depth fault wins over the end of input because it
  // is met first. Here message() gives the words without the position.
  auto parsed = parse_strict(std::string(200, '['));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "recursion limit exceeded");
}

TEST(RecordErrors, UnknownKeys) {
  expect_cases({{"refused", R"({"method":"mint","x":1})",
                 "unknown field `x`, expected `method` at line 1 column 20"},
                {"refused first", R"({"y":1,"method":"mint"})",
                 "unknown field `y`, expected `method` at line 1 column 4"},
                {"empty", "{}", "missing field `method` at line 1 column 2"},
                {"escaped", R"({"method":"mi\u006et"})",
                 "invalid type: string \"mint\", expected a borrowed string at line 1 column 21"}},
               &error_of<Wire>);
  // Header does not refuse unknown keys, so extra is skipped together with its nested value.
  EXPECT_EQ(error_of<Header>(R"({"header":"a","value":"v","extra":{"deep":[1]}})"), "<read>");
  EXPECT_EQ(error_of<Action>(R"({"action":"health","x":1})"),
            "unknown field `x`, there are no fields");
}

// Scalars are reported at their last character, maps and sequences just before their opening
// bracket. With `{"header": ` taking 11 columns, the integer 5 is reported at 12 but the map at
// 11. A missing field is reported at the closing brace.
TEST(RecordErrors, WrongTypes) {
  expect_cases({{"integer for string", R"({"header": 5, "value": "v"})",
                 "invalid type: integer `5`, expected a string at line 1 column 12"},
                {"map for string", R"({"header": {"a":1}, "value": "v"})",
                 "invalid type: map, expected a string at line 1 column 11"},
                {"sequence for string", R"({"header": [], "value": "v"})",
                 "invalid type: sequence, expected a string at line 1 column 11"},
                {"null for string", R"({"header": null})",
                 "invalid type: null, expected a string at line 1 column 15"},
                {"bool for string", R"({"header": true})",
                 "invalid type: boolean `true`, expected a string at line 1 column 15"},
                {"float for string", R"({"header": 1e20})",
                 "invalid type: floating point `1e20`, expected a string at line 1 column 15"},
                {"string for struct", R"("x")",
                 "invalid type: string \"x\", expected struct Header at line 1 column 3"},
                {"escapes in message", R"("a\"b\n\u0001")",
                 R"(invalid type: string "a\"b\n\u{1}", expected struct Header at line 1 column 14)"},
                {"number for struct", "12",
                 "invalid type: integer `12`, expected struct Header at line 1 column 2"},
                {"missing", R"({"header":"h"})", "missing field `value` at line 1 column 14"}},
               &error_of<Header>);
  // Unlike Header, Settings cannot be given as an array, since it gathers undeclared keys by name.
  // Nothing has been consumed when it is refused, hence column 0.
  EXPECT_EQ(error_of<Settings>(R"(["x"])"),
            "invalid type: sequence, expected struct Settings at line 1 column 0");
  EXPECT_EQ(error_of<Settings>(R"({"data_folder":7})"),
            "invalid type: integer `7`, expected a string at line 1 column 16");
  // The notes field may be left out, but a null that is present is still a wrong type. A default
  // covers absence, not null.
  EXPECT_EQ(error_of<Outcome>(R"({"ok":true,"error":null,"notes":null})"),
            "invalid type: null, expected a sequence at line 1 column 36");
}

// A whole number outside the field's range is an "invalid value", while a fraction is an "invalid
// type", even 2.0. 9223372036854775808 is 2^63, one past the i64 maximum, and is still shown as an
// integer; 18446744073709551616 is 2^64, too big for u64, so it is parsed as floating point and
// fails by type.
TEST(RecordErrors, IntegerWidths) {
  expect_cases(
      {{"u32 too large", R"({"n": 4294967296, "i": 0, "b": 0})",
        "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
       {"u32 negative", R"({"n": -1, "i": 0, "b": 0})",
        "invalid value: integer `-1`, expected u32 at line 1 column 8"},
       {"u32 fractional", R"({"n": 1.5, "i": 0, "b": 0})",
        "invalid type: floating point `1.5`, expected u32 at line 1 column 9"},
       {"u32 whole float", R"({"n": 2.0, "i": 0, "b": 0})",
        "invalid type: floating point `2.0`, expected u32 at line 1 column 9"},
       {"i64 too large", R"({"n": 1, "i": 9223372036854775808, "b": 0})",
        "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
       {"beyond u64", R"({"n": 18446744073709551616})",
        "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 26"},
       {"u8", R"({"n": 1, "i": -5, "b": 256})",
        "invalid value: integer `256`, expected u8 at line 1 column 26"},
       {"string for f64", R"({"n": 1, "i": -5, "b": 2, "f": "x"})",
        "invalid type: string \"x\", expected f64 at line 1 column 34"}},
      &error_of<Widths>);
  // The extreme values that must still fit: 2^32 - 1, -2^63 and 255. A whole number is also
  // accepted for the f64 field.
  auto ok = read_text<Widths>(R"({"n": 4294967295, "i": -9223372036854775808, "b": 255, "f": 3})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->n, 4294967295u);
  EXPECT_EQ(ok->i, INT64_MIN);
  EXPECT_EQ(ok->b, 255);
  EXPECT_EQ(ok->f, 3.0);
}

// A record can be read from an array whose elements follow the order of the declared fields. Token
// has five, and desktop_features is optional without being defaulted, so four elements are too few
// although null in the fifth place is fine.
TEST(RecordErrors, PositionalArrays) {
  EXPECT_EQ(error_of<Token>(R"(["a","Bearer",900,"agent:messages"])"),
            "invalid length 4, expected struct Token with 5 elements at line 1 column 35");
  // From text, the surplus element is met as leftover input at its first character, column 10.
  // From a parsed value the length is known, so the same array gets a length message further down.
  EXPECT_EQ(error_of<Header>(R"(["a","b","c"])"), "trailing characters at line 1 column 10");
  EXPECT_EQ(error_of<Header>(R"([1])"),
            "invalid type: integer `1`, expected a string at line 1 column 2");
  EXPECT_EQ(error_of<Session>("[]"),
            "invalid length 0, expected struct Session with 3 elements at line 1 column 2");
  // The two later fields of Session are defaulted, so one element is enough. The empty array above
  // fails because access_token has no default.
  auto session = read_text<Session>(R"(["tok"])");
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->access_token, "tok");
  EXPECT_FALSE(session->refresh_token);
  auto token = read_text<Token>(R"(["a","Bearer",900,"agent:messages",null])");
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->expires_in, 900u);
  EXPECT_FALSE(token->desktop_features);
  EXPECT_EQ(value_error_of<Header>(Json::parse(R"(["a","b","c"])")),
            "invalid length 3, expected fewer elements in array");
  // For a tagged variant the first element is the tag and the remaining ones are the body. That is
  // why `["reserve","k"]` is reported as length 1: the tag is not counted.
  EXPECT_EQ(value_error_of<Action>(Json::parse(R"(["submit"])")),
            "unknown variant `submit`, expected `health` or `reserve`");
  auto reserve = read_value<Action>(Json::parse(R"(["reserve","k","d"])"));
  ASSERT_TRUE(reserve) << reserve.error().text();
  EXPECT_EQ(std::get<Reserve>(*reserve).digest, "d");
  EXPECT_EQ(value_error_of<Action>(Json::parse(R"(["reserve","k"])")),
            "invalid length 1, expected struct variant Action::Reserve with 2 elements");
}

// Blanks are skipped before the fault is placed, so in `{"a":1} x` the position is that of x,
// column 9, not of the space after the brace. An input that ends early is reported at its last
// character, which gives column 0 for the empty text.
TEST(RecordErrors, Syntax) {
  expect_cases({{"empty", "", "EOF while parsing a value at line 1 column 0"},
                {"trailing", R"({"a":1} x)", "trailing characters at line 1 column 9"},
                {"colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
                {"comma in list", "[1 2]", "expected `,` or `]` at line 1 column 4"},
                {"key", "{1:2}", "key must be a string at line 1 column 2"},
                {"literal", "[tru]", "expected ident at line 1 column 5"},
                {"open string", "\"abc", "EOF while parsing a string at line 1 column 4"}},
               &error_of<Json>);
}

TEST(RecordErrors, ValuesWithoutText) {
  EXPECT_EQ(value_error_of<Header>(Json::parse(R"({"header":5})")),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(value_error_of<Header>(Json::parse(R"({"header":"h"})")), "missing field `value`");
  // From a value, a number given for an enumeration is described by its type. From text, the same
  // mistake reads "expected value" with a position, as the Palette check in the round-trip test
  // shows.
  EXPECT_EQ(value_error_of<Color>(Json(5)), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(value_error_of<Color>(Json("blue")),
            "unknown variant `blue`, expected `red` or `dark_blue`");
  // A value of the other nlohmann flavour reads the same way.
  nlohmann::json plain = {{"header", "h"}, {"value", "v"}};
  auto header = read_value<Header>(plain);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->value, "v");
}

// Faults in the tag carry a position, faults in the body do not. Tags are compared with their
// case, so Reserve is not reserve.
TEST(RecordVariants, InternallyTagged) {
  expect_cases(
      {{"missing tag", R"({"key":"k"})", "missing field `action` at line 1 column 11"},
       {"unknown tag", R"({"action":"Reserve","key":"k"})",
        "unknown variant `Reserve`, expected `health` or `reserve` at line 1 column 19"},
       {"tag type", R"({"action":5})",
        "invalid type: integer `5`, expected variant identifier at line 1 column 11"},
       {"not object", "5", "invalid type: integer `5`, expected internally tagged enum Action at line 1 column 1"},
       {"body field unknown", R"({"action":"reserve","key":"k","digest":"d","x":1})",
        "unknown field `x`, expected `key` or `digest`"},
       {"body type", R"({"action":"reserve","key":1,"digest":"d"})",
        "invalid type: integer `1`, expected a string"},
       {"body missing", R"({"action":"reserve","key":"k"})", "missing field `digest`"}},
      &error_of<Action>);
  auto health = read_text<Action>(R"({"action":"health"})");
  ASSERT_TRUE(health);
  EXPECT_TRUE(std::holds_alternative<Health>(*health));
  // The tag is written first, ahead of the body's own fields, and an empty body leaves the tag
  // alone in the object.
  EXPECT_EQ(to_compact(Action(Reserve{"k", "d"})), R"({"action":"reserve","key":"k","digest":"d"})");
  EXPECT_EQ(to_compact(Action(Health{})), R"({"action":"health"})");
}

// Covers the three other ways to write a variant: with no tag, with tag and payload under two
// keys, and with the tag as the single key around the body.
TEST(RecordVariants, UntaggedAdjacentExternal) {
  auto text = read_text<WriteData>(R"("hi")");
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<std::string>(*text), "hi");
  auto bytes = read_text<WriteData>("[104,105]");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<1>(*bytes), (std::vector<std::uint8_t>{104, 105}));
  // One message covers every failed alternative, without a position. `[256]` is a sequence, but
  // 256 does not fit a byte, so the second alternative fails too.
  for (const char* bad : {"5", "{}", "[256]", "null"}) {
    EXPECT_EQ(error_of<WriteData>(bad), "data did not match any variant of untagged enum WriteData")
        << bad;
  }
  EXPECT_EQ(to_compact(StdioEvent(std::in_place_index<0>, std::vector<std::uint8_t>{104, 105})),
            R"({"event":"Stdout","payload":[104,105]})");
  EXPECT_EQ(to_compact(StdioEvent(Ended{std::nullopt})),
            R"({"event":"Terminated","payload":{"code":null}})");
  // A Unit alternative has no payload, so the payload key is left out rather than written as null.
  EXPECT_EQ(to_compact(StdioEvent(Unit{})), R"({"event":"Closed"})");
  // The payload comes before the tag that says how to read it, so the reader must not depend on
  // key order.
  auto ended = read_text<StdioEvent>(R"({"payload":{"code":3},"event":"Terminated"})");
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(std::get<Ended>(*ended).code, 3);
  EXPECT_EQ(error_of<StdioEvent>(R"({"event":"Terminated"})"),
            "missing field `payload` at line 1 column 22");
  EXPECT_EQ(to_compact(Shape(Unit{})), R"("Empty")");
  EXPECT_EQ(to_compact(Shape(Header{"a", "b"})), R"({"Pair":{"header":"a","value":"b"}})");
  // The body of Pair is a Header, so it accepts the array form here as well.
  auto pair = read_text<Shape>(R"({"Pair":["a","b"]})");
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(std::get<Header>(*pair).value, "b");
  EXPECT_EQ(error_of<Shape>("3"), "expected value at line 1 column 1");
}

// error is written as null when absent, code disappears when absent, and notes disappears when
// empty. Readers of the output can tell these apart, so the three rules must not be merged.
TEST(RecordWriters, PresenceRules) {
  EXPECT_EQ(to_compact(Outcome{true, std::nullopt, std::nullopt, {}}), R"({"ok":true,"error":null})");
  EXPECT_EQ(to_compact(Outcome{false, "bad", "no_session", {"n"}}),
            R"({"ok":false,"error":"bad","code":"no_session","notes":["n"]})");
  EXPECT_EQ(to_pretty(Outcome{false, "bad", std::nullopt, {"a", "b"}}),
            "{\n  \"ok\": false,\n  \"error\": \"bad\",\n  \"notes\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  // Empty containers stay on one line in the indented form too.
  EXPECT_EQ(write_pretty(Json::object()), "{}");
  EXPECT_EQ(write_pretty(Json::parse(R"({"a":[],"b":{}})")), "{\n  \"a\": [],\n  \"b\": {}\n}");
}

TEST(RecordWriters, NumbersAndStrings) {
  struct Case {
    double value;
    const char* text;
  };
  // A floating value keeps a mark of its type, so 1.0 does not become 1 and -0.0 keeps its sign.
  // Plain notation runs up to 1e15 and down to 1e-5; at 1e16 and 1e-6 the exponent form takes
  // over.
  for (const Case& c : {Case{1.0, "1.0"}, Case{0.5, "0.5"}, Case{-0.0, "-0.0"}, Case{0.0, "0.0"},
                        Case{1e20, "1e20"}, Case{1e16, "1e16"}, Case{1e15, "1000000000000000.0"},
                        Case{1.5e-7, "1.5e-7"}, Case{0.0001, "0.0001"}, Case{1e-5, "0.00001"}, Case{1e-6, "1e-6"},
                        Case{123456.789, "123456.789"},
                        Case{1.8446744073709552e19, "1.8446744073709552e19"}}) {
    EXPECT_EQ(write_compact(Json(c.value)), c.text) << c.value;
  }
  // Just the quote, the backslash and the control characters below 0x20 are escaped here; 0x7f,
  // the slash and the accented letter pass through as raw bytes. In the literal, the slash also
  // ends the \x7f escape, which would otherwise swallow a following hex digit.
  EXPECT_EQ(write_compact(Json(std::string("a\"\\\n\x01\x7f/é"))), "\"a\\\"\\\\\\n\\u0001\x7f/é\"");
}

// The first text keeps z before a inside desktop_features, which fails if the carried object is
// sorted. The second shows that an absent optional is written back as null.
TEST(RecordRoundTrip, ByteForByte) {
  for (const char* text :
       {R"({"access_token":"a","token_type":"Bearer","expires_in":900,"scope":"agent:messages","desktop_features":{"z":1,"a":[1.5,null,"x"]}})",
        R"({"access_token":"a","token_type":"Bearer","expires_in":0,"scope":"s","desktop_features":null})"}) {
    auto token = read_text<Token>(text);
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(to_compact(*token), text);
  }
  auto settings = read_text<Settings>(R"({"z":{"b":1,"a":2},"data_folder":"/d","m":[1]})");
  ASSERT_TRUE(settings) << settings.error().text();
  // Declared fields come first and the collected keys follow in map order, so m precedes z
  // whatever the input order. Inside z the original order b, a survives.
  EXPECT_EQ(to_compact(*settings), R"({"data_folder":"/d","m":[1],"z":{"b":1,"a":2}})");
  // Value members hold their objects ordered by key at every level; Json members keep order.
  auto sorted = read_value<std::map<std::string, Value>>(Json::parse(R"({"k":{"z":1,"a":[{"y":1,"b":2}]}})"));
  ASSERT_TRUE(sorted);
  EXPECT_EQ(to_compact(*sorted), R"({"k":{"a":[{"b":2,"y":1}],"z":1}})");
  auto palette = read_text<Palette>(R"({"main":"dark_blue","others":["red"],"counts":{"b":2,"a":1}})");
  ASSERT_TRUE(palette) << palette.error().text();
  // counts is a std::map, so its keys come back sorted; this text is therefore compared with a
  // reordered copy and not with itself.
  EXPECT_EQ(to_compact(*palette), R"({"main":"dark_blue","others":["red"],"counts":{"a":1,"b":2}})");
  EXPECT_EQ(error_of<Palette>(R"({"main":"green","others":[]})"),
            "unknown variant `green`, expected `red` or `dark_blue` at line 1 column 15");
  EXPECT_EQ(error_of<Palette>(R"({"main":"red","others":[1]})"),
            "expected value at line 1 column 25");
}

// The list of expected names changes its wording with its length: one name stands alone, two are
// joined by "or", three are introduced by "one of". The element count likewise drops its plural
// for 1.
TEST(RecordWords, Texts) {
  EXPECT_EQ(words::state_not_managed("state", "issue_relay_key"),
            "state not managed for field `state` on command `issue_relay_key`");
  const std::array<std::string_view, 3> three{"a", "b", "c"};
  EXPECT_EQ(words::unknown_field("x", three), "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(words::with_elements("struct variant P::Submit", 1), "struct variant P::Submit with 1 element");
}

}  // namespace
}  // namespace vellumo::core::records
