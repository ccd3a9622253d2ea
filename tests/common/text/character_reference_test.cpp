// Numeric character references of every ASCII character, in every spelling a page writes: decimal
// and hexadecimal ("x" and "X"), zero-padded to any width within the reach, with or without the
// ";" (before a byte that is no digit, or at the text's end). The model is the spelling itself:
// the value written and the length of what was written.
#include "common/text/character_reference.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vellumo::common::text {
namespace {

std::string digits(int value, bool hex) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  const int base = hex ? 16 : 10;
  do {
    out.insert(out.begin(), kHex[value % base]);
    value /= base;
  } while (value > 0);
  return out;
}

TEST(CharacterReference, ReadsEverySpellingOfEveryAsciiCharacterWithinTheReach) {
  std::size_t cases = 0;
  std::size_t failures = 0;
  for (int value = 0; value <= 0x7f; ++value) {
    for (const std::string opening : {"&#", "&#x", "&#X"}) {
      const bool hex = opening.size() == 3;
      const std::string written = digits(value, hex);
      for (std::size_t zeros = 0; opening.size() + zeros + written.size() + 1 <= kCharacterReferenceReach + 4; ++zeros) {
        for (const std::string after : {";", ";9", "", " x", "<", "g;"}) {
          if (hex && after == "g;") continue;  // hexadecimal digits run on through a letter a-f only
          const std::string reference = opening + std::string(zeros, '0') + written;
          const std::string text = reference + after;
          const bool semicolon = after.starts_with(";");
          const std::size_t length = reference.size() + (semicolon ? 1 : 0);
          // Past the reach nothing is read: what follows may be more digits.
          const bool within = length <= kCharacterReferenceReach &&
                              (semicolon || reference.size() < kCharacterReferenceReach || text.size() == reference.size());
          const auto read = ascii_character_reference(text);
          ++cases;
          const bool sound = within ? read && read->value == value && read->length == length : !read.has_value();
          if (!sound && ++failures <= 10) {
            ADD_FAILURE() << text << ": " << (read ? std::to_string(read->value) + "/" + std::to_string(read->length) : "none");
          }
        }
      }
    }
  }
  std::printf("%zu spellings read\n", cases);
  EXPECT_EQ(failures, 0u);
}

TEST(CharacterReference, RefusesWhatIsNoAsciiReference) {
  for (const std::string& text : std::vector<std::string>{"&#;", "&#", "&#x;", "&#x", "&#128;", "&#x80;", "&#1000", "&#x7fa", "&64;", "#64;", "&#-1;",
                                 "&# 64;", "&#" + std::string(40, '0') + "64;"}) {
    EXPECT_FALSE(ascii_character_reference(text).has_value()) << text;
  }
}

// Every scalar value in the three openings, with its ';' and without it before a byte that is no
// digit; the ends of the planes, the surrogates' edges and every ASCII value zero-padded to the
// reach too. The model: the value written and the length of what was written; a surrogate's code
// or a value past U+10FFFF is none.
TEST(CharacterReference, ReadsEveryScalarValueAndRefusesSurrogatesAndValuesPastTheLast) {
  std::size_t cases = 0;
  std::size_t failures = 0;
  const auto check = [&](const std::string& text, std::optional<CharacterReference> expected) {
    ++cases;
    const auto read = numeric_character_reference(text);
    const bool sound = expected ? read && read->value == expected->value && read->length == expected->length : !read;
    if (!sound && ++failures <= 10) {
      ADD_FAILURE() << text << ": " << (read ? std::to_string(read->value) + "/" + std::to_string(read->length) : "none");
    }
  };
  const auto expected_of = [](int value, std::size_t length) -> std::optional<CharacterReference> {
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return std::nullopt;
    return CharacterReference{value, length};
  };
  for (int value = 0; value <= 0x110001; ++value) {
    for (const std::string opening : {"&#", "&#x", "&#X"}) {
      const std::string reference = opening + digits(value, opening.size() == 3);
      check(reference + ";", expected_of(value, reference.size() + 1));
      if (value % 7 == 0) check(reference + " ", expected_of(value, reference.size()));
    }
  }
  for (const int value : {0, 0x41, 0x7f, 0xAD, 0xD7FF, 0xD800, 0xDFFF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF, 0x110000}) {
    for (const std::string opening : {"&#", "&#x", "&#X"}) {
      const std::string written = digits(value, opening.size() == 3);
      for (std::size_t zeros = 0; opening.size() + zeros + written.size() + 1 <= kCharacterReferenceReach + 2; ++zeros) {
        const std::string reference = opening + std::string(zeros, '0') + written;
        check(reference + ";", reference.size() + 1 <= kCharacterReferenceReach ? expected_of(value, reference.size() + 1)
                                                                               : std::nullopt);
      }
    }
  }
  for (int value = 0; value <= 0x7f; ++value) {
    const auto ascii = ascii_character_reference("&#" + digits(value, false) + ";");
    ASSERT_TRUE(ascii.has_value());
    EXPECT_EQ(ascii->value, value);
  }
  EXPECT_FALSE(ascii_character_reference("&#173;").has_value());
  std::printf("%zu references read\n", cases);
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace vellumo::common::text
