// The cut and split matrix: every secret form of the redaction tables (the generated URL and
// proxy spellings, the secret-named fields, the header forms servers echo and the further shapes a
// field or a credential header stands in, the sample of each row of the secret forms' table)
// through every path
// of the program that cuts or splits an outward text — the log line cap and the scan bound of a
// record, the breadcrumb, a report's detail and its redaction window, the 600-byte body cut, the
// error page's scan bound and cut, the reason phrase, an MCP server's error stream split between
// reads and cut past the line bound, a child's output cut at a captured run's cap, Blender's
// install output tail and excerpt, the next start's snapshot tail of a companion log, the
// connectivity probe's trigger, the local server's unmatched route and denied Blender origin, a
// relayed close reason and error text, an installer event's preview — with the cut or split at every position from before the secret's
// first byte to after its last (a position a short cut cannot reach while keeping the text's
// start is told apart). The model says what comes out: no piece of 5 bytes or more of any
// planted secret, and the words the cut does not reach (a marker at the kept end) still there.
// The matrix is printed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/text/line_assembler.h"
#include "src/core/auth/error_page.h"
#include "src/core/auth/response_redaction.h"
#include "src/core/blender/installer/blender_installer.h"
#include "src/core/blender/process/blender_process.h"
#include "src/core/downloads/tasks/download_task.h"
#include "src/core/logging/connectivity_probe/connectivity_probe.h"
#include "src/core/logging/error_reports/log_bridge.h"
#include "src/core/logging/field_redaction.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/logging/log_snapshots/log_snapshots.h"
#include "tests/src/core/logging/reader_paths.h"
#include "src/core/logging/record_chain/record_chain.h"
#include "src/core/logging/report_redaction.h"
#include "src/core/server/blender_route.h"
#include "src/core/server/dispatcher.h"
#include "src/core/server/model_relay/upstream_ws_request.h"
#include "src/core/server/model_relay/ws_relay_stats.h"
#include "src/core/updater/probe_text.h"
#include "tests/src/core/logging/secret_spellings.h"

namespace vellumo::core::logging {
namespace {

using reader_paths::SnapshotFolder;

namespace table = tests::secret_spellings;

constexpr std::size_t kLineLimit = 16384;       // the process logger's line cap
constexpr std::size_t kTailCharacters = 2000;   // what Blender's install output tail keeps
constexpr std::size_t kExcerptCharacters = 400; // and its excerpt in an answer
constexpr std::size_t kForcedCutBound = 512;    // an assembler's bound, as the default's 64 KiB
constexpr std::size_t kCaptureCap = 1024;       // a captured run's cap, as the default's 1 MiB
constexpr std::string_view kHead = "KEEPHEAD";
constexpr std::string_view kTail = "KEEPTAIL";

struct Form {
  std::string kind;  // "url" or "field"
  std::string name;
  std::string written;
  std::vector<std::string> secrets;
  std::size_t span_begin = 0;  // the secrets' extent in `written`
  std::size_t span_end = 0;
};

std::vector<Form> forms() {
  std::vector<Form> all;
  const auto add = [&](std::string kind, std::string name, std::string written, std::vector<std::string> secrets) {
    Form form{std::move(kind), std::move(name), std::move(written), std::move(secrets)};
    form.span_begin = form.written.size();
    for (const auto& secret : form.secrets) {
      const auto at = form.written.find(secret);
      if (at == std::string::npos) continue;
      form.span_begin = std::min(form.span_begin, at);
      form.span_end = std::max(form.span_end, at + secret.size());
    }
    if (form.span_end > form.span_begin) all.push_back(std::move(form));
  };
  for (const auto& row : table::covering_spellings("127.0.0.1:9", "[::1]:9")) add("url", row.name, row.written, row.secrets);
  for (const auto& field : table::secret_fields("m")) add("field", field.name, field.written, {field.secret});
  // A private key written over several lines (as a program prints one it could not load): its
  // body lines are the secrets.
  const std::vector<std::string> body = {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSj", "AgEAAoIBAQC7Zq9sEcReTbOdYw8e7r6t5y4u3i2",
                                         "Kq2Zt9Lm4Np7Rs1Vw3Xy6Ab8Cd0Ef5Gh=="};
  add("key", "private key over lines",
      "-----BEGIN PRIVATE KEY-----\n" + body[0] + "\n" + body[1] + "\n" + body[2] + "\n-----END PRIVATE KEY-----", body);
  // The same body in the SSH2 form and in a PuTTY key file.
  add("key", "SSH2 private key over lines",
      "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"rsa-key\"\n" + body[0] + "\n" + body[1] + "\n" + body[2] +
          "\n---- END SSH2 ENCRYPTED PRIVATE KEY ----",
      body);
  add("key", "PuTTY key file's private lines",
      "PuTTY-User-Key-File-3: ssh-rsa\nPublic-Lines: 1\nAAAAB3NzaC1yc2EAAAADAQABAAAAgQC\nPrivate-Lines: 3\n" + body[0] +
          "\n" + body[1] + "\n" + body[2] + "\nPrivate-MAC: 2b5c0e8f",
      body);
  // A PEM private key written in Base64 whole, as a kubeconfig holds one (past the Base64 of its
  // "-----BEGIN ", which every such text begins with).
  const std::string encoded = "LS0tLS1CRUdJTiBSU0EgUFJJVkFURSBLRVktLS0tLQpNSUlFcEFJQkFBS0NBUUVBenE4dzdlNnI1dDR5Ci0tLS0tRU5E"
                              "IFJTQSBQUklWQVRFIEtFWS0tLS0tCg==";
  add("key", "Base64 PEM private key", "users:\n- name: ci\n  user:\n    client-key-data: " + encoded + "\n",
      {encoded.substr(20)});
  // Every form of the secret forms' table, by its sample (its secret the part that must not survive).
  for (const SecretForm& form : secret_forms()) {
    add("form", std::string(form.label) + " sample", std::string(form.sample), {std::string(form.secret)});
  }
  return all;
}

// The first piece of 5 bytes or more of a secret found in `out` (a shorter secret counts whole).
std::string leaked_piece(std::string_view out, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.size() < 5) {
      if (out.find(secret) != std::string_view::npos) return secret;
      continue;
    }
    for (std::size_t at = 0; at + 5 <= secret.size(); ++at) {
      if (out.find(secret.substr(at, 5)) != std::string_view::npos) return secret.substr(at, 5);
    }
  }
  return {};
}

// Whether a cut `cut` bytes from the text's start (or characters from its end) can fall `shift`
// bytes into the secrets' extent with the markers and a blank around the form kept.
bool reaches(const Form& form, std::size_t cut, long shift, bool from_end) {
  const std::size_t at = form.span_begin + static_cast<std::size_t>(shift + 1) - 1;
  if (!from_end) return cut >= at + kHead.size() + 2;
  return cut >= form.written.size() - at + kTail.size() + 3;
}

// "KEEPHEAD <pad> <form> <after> KEEPTAIL", the pad chosen so that byte `cut` of the text falls
// `shift` bytes into the secrets' extent (a head cut); `from_end` places it that many characters
// before the end instead (a tail cut).
std::string placed(const Form& form, std::size_t cut, long shift, bool from_end, char pad_char = 'p') {
  const std::size_t at = form.span_begin + static_cast<std::size_t>(shift + 1) - 1;
  if (!reaches(form, cut, shift, from_end)) throw std::logic_error("no room for the form");
  if (!from_end) {
    const std::size_t before = kHead.size() + 1;
    const std::size_t pad = cut - at - before - 1;
    return std::string(kHead) + " " + std::string(pad, pad_char) + " " + form.written + " " + std::string(kTail);
  }
  // The kept end begins `cut` characters before the end: at the secret's byte `at`. A carriage
  // return within the line ends a header line's value before the marker.
  const std::size_t after = cut - (form.written.size() - at) - std::string(kTail).size() - 3;
  return std::string(kHead) + " " + form.written + "\r " + std::string(after, pad_char) + " " + std::string(kTail);
}

struct Path {
  std::string name;
  bool keeps_head;  // which marker the model expects
  std::function<std::string(const Form&, long shift)> run;
  // Where its cut falls (bytes from the start, or characters from the end), so that the positions
  // it cannot reach are told apart; 0 for a split that reaches every position.
  std::size_t cut = 0;
  bool from_end = false;
};

std::string stream_lines(const std::string& text, const std::vector<std::size_t>& splits, std::size_t bound) {
  common::text::LineAssembler assembler(&redact_secrets, bound);
  std::string out;
  const auto log = [&](std::string_view line) { out += chain_record_text("[mcp-stderr:s] " + std::string(line), kLineLimit) + "\n"; };
  std::size_t from = 0;
  for (const std::size_t split : splits) {
    assembler.feed(std::string_view(text).substr(from, split - from), log);
    from = split;
  }
  assembler.feed(std::string_view(text).substr(from), log);
  assembler.finish(log);
  return out;
}

// A pad that the redaction shrinks to a few bytes a piece (URLs with user-infos of
// `user_info` bytes), so that a scan bound lies within what the cut after it shows.
std::string shrinking_pad(std::size_t size, std::size_t user_info = 100) {
  const std::string piece = "http://u:" + std::string(user_info, 'x') + "@h ";
  std::string pad;
  while (pad.size() + piece.size() <= size) pad += piece;
  pad += std::string(size - pad.size(), 'q');
  return pad;
}

// A head-cut text (`placed`) whose pad between the head marker and the form is a shrinking one.
std::string with_shrinking_pad(std::string text, std::size_t user_info = 100) {
  const std::size_t pad_begin = kHead.size() + 1;
  const std::size_t pad_size = text.find(' ', pad_begin) - pad_begin;
  text.replace(pad_begin, pad_size, shrinking_pad(pad_size, user_info));
  return text;
}

// The report texts' redaction as the program installs it once error capture runs.
std::string report_redaction(std::string_view text) { return redact_text(redact_report_text(redact_outgoing_text(text))); }

// What the program writes outward while a row runs: the process logger as the program builds it
// (one chain head redacting every record whole, then the line cap, in front of the file) and the
// handled reports (message, tags and extras), with the reports' redaction installed.
class Outward {
 public:
  Outward() : previous_(spdlog::default_logger()) {
    auto file = std::make_shared<spdlog::sinks::ostream_sink_st>(log_);
    file->set_pattern("%v");
    auto chain = std::make_shared<RecordChain>(std::vector<spdlog::sink_ptr>{file}, kLineLimit);
    auto logger = std::make_shared<spdlog::logger>("app", chain);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    set_report_redactor(&report_redaction);
  }
  ~Outward() {
    spdlog::set_default_logger(previous_);
    set_report_redactor(nullptr);
  }
  Outward(const Outward&) = delete;
  Outward& operator=(const Outward&) = delete;

  // Everything written since the last call.
  std::string take() {
    spdlog::default_logger()->flush();
    std::string out = log_.str();
    log_.str({});
    for (const auto& event : reports_.events()) {
      out += event.message + "\n";
      for (const auto& [key, value] : event.tags) out += key + "=" + value + "\n";
      for (const auto& [key, value] : event.extras) out += key + "=" + value + "\n";
    }
    reports_.sink().clear();
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::ostringstream log_;
  ScopedRecordingSink reports_;
};


constexpr std::size_t kSnapshotTail = 4096;
constexpr std::size_t kReportTextLimit = 1000;     // what a report keeps of a text
constexpr std::size_t kReportWindow = 16 * 1024;  // what a report text's redaction looks at

std::vector<Path> paths(Outward& outward, const SnapshotFolder& snapshots) {
  return {
      {"line cap", true, [](const Form& f, long s) { return chain_record_text(placed(f, kLineLimit, s, false), kLineLimit); }},
      {"breadcrumb", true,
       [](const Form& f, long s) {
         return error_reports::breadcrumb_message(chain_record_text(placed(f, error_reports::kBreadcrumbMessageLimit, s, false), kLineLimit));
       }},
      {"body cut", true, [](const Form& f, long s) { return auth::redact_response_body(placed(f, auth::kRedactedBodyLimit, s, false)); }},
      {"page cut", true, [](const Form& f, long s) { return auth::redact_error_page(placed(f, auth::kRedactedBodyLimit, s, false)); }},
      {"page scan bound", true,
       [](const Form& f, long s) {
         // The pad between the head marker and the form shrinks under the redaction.
         return auth::redact_error_page(with_shrinking_pad(placed(f, auth::kErrorPageScanLimit, s, false)));
       }},
      {"reason phrase", true, [](const Form& f, long s) { return downloads::download_peer_text(placed(f, downloads::kPeerTextLimit, s, false)); }},
      {"error stream reads", true,
       [](const Form& f, long s) {
         // Split between two reads at that byte.
         const std::string text = std::string(kHead) + " " + f.written + " " + std::string(kTail) + "\n";
         const std::size_t split = kHead.size() + 1 + f.span_begin + static_cast<std::size_t>(s + 1) - 1;
         return stream_lines(text, {split}, common::text::kLineAssemblyBound);
       }},
      {"error stream bound", true,
       [](const Form& f, long s) { return stream_lines(placed(f, kForcedCutBound, s, false) + "\n", {}, kForcedCutBound); }},
      {"captured output cap", true,
       [](const Form& f, long s) {
         // A child's output captured within its cap, what the install's tail and excerpt show of
         // it: read whole, or (odd shifts) a read that fills the cap exactly and one the cap cuts
         // at its start.
         const std::string text = placed(f, kCaptureCap, s, false) + "\n";
         std::string captured;
         bool cut = false;
         if (s % 2 == 0) {
           blender::process::append_captured(captured, cut, text, kCaptureCap);
         } else {
           blender::process::append_captured(captured, cut, std::string_view(text).substr(0, kCaptureCap), kCaptureCap);
           blender::process::append_captured(captured, cut, std::string_view(text).substr(kCaptureCap), kCaptureCap);
         }
         return blender::installer::output_tail(captured, "") + "\n" + blender::installer::output_excerpt(captured);
       },
       kCaptureCap},
      {"install output tail", false,
       [](const Form& f, long s) { return blender::installer::output_tail(placed(f, kTailCharacters, s, true), ""); }},
      {"install excerpt", false,
       [](const Form& f, long s) { return blender::installer::output_excerpt(placed(f, kExcerptCharacters - 1, s, true)); }},
      {"record scan bound", true,
       [](const Form& f, long s) {
         // Only a shrinking pad brings the bound within the line cap.
         return chain_record_text(with_shrinking_pad(placed(f, kRecordScanLimit, s, false), 4000), kLineLimit);
       }},
      {"report detail", true,
       [&outward](const Form& f, long s) {
         report_handled_error("matrix", "row", placed(f, kReportTextLimit, s, false));
         return outward.take();
       }},
      {"report window", true,
       [&outward](const Form& f, long s) {
         report_handled_error("matrix", "row", with_shrinking_pad(placed(f, kReportWindow, s, false), 1000));
         return outward.take();
       }},
      {"snapshot tail", false,
       [&snapshots](const Form& f, long s) {
         // The tail begins after the first line feed it holds: the marker on the next line stays.
         const std::string ending = "\n" + std::string(kTail) + "\n";
         const std::string text = std::string(1000, 'y') + "\n" + placed(f, kSnapshotTail - ending.size(), s, true) + ending;
         return snapshots.tail_of(text, kSnapshotTail);
       }},
      {"probe trigger", true,
       [](const Form& f, long s) {
         const std::string trigger = placed(f, connectivity_probe::kTriggerChars, s, false);
         return chain_record_text(connectivity_probe::probe_line(trigger, "https://gate.example/health", "ok", "ok"), kLineLimit);
       },
       connectivity_probe::kTriggerChars},
      {"unmatched route", true,
       [&outward](const Form& f, long s) {
         server::detail::reset_unmatched_routes();
         server::report_unmatched_route("GET", placed(f, server::kUnmatchedRouteTextLimit - 4, s, false));
         return outward.take();
       },
       server::kUnmatchedRouteTextLimit - 4},
      {"denied origin", true,
       [&outward](const Form& f, long s) {
         server::detail::reset_denied_origins();
         server::warn_blender_cors_denied(placed(f, server::kDeniedOriginTextLimit, s, false));
         return outward.take();
       },
       server::kDeniedOriginTextLimit},
      {"close reason", true,
       [](const Form& f, long s) {
         namespace relay = server::model_relay;
         relay::WsLegStats leg;
         relay::ws_leg_count(leg, relay::WsMessage{relay::WsMessage::Kind::close, "",
                                                   relay::CloseFrame{4000, placed(f, relay::kCloseReasonLogLimit, s, false)}});
         return chain_record_text(leg.close_reason.value_or(""), kLineLimit);
       },
       server::model_relay::kCloseReasonLogLimit},
      {"relay error text", true,
       [](const Form& f, long s) { return server::model_relay::error_text_200(placed(f, 200, s, false)); }, 200},
      {"installer preview", true,
       [](const Form& f, long s) {
         const std::string text = "Event[0]:\n  Source: Vellumo\n  Description:\n  " +
                                  placed(f, updater::kEventPreviewChars, s, false) + "\n";
         const auto events = updater::installer_events(text);
         return events.empty() ? std::string() : events[0].message_preview;
       },
       updater::kEventPreviewChars},
  };
}

TEST(CutMatrix, NoPieceOfAPlantedSecretSurvivesAnyCutOrSplit) {
  const auto all_forms = forms();
  Outward outward;
  const SnapshotFolder snapshots("cut-matrix");
  const auto all_paths = paths(outward, snapshots);
  // path -> form kind -> (clean, all)
  std::map<std::string, std::map<std::string, std::pair<std::size_t, std::size_t>>> matrix;
  // path -> positions its cut cannot reach with the text's start kept
  std::map<std::string, std::size_t> unreached;
  std::size_t failures = 0;
  for (const auto& path : all_paths) {
    for (const auto& form : all_forms) {
      const long extent = static_cast<long>(form.span_end - form.span_begin);
      for (long shift = -1; shift <= extent + 1; ++shift) {
        if (path.cut > 0 && !reaches(form, path.cut, shift, path.from_end)) {
          ++unreached[path.name];
          continue;
        }
        const std::string out = path.run(form, shift);
        const std::string piece = leaked_piece(out, form.secrets);
        const bool kept = out.find(path.keeps_head ? kHead : kTail) != std::string::npos;
        auto& cell = matrix[path.name][form.kind];
        ++cell.second;
        if (piece.empty() && kept) {
          ++cell.first;
        } else if (++failures <= 25) {
          ADD_FAILURE() << path.name << " / " << form.name << " / cut " << shift << " into the secret: "
                        << (piece.empty() ? "the kept marker is gone" : "leaks \"" + piece + "\"") << "\n  "
                        << form.written << "\n  out: ..." << out.substr(out.size() > 300 ? out.size() - 300 : 0);
        }
      }
    }
  }
  EXPECT_EQ(failures, 0u);
  std::map<std::string, std::size_t> kinds;
  for (const auto& form : all_forms) ++kinds[form.kind];
  std::printf("%zu secret forms (%zu URL and proxy spellings, %zu fields and header forms, %zu private key over lines, "
              "%zu samples of the secret forms' table) x %zu paths x every cut position over the secrets:\n",
              all_forms.size(), kinds["url"], kinds["field"], kinds["key"], kinds["form"], all_paths.size());
  for (const auto& [path, kinds] : matrix) {
    std::printf("  %-20s", path.c_str());
    for (const auto& [kind, cell] : kinds) std::printf("  %s %zu/%zu clean", kind.c_str(), cell.first, cell.second);
    if (const auto it = unreached.find(path); it != unreached.end()) std::printf("  (%zu positions past its cut)", it->second);
    std::printf("\n");
  }
}

// The matrix above places each cut from one byte before a secret on, and its error-stream path
// cuts a line at the assembler's bound, where the whole line (shorter than twice the bound) is
// still redacted at once. A line longer than twice the bound is cut before it is redacted, and the
// cut may fall anywhere in a form: inside a field's key or its separator, inside a header's name,
// inside a private key's BEGIN line. Here the window's cut falls at every byte of every form,
// from its first byte to past its secrets' last.
TEST(CutMatrix, AForcedCutAtAnyByteOfAFormLeavesNoPieceOfItsSecret) {
  constexpr std::size_t kWindow = 2 * kForcedCutBound;  // what the assembler redacts at once
  std::map<std::string, std::pair<std::size_t, std::size_t>> matrix;  // kind / where -> (clean, all)
  std::size_t failures = 0;
  for (const auto& form : forms()) {
    for (std::size_t into = 0; into <= form.span_end + 1 && into <= form.written.size(); ++into) {
      // Byte `kWindow` of the line is byte `into` of the form.
      const std::string head = std::string(kHead) + " ";
      const std::string line = head + std::string(kWindow - into - head.size() - 1, 'p') + " " + form.written + " " +
                               std::string(kTail) + "\n";
      const std::string out = stream_lines(line, {}, kForcedCutBound);
      const std::string piece = leaked_piece(out, form.secrets);
      const bool kept = out.find(kHead) != std::string::npos;
      auto& cell = matrix[form.kind + (into < form.span_begin ? ", cut before the secret" : ", cut in or after it")];
      ++cell.second;
      if (piece.empty() && kept) {
        ++cell.first;
      } else if (++failures <= 12) {
        ADD_FAILURE() << form.name << " / window cut " << into << " bytes into the form: "
                      << (piece.empty() ? "the kept marker is gone" : "leaks \"" + piece + "\"") << "\n  "
                      << form.written << "\n  out: ..." << out.substr(out.size() > 120 ? out.size() - 120 : 0);
      }
    }
  }
  std::printf("a window cut (every %zu bytes) at every byte of every form:\n", kWindow);
  for (const auto& [where, cell] : matrix) std::printf("  %-36s %zu/%zu clean\n", where.c_str(), cell.first, cell.second);
  EXPECT_EQ(failures, 0u);
}

// A line reader hands on a text by its lines; a value its key's line leaves to the next line
// (a YAML value, a folded header) is one the redaction masks when it sees the text whole. The
// model: the whole text's redaction keeps no piece of any secret (a text it keeps one of is a
// failure in its own right), and every text keeps none through the error stream's reader either,
// whatever the reads. The fixed texts, then the generated spellings of a value below its key
// (each key, separator and block indicator once; a value of one line or several).
TEST(CutMatrix, AValueOnTheLineAfterItsKeyIsMaskedByTheLineReaderAsInTheWholeText) {
  std::vector<std::pair<std::string, std::vector<std::string>>> texts = {
      {"password:\n  zpw5Tq9Lm2Xc\nnext\n", {"zpw5Tq9Lm2Xc"}},
      {"password: |\n  zpw6Tq9Lm2Xc\nnext\n", {"zpw6Tq9Lm2Xc"}},
      {"db:\r\n  password: >-\r\n    zpw7Tq9Lm2Xc\r\nnext\n", {"zpw7Tq9Lm2Xc"}},
      {"X-Auth-Token:\n zpw8Tq9Lm2Xc\nnext\n", {"zpw8Tq9Lm2Xc"}},
      {"\"api_key\" :\n  zpw9Tq9Lm2Xc\nnext\n", {"zpw9Tq9Lm2Xc"}},
  };
  const std::size_t fixed = texts.size();
  for (const auto& row : table::next_line_values(true)) texts.emplace_back(row.written, row.secrets);
  std::size_t clean = 0, all = 0, whole_clean = 0;
  for (const auto& [text, secrets] : texts) {
    const std::string whole = redact_secrets(text);
    if (leaked_piece(whole, secrets).empty()) {
      ++whole_clean;
    } else {
      ADD_FAILURE() << "kept by the whole text's redaction: " << whole;
    }
    // Read whole, then split in two reads at every byte.
    for (std::size_t split = 0; split <= text.size(); ++split) {
      const std::string out = stream_lines(text, split == 0 ? std::vector<std::size_t>{} : std::vector<std::size_t>{split},
                                           common::text::kLineAssemblyBound);
      ++all;
      if (leaked_piece(out, secrets).empty()) {
        ++clean;
      } else if (all - clean <= 5) {
        ADD_FAILURE() << "split at " << split << ", whole: " << whole << "\n  by lines: " << out;
      }
    }
  }
  EXPECT_EQ(clean, all);
  EXPECT_EQ(whole_clean, texts.size());
  std::printf("a value on the line after its key (%zu fixed texts, %zu generated): whole %zu/%zu clean, "
              "by lines at every split %zu/%zu clean\n",
              fixed, texts.size() - fixed, whole_clean, texts.size(), clean, all);
  EXPECT_GT(all, 0u);
}

// The next start's snapshot keeps the end of a companion log from after its first line feed; a
// value on the line after its key ("password:" then the value, as YAML writes it) is masked when
// the file is redacted whole, and must stay masked when the tail's cut falls in its key's line.
// Also below blank lines (however they break) and indented by a tab under spaces.
TEST(CutMatrix, ASnapshotTailCutInAKeysLineMasksTheValueOnTheNextLine) {
  const SnapshotFolder snapshots("cut-matrix");
  const std::string secret = "zq4Vb9Lm2Xc7Tk";
  const std::string ending = std::string(kTail) + "\n";
  std::size_t clean = 0, all = 0;
  for (const std::string& form : {"db:\n  password:\n    " + secret + "\n  user: app\n",
                                  "db:\n  password:\n\n    " + secret + "\n  user: app\n",
                                  "db:\r\n  password:\r\n\r\n \r\n" + secret + "\r\n  user: app\r\n",
                                  "db:\n  api_key:\n\t" + secret + "\n  user: app\n"}) {
    ASSERT_EQ(redact_secrets(form).find(secret), std::string::npos) << form;  // the model: masked whole
    const std::size_t key_line = form.find(form.find("  password:") != std::string::npos ? "  password:" : "  api_key:");
    for (std::size_t into = key_line; into <= form.find(secret); ++into) {
      // The tail begins `into` bytes into the form.
      const std::size_t kept = form.size() - into + ending.size();
      const std::string text = std::string(kSnapshotTail, 'y') + "\n" + std::string(200, 'y') + "\n" + form + ending;
      const std::string out = snapshots.tail_of(text, kept);
      ++all;
      if (leaked_piece(out, {secret}).empty()) {
        ++clean;
      } else {
        ADD_FAILURE() << "tail from byte " << into << " of the form: " << out;
      }
    }
  }
  std::printf("snapshot tail cut in a key's line, its value on the next: %zu/%zu clean\n", clean, all);
}

// The same for a value below its key over several lines (a YAML block, a value on the next
// indented lines): the tail's cut falls at every byte from the key's line to the sibling after
// the value, in the key's line or in any of the value's lines. The model: what the file's whole
// redaction masks, no line of the tail shows (how many tails keep the sibling's line is printed:
// one the cut falls next to may be masked with the value). The generated spellings, each key,
// separator and indicator once.
TEST(CutMatrix, ASnapshotTailCutInAValueBelowItsKeyMasksEveryLineOfTheValue) {
  const SnapshotFolder snapshots("cut-matrix");
  const std::string ending = std::string(kTail) + "\n";
  std::size_t clean = 0, all = 0, with_sibling = 0;
  for (const auto& row : table::next_line_values(true)) {
    ASSERT_TRUE(leaked_piece(redact_secrets(row.written), row.secrets).empty()) << row.written;  // the model
    const std::string& form = row.written;
    const std::string sibling = row.kept.back();
    const std::size_t sibling_at = form.rfind(sibling);
    for (std::size_t into = form.find(row.key); into <= sibling_at; ++into) {
      // The tail begins `into` bytes into the form.
      const std::size_t kept = form.size() - into + ending.size();
      const std::string text = std::string(kSnapshotTail, 'y') + "\n" + std::string(200, 'y') + "\n" + form + ending;
      const std::string out = snapshots.tail_of(text, kept);
      ++all;
      const std::string piece = leaked_piece(out, row.secrets);
      if (out.find(sibling) != std::string::npos) ++with_sibling;
      if (piece.empty()) {
        ++clean;
      } else if (all - clean <= 5) {
        ADD_FAILURE() << row.name << ", tail from byte " << into << ": leaks \"" << piece << "\"\n" << out;
      }
    }
  }
  std::printf("snapshot tail cut in a value below its key (%zu spellings): %zu/%zu clean, %zu keep the sibling's line\n",
              table::next_line_values(true).size(), clean, all, with_sibling);
  EXPECT_EQ(clean, all);
}

// A read that crosses a captured run's cap masks the word the cap halves; when the redaction of
// the halved line made it shorter (a URL's user-info), the capture is below its cap again, and the
// next read must not add the rest of the halved line after the mask. The cap falls at every byte
// of the form.
TEST(CutMatrix, TheReadAfterACapturedRunsCapAddsNothingOfTheHalvedLine) {
  const std::string form = "postgres://app:zpw8Kd2Q7mX4vLq@db:5432/prod";
  const std::vector<std::string> secrets = {"zpw8Kd2Q7mX4vLq"};
  std::size_t clean = 0, all = 0;
  for (std::size_t into = 0; into < form.size(); ++into) {
    const std::string text = shrinking_pad(kCaptureCap - into - 1) + " " + form + " " + std::string(kTail) + "\n";
    std::string captured;
    bool cut = false;
    blender::process::append_captured(captured, cut, std::string_view(text).substr(0, kCaptureCap + 3), kCaptureCap);
    blender::process::append_captured(captured, cut, std::string_view(text).substr(kCaptureCap + 3), kCaptureCap);
    const std::string out = blender::installer::output_tail(captured, "") + "\n" + blender::installer::output_excerpt(captured);
    const std::string piece = leaked_piece(out, secrets);
    ++all;
    if (piece.empty()) {
      ++clean;
    } else {
      ADD_FAILURE() << "cap " << into << " bytes into the form leaks \"" << piece << "\"\n  out: ..."
                    << out.substr(out.size() > 160 ? out.size() - 160 : 0);
    }
  }
  std::printf("captured run, a read past the cap after a shrinking line: %zu/%zu clean\n", clean, all);
}

}  // namespace
}  // namespace vellumo::core::logging
