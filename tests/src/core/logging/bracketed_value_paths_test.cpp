// A value under a secret key that begins with a bracket closed before a word ("password=
// {PLAIN}hunter2", "password: {SSHA}W6ph…", "[x]Tr0ub4dor", "password: {a} my pass phrase") is a
// plain value whose brackets are its own text, not a flow collection: it leaves the process on no
// path, as far as the same value written without its brackets would. Real flows stay flows: their
// mappings' keys are kept. Every spelling of every secret name × separator × bracketed shape ×
// every path (the line reader at every split); the oracle is the same path's redaction of the
// value written without its brackets. The matrix is printed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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


struct Shape {
  std::string name;
  std::string written;  // "$S$" and "$T$" stand for the secrets
  bool flow = false;    // a real flow collection (its keys "user:" and "pin:" stay)
};

std::vector<Shape> shapes() {
  return {
      {"scheme in braces", "{PLAIN}$S$"},
      {"hash's scheme", "{SSHA}$S$+/Zq=="},
      {"cipher's mark", "{cipher}AQB$S$"},
      {"mark in brackets", "[x]$S$"},
      {"braces, then words", "{a} $S$ pass $T$"},
      {"brackets, then words", "[x] $S$ and $T$"},
      {"flow mapping", "{user: $S$, pin: $T$}", true},
      {"flow sequence", "[$S$, $T$]", true},
      {"flow mapping, comment after", "{user: $S$, pin: $T$} # rotated", true},
  };
}

std::string planted(std::string text) {
  for (auto at = text.find("$S$"); at != std::string::npos; at = text.find("$S$")) text.replace(at, 3, kSecret);
  for (auto at = text.find("$T$"); at != std::string::npos; at = text.find("$T$")) text.replace(at, 3, kSecond);
  return text;
}

// The value without its brackets ("{PLAIN}S" -> "PLAINS", "{a} S" -> "a S").
std::string unbracketed(std::string_view written) {
  std::string out;
  for (const char c : written) {
    if (c != '{' && c != '}' && c != '[' && c != ']') out += c;
  }
  return out;
}

// The pieces of 4 bytes of either secret in `out`.
std::vector<std::string> pieces_in(std::string_view out) { return reader_paths::pieces_in(out, {kSecret, kSecond}); }

TEST(BracketedValuePaths, AValueWhoseBracketsCloseBeforeAWordIsMaskedAsAPlainValueOnEveryPath) {
  using Path = std::function<std::string(const std::string&)>;
  const std::vector<std::pair<std::string, Path>> paths = {
      {"whole text", [](const std::string& t) { return redact_secrets(t); }},
      {"failed start's answer", [](const std::string& t) { return mcp::quoted_failed_stderr(t, false); }},
      {"failed start's answer, read cut", [](const std::string& t) { return mcp::quoted_failed_stderr(t, true); }},
      {"install output tail", [](const std::string& t) { return blender::installer::output_tail(t, ""); }},
      {"long report detail's start",
       [](const std::string& t) { return redact_for_report(t + std::string(20 * 1024, '.')); }},
  };
  std::map<std::string, std::map<std::string, Cell>> matrix;  // shape -> path -> cell
  std::size_t failures = 0, texts = 0;
  const auto keys = tests::secret_key_spellings();
  for (const auto& shape : shapes()) {
    for (const auto& key : keys) {
      for (const std::string separator : {": ", "=", " = "}) {
        for (const bool line_start : {true, false}) {
          const auto written = [&](const std::string& value) {
            return "server starting\n" + std::string(line_start ? "" : "login failed: ") + key + separator + value +
                   "\nlistening on 8080\ndone\n";
          };
          // The oracle: what the same path hides of the value written without its brackets (a
          // real flow: all of both secrets, where a plain value there is masked).
          const std::string plain_text = written(planted(unbracketed(shape.written)));
          const std::string text = written(planted(shape.written));
          if (shape.flow && !pieces_in(redact_secrets(plain_text)).empty()) continue;
          ++texts;
          const auto check = [&](const std::string& path, const std::string& out, const std::string& plain) {
            const std::vector<std::string> kept = shape.flow ? std::vector<std::string>{} : pieces_in(plain);
            Cell& cell = matrix[shape.name][path];
            ++cell.reads;
            bool sound = out.find("server starting") != std::string::npos &&
                         out.find("listening on 8080") != std::string::npos && out.find("done") != std::string::npos;
            for (const auto& piece : pieces_in(out)) {
              sound = sound && std::find(kept.begin(), kept.end(), piece) != kept.end();
            }
            if (shape.flow) sound = sound && (out.find("user:") != std::string::npos) == (shape.written.find("user:") != std::string::npos);
            if (sound) {
              ++cell.sound;
            } else if (++failures <= 12) {
              ADD_FAILURE() << shape.name << " / " << path << ", key " << key << "\n  text: "
                            << testing::PrintToString(text) << "\n  out:  " << testing::PrintToString(out)
                            << "\n  plain: " << testing::PrintToString(plain);
            }
          };
          for (const auto& [path, read] : paths) check(path, read(text), read(plain_text));
          const std::string plain_lines = by_lines(plain_text, 0);
          for (std::size_t split = 0; split < text.size(); ++split) {
            check("line reader, every split", by_lines(text, split), plain_lines);
          }
          if (key == keys.front() || key == "password" || key == "pwd") {
            check("MCP error-stream relay", relayed(text), relayed(plain_text));
            const auto long_record = [](const std::string& t) {
              return chain_record_text(t + std::string(kRecordScanLimit, 'x'), 16384);
            };
            check("long log record's start", long_record(text), long_record(plain_text));
          }
        }
      }
    }
  }
  std::printf("%zu key spellings x 3 separators x 2 places x %zu shapes: %zu texts\n", keys.size(), shapes().size(), texts);
  for (const auto& [shape, by_path] : matrix) {
    std::printf("  %s\n", shape.c_str());
    for (const auto& [path, cell] : by_path) {
      std::printf("    %-34s %6zu/%-6zu sound\n", path.c_str(), cell.sound, cell.reads);
      EXPECT_EQ(cell.sound, cell.reads) << shape << " / " << path;
    }
  }
  EXPECT_GT(texts, 0u);
  // The brackets stay as the start of what is masked.
  EXPECT_EQ(redact_secrets("password={PLAIN}hunter2\n").find("hunter2"), std::string::npos);
  EXPECT_EQ(redact_secrets("password: [x]Tr0ub4dor\n").find("Tr0ub"), std::string::npos);
  EXPECT_EQ(redact_secrets("password: {a} my pass phrase\n").find("phrase"), std::string::npos);
}

// An apostrophe inside a word of a flow collection under a secret key ("token: [user's key]")
// opens no string: the flow closes on its line, and the lines after it are logged as written, on
// the line reader at every split and through the real relay. A flow that never closes is held
// over a bounded count of lines, then masked: nothing tells its items from the lines after it, so
// the rest of the stream is masked (fail closed).
TEST(BracketedValuePaths, AnApostropheInsideAFlowHoldsBackNoLineAfterIt) {
  const std::vector<std::string> flows = {"[user's $S$]", "{note: it's $S$, pin: $T$}", "[$S$, b's, $T$]",
                                          "['it''s', $S$]", "[\"a'b\", $S$]", "[$S$,\n  o'clock, $T$]"};
  std::size_t texts = 0, reads = 0, failures = 0;
  const auto keys = tests::secret_key_spellings();
  for (const auto& key : keys) {
    for (const auto& flow : flows) {
      // Only where a flow there loses its plain scalars.
      if (!pieces_in(redact_secrets(key + ": " + planted("[$S$, $T$]") + "\n")).empty()) continue;
      ++texts;
      const std::string text = "server starting\n" + key + ": " + planted(flow) + "\nlistening on 8080\n" +
                               "user's guide at /doc\ndone\n";
      std::vector<std::string> outs;
      for (std::size_t split = 0; split < text.size(); ++split) outs.push_back(by_lines(text, split));
      if (key == keys.front() || key == "password" || key == "api_keys" || key == keys.back()) outs.push_back(relayed(text));
      for (const auto& out : outs) {
        ++reads;
        const bool sound = pieces_in(out).empty() && out.find("listening on 8080") != std::string::npos &&
                           out.find("user's guide at /doc") != std::string::npos && out.find("done") != std::string::npos;
        if (!sound && ++failures <= 12) {
          ADD_FAILURE() << "key " << key << "\n  text: " << testing::PrintToString(text)
                        << "\n  out:  " << testing::PrintToString(out);
        }
      }
    }
  }
  std::printf("an apostrophe inside a flow: %zu texts, %zu reads, %zu unsound\n", texts, reads, failures);
  EXPECT_GT(texts, 0u);
  EXPECT_EQ(failures, 0u);
  // A flow left open: every line after its first is masked, past the line bound too.
  std::string text = "api_keys: [" + planted("$S$") + ",\n";
  for (std::size_t i = 0; i < 2 * common::text::kFlowLineBound; ++i) text += "line " + std::to_string(i) + "\n";
  for (const std::size_t bound : {std::size_t{64}, common::text::kLineAssemblyBound}) {
    common::text::LineAssembler lines(&redact_secrets_in_part, bound);
    std::string out;
    const auto add = [&](std::string_view line) { (out += redact_secrets_in_part(line)) += '\n'; };
    lines.feed(text, add);
    lines.finish(add);
    EXPECT_TRUE(pieces_in(out).empty()) << out;
    EXPECT_EQ(out.find("\nline "), std::string::npos) << "bound " << bound << ": " << out.substr(out.size() > 400 ? out.size() - 400 : 0);
  }
  // The relay: the line after the flow is logged as written, at once.
  const std::string relayed_out = relayed("token: [user's key]\nserver ready on port 7000\n");
  EXPECT_NE(relayed_out.find("server ready on port 7000"), std::string::npos) << relayed_out;
}

// A flow collection opened after a secret key's "=" or "=>" and closed on a later line
// ("API_KEYS = [" then "  \"k1\"," then "]") is held by the line reader up to the line that closes
// it, as one after a ":" is: at every split, the line reader hides what the whole text's
// redaction (the model) hides, and the lines after it stay.
TEST(BracketedValuePaths, AFlowOverLinesAfterAnEqualsSignOrAnArrowIsHeldToItsClose) {
  const std::vector<std::string> flows = {"[\n  \"$S$\",\n  \"$T$\"\n]", "[\n  '$S$',\n  '$T$',\n]",
                                          "{\n  \"user\": \"$S$\",\n  \"pin\": \"$T$\"\n}"};
  std::size_t texts = 0, reads = 0, failures = 0;
  for (const auto& key : tests::secret_key_spellings()) {
    for (const std::string separator : {" = ", "=", " => "}) {
      for (const auto& flow : flows) {
        const std::string text = "server starting\n" + key + separator + planted(flow) + "\nuser_name: app\n";
        const std::vector<std::string> kept = pieces_in(redact_secrets(text));
        ++texts;
        for (std::size_t split = 0; split < text.size(); ++split) {
          const std::string out = by_lines(text, split);
          ++reads;
          bool sound = out.find("\nuser_name: app") != std::string::npos;
          for (const auto& piece : pieces_in(out)) sound = sound && std::find(kept.begin(), kept.end(), piece) != kept.end();
          if (!sound && ++failures <= 8) {
            ADD_FAILURE() << "text: " << testing::PrintToString(text) << "\n  out:  " << testing::PrintToString(out);
          }
        }
      }
    }
  }
  std::printf("a flow after \"=\" or \"=>\": %zu texts, %zu reads, %zu unsound\n", texts, reads, failures);
  EXPECT_EQ(failures, 0u);
}

// A YAML comment between a secret key and its value on the line below ("password: # rotated"
// then "  S3cret") leaves the value to that line, as a bare "password:" does: every key spelling ×
// comment (after the colon, after a tag, after an anchor) × the value's indentation, whole and
// through the line reader at every split; the model is the same path's reading of the text
// without the comment.
TEST(BracketedValuePaths, ACommentAfterTheKeyLeavesTheValueToTheLineBelow) {
  using Path = std::function<std::string(const std::string&)>;
  const std::vector<std::pair<std::string, Path>> paths = {
      {"whole text", [](const std::string& t) { return redact_secrets(t); }},
      {"failed start's answer", [](const std::string& t) { return mcp::quoted_failed_stderr(t, false); }},
  };
  std::size_t texts = 0, reads = 0, failures = 0, masked_models = 0;
  for (const auto& key : tests::secret_key_spellings()) {
    for (const std::string properties : {"", "!!str ", "&a "}) {
      for (const std::string indentation : {"  ", ""}) {
        const auto written = [&](const std::string& comment) {
          return "server starting\n" + key + ": " + properties + comment + "\n" + indentation + planted("$S$") +
                 "\nlistening on 8080\n";
        };
        const std::string text = written("# rotated");
        const std::string model_text = written("");
        if (pieces_in(redact_secrets(model_text)).empty()) ++masked_models;
        ++texts;
        const auto check = [&](const std::string& out, const std::string& model) {
          ++reads;
          const std::vector<std::string> kept = pieces_in(model);
          bool sound = out.find("listening on 8080") != std::string::npos;
          for (const auto& piece : pieces_in(out)) sound = sound && std::find(kept.begin(), kept.end(), piece) != kept.end();
          if (!sound && ++failures <= 8) {
            ADD_FAILURE() << "text: " << testing::PrintToString(text) << "\n  out:  " << testing::PrintToString(out)
                          << "\n  model: " << testing::PrintToString(model);
          }
        };
        for (const auto& [path, read] : paths) check(read(text), read(model_text));
        const std::string model_lines = by_lines(model_text, 0);
        for (std::size_t split = 0; split < text.size(); ++split) check(by_lines(text, split), model_lines);
      }
    }
  }
  std::printf("a comment after the key: %zu texts (%zu whose value the model masks), %zu reads, %zu unsound\n", texts,
              masked_models, reads, failures);
  EXPECT_GT(masked_models, 0u);
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace vellumo::core::logging
