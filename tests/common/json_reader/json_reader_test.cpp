/*
 * Feeds texts to the strict parser and to the document parser and checks values as well as error
 * positions. The strict parser refuses repeated keys and is run for both nlohmann value types,
 * while the document parser accepts them and records them beside the value. Both stop at a nesting
 * limit, so a text of a million brackets ends in an error.
 */
#include "common/json_reader/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumo::common::json_reader {
namespace {

// Builds a balanced text of twice depth characters, so only its nesting can make it fail.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Both value flavours read through the same strict reader and answer the same texts.
template <class J>
class StrictReaderTest : public ::testing::Test {};
using Flavours = ::testing::Types<nlohmann::json, nlohmann::ordered_json>;
TYPED_TEST_SUITE(StrictReaderTest, Flavours);

TYPED_TEST(StrictReaderTest, RefusesHostileTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and name the character at which reading stopped. In {"a":1,"a":2} that is
  // column 10, the closing quote of the second key, where the repeat is first known; after a
  // newline the count starts again. Texts with a zero byte carry an explicit length, since a plain
  // literal would be cut there.
  const Case cases[] = {
      {nested_arrays(kMaxDepth + 1), "recursion limit exceeded at line 1 column 129"},
      {nested_arrays(1'000'000), "recursion limit exceeded at line 1 column 129"},
      {std::string(200'000, '{'), "key must be a string at line 1 column 2"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {"{\"x\":{\"b\":[],\n\"b\":{}}}", "duplicate field `b` at line 2 column 3"},
      {std::string("{\"a\":\"x\0y\"}", 11), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {R"({"a":1}x)", "trailing characters at line 1 column 8"},
      {std::string("{\"a\":1}\0", 8), "trailing characters at line 1 column 8"},
      {std::string("{\"a\":1} \0{}", 11), "trailing characters at line 1 column 9"},
      {std::string("\0", 1), "EOF while parsing a value at line 1 column 1"},
      {std::string("[1,\0]", 5), "EOF while parsing a value at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,]", "expected value at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto read = parse_strict<TypeParam>(c.text);
    // Must stop the test on failure, because the next line reads the error, which exists only when
    // parsing failed.
    ASSERT_FALSE(read) << c.text.substr(0, 40);
    EXPECT_EQ(read.error().text(), c.error) << c.text.substr(0, 40);
  }
}

TYPED_TEST(StrictReaderTest, ReadsValuesUpToTheDepthLimit) {
  // Exactly kMaxDepth levels still parse; the table above shows that one more is refused.
  auto deepest = parse_strict<TypeParam>(nested_arrays(kMaxDepth));
  ASSERT_TRUE(deepest) << deepest.error().text();
  auto value = parse_strict<TypeParam>(R"({"b":[1,{"c":null}],"a":"x"})");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["b"][1]["c"], nullptr);
  EXPECT_EQ((*value)["a"], "x");
  EXPECT_EQ(value->size(), 2u);
}

TEST(StrictReader, OrderedValuesKeepTheirKeysInTextOrder) {
  auto value = parse_strict<nlohmann::ordered_json>(R"({"b":1,"a":2,"c":3})");
  ASSERT_TRUE(value);
  // Dumping gives back b, a, c, where a value with sorted keys would print a first.
  EXPECT_EQ(value->dump(), R"({"b":1,"a":2,"c":3})");
  EXPECT_EQ((*value)["a"], 2);
}

// An object of many keys is read in one pass: the ordered object is appended to, not searched
// for every key.
TEST(StrictReader, ManyKeysAreReadWithoutSearchingTheObject) {
  std::string text = "{";
  constexpr int kKeys = 200'000;
  // The comma goes before every key but the first, so the text needs no trimming at the end.
  for (int i = 0; i < kKeys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  text += "}";
  auto value = parse_strict<nlohmann::ordered_json>(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), static_cast<std::size_t>(kKeys));
  // Goes in just before the closing brace, so the repeat comes some 200,000 keys after the first
  // "k5" and must still be noticed.
  text.insert(text.size() - 1, ",\"k5\":1");
  auto repeated = parse_strict<nlohmann::ordered_json>(text);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "duplicate field `k5`");
}

TEST(DocumentReader, KeepsTheLaterValueOfARepeatedKeyInThePlaceOfTheFirst) {
  auto document = parse_document(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(document) << document.error().text();
  // Key "a" keeps its first place but takes the later value 3.
  EXPECT_EQ(document->value.dump(), R"({"a":3,"b":2})");
  ASSERT_EQ(document->source.duplicates.size(), 1u);
  EXPECT_EQ(document->source.duplicates[0].key, "a");
  ASSERT_EQ(document->source.children.size(), 2u);
  // Offsets count from 0, and 17 is where the 3 stands, so the source entry follows the value that
  // was kept and not the replaced 1 at offset 5.
  EXPECT_EQ(document->source.children[0].start, 17u);
  auto deep = parse_document(nested_arrays(1'000'000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
}

}  // namespace
}  // namespace vellumo::common::json_reader
