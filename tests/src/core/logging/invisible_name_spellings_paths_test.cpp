// A secret's key whose name carries a character drawn as nothing (a soft hyphen, a zero-width
// space, a tag character: every one `is_invisible_format_character` accepts) written in each
// spelling a text may carry it in: raw, as markup's named reference where one exists, as a numeric
// one (decimal, hexadecimal with "x" or "X", leading zeros, with and without its ";"),
// percent-encoded (either case), and as the escapes programs print ("\u00ad", a surrogate pair,
// "\U000000AD", "\u{ad}", "\xad", the UTF-8 bytes "\xC2\xAD"); at every position inside the name
// (and at its end, before its separator), in each layout a field is written in (its value on the
// same line, on the line below, indented or not, behind a logger's tags, in quotes, in JSON),
// through every path a text leaves the process by: the whole text's redaction and a second pass
// over it, the process log's chain, the MCP error-stream relay, the line reader (at once and at
// every split of the bytes) and the next start's snapshot of a companion log.
//
// The oracle is the name the text shows: the same text with the character left out. Where that
// text's value is masked (every secret name before "=" is, a name the list does not hold never
// is), the spelled one's is too, no piece of it in any output and its name as written kept; where
// it is not, the spelled text comes out as written. Prose with the same spellings between its
// words or inside an ordinary word ("co&shy;operate") comes out as written, and so does a name
// split by a code point right beside one of the predicate's ranges (no such character). The
// matrices are printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/text/invisible_spellings.h"
#include "common/text/utf8.h"
#include "src/core/logging/log_redaction.h"
#include "tests/src/core/logging/reader_paths.h"
#include "tests/src/core/logging/secret_key_spellings.h"

namespace vellumo::core::logging {
namespace {

using reader_paths::by_lines;
using reader_paths::CellMatrix;
using reader_paths::ChainedLog;
using reader_paths::print_and_expect_sound;
using reader_paths::relayed;
using reader_paths::SnapshotFolder;

constexpr std::string_view kValue = "Zq8w7e6r5t4yUi3o";

// Whether any piece of 5 bytes of the value stands in `out`.
bool leaks_value(std::string_view out) {
  for (std::size_t at = 0; at + 5 <= kValue.size(); ++at) {
    if (out.find(kValue.substr(at, 5)) != std::string_view::npos) return true;
  }
  return false;
}

// Every code point the predicate accepts, found by asking it of every scalar value.
const std::vector<char32_t>& invisible_characters() {
  static const std::vector<char32_t> all = [] {
    std::vector<char32_t> found;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if ((c < 0xD800 || c > 0xDFFF) && common::text::is_invisible_format_character(c)) found.push_back(c);
    }
    return found;
  }();
  return all;
}

// The first and the last of each run of them (each of the predicate's ranges at its two ends).
std::vector<char32_t> range_ends() {
  std::vector<char32_t> ends;
  const auto& all = invisible_characters();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const bool first = i == 0 || all[i - 1] + 1 != all[i];
    const bool last = i + 1 == all.size() || all[i] + 1 != all[i + 1];
    if (first || last) ends.push_back(all[i]);
  }
  return ends;
}

std::string utf8(char32_t c) {
  std::string out;
  common::text::append_utf8(out, c);
  return out;
}

std::string formatted(const char* format, unsigned value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Markup's names of these characters, as a page writes them.
std::optional<std::string> named_reference(char32_t c) {
  switch (c) {
    case 0x00AD: return "&shy;";
    case 0x200B: return "&ZeroWidthSpace;";
    case 0x200C: return "&zwnj;";
    case 0x200D: return "&zwj;";
    case 0x200E: return "&lrm;";
    case 0x200F: return "&rlm;";
    case 0x2060: return "&NoBreak;";
    case 0x2061: return "&ApplyFunction;";
    case 0x2062: return "&InvisibleTimes;";
    case 0x2063: return "&InvisibleComma;";
    default: return std::nullopt;
  }
}

// One way of writing a character; none where it has no such spelling. `digit_after`: whether the
// spelling runs on into a decimal (or hexadecimal) digit written right after it, as a reference
// without its ";" does (a browser reads the digit as the reference's): such a text shows another
// character, and is not read.
struct Spelling {
  std::string name;
  std::function<std::optional<std::string>(char32_t)> write;
  bool takes_decimal_digit = false;
  bool takes_hex_digit = false;
};

const std::vector<Spelling>& spellings() {
  const auto each_byte = [](const char* format) {
    return [format](char32_t c) -> std::optional<std::string> {
      std::string out;
      for (const char byte : utf8(c)) out += formatted(format, static_cast<unsigned char>(byte));
      return out;
    };
  };
  static const std::vector<Spelling> all = {
      {"raw", [](char32_t c) -> std::optional<std::string> { return utf8(c); }},
      {"named reference", named_reference},
      {"&#D;", [](char32_t c) -> std::optional<std::string> { return formatted("&#%u;", c); }},
      {"&#000D", [](char32_t c) -> std::optional<std::string> { return formatted("&#000%u", c); }, true},
      {"&#xh;", [](char32_t c) -> std::optional<std::string> { return formatted("&#x%x;", c); }},
      {"&#X00H;", [](char32_t c) -> std::optional<std::string> { return formatted("&#X00%X;", c); }},
      {"&#xH", [](char32_t c) -> std::optional<std::string> { return formatted("&#x%X", c); }, true, true},
      {"%HH", each_byte("%%%02X")},
      {"%hh", each_byte("%%%02x")},
      {"\\uhhhh", [](char32_t c) -> std::optional<std::string> {
         if (c < 0x10000) return formatted("\\u%04x", c);
         const char32_t v = c - 0x10000;
         return formatted("\\u%04X", 0xD800 + (v >> 10)) + formatted("\\u%04X", 0xDC00 + (v & 0x3FF));
       }},
      {"\\U", [](char32_t c) -> std::optional<std::string> { return formatted("\\U%08X", c); }},
      {"\\u{h}", [](char32_t c) -> std::optional<std::string> { return formatted("\\u{%x}", c); }},
      {"\\xHH bytes", each_byte("\\x%02X")},
      {"\\xhh code", [](char32_t c) -> std::optional<std::string> {
         if (c > 0xFF) return std::nullopt;
         return formatted("\\x%02x", c);
       }},
  };
  return all;
}

// Whether the spelling written before `next` reads as itself there.
bool reads_before(const Spelling& spelling, char next) {
  const bool decimal = next >= '0' && next <= '9';
  const bool hex = decimal || (next >= 'a' && next <= 'f') || (next >= 'A' && next <= 'F');
  return !(spelling.takes_decimal_digit && decimal) && !(spelling.takes_hex_digit && hex);
}

// A field's layouts: "N" its name, "V" its value.
const std::vector<std::string>& layouts() {
  static const std::vector<std::string> all = {
      "N=V", "N = V", "N: V", "cfg N=\"V\" loaded", R"({"N": "V", "n": 1})",
      // The value on the line below its key, indented, or not (as a child prints it), also behind
      // a logger's time and level.
      "N:\n  V\nnext: 1", "N:\nV", "[2027-01-02 07:00:00.123] [info] N:\nV",
      // An element over lines, a header's record pretty-printed (its value on the line below its
      // name), and JSON written inside a JSON string (the key's closing quote escaped).
      "<N>\n  V\n</N>", "{\n  \"name\": \"N\",\n  \"value\": \"V\"\n}", R"({"log":"{\"N\": \"V\"}"})",
      // A header's scheme word, its credential on the line below.
      "N: Bearer\n  V",
  };
  return all;
}

struct Case {
  std::string row;
  std::string text;
  std::string written_name;
  bool masked;  // as the text the name shows comes out
  // The name up to the character's end, and the rest of it: a rest that is a password's name
  // alone is read by the password's own form too, whose label stands for it and the value.
  std::string name_head = "";
  std::string name_rest = "";
};

std::string lower(std::string text) {
  for (char& c : text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// Whether the name stands in `out` as written, or its head before the password form's label.
bool name_kept(const Case& c, std::string_view out) {
  if (out.find(c.written_name) != std::string_view::npos) return true;
  const std::string rest = lower(c.name_rest);
  return (rest == "password" || rest == "passwd" || rest == "passphrase") &&
         out.find(c.name_head + "[REDACTED:password]") != std::string_view::npos;
}

std::string laid_out(const std::string& layout, const std::string& name) {
  std::string text = layout;
  // Every "N" of the layout (an element's name stands in both its tags).
  for (std::size_t at = text.find('N'); at != std::string::npos; at = text.find('N', at + name.size())) {
    text.replace(at, 1, name);
  }
  text.replace(text.find('V', text.find(name) + name.size()), 1, kValue);
  return text;
}

// The case of `name` with `c` spelled at `at`, in `layout`; none where the spelling does not read
// as itself there.
std::optional<Case> spelled_case(const std::string& name, std::size_t at, char32_t c, const Spelling& spelling,
                                 const std::string& layout, bool secret_name) {
  const auto written = spelling.write(c);
  if (!written) return std::nullopt;
  const std::string name_written = name.substr(0, at) + *written + name.substr(at);
  const std::string text = laid_out(layout, name_written);
  const std::size_t after = text.find(name_written) + at + written->size();
  if (after < text.size() && !reads_before(spelling, text[after])) return std::nullopt;
  const std::string shown = laid_out(layout, name);
  const std::string shown_out = redact_secrets(shown);
  const bool masked = !leaks_value(shown_out);
  if (layout.find("Bearer") != std::string::npos) {
    // A scheme word after a name that is no header's is masked as the name's value, and the line
    // below kept: neither outcome the oracle knows. The line reader takes a credential below its
    // scheme word for the authorization header's alone ("Authorization:", not "authorizations:"):
    // another name is read in the other layouts.
    if (!masked && shown_out != shown) return std::nullopt;
    if (masked && leaks_value(by_lines(shown, 0))) return std::nullopt;
  }
  return Case{spelling.name + (secret_name ? ", secret name" : ", other name") + (masked ? ": masked" : ": kept"), text,
              name_written, masked, name_written.substr(0, at + written->size()), name.substr(at)};
}

// The cases separated by a line of their own in one stream, for a path that reads a stream.
constexpr std::string_view kSeparator = "-- next case --";

std::vector<std::string> separated_outputs(const std::string& out, std::string_view line_prefix) {
  std::vector<std::string> parts(1);
  const std::string separator = std::string(line_prefix) + std::string(kSeparator);
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    if (line == separator) {
      parts.emplace_back();
    } else {
      parts.back() += line + "\n";
    }
  }
  return parts;
}

// Every case through every path, into `matrix`. `every_split`: the line reader at every split too.
void read_on_every_path(const std::vector<Case>& cases, CellMatrix& matrix, bool every_split) {
  const auto judge = [&matrix](const Case& c, const std::string& path, const std::string& out, const std::string& as_written) {
    auto& cell = matrix[c.row][path];
    ++cell.reads;
    const bool sound = c.masked ? !leaks_value(out) && name_kept(c, out) : out == as_written;
    if (sound) {
      ++cell.sound;
    } else if (cell.reads - cell.sound <= 3) {
      ADD_FAILURE() << c.row << " / " << path << ":\n  text: " << c.text << "\n  out:  " << out;
    }
  };
  {
    ChainedLog log;
    std::size_t seen = 0;
    for (const Case& c : cases) {
      const std::string whole = redact_secrets(c.text);
      judge(c, "whole text", whole, c.text);
      judge(c, "second pass", redact_secrets(whole), c.text);
      judge(c, "line reader", by_lines(c.text, 0), c.text + "\n");
      if (every_split) {
        for (std::size_t split = 1; split < c.text.size(); ++split) {
          judge(c, "line reader, every split", by_lines(c.text, split), c.text + "\n");
        }
      }
      spdlog::warn("{}", c.text);
      const std::string logged = log.text();
      judge(c, "record chain", logged.substr(seen), c.text + "\n");
      seen = logged.size();
    }
  }
  // The relay and the snapshot read a stream: the cases in batches, each after a line of its own.
  constexpr std::size_t kBatchBytes = 24 * 1024;
  const SnapshotFolder snapshots("invisible-name-spellings");
  for (std::size_t first = 0; first < cases.size();) {
    std::string stream;
    std::size_t end = first;
    for (; end < cases.size() && (end == first || stream.size() < kBatchBytes); ++end) {
      if (end > first) stream += std::string(kSeparator) + "\n";
      stream += cases[end].text + "\n";
    }
    const auto relayed_parts = separated_outputs(relayed(stream), "[mcp-stderr:s] ");
    const auto snapshot_parts = separated_outputs(snapshots.tail_of(stream, 64 * 1024), "");
    const std::size_t count = end - first;
    EXPECT_EQ(relayed_parts.size(), count);
    EXPECT_EQ(snapshot_parts.size(), count);
    for (std::size_t k = 0; k < count && k < relayed_parts.size() && k < snapshot_parts.size(); ++k) {
      const Case& c = cases[first + k];
      std::string tagged;
      for (std::size_t at = 0; at <= c.text.size();) {
        const std::size_t line_end = std::min(c.text.find('\n', at), c.text.size());
        tagged += "[mcp-stderr:s] " + c.text.substr(at, line_end - at) + "\n";
        at = line_end + 1;
      }
      judge(c, "error-stream relay", relayed_parts[k], tagged);
      judge(c, "next start's snapshot", snapshot_parts[k], c.text + "\n");
    }
    first = end;
  }
}

// Names a secret is not kept under, with the same characters inside them.
// (Not "bypass" nor "max_tokens": the part of a name after a character drawn as nothing, raw or
// spelled, is also read as a key of its own, "pass" a password's, "_tokens" a kind of token's.)
const std::vector<std::string> kOtherNames = {"username", "passport", "hostname", "keyboard", "secretary", "token_count"};

// Each shared secret name and each other name, the character spelled at every position inside it
// and at its end, in every spelling and layout. The character is U+00AD for half the names and a
// tag character (past the first plane) for the other half: each spelling is read for a character
// of two bytes and one of four.
TEST(InvisibleNameSpellings, EverySecretNameAtEveryPositionInEverySpellingIsMaskedOnEveryPath) {
  std::vector<std::string> secret_names = tests::secret_key_spellings();
  std::vector<Case> cases;
  std::size_t names = 0;
  for (const bool secret : {true, false}) {
    for (const std::string& name : secret ? secret_names : kOtherNames) {
      const char32_t c = names++ % 2 == 0 ? 0x00AD : 0xE0041;
      for (const Spelling& spelling : spellings()) {
        for (std::size_t at = 1; at <= name.size(); ++at) {
          for (const std::string& layout : layouts()) {
            if (auto spelled = spelled_case(name, at, c, spelling, layout, secret)) {
              // A name the list does not hold is never masked for the character's sake.
              if (!secret) {
                EXPECT_FALSE(spelled->masked) << spelled->text;
              }
              // Every secret name before "=" is masked.
              if (secret && layout.starts_with("N=")) {
                EXPECT_TRUE(spelled->masked) << spelled->text;
              }
              cases.push_back(std::move(*spelled));
            }
          }
        }
      }
    }
  }
  CellMatrix matrix;
  read_on_every_path(cases, matrix, false);
  std::printf("%zu secret names + %zu other names x %zu spellings x every position x %zu layouts: %zu texts\n",
              secret_names.size(), kOtherNames.size(), spellings().size(), layouts().size(), cases.size());
  print_and_expect_sound(matrix);
}

// Each end of each of the predicate's ranges, in every spelling and layout, at the start, the
// middle and the end of four names (a field's, two headers', a constant's), the line reader at
// every split of the bytes.
TEST(InvisibleNameSpellings, EachRangeOfTheCharactersInEverySpellingIsMaskedAtEverySplit) {
  const std::vector<std::string> names = {"api_key", "X-Auth-Token", "DB_PASSWORD", "Authorization"};
  const std::vector<char32_t> ends = range_ends();
  std::vector<Case> cases;
  for (const char32_t c : ends) {
    for (const Spelling& spelling : spellings()) {
      for (const std::string& name : names) {
        for (const std::size_t at : {std::size_t{1}, name.size() / 2, name.size()}) {
          for (const std::string& layout : layouts()) {
            if (auto spelled = spelled_case(name, at, c, spelling, layout, true)) cases.push_back(std::move(*spelled));
          }
        }
      }
    }
  }
  CellMatrix matrix;
  read_on_every_path(cases, matrix, true);
  std::printf("%zu characters (each range's ends) x %zu spellings x %zu names x 3 positions x %zu layouts: %zu texts\n",
              ends.size(), spellings().size(), names.size(), layouts().size(), cases.size());
  print_and_expect_sound(matrix);
}

// Every character the predicate accepts, in every spelling, inside "password" before "=" and ":",
// through the whole text's redaction and the line reader; and the code points right beside each
// range, which are no such character: the name they split reads as no secret's.
TEST(InvisibleNameSpellings, EveryCharacterThePredicateAcceptsCountsAndItsNeighboursDoNot) {
  CellMatrix matrix;
  std::vector<char32_t> neighbours;
  for (const char32_t c : range_ends()) {
    for (const char32_t n : {c - 1, c + 1}) {
      if (!common::text::is_invisible_format_character(n) && (n < 0xD800 || n > 0xDFFF)) neighbours.push_back(n);
    }
  }
  std::size_t texts = 0;
  for (const bool invisible : {true, false}) {
    for (const char32_t c : invisible ? invisible_characters() : neighbours) {
      for (const Spelling& spelling : spellings()) {
        for (const std::string layout : {"N=V", "N:\nV"}) {
          const auto written = spelling.write(c);
          if (!written) continue;
          const std::string text = laid_out(layout, "pass" + *written + "word");
          const std::string row = spelling.name + (invisible ? ", invisible character: masked" : ", a neighbour: kept");
          ++texts;
          for (const auto& [path, out, as_written] :
               {std::tuple<std::string, std::string, std::string>{"whole text", redact_secrets(text), text},
                {"line reader", by_lines(text, 0), text + "\n"}}) {
            auto& cell = matrix[row][path];
            ++cell.reads;
            // A neighbour splits the name into two words, neither of them a secret's name ("pass"
            // before a character, "word" after it): the text comes out as written.
            const bool sound = invisible ? !leaks_value(out) : out == as_written;
            if (sound) {
              ++cell.sound;
            } else if (cell.reads - cell.sound <= 3) {
              ADD_FAILURE() << row << " / " << path << " U+" << formatted("%04X", c) << ":\n  text: " << text
                            << "\n  out:  " << out;
            }
          }
        }
      }
    }
  }
  std::printf("%zu characters accepted, %zu neighbours, x %zu spellings x 2 layouts: %zu texts\n",
              invisible_characters().size(), neighbours.size(), spellings().size(), texts);
  print_and_expect_sound(matrix);
}

// Prose with the spellings inside its ordinary words, between its words, or after a name and
// before a word: every path hands it on as written (no name reads as a secret's because a
// character was folded out of it).
TEST(InvisibleNameSpellings, ProseWithTheSpellingsComesOutAsWritten) {
  const std::vector<std::string> texts = {
      "Please co&shy;operate with the team.",
      "co&shy;operate: yes",
      "co&#173;ordinate the re&shy;lease before the pass&shy;port check",
      "a soft hyphen (&shy;) and a zero-width space (&#x200B;) are drawn as nothing",
      "the pass&shy; word: ordinary",
      "the &shy;password is set in the settings",
      "pass &#x200B;word: ordinary",
      "the password&shy; field is empty",
      "rates rose 5%E2%80%8B this year",
      "a string escaped as \\u00ad or \\xad or \\u{200b} in the docs",
      "user&#8203;name=alice",
      "max&#x200B;_tokens=4096",
      "pass&shy;ing=rate: 0.5",
      "the password &shy; field is empty",
      "say \"co&shy;\", then \"re&#173;\": done",
      "<pass&shy;port>A1</pass&shy;port> and <key&shy;board>qwerty</key&shy;board>",
      "{\"log\":\"{\\\"co&shy;\\\": 1}\"}",
  };
  CellMatrix matrix;
  std::vector<Case> cases;
  for (const std::string& text : texts) cases.push_back({"prose", text, "", false});
  read_on_every_path(cases, matrix, true);
  std::printf("%zu texts of prose:\n", texts.size());
  print_and_expect_sound(matrix);
}

// A run written after the blanks that follow a name, right before its separator ("password
// &shy;: S"), ends the name as the page shows it: every secret name and every other name, each
// spelling of two characters, blanks and separators of each kind, through every path at every
// split. The oracle is the text without the run.
TEST(InvisibleNameSpellings, ARunAfterTheBlanksBeforeTheSeparatorEndsTheName) {
  std::vector<Case> cases;
  const std::vector<std::pair<std::string, std::string>> gaps = {
      {" ", ": V"}, {"\t", "= V"}, {"  ", ":\nV"}, {" ", " = V"}};
  for (const bool secret : {true, false}) {
    for (const std::string& name : secret ? tests::secret_key_spellings() : kOtherNames) {
      for (const char32_t c : {char32_t{0x00AD}, char32_t{0x200B}}) {
        for (const Spelling& spelling : spellings()) {
          const auto written = spelling.write(c);
          if (!written) continue;
          for (const auto& [blanks, rest] : gaps) {
            const std::string text = laid_out("N" + blanks + *written + rest, name);
            const bool masked = !leaks_value(redact_secrets(laid_out("N" + blanks + rest, name)));
            if (!secret) {
              EXPECT_FALSE(masked) << text;
            }
            const std::string row =
                spelling.name + (secret ? ", secret name" : ", other name") + (masked ? ": masked" : ": kept");
            cases.push_back({row, text, name, masked, "", name});
          }
        }
      }
    }
  }
  CellMatrix matrix;
  read_on_every_path(cases, matrix, true);
  std::printf("%zu texts (names x 2 characters x %zu spellings x %zu blanks and separators):\n", cases.size(),
              spellings().size(), gaps.size());
  print_and_expect_sound(matrix);
}

// A run of characters inside a name is read up to its bound, in one spelling or in several:
// the name reads as the one it shows; a run far past the bound is read in bounded time, and the
// text around it stays as written.
TEST(InvisibleNameSpellings, ARunInsideANameIsReadUpToItsBound) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> mixes = {
      {"references", {"&shy;"}}, {"percent", {"%E2%80%8B"}}, {"\\x", {"\\xC2\\xAD"}},
      {"mixed", {"&shy;", "%E2%80%8B", "&#x200d", "\\u{2060}", "\xE2\x80\x8C"}}};
  for (const auto& [mix, parts] : mixes) {
    for (const std::size_t count : {std::size_t{1}, std::size_t{2}, common::text::kLongestInvisibleRun}) {
      std::string run;
      for (std::size_t k = 0; k < count; ++k) run += parts[k % parts.size()];
      const std::string text = "api" + run + "_key=" + std::string(kValue);
      EXPECT_FALSE(leaks_value(redact_secrets(text))) << mix << " x " << count;
      EXPECT_FALSE(leaks_value(by_lines(text, 0))) << mix << " x " << count;
    }
    std::string run;
    for (std::size_t k = 0; k < 20000; ++k) run += parts[k % parts.size()];
    const std::string text = "api" + run + "_key=" + std::string(kValue);
    EXPECT_TRUE(redact_secrets(text).starts_with("api" + run.substr(0, 64))) << mix;
  }
}

}  // namespace
}  // namespace vellumo::core::logging
