// The secret forms of the redaction table whose match runs over line breaks — a login file's entry
// written over lines ("machine h" / "  login alice" / "  password S", "default" / "  login u" /
// "  password S"), a bearer header with its credential on the next line ("Authorization: Bearer"
// then the token), a provider's answer with the refused key on the next line ("Incorrect API key
// provided:" then the key) — leave the process on no path that reads a text by its lines or keeps
// its tail: the line reader at every split of the bytes, the MCP error-stream relay (split between
// two writes, and let go after a quiet time), a failed start's answer, Blender's install output
// tail and excerpt, a long record's scanned start and a report's redaction window (a head cut at
// every byte of the entry), the tail of a log (`redacted_tail`, the next start's snapshot of a
// companion log) at every tail size around the entry. Each form in its variants: indentation,
// CRLF line breaks, a blank line between its lines, the password quoted. The oracle: no piece of 5
// bytes of the secret in any output, and the lines around the entry that a path keeps (the model
// says which) stay as written. The words the reader reads the forms by are checked against the
// redaction itself: whatever a line leaves open to the lines below it, the reader holds, and the
// context it reads the next line behind masks what the whole text masks. The matrices are printed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/async/runtime.h"
#include "common/clock/clock.h"
#include "common/text/line_assembler.h"
#include "common/unique_fd/unique_fd.h"
#include "src/core/blender/installer/blender_installer.h"
#include "src/core/logging/field_redaction.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/logging/log_snapshots/log_snapshots.h"
#include "src/core/logging/record_chain/record_chain.h"
#include "src/core/logging/report_redaction.h"
#include "src/core/mcp/servers/mcp_servers.h"
#include "tests/src/core/logging/reader_paths.h"

namespace vellumo::core::logging {
namespace {

using reader_paths::by_lines;
using reader_paths::Cell;
using reader_paths::CellMatrix;
using reader_paths::print_and_expect_sound;
using reader_paths::SnapshotFolder;
using reader_paths::relayed;
using reader_paths::SeenLines;

constexpr std::string_view kSecret = "Zq8w7e6R5t4yUi3o";
constexpr std::string_view kBefore = "server starting";
constexpr std::string_view kAfter = "listening on 8080";
constexpr std::string_view kLast = "done";

// The first piece of 5 bytes of the secret found in `out`.
std::string leaked_piece(std::string_view out) {
  for (std::size_t at = 0; at + 5 <= kSecret.size(); ++at) {
    if (out.find(kSecret.substr(at, 5)) != std::string_view::npos) return std::string(kSecret.substr(at, 5));
  }
  return {};
}

// A form's lines; "$S$" stands for the secret, "$P$" for the password (the secret, or the secret
// in double quotes).
struct Form {
  std::string name;
  std::vector<std::string> lines;
  bool password = false;  // a login file's entry: its password may be quoted
};

std::vector<Form> forms() {
  return {
      {"entry, machine over three lines", {"machine api.example.com", "login alice", "password $P$"}, true},
      {"entry, login on the machine's line", {"machine api.example.com login alice", "password $P$"}, true},
      {"entry, every keyword", {"machine api.example.com", "login alice", "account acme", "port 443", "password $P$"}, true},
      {"entry, password below its keyword", {"machine api.example.com login alice password", "$P$"}, true},
      {"entry, machine alone", {"machine", "api.example.com", "password $P$"}, true},
      {"entry, default", {"default", "login anonymous", "password $P$"}, true},
      {"entry, default password", {"default", "password $P$"}, true},
      {"entry, longer than the hold",
       [] {
         std::vector<std::string> lines = {"machine api.example.com"};
         for (std::size_t i = 0; i < common::text::kOpenFormLineBound + 3; ++i) lines.push_back("login a" + std::to_string(i));
         lines.push_back("password $P$");
         return lines;
       }(),
       true},
      {"bearer, token below", {"Authorization: Bearer", "$S$"}},
      {"bearer, scheme and token below", {"Authorization:", "Bearer", "$S$"}},
      {"bearer, proxy header", {"Proxy-Authorization: Bearer", "$S$"}},
      {"basic, credentials below", {"Authorization: Basic", "$S$"}},
      {"refused key below", {"Incorrect API key provided:", "$S$. You can find your API key at https://example.com/keys."}},
  };
}

struct Variant {
  std::string indent;
  std::string line_break;
  bool blank_between = false;
  bool quoted = false;
  std::string name() const {
    std::string out = indent.empty() ? "flush" : indent == "\t" ? "tab" : "indented";
    out += line_break == "\r\n" ? ", CRLF" : ", LF";
    if (blank_between) out += ", blank lines";
    if (quoted) out += ", quoted";
    return out;
  }
};

std::vector<Variant> variants(const Form& form) {
  std::vector<Variant> out;
  for (const std::string indent : {"", "  ", "\t"}) {
    for (const std::string line_break : {"\n", "\r\n"}) {
      for (const bool blank : {false, true}) {
        for (const bool quoted : {false, true}) {
          if (quoted && !form.password) continue;
          out.push_back({indent, line_break, blank, quoted});
        }
      }
    }
  }
  return out;
}

struct Written {
  std::string text;
  std::size_t form_begin = 0;  // where the form's first line begins
  std::size_t form_end = 0;    // just after its last line's break
  std::size_t after = 0;       // where the line after it begins
};

// "server starting", the form, "listening on 8080", "done", each line ended by the variant's break.
Written written(const Form& form, const Variant& variant, std::string_view before_lines = "") {
  Written out;
  const std::string& br = variant.line_break;
  out.text = std::string(before_lines) + std::string(kBefore) + br;
  out.form_begin = out.text.size();
  for (std::size_t i = 0; i < form.lines.size(); ++i) {
    std::string line = form.lines[i];
    const std::string password = variant.quoted ? "\"" + std::string(kSecret) + "\"" : std::string(kSecret);
    for (auto at = line.find("$P$"); at != std::string::npos; at = line.find("$P$")) line.replace(at, 3, password);
    for (auto at = line.find("$S$"); at != std::string::npos; at = line.find("$S$")) line.replace(at, 3, kSecret);
    if (i > 0 && variant.blank_between) out.text += br;
    out.text += (i > 0 ? variant.indent : std::string()) + line + br;
  }
  out.form_end = out.text.size();
  out.after = out.text.size();
  out.text += std::string(kAfter) + br + std::string(kLast) + br;
  return out;
}

// Whether `out` holds `line` as a whole line (after a line feed or at its start, up to a line
// break or its end).
bool holds_line(std::string_view out, std::string_view line) {
  for (std::size_t at = out.find(line); at != std::string_view::npos; at = out.find(line, at + 1)) {
    const std::size_t end = at + line.size();
    if ((at == 0 || out[at - 1] == '\n' || out[at - 1] == ' ') && (end == out.size() || out[end] == '\n' || out[end] == '\r')) {
      return true;
    }
  }
  return false;
}

using Matrix = CellMatrix;  // form -> path -> cell

// Counts a read of a path: sound when no piece of the secret shows and every line the model keeps
// is there.
class Checker {
 public:
  explicit Checker(Matrix& matrix) : matrix_(matrix) {}
  void check(const std::string& row, const std::string& path, const std::string& text, const std::string& out,
             const std::vector<std::string_view>& kept, const std::string& where = "") {
    Cell& cell = matrix_[row][path];
    ++cell.reads;
    bool sound = leaked_piece(out).empty();
    for (const std::string_view line : kept) sound = sound && holds_line(out, line);
    if (sound) {
      ++cell.sound;
    } else if (++failures_ <= 16) {
      ADD_FAILURE() << row << " / " << path << where << "\n  text: " << testing::PrintToString(text)
                    << "\n  out:  " << testing::PrintToString(out);
    }
  }

 private:
  Matrix& matrix_;
  std::size_t failures_ = 0;
};

// What the MCP error-stream relay logs for `text` written into its pipe in two writes, the second
// after the relay has had time to read the first.
std::string relayed_in_two(const std::string& text, std::size_t split) {
  reader_paths::ChainedLog log;
  common::async::Runtime runtime(1);
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    const auto write_all = [&](std::string_view part) {
      while (!part.empty()) {
        const auto n = ::write(fds[1], part.data(), part.size());
        if (n <= 0) return;
        part.remove_prefix(static_cast<std::size_t>(n));
      }
    };
    write_all(std::string_view(text).substr(0, split));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    write_all(std::string_view(text).substr(split));
    ::close(fds[1]);
  });
  runtime.block_on(mcp::relay_mcp_stderr(runtime.executor(), "s", common::UniqueFd(fds[0])));
  writer.join();
  return log.text();
}

// The report texts' redaction as the program installs it once error capture runs.
std::string report_redaction(std::string_view text) { return redact_text(redact_report_text(redact_outgoing_text(text))); }

// Every form x variant on every path that reads a text by its lines, the reads split at every byte
// (the relay's two writes at every byte of the entry for each form's first variant), and a head
// cut at every byte of the entry.
TEST(SpreadFormPaths, AFormOverLinesLeavesOnNoLineReader) {
  Matrix matrix;
  Checker checker(matrix);
  std::size_t texts = 0;
  const std::vector<std::string_view> all = {kBefore, kAfter, kLast};
  set_report_redactor(&report_redaction);
  for (const Form& form : forms()) {
    bool first_variant = true;
    for (const Variant& variant : variants(form)) {
      const Written w = written(form, variant);
      const std::string& text = w.text;
      const std::string row = form.name;
      const std::string where = " (" + variant.name() + ")";
      ++texts;
      checker.check(row, "whole text", text, redact_secrets(text), all, where);
      for (std::size_t split = 0; split <= text.size(); ++split) {
        checker.check(row, "line reader, every split", text, by_lines(text, split), all,
                      where + ", split " + std::to_string(split));
      }
      if (first_variant) {
        for (std::size_t split = w.form_begin; split <= w.form_end; ++split) {
          checker.check(row, "MCP error relay, two writes", text, relayed_in_two(text, split), all,
                        where + ", split " + std::to_string(split));
        }
      } else {
        checker.check(row, "MCP error relay", text, relayed(text), all, where);
      }
      checker.check(row, "failed start's answer", text, mcp::quoted_failed_stderr(text, false), all, where);
      checker.check(row, "failed start's answer, read cut", text, mcp::quoted_failed_stderr(text, true), all, where);
      checker.check(row, "install output tail", text, blender::installer::output_tail(text, ""), all, where);
      checker.check(row, "install output tail, error stream", text, blender::installer::output_tail("", text), all, where);
      // The excerpt keeps the last lines only.
      checker.check(row, "install excerpt", text, blender::installer::output_excerpt(text), {kAfter, kLast}, where);
      // A record past the scan bound and a report's text past its redaction window: the form in
      // the start they read by lines.
      const std::string long_record = text + std::string(kRecordScanLimit, 'x');
      checker.check(row, "record past the scan bound", text, chain_record_text(long_record, 16384), all, where);
      const std::string long_report = text + std::string(20 * 1024, 'x');
      checker.check(row, "report text past its window", text, redact_for_report(long_report), all, where);
      // A head cut at every byte of the entry (the record's and the report's window end there).
      for (std::size_t cut = w.form_begin; cut <= w.form_end + 1; ++cut) {
        const std::string head = common::text::redacted_head(text, cut, &redact_secrets_in_part);
        checker.check(row, "head cut at every byte", text, head, {kBefore}, where + ", cut " + std::to_string(cut));
      }
      first_variant = false;
    }
  }
  set_report_redactor(nullptr);
  std::printf("%zu forms, %zu texts (indentation x line break x blank lines x quoting)\n", forms().size(), texts);
  print_and_expect_sound(matrix);
}


// Every form x variant, its log's tail at every size from one that keeps only the lines after the
// entry to one that keeps the line before it: read as the tail readers read it (with the lines
// before the tail to look back on), and from a file as the next start's snapshot reads it (for each
// form's first variants). The model keeps the lines after the entry that begin past the cut's
// line.
TEST(SpreadFormPaths, ATailCutInsideAFormOverLinesShowsNoPieceOfItsSecret) {
  Matrix matrix;
  Checker checker(matrix);
  const SnapshotFolder snapshots("spread-forms");
  std::size_t tails = 0;
  for (const Form& form : forms()) {
    std::size_t variant_index = 0;
    for (const Variant& variant : variants(form)) {
      const Written w = written(form, variant, std::string(200, 'y') + variant.line_break);
      const std::string& text = w.text;
      const std::size_t before_line = w.form_begin - kBefore.size() - variant.line_break.size();  // its start
      const std::string where = " (" + variant.name() + ")";
      for (std::size_t cut = before_line - 1; cut <= w.after; ++cut) {
        const std::size_t n = text.size() - cut;
        // The model: a line after the entry stays when it begins after the first line feed at or
        // after the cut (a tail that a label made longer is cut again at its start: the line
        // before the entry may lose its first bytes).
        const std::size_t first_feed = text.find('\n', cut);
        std::vector<std::string_view> kept = {kLast};
        if (first_feed < w.after) kept.push_back(kAfter);
        const std::string at = where + ", tail of " + std::to_string(n);
        ++tails;
        checker.check(form.name, "redacted tail", text, redacted_tail(text, n).value_or(""), kept, at);
        if (variant_index < 4) checker.check(form.name, "snapshot's companion log", text, snapshots.tail_of(text, n), kept, at);
      }
      ++variant_index;
    }
  }
  std::printf("%zu tail sizes over %zu forms\n", tails, forms().size());
  print_and_expect_sound(matrix);
}

// The words the reader reads the forms by, against the redaction itself: every sequence of up to
// three words of the forms' vocabulary (and of words around them), apart by a blank or a line
// break, and every line after it that may end a form. Where the whole text masks the secret of the
// next line and that line's own redaction does not, the reader holds the first line
// (`leaves_form_open`, or `holds_lines_below` of its last line) and shows nothing of the secret; where the reader reads the next line
// behind a form's context (`open_form_context`), that masks the secret too (masking more than the
// whole text is fail-safe: the cases are counted and shown).
TEST(SpreadFormPaths, WhatALineLeavesOpenIsWhatTheRedactionReadsOverItsBreak) {
  const std::vector<std::string> vocabulary = {"machine", "default", "login", "account", "port", "password",
                                               "h", "Authorization:", "Bearer", "Basic", "Proxy-Authorization:",
                                               "API", "key", "provided:", "note", "\"q r\""};
  const std::string s(kSecret);
  const std::vector<std::string> next_lines = {s,
                                               "  " + s,
                                               "password " + s,
                                               "  password " + s,
                                               "login u password " + s,
                                               "port 1 password " + s,
                                               "h password " + s,
                                               "Bearer " + s,
                                               "\n" + s,
                                               "u\npassword " + s,
                                               "\"" + s + "\" done"};
  std::vector<std::string> lines;
  for (const auto& a : vocabulary) {
    lines.push_back(a);
    for (const auto& b : vocabulary) {
      for (const std::string gap : {" ", "\n"}) {
        lines.push_back(a + gap + b);
        for (const auto& c : vocabulary) {
          for (const std::string second_gap : {" ", "\n"}) lines.push_back(a + gap + b + second_gap + c);
        }
      }
    }
  }
  std::size_t pairs = 0, opened = 0, held_for = 0, context_masks = 0, over = 0, failures = 0;
  for (const auto& line : lines) {
    const std::string_view last_line = std::string_view(line).substr(line.rfind('\n') + 1);
    const bool holds = common::text::leaves_form_open(line) || common::text::holds_lines_below(last_line);
    const std::string context = common::text::open_form_context(line);
    if (!context.empty()) ++opened;
    if (!context.empty() && (!holds || !common::text::leaves_form_open(context))) {
      if (++failures <= 12) ADD_FAILURE() << "context of " << testing::PrintToString(line) << ": " << context;
    }
    for (const auto& next : next_lines) {
      ++pairs;
      const std::string text = line + "\n" + next + "\n";
      const bool whole_masks = leaked_piece(redact_secrets(text)).empty();
      const bool alone_masks = leaked_piece(redact_secrets(next)).empty();
      if (whole_masks && !alone_masks) {
        ++held_for;
        const std::string out = by_lines(text, 0);
        if ((!holds || !leaked_piece(out).empty()) && ++failures <= 12) {
          ADD_FAILURE() << "the reader shows the secret the whole text masks\n  text: " << testing::PrintToString(text)
                        << "\n  out:  " << testing::PrintToString(out);
        }
      }
      if (context.empty()) continue;
      const bool behind_masks = leaked_piece(redact_secrets(context + "\n" + next)).empty();
      if (whole_masks && !behind_masks && ++failures <= 12) {
        ADD_FAILURE() << "the context " << testing::PrintToString(context) << " of " << testing::PrintToString(line)
                      << " does not mask " << testing::PrintToString(next);
      }
      if (behind_masks && !whole_masks && !alone_masks && ++over <= 8) {
        // More than the whole text masks: fail-safe, shown.
        std::printf("  masked behind %s, kept after %s: %s\n", testing::PrintToString(context).c_str(),
                    testing::PrintToString(line).c_str(), testing::PrintToString(next).c_str());
      }
      if (behind_masks && !alone_masks) ++context_masks;
    }
  }
  std::printf("%zu texts x %zu next lines = %zu pairs: %zu texts leave a form open, %zu pairs need them held,\n"
              "%zu next lines masked behind a context, %zu of them more than the whole text masks; %zu unsound\n",
              lines.size(), next_lines.size(), pairs, opened, held_for, context_masks, over, failures);
  EXPECT_EQ(failures, 0u);
}

// A form's lines held, then a line that opens a hold of another kind (a quoted scalar or a flow
// under a secret key, a private key, a secret element): the form's lines go on, redacted as one,
// and the other is held in its turn, its secret masked up to its end, at every split; the line
// after it stays.
TEST(SpreadFormPaths, AFormsHeldLinesGiveWayToAHoldOfAnotherKind) {
  const std::string s(kSecret);
  const std::vector<std::string> texts = {
      "start\nmachine db1\npassword: \"" + s + "\n  more " + s + "\"\nafter\n",
      "start\nmachine db1 login\napi_keys: [" + s + ",\n  " + s + "]\nafter\n",
      "start\nAuthorization: Bearer\n-----BEGIN PRIVATE KEY-----\n" + s + "\n-----END PRIVATE KEY-----\nafter\n",
      "start\ndefault\n<Password>\n" + s + "\n</Password>\nafter\n",
      "start\nIncorrect API key provided:\ntoken: '" + s + "\n  " + s + "'\nafter\n",
  };
  std::size_t reads = 0, failures = 0;
  for (const auto& text : texts) {
    for (std::size_t split = 0; split <= text.size(); ++split) {
      const std::string out = by_lines(text, split);
      ++reads;
      if ((!leaked_piece(out).empty() || !holds_line(out, "after") || !out.starts_with("start\n")) && ++failures <= 8) {
        ADD_FAILURE() << "split " << split << "\n  text: " << testing::PrintToString(text)
                      << "\n  out:  " << testing::PrintToString(out);
      }
    }
  }
  std::printf("%zu texts at every split: %zu reads, %zu unsound\n", texts.size(), reads, failures);
  EXPECT_EQ(failures, 0u);
}

// A server that logs an entry's first lines and goes quiet before its password's line: once the
// relay's clock passes the lapse, the held lines are logged (redacted as one) without the stream
// going on, and the password the server writes after them is still masked, read behind the
// entry's context; the lines after it are logged as written.
TEST(SpreadFormPaths, TheRelayLetsHeldLinesOfAFormGoWhenTheStreamGoesQuiet) {
  for (const Form& form : forms()) {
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
    std::thread relay(
        [&] { runtime.block_on(mcp::relay_mcp_stderr(runtime.executor(), "s", common::UniqueFd(fds[0]), clock)); });
    const auto write_text = [&](std::string_view text) {
      EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    const Written w = written(form, Variant{"  ", "\n"});
    const std::size_t last_line = w.text.rfind('\n', w.form_end - 2) + 1;  // the secret's line
    write_text(w.text.substr(0, last_line));
    // The first of the form's lines shows once the held lines are let go.
    const std::string first_word = form.lines[0].substr(0, form.lines[0].find(' '));
    bool released = false;
    for (int i = 0; i < 2000 && !released; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      clock.advance(mcp::kStderrQuoteLapse);
      released = seen->text().find(first_word) != std::string::npos;
    }
    const std::string quiet = seen->text();
    write_text(w.text.substr(last_line));
    ::close(fds[1]);
    relay.join();
    const std::string out = seen->text();
    spdlog::set_default_logger(previous);
    EXPECT_TRUE(released) << form.name << ": the held lines stayed held while the stream was quiet: " << quiet;
    EXPECT_EQ(leaked_piece(out), "") << form.name << "\n" << out;
    EXPECT_NE(out.find(kBefore), std::string::npos) << out;
    EXPECT_NE(out.find("] listening on 8080\n[mcp-stderr:s] done\n"), std::string::npos) << out;
    std::printf("%-40s logged while quiet: %s\n", form.name.c_str(), testing::PrintToString(quiet.substr(quiet.find('\n') + 1)).c_str());
  }
}

}  // namespace
}  // namespace vellumo::core::logging
