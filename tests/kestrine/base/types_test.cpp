/*
 * Checks the base value types on fixed inputs: address text to bytes and back, hashes and contexts
 * from protocol fields, the rules for a fragment response, and the string and array that are
 * released by hand with drop. The tables pair each input with its exact error text, so a row that
 * breaks two rules at once also pins the order of the checks.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrine/base/kestrine_string.h"
#include "kestrine/base/types.h"

namespace kestrine::base {
namespace {

const std::string kHash64 = std::string(62, 'a') + "0f";
const std::string kContext32 = std::string(30, '1') + "ff";

// Two lengths pass here: 64 digits, or 64, a dash and 32, which is 97. Length is judged before
// characters, so g-g-g fails on its length although g is no hex digit. A bad character's position
// counts from the start of its own part: the x in the context is at 3, not at 68.
TEST(BaseTypes, ParseAddressTable) {
  struct Case {
    std::string text;
    bool ok;
    std::string error;
  };
  std::string bad_hash = kHash64;
  bad_hash[10] = 'g';
  std::string bad_context = kContext32;
  bad_context[3] = 'x';
  const Case cases[] = {
      {kHash64, true, ""},
      {kHash64 + "-" + kContext32, true, ""},
      {kHash64 + "-", false, "Invalid string length"},
      {"", false, "Invalid string length"},
      {kHash64 + "-" + kContext32 + "-", false, "Invalid string length"},
      {"g-g-g", false, "Invalid string length"},
      {kHash64.substr(0, 63), false, "Invalid string length"},
      {kHash64.substr(0, 62), false, "Invalid string length"},
      {bad_hash, false, "Invalid character 'g' at position 10"},
      {kHash64 + "-" + bad_context, false, "Invalid character 'x' at position 3"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_address(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!c.ok && !parsed) {
      EXPECT_EQ(parsed.error().message(), c.error) << c.text;
    }
  }
}

TEST(BaseTypes, HexDecoderErrorOrder) {
  std::array<std::uint8_t, 2> out{};
  // Three digits are both odd in number and too few for two bytes; the odd count is reported
  // first.
  EXPECT_EQ(decode_hex_into("abc", out).error().message(), "Odd number of digits");
  EXPECT_EQ(decode_hex_into("abcdef", out).error().message(), "Invalid string length");
}

TEST(BaseTypes, UpperCaseMatchesLowerCaseAndZeroRoundTrips) {
  std::string upper = kHash64;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(parse_address(upper)->hash, parse_address(kHash64)->hash);
  EXPECT_EQ(parse_address(kHash64)->context, AddressContext{});

  // A zero context is still written out in full, giving 64 + 1 + 32 = 97 characters that parse
  // back.
  Address zero;
  std::string text = fmt_address(zero);
  EXPECT_EQ(text, std::string(64, '0') + "-" + std::string(32, '0'));
  EXPECT_EQ(*parse_address(text), zero);
  EXPECT_TRUE(is_zero_hash(zero.hash));
}

TEST(BaseTypes, ProtoBytes) {
  // A field shorter than 32 bytes gives the zero hash instead of an error; one of 40 bytes gives
  // its first 32, so the last byte kept is 32.
  std::vector<std::uint8_t> short_field(31, 7);
  EXPECT_TRUE(is_zero_hash(hash_from_proto_bytes(std::span<const std::uint8_t>(short_field))));
  std::vector<std::uint8_t> long_field(40);
  for (int i = 0; i < 40; ++i) long_field[i] = static_cast<std::uint8_t>(i + 1);
  Hash h = hash_from_proto_bytes(std::span<const std::uint8_t>(long_field));
  EXPECT_EQ(h.bytes[0], 1);
  EXPECT_EQ(h.bytes[31], 32);
  EXPECT_EQ(context_from_proto_bytes(std::string_view("short")), AddressContext{});
}

TEST(BaseTypes, FragmentValidationTable) {
  struct Case {
    Fragment fragment;
    const char* expected;  // null when valid
  };
  // 0x40000 is the largest payload and, without flag 1, the largest content. The 0xff row also
  // sets flags 1 and 2, yet its zero payload is what is reported. A payload of 0x40001 in 0x50000
  // breaks both size limits, and the payload's comes first. Bit 0x100 changes nothing.
  const Case cases[] = {
      {{0, 0x40000, 0x40000}, nullptr},
      {{0, 0x40000, 0x40001},
       "non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD"},
      {{1, 0x40000, 0x40001}, nullptr},
      {{1, 0x40000, 0xFFFFFFFFFFull}, nullptr},
      {{0xff, 0, 0}, "fragment response has size_payload == 0"},
      {{0, 0x40001, 0x50000}, "fragment response size_payload exceeds FRAGMENT_SIZE_THRESHOLD"},
      {{0, 10, 9}, "fragment response size_payload exceeds size_content"},
      {{3, 10, 10}, "fragment response has both fragmented and compressed flags set"},
      {{0x100, 10, 10}, nullptr},
  };
  for (const auto& c : cases) {
    auto result = validate_fragment_response(c.fragment);
    if (c.expected == nullptr) {
      EXPECT_FALSE(result.has_value()) << *result;
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, c.expected);
    }
  }
}

TEST(KestrineStrings, MakeAndDrop) {
  auto s = KestrineString::make("abc");
  EXPECT_EQ(s.length, 3u);
  EXPECT_EQ(s.pointer[3], '\0');
  s.drop();
  EXPECT_EQ(s.pointer, nullptr);
  // The first drop cleared the pointer, so a second one must find nothing to free.
  s.drop();
  auto empty = KestrineString::make("");
  EXPECT_NE(empty.pointer, nullptr);
  EXPECT_EQ(empty.length, 0u);
  EXPECT_EQ(empty.pointer[0], '\0');
  empty.drop();
  KestrineString odd{nullptr, 5};
  odd.drop();
  EXPECT_EQ(odd.length, 0u);
}

TEST(KestrineArrays, FromVecSliceAndDrop) {
  auto none = KestrineArray<KestrineString>::from_vec({});
  EXPECT_EQ(none.pointer, nullptr);
  EXPECT_EQ(none.length, 0u);
  none.drop();
  EXPECT_TRUE(KestrineArray<std::uint32_t>::make_uninitialized(0).as_slice().empty());

  std::vector<KestrineString> texts{KestrineString::make("a"), KestrineString::make("b"),
                                    KestrineString::make("c")};
  auto array = KestrineArray<KestrineString>::from_vec(std::move(texts));
  ASSERT_EQ(array.length, 3u);
  EXPECT_EQ(array.as_slice()[2].view(), "c");
  array.drop();
  EXPECT_EQ(array.pointer, nullptr);
  EXPECT_EQ(array.length, 0u);

  // A null pointer outweighs the length: the slice is empty, not seven items read through null.
  KestrineArray<int> bogus{nullptr, 7};
  EXPECT_TRUE(bogus.as_slice().empty());
}

TEST(KestrineArrays, DebugTextLimit) {
  std::vector<std::uint32_t> sixteen(16, 1), seventeen(17, 1);
  auto a = KestrineArray<std::uint32_t>::from_vec(std::move(sixteen));
  auto b = KestrineArray<std::uint32_t>::from_vec(std::move(seventeen));
  auto text = [](std::uint32_t v) { return std::to_string(v); };
  // Sixteen items are still written out: the opening [1 is 2 characters, fifteen more items at 3
  // each are 45, and the closing bracket makes 48. Seventeen give only the count.
  EXPECT_EQ(kestrine_array_debug(a, text).size(), std::string("[1").size() + 15 * 3 + 1);
  EXPECT_EQ(kestrine_array_debug(b, text), "[17 items...]");
  a.drop();
  b.drop();
}

}  // namespace
}  // namespace kestrine::base
