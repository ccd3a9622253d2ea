// The pull tokenizer's own errors: JSON syntax faults with their byte positions,
// nesting limits, numbers, strings and escapes, read through a one-field record.
#include <gtest/gtest.h>

#include <string>

#include "kestrine/api/envelope.h"

namespace kestrine::api {
namespace {

// One row of the table below. The whole error text is compared, position included, so a change of
// wording or of a single column in the reader shows up as a failing row.
struct SyntaxCase {
  std::string document;
  std::string expected;  // the full error text, or "" when the document reads
};

// Reads the document as a `progress` event payload (one field `unused`, u32).
std::string read_progress(const std::string& document) {
  // The record type decides what counts as a fault of type: syntax errors come from the tokenizer,
  // while texts such as "expected u32" come from converting the value for the record's field.
  auto record = read_json_document<KestrineProgressEventData>(document);
  if (!record) {
    return record.error().text();
  }
  // Success gives the empty string, which keeps the comparison in the test to a single string
  // whether the document reads or fails.
  return "";
}

class SyntaxErrors : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxErrors, GiveTheirTextAndPosition) {
  // The document is printed on failure because the parameterised case has no name of its own.
  EXPECT_EQ(read_progress(GetParam().document), GetParam().expected) << GetParam().document;
}

// Columns count bytes from 1. A syntax fault points at the byte that cannot continue the document:
// in `{"unused":7,}` the closing brace is byte 13, hence column 13. When input runs out, the
// column is the number of bytes read, so `{"unused":7` gives 11. A value of the wrong type is
// reported at its last byte: `2.5E+2` fills bytes 11 to 16 and gives 16. Bad UTF-8 is reported at
// the string's closing quote, as in the key holding `\xff` at byte 14, reported at 15. A newline
// starts the column count again.
INSTANTIATE_TEST_SUITE_P(
    ProgressRecord, SyntaxErrors,
    ::testing::Values(
        SyntaxCase{R"({"unused":7})", ""},
        SyntaxCase{R"([7])", ""},
        SyntaxCase{" \t\r\n{\"unused\":7} \n", ""},
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{R"({"unused":7)", "EOF while parsing an object at line 1 column 11"},
        SyntaxCase{R"({"unused":7,)", "EOF while parsing a value at line 1 column 12"},
        SyntaxCase{R"({"unused":7,})", "trailing comma at line 1 column 13"},
        SyntaxCase{R"({"unused" 7})", "expected `:` at line 1 column 11"},
        SyntaxCase{R"({"unused":7 "x":1})", "expected `,` or `}` at line 1 column 13"},
        SyntaxCase{R"({unused:7})", "key must be a string at line 1 column 2"},
        SyntaxCase{R"({"unused":7}x)", "trailing characters at line 1 column 13"},
        SyntaxCase{R"([7,])", "trailing comma at line 1 column 4"},
        SyntaxCase{R"([7 8])", "trailing characters at line 1 column 4"},
        SyntaxCase{"[7", "EOF while parsing a list at line 1 column 2"},
        SyntaxCase{R"({"unused":01})", "invalid number at line 1 column 12"},
        SyntaxCase{R"({"unused":+1})", "expected value at line 1 column 11"},
        SyntaxCase{R"({"unused":-})", "invalid number at line 1 column 12"},
        SyntaxCase{R"({"unused":1.})", "invalid number at line 1 column 13"},
        SyntaxCase{R"({"unused":1e})", "invalid number at line 1 column 13"},
        SyntaxCase{R"({"unused":1e999})", "number out of range at line 1 column 15"},
        SyntaxCase{R"({"unused":nul})", "expected ident at line 1 column 14"},
        SyntaxCase{R"({"unused":tru})", "expected ident at line 1 column 14"},
        SyntaxCase{"{\"unused\":7,\"x\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 19"},
        SyntaxCase{R"({"unused":7,"x":"\q"})", "invalid escape at line 1 column 19"},
        SyntaxCase{R"({"unused":7,"x":"\u12"})", "invalid escape at line 1 column 22"},
        SyntaxCase{R"({"un\u0075sed":7})", ""},
        SyntaxCase{R"({"unused":7,"\udc00":1})", "lone leading surrogate in hex escape at line 1 column 19"},
        SyntaxCase{R"({"unused":7,"\ud800x":1})", "unexpected end of hex escape at line 1 column 20"},
        SyntaxCase{R"({"unused":7,"\ud800\u0041":1})", "lone leading surrogate in hex escape at line 1 column 25"},
        SyntaxCase{"{\"unused\":7,\"\xff\":1}", "invalid unicode code point at line 1 column 15"},
        SyntaxCase{"{\n\"unused\":\n\"7\"}", "invalid type: string \"7\", expected u32 at line 3 column 3"},
        // Values of unknown keys are only checked for form, at any depth.
        SyntaxCase{R"({"x":[{"a":[1,{"b":null}]}],"unused":7})", ""},
        SyntaxCase{R"({"x":[1,],"unused":7})", "expected value at line 1 column 9"},
        SyntaxCase{R"({"x":{"a":1,},"unused":7})", "key must be a string at line 1 column 13"},
        // Skipped strings are checked for UTF-8 like the strings that are kept.
        SyntaxCase{"{\"unused\":7,\"x\":\"a\xff\"}", "invalid unicode code point at line 1 column 20"},
        SyntaxCase{"{\"x\":[1,{\"k\":\"\xe0\x80\"}],\"unused\":7}", "invalid unicode code point at line 1 column 17"},
        SyntaxCase{"{\"unused\":7,\"x\":\"\\n\xc3\"}", "invalid unicode code point at line 1 column 21"},
        SyntaxCase{"{\"unused\":7,\"x\":\"\xc3\xa9\\n\xf0\x9f\x98\x80\"}", ""},
        // Numbers are converted the same in every locale; beyond a double's
        // range is an error, below it is zero.
        SyntaxCase{R"({"unused":2.5E+2})", "invalid type: floating point `250.0`, expected u32 at line 1 column 16"},
        SyntaxCase{R"({"unused":-0.125e1})", "invalid type: floating point `-1.25`, expected u32 at line 1 column 18"},
        SyntaxCase{R"({"unused":1e-400})", "invalid type: floating point `0.0`, expected u32 at line 1 column 16"},
        SyntaxCase{R"({"unused":-123456789e-400})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 25"},
        SyntaxCase{R"({"unused":0.000001e400})", "number out of range at line 1 column 22"},
        SyntaxCase{R"({"unused":1e99999999999999999999})", "number out of range at line 1 column 32"}));

TEST(JsonNesting, OpeningTheHundredTwentyEighthLevelFails) {
  // The record is level 1; an unknown key's value is skipped whatever its depth.
  std::string deep_skipped = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + R"(,"unused":1})";
  // The 200 brackets would break the limit tested below if the skipped value were buffered.
  // Reading `unused` after them also shows that skipping stops exactly at the end of the value.
  EXPECT_EQ(read_progress(deep_skipped), "");

  // A buffered value is held to the limit: 127 levels read, 128 fail.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Here the outermost bracket is level 1, since no record surrounds it.
  EXPECT_TRUE(parse_json_document(nested(127)).has_value());
  auto too_deep = parse_json_document(nested(128));
  // An assertion rather than an expectation, because the next line may read the error only if
  // parsing failed.
  ASSERT_FALSE(too_deep.has_value());
  // Column 128 is the 128th opening bracket itself: the limit is checked on the way in, before any
  // closing bracket is seen.
  EXPECT_EQ(too_deep.error().text(), "recursion limit exceeded at line 1 column 128");
}

// These cases fix where an integer stops being one, which decides between "invalid type" and
// "invalid value" in the error text.
TEST(JsonNumbers, MinusZeroAndHugeIntegersAreFloatingPoint) {
  // An integer zero has no sign, so `-0` is kept as a double to preserve it.
  EXPECT_EQ(read_progress(R"({"unused":-0})"), "invalid type: floating point `-0.0`, expected u32 at line 1 column 12");
  EXPECT_EQ(read_progress(R"({"unused":1.0})"), "invalid type: floating point `1.0`, expected u32 at line 1 column 13");
  // This is 2^64, one more than an unsigned 64-bit integer holds, so it becomes a double and
  // prints with the shortest digits that identify that double.
  EXPECT_EQ(read_progress(R"({"unused":18446744073709551616})"),
            "invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 30");
  // 2^32 still fits a 64-bit integer, so the kind of value is right and only its range is wrong:
  // the text says "invalid value", not "invalid type".
  EXPECT_EQ(read_progress(R"({"unused":4294967296})"), "invalid value: integer `4294967296`, expected u32 at line 1 column 20");
  EXPECT_EQ(read_progress(R"({"unused":-1})"), "invalid value: integer `-1`, expected u32 at line 1 column 12");
  // The largest u32, one below the refused value above, must still read.
  EXPECT_EQ(read_progress(R"({"unused":4294967295})"), "");
}

}  // namespace
}  // namespace kestrine::api
