// A value that a line leaves open under a secret key and that goes on over the lines below it: a
// quoted scalar ("password: \"ab" then "  cd\""), a flow collection longer than the lines the
// reader holds, a YAML value written inside a JSON string with "\n" escapes. It leaves the process
// on no path: the whole text's redaction, the readers that hand a text on by its lines (an MCP
// server's error stream to the log, a failed start's answer, Blender's install output, a long
// record's scanned start) at every split of the text. The oracle: no piece of 4 bytes of a secret
// in any output, and the lines around the value stay as written. The matrices are printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "common/async/runtime.h"
#include "common/clock/clock.h"
#include "common/text/line_assembler.h"
#include "common/unique_fd/unique_fd.h"
#include "src/core/blender/installer/blender_installer.h"
#include "src/core/logging/field_redaction.h"
#include "src/core/logging/json_string_lines.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/logging/record_chain/record_chain.h"
#include "src/core/mcp/servers/mcp_servers.h"
#include "tests/src/core/logging/reader_paths.h"
#include "tests/src/core/logging/secret_key_spellings.h"

namespace vellumo::core::logging {
namespace {

using reader_paths::by_lines;
using reader_paths::Cell;
using reader_paths::CellMatrix;
using reader_paths::print_and_expect_sound;
using reader_paths::relayed;
using reader_paths::SeenLines;

constexpr std::string_view kSecret = "Wq5Zr8Kd3Lp7Nx";
constexpr std::string_view kSecond = "Tj4Hm9Bs2Vc6Ge";

// "$S$" and "$T$" stand for the secrets, "Q" for the quote.
std::string planted(std::string text, char quote = '"') {
  for (auto at = text.find("$S$"); at != std::string::npos; at = text.find("$S$")) text.replace(at, 3, kSecret);
  for (auto at = text.find("$T$"); at != std::string::npos; at = text.find("$T$")) text.replace(at, 3, kSecond);
  for (auto at = text.find('Q'); at != std::string::npos; at = text.find('Q')) text[at] = quote;
  return text;
}

// The first piece of 4 bytes of either secret found in `out`.
std::string leaked_piece(std::string_view out) {
  for (const std::string_view secret : {kSecret, kSecond}) {
    for (std::size_t at = 0; at + 4 <= secret.size(); ++at) {
      if (out.find(secret.substr(at, 4)) != std::string_view::npos) return std::string(secret.substr(at, 4));
    }
  }
  return {};
}

using Path = std::function<std::string(const std::string&)>;

std::vector<std::pair<std::string, Path>> whole_paths() {
  return {
      {"whole text", [](const std::string& t) { return redact_secrets(t); }},
      {"failed start's answer", [](const std::string& t) { return mcp::quoted_failed_stderr(t, false); }},
      {"failed start's answer, read cut", [](const std::string& t) { return mcp::quoted_failed_stderr(t, true); }},
      {"install output tail", [](const std::string& t) { return blender::installer::output_tail(t, ""); }},
  };
}


// A form of a value under its key, its key written "K". A value on the next line no deeper than
// its key is a password's only (an answer echoed below its prompt): under any other key that line
// is a sibling of the key, no value of it.
struct OpenForm {
  std::string name;
  std::string written;
  bool password_only = false;
};

// The model's own reading of a password's key: written in lower case without "_", "-" and ".",
// it ends with password, passwd or passphrase (or a plural of one), or it is "pass" alone or a
// constant's last word ("DB_PASS").
bool model_names_password(std::string_view key) {
  std::string name;
  for (const char c : key) {
    if (c != '_' && c != '-' && c != '.') name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (name.ends_with('s') && !name.ends_with("pass")) name.pop_back();
  return name.ends_with("password") || name.ends_with("passwd") || name.ends_with("passphrase") || name == "pass" ||
         key.ends_with("_PASS") || key.ends_with("_pass");
}

// Every form under every key spelling, planted, whose value the model holds a secret's (every
// pair but a password-only form under another key: those are counted in `left_out`). The lines
// written out are a path of their own, checked here: their whole text's redaction shows no piece
// of the value (a cell of the matrix, row the form, path "lines written out").
struct PlantedForm {
  std::string form;
  std::string key;
  std::string lines;
};
std::vector<PlantedForm> planted_forms(const std::vector<OpenForm>& forms, std::size_t& left_out, CellMatrix& matrix) {
  std::vector<PlantedForm> out;
  std::size_t failures = 0;
  for (const auto& [form, written, password_only] : forms) {
    for (const auto& key : tests::secret_key_spellings()) {
      if (password_only && !model_names_password(key)) {
        ++left_out;
        continue;
      }
      std::string lines = planted(written);
      lines.replace(lines.find('K'), 1, key);
      const std::string text = "start of output\n" + lines + "\nafter\n";
      const std::string redacted = redact_secrets(text);
      Cell& cell = matrix[form]["lines written out"];
      ++cell.reads;
      if (leaked_piece(redacted).empty()) {
        ++cell.sound;
      } else if (++failures <= 12) {
        ADD_FAILURE() << form << " / lines written out\n  text: " << testing::PrintToString(text)
                      << "\n  out:  " << testing::PrintToString(redacted);
      }
      out.push_back({form, key, std::move(lines)});
    }
  }
  return out;
}

// Every key spelling x separator x place on its line x quote kind x shape of the scalar's lines.
TEST(OpenValuePaths, AQuotedScalarOverLinesUnderASecretKeyLeavesOnNoPath) {
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"two lines, indented", "Q$S$\n  $T$Q"},
      {"two lines, not indented", "Q$S$\n$T$Q"},
      {"three lines", "Q$S$\n  and $T$\n  endQ"},
      {"a blank line inside", "Q$S$\n\n  $T$Q"},
      {"a comment after the close", "Q$S$\n  $T$Q # rotated"},
      {"an escaped quote inside", "Q$S$ \\\"x ''y\n  $T$Q"},
      {"the first line ends with a blank", "Q$S$ \n  $T$Q"},
  };
  std::map<std::string, std::map<std::string, Cell>> matrix;  // shape / quote -> path -> cell
  std::size_t texts = 0, failures = 0;
  const auto keys = tests::secret_key_spellings();
  for (const auto& [shape, written] : shapes) {
    for (const char quote : {'"', '\''}) {
      const std::string row = shape + (quote == '"' ? ", double" : ", single");
      for (const auto& key : keys) {
        for (const std::string separator : {": ", " = ", "="}) {
          for (const bool line_start : {true, false}) {
            const auto with_value = [&](const std::string& value) {
              return "server starting\n" + std::string(line_start ? "" : "login failed: ") + key + separator +
                     value + "\nlistening on 8080\ndone\n";
            };
            const std::string text = with_value(planted(written, quote));
            ++texts;
            const auto check = [&](const std::string& path, const std::string& out) {
              Cell& cell = matrix[row][path];
              ++cell.reads;
              const bool sound = leaked_piece(out).empty() && out.find("server starting") != std::string::npos &&
                                 out.find("listening on 8080") != std::string::npos &&
                                 out.find("done") != std::string::npos;
              if (sound) {
                ++cell.sound;
              } else if (++failures <= 12) {
                ADD_FAILURE() << row << " / " << path << "\n  text: " << testing::PrintToString(text)
                              << "\n  out:  " << testing::PrintToString(out);
              }
            };
            // The scalar written on one line is masked too.
            std::string one_line = planted(written, quote);
            for (char& c : one_line) c = c == '\n' ? ' ' : c;
            check("value on one line", redact_secrets(with_value(one_line)));
            for (const auto& [path, read] : whole_paths()) check(path, read(text));
            for (std::size_t split = 0; split < text.size(); ++split) check("line reader, every split", by_lines(text, split));
            if (key == keys.front() || key == "password" || key == keys.back()) {
              check("MCP error-stream relay", relayed(text));
              check("long log record's start", chain_record_text(text + std::string(kRecordScanLimit, 'x'), 16384));
            }
          }
        }
      }
    }
  }
  std::printf("%zu key spellings x 3 separators x 2 places x 2 quotes x %zu shapes: %zu texts\n", keys.size(),
              shapes.size(), texts);
  print_and_expect_sound(matrix);
}

// A quoted scalar that stands below its key, no deeper than it ("password:" then "\"ab" then
// "cd\""), goes on up to its closing quote: the line reader masks its lines after the first up
// to it, after blank lines too, at every split; the lines after it stay.
TEST(OpenValuePaths, AQuotedValueBelowItsKeyIsMaskedUpToItsClosingQuote) {
  std::size_t reads = 0, failures = 0;
  const auto keys = tests::secret_key_spellings();
  for (const auto& key : keys) {
    for (const char quote : {'"', '\''}) {
      for (const std::string between : {"\n", "\n\n", "\n  \n"}) {
        const std::string text = "server starting\n" + key + ":" + between + planted("Q$S$\n$T$Q\nlistening on 8080\n", quote);
        // The value's first line is read as the whole text's redaction reads the value written
        // on one line there (the model): the first secret is asked after where the model hides it.
        const std::string model =
            redact_secrets("server starting\n" + key + ":" + between + planted("Q$S$Q\nlistening on 8080\n", quote));
        const bool first_hidden = model.find(kSecret.substr(0, 4)) == std::string::npos;
        for (std::size_t split = 0; split < text.size(); ++split) {
          const std::string out = by_lines(text, split);
          ++reads;
          const bool sound = out.find(kSecond.substr(0, 4)) == std::string::npos &&
                             out.find(kSecond.substr(6, 4)) == std::string::npos &&
                             (!first_hidden || out.find(kSecret.substr(0, 4)) == std::string::npos) &&
                             out.find("\nlistening on 8080\n") != std::string::npos;
          if (!sound && ++failures <= 8) {
            ADD_FAILURE() << "text: " << testing::PrintToString(text) << "\n  out:  " << testing::PrintToString(out);
          }
        }
      }
    }
  }
  std::printf("a quoted value below its key: %zu keys x 2 quotes x 3 gaps, %zu reads, %zu unsound\n", keys.size(),
              reads, failures);
  EXPECT_EQ(failures, 0u);
}

// Which lines the reader holds for the lines below them (the rest go on at once): a quote that
// opens a secret's value and stays open does, whatever quotes and words stand around it; one that
// closes on its line, one inside a word, or one under a key that names no secret does not.
TEST(OpenValuePaths, OnlyAQuoteLeftOpenUnderASecretKeyOrAnAnchorHoldsItsLine) {
  const std::vector<std::pair<std::string, bool>> lines = {
      {"password: \"ab", true},
      {"password: 'ab", true},
      {"  \"api_key\": \"ab", true},
      {"API_KEY = 'ab", true},
      {"'token' => \"ab", true},
      {"password: !!str \"ab", true},
      {"common: &pw \"ab", true},  // an alias under a secret key may name it
      {"user: \"bob\", password: \"ab", true},
      {"password: \"ab\"", false},
      {"password: 'it''s'", false},
      {"password: \"a\\\"b\"", false},
      {"password: it's here", false},
      {"note: \"the password", false},
      {"message: \"password: \"ab", false},  // the key stands inside another value's quotes
      {"user: \"bob", false},
  };
  for (const auto& [line, held] : lines) {
    common::text::LineAssembler reader(&redact_secrets_in_part);
    std::vector<std::string> out;
    reader.feed(line + "\n", [&](std::string_view emitted) { out.emplace_back(emitted); });
    EXPECT_EQ(reader.carrying(), held) << line;
    EXPECT_EQ(out.empty(), held) << line;
  }
}

// A quoted scalar whose first line is longer than the reader's bound (handed on in parts, or cut
// past its look-ahead) is masked up to its closing quote as one that is held: every length of the
// first line around the bound and the look-ahead, the key on the line or on the line before, every
// split of the text across two reads.
TEST(OpenValuePaths, AQuotedScalarWhoseFirstLineOutgrowsTheBoundIsMaskedToItsClose) {
  constexpr std::size_t kBound = 64;
  std::size_t reads = 0, failures = 0;
  std::map<std::string, Cell> by_form;
  for (const std::string opener : {"password: Q", "  api_key = Q", "token:\n  Q"}) {
    for (const char quote : {'"', '\''}) {
      for (std::size_t filler = kBound / 2; filler < 3 * kBound; filler += 5) {
        const std::string text = "server starting\n" + planted(opener, quote) + std::string(filler, 'a') + " " +
                                 std::string(kSecret) + "\n  more " + std::string(kSecond) + std::string(1, quote) +
                                 "\nlistening on 8080\n";
        for (std::size_t split = 0; split < text.size(); split += 3) {
          common::text::LineAssembler reader(&redact_secrets_in_part, kBound);
          std::string out;
          const auto add = [&](std::string_view line) { (out += redact_secrets_in_part(line)) += '\n'; };
          reader.feed(std::string_view(text).substr(0, split), add);
          reader.feed(std::string_view(text).substr(split), add);
          reader.finish(add);
          ++reads;
          Cell& cell = by_form[opener];
          ++cell.reads;
          if (leaked_piece(out).empty() && out.find("\nlistening on 8080\n") != std::string::npos) {
            ++cell.sound;
          } else if (++failures <= 8) {
            ADD_FAILURE() << "filler " << filler << ", split " << split << "\n  text: " << testing::PrintToString(text)
                          << "\n  out:  " << testing::PrintToString(out);
          }
        }
      }
    }
  }
  for (const auto& [form, cell] : by_form) {
    std::printf("  %-16s %6zu/%-6zu sound\n", testing::PrintToString(form).c_str(), cell.sound, cell.reads);
  }
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(failures, 0u);
}

// A flow collection that stays open over more lines than the reader holds (or more bytes than its
// bound) is masked up to the line that closes it, however long: every item of it, past the bound
// too, stays hidden, and the lines after its close are logged as written; one that never closes
// masks the rest of the stream (fail closed). A quoted scalar is held or masked over at most as
// many lines as the reader holds: its lines within them stay hidden, and the lines after them
// are read as new ones (a quote a server never closes does not hide its log for good). Item
// counts around the line bound, two byte bounds, splits of the text across two reads.
TEST(OpenValuePaths, AValueHeldPastTheLineBoundIsMaskedUpToItsClose) {
  struct Kind {
    std::string name;
    std::string opener;
    std::string item;  // "$I$" stands for the item's number
    std::string closer;
  };
  const std::vector<Kind> kinds = {
      {"flow sequence", "api_keys: [", "  $S$$I$,", "]"},
      {"flow mapping", "secrets: {", "  k$I$: $S$$I$,", "}"},
      {"double-quoted scalar", "password: \"", "  $S$$I$", "  end\""},
      {"single-quoted scalar", "token: '", "  $S$$I$", "  end'"},
  };
  constexpr std::size_t kBound = common::text::kFlowLineBound;
  const auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t feed = text.find('\n', at);
      lines.push_back(text.substr(at, feed - at));
      at = feed == std::string::npos ? text.size() : feed + 1;
    }
    return lines;
  };
  std::printf("%-22s %-6s %-6s %-8s %s\n", "kind", "items", "bound", "reads", "sound");
  std::size_t failures = 0;
  for (const auto& kind : kinds) {
    const bool quoted = kind.name.ends_with("scalar");
    for (const std::size_t items : {std::size_t{1}, kBound - 2, kBound - 1, kBound, kBound + 1, 2 * kBound}) {
      for (const bool closes : {true, false}) {
        std::string text = "server starting\n" + kind.opener + "\n";
        for (std::size_t i = 0; i < items; ++i) {
          std::string item = kind.item;
          for (auto at = item.find("$I$"); at != std::string::npos; at = item.find("$I$")) item.replace(at, 3, std::to_string(i));
          text += planted(item) + "\n";
        }
        if (closes) text += kind.closer + "\n";
        text += "listening on 8080\n";
        for (const std::size_t bound : {std::size_t{256}, common::text::kLineAssemblyBound}) {
          std::size_t reads = 0, sound = 0;
          const std::size_t step = std::max<std::size_t>(1, text.size() / 24);
          for (std::size_t split = 0; split < text.size(); split += step) {
            common::text::LineAssembler reader(&redact_secrets_in_part, bound);
            std::string out;
            const auto add = [&](std::string_view line) { (out += redact_secrets_in_part(line)) += '\n'; };
            reader.feed(std::string_view(text).substr(0, split), add);
            reader.feed(std::string_view(text).substr(split), add);
            reader.finish(add);
            ++reads;
            bool ok = false;
            // A quoted scalar's hold lapses at the line kBound after its opener, when it has not
            // closed before (its closing line, or the listening one, is that far).
            if (!quoted || items + 1 < kBound) {
              // Closed: the line after it stays; never closed: nothing after the opener shows.
              const bool after = out.find("\nlistening on 8080\n") != std::string::npos;
              ok = leaked_piece(out).empty() && out.starts_with("server starting\n") && after == closes;
            } else {
              // A quoted scalar covers its opener's line and kBound - 1 lines after it: none of
              // them shows a piece of the secret; every line after them is read as written.
              const std::vector<std::string> in_lines = lines_of(text);
              const std::vector<std::string> out_lines = lines_of(out);
              ok = out_lines.size() == in_lines.size() && out_lines[0] == in_lines[0];
              for (std::size_t i = 1; ok && i < out_lines.size(); ++i) {
                ok = i < 1 + kBound ? leaked_piece(out_lines[i]).empty() : out_lines[i] == in_lines[i];
              }
            }
            if (ok) {
              ++sound;
            } else if (++failures <= 8) {
              ADD_FAILURE() << kind.name << ", " << items << " items, bound " << bound << ", split " << split
                            << (closes ? "" : ", never closed") << "\n  out (end): "
                            << testing::PrintToString(out.substr(out.size() > 300 ? out.size() - 300 : 0));
            }
          }
          std::printf("%-22s %-6zu %-6zu %-8zu %zu%s\n", kind.name.c_str(), items, bound, reads, sound,
                      closes ? "" : " (never closed)");
        }
      }
    }
  }
  EXPECT_EQ(failures, 0u);
}

// A YAML value written inside a JSON string, its line breaks written as escapes
// ("{\"log\":\"password: |\\n  s\"}"): every key spelling x every form whose value stands on the
// lines below its key x both escaped line breaks x where the string stands; on every path (the
// line reader at every split). The model is the whole text's redaction of the same lines written
// out: where it masks the value, no path shows a piece of it, and the text around it stays.
TEST(OpenValuePaths, AValueBelowItsKeyInsideAJsonStringIsReadWithItsEscapesDecoded) {
  const std::vector<OpenForm> forms = {
      {"block", "K: |\n  $S$\n  $T$"},
      {"folded block", "K: >-\n  $S$ $T$"},
      {"next line, indented", "K:\n  $S$"},
      {"next line, no deeper", "K:\n$S$", true},
      {"after a blank line", "K:\n\n  $S$"},
      {"sequence below", "K:\n  - $S$\n  - $T$"},
      {"sequence below, a scheme word", "K:\n  - Token $S$\n  -\n    $T$"},
      {"quoted over lines", "K: \"$S$\n  $T$\""},
  };
  const std::vector<std::pair<std::string, std::string>> wrappers = {
      {"a record's only member", "{\"log\":\"@\"}"},
      {"a record's later member", "{\"level\":\"warn\",\"msg\":\"start\\n@\",\"n\":1}"},
      {"a string in a line of text", "worker said: \"@\" (exit 1)"},
  };
  const auto escaped = [](std::string_view lines, std::string_view line_break) {
    std::string out;
    for (const char c : lines) {
      if (c == '\n') {
        out += line_break;
      } else if (c == '"') {
        out += "\\\"";
      } else {
        out += c;
      }
    }
    return out;
  };
  CellMatrix matrix;  // form -> path -> cell
  std::size_t texts = 0, failures = 0, unmasked_models = 0;
  const auto keys = tests::secret_key_spellings();
  for (const auto& [form, key, lines] : planted_forms(forms, unmasked_models, matrix)) {
    for (const std::string line_break : {"\\n", "\\r\\n"}) {
      for (const auto& [place, wrapper] : wrappers) {
        std::string line = wrapper;
        line.replace(line.find('@'), 1, escaped(lines, line_break));
        const std::string text = "start of output\n" + line + "\nafter\n";
        ++texts;
        const auto check = [&](const std::string& path, const std::string& out) {
          Cell& cell = matrix[form][path];
          ++cell.reads;
          const bool sound = leaked_piece(out).empty() && out.find("start of output") != std::string::npos &&
                             out.find("after") != std::string::npos &&
                             (out.find(wrapper.substr(0, wrapper.find('@'))) != std::string::npos ||
                              wrapper.front() == '{');
          if (sound) {
            ++cell.sound;
          } else if (++failures <= 12) {
            ADD_FAILURE() << form << " / " << path << "\n  text: " << testing::PrintToString(text)
                          << "\n  out:  " << testing::PrintToString(out);
          }
        };
        for (const auto& [path, read] : whole_paths()) check(path, read(text));
        check("slow reference", redact_secrets_trying_every_form(text));
        check("JSON-lines tail", "start of output\n" + redact_jsonl_line(line) + "\nafter\n");
        for (std::size_t split = 0; split < text.size(); ++split) check("line reader, every split", by_lines(text, split));
        if (key == keys.front() || key == "password" || key == keys.back()) {
          check("MCP error-stream relay", relayed(text));
        }
      }
    }
  }
  std::printf("%zu key spellings x %zu forms x 2 line breaks x %zu places: %zu texts (%zu key and form pairs left out: "
              "a password's form under another key)\n",
              keys.size(), forms.size(), wrappers.size(), texts, unmasked_models);
  EXPECT_GT(texts, 0u);
  print_and_expect_sound(matrix);
  // A string that holds no secret stays as written, escapes and all.
  for (const std::string line : {R"({"log":"user: bob\n  path: C:\\new\\x \u00e9\/"})", R"(say "a\nb" and "c\"d")"}) {
    EXPECT_EQ(redact_secrets(line), line);
  }
}


// A JSON string whose lines leave a secret's value below its key, after text that pairs its
// quotes otherwise than from the start: an odd quote before it, a string with an escape JSON has
// not ("\\U", "\\x", "\\'"), or balanced strings; every spelling of its line breaks ("\\n",
// "\\r\\n", "\\u000a", "\\u000d\\u000a") x every key spelling; the whole text's redaction and the line
// reader at every split. The oracle: no piece of 4 bytes of the secret, where the same lines
// written out are masked.
TEST(OpenValuePaths, AJsonStringIsFoundWhateverPairsItsQuotesBeforeIt) {
  const std::vector<std::pair<std::string, std::string>> prefixes = {
      {"none", "{"},
      {"odd quote", "5\" screen {"},
      {"odd quote in a string", "{\"size\":\"5\\\"\" screen\","},
      {"\\U", "{\"path\":\"C:\\Users\\x\","},
      {"\\x", "{\"raw\":\"\\x41\","},
      {"\\'", "{\"say\":\"it\\'s\","},
      {"balanced", "{\"a\":\"b\",\"c\":[\"d\",\"e\"],"},
  };
  const std::vector<std::string> breaks = {"\\n", "\\r\\n", "\\u000a", "\\u000d\\u000a", "\\u000A"};
  const std::vector<OpenForm> forms = {
      {"block", "K: |\n  $S$\n  $T$"},
      {"next line", "K:\n  $S$"},
  };
  CellMatrix matrix;  // prefix -> path -> cell
  std::size_t texts = 0, failures = 0, unmasked_models = 0;
  const auto keys = tests::secret_key_spellings();
  for (const auto& [form, key, lines] : planted_forms(forms, unmasked_models, matrix)) {
    for (const auto& line_break : breaks) {
      std::string value;
      for (const char c : lines) c == '\n' ? value += line_break : value += c;
      for (const auto& [prefix_name, prefix] : prefixes) {
        const std::string line = prefix + "\"log\":\"" + value + "\"}";
        const std::string text = "start of output\n" + line + "\nafter\n";
        ++texts;
        const auto check = [&](const std::string& path, const std::string& out) {
          Cell& cell = matrix[prefix_name][path];
          ++cell.reads;
          if (leaked_piece(out).empty() && out.find("after") != std::string::npos) {
            ++cell.sound;
          } else if (++failures <= 12) {
            ADD_FAILURE() << prefix_name << " / " << path << "\n  text: " << testing::PrintToString(text)
                          << "\n  out:  " << testing::PrintToString(out);
          }
        };
        check("whole text", redact_secrets(text));
        check("slow reference", redact_secrets_trying_every_form(text));
        check("JSON-lines tail", "start of output\n" + redact_jsonl_line(line) + "\nafter\n");
        for (std::size_t split = 0; split < text.size(); split += 3) check("line reader, every third split", by_lines(text, split));
      }
    }
  }
  std::printf("%zu key spellings x %zu forms x %zu line breaks x %zu prefixes: %zu texts (%zu key and form pairs left out: "
              "a password's form under another key)\n",
              keys.size(), forms.size(), breaks.size(), prefixes.size(), texts, unmasked_models);
  EXPECT_GT(texts, 0u);
  print_and_expect_sound(matrix);
  // A string that holds no secret stays as written, after any prefix and in any break's spelling.
  for (const auto& [prefix_name, prefix] : prefixes) {
    for (const auto& line_break : breaks) {
      const std::string line = prefix + "\"log\":\"user: bob" + line_break + "  path: C:\\\\new\\u00e9\"}";
      EXPECT_EQ(redact_secrets(line), line) << prefix_name;
    }
  }
}


// A line longer than the reader's bound that leaves a quoted scalar under a secret key and a
// secret element open (its last part "token: \"eyJ… <Password>"): the quote's close does not end the element's
// masking, which goes on up to its closing tag; the lines after it show. Bounds x every split.
TEST(OpenValuePaths, AQuoteClosingInsideAnOpenElementLeavesTheElementMasked) {
  std::string long_line = "log";
  for (int i = 0; i < 120; ++i) long_line += " word";
  long_line += " token: \"eyJhbGciOi <Password>";
  const std::string text = "server starting\n" + long_line + "\n  more of it\" ok\n  " + std::string(kSecret) +
                           " inside the element\n</Password>\nlistening on 8080\n";
  std::size_t reads = 0, sound = 0;
  for (const std::size_t bound : {std::size_t{128}, std::size_t{256}}) {
    for (std::size_t split = 0; split < text.size(); split += 7) {
      common::text::LineAssembler reader(&redact_secrets_in_part, bound);
      std::string out;
      const auto add = [&](std::string_view line) { (out += redact_secrets_in_part(line)) += '\n'; };
      reader.feed(std::string_view(text).substr(0, split), add);
      reader.feed(std::string_view(text).substr(split), add);
      reader.finish(add);
      ++reads;
      if (leaked_piece(out).empty() && out.find("\nlistening on 8080\n") != std::string::npos) {
        ++sound;
      } else if (reads - sound <= 3) {
        ADD_FAILURE() << "bound " << bound << ", split " << split << ": " << testing::PrintToString(out.substr(out.size() > 200 ? out.size() - 200 : 0));
      }
    }
  }
  std::printf("%zu reads (2 bounds x every 7th split), %zu sound\n", reads, sound);
  EXPECT_EQ(sound, reads);
}

// A server that logs a token's opening quote and never its closing one, then goes quiet: once
// the relay's clock passes the lapse, the held line is logged (masked) without the stream going
// on, and the lines the server writes after it are logged as written. The clock is advanced by
// the lapse until the held line shows (the relay may not yet wait when it is first advanced).
TEST(OpenValuePaths, TheRelayLetsAHeldQuoteGoWhenTheStreamGoesQuiet) {
  auto seen = std::make_shared<SeenLines>();
  const auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(
      "app", std::make_shared<RecordChain>(std::vector<spdlog::sink_ptr>{seen}, std::size_t{16384}));
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
  common::ManualClock clock;
  common::async::Runtime runtime(1);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread relay([&] { runtime.block_on(mcp::relay_mcp_stderr(runtime.executor(), "s", common::UniqueFd(fds[0]), clock)); });
  const auto write_text = [&](std::string_view text) {
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  const std::string token = "eyJhbGciOiJIUzI1NiJ9." + std::string(kSecret);
  write_text("server starting\ntoken: \"" + token + "\n  " + std::string(kSecond) + "\n");
  bool released = false;
  for (int i = 0; i < 2000 && !released; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    clock.advance(mcp::kStderrQuoteLapse);
    released = seen->text().find("token") != std::string::npos;
  }
  const std::string quiet = seen->text();
  write_text("listening on 8080\nready\n");
  ::close(fds[1]);
  relay.join();
  const std::string out = seen->text();
  spdlog::set_default_logger(previous);
  EXPECT_TRUE(released) << "the held lines stayed held while the stream was quiet: " << quiet;
  EXPECT_EQ(leaked_piece(out), "") << out;
  EXPECT_NE(out.find("server starting"), std::string::npos) << out;
  EXPECT_NE(out.find("] listening on 8080\n[mcp-stderr:s] ready\n"), std::string::npos) << out;
  std::printf("logged while quiet: %s  then: %s", testing::PrintToString(quiet).c_str(), testing::PrintToString(out.substr(quiet.size())).c_str());
  std::printf("\n");
}

}  // namespace
}  // namespace vellumo::core::logging

namespace vellumo::core::logging {
namespace {

// A value opened on the line below its key ("password:" then "\"S" then "T\""): every quote kind
// (double, single, none) x indentation of the value's lines (none, some) x the lines the value
// spans (1 to 4) x every key spelling, on every whole path and the line reader at every split.
// The oracle, a small model of the value: a quoted one ends at its closing quote, an unquoted one
// at the first line no deeper than the key's after its first; it is a value when it is quoted or
// indented, or under a password's key (`model_names_password`); where it is, no piece of a secret within it shows on any path, and the lines around it
// stay as written.
TEST(OpenValuePaths, AValueOpenedBelowItsKeyIsMaskedWholeOnEveryPath) {
  CellMatrix matrix;  // quote, indentation, span -> path -> cell
  std::size_t texts = 0, failures = 0, not_values = 0;
  const auto keys = tests::secret_key_spellings();
  for (const char quote : {'"', '\'', '\0'}) {
    for (const std::string indent : {"", "  "}) {
      for (std::size_t span = 1; span <= 4; ++span) {
        const auto value_of = [&](std::size_t lines) {
          std::string value;
          for (std::size_t i = 0; i < lines; ++i) {
            std::string line = indent + std::string(i == 0 ? kSecret : kSecond);
            if (quote != '\0' && i == 0) line.insert(indent.size(), 1, quote);
            if (quote != '\0' && i + 1 == lines) line += quote;
            value += line + "\n";
          }
          return value;
        };
        // The model: the lines that are the value's.
        const std::size_t value_span = quote != '\0' || !indent.empty() ? span : 1;
        const std::string row = std::string(quote == '"' ? "double" : quote == '\'' ? "single" : "no quote") +
                                (indent.empty() ? ", not indented, " : ", indented, ") + std::to_string(span) +
                                (span == 1 ? " line" : " lines");
        for (const auto& key : keys) {
          const std::string text = "server starting\n" + key + ":\n" + value_of(span) + "listening on 8080\n";
          // A value indented below its key, or a string opened there, is a value under every secret
          // key; an unquoted line no deeper than its key is one under a password's key only.
          const bool is_value = !indent.empty() || quote != '\0' || model_names_password(key);
          if (!is_value) {
            ++not_values;
            continue;
          }
          ++texts;
          const auto check = [&](const std::string& path, const std::string& out) {
            Cell& cell = matrix[row][path];
            ++cell.reads;
            bool sound = out.find("server starting\n") != std::string::npos && out.find("listening on 8080") != std::string::npos;
            // The value's lines hide their secrets; a line after an unquoted value's first that is
            // no deeper than its key is a line of its own.
            sound = sound && out.find(kSecret.substr(0, 4)) == std::string::npos &&
                    out.find(kSecret.substr(8, 4)) == std::string::npos;
            if (value_span > 1) sound = sound && leaked_piece(out).empty();
            if (sound) {
              ++cell.sound;
            } else if (++failures <= 12) {
              ADD_FAILURE() << row << " / " << path << "\n  text: " << testing::PrintToString(text)
                            << "\n  out:  " << testing::PrintToString(out);
            }
          };
          for (const auto& [path, read] : whole_paths()) check(path, read(text));
          check("slow reference", redact_secrets_trying_every_form(text));
          for (std::size_t split = 0; split < text.size(); ++split) check("line reader, every split", by_lines(text, split));
          if (key == keys.front() || key == "password" || key == keys.back()) {
            check("MCP error-stream relay", relayed(text));
            check("long log record's start", chain_record_text(text + std::string(kRecordScanLimit, 'x'), 16384));
          }
        }
      }
    }
  }
  std::printf("3 quote kinds x 2 indentations x 4 spans x %zu key spellings: %zu texts (%zu left out: an "
              "unquoted line no deeper than a key other than a password's)\n",
              keys.size(), texts, not_values);
  EXPECT_GT(texts, 2 * not_values);
  print_and_expect_sound(matrix);
  // A mapping's entry with a quoted key below a secret key that leaves its value open is an entry
  // of its own (the secret key's value is empty): its words stay.
  for (const std::string text : {"api_key:\n\"user\": bob\n", "client_secret:\n'id': 17\n", "token:\n\"name\" : app\n"}) {
    EXPECT_EQ(redact_secrets(text), text);
  }
}

}  // namespace
}  // namespace vellumo::core::logging

namespace vellumo::core::logging {
namespace {

// `text` written as the text of a JSON string, its line feeds written `line_break`.
std::string json_string_of(std::string_view text, std::string_view line_break) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += line_break;
    } else if (c == '"' || c == '\\') {
      (out += '\\') += c;
    } else {
      out += c;
    }
  }
  return out;
}

// A value below its key inside a JSON string that is itself inside JSON strings (a record
// quoting a record: "{\"m\":\"{\\\"log\\\":\\\"password:\\\\n  S\\\"}\"}"), its lines broken by
// every spelling of a break ("\n", the line and paragraph separators escaped, the line separator
// raw) x every level of nesting read (1 to `kJsonStringLevels`) x every form whose value stands
// below its key x every key spelling; on the whole text's redaction, its slow reference, the
// outward guard, a JSON-lines tail and the line reader at every third split. The model: the same
// lines written out plainly; where it masks the value, no path shows a piece of it and the text
// around it stays.
TEST(OpenValuePaths, AValueBelowItsKeyInNestedJsonStringsIsReadAtEveryLevel) {
  const std::vector<OpenForm> forms = {
      {"block", "K: |\n  $S$\n  $T$"},
      {"next line, indented", "K:\n  $S$"},
      {"next line, no deeper", "K:\n$S$", true},
      {"sequence below", "K:\n  - $S$\n  - $T$"},
      {"sequence below, a scheme word", "K:\n  - Token $S$\n  -\n    $T$"},
      {"quoted below its key", "K:\n\"$S$\n$T$\""},
      {"quoted over lines", "K: \"$S$\n  $T$\""},
  };
  const std::vector<std::pair<std::string, std::string>> breaks = {
      {"\\n", "\\n"}, {"\\u2028", "\\u2028"}, {"\\u2029", "\\u2029"}, {"raw U+2028", "\xE2\x80\xA8"}};
  CellMatrix matrix;  // level, break -> path -> cell
  std::size_t texts = 0, failures = 0, unmasked_models = 0;
  for (const auto& [form, key, lines] : planted_forms(forms, unmasked_models, matrix)) {
    for (const auto& [break_name, line_break] : breaks) {
      std::string line = "{\"log\":\"" + json_string_of(lines, line_break) + "\"}";
      for (std::size_t level = 1; level <= kJsonStringLevels; ++level) {
        if (level > 1) line = "{\"m" + std::to_string(level) + "\":\"" + json_string_of(line, "\\n") + "\"}";
        const std::string text = "start of output\n" + line + "\nafter\n";
        const std::string row = "level " + std::to_string(level) + ", " + break_name;
        ++texts;
        const auto check = [&](const std::string& path, const std::string& out) {
          Cell& cell = matrix[row][path];
          ++cell.reads;
          if (leaked_piece(out).empty() && out.find("start of output") != std::string::npos &&
              out.find("after") != std::string::npos) {
            ++cell.sound;
          } else if (++failures <= 12) {
            ADD_FAILURE() << row << " / " << form << " / " << path << "\n  text: " << testing::PrintToString(text)
                          << "\n  out:  " << testing::PrintToString(out);
          }
        };
        check("whole text", redact_secrets(text));
        check("slow reference", redact_secrets_trying_every_form(text));
        check("outward guard", redact_outgoing_text(text));
        check("JSON-lines tail", "start of output\n" + redact_jsonl_line(line) + "\nafter\n");
        for (std::size_t split = 0; split < text.size(); split += 3) check("line reader, every third split", by_lines(text, split));
      }
    }
  }
  std::printf("%zu key spellings x %zu forms x %zu breaks x %zu levels: %zu texts (%zu key and form pairs left out: a "
              "password's form under another key)\n",
              tests::secret_key_spellings().size(), forms.size(), breaks.size(), kJsonStringLevels, texts,
              unmasked_models);
  EXPECT_GT(texts, 0u);
  print_and_expect_sound(matrix);
  // Strings that hold no secret stay as written at every level, separators and all.
  for (const std::string& line : {std::string(R"({"m":"{\"log\":\"user: bob\\n  path: C:\\\\x\"}"})"),
                                 std::string("{\"log\":\"user: bob\\u2028  note: \xE2\x80\xA8 fine\"}")}) {
    EXPECT_EQ(redact_secrets(line), line);
    EXPECT_EQ(redact_outgoing_text(line), line);
  }
}

// A value below its key inside a string as the programs that print strings write one, on a line
// of text: the string opened after every separator (":", ",", "{", "[", "=", "(", a blank, none:
// the line's start), with a quote left unpaired before it or not, in double quotes, single quotes
// or a bytes literal's ("b'…'"), its text holding escapes JSON has not (Go's and Python's
// "\x1b", Rust's "\u{1b}", octal "\033", "\'", "\a", "\0", an escape no printer writes kept as
// written) and its lines broken by their spellings ("\n", "\x0a", "\u{a}", "\012"); that line
// itself inside JSON strings 1 to 5 levels deep, past the levels read too. On the whole paths,
// the outward guard, a JSON-lines tail and the line reader at every seventh split. The oracle: no
// piece of 4 bytes of a secret where the lines written out plainly are masked, the lines around
// it kept; the same text with no secret in it comes out as written.
TEST(OpenValuePaths, AValueBelowItsKeyInAStringOfAnyDialectIsMaskedAtEveryLevel) {
  struct Spelling {
    std::string name;
    std::string line_break;
    std::string escapes;  // written before the lines, escaped already
  };
  const std::vector<Spelling> spellings = {
      {"JSON", "\\n", "\\u001b[31mconfig\\u001b[0m"},
      {"Go %q, Python repr", "\\n", "\\x1b[31mconfig\\x1b[0m"},
      {"hex break", "\\x0a", "\\x1b[1mconfig"},
      {"Rust debug", "\\u{a}", "\\u{1b}[31mconfig\\u{1b}[0m"},
      {"octal", "\\012", "\\033[31mconfig\\0"},
      {"quote and bell", "\\n", "it\\'s \\a config"},
      {"unknown escapes kept", "\\n", "C:\\Users\\q config"},
  };
  const std::vector<std::pair<std::string, std::string>> separators = {
      {"colon", ": "}, {"comma", ", "}, {"brace", "{"}, {"bracket", "["}, {"equals", "="},
      {"parenthesis", "("}, {"blank", " "}, {"none", ""}};
  const std::vector<std::pair<std::string, std::string>> quotes = {{"double", "\""}, {"single", "'"}, {"bytes", "b'"}};
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"block", "error: loading\nK: |\n  $S$\n  $T$\nretrying"},
      {"next line", "error: loading\nK:\n  $S$\nretrying"},
  };
  // `text` written as the text of a string in `quote`, its line feeds `line_break`.
  const auto written = [](std::string_view text, char quote, std::string_view line_break) {
    std::string out;
    for (const char c : text) {
      if (c == '\n') {
        out += line_break;
      } else if (c == quote || c == '\\') {
        (out += '\\') += c;
      } else {
        out += c;
      }
    }
    return out;
  };
  CellMatrix matrix;  // level, quote -> path -> cell
  std::size_t texts = 0, failures = 0;
  for (const auto& [form, shape] : forms) {
    for (const std::string key : {"password", "api_key"}) {
      std::string lines = planted(shape);
      lines.replace(lines.find('K'), 1, key);
      std::string twin = shape;  // no secret in it
      twin.replace(twin.find('K'), 1, "owner");
      for (const std::string mark : {"$S$", "$T$"}) {
        for (auto at = twin.find(mark); at != std::string::npos; at = twin.find(mark)) twin.replace(at, 3, "alice");
      }
      ASSERT_EQ(leaked_piece(redact_secrets("start of output\n" + lines + "\nafter\n")), "") << form << " / " << key;
      for (const auto& spelling : spellings) {
        for (const auto& [quote_name, opening] : quotes) {
          const char quote = opening.back();
          const auto string_of = [&](const std::string& text) {
            return opening + spelling.escapes + spelling.line_break + written(text, quote, spelling.line_break) + quote;
          };
          for (const auto& [separator_name, separator] : separators) {
            for (const bool odd_quote : {false, true}) {
              if (separator.empty() && odd_quote) continue;  // the string opens the line
              const std::string lead = separator.empty() ? "" : odd_quote ? "size=5\" msg" : "worker msg";
              std::string line = lead + separator + string_of(lines) + (separator.empty() ? "" : " (exit 1)");
              std::string twin_line = lead + separator + string_of(twin) + (separator.empty() ? "" : " (exit 1)");
              for (std::size_t level = 1; level <= 5; ++level) {
                if (level > 1) {
                  line = "{\"m\":\"" + json_string_of(line, "\\n") + "\"}";
                  twin_line = "{\"m\":\"" + json_string_of(twin_line, "\\n") + "\"}";
                }
                const std::string text = "start of output\n" + line + "\nafter\n";
                const std::string row = "level " + std::to_string(level) + ", " + quote_name + " quotes";
                ++texts;
                const auto check = [&](const std::string& path, const std::string& out) {
                  Cell& cell = matrix[row][path];
                  ++cell.reads;
                  if (leaked_piece(out).empty() && out.find("start of output") != std::string::npos &&
                      out.find("after") != std::string::npos) {
                    ++cell.sound;
                  } else if (++failures <= 12) {
                    ADD_FAILURE() << row << " / " << spelling.name << " / " << separator_name << (odd_quote ? ", odd quote" : "")
                                  << " / " << form << " / " << path << "\n  text: " << testing::PrintToString(text)
                                  << "\n  out:  " << testing::PrintToString(out);
                  }
                };
                for (const auto& [path, read] : whole_paths()) check(path, read(text));
                check("outward guard", redact_outgoing_text(text));
                if (level > 1) check("JSON-lines tail", "start of output\n" + redact_jsonl_line(line) + "\nafter\n");
                for (std::size_t split = 0; split < text.size(); split += 7) check("line reader, every seventh split", by_lines(text, split));
                // The same text with no secret in it stays as written.
                if (key == "password") {
                  Cell& cell = matrix[row]["no secret: as written"];
                  ++cell.reads;
                  const std::string plain = "start of output\n" + twin_line + "\nafter\n";
                  if (redact_secrets(plain) == plain && redact_outgoing_text(plain) == plain) {
                    ++cell.sound;
                  } else if (++failures <= 12) {
                    ADD_FAILURE() << row << " / " << spelling.name << " / " << separator_name << ": changed "
                                  << testing::PrintToString(plain) << "\n  to "
                                  << testing::PrintToString(redact_secrets(plain));
                  }
                }
              }
            }
          }
        }
      }
    }
  }
  // Lines as programs print them: a structured logger's record quoting a message, a quote left
  // unpaired before the string, Go's %q, a Python bytes literal.
  for (const std::string& line :
       {planted(R"({"log":"level=error msg=\"loading config: password: |\\n  $S$\"\n","stream":"stderr"})"),
        planted(R"(size=5" msg="password: |\n  $S$")"),
        planted(R"(error: "\x1b[31mconfig\x1b[0m password: |\n  $S$")"),
        planted(R"(stderr=b'Enter password:\n  $S$\n')")}) {
    const std::string text = "start of output\n" + line + "\nafter\n";
    EXPECT_EQ(leaked_piece(redact_secrets(text)), "") << line;
    EXPECT_EQ(leaked_piece(redact_outgoing_text(text)), "") << line;
    for (std::size_t split = 0; split <= text.size(); ++split) {
      EXPECT_EQ(leaked_piece(by_lines(text, split)), "") << line << " split at " << split;
    }
  }
  std::printf("%zu forms x 2 keys x %zu spellings x %zu quote kinds x %zu separators (with and without an odd quote "
              "before) x 5 levels: %zu texts\n",
              forms.size(), spellings.size(), quotes.size(), separators.size(), texts);
  EXPECT_GT(texts, 0u);
  print_and_expect_sound(matrix);
}

}  // namespace
}  // namespace vellumo::core::logging

namespace vellumo::core::logging {
namespace {

// A value's line below its key longer than the reader's bound (handed on in parts, or cut past
// its look-ahead): the key's first line below it (no deeper, or indented), a block's later line,
// a header's folded line; every length around the bound, its look-ahead and past them, a few
// splits of the text across two reads, two small bounds and the reader's own. The model is the
// whole text's redaction: each word of the value's line (a distinct secret piece) that it hides
// shows on no read, and the line after the value stays.
TEST(OpenValuePaths, AValueLineLongerThanTheBoundIsMaskedWhole) {
  const std::vector<std::pair<std::string, std::string>> openers = {
      {"password, next line", "password:\n"},
      {"password, indented", "password:\n  "},
      {"api key, indented", "  api_key:\n    "},
      {"block's later line", "password: |\n  zfirstQ9x\n  "},
      {"folded header", "X-Auth-Token:\n "},
  };
  std::map<std::string, Cell> by_opener;
  std::map<std::string, std::size_t> model_hidden, model_words;
  std::size_t failures = 0;
  for (const std::size_t bound : {std::size_t{64}, std::size_t{256}, common::text::kLineAssemblyBound}) {
    const bool real = bound == common::text::kLineAssemblyBound;  // the reader's own: fewer lengths
    for (const auto& [name, opener] : openers) {
      for (const std::size_t length : {bound - 1, bound, bound + 1, 2 * bound - 1, 2 * bound, 2 * bound + 1,
                                       3 * bound + 7, 5 * bound}) {
        if (real && length != bound + 1 && length != 2 * bound + 1) continue;
        std::string value;
        std::vector<std::string> words;
        for (std::size_t i = 0; value.size() < length; ++i) {
          words.push_back("zq" + std::to_string(i) + "Kd3Lp");
          value += (i == 0 ? "" : " ") + words.back();
        }
        value.resize(length);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        const std::string text = "server starting\n" + opener + value + "\nlistening on 8080\n";
        const std::string model = redact_secrets(text);
        std::vector<std::string> hidden;
        for (const auto& word : words) {
          const std::string piece = word.substr(0, std::min<std::size_t>(word.size(), 6));
          if (value.find(piece) != std::string::npos && model.find(piece) == std::string::npos) hidden.push_back(piece);
        }
        model_hidden[name] += hidden.size();
        model_words[name] += words.size();
        for (std::size_t split = 0; split < text.size(); split += std::max<std::size_t>(1, text.size() / (real ? 3 : 16))) {
          common::text::LineAssembler reader(&redact_secrets_in_part, bound);
          std::string out;
          const auto add = [&](std::string_view line) { (out += redact_secrets_in_part(line)) += '\n'; };
          reader.feed(std::string_view(text).substr(0, split), add);
          reader.feed(std::string_view(text).substr(split), add);
          reader.finish(add);
          Cell& cell = by_opener[name];
          ++cell.reads;
          std::string shown;
          for (const auto& piece : hidden) {
            if (out.find(piece) != std::string::npos) shown = piece;
          }
          if (out.find("zfirstQ9x") != std::string::npos) shown = "zfirstQ9x";
          if (shown.empty() && out.find("\nlistening on 8080\n") != std::string::npos) {
            ++cell.sound;
          } else if (++failures <= 10) {
            ADD_FAILURE() << name << ", bound " << bound << ", line of " << value.size() << ", split " << split
                          << (shown.empty() ? ": the line after is gone" : ": shows " + shown)
                          << "\n  out: " << testing::PrintToString(out.substr(0, 600));
          }
        }
      }
    }
  }
  for (const auto& [name, cell] : by_opener) {
    std::printf("  %-22s %6zu/%-6zu sound (the model hides %zu of %zu words)\n", name.c_str(), cell.sound, cell.reads,
                model_hidden[name], model_words[name]);
  }
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace vellumo::core::logging

namespace vellumo::core::logging {
namespace {

// A private key block in the formats that are not PEM's, as a program prints one it could not
// load: the SSH2 form ("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----", a header line, the body, its
// END line) and a PuTTY key file (its public lines, then "Private-Lines: N" and the private
// body), with LF and CRLF lines; read whole, split across two reads at every byte, and read a
// byte at a time, and on the whole paths. The model: the whole text's redaction, which masks the
// body; no piece of 5 bytes of a body line shows on any read, and the lines around the block
// stay as written.
TEST(OpenValuePaths, AnSsh2OrPuttyKeyBlockSplitAcrossReadsIsMaskedWhole) {
  const std::vector<std::string> body = {"Mx7Kq2Zt9Lm4Np7Rs1Vw3Xy6Ab8Cd0Qw8Er5Ty2Ui9Op4As7Df1Gh6Jk3",
                                         "Ef5GhQ8wE2rT6yU1iO3pA7sD9fG4hJ6kL2zX5cV8bN1mQ4wE7rT0yU3iO6p",
                                         "Kq2Zt9Lm4Np7Rs1Vw3Xy6Ab8Cd0Ef5Gh=="};
  const auto piece_of_body = [&](std::string_view out) -> std::string {
    for (const auto& line : body) {
      for (std::size_t at = 0; at + 5 <= line.size(); ++at) {
        if (out.find(line.substr(at, 5)) != std::string_view::npos) return line.substr(at, 5);
      }
    }
    return {};
  };
  const std::vector<std::pair<std::string, std::string>> blocks = {
      {"SSH2", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"rsa-key-20270101\"\n" + body[0] + "\n" + body[1] +
                   "\n" + body[2] + "\n---- END SSH2 ENCRYPTED PRIVATE KEY ----"},
      {"SSH2, no header", "---- BEGIN SSH2 PRIVATE KEY ----\n" + body[0] + "\n" + body[1] + "\n" + body[2] +
                              "\n---- END SSH2 PRIVATE KEY ----"},
      {"PuTTY", "PuTTY-User-Key-File-3: ssh-rsa\nEncryption: none\nComment: rsa-key-20270101\nPublic-Lines: 1\n"
                "AAAAB3NzaC1yc2EAAAADAQABAAAAgQC\nPrivate-Lines: 3\n" + body[0] + "\n" + body[1] + "\n" + body[2] +
                "\nPrivate-MAC: 2b5c0e8f"},
      // The private lines right below a secret key's line (and below a blank line after it) are
      // no value of the key's: they open the private body all the same.
      {"PuTTY below a secret key", "passphrase:\nPrivate-Lines: 3\n" + body[0] + "\n" + body[1] + "\n" + body[2] +
                                       "\nPrivate-MAC: 2b5c0e8f"},
      {"PuTTY below a secret key and a blank", "api_key:\n\nPrivate-Lines: 3\n" + body[0] + "\n" + body[1] + "\n" +
                                                   body[2] + "\nPrivate-MAC: 2b5c0e8f"},
  };
  CellMatrix matrix;  // block, line ending -> path -> cell
  std::size_t failures = 0;
  for (const auto& [name, block] : blocks) {
    for (const bool crlf : {false, true}) {
      std::string text = "could not load the key:\n" + block + "\nlistening on 8080\n";
      if (crlf) {
        std::string with_cr;
        for (const char c : text) c == '\n' ? with_cr += "\r\n" : with_cr += c;
        text = std::move(with_cr);
      }
      const std::string row = name + (crlf ? ", CRLF" : ", LF");
      ASSERT_EQ(piece_of_body(redact_secrets(text)), "") << row;  // the model masks the body
      const auto check = [&](const std::string& path, const std::string& out) {
        Cell& cell = matrix[row][path];
        ++cell.reads;
        if (piece_of_body(out).empty() && out.find("could not load the key:") != std::string::npos &&
            out.find("listening on 8080") != std::string::npos) {
          ++cell.sound;
        } else if (++failures <= 8) {
          ADD_FAILURE() << row << " / " << path << ": " << testing::PrintToString(out);
        }
      };
      for (const auto& [path, read] : whole_paths()) check(path, read(text));
      for (std::size_t split = 0; split <= text.size(); ++split) check("line reader, every split", by_lines(text, split));
      {
        common::text::LineAssembler reader(&redact_secrets_in_part);
        std::string out;
        const auto add = [&](std::string_view line) { (out += redact_secrets_in_part(line)) += '\n'; };
        for (const char c : text) reader.feed(std::string_view(&c, 1), add);
        reader.finish(add);
        check("line reader, a byte a read", out);
      }
      check("MCP error-stream relay", relayed(text));
    }
  }
  print_and_expect_sound(matrix);
}

}  // namespace
}  // namespace vellumo::core::logging
