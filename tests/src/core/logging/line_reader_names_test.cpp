// The line reader that hands a child's output on by its lines (an MCP server's error stream, a
// failed start's answer, Blender's install output) against the whole text's redaction, the model:
// every secret name of the one shared list, in every spelling a key takes (as written, after a
// prefix, a plural, a constant's capitals, a header's name), × every form whose value the line
// reader must see beside its key (on the key's line, on the next line indented or not, after blank
// lines however they break, indented by tabs under spaces) × every split of the text across two
// reads (and a read per byte). The reader's lines, each redacted as the program redacts them, are
// the whole text's redaction line for line: no byte more of a secret, no word less of the text.
// The matrix is printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/text/line_assembler.h"
#include "common/text/secret_names.h"
#include "src/core/logging/field_redaction.h"
#include "src/core/logging/log_redaction.h"
#include "tests/src/core/logging/secret_key_spellings.h"

namespace vellumo::core::logging {
namespace {

constexpr std::string_view kValue = "Zq7xK9pLm2Vw4";
constexpr std::string_view kSecondValue = "Hb3Nc8Rt5Yk1";

// Every spelling of the shared names, and the keys both readers read past a run of name
// characters (the one reader of a key's name): labels of two words, the first capitalised, and
// quoted keys with a blank inside.
std::vector<std::string> key_spellings() {
  std::vector<std::string> keys = tests::secret_key_spellings();
  for (const std::string label : {"Pass Phrase", "Pass Word", "API Key", "Secret Key", "Private Key"}) {
    keys.push_back(label);
    std::string lower;
    for (const char c : label) lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    keys.push_back("\"" + lower + "\"");
    keys.push_back("'" + label + "'");
  }
  return keys;
}

// A key and value form, its line breaks written "\n" (each then written as the row's break).
struct Form {
  std::string name;
  std::string text;  // "K" stands for the key, "V" and "W" for the value's lines
};

std::vector<Form> forms() {
  return {
      {"same line, colon", "K: V"},
      {"same line, equals", "K=V"},
      {"next line, indented", "K:\n  V"},
      {"next line, no deeper", "K:\nV"},
      {"block, two lines", "K: |\n  V\n  W"},
      {"after a blank line", "K:\n\nV"},
      {"after blank lines, indented", "K:\n\n \n\t\n    V"},
      {"after blank lines, block", "  K: >-\n\n\n    V\n    W"},
      {"tab under spaces", "    K:\n\tV"},
      {"spaces and tab under spaces", "  K:\n  \tV\n \tW"},
      {"tab under a tab, no deeper", "\tK:\n\tV"},
      {"block, tab under spaces", "  K: |\n\tV\n\tW"},
      {"tag glued to the colon, block", "K:!!binary |\n  V\n  W"},
      {"sequence at the key's indentation", "  K:\n  - V\n  - W"},
      {"sequence at the key's indentation, items deeper", "  K:\n  - V\n    more\n  -\n    W"},
      {"tag glued to the colon, next line", "  K:!!str\n    V"},
      {"blank line, tab under spaces", "  K:\n\n\tV"},
  };
}

std::string written(std::string_view form, std::string_view key, std::string_view line_break) {
  std::string out = "start of output" + std::string(line_break);
  for (const char c : form) {
    if (c == 'K') {
      out += key;
    } else if (c == 'V') {
      out += kValue;
    } else if (c == 'W') {
      out += kSecondValue;
    } else if (c == '\n') {
      out += line_break;
    } else {
      out += c;
    }
  }
  return out + std::string(line_break) + "end: of output" + std::string(line_break);
}

// The text's lines as the line reader hands them on, each redacted whole as the program does,
// joined by line feeds; the text fed in reads split at `splits`.
std::string by_lines(std::string_view text, const std::vector<std::size_t>& splits,
                     std::size_t bound = common::text::kLineAssemblyBound) {
  common::text::LineAssembler lines(&redact_secrets, bound);
  std::string out;
  bool first = true;
  const auto add = [&](std::string_view line) {
    if (!first) out += '\n';
    first = false;
    out += redact_secrets(line);
  };
  std::size_t from = 0;
  for (const std::size_t split : splits) {
    lines.feed(text.substr(from, split - from), add);
    from = split;
  }
  lines.feed(text.substr(from), add);
  lines.finish(add);
  return out;
}

// The model: the whole text redacted, by its lines as the reader ends them (a carriage return
// before a line feed is no part of its line; the last line feed ends the last line, and the
// stream's end takes a carriage return off it), each then redacted as the program redacts every
// line it is handed.
std::string whole_by_lines(std::string_view text) {
  const std::string redacted = redact_secrets(text);
  std::string out;
  std::string_view rest = redacted;
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  for (bool first = true;; first = false) {
    const std::size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += '\n';
    out += redact_secrets(line);
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  return out;
}

bool leaks(std::string_view out) {
  for (const std::string_view secret : {kValue, kSecondValue}) {
    for (std::size_t at = 0; at + 5 <= secret.size(); ++at) {
      if (out.find(secret.substr(at, 5)) != std::string_view::npos) return true;
    }
  }
  return false;
}

struct Tally {
  std::size_t texts = 0;
  std::size_t masked_whole = 0;  // texts whose secret the whole text's redaction masks
  std::size_t reads = 0;
  std::size_t same = 0;  // reads the line reader hands on as the whole text's redaction
};

TEST(LineReaderNames, EverySecretNameInEveryFormIsMaskedByTheLineReaderAsInTheWholeText) {
  const std::vector<std::string_view> breaks = {"\n", "\r\n", "\r"};
  std::map<std::string, Tally> by_form;
  std::map<std::string, Tally> by_break;
  std::size_t failures = 0;
  std::set<std::string> shown;  // one failure shown for each form and break
  const auto keys = key_spellings();
  for (const auto& form : forms()) {
    for (const auto line_break : breaks) {
      for (const auto& key : keys) {
        const std::string text = written(form.text, key, line_break);
        const std::string model = whole_by_lines(text);
        Tally& row = by_form[form.name];
        Tally& column = by_break[line_break == "\n" ? "LF" : line_break == "\r\n" ? "CRLF" : "CR"];
        ++row.texts;
        ++column.texts;
        const bool masked = !leaks(model);
        if (masked) {
          ++row.masked_whole;
          ++column.masked_whole;
        }
        // The key stays readable whatever the redaction made of its value.
        EXPECT_NE(model.find(key), std::string::npos) << "key lost by the whole text's redaction: " << model;
        // Whole, in two reads split at every byte, and a read per byte.
        std::vector<std::vector<std::size_t>> reads = {{}};
        for (std::size_t split = 1; split < text.size(); ++split) reads.push_back({split});
        std::vector<std::size_t> every;
        for (std::size_t at = 1; at < text.size(); ++at) every.push_back(at);
        reads.push_back(every);
        for (const auto& splits : reads) {
          const std::string out = by_lines(text, splits);
          ++row.reads;
          ++column.reads;
          if (out == model) {
            ++row.same;
            ++column.same;
          } else if (++failures, shown.insert(form.name + std::string(line_break)).second) {
            ADD_FAILURE() << form.name << ", key " << key << ", " << splits.size() << " split(s)"
                          << (splits.size() == 1 ? " at " + std::to_string(splits[0]) : std::string()) << "\n  text:    "
                          << testing::PrintToString(text) << "\n  whole:   " << testing::PrintToString(model)
                          << "\n  by lines: " << testing::PrintToString(out);
          }
        }
      }
    }
  }
  std::printf("%zu key spellings of %zu shared names (+ %zu header endings) x %zu forms x 3 breaks x every split\n",
              keys.size(), common::text::secret_key_endings().size(), common::text::secret_header_endings().size(),
              forms().size());
  std::printf("  %-32s %7s %13s %17s\n", "form", "texts", "whole masked", "by lines = whole");
  for (const auto& [name, tally] : by_form) {
    std::printf("  %-32s %7zu %13zu %8zu/%-8zu\n", name.c_str(), tally.texts, tally.masked_whole, tally.same, tally.reads);
    EXPECT_EQ(tally.same, tally.reads) << name;
  }
  for (const auto& [name, tally] : by_break) {
    std::printf("  %-32s %7zu %13zu %8zu/%-8zu\n", ("breaks " + name).c_str(), tally.texts, tally.masked_whole, tally.same,
                tally.reads);
  }
  EXPECT_EQ(failures, 0u);
}

// More blank lines between a key's line and its value than the reader's bound holds: the key's
// line and the blank lines go on before the value comes, and the value is still masked wherever
// the whole text's redaction masks it, the key kept (within the bound, the text is handed on as
// the whole text's redaction makes it). Every name, every run of blank lines from
// none to well past the bound, each break, a value no deeper and one indented.
TEST(LineReaderNames, AValueBelowMoreBlankLinesThanTheBoundHoldsIsStillMasked) {
  constexpr std::size_t kBound = 32;  // "password:" and 22 blank lines; a label fits in a part
  std::size_t texts = 0, masked = 0, past_bound = 0, past_window = 0;
  for (const auto& key : key_spellings()) {
    for (const std::string_view line_break : {"\n", "\r\n"}) {
      for (const std::string_view indent : {"", "  ", "\t"}) {
        for (std::size_t blanks = 0; blanks <= 3 * kBound + 2; blanks += 3) {
          // A run of empty lines, or (from 2 on) one blank line of that many spaces, past the
          // bound and past the window of twice the bound from 33 on.
          const bool spaces = blanks % 2 == 0 && blanks > 0;
          std::string text = key + ":" + std::string(line_break);
          if (spaces) {
            text += std::string(blanks, ' ') + std::string(line_break);
          } else {
            for (std::size_t i = 0; i < blanks; ++i) text += line_break;
          }
          text += std::string(indent) + std::string(kValue) + std::string(line_break) + "end" + std::string(line_break);
          const std::string model = whole_by_lines(text);
          if (leaks(model)) continue;  // no value of this key's in the whole text either
          ++texts;
          if (key.size() + blanks + 1 > kBound) ++past_bound;
          if (spaces && blanks > 2 * kBound) ++past_window;
          for (const std::vector<std::size_t>& splits : {std::vector<std::size_t>{}, std::vector<std::size_t>{key.size() + 1}}) {
            const std::string out = by_lines(text, splits, kBound);
            // Within the bound, as the whole text; past it, the key's line as written.
            if (!leaks(out) && (out == model || out.starts_with(key + ":\n"))) {
              ++masked;
            } else {
              ADD_FAILURE() << testing::PrintToString(text) << "\n  by lines: " << testing::PrintToString(out);
            }
          }
        }
      }
    }
  }
  std::printf("a value below 0..%zu blank lines or spaces, bound %zu: %zu texts (%zu past the bound, %zu a blank line "
              "past the window), %zu/%zu reads masked\n",
              3 * kBound + 2, kBound, texts, past_bound, past_window, masked, 2 * texts);
  EXPECT_EQ(masked, 2 * texts);
  EXPECT_GT(past_bound, 0u);
  EXPECT_GT(past_window, 0u);
}

// The forms whose value the whole text's redaction must mask for every name of the list that
// takes a colon (a password's value below a blank line, a value indented by a tab under spaces):
// a mask the model itself lost would make the comparison above vacuous.
TEST(LineReaderNames, TheWholeTextMasksAValueBelowBlankLinesAndATabIndentedValue) {
  const std::vector<std::string> texts = {
      "Password:\n\nV",        "Password:\r\n\r\n\r\nV", "Password:\r\rV",   "DB_PASS:\n\n  V",
      "  password:\n\tV",      "    api_key:\n  \tV",     "  secret: |\n\tV", "X-Auth-Token:\n\n\tV",
      "secret_key_base:\n\n V", "passwords:\n\tV",        "api_keys:\n\n\tV", "pwd=V",
  };
  for (const auto& form : texts) {
    std::string text = form;
    text.replace(text.find('V'), 1, kValue);
    const std::string whole = redact_secrets(text);
    EXPECT_FALSE(leaks(whole)) << testing::PrintToString(text) << " -> " << testing::PrintToString(whole);
    const std::string lines = by_lines(text + "\n", {});
    EXPECT_FALSE(leaks(lines)) << testing::PrintToString(text) << " -> " << testing::PrintToString(lines);
  }
  // A tab under a key indented by a tab is no deeper, and a line no deeper than a key that is no
  // password's is not its value (the next key's line keeps its words).
  EXPECT_EQ(redact_secrets("\tapi_key:\n\tname: kept"), "\tapi_key:\n\tname: kept");
  EXPECT_EQ(redact_secrets("  api_key:\n  name: kept"), "  api_key:\n  name: kept");
}

}  // namespace
}  // namespace vellumo::core::logging
