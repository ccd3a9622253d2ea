// The spellings of a character drawn as nothing: every scalar value written in each spelling is
// read as one exactly when the predicate accepts the value, its length that of what was written;
// markup's names of such characters are read, others' are not; and a run of them is folded out of
// a text where it stands inside a name, by a small model of a name's bytes (after a name
// character, before another or before the name's separator), over every context either side.
#include "common/text/invisible_spellings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text/secret_names.h"
#include "common/text/utf8.h"

namespace vellumo::common::text {
namespace {

std::string utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

std::string formatted(const char* format, unsigned value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string each_byte(const char* format, char32_t c) {
  std::string out;
  for (const char byte : utf8(c)) out += formatted(format, static_cast<unsigned char>(byte));
  return out;
}

// The spellings of one scalar value, by the writer's own rules; none where it has no such form.
const std::vector<std::pair<std::string, std::function<std::optional<std::string>(char32_t)>>>& spellings() {
  static const std::vector<std::pair<std::string, std::function<std::optional<std::string>(char32_t)>>> all = {
      {"raw", [](char32_t c) -> std::optional<std::string> { return c >= 0x80 ? std::optional(utf8(c)) : std::nullopt; }},
      {"&#D;", [](char32_t c) -> std::optional<std::string> { return formatted("&#%u;", c); }},
      {"&#xh;", [](char32_t c) -> std::optional<std::string> { return formatted("&#x%x;", c); }},
      {"&#X0H", [](char32_t c) -> std::optional<std::string> { return formatted("&#X0%X", c); }},
      {"%HH", [](char32_t c) -> std::optional<std::string> { return each_byte("%%%02X", c); }},
      {"%hh", [](char32_t c) -> std::optional<std::string> { return each_byte("%%%02x", c); }},
      {"\\uhhhh", [](char32_t c) -> std::optional<std::string> {
         if (c < 0x10000) return formatted("\\u%04x", c);
         const char32_t v = c - 0x10000;
         return formatted("\\u%04X", 0xD800 + (v >> 10)) + formatted("\\u%04x", 0xDC00 + (v & 0x3FF));
       }},
      {"\\U", [](char32_t c) -> std::optional<std::string> { return formatted("\\U%08X", c); }},
      {"\\u{h}", [](char32_t c) -> std::optional<std::string> { return formatted("\\u{%x}", c); }},
      {"\\xHH bytes", [](char32_t c) -> std::optional<std::string> { return each_byte("\\x%02X", c); }},
      {"\\xhh code", [](char32_t c) -> std::optional<std::string> {
         return c >= 0x80 && c <= 0xFF ? std::optional(formatted("\\x%02x", c)) : std::nullopt;
       }},
      {"%hh code", [](char32_t c) -> std::optional<std::string> {
         return c >= 0x80 && c <= 0xFF ? std::optional(formatted("%%%02x", c)) : std::nullopt;
       }},
  };
  return all;
}

TEST(InvisibleSpellings, EveryScalarValueInEverySpellingIsReadExactlyWhenThePredicateAcceptsIt) {
  std::map<std::string, std::pair<std::size_t, std::size_t>> read;  // spelling -> (read as one, written)
  std::size_t failures = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const bool invisible = is_invisible_format_character(c);
    for (const auto& [name, write] : spellings()) {
      const auto written = write(c);
      if (!written) continue;
      // Followed by a byte no spelling runs on into.
      const std::string text = *written + "_";
      const std::size_t length = invisible_spelling_length(text, 0);
      auto& cell = read[name];
      ++cell.second;
      if (length != 0) ++cell.first;
      if (length != (invisible ? written->size() : 0) && ++failures <= 10) {
        ADD_FAILURE() << name << " U+" << formatted("%04X", c) << ": read " << length << " of " << written->size();
      }
    }
  }
  std::printf("every scalar value, per spelling: read as a character drawn as nothing / written\n");
  for (const auto& [name, cell] : read) std::printf("  %-12s %7zu / %zu\n", name.c_str(), cell.first, cell.second);
  EXPECT_EQ(failures, 0u);
}

TEST(InvisibleSpellings, MarkupsNamesOfTheCharactersAreReadAndOthersAreNot) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"&shy;", 5}, {"&SHY;", 5}, {"&shy", 4}, {"&shyx", 4}, {"&ZeroWidthSpace;", 16}, {"&zerowidthspace;", 16},
      {"&NegativeVeryThinSpace;", 23}, {"&NegativeThinSpace;", 19}, {"&NegativeMediumSpace;", 21},
      {"&NegativeThickSpace;", 20}, {"&zwnj;", 6}, {"&zwj;", 5}, {"&lrm;", 5}, {"&rlm;", 5}, {"&NoBreak;", 9},
      {"&ApplyFunction;", 15}, {"&af;", 4}, {"&InvisibleTimes;", 16}, {"&it;", 4}, {"&InvisibleComma;", 16}, {"&ic;", 4},
      // Not such a character's, or without the ';' a name other than the soft hyphen's needs.
      {"&zwj", 0}, {"&ZeroWidthSpace", 0}, {"&it", 0}, {"&nbsp;", 0}, {"&amp;", 0}, {"&hyphen;", 0}, {"&dash;", 0},
      {"&sh;", 0}, {"&;", 0}, {"&", 0}, {"&#;", 0}, {"&#x;", 0}, {"&#x20;", 0}, {"&#8204", 6},
  };
  for (const auto& [text, length] : cases) EXPECT_EQ(invisible_spelling_length(text, 0), length) << text;
}

// The model of a run inside a name: it follows a name character and is followed by one, or by
// the name's separator (":" or "=") after a closing quote (also one escaped) and blanks, or by a
// closing quote and then a ",", "}", "]", the line's end or the text's; or it follows blanks
// after a name character and is followed by the same.
bool model_inside_name(const std::string& left, const std::string& right) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t name_end = left.size();
  while (name_end > 0 && left.size() - name_end < 8 && blank(left[name_end - 1])) --name_end;
  if (name_end == 0 || !is_key_name_char(left[name_end - 1])) return false;
  const bool after_name = name_end == left.size();
  if (after_name && !right.empty() && is_key_name_char(right[0])) return true;
  std::size_t at = 0;
  if (right.starts_with("\\\"") || right.starts_with("\\'")) {
    at = 2;
  } else if (at < right.size() && (right[at] == '"' || right[at] == '\'')) {
    ++at;
  }
  const bool quoted = at > 0;
  while (at < right.size() && (right[at] == ' ' || right[at] == '\t')) ++at;
  if (at == right.size()) return quoted;
  if (right[at] == ':' || right[at] == '=') return true;
  return quoted && std::string_view(",}]\n\r").find(right[at]) != std::string_view::npos;
}

TEST(InvisibleSpellings, ARunIsFoldedOutWhereItStandsInsideANameAndNowhereElse) {
  const std::vector<std::string> lefts = {"", "pass", "pass ", "pass \t", "pass\"", "a.", "X-", "db_", "(", "7", "( "};
  const std::vector<std::string> rights = {"",       "word",   " word",  ":",   " : v", "\": v", "'\t= v",
                                           "=v",     ",",      ")",      "-Key", ". done", "\" and", "9",
                                           "\\\": v", "\\\" and", "\\w", "\",", "\"}", "\"", "\" ]", "'\n"};
  const std::vector<char32_t> characters = {0x00AD, 0x200B, 0x2063, 0xFEFF, 0xE0041};
  std::size_t texts = 0;
  std::map<std::string, std::size_t> outcomes;
  for (const auto& [name, write] : spellings()) {
    for (const char32_t c : characters) {
      const auto written = write(c);
      if (!written) continue;
      for (const std::size_t count : {std::size_t{1}, std::size_t{3}}) {
        std::string run;
        for (std::size_t k = 0; k < count; ++k) run += *written;
        for (const std::string& left : lefts) {
          for (const std::string& right : rights) {
            // A reference without its ';' runs on into a digit (or a hexadecimal one) after it.
            if (name == "&#X0H" && !right.empty() && std::isxdigit(static_cast<unsigned char>(right[0]))) continue;
            const std::string text = left + run + right;
            const bool inside = model_inside_name(left, right);
            // A raw character is folded out wherever it stands.
            const bool folded = inside || name == "raw";
            const std::string expected = folded ? left + right : text;
            ++texts;
            ++outcomes[name + (inside ? ": folded, inside a name" : folded ? ": folded, raw" : ": kept")];
            EXPECT_EQ(without_invisible_characters_of_names(text), expected) << name << ": " << text;
            EXPECT_EQ(holds_invisible_character_of_name(text), folded) << name << ": " << text;
            EXPECT_EQ(invisible_run_inside_name(text, left.size()), inside ? run.size() : 0) << name << ": " << text;
          }
        }
      }
    }
  }
  std::printf("%zu texts (spellings x characters x runs of 1 and 3 x %zu left x %zu right contexts):\n", texts,
              lefts.size(), rights.size());
  for (const auto& [outcome, n] : outcomes) std::printf("  %-40s %zu\n", outcome.c_str(), n);
}

TEST(InvisibleSpellings, ARunIsReadUpToItsBound) {
  for (const std::string spelling : {"&shy;", "%E2%80%8B", "\\u200d", "\\xC2\\xAD"}) {
    for (const std::size_t count : {kLongestInvisibleRun, kLongestInvisibleRun + 1}) {
      std::string run;
      for (std::size_t k = 0; k < count; ++k) run += spelling;
      const std::string text = "api" + run + "_key=v";
      const bool within = count <= kLongestInvisibleRun;
      EXPECT_EQ(without_invisible_characters_of_names(text), within ? "api_key=v" : text) << spelling << " x " << count;
    }
  }
  // Each spelling within its own bound: a numeric reference's digits within the reach, "\u{…}"
  // within eight digits, four escaped bytes at most.
  EXPECT_EQ(invisible_spelling_length("&#" + std::string(25, '0') + "173;", 0), 31u);
  EXPECT_EQ(invisible_spelling_length("&#" + std::string(40, '0') + "173;", 0), 0u);
  EXPECT_EQ(invisible_spelling_length("\\u{000000ad}", 0), 12u);
  EXPECT_EQ(invisible_spelling_length("\\u{0000000ad}", 0), 0u);
  EXPECT_EQ(invisible_spelling_length("%F3%A0%81%81", 0), 12u);
  EXPECT_EQ(invisible_spelling_length("%F3%A0%81", 0), 0u);      // cut short
  EXPECT_EQ(invisible_spelling_length("\\uDB40", 0), 0u);        // a high surrogate alone
  EXPECT_EQ(invisible_spelling_length("\\uDB40\\u0041", 0), 0u);  // not followed by a low one
  EXPECT_EQ(invisible_spelling_length("\\U0000AD", 0), 0u);      // too few digits
}

}  // namespace
}  // namespace vellumo::common::text
