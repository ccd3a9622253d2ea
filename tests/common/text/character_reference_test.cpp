// Numeric character references of every ASCII character, in every spelling a page writes: decimal
// and hexadecimal ("x" and "X"), zero-padded to any width within the reach, with or without the
// ";" (before a byte that is no digit, or at the text's end). The model is the spelling itself:
// the value written and the length of what was written.
#include "common/text/character_reference.h"

#include <cstdio>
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

}  // namespace
}  // namespace vellumo::common::text
