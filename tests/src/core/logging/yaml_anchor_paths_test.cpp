// A value written once under a YAML anchor and named by an alias under a secret key
// ("common: &pw …" then "password: *pw") leaves the process on no path: the whole text's
// redaction resolves the alias; the readers that hand a text on by its lines (an MCP server's
// error stream to the log, a failed start's answer, Blender's install output, a long record's
// scanned start, a long report detail's start) see the anchor's line before the alias's and mask
// the value under every anchor. Every spelling of every secret name × every shape of an anchored
// value × every path (the line reader at every split of the text): no piece of 4 bytes of the
// secret survives, and the lines that hold none stay as written. The matrix is printed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/async/runtime.h"
#include "common/text/line_assembler.h"
#include "common/unique_fd/unique_fd.h"
#include "src/core/blender/installer/blender_installer.h"
#include "src/core/logging/field_redaction.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/logging/record_chain/record_chain.h"
#include "src/core/mcp/servers/mcp_servers.h"
#include "tests/src/core/logging/reader_paths.h"
#include "tests/src/core/logging/secret_key_spellings.h"

namespace vellumo::core::logging {
namespace {

using reader_paths::by_lines;
using reader_paths::Cell;
using reader_paths::ChainedLog;
using reader_paths::relayed;

constexpr std::string_view kSecret = "Wq5Zr8Kd3Lp7Nx";
constexpr std::string_view kSecond = "Tj4Hm9Bs2Vc6Ge";

// The first piece of 4 bytes of either secret found in `out`.
std::string leaked_piece(std::string_view out) {
  for (const std::string_view secret : {kSecret, kSecond}) {
    for (std::size_t at = 0; at + 4 <= secret.size(); ++at) {
      if (out.find(secret.substr(at, 4)) != std::string_view::npos) return std::string(secret.substr(at, 4));
    }
  }
  return {};
}

struct Shape {
  std::string name;
  std::string written;  // "$S$" and "$T$" stand for the secrets
  bool mapping = false;  // the anchored node is a mapping: its keys go with it
  std::string anchor = "pw";  // the anchor's name, which the alias names
};

std::vector<Shape> shapes() {
  return {
      {"inline", "common: &pw $S$"},
      {"double-quoted", "common: &pw \"$S$ and $T$\""},
      {"single-quoted, doubled quote", "common: &pw 'it''s $S$ and $T$'"},
      {"behind a tag", "common: &pw !!str $S$"},
      {"block", "common: &pw |\n  $S$\n  and $T$"},
      {"block behind a tag", "  common: &pw !!str >-\n    $S$\n\n    $T$"},
      {"value on the next line", "common: &pw\n  $S$"},
      {"list item", "values:\n  - &pw $S$"},
      {"list item, block", "values:\n  - &pw |\n    $S$\n    $T$"},
      {"flow sequence", "values: [one, &pw $S$]"},
      {"anchored flow sequence", "common: &pw [$S$, $T$]"},
      {"anchored flow mapping", "common: &pw {user: $S$, pin: '$T$'}"},
      {"anchored flow over lines", "common: &pw [\n  $S$,\n  $T$\n]"},
      {"list item's anchored flow over lines", "values:\n  - &pw {user: $S$,\n      pin: $T$}"},
      {"block mapping", "keys: &pw\n  user: $S$\n  pin: $T$", true},
      {"sequence at the key's indentation", "keys: &pw\n- $S$\n- $T$"},
      {"tag before the anchor", "common: !!str &pw $S$"},
      {"tags before the anchor", "common: !!str !x &pw \"$S$ and $T$\""},
      {"list item, tag before the anchor", "values:\n  - !!str &pw $S$"},
      {"tag before the anchor, value below", "common: !!str &pw\n  $S$"},
      {"name with a colon", "common: &db:pw $S$", false, "db:pw"},
      {"name with a slash", "common: &db/pw $S$", false, "db/pw"},
      {"name not in ASCII", "common: &clé $S$", false, "clé"},
  };
}

std::string planted(std::string text) {
  for (auto at = text.find("$S$"); at != std::string::npos; at = text.find("$S$")) text.replace(at, 3, kSecret);
  for (auto at = text.find("$T$"); at != std::string::npos; at = text.find("$T$")) text.replace(at, 3, kSecond);
  return text;
}

TEST(YamlAnchorPaths, AnAnchoredValueAnAliasUnderASecretKeyNamesLeavesOnNoPath) {
  using Path = std::function<std::string(const std::string&)>;
  // The readers that see the whole text before the alias; the line reader at every split is
  // walked apart below.
  const std::vector<std::pair<std::string, Path>> paths = {
      {"whole text", [](const std::string& t) { return redact_secrets(t); }},
      {"failed start's answer", [](const std::string& t) { return mcp::quoted_failed_stderr(t, false); }},
      {"failed start's answer, read cut", [](const std::string& t) { return mcp::quoted_failed_stderr(t, true); }},
      {"install output tail", [](const std::string& t) { return blender::installer::output_tail(t, ""); }},
      {"install excerpt", [](const std::string& t) { return blender::installer::output_excerpt(t); }},
      {"long report detail's start",
       [](const std::string& t) { return redact_for_report(t + std::string(20 * 1024, '.')); }},
  };
  std::map<std::string, std::map<std::string, Cell>> matrix;  // shape -> path -> cell
  std::size_t failures = 0;
  const auto keys = tests::secret_key_spellings();
  for (const auto& shape : shapes()) {
    for (const auto& key : keys) {
      const std::string text = "server starting\n" + planted(shape.written) + "\nlistening on 8080\n" + key +
                               ": *" + shape.anchor + "\ndone\n";
      const auto check = [&](const std::string& path, const std::string& out) {
        Cell& cell = matrix[shape.name][path];
        ++cell.reads;
        // The lines that hold no secret stay; an anchored mapping's keys go with its values. The
        // alias's key stays (a line read alone, whose anchor stood on a line before it, reads its
        // alias as the value: masked; a password's line may go whole under its label).
        // (The install excerpt shows the output's last lines only.)
        const bool start_shown = path == "install excerpt" || out.find("server starting") != std::string::npos;
        bool sound = leaked_piece(out).empty() && start_shown &&
                     out.find("listening on 8080") != std::string::npos && (out.find(key + ": ") != std::string::npos || out.find("[REDACTED:password]") != std::string::npos) &&
                     out.find("done") != std::string::npos;
        if (!shape.mapping && path != "install excerpt") sound = sound && out.find("&" + shape.anchor) != std::string::npos;
        if (sound) {
          ++cell.sound;
        } else if (++failures <= 12) {
          ADD_FAILURE() << shape.name << " / " << path << ", key " << key << "\n  text: "
                        << testing::PrintToString(text) << "\n  out:  " << testing::PrintToString(out);
        }
      };
      for (const auto& [path, read] : paths) check(path, read(text));
      for (std::size_t split = 0; split < text.size(); ++split) check("line reader, every split", by_lines(text, split));
      // The real relay, for a few names (each read runs a process' reader).
      if (key == keys.front() || key == keys.back() || key == "password") check("MCP error-stream relay", relayed(text));
      // A record longer than the scan's bound: only its start is read.
      if (key == keys.front() || key == "password") {
        check("long log record's start", chain_record_text(text + std::string(kRecordScanLimit, 'x'), 16384));
      }
    }
  }
  std::printf("%zu key spellings x %zu anchored shapes (alias on a later line under the key)\n", keys.size(),
              shapes().size());
  for (const auto& [shape, by_path] : matrix) {
    std::printf("  %s\n", shape.c_str());
    for (const auto& [path, cell] : by_path) {
      std::printf("    %-34s %6zu/%-6zu sound\n", path.c_str(), cell.sound, cell.reads);
      EXPECT_EQ(cell.sound, cell.reads) << shape << " / " << path;
    }
  }
  EXPECT_EQ(failures, 0u);
}

// On a path that hands a line on before the next is read, an anchor under a key that names no
// secret is masked all the same (its alias may follow); the whole text's redaction, which sees
// every alias, keeps an anchored value no alias under a secret key names (so does a failed
// start's answer, which holds the whole stream), and the anchor's key stays on every path. Marks
// that only look like an anchor ("make && make install", "a & b") are no anchor.
TEST(YamlAnchorPaths, OnlyAnchorsWhereYamlWritesThemAreMaskedOnALineAndTheWholeTextKeepsUnaliasedOnes) {
  for (const auto& shape : shapes()) {
    const std::string text = "server starting\n" + planted(shape.written) + "\nmode: *pw\ndone\n";
    EXPECT_NE(leaked_piece(redact_secrets(text)), "") << "no secret key aliases it: " << text;
    // A failed start's answer holds the whole stream: it masks only what an alias names.
    EXPECT_NE(leaked_piece(mcp::quoted_failed_stderr(text, false)), "") << text;
    const std::string streamed = by_lines(text, 0);
    EXPECT_EQ(leaked_piece(streamed), "") << shape.name << ": " << streamed;
    EXPECT_NE(streamed.find("mode: *pw"), std::string::npos) << streamed;
  }
  for (const std::string line : {"run: make && make install", "note: a & b &c", "cd build &&  ninja", "x&y: 1"}) {
    EXPECT_EQ(mask_anchored_values(line), line);
  }
  for (const auto& [line, masked] : std::vector<std::pair<std::string, std::string>>{
           {"common: &pw S3cr3tW0rd", "common: &pw [REDACTED]"},
           {"- &pw S3cr3tW0rd", "- &pw [REDACTED]"},
           {"&pw S3cr3tW0rd", "&pw [REDACTED]"},
           {"common: &pw 'a''b' tail", "common: &pw '[REDACTED]' tail"}}) {
    EXPECT_EQ(mask_anchored_values(line), masked);
  }
}

// A secret of letters only written like a tag, with more words after it on its line ("password:
// !Abcdef words"): no tag, the whole is the value, whole or read by lines. A tag before a block's
// indicator, a quoted value or a value after a standard tag stays a tag.
TEST(YamlAnchorPaths, ALettersOnlySecretWrittenLikeATagIsTheValue) {
  constexpr std::string_view kLetters = "QwzrtvWqZrkx";
  const auto leaks_letters = [&](std::string_view out) {
    for (std::size_t at = 0; at + 4 <= kLetters.size(); ++at) {
      if (out.find(kLetters.substr(at, 4)) != std::string_view::npos) return true;
    }
    return false;
  };
  std::size_t texts = 0;
  for (const auto& key : tests::secret_key_spellings()) {
    for (const std::string follow : {" words", " and more words", " x"}) {
      const std::string text = "name: app\n" + key + ": !" + std::string(kLetters) + follow + "\nuser_name: app\n";
      // Only where the untagged value is masked (a name a sentence uses takes no plain words).
      const std::string plain = redact_secrets("name: app\n" + key + ": " + std::string(kLetters) + follow + "\nuser_name: app\n");
      if (leaks_letters(plain)) continue;
      ++texts;
      for (const std::string& out : {redact_secrets(text), by_lines(text, 0), by_lines(text, text.size() / 2)}) {
        EXPECT_FALSE(leaks_letters(out)) << text << " -> " << out;
        EXPECT_NE(out.find("user_name: app"), std::string::npos) << out;
        EXPECT_TRUE(out.find(key + ": ") != std::string::npos || out.find("\n[REDACTED:password]\n") != std::string::npos)
            << out;
      }
    }
  }
  std::printf("a letters-only secret written as a tag: %zu texts x 3 reads\n", texts);
  EXPECT_GT(texts, 0u);
  EXPECT_NE(redact_secrets("password: !vault |\n  Zq8wx7Kd\n").find("!vault |"), std::string::npos);
  EXPECT_NE(redact_secrets("api_key: !!str Zq8wx7Kd\n").find("!!str"), std::string::npos);
  EXPECT_NE(redact_secrets("api_key: !local \"Zq8wx7Kd\"\n").find("!local"), std::string::npos);
}

// A single-quoted value writes its quote doubled inside it ("'it''s …'"): under every secret key,
// as a quoted key's value, inside a structure under a secret key, and under an anchor an alias
// names, the value loses its text up to its closing quote, whole or read by lines. (Only where
// the same value without the doubled quote is masked: a name a sentence uses takes only what
// looks like a credential.)
TEST(YamlAnchorPaths, ASingleQuotedValueHoldingADoubledQuoteLosesItsTextToItsClosingQuote) {
  std::size_t texts = 0;
  for (const auto& key : tests::secret_key_spellings()) {
    for (const std::string form : {"K: 'Vq''W'", "'K': 'Vq''W'", "{'K': ['a', 'Vq''W']}", "K: &a 'Vq''W'",
                                   "shared: &a 'Vq''W'\nK: *a"}) {
      const auto written = [&](std::string_view doubled) {
        std::string text = "name: app\n";
        for (std::size_t at = 0; at < form.size(); ++at) {
          if (form[at] == 'K') {
            text += key;
          } else if (form[at] == 'V') {
            text += kSecret;
          } else if (form[at] == 'W') {
            text += kSecond;
          } else if (form.compare(at, 2, "''") == 0 && form[at - 1] == 'q') {
            text += doubled;
            ++at;
          } else {
            text += form[at];
          }
        }
        return text + "\nuser_name: app\n";
      };
      if (!leaked_piece(redact_secrets(written(" "))).empty()) continue;
      ++texts;
      const std::string text = written("''");
      for (const std::string& out : {redact_secrets(text), by_lines(text, 0), by_lines(text, text.size() / 2)}) {
        EXPECT_EQ(leaked_piece(out), "") << text << " -> " << out;
        EXPECT_NE(out.find("user_name: app"), std::string::npos) << out;
      }
    }
  }
  std::printf("a single-quoted value holding a doubled quote: %zu texts x 3 reads\n", texts);
  EXPECT_GT(texts, 0u);
}

// A block sequence under a secret key written at the key's indentation ("api_keys:" then "- k1",
// "- k2", as YAML allows), at a line's start or indented, its items holding deeper lines or not:
// every item loses its text, whole, read by lines at every split, and on a failed start's answer;
// the key and the line after the sequence stay.
TEST(YamlAnchorPaths, ASequenceAtItsKeysIndentationLosesEveryItem) {
  std::size_t texts = 0, reads = 0;
  for (const auto& key : tests::secret_key_spellings()) {
    for (const std::string indent : {"", "  "}) {
      for (const std::string items : {"- V\n- W\n", "- V\n  more\n-\n  W\n"}) {
        std::string text = "server starting\n" + indent + key + ":\n";
        for (std::size_t at = 0; at < items.size(); ++at) {
          if (at == 0 || items[at - 1] == '\n') text += indent;
          text += items[at] == 'V' ? std::string(kSecret) : items[at] == 'W' ? std::string(kSecond) : std::string(1, items[at]);
        }
        text += indent + "user_name: app\n";
        // A name a sentence uses takes only what looks like a credential: where the first item's
        // text alone below the key is left, the sequence is too.
        if (!leaked_piece(redact_secrets("server starting\n" + indent + key + ":\n" + indent + "  " +
                                         std::string(kSecret) + "\n"))
                 .empty()) {
          continue;
        }
        ++texts;
        std::vector<std::string> outs = {redact_secrets(text), mcp::quoted_failed_stderr(text, false)};
        for (std::size_t split = 0; split < text.size(); ++split) outs.push_back(by_lines(text, split));
        for (const auto& out : outs) {
          ++reads;
          EXPECT_EQ(leaked_piece(out), "") << text << " -> " << out;
          EXPECT_NE(out.find(indent + "user_name: app"), std::string::npos) << out;
          EXPECT_TRUE(out.find(key + ":") != std::string::npos || out.find("[REDACTED:password]") != std::string::npos)
              << out;
        }
      }
    }
  }
  std::printf("a sequence at its key's indentation: %zu texts, %zu reads\n", texts, reads);
  EXPECT_GT(texts, 0u);
}

// A YAML flow collection under a secret key ("api_keys: [k1, k2]", "password: {user: u, pin:
// p}"), on one line or over several: its plain scalars lose their text as its strings do, under
// every key, whole, on a failed start's answer and through the line reader at every split (which
// holds the lines of a flow left open up to the one that closes it). The keys of a flow mapping,
// the key and the line after stay.
TEST(YamlAnchorPaths, AFlowCollectionUnderASecretKeyLosesItsPlainScalars) {
  const std::vector<std::string> flows = {"[V, W]",        "[V,W]",         "{user: V, pin: W}",       "[\"V\", W]",
                                          "[[V], {pin: W}]", "[V,\n  W]",     "{user: V,\n  pin: W}",    "[\n  V,\n\n  W\n]",
                                          "['it''s [', V,\n  W]"};
  std::size_t texts = 0, reads = 0;
  for (const auto& key : tests::secret_key_spellings()) {
    for (const auto& flow : flows) {
      std::string value;
      for (const char c : flow) value += c == 'V' ? std::string(kSecret) : c == 'W' ? std::string(kSecond) : std::string(1, c);
      const std::string text = "server starting\n" + key + ": " + value + "\nuser_name: app\n";
      // Only where a plain value there is masked (a name a sentence uses takes only what looks
      // like a credential).
      if (!leaked_piece(redact_secrets("server starting\n" + key + ": " + std::string(kSecret) + "\n")).empty()) continue;
      ++texts;
      std::vector<std::string> outs = {redact_secrets(text), mcp::quoted_failed_stderr(text, false)};
      for (std::size_t split = 0; split < text.size(); ++split) outs.push_back(by_lines(text, split));
      for (const auto& out : outs) {
        ++reads;
        EXPECT_EQ(leaked_piece(out), "") << text << " -> " << out;
        EXPECT_NE(out.find("\nuser_name: app"), std::string::npos) << out;
        if (flow.find("pin:") != std::string::npos) {
          EXPECT_NE(out.find("pin:"), std::string::npos) << out;
        }
      }
    }
  }
  // A flow longer than the reader's bound: its lines after the first and up to the one that
  // closes it are masked, the line after it is read again as any.
  for (const std::size_t items : {1u, 3u, 40u}) {
    std::string text = "api_keys: [" + std::string(kSecret) + ",\n";
    for (std::size_t i = 0; i < items; ++i) text += "  item" + std::to_string(i) + ",\n";
    text += "  " + std::string(kSecond) + "]\nuser_name: app\n";
    for (std::size_t split = 0; split < text.size(); split += 7) {
      common::text::LineAssembler lines(&redact_secrets_in_part, 64);
      std::string out;
      const auto add = [&](std::string_view line) { (out += redact_secrets_in_part(line)) += '\n'; };
      lines.feed(std::string_view(text).substr(0, split), add);
      lines.feed(std::string_view(text).substr(split), add);
      lines.finish(add);
      ++reads;
      EXPECT_EQ(leaked_piece(out), "") << text << " -> " << out;
      EXPECT_NE(out.find("\nuser_name: app\n"), std::string::npos) << out;
    }
  }
  std::printf("a flow collection under a secret key: %zu texts, %zu reads\n", texts, reads);
  EXPECT_GT(texts, 0u);
  // A label the redaction wrote is no flow collection.
  EXPECT_EQ(redact_secrets("password: [REDACTED]\n").find("[["), std::string::npos);
  EXPECT_EQ(redact_secrets("api_keys: [[REDACTED], [REDACTED:jwt]]\n"), "api_keys: [[REDACTED], [REDACTED:jwt]]\n");
}

}  // namespace
}  // namespace vellumo::core::logging
